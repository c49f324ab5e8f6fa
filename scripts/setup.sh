#!/usr/bin/env bash
# Idempotent set-up: system packages, the virtual environment and the local services.
# Quiet on a machine that already has everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

log() { echo "[setup] $*"; }

# --- system packages -------------------------------------------------------
need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || need+=(mariadb-server)
ldconfig -p | grep -q "libmariadb.so.3 " || need+=(libmariadb3)  # native day-bar reads
[ -f /usr/include/gmp.h ] || [ -f "/usr/include/$(gcc -dumpmachine 2>/dev/null)/gmp.h" ] || need+=(libgmp-dev)  # exact money
command -v redis-server >/dev/null || need+=(redis-server)
command -v rabbitmq-server >/dev/null || [ -x /usr/sbin/rabbitmq-server ] || need+=(rabbitmq-server)
if [ ${#need[@]} -gt 0 ]; then
    log "installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq "${need[@]}" >/dev/null
fi

# --- Python environment ----------------------------------------------------
py=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    log "creating .venv"
    "$py" -m venv .venv
fi
stamp=.venv/.requirements.sha
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    log "installing Python packages"
    .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt \
        2> >(grep -v "is ignored: it is neither a file" >&2)
    echo "$want" > "$stamp"
fi
# The stock-database client needs the connector's C extension, loaded after the
# interpreter's own OpenSSL (ssl, hashlib) as it is in the running system.
if ! .venv/bin/python -c "import ssl, hashlib, mysql.connector, sys; sys.exit(0 if mysql.connector.HAVE_CEXT else 1)" 2>/dev/null; then
    echo "[setup] the C extension of mysql-connector-python does not load after ssl:" >&2
    .venv/bin/python -c "import ssl, hashlib, _mysql_connector" >&2 || true
    exit 1
fi

# --- services --------------------------------------------------------------
wait_for() {  # wait_for NAME CMD...
    local name=$1; shift
    for _ in $(seq 1 60); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 1
    done
    echo "[setup] $name did not come up" >&2
    return 1
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if ! mysqladmin -uroot ping >/dev/null 2>&1; then
    log "starting MariaDB"
    mkdir -p /run/mysqld && chown mysql:mysql /run/mysqld 2>/dev/null || true
    start-stop-daemon --start --oknodo --background --exec /usr/sbin/mariadbd >/dev/null
    wait_for MariaDB mysqladmin -uroot ping
fi

if ! redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1; then
    log "starting Redis"
    mkdir -p /var/lib/redis /var/log/redis
    redis-server --daemonize yes --bind 127.0.0.1 -::1 --port 6379 --save "" --appendonly no \
        --dir /var/lib/redis --logfile /var/log/redis/ci.log >/dev/null
    wait_for Redis redis-cli -h 127.0.0.1 -p 6379 ping
fi

if ! port_open 5672; then
    log "starting RabbitMQ"
    rabbitmq-plugins enable --offline rabbitmq_stomp >/dev/null 2>&1 || true
    rabbitmq-server -detached >/dev/null 2>&1 || true
    wait_for RabbitMQ port_open 5672
fi
if ! port_open 61613; then
    log "enabling the RabbitMQ STOMP plugin"
    rabbitmq-plugins enable rabbitmq_stomp >/dev/null 2>&1 || rabbitmq-plugins enable --offline rabbitmq_stomp >/dev/null
    wait_for "RabbitMQ STOMP" port_open 61613
fi
exit 0

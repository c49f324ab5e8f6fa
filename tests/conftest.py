import os
import signal
import socket
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

# A run started in the background of a shell ignores SIGINT, and the children the
# tests start would inherit that: Ctrl-C is handled here as in a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = Path(__file__).resolve().parents[1]
APP = ROOT / "app"
PYTHON = ROOT / "bin" / "python"


def mysql_admin(sql):
    """Runs one statement as the local MariaDB root on a connection of its own."""
    import pymysql
    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", password="",
                           autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.execute("SET SESSION lock_wait_timeout = 20")  # a leaked lock fails, not hangs
            cur.execute(sql)
            return cur.fetchall()
    finally:
        conn.close()


def run_python(code, cwd=None, timeout=60, **kw):
    """Runs code in a fresh project interpreter; returns the CompletedProcess."""
    return subprocess.run([str(PYTHON), "-c", code], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, **kw)


def free_port():
    """A loopback port nothing listens on (bound once, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """A scratch working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def logs(in_tmp, monkeypatch):
    """Log files land in <tmp>/log beside the main script, written fresh (mode "w",
    no time prefix, no rotation); every channel starts empty."""
    from common import log
    monkeypatch.setattr(sys, "argv", [str(in_tmp / "main.py")])
    log.close_all()
    log.set_log_mode("w")
    log.set_log_time_prifix(False)
    log.set_log_rotating(False)
    yield in_tmp
    log.close_all()


def log_lines(root, channel):
    """The lines a log channel has written under root so far (none without a file)."""
    from common import log
    log.close_all()
    path = root / "log" / f"{channel}.log"
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


@pytest.fixture
def unique_name():
    """A name no other test run uses (scratch databases, queues, keys)."""
    return f"qt_test_{os.getpid()}_{uuid.uuid4().hex[:8]}"


# --- the sample stock database -----------------------------------------------
# tests/fixtures/stock_db: schema.sql (every table the system reads), dataset.py
# (the deterministic rows; see its README.md for the cases it holds), load.py.

@pytest.fixture(scope="session")
def stock_db():
    """Settings (host, port, user, passwd, db, charset) of a scratch database loaded
    with the sample stock data, shared by the whole session: treat it as read-only.
    A test that writes loads its own copy with fixtures.stock_db.load.load(name)."""
    from fixtures.stock_db import load
    name = f"qt_test_stock_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    info = load.load(name)
    yield info
    load.drop(name)


@pytest.fixture
def use_stock_db(stock_db, monkeypatch):
    """Points this process's `db_info` of conf/db.conf (what create_database uses
    without arguments) at the sample stock database for one test."""
    import corekit
    shared = corekit.get_db_info()
    for key, value in stock_db.items():
        monkeypatch.setitem(shared, key, value)
    return stock_db

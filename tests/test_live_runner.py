"""The README's live runner against RabbitMQ's STOMP and the scripted trading service, and what
a live unit says on stderr when the service ends its streams or cannot be reached."""
import datetime
import json
import re
import resource
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import PYTHON, ROOT
from fixtures.exchange_service import Exchange
from fixtures.trade_service import free_host
from test_live_disk import Child, CODE
from test_stomp_feed import quo


def until(predicate, what, timeout=60):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, what()
        time.sleep(0.05)


def runner(stock_db, folder, host, mq, limit=None):
    """The live runner as the README prints it, started with the scratch database, `host` as
    HOST and the STOMP destinations and client id of `mq` as trader.conf, db.conf and
    mqReceiver.conf would say; with `limit`, its files may grow to that many bytes (a full
    disk: RLIMIT_FSIZE)."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    start = readme.index("A live runner, with a stock and an option unit")
    snippet = re.search(r"```python\n(.*?)```", readme[start:], re.S)[1]
    code = ("import json, corekit\ncorekit.get_db_info().update(json.loads(%r))\n"
            "from frame import Gateway, StompFeed\nGateway.conf.HOST = %r\n"
            "StompFeed.conf.destination = json.loads(%r)\nStompFeed.conf.mq_client_id = %r\n"
            % (json.dumps(stock_db), host, json.dumps(mq["destination"]), mq["client_id"])) + snippet
    def full():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return subprocess.Popen([str(PYTHON), "-c", code], cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=None if limit is None else full)


def publish(destination, body):
    from stompest.config import StompConfig
    from stompest.sync import Stomp
    client = Stomp(StompConfig("tcp://127.0.0.1:61613", login="guest", passcode="guest", version="1.1"))
    client.connect(host="/")
    try:
        client.send(destination, body, headers={"content-length": str(len(body))}, receipt="sent")
        client.receiveFrame()  # the broker's RECEIPT: the message is in
    finally:
        client.disconnect()


@pytest.fixture
def recent_db(unique_name):
    """The sample database with day bars of the option unit's underlying on the weekdays of the
    100 days before today, which the runner's "pre_load" reads (the sample's own end in 2020)."""
    import pymysql
    from fixtures.stock_db import load
    info = load.load(unique_name)
    today = datetime.date.today()
    days = [today - datetime.timedelta(days=n) for n in range(1, 101)]
    rows = [("SH.510050", int(d.strftime("%Y%m%d")), 250 + i % 7, 253, 248, 250 + i % 7, 10 ** 6, 250 + i % 7)
            for i, d in enumerate(days) if d.weekday() < 5]
    conn = pymysql.connect(host=info["host"], port=info["port"], user=info["user"], password=info["passwd"],
                           database=info["db"], autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.executemany("INSERT INTO tdx_day_data (code, time, open, high, low, close, volume, close2) "
                            "VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", rows)
    finally:
        conn.close()
    yield info
    load.drop(unique_name)


def test_readme_live_runner_receives_quotes_and_trades(recent_db, tmp_path, unique_name):
    """The runner runs the reactor: the STOMP receiver connects and subscribes, a quote
    published on the broker reaches on_tick (the day begins: the option unit's volatility from
    the underlying's day bars), the order reaches the service and its fill is booked; Ctrl-C
    ends it with status 0, and nothing is said on stderr."""
    from frame import StompFeed
    mq = {"client_id": unique_name,
          "destination": {n: "/topic/%s.%s" % (unique_name, n) for n in StompFeed.conf.destination}}
    exchange = Exchange(0, {})
    proc = runner(recent_db, tmp_path, exchange.host, mq)
    guard = threading.Timer(120, proc.kill)  # a safety net: the lines come within seconds
    guard.start()
    out, err = [], []
    threading.Thread(target=lambda: out.extend(iter(proc.stdout.readline, "")), daemon=True).start()
    threading.Thread(target=lambda: err.extend(iter(proc.stderr.readline, "")), daemon=True).start()
    said = lambda: "".join(out) + "".join(err)[-3000:]  # noqa: E731
    mq_log = tmp_path / "log" / "mq_receiver.log"
    try:
        until(lambda: mq_log.exists() and "订阅 quo_sh" in mq_log.read_text(encoding="utf-8"), said)
        body = bytearray(quo(600000))
        struct.pack_into("<I", body, 4, int(time.strftime("%Y%m%d")))  # a quote of today
        # a subscription may reach the broker after its log line: published until one arrives
        end = time.monotonic() + 60
        while "quote: SH.600000 10.5\n" not in out:
            assert time.monotonic() < end and proc.poll() is None, said()
            publish(mq["destination"]["quo_sh"], bytes(body))
            time.sleep(0.2)
        until(lambda: "SH.600000 held: 100\n" in out, said)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(30) == 0, said()
        assert exchange.count("sendOrder") == 1 and exchange.state()["positions"] == {"SH.600000": 100}
        assert mq_log.read_text(encoding="utf-8").startswith("mqReceiver begin run! 127.0.0.1:61613")
        assert err == [], said()  # no stray line
    finally:
        guard.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        exchange.close()


def test_readme_live_runner_started_on_a_full_disk_ends_with_one_line_naming_the_file(stock_db, tmp_path,
                                                                                       unique_name):
    """The day before was not settled: start-up archives its orders under that day before the
    first save, and the disk is full. The runner ends with status 1 and one line on stderr
    naming the file, no traceback; the order file is as it was, nothing is sent."""
    from frame import StompFeed
    mq = {"client_id": unique_name,
          "destination": {n: "/topic/%s.%s" % (unique_name, n) for n in StompFeed.conf.destination}}
    day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%Y%m%d")
    (tmp_path / "rec").mkdir()
    orders = tmp_path / "rec" / "stock_order.rec"
    orders.write_text("".join("\t".join([day, "93000", CODE, "____", "0", "0", "10.010", "0.000", "100", "0", "0",
                                         "B%04d" % i, "17660000000%02d" % i, "0"]) + "\n" for i in range(3)),
                      encoding="utf-8")
    text = orders.read_text(encoding="utf-8")
    exchange = Exchange(0, {})
    proc = runner(stock_db, tmp_path, exchange.host, mq, limit=len(text) // 2)
    try:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 1, out + err
        assert re.fullmatch(r"start-up failed: \[Errno 27\] File too large: 'rec/stock_order_%s[^'\n]*'\n" % day,
                            err), out + err
        assert orders.read_text(encoding="utf-8") == text and exchange.count("sendOrder") == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        exchange.close()


@pytest.fixture
def child(tmp_path):
    children = []

    def start(host):
        children.append(Child(tmp_path, host))
        return children[-1]
    yield start
    for c in children:
        c.stop()


def test_a_stream_the_service_ends_is_said_once_on_stderr(child, tmp_path):
    exchange = Exchange(0, {})
    try:
        unit = child(exchange.host)
        assert exchange.wait(lambda: all(exchange.opened.values()), 30)
        exchange.end_streams()
        log = tmp_path / "log" / "gateway.log"
        until(lambda: all(t in log.read_text(encoding="utf-8")
                          for t in ("order stream ended by service", "trans stream ended by service")),
              lambda: "".join(unit.err))
        lines = [line for line in unit.err if " stream; it stays closed" in line]
        assert sorted(lines) == sorted(
            "gateway: the trading service at %s ended the %s stream; it stays closed and the book now follows "
            "the service by queries every 5 s (details in log/gateway.log)\n" % (exchange.host, kind)
            for kind in ("order", "fill")), unit.err
        assert exchange.state()["opened"] == {"getOrder_stream": 1, "getTrans_stream": 1}  # stays closed
    finally:
        exchange.close()


def test_an_order_refused_because_the_service_cannot_be_reached_is_said_on_stderr(child):
    host = free_host()
    unit = child(host)
    answer = unit.ask("buy", CODE, 100, 10.01)
    assert answer["error"] is None
    line = ("gateway: order refused, the trading service at %s cannot be reached: code[%s] dir[0] num[100] "
            "price[10.01] local_no[%s]\n" % (host, CODE, answer["local_no"]))
    until(lambda: line in unit.err, lambda: "".join(unit.err))
    assert unit.book()["sending"] == 0  # refused: it left the book
    assert unit.err.count(line) == 1, unit.err

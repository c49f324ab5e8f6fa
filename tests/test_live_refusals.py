"""A strategy's process against the scripted trading service (as in test_live_session): a
refusal that the service overturns, a fill whose booking fails, a fill listed first on the
next day, and an option contract the day's list lacks."""
import datetime
import json
import os
import re
import subprocess
import time

import pytest

from conftest import PYTHON, ROOT
from fixtures.exchange_service import Exchange
from test_live_session import BOTH, CODES, OPT_WRITTEN, converge, mismatches, op, session  # noqa: F401

REST = {"code": CODES[0], "dir": 0, "price": 8.01, "number": 600, "kind": "rest"}


def start_streaming(strategy, exchange, paused=False):
    """Starts the strategy paused until its streams are open (what the service streams before
    that is not what these tests are about); `paused`: it stays paused."""
    opened = exchange.state()["opened"]
    (strategy.folder / "pause").touch()
    strategy.start()
    assert exchange.wait(lambda: all(exchange.opened[s] > opened[s] for s in opened), 30), strategy.errors()
    if not paused:
        (strategy.folder / "pause").unlink()


def wait_book(strategy, predicate, what, timeout=20):
    end = time.monotonic() + timeout
    while True:
        book = strategy.book()
        if predicate(book):
            return book
        assert time.monotonic() < end, "%s: %s%s" % (what, book["orders"], strategy.errors())
        time.sleep(0.05)


@pytest.mark.parametrize("restart", [False, True], ids=["live", "after-a-restart"])
def test_a_refused_cancel_reported_rejected_yields_to_the_fills_that_follow(session, restart):
    """The service reports the refused cancel of a resting order as a REJECTED update (the
    order stays open), then fills it 300 + 300: the book ends TRADED 600 as the service, and
    a process restarted meanwhile holds the order (and does not send it again)."""
    strategy, exchange = session(1, {"rejected_cancel": 1.0}, [REST])
    start_streaming(strategy, exchange)
    assert exchange.wait(lambda: exchange.count("cancelOrder") >= 1, 20), strategy.errors()
    (strategy.folder / "pause").touch()  # no more cancels
    wait_book(strategy, lambda b: b["orders"] and b["orders"][0]["status"] != 3, "the cancel's answer")
    if restart:
        strategy.kill()
        start_streaming(strategy, exchange, paused=True)
        wait_book(strategy, lambda b: b["orders"] and not b["sending"], "the order after the restart")
    (no,) = exchange.orders
    exchange.fill(no, 300)
    exchange.fill(no, 300)
    (strategy.folder / "pause").unlink()
    diff = converge(strategy, exchange, [REST], 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert exchange.count("sendOrder") == 1
    diff = mismatches(strategy.files(), exchange.state(), [REST])
    assert diff == [], "the files:\n" + "\n".join(diff) + strategy.errors()


def test_an_order_whose_traded_update_is_lost_is_asked_for_again(session):
    """The service never streams the TRADED update (the fills come): the book asks again
    and ends equal to the service."""
    steps = [{"code": CODES[0], "dir": 0, "price": round(10.01 + 0.01 * i, 2), "number": 300, "kind": "take"}
             for i in range(2)]
    strategy, exchange = session(2, {"drop_traded": 1.0}, steps)
    strategy.start()
    diff = converge(strategy, exchange, steps, 30)
    assert diff == [], "\n".join(diff) + strategy.errors()


@pytest.mark.parametrize("restart", [False, True], ids=["live", "after-a-restart"])
def test_a_fill_that_fails_to_book_is_not_counted_as_booked(session, restart):
    """An option written, then bought back in two orders while the data center has no option
    quotes: the buy-backs cannot be booked (shown on stderr), are not in the journal, and are
    booked once the quotes are back, or by the process started again with them."""
    steps = [op(OPT_WRITTEN, "open_sell", 0.1501, 3), op(OPT_WRITTEN, "close_sell", 0.2502, 1),
             op(OPT_WRITTEN, "close_sell", 0.2503, 2)]
    strategy, exchange = session(3, {}, steps, units=("option",))
    (strategy.folder / "no_quotes").touch()  # the written option is booked without them
    start_streaming(strategy, exchange)
    assert exchange.wait(lambda: len(exchange.orders) == 3 and
                         all(o["status"] == 2 for o in exchange.state()["orders"]), 20), strategy.errors()
    book = wait_book(strategy, lambda b: len(b["held"]) >= 2, "the buy-backs held", 30)
    assert book["short"] == {OPT_WRITTEN: 3} and len(book["journal"]) == len(book["trans"])
    assert all(j[5] == "1" for j in book["journal"]), book["journal"]  # the written option's fills only
    assert "error[tran_not_booked]" in (strategy.folder / "child.err").read_text()
    if restart:
        strategy.kill()
    (strategy.folder / "no_quotes").unlink()
    if restart:
        start_streaming(strategy, exchange)
    diff = converge(strategy, exchange, steps, 30)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert exchange.state()["short"] == {}


def test_a_fill_listed_first_on_the_next_day_is_booked_against_its_archived_order(session):
    """The order filled before the close, the service lists its fill only the next day: the
    process started that day books it against the order of the day before's archive."""
    steps = [{"code": CODES[0], "dir": 0, "price": 10.01, "number": 300, "kind": "take"}]
    strategy, exchange = session(4, {"next_day": 1.0}, steps)
    start_streaming(strategy, exchange)
    wait_book(strategy, lambda b: b["orders"] and b["orders"][0]["status"] == 2, "the order traded")
    strategy.kill()
    # the settlement of that day: the order file archived under its day, dated that day
    day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%Y%m%d")
    rec = strategy.folder / "rec"
    lines = [line.split("\t") for line in (rec / "stock_order.rec").read_text(encoding="utf-8").splitlines()]
    (rec / ("stock_order_%s.rec" % day)).write_text(
        "".join("\t".join([day] + f[1:]) + "\n" for f in lines), encoding="utf-8")
    os.remove(rec / "stock_order.rec")
    exchange.next_day()
    assert exchange.state()["orders"] == [] and len(exchange.state()["fills"]) >= 1
    strategy.steps = []
    strategy.start()
    diff = converge(strategy, exchange, [], 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert exchange.state()["positions"] == {CODES[0]: 300}


def test_an_option_contract_missing_from_the_days_list_is_logged_once(session):
    """Every save of the option order book skips the order of a contract the information
    lacks; the trade log says so once for that contract."""
    steps = [op(OPT_WRITTEN, "open_sell", round(0.1501 + 0.0001 * i, 4), 1) for i in range(4)]
    strategy, exchange = session(5, {}, steps, units=("option",))
    strategy.unlisted = [OPT_WRITTEN]
    strategy.start()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    text = (strategy.folder / "log" / "trade.log").read_text(encoding="utf-8")
    assert text.count("order option write rec error, cant find code[%s] info" % OPT_WRITTEN) == 1


def test_readme_runner_with_an_option_unit_without_quotes_refuses_to_start(stock_db, tmp_path):
    """The README's live runner with an option entry lacking DATA_TYPE.hq: the option unit
    refuses to start, naming the entry, and no order reaches the service."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    start = readme.index("A live runner, with a stock and an option unit")
    snippet = re.search(r"```python\n(.*?)```", readme[start:], re.S)[1]
    # the option entry (the env's last) without quotes
    snippet, entries = re.subn(r"DT\.hq: \{[^}]*\}(?=\}\})", "DT.info: {}", snippet)
    assert entries == 1, "the README's option env shows its quotes entry"
    exchange = Exchange(0, {})
    code = ("import json, corekit\ncorekit.get_db_info().update(json.loads(%r))\n"
            "from frame import Gateway\nGateway.conf.HOST = %r\n" % (json.dumps(stock_db), exchange.host)) + snippet
    try:
        done = subprocess.run([str(PYTHON), "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert done.returncode != 0 and "DATA_TYPE.hq" in done.stderr, done.stdout + done.stderr[-3000:]
        assert exchange.count("sendOrder") == 0
    finally:
        exchange.close()

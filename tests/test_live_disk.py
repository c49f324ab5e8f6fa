"""A live unit on a full disk, against the scripted trading service: a fill whose journal line
cannot be written waits among the held fills, a position save that failed is made again once
space returns (a kill meanwhile loses nothing), and an order whose file cannot be saved is
never sent and leaves nothing in the book. The disk is full for the unit's process alone: a
file-size limit (RLIMIT_FSIZE) makes every write past it fail."""
import json
import re
import signal
import subprocess
import threading
import time

import pytest

from conftest import PYTHON, ROOT
from fixtures.exchange_service import Exchange

CHILD = ROOT / "tests" / "fixtures" / "live_unit_child.py"
CODE = "SH.600000"


class Child:
    """tests/fixtures/live_unit_child.py in `folder`, on the service at `host`."""

    def __init__(self, folder, host):
        self.proc = subprocess.Popen([str(PYTHON), str(CHILD), host], cwd=folder, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.guard = threading.Timer(180, self.proc.kill)  # a safety net: every answer comes within seconds
        self.guard.start()
        self.err = []
        threading.Thread(target=lambda: self.err.extend(iter(self.proc.stderr.readline, "")), daemon=True).start()
        assert self.read() == {"ready": True}

    def read(self):
        while True:
            line = self.proc.stdout.readline()
            assert line, "the child ended:\n" + "".join(self.err)[-3000:]
            if "@{" in line:
                return json.loads(line[line.index("@{") + 1:])

    def ask(self, *command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return self.read()

    def book(self):
        return self.ask("book")["value"]

    def until(self, predicate, timeout=60):
        """The book once predicate(book) holds."""
        end = time.monotonic() + timeout
        while True:
            book = self.book()
            if predicate(book):
                return book
            assert time.monotonic() < end, "%s\n%s" % (book, "".join(self.err)[-3000:])
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.guard.cancel()
        self.proc.stdin.close()
        self.proc.stdout.close()


@pytest.fixture
def exchange():
    ex = Exchange(0, {})
    yield ex
    ex.close()


@pytest.fixture
def start(tmp_path, exchange):
    """start() -> a Child in tmp_path on the service, started (streams open, queries answered)."""
    children = []

    def start():
        opened = dict(exchange.state()["opened"])
        child = Child(tmp_path, exchange.host)
        children.append(child)
        assert exchange.wait(lambda: all(exchange.opened[k] > opened[k] for k in opened), 30)
        child.until(lambda b: not b["unanswered"])
        return child
    yield start
    for child in children:
        child.stop()


def resting_buy(child, exchange, number=300):
    """A buy of `number` below the market, resting at the service: its order number."""
    assert child.ask("buy", CODE, number, 9.99)["error"] is None
    book = child.until(lambda b: b["orders"] and b["orders"][0][0])
    return book["orders"][0][0]


def journal_serials(folder, day_prefix="2020"):
    lines = (folder / "rec" / "stock_tran.rec").read_text(encoding="utf-8").splitlines()
    return sorted(line.split("\t")[12] for line in lines if not line.startswith(day_prefix))


def service_serials(exchange):
    return sorted(f["sn"] for f in exchange.state()["fills"])


def position_file(folder):
    """{code: number} of the position file's long records."""
    out = {}
    for line in (folder / "rec" / "stock_postion.rec").read_text(encoding="utf-8").splitlines():
        f = line.split("\t")
        out[f[0]] = int(f[5])
    return out


def test_a_fill_whose_journal_line_cannot_be_written_is_held_and_booked_once_space_returns(tmp_path, exchange,
                                                                                        start):
    (tmp_path / "rec").mkdir()
    journal = tmp_path / "rec" / "stock_tran.rec"
    journal.write_text("".join(  # fills of an earlier day: the journal is the largest file
        "\t".join(["20200102", "101501", "SZ.000001", "x", "____", "0", "0", "10.000", "100", "1000.00", "5.00",
                   "OLD%d" % i, "T%d" % i, "SZ.000001"]) + "\n" for i in range(40)), encoding="utf-8")
    child = start()
    order_no = resting_buy(child, exchange)
    size = journal.stat().st_size
    child.ask("limit", size)  # the journal cannot grow; the order and position files can
    exchange.fill(order_no, 100)
    exchange.fill(order_no, 200)
    book = child.until(lambda b: b["held"] == 2 and b["orders"][0][1] == "TRADED")
    assert book["long"] == {} and book["booked"] == [] and journal.stat().st_size == size
    said = [line for line in child.err if line.startswith("error[tran_not_booked]")]
    assert said and all("File too large" in line for line in said), child.err
    child.ask("limit", -1)
    book = child.until(lambda b: b["long"] == {CODE: 300} and b["held"] == 0)
    assert journal_serials(tmp_path) == service_serials(exchange) == sorted(sn for _, sn in book["booked"])
    assert position_file(tmp_path) == exchange.state()["positions"] == {CODE: 300}


@pytest.mark.parametrize("space_returns", [True, False], ids=["space returns, then a kill", "killed while full"])
def test_a_position_save_that_failed_is_made_again_and_a_kill_loses_nothing(tmp_path, exchange, start,
                                                                           space_returns):
    """The first fill is booked in memory but its position save fails: it is not reported as
    not booked, and the next fill waits (the position file lacks only the journal's last
    fill). Space returns: the file is saved whole, and a kill then loses nothing; a kill while
    the disk is full loses nothing either (the restart books the journal's last fill)."""
    child = start()
    child.ask("seed", 60)  # the position file is the largest file
    order_no = resting_buy(child, exchange)
    child.ask("limit", (tmp_path / "rec" / "stock_postion.rec").stat().st_size)
    exchange.fill(order_no, 100)
    book = child.until(lambda b: b["long"].get(CODE) == 100)
    assert book["save_due"] and book["held"] == 0
    exchange.fill(order_no, 200)
    book = child.until(lambda b: b["held"] == 1 and b["orders"][0][1] == "TRADED")
    assert book["long"][CODE] == 100 and CODE not in position_file(tmp_path)
    (first,) = [sn for no, sn in book["booked"]]
    said = "".join(child.err)
    assert "error[position_not_saved] code[%s] order_no[%s] tran_no[%s]" % (CODE, order_no, first) in said
    assert "error[tran_not_booked] code[%s] order_no[%s] tran_no[%s]" % (CODE, order_no, first) not in said
    if space_returns:
        child.ask("limit", -1)
        child.until(lambda b: b["long"][CODE] == 300 and b["held"] == 0 and not b["save_due"])
        assert position_file(tmp_path)[CODE] == 300
    child.stop()  # SIGKILL
    again = start()
    book = again.until(lambda b: b["long"].get(CODE) == 300 and b["held"] == 0)
    assert journal_serials(tmp_path) == service_serials(exchange)  # each fill once
    assert position_file(tmp_path)[CODE] == 300 and exchange.state()["positions"] == {CODE: 300}


def test_an_order_whose_file_cannot_be_saved_raises_and_is_neither_kept_nor_sent(tmp_path, exchange, start):
    child = start()
    child.ask("limit", 0)
    answer = child.ask("buy", CODE, 100, 10.01)
    assert answer["error"] and answer["local_no"] is None
    # the error names the file and the order it did not send
    assert re.fullmatch(r"OSError: \[Errno 27\] File too large \(order not sent: code\[SH\.600000\] dir\[0\] "
                        r"number\[100\] price\[10\.01\] localID\[\d{13}\]\): 'rec/stock_order\.rec'",
                        answer["error"]), answer["error"]
    book = child.book()
    assert book["sending"] == 0 and book["orders"] == []
    child.ask("limit", -1)
    assert child.ask("buy", CODE, 200, 10.01)["error"] is None
    book = child.until(lambda b: b["long"] == {CODE: 200})
    assert [(o["number"], o["status"]) for o in exchange.state()["orders"]] == [(200, 2)]
    assert exchange.count("sendOrder") == 1 and book["sending"] == 0
    lines = (tmp_path / "rec" / "stock_order.rec").read_text(encoding="utf-8").splitlines()
    assert [line.split("\t")[8] for line in lines] == ["200"]

"""A strategy trading through LiveBroker in a process of its own, against a trading service
that keeps the truth, for a whole session: its book must end equal to the service's (orders,
states, traded numbers, long and short positions, each fill booked once), in memory and in
its files.

The session's faults come from a seed: fills streamed before the send's reply, replies past
the deadline, duplicated and stale updates, ids and serials with spaces, serials shared by two
codes, query answers newest first, late, slow, hung or paged, refused cancels (also reported as
REJECTED updates), cancel updates that report only the cancelled rest, TRADED updates lost,
orders whose updates and fills are never streamed, streams cut or ended by the service, and the
strategy's process SIGKILLed at random instants and restarted on the same
folder. A stock unit and an option unit trade
together: options bought and sold, written and bought back."""
import json
import os
import random
import re
import signal
import subprocess
import threading
import time
from collections import Counter
from pathlib import Path

import grpc
import pytest

from api import tradeApi_pb2 as pb
from api import tradeApi_pb2_grpc as pbg
from conftest import PYTHON, ROOT
from fixtures import exchange_service
from fixtures.exchange_service import CANCELED, FINAL, Exchange
from fixtures.trade_service import free_host

CHILD = Path(__file__).parent / "fixtures" / "live_session_child.py"
DEADLINE = 0.5  # the child's RPC_TIMEOUT
CODES = ("SH.600000", "SZ.000001")
OPT_LONG, OPT_WRITTEN = "10001601", "10001602"  # options bought and sold; options written and bought back
BOTH = ("stock", "option")
KEPT_OPEN = {"refuse_every_cancel", "reject_every_cancel"}  # faults of orders the service keeps open


def stock_step(rng, i, code, bought):
    r = rng.random()
    if bought and r < 0.35:
        return {"code": code, "dir": 1, "price": round(9.01 + 0.01 * i, 2), "number": bought.pop(0), "kind": "take"}
    if r < 0.7:
        number = rng.choice((100, 200, 300, 500))
        bought.append(number)
        return {"code": code, "dir": 0, "price": round(10.01 + 0.01 * i, 2), "number": number, "kind": "take"}
    return {"code": code, "dir": 0, "price": round(8.01 + 0.01 * i, 2), "number": rng.choice((300, 600)),
            "kind": "rest"}


def option_step(rng, i, code, held):
    """Bought options (`OPT_LONG`) are sold again, written ones (`OPT_WRITTEN`) bought back;
    options fill at or through 0.2000, prices have four decimals."""
    r, tick = rng.random(), 0.0001 * i
    opening, closing = ("open_buy", "close_buy") if code == OPT_LONG else ("open_sell", "close_sell")
    side = 0 if code == OPT_LONG else 1  # of the opening order
    if held and r < 0.35:
        price = 0.1001 + tick if code == OPT_LONG else 0.2501 + tick
        return {"code": code, "dir": 1 - side, "price": round(price, 4), "number": held.pop(0), "kind": "take",
                "op": closing}
    if r < 0.7:
        number = rng.choice((1, 2, 3, 5))
        held.append(number)
        price = 0.2001 + tick if code == OPT_LONG else 0.1501 + tick
        return {"code": code, "dir": side, "price": round(price, 4), "number": number, "kind": "take",
                "op": opening}
    price = 0.0501 + tick if code == OPT_LONG else 0.3001 + tick
    return {"code": code, "dir": side, "price": round(price, 4), "number": rng.choice((3, 6)), "kind": "rest",
            "op": opening}


def make_steps(rng, n, codes=CODES, options=(), first=0):
    """Buys that fill, buys that rest (cancelled later, maybe filled in part meanwhile) and
    sells of what a filled buy bought; with `options`, also options bought, written, resting,
    sold and bought back. Each step has a price of its own (step `first` on: prices of their own
    after another list's `first` steps)."""
    steps, held = [], {c: [] for c in codes + options}
    for i in range(first, first + n):
        code = rng.choice(codes + options)
        steps.append((option_step if code in options else stock_step)(rng, i, code, held[code]))
    return steps


def sig(o):
    return o["code"], o["dir"], o["price"], o["number"]


def step_sig(s):
    return s["code"], s["dir"], round(s["price"] * 10000), s["number"]


def mismatches(book, truth, steps, earlier=None):
    """What differs between the child's book and the service's, as readable lines (none: equal).
    With `earlier`, the service's truth at the end of the day before: the book's settled orders
    (that day's archive) are its orders, and positions and journal hold both days' fills."""
    out = []
    svc = {o["order_no"]: o for o in truth["orders"]}
    mine = {o["order_no"]: o for o in book["orders"]}
    for no in svc.keys() - mine.keys():
        out.append("service order %r not in the book: %s" % (no, svc[no]))
    for no in mine.keys() - svc.keys():
        out.append("book order %r unknown to the service: %s" % (no, mine[no]))
    for no in svc.keys() & mine.keys():
        a, b = svc[no], mine[no]
        for key in ("code", "dir", "price", "number", "number_traded", "status"):
            if a[key] != b[key]:
                out.append("order %r %s: service %r, book %r (service faults %s)" % (
                    no, key, a[key], b[key], a["faults"]))
    # orders the book holds without a number (sent, no answer yet, or of unknown outcome)
    taken = Counter(sig(o) for o in truth["orders"])
    for o in book["sending"]:
        if o["order_no"]:
            continue
        if taken[sig(o)]:
            out.append("order of step %s still unresolved, the service holds it" % o["step"])
        elif o["local_no"] not in book["unknown"]:
            out.append("order of step %s not answered yet" % o["step"])
        else:
            out.append("order of step %s held as of unknown outcome, the service never took it" % o["step"])
    for s, n in taken.items():
        if n > 1:
            out.append("the service holds %d orders of one step %s" % (n, s))
    for i, s in enumerate(steps):
        if step_sig(s) not in taken:
            out.append("step %d not at the service" % i)
    for o in truth["orders"]:
        if o["status"] not in FINAL and not KEPT_OPEN & set(o["faults"]):
            out.append("service order %r still open (status %d)" % (o["order_no"], o["status"]))
    long = {c: n for c, n in book["long"].items() if n}
    short = {c: n for c, n in book["short"].items() if n}
    if long != truth["positions"] or short != truth["short"]:
        out.append("positions: service long %s short %s, book long %s short %s" % (
            truth["positions"], truth["short"], long, short))
    if book.get("held"):
        out.append("%d fills held, not booked: %s" % (len(book["held"]), "; ".join(book["held"][:6])))
    fills = truth["fills"]
    if earlier is not None:
        out += settled_mismatches(book, earlier)
        carried = sum(1 for f in earlier["fills"] if f.get("next_day"))  # listed first today, at the head
        fills = earlier["fills"] + truth["fills"][carried:]
    # the journal: one line per service fill
    want = Counter((f["code"], f["dir"], f["price"], f["number"]) for f in fills)
    got = Counter()
    for j in book["journal"]:
        try:
            got[j[2], int(j[5]), round(float(j[7]) * 10000), int(j[8])] += 1
        except (IndexError, ValueError):
            out.append("journal line not read: %s" % j)
    if got != want:
        out.append("fills in the journal: missing %s, extra %s" % (dict(want - got), dict(got - want)))
    if len(book["trans"]) != len(fills):
        out.append("fills in the book: %d, service %d" % (len(book["trans"]), len(fills)))
    return out


def settled_mismatches(book, earlier):
    """What differs between the book's settled orders (the day before's archive) and the
    service's orders of that day; each taken once. An order filled at the close (its fills
    listed the next day) is compared by its traded number: the book learns that from the fills."""
    out = []
    svc = {o["order_no"]: o for o in earlier["orders"]}
    mine = {o["order_no"]: o for o in book["settled"] if o["order_no"]}
    for no in svc.keys() - mine.keys():
        out.append("the day before: service order %r not settled in the book: %s" % (no, svc[no]))
    for no in mine.keys() - svc.keys():
        out.append("the day before: settled order %r unknown to the service: %s" % (no, mine[no]))
    for no in svc.keys() & mine.keys():
        a, b = svc[no], mine[no]
        for key in ("code", "dir", "price", "number", "number_traded", "status"):
            if a[key] != b[key] and not (key == "status" and "next_day" in a["faults"]):
                out.append("the day before: order %r %s: service %r, book %r (service faults %s)" % (
                    no, key, a[key], b[key], a["faults"]))
    for o in book["settled"]:
        if not o["order_no"]:
            out.append("the day before: settled without the service's number: %s" % o)
    for s, n in Counter(sig(o) for o in earlier["orders"]).items():
        if n > 1:
            out.append("the day before: the service holds %d orders of one step %s" % (n, s))
    return out


class Strategy:
    """The strategy's process in `folder`; `start` again on the same folder after a kill."""

    def __init__(self, folder, exchange, steps, units=("stock",)):
        self.folder, self.exchange, self.steps, self.units = folder, exchange, steps, list(units)
        self.proc = None
        self.runs = 0
        self.unlisted = []  # option codes the day's contract list lacks
        self.tz = None  # TZ of its processes (its local date), else the test's
        self.resync = None  # the child's resync interval, seconds (None: its own)
        self.check = None  # the child's check interval, seconds (None: its own)

    def start(self, offline=False, deadline=DEADLINE):
        plan = {"host": self.exchange.host, "deadline": deadline, "steps": self.steps, "offline": offline,
                "units": self.units, "unlisted": self.unlisted, "resync": self.resync, "check": self.check}
        self.runs += 1
        with open(self.folder / "child.out", "a") as out, open(self.folder / "child.err", "a") as err:
            env = dict(os.environ, TZ=self.tz) if self.tz else None
            self.proc = subprocess.Popen([str(PYTHON), str(CHILD), json.dumps(plan)], cwd=self.folder,
                                         stdout=out, stderr=err, env=env)
        return self.proc

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def book(self, timeout=60.0):
        """The book as the running strategy holds it, between two of its events."""
        request, answer = self.folder / "dump.req", self.folder / "book.json"
        if answer.exists():
            answer.unlink()
        request.touch()
        end = time.monotonic() + timeout
        while request.exists():
            if self.proc.poll() is not None:
                raise AssertionError("the strategy's process ended (%s): %s" % (
                    self.proc.returncode, (self.folder / "child.err").read_text()[-3000:]))
            if time.monotonic() > end:
                raise AssertionError("no book from the strategy in %.0fs" % timeout)
            time.sleep(0.02)
        return json.loads(answer.read_text(encoding="utf-8"))

    def files(self):
        """The book as its files hold it: a fresh process loads them, without the service."""
        if self.proc.poll() is None:
            self.kill()
        (self.folder / "book.json").unlink(missing_ok=True)
        self.start(offline=True).wait(30)
        assert self.proc.returncode == 0, (self.folder / "child.err").read_text()[-3000:]
        return json.loads((self.folder / "book.json").read_text(encoding="utf-8"))

    def errors(self):
        """The end of what the strategy's processes wrote on stderr, if anything."""
        path = self.folder / "child.err"
        text = path.read_text(errors="replace") if path.exists() else ""
        return "\nstderr of the strategy:\n" + text[-3000:] if text.strip() else ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.kill()


class Budget:
    """The time a state may take: `seconds` without progress (what is watched unchanged), three
    times that at most. A busy machine is slow, not stuck."""

    def __init__(self, seconds):
        self.seconds, self.start = seconds, time.monotonic()
        self.end, self.last = self.start + seconds, None

    def spent(self, watched):
        now = time.monotonic()
        if watched != self.last:
            self.last, self.end = watched, min(now + self.seconds, self.start + 3 * self.seconds)
        return now > self.end


def converge(strategy, exchange, steps, timeout, release=False, earlier=None, aside=lambda d: False):
    """Reads the book until it equals the service's (every step done) but for the differences
    `aside(d)` holds for, or the `Budget` of `timeout` is spent; gives the last differences.
    With `release`, the held changes of every order the book holds are streamed first (a calm
    service: fills come after the order's reply); `earlier`: the service's truth at the end of
    the day before (`mismatches`)."""
    budget = Budget(timeout)
    while True:
        book = strategy.book()
        if release:
            exchange.release({o["order_no"] for o in book["orders"]})
        diff = [d for d in mismatches(book, exchange.state(), steps, earlier) if not aside(d)]
        if not diff or budget.spent(diff):
            return diff
        time.sleep(0.1)


@pytest.fixture
def session(tmp_path):
    made = []

    def make(seed, faults, steps, hold=False, units=("stock",), deadline=DEADLINE):
        exchange = Exchange(seed, faults, deadline=deadline, hold=hold)
        strategy = Strategy(tmp_path, exchange, steps, units)
        made.append((strategy, exchange))
        return strategy, exchange
    yield make
    for strategy, exchange in made:
        strategy.stop()
        exchange.close()


def converge_known(strategy, exchange, timeout=20, until=lambda: True, earlier=None, aside=lambda d: False):
    """Streams held changes until `until()` holds and the book holds every order taken so far
    and agrees with the service on them (steps not placed yet aside, and the differences
    `aside(d)` holds for); `earlier` as for `mismatches`."""
    budget = Budget(timeout)
    while True:
        book = strategy.book()
        exchange.release({o["order_no"] for o in book["orders"]})
        truth = exchange.state()
        diff = [d for d in mismatches(book, truth, [], earlier) if "still open" not in d and not aside(d)]
        if book["sending"]:
            diff.append("orders still sending: %s" % book["sending"])
        if not diff and not exchange.held and until():
            return diff
        if budget.spent((diff, len(truth["orders"]))):
            return diff or ["not reached in %ds" % timeout]
        time.sleep(0.1)


# --- a calm service: the book follows it (these hold today) ----------------------------------

CALM = [
    # no faults
    ("calm", {}, 0),
    # every update and fill streamed twice
    ("duplicates", {"dup": 1.0}, 0),
    # the process killed twice while nothing is under way, restarted on its files
    ("restarts", {}, 2),
]


@pytest.mark.parametrize("name,faults,restarts", CALM, ids=[c[0] for c in CALM])
def test_book_follows_a_calm_service(session, name, faults, restarts):
    """One code (fill serials are then unique), fills streamed after their order's reply."""
    steps = make_steps(random.Random(5), 10, CODES[:1])
    strategy, exchange = session(5, faults, steps, hold=True)
    strategy.start()
    for n in range(restarts):
        # paused once the book holds every order the service has taken so far, and its fills
        assert converge_known(strategy, exchange, until=lambda: len(exchange.orders) >= 3 * (n + 1)) == []
        (strategy.folder / "pause").touch()
        assert converge_known(strategy, exchange) == []
        strategy.kill()
        (strategy.folder / "pause").unlink()
        strategy.start()
    diff = converge(strategy, exchange, steps, 30, release=True)
    assert diff == [], "\n".join(diff) + strategy.errors()
    diff = mismatches(strategy.files(), exchange.state(), steps)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert strategy.runs == restarts + 2


def test_a_kill_while_a_send_is_in_flight_loses_nothing(session):
    """The service has taken the order (and filled it) but its reply has not left when the
    strategy's process is killed: the restarted book holds that order and its fills, and the
    strategy does not send it again."""
    steps = make_steps(random.Random(2), 4, CODES[:1])
    strategy, exchange = session(2, {}, steps)
    exchange.reply_gate = threading.Event()
    strategy.start()
    assert exchange.wait(lambda: len(exchange.orders) == 1, 20)
    strategy.kill()
    exchange.reply_gate.set()
    strategy.start()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


@pytest.mark.parametrize("faults", [{}, {"refuse_past_end": True}], ids=["paged", "later-pages-refused"])
def test_a_kill_before_a_send_leaves_loses_nothing(session, faults):
    """The gateway's thread waits for the service's answer to the first order while the
    strategy places two more, which wait their turn: the process is killed then. The service
    took only the first; after the restart the book holds it, and the two it never took are
    not left open for the day: they are sent again, once. A service that lists everything on
    page 1 and refuses page 2 with an error reply never shows the end of its list: the two stay
    of unknown outcome and are never sent (the unit asks again at its resync interval)."""
    steps = [{"code": CODES[0], "dir": 0, "price": round(10.01 + 0.01 * i, 2), "number": 100 * (i + 1), "kind": "take"}
             for i in range(3)] + [{"code": CODES[0], "dir": 1, "price": 9.04, "number": 100, "kind": "take"}]
    strategy, exchange = session(4, faults, steps)
    exchange.reply_gate = threading.Event()
    strategy.start(deadline=30)  # the first send waits for the gate, not for its deadline
    assert exchange.wait(lambda: len(exchange.orders) == 1, 20)
    end = time.monotonic() + 60  # a busy machine starts the strategy slowly
    while sorted(o["step"] for o in strategy.book()["sending"]) != [0, 1, 2]:
        assert time.monotonic() < end, "the strategy did not place its three orders"
        time.sleep(0.02)
    strategy.kill()
    exchange.reply_gate.set()
    strategy.resync = 0.3
    strategy.start()
    if faults:
        end = time.monotonic() + 30
        while True:
            book = strategy.book()
            if [o["step"] for o in book["orders"]][:1] == [0] and len(book["unknown"]) == 2:
                break
            assert time.monotonic() < end, "the book after the restart: %s%s" % (book, strategy.errors())
            time.sleep(0.05)
        assert sorted(o["step"] for o in book["sending"]) == [1, 2]
        asked = exchange.count("getOrders refused")
        assert exchange.wait(lambda: exchange.count("getOrders refused") >= asked + 3, 20)
        taken = {sig(o) for o in exchange.state()["orders"]}
        assert len(strategy.book()["unknown"]) == 2
        assert step_sig(steps[1]) not in taken and step_sig(steps[2]) not in taken  # never sent
        return
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    end = time.monotonic() + 20
    while strategy.book()["unanswered"]:
        assert time.monotonic() < end, "queries never answered whole: %s" % strategy.book()["unanswered"]
        time.sleep(0.1)


# --- start-up: the streams open before the start-up queries ----------------------------------------

START_STEPS = [{"code": CODES[0], "dir": 0, "price": 10.01, "number": 300, "kind": "take"},
               {"code": CODES[0], "dir": 0, "price": 7.01, "number": 600, "kind": "rest"},
               # placed once the resting buy has filled: 900 held
               {"code": CODES[0], "dir": 1, "price": 9.01, "number": 800, "kind": "take"}]


@pytest.mark.parametrize("window", ["order-page-2", "fill-page-2", "order-page-1-held"])
def test_what_the_service_does_while_a_start_up_page_is_answered_is_not_missed(session, window):
    """An order carried over a restart fills at the service while a page of the restarted
    unit's start-up query is answered (its items taken, its reply not gone), or while page 1
    is held unanswered: the streams are open by then, so the book (the strategy paused) holds
    the fill and the order's state as the service does."""
    strategy, exchange = session(6, {"page_size": 1}, START_STEPS)
    strategy.start()
    assert converge_known(strategy, exchange, until=lambda: len(exchange.orders) == 2) == []
    resting = exchange.state()["orders"][1]["order_no"]
    exchange.fill(resting, 100)  # a fill of its own: the fill query has two pages at least
    (strategy.folder / "pause").touch()
    assert converge_known(strategy, exchange) == []
    strategy.kill()
    opened, asked = exchange.state()["opened"]["getOrder_stream"], exchange.count("getOrders")
    if window == "order-page-1-held":
        gate = exchange.hold_page("getOrders", 1)
        strategy.start(deadline=30)  # the held page waits for the test, not for its deadline
        try:
            assert exchange.wait(lambda: exchange.count("getOrders") > asked and
                                 exchange.opened["getOrder_stream"] > opened, 20), "no stream while page 1 is held"
            exchange.fill(resting)
            end = time.monotonic() + 20
            while not any(o["order_no"] == resting and o["status"] == 2 for o in strategy.book()["orders"]):
                assert time.monotonic() < end, "the fill made while page 1 was held is not in the book"
                time.sleep(0.1)
        finally:
            gate.set()
    else:
        filled = threading.Event()
        exchange.during_page("getOrders" if window == "order-page-2" else "getTrans", 2,
                             lambda: (exchange.fill(resting), filled.set()))
        strategy.start()
        assert filled.wait(20), "page 2 was not asked"
    assert converge_known(strategy, exchange) == []
    assert [o["status"] for o in exchange.state()["orders"]] == [2, 2]
    (strategy.folder / "pause").unlink()
    diff = converge(strategy, exchange, START_STEPS, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


# --- options, cancels, pages and queries: one behaviour each ----------------------------------------

def op(code, op_name, price, number, kind="take"):
    side = 0 if op_name in ("open_buy", "close_sell") else 1
    return {"code": code, "dir": side, "price": price, "number": number, "kind": kind, "op": op_name}


OPTION_STEPS = [op(OPT_LONG, "open_buy", 0.2101, 3), op(OPT_WRITTEN, "open_sell", 0.1502, 3),
                op(OPT_LONG, "open_buy", 0.0503, 2, "rest"), op(OPT_WRITTEN, "close_sell", 0.2504, 3),
                op(OPT_WRITTEN, "open_sell", 0.1505, 2), op(OPT_LONG, "close_buy", 0.1006, 3)]
OPTION_CASES = [
    # no stock unit: every stream update is the option unit's
    ("option-alone", ("option",), OPTION_STEPS, {}, 0),
    # the option unit beside a stock unit: streamed updates reach the unit holding the order
    ("beside-stock", BOTH, OPTION_STEPS[:3] + make_steps(random.Random(3), 4, CODES[:1]) + OPTION_STEPS[3:], {}, 0),
    # fills without serial, keyed by their four-decimal price, are not booked again after a restart
    ("no-serial-restart", ("option",), OPTION_STEPS, {"no_serial": 1.0}, 1),
]


@pytest.mark.parametrize("name,units,steps,faults,restarts", OPTION_CASES, ids=[c[0] for c in OPTION_CASES])
def test_option_unit_books_written_options_and_buy_backs_as_the_service(session, name, units, steps, faults,
                                                                       restarts):
    """A written option is a short position and its buy-back closes it; bought options are
    long and sold again; the book ends equal to the service, after restarts too."""
    strategy, exchange = session(7, faults, steps, units=units)
    strategy.start()
    for _ in range(restarts):
        diff = converge(strategy, exchange, steps, 20)
        assert diff == [], "\n".join(diff) + strategy.errors()
        strategy.kill()
        strategy.start()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    truth = exchange.state()
    assert truth["short"] == {OPT_WRITTEN: 2}  # written 3 + 2, bought back 3
    diff = mismatches(strategy.files(), exchange.state(), steps)
    assert diff == [], "the files:\n" + "\n".join(diff) + strategy.errors()


REST_STEPS = make_steps(random.Random(50), 14, CODES[:1])
CANCEL_CASES = [
    # every cancel refused twice (a no-cancel window, an order in transit): the strategy asks again
    # (a cancel of an order goes once per resync interval, here short)
    ("refused", {"refuse_cancel": 1.0}),
    # cancel updates report only the cancelled rest: a part fill stays booked, the order final
    ("rest-only", {"rest_only": 1.0}),
]


@pytest.mark.parametrize("name,faults", CANCEL_CASES, ids=[c[0] for c in CANCEL_CASES])
def test_cancels_refused_or_reporting_only_the_rest_end_as_the_service(session, name, faults):
    strategy, exchange = session(50, faults, REST_STEPS)
    strategy.resync = 0.5
    strategy.start()
    diff = converge(strategy, exchange, REST_STEPS, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    orders = exchange.state()["orders"]
    if name == "refused":
        assert exchange.count("cancelOrder") > sum(o["status"] == CANCELED for o in orders)
    else:  # the case needs an order cancelled after a part fill
        assert any(o["status"] == CANCELED and o["number_traded"] for o in orders)


def test_a_cancel_queued_at_a_kill_does_not_outlive_the_restart(session):
    """The gateway's thread waits for a send's answer while the strategy cancels a resting
    order behind it and places one more order (which saves the order file); the process is
    killed then. The cancel never reached the service: after the restart the service's open
    state stands and the strategy cancels again."""
    steps = [{"code": CODES[0], "dir": 0, "price": 8.01, "number": 300, "kind": "rest"}] + [
        {"code": CODES[0], "dir": 0, "price": round(10.02 + 0.01 * i, 2), "number": 100, "kind": "take"}
        for i in range(3)]
    strategy, exchange = session(2, {}, steps)
    exchange.gate_from = 3  # the first two sends are answered, the third waits
    exchange.reply_gate = threading.Event()
    strategy.start(deadline=30)  # the send waits for the gate, not for its deadline
    end = time.monotonic() + 60  # a busy machine starts the strategy slowly
    while True:  # the order file is saved with the cancel request when the next order is placed
        book = strategy.book()
        if any(o["step"] == 0 and o["status"] == 3 for o in book["orders"]) and \
                any(o["step"] == 3 for o in book["sending"]):
            break
        assert time.monotonic() < end, "the strategy did not cancel its resting order and place the next"
        time.sleep(0.02)
    strategy.kill()
    assert exchange.count("cancelOrder") == 0 and exchange.state()["orders"][0]["status"] not in FINAL
    exchange.reply_gate.set()
    strategy.start()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


PAGE_STEPS = make_steps(random.Random(8), 12, CODES) + [
    {"code": CODES[0], "dir": 0, "price": round(7.01 + 0.01 * i, 2), "number": 600, "kind": "rest"}
    for i in range(3)]
PAGE_CASES = [
    # four orders or fills a page, oldest first: every page is read
    ("paged", {"page_size": 4}),
    # the page number ignored (the whole list every time): one call more, never a loop
    ("page-ignored", {"ignore_page": True}),
]


@pytest.mark.parametrize("name,faults", PAGE_CASES, ids=[c[0] for c in PAGE_CASES])
def test_orders_and_fills_made_while_down_are_read_from_every_page(session, name, faults):
    """The strategy stops with resting orders open and is killed; they fill while it is
    down. The restarted book learns them from the query answers alone, on their last page."""
    strategy, exchange = session(3, faults, PAGE_STEPS)
    strategy.start()
    assert exchange.wait(lambda: len(exchange.orders) >= 13, 20)
    (strategy.folder / "pause").touch()
    assert converge_known(strategy, exchange) == []
    strategy.kill()
    before = len(exchange.fills)
    exchange.cut_streams()  # the market moves: resting orders fill
    assert len(exchange.fills) > before, "nothing filled while the strategy was down"
    calls = exchange.count("getOrders")
    strategy.start()
    assert converge_known(strategy, exchange) == []
    if name == "page-ignored":
        assert exchange.count("getOrders") - calls <= 4  # per unit: one call, one more for page 2
    (strategy.folder / "pause").unlink()
    diff = converge(strategy, exchange, PAGE_STEPS, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


def test_fills_of_an_answer_cut_short_reach_the_unit_holding_their_order(session):
    """After a restart the second pages of the fill queries hang past the deadline: the fills
    of the first page each reach the unit whose book holds their order; the other unit does
    not hold them (and ask again for them) for ever."""
    steps = [{"code": CODES[0], "dir": 0, "price": round(10.01 + 0.01 * i, 2), "number": 100, "kind": "take"}
             for i in range(2)] + [op(OPT_LONG, "open_buy", round(0.2011 + 0.0001 * i, 4), 1) for i in range(2)]
    strategy, exchange = session(12, {"page_size": 2}, steps, units=BOTH)
    strategy.start()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    strategy.kill()
    exchange.hang_from["getTrans"] = 2
    strategy.start()
    assert exchange.wait(lambda: exchange.count("getTrans hung") >= 2, 20)  # both units' answers cut short
    exchange.hang_from.clear()
    assert exchange.wait(lambda: exchange.count("getTrans hung, past the deadline") >= 2, 20)
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


def test_sends_never_wait_behind_a_query(session):
    """The service holds the start-up queries unanswered: the strategy's orders reach it all
    the same, and the book converges once the queries are answered."""
    steps = make_steps(random.Random(9), 4, CODES[:1], (OPT_LONG,))
    strategy, exchange = session(9, {}, steps, units=BOTH)
    exchange.query_gate = threading.Event()
    strategy.start(deadline=30)  # the queries wait for the gate, not for their deadline
    try:
        assert exchange.wait(lambda: exchange.count("getOrders") >= 1, 20)
        assert exchange.wait(lambda: exchange.count("sendOrder") >= 2, 15), \
            "no order reached the service while a query was held"
    finally:
        exchange.query_gate.set()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


# --- the whole session ---------------------------------------------------------------------------

SESSION_FAULTS = {"early": 0.2, "late": 0.15, "dup": 0.2, "stale": 0.25, "spaced": 0.15, "late_cancel": 0.4,
                  "late_query": 0.4, "newest_first": 0.5, "no_serial": 0.1}


def start_up_window(exchange, rng):
    """Arms what the service does while a drawn page of the next order or fill query is
    answered (its items taken, its reply not gone): the market moves, it cancels an open order
    itself, or it fills one whole. Gives what was armed."""
    method, page = rng.choice(("getOrders", "getTrans")), rng.choice((1, 2))
    what = rng.choice(("move", "expire", "fill"))

    def act():
        if what == "move":
            exchange.move_market()
        elif what == "expire":
            exchange.expire()
        else:
            for o in reversed(exchange.state()["orders"]):
                if o["status"] not in FINAL:
                    try:
                        exchange.fill(o["order_no"])
                    except ValueError:
                        pass  # filled or cancelled meanwhile
                    break
    exchange.during_page(method, page, act)
    return "%s page %d: %s" % (method, page, what)


def disturb(strategy, exchange, rng, kills, cuts, windows=False, below=None, started=False, ends=0):
    """Starts the strategy (unless `started`), then SIGKILLs and restarts it `kills` times, cuts
    the streams `cuts` times (down for 0.6 s, while resting orders fill) and ends them `ends`
    times (without an error: they stay closed until the next restart), each a random instant
    after the service took a drawn number of orders (fewer than `below`, default the number of
    steps). With `windows`, each restart meets a start-up window (`start_up_window`). Gives what
    was done."""
    below = len(strategy.steps) if below is None else below
    events = sorted([(k, "kill") for k in rng.sample(range(2, below), kills)] +
                    [(k, "cut") for k in rng.sample(range(1, below), cuts)] +
                    [(k, "end") for k in rng.sample(range(1, below), ends)])
    if not started:
        strategy.start()
    done = []
    for taken, what in events:
        if not exchange.wait(lambda: len(exchange.orders) >= taken, 10):
            break  # the strategy is stuck: the comparison says why
        time.sleep(rng.uniform(0, 0.4))
        if what == "kill":
            strategy.kill()
            if windows:
                what = "kill, " + start_up_window(exchange, rng)
            strategy.start()
        elif what == "end":
            exchange.end_streams()
        else:
            exchange.cut_streams(outage=0.6)
        done.append((taken, what))
    return done


def run_session(strategy, exchange, rng, kills, cuts, windows=False):
    """`disturb`s a session; gives what was done and the differences left once the book
    settled (or the time ran out)."""
    done = disturb(strategy, exchange, rng, kills, cuts, windows)
    return done, converge(strategy, exchange, strategy.steps, 30)


# with both units: written options, refused cancels (some reported as REJECTED updates), cancel
# updates with only the rest, TRADED updates lost, paged, slow and hung query answers
WHOLE_FAULTS = dict(SESSION_FAULTS, refuse_cancel=0.3, rest_only=0.3, slow_query=0.2, hung_query=0.05,
                    page_size=5, rejected_cancel=0.3, drop_traded=0.1)
# refusals: refused cancels reported as REJECTED updates, TRADED updates lost
REFUSAL_FAULTS = dict(SESSION_FAULTS, rejected_cancel=0.5, drop_traded=0.15)
# start-up windows: each restart meets fills and cancels made while a start-up page is answered;
# slow queries, the market moving while any page is answered, passing errors on later pages
WINDOW_FAULTS = dict(SESSION_FAULTS, page_size=3, slow_query=0.3, page_moves=0.2)
WHOLE_WINDOW_FAULTS = dict(WHOLE_FAULTS, slow_query=0.3, page_moves=0.2, busy_page=0.05)
SESSIONS = [
    ("seed11-cuts", 11, 0, 3, ("stock",), SESSION_FAULTS, False),
    ("seed11-cuts-kills", 11, 4, 3, ("stock",), SESSION_FAULTS, False),
    ("seed23-cuts-kills", 23, 4, 3, ("stock",), SESSION_FAULTS, False),
    ("refusals-seed31-cuts-kills", 31, 4, 2, ("stock",), REFUSAL_FAULTS, False),
    ("options-seed5-cuts-kills", 5, 4, 3, BOTH, WHOLE_FAULTS, False),
    ("options-seed17-cuts-kills", 17, 5, 3, BOTH, WHOLE_FAULTS, False),
    ("windows-seed29-cuts-kills", 29, 5, 2, ("stock",), WINDOW_FAULTS, True),
    ("options-windows-seed31-cuts-kills", 31, 5, 2, BOTH, WHOLE_WINDOW_FAULTS, True),
]


@pytest.mark.parametrize("name,seed,kills,cuts,units,faults,windows", SESSIONS, ids=[c[0] for c in SESSIONS])
def test_session_with_cuts_late_replies_and_kills_ends_equal_to_the_service(session, name, seed, kills, cuts,
                                                                            units, faults, windows):
    rng = random.Random(seed)
    options = (OPT_LONG, OPT_WRITTEN) if "option" in units else ()
    strategy, exchange = session(seed, faults, make_steps(rng, 24 + 6 * len(options), CODES, options), units=units)
    done, diff = run_session(strategy, exchange, rng, kills=kills, cuts=cuts, windows=windows)
    assert diff == [], "after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())
    diff = mismatches(strategy.files(), exchange.state(), strategy.steps)
    assert diff == [], "the files after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())


# orders the service never streams (updates and fills), streams it ends: the book follows it by its
# open-order check (every second here)
SILENT = [
    ("silent-ended-seed38-cuts-kills", 38, 3, 1, 2, ("stock",), dict(SESSION_FAULTS, unstreamed=0.3)),
    ("options-silent-ended-seed41-cuts-kills", 41, 3, 1, 2, BOTH, dict(WHOLE_FAULTS, unstreamed=0.3)),
]


def fill_silently(exchange):
    """The service fills its open orders without a stream update and ends its streams. Gives the
    numbers of the orders filled."""
    with exchange.lock:
        late = [o.no for o in exchange.orders.values() if o.open and not o.kept_open]
    for no in late:
        exchange.fill(no, stream=False)
    exchange.end_streams()
    return late


@pytest.mark.parametrize("name,seed,kills,cuts,ends,units,faults", SILENT, ids=[c[0] for c in SILENT])
def test_session_with_silent_orders_and_streams_ended_by_the_service_ends_equal_to_the_service(
        session, name, seed, kills, cuts, ends, units, faults):
    """Orders filled or cancelled without a word on the streams, streams the service ends (they
    stay closed until the next restart), kills and cuts at random instants. Twice the strategy is
    paused (it neither places nor cancels, so only the check asks): once the service has taken a
    drawn number of orders, and again after the service has filled every open order without a
    stream update and ended its streams; each time the book comes to agree with the service. At
    the end orders, states, traded numbers, positions and journal fills equal the service's, in
    memory and in the files, and no step is sent twice."""
    rng = random.Random(seed)
    options = (OPT_LONG, OPT_WRITTEN) if "option" in units else ()
    n = 24 + 6 * len(options)
    strategy, exchange = session(seed, faults, make_steps(rng, n, CODES, options), units=units)
    strategy.check = 1.0
    stop = rng.randint(n // 2, n - 3)
    done = disturb(strategy, exchange, rng, kills, cuts, below=stop, ends=ends)
    assert exchange.wait(lambda: len(exchange.orders) >= stop, 30), "stuck after %s%s" % (done, strategy.errors())
    (strategy.folder / "pause").touch()
    diff = converge_known(strategy, exchange, 30)
    assert diff == [], "paused after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())
    assert fill_silently(exchange), "no order open to fill"
    diff = converge_known(strategy, exchange, 30)
    assert diff == [], "paused, filled silently:\n%s%s" % ("\n".join(diff), strategy.errors())
    (strategy.folder / "pause").unlink()
    diff = converge(strategy, exchange, strategy.steps, 30)
    assert diff == [], "after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())
    assert any("unstreamed" in o["faults"] for o in exchange.state()["orders"]), "no order unstreamed"
    diff = mismatches(strategy.files(), exchange.state(), strategy.steps)
    assert diff == [], "the files after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())


# --- two days: a stop before the settlement, a start the next day ---------------------------------

DAY_TZ = ("QTA+12", "QTB-12")  # TZ of the first day's processes and of the next day's: one date on, the same hour
# passing errors ("system busy") on later pages; the next day, orders the service keeps open refusing
# every cancel (by an error reply, or also by a REJECTED update): of steps that rest or sell, so the
# strategy's later sells are not left without the position a bought one would have brought
DAY_FAULTS = dict(SESSION_FAULTS, page_size=4, busy_page=0.15)
KEPT_FAULTS = {"refuse_every_cancel": 0.05, "reject_every_cancel": 0.05}
DAYS = [
    # (name, seed, kills and cuts of day one, of day two, units, faults)
    ("seed44", 44, (2, 1), (3, 1), ("stock",), DAY_FAULTS),
    ("seed62", 62, (3, 0), (2, 2), ("stock",), dict(DAY_FAULTS, rejected_cancel=0.3, drop_traded=0.1)),
    ("options-seed48", 48, (2, 1), (3, 1), BOTH, dict(WHOLE_FAULTS, busy_page=0.15)),
]


def fill_at_the_close(exchange):
    """The service fills its open orders (those it keeps open aside) once the strategy's process
    has stopped, before the close; it lists those fills only the next day. Gives their numbers."""
    with exchange.lock:
        late = [o for o in exchange.orders.values() if o.open and not o.kept_open]
        for o in late:
            o.faults.add("next_day")
    for o in late:
        exchange.fill(o.no)
    return [o.no for o in late]


def kept_open(exchange):
    """The service's open orders that refuse every cancel, now."""
    with exchange.lock:
        return [o for o in exchange.orders.values() if o.kept_open and o.open]


def asked_at_the_interval(exchange, units, interval):
    """While the strategy cancels each order the service keeps open at every event, it reaches
    the service at most once per resync `interval`, and so does the order query each refusal
    makes: measured over three more refusals of each. Gives what went beyond."""
    kept = kept_open(exchange)
    before = {o.no: o.refusals for o in kept}
    asked, start = exchange.count("getOrders"), time.monotonic()
    if not exchange.wait(lambda: all(o.refusals >= before[o.no] + 3 for o in kept), 10 * interval + 30):
        return ["cancels of the orders kept open not asked again: %s" % {o.no: o.refusals for o in kept}]
    rounds = (time.monotonic() - start) / interval + 2
    out = ["order %s: %d cancels in %.1f intervals" % (o.no, o.refusals - before[o.no], rounds - 2)
           for o in kept if o.refusals - before[o.no] > rounds]
    pages = len(exchange.orders) // exchange.page_size + 2  # the pages of one order query
    if exchange.count("getOrders") - asked > rounds * pages * len(units):
        out.append("%d order pages asked in %.1f intervals" % (exchange.count("getOrders") - asked, rounds - 2))
    return out


@pytest.mark.parametrize("name,seed,first,second,units,faults", DAYS, ids=[c[0] for c in DAYS])
def test_a_day_stopped_before_its_settlement_then_the_next_day_end_equal_to_the_service(
        session, name, seed, first, second, units, faults):
    """Day one, with kills and cuts at random instants, ends before its settlement: the strategy
    paused once the service has taken a drawn number of orders, its process killed once its book
    agrees with the service; the service then fills the orders still open before the close and
    lists those fills only the next day. The service begins the next day (the day before's
    orders no longer listed, orders and fills numbered from 1 again, the fills held back listed
    now) and the strategy starts again on the same folder, its local date one day on (killed
    once at a random instant of that start, and started again), paused until its book holds
    those fills, then trades the day's steps with kills and cuts at random
    instants. Later pages of the queries meet passing errors; on the next day orders the service
    keeps open refuse every cancel while the strategy cancels them at every event. At the end the
    book's settled orders equal the service's of day one, its orders today's, positions and
    journal both days' fills; no order is sent twice; the orders kept open are cancelled and
    asked for once per resync interval (one second here)."""
    rng = random.Random(seed)
    options = (OPT_LONG, OPT_WRITTEN) if "option" in units else ()
    n = 18 + 4 * len(options)
    steps = make_steps(rng, n, CODES, options)
    strategy, exchange = session(seed, faults, steps, units=units)
    strategy.tz, strategy.resync = DAY_TZ[0], 1.0  # cut answers and refused cancels asked again each second
    stop = rng.randint(n // 2, n - 3)
    done = disturb(strategy, exchange, rng, *first, below=stop)
    assert exchange.wait(lambda: len(exchange.orders) >= stop, 30), "day one stuck after %s%s" % (
        done, strategy.errors())
    (strategy.folder / "pause").touch()
    diff = converge_known(strategy, exchange, 30)
    assert diff == [], "day one after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())
    strategy.kill()
    assert fill_at_the_close(exchange), "no order of day one open at its close"
    day_one = exchange.state()
    exchange.next_day()
    exchange.faults.update(KEPT_FAULTS)

    strategy.tz, strategy.steps = DAY_TZ[1], make_steps(rng, n, CODES, options, first=n)
    strategy.start()
    time.sleep(rng.uniform(0, 0.4))  # killed while it starts (settles the day before) or once started
    strategy.kill()
    strategy.start()
    diff = converge_known(strategy, exchange, 30, earlier=day_one,
                          aside=lambda d: d.startswith("the day before"))  # compared at the end
    assert diff == [], "the next day's start, paused:\n%s%s" % ("\n".join(diff), strategy.errors())
    (strategy.folder / "pause").unlink()
    done = disturb(strategy, exchange, rng, *second, started=True)
    # the state of an order kept open changes with each cancel the strategy makes, and back
    diff = converge(strategy, exchange, strategy.steps, 30, earlier=day_one,
                    aside=lambda d: " status: " in d and "every_cancel" in d)
    assert diff == [], "the next day after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())
    assert exchange.count("getOrders busy") + exchange.count("getTrans busy"), "no page met a passing error"
    assert kept_open(exchange), "no order of the next day kept open"
    diff = asked_at_the_interval(exchange, units, strategy.resync)
    assert diff == [], "\n".join(diff) + strategy.errors()
    (strategy.folder / "pause").touch()  # no cancel in flight when the files are read
    diff = converge(strategy, exchange, strategy.steps, 30, earlier=day_one)
    assert diff == [], "paused:\n" + "\n".join(diff) + strategy.errors()
    diff = mismatches(strategy.files(), exchange.state(), strategy.steps, day_one)
    assert diff == [], "the files:\n%s%s" % ("\n".join(diff), strategy.errors())


# --- the service in a process of its own -------------------------------------------------------

def test_the_service_runs_in_a_process_of_its_own():
    """Its port on stdout, its state through sayHello, SIGUSR1 cuts the streams, SIGTERM ends it."""
    proc = subprocess.Popen([str(PYTHON), exchange_service.__file__, "--seed", "3"], stdout=subprocess.PIPE,
                            text=True)
    try:
        word, port = proc.stdout.readline().split()
        assert word == "port"
        stub = pbg.TradeStub(grpc.insecure_channel("127.0.0.1:" + port))

        def state():
            return json.loads(stub.sayHello(pb.JSONRequest(), timeout=10).rsp_string)
        stream = stub.getOrder_stream(pb.JSONRequest(), timeout=20)
        end = time.monotonic() + 10
        while state()["opened"]["getOrder_stream"] == 0:
            assert time.monotonic() < end
            time.sleep(0.02)
        reply = stub.sendOrder(pb.ReqSentOrder(sCode=CODES[0], bsFlat=0, iOrderPrice=100100, lOrderQty=300),
                               timeout=10)
        (item,) = next(stream).orderItem
        assert (item.sOrderId, item.statusInfo, item.lMatchedQty) == (reply.sOrderId, 2, 300)
        proc.send_signal(signal.SIGUSR1)
        with pytest.raises(grpc.RpcError) as err:
            list(stream)
        assert err.value.code() is grpc.StatusCode.UNAVAILABLE
        truth = state()
        assert [(o["order_no"], o["status"]) for o in truth["orders"]] == [(reply.sOrderId, 2)]
        assert truth["positions"] == {CODES[0]: 300} and sum(f["number"] for f in truth["fills"]) == 300
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def test_the_service_explains_its_options():
    done = subprocess.run([str(PYTHON), exchange_service.__file__, "-h"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    for word in ["--seed", "--faults", "--deadline", "--port", "HOST", "port <n>"] + list(
            exchange_service.FAULTS) + list(exchange_service.SETTINGS):
        assert word in done.stdout, word
    done = subprocess.run([str(PYTHON), exchange_service.__file__, "--faults", '{"page_size": -1}'],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and "page_size" in done.stderr and "Traceback" not in done.stderr


def readme_runner(stock_db, tmp_path, host):
    """The live runner of the README, started with the scratch database and `host` as what
    db.conf and trader.conf would say."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    start = readme.index("A live runner, with a stock and an option unit")
    snippet = re.search(r"```python\n(.*?)```", readme[start:], re.S)[1]
    code = ("import json, corekit\ncorekit.get_db_info().update(json.loads(%r))\n"
            "from frame import Gateway\nGateway.conf.HOST = %r\n" % (json.dumps(stock_db), host)) + snippet
    return subprocess.Popen([str(PYTHON), "-c", code], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_readme_live_runner_runs_as_written(stock_db, tmp_path):
    """The live runner of the README, against the scripted service on the port HOST names:
    its order reaches the service, the fill is booked, Ctrl-C ends it with status 0."""
    exchange = Exchange(0, {})
    proc = readme_runner(stock_db, tmp_path, exchange.host)
    guard = threading.Timer(60, proc.kill)  # a safety net: the lines come within seconds
    guard.start()
    try:
        seen = []
        for line in proc.stdout:
            seen.append(line)
            if line.startswith("SH.600000 held: 100"):
                break
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, "".join(seen) + out + err[-3000:]
        assert "SH.600000 held: 0\n" in seen and seen[-1] == "SH.600000 held: 100\n", "".join(seen) + err[-3000:]
        truth = exchange.state()
        assert truth["positions"] == {"SH.600000": 100} and exchange.count("sendOrder") == 1
        assert "action[buy] code[SH.600000] number[100] price[10.010]" in (tmp_path / "log" / "trade.log").read_text()
    finally:
        guard.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        exchange.close()


def test_readme_live_runner_says_when_the_service_cannot_be_reached(stock_db, tmp_path):
    """HOST names a port where nothing listens: the runner says so on stderr, once; once the
    service serves there, it says that once too."""
    host = free_host()
    proc = readme_runner(stock_db, tmp_path, host)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(proc.stderr.readline, "")), daemon=True)
    reader.start()
    guard = threading.Timer(150, proc.kill)  # a safety net: the lines come within seconds
    guard.start()
    exchange = None
    try:
        down = "gateway: the trading service at %s cannot be reached" % host
        end = time.monotonic() + 90
        while not any(line.startswith(down) for line in lines):
            assert time.monotonic() < end and proc.poll() is None, "".join(lines)[-3000:]
            time.sleep(0.05)
        exchange = Exchange(0, {}, host=host)
        back = "gateway: the trading service at %s answers again\n" % host
        while back not in lines:  # the start-up queries not answered are asked again
            assert time.monotonic() < end and proc.poll() is None, "".join(lines)[-3000:]
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        proc.wait(30)  # stdout holds a line a second: the pipe does not fill meanwhile
        reader.join(10)
        assert proc.returncode == 0, "".join(lines)[-3000:]
        said = [line for line in lines if line.startswith("gateway: the trading service")]  # the order may be refused
        assert [line.startswith(down) for line in said] == [True, False] and said[1] == back, said
    finally:
        guard.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if exchange is not None:
            exchange.close()

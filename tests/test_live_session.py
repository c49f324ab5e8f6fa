"""A strategy trading through LiveBroker in a process of its own, against a trading service
that keeps the truth, for a whole session: its book must end equal to the service's (orders,
states, traded numbers, positions, each fill booked once), in memory and in its files.

The session's faults come from a seed: fills streamed before the send's reply, replies past
the deadline, duplicated and stale updates, ids and serials with spaces, serials shared by two
codes, query answers newest first or late, streams cut, and the strategy's process SIGKILLed at
random instants and restarted on the same folder."""
import json
import random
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
from conftest import PYTHON
from fixtures import exchange_service
from fixtures.exchange_service import FINAL, Exchange

CHILD = Path(__file__).parent / "fixtures" / "live_session_child.py"
DEADLINE = 0.5  # the child's RPC_TIMEOUT
CODES = ("SH.600000", "SZ.000001")


def make_steps(rng, n, codes=CODES):
    """Buys that fill, buys that rest (cancelled later, maybe filled in part meanwhile) and
    sells of what a filled buy bought; each step has a price of its own."""
    steps, bought = [], {c: [] for c in codes}
    for i in range(n):
        code, r = rng.choice(codes), rng.random()
        if bought[code] and r < 0.35:
            steps.append({"code": code, "dir": 1, "price": round(9.01 + 0.01 * i, 2),
                          "number": bought[code].pop(0), "kind": "take"})
        elif r < 0.7:
            number = rng.choice((100, 200, 300, 500))
            bought[code].append(number)
            steps.append({"code": code, "dir": 0, "price": round(10.01 + 0.01 * i, 2), "number": number,
                          "kind": "take"})
        else:
            steps.append({"code": code, "dir": 0, "price": round(8.01 + 0.01 * i, 2),
                          "number": rng.choice((300, 600)), "kind": "rest"})
    return steps


def sig(o):
    return o["code"], o["dir"], o["price"], o["number"]


def step_sig(s):
    return s["code"], s["dir"], round(s["price"] * 10000), s["number"]


def mismatches(book, truth, steps):
    """What differs between the child's book and the service's, as readable lines (none: equal)."""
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
        if o["status"] not in FINAL:
            out.append("service order %r still open (status %d)" % (o["order_no"], o["status"]))
    long = {c: n for c, n in book["long"].items() if n}
    if long != truth["positions"] or any(book["short"].values()):
        out.append("positions: service %s, book long %s short %s" % (truth["positions"], long, book["short"]))
    # the journal: one line per service fill
    want = Counter((f["code"], f["dir"], f["price"], f["number"]) for f in truth["fills"])
    got = Counter()
    for j in book["journal"]:
        try:
            got[j[2], int(j[5]), round(float(j[7]) * 10000), int(j[8])] += 1
        except (IndexError, ValueError):
            out.append("journal line not read: %s" % j)
    if got != want:
        out.append("fills in the journal: missing %s, extra %s" % (dict(want - got), dict(got - want)))
    if len(book["trans"]) != len(truth["fills"]):
        out.append("fills in the book: %d, service %d" % (len(book["trans"]), len(truth["fills"])))
    return out


class Strategy:
    """The strategy's process in `folder`; `start` again on the same folder after a kill."""

    def __init__(self, folder, exchange, steps):
        self.folder, self.exchange, self.steps = folder, exchange, steps
        self.proc = None
        self.runs = 0

    def start(self, offline=False, deadline=DEADLINE):
        plan = {"host": self.exchange.host, "deadline": deadline, "steps": self.steps, "offline": offline}
        self.runs += 1
        with open(self.folder / "child.out", "a") as out, open(self.folder / "child.err", "a") as err:
            self.proc = subprocess.Popen([str(PYTHON), str(CHILD), json.dumps(plan)], cwd=self.folder,
                                         stdout=out, stderr=err)
        return self.proc

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def book(self, timeout=15.0):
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


def converge(strategy, exchange, steps, timeout, release=False):
    """Reads the book until it equals the service's (every step done), or the time is up;
    gives the last differences. With `release`, the held changes of every order the book
    holds are streamed first (a calm service: fills come after the order's reply)."""
    end = time.monotonic() + timeout
    while True:
        book = strategy.book()
        if release:
            exchange.release({o["order_no"] for o in book["orders"]})
        diff = mismatches(book, exchange.state(), steps)
        if not diff or time.monotonic() > end:
            return diff
        time.sleep(0.1)


@pytest.fixture
def session(tmp_path):
    made = []

    def make(seed, faults, steps, hold=False):
        exchange = Exchange(seed, faults, deadline=DEADLINE, hold=hold)
        strategy = Strategy(tmp_path, exchange, steps)
        made.append((strategy, exchange))
        return strategy, exchange
    yield make
    for strategy, exchange in made:
        strategy.stop()
        exchange.close()


def converge_known(strategy, exchange, timeout=20, until=lambda: True):
    """Streams held changes until `until()` holds and the book holds every order taken so far
    and agrees with the service on them (steps not placed yet aside)."""
    end = time.monotonic() + timeout
    while True:
        book = strategy.book()
        exchange.release({o["order_no"] for o in book["orders"]})
        truth = exchange.state()
        diff = [d for d in mismatches(book, truth, []) if "still open" not in d]
        if book["sending"]:
            diff.append("orders still sending: %s" % book["sending"])
        if not diff and not exchange.held and until():
            return diff
        if time.monotonic() > end:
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


def test_a_kill_before_a_send_leaves_loses_nothing(session):
    """The gateway's thread waits for the service's answer to the first order while the
    strategy places two more, which wait their turn: the process is killed then. The service
    took only the first; after the restart the book holds it, and the two it never took are
    not left open for the day: they are sent again, once."""
    steps = [{"code": CODES[0], "dir": 0, "price": round(10.01 + 0.01 * i, 2), "number": 100 * (i + 1), "kind": "take"}
             for i in range(3)] + [{"code": CODES[0], "dir": 1, "price": 9.04, "number": 100, "kind": "take"}]
    strategy, exchange = session(4, {}, steps)
    exchange.reply_gate = threading.Event()
    strategy.start(deadline=30)  # the first send waits for the gate, not for its deadline
    assert exchange.wait(lambda: len(exchange.orders) == 1, 20)
    end = time.monotonic() + 20
    while sorted(o["step"] for o in strategy.book()["sending"]) != [0, 1, 2]:
        assert time.monotonic() < end, "the strategy did not place its three orders"
        time.sleep(0.02)
    strategy.kill()
    exchange.reply_gate.set()
    strategy.start()
    diff = converge(strategy, exchange, steps, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()


# --- the whole session ---------------------------------------------------------------------------

SESSION_FAULTS = {"early": 0.2, "late": 0.15, "dup": 0.2, "stale": 0.25, "spaced": 0.15, "late_cancel": 0.4,
                  "late_query": 0.4, "newest_first": 0.5, "no_serial": 0.1}


def run_session(strategy, exchange, rng, kills, cuts):
    """Starts the strategy, then SIGKILLs and restarts it `kills` times and cuts the streams
    `cuts` times (down for 0.6 s, while resting orders fill), each a random instant after the service took a drawn number of orders.
    Gives what was done and the differences left once the book settled (or the time ran out)."""
    steps = strategy.steps
    events = sorted([(k, "kill") for k in rng.sample(range(2, len(steps)), kills)] +
                    [(k, "cut") for k in rng.sample(range(1, len(steps)), cuts)])
    strategy.start()
    done = []
    for taken, what in events:
        if not exchange.wait(lambda: len(exchange.orders) >= taken, 10):
            break  # the strategy is stuck: the comparison says why
        time.sleep(rng.uniform(0, 0.4))
        if what == "kill":
            strategy.kill()
            strategy.start()
        else:
            exchange.cut_streams(outage=0.6)
        done.append((taken, what))
    return done, converge(strategy, exchange, steps, 20)


@pytest.mark.parametrize("seed,kills,cuts", [(11, 0, 3), (11, 4, 3), (23, 4, 3)],
                         ids=["seed11-cuts", "seed11-cuts-kills", "seed23-cuts-kills"])
def test_session_with_cuts_late_replies_and_kills_ends_equal_to_the_service(session, seed, kills, cuts):
    rng = random.Random(seed)
    strategy, exchange = session(seed, SESSION_FAULTS, make_steps(rng, 24))
    done, diff = run_session(strategy, exchange, rng, kills=kills, cuts=cuts)
    assert diff == [], "after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())
    diff = mismatches(strategy.files(), exchange.state(), strategy.steps)
    assert diff == [], "the files after %s:\n%s%s" % (done, "\n".join(diff), strategy.errors())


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

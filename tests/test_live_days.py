"""A strategy's process against the scripted trading service across two trading days (as in
test_live_session): a day left unsettled (the process killed before the settlement) is
archived at the next day's start, so the fills the service lists for it that day book
against its orders; order numbers start again each day, and each fill books against the
order of its own day."""
import datetime
import random
import time

import pytest

from test_live_refusals import start_streaming, wait_book
from test_live_session import CODES, DAY_TZ, Budget, converge, mismatches, session  # noqa: F401


def take(price, number, dir=0):
    return {"code": CODES[0], "dir": dir, "price": price, "number": number, "kind": "take"}


def today():
    return time.strftime("%Y%m%d")


def redate(path, day):
    """The lines of today in a record file dated `day`."""
    if not path.exists():
        return
    lines = [line.split("\t") for line in path.read_text(encoding="utf-8").splitlines()]
    path.write_text("".join("\t".join([day if f[0] == today() else f[0]] + f[1:]) + "\n" for f in lines),
                    encoding="utf-8")


def next_day(strategy, exchange, settled=False):
    """The strategy's process killed before the day's settlement (or, `settled`, after it);
    the next day: its order file and journal as that day left them (dated that day), and the
    service begins the day, numbering its orders from 1 again. Gives that day."""
    strategy.kill()
    day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%Y%m%d")
    rec = strategy.folder / "rec"
    for name in ("stock_order.rec", "stock_tran.rec"):
        redate(rec / name, day)
    if settled:
        (rec / "stock_order.rec").rename(rec / ("stock_order_%s.rec" % day))
    exchange.next_day()
    return day


def without_day(book, day):
    """The book without the fills of `day` (a service lists the current day's only)."""
    book["journal"] = [j for j in book["journal"] if j[0] != day]
    book["trans"] = [k for k in book["trans"] if not k.startswith("('%s'," % day)]
    return book


def converge_after(strategy, exchange, steps, timeout, day):
    """converge, the fills of the day before aside."""
    budget = Budget(timeout)
    while True:
        diff = mismatches(without_day(strategy.book(), day), exchange.state(), steps)
        if not diff or budget.spent(diff):
            return diff
        time.sleep(0.1)


def order_lines(path):
    return [line.split("\t") for line in path.read_text(encoding="utf-8").splitlines()]


def test_a_day_left_unsettled_is_archived_at_the_next_start(session):
    """The day's orders filled, their fills listed only the next day; the process is killed
    before the settlement. Started the next day (and killed at random instants of its starts),
    it archives that day's orders under the day before its first save, books their fills
    against them, not against the new day's orders of the same numbers, code and side, and
    ends equal to the service, also after a restart once the day's orders exist."""
    day1 = [take(10.01, 300), take(10.02, 200)]
    strategy, exchange = session(6, {"next_day": 1.0}, day1)
    start_streaming(strategy, exchange)
    wait_book(strategy, lambda b: len(b["orders"]) == 2 and all(o["status"] == 2 for o in b["orders"]),
              "the day's orders traded")
    numbers = sorted(o["order_no"] for o in exchange.state()["orders"])
    day = next_day(strategy, exchange)
    exchange.faults["next_day"] = 0  # the new day's fills are listed that day
    day2 = [take(10.03, 100), take(10.04, 400)]
    strategy.steps = day2
    start_streaming(strategy, exchange, paused=True)
    wait_book(strategy, lambda b: b["long"] == {CODES[0]: 500} and not b["held"], "the day before's fills booked")
    rec = strategy.folder / "rec"
    archived = order_lines(rec / ("stock_order_%s.rec" % day))
    assert sorted(f[11] for f in archived) == numbers and {f[0] for f in archived} == {day}
    assert {f[13] for f in archived} == {"2"}  # as that day left them: traded
    rng = random.Random(3)
    for _ in range(4):  # kills while the day starts: nothing is lost, nothing archived twice
        strategy.kill()
        strategy.start()
        time.sleep(rng.uniform(0, 0.4))
    (strategy.folder / "pause").unlink()
    diff = converge(strategy, exchange, day2, 30)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert sorted(o["order_no"] for o in exchange.state()["orders"]) == numbers  # the same numbers again
    # started again: the service lists the day before's fills beside the new orders' fills
    strategy.kill()
    strategy.start()
    diff = converge(strategy, exchange, day2, 30)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert sorted(p.name for p in rec.glob("stock_order_*.rec")) == ["stock_order_%s.rec" % day]
    assert {f[0] for f in order_lines(rec / "stock_order.rec")} == {today()}
    diff = mismatches(strategy.files(), exchange.state(), day2)
    assert diff == [], "the files:\n" + "\n".join(diff) + strategy.errors()


@pytest.mark.parametrize("settled", [True, False], ids=["settled", "unsettled"])
@pytest.mark.parametrize("dir", [1, 0], ids=["a-sell-closing-it", "a-buy-of-the-same-side"])
def test_a_fill_streamed_before_its_reply_is_not_booked_against_the_day_befores_order(session, dir, settled):
    """The day before, order B0001 bought 200 and filled; that day was settled, or not. The
    next day the service numbers from 1 again and streams the fills of the new B0001 (a sell
    of those 200, or another buy) before the send's reply: they book against the new order,
    as fills of the new day."""
    day1 = [take(10.01, 200)]
    strategy, exchange = session(7, {}, day1)
    strategy.start()
    diff = converge(strategy, exchange, day1, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    day = next_day(strategy, exchange, settled)
    exchange.faults["early"] = 1.0  # the order's updates and fills streamed before the send's reply
    day2 = [take(9.01, 200, dir=1)] if dir else [take(10.02, 100)]
    strategy.steps = day2
    strategy.start()
    diff = converge_after(strategy, exchange, day2, 20, day)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert [o["order_no"] for o in exchange.state()["orders"]] == ["B0001"]
    book = strategy.book()
    days = {}
    for j in book["journal"]:
        days.setdefault(j[0], []).append((j[5], j[8]))
    new = [(str(dir), str(f["number"])) for f in exchange.state()["fills"]]
    assert sorted(days.get(today(), [])) == sorted(new) and sum(int(n) for _, n in days[day]) == 200
    # each fill is known by its day
    assert sorted(k.split(",")[0].strip("(' ") for k in book["trans"]) == sorted([day] * len(days[day]) +
                                                                              [today()] * len(new))


def rest(price, number, dir=0):
    return {"code": CODES[0], "dir": dir, "price": price, "number": number, "kind": "rest"}


def settled_order(book, day, order_no):
    (order,) = [o for o in book["settled"] if o["order_no"] == order_no and o["unit"] == "stock"]
    return order


def a_day_ending_open(session, units=("stock",)):
    """Day one: a resting buy of 300 (a sell the book cannot place keeps it open, not
    cancelled), open in the book when the process is killed; the service fills it at the
    close and lists the fill the next day. Gives the strategy, the service, the day and the
    order's number."""
    strategy, exchange = session(8, {"next_day": 1.0}, [rest(7.01, 300), take(9.01, 100, dir=1)], units=units)
    start_streaming(strategy, exchange)
    book = wait_book(strategy, lambda b: [o["status"] for o in b["orders"] if o["order_no"]] == [0],
                     "the resting order taken")
    (order_no,) = [o["order_no"] for o in book["orders"]]
    (strategy.folder / "pause").touch()
    strategy.kill()
    exchange.fill(order_no)
    exchange.faults["next_day"] = 0
    return strategy, exchange, next_day(strategy, exchange), order_no


def test_a_settled_orders_traded_number_follows_its_late_fills(session):
    """The order archived PENDING 0 at the next start; its fill of 300, listed that day, books
    against it: it ends TRADED 300 as the service says, also in a process started again on the
    files (and in one killed at a random instant of its start)."""
    strategy, exchange, day, order_no = a_day_ending_open(session)
    strategy.steps = []
    start_streaming(strategy, exchange, paused=True)
    book = wait_book(strategy, lambda b: b["long"] == {CODES[0]: 300} and not b["held"], "the late fill booked")
    order = settled_order(book, day, order_no)
    assert (order["number_traded"], order["status"]) == (300, 2)
    archived = order_lines(strategy.folder / "rec" / ("stock_order_%s.rec" % day))
    assert [(f[11], f[9], f[13]) for f in archived] == [(order_no, "0", "0")]  # as that day left it
    rng = random.Random(4)
    for _ in range(3):
        strategy.kill()
        strategy.start()
        time.sleep(rng.uniform(0, 0.4))
    book = wait_book(strategy, lambda b: b["long"] == {CODES[0]: 300} and not b["held"], "started again")
    assert (settled_order(book, day, order_no)["number_traded"], settled_order(book, day, order_no)["status"]) == (300, 2)
    files = strategy.files()
    assert (settled_order(files, day, order_no)["number_traded"], settled_order(files, day, order_no)["status"]) == (300, 2)
    assert len(files["journal"]) == 1


def test_a_late_fill_of_the_stock_units_order_stays_its_own_beside_an_option_order_of_that_number(session):
    """Next day the option unit's first order gets the number of the stock unit's settled
    order (a written option of another code and side). The fill of the stock order, booked at
    start-up and listed again by every later fill query (a restart, a resync), stays the stock
    unit's: the option book never books it."""
    strategy, exchange, day, order_no = a_day_ending_open(session, units=("stock", "option"))
    day2 = [{"code": "10001602", "dir": 1, "price": 0.1502, "number": 3, "kind": "take", "op": "open_sell"}]
    strategy.steps = day2
    start_streaming(strategy, exchange, paused=True)
    wait_book(strategy, lambda b: b["long"] == {CODES[0]: 300} and not b["held"], "the late fill booked")
    (strategy.folder / "pause").unlink()
    diff = converge(strategy, exchange, day2, 20)
    assert diff == [], "\n".join(diff) + strategy.errors()
    assert [o["order_no"] for o in exchange.state()["orders"]] == [order_no]  # the same number again
    for _ in range(2):
        strategy.kill()
        strategy.start()
        diff = converge(strategy, exchange, day2, 20)
        assert diff == [], "\n".join(diff) + strategy.errors()
    book = strategy.book()
    assert book["short"] == {"10001602": 3} and book["long"] == {CODES[0]: 300}
    option_journal = (strategy.folder / "rec" / "option_tran.rec").read_text(encoding="utf-8")
    assert CODES[0] not in option_journal



def opt(code, op_name, price, number, kind="take"):
    side = 0 if op_name in ("open_buy", "close_sell") else 1
    return {"code": code, "dir": side, "price": price, "number": number, "kind": kind, "op": op_name}


W, L = "10001602", "10001601"  # an option written and bought back, an option bought
LATE = [
    # (name, units, day one's steps: the last order taken rests, and the step after it cannot be
    # placed, so it is not cancelled; day two's steps: the last one takes the resting order's
    # number, code and side, and fills)
    ("stock", ("stock",), [rest(7.01, 300), take(9.01, 100, dir=1)], [take(10.01, 100)]),
    # yesterday's resting order buys back the written option (a close), today's buys it (an open)
    ("option", ("option",), [opt(W, "open_sell", 0.1502, 3), opt(W, "close_sell", 0.1004, 3, "rest"),
                             opt(W, "close_buy", 0.1006, 1)],
     [opt(L, "open_buy", 0.2101, 1), opt(W, "open_buy", 0.2103, 3)]),
]


def journal_days(book, order_no):
    """(day, quantity) of the journal lines of that order number, summed by day, by day."""
    days = {}
    for j in book["journal"]:
        if j[11] == order_no:
            days[j[0]] = days.get(j[0], 0) + int(j[8])
    return sorted(days.items())


@pytest.mark.parametrize("name,units,first,second", LATE, ids=[c[0] for c in LATE])
def test_a_late_fill_listed_after_todays_order_of_its_number_goes_to_the_day_befores(session, name, units,
                                                                                   first, second):
    """Day one's last order rests; the process stops before the settlement and the service fills
    it at the close, listing the fill only the next day. The next day the service numbers from 1
    again: the day's last order gets that number, code and side, and fills while the answer to
    the start-up fill query is held. Answered then, it lists the late fill, which does not fit in
    what today's order leaves of its number: the settled order takes it, as a fill of its day
    (its journal line under that day; for the option a close of the written contract), today's
    order keeps its own; the book, and a process started on its files, equal the service's two
    days."""
    strategy, exchange = session(9, {}, first, units=units)
    strategy.tz = DAY_TZ[0]
    strategy.start()
    taken = len(first) - 1
    book = wait_book(strategy, lambda b: len(b["orders"]) == taken and not b["sending"] and
                     [o["status"] for o in b["orders"]] == [2] * (taken - 1) + [0], "day one's last order resting",
                     timeout=60)
    order_no = book["orders"][-1]["order_no"]
    (strategy.folder / "pause").touch()
    strategy.kill()
    exchange.orders[order_no].faults.add("next_day")
    exchange.fill(order_no)  # at the close; listed the next day
    day_one = exchange.state()
    exchange.next_day()
    held = exchange.hold_page("getTrans", 1, timeout=120)
    (strategy.folder / "pause").unlink()
    strategy.tz, strategy.steps = DAY_TZ[1], second
    made = len(day_one["fills"]) - 1  # the journal's lines of day one
    asked = exchange.count("getTrans")
    try:
        strategy.start(deadline=120)  # the held answer is not given up
        wait_book(strategy, lambda b: len(b["orders"]) == len(second) and b["orders"][-1]["order_no"] == order_no and
                  all(o["status"] == 2 for o in b["orders"]) and not b["held"] and
                  len(b["journal"]) == made + len(exchange.state()["fills"]) - 1,
                  "today's orders filled, their fills booked", timeout=90)
        assert exchange.count("getTrans") == asked + 1  # the start-up fill query, held
    finally:
        held.set()
    diff = converge(strategy, exchange, second, 30, earlier=day_one)
    assert diff == [], "\n".join(diff) + strategy.errors()
    book = strategy.book()
    (late,) = [f["number"] for f in day_one["fills"] if f["order_no"] == order_no]
    (yesterday, n), (now, m) = journal_days(book, order_no)
    assert (n, m) == (late, second[-1]["number"])
    assert datetime.date(int(now[:4]), int(now[4:6]), int(now[6:])) - datetime.timedelta(days=1) == \
        datetime.date(int(yesterday[:4]), int(yesterday[4:6]), int(yesterday[6:]))
    assert [o["number_traded"] for o in book["orders"] if o["order_no"] == order_no] == [m]
    assert [o["number_traded"] for o in book["settled"] if o["order_no"] == order_no] == [late]
    diff = mismatches(strategy.files(), exchange.state(), second, day_one)
    assert diff == [], "the files:\n%s%s" % ("\n".join(diff), strategy.errors())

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
from test_live_session import CODES, Budget, converge, mismatches, session  # noqa: F401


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

"""Backtest books write their record files behind the replay: the files end as the
synchronous saves write them, each day's order archive holds the day's last save, a
killed run leaves whole files (30 kills at random moments), and a failed write is
raised by a later settlement or the end of the run."""
import errno
import os
import random
import re
import signal
import time
from types import SimpleNamespace

import pytest

from common import define, log
from common.define import DATA_TYPE as DT, DIR, MARKET as M, ORDER_STATUS
from frame import Config, Order, Position
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event, EventEngine
from frame.Object import stOrder
from frame.ReplayBroker import ReplayBroker

CODES = ["SZ.%06d" % (3000 + i) for i in range(40)]


class Mixed:
    """Buys, adds, sells part or all, and cancels, by a fixed sequence of draws."""

    def __init__(self, trader, seed):
        self.unit, self.rng = trader.c[M.stock], random.Random(seed)

    def on_tick(self, market, type, data):
        code, price = data["code"], data["close"] / 100.0
        held = self.unit.positions.get_pos_number(code, DIR.buy)
        draw = self.rng.random()
        if draw < 0.3:
            self.unit.buy_one(code, 100 * self.rng.randint(1, 5), price)
        elif draw < 0.45 and held:
            self.unit.sell_one(code, min(held, 100 * self.rng.randint(1, 3)), price)
        elif draw < 0.5 and held:
            self.unit.sell_one(code, held, price)
        elif draw < 0.55:
            self.unit.buy_one(code, 100, price)
            self.unit.cancel_order(code, DIR.buy)

    def on_timer(self, **kwargs):
        pass

    def on_finish(self, datetime):
        pass


def day_events(days, seed=1):
    rng = random.Random(seed)
    prices = {code: rng.randint(500, 5000) for code in CODES}
    for day in days:
        datas = []
        for code in CODES:
            prices[code] = max(100, prices[code] + rng.randint(-200, 200))
            p = prices[code]
            datas.append({"code": code, "date": day, "open": p, "high": p, "low": p, "close": p, "volume": 1000})
        yield Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.k_day, "datas": datas})
        yield Event(define.EVENT_TICK + "on_day", {})


def backtest(days, defer=True, forever=False):
    """A whole backtest of Mixed over generated day bars in the working directory."""
    engine = EventEngine()
    dc = SimpleNamespace(stock=SimpleNamespace(div=None, info=None))
    capital = CapitalManager(10 ** 9, CapitalPolicy.null_allocated)
    trader = ReplayBroker({M.stock: {DT.div: None}}, dc, capital, engine, None)
    trader.attach(Mixed(trader, 7))
    trader.register(engine)
    unit = trader.c[M.stock]
    if not defer:
        unit.orders.defer_saves = unit.positions.defer_saves = False
    unit.startup(days[0], days[-1])
    while True:
        for event in day_events(days):
            engine.manual_run(event)
        if not forever:
            break
    unit.stop(trader.tick_date)
    return unit


def files(root):
    out = {}
    for name in sorted(os.listdir(root / "rec")):
        if not name.startswith("."):
            out[name] = (root / "rec" / name).read_bytes()
    return out


def numbered(found):
    """The files with each order and fill number (taken from the clock) replaced by its rank."""
    ranks = {}
    rank = lambda m: b"#%d" % ranks.setdefault(m.group(0), len(ranks))  # noqa: E731
    return {name: re.sub(rb"\b1\d{12}\b", rank, data) for name, data in found.items()}


DAYS = [20190102, 20190103, 20190104, 20190107, 20190108, 20190109, 20190110, 20190111, 20190114, 20190115]


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(log.class_log, "enable", False)


def test_a_backtest_writes_what_synchronous_saves_write(tmp_path, monkeypatch, use_stock_db, quiet):
    written = {}
    for defer in (False, True):
        root = tmp_path / str(defer)
        (root / "log").mkdir(parents=True)
        monkeypatch.chdir(root)
        unit = backtest(DAYS, defer)
        assert unit.orders.defer_saves is defer and unit.statist.get_close_times() > 20
        written[defer] = numbered(files(root))
        log.close_all()
    # one archive of the order file per day (the book at each settlement), the positions, the journal
    assert len([n for n in written[True] if "_order_" in n]) == len(DAYS)
    assert written[True] == written[False]


def test_a_deferred_book_is_saved_whole_at_settlement(in_tmp):
    book = Position.create_position_manager(M.stock, None, Config.stock)
    sync = Position.create_position_manager(M.stock, None, Config.stock)
    sync.file_path = "rec/sync.rec"
    book.defer_saves = True
    for i in range(300):
        for b in (book, sync):
            b.add_position(20190102, "SZ.%06d" % (i % 120), 1.0 + i, 100, dir=DIR.buy, name="x")
            if i % 7 == 0:
                b.remove_position(20190102, "SZ.%06d" % (i % 50), 2.0, 50 + i % 3 * 25, dir=DIR.sell)
        rec = book.pos_buy.get("SZ.000003")
        if rec is not None and i % 11 == 0:  # a change the book is not told of, then saves
            rec.price = sync.pos_buy["SZ.000003"].price = 7.5 + i
            book.save_record()
            sync.save_record()
    book.settlement(20190102)
    sync.settlement(20190102)
    book.wait_saves()
    assert open(book.file_path, "rb").read() == open(sync.file_path, "rb").read()


def test_orders_archived_behind_the_writer(in_tmp):
    """Each day's archive holds the day's last save: later changes wait for the next save."""
    archives = {}
    for defer in (True, False):
        book = Order.create_orders_manager(M.stock, None, None)
        book.defer_saves = defer
        for day in (20190102, 20190103):
            for i in range(50):
                o = stOrder(date=day, order_time=93000000 + i, code="SZ.%06d" % i, name="x", dir=DIR.buy,
                            price=10.0, number=100, order_no="%d%03d" % (day, i), local_no="L%d%03d" % (day, i))
                book.update_one(o)
                book.save_record()
                o.number_traded = 100  # a change the book is not told of
                if i % 9 == 0:
                    book.save_record()
            o.status = ORDER_STATUS.CANCELED  # after the day's last save
            book.update_one(o)
            book.settlement(day)
        book.wait_saves()
        assert not os.path.exists("rec/stock_order.rec")
        archives[defer] = [open("rec/stock_order_%d.rec" % day, "rb").read() for day in (20190102, 20190103)]
        for day in (20190102, 20190103):
            os.rename("rec/stock_order_%d.rec" % day, "rec/%s_%d" % (defer, day))
    assert archives[True] == archives[False]
    assert [a.count(b"\n") for a in archives[True]] == [50, 50] and b"\t100\t100\t0\t" in archives[True][0]


@pytest.mark.parametrize("defer", [False, True])
def test_a_failed_write_is_raised_by_the_next_settlement(in_tmp, defer):
    book = Position.create_position_manager(M.stock, None, Config.stock)
    book.defer_saves = defer
    book.add_position(20190102, "SZ.000001", 1.0, 100, dir=DIR.buy, name="x")
    book.wait_saves()
    os.remove(book.file_path)
    os.mkdir(book.file_path)  # the rename over it fails
    with pytest.raises(OSError) as raised:
        book.add_position(20190102, "SZ.000002", 1.0, 100, dir=DIR.buy, name="x")
        book.settlement(20190102)  # hands the save over; raises when the write failed by then
        book.wait_saves()  # the end of a run
    assert raised.value.filename.endswith("rec/stock_postion.rec")
    assert raised.value.errno == errno.EISDIR
    os.rmdir(book.file_path)
    book.settlement(20190103)
    book.wait_saves()
    assert open(book.file_path, encoding="utf-8").read().count("\n") == 2


def _child(root, days):
    os.chdir(root)
    try:
        backtest(days, forever=True)
    finally:
        os._exit(0)


LINE_FIELDS = {"stock_postion.rec": 9, "stock_tran.rec": 14}


def test_killed_backtests_leave_whole_files(tmp_path, use_stock_db, quiet):
    rng = random.Random(5)
    kills = 30
    for k in range(kills):
        root = tmp_path / str(k)
        (root / "log").mkdir(parents=True)
        pid = os.fork()
        if pid == 0:
            _child(root, DAYS)
        time.sleep(rng.uniform(0.02, 0.4))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        for name, data in (files(root) if (root / "rec").exists() else {}).items():  # killed before its first save
            text = data.decode("utf-8")
            assert text == "" or text.endswith("\n"), name
            width = LINE_FIELDS.get(name, 14)
            for line in text.splitlines():
                assert len(line.split("\t")) == width, (k, name, line)


def test_a_book_with_its_own_lines_is_archived_at_once(in_tmp):
    book = Order.create_orders_manager(M.stock, None, None)
    book.defer_saves = True
    book.__class__ = type("Own", (type(book),), {"on_write_rec_line": lambda self: [("day", len(self.orders))]})
    for day in (20190102, 20190103):
        book.orders["1"] = "an order"
        book.save_record()
        book.settlement(day)
        book.save_record()  # the next day's first save
    book.wait_saves()
    assert [open("rec/stock_order_%d.rec" % d).read() for d in (20190102, 20190103)] == ["day\t1\n"] * 2
    assert open("rec/stock_order.rec").read() == "day\t0\n"


def test_a_save_after_deferring_stops_is_the_last_written(in_tmp):
    book = Position.create_position_manager(M.stock, None, Config.stock)
    book.defer_saves = True
    for i in range(2000):
        book.add_position(20190102, "SZ.%06d" % i, 1.0, 100, dir=DIR.buy, name="x")
    book.defer_saves = False
    book.add_position(20190102, "SZ.999999", 1.0, 100, dir=DIR.buy, name="x")
    time.sleep(0.1)  # a deferred write still on its way would land by now
    with open(book.file_path, encoding="utf-8") as f:
        assert f.read().count("\n") == 2001

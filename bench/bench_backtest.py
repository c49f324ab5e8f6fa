"""A whole backtest: day bars of 100 generated stocks over two years, replayed from
a scratch database through ReplayHub and traded through ReplayBroker, with a
do-nothing strategy and with the example moving-average cross; against
backtrader running the equivalent strategies on the same bars (in memory).
Also the per-record path: quote records through the trader's engine handler, and
ticks: the sample tick tree scaled up (tests/fixtures/tick_tree, one day of quote
snapshots of generated codes) replayed from its files through ReplayHub and traded
through ReplayBroker by the same cross over the quotes (ours alone: backtrader would
run the very same bar loop over them). And the cost of a fill against the size of
the books, with 100 and with 6,400 positions held before the timed day (each size
in its own process): opening fills (buys of new codes) and closing fills (partial
sells of held codes, each writing the close-profit line).

The first runs have their working directory (rec/, log/) on tmpfs (/dev/shm) when
the machine has one; the example strategy is then timed three times on tmpfs and
three times with its working directory in a folder of the current directory's disk,
as a user runs it, against three runs of backtrader (medians), the runs alternating.
Backtrader fills at the close of the bar that gave the order, with our fee and
slippage, and the line "same work" compares both sides' fills and final values.
The last line is the ratio of the example strategy on disk.

    bin/python bench/bench_backtest.py [fill-cost]    (fill-cost: the fill-cost lines alone)"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning beside the timings

import pandas as pd  # noqa: E402
import pymysql  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import backtrader as bt  # noqa: E402

import corekit  # noqa: E402
from common import define, log  # noqa: E402
from fixtures.stock_db import dataset, load  # noqa: E402
from fixtures.tick_tree import generate as tick_tree  # noqa: E402
from frame import Config, FieldLayouts, SeriesShelf  # noqa: E402
from frame.Capital import CapitalManager, CapitalPolicy  # noqa: E402
from frame.EventEngine import Event, EventEngine  # noqa: E402
from frame.ReplayBroker import ReplayBroker  # noqa: E402
from frame.ReplayHub import ReplayHub  # noqa: E402

M, DT, P, DIR = define.MARKET, define.DATA_TYPE, define.PERIOD, define.DIR
STOCKS = 100
BEGIN, END = 20180102, 20191231
SHORT, LONG, SHARE, CASH = 5, 20, 0.01, 10000000
TICK_CODES, TICK_EVERY = 20, 3


def make_bars(days):
    """code -> list of (day, open, high, low, close, volume), prices in currency units."""
    rng = random.Random(7)
    out = {}
    for i in range(STOCKS):
        code = "SZ.%06d" % (2000 + i)
        px, rows = rng.uniform(5, 50), []
        for d in days:
            o = px
            px = max(1.0, px * (1 + rng.gauss(0, 0.02)))
            hi, lo = max(o, px) * 1.01, min(o, px) * 0.99
            rows.append((d, round(o, 2), round(hi, 2), round(lo, 2), round(px, 2), rng.randint(10000, 900000)))
        out[code] = rows
    return out


def fill_database(name, bars):
    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", password="", database=name,
                           autocommit=True)
    with conn.cursor() as cur:
        rows = [(code, d, int(round(o * 100)), int(round(h * 100)), int(round(lo * 100)), int(round(c * 100)), v,
                 int(round(c * 100)))
                for code, series in bars.items() for d, o, h, lo, c, v in series]
        cur.executemany("INSERT INTO tdx_day_data (code, time, open, high, low, close, volume, close2) "
                        "VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", rows)
    conn.close()


# --- ours ----------------------------------------------------------------------------------

class Idle:
    def __init__(self, trader, dc, capital):
        pass

    def on_tick(self, market, type, data):
        pass

    def on_timer(self, **kwargs):
        pass

    def on_finish(self, datetime):
        pass


class MaCross(Idle):
    """The example strategy of the demo, per code: buy on a 5/20 cross up, sell on a cross down.
    The two means are running sums over the last SHORT and LONG closes, as a streaming moving
    average keeps them."""

    scale = 100.0  # day bars carry hundredths

    def __init__(self, trader, dc, capital):
        self.unit, self.capital = trader.c[M.stock], capital
        self.series = {}  # code -> [last LONG closes, fast sum, slow sum, fast mean, slow mean]
        self.held = {}

    def on_tick(self, market, type, data):
        code, price = data["code"], data["close"] / self.scale
        s = self.series.get(code)
        if s is None:
            s = self.series[code] = [[], 0.0, 0.0, 0.0, 0.0]
        closes = s[0]
        closes.append(price)
        n = len(closes)
        fast_prev, slow_prev = s[3], s[4]
        s[1] += price - (closes[-SHORT - 1] if n > SHORT else 0.0)
        s[2] += price - (closes.pop(0) if n > LONG else 0.0)
        fast, slow = s[3], s[4] = s[1] / SHORT, s[2] / LONG
        if n <= LONG:
            return
        held = self.held.get(code, 0)
        if fast > slow and fast_prev <= slow_prev and not held:
            number = int(CASH * SHARE / price / 100) * 100
            if number:
                self.unit.buy_one(code, number, price)
                self.held[code] = number
        elif fast < slow and fast_prev >= slow_prev and held:
            self.unit.sell_one(code, held, price)
            self.held[code] = 0


def broker(env, dc, engine, strategy_cls, begin, end):
    """ReplayBroker over `dc` with strategy_cls attached, registered on `engine` and started:
    (trader, stock unit)."""
    capital = CapitalManager(CASH, CapitalPolicy.null_allocated)
    trader = ReplayBroker(env, dc, capital, engine, None)
    trader.attach(strategy_cls(trader, dc, capital))
    trader.register(engine)
    unit = trader.c[M.stock]
    unit.startup(begin, end)
    return trader, unit


def replay(env, strategy_cls, begin, end, engine=None):
    """A whole replay of `env` through ReplayHub -> ReplayBroker -> strategy_cls, timed from the
    first event to the written summary: (seconds, stock unit)."""
    engine = engine or EventEngine()
    hub = ReplayHub(env, engine)
    hub.startup(begin, end)
    trader, unit = broker(env, hub, engine, strategy_cls, begin, end)
    t0 = time.perf_counter()
    hub.loop()
    unit.stop(trader.tick_date)
    return time.perf_counter() - t0, unit


def run_ours(strategy_cls, bars):
    """(seconds, opens, closes, final value: the cash and the positions at the last closes)."""
    env = {M.stock: {DT.k_day: {"pre_load": 0}, DT.div: None, "data_load": [
        {"dtype": DT.k_day, "period": P.d1, "codes": list(bars), "db_table": "tdx_day_data"}]}}
    seconds, unit = replay(env, strategy_cls, BEGIN, END)
    value = unit.capital.get_cash() + sum(p.number * bars[code][-1][4] for code, p in unit.positions.pos_buy.items())
    return seconds, unit.statist.get_open_times(), unit.statist.get_close_times(), value


class TickCross(MaCross):
    """The same cross over quote records (prices in currency units)."""
    scale = 1.0


def run_tick_tree(root):
    """The tick tree's day replayed from its files through ReplayHub -> ReplayBroker -> TickCross."""
    day = tick_tree.DAYS[0]
    env = {M.stock: {"data_load": [{"dtype": DT.hq, "period": P.s1, "path": root, "ext": ".quo"}]}}
    engine = EventEngine()
    ticks = [0]
    engine.register(define.EVENT_TICK + "on_tick", lambda e: ticks.__setitem__(0, ticks[0] + len(e.data["datas"])))
    seconds, unit = replay(env, TickCross, day, day, engine)
    return ticks[0], seconds, unit.statist.get_open_times(), unit.statist.get_close_times()


def run_memory(strategy_cls, bars, days):
    """The same bars as prebuilt day events (one tick event of 100 bars, then the day end),
    dispatched as the replay does: the broker and the strategy without the database."""
    env = {M.stock: {DT.div: None}}
    engine = EventEngine()
    dc = SimpleNamespace(stock=SimpleNamespace(div=None, info=None))
    trader, unit = broker(env, dc, engine, strategy_cls, BEGIN, END)
    events = []
    for i, d in enumerate(days):
        datas = [{"code": code, "date": d, "open": s[i][1] * 100, "high": s[i][2] * 100, "low": s[i][3] * 100,
                  "close": round(s[i][4] * 100), "volume": s[i][5]} for code, s in bars.items()]
        events.append(Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.k_day, "datas": datas}))
        events.append(Event(define.EVENT_TICK + "on_day", {}))
    t0 = time.perf_counter()
    for e in events:
        engine.manual_run(e)
    unit.stop(trader.tick_date)
    return time.perf_counter() - t0


def run_ticks(n=200000, brokered=False):
    """n quote records, 100 a tick event, through the trader's handler (no orders waiting)."""
    env = {M.stock: {}}
    if brokered:
        env["deal_brokered"] = True
    capital = CapitalManager(CASH, CapitalPolicy.null_allocated)
    trader = ReplayBroker(env, None, capital, None, None)
    trader.attach(Idle(trader, None, capital))
    trader.tick_date = 20190102
    engine = EventEngine()
    trader.register(engine)
    events = []
    for i in range(0, n, 100):
        datas = [{"code": "SZ.%06d" % (2000 + k), "date": 20190102, "time": 93000000 + i, "close": 10.0}
                 for k in range(100)]
        events.append(Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.hq, "datas": datas}))
    t0 = time.perf_counter()
    for e in events:
        engine.manual_run(e)
    return n / (time.perf_counter() - t0)


# --- backtrader ---------------------------------------------------------------------------------

class BtIdle(bt.Strategy):
    def __init__(self):
        self.trades = 0

    def notify_order(self, order):
        if order.status == order.Completed:
            self.trades += 1

    def next(self):
        pass


class BtCross(BtIdle):
    """The same cross, its orders filled at the close of the bar that gave them (as ours are)."""

    def __init__(self):
        super().__init__()
        self.cross = {d: bt.indicators.CrossOver(bt.indicators.SMA(d.close, period=SHORT),
                                                 bt.indicators.SMA(d.close, period=LONG)) for d in self.datas}

    def next(self):
        for d in self.datas:
            c = self.cross[d][0]
            if c > 0 and not self.getposition(d).size:
                number = int(CASH * SHARE / d.close[0] / 100) * 100
                if number:
                    self.buy(data=d, size=number)
            elif c < 0 and self.getposition(d).size:
                self.sell(data=d, size=self.getposition(d).size)


def run_backtrader(strategy_cls, frames):
    """(seconds, fills, final value). Orders fill at their bar's close (cheat-on-close); ours charge
    the fee and the slippage as fractions of the traded value, paid from the cash: here one
    commission of both."""
    stock = Config.stock
    fee_rate, _ = stock.get_open_fee(None)
    cerebro = bt.Cerebro(stdstats=False)
    cerebro.broker.setcash(CASH)
    cerebro.broker.set_coc(True)
    cerebro.broker.setcommission(commission=fee_rate + stock.get_slippage(None))
    for code, df in frames.items():
        cerebro.adddata(bt.feeds.PandasData(dataname=df), name=code)
    cerebro.addstrategy(strategy_cls)
    t0 = time.perf_counter()
    (strategy,) = cerebro.run()
    return time.perf_counter() - t0, strategy.trades, cerebro.broker.getvalue()


class BuyOnce(Idle):
    """Buys `number` shares of every code it does not hold; sells 100 of a code it holds."""

    number = 100

    def __init__(self, trader, dc, capital):
        self.unit = trader.c[M.stock]

    def on_tick(self, market, type, data):
        if self.unit.positions.is_hold_position(data["code"]):
            self.unit.sell_one(data["code"], 100, data["close"] / 100.0)
        else:
            self.unit.buy_one(data["code"], self.number, data["close"] / 100.0)


FILLS = 400  # fills timed, with the books already holding the positions


def fill_cost(held, closing):
    """Seconds a fill of BuyOnce takes once `held` positions are held: in a day of FILLS buys of new
    codes, or (`closing`) of FILLS partial sells of held codes, each writing the close-profit line,
    every held code with a quote (its floating profit counts in the line)."""
    def day(codes, d):
        datas = [{"code": c, "date": d, "open": 1000, "high": 1000, "low": 1000, "close": 1000, "volume": 1000}
                 for c in codes]
        return Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.k_day, "datas": datas})

    env = {M.stock: {DT.div: None}}
    engine = EventEngine()
    dc = SimpleNamespace(stock=SimpleNamespace(div=None, info=None))
    capital = CapitalManager(10 ** 12, CapitalPolicy.null_allocated)
    trader = ReplayBroker(env, dc, capital, engine, None)
    trader.attach(BuyOnce(trader, dc, capital))
    trader.register(engine)
    unit = trader.c[M.stock]
    unit.startup(BEGIN, END)
    rounds = -(-FILLS // held)  # sells of each held code
    BuyOnce.number = 100 * (rounds + 1)
    engine.manual_run(day(["SZ.%06d" % i for i in range(held)], 20190102))
    engine.manual_run(Event(define.EVENT_TICK + "on_day", {}))
    if closing:
        dc.stock.hq = SeriesShelf.DictArrayRing(FieldLayouts.keys_stock_hq, FieldLayouts.dtype, 2)
        for i in range(held):
            dc.stock.hq.append({"code": "SZ.%06d" % i, "date": 20190102, "close": 10.5})
        unit.get_asset()  # the kept floating profit's first read walks the book once
    codes = ["SZ.%06d" % (i % held) for i in range(FILLS)] if closing else ["SH.%06d" % i for i in range(FILLS)]
    timed = day(codes, 20190103)
    t0 = time.perf_counter()
    engine.manual_run(timed)
    seconds = time.perf_counter() - t0
    unit.stop(trader.tick_date)
    if closing:
        assert unit.statist.get_close_times() == FILLS and unit.positions.count() == held
    else:
        assert unit.positions.count() == held + FILLS
    return seconds / FILLS


def fill_cost_apart(held, closing, info, ram):
    """fill_cost(held, closing) in a process of its own, working directory on tmpfs: the median of
    three."""
    out = []
    for _ in range(3):
        work = tempfile.mkdtemp(prefix="bench_fills_", dir=ram)
        try:
            r = subprocess.run([sys.executable, os.path.abspath(__file__), "fills", str(held), str(int(closing)),
                                json.dumps(info)],
                               cwd=work, check=True, capture_output=True, text=True)
            out.append(float(r.stdout.split()[-1]))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return statistics.median(out)


def print_fill_cost(info, ram):
    cost = {(held, closing): fill_cost_apart(held, closing, info, ram)
            for closing in (False, True) for held in (100, 6400)}
    for closing, what in ((False, "buying every code once"), (True, "partial sells of held codes")):
        print("  %s, %d fills timed: %.0f us a fill with 100 positions held, %.0f us with 6400"
              % (what, FILLS, cost[100, closing] * 1e6, cost[6400, closing] * 1e6))
    print("fill cost, 6400 vs 100 positions: %.2fx (opening), %.2fx (closing)"
          % (cost[6400, False] / cost[100, False], cost[6400, True] / cost[100, True]))


def in_dir(path):
    log.close_all()
    os.chdir(path)
    os.makedirs("log", exist_ok=True)
    sys.argv[0] = os.path.join(path, "bench.py")


def main():
    name = "qt_bench_backtest_%d_%s" % (os.getpid(), uuid.uuid4().hex[:6])
    ram = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="bench_backtest_", dir=ram)
    disk = tempfile.mkdtemp(prefix=".bench_backtest_", dir=os.getcwd())  # the working directory's own disk
    info = load.load(name)
    try:
        corekit.get_db_info().update(info)
        days = [d for d in dataset.trading_days() if BEGIN <= d <= END]
        bars = make_bars(days)
        fill_database(name, bars)
        total = STOCKS * len(days)
        frames = {}
        for code, rows in bars.items():
            df = pd.DataFrame(rows, columns=["date", "open", "high", "low", "close", "volume"])
            df.index = pd.to_datetime(df.pop("date").astype(str))
            frames[code] = df
        log.set_log_mode("w")
        log.class_log.enable = False
        print("whole backtest: %d stocks x %d days = %d day bars, working directory %s"
              % (STOCKS, len(days), total, "on tmpfs" if ram else "on disk"))
        for label, ours_cls, bt_cls in (("do-nothing", Idle, BtIdle), ("moving-average cross", MaCross, BtCross)):
            in_dir(work)
            ours, opens, closes, _ = run_ours(ours_cls, bars)
            theirs = run_backtrader(bt_cls, frames)[0]
            print("  %-22s ours %9.0f bars/s (%.2f s, %d opens, %d closes)   backtrader %8.0f bars/s (%.2f s)"
                  "   %.1fx" % (label, total / ours, ours, opens, closes, total / theirs, theirs, theirs / ours))
        for label, ours_cls, bt_cls in (("do-nothing", Idle, BtIdle), ("moving-average cross", MaCross, BtCross)):
            in_dir(work)
            ours = run_memory(ours_cls, bars, days)
            print("  %-22s ours %9.0f bars/s (%.2f s) from memory, no database" % (label, total / ours, ours))
        in_dir(work)
        tree = os.path.join(work, "tree")
        tick_tree.write_bench_tree(tree, codes=TICK_CODES, day=tick_tree.DAYS[0], every=TICK_EVERY, kind="quo")
        ticks, seconds, opens, closes = run_tick_tree(tree)
        print("  tick tree, %d codes x 1 day of quotes every %d s: ours %.0f ticks/s (%d ticks, %.2f s, %d opens, "
              "%d closes)" % (TICK_CODES, TICK_EVERY, ticks / seconds, ticks, seconds, opens, closes))
        for brokered in (False, True):
            print("  quote records through the trader, do-nothing strategy%s: %.0f records/s"
                  % (", deal_brokered" if brokered else "", run_ticks(brokered=brokered)))
        print_fill_cost(info, ram)
        # The example strategy, three runs each: rec/ and log/ on tmpfs, on the disk; backtrader.
        # The runs alternate: ours on tmpfs, backtrader, ours on disk, backtrader, ...
        runs = {"tmpfs": [], "disk": [], "backtrader": []}
        for _ in range(3):
            for where, path in (("tmpfs", work), ("disk", disk)):
                in_dir(path)
                seconds, opens, closes, value = run_ours(MaCross, bars)
                runs[where].append(seconds)
                if where == "disk":
                    ours_work = (opens + closes, value)
                seconds, fills, their_value = run_backtrader(BtCross, frames)
                runs["backtrader"].append(seconds)
                theirs_work = (fills, their_value)
        theirs = statistics.median(runs["backtrader"])
        on_ram, on_disk = statistics.median(runs["tmpfs"]), statistics.median(runs["disk"])
        print("  moving-average cross, medians of 3 runs: ours %.0f bars/s (%.2f s) with rec/ and log/ on tmpfs, "
              "%.0f bars/s (%.2f s) on disk (%.2fx the tmpfs time); backtrader %.0f bars/s (%.2f s)"
              % (total / on_ram, on_ram, total / on_disk, on_disk, on_disk / on_ram, total / theirs, theirs))
        print("ratio vs backtrader, tmpfs: %.1fx" % (theirs / on_ram))
        log.close_all()
        ratio = theirs / on_disk
        print("same work: trades %d vs %d, final value %.2f vs %.2f"
              % (ours_work[0], theirs_work[0], ours_work[1], theirs_work[1]))
        print("ratio vs backtrader: %.1fx" % ratio)
    finally:
        load.drop(name)
        for d in (work, disk):
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["fills"]:
        corekit.get_db_info().update(json.loads(sys.argv[4]))
        log.set_log_mode("w")
        log.class_log.enable = False
        in_dir(os.getcwd())
        print(fill_cost(int(sys.argv[2]), sys.argv[3] == "1"))
    elif sys.argv[1:2] == ["fill-cost"]:  # the fill-cost lines alone
        name = "qt_bench_fills_%d_%s" % (os.getpid(), uuid.uuid4().hex[:6])
        try:
            print_fill_cost(load.load(name), "/dev/shm" if os.path.isdir("/dev/shm") else None)
        finally:
            load.drop(name)
    else:
        main()

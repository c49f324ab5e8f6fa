"""The main job: a whole backtest over the sample stock database, then the
sample tick tree replayed through the same kind of strategy and broker.

1. Day bars of `tdx_day_data` (database `demo`, loaded by `make demo`) from
   2017-01-03 to 2020-03-31 are replayed through ReplayHub on the backtest
   clock; a moving-average cross strategy trades two stocks through
   ReplayBroker; at the end the statistics reports (daily net value, close
   profit, month/year summary) are printed and left in the log files under
   examples/log/, with the order, position and transaction record files in
   examples/rec/.
2. The sample tick tree (second-level quotes of 2019-01-02 and 2019-01-03,
   generated into examples/ticks/tree/) is replayed with a second-level stock
   entry: the same strategy crosses its 5/20-quote means and trades through a
   ReplayBroker of its own; reports and records in examples/ticks/.

    bin/python examples/demo.py [BEGIN END]     (dates YYYYMMDD, day-bar run)

A range must hold trading days of the sample data; one reaching past it is cut
to it, with a note. Ctrl-C at any moment ends the demo with one line saying how
far the latest replay got (status 130): its reports then hold the days replayed
so far and no summary, or all of its days and the summary if it had finished.
"""
import signal


class CtrlC:
    """From here on a Ctrl-C is noted, and acted on where the demo can say how far it
    got: at once during a replay, else at the end of the step under way (an import
    interrupted half-way could fail as something else than a KeyboardInterrupt)."""
    noted = False
    at_once = False

    @classmethod
    def note(cls, signum, frame):
        cls.noted = True
        if cls.at_once:
            raise KeyboardInterrupt

    @classmethod
    def check(cls):
        """Acts on a Ctrl-C noted since the demo last looked."""
        if cls.noted:
            raise KeyboardInterrupt


if signal.getsignal(signal.SIGINT) != signal.SIG_IGN:  # a background run keeps ignoring it
    signal.signal(signal.SIGINT, CtrlC.note)

import argparse  # noqa: E402
import os  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from datetime import datetime  # noqa: E402

import mysql.connector  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import common.define as define  # noqa: E402
from common import corekit, log  # noqa: E402
from fixtures.tick_tree import generate as tick_tree  # noqa: E402
from frame.Capital import CapitalManager, CapitalPolicy  # noqa: E402
from frame.EventEngine import EventEngine  # noqa: E402
from frame.Policy import PolicyTradeBase  # noqa: E402
from frame.ReplayBroker import ReplayBroker  # noqa: E402
from frame.ReplayHub import ReplayHub  # noqa: E402
from frame.share_queries import get_trade_day  # noqa: E402

M, DT, P, DIR = define.MARKET, define.DATA_TYPE, define.PERIOD, define.DIR

CODES = ["SH.600000", "SZ.300331"]
INIT_MONEY = 1000000
DAY_BARS = (20170103, 20200331)
TICK_DAYS = tick_tree.DAYS
USAGE = "bin/python examples/demo.py [BEGIN END]"


class MaCross(PolicyTradeBase):
    """Buys a stock when the mean of its last 5 closes crosses above the mean of
    its last 20 and sells the whole position when it crosses back below. Day bars
    (`k_day`, in hundredths: divided by 100) and quotes (`hq`) each cross over
    their own series, as the data center stores them."""

    def __init__(self, trader, marketvault, capital, short=5, long=20, share=0.45, **kwargs):
        super().__init__(trader, marketvault, capital, **kwargs)
        self.short, self.long, self.share = short, long, share
        self.unit = trader.c[M.stock]

    def startup(self):
        pass

    def on_tick(self, market, type, data):
        code = data["code"]
        if code not in CODES:
            return
        if type == DT.k_day:
            price = data["close"] / 100.0
            # The latest price as a quote record: the unit values its positions by it.
            self.dc.stock.hq.append({"code": code, "date": data["date"], "close": price})
            closes = self.dc.stock.k_day[code]["close"][-self.long - 1:] / 100.0  # stored by the runner
        elif type == DT.hq:
            price = data["close"]
            closes = self.dc.stock.hq[code]["close"][-self.long - 1:]
        else:
            return
        if len(closes) <= self.long:
            return
        fast_prev, slow_prev = closes[-self.short - 1:-1].mean(), closes[:-1].mean()
        fast, slow = closes[-self.short:].mean(), closes[1:].mean()
        held = self.unit.get_pos_number(code, DIR.buy)
        if fast > slow and fast_prev <= slow_prev and not held:
            number = int(self.capital.get_init_money() * self.share / price / 100) * 100
            if number:
                self.unit.buy_one(code, number, price)
        elif fast < slow and fast_prev >= slow_prev and held:
            self.unit.sell_one(code, held, price)

    def on_timer(self, **kwargs):
        pass

    def on_finish(self, datetime):
        pass


class Latest:
    """The latest replay whose units have started (their reports begun afresh)."""
    work = trader = None
    total = 0
    finished = False


def replay(hub):
    """hub.loop() acting on a Ctrl-C at once: the loop looks for one every step."""
    try:
        CtrlC.at_once = True
        CtrlC.check()
        hub.loop()
    finally:
        CtrlC.at_once = False


def interrupted():
    """The line a Ctrl-C ends the demo with: the latest replay's day and its days as its
    daily report holds them."""
    if Latest.trader is None:
        return "interrupted before the first day: nothing was replayed"
    folder = os.path.join(Latest.work, "log")
    lines = read_log("%s_%s" % (M.stock.value, define.LOG_DAY_NET_VALUE), folder)
    days = {line.split("\t")[0] for line in lines[1:]}  # the last day is written again at the end
    day = Latest.trader.tick_date
    return ("interrupted %s, after %d of %d days: the reports in %s hold those days and %s"
            % ("on %d" % day if day else "before the first day", len(days), Latest.total, folder,
               "the summary" if Latest.finished else "no summary"))


def enter(work):
    """Makes `work` the working folder of the next run: rec/ there, log channels in log/."""
    log.close_all()
    os.makedirs(os.path.join(work, "log"), exist_ok=True)
    os.chdir(work)
    sys.argv[0] = os.path.join(work, "demo.py")  # log channels live beside the main script


def read_log(channel, folder="log"):
    path = os.path.join(folder, channel + ".log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def show(title, lines, head=None, tail=None):
    print("%s (%d lines):" % (title, len(lines)))
    if head is not None and len(lines) > head + tail + 1:
        shown = lines[:head] + ["..."] + lines[-tail:]
    else:
        shown = lines
    for line in shown:
        print("  " + line)


def backtest(env, begin, end, every, counted=None):
    """One run: ReplayHub -> ReplayBroker with the example strategy. Prints a
    progress line every `every` days; counts the records of type `counted`."""
    engine = EventEngine()
    hub = ReplayHub(env, engine)
    hub.startup(begin, end)
    days = hub.get_days(begin, end)
    total = len(days[0]) - days[1] if days else 0
    capital = CapitalManager(INIT_MONEY, CapitalPolicy.null_allocated)
    trader = ReplayBroker(env, hub, capital, engine, None)
    strategy = MaCross(trader, hub, capital)
    trader.attach(strategy)
    # Records are stored in the data center first, then traded.
    engine.register(define.EVENT_TICK + "on_tick", lambda event: hub.ref_user_data(event, None))
    trader.register(engine)
    for unit in trader.c.values():
        unit.startup(begin, end)
    Latest.work, Latest.trader, Latest.total, Latest.finished = os.getcwd(), trader, total, False
    strategy.startup()
    done, records = [0], [0]

    def count(event):
        if event.data["type"] == counted:
            records[0] += len(event.data["datas"])

    def progress(event):
        done[0] += 1
        if done[0] % every == 0 or done[0] == total:
            extra = ", %d quote records" % records[0] if counted is not None else ""
            print("  %d of %d days replayed (%d%s)" % (done[0], total, trader.tick_date, extra), flush=True)

    if counted is not None:
        engine.register(define.EVENT_TICK + "on_tick", count)
    engine.register(define.EVENT_TICK + "on_day", progress)
    started = time.perf_counter()
    replay(hub)
    last = trader.tick_date
    for unit in trader.c.values():
        unit.stop(last)
    strategy.on_finish(last)
    log.close_all()
    Latest.finished = True
    seconds = time.perf_counter() - started
    st = trader.c[M.stock].statist
    print("replayed %d days in %.2f s; %d opens, %d closes, close profit %.2f, cash %.2f"
          % (done[0], seconds, st.get_open_times(), st.get_close_times(), st.get_close_profit(),
             capital.get_cash()))
    return trader


def day_bar_run(work, begin, end):
    enter(work)
    env = {M.stock: {DT.k_day: {"pre_load": 0, "max_cache": 64}, DT.hq: {"max_cache": 2}, "data_load": [
        {"dtype": DT.k_day, "period": P.d1, "codes": CODES, "db_table": "tdx_day_data"},
    ]}}
    print("backtest %d .. %d on day bars: %s, 5/20-day moving-average cross, cash %d"
          % (begin, end, " ".join(CODES), INIT_MONEY))
    backtest(env, begin, end, 50)
    show("daily net value, log/stock_day_net_value.log",
         read_log("%s_%s" % (M.stock.value, define.LOG_DAY_NET_VALUE)), 4, 3)
    show("close profit, log/close_profit.log", read_log(define.LOG_CLOSE_PROFIT), 6, 3)
    show("summary, log/stock_summary_report.log",
         read_log("%s_%s" % (M.stock.value, define.LOG_SUMMARY_REPORT)), 4, 8)
    files = sorted(os.listdir("rec"))
    archives = [f for f in files if f.startswith("stock_order_")]
    print("record files in %s: %s and %d daily order archives (%s .. %s)"
          % (os.path.join(work, "rec"), ", ".join(f for f in files if f not in archives), len(archives),
             archives[0] if archives else "-", archives[-1] if archives else "-"))


def tick_run(work):
    enter(work)
    tree = tick_tree.write_tree(os.path.join(work, "tree"))  # deterministic: same bytes each run
    CtrlC.check()
    env = {M.stock: {DT.hq: {"max_cache": 64}, "data_load": [
        {"dtype": DT.hq, "period": P.s1, "path": tree["stock"], "ext": ".quo"},
    ]}}
    begin, end = TICK_DAYS[0], TICK_DAYS[-1]
    print("tick replay %d .. %d: quotes of %s every %d s (%s), the same 5/20 cross over quotes"
          % (begin, end, " ".join(tick_tree.STOCKS), tick_tree.TICK_EVERY, tree["stock"]))
    backtest(env, begin, end, 1, counted=DT.hq)
    show("close profit, %s" % os.path.join(work, "log", "close_profit.log"), read_log(define.LOG_CLOSE_PROFIT))
    show("daily net value", read_log("%s_%s" % (M.stock.value, define.LOG_DAY_NET_VALUE)))


def is_date(text):
    try:
        return len(text) == 8 and text.isdigit() and bool(datetime.strptime(text, "%Y%m%d"))
    except ValueError:
        return False


def day_range(argv):
    """(begin, end) of the day-bar run: the whole sample data without arguments,
    else the given range cut to the sample data. A bad range, or no sample data
    to read, ends the program with status 2, saying why."""
    parser = argparse.ArgumentParser(prog="demo.py", usage=USAGE, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dates", nargs="*", help=argparse.SUPPRESS)
    dates = parser.parse_args(argv).dates
    name = corekit.get_db_info().get("db")
    hint = ("`make demo` loads the sample stock database as `demo`" if name == "demo" else
            "`bin/python tests/fixtures/stock_db/load.py %s` loads the sample stock database as `%s`, "
            "the database of %s" % (name, name, os.path.join(corekit.get_path_dirname(), "conf", "db.conf")))
    try:
        days = get_trade_day(corekit.create_database())
    except (ConnectionError, mysql.connector.ProgrammingError) as e:  # no server, database or table
        parser.error("%s (%s)" % (e, hint))
    if not days:
        parser.error("the database %s holds no sample data (%s)" % (name, hint))
    covers = "the sample data covers %d .. %d" % (days[0], days[-1])
    if not dates:
        return DAY_BARS
    if len(dates) != 2:
        parser.error("give both BEGIN and END (YYYYMMDD), or neither for all of it; " + covers)
    for name, text in zip(("BEGIN", "END"), dates):
        if not is_date(text):
            parser.error("%s must be a date YYYYMMDD, not %r" % (name, text))
    begin, end = int(dates[0]), int(dates[1])
    if begin > end:
        parser.error("BEGIN %d is after END %d" % (begin, end))
    if not any(begin <= day <= end for day in days):
        parser.error("%d .. %d holds no trading day of the sample data; %s" % (begin, end, covers))
    cut = max(begin, days[0]), min(end, days[-1])
    if cut != (begin, end):
        print("%s: the run is cut to %d .. %d" % (covers, cut[0], cut[1]))
    return cut


def main(argv=None, work=HERE):
    try:
        CtrlC.check()
        begin, end = day_range(sys.argv[1:] if argv is None else argv)
        log.set_log_mode("w")
        log.set_log_time_prifix(False)
        log.set_log_rotating(False)
        log.class_log.enable = False  # reports are printed at the end, not echoed line by line
        day_bar_run(os.path.abspath(work), begin, end)
        CtrlC.check()
        print()
        tick_run(os.path.join(os.path.abspath(work), "ticks"))
        CtrlC.check()
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        log.close_all()
        print("\n" + interrupted(), file=sys.stderr)
        raise SystemExit(130)
    finally:
        # The demo is over: a Ctrl-C from here on changes nothing (at exit Python would
        # put the default action back, and the signal would end the process silently).
        signal.signal(signal.SIGINT, signal.SIG_IGN)


if __name__ == "__main__":
    main()

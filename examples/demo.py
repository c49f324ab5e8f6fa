"""The main job: a whole backtest over the sample stock database.

Day bars of `tdx_day_data` (database `demo`, loaded by `make demo`) are replayed
through ReplayHub on the backtest clock; a moving-average cross strategy trades
two stocks through ReplayBroker; at the end the statistics reports (daily net
value, close profit, month/year summary) are printed and left in the log files
under examples/log/, with the order, position and transaction record files in
examples/rec/.

    bin/python examples/demo.py [BEGIN END]     (dates YYYYMMDD)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

import common.define as define  # noqa: E402
from common import log  # noqa: E402
from frame.Capital import CapitalManager, CapitalPolicy  # noqa: E402
from frame.EventEngine import EventEngine  # noqa: E402
from frame.Policy import PolicyTradeBase  # noqa: E402
from frame.ReplayBroker import ReplayBroker  # noqa: E402
from frame.ReplayHub import ReplayHub  # noqa: E402

M, DT, P, DIR = define.MARKET, define.DATA_TYPE, define.PERIOD, define.DIR

CODES = ["SH.600000", "SZ.300331"]
INIT_MONEY = 1000000


class MaCross(PolicyTradeBase):
    """Buys a stock when its 5-day mean close crosses above its 20-day mean and
    sells the whole position when it crosses back below. Day bars of
    tdx_day_data are in hundredths: prices are divided by 100."""

    def __init__(self, trader, marketvault, capital, short=5, long=20, share=0.45, **kwargs):
        super().__init__(trader, marketvault, capital, **kwargs)
        self.short, self.long, self.share = short, long, share
        self.unit = trader.c[M.stock]

    def startup(self):
        pass

    def on_tick(self, market, type, data):
        if type != DT.k_day:
            return
        code, price = data["code"], data["close"] / 100.0
        # The latest price as a quote record: the unit values its positions by it.
        self.dc.stock.hq.append({"code": code, "date": data["date"], "close": price})
        closes = self.dc.stock.k_day[code]["close"][-self.long - 1:] / 100.0  # stored by the runner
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


def read_log(channel):
    path = os.path.join(HERE, "log", channel + ".log")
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


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    begin, end = (int(argv[0]), int(argv[1])) if len(argv) >= 2 else (20170103, 20200331)
    sys.argv[0] = os.path.abspath(sys.argv[0])  # log channels live beside the main script
    os.chdir(HERE)  # rec/ and the system log of the run live here too
    os.makedirs("log", exist_ok=True)
    log.set_log_mode("w")
    log.set_log_time_prifix(False)
    log.set_log_rotating(False)
    log.class_log.enable = False  # reports are printed at the end, not echoed line by line

    env = {M.stock: {DT.k_day: {"pre_load": 0, "max_cache": 64}, DT.hq: {"max_cache": 2}, "data_load": [
        {"dtype": DT.k_day, "period": P.d1, "codes": CODES, "db_table": "tdx_day_data"},
    ]}}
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
    strategy.startup()

    print("backtest %d .. %d: %s, 5/20-day moving-average cross, %d trading days, cash %d"
          % (begin, end, " ".join(CODES), total, INIT_MONEY))
    done = [0]
    started = time.perf_counter()

    def progress(event):
        done[0] += 1
        if done[0] % 50 == 0 or done[0] == total:
            print("  %d of %d days replayed (%d)" % (done[0], total, trader.tick_date), flush=True)

    engine.register(define.EVENT_TICK + "on_day", progress)
    hub.loop()
    last = trader.tick_date
    for unit in trader.c.values():
        unit.stop(last)
    strategy.on_finish(last)
    log.close_all()
    seconds = time.perf_counter() - started

    unit = trader.c[M.stock]
    st = unit.statist
    print("replayed %d days in %.2f s; %d opens, %d closes, close profit %.2f, cash %.2f"
          % (done[0], seconds, st.get_open_times(), st.get_close_times(), st.get_close_profit(),
             capital.get_cash()))
    show("daily net value, log/stock_day_net_value.log",
         read_log("%s_%s" % (M.stock.value, define.LOG_DAY_NET_VALUE)), 4, 3)
    show("close profit, log/close_profit.log", read_log(define.LOG_CLOSE_PROFIT), 6, 3)
    show("summary, log/stock_summary_report.log",
         read_log("%s_%s" % (M.stock.value, define.LOG_SUMMARY_REPORT)), 4, 8)
    files = sorted(os.listdir("rec"))
    archives = [f for f in files if f.startswith("stock_order_")]
    print("record files in %s: %s and %d daily order archives (%s .. %s)"
          % (os.path.join(HERE, "rec"), ", ".join(f for f in files if f not in archives), len(archives),
             archives[0] if archives else "-", archives[-1] if archives else "-"))


if __name__ == "__main__":
    main()

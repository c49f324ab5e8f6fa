"""The main job: a short run of what the framework offers so far.

Reads the sample stock database (loaded as `demo` by `make demo`), stores its
day bars in per-code series, feeds an event engine tick and day-end events
the way the replay does (synchronously) and a few through its dispatch thread
with the timer, writes a log channel, and replays a few days of the database
through the backtest data center (ReplayHub).
"""
import time

import common.define as define
import common.corekit as corekit
import frame.share_queries as sq
from common import log
from frame.EventEngine import Event, EventEngine
from frame.FieldLayouts import keys_K, dtype
from frame.Object import stOrder
from frame.ReplayHub import ReplayHub
from frame.SeriesShelf import DictArray


def main():
    print("base directory:", corekit.get_path_dirname())
    db = corekit.get_db_info()
    print("stock database: %s@%s:%s/%s" % (db["user"], db["host"], db["port"], db["db"]))

    database = corekit.create_database()
    days = sq.get_trade_day(database, 20190101, 20190131)
    print("trading days in January 2019: %d (first %d, last %d)" % (len(days), days[0], days[-1]))
    # Day bars as stored: prices in hundredths.
    bars = sq.query_all_stock_close(database, 20190102, 20190110, ["SH.600000", "SZ.000001"])
    series = DictArray(keys_K, dtype, 0)
    for code, records in sorted(bars.items()):
        for day, rec in sorted(records.items()):
            series.update([{"code": code, "date": day, "close": rec["close"] / 100.0,
                            "open": rec["open"] / 100.0, "high": rec["high"] / 100.0,
                            "low": rec["low"] / 100.0, "volume": rec["volume"]}], None)
        last = series[code].iloc[-1]
        print("  %s: %d bars, last close %.2f on %d" % (code, series[code].size, last["close"], last["date"]))

    log.WriteLog(define.LOG_DATA, "demo read %d trading days" % len(days))

    engine = EventEngine()
    seen = {"ticks": 0, "timers": 0}

    def on_tick(event):
        seen["ticks"] += 1
        for rec in event.data["datas"]:
            print("  tick", event.data["market"].value, rec["code"],
                  corekit.format_datetime("%d%09d" % (rec["date"], rec["time"])), rec["price"])

    def on_day(event):
        print("  day end")

    def on_timer(event):
        seen["timers"] += 1

    engine.register(define.EVENT_TICK + "on_tick", on_tick)
    engine.register(define.EVENT_TICK + "on_day", on_day)
    engine.register(define.EVENT_TIMER, on_timer)

    print("replay-style dispatch:")
    for i, t in enumerate([93000000, 93001000, 93002500]):
        data = {"market": define.MARKET.stock, "type": define.DATA_TYPE.hq,
                "datas": [{"code": "SH.600000", "date": 20190102, "time": t, "price": 10.0 + i / 100}]}
        engine.manual_run(Event(define.EVENT_TICK + "on_tick", data))
    engine.manual_run(Event(define.EVENT_TICK + "on_day", {}))

    print("threaded dispatch with timer:")
    engine.start(withTimer=True)
    engine.put(Event(define.EVENT_TICK + "on_tick",
                     {"market": define.MARKET.stock, "type": define.DATA_TYPE.hq,
                      "datas": [{"code": "SZ.000001", "date": 20190102, "time": 93003000, "price": 9.5}]}))
    time.sleep(1.2)
    engine.stop()
    print("ticks handled: %d, timer events: %d" % (seen["ticks"], seen["timers"]))

    order = stOrder(code="SH.600000", price=10.02, number=100, dir=define.DIR.buy)
    print("sample order:", order)

    replay()


def replay():
    """Day bars of tdx_day_data replayed on the backtest clock: one minute-level
    entry (released at a day's first step, 09:15) and one day-level entry
    (released at the 16:00 poll); prices stay in hundredths as stored."""
    M, DT, P = define.MARKET, define.DATA_TYPE, define.PERIOD
    env = {M.stock: {DT.k_day: {"pre_load": 5}, "data_load": [
        {"dtype": DT.k_day, "period": P.m1, "codes": ["SH.600588"], "db_table": "tdx_day_data"},
        {"dtype": DT.k_day, "period": P.d1, "codes": ["SH.600000", "SZ.000001"],
         "db_table": "tdx_day_data"},
    ]}}
    engine = EventEngine()
    hub = ReplayHub(env, engine)
    seen = {"ticks": 0, "timers": 0, "days": 0, "time": None}

    def on_tick(event):
        seen["ticks"] += 1
        hub.ref_user_data(event, None)  # stored in the stock container
        # A step's batches come before its timer event: no timer yet today is 09:15.
        at = {None: "09:15 step", 150100000: "16:00 poll"}.get(seen["time"], "later step")
        print("  %s %s: %s" % (at, event.data["type"].value, ", ".join(
            "%s %d close %.2f" % (r["code"], r["date"], r["close"] / 100) for r in event.data["datas"])))

    def on_timer(event):
        seen["timers"] += 1
        seen["time"] = event.data["time"]

    def on_day(event):
        seen["days"] += 1
        seen["time"] = None
        print("  day end (%d timer events so far)" % seen["timers"])

    engine.register(define.EVENT_TICK + "on_tick", on_tick)
    engine.register(define.EVENT_TIMER, on_timer)
    engine.register(define.EVENT_TICK + "on_day", on_day)
    print("replay through ReplayHub, 2019-01-01 .. 2019-01-07:")
    hub.startup(20190101, 20190107)
    hub.loop()
    print("dispatched: %d tick events, %d timer events, %d day ends; SH.600000 bars stored: %d"
          % (seen["ticks"], seen["timers"], seen["days"], len(hub.stock.k_day["SH.600000"])))


if __name__ == "__main__":
    main()

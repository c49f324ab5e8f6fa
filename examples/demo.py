"""The main job: a short run of what the framework offers so far.

Builds an event engine, feeds it tick and day-end events the way the replay
does (synchronously) and a few through its dispatch thread with the timer,
and shows the configuration the system reads.
"""
import time

import common.define as define
import common.corekit as corekit
from frame.EventEngine import Event, EventEngine
from frame.Object import stOrder


def main():
    print("base directory:", corekit.get_path_dirname())
    db = corekit.get_db_info()
    print("stock database: %s@%s:%s/%s" % (db["user"], db["host"], db["port"], db["db"]))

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


if __name__ == "__main__":
    main()

"""The backtest trader hands every record of a tick event to the strategy, in order."""
from types import SimpleNamespace

from common.define import DATA_TYPE as DT, EVENT_TICK, MARKET as M
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event, EventEngine
from frame.ReplayBroker import ReplayBroker


class Seen:
    def __init__(self, trader):
        self.trader, self.seen = trader, []

    def on_tick(self, market, type, data):
        self.seen.append((market, type, data["code"], self.trader.tick_time, self.trader.tick_date))


def test_records_in_order_with_their_time_and_date(in_tmp):
    trader = ReplayBroker({M.stock: {}}, SimpleNamespace(stock=SimpleNamespace(div=None, info=None)), CapitalManager(1000, CapitalPolicy.null_allocated), None, None)
    engine = EventEngine()
    trader.register(engine)
    event = lambda datas: Event(EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.hq, "datas": datas})
    engine.manual_run(event([{"code": "A", "date": 20190102, "time": 93000000}]))  # no strategy yet
    strategy = Seen(trader)
    trader.attach(strategy)
    engine.manual_run(event(({"code": "B", "time": 93000500}, {"code": "C"},  # a tuple; no time: kept
                             {"code": "D", "date": 20190103, "time": 91500000})))
    assert strategy.seen == [(M.stock, DT.hq, "B", 93000500, 20190102), (M.stock, DT.hq, "C", 93000500, 20190102),
                             (M.stock, DT.hq, "D", 91500000, 20190103)]

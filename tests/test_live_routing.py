"""frame.LiveBroker against the test trading service: order updates and fills that the service
streams (which carry no market) reach the unit that placed their order, whichever units run."""
import threading
from types import SimpleNamespace

import pytest

from api import tradeApi_pb2 as pb
from common.define import DIR, MARKET as M, ORDER_STATUS as OS
from fixtures.trade_service import gw_log, service, sink, trader, wait_for  # noqa: F401
from frame import Gateway
from frame import LiveBroker as LB
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event
from test_live_book import run  # noqa: F401
from test_live_broker import OPT, UNDERLYING, make_dc

CODE = "SH.600000"


def header(ret=0):
    return pb.RspHeader(ret_type=ret)


def order_item(code, no, qty, price, status=OS.PENDING, traded=0, flag=0):
    return pb.OrderItem(sStkCode=code, lOrderTime=101500, lOrderQty=qty, lMatchedQty=traded, bsFlat=flag,
                        fOrderPrice=price, fMatchedPrice=price if traded else 0, lWithdrawnQty=0, sOrderId=no,
                        statusInfo=status.value, sStkName=code)


def fill_item(code, order, sn, qty, price, flag=0):
    return pb.TransItem(sStkCode=code, sMatchedTime="101501", bsFlat=flag, fMatchedPrice=price, lMatchedQty=qty,
                        sOrderId=order, sMatchedSn=sn, fMatchedAmt=round(price * qty, 2), fTotalCommission=1.0,
                        sStkName=code)


class Watched(LB.LiveBroker):
    """Collects the errors of the order and fill handlers, which the engine would only print."""

    def __init__(self, *args):
        self.errors = []
        super().__init__(*args)

    def on_update_order(self, event):
        self._watch(super().on_update_order, event)

    def on_update_transaction(self, event):
        self._watch(super().on_update_transaction, event)

    def _watch(self, handler, event):
        try:
            handler(event)
        except Exception as e:  # noqa: BLE001
            self.errors.append(e)
            raise


@pytest.fixture
def start(run, service, trader):
    """start(markets): a live trader with those units on the test service, started; the
    service answers its queries with `held.orders` and `held.fills`. Handler errors on the
    trader's thread are collected in `errors`."""
    held = SimpleNamespace(orders=[], fills=[])
    service.replies["getOrders"] = lambda req: pb.RspOrders(rspHeader=header(), orderItem=list(held.orders))
    service.replies["getTrans"] = lambda req: pb.RspTrans(rspHeader=header(), transItem=list(held.fills))
    engines = []

    def make(markets):
        env = {m: ({"underlying": UNDERLYING} if m is M.option else {}) for m in markets}
        gw = Gateway.GateWay(trader)
        service.gateways.append(gw)
        tr = Watched(env, make_dc(), CapitalManager(1000000, CapitalPolicy.null_allocated), trader, gw)
        trader.register("call", lambda event: event.data())
        trader.start(True)
        engines.append(trader)
        gw.startup()

        def call(f):
            done = threading.Event()
            trader.put(Event("call", lambda: (f(), done.set())))
            assert done.wait(10)
        for unit in tr.c.values():
            call(lambda unit=unit: unit.startup(20240105, 20240105))
        wait_for(lambda: service.opened["getOrder_stream"] and service.opened["getTrans_stream"])
        return SimpleNamespace(trader=tr, call=call, held=held, **{m.value: u for m, u in tr.c.items()})
    yield make
    for engine in engines:
        engine.stop()


def opt_order(no, qty, status=OS.PENDING, traded=0, flag=0):
    return order_item(OPT, no, qty, 0.1235, status, traded, flag)


def stream(service, orders=(), fills=()):
    if orders:
        service.push("getOrder_stream", pb.RspOrders(rspHeader=header(), orderItem=list(orders)))
    if fills:
        service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=list(fills)))


@pytest.mark.parametrize("markets", [[M.stock, M.option], [M.option]], ids=["with_stock", "option_alone"])
def test_a_streamed_option_fill_reaches_the_option_unit(start, service, markets):
    live = start(markets)
    option = live.option
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(), sOrderId="OPT-1")
    live.call(lambda: option.open_buy(OPT, 2, 0.1235))
    wait_for(lambda: "OPT-1" in option.orders.orders)
    assert option.orders.get_pending_order(OPT, DIR.buy) is not None
    stream(service, [opt_order("OPT-1", 2, OS.TRADED, traded=2)], [fill_item(OPT, "OPT-1", "F1", 2, 0.1235)])
    # the order's update and its fill come on two streams, in either order
    wait_for(lambda: (option.get_pos_number(OPT, DIR.buy) == 2 and option.orders.orders["OPT-1"].status is OS.TRADED)
             or live.trader.errors)
    assert live.trader.errors == []
    wait_for(lambda: option.orders.get_pending_order(OPT, DIR.buy) is None)
    if M.stock in markets:
        assert live.stock.orders.orders == {} and live.stock.get_pos_codes() == []


@pytest.mark.parametrize("markets", [[M.stock, M.option], [M.option]], ids=["with_stock", "option_alone"])
def test_a_streamed_order_of_unknown_outcome_is_claimed_by_the_unit_that_sent_it(start, service, monkeypatch,
                                                                                 markets):
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 1000.0)
    live = start(markets)
    option = live.option
    service.gates["sendOrder"] = threading.Event()  # taken, answered too late: outcome unknown
    live.call(lambda: option.open_sell(OPT, 3, 0.1235))
    wait_for(lambda: option.orders.orders_unknown)
    stream(service, [opt_order("OPT-2", 3, flag=DIR.sell.value)])
    wait_for(lambda: "OPT-2" in option.orders.orders or live.trader.errors)
    assert live.trader.errors == [] and not option.orders.orders_unknown
    assert option.orders.orders["OPT-2"].local_no != ""


@pytest.mark.parametrize("markets", [[M.stock, M.option], [M.option]], ids=["with_stock", "option_alone"])
def test_updates_that_no_unit_placed_are_harmless(start, service, markets):
    live = start(markets)
    foreign = [order_item("SZ.000001", "X-1", 100, 9.5, OS.TRADED, traded=100), opt_order("X-2", 1)]
    stream(service, foreign, [fill_item("SZ.000001", "X-1", "F9", 100, 9.5)])
    first = live.trader.c[markets[0]]
    wait_for(lambda: first.trans.held or live.trader.errors)
    live.call(lambda: None)  # the order update has been handled too
    assert live.trader.errors == []
    for unit in live.trader.c.values():
        assert unit.orders.orders == {} and unit.get_pos_codes() == []


@pytest.mark.parametrize("asker", [M.stock, M.option])
def test_a_query_answer_brings_every_unit_its_orders_and_fills(start, service, asker):
    live = start([M.stock, M.option])
    stock, option = live.stock, live.option
    service.replies["sendOrder"] = lambda req: pb.RspSentOrder(
        rspHeader=header(), sOrderId="OPT-3" if req.sCode == OPT else "STK-3")
    live.call(lambda: option.open_buy(OPT, 2, 0.1235))
    live.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: "OPT-3" in option.orders.orders and "STK-3" in stock.orders.orders)
    live.held.orders += [opt_order("OPT-3", 2, OS.TRADED, traded=2),
                         order_item(CODE, "STK-3", 300, 10.5, OS.TRADED, traded=300)]
    live.held.fills += [fill_item(OPT, "OPT-3", "F1", 2, 0.1235), fill_item(CODE, "STK-3", "F2", 300, 10.5)]
    unit = live.trader.c[asker]
    live.call(unit.resync)
    # a start-up query still queued may answer the fills before the orders: both come
    wait_for(lambda: option.get_pos_number(OPT, DIR.buy) == 2 and stock.get_pos_number(CODE, DIR.buy) == 300
             and option.orders.orders["OPT-3"].status is OS.TRADED and stock.orders.orders["STK-3"].status is OS.TRADED)
    assert not option.trans.held and not stock.trans.held and live.trader.errors == []


def test_a_streamed_fill_of_a_settled_option_order_reaches_the_option_unit(start, service):
    live = start([M.stock, M.option])
    option = live.option
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(), sOrderId="OPT-4")
    live.call(lambda: option.open_buy(OPT, 2, 0.1235))
    wait_for(lambda: "OPT-4" in option.orders.orders)
    live.call(lambda: option.orders.settlement(20240105))  # the day's orders archived, the book emptied
    assert "OPT-4" in option.orders.orders_settled and option.orders.orders == {}
    stream(service, fills=[fill_item(OPT, "OPT-4", "F1", 2, 0.1235)])
    wait_for(lambda: option.get_pos_number(OPT, DIR.buy) == 2 or live.trader.errors or live.stock.trans.held)
    assert live.trader.errors == [] and not live.stock.trans.held and not option.trans.held


def test_fills_of_an_answer_cut_short_reach_the_unit_holding_their_order(start, service):
    """The option unit's fill query gets page 1, then a refused page 2: the answer is not the
    service's whole list, yet its stock fill still goes to the stock unit."""
    live = start([M.stock, M.option])
    stock, option = live.stock, live.option
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(), sOrderId="STK-5")
    live.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: "STK-5" in stock.orders.orders)
    service.replies["getTrans"] = lambda req: (
        pb.RspTrans(rspHeader=header(), transItem=[fill_item(CODE, "STK-5", "F5", 300, 10.5)])
        if req.iPageNum <= 1 else pb.RspTrans(rspHeader=header(ret=2)))
    live.call(option.query_trans)
    wait_for(lambda: stock.get_pos_number(CODE, DIR.buy) == 300 or option.trans.held or live.trader.errors)
    live.call(lambda: None)
    assert live.trader.errors == [] and not option.trans.held and stock.get_pos_number(CODE, DIR.buy) == 300

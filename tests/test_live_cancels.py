"""A live unit against a service that refuses: a cancel that comes back without effect
(refused, or without a reply) makes the unit ask for its orders at once, and that order is
not cancelled again before the service has spoken of it and a resync interval has passed,
whatever the strategy does; an answer cut short by an error reply on a later page concludes
nothing from what it does not list."""
import threading

import pytest

from api import tradeApi_pb2 as pb
from common import define
from common.define import ORDER_STATUS as OS
from fixtures.trade_service import gw_log, service, sink, trader, wait_for  # noqa: F401
from frame import Gateway
from frame import LiveBroker as LB
from test_live_book import CODE, book, fill_item, header, order_item, own_order, run  # noqa: F401

NOT_OPEN = pb.RspCancelOrder(rspHeader=pb.RspHeader(ret_type=2, sErrInfo="order not open"))


def settled(book):
    """Once the start-up queries are answered whole; the number of order queries so far."""
    wait_for(lambda: not book.stock._unanswered)
    book.call(lambda: None)
    return len(book.service.requests("getOrders"))


@pytest.fixture
def unit(book, service, monkeypatch):
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 1000.0)  # only what the test does asks the service
    book.service = service
    return book


@pytest.mark.parametrize("how", ["refused", "no reply"])
def test_a_cancel_back_without_effect_asks_at_once_and_is_not_sent_again_before_the_answer(unit, service, trader,
                                                                                          monkeypatch, how):
    """The book holds an order open that the service has filled: the cancel is refused ("order
    not open"), or gets no reply. A strategy cancelling on every tick sends nothing more until
    the order answer asked at once has come."""
    stock = unit.stock
    unit.call(lambda: own_order(stock, "ORD-1"))
    asked = settled(unit)
    if how == "refused":
        service.replies["cancelOrder"] = NOT_OPEN
    else:
        monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
        service.gates["cancelOrder"] = threading.Event()
    unit.held.orders.append(order_item("ORD-1", 300, OS.TRADED, traded=300))
    answer = service.gates["getOrders"] = threading.Event()  # the answer waits until the test is done
    back = threading.Event()
    trader.register(define.EVENT_ORDER_STATUS, lambda event: back.set())  # after the broker's handler
    results = []
    unit.call(lambda: results.append(stock.cancel_order_by_no("LORD-1")))
    assert back.wait(10)
    wait_for(lambda: len(service.requests("getOrders")) > asked)  # at once, not at the next interval
    for _ in range(40):
        unit.call(lambda: results.append(stock.cancel_order_by_no("LORD-1")))
    assert results == [True] + [False] * 40 and len(service.requests("cancelOrder")) == 1
    assert stock.orders.orders["ORD-1"].status is OS.PENDING
    answer.set()
    wait_for(lambda: stock.orders.orders["ORD-1"].status is OS.TRADED)
    unit.call(lambda: results.append(stock.cancel_order_by_no("LORD-1")))
    assert results[-1] is False and len(service.requests("cancelOrder")) == 1


def test_an_order_still_open_may_be_cancelled_again_once_the_service_has_spoken(unit, service, trader,
                                                                                monkeypatch):
    """A no-cancel window: the order answer asked after the refusal shows the order open, and
    the next cancel goes out once a resync interval has passed since the last one; a stream
    update of the order releases it as well."""
    stock = unit.stock
    unit.call(lambda: own_order(stock, "ORD-1"))
    settled(unit)
    unit.held.orders.append(order_item("ORD-1", 300, OS.PENDING))
    service.replies["cancelOrder"] = pb.RspCancelOrder(rspHeader=pb.RspHeader(ret_type=2, sErrInfo="no cancel now"))
    back = threading.Event()
    trader.register(define.EVENT_ORDER_STATUS, lambda event: back.set())  # after the broker's handler
    results = []

    def cancel():
        unit.call(lambda: results.append(stock.cancel_order_by_no("LORD-1")))
    cancel()
    assert back.wait(10)
    wait_for(lambda: not stock.orders.cancels_back)  # the order answer released it
    cancel()  # within the interval since its last cancel
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.0)  # the interval has passed
    answer = service.gates["getOrders"] = threading.Event()  # from here the answers wait
    back.clear()
    cancel()
    assert back.wait(10)
    cancel()
    service.push("getOrder_stream", pb.RspOrders(rspHeader=header(), orderItem=[order_item("ORD-1", 300, OS.PENDING)]))
    wait_for(lambda: not stock.orders.cancels_back)
    cancel()
    answer.set()
    assert results == [True, False, True, False, True]
    wait_for(lambda: len(service.requests("cancelOrder")) == 3)


def test_a_service_that_refuses_later_pages_concludes_nothing_of_orders_carried_over_a_restart(
        unit, service, monkeypatch):
    """The service lists everything on page 1 and refuses page 2 ("page out of range"): the
    answer is cut short (its end was not seen), so the order the process may have got out
    before its restart stays of unknown outcome (the strategy does not send it again), and the
    unit asks again at its resync interval, not before."""
    stock = unit.stock
    service.gates["sendOrder"] = threading.Event()  # the request never gets an answer
    unit.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: service.requests("sendOrder"))
    (sent,) = stock.orders.orders_sending
    listed = [order_item("ORD-1", 100, OS.TRADED, traded=100)]  # placed elsewhere

    def one_page(kind, items):
        def answer(req):
            if req.iPageNum > 1:
                return kind(rspHeader=pb.RspHeader(ret_type=2, sErrInfo="page out of range"))
            return kind(rspHeader=header(), **items)
        return answer
    service.replies["getOrders"] = one_page(pb.RspOrders, {"orderItem": listed})
    service.replies["getTrans"] = one_page(pb.RspTrans, {"transItem": [fill_item("ORD-1", "F1", 100)]})
    asked = len(service.requests("getOrders"))
    again = unit.restart()
    stock = again.stock
    wait_for(lambda: len(service.requests("getOrders")) >= asked + 2 and not stock._unanswered)
    again.call(lambda: None)
    (carried,) = stock.orders.orders_unknown
    assert carried.local_no == sent.local_no
    assert stock.orders.get_order_by_local_id(sent.local_no) is None  # not refused either
    ticks = []
    again.engine.register(define.EVENT_TIMER, lambda event: ticks.append(len(service.requests("getOrders"))))
    wait_for(lambda: len(ticks) >= 3)
    assert ticks[-1] == ticks[0]  # the interval is long: not asked again meanwhile
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.05)
    wait_for(lambda: len(service.requests("getOrders")) > ticks[0])
    assert stock.orders.orders_unknown == [carried]

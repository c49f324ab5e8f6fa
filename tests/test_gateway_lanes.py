"""Sends and cancels never wait behind a query: queries run on their own lane, and a query
asked again while one of its kind for the same unit is queued or running is coalesced, so the
queues stay bounded whatever the service does."""
import threading

import pytest

from api import tradeApi_pb2 as pb
from common.define import DIR, MARKET
from fixtures.trade_service import gw_log, service, sink, trader, wait_for  # noqa: F401
from frame import Gateway
from frame import LiveBroker as LB
from frame.Object import stCancelOrder, stOrdersRequest, stSendOrder, stTransRequest
from test_live_book import CODE, book, run  # noqa: F401


@pytest.fixture
def gateway(service, trader):
    gw = Gateway.GateWay(trader)
    service.gateways.append(gw)
    gw.startup()
    return gw


def queued_calls(gw):
    """Commands waiting on the gateway's engines."""
    engines = [gw.evt_gateway] + ([gw.evt_query] if hasattr(gw, "evt_query") else [])
    return sum(engine._queue.qsize() for engine in engines)


def order(i=0):
    return stSendOrder(code=CODE, dir=DIR.buy, price=10.5, number=100, local_no="L%d" % i,
                       gateway_name=MARKET.stock)


def seen_with_query_held(service, method):
    """The service's reply to `method` records how many calls it held at that moment."""
    seen = []

    def reply(req):
        seen.append(service.in_flight)
        return {"sendOrder": pb.RspSentOrder, "cancelOrder": pb.RspCancelOrder}[method]()
    service.replies[method] = reply
    return seen


METHODS = {"query_orders": "getOrders", "query_trans": "getTrans", "query_positions": "GetPos"}


def sent_while(service, gw_log, method, send):
    """Runs send() while the service holds a call of `method`; whether the send and the cancel
    reached the service before the gateway saw that call end (its reply or its error line)."""
    def open_query():
        text = gw_log()
        return "Gateway call [%s]" % method not in text and "%s request error" % method not in text
    seen = {}

    def noting(name, reply):
        def answer(req):
            seen[name] = open_query()
            return reply()
        return answer
    service.replies["sendOrder"] = noting("sendOrder", pb.RspSentOrder)
    service.replies["cancelOrder"] = noting("cancelOrder", pb.RspCancelOrder)
    wait_for(lambda: service.requests(method))
    send()
    wait_for(lambda: len(seen) == 2, timeout=30)
    return seen


def send_and_cancel(gateway):
    gateway.send_order(order())
    gateway.cancel_order(stCancelOrder(order_no="1", market=1, gateway_name=MARKET.stock))


@pytest.mark.parametrize("query", sorted(METHODS))
def test_sends_and_cancels_reach_the_service_while_a_slow_query_is_held(gateway, service, gw_log, query):
    method = METHODS[query]
    gate = service.gates[method] = threading.Event()
    getattr(gateway, query)(stOrdersRequest(gateway_name=MARKET.stock))
    seen = sent_while(service, gw_log, method, lambda: send_and_cancel(gateway))
    assert seen == {"sendOrder": True, "cancelOrder": True}
    gate.set()


def test_sends_reach_the_service_while_a_query_hangs_to_its_deadline(gateway, service, gw_log, monkeypatch):
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 5.0)
    service.gates["getOrders"] = threading.Event()  # never answered
    gateway.query_orders(stOrdersRequest(gateway_name=MARKET.stock))
    seen = sent_while(service, gw_log, "getOrders", lambda: send_and_cancel(gateway))
    assert seen == {"sendOrder": True, "cancelOrder": True}
    wait_for(lambda: "getOrders request error" in gw_log())  # past its deadline the lane goes on
    gateway.query_orders(stOrdersRequest(gateway_name=MARKET.stock))
    wait_for(lambda: len(service.requests("getOrders")) == 2)


def test_a_query_asked_while_one_of_its_kind_is_queued_or_running_is_coalesced(gateway, service):
    gate = service.gates["getOrders"] = threading.Event()
    gateway.query_orders(stOrdersRequest(gateway_name=MARKET.stock))
    wait_for(lambda: service.requests("getOrders"))  # running, held by the service
    for _ in range(50):
        gateway.query_orders(stOrdersRequest(gateway_name=MARKET.stock))
        gateway.query_trans(stTransRequest(gateway_name=MARKET.stock))
        gateway.query_orders(stOrdersRequest(gateway_name=MARKET.option))
    assert gateway.evt_query._queue.qsize() == 2  # the fills of the stock unit, the option unit's orders
    gate.set()
    wait_for(lambda: len(service.requests("getOrders")) == 3 and service.requests("getTrans"))
    wait_for(lambda: not gateway._queries)
    assert len(service.requests("getOrders")) == 3 and len(service.requests("getTrans")) == 1


def test_the_queued_calls_stay_bounded_over_many_resync_intervals(book, service, monkeypatch):
    """An order of unknown outcome makes the unit ask again at every interval; the service holds
    the queries. Meanwhile a new order still reaches it."""
    stock, gw = book.stock, book.trader.gateway
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.0)
    service.gates["sendOrder"] = threading.Event()
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: stock.orders.orders_unknown)
    gate = service.gates["getOrders"] = threading.Event()
    asked = len(service.requests("getOrders"))
    wait_for(lambda: len(service.requests("getOrders")) > asked)  # a query is held
    most = 0
    for _ in range(300):
        book.call(stock.on_timer)
        most = max(most, queued_calls(gw))
    assert most <= 2
    service.gates.pop("sendOrder").set()
    wait_for(lambda: service.in_flight == 1)  # only the held query
    seen = seen_with_query_held(service, "sendOrder")
    book.call(lambda: stock.buy_one(CODE, 100, 10.4))
    wait_for(lambda: seen)
    assert seen == [2]
    gate.set()


def test_a_query_answers_after_the_replies_of_the_sends_queued_before_it(gateway, service, gw_log):
    """Otherwise the answer could show an order whose send reply the book has not seen yet."""
    gate = service.gates["sendOrder"] = threading.Event()
    answered_first = []
    service.replies["getOrders"] = lambda req: answered_first.append(
        "send order error_type" in gw_log()) or pb.RspOrders()
    gateway.send_order(order())
    wait_for(lambda: service.requests("sendOrder"))
    gateway.query_orders(stOrdersRequest(gateway_name=MARKET.stock))
    threading.Timer(0.5, gate.set).start()  # a query that does not wait arrives meanwhile
    wait_for(lambda: answered_first)
    assert answered_first == [True]

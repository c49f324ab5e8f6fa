"""The order and fill queries read every page of the service's answer (ReqQuery.iPageNum),
deliver it as one event, and mark it as the service's whole list only when it was read to
its end. The live book converges to what later pages hold."""
import threading

import grpc
import pytest

from api import tradeApi_pb2 as pb
from common.define import DIR, EVENT_ORDER, EVENT_TRANSACTION, MARKET, ORDER_STATUS as OS
from fixtures.trade_service import (gw_log, make_net, next_event, no_event, service, sink,  # noqa: F401
                                    trader, wait_for)
from frame import Gateway
from frame import LiveBroker as LB
from frame.Object import stOrdersRequest, stTransRequest
from test_live_book import (CODE, book, fill_item, header, order_item, own_order, position,  # noqa: F401
                            run)


def orders_reply(items, ret=0):
    return pb.RspOrders(rspHeader=header(ret), orderItem=list(items))


def trans_reply(items, ret=0):
    return pb.RspTrans(rspHeader=header(ret), transItem=list(items))


KINDS = {
    "orders": dict(query="query_orders", method="getOrders", request=stOrdersRequest, event=EVENT_ORDER,
                   item=lambda i: order_item("O%03d" % i, 100), reply=orders_reply),
    "trans": dict(query="query_trans", method="getTrans", request=stTransRequest, event=EVENT_TRANSACTION,
                  item=lambda i: fill_item("O%03d" % i, "F%03d" % i, 100), reply=trans_reply),
}
OUT_OF_RANGE = 2  # an error reply: a status neither normal nor a keep-alive


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


def paged(items, reply, size=50, fail_from=None):
    """A service's answer in pages of `size`, oldest first; pages from `fail_from` on fail."""
    def answer(req):
        if fail_from is not None and req.iPageNum >= fail_from:
            raise ServiceDown
        start = (req.iPageNum - 1) * size
        return reply(items[start:start + size])
    return answer


class ServiceDown(Exception):
    pass


def pages_asked(service, kind):
    return [r.iPageNum for r in service.requests(kind["method"])]


def query(make_net, kind):
    net = make_net()
    getattr(net, kind["query"])(kind["request"](gateway_name=MARKET.stock))
    return net


@pytest.mark.parametrize("count, pages", [(120, [1, 2, 3, 4]), (100, [1, 2, 3]), (0, [1]), (7, [1, 2])])
def test_every_page_is_read_and_delivered_as_one_answer(make_net, service, trader, kind, count, pages):
    items = [kind["item"](i) for i in range(count)]
    service.replies[kind["method"]] = paged(items, kind["reply"])
    query(make_net, kind)
    event = next_event(trader)
    assert event.type == kind["event"] and event.data.query_answer is True
    assert [r.order_no for r in event.data.datas] == ["O%03d" % i for i in range(count)]
    assert pages_asked(service, kind) == pages
    assert no_event(trader, 0.1)


def test_a_service_that_ignores_the_page_number_costs_one_more_call(make_net, service, trader, kind):
    items = [kind["item"](i) for i in range(3)]
    service.replies[kind["method"]] = lambda req: kind["reply"](items)
    query(make_net, kind)
    event = next_event(trader)
    assert len(event.data.datas) == 3 and event.data.query_answer is True
    assert pages_asked(service, kind) == [1, 2]


def test_a_page_that_fails_leaves_an_answer_that_is_not_the_whole_list(make_net, service, trader, kind):
    items = [kind["item"](i) for i in range(120)]
    answer = paged(items, kind["reply"])

    def failing(req):
        if req.iPageNum >= 2:
            raise ServiceDown  # the service answers the call with an error
        return answer(req)
    service.replies[kind["method"]] = failing
    query(make_net, kind)
    event = next_event(trader)
    assert len(event.data.datas) == 50 and not getattr(event.data, "query_answer", False)
    assert pages_asked(service, kind) == [1, 2]


@pytest.mark.parametrize("refused_from, count, whole, delivered", [
    # pages of 50, the one past the end refused after a short page: the end was reached
    (4, 120, True, 120),
    # a service that does not page: every page after the first refused; the end was not seen
    (2, 7, False, 7),
    # pages of 50, a passing error ("system busy") after a full page: cut short
    (3, 120, False, 100),
    # page 1 refused: there is no answer
    (1, 120, None, 0),
])
def test_a_later_page_refused_with_an_error_reply_ends_the_answer_whole_only_after_a_short_page(
        make_net, service, trader, gw_log, kind, refused_from, count, whole, delivered):
    items = [kind["item"](i) for i in range(count)]
    answer = paged(items, kind["reply"], size=count if count < 50 else 50)

    def refusing(req):
        if req.iPageNum >= refused_from:
            return kind["reply"]([], ret=OUT_OF_RANGE)
        return answer(req)
    service.replies[kind["method"]] = refusing
    query(make_net, kind)
    if whole is None:
        assert no_event(trader, 0.3)
    else:
        event = next_event(trader)
        assert [r.order_no for r in event.data.datas] == ["O%03d" % i for i in range(delivered)]
        assert getattr(event.data, "query_answer", False) is whole and event.data.listed is True
    assert pages_asked(service, kind) == list(range(1, refused_from + 1))
    assert "error_type[%d] number[0]" % OUT_OF_RANGE in gw_log()


@pytest.mark.parametrize("how", ["failed", "hung"])
def test_a_later_page_without_a_reply_leaves_the_answer_unmarked(make_net, service, trader, kind, monkeypatch, how):
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    items = [kind["item"](i) for i in range(7)]
    hang = threading.Event()

    def answer(req):
        if req.iPageNum >= 2:
            if how == "failed":
                raise ServiceDown
            hang.wait(5)  # past the caller's deadline
        return kind["reply"](items)
    service.replies[kind["method"]] = answer
    query(make_net, kind)
    hang.set()
    event = next_event(trader)
    assert len(event.data.datas) == 7 and not getattr(event.data, "query_answer", False)


# --- the live book -------------------------------------------------------------------------------

def test_an_order_of_unknown_outcome_on_page_2_is_matched(book, service, monkeypatch):
    stock = book.stock
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    older = [order_item("OLD%03d" % i, 100, OS.CANCELED, price=9.0) for i in range(60)]
    service.replies["getOrders"] = paged(older + [order_item("ORD-P2", 300)], orders_reply)
    service.gates["sendOrder"] = threading.Event()  # taken by the service, answered too late
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: "ORD-P2" in stock.orders.orders)
    assert not stock.orders.orders_unknown and stock.orders.orders["ORD-P2"].local_no != ""


def test_a_restart_books_what_later_pages_hold(book, service):
    """150 orders paged 50 at a time, oldest first: the own ones that filled while the process
    was down are on the last page."""
    stock = book.stock
    own = ["ORD-%d" % i for i in range(140, 150)]
    for no in own:
        book.call(lambda no=no: own_order(stock, no, number=100))
    book.call(stock.orders.save_record)
    orders = [order_item("ORD-%d" % i, 100, OS.TRADED, traded=100) for i in range(150)]
    fills = [fill_item("ORD-%d" % i, "F%d" % i, 100) for i in range(150)]
    service.replies["getOrders"] = paged(orders, orders_reply)
    service.replies["getTrans"] = paged(fills, trans_reply)
    again = book.restart().stock
    wait_for(lambda: position(again) == 1000)
    assert [again.orders.orders[no].status for no in own] == [OS.TRADED] * 10
    assert again.orders.get_pending_order(CODE, DIR.buy) is None


def test_a_query_cut_short_is_asked_again_until_it_is_answered_whole(book, service, monkeypatch):
    """After a restart the fill query's page 2 fails: nothing else is unresolved, yet the unit
    asks again (every RESYNC_INTERVAL) until an answer read to its end brings the fills."""
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.05)
    stock = book.stock
    own = ["ORD-%d" % i for i in range(4)]
    for no in own:
        book.call(lambda no=no: own_order(stock, no, number=100))
    book.call(stock.orders.save_record)
    service.replies["getOrders"] = paged([order_item(no, 100, OS.TRADED, traded=100) for no in own],
                                         orders_reply)
    down = threading.Event()
    down.set()
    answer = paged([fill_item(no, "F" + no, 100) for no in own], trans_reply, size=2)

    def fills(req):
        if down.is_set() and req.iPageNum >= 2:
            raise ServiceDown
        return answer(req)
    service.replies["getTrans"] = fills
    again = book.restart().stock
    wait_for(lambda: position(again) == 200)  # page 1 only
    asked = len(service.requests("getTrans"))
    down.clear()
    # a query asked again meanwhile is unanswered until its own answer is read
    wait_for(lambda: position(again) == 400 and not again._unanswered)
    assert len(service.requests("getTrans")) > asked

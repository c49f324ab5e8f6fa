"""frame.LiveBroker against the test trading service: the live book converges to what the
service holds. Fills whose order or opening fill is not known yet are held and booked later,
the book asks again for orders and fills when it cannot place something, order states only
move forward, and each fill is booked once, whichever way it arrives."""
import os
import threading
import time

import grpc
import pytest

from api import tradeApi_pb2 as pb
from common import define, log
from common.define import DIR, MARKET as M, ORDER_STATUS as OS, TRADE_TYPE
from fixtures.trade_service import Abort, gw_log, service, sink, trader, wait_for  # noqa: F401
from frame import Gateway
from frame import LiveBroker as LB
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event, EventEngine
from frame.Object import stOrder, stOrders, stTran
from types import SimpleNamespace

CODE = "SH.600000"


def header(ret=0):
    return pb.RspHeader(ret_type=ret)


def order_item(no, qty, status=OS.PENDING, traded=0, price=10.5, flag=0):
    return pb.OrderItem(sStkCode=CODE, lOrderTime=101500, lOrderQty=qty, lMatchedQty=traded, bsFlat=flag,
                        fOrderPrice=price, fMatchedPrice=price if traded else 0, lWithdrawnQty=0, sOrderId=no,
                        statusInfo=status.value, sStkName="浦发银行")


def fill_item(order, sn, qty, flag=0, price=10.5):
    return pb.TransItem(sStkCode=CODE, sMatchedTime="101501", bsFlat=flag, fMatchedPrice=price, lMatchedQty=qty,
                        sOrderId=order, sMatchedSn=sn, fMatchedAmt=price * qty, fTotalCommission=5.0,
                        sStkName="浦发银行")


class Held:
    """What the service holds; its order and fill queries answer with it."""

    def __init__(self, service):
        self.orders, self.fills = [], []
        service.replies["getOrders"] = lambda req: pb.RspOrders(rspHeader=header(), orderItem=list(self.orders))
        service.replies["getTrans"] = lambda req: pb.RspTrans(rspHeader=header(), transItem=list(self.fills))


def make_dc():
    none = SimpleNamespace(hq=None, k_day=None, info=None)
    return SimpleNamespace(stock=none, option=none, future=none)


@pytest.fixture
def run(gw_log, monkeypatch):
    os.makedirs("log", exist_ok=True)
    log.set_log_mode("w")
    log.set_log_time_prifix(False)
    log.set_log_rotating(False)
    monkeypatch.setattr(log.class_log, "enable", False)
    yield
    log.close_all()


def trade_lines():
    log.close_all()
    try:
        with open("log/%s.log" % define.LOG_TRADE, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def start_broker(service, engine):
    """A live trader with one stock unit on the test service, started (its books loaded, orders
    and fills asked for); `call(f)` runs f on the trader's thread."""
    gw = Gateway.GateWay(engine)
    service.gateways.append(gw)
    tr = LB.LiveBroker({M.stock: {}}, make_dc(), CapitalManager(1000000, CapitalPolicy.null_allocated), engine, gw)
    engine.register("call", lambda event: event.data())
    engine.start(True)
    gw.startup()

    def call(f):
        done = threading.Event()
        engine.put(Event("call", lambda: (f(), done.set())))
        assert done.wait(10)
    tr.c[M.stock].startup(20240105, 20240105)
    return SimpleNamespace(stock=tr.c[M.stock], call=call, trader=tr, engine=engine)


@pytest.fixture
def book(run, service, trader):
    """start_broker on the test service; `book.held` is what the service holds."""
    held = Held(service)
    started = []
    try:
        b = start_broker(service, trader)
        started.append(b)
        # the streams open before the start-up queries ask: both answered too
        wait_for(lambda: service.opened["getOrder_stream"] and service.opened["getTrans_stream"] and
                 not b.stock._unanswered)
        b.held = held
        b.restart = lambda: started.append(start_broker(service, EventEngine())) or started[-1]
        yield b
    finally:
        for b in started:
            b.engine.stop()


def own_order(stock, no, number=300, dir=DIR.buy):
    """An order the stock unit placed: buy_one opens, sell_one closes."""
    stock.orders.update_one(stOrder(code=CODE, date=int(time.strftime("%Y%m%d")), order_no=no, local_no="L" + no, dir=dir,
                                    trade_type=TRADE_TYPE.open if dir is DIR.buy else TRADE_TYPE.close,
                                    price=10.5, number=number))


def position(stock):
    return stock.get_pos_number(CODE, DIR.buy)


def today():
    """Today as a live fill's key names its day."""
    return time.strftime("%Y%m%d")


# --- fills whose order is not known yet ------------------------------------------------------------

def send_held(book, service):
    """A buy of 300 whose send reply ("ORD-1") waits for the gate returned; the service has
    filled it whole (order and fill held, not streamed yet)."""
    gate = service.gates["sendOrder"] = threading.Event()
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(), sOrderId="ORD-1")
    book.call(lambda: book.stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: service.requests("sendOrder"))
    book.held.orders.append(order_item("ORD-1", 300, OS.TRADED, traded=300))
    book.held.fills.append(fill_item("ORD-1", "F1", 300))
    return gate

def test_a_fill_streamed_before_the_send_reply_is_booked_once_the_order_is_known(book, service):
    """The service fills a marketable order and streams order and fill before the send returns."""
    stock = book.stock
    gate = send_held(book, service)
    service.push("getOrder_stream", pb.RspOrders(rspHeader=header(), orderItem=[book.held.orders[0]]))
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[book.held.fills[0]]))
    wait_for(lambda: stock.trans.held)
    gate.set()
    wait_for(lambda: position(stock) == 300 and stock.orders.orders["ORD-1"].status is OS.TRADED)
    assert not stock.trans.held and stock.orders.get_pending_order(CODE, DIR.buy) is None


def test_an_order_update_streamed_before_the_send_reply_is_asked_for_again(book, service, gw_log):
    """The order's update overtakes the send reply and its fill comes after the reply: the book,
    which files the order by the reply, asks the service again and ends with the order filled."""
    stock = book.stock
    gate = send_held(book, service)
    seen = gw_log().count("recv orders")
    service.push("getOrder_stream", orders_reply(book.held.orders[0]))
    wait_for(lambda: gw_log().count("recv orders") > seen)
    book.call(lambda: None)  # the update is handled, the send still unanswered
    gate.set()
    wait_for(lambda: "ORD-1" in stock.orders.orders)
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[book.held.fills[0]]))
    wait_for(lambda: position(stock) == 300 and stock.orders.orders["ORD-1"].status is OS.TRADED)
    assert stock.orders.orders["ORD-1"].number_traded == 300 and not stock.trans.held


def test_marketable_orders_filled_before_their_send_returns_are_all_booked(book, service):
    """The service streams each order and its fill, then answers the send: 30 orders in a row."""
    stock = book.stock
    count = [0]

    def send(req):
        count[0] += 1
        no = "M-%d" % count[0]
        order, fill = order_item(no, req.lOrderQty, OS.TRADED, traded=req.lOrderQty), fill_item(no, "1", req.lOrderQty)
        book.held.orders.append(order)
        book.held.fills.append(fill)
        service.push("getOrder_stream", orders_reply(order))
        service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill]))
        time.sleep(0.05)  # the streams overtake the reply
        return pb.RspSentOrder(rspHeader=header(), sOrderId=no)
    service.replies["sendOrder"] = send
    for _ in range(30):
        book.call(lambda: stock.buy_one(CODE, 100, 10.5))
    wait_for(lambda: position(stock) == 3000 and len(stock.orders.orders) == 30 and all(
        o.status is OS.TRADED for o in list(stock.orders.orders.values())), timeout=30)
    assert not stock.trans.held and stock.orders.get_pending_order(CODE, DIR.buy) is None


def test_a_fill_of_an_order_of_unknown_outcome_is_booked_once_the_order_is_matched(book, service, monkeypatch):
    """The send reply misses its deadline; the book asks the service what it holds."""
    stock = book.stock
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    gate = service.gates["sendOrder"] = threading.Event()
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: stock.orders.orders_unknown)
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("ORD-2", "F1", 300)]))
    wait_for(lambda: stock.trans.held)
    book.held.orders.append(order_item("ORD-2", 300, OS.TRADED, traded=300))
    book.held.fills.append(fill_item("ORD-2", "F1", 300))
    gate.set()
    wait_for(lambda: position(stock) == 300 and "ORD-2" in stock.orders.orders)
    assert stock.orders.orders["ORD-2"].status is OS.TRADED and not stock.orders.orders_unknown


def test_the_book_asks_again_at_a_steady_interval_while_an_outcome_is_unknown(book, service, monkeypatch):
    stock = book.stock
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.0)
    service.gates["sendOrder"] = threading.Event()
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: stock.orders.orders_unknown)
    asked = len(service.requests("getOrders"))
    wait_for(lambda: len(service.requests("getOrders")) >= asked + 2)  # nothing streamed meanwhile
    book.held.orders.append(order_item("ORD-3", 300))
    wait_for(lambda: "ORD-3" in stock.orders.orders)
    assert stock.orders.orders["ORD-3"].local_no == stock.orders.get_order_by_id("ORD-3").local_no != ""
    assert not stock.orders.orders_unknown


def test_fills_made_while_the_stream_was_down_are_booked_once(book, service):
    stock = book.stock
    book.call(lambda: own_order(stock, "ORD-1", 301))  # an order never trades more than its number
    book.held.orders.append(order_item("ORD-1", 301, OS.TRADED_PART, traded=300))
    book.held.fills += [fill_item("ORD-1", "F1", 100), fill_item("ORD-1", "F2", 200)]
    service.push("getTrans_stream", Abort())
    # the reopen's catch-up may be answered before the service has begun the reopened stream
    wait_for(lambda: position(stock) == 300 and len(service.opened["getTrans_stream"]) >= 2)
    assert len(service.opened["getTrans_stream"]) == 2
    # the same fills again, from the stream, then one more: booked once each
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=book.held.fills + [
        fill_item("ORD-1", "F3", 1)]))
    wait_for(lambda: position(stock) == 301)
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        assert [line.split("\t")[12] for line in f.read().splitlines()] == ["F1", "F2", "F3"]


def test_a_sale_reported_before_its_purchase_is_booked_after_it(book, service):
    stock = book.stock
    book.call(lambda: (own_order(stock, "B1"), own_order(stock, "S1", dir=DIR.sell)))
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("S1", "F2", 300, flag=1)]))
    wait_for(lambda: stock.trans.held)
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("B1", "F1", 300)]))
    wait_for(lambda: (today(), "S1", "F2") in stock.trans.trans)
    assert position(stock) == 0 and not stock.trans.held


# --- fill identity ---------------------------------------------------------------------------------

def test_fills_of_two_orders_with_the_same_serial_are_both_booked(book, service):
    """Exchanges number their fills independently: a serial alone does not tell fills apart."""
    stock = book.stock
    book.call(lambda: (own_order(stock, "A1", 100), own_order(stock, "A2", 200)))
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[
        fill_item("A1", "1", 100), fill_item("A2", "1", 200)]))
    wait_for(lambda: (today(), "A2", "1") in stock.trans.trans)
    assert position(stock) == 300


def test_fills_without_a_serial_are_told_apart_by_their_content(book, service):
    stock = book.stock
    book.call(lambda: own_order(stock, "A1", 301))  # an order never trades more than its number
    fills = [fill_item("A1", "", 100), fill_item("A1", "", 200), fill_item("A1", "", 100)]
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=fills))
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("A1", "END", 1)]))
    wait_for(lambda: position(stock) == 301)
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        assert [line.split("\t")[8] for line in f.read().splitlines()] == ["100", "200", "1"]


def test_ids_and_serials_keep_their_white_space_through_a_restart(book, service):
    """An order id "B 1" and a fill serial "2024 0001" reload under the same keys: the fill
    delivered again after a restart is known, and the order is still the book's."""
    stock = book.stock
    book.call(lambda: own_order(stock, "B 1"))
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("B 1", "2024 0001", 300)]))
    wait_for(lambda: position(stock) == 300)
    book.call(lambda: stock.orders.save_record())
    (tran,) = stock.trans.trans.values()
    again = LB.TradeStock({M.stock: {}}, book.trader, make_dc(), book.trader.capital, Gateway.GateWayBkt(None))
    again.startup(20240105, 20240105)
    assert again.orders.get_order_by_id("B 1").local_no == "LB 1"
    assert list(again.trans.trans) == [(today(), "B 1", "2024 0001")]
    again.trans.update_all([tran])
    assert position(again) == 300


# --- fills that cannot be booked -------------------------------------------------------------------

def test_impossible_fills_are_refused_with_one_line_each_and_the_others_booked(book, service):
    stock = book.stock
    book.call(lambda: own_order(stock, "A1", 300))
    bad = [fill_item("A1", "NAN", 100, price=float("nan")), fill_item("A1", "NEG", -5),
           fill_item("A1", "ZERO", 0), fill_item("A1", "SIDE", 100, flag=7)]
    reply = pb.RspTrans(rspHeader=header(), transItem=bad + [fill_item("A1", "GOOD", 100)])
    service.push("getTrans_stream", reply, reply)  # the second time: known, nothing logged again
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("A1", "END", 1)]))
    wait_for(lambda: position(stock) == 101)
    errors = [line for line in trade_lines() if line.startswith("error[")]
    assert errors == [
        "error[tran_not_booked] code[SH.600000] order_no[A1] tran_no[NAN] reason[ValueError: price nan is not a "
        "finite number]",
        "error[tran_not_booked] code[SH.600000] order_no[A1] tran_no[NEG] reason[ValueError: quantity -5 is not "
        "above 0]",
        "error[tran_not_booked] code[SH.600000] order_no[A1] tran_no[ZERO] reason[ValueError: quantity 0 is not "
        "above 0]",
        "error[tran_not_booked] code[SH.600000] order_no[A1] tran_no[SIDE] reason[ValueError: side <DIR.null: 3> "
        "is neither buy nor sell]"]
    assert stock.positions.pos_buy[CODE].price == 10.5
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        assert [line.split("\t")[12] for line in f.read().splitlines()] == ["GOOD", "END"]


# --- order states only move forward ----------------------------------------------------------------

def orders_reply(*items):
    return pb.RspOrders(rspHeader=header(), orderItem=list(items))


@pytest.mark.parametrize("stale", ["stream", "query"])
def test_an_older_order_update_never_replaces_a_newer_one(book, service, stale):
    """A stale PENDING from the stream, or an order query answered after a newer TRADED."""
    stock = book.stock
    book.call(lambda: (own_order(stock, "ORD-1"), own_order(stock, "MARK")))
    service.push("getOrder_stream", orders_reply(order_item("ORD-1", 300, OS.TRADED_PART, traded=100)),
                 orders_reply(order_item("ORD-1", 300, OS.TRADED, traded=300)))
    wait_for(lambda: stock.orders.orders["ORD-1"].status is OS.TRADED)
    older = [order_item("ORD-1", 300, OS.PENDING), order_item("ORD-1", 300, OS.TRADED_PART, traded=100)]
    marker = order_item("MARK", 300, OS.TRADED_PART, traded=1)
    if stale == "stream":
        service.push("getOrder_stream", orders_reply(*older), orders_reply(marker))
    else:
        book.held.orders += older + [marker]
        book.call(stock.query_orders)
    wait_for(lambda: stock.orders.orders["MARK"].status is OS.TRADED_PART)
    order = stock.orders.orders["ORD-1"]
    assert (order.status, order.number_traded) == (OS.TRADED, 300)
    assert stock.orders.get_pending_order(CODE, DIR.buy) is stock.orders.orders["MARK"]
    assert "ORD-1" not in stock.orders.orders_pending
    with open("rec/stock_order.rec", encoding="utf-8") as f:
        assert [line.split("\t")[13] for line in f.read().splitlines()] == [str(OS.TRADED.value),
                                                                           str(OS.TRADED_PART.value)]


def test_a_cancel_that_misses_its_deadline_after_the_order_filled_leaves_it_traded(book, service, trader,
                                                                                  monkeypatch):
    stock = book.stock
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    gate = service.gates["cancelOrder"] = threading.Event()
    answered = threading.Event()
    trader.register(define.EVENT_ORDER_STATUS, lambda event: answered.set())  # after the broker's handler
    book.call(lambda: own_order(stock, "ORD-1"))
    result = []
    book.call(lambda: result.append(stock.cancel_order_by_no("LORD-1")))
    assert result == [True] and stock.orders.orders["ORD-1"].status is OS.CANCEL_REQ
    service.push("getOrder_stream", orders_reply(order_item("ORD-1", 300, OS.TRADED, traded=300)))
    wait_for(lambda: stock.orders.orders["ORD-1"].status is OS.TRADED)
    assert answered.wait(10)  # the gateway's answer without a reply: the order's old status
    gate.set()
    assert stock.orders.orders["ORD-1"].status is OS.TRADED
    assert stock.orders.get_pending_order(CODE, DIR.buy) is None


def test_a_refused_cancel_gives_the_order_back_and_the_services_next_state_wins(book, service, trader,
                                                                                 monkeypatch):
    """A no-cancel window: the service answers the cancel with an error. The order is live
    again (not reported cancelled, cancellable again once a resync interval has passed, moved
    on by a later fill); a cancel the service accepts then outlives later open states, and its
    final state keeps what traded."""
    stock = book.stock
    answered = threading.Event()
    trader.register(define.EVENT_ORDER_STATUS, lambda event: answered.set())  # after the broker's handler
    service.replies["cancelOrder"] = pb.RspCancelOrder(rspHeader=pb.RspHeader(ret_type=1, sErrInfo="no cancel now"))
    book.call(lambda: own_order(stock, "ORD-1"))
    result = []
    book.call(lambda: result.append(stock.cancel_order_by_no("LORD-1")))
    assert result == [True]
    assert answered.wait(10)
    book.call(lambda: None)
    assert stock.orders.orders["ORD-1"].status is OS.PENDING
    assert stock.get_canceled_order(CODE, DIR.buy) is None
    service.push("getOrder_stream", orders_reply(order_item("ORD-1", 300, OS.TRADED_PART, traded=100)))
    wait_for(lambda: stock.orders.orders["ORD-1"].status is OS.TRADED_PART)

    service.replies["cancelOrder"] = pb.RspCancelOrder(rspHeader=header())
    book.call(lambda: result.append(stock.cancel_order_by_no("LORD-1")))  # within the interval
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.0)  # the interval has passed
    book.call(lambda: result.append(stock.cancel_order_by_no("LORD-1")))
    assert result == [True, False, True]
    wait_for(lambda: len(service.requests("cancelOrder")) == 2)
    service.push("getOrder_stream", orders_reply(order_item("ORD-1", 300, OS.TRADED_PART, traded=150)))
    wait_for(lambda: stock.orders.orders["ORD-1"].number_traded == 150)
    order = stock.orders.orders["ORD-1"]
    assert (order.status, order.number_traded) == (OS.CANCEL_REQ, 150)
    service.push("getOrder_stream", orders_reply(order_item("ORD-1", 300, OS.CANCELED, traded=0)))
    wait_for(lambda: stock.orders.orders["ORD-1"].status is OS.CANCELED)
    order = stock.orders.orders["ORD-1"]
    assert order.number_traded == 150 and stock.orders.orders_pending == {}
    assert stock.get_pending_order(CODE, DIR.buy) is None


def test_a_cancel_that_never_left_before_a_restart_yields_to_the_services_state(book, service):
    """The process dies with its cancel still queued: the file says CANCEL_REQ, the service
    still holds the order open. After the restart the service's state replaces it."""
    stock = book.stock
    service.gates["cancelOrder"] = threading.Event()  # the cancel never gets through
    book.call(lambda: own_order(stock, "ORD-1"))
    book.call(lambda: stock.cancel_order_by_no("LORD-1"))
    book.call(stock.orders.save_record)
    with open("rec/stock_order.rec", encoding="utf-8") as f:
        (line,) = [line.split("\t") for line in f.read().splitlines()]
    assert len(line) == 14 and line[13] == str(OS.CANCEL_REQ.value)

    book.held.orders.append(order_item("ORD-1", 300, OS.PENDING))
    again = book.restart()
    stock = again.stock
    wait_for(lambda: stock.orders.orders["ORD-1"].status is OS.PENDING)
    assert stock.get_canceled_order(CODE, DIR.buy) is None
    assert stock.get_pending_order(CODE, DIR.buy) is stock.orders.orders["ORD-1"]
    result = []
    again.call(lambda: result.append(stock.cancel_order_by_no("LORD-1")))
    assert result == [True] and stock.orders.orders["ORD-1"].status is OS.CANCEL_REQ


# --- orders of unknown outcome across a restart ------------------------------------------------------

def test_an_order_of_unknown_outcome_is_still_matched_after_a_restart(book, service, monkeypatch):
    stock = book.stock
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    service.gates["sendOrder"] = threading.Event()  # taken by the service, answered too late
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: stock.orders.orders_unknown)
    (sent,) = stock.orders.orders_unknown
    with open("rec/stock_order.rec", encoding="utf-8") as f:
        (line,) = [line.split("\t") for line in f.read().splitlines()]
    assert len(line) == 14 and line[11:14] == ["____", sent.local_no, str(OS.PENDING.value)]

    book.held.orders.append(order_item("ORD-5", 300, OS.TRADED, traded=300))
    book.held.fills.append(fill_item("ORD-5", "F1", 300))
    again = book.restart().stock  # its start-up asks for orders and fills
    wait_for(lambda: position(again) == 300)
    order = again.orders.get_order_by_local_id(sent.local_no)
    assert (order.order_no, order.status) == ("ORD-5", OS.TRADED) and not again.orders.orders_unknown


def test_an_order_carried_over_a_restart_that_the_service_never_took_is_refused(book, service):
    """The process died before its request went out: once an order query after the restart
    answers without it, the order leaves the book as refused, so the strategy may send it
    again. A stream update alone, which is not the service's whole list, leaves it unknown."""
    stock = book.stock
    service.gates["sendOrder"] = threading.Event()  # the request never gets an answer
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: service.requests("sendOrder"))
    (sent,) = stock.orders.orders_sending
    service.replies["getOrders"] = grpc.StatusCode.UNAVAILABLE  # the restart's query fails
    again = book.restart()
    stock = again.stock
    again.call(lambda: None)
    assert [o.local_no for o in stock.orders.orders_unknown] == [sent.local_no]
    other = stOrder(code=CODE, date=int(time.strftime("%Y%m%d")), order_no="ORD-1", dir=DIR.buy, price=10.5,
                    number=100, status=OS.TRADED, number_traded=100)
    again.call(lambda: stock.on_update_order(Event(define.EVENT_ORDER, stOrders(datas=[other], gateway_name=M.stock))))
    assert [o.local_no for o in stock.orders.orders_unknown] == [sent.local_no]

    book.held.orders.append(order_item("ORD-1", 100, OS.TRADED, traded=100))  # placed elsewhere
    service.replies["getOrders"] = lambda req: pb.RspOrders(rspHeader=header(), orderItem=list(book.held.orders))
    again.call(stock.query_orders)
    wait_for(lambda: not stock.orders.orders_unknown)
    again.call(lambda: None)
    assert stock.orders.orders_sending == [] and stock.orders.get_order_by_local_id(sent.local_no) is None
    assert trade_lines()[-1] == "error[order_failure] code[%s] number[300] price[10.5]" % CODE
    with open("rec/stock_order.rec", encoding="utf-8") as f:
        assert f.read() == ""


# --- a crash at any instant ------------------------------------------------------------------------

CHILD = r"""
import os, sys, time
sys.argv = [os.path.join(os.getcwd(), "main.py")]
from types import SimpleNamespace
from common.define import DIR, MARKET
from frame import Gateway
from frame import LiveBroker as LB
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import EventEngine
host, want = sys.stdin.readline().split()
Gateway.conf.HOST = host
Gateway.STREAM_RETRY_PAUSE, Gateway.STREAM_RETRY_PAUSE_MAX = 0.05, 0.2
none = SimpleNamespace(hq=None, k_day=None, info=None)
dc = SimpleNamespace(stock=none, option=none, future=none)
engine = EventEngine()
gw = Gateway.GateWay(engine)
tr = LB.LiveBroker({MARKET.stock: {}}, dc, CapitalManager(1000000, CapitalPolicy.null_allocated), engine, gw)
engine.start(True)
gw.startup()
unit = tr.c[MARKET.stock]
unit.startup(0, 0)
add_position = unit.positions.add_position

def slow_add(*a, **kw):  # widens the instants between a fill's journal line and its position save
    time.sleep(0.002)
    return add_position(*a, **kw)
unit.positions.add_position = slow_add
while len(unit.trans.trans) < int(want) or int(want) == 0:
    time.sleep(0.01)
time.sleep(0.2)  # nothing more arrives
print(unit.get_pos_number("%s", DIR.buy), flush=True)
os._exit(0)
""" % CODE


def test_each_fill_is_booked_once_after_a_kill_at_any_instant(run, service, gw_log):
    """A child books multi-fill replies streamed by the service and is killed at random
    instants; each restart catches up with the service; in the end the book holds every fill
    once: the position equals the service's, the journal has each fill once."""
    import random
    import signal
    import subprocess
    from conftest import PYTHON
    held = Held(service)
    held.orders.append(order_item("ORD-1", 10 ** 6))
    os.makedirs("rec", exist_ok=True)
    with open("rec/stock_order.rec", "w", encoding="utf-8") as f:  # the order the child placed
        f.write("\t".join([time.strftime("%Y%m%d"), "101500", CODE, "x", "0", "0", "10.500", "0.000",
                           str(10 ** 6), "0", "0", "ORD-1", "L1", "0"]) + "\n")
    rng = random.Random(42)

    def start(want):
        opened = len(service.opened["getTrans_stream"])
        child = subprocess.Popen([str(PYTHON), "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, cwd=os.getcwd())
        child.stdin.write("%s %d\n" % (service.host, want))
        child.stdin.flush()
        wait_for(lambda: len(service.opened["getTrans_stream"]) > opened, timeout=30)
        return child

    serial = 0
    for _ in range(25):
        child = start(0)
        reply = []
        for _ in range(10):
            serial += 1
            reply.append(fill_item("ORD-1", "F%04d" % serial, serial))
        held.fills += reply
        service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=reply))
        time.sleep(rng.uniform(0, 0.06))
        child.send_signal(signal.SIGKILL)
        child.wait()
    child = start(len(held.fills))
    out, _ = child.communicate(timeout=60)
    assert child.returncode == 0
    assert int(out.split()[-1]) == sum(f.lMatchedQty for f in held.fills)
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        serials = [line.split("\t")[12] for line in f.read().splitlines()]
    assert sorted(serials) == sorted(f.sMatchedSn for f in held.fills)


@pytest.mark.parametrize("saved,dated_today,expected", [
    (True, True, 100),    # the position file has the fill: not booked again
    (False, True, 100),   # killed before the position save: the journal's last fill is booked
    (False, False, 0),    # a line of another day is left alone
])
def test_start_up_books_the_journals_last_fill_when_the_position_file_lacks_it(run, saved, dated_today,
                                                                                expected):
    def unit():
        u = LB.TradeStock({M.stock: {}}, None, make_dc(), CapitalManager(1, CapitalPolicy.null_allocated),
                          Gateway.GateWayBkt(None))
        u.startup(0, 0)
        return u
    first = unit()
    own_order(first, "A1")
    first.orders.save_record()
    day = int(time.strftime("%Y%m%d")) if dated_today else 20200102
    first.trans.update_all([stTran(market=M.stock, code=CODE, date=day, tran_time="101501", dir=DIR.buy,
                                   trade_type=TRADE_TYPE.open, price=10.51, number_traded=100, order_no="A1",
                                   tran_no="F 1", turnover=1051.0)])
    assert position(first) == 100
    if not saved:
        os.remove(first.positions.file_path)
    again = unit()
    assert position(again) == expected
    assert list(again.trans.trans) == [(str(day), "A1", "F 1")]
    if expected:
        assert again.positions.pos_buy[CODE].price == 10.51


def test_a_journals_last_fill_that_fails_to_book_at_start_up_leaves_the_journal(run, capsys):
    """Killed between the journal line and the position save, started again where that fill
    cannot be booked: the start-up goes on, the fill leaves the journal and is not known (the
    service's report books it later), the failure is on stderr."""
    def unit(add_position=None):
        u = LB.TradeStock({M.stock: {}}, None, make_dc(), CapitalManager(1, CapitalPolicy.null_allocated),
                          Gateway.GateWayBkt(None))
        if add_position:
            u.positions.add_position = add_position
        u.startup(0, 0)
        return u
    first = unit()
    own_order(first, "A1")
    first.orders.save_record()
    fill = dict(market=M.stock, code=CODE, date=int(time.strftime("%Y%m%d")), tran_time="101501", dir=DIR.buy,
                trade_type=TRADE_TYPE.open, price=10.51, number_traded=100, order_no="A1", turnover=1051.0)
    first.trans.update_all([stTran(tran_no="F2", **fill)])
    os.remove(first.positions.file_path)  # killed before the position save

    def broken(*a, **kw):
        raise AttributeError("no quotes")
    again = unit(broken)
    assert position(again) == 0 and list(again.trans.trans) == []
    assert not os.path.getsize("rec/stock_tran.rec")
    assert "error[tran_not_booked] code[%s] order_no[A1] tran_no[F2]" % CODE in capsys.readouterr().err
    third = unit()
    third.trans.update_all([stTran(tran_no="F2", **fill)])
    assert position(third) == 100 and list(third.trans.trans) == [(today(), "A1", "F2")]


@pytest.mark.parametrize("ends", [(b"\r", b"\r"), (b"\r", b"\n"), (b"\r\n", b"\r\n")],
                         ids=["CR", "CR then LF", "CR LF"])
def test_a_journals_last_fill_that_fails_to_book_leaves_only_its_line(run, capsys, ends):
    """A journal whose lines end in CR or CR LF (saved by another editor), its last fill not in
    the position file and failing to book at start-up: that line alone leaves the journal, the
    fills before it stay known, and the service's report books the last one once."""
    def unit(failing=False):
        u = LB.TradeStock({M.stock: {}}, None, make_dc(), CapitalManager(1, CapitalPolicy.null_allocated),
                          Gateway.GateWayBkt(None))
        add_position = u.positions.add_position

        def broken(*a, **kw):  # the last fill (300) cannot be booked
            if 300 in a:
                raise AttributeError("no quotes")
            return add_position(*a, **kw)
        if failing:
            u.positions.add_position = broken
        u.startup(0, 0)
        return u
    first = unit()
    own_order(first, "A1", 600)
    first.orders.save_record()
    fill = dict(market=M.stock, code=CODE, date=int(time.strftime("%Y%m%d")), tran_time="101501", dir=DIR.buy,
                trade_type=TRADE_TYPE.open, price=10.51, order_no="A1")
    first.trans.update_all([stTran(tran_no="F1", number_traded=100, turnover=1051.0, **fill),
                            stTran(tran_no="F2", number_traded=200, turnover=2102.0, **fill)])
    with open(first.positions.file_path, "rb") as f:
        positions = f.read()
    with open("rec/stock_tran.rec", "rb") as f:
        lines = f.read().splitlines()
    before, last = b"".join(line + ends[0] for line in lines), ends[1]
    with open("rec/stock_tran.rec", "wb") as f:
        f.write(before)
    first.trans.update_all([stTran(tran_no="F3", number_traded=300, turnover=3153.0, **fill)])
    with open("rec/stock_tran.rec", "rb") as f:
        lines = f.read().splitlines()
    with open("rec/stock_tran.rec", "wb") as f:
        f.write(before + lines[-1] + last)
    with open(first.positions.file_path, "wb") as f:  # killed before the position save
        f.write(positions)
    again = unit(failing=True)
    assert position(again) == 300 and [key[-1] for key in again.trans.trans] == ["F1", "F2"]
    with open("rec/stock_tran.rec", "rb") as f:
        assert f.read() == before
    assert "error[tran_not_booked] code[%s] order_no[A1] tran_no[F3]" % CODE in capsys.readouterr().err
    third = unit()
    third.trans.update_all([stTran(tran_no=no, number_traded=n, turnover=10.51 * n, **fill)
                            for no, n in (("F1", 100), ("F2", 200), ("F3", 300))])
    assert position(third) == 600 and len(third.trans.trans) == 3


def test_an_order_whose_send_is_in_flight_at_a_crash_is_matched_after_the_restart(book, service):
    """The order is in the order file before the request goes out."""
    stock = book.stock
    service.gates["sendOrder"] = threading.Event()  # the process dies before the answer
    book.call(lambda: stock.buy_one(CODE, 300, 10.5))
    wait_for(lambda: service.requests("sendOrder"))
    (sent,) = stock.orders.orders_sending
    with open("rec/stock_order.rec", encoding="utf-8") as f:
        assert [line.split("\t")[11:14] for line in f.read().splitlines()] == [
            ["____", sent.local_no, str(OS.PENDING.value)]]
    book.held.orders.append(order_item("ORD-9", 300, OS.TRADED, traded=300))
    book.held.fills.append(fill_item("ORD-9", "F1", 300))
    again = book.restart().stock
    wait_for(lambda: position(again) == 300)
    assert again.orders.get_order_by_local_id(sent.local_no).order_no == "ORD-9"


# --- option fills ----------------------------------------------------------------------------------

OPT = "10001601"


def option_dc():
    from frame import FieldLayouts as F
    from frame import SeriesShelf as S
    dc = make_dc()
    dc.option = SimpleNamespace(hq=S.DictArrayRing(F.keys_option_hq, F.dtype, 10),
                                info=S.DataArray(F.keys_option_info, F.Option_info_types))
    dc.option.info.append({"code": OPT, "name": OPT, "call_or_put": "call"})
    return dc


def option_order(no, qty, flag, status=OS.TRADED, price=0.1234):
    return pb.OrderItem(sStkCode=OPT, lOrderTime=101500, lOrderQty=qty, lMatchedQty=qty if status is OS.TRADED else 0,
                        bsFlat=flag, fOrderPrice=price, fMatchedPrice=price, lWithdrawnQty=0, sOrderId=no,
                        statusInfo=status.value, sStkName=OPT)


def option_fill(no, qty, flag, price=0.1234):
    """Without a serial: told by its content."""
    return pb.TransItem(sStkCode=OPT, sMatchedTime="101501", bsFlat=flag, fMatchedPrice=price, lMatchedQty=qty,
                        sOrderId=no, sMatchedSn="", fMatchedAmt=price * qty * 10000, fTotalCommission=1.0,
                        sStkName=OPT)


@pytest.fixture
def options(run, service):
    """A live trader with a stock unit and an option unit on the test service; the option
    unit's own queries answer with what `held` holds. `restart()` starts another one on the
    same files."""
    held = Held(service)
    started = []

    def start():
        engine = EventEngine()
        gw = Gateway.GateWay(engine)
        service.gateways.append(gw)
        env = {M.stock: {}, M.option: {"underlying": "SH.510050"}}
        tr = LB.LiveBroker(env, option_dc(), CapitalManager(1000000, CapitalPolicy.null_allocated), engine, gw)
        engine.register("call", lambda event: event.data())
        answers = []  # the option unit's fill answers, once its handler is done with each
        engine.register(define.EVENT_TRANSACTION,
                        lambda event: event.data.gateway_name is M.option and answers.append(event))
        engine.start(True)
        gw.startup()
        started.append(engine)
        unit = tr.c[M.option]

        def call(f):
            done = threading.Event()
            engine.put(Event("call", lambda: (f(), done.set())))
            assert done.wait(10)
        call(lambda: (tr.c[M.stock].startup(0, 0), unit.startup(0, 0)))
        return SimpleNamespace(unit=unit, call=call, held=held, answers=answers)
    try:
        o = start()
        o.restart = start
        yield o
    finally:
        for engine in started:
            engine.stop()


def filled(options, service, no, op, qty, price, flag):
    """The option unit sends `op`; the service takes it as `no`, fills it whole and answers
    the unit's queries with it."""
    unit = options.unit
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(), sOrderId=no)
    options.call(lambda: getattr(unit, op)(OPT, qty, price))
    wait_for(lambda: no in unit.orders.orders)
    options.held.orders.append(option_order(no, qty, flag=flag, price=price))
    options.held.fills.append(option_fill(no, qty, flag=flag, price=price))
    options.call(unit.resync)


def short(unit):
    return unit.get_pos_number(OPT, DIR.sell), unit.get_pos_number(OPT, DIR.buy)


def test_a_written_option_books_a_short_and_its_buy_back_closes_it(options, service):
    """open_sell sells to open, close_sell buys to close: the fills take both from their order."""
    unit = options.unit
    filled(options, service, "W1", "open_sell", 3, 0.1234, flag=1)
    wait_for(lambda: unit.orders.orders["W1"].status is OS.TRADED and unit.trans.trans)
    options.call(lambda: None)
    assert short(unit) == (3, 0) and not unit.trans.held
    order = unit.orders.orders["W1"]
    assert (order.trade_type, order.dir) == (TRADE_TYPE.open, DIR.sell)  # kept over the service's updates

    filled(options, service, "B1", "close_sell", 3, 0.1, flag=0)
    wait_for(lambda: len(unit.trans.trans) == 2)
    options.call(lambda: None)
    assert short(unit) == (0, 0) and not unit.trans.held
    with open("rec/option_tran.rec", encoding="utf-8") as f:
        lines = [line.split("\t") for line in f.read().splitlines()]
    assert [(l[5], l[6], l[7]) for l in lines] == [("1", "0", "0.1234"), ("0", "1", "0.1000")]

    again = options.restart()  # the service reports both fills again: each is known
    wait_for(lambda: again.answers)
    assert short(again.unit) == (0, 0) and len(again.unit.trans.trans) == 2 and not again.unit.trans.held
    with open("rec/option_tran.rec", encoding="utf-8") as f:
        assert len(f.read().splitlines()) == 2


def test_an_option_fill_without_a_serial_is_known_after_a_restart(options, service):
    unit = options.unit
    filled(options, service, "W1", "open_buy", 2, 0.1234, flag=0)
    wait_for(lambda: unit.get_pos_number(OPT, DIR.buy) == 2)
    again = options.restart()
    wait_for(lambda: again.answers)
    assert again.unit.get_pos_number(OPT, DIR.buy) == 2 and len(again.unit.trans.trans) == 1
    with open("rec/option_tran.rec", encoding="utf-8") as f:
        assert len(f.read().splitlines()) == 1


# --- a fill reported after the day's settlement ------------------------------------------------------

def test_a_fill_reported_after_the_settlement_is_booked_against_the_days_order(book, service):
    stock = book.stock
    book.call(lambda: own_order(stock, "ORD-1"))
    day = int(time.strftime("%Y%m%d"))
    book.call(lambda: stock.day_settlement(day))
    assert stock.orders.orders == {} and os.path.exists("rec/stock_order_%d.rec" % day)
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[fill_item("ORD-1", "F1", 300)]))
    wait_for(lambda: position(stock) == 300)
    book.call(lambda: None)
    assert not stock.trans.held
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        assert [line.split("\t")[12] for line in f.read().splitlines()] == ["F1"]


def test_a_fill_reported_after_the_settlement_is_booked_after_a_restart_too(book, service):
    """The process is started again after the day's settlement: the day's order is in the
    archive only, and the service's fill query brings a fill the settled process never saw."""
    stock = book.stock
    book.call(lambda: (own_order(stock, "ORD-1"), own_order(stock, "ORD-2"), stock.orders.save_record()))
    day = int(time.strftime("%Y%m%d"))
    book.call(lambda: stock.day_settlement(day))
    # settled again the same day: a second archive
    book.call(lambda: (own_order(stock, "ORD-3"), stock.orders.save_record(), stock.day_settlement(day)))
    assert os.path.exists("rec/stock_order_%d_1.rec" % day)
    book.held.fills += [fill_item("ORD-2", "F2", 300), fill_item("ORD-3", "F3", 300)]
    again = book.restart().stock
    wait_for(lambda: position(again) == 600)
    assert not again.trans.held and again.orders.orders == {}
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        assert sorted(line.split("\t")[12] for line in f.read().splitlines()) == ["F2", "F3"]


def test_a_settled_order_takes_no_fill_past_its_number(run):
    """Yesterday's order A1 bought 200, its fill listed today; a fill of today numbered A1
    too (an order this book does not hold) cannot be A1's of yesterday: A1 has traded all
    it had. It is held, A1 stays TRADED 200, and a restart agrees."""
    def unit():
        u = LB.TradeStock({M.stock: {}}, None, make_dc(), CapitalManager(1, CapitalPolicy.null_allocated),
                          Gateway.GateWayBkt(None))
        u.startup(0, 0)
        u.orders.orders_settled = {"A1": [stOrder(code=CODE, date=20200102, order_no="A1", local_no="LA1",
                                                  dir=DIR.buy, trade_type=TRADE_TYPE.open, price=10.5,
                                                  number=200, status=OS.PENDING)]}
        return u
    first = unit()
    fill = dict(market=M.stock, code=CODE, date=int(today()), dir=DIR.buy, price=10.5, turnover=0.0, order_no="A1")
    first.trans.update_all([stTran(tran_time="145901", number_traded=200, tran_no="F1", **fill),
                            stTran(tran_time="093001", number_traded=100, tran_no="F2", **fill)])
    (settled,) = first.orders.orders_settled["A1"]
    assert (settled.number_traded, settled.status) == (200, OS.TRADED)
    assert position(first) == 200 and list(first.trans.held) == [(today(), "A1", "F2")]
    again = unit()
    again.trans.startup()
    (settled,) = again.orders.orders_settled["A1"]
    assert (settled.number_traded, settled.status) == (200, OS.TRADED) and position(again) == 200


# (case, yesterday's A1: number; today's A1: number; today's fills booked before, (serial,
# quantity); the fill reported: serial, quantity; where it goes: "today", "yesterday", "held")
BY_QUANTITY = [
    # it does not fit in what today's order leaves: yesterday's
    ("past-todays-number", 600, 100, [("F1", 100)], ("F7", 600), "yesterday"),
    ("past-what-is-left", 600, 300, [("F1", 200)], ("F7", 200), "yesterday"),
    # today's serial of a fill of other content: another day's fill
    ("todays-serial-taken", 600, 600, [("F1", 100)], ("F1", 300), "yesterday"),
    # fits in neither: held, asked for again
    ("fits-nowhere", 300, 100, [("F1", 100)], ("F7", 400), "held"),
    # fits in today's: today's (a fill of yesterday listed after today's order is taken for it)
    ("fits-today", 600, 600, [("F1", 100)], ("F7", 500), "today"),
    # today's fill reported again: booked already, today's, not yesterday's
    ("todays-again", 600, 100, [("F1", 100)], ("F1", 100), "today"),
]


@pytest.mark.parametrize("case,settled,number,before,fill,goes", BY_QUANTITY, ids=[c[0] for c in BY_QUANTITY])
def test_a_fill_of_todays_number_that_does_not_fit_in_todays_order_is_an_earlier_days(run, case, settled, number,
                                                                                     before, fill, goes):
    """Order numbers start again each day: A1 of yesterday (settled, nothing booked) and A1 of
    today, same code and side. An order never trades more than its number, so a fill that does
    not fit in what today's A1 leaves is yesterday's, booked under yesterday's day."""
    u = LB.TradeStock({M.stock: {}}, None, make_dc(), CapitalManager(10 ** 7, CapitalPolicy.null_allocated),
                      Gateway.GateWayBkt(None))
    u.startup(0, 0)
    u.orders.orders_settled = {"A1": [stOrder(code=CODE, date=20200102, order_no="A1", local_no="LA0", dir=DIR.buy,
                                              trade_type=TRADE_TYPE.open, price=10.5, number=settled,
                                              status=OS.PENDING)]}
    own_order(u, "A1", number)
    common = dict(market=M.stock, code=CODE, date=int(today()), dir=DIR.buy, price=10.5, turnover=0.0, order_no="A1")
    u.trans.update_all([stTran(tran_time="0930%02d" % i, number_traded=n, tran_no=sn, **common)
                        for i, (sn, n) in enumerate(before)])
    sn, n = fill
    serials = [s for s, _ in before]
    at = "0930%02d" % serials.index(sn) if sn in serials else "145901"  # the time of today's fill of that serial
    u.trans.update_all([stTran(tran_time=at, number_traded=n, tran_no=sn, **common)])
    booked = sum(q for _, q in before)
    (old,) = u.orders.orders_settled["A1"]
    if goes == "held":
        assert list(u.trans.held) == [(today(), "A1", sn)] and position(u) == booked and old.number_traded == 0
        return
    assert not u.trans.held
    if goes == "yesterday":
        assert ("20200102", "A1", sn) in u.trans.trans and (old.number_traded, position(u)) == (n, booked + n)
    else:
        assert old.number_traded == 0 and position(u) == booked + (n if sn not in dict(before) else 0)
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        days = [line.split("\t")[0] for line in f.read().splitlines()]
    assert days == [today()] * len(before) + (["20200102"] if goes == "yesterday" else
                                              [] if sn in dict(before) else [today()])

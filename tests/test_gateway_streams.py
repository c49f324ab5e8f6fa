"""Order and fill replies: the handlers, the unary queries and the two server streams."""
import threading
import time

import grpc
import pytest

from api import tradeApi_pb2 as pb
from api import tradeApi_pb2_grpc as pbg
from common.define import DIR, EVENT_ORDER, EVENT_TRANSACTION, MARKET, ORDER_STATUS, TRADE_TYPE
from fixtures.trade_service import (Abort, End, TradeService, free_host, gw_log, make_net,  # noqa: F401
                                    next_event, no_event, service, sink, stream_threads, trader,
                                    wait_for)
from fixtures.exchange_service import Exchange
from frame import Gateway
from frame.Object import stOrdersRequest, stTransRequest
from frame.RspTickDecoder.FillDecoder import TransParserProto


def order_item(**kw):
    fields = dict(sStkCode="SH.600000", lOrderTime=93001, lOrderQty=300, lMatchedQty=100, bsFlat=0,
                  fOrderPrice=10.5, fMatchedPrice=10.25, lWithdrawnQty=0, sOrderId="A1",
                  statusInfo=ORDER_STATUS.TRADED_PART.value, sStkName="浦发银行")
    fields.update(kw)
    return pb.OrderItem(**fields)


def tran_item(**kw):
    fields = dict(sStkCode="SZ.000001", sMatchedTime="093002", bsFlat=1, fMatchedPrice=12.5,
                  lMatchedQty=100, sOrderId="B7", sMatchedSn="S9", fMatchedAmt=1250.0,
                  fTotalCommission=5.0, sStkName="平安银行")
    fields.update(kw)
    return pb.TransItem(**fields)


def orders(ret_type=0, *items):
    return pb.RspOrders(rspHeader=pb.RspHeader(ret_type=ret_type), orderItem=list(items))


def trans(ret_type=0, *items):
    return pb.RspTrans(rspHeader=pb.RspHeader(ret_type=ret_type), transItem=list(items))


def today():
    return int(time.strftime("%Y%m%d"))


def entries(log, prefix):
    return [line for line in log.splitlines() if line.startswith(prefix)]


# --- reply handlers -------------------------------------------------------------

def test_order_records(make_net, trader, gw_log):
    make_net()._deal_rsp_orders(MARKET.option, orders(0, order_item(), order_item(
        bsFlat=1, sOrderId="A2", statusInfo=ORDER_STATUS.CANCELED.value), order_item(bsFlat=2)))
    event = next_event(trader)
    assert event.type == EVENT_ORDER and event.data.gateway_name is MARKET.option
    first, second, third = event.data.datas
    assert (first.code, first.date, first.order_time, first.name, first.trade_type, first.dir) == (
        "SH.600000", today(), 93001, "浦发银行", TRADE_TYPE.open, DIR.buy)
    assert (first.price, first.price_traded, first.number, first.number_traded, first.number_cancel) == (
        10.5, 10.25, 300, 100, 0)
    assert (first.order_no, first.local_no, first.status) == ("A1", "", ORDER_STATUS.TRADED_PART)
    assert (second.dir, second.trade_type, second.status, second.order_no) == (
        DIR.sell, TRADE_TYPE.close, ORDER_STATUS.CANCELED, "A2")
    assert (third.dir, third.trade_type) == (DIR.null, TRADE_TYPE.close)
    assert gw_log() == "recv orders\terror_type[0] number[3]\n"


def test_fill_records(make_net, trader, gw_log):
    make_net()._deal_rsp_trans(MARKET.option, trans(0, tran_item(bsFlat=0), tran_item(), tran_item(bsFlat=2)))
    event = next_event(trader)
    assert event.type == EVENT_TRANSACTION and event.data.gateway_name is MARKET.option
    buy, sell, other = event.data.datas
    assert (buy.market, buy.code, buy.date, buy.tran_time, buy.trade_type, buy.op_name, buy.dir) == (
        MARKET.stock, "SZ.000001", today(), "093002", TRADE_TYPE.open, "证券买入", DIR.buy)
    assert (buy.price, buy.number_traded, buy.order_no, buy.tran_no, buy.turnover, buy.commission,
            buy.name) == (12.5, 100, "B7", "S9", 1250.0, 5.0, "平安银行")
    assert (sell.dir, sell.trade_type, sell.op_name) == (DIR.sell, TRADE_TYPE.close, "证券卖出")
    assert (other.dir, other.trade_type, other.op_name, other.market) == (
        DIR.null, TRADE_TYPE.close, "证券卖出", MARKET.stock)
    assert gw_log() == "recv trans\terror_type[0] number[3]\n"


BAD = ORDER_STATUS.REJECTED.value + 90  # no ORDER_STATUS value


@pytest.mark.parametrize("reply, good, line", [
    (orders(0, order_item(sOrderId="1"), order_item(sOrderId="2")), ["1", "2"], "error_type[0] number[2]"),
    (orders(0), [], "error_type[0] number[0]"),
    (orders(5, order_item()), None, "error_type[5] number[0]"),
    (orders(1, order_item()), None, None),   # keep-alive
    (None, None, None),
    # an item that cannot be built is left out; the others still go out
    (orders(0, order_item(sOrderId="1"), order_item(statusInfo=BAD), order_item(sOrderId="3")),
     ["1", "3"], "error_type[0] number[2]"),
    (orders(0, order_item(statusInfo=BAD)), [], "error_type[0] number[0]"),
])
def test_order_reply_status_and_items(make_net, trader, gw_log, reply, good, line):
    make_net()._deal_rsp_orders(MARKET.stock, reply)
    if good is None:
        assert no_event(trader, 0.1)
    else:
        assert [o.order_no for o in next_event(trader).data.datas] == good
        assert no_event(trader, 0)
    log = gw_log()
    assert entries(log, "recv orders") == ([] if line is None else ["recv orders\t" + line])
    bad = log.count("is not a valid ORDER_STATUS-Traceback (most recent call last):")
    assert bad == (reply is not None and sum(i.statusInfo == BAD for i in reply.orderItem))


@pytest.mark.parametrize("reply, good, line", [
    (trans(0, tran_item(sMatchedSn="1"), tran_item(sMatchedSn="2")), ["1", "2"], "error_type[0] number[2]"),
    (trans(0), [], "error_type[0] number[0]"),
    (trans(7, tran_item()), None, "error_type[7] number[0]"),
    (trans(1, tran_item()), None, None),
    (None, None, None),
])
def test_fill_reply_status_and_items(make_net, trader, gw_log, reply, good, line):
    make_net()._deal_rsp_trans(MARKET.stock, reply)
    if good is None:
        assert no_event(trader, 0.1)
    else:
        assert [t.tran_no for t in next_event(trader).data.datas] == good
    assert entries(gw_log(), "recv trans") == ([] if line is None else ["recv trans\t" + line])


def test_items_of_the_wrong_length_are_left_out(service, trader, gw_log):
    class FillsAsOrders(Gateway.GateWayNet):
        def _get_blotter_decoder(self, netRsp):
            return TransParserProto(netRsp)
    net = FillsAsOrders(trader)
    service.nets.append(net)
    net._deal_rsp_orders(MARKET.stock, trans(0, tran_item(), tran_item()))
    assert next_event(trader).data.datas == []
    log = gw_log()
    assert log.count("not enough values to unpack (expected 11, got 10)-Traceback") == 2
    assert entries(log, "recv orders") == ["recv orders\terror_type[0] number[0]"]


def test_a_reply_that_cannot_be_walked_is_dropped(make_net, trader, gw_log):
    make_net()._deal_rsp_orders(MARKET.stock, trans(0, tran_item()))  # a fill reply as orders
    assert no_event(trader)
    assert gw_log().startswith("orderItem-Traceback (most recent call last):")
    assert entries(gw_log(), "recv orders") == []


# --- queries --------------------------------------------------------------------

KINDS = {
    "orders": dict(query="query_orders", stream_op="query_order_stream", method="getOrders",
                   stream="getOrder_stream", request=stOrdersRequest, flag="bHadQueryOrderStream",
                   reply=lambda *items: orders(0, *(order_item(sOrderId=i) for i in items)),
                   keepalive=orders(1, order_item()), event=EVENT_ORDER, key="order_no",
                   heartbeat="Heart beat order!", recv="recv order info!",
                   ended="order stream ended by service", thread="parse_order_response"),
    "trans": dict(query="query_trans", stream_op="query_trade_stream", method="getTrans",
                  stream="getTrans_stream", request=stTransRequest, flag="bHadQueryTradeStream",
                  reply=lambda *items: trans(0, *(tran_item(sOrderId=i) for i in items)),
                  keepalive=trans(1, tran_item()), event=EVENT_TRANSACTION, key="order_no",
                  heartbeat="Heart beat trans!", recv="recv trans info!",
                  ended="trans stream ended by service", thread="parse_trade_response"),
}


@pytest.fixture(params=sorted(KINDS))
def kind(request):
    return KINDS[request.param]


def keys(event, kind):
    return [getattr(r, kind["key"]) for r in event.data.datas]


def stream_event(engine):
    """The next event with items: after a reopen the orders and fills are asked for, and the
    test service answers those queries with empty replies."""
    while True:
        event = next_event(engine)
        if event.data.datas:
            return event


def test_query_opens_the_stream_then_hands_the_reply_to_the_asking_unit(make_net, service, gw_log, trader,
                                                                         kind):
    """The stream is open at the service before the query is answered: what changes after the
    answer was taken is streamed, not lost between the two."""
    service.replies[kind["method"]] = kind["reply"]("Q1")
    service.gates[kind["method"]] = threading.Event()
    net = make_net()
    asking = threading.Thread(target=getattr(net, kind["query"]), args=(kind["request"](gateway_name=MARKET.option),))
    asking.start()
    try:
        wait_for(lambda: service.requests(kind["method"]))
        wait_for(lambda: len(service.opened[kind["stream"]]) == 1)  # while the query waits
    finally:
        service.gates[kind["method"]].set()
        asking.join(30)
    event = next_event(trader)
    assert event.type == kind["event"] and event.data.gateway_name is MARKET.option
    assert keys(event, kind) == ["Q1"] and event.data.query_answer is True
    # this service ignores the page number: page 2 brings nothing new and ends the answer
    assert [q.iPageNum for q in service.requests(kind["method"])] == [1, 2]
    assert len(service.opened[kind["stream"]]) == 1
    assert service.requests(kind["stream"]) == [pb.JSONRequest()]
    assert getattr(net, kind["flag"]) is True
    calls = entries(gw_log(), "Gateway call [")
    assert calls[0].startswith("Gateway call [%s]" % kind["stream"])  # the stream's call went out first


def test_query_with_the_service_down_still_opens_the_stream_first(trader, gw_log, service, kind, monkeypatch,
                                                                   capfd):
    monkeypatch.setattr(Gateway.conf, "HOST", free_host())
    net = Gateway.GateWayNet(trader)
    service.nets.append(net)
    getattr(net, kind["query"])(kind["request"](gateway_name=MARKET.stock))
    assert gw_log().startswith("Gateway call [%s]" % kind["stream"])
    assert (kind["method"] + " request error,rpc cant connect! ") in gw_log()
    wait_for(lambda: "Connection refused" in gw_log().split("Gateway call [%s]" % kind["stream"])[1])
    assert no_event(trader, 0.1)
    assert "cannot be reached" in capfd.readouterr().err


def test_what_the_service_streams_while_a_page_is_answered_is_not_missed(make_net, service, trader, monkeypatch,
                                                                          kind):
    """The stream is open before page 1 is asked: an order filled at the service while page 2
    of the answer is held (its items taken) reaches the trader on the stream, before the
    answer."""
    exchange = Exchange(0, {"page_size": 1})
    try:
        monkeypatch.setattr(Gateway.conf, "HOST", exchange.host)
        stub = pbg.TradeStub(grpc.insecure_channel(exchange.host))
        for qty in (200, 300):  # resting buys (the second send moves the market: the first may fill)
            reply = stub.sendOrder(pb.ReqSentOrder(sCode="SH.600000", bsFlat=0, iOrderPrice=80000,
                                                   lOrderQty=qty), timeout=10)
        last = reply.sOrderId
        exchange.fill(last, 100)
        exchange.fill(last, 100)  # fills to list: each kind has two pages at least
        gate = exchange.hold_page(kind["method"], 2)
        net = make_net()
        asking = threading.Thread(target=getattr(net, kind["query"]),
                                  args=(kind["request"](gateway_name=MARKET.stock),))
        asking.start()
        try:
            assert exchange.wait(lambda: exchange.count(kind["method"]) == 2, 10)  # page 2 held
            assert exchange.wait(lambda: exchange.opened[kind["stream"]] == 1, 10), "the stream is not open"
            exchange.fill(last)
            if kind["event"] == EVENT_ORDER:
                want = [(last, ORDER_STATUS.TRADED, 300)]
                seen = lambda e: [(o.order_no, o.status, o.number_traded) for o in e.data.datas]  # noqa: E731
            else:
                want = [(last, 100)]
                seen = lambda e: [(t.order_no, t.number_traded) for t in e.data.datas]  # noqa: E731
            event = next_event(trader)  # on the stream, while page 2 is held
            while seen(event) != want:  # the sends' own updates may come first
                assert not getattr(event.data, "query_answer", False)
                event = next_event(trader)
            assert event.type == kind["event"] and not getattr(event.data, "query_answer", False)
        finally:
            gate.set()
            asking.join(30)
        answer = next_event(trader)
        while not getattr(answer.data, "query_answer", False):  # stream replies may still come before it
            answer = next_event(trader)
    finally:
        exchange.close()


# --- streams --------------------------------------------------------------------

def open_stream(net, kind, market=MARKET.option):
    getattr(net, kind["stream_op"])(kind["request"](gateway_name=market))


def test_stream_replies_reach_the_stock_unit(make_net, service, trader, kind):
    net = make_net()
    service.push(kind["stream"], kind["keepalive"], kind["reply"]("S1", "S2"), kind["reply"]())
    open_stream(net, kind)
    first, second = next_event(trader), next_event(trader)
    assert first.type == kind["event"] and first.data.gateway_name is MARKET.stock
    assert keys(first, kind) == ["S1", "S2"] and keys(second, kind) == []
    assert no_event(trader, 0.2)


def test_stream_console_lines(make_net, service, trader, kind, capfd):
    net = make_net()
    service.push(kind["stream"], kind["keepalive"], kind["reply"]("S1"), End)
    open_stream(net, kind)
    next_event(trader)
    wait_for(lambda: not stream_threads())
    out = capfd.readouterr().out.splitlines()
    assert [line for line in out if line in (kind["heartbeat"], kind["recv"])] == [
        kind["heartbeat"], kind["recv"]]


def test_one_stream_per_kind(make_net, service, kind):
    net = make_net()
    for _ in range(3):
        open_stream(net, kind)
    threads = []
    barrier = threading.Barrier(4)

    def race():
        barrier.wait()
        open_stream(net, kind)
    for _ in range(4):
        threads.append(threading.Thread(target=race))
        threads[-1].start()
    for t in threads:
        t.join()
    wait_for(lambda: len(service.opened[kind["stream"]]) == 1)
    time.sleep(0.2)
    assert len(service.opened[kind["stream"]]) == 1
    assert [t.name for t in stream_threads()] == [kind["thread"]]


def test_stream_ended_by_the_service_stays_closed(make_net, service, gw_log, kind):
    net = make_net()
    service.push(kind["stream"], End)
    open_stream(net, kind)
    wait_for(lambda: kind["ended"] in gw_log())
    wait_for(lambda: not stream_threads())
    assert getattr(net, kind["flag"]) is True
    open_stream(net, kind)
    getattr(net, kind["query"])(kind["request"](gateway_name=MARKET.stock))
    time.sleep(0.3)
    assert len(service.opened[kind["stream"]]) == 1 and not stream_threads()
    assert entries(gw_log(), kind["ended"]) == [kind["ended"]]


def test_broken_stream_is_reopened_with_the_same_request(make_net, service, gw_log, trader, kind):
    net = make_net()
    service.push(kind["stream"], kind["reply"]("before"), Abort(), kind["reply"]("after"))
    open_stream(net, kind)
    assert keys(next_event(trader), kind) == ["before"]
    assert keys(stream_event(trader), kind) == ["after"]
    assert len(service.opened[kind["stream"]]) == 2
    log = gw_log()
    assert "stream broken off" in log and ">-Traceback (most recent call last):" in log
    assert "UNAVAILABLE" in log and kind["ended"] not in log
    assert getattr(net, kind["flag"]) is True
    assert [t.name for t in stream_threads()] == [kind["thread"]]


def test_a_reopened_stream_asks_for_the_orders_then_the_fills(make_net, service, trader, kind):
    """What the service did while the stream was down is not streamed again: asked for once."""
    service.replies["getOrders"] = KINDS["orders"]["reply"]("O-DOWN")
    service.replies["getTrans"] = KINDS["trans"]["reply"]("T-DOWN")
    net = make_net()
    service.push(kind["stream"], kind["reply"]("before"), Abort())
    open_stream(net, kind)
    assert keys(next_event(trader), kind) == ["before"]
    got = [next_event(trader), next_event(trader)]
    assert [(e.type, e.data.gateway_name, [r.order_no for r in e.data.datas]) for e in got] == [
        (EVENT_ORDER, MARKET.stock, ["O-DOWN"]), (EVENT_TRANSACTION, MARKET.stock, ["T-DOWN"])]
    wait_for(lambda: len(service.opened[kind["stream"]]) == 2)  # its call came first, its handler may begin later
    # every page: this service ignores the page number, so page 2 ends each answer
    assert [(m, r.iPageNum) for m, r, _ in service.calls if not m.endswith("_stream")] == [
        ("getOrders", 1), ("getOrders", 2), ("getTrans", 1), ("getTrans", 2)]
    assert no_event(trader, 0.1)


def test_unreachable_service_is_retried_without_end(trader, gw_log, service, kind, monkeypatch):
    monkeypatch.setattr(Gateway.conf, "HOST", free_host())
    net = Gateway.GateWayNet(trader)
    service.nets.append(net)
    open_stream(net, kind)
    wait_for(lambda: gw_log().count("Gateway call [%s]" % kind["stream"]) >= 3)
    assert gw_log().count("StatusCode.UNAVAILABLE\n") >= 2 * 2  # message and trace of each failure
    assert kind["ended"] not in gw_log()


def test_reopen_pause_doubles_up_to_its_limit_and_resets_after_a_reply(make_net, service, trader,
                                                                      kind, monkeypatch):
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE", 0.1)
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE_MAX", 0.8)
    net = make_net()
    service.push(kind["stream"], *[Abort()] * 5, kind["reply"]("R"), Abort(), kind["reply"]("done"))
    open_stream(net, kind)
    stream_event(trader)
    assert keys(stream_event(trader), kind) == ["done"]
    opened = service.opened[kind["stream"]]
    gaps = [b - a for a, b in zip(opened, opened[1:])]
    assert len(gaps) == 6
    for gap, pause in zip(gaps, [0.1, 0.2, 0.4, 0.8, 0.8, 0.1]):
        assert gap >= pause * 0.9
    assert gaps[5] < 0.6  # back to the first pause after the reply, not 0.8 (slack for a busy machine)


def test_service_back_up_is_reached_by_the_next_reopen(trader, gw_log, service, kind, monkeypatch):
    """While the service is down gRPC's own reconnect back-off grows (1, 1.6, 2.6 s ...); once
    it is back, the next reopen reaches it instead of failing with the error kept from the
    outage, and after a reply a break is reopened after the first pause again."""
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE", 0.1)
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE_MAX", 0.4)
    host = free_host()
    monkeypatch.setattr(Gateway.conf, "HOST", host)
    net = Gateway.GateWayNet(trader)
    service.nets.append(net)
    open_stream(net, kind)
    time.sleep(3.3)
    back = TradeService(host=host)
    try:
        mark = len(gw_log())
        back.push(kind["stream"], kind["reply"]("B1"), Abort(), kind["reply"]("B2"))
        assert keys(stream_event(trader), kind) == ["B1"]
        assert gw_log()[mark:].count("Gateway call [%s]" % kind["stream"]) <= 2
        assert keys(stream_event(trader), kind) == ["B2"]
        first, second = back.opened[kind["stream"]]
        assert second - first < 0.35  # the first pause, not the longest
    finally:
        back.close()


def test_errors_inside_the_handler_do_not_break_the_stream(make_net, service, gw_log, trader):
    net = make_net()
    bad = orders(0, order_item(statusInfo=BAD, sOrderId="X"), order_item(sOrderId="Y"))
    service.push("getOrder_stream", bad, orders(0, order_item(sOrderId="Z")))
    open_stream(net, KINDS["orders"])
    assert [o.order_no for o in next_event(trader).data.datas] == ["Y"]
    assert [o.order_no for o in next_event(trader).data.datas] == ["Z"]
    assert len(service.opened["getOrder_stream"]) == 1


def test_process_exits_cleanly_while_streams_read_and_wait(service, in_tmp):
    # Streams reading from the service, one pausing before a retry, and some
    # retrying without pause (threads come and go while the process exits);
    # several processes at once, as a crash at exit depends on timing.
    from concurrent.futures import ThreadPoolExecutor
    from conftest import run_python
    code = f"""
import sys
import time
from frame import Gateway
from frame.EventEngine import EventEngine
from frame.Object import stOrdersRequest, stTransRequest
Gateway.conf.HOST = {service.host!r}
for _ in range(2):
    Gateway.GateWayNet(EventEngine()).query_order_stream(stOrdersRequest())
Gateway.conf.HOST = {free_host()!r}
Gateway.STREAM_RETRY_PAUSE = Gateway.STREAM_RETRY_PAUSE_MAX = 60
Gateway.GateWayNet(EventEngine()).query_trade_stream(stTransRequest())
Gateway.STREAM_RETRY_PAUSE = 0
for _ in range(3):
    Gateway.GateWayNet(EventEngine()).query_trade_stream(stTransRequest())
time.sleep(1)
print("done", file=sys.stderr)
"""
    runs = 4
    start = time.monotonic()
    with ThreadPoolExecutor(runs) as pool:
        results = list(pool.map(lambda _: run_python(code, cwd=in_tmp, timeout=60), range(runs)))
    for run in results:
        assert (run.returncode, run.stderr) == (0, "done\n")  # no crash, no error at exit
    assert time.monotonic() - start < 30  # neither the open streams nor the pause hold the exit
    assert len(service.opened["getOrder_stream"]) == 2 * runs

"""The gateway network layer's unary calls against a test trading service."""
import re
import time

import grpc
import pytest

from api import tradeApi_pb2 as pb
from common.define import (DIR, EVENT_ORDER, EVENT_ORDER_STATUS, EVENT_POSITION, MARKET,
                           ORDER_STATUS, ORDER_TYPE, TRADE_TYPE)
from fixtures.trade_service import (TradeService, free_host, gw_log, make_net, next_event,  # noqa: F401
                                    no_event, service, sink, trader, wait_for)
from frame import Gateway
from frame.Object import stCancelOrder, stPositionsRequest, stSendOrder

TIMING = r"Gateway call \[%s\] cost \[\d+\.\d{4}s\]"


def order_request(**kw):
    fields = dict(gateway_name=MARKET.option, code="SH.600310", trade_type=TRADE_TYPE.close,
                  order_type=ORDER_TYPE.LIMIT, dir=DIR.sell, price=24.2, number=100,
                  local_no="1589940000123")
    fields.update(kw)
    return stSendOrder(**fields)


def one_error(log, method):
    """The log holds exactly the error entry of one call of `method`."""
    return log.startswith(method + " request error,rpc cant connect! ") and log.count(" request error") == 1


def today():
    return int(time.strftime("%Y%m%d"))


# --- request --------------------------------------------------------------------

def test_request_returns_the_reply_after_its_timing_line(make_net, service, gw_log):
    service.replies["sayHello"] = pb.JSONReply(rsp_string="hi")
    reply = make_net().request("sayHello", pb.JSONRequest())
    assert reply.rsp_string == "hi"
    assert re.fullmatch(TIMING % "sayHello" + "\n", gw_log())


@pytest.mark.parametrize("method, message", [
    ("noSuchMethod", pb.JSONRequest()),   # no stub method of that name
    ("sendOrder", None),                  # no request message
])
def test_request_errors_are_a_line_and_no_reply(make_net, gw_log, method, message):
    assert make_net().request(method, message) is None
    assert one_error(gw_log(), method)


def test_failed_call_line_carries_the_error(make_net, service, gw_log):
    service.replies["sayHello"] = grpc.StatusCode.INTERNAL
    make_net().say_hello({})
    assert one_error(gw_log(), "sayHello")
    assert "INTERNAL" in gw_log() and "scripted failure" in gw_log()


def test_unary_calls_have_a_deadline(make_net, service, gw_log, trader, monkeypatch):
    import threading
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    service.gates["GetPos"] = threading.Event()
    start = time.monotonic()
    make_net().query_positions(stPositionsRequest())
    assert time.monotonic() - start < 10
    assert one_error(gw_log(), "GetPos") and "DEADLINE_EXCEEDED" in gw_log()
    assert no_event(trader, 0)


def test_say_hello_sends_an_empty_request(make_net, service, trader):
    make_net().say_hello({})
    assert service.requests("sayHello") == [pb.JSONRequest()]
    assert no_event(trader, 0)


def test_construction_needs_host(service, trader, monkeypatch):
    monkeypatch.delattr(Gateway.conf, "HOST")
    with pytest.raises(AttributeError):
        Gateway.GateWayNet(trader)


@pytest.mark.parametrize("host", ["localhost 50771", "localhost", "localhost:", ":50051", "localhost:0",
                                  "localhost:65536", "localhost:5o051", " 127.0.0.1:50051", 50051, None])
def test_a_malformed_host_is_a_settings_error_naming_the_key(service, trader, monkeypatch, host):
    monkeypatch.setattr(Gateway.conf, "HOST", host)
    for make in (lambda: Gateway.GateWayNet(trader), Gateway.service_address):
        with pytest.raises(ValueError) as err:
            make()
        text = str(err.value)
        assert text.endswith('trader.conf: key HOST: must be text "host:port" (a port from 1 to 65535)'), text


@pytest.mark.parametrize("host, address", [("127.0.0.1:50051", ("127.0.0.1", 50051)),
                                           ("[::1]:50051", ("::1", 50051)),
                                           ("dns:///localhost:65535", ("dns:///localhost", 65535))])
def test_a_host_and_port_is_taken(service, trader, monkeypatch, host, address):
    monkeypatch.setattr(Gateway.conf, "HOST", host)
    assert Gateway.service_address() == address
    service.nets.append(Gateway.GateWayNet(trader))


def test_an_unreachable_service_is_said_on_stderr_once_and_once_when_it_answers(trader, gw_log, service, capfd,
                                                                               monkeypatch):
    host = free_host()
    monkeypatch.setattr(Gateway.conf, "HOST", host)
    net = Gateway.GateWayNet(trader)
    service.nets.append(net)
    for _ in range(3):
        net.say_hello({})
        net.query_positions(stPositionsRequest())
    err = capfd.readouterr().err
    assert err == "gateway: the trading service at %s cannot be reached (HOST of conf/trader.conf; details in " \
                  "log/gateway.log)\n" % host
    assert gw_log().count("request error,rpc cant connect!") == 6
    back = TradeService(host=host)
    try:
        wait_for(lambda: net.request("sayHello", pb.JSONRequest()) is not None, timeout=30)
        net.say_hello({})
        assert capfd.readouterr().err == "gateway: the trading service at %s answers again\n" % host
    finally:
        back.close()


def test_construction_calls_nothing(make_net, service):
    net = make_net()
    assert net.bHadQueryOrderStream is False and net.bHadQueryTradeStream is False
    assert isinstance(net.rpc_channel, grpc.Channel)
    assert service.calls == []


# --- send_order -----------------------------------------------------------------

@pytest.mark.parametrize("price, wire", [(24.2, 242000), (1.13, 11300), (10.5, 105000),
                                         (0.0001, 1), (3, 30000), (2.00005, 20001)])
def test_order_request_fields(make_net, service, price, wire):
    make_net().send_order(order_request(price=price, dir=DIR.buy))
    (req,) = service.requests("sendOrder")
    assert (req.sCode, req.bsFlat, req.orderType, req.iOrderPrice, req.lOrderQty) == (
        "SH.600310", DIR.buy.value, ORDER_TYPE.LIMIT.value, wire, 100)


def sent_pending(net, trader, order_no):
    """Sends the order; the order reported: PENDING with that number, stamped now."""
    before = int(time.strftime("%H%M%S"))
    net.send_order(order_request(price=10.5))
    event = next_event(trader)
    assert event.type == EVENT_ORDER and event.data.gateway_name is MARKET.option
    (order,) = event.data.datas
    assert (order.status, order.order_no, order.name, order.local_no) == (
        ORDER_STATUS.PENDING, order_no, "____", "1589940000123")
    assert order.date == today() and before <= order.order_time <= int(time.strftime("%H%M%S"))
    return order


def test_normal_reply_reports_a_pending_order(make_net, service, gw_log, trader):
    service.replies["sendOrder"] = pb.RspSentOrder(sOrderId="200520_555_1_1_12508892")
    order = sent_pending(make_net(), trader, "200520_555_1_1_12508892")
    assert (order.code, order.trade_type, order.dir, order.price, order.number) == (
        "SH.600310", TRADE_TYPE.close, DIR.sell, 10.5, 100)
    assert (order.price_traded, order.number_traded, order.number_cancel) == (0, 0, 0)
    timing, line = gw_log().splitlines()
    assert re.fullmatch(TIMING % "sendOrder", timing)
    assert line == "send order error_type[0] code[SH.600310] dir[1] num[100] price[10.50]"
    assert no_event(trader, 0)


@pytest.mark.parametrize("script, log", [
    (pb.RspSentOrder(rspHeader=pb.RspHeader(ret_type=5, sErrInfo="x"), sOrderId="id"),
     TIMING % "sendOrder" + re.escape("\nsend order error_type[5] code[SH.600310] dir[1] num[100] price[24.20]\n")),
    (grpc.StatusCode.INVALID_ARGUMENT, r"sendOrder request error,rpc cant connect! <_InactiveRpcError[^\0]*>\n"),
])
def test_failed_order_is_reported_as_failure(make_net, service, gw_log, trader, script, log):
    service.replies["sendOrder"] = script
    make_net().send_order(order_request())
    (order,) = next_event(trader).data.datas
    assert (order.status, order.date, order.order_time, order.name, order.order_no) == (
        ORDER_STATUS.FAILURE, 0, 0, "", "")
    assert (order.local_no, order.code, order.dir, order.price) == ("1589940000123", "SH.600310", DIR.sell, 24.2)
    assert re.fullmatch(log, gw_log())


def test_order_with_the_service_down(trader, gw_log, monkeypatch):
    monkeypatch.setattr(Gateway.conf, "HOST", free_host())
    Gateway.GateWayNet(trader).send_order(order_request())
    assert next_event(trader).data.datas[0].status == ORDER_STATUS.FAILURE
    assert one_error(gw_log(), "sendOrder")


def answer_late(service, monkeypatch):
    """The service takes the order and answers after the client's deadline."""
    import threading
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    service.replies["sendOrder"] = pb.RspSentOrder(sOrderId="LATE-1")
    gate = service.gates["sendOrder"] = threading.Event()
    threading.Timer(0.6, gate.set).start()


def stop_mid_call(service, monkeypatch):
    """The service goes away after the request reached it."""
    import threading
    gate = service.gates["sendOrder"] = threading.Event()

    def stop():
        wait_for(lambda: service.in_flight == 1)
        service.server.stop(grace=0)
    threading.Thread(target=stop, daemon=True).start()


@pytest.mark.parametrize("script, status", [
    (answer_late, "DEADLINE_EXCEEDED"),
    (stop_mid_call, "UNAVAILABLE"),
    (lambda service, monkeypatch: service.replies.update(sendOrder=grpc.StatusCode.UNAVAILABLE), "UNAVAILABLE"),
])
def test_order_of_unknown_outcome_is_pending_without_an_id(make_net, service, gw_log, trader, monkeypatch,
                                                          script, status):
    script(service, monkeypatch)
    order = sent_pending(make_net(), trader, "")
    assert (order.code, order.dir, order.price, order.number) == ("SH.600310", DIR.sell, 10.5, 100)
    error, line = gw_log().strip("\n").rsplit("\n", 1)
    assert one_error(error, "sendOrder") and status in error
    assert line == "send order outcome unknown code[SH.600310] dir[1] num[100] price[10.50] local_no[1589940000123]"
    assert no_event(trader, 0)


@pytest.mark.parametrize("fields, error", [(dict(price="abc"), TypeError),
                                           (dict(price=float("nan")), ValueError),
                                           (dict(price=1e300), OverflowError),
                                           (dict(dir=0), AttributeError)])
def test_request_build_errors_reach_the_caller(make_net, service, trader, gw_log, fields, error):
    with pytest.raises(error):
        make_net().send_order(order_request(**fields))
    assert service.calls == [] and gw_log() == "" and no_event(trader, 0)


def test_unreadable_reply_writes_the_exception_line(make_net, service, gw_log, trader):
    class Stub:  # a reply without a header, which the service's own types cannot carry
        def sendOrder(self, message, timeout=None):
            return pb.ReqQuery()
    net = make_net()
    net.rpc_stub = Stub()
    net.send_order(order_request())
    assert no_event(trader)
    timing, error = gw_log().split("\n", 1)
    message, trace = error.split("-", 1)
    assert "rspHeader" in message and trace.startswith("Traceback (most recent call last):")
    assert trace.rstrip().endswith("AttributeError: rspHeader")


# --- cancel_order ---------------------------------------------------------------

def cancel_request(status=ORDER_STATUS.CANCEL_REQ):
    return stCancelOrder(order_no="200520_555_1_1_12508892", market=1,
                         gateway_name=MARKET.stock, status=status)


@pytest.mark.parametrize("script, line, refused", [
    (None, "cancel order [200520_555_1_1_12508892]", False),
    (pb.RspCancelOrder(rspHeader=pb.RspHeader(ret_type=5, sErrInfo="no such order")),
     "cancel order [200520_555_1_1_12508892]err_info [no such order]", True),
])
def test_cancel_reply_is_logged_and_a_refusal_hands_back_the_request_status(make_net, service, gw_log, trader,
                                                                            script, line, refused):
    service.replies["cancelOrder"] = script
    make_net().cancel_order(cancel_request(ORDER_STATUS.TRADED_PART))
    (req,) = service.requests("cancelOrder")
    assert (req.sOrderId, req.sMarket) == ("200520_555_1_1_12508892", "1")
    timing, logged = gw_log().splitlines()
    assert re.fullmatch(TIMING % "cancelOrder", timing) and logged == line
    if not refused:
        assert no_event(trader)
        return
    event = next_event(trader)
    assert event.type == EVENT_ORDER_STATUS
    assert (event.data.gateway_name, event.data.order_no, event.data.status) == (
        MARKET.stock, "200520_555_1_1_12508892", ORDER_STATUS.TRADED_PART)


def test_cancel_without_reply_hands_back_the_request_status(make_net, service, gw_log, trader):
    service.replies["cancelOrder"] = grpc.StatusCode.UNAVAILABLE
    make_net().cancel_order(cancel_request())
    event = next_event(trader)
    assert event.type == EVENT_ORDER_STATUS
    assert (event.data.gateway_name, event.data.order_no, event.data.status) == (
        MARKET.stock, "200520_555_1_1_12508892", ORDER_STATUS.CANCEL_REQ)
    assert one_error(gw_log(), "cancelOrder")


def test_cancel_request_build_error_reaches_the_caller(make_net, service):
    with pytest.raises(TypeError):
        make_net().cancel_order(stCancelOrder(order_no=12, market=1))
    assert service.calls == []


# --- query_positions ------------------------------------------------------------

POSITIONS = {"SH.600000": {"stock_name": "浦发银行", "price": "10.5", "number": 300,
                           "unlimited_sell": "100", "market_v": 3150},
             "SZ.000001": {"stock_name": "平安银行", "price": 12, "number": "200",
                           "unlimited_sell": 0, "market_v": "2400.5"}}


def positions_reply(err_type, res):
    import json
    return pb.JSONReply(rsp_string=json.dumps({"err_type": err_type, "res": res}))


def test_positions_normal_reply(make_net, service, gw_log, trader):
    service.replies["GetPos"] = positions_reply(0, POSITIONS)
    make_net().query_positions(stPositionsRequest(gateway_name=MARKET.stock))
    assert service.requests("GetPos") == [pb.JSONRequest()]
    event = next_event(trader)
    assert event.type == EVENT_POSITION and event.data.gateway_name is MARKET.stock
    got = [(p.code, p.name, p.price, p.number, p.unlimited_sell, p.dir, p.margin)
           for p in event.data.datas]
    assert got == [("SH.600000", "浦发银行", 10.5, 300, 100, DIR.buy, 3150.0),
                   ("SZ.000001", "平安银行", 12.0, 200, 0, DIR.buy, 2400.5)]
    assert type(got[0][2]) is float and type(got[1][3]) is int
    assert gw_log().splitlines()[1] == "recv position\terror_type[0] number[2]"


@pytest.mark.parametrize("err_type, res, count, event", [(0, {}, 0, True), (5, POSITIONS, 2, False)])
def test_positions_status_and_count(make_net, service, gw_log, trader, err_type, res, count, event):
    service.replies["GetPos"] = positions_reply(err_type, res)
    make_net().query_positions(stPositionsRequest(gateway_name=MARKET.stock))
    assert gw_log().splitlines()[1:] == ["recv position\terror_type[%d] number[%d]" % (err_type, count)]
    if event:
        assert next_event(trader).data.datas == []
    assert no_event(trader)


@pytest.mark.parametrize("script, exception", [
    (pb.JSONReply(rsp_string="not json"), "Expecting value"),
    (lambda req: positions_reply(0, {"X": {"stock_name": "x", "price": "?", "number": 1,
                                           "unlimited_sell": 1, "market_v": 1}}), "could not convert"),
    (pb.JSONReply(rsp_string='{"err_type": 0}'), "'res'"),
])
def test_unreadable_positions_write_the_exception_line(make_net, service, gw_log, trader, script,
                                                       exception):
    service.replies["GetPos"] = script
    make_net().query_positions(stPositionsRequest())
    assert no_event(trader)
    timing, error = gw_log().split("\n", 1)
    message, trace = error.split("-Traceback (most recent call last):\n")
    assert exception in message and trace.endswith("\n") and trace.count("\n") > 2


def test_positions_with_the_service_down(make_net, service, gw_log, trader):
    service.replies["GetPos"] = grpc.StatusCode.UNAVAILABLE
    make_net().query_positions(stPositionsRequest())
    assert no_event(trader)
    assert one_error(gw_log(), "GetPos")


# --- manual checks --------------------------------------------------------------

def test_manual_checks_use_their_fixed_requests(make_net, service, trader):
    net = make_net()
    service.replies["cancelOrder"] = grpc.StatusCode.UNAVAILABLE
    net._test_send_order()
    net._test_cancel_order()
    (order,) = service.requests("sendOrder")
    assert (order.sCode, order.iOrderPrice, order.lOrderQty, order.bsFlat) == ("SH.600310", 242000, 100, 0)
    (cancel,) = service.requests("cancelOrder")
    assert (cancel.sOrderId, cancel.sMarket) == ("200520_555_1_1_12508892", "1")
    sent = next_event(trader).data
    assert sent.gateway_name is MARKET.stock
    assert sent.datas[0].local_no.isdigit() and abs(int(sent.datas[0].local_no) - time.time() * 1000) < 60000
    status = next_event(trader).data
    assert (status.order_no, status.status) == ("200520_555_1_1_12508892", ORDER_STATUS.PENDING)

"""The live gateway's command queue and heartbeat, the backtest gateway and the manual run."""
import signal
import subprocess
import textwrap
import threading
import time

import pytest

from api import tradeApi_pb2 as pb
from common.define import DIR, EVENT_COMMAND, EVENT_ORDER, EVENT_TIMER, MARKET, ORDER_STATUS
from conftest import PYTHON, ROOT, run_python
from fixtures.trade_service import (gw_log, make_net, next_event, no_event, service, sink,  # noqa: F401
                                    trader, wait_for)
from frame import Gateway
from frame.EventEngine import Event, EventEngine
from frame.Object import (stCancelOrder, stOrdersRequest, stPositionsRequest, stSendOrder,
                          stTransRequest)


@pytest.fixture
def gateway(service, trader):
    gw = Gateway.GateWay(trader)
    service.gateways.append(gw)
    return gw


def queued(engine):
    out = []
    while engine._queue.qsize():
        out.append(engine._queue.get(block=False))
    return out


def bound_to(method, obj, name):
    return method.__self__ is obj and method.__func__ is type(obj).__dict__[name]


def tick(gw, n):
    for _ in range(n):
        gw.on_timer(Event(EVENT_TIMER, {}))


REQUESTS = {"send_order": stSendOrder, "query_orders": stOrdersRequest,
            "query_positions": stPositionsRequest, "query_trans": stTransRequest,
            "cancel_order": stCancelOrder, "query_order_stream": stOrdersRequest,
            "query_trade_stream": stTransRequest}


def test_construction(gateway, trader):
    assert isinstance(gateway, Gateway.GateWayBase)
    assert isinstance(gateway.net, Gateway.GateWayNet) and gateway.net.evt_trader is trader
    assert isinstance(gateway.evt_gateway, EventEngine) and gateway.evt_gateway is not trader
    assert not gateway.evt_gateway.active
    assert gateway.time_count == 0 and gateway.delayQueue == []


QUERIES = {"query_orders", "query_trans", "query_positions"}


@pytest.mark.parametrize("operation", sorted(REQUESTS))
def test_commands_are_queued_with_the_bound_operation(gateway, service, operation):
    """Queries go to the query lane, every other command to the gateway's engine."""
    req = REQUESTS[operation](gateway_name=MARKET.option)
    assert getattr(gateway, operation)(req) is None
    lane, other = (gateway.evt_query, gateway.evt_gateway) if operation in QUERIES else (
        gateway.evt_gateway, gateway.evt_query)
    (event,) = queued(lane)
    assert event.type == EVENT_COMMAND and queued(other) == []
    op, arg = event.data[:2]
    assert bound_to(op, gateway.net, operation) and arg is req
    assert service.calls == []  # nothing runs before the engine dispatches


def test_sends_and_cancels_run_one_at_a_time_on_the_gateway_thread(gateway, service, trader):
    service.gates["sendOrder"] = threading.Event()
    service.replies["sendOrder"] = pb.RspSentOrder(sOrderId="1")
    gateway.startup()
    start = time.monotonic()
    for i in range(3):
        gateway.send_order(stSendOrder(code="SH.60000%d" % i, dir=DIR.buy, price=1, number=100,
                                       local_no=str(i), gateway_name=MARKET.stock))
    gateway.cancel_order(stCancelOrder(order_no="1", market=1))
    assert time.monotonic() - start < 1  # queueing never waits on the network
    wait_for(lambda: service.methods() == ["sendOrder"])
    time.sleep(0.3)
    assert service.methods() == ["sendOrder"]  # the others wait behind the call in flight
    service.gates["sendOrder"].set()
    wait_for(lambda: len(service.calls) == 4)
    assert service.methods() == ["sendOrder"] * 3 + ["cancelOrder"]
    assert [r.sCode for r in service.requests("sendOrder")] == ["SH.600000", "SH.600001", "SH.600002"]
    assert service.max_in_flight == 1
    assert [next_event(trader).data.datas[0].local_no for _ in range(3)] == ["0", "1", "2"]


def test_heartbeat_on_every_30th_timer_event(gateway):
    engine = gateway.evt_gateway
    for count, beats in [(29, 0), (1, 1), (29, 0), (1, 1)]:
        tick(gateway, count)
        commands = queued(engine)
        assert len(commands) == beats
        for event in commands:
            assert event.type == EVENT_COMMAND
            assert bound_to(event.data[0], gateway.net, "say_hello") and event.data[1] == {}
    assert gateway.time_count == 60


def test_stop_and_startup_keep_the_count(gateway):
    tick(gateway, 20)
    gateway.startup()
    gateway.stop()
    gateway.stop()
    assert gateway.time_count >= 20  # the engine's own timer may have added some
    queued(gateway.evt_gateway)
    gateway.time_count = 25
    tick(gateway, 5)
    assert len(queued(gateway.evt_gateway)) == 1


def test_heartbeat_reaches_the_service(gateway, service):
    engine = gateway.evt_gateway
    engine.start()  # no timer: the test feeds the timer events
    for _ in range(59):
        engine.put(Event(EVENT_TIMER, {}))
    wait_for(lambda: gateway.time_count == 59)
    wait_for(lambda: len(service.requests("sayHello")) == 1)
    engine.put(Event(EVENT_TIMER, {}))
    wait_for(lambda: len(service.requests("sayHello")) == 2)
    assert service.requests("sayHello") == [pb.JSONRequest()] * 2


def delayed(secs, tag):
    item = Gateway.DelayQuery()
    item.secsAfter = secs
    item.event = Event("tag", tag)
    return item


def test_delayed_commands(gateway):
    late, a, b, later = delayed(45, "late"), delayed(30, "a"), delayed(2, "b"), delayed(100, "later")
    queue = gateway.delayQueue
    queue.extend([late, a, b, later])
    tick(gateway, 1)
    assert queued(gateway.evt_gateway) == []
    tick(gateway, 1)
    assert [e.data for e in queued(gateway.evt_gateway)] == ["b"]
    tick(gateway, 28)  # count 30: the heartbeat first, then a
    events = queued(gateway.evt_gateway)
    assert [e.type for e in events] == [EVENT_COMMAND, "tag"] and events[1].data == "a"
    assert gateway.delayQueue is queue and queue == [late, later]
    assert queue[0] is late and queue[1] is later  # items that compare equal stay where they are
    tick(gateway, 15)
    assert [e.data for e in queued(gateway.evt_gateway)] == ["late"]
    assert len(queue) == 1 and queue[0] is later


def test_several_ripe_items_fire_in_list_order(gateway):
    gateway.delayQueue.extend([delayed(1, "x"), delayed(0, "y"), delayed(1, "z")])
    tick(gateway, 1)
    assert [e.data for e in queued(gateway.evt_gateway)] == ["x", "y", "z"]
    assert gateway.delayQueue == []


def test_command_errors_reach_the_engine(gateway):
    def boom(arg):
        raise RuntimeError("boom %s" % arg)
    with pytest.raises(RuntimeError, match="boom 7"):
        gateway.on_command(Event(EVENT_COMMAND, [boom, 7]))


def test_order_request_build_error_reaches_the_dispatch(gateway, service):
    gateway.send_order(stSendOrder(price="bad", dir=DIR.buy))
    (command,) = queued(gateway.evt_gateway)
    with pytest.raises(TypeError):
        gateway.on_command(command)
    assert service.calls == []


@pytest.mark.parametrize("cls", [Gateway.GateWayBkt, Gateway.GateWayBase])
def test_backtest_gateway_accepts_everything(cls):
    gw = cls(object())
    assert gw.startup() is None and gw.stop() is None
    for operation in REQUESTS:
        assert getattr(gw, operation)(None) is None
        assert getattr(gw, operation)("anything") is None
    assert gw.on_command(Event(EVENT_COMMAND, [None, None])) is None
    assert vars(gw) == {} and not hasattr(gw, "on_timer")
    assert Gateway.GateWayBkt.__doc__ == "回测系统网关，空对象" and Gateway.GateWay.__doc__ == "实盘网关"


# --- manual run -----------------------------------------------------------------

MAIN = textwrap.dedent("""
    import sys
    from twisted.internet import reactor
    from frame import Gateway
    Gateway.conf.HOST = %r
    reactor.callLater(1.5, reactor.stop)
    Gateway.main(%r)
    print("stopped")
""")


@pytest.mark.parametrize("argv, sends", [([], False), (["--send-real-order"], True)])
def test_main_sends_a_real_order_only_when_asked(service, in_tmp, argv, sends):
    run = run_python(MAIN % (service.host, argv), cwd=in_tmp)
    assert run.returncode == 0, run.stderr
    assert run.stdout.rstrip().endswith("stopped")
    wait_for(lambda: "getOrders" in service.methods())
    assert [r.iPageNum for r in service.requests("getOrders")] == [1]
    orders = service.requests("sendOrder")
    if sends:
        assert [(o.sCode, o.iOrderPrice, o.lOrderQty, o.bsFlat) for o in orders] == [
            ("600456", 242000, 100, DIR.buy.value)]
        assert service.methods().index("sendOrder") < service.methods().index("getOrders")
    else:
        assert orders == []


def test_manual_example_opens_the_order_and_fill_streams(service, in_tmp):
    """examples/gateway_manual.py shows the order query and both streams, until Ctrl-C."""
    example = ROOT / "examples" / "gateway_manual.py"
    code = textwrap.dedent("""
        import runpy, sys
        from twisted.internet import reactor
        from frame import Gateway
        Gateway.conf.HOST = %r
        reactor.callWhenRunning(print, "running", flush=True)
        sys.path.insert(0, %r)
        sys.argv = [%r]
        runpy.run_path(%r, run_name="__main__")
        print("stopped")
    """) % (service.host, str(example.parent), str(example), str(example))
    child = subprocess.Popen([str(PYTHON), "-c", code], cwd=in_tmp, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n"  # the reactor handles Ctrl-C from here
        wait_for(lambda: service.opened["getOrder_stream"] and service.opened["getTrans_stream"])
    finally:
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    assert child.returncode == 0 and out.endswith("\nstopped\n"), err
    assert [r.iPageNum for r in service.requests("getOrders")] == [1]
    assert [r.iPageNum for r in service.requests("getTrans")] == [1]


def test_main_rejects_unknown_arguments(in_tmp):
    run = run_python("from frame import Gateway; Gateway.main(['--send'])", cwd=in_tmp)
    assert run.returncode == 2 and "--send-real-order" in run.stderr

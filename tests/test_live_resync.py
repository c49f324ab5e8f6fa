"""A live unit against the scripted trading service (tests/fixtures/exchange_service.py): fills
behind their orders are asked for, an answer cut short by an error reply on a later page
concludes nothing from what it does not list, and a service that refuses every cancel of an
open order is asked at most once per resync interval. Calls are counted at the service; the
resync interval is long unless a test shortens it, and waits count the trader's timer ticks."""
import threading
from types import SimpleNamespace

import grpc
import pytest

from api import tradeApi_pb2_grpc as pbg
from common import define
from common.define import DIR, ORDER_STATUS as OS
from fixtures.exchange_service import Exchange
from fixtures.trade_service import gw_log, sink, stream_threads  # noqa: F401
from fixtures.trade_service import wait_for as wait_for_within
from frame import Gateway
from frame import LiveBroker as LB
from frame.EventEngine import EventEngine
from test_live_book import CODE, run, start_broker, trade_lines  # noqa: F401

RESTING, TAKING = 8.5, 10.5  # the service fills a buy at or above 10.00 at once


def wait_for(predicate, timeout=30.0):
    """Waits for a state; a busy machine is slow, not stuck."""
    wait_for_within(predicate, timeout)


@pytest.fixture
def live(run, sink, monkeypatch):
    """`live(faults)`: the scripted service with those faults and a live stock unit on it;
    `live.restart()` stops the unit and starts another on the same folder. The resync interval
    is long: only what a test does asks the service."""
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 1000.0)
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE", 0.05)
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE_MAX", 0.2)
    made = SimpleNamespace(exchange=None, brokers=[], gateways=[])

    def start(answered=True):
        b = start_broker(made, EventEngine())
        made.brokers.append(b)
        if answered:
            wait_for(lambda: not b.stock._unanswered)
        b.ticks = []  # the service's calls so far, at each timer tick of the trader
        b.engine.register(define.EVENT_TIMER, lambda event: b.ticks.append(dict(made.exchange.state()["calls"])))
        return b

    def make(faults, seed=0):
        made.exchange = Exchange(seed, faults, deadline=Gateway.RPC_TIMEOUT)
        monkeypatch.setattr(Gateway.conf, "HOST", made.exchange.host)
        b = start()
        b.exchange = made.exchange
        return b

    def restart(answered=True):
        old = made.brokers[-1]
        old.engine.stop()
        old.trader.gateway.stop()
        b = start(answered)
        b.exchange = made.exchange
        return b
    make.restart = restart
    yield make
    for b in made.brokers:
        b.engine.stop()
    for gateway in made.gateways:
        gateway.stop()
        net = gateway.net  # leftover stream threads reopen on the sink, which ends their streams
        net.rpc_channel = grpc.insecure_channel(sink.host)
        net.rpc_stub = pbg.TradeStub(net.rpc_channel)
    if made.exchange is not None:
        made.exchange.close()
    wait_for(lambda: not stream_threads())


def ticks_later(b, n=3):
    """The service's calls `n` timer ticks of the trader from now."""
    start = len(b.ticks)
    wait_for(lambda: len(b.ticks) >= start + n)
    return b.ticks[-1]


def position(b):
    return b.stock.get_pos_number(CODE, DIR.buy)


def place(b, price, number=600):
    """A buy placed by the unit and answered; its order number at the service."""
    before = len(b.exchange.orders)
    b.call(lambda: b.stock.buy_one(CODE, number, price))
    wait_for(lambda: len(b.exchange.orders) > before)
    no = list(b.exchange.orders)[-1]
    wait_for(lambda: no in b.stock.orders.orders)
    return no


def local_no(b, no):
    return b.stock.orders.orders[no].local_no


# --- fills behind their orders -------------------------------------------------------------------

@pytest.mark.parametrize("how", ["filled-unstreamed", "second-fill-unstreamed"])
def test_an_order_ahead_of_its_fills_asks_for_them_at_once(live, how):
    """The service fills an order without a stream update (whole, or its second 300), then
    refuses its cancel ("order not open"): the order answer asked then says TRADED 600 while the
    book holds fewer fills, so the unit asks for the fills at once (the resync interval is
    long) and books them."""
    if how == "filled-unstreamed":
        b = live({"unstreamed": 1.0})
        no = place(b, TAKING)
    else:
        b = live({})
        no = place(b, RESTING)
        b.exchange.fill(no, 300)
        wait_for(lambda: position(b) == 300)
        b.exchange.fill(no, 300, stream=False)
    assert b.exchange.state()["orders"][0]["status"] == OS.TRADED.value
    fills = b.exchange.count("getTrans")
    b.call(lambda: b.stock.cancel_order_by_no(local_no(b, no)))
    wait_for(lambda: b.stock.orders.orders[no].status is OS.TRADED and position(b) == 600)
    assert b.stock.orders.orders[no].number_traded == 600
    assert b.exchange.count("cancelOrder") == 1
    assert ticks_later(b)["getTrans"] == fills + 2  # one query (two pages: the second repeats), not again


def test_fills_behind_their_order_after_a_restart_count_the_journal(live):
    """Two fills booked and journaled, the process started again, then the order's last fill made
    without a stream update and the order answer saying TRADED: the unit asks for the fill
    missing (what the journal holds counts as booked) and books it once."""
    b = live({})
    no = place(b, RESTING)
    b.exchange.fill(no, 200)
    b.exchange.fill(no, 200)
    wait_for(lambda: position(b) == 400)
    b = live.restart()
    assert position(b) == 400 and b.stock.trans.journal_traded == {no: 400}
    calls = ticks_later(b)
    assert calls["getTrans"] == b.ticks[0]["getTrans"]  # nothing missing, nothing asked
    b.exchange.fill(no, 200, stream=False)
    b.call(lambda: b.stock.cancel_order_by_no(local_no(b, no)))
    wait_for(lambda: b.stock.orders.orders[no].status is OS.TRADED and position(b) == 600)
    assert len(b.stock.trans.trans) == 3 and b.exchange.state()["positions"] == {CODE: 600}


def test_a_fill_made_before_the_fill_stream_is_taken_up_is_asked_for(live):
    """A service that takes a stream up only once it has answered page 1 of a query of its kind:
    after a restart the order fills while the fill query's page 1 is answered (its items taken),
    so the order stream says TRADED 600 and neither the answer nor the fill stream holds the
    fill. The unit asks for the fills at once and books them."""
    b = live({"late_stream": True})
    no = place(b, RESTING)
    b.exchange.during_page("getTrans", 1, lambda: b.exchange.fill(no))
    b = live.restart()
    wait_for(lambda: b.stock.orders.orders[no].status is OS.TRADED and position(b) == 600)
    assert [f["order_no"] for f in b.exchange.state()["fills"]] == [no]


# --- answers cut short -----------------------------------------------------------------------------

def test_fills_on_pages_after_a_passing_error_are_asked_for_at_the_resync_interval(live, monkeypatch):
    """Three fills made while the process was down, listed one a page; page 2 of every fill
    answer is refused "system busy": the unit books the first, asks once more at once (its
    order is ahead of its fills), then only at its resync interval, and books the others once
    page 2 is answered again."""
    b = live({"page_size": 1})
    no = place(b, RESTING)
    b.engine.stop()
    b.trader.gateway.stop()
    for _ in range(3):
        b.exchange.fill(no, 200)
    b.exchange.refuse_page("getTrans", 2, times=10 ** 6)
    b = live.restart()
    wait_for(lambda: b.exchange.count("getTrans busy") >= 2)
    calls = ticks_later(b)
    assert position(b) == 200 and b.stock.orders.orders[no].status is OS.TRADED
    assert ticks_later(b)["getTrans"] == calls["getTrans"]  # not before the interval
    assert calls["getTrans busy"] == 2
    b.exchange.page_errors.clear()  # the service is no longer busy
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.05)
    wait_for(lambda: position(b) == 600)
    assert len(b.stock.trans.trans) == 3


def test_an_order_of_unknown_outcome_not_listed_by_a_cut_answer_is_not_refused(live, monkeypatch):
    """The service took an order whose reply never came before the process stopped; after the
    restart page 2 of the order answer is refused "system busy": the order stays of unknown
    outcome (not refused, so not sent again), the unit asks again at its resync interval and
    then files it under the service's number. (Nothing is streamed: the order reaches the book
    through the answers only.)"""
    b = live({"page_size": 1, "unstreamed": 1.0})
    place(b, RESTING, 300)
    b.exchange.reply_gate = gate = threading.Event()
    b.call(lambda: b.stock.buy_one(CODE, 600, RESTING))
    wait_for(lambda: len(b.exchange.orders) == 2)
    b.engine.stop()
    (sent,) = b.stock.orders.orders_sending
    b.exchange.refuse_page("getOrders", 2, times=10 ** 6)
    gate.set()
    b = live.restart(answered=False)
    wait_for(lambda: b.exchange.count("getOrders busy") >= 1 and "trans" not in b.stock._unanswered)
    calls = ticks_later(b)
    assert [o.local_no for o in b.stock.orders.orders_unknown] == [sent.local_no]
    assert ticks_later(b)["getOrders"] == calls["getOrders"]  # not before the interval
    b.exchange.page_errors.clear()
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.05)
    taken = list(b.exchange.orders)[1]
    wait_for(lambda: taken in b.stock.orders.orders and not b.stock.orders.orders_unknown)
    assert b.stock.orders.orders[taken].local_no == sent.local_no
    assert b.exchange.count("sendOrder") == 2
    assert not [line for line in trade_lines() if "order_failure" in line]


def test_a_cut_answer_that_lists_everything_unresolved_asks_no_more(live, monkeypatch):
    """A service that lists everything on page 1 and refuses page 2: the answers are cut short,
    but they list the open order and its fill, so nothing more is asked, however short the
    interval."""
    b = live({"refuse_past_end": True})
    no = place(b, RESTING)
    b.exchange.fill(no, 300)
    wait_for(lambda: position(b) == 300)
    b = live.restart()
    assert b.exchange.count("getOrders refused") and b.exchange.count("getTrans refused")
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.05)
    calls = ticks_later(b, 1)
    assert ticks_later(b) == calls
    assert b.stock.orders.orders[no].status is OS.TRADED_PART and position(b) == 300


# --- a cancel refused on an order the service keeps open -------------------------------------------

@pytest.mark.parametrize("fault", ["refuse_every_cancel", "reject_every_cancel"])
def test_a_cancel_refused_on_an_open_order_goes_once_per_resync_interval(live, monkeypatch, fault):
    """The service keeps the order open and refuses every cancel of it (an error reply, or also
    a REJECTED update). A strategy cancelling 20 times at each timer tick: one cancel and one
    order query in the interval; the order stays open in the book; with a short interval the
    cancel goes again."""
    b = live({fault: 1.0})
    no = place(b, RESTING)
    orders = b.exchange.count("getOrders")
    results = []
    b.engine.register(define.EVENT_TIMER, lambda event: results.extend(
        b.stock.cancel_order_by_no(local_no(b, no)) for _ in range(20)))
    wait_for(lambda: b.exchange.count("getOrders") > orders and not b.stock.orders.cancels_back and
             not b.stock._recheck and b.stock.orders.orders[no].status is OS.PENDING)
    calls = ticks_later(b, 5)
    assert calls["cancelOrder"] == 1 and calls["getOrders"] == orders + 2  # one query: two pages
    assert results.count(True) == 1 and len(results) >= 100
    assert b.stock.orders.orders[no].status is OS.PENDING
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 0.05)
    wait_for(lambda: b.exchange.count("cancelOrder") >= 3)
    assert b.exchange.state()["orders"][0]["status"] == OS.PENDING.value

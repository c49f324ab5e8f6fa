"""The open-order check of the live units against the scripted trading service
(tests/fixtures/exchange_service.py): an order the service fills without a word on its streams
(streams open, or ended by the service) is found within two check intervals; the check costs at
most one order query and one fill query per interval whatever the units and orders, none while
nothing is open, and never holds up a send; the day's settlement asks the service first.
Queries are counted at the service (answers begun: page 1 asked)."""
import threading
import time
from types import SimpleNamespace

import pytest

from common import define
from common.define import DIR, MARKET as M, ORDER_STATUS as OS
from fixtures.exchange_service import Exchange
from fixtures.trade_service import gw_log, sink  # noqa: F401
from frame import Gateway
from frame import LiveBroker as LB
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event, EventEngine
from test_live_book import CODE, OPT, option_dc, run  # noqa: F401
from test_live_resync import RESTING, TAKING, live, place, position, wait_for  # noqa: F401

OPT_RESTING = 0.15  # an option buy below 0.2000 rests


def today():
    return int(time.strftime("%Y%m%d"))


def ticks_later(b, n):
    """Waits for `n` timer ticks of the trader."""
    start = len(b.ticks)
    wait_for(lambda: len(b.ticks) >= start + n)


def file_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.split("\t") for line in f.read().splitlines() if line.strip()]
    except FileNotFoundError:
        return []


def equal_to_service(b, units=None):
    """The units' books (orders in memory and in their files, positions, journals) hold what the
    service holds."""
    units = units or [b.stock]
    state = b.exchange.state()
    for o in state["orders"]:
        unit = next((u for u in units if o["order_no"] in u.orders.orders), None)
        if unit is None:
            return False
        mine = unit.orders.orders[o["order_no"]]
        if (mine.status.value, mine.number_traded) != (o["status"], o["number_traded"]):
            return False
        saved = [line for line in file_lines(unit.orders.file_path) if line[11] == o["order_no"]]
        if [(int(line[13]), int(line[9])) for line in saved] != [(o["status"], o["number_traded"])]:
            return False
    held = {}
    for unit in units:
        for code, p in unit.positions.pos_buy.items():
            if p.number:
                held[code] = held.get(code, 0) + p.number
    if held != state["positions"]:
        return False
    journal = sorted((line[11], line[12], int(line[8])) for unit in units for line in file_lines(unit.trans.file_path))
    return journal == sorted((f["order_no"], f["sn"], f["number"]) for f in state["fills"])


# --- orders filled without a word on the streams ---------------------------------------------------

@pytest.mark.parametrize("how", ["streams-open", "streams-ended"])
def test_an_order_filled_without_a_stream_update_is_found_within_two_check_intervals(live, gw_log, how):
    """Default settings. A resting buy is filled at the service without a stream update (its
    streams open), or after the service ended both streams (they stay closed). The book learns of
    it by the check: at most two order queries after the fill (so within two check intervals),
    then one fill query; the book, its files, the position and the journal equal the service's."""
    assert LB.CHECK_INTERVAL <= 15
    b = live({})
    no = place(b, RESTING)
    if how == "streams-ended":
        b.exchange.end_streams()
        wait_for(lambda: "order stream ended by service" in gw_log() and "trans stream ended by service" in gw_log())
    began = time.monotonic()
    b.exchange.fill(no, stream=how == "streams-ended")  # streamed to no stream: all ended
    wait_for(lambda: equal_to_service(b), timeout=60)
    took = time.monotonic() - began
    assert b.exchange.queries("getOrders", began) <= 2, took
    assert b.exchange.queries("getTrans", began) == 1
    assert position(b) == 600 and b.stock.orders.orders[no].status is OS.TRADED
    assert b.exchange.state()["opened"] == {"getOrder_stream": 1, "getTrans_stream": 1}  # ended ones stay closed


def test_no_check_while_nothing_is_open(live, monkeypatch):
    """An order filled at once and streamed: nothing open, no query however short the interval;
    a resting order is checked; once it is cancelled, no query again."""
    monkeypatch.setattr(LB, "CHECK_INTERVAL", 0.2)
    b = live({})
    no = place(b, TAKING)
    wait_for(lambda: equal_to_service(b))
    began = time.monotonic()
    ticks_later(b, 4)
    assert b.exchange.queries("getOrders", began) == b.exchange.queries("getTrans", began) == 0
    rest = place(b, RESTING, 300)
    wait_for(lambda: b.exchange.queries("getOrders", began) >= 2)  # checked at the ticks
    b.call(lambda: b.stock.cancel_order_by_no(b.stock.orders.orders[rest].local_no))
    wait_for(lambda: b.stock.orders.orders[rest].status is OS.CANCELED and equal_to_service(b))
    ticks_later(b, 1)
    quiet = time.monotonic()
    ticks_later(b, 4)
    assert b.exchange.queries("getOrders", quiet) == b.exchange.queries("getTrans", quiet) == 0
    assert b.stock.orders.orders[no].status is OS.TRADED


# --- the bound across units and orders -------------------------------------------------------------

@pytest.fixture
def pair(run, sink, monkeypatch):  # noqa: F811
    """A live trader with a stock unit and an option unit on the scripted service (its orders kept
    open until a test fills them); `ticks` holds the time of each timer tick of the trader."""
    monkeypatch.setattr(LB, "RESYNC_INTERVAL", 1000.0)
    monkeypatch.setattr(Gateway, "STREAM_RETRY_PAUSE", 0.05)
    exchange = Exchange(0, {"refuse_every_cancel": 1.0}, deadline=Gateway.RPC_TIMEOUT)
    monkeypatch.setattr(Gateway.conf, "HOST", exchange.host)
    engine = EventEngine()
    gw = Gateway.GateWay(engine)
    env = {M.stock: {}, M.option: {"underlying": "SH.510050"}}
    tr = LB.LiveBroker(env, option_dc(), CapitalManager(1000000, CapitalPolicy.null_allocated), engine, gw)
    engine.register("call", lambda event: event.data())
    ticks = []
    engine.register(define.EVENT_TIMER, lambda event: ticks.append(time.monotonic()))
    engine.start(True)
    gw.startup()

    def call(f):
        done = threading.Event()
        engine.put(Event("call", lambda: (f(), done.set())))
        assert done.wait(30)
    units = [tr.c[M.stock], tr.c[M.option]]
    call(lambda: [u.startup(0, 0) for u in units])
    wait_for(lambda: not any(u._unanswered for u in units))
    b = SimpleNamespace(exchange=exchange, stock=units[0], option=units[1], units=units, call=call, ticks=ticks,
                        trader=tr)
    try:
        yield b
    finally:
        engine.stop()
        gw.stop()
        exchange.close()


def test_checks_are_bounded_across_units_and_orders(pair, monkeypatch):
    """Six orders open in two units, nothing streamed: at most one order query per check
    interval (by the trader's clock, one of slack for a query in flight), no fill query; the same
    while the service answers every order query "system busy". Then an
    order of each unit is filled without a stream update: one order query finds both and one fill
    query books both; the books equal the service's."""
    b = pair
    monkeypatch.setattr(LB, "CHECK_INTERVAL", 2.0)
    for i in range(3):
        b.call(lambda i=i: b.stock.buy_one(CODE, 100 * (i + 1), RESTING))
        b.call(lambda i=i: b.option.open_buy(OPT, i + 1, OPT_RESTING))
    wait_for(lambda: len(b.stock.orders.orders) == 3 and len(b.option.orders.orders) == 3)

    def bounded():
        began = b.ticks[-1] if b.ticks else time.monotonic()
        count = len(b.ticks)
        wait_for(lambda: len(b.ticks) >= count + 10, timeout=60)
        ended = b.ticks[-1]
        asked = b.exchange.queries("getOrders", began)
        assert 1 <= asked <= (ended - began) / LB.CHECK_INTERVAL + 2, (asked, ended - began)
        assert b.exchange.queries("getTrans", began) == 0
    bounded()
    b.exchange.refuse_page("getOrders", 1, times=10 ** 6)  # answers that tell nothing: every order stays silent
    bounded()
    b.exchange.page_errors.clear()
    stock_no = next(o for o in b.stock.orders.orders)
    option_no = next(o for o in b.option.orders.orders)
    filled = time.monotonic()
    b.exchange.fill(stock_no, stream=False)
    b.exchange.fill(option_no, stream=False)
    wait_for(lambda: equal_to_service(b, b.units), timeout=60)
    assert b.exchange.queries("getOrders", filled) <= 2
    assert b.exchange.queries("getTrans", filled) == 1
    assert b.stock.get_pos_number(CODE, DIR.buy) == 100 and b.option.get_pos_number(OPT, DIR.buy) == 1


def test_a_send_is_answered_while_a_check_query_is_held(live, monkeypatch):
    """The service holds the check's order answer: a buy sent meanwhile reaches the service and
    its reply the book before the answer is let go."""
    monkeypatch.setattr(LB, "CHECK_INTERVAL", 0.2)
    b = live({})
    place(b, RESTING)
    entered, gate = threading.Event(), threading.Event()
    b.exchange.during_page("getOrders", 1, lambda: (entered.set(), gate.wait(30)))
    try:
        wait_for(entered.is_set)
        sends = b.exchange.count("sendOrder")
        b.call(lambda: b.stock.buy_one(CODE, 100, TAKING))
        wait_for(lambda: len(b.stock.orders.orders) == 2)
        assert not gate.is_set() and b.exchange.count("sendOrder") == sends + 1
    finally:
        gate.set()
    wait_for(lambda: equal_to_service(b))


# --- the settlement ----------------------------------------------------------------------------------

class LateClock:
    """The module's clock at 15:16:00 of today."""

    def strftime(self, fmt):
        return "151600" if fmt == "%H%M%S" else time.strftime(fmt)

    def time(self):
        return time.time()


def test_the_settlement_archives_the_services_states(live, monkeypatch):
    """An order filled without a stream update, unseen by the check (its interval long): the
    settlement asks once for the orders, then for the fills behind them, and archives the
    service's state; the position and journal hold the fill."""
    monkeypatch.setattr(LB, "CHECK_INTERVAL", 1000.0)
    b = live({})
    no = place(b, RESTING)
    began = time.monotonic()
    b.exchange.fill(no, stream=False)
    monkeypatch.setattr(LB, "time", LateClock())
    b.call(lambda: b.trader.on_tick_event(Event(define.EVENT_TICK + "on_tick", {
        "market": M.stock, "type": "hq", "datas": [{"code": CODE, "date": today(), "time": 145600000}]})))
    wait_for(lambda: b.trader.is_settlemented)
    (line,) = file_lines("rec/stock_order_%d.rec" % today())
    assert (line[11], int(line[13]), int(line[9])) == (no, OS.TRADED.value, 600)
    assert position(b) == 600 and [line[11] for line in file_lines(b.stock.trans.file_path)] == [no]
    assert b.exchange.queries("getOrders", began) == b.exchange.queries("getTrans", began) == 1

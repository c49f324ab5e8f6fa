"""frame.LiveBroker: the live units' requests and log lines, result routing, the futures
refusal, the option unit, the day settlement, local numbers, and live orders end to end
against the test trading service."""
import os
import re
from datetime import date
from types import SimpleNamespace

import grpc
import numpy as np
import pytest

from api import tradeApi_pb2 as pb
from common import define, log
from common.define import DIR, MARKET as M, ORDER_STATUS as OS, ORDER_TYPE, TRADE_TYPE
from fixtures.trade_service import (gw_log, service, sink, trader, wait_for)  # noqa: F401
from frame import Calc, Gateway
from frame import FieldLayouts as F
from frame import LiveBroker as LB
from frame import SeriesShelf as S
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event
from frame.Object import stOrder, stOrders, stOrderStatus, stPos, stPositions, stTran, stTrans

TODAY, NOW = "20240105", "101500"
CODE, OPT, UNDERLYING = "SH.600000", "10001601", "SH.510050"


class Clock:
    """The module's clock: local date and time texts and the epoch seconds."""

    def __init__(self, hhmmss=NOW, seconds=1704420900.1234):
        self.hhmmss, self.seconds = hhmmss, seconds

    def strftime(self, fmt):
        return {"%Y%m%d": TODAY, "%H%M%S": self.hhmmss}[fmt]

    def time(self):
        return self.seconds


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(LB, "time", c)
    return c


@pytest.fixture
def run(gw_log, monkeypatch):
    """Scratch working directory (rec/, log/ beside main.py), plain log lines."""
    root = os.getcwd()
    os.makedirs("log", exist_ok=True)
    log.set_log_mode("w")
    log.set_log_time_prifix(False)
    log.set_log_rotating(False)
    monkeypatch.setattr(log.class_log, "enable", False)
    yield root
    log.close_all()


def lines(channel):
    log.close_all()
    try:
        with open("log/%s.log" % channel, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def written(channel):
    """What a log channel holds so far, read while the log stays open."""
    try:
        with open("log/%s.log" % channel, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def make_dc():
    stock = SimpleNamespace(hq=S.DictArrayRing(F.keys_stock_hq, F.dtype, 10),
                            k_day=S.DictArrayRing(F.keys_K, F.dtype, 200), info=None)
    option = SimpleNamespace(hq=S.DictArrayRing(F.keys_option_hq, F.dtype, 10),
                             info=S.DataArray(F.keys_option_info, F.Option_info_types))
    future = SimpleNamespace(hq=S.DictArrayRing(F.keys_stock_hq, F.dtype, 10))
    option.info.append({"code": OPT, "name": OPT, "call_or_put": "call"})  # its order lines need it
    return SimpleNamespace(stock=stock, option=option, future=future)


ENV = {M.stock: {}, M.future: {}, M.option: {"underlying": UNDERLYING}}


@pytest.fixture
def gateway(service, trader):
    """The live gateway, its engine not started: commands wait in its queue."""
    gw = Gateway.GateWay(trader)
    service.gateways.append(gw)
    return gw


def commands(gw):
    """(operation name, request) of every command queued on the gateway: its queries, then
    the others."""
    out = []
    for engine in (gw.evt_query, gw.evt_gateway):
        while engine._queue.qsize():
            op, req = engine._queue.get(block=False).data[:2]
            out.append((op.__name__, req))
    return out


@pytest.fixture
def live(run, clock, trader, gateway):
    dc = make_dc()
    capital = CapitalManager(1000000, CapitalPolicy.null_allocated)
    return LB.LiveBroker(dict(ENV), dc, capital, trader, gateway)


# --- shape ---------------------------------------------------------------------------------

def test_classes_and_units(live):
    assert list(LB.LiveBroker._conf.items()) == [(M.stock, LB.TradeStock), (M.future, LB.TradeFuture),
                                                  (M.option, LB.TradeOption)]
    assert [c.__name__ for c in LB.TradeStock.__mro__[:3]] == ["TradeStock", "TradeUnitPub", "TradeUnit"]
    assert (LB.TradeUnitPub.market, LB.TradeUnitPub.config) == (M.stock, None)
    assert [(type(u), u.market) for u in live.c.values()] == [
        (LB.TradeStock, M.stock), (LB.TradeFuture, M.future), (LB.TradeOption, M.option)]
    assert live.is_settlemented is False


# --- requests, trade types and log lines ------------------------------------------------------

# unit, operation, trade type, direction, log word, price as logged
OPERATIONS = [
    (M.stock, "buy_one", TRADE_TYPE.open, DIR.buy, "buy", "0.123"),
    (M.stock, "sell_one", TRADE_TYPE.close, DIR.sell, "sell", "0.123"),
    (M.option, "open_buy", TRADE_TYPE.open, DIR.buy, "buy", "0.1235"),
    (M.option, "open_sell", TRADE_TYPE.open, DIR.sell, "sell", "0.1235"),
    (M.option, "close_buy", TRADE_TYPE.close, DIR.sell, "sell", "0.1235"),
    (M.option, "close_sell", TRADE_TYPE.close, DIR.buy, "sell", "0.1235"),
]


@pytest.mark.parametrize("market,operation,trade_type,dir,word,logged", OPERATIONS)
def test_order_operations(live, gateway, market, operation, trade_type, dir, word, logged):
    unit = live.c[market]
    code = CODE if market is M.stock else OPT
    assert getattr(unit, operation)(code, 3, 0.1235) is None
    (req,) = [r for name, r in commands(gateway) if name == "send_order"]
    assert (req.gateway_name, req.code, req.trade_type, req.order_type, req.dir, req.price, req.number) == (
        market, code, trade_type, ORDER_TYPE.LIMIT, dir, 0.1235, 3)
    assert (req.name, req.date, req.time, req.order_no) == ("___", int(TODAY), int(NOW), "")
    assert len(req.local_no) == 13 and req.local_no.isdigit()
    (order,) = unit.orders.orders_sending
    assert (order.local_no, order.status, order.trade_type, order.dir) == (req.local_no, OS.PENDING, trade_type, dir)
    assert lines(define.LOG_TRADE) == [
        "action[%s] code[%s] number[3] price[%s] localID[%s]" % (word, code, logged, req.local_no)]


@pytest.mark.parametrize("market,operation", [(m, op) for m, op, *_ in OPERATIONS] + [(M.future, "open_buy")])
def test_an_order_quantity_that_is_no_whole_number_above_0_is_refused_at_the_call(live, gateway, market, operation):
    unit = live.c[market]
    code = {M.stock: CODE, M.option: OPT, M.future: "rb1905"}[market]
    for quantity, error in [(-100, ValueError), (0, ValueError), (2.5, TypeError), ("100", TypeError),
                            (None, TypeError), (True, TypeError)]:
        with pytest.raises(error, match="order of %s: .* %s$" % (code, re.escape(repr(quantity)))):
            getattr(unit, operation)(code, quantity, 0.1235)
    assert (commands(gateway), unit.orders.orders_sending, unit.orders.orders) == ([], [], {})
    assert lines(define.LOG_TRADE) == [] and not os.path.exists("rec/%s_order.rec" % market.value)
    getattr(unit, operation)(code, np.int64(3), 0.1235)  # recorded and sent (futures: refused at once)
    assert " code[%s] number[3] " % code in lines(define.LOG_TRADE)[-1]


def test_option_last_price_is_the_stored_decimal(live, gateway):
    """A price kept in a float32 column is the decimal stored, in the answer and the order log."""
    unit = live.c[M.option]
    unit.dc.option.hq.append({"code": OPT, "close": 0.1235})
    price = unit.get_last_price(OPT)
    assert price == 0.1235
    unit.open_buy(OPT, 3, price)
    (req,) = [r for name, r in commands(gateway) if name == "send_order"]
    assert req.price == 0.1235
    assert lines(define.LOG_TRADE) == ["action[buy] code[%s] number[3] price[0.1235] localID[%s]" % (OPT, req.local_no)]


def test_buy_one_defaults_to_a_limit_order_at_price_0(live, gateway):
    live.c[M.stock].buy_one(CODE, 100)
    ((name, req),) = commands(gateway)
    assert (name, req.price, req.order_type, req.number) == ("send_order", 0, ORDER_TYPE.LIMIT, 100)
    assert lines(define.LOG_TRADE)[0].startswith("action[buy] code[SH.600000] number[100] price[0.000] ")


def test_a_failing_base_builder_sends_and_logs_nothing(live, gateway, monkeypatch):
    unit = live.c[M.option]
    with pytest.raises(TypeError):
        unit.open_buy(OPT, 1)  # the option operations have no price default
    monkeypatch.setattr(unit.orders, "send_order", None)  # the book cannot record
    with pytest.raises(TypeError):
        unit.close_sell(OPT, 1, 0.1)
    assert commands(gateway) == [] and lines(define.LOG_TRADE) == []


def test_startup_queries_orders_then_fills(live, gateway, run):
    unit = live.c[M.option]
    unit.startup(20240105, 20240105)
    assert [(name, type(r).__name__, r.gateway_name) for name, r in commands(gateway)] == [
        ("query_orders", "stOrdersRequest", M.option), ("query_trans", "stTransRequest", M.option)]
    unit.query_position()
    assert [(name, r.gateway_name) for name, r in commands(gateway)] == [("query_positions", M.option)]


# --- local numbers ----------------------------------------------------------------------------

def test_local_numbers_are_shared_with_the_backtest(in_tmp):
    from conftest import run_python
    p = run_python("""
from types import SimpleNamespace
from frame import LiveBroker as LB, ReplayBroker as RB
from frame.Capital import CapitalManager, CapitalPolicy
from frame.Object import stSendOrder
clock = [1797000000.1234]
LB.time = SimpleNamespace(time=lambda: clock[0], strftime=lambda f: "1")
RB.time = SimpleNamespace(time=lambda: 1000000.0)
unit = SimpleNamespace(market=None, orders=SimpleNamespace(send_order=lambda req: None, save_record=lambda: None))
send = LB.TradeUnitPub._send_order
n = [send(unit, 0, 0, "c", 1, 1.0, 0).local_no for _ in range(3)]
clock[0] -= 5                           # the clock goes back
n.append(send(unit, 0, 0, "c", 1, 1.0, 0).local_no)
tr = RB.ReplayBroker({}, None, CapitalManager(1, CapitalPolicy.null_allocated), None, None)
n.append(tr.get_local_no_seq())         # the backtest's number continues the sequence
clock[0] += 10
n.append(send(unit, 0, 0, "c", 1, 1.0, 0).local_no)
print(" ".join(n))
""", cwd=in_tmp)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["1797000000123", "1797000000124", "1797000000125", "1797000000126",
                                "1797000000127", "1797000005123"]


# --- result routing ---------------------------------------------------------------------------

def test_results_are_routed_by_market(live, trader, run):
    stock, option = live.c[M.stock], live.c[M.option]
    option.positions.add_position(20240104, OPT, 0.1, 2, margin=2000.0, dir=DIR.sell)
    pos = stPos(code=CODE, name="浦发银行", price=10.0, number=300, dir=DIR.buy, margin=3000.0,
                datetime_open=20240105)
    trader.manual_run(Event(define.EVENT_POSITION, stPositions(datas=[pos], gateway_name=M.stock)))
    assert list(stock.positions.pos_buy) == [CODE] and stock.positions.pos_buy[CODE].number == 300
    assert list(option.positions.pos_sel) == [OPT]  # untouched

    order = stOrder(code=OPT, date=20240105, order_no="X1", local_no="L1", dir=DIR.buy, price=0.1, number=1)
    trader.manual_run(Event(define.EVENT_ORDER, stOrders(datas=[order], gateway_name=M.option)))
    assert "X1" in option.orders.orders and "X1" not in stock.orders.orders
    trader.manual_run(Event(define.EVENT_ORDER_STATUS,
                            stOrderStatus(gateway_name=M.option, order_no="X1", status=OS.CANCELED)))
    assert option.orders.orders["X1"].status is OS.CANCELED

    with pytest.raises(KeyError):
        live.on_update_order(Event(define.EVENT_ORDER, stOrders(datas=[order], gateway_name="nowhere")))


def test_fill_ownership_decides_what_a_unit_books(live, trader, run):
    """Streamed fills all reach the stock unit: its own are booked once, others refused."""
    stock = live.c[M.stock]
    stock.orders.update_one(stOrder(code=CODE, date=20240105, order_no="S1", local_no="L1", dir=DIR.buy,
                                    price=10.0, number=100))
    mine = stTran(market=M.stock, code=CODE, date=20240105, dir=DIR.buy, trade_type=TRADE_TYPE.open,
                  price=10.0, number_traded=100, order_no="S1", tran_no="T1", turnover=1000.0)
    option_fill = stTran(market=M.stock, code=OPT, date=20240105, dir=DIR.buy, trade_type=TRADE_TYPE.open,
                         price=0.1, number_traded=1, order_no="O1", tran_no="T2")
    for _ in range(2):
        trader.manual_run(Event(define.EVENT_TRANSACTION,
                                stTrans(datas=[mine, option_fill], gateway_name=M.stock)))
    assert stock.get_pos_number(CODE, DIR.buy) == 100
    assert stock.get_pos_codes() == [CODE] and live.c[M.option].get_pos_codes() == []


def test_streamed_fills_go_to_the_unit_that_holds_their_order(live, trader, run):
    """The streams carry no market: a fill of an option order reaches the option unit."""
    stock, option = live.c[M.stock], live.c[M.option]
    stock.orders.update_one(stOrder(code=CODE, date=20240105, order_no="S1", local_no="L1", dir=DIR.buy,
                                    price=10.0, number=100))
    option.orders.update_one(stOrder(code=OPT, date=20240105, order_no="O1", local_no="L2", dir=DIR.buy,
                                     price=0.1, number=2))
    fills = [stTran(market=M.stock, code=code, date=20240105, dir=DIR.buy, trade_type=TRADE_TYPE.open,
                    price=price, number_traded=n, order_no=no, tran_no="T1", turnover=price * n)
             for code, price, n, no in [(OPT, 0.1, 2, "O1"), (CODE, 10.0, 100, "S1")]]
    trader.manual_run(Event(define.EVENT_TRANSACTION, stTrans(datas=fills, gateway_name=M.stock)))
    assert stock.get_pos_codes() == [CODE] and option.get_pos_codes() == [OPT]
    # a live fill is known by its day, order number and serial
    assert list(option.trans.trans) == [("20240105", "O1", "T1")] and list(stock.trans.trans) == [("20240105", "S1", "T1")]


# --- the futures unit -------------------------------------------------------------------------

def test_futures_orders_are_refused_at_once(live, gateway, run):
    unit = live.c[M.future]
    req = unit.open_buy("rb1905", 2, 3500)
    assert req.gateway_name is M.future and req.trade_type is TRADE_TYPE.open
    assert unit.orders.orders_sending == [] and unit.orders.orders_pending == {}
    assert commands(gateway) == []
    assert lines(define.LOG_TRADE)[-1] == (
        "action[reject] code[rb1905] number[2] price[3500.000] localID[%s] error[no_futures_service]"
        % req.local_no)


# --- the option unit --------------------------------------------------------------------------

def bars(dc, closes):
    for i, c in enumerate(closes):
        dc.stock.k_day.append({"code": UNDERLYING, "date": 20230101 + i, "close": c})


def test_option_unit_needs_its_underlying(run, clock, trader, gateway):
    with pytest.raises(AssertionError) as err:
        LB.LiveBroker({M.option: {}}, make_dc(), CapitalManager(1, CapitalPolicy.null_allocated), trader,
                      gateway)
    assert str(err.value) == ""


CLOSES = [2.5 + 0.01 * ((i * 7) % 13) for i in range(80)]


@pytest.mark.parametrize("count,steps,expect_from,period_after", [
    (80, [("get", 61)], 61, 61),                   # a new unit: the last 61 closes
    (80, [("get", 20)], 20, 20),                   # a new unit asked for 20 keeps 20
    (80, [("get", 20), ("day", None)], 20, 20),    # ... and day begin uses 20 too
    (80, [("day", None), ("get", 20)], 61, 61),    # after a day begin: the stored value
    (40, [("get", 61)], 40, 61),                   # fewer bars: all of them
])
def test_underlying_volatility(live, count, steps, expect_from, period_after):
    unit = live.c[M.option]
    assert (unit.volatility_calc_period, unit.underlying_volatility) == (61, None)
    bars(unit.dc, CLOSES[:count])
    for what, arg in steps:
        value = unit.get_underlying_volatility(arg) if what == "get" else unit.day_begin(20240105)
    stored = list(unit.dc.stock.k_day[UNDERLYING]["close"])  # as the series keeps them
    assert unit.underlying_volatility == Calc.calc_volatility(stored[-expect_from:])
    assert unit.volatility_calc_period == period_after
    if steps[-1][0] == "get":
        assert value == unit.underlying_volatility


def test_option_prices_and_missing_series(live):
    unit = live.c[M.option]
    with pytest.raises(KeyError, match="no day bars of the underlying %s in dc.stock.k_day" % UNDERLYING):
        unit.get_underlying_volatility(20)
    assert unit.volatility_calc_period == 20 and unit.underlying_volatility is None
    with pytest.raises(KeyError):
        unit.get_last_price(OPT)
    with pytest.raises(KeyError):
        unit.get_underlying_price()
    unit.dc.option.hq.append({"code": OPT, "close": 0.1})
    unit.dc.option.hq.append({"code": OPT, "close": 0.12})
    unit.dc.stock.hq.append({"code": UNDERLYING, "close": 2.61})
    assert unit.get_last_price(OPT) == pytest.approx(0.12)
    assert unit.get_underlying_price() == {UNDERLYING: pytest.approx(2.61)}
    assert unit.get_code_data(OPT) is None
    bars(unit.dc, [2.5, 2.6])
    assert unit.get_underlying_volatility() != unit.get_underlying_volatility()  # too few closes: NaN


# --- the day settlement -------------------------------------------------------------------------

class Recording(LB.LiveBroker):
    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []
        for market, unit in self.c.items():
            unit.on_timer = (lambda m: lambda: self.calls.append(("on_timer", m)))(market)

    def on_day(self, event=None):
        self.calls.append(("on_day",))


def recording(trader, gateway):
    return Recording({M.stock: {}, M.future: {}}, make_dc(), CapitalManager(1, CapitalPolicy.null_allocated),
                     trader, gateway)


def tick(tr, time, date=20240105):
    tr.on_tick_event(Event(define.EVENT_TICK + "on_tick",
                           {"market": M.stock, "type": "hq", "datas": [{"code": CODE, "date": date, "time": time}]}))


@pytest.mark.parametrize("tick_time,wall,settles", [
    (None, "160000", False),          # no tick yet
    (145500000, "160000", False),     # exactly 14:55:00.000
    (145500001, "151459", False),     # the wall clock before 15:15:00
    (145500001, "151500", True),
    (150000000, "235959", True),
    (93000000, "151500", False),
])
def test_settlement_needs_a_late_tick_and_a_late_wall_clock(run, clock, trader, gateway, tick_time, wall, settles):
    tr = recording(trader, gateway)
    if tick_time is not None:
        tick(tr, tick_time)
    clock.hhmmss = wall
    trader.manual_run(Event(define.EVENT_TIMER, {}))  # the base's timer handler calls on_timer
    expect = [("on_timer", M.stock), ("on_timer", M.future)] + ([("on_day",)] if settles else [])
    assert tr.calls == expect and tr.is_settlemented is settles


def test_settlement_runs_once_per_run(run, clock, trader, gateway):
    tr = recording(trader, gateway)
    tick(tr, 145500001)
    clock.hhmmss = "151459"
    tr.on_timer()
    clock.hhmmss = "151500"
    tr.on_timer()
    tick(tr, 145900000, date=20240108)  # a later day of the same run
    tr.on_timer()
    assert [c for c in tr.calls if c[0] == "on_day"] == [("on_day",)]
    assert len(tr.calls) == 7


def test_settlement_archives_the_day(live, clock, run, gateway, monkeypatch, capfd):
    """The unit holding orders asks the service for them first; a service that does not answer
    within SETTLE_WAIT: the archive is written as the book holds it, and stderr says so."""
    unit = live.c[M.stock]
    bars(unit.dc, CLOSES)  # the option unit's day begin reads the underlying's day bars
    tick(live, 145600000)
    unit.orders.update_all(stOrders(datas=[stOrder(code=CODE, date=20240105, order_no="S1", local_no="L1",
                                                   dir=DIR.buy, price=10.0, number=100)]))
    assert os.path.exists("rec/stock_order.rec")
    clock.hhmmss = "151600"
    live.on_timer()
    assert [name for name, _ in commands(gateway)] == ["query_orders"]  # the stock unit's only
    assert os.path.exists("rec/stock_order.rec") and not live.is_settlemented
    live.on_timer()
    assert not live.is_settlemented and commands(gateway) == []  # asked once
    monkeypatch.setattr(LB, "SETTLE_WAIT", 0.0)
    live.on_timer()
    assert os.path.exists("rec/stock_order_20240105.rec") and not os.path.exists("rec/stock_order.rec")
    assert unit.orders.orders == {} and live.is_settlemented
    assert capfd.readouterr().err == (
        "settlement of 20240105: the trading service did not answer the stock unit's order query within 0 s; "
        "the archive holds the book's states\n")


# --- end to end against the trading service --------------------------------------------------------

def header(ret=0):
    return pb.RspHeader(ret_type=ret)


def test_live_order_round_trip(run, service, trader, monkeypatch):
    """Strategy call -> unit -> order book -> gateway thread -> service -> reply event ->
    order book saved under its order number; then a streamed fill, a failed cancel."""
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(), sOrderId="ORD-7")
    service.replies["getOrders"] = pb.RspOrders(rspHeader=header())
    service.replies["getTrans"] = pb.RspTrans(rspHeader=header())
    service.replies["cancelOrder"] = grpc.StatusCode.UNAVAILABLE
    gw = Gateway.GateWay(trader)
    service.gateways.append(gw)
    tr = LB.LiveBroker({M.stock: {}, M.option: {"underlying": UNDERLYING}}, make_dc(),
                       CapitalManager(1000000, CapitalPolicy.null_allocated), trader, gw)
    trader.start()
    gw.startup()
    try:
        for unit in tr.c.values():
            unit.startup(20240105, 20240105)
        stock = tr.c[M.stock]

        def strategy(event):  # the strategy trades on the engine's thread
            stock.buy_one(CODE, 300, 10.51)
        trader.register("go", strategy)
        trader.put(Event("go", None))

        def saved():
            with open("rec/stock_order.rec", encoding="utf-8") as f:
                return "\tORD-7\t" in f.read()
        wait_for(lambda: "ORD-7" in stock.orders.orders and saved())  # the file had the sent order before
        (sent,) = service.requests("sendOrder")
        assert (sent.sCode, sent.bsFlat, sent.iOrderPrice, sent.lOrderQty) == (CODE, 0, 105100, 300)
        order = stock.orders.orders["ORD-7"]
        assert order.status is OS.PENDING and stock.orders.orders_sending == []
        with open("rec/stock_order.rec", encoding="utf-8") as f:
            (line,) = f.read().splitlines()
        fields = line.split("\t")
        assert fields[2] == CODE and fields[11] == "ORD-7" and fields[12] == order.local_no
        assert fields[13] == str(OS.PENDING.value)

        # the fill arrives on the stream and is booked by the stock unit, once
        item = pb.TransItem(sStkCode=CODE, sMatchedTime="101501", bsFlat=0, fMatchedPrice=10.5, lMatchedQty=300,
                            sOrderId="ORD-7", sMatchedSn="F1", fMatchedAmt=3150.0, fTotalCommission=5.0,
                            sStkName="浦发银行")
        service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[item]),
                     pb.RspTrans(rspHeader=header(), transItem=[item]))
        wait_for(lambda: stock.get_pos_number(CODE, DIR.buy) == 300)

        # a cancel that never reaches the service leaves the order as it was
        trader.register("cancel", lambda event: stock.cancel_order_by_no(order.local_no))
        trader.put(Event("cancel", None))
        wait_for(lambda: len(service.requests("cancelOrder")) == 1)
        (cancel,) = service.requests("cancelOrder")
        assert cancel.sOrderId == "ORD-7"
        wait_for(lambda: order.status is OS.PENDING)
    finally:
        gw.stop()
        trader.stop()
    assert stock.get_pos_number(CODE, DIR.buy) == 300  # the repeated fill number was not booked again


# --- cancels (the trader base) ------------------------------------------------------------------

def test_cancel_carries_the_orders_current_status(live, gateway):
    unit = live.c[M.stock]
    unit.buy_one(CODE, 100, 10.0)
    unit.buy_one(CODE, 200, 10.0)
    first, second = unit.orders.orders_sending
    unit.orders.update_all(stOrders(datas=[stOrder(code=CODE, date=20240105, order_no="N1", dir=DIR.buy,
                                                   price=10.0, number=100, number_traded=40,
                                                   local_no=first.local_no, status=OS.TRADED_PART)]))
    commands(gateway)
    assert unit.cancel_order_by_no(second.local_no) is False  # not numbered by the service yet
    assert unit.cancel_order(CODE, DIR.buy) is True
    ((name, req),) = commands(gateway)
    assert (name, type(req).__name__, req.order_no, req.gateway_name, req.status) == (
        "cancel_order", "stCancelOrder", "N1", M.stock, OS.TRADED_PART)
    assert unit.orders.orders["N1"].status is OS.CANCEL_REQ
    # the gateway's answer when the cancel never reached the service
    live.on_update_order_status(Event(define.EVENT_ORDER_STATUS,
                                      stOrderStatus(gateway_name=M.stock, order_no="N1", status=req.status)))
    assert unit.orders.orders["N1"].status is OS.TRADED_PART


# --- fills and orders of unknown outcome against the trading service ------------------------------

@pytest.fixture
def live_stock(run, service, trader):
    """A started live trader with one stock unit on the test service (orders and fills streamed)."""
    service.replies["getOrders"] = pb.RspOrders(rspHeader=header())
    service.replies["getTrans"] = pb.RspTrans(rspHeader=header())
    gw = Gateway.GateWay(trader)
    service.gateways.append(gw)
    tr = LB.LiveBroker({M.stock: {}}, make_dc(), CapitalManager(1000000, CapitalPolicy.null_allocated), trader, gw)
    trader.start()
    gw.startup()
    unit = tr.c[M.stock]
    try:
        unit.startup(20240105, 20240105)
        wait_for(lambda: service.opened["getOrder_stream"] and service.opened["getTrans_stream"])
        yield unit
    finally:
        gw.stop()
        trader.stop()


def fill(sn, time_text, qty, order="ORD-1"):
    return pb.TransItem(sStkCode=CODE, sMatchedTime=time_text, bsFlat=0, fMatchedPrice=10.5, lMatchedQty=qty,
                        sOrderId=order, sMatchedSn=sn, fMatchedAmt=10.5 * qty, fTotalCommission=5.0,
                        sStkName="浦发银行")


def test_every_fill_of_a_reply_is_booked_and_saved(live_stock, service, trader):
    """The service gives fill times as text, in any form; each fill is booked and written."""
    stock = live_stock
    stock.orders.update_one(stOrder(code=CODE, date=20240105, order_no="ORD-1", local_no="L1", dir=DIR.buy,
                                    price=10.5, number=600))
    service.push("getTrans_stream", pb.RspTrans(rspHeader=header(), transItem=[
        fill("F1", "101501", 100), fill("F2", "10:15:02", 200), fill("F3", "2024-01-05 10:15:03", 300)]))
    # the reply's last fill is logged after its booking; the log is read without closing it
    # meanwhile (a write after close_all opens it again in mode "w", which empties it)
    wait_for(lambda: stock.get_pos_number(CODE, DIR.buy) == 600 and len(written("stock_" + define.LOG_TRANSECTION)) == 3)
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        journal = [line.split() for line in f.read().splitlines()]
    assert [(j[1], j[8], j[12]) for j in journal] == [
        ("101501", "100", "F1"), ("10:15:02", "200", "F2"), ("2024-01-05\\u002010:15:03", "300", "F3")]
    logged = lines("stock_" + define.LOG_TRANSECTION)
    assert [line.split("\t")[:2] for line in logged] == [
        [str(date.today().strftime("%Y%m%d")), t] for t in ("101501", "10:15:02", "2024-01-05 10:15:03")]
    # the journal reads back field for field: a fill delivered again after a restart is known
    from frame.TraderUnit import Transactions
    again = Transactions(M.stock, stock.orders, stock.positions)
    again.live = True
    again.load_record()
    day = date.today().strftime("%Y%m%d")
    assert list(again.trans) == [(day, "ORD-1", "F1"), (day, "ORD-1", "F2"), (day, "ORD-1", "F3")]


def test_a_fill_that_cannot_be_booked_does_not_stop_the_others(live, run):
    stock = live.c[M.stock]
    stock.orders.update_one(stOrder(code=CODE, date=20240105, order_no="ORD-1", local_no="L1", dir=DIR.buy,
                                    price=10.5, number=300))

    def tran(sn, number):
        return stTran(market=M.stock, code=CODE, date=20240105, tran_time="101501", dir=DIR.buy,
                      trade_type=TRADE_TYPE.open, price=10.5, number_traded=number, order_no="ORD-1", tran_no=sn,
                      turnover=1050.0)
    stock.trans.update_all(stTrans(datas=[tran("F1", None), tran("F2", 100)], gateway_name=M.stock))
    assert stock.get_pos_number(CODE, DIR.buy) == 100
    with open("rec/stock_tran.rec", encoding="utf-8") as f:
        assert [line.split("\t")[12] for line in f.read().splitlines()] == ["F2"]
    (error,) = [line for line in lines(define.LOG_TRADE) if line.startswith("error[")]
    assert error.startswith("error[tran_not_booked] code[SH.600000] order_no[ORD-1] tran_no[F1] reason[TypeError: ")


def test_orders_of_unknown_outcome_stay_pending_until_the_service_shows_them(live_stock, service, trader,
                                                                            monkeypatch):
    """A refused order leaves the book; orders whose reply missed the deadline stay open without a
    service id and are matched to the service's orders by code, side, price and quantity, oldest
    sent first."""
    import threading
    stock = live_stock
    monkeypatch.setattr(Gateway, "RPC_TIMEOUT", 0.3)
    service.replies["sendOrder"] = pb.RspSentOrder(rspHeader=header(5))

    def send(number):
        trader.put(Event("go", number))
    trader.register("go", lambda event: stock.buy_one(CODE, event.data, 10.51))
    send(100)
    wait_for(lambda: service.requests("sendOrder") and not stock.orders.orders_sending)
    assert "error[order_failure] code[SH.600000] number[100] price[10.51]" in lines(define.LOG_TRADE)

    gate = service.gates["sendOrder"] = threading.Event()  # taken, answered too late
    for number in (300, 300, 200):
        send(number)
    wait_for(lambda: len(stock.orders.orders_unknown) == 3)
    first, second, third = stock.orders.orders_sending
    assert stock.orders.orders_unknown == [first, second, third]
    assert [(o.number, o.status, o.order_no) for o in stock.orders.orders_sending] == [
        (300, OS.PENDING, ""), (300, OS.PENDING, ""), (200, OS.PENDING, "")]
    assert stock.orders.get_pending_order(CODE, DIR.buy) is first
    assert sum("outcome unknown" in line for line in lines(define.LOG_GATEWAY)) == 3
    gate.set()

    def item(no, qty, status=OS.PENDING, price=10.51, flag=0):
        return pb.OrderItem(sStkCode=CODE, lOrderTime=101500, lOrderQty=qty, lMatchedQty=0, bsFlat=flag,
                            fOrderPrice=price, fMatchedPrice=0, lWithdrawnQty=0, sOrderId=no,
                            statusInfo=status.value, sStkName="浦发银行")
    service.push("getOrder_stream", pb.RspOrders(rspHeader=header(), orderItem=[
        item("X-1", 300, price=10.52), item("X-2", 300, flag=1), item("X-3", 100),  # no send of these
        item("ORD-8", 300), item("ORD-9", 300, OS.TRADED)]))
    wait_for(lambda: "ORD-9" in stock.orders.orders)
    assert stock.orders.orders["ORD-8"].local_no == first.local_no
    assert stock.orders.orders["ORD-9"].local_no == second.local_no
    assert stock.orders.orders["ORD-9"].status is OS.TRADED
    assert not {"X-1", "X-2", "X-3"} & set(stock.orders.orders)
    assert stock.orders.orders_unknown == [third] and stock.orders.orders_sending == [third]
    assert stock.orders.get_order_by_local_id(first.local_no) is stock.orders.orders["ORD-8"]
    def filed():
        with open("rec/stock_order.rec", encoding="utf-8") as f:
            return [line.split("\t")[11:13] for line in f.read().splitlines()]
    # the file is saved once the whole update is applied, on the trader's thread
    wait_for(lambda: filed() == [["ORD-8", first.local_no], ["ORD-9", second.local_no], ["____", third.local_no]])


# --- record files ------------------------------------------------------------------------------

def test_live_saves_are_in_the_files_when_they_return(live):
    unit = live.c[M.stock]
    assert not unit.orders.defer_saves and not unit.positions.defer_saves
    for i in range(3):
        unit.positions.add_position(20190102, "SZ.%06d" % i, 10.0, 100, dir=DIR.buy, name="x")
        with open(unit.positions.file_path, encoding="utf-8") as f:
            assert f.read().count("\n") == i + 1
        unit.orders.update_one(stOrder(date=20190102, code="SZ.%06d" % i, dir=DIR.buy, price=10.0, number=100,
                                       order_no="N%d" % i, local_no="L%d" % i))
        unit.orders.save_record()
        with open(unit.orders.file_path, encoding="utf-8") as f:
            assert f.read().count("\n") == i + 1

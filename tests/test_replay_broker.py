"""frame.ReplayBroker: fill moments, matching, fill booking, dividends, cancels, the
option unit, local numbers, and one whole backtest through ReplayHub."""
import math
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from conftest import log_lines

from common import define, log
from common.define import DATA_TYPE as DT, DIR, MARKET as M, ORDER_STATUS as OS, PERIOD
from frame import Calc
from frame import FieldLayouts as F
from frame import ReplayBroker as RB
from frame import SeriesShelf as S
from frame import TraderUnit
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event, EventEngine
from frame.ReplayHub import ReplayHub

DAY, TIME = 20190102, 93000000
CODE, OTHER = "SH.600000", "SZ.000001"


@pytest.fixture
def run(logs, monkeypatch):
    """A scratch working directory with rec/ and log/ (channels beside main.py)."""
    (logs / "log").mkdir()
    monkeypatch.setattr(log.class_log, "enable", False)
    return logs


def make_dc(div=False):
    stock = SimpleNamespace(hq=S.DictArrayRing(F.keys_stock_hq, F.dtype, 10),
                            k_day=S.DictArrayRing(F.keys_K, F.dtype, 200),
                            div=S.DictArray(F.keys_div, F.dtype) if div else None, info=None)
    option = SimpleNamespace(hq=S.DictArrayRing(F.keys_option_hq, F.dtype, 10),
                             info=S.DataArray(F.keys_option_info, F.Option_info_types))
    future = SimpleNamespace(hq=S.DictArrayRing(F.keys_stock_hq, F.dtype, 10))
    return SimpleNamespace(stock=stock, option=option, future=future)


class Strategy:
    """Records what it sees; `act(unit, data)` runs on every record."""

    def __init__(self, trader, act=None):
        self.trader, self.act, self.seen, self.finished = trader, act, [], []

    def on_tick(self, market, type, data):
        self.seen.append((data.get("code"), len(self.trader.c[market].orders.orders_sending)))
        if self.act:
            self.act(self.trader.c[market], data)

    def on_timer(self, **kwargs):
        pass

    def on_finish(self, datetime):
        self.finished.append((datetime, sum(len(u.orders.orders_sending) for u in self.trader.c.values())))


def broker(dc=None, markets=(M.stock,), cash=1000000, brokered=False, env=None):
    env = env if env is not None else {m: {} for m in markets}
    if brokered:
        env["deal_brokered"] = True
    capital = CapitalManager(cash, CapitalPolicy.null_allocated)
    tr = RB.ReplayBroker(env, dc or make_dc(), capital, None, None)
    tr.tick_date, tr.tick_time = DAY, TIME
    tr.attach(Strategy(tr))
    return tr


def sending(tr, market=M.stock):
    return tr.c[market].orders.orders_sending


def rec(code=CODE, close=10.0, date=DAY, time=TIME, **extra):
    return dict(code=code, date=date, time=time, close=close, **extra)


# --- the module's shape ------------------------------------------------------------

def test_classes_and_units(run):
    assert [c.__name__ for c in RB.TradeStock.__mro__[:3]] == ["TradeStock", "TradeUnitBkt", "TradeUnit"]
    assert RB.ReplayBroker.__doc__ == "回测系统交易对象" and RB.TradeUnitBkt.__doc__ == "回测交易单元基类"
    assert list(RB.ReplayBroker._conf) == [M.stock, M.future, M.option]
    tr = broker(markets=(M.stock, M.future))
    assert type(tr.c[M.stock]) is RB.TradeStock and type(tr.c[M.future]) is RB.TradeFuture
    assert tr.last_tick_date == 0
    fut = tr.c[M.future]
    req = fut.open_buy("rb1905", 2, 3500.0)
    assert fut.get_code_info("rb1905") is None and req.name == "rb1905"
    assert (req.date, req.time, req.order_type) == (DAY, TIME, define.ORDER_TYPE.LIMIT)
    assert len(req.local_no) == len(req.order_no) == 13 and int(req.order_no) > int(req.local_no)


def test_construction_removes_only_the_previous_runs_record_files(run):
    (run / "rec" / "sub").mkdir(parents=True)
    for name in ("a.rec", "a.txt", "sub/b.rec"):
        (run / "rec" / name).write_text("x")
    broker()
    assert not (run / "rec" / "a.rec").exists()
    assert (run / "rec" / "a.txt").exists() and (run / "rec" / "sub" / "b.rec").exists()


def test_construction_without_rec_folder(run):
    broker()
    assert not (run / "rec").exists()


# --- fill moments: two modes x four moments ----------------------------------------------

@pytest.mark.parametrize("moment,brokered,stock_left,future_left,strategy_saw", [
    ("tick", False, 0, 1, 1),    # filled after the strategy saw the record, stock only
    ("tick", True, 0, 1, 0),     # matched before the strategy saw it
    ("after", False, 0, 1, None),
    ("after", True, 1, 1, None),
    ("timer", False, 0, 0, None),
    ("timer", True, 1, 1, None),
    ("day_end", False, 0, 0, None),
    ("day_end", True, 1, 1, None),
])
def test_fill_moments(run, moment, brokered, stock_left, future_left, strategy_saw):
    tr = broker(markets=(M.stock, M.future), brokered=brokered)
    tr.c[M.stock].buy_one(CODE, 100, 10.0)
    tr.c[M.future].open_buy("rb1905", 1, 3500.0)
    record = rec(close=10.0)
    if moment == "tick":
        tr.on_tick(M.stock, DT.hq, record)
        assert tr.policy.seen == [(CODE, strategy_saw)]
    elif moment == "after":
        tr.on_tick_after(M.stock, DT.hq, record)
    elif moment == "timer":
        tr.on_timer()
    else:
        tr.day_end(DAY)
        assert tr.policy.finished == [(DAY, 2)]  # the base's day end runs before any fill
    assert (len(sending(tr)), len(sending(tr, M.future))) == (stock_left, future_left)


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_per_record_hooks_can_be_replaced(run, where):
    """An event's records reach on_tick, on_tick_after and simulate_force_trade as a
    subclass or an instance attribute defines them."""
    calls = []
    hooks = {name: (lambda name: lambda *a: calls.append((name, a[-1] if name != "simulate_force_trade" else a[0])))(name)
             for name in ("on_tick", "on_tick_after", "simulate_force_trade")}
    event = Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.hq, "datas": [rec()]})
    for replaced in hooks:
        calls.clear()
        if where == "subclass":
            cls = type("Broker", (RB.ReplayBroker,), {replaced: lambda self, *a, _h=hooks[replaced]: _h(*a)})
            tr = cls({M.stock: {}}, make_dc(), CapitalManager(1000000, CapitalPolicy.null_allocated), None, None)
            tr.tick_date, tr.tick_time = DAY, TIME
            tr.attach(Strategy(tr))
        else:
            tr = broker()
            setattr(tr, replaced, hooks[replaced])
        tr.c[M.stock].buy_one(CODE, 100, 10.0)
        tr.on_tick_event(event)
        expected = rec() if replaced != "simulate_force_trade" else M.stock
        assert calls == [(replaced, expected)]
        # the replaced hook stops the chain below it: the order is still sending
        assert len(sending(tr)) == 1


def test_new_date_begins_the_day_before_the_strategy_and_after_matching(run):
    tr = broker(brokered=True)
    tr.c[M.stock].buy_one(CODE, 100, 10.0)
    began = []
    tr.c[M.stock].day_begin = lambda date: began.append((date, len(sending(tr))))
    tr.on_tick(M.stock, DT.hq, rec(date=DAY + 1))
    assert began == [(DAY + 1, 0)] and tr.tick_date == DAY + 1
    tr.on_tick(M.stock, DT.hq, rec(date=DAY + 1))
    tr.on_tick(M.stock, DT.hq, {"code": CODE})  # no date: no day begins
    assert began == [(DAY + 1, 0)] and len(tr.policy.seen) == 3


# --- matching --------------------------------------------------------------------------

@pytest.mark.parametrize("type,dir,limit,fields,filled", [
    (DT.hq, DIR.buy, 10.0, dict(close=10.0), True),
    (DT.hq, DIR.buy, 9.99, dict(close=10.0), False),
    (DT.hq, DIR.sell, 10.0, dict(close=10.0), True),
    (DT.hq, DIR.sell, 10.01, dict(close=10.0), False),
    (DT.hhq, DIR.buy, 10.5, dict(trade_price=10.0, trade_type=52), True),
    (DT.tran, DIR.buy, 10.0, dict(trade_price=10.0, trade_type=52), False),
    (DT.tran, DIR.buy, 10.0, dict(trade_price=10.0, trade_type=66), True),
    (DT.tran, DIR.sell, 15.0, dict(trade_price=10.0, close=20.0), False),  # trade_price first
    (DT.tran, DIR.sell, 15.0, dict(close=20.0), True),
    (DT.k_day, DIR.buy, 10.0, dict(close=10.0), False),
    (DT.k_min, DIR.buy, 10.0, dict(), False),  # neither price field: nothing, no error
    (DT.hq, DIR.buy, 0.0, dict(close=10.0), False),
    (DT.hq, DIR.sell, 0.0, dict(close=10.0), True),  # booked at the last quote, 9.5
])
def test_crossing(run, type, dir, limit, fields, filled):
    tr = broker(brokered=True)
    unit = tr.c[M.stock]
    unit.positions.add_position(DAY, CODE, 9.0, 100, margin=900.0)
    unit.dc.stock.hq.append(rec(close=9.5))
    order_req = unit.buy_one(CODE, 100, limit) if dir == DIR.buy else unit.sell_one(CODE, 100, limit)
    record = dict(code=CODE, date=DAY, time=TIME + 5000, **fields)
    tr.deal_brokered(M.stock, type, record)
    assert len(sending(tr)) == (0 if filled else 1)
    if filled:
        order = unit.orders.orders[order_req.order_no]
        assert order.status == OS.TRADED
        assert order.price_traded == fields.get("trade_price", fields.get("close"))
        tran = list(unit.trans.trans.values())[-1]
        assert (tran.date, tran.tran_time, tran.price) == (DAY, TIME + 5000, limit or 9.5)


def test_matching_keeps_other_codes_and_fills_every_crossing_order_in_order(run):
    tr = broker(brokered=True)
    unit = tr.c[M.stock]
    first, other, second, high = (unit.buy_one(CODE, 100, 10.2), unit.buy_one(OTHER, 100, 20.0),
                                  unit.buy_one(CODE, 200, 10.1), unit.buy_one(CODE, 300, 9.0))
    tr.deal_brokered(M.stock, DT.hq, rec(close=10.0))
    assert [o.order_no for o in sending(tr)] == [other.order_no, high.order_no]
    booked = [(t.order_no, t.number_traded, t.price) for t in unit.trans.trans.values()]
    assert booked == [(first.order_no, 100, 10.2), (second.order_no, 200, 10.1)]
    assert unit.get_pos_number(CODE, DIR.buy) == 300


def test_force_trade_fills_everything_at_its_own_price_date_and_time(run):
    tr = broker()
    unit = tr.c[M.stock]
    unit.buy_one(CODE, 100, 10.0)
    tr.tick_date, tr.tick_time = DAY + 1, 100000000
    unit.buy_one(OTHER, 100, 0.5)
    tr.simulate_force_trade(M.stock)
    assert sending(tr) == []
    assert [(t.code, t.date, t.tran_time, t.price) for t in unit.trans.trans.values()] == [
        (CODE, DAY, TIME, 10.0), (OTHER, DAY + 1, 100000000, 0.5)]
    tr.simulate_force_trade(M.stock)  # nothing sending: nothing happens


# --- fill booking ----------------------------------------------------------------------

@pytest.mark.parametrize("market,code,price,number,open_name,close_name", [
    (M.stock, CODE, 10.0, 1000, "证券买入", "证券卖出"),
    (M.future, "rb1905", 3500.0, 2, "开仓", "平仓"),
])
def test_open_and_close_bookings(run, market, code, price, number, open_name, close_name):
    tr = broker(markets=(market,))
    unit, capital, config = tr.c[market], tr.capital, tr.c[market].config
    cash = capital.get_cash()
    _, margin, fee, slip = capital.trade_open(config, unit.dc, market, code, dir=DIR.buy, price=price,
                                              number=number)
    unit.open_buy(code, number, price)
    tr.simulate_force_trade(market)
    assert capital.get_cash() == pytest.approx(cash - (margin + fee + slip))
    opened = list(unit.trans.trans.values())[-1]
    assert (opened.op_name, opened.trade_code, opened.number_traded, opened.turnover) == (
        open_name, "", number, margin)
    assert unit.statist.get_open_times() == 1 and unit.statist.get_fee() == pytest.approx(fee)

    cash = capital.get_cash()
    close_px = price * 1.1
    turnover, fee2, slip2 = capital.trade_close(config=config, market=market, code=code, price=close_px,
                                                number=number)
    unit.close_buy(code, number, close_px)  # sells to close the long position
    tr.simulate_force_trade(market)
    profit = (close_px - price) * number * config.get_mutil(code)
    assert capital.get_cash() == pytest.approx(cash + margin + profit - fee2 - slip2)
    closed = list(unit.trans.trans.values())[-1]
    assert closed.op_name == close_name and closed.tran_no != opened.tran_no
    assert unit.statist.get_close_profit() == pytest.approx(profit)
    (line,) = [ln for ln in log_lines(run, define.LOG_CLOSE_PROFIT) if not ln.startswith("日期")]
    fields = line.split("\t")
    assert fields[0] == str(DAY) and float(fields[1]) == pytest.approx(profit, abs=0.01)
    assert float(fields[3]) == pytest.approx(capital.get_cash(), abs=0.01)


@pytest.mark.parametrize("kind,scale", [(DT.hq, 1), (DT.k_day, 100)], ids=["quotes", "day bars in hundredths"])
def test_report_lines_value_an_open_position_at_its_last_price(run, use_stock_db, kind, scale):
    """A bought at 10 and sold at 9 while B, bought at 5, last traded at 10: the close
    line and the day's line value B at 10 (its floating profit then equals its margin)."""
    tr = broker()
    unit = tr.c[M.stock]
    unit.startup(DAY, DAY)
    script = {("A", 10.0): (unit.buy_one, 1000), ("B", 5.0): (unit.buy_one, 2000),
              ("A", 9.0): (unit.sell_one, 1000)}

    def act(u, data):
        price = data["close"] / scale
        u.dc.stock.hq.append(rec(code=data["code"], close=price))  # the price a position is valued at
        order = script.get((data["code"], price))
        if order:
            order[0](data["code"], order[1], price)

    tr.policy.act = act
    engine = EventEngine()
    tr.register(engine)
    for code, close in [("A", 10.0), ("B", 5.0), ("B", 10.0), ("A", 9.0)]:
        engine.manual_run(Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": kind,
                                                                "datas": [rec(code=code, close=close * scale)]}))
    # opens: 10000 each, fee 3 + slippage 1; the close: 9000, fee 2.7 + slippage 0.9
    cash = 1000000 - 10004 - 10004 + 10000 - 1000 - 3.6
    margin, floating = 2000 * 5.0, 2000 * (10.0 - 5.0)
    assert log_lines(run, define.LOG_CLOSE_PROFIT)[1:] == ["\t".join([str(DAY)] + ["%.2f" % v for v in (
        -1000, margin, cash, floating, cash + margin + floating, 3 + 3 + 2.7, 1 + 1 + 0.9)])]
    unit.day_settlement(DAY)
    day = log_lines(run, "stock_" + define.LOG_DAY_NET_VALUE)[-1].split("\t")
    asset = cash + margin + floating
    assert (day[0], day[1], day[9:12]) == (str(DAY), "%.4f" % (asset / 1000000),
                                           ["%.2f" % v for v in (asset, -1000 + floating, margin)])


def test_trade_open_result_and_argument_checks(run):
    tr = broker()
    unit = tr.c[M.stock]
    req = unit.buy_one(CODE, 1000, 10)
    order = sending(tr)[0]
    unit.orders.update_one(order)  # owned by the unit, booked directly below
    r = tr.trade_open(market=M.stock, dir=DIR.buy, code=CODE, date=DAY, time=TIME, number=1000, price=10,
                      order_no=req.order_no)
    assert r == {"id": CODE, "price": 10.0, "date": DAY, "time": TIME, "number": 1000, "capital": 10000.0,
                 "dir": "buy"}
    with pytest.raises(TypeError, match="code"):
        tr.trade_open(M.stock, DIR.buy, 600000, DAY, TIME, 100, 10.0, "1")
    with pytest.raises(TypeError, match="price"):
        tr.trade_open(M.stock, DIR.buy, CODE, DAY, TIME, 100, "10", "1")
    with pytest.raises(AssertionError):
        tr.trade_open(M.stock, DIR.buy, CODE, DAY, TIME, 0, 10.0, "1")
    with pytest.raises(AssertionError):
        tr.trade_open(M.stock, DIR.buy, CODE, DAY, TIME, 1.5, 10.0, "1")


@pytest.mark.parametrize("case,text", [
    ("no price", f"[{DAY}{TIME}] id=[{CODE}] dir[buy] trade_open no price!"),
    ("no money", f"[{DAY}{TIME}] id=[{CODE}] dir[buy] trade_open money not enough!"),
    ("no position", None),
    ("close no price", f"[{DAY}{TIME}] id=[{CODE}] dir[sell] trade_close no price!"),
])
def test_a_refused_fill_is_rejected(run, case, text):
    tr = broker(cash=1000 if case == "no money" else 1000000)
    unit = tr.c[M.stock]
    if case == "no price":
        req = unit.buy_one(CODE, 100, 0)
    elif case == "no money":
        req = unit.buy_one(CODE, 1000, 10.0)
    elif case == "no position":
        req = unit.sell_one(CODE, 100, 10.0)
    else:
        req = unit.sell_one(CODE, 100, 0)
    cash = tr.capital.get_cash()
    tr.simulate_force_trade(M.stock)
    assert unit.orders.orders[req.order_no].status == OS.REJECTED
    unit.orders.wait_saves()  # a backtest's saves are written behind it
    saved = (run / "rec" / "stock_order.rec").read_text().split("\t")
    assert saved[-1].strip() == str(OS.REJECTED.value)
    assert tr.capital.get_cash() == cash and unit.trans.trans == {}
    assert unit.statist.get_open_times() == unit.statist.get_close_times() == 0
    trade_lines = [ln for ln in log_lines(run, define.LOG_TRADE) if "trade_" in ln]
    assert trade_lines == ([text] if text else [])
    assert log_lines(run, define.LOG_CLOSE_PROFIT)[1:] == []


def test_price_zero_takes_the_last_quote(run):
    tr = broker()
    unit = tr.c[M.stock]
    unit.dc.stock.hq.append(rec(close=12.5))
    unit.buy_one(CODE, 100, 0)
    tr.simulate_force_trade(M.stock)
    assert unit.positions.pos_buy[CODE].price == 12.5


def test_transaction_book_books_a_fill_once_and_only_for_own_orders(run):
    tr = broker()
    unit = tr.c[M.stock]
    req = unit.buy_one(CODE, 100, 10.0)
    tr.simulate_force_trade(M.stock)
    (tran,) = unit.trans.trans.values()
    assert unit.trans.update_one(tran) is False  # same fill number
    foreign = RB.stTran(market=M.stock, code=CODE, date=DAY, dir=DIR.buy, price=10.0, number_traded=100,
                        order_no="9999999999999", tran_no="1")
    assert unit.trans.update_one(foreign) is False
    assert unit.get_pos_number(CODE, DIR.buy) == 100
    assert req.order_no in unit.orders.orders


@pytest.mark.parametrize("name,written", [("平安银行", "平安银行"), ("平安\t银\n行", "平安\\u0009银\\u000A行"),
                                          ("", "____")])
def test_transaction_journal_lines(run, name, written):
    unit = broker().c[M.stock]
    tran = RB.stTran(market=M.stock, code=CODE, date=DAY, tran_time=TIME, dir=DIR.buy, price=10.0,
                     number_traded=100, order_no="12", tran_no="34", turnover=1000.0, name=name, commission=5.0)
    unit.trans._unsaved += [tran, tran]
    unit.trans.save_record()
    line = "\t".join([str(DAY), str(TIME), CODE, written, "____", str(DIR.buy.value), str(tran.trade_type.value),
                      "10.000", "100", "1000.00", "5.00", "12", "34", "____"])
    assert (run / "rec" / "stock_tran.rec").read_text() == line + "\n" + line + "\n"


@pytest.mark.parametrize("market,env,expected", [
    (M.stock, None, [DAY, TIME, "C1", "N1", "开仓", "sell", 3, "2.500", "75.00", "1.50", "T9", "A7"]),
    (M.future, None, [DAY, TIME, "C1", "N1", "开仓", "sell", 3, "2.500", "75.00", "1.50", "T9"]),
    (M.option, {M.option: {"underlying": "SH.510050"}},
     [DAY, "N1", "T9", TIME, "sell", "2.5000", 3, "75.00", "开仓", "1.50", DAY]),
])
def test_transaction_log_lines_follow_their_markets_header(run, market, env, expected):
    unit = broker(markets=(market,), env=env).c[market]
    unit.statist.print_head()
    unit.trans.logTran(date=DAY, time=TIME, code="C1", name="N1", op_name="开仓", dir=DIR.sell, num=3,
                       price=2.5, margin=75.0, commission=1.5, tran_no="T9", trade_code="A7")
    head, line = log_lines(run, f"{market.value}_{define.LOG_TRANSECTION}")
    assert len(line.split("\t")) == len(head.split("\t"))
    assert line.split("\t") == [str(v) for v in expected]


def replace_method(obj, name, fn, where):
    """`fn` as obj.<name>: from a subclass of obj's class, or as an instance attribute."""
    if where == "instance":
        setattr(obj, name, fn)
    else:
        body = staticmethod(fn) if name == "_fields" else (lambda self, *a, **kw: fn(*a, **kw))
        obj.__class__ = type("Replaced", (type(obj),), {name: body})


def book_one(tr):
    tr.c[M.stock].buy_one(CODE, 100, 10.0)
    tr.simulate_force_trade(M.stock)


@pytest.mark.parametrize("where", ["subclass", "instance"])
@pytest.mark.parametrize("owner,name,fn,act,expected", [
    # fn: the call's record and the value handed back
    ("trans", "logTran", lambda **kw: ((kw["num"], kw["dir"]), None), book_one, (100, DIR.buy)),
    ("trans", "_fields", lambda tran: (tran.number_traded, ("x\ty", 1)),
     lambda tr: (book_one(tr), tr.c[M.stock].trans.save_record()), 100),
    ("unit", "get_cash", lambda: ((), 7.0), lambda tr: tr.c[M.stock].get_asset(), ()),
    ("unit", "get_total_margin", lambda *a: (a, 0.0), lambda tr: tr.c[M.stock].get_asset(), ()),
    ("unit", "get_pos_profit", lambda *a: (a, 0.0), lambda tr: tr.c[M.stock].get_asset(), ()),
    ("unit", "_container", lambda: ((), SimpleNamespace(hq=None)), lambda tr: tr.c[M.stock].get_pos_profit(), ()),
    ("trader", "day_end", lambda date: (date, None),
     lambda tr: (setattr(tr.c[M.stock], "day_settlement", lambda date: None), tr.on_day()), DAY),
])
def test_base_methods_called_from_the_books_can_be_replaced(run, where, owner, name, fn, act, expected):
    """update_one, save_record, get_asset, get_pos_profit and on_day call these by name."""
    tr = broker()
    tr.c[M.stock].dc.stock.hq.append(rec(close=11.0))
    obj = {"trader": tr, "unit": tr.c[M.stock], "trans": tr.c[M.stock].trans}[owner]
    if owner != "trans":
        book_one(tr)
        assert tr.c[M.stock].get_pos_profit() == pytest.approx(100.0)  # at the last close
    calls = []

    def replacement(*a, **kw):
        seen, value = fn(*a, **kw)
        calls.append(seen)
        return value
    replace_method(obj, name, replacement, where)
    act(tr)
    assert calls == [expected]
    if name == "_fields":  # the journal line of the replaced fields, the tab escaped
        assert (run / "rec" / "stock_tran.rec").read_text() == "x\\u0009y\t1\n"
    if name == "_container":  # a container without quotes: no floating profit
        assert tr.c[M.stock].get_pos_profit() == 0.0


class Recorder:
    def __init__(self):
        self.seen = []

    def on_tick(self, market, type, data):
        self.seen.append(data["code"])


def test_a_failing_day_begin_is_reported_and_the_record_still_reaches_the_strategy(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.excepthook", lambda t, v, tb: reported.append((t, v is sys.exc_info()[1])))
    tr = TraderUnit.TraderImp({}, None, None, None, None)
    tr.attach(Recorder())
    tr.day_begin = lambda date: 1 / 0
    tr.on_tick(M.stock, DT.hq, rec())
    assert reported == [(ZeroDivisionError, True)] and tr.policy.seen == [CODE]


def test_option_opening_moves_its_cash_once(run):
    dc = make_dc()
    dc.option.info.append({"code": "10001601", "name": "50ETF购3月2500", "call_or_put": "call",
                           "exercise_price": 2.5, "underlying": "510050"})
    dc.stock.hq.append({"code": "510050", "close": 2.6})
    env = {M.option: {"underlying": "SH.510050"}}
    tr = broker(dc, env=env)
    twin = CapitalManager(1000000, CapitalPolicy.null_allocated)
    unit = tr.c[M.option]
    answer = twin.trade_open(unit.config, dc, M.option, "10001601", dir=DIR.sell, price=0.12, number=2)
    assert answer is not None
    unit.open_sell("10001601", 2, 0.12)
    tr.simulate_force_trade(M.option)
    assert tr.capital.get_cash() == pytest.approx(twin.get_cash())
    assert unit.get_code_name("10001601") == "50ETF购3月2500"


OPT = "10001601"


def option_broker(cash, markets=(M.option,)):
    """A broker whose option unit trades a 2.5 call on 510050 (last close 2.6)."""
    dc = make_dc()
    dc.option.info.append({"code": OPT, "name": "50ETF购3月2500", "call_or_put": "call",
                           "exercise_price": 2.5, "underlying": "510050"})
    dc.stock.hq.append({"code": "510050", "close": 2.6})
    env = {m: {} for m in markets}
    env[M.option] = {"underlying": "SH.510050"}
    return broker(dc, cash=cash, env=env)


def close_line(run):
    (line,) = [ln for ln in log_lines(run, define.LOG_CLOSE_PROFIT) if not ln.startswith("日期")]
    return line.split("\t")


# 1 contract (multiplier 10,000, 2.00 a side) from 100,000: cash and close profit by hand
@pytest.mark.parametrize("written,open_px,close_px,cash,profit", [
    (True, 0.25, 0.25, 99996.00, 0.0),
    (True, 0.25, 0.20, 100496.00, 500.0),
    (True, 0.25, 0.30, 99496.00, -500.0),
    (False, 0.25, 0.25, 99996.00, 0.0),
    (False, 0.25, 0.30, 100496.00, 500.0),
    (False, 0.25, 0.20, 99496.00, -500.0),
], ids=["written flat", "written gain", "written loss", "bought flat", "bought gain", "bought loss"])
def test_option_round_trips_book_the_premium_once(run, written, open_px, close_px, cash, profit):
    tr = option_broker(100000)
    unit = tr.c[M.option]
    (unit.open_sell if written else unit.open_buy)(OPT, 1, open_px)
    tr.simulate_force_trade(M.option)
    (unit.close_sell if written else unit.close_buy)(OPT, 1, close_px)
    tr.simulate_force_trade(M.option)
    assert unit.positions.count() == 0
    assert tr.capital.get_cash() == pytest.approx(cash, abs=0.005)
    assert unit.statist.get_close_profit() == pytest.approx(profit, abs=0.005)
    fields = close_line(run)
    assert (fields[1], fields[3], fields[5]) == ("%.2f" % profit, "%.2f" % cash, "%.2f" % cash)


def test_an_open_written_option_owes_its_premium(run, use_stock_db):
    """Two calls written at 0.15 from 1,000,000 and valued at 0.15 are worth 1,000,000 less
    the fees, on the day's line and on the line of a close that buys one back."""
    tr = option_broker(1000000)
    unit = tr.c[M.option]
    unit.startup(DAY, DAY)
    unit.open_sell(OPT, 2, 0.15)
    tr.simulate_force_trade(M.option)
    unit.dc.option.hq.append({"code": OPT, "date": DAY, "close": 0.15})
    assert unit.get_pos_premium() == unit.positions.option_calc_one_premium(OPT, 0.15, "call") == -3000
    assert unit.get_pos_premium(DIR.buy) == 0
    assert unit.get_asset() == pytest.approx(999996.0)
    unit.day_settlement(DAY)
    day = log_lines(run, "option_" + define.LOG_DAY_NET_VALUE)[-1].split("\t")
    assert (day[1], day[3]) == ("1.0000", "999996.00")  # 0.999996
    unit.close_sell(OPT, 1, 0.15)
    tr.simulate_force_trade(M.option)
    assert close_line(run)[5] == "999994.00"


def test_float32_prices_count_as_their_decimals(run, use_stock_db):
    """A close of 18.70 kept in a float32 column is 18.70 in the last price, the floating
    profit and the day's asset; so is an order price taken from such a column."""
    tr = broker(cash=10000000)
    unit = tr.c[M.stock]
    unit.startup(DAY, DAY)
    unit.buy_one(CODE, 100000, 18.43)
    unit.buy_one(OTHER, 100, np.float32(18.7))
    tr.simulate_force_trade(M.stock)
    assert [t.price for t in unit.trans.trans.values()] == [18.43, 18.7]
    unit.dc.stock.hq.append(rec(close=18.7))
    unit.dc.stock.hq.append(rec(code=OTHER, close=18.7))
    assert unit.get_last_price(CODE) == 18.7
    assert unit.get_pos_profit() == pytest.approx(27000.0, abs=1e-6)
    unit.day_settlement(DAY)
    day = log_lines(run, "stock_" + define.LOG_DAY_NET_VALUE)[-1].split("\t")
    # 1,843,000 + 1,870 bought with 0.03 % fee and 0.01 % slippage, valued at 18.70
    cost = 1843000 + 1870
    assert day[9] == "%.2f" % (10000000 - cost * 0.0004 + 27000)
    option = option_broker(1000000).c[M.option]
    option.dc.option.hq.append({"code": OPT, "close": 0.1235})
    assert option.get_last_price(OPT) == 0.1235


# --- local numbers ----------------------------------------------------------------------

def test_local_numbers_in_a_fresh_process(run_python_ok):
    out = run_python_ok("""
import time
from frame import ReplayBroker as RB
from types import SimpleNamespace
from frame.Capital import CapitalManager, CapitalPolicy
clock = [1700000000.1234]
RB.time = SimpleNamespace(time=lambda: clock[0])
tr = RB.ReplayBroker({}, None, CapitalManager(1, CapitalPolicy.null_allocated), None, None)
n = [tr.get_local_no_seq() for _ in range(1000)]
print(n[0], n[998], n[999])
clock[0] -= 0.05   # the clock goes back: numbers still grow
print(tr.get_local_no_seq())
tr2 = RB.ReplayBroker({}, None, CapitalManager(1, CapitalPolicy.null_allocated), None, None)
print(tr2.get_local_no_seq())
""")
    first, before_wrap, wrap, back, other = out.split()
    assert first == "1000000123001" and before_wrap == "1000000123999"
    # the 1000th carries 000; not greater than the one before it, so the one before + 1
    assert wrap == "1000000124000"
    assert back == "1000000124001" and other == "1000000124002"


@pytest.fixture
def run_python_ok(in_tmp):
    from conftest import run_python

    def go(code):
        p = run_python(code, cwd=in_tmp)
        assert p.returncode == 0, p.stderr
        return p.stdout
    return go


def test_local_numbers_are_13_digits_and_grow(run):
    tr = broker()
    numbers = [tr.get_local_no_seq() for _ in range(2100)]
    assert all(len(n) == 13 and n[0] == "1" for n in numbers)
    assert all(int(b) > int(a) for a, b in zip(numbers, numbers[1:]))


# --- dividends ----------------------------------------------------------------------------

def dividend_run(run, cash=1000000, number=1000, brokered=False, use=None, **action):
    dc = make_dc(div=True)
    fields = dict(code=CODE, date=DAY, dividend=0.0, transfer=0.0, qty=0.0, price=0.0)
    fields.update(action)
    dc.stock.div.append(fields)
    env = {M.stock: {} if use is None else {"trade_use_data": use}}
    tr = broker(dc, cash=cash, brokered=brokered, env=env)
    tr.tick_date = DAY - 1
    unit = tr.c[M.stock]
    unit.positions.add_position(DAY - 1, CODE, 10.0, number, margin=10.0 * number)
    return tr, unit


def test_cash_dividend_5_per_10(run):
    tr, unit = dividend_run(run, dividend=5.0)
    tr.day_begin(DAY)
    pos = unit.positions.pos_buy[CODE]
    assert pos.price == pytest.approx(9.55) and pos.margin == pytest.approx(9550.0)
    assert tr.capital.get_cash() == pytest.approx(1000450.0)
    assert log_lines(run, define.LOG_DIVIEND_DIVIEND) == [f"{DAY}\t{CODE}\t500.00\t1000000.00"]
    (entry,) = log_lines(run, "stock_" + define.LOG_TRANSECTION)
    assert entry.split("\t")[4] == "红利入账" and entry.split("\t")[8] == "450.00"


def test_bonus_shares_3_per_10(run):
    tr, unit = dividend_run(run, transfer=3.0)
    tr.day_begin(DAY)
    pos = unit.positions.pos_buy[CODE]
    assert pos.number == 1300 and pos.price == pytest.approx(10.0 / 1.3)
    (tran,) = unit.trans.trans.values()
    assert (tran.op_name, tran.number_traded, tran.price, tran.date) == ("红股入账", 300, 10.0, DAY)
    assert log_lines(run, define.LOG_DIVIEND_TRANSFER) == [f"{DAY}\t{CODE}\t300"]
    assert tr.capital.get_cash() == 1000000


@pytest.mark.parametrize("cash,outcome", [(1000.0, "failed"), (1000.01, "rejected"), (5000.0, "bought")])
def test_rights_issue_2_per_10_at_5(run, cash, outcome):
    tr, unit = dividend_run(run, cash=cash, qty=2.0, price=5.0)
    tr.day_begin(DAY)
    pos = unit.positions.pos_buy[CODE]
    assert log_lines(run, define.LOG_DIVIEND_QTY_COST) == [f"{DAY}\t{CODE}\t1000.00\t{cash:.2f}"]
    assert sending(tr) == []
    if outcome == "failed":  # the cash must exceed the cost: nothing is ordered
        assert unit.orders.orders == {}
        assert log_lines(run, define.LOG_DIVIEND_BUY_FAILED) == [f"{DAY}\t{CODE}\t1000.00\t1000.00"]
    else:
        assert log_lines(run, define.LOG_DIVIEND_BUY_FAILED) == []
        assert len(log_lines(run, define.LOG_DIVIEND_BUY)) == 1
        (order,) = unit.orders.orders.values()
        assert (order.number, order.price, order.date) == (200, 5.0, DAY)
    if outcome == "bought":
        assert order.status == OS.TRADED and pos.number == 1200
        (tran,) = unit.trans.trans.values()
        assert (tran.number_traded, tran.price, tran.date) == (200, 5.0, DAY)
    else:  # fees come on top of the cost: the fill is refused for money
        assert pos.number == 1000 and unit.trans.trans == {}
        # rights shares not bought leave the cost alone
        assert pos.price == 10.0
    if outcome == "rejected":
        assert order.status == OS.REJECTED


@pytest.mark.parametrize("brokered", [False, True])
def test_rights_shares_enter_the_cost_once(run, brokered):
    """1,000 shares at 10.00, rights 2 per 10 at 5.00, all 1,200 sold at 10.00: the cost is
    11,000 / 1,200 and the close profit 1,000.00."""
    tr, unit = dividend_run(run, cash=5000.0, brokered=brokered, qty=2.0, price=5.0)
    tr.day_begin(DAY)
    pos = unit.positions.pos_buy[CODE]
    assert pos.number == 1200 and pos.price == pytest.approx(11000 / 1200)
    assert pos.margin == pytest.approx(11000.0)
    unit.sell_one(CODE, 1200, 10.0)
    tr.simulate_force_trade(M.stock)
    assert unit.statist.get_close_profit() == pytest.approx(1000.0)
    (line,) = [ln for ln in log_lines(run, define.LOG_CLOSE_PROFIT) if not ln.startswith("日期")]
    assert line.split("\t")[1] == "1000.00"


def test_ex_date_cost_survives_a_reload(run):
    """The cost 11,000 / 1,200 after the rights purchase of an ex-date reloads from the
    position record as held: the 1,200 sold at 10.00 still make 1,000.00 (at 9.17, 996.00)."""
    tr, unit = dividend_run(run, cash=5000.0, qty=2.0, price=5.0)
    tr.day_begin(DAY)
    books = unit.positions
    books.wait_saves()
    books.pos_buy, books.pos_sel = {}, {}
    books.startup()  # what a restarted unit reads
    assert books.pos_buy[CODE].price == 11000 / 1200 and books.pos_buy[CODE].number == 1200
    unit.sell_one(CODE, 1200, 10.0)
    tr.simulate_force_trade(M.stock)
    assert close_line(run)[1] == "1000.00"


def test_rights_purchase_in_matching_mode_leaves_resting_orders(run):
    tr, unit = dividend_run(run, brokered=True, qty=2.0, price=5.0)
    resting = unit.buy_one(OTHER, 100, 1.0)
    tr.day_begin(DAY)
    assert [o.order_no for o in sending(tr)] == [resting.order_no]
    assert unit.positions.pos_buy[CODE].number == 1200


@pytest.mark.parametrize("number,use,begin", [(9, None, DAY), (1000, DT.rehb, DAY), (1000, None, DAY + 1)])
def test_dividend_rule_skips(run, number, use, begin):
    tr, unit = dividend_run(run, number=number, use=use, dividend=5.0, transfer=3.0)
    tr.day_begin(begin)
    pos = unit.positions.pos_buy[CODE]
    assert (pos.price, pos.number) == (10.0, number) and tr.capital.get_cash() == 1000000
    assert log_lines(run, define.LOG_DIVIEND_DIVIEND) == log_lines(run, define.LOG_DIVIEND_TRANSFER) == []


def test_no_dividend_data(run):
    tr = broker()
    unit = tr.c[M.stock]
    unit.positions.add_position(DAY - 1, CODE, 10.0, 1000, margin=10000.0)
    tr.day_begin(DAY)
    assert unit.positions.pos_buy[CODE].price == 10.0


@pytest.mark.parametrize("action,shares", [
    (dict(transfer=2.3), "bonus"),
    (dict(qty=2.3, price=5.0), "rights"),
])
def test_ex_date_share_counts_follow_the_decimal_amount(run, action, shares):
    """2.3 per 10 on 1,000 shares is 230 shares, not 229 (100 x 2.3 in binary)."""
    tr, unit = dividend_run(run, **action)
    tr.day_begin(DAY)
    assert unit.positions.pos_buy[CODE].number == 1230
    if shares == "bonus":
        assert log_lines(run, define.LOG_DIVIEND_TRANSFER) == [f"{DAY}\t{CODE}\t230"]
    else:
        (order,) = unit.orders.orders.values()
        assert order.number == 230
        assert log_lines(run, define.LOG_DIVIEND_QTY_COST) == [f"{DAY}\t{CODE}\t1150.00\t1000000.00"]


def test_ex_date_cost_follows_what_is_credited(run):
    """1,005 shares at 10.00, cash 5 and bonus 3 per 10 on the 100 whole tens: 450.00 and
    300 shares credited; the 1,305 sold at 10.00 made 1,305 x 10.00 + 450.00 - 10,050.00
    = 3,450.00."""
    tr, unit = dividend_run(run, number=1005, dividend=5.0, transfer=3.0)
    tr.day_begin(DAY)
    assert unit.positions.pos_buy[CODE].number == 1305
    assert tr.capital.get_cash() == pytest.approx(1000450.0)
    unit.sell_one(CODE, 1305, 10.0)
    tr.simulate_force_trade(M.stock)
    assert unit.statist.get_close_profit() == pytest.approx(3450.0)
    assert close_line(run)[1] == "3450.00"


@pytest.mark.parametrize("action", [dict(qty=0.3, price=5.0), dict(transfer=0.3)])
def test_rights_or_bonus_of_no_whole_share_book_nothing(run, action):
    """15 shares, rights or bonus shares of 0.3 per 10: no whole share, so nothing is ordered or
    credited; the day goes on."""
    tr, unit = dividend_run(run, number=15, **action)
    tr.day_begin(DAY)
    assert unit.orders.orders == {} and sending(tr) == [] and unit.trans.trans == {}
    assert unit.positions.pos_buy[CODE].number == 15 and unit.positions.pos_buy[CODE].price == 10.0
    assert log_lines(run, define.LOG_DIVIEND_QTY_COST) == log_lines(run, define.LOG_DIVIEND_BUY) == []
    assert log_lines(run, define.LOG_DIVIEND_TRANSFER) == []


# Ex-dates on the prices as stored, then all sold: the close profit by hand, to the cent
@pytest.mark.parametrize("number,price,action,sold,at,profit", [
    # 290 tens x 0.125 x 0.9 = 32.625 credited; cost 11.11875; (12.68 - 11.11875) x 2,900 = 4,527.625
    (2900, 11.13, dict(dividend=0.125), 2900, 12.68, "4527.63"),
    # 66.825 credited and 300 bonus shares; cost 59,693.175 / 1,800; 1,800 x 36.87 - 59,693.175 = 6,672.825
    (1500, 39.84, dict(dividend=0.495, transfer=2.0), 1800, 36.87, "6672.83"),
])
def test_ex_date_costs_print_the_hand_cent(run, number, price, action, sold, at, profit):
    dc = make_dc(div=True)
    dc.stock.div.append({**dict(code=CODE, date=DAY, dividend=0.0, transfer=0.0, qty=0.0, price=0.0), **action})
    tr = broker(dc)
    tr.tick_date = DAY - 1
    unit = tr.c[M.stock]
    unit.buy_one(CODE, number, price)
    tr.simulate_force_trade(M.stock)
    tr.day_begin(DAY)
    assert unit.positions.pos_buy[CODE].number == sold
    unit.sell_one(CODE, sold, at)
    tr.simulate_force_trade(M.stock)
    assert close_line(run)[1] == profit


def test_margin_left_by_a_part_close(run):
    """1,001 bought at 1.235 (margin 1,236.235), 1,000 sold: 1,235 released, 1.235 left."""
    tr = broker()
    unit = tr.c[M.stock]
    unit.buy_one(CODE, 1001, 1.235)
    tr.simulate_force_trade(M.stock)
    unit.sell_one(CODE, 1000, 1.3)
    tr.simulate_force_trade(M.stock)
    assert unit.positions.pos_buy[CODE].margin == 1.235
    assert close_line(run)[2] == "1.24"


def test_futures_margin_survives_the_day_settlement(run):
    """One IF lot (multiplier 300, margin 10 %) bought at 3,800.0 with 300,000: margin
    114,000.00 and cash 185,586.00 before and after the day's settlement; two more lots
    (228,000.00 of margin) are then refused."""
    tr = broker(markets=(M.future,), cash=300000)
    unit = tr.c[M.future]
    unit.startup(DAY, DAY)
    unit.open_buy("IF1903", 1, 3800.0)
    tr.simulate_force_trade(M.future)
    assert (unit.get_total_margin(), tr.capital.get_cash()) == (pytest.approx(114000.0), pytest.approx(185586.0))
    unit.day_settlement(DAY)
    assert (unit.get_total_margin(), tr.capital.get_cash()) == (pytest.approx(114000.0), pytest.approx(185586.0))
    day = log_lines(run, "future_" + define.LOG_DAY_NET_VALUE)[-1].split("\t")
    assert (day[3], day[5]) == ("299586.00", "114000.00")
    req = unit.open_buy("IF1903", 2, 3800.0)
    tr.simulate_force_trade(M.future)
    assert unit.orders.orders[req.order_no].status == OS.REJECTED
    assert tr.capital.get_cash() == pytest.approx(185586.0) and unit.get_pos_number("IF1903") == 1


@pytest.mark.parametrize("market,held,closed", [(M.stock, 100, 300), (M.option, 3, 5)])
def test_a_close_larger_than_the_position_is_refused_whole(run, market, held, closed):
    tr = option_broker(1000000) if market == M.option else broker()
    unit = tr.c[market]
    code = OPT if market == M.option else CODE
    (unit.open_sell if market == M.option else unit.buy_one)(code, held, 0.25 if market == M.option else 10.0)
    tr.simulate_force_trade(market)
    cash, trans = tr.capital.get_cash(), dict(unit.trans.trans)
    close = unit.close_sell if market == M.option else unit.sell_one
    req = close(code, closed, 0.2 if market == M.option else 11.0)
    tr.simulate_force_trade(market)
    assert unit.orders.orders[req.order_no].status == OS.REJECTED
    assert unit.get_pos_number(code) == held and unit.trans.trans == trans
    assert tr.capital.get_cash() == cash and unit.statist.get_close_times() == 0
    dir = "buy" if market == M.option else "sell"
    assert f"trade_close number[{closed}] over position[{held}]!" in log_lines(run, define.LOG_TRADE)[-1]
    assert f"dir[{dir}]" in log_lines(run, define.LOG_TRADE)[-1]
    assert log_lines(run, define.LOG_CLOSE_PROFIT)[1:] == []


def test_money_is_printed_to_the_cent_half_up(run):
    """37,500 x 11.98 at 0.03 % is a commission of exactly 134.775 (slippage 44.925): 134.78
    in the transaction line and record; the close line after a round trip of 100 at
    10.00 adds 0.30 + 0.30 (135.375) and 0.10 + 0.10 (45.125)."""
    tr = broker()
    unit = tr.c[M.stock]
    unit.statist.print_head()
    unit.buy_one(CODE, 37500, 11.98)
    tr.simulate_force_trade(M.stock)
    line = log_lines(run, "stock_" + define.LOG_TRANSECTION)[-1].split("\t")
    assert (line[7], line[8], line[9]) == ("11.980", "449250.00", "134.78")
    record = (run / "rec" / "stock_tran.rec").read_text().split("\t")
    assert (record[7], record[9], record[10]) == ("11.980", "449250.00", "134.78")
    unit.buy_one(OTHER, 100, 10.0)
    tr.simulate_force_trade(M.stock)
    unit.sell_one(OTHER, 100, 10.0)
    tr.simulate_force_trade(M.stock)
    assert close_line(run)[6:] == ["135.38", "45.13"]


def test_option_prices_keep_their_fourth_decimal(run):
    tr = option_broker(1000000)
    unit = tr.c[M.option]
    unit.open_buy(OPT, 1, 0.1235)
    tr.simulate_force_trade(M.option)
    line = log_lines(run, "option_" + define.LOG_TRANSECTION)[-1].split("\t")
    assert (line[5], line[7]) == ("0.1235", "1235.00")
    record = (run / "rec" / "option_tran.rec").read_text().split("\t")
    assert (record[7], record[9]) == ("0.1235", "1235.00")


# --- cancels -----------------------------------------------------------------------------

def test_cancel_order(run):
    tr = broker()
    unit = tr.c[M.stock]
    assert unit.cancel_order(CODE, DIR.buy) is False
    mine = [unit.buy_one(CODE, 100, 10.0) for _ in range(3)]
    kept = [unit.sell_one(CODE, 100, 11.0), unit.buy_one(OTHER, 100, 10.0)]
    assert unit.cancel_order(CODE, DIR.buy) is True
    assert all(unit.orders.orders[r.order_no].status == OS.CANCELED for r in mine)
    assert [o.order_no for o in sending(tr)] == [r.order_no for r in kept]
    with pytest.raises(TypeError, match="code"):
        unit.cancel_order(600000, DIR.buy)


def test_cancel_stops_at_a_cancel_request(run):
    tr = broker()
    unit = tr.c[M.stock]
    req = unit.buy_one(CODE, 100, 10.0)
    order = sending(tr)[0]
    order.status = OS.CANCEL_REQ
    unit.orders.update_one(order)
    assert unit.cancel_order(CODE, DIR.buy) is False
    assert unit.orders.orders[req.order_no].status == OS.CANCEL_REQ


# --- the option unit --------------------------------------------------------------------------

@pytest.fixture
def option_unit(run):
    dc = make_dc()
    closes = [2.0 + 0.01 * ((i * 7) % 11) for i in range(80)]
    for i, c in enumerate(closes):
        dc.stock.k_day.append({"code": "SH.510050", "date": 20190000 + i, "close": c})
    tr = broker(dc, env={M.option: {"underlying": "SH.510050"}})
    return tr.c[M.option], closes


def test_option_unit_needs_an_underlying(run):
    with pytest.raises(AssertionError):
        broker(env={M.option: {}})


def test_option_volatility(option_unit):
    unit, _ = option_unit
    closes = unit.dc.stock.k_day["SH.510050"]["close"].tolist()  # as stored (float32)
    assert unit.underlying == "SH.510050" and unit.underlying_volatility is None
    v = unit.get_underlying_volatility()
    assert v == Calc.calc_volatility(closes[-61:])
    assert unit.get_underlying_volatility(10) == v  # cached
    unit.volatility_calc_period = 20
    unit.day_begin(DAY)
    assert unit.underlying_volatility == Calc.calc_volatility(closes[-20:])
    unit.volatility_calc_period = 500  # fewer bars than the period: all of them
    unit.day_begin(DAY + 1)
    assert unit.underlying_volatility == Calc.calc_volatility(closes)
    unit.underlying = "SH.999999"  # no series: the day keeps the value it has
    unit.day_begin(DAY + 2)
    assert unit.underlying_volatility == Calc.calc_volatility(closes)


def test_option_quotes_info_and_margin(option_unit):
    unit, _ = option_unit
    assert unit.get_last_price("10001601") == 0
    assert unit.get_code_info("10001601") is None and unit.get_code_name("10001601") == "10001601"
    unit.add_temp_hq_datas({"code": "10001601", "close": 0.1234})
    assert unit.get_last_price("10001601") == pytest.approx(0.1234)
    unit.positions.add_position(DAY, "10001601", 0.12, 2, margin=5000.0, dir=DIR.sell)
    assert unit.update_margin(DAY) == (5000.0, 5000.0)


# --- a whole backtest -----------------------------------------------------------------------------

def test_backtest_through_the_replay(run, use_stock_db):
    env = {M.stock: {DT.k_day: {"pre_load": 0}, DT.hq: {"max_cache": 2}, "data_load": [
        {"dtype": DT.k_day, "period": PERIOD.d1, "codes": [CODE], "db_table": "tdx_day_data"}]}}
    engine = EventEngine()
    hub = ReplayHub(env, engine)
    hub.startup(20190102, 20190110)
    capital = CapitalManager(1000000, CapitalPolicy.null_allocated)
    tr = RB.ReplayBroker(env, hub, capital, engine, None)
    bars = []

    def act(unit, data):
        price = data["close"] / 100
        hub.stock.hq.append({"code": CODE, "date": data["date"], "close": price})
        bars.append((data["date"], price))
        if len(bars) == 2:
            unit.buy_one(CODE, 1000, price)
        elif len(bars) == 4:
            unit.sell_one(CODE, 1000, price)

    tr.attach(Strategy(tr, act))
    tr.register(engine)
    unit = tr.c[M.stock]
    unit.startup(20190102, 20190110)
    hub.loop()
    unit.stop(tr.tick_date)

    bought, sold = bars[1], bars[3]
    order_lines = (run / "rec" / f"stock_order_{bought[0]}.rec").read_text().splitlines()
    (order,) = [ln.split("\t") for ln in order_lines]
    assert order[0] == str(bought[0]) and order[2] == CODE and order[6] == "%.3f" % bought[1]
    assert order[13] == str(OS.TRADED.value)
    profit = (sold[1] - bought[1]) * 1000
    (close_line,) = log_lines(run, define.LOG_CLOSE_PROFIT)[1:]
    assert close_line.split("\t")[:2] == [str(sold[0]), "%.2f" % profit]
    daily = log_lines(run, "stock_" + define.LOG_DAY_NET_VALUE)
    assert daily[0].startswith("日期\t净值") and [ln.split("\t")[0] for ln in daily[1:-1]] == [
        str(d) for d, _ in bars]
    last = daily[-1].split("\t")
    assert last[0] == str(bars[-1][0]) and float(last[9]) == pytest.approx(capital.get_cash(), abs=0.01)
    assert float(last[1]) == pytest.approx(capital.get_cash() / 1000000, abs=1e-4)
    summary = log_lines(run, "stock_" + define.LOG_SUMMARY_REPORT)
    assert summary[0] == "月度净值" and summary[-1].startswith("共 ")


def journal_and_books(folder, market):
    """Per code, the quantity the journal booked and the position file holds; the journal's
    order numbers and the order file's traded ones."""
    lines = lambda name: [ln.split("\t") for ln in (folder / name).read_text().splitlines()] \
        if (folder / name).exists() else []
    booked, held = {}, {}
    for f in lines(f"{market.value}_tran.rec"):
        booked[f[2]] = booked.get(f[2], 0) + int(f[8])
    for f in lines(f"{market.value}_postion.rec"):
        held[f[0]] = held.get(f[0], 0) + int(f[5])
    fills = sorted(f[11] for f in lines(f"{market.value}_tran.rec"))
    traded = sorted(f[11] for path in folder.glob(f"{market.value}_order*.rec") for f in lines(path.name)
                    if f[13] == str(OS.TRADED.value))  # today's and the settled days' files
    return (booked, fills), (held, traded)


class Stop(Exception):
    """A bug in the strategy."""


@pytest.mark.parametrize("error", [KeyboardInterrupt, Stop])
def test_an_exception_out_of_the_strategy_leaves_the_books_files_as_the_journal(run, use_stock_db, error):
    """Fills booked one after the other (their saves still pending in the books), then the
    strategy raises: on its way out the order and position files get what the journal holds."""
    tr = broker(markets=(M.stock, M.future))
    engine = EventEngine()
    tr.register(engine)
    for unit in tr.c.values():
        unit.startup(DAY, DAY)
    codes = {M.stock: [f"SH.60{k:04d}" for k in range(8)], M.future: ["rb1905", "rb1910", "IF1903"]}
    records = [(m, rec(code=codes[m][k % len(codes[m])], close=10.0 + k / 100, time=TIME + k))
               for k in range(60) for m in (M.stock, M.future)]

    def act(unit, data):
        if len(tr.policy.seen) > len(records):
            raise error("out of the strategy")
        (unit.buy_one if unit.market == M.stock else unit.open_buy)(data["code"], 100, data["close"])

    tr.policy.act = act
    with pytest.raises(error):
        for market, record in records + [records[0]]:
            engine.manual_run(Event(define.EVENT_TICK + "on_tick", {"market": market, "type": DT.hq,
                                                                    "datas": [record]}))
    for market in (M.stock, M.future):
        journal, books = journal_and_books(run / "rec", market)
        assert sum(journal[0].values()) == 6000 and books == journal, market


@pytest.mark.parametrize("error", [KeyboardInterrupt, Stop])
def test_an_exception_ending_a_replay_leaves_the_books_files_as_the_journal(run, use_stock_db, error):
    """The exception comes out of another handler of the replay's events, not the broker's."""
    env = {M.stock: {DT.k_day: {"pre_load": 0}, DT.hq: {"max_cache": 2}, "data_load": [
        {"dtype": DT.k_day, "period": PERIOD.d1, "codes": [CODE, OTHER], "db_table": "tdx_day_data"}]}}
    engine = EventEngine()
    hub = ReplayHub(env, engine)
    hub.startup(20190102, 20190110)
    tr = RB.ReplayBroker(env, hub, CapitalManager(1000000, CapitalPolicy.null_allocated), engine, None)
    tr.attach(Strategy(tr, lambda unit, data: unit.buy_one(data["code"], 100, data["close"] / 100)))
    tr.register(engine)
    seen = []

    def after(event):
        seen.extend(event.data["datas"])
        if len(seen) == 4:
            raise error("out of the replay")

    engine.register(define.EVENT_TICK + "on_tick", after)
    tr.c[M.stock].startup(20190102, 20190110)
    with pytest.raises(error):
        hub.loop()
    journal, books = journal_and_books(run / "rec", M.stock)
    assert sum(journal[0].values()) == 400 and books == journal


# (quantity, error): what an order entry refuses at the call
BAD_QUANTITIES = [(-100, ValueError), (0, ValueError), (np.int64(-5), ValueError), (2.5, TypeError),
                  (100.0, TypeError), (np.float64(100), TypeError), ("100", TypeError), (None, TypeError),
                  (True, TypeError)]
# every order entry of every unit: (market, entry, the entry that opens what it closes)
ORDER_ENTRIES = [(M.stock, "buy_one", None), (M.stock, "sell_one", "buy_one"),
                 (M.future, "open_buy", None), (M.future, "open_sell", None),
                 (M.future, "close_buy", "open_buy"), (M.future, "close_sell", "open_sell"),
                 (M.option, "open_buy", None), (M.option, "open_sell", None),
                 (M.option, "close_buy", "open_buy"), (M.option, "close_sell", "open_sell")]


@pytest.mark.parametrize("market,entry,opening", ORDER_ENTRIES)
def test_an_order_quantity_that_is_no_whole_number_above_0_raises_at_the_call(run, market, entry, opening):
    """The error names the code and the quantity; the book keeps nothing of it, and the run goes
    on: a numpy integer is a quantity like any int."""
    tr = option_broker(1000000, markets=(M.stock, M.future, M.option))
    unit = tr.c[market]
    code, price = {M.stock: (CODE, 10.0), M.future: ("rb1905", 3500.0), M.option: (OPT, 0.12)}[market]
    if opening:
        getattr(unit, opening)(code, 3, price)
        tr.simulate_force_trade(market)
    orders, seq = dict(unit.orders.orders), tr.local_no_seq
    for quantity, error in BAD_QUANTITIES:
        with pytest.raises(error) as raised:
            getattr(unit, entry)(code, quantity, price)
        assert code in str(raised.value) and repr(quantity) in str(raised.value), str(raised.value)
        assert (unit.orders.orders, unit.orders.orders_sending, tr.local_no_seq) == (orders, [], seq)
    req = getattr(unit, entry)(code, np.int64(2), price)
    assert type(req.number) is int
    tr.simulate_force_trade(market)
    dir = {"sell_one": DIR.buy, "close_buy": DIR.buy, "close_sell": DIR.sell}.get(entry)
    held = unit.get_pos_number(code, dir or (DIR.sell if entry == "open_sell" else DIR.buy))
    assert held == (1 if opening else 2) and unit.orders.orders[req.order_no].status == OS.TRADED


# --- the trader and unit bases ---------------------------------------------------------------------

def test_trader_base_handlers_and_transaction_book(run):
    tr = broker()
    unit = tr.c[M.stock]
    engine = EventEngine()
    tr.register(engine)
    order_seen = []
    tr.policy.act = lambda u, data: order_seen.append(u.buy_one(data["code"], 100, data["close"]))
    engine.manual_run(Event(define.EVENT_TICK + "on_tick", {"market": M.stock, "type": DT.hq, "datas": [rec(time=TIME + 1000)]}))
    assert tr._tick_time == TIME + 1000 and sending(tr) == []
    assert unit.get_last_price(CODE) == 0  # no quote series yet
    unit.dc.stock.hq.append(rec(close=11.0))
    assert unit.get_last_price(CODE) == 11.0
    assert unit.get_pos_profit() == pytest.approx(100.0) and unit.get_asset() == pytest.approx(
        tr.capital.get_cash() + 1000.0 + 100.0)
    engine.manual_run(Event(define.EVENT_TIMER, {"date": DAY, "time": TIME + 60000}))
    assert tr.tick_time == TIME + 60000
    settled = []
    unit.day_settlement = settled.append
    engine.manual_run(Event(define.EVENT_TICK + "on_day", {}))
    engine.manual_run(Event(define.EVENT_TICK + "on_day", {}))  # nothing new: not settled twice
    engine.manual_run(Event(define.EVENT_TIMER, {"date": DAY + 1, "time": TIME}))  # a day without records
    engine.manual_run(Event(define.EVENT_TICK + "on_day", {}))
    assert settled == [DAY, DAY + 1]
    # a reported list of fills: the own order's fill is booked once, a foreign one never
    (booked,) = unit.trans.trans.values()
    foreign = RB.stTran(market=M.stock, code=CODE, date=DAY, dir=DIR.buy, price=10.0, number_traded=5,
                        order_no="1999999999999", tran_no="77")
    unit.trans.update_all([booked, foreign])
    assert unit.get_pos_number(CODE, DIR.buy) == 100
    assert len((run / "rec" / "stock_tran.rec").read_text().splitlines()) == 1
    with pytest.raises(ValueError):
        RB.local_no(1000)


# Two opening fills averaged into the cost, part closed at an exact half cent of profit,
# the rest valued at the closing price: both print half up (in doubles, a cent short).
@pytest.mark.parametrize("market,code,fills,close,profit,floating", [
    (M.stock, CODE, [(4000, 10.64), (4000, 10.65)], (6083, 10.63), "-91.25", "-28.76"),
    (M.future, "rb1905", [(19, 3501.6), (13, 3502.0)], (23, 3500.4), "-313.38", "-122.63"),
    (M.option, OPT, [(-3, 0.1242), (-13, 0.1241)], (14, 0.1243), "-25.38", "-3.63"),
], ids=["stock", "futures", "written option"])
def test_profits_at_a_half_cent_print_half_up(run, market, code, fills, close, profit, floating):
    tr = option_broker(1000000) if market == M.option else broker(markets=(market,))
    unit = tr.c[market]
    for number, price in fills:
        (unit.open_buy if number > 0 else unit.open_sell)(code, abs(number), price)
        tr.simulate_force_trade(market)
    getattr(unit.dc, market.name).hq.append(rec(code=code, close=close[1]))
    (unit.close_buy if fills[0][0] > 0 else unit.close_sell)(code, close[0], close[1])
    tr.simulate_force_trade(market)
    fields = close_line(run)
    assert (fields[1], fields[4]) == (profit, floating)


# Days of fills (number > 0 opens, < 0 closes; at the price) and the day's close.
RESTART_DAYS = {
    M.stock: (CODE, [([(333, 10.123), (100, 10.2)], 10.15), ([(-200, 10.3)], 10.3), ([], 10.21),
                     ([(-233, 10.05)], 10.05)]),
    M.future: ("rb1905", [([(1, 3500.2), (1, 3500.2), (1, 3500.4)], 3500.6), ([(-2, 3501.0)], 3501.2),
                          ([], 3499.8), ([(-1, 3502.0)], 3502.0)]),
    M.option: (OPT, [([(5, 0.123)], 0.1241), ([(-4, 0.1243)], 0.1235), ([], 0.1252), ([(-1, 0.1233)], 0.1233)]),
}


def replay_days(run, market, restart_after=None):
    """Each day's cash, positions and report lines; with `restart_after`, the unit is built
    again from the record files after that day's settlement, as a restarted run is."""
    code, days = RESTART_DAYS[market]
    new = lambda: option_broker(1000000) if market == M.option else broker(markets=(market,))
    tr, seen = new(), []
    tr.c[market].dc.stock.hq.append({"code": "510050", "close": 2.613})  # an option's underlying
    tr.c[market].startup(DAY, DAY + len(days))
    for i, (fills, close) in enumerate(days):
        tr.tick_date = day = DAY + i
        unit = tr.c[market]
        lines = len(log_lines(run, define.LOG_CLOSE_PROFIT))
        for number, price in fills:
            if market == M.option:
                (unit.open_sell if number > 0 else unit.close_sell)(code, abs(number), price)
            else:
                (unit.open_buy if number > 0 else unit.close_buy)(code, abs(number), price)
            tr.simulate_force_trade(market)
        getattr(unit.dc, market.name).hq.append(rec(code=code, date=day, close=close))
        unit.day_settlement(day)
        held = [(p.code, p.dir, repr(p.price), p.number, repr(p.margin)) for p in
                list(unit.positions.pos_buy.values()) + list(unit.positions.pos_sel.values())]
        day_line = log_lines(run, f"{market.name}_{define.LOG_DAY_NET_VALUE}")[-1].split("\t")
        close_lines = [ln.split("\t")[2:6] for ln in log_lines(run, define.LOG_CLOSE_PROFIT)[lines:]]
        seen.append((repr(tr.capital.get_cash()), held, day_line[-5], day_line[-3], close_lines))
        if i == restart_after:
            tr.wait_saves()  # the order file too: the restarted run loads both
            kept = {p.name: p.read_bytes() for p in (run / "rec").glob("*.rec")}
            cash, dc = tr.capital.get_cash(), unit.dc
            tr = new()  # removes the record files
            for name, data in kept.items():
                (run / "rec" / name).write_bytes(data)
            tr.capital.cash = cash
            tr.c[market].dc = tr.c[market].positions.dc = dc
            tr.c[market].startup(DAY, DAY + len(days))
    return seen


@pytest.mark.parametrize("market", [M.stock, M.future, M.option])
def test_a_restarted_backtest_equals_an_uninterrupted_one(run, use_stock_db, monkeypatch, market):
    """Margins of sub-cent amounts (an averaged cost, a revalued option margin) read back
    from the position record as held: cash, positions and report lines after the restart are
    those of the run that went on (but for the running totals of the statistics)."""
    monkeypatch.setattr(log, "_log_mode", "a")  # the report lines of every run kept
    whole = replay_days(run, market)
    for k in range(len(RESTART_DAYS[market][1]) - 1):
        assert replay_days(run, market, restart_after=k) == whole, f"restarted after day {k + 1}"

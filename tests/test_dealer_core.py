import abc

import pytest

import frame.DealerCore as DC
from common.define import DIR, ORDER_TYPE
from frame.DealerCore import DealerCore, TradeStockBase, TradeUnitBase

UNIT_MEMBERS = ["callback", "get_last_price", "get_code_data", "get_code_info", "get_pos_codes",
                "get_pos_profit", "get_pos_premium", "get_pos_number", "get_pos_margin",
                "get_total_margin", "get_cash", "get_asset", "get_orders", "get_pending_order",
                "get_all_pending_orders", "get_sended_order", "get_traded_order",
                "get_all_traded_orders", "get_canceled_order", "cancel_order",
                "cancel_order_by_no"]
PROPERTIES = {"stock", "option", "future", "callback"}
INTERFACES = [(DealerCore, ["stock", "option", "future"]), (TradeUnitBase, UNIT_MEMBERS),
              (TradeStockBase, ["buy_one", "sell_one"])]


def implement(base, members):
    """A subclass of base supplying `members` (properties as properties)."""
    ns = {}
    for name in members:
        if name in PROPERTIES:
            ns[name] = property(lambda self, n=name: f"unit:{n}")
        else:
            ns[name] = lambda self, *a, **k: ("called", a, k)
    return type("Impl", (base,), ns)


def test_module_holds_the_three_classes_only():
    public = {n for n in dir(DC) if not n.startswith("_")}
    assert public == {"DealerCore", "TradeUnitBase", "TradeStockBase"}
    for cls, members in INTERFACES:
        assert cls.__bases__ == (object,) and isinstance(cls, abc.ABCMeta)
        assert cls.__abstractmethods__ == frozenset(members)
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("base, members", INTERFACES)
def test_incomplete_subclass_cannot_be_built(base, members):
    for missing in members:
        with pytest.raises(TypeError, match=missing):
            implement(base, [m for m in members if m != missing])()
    implement(base, members)()


def test_stock_unit_inheriting_its_orders():
    class UnitBase:
        def buy_one(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
            return ("buy", code, number, price, order_type)

        def sell_one(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
            return ("sell", code, number, price, order_type)

    class StockUnit(UnitBase, TradeStockBase):
        pass

    unit = StockUnit()
    assert unit.buy_one("SH.600000", 100, 10.5) == ("buy", "SH.600000", 100, 10.5, ORDER_TYPE.LIMIT)

    class Lacking(TradeStockBase):
        def buy_one(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
            pass

    with pytest.raises(TypeError, match="sell_one"):
        Lacking()


def test_properties_are_read_only():
    trader = implement(DealerCore, ["stock", "option", "future"])()
    unit = implement(TradeUnitBase, UNIT_MEMBERS)()
    assert (trader.stock, trader.option, trader.future, unit.callback) == (
        "unit:stock", "unit:option", "unit:future", "unit:callback")
    for cls, name in [(DealerCore, "stock"), (DealerCore, "option"), (DealerCore, "future"),
                      (TradeUnitBase, "callback")]:
        prop = cls.__dict__[name]
        assert isinstance(prop, property) and prop.fset is None and prop.__isabstractmethod__


def forward(base, name):
    """An implementation that calls the interface's own member explicitly."""
    if name in PROPERTIES:
        return property(lambda self: getattr(base, name).fget(self))
    return lambda self, *args, **kw: getattr(base, name)(self, *args, **kw)


FullUnit = type("FullUnit", (TradeUnitBase, TradeStockBase),
                {**{n: forward(TradeUnitBase, n) for n in UNIT_MEMBERS},
                 **{n: forward(TradeStockBase, n) for n in ("buy_one", "sell_one")}})


@pytest.mark.parametrize("name, args", [
    ("get_pos_codes", ()), ("get_pos_profit", ()), ("get_pos_premium", ()),
    ("get_pos_number", ("A",)), ("get_pos_margin", ("A",)), ("get_total_margin", ()),
    ("get_all_pending_orders", ()), ("get_all_traded_orders", ()), ("get_cash", ()),
    ("get_asset", ()), ("get_orders", ("A", DIR.buy)), ("cancel_order_by_no", ("L1",)),
    ("buy_one", ("A", 100, 10.5)), ("sell_one", ("A", 100, 10.5)),
])
def test_own_members_do_nothing(name, args):
    assert getattr(FullUnit(), name)(*args) is None
    assert FullUnit().callback is None


@pytest.mark.parametrize("name", ["get_orders", "get_pending_order", "get_sended_order",
                                  "get_traded_order", "get_canceled_order", "cancel_order"])
def test_code_and_side_have_no_default(name):
    with pytest.raises(TypeError):
        getattr(FullUnit(), name)("A")


@pytest.mark.parametrize("name, default", [
    ("get_pos_codes", "DIR.both"), ("get_pos_profit", "DIR.both"),
    ("get_pos_premium", "DIR.both"), ("get_pos_number", "DIR.both"),
    ("get_pos_margin", "DIR.both"), ("get_total_margin", "DIR.both"),
    ("get_all_pending_orders", "DIR.buy"), ("get_all_traded_orders", "DIR.buy"),
])
def test_declared_side_defaults(name, default):
    assert f"dir={default}" in getattr(TradeUnitBase, name).__doc__


@pytest.mark.parametrize("name, description", [
    ("get_last_price", "获得最新的tick收盘价格"), ("get_code_data", "获得数据集"),
    ("get_pos_premium", "获得总仓位的权利金(期权)"), ("get_pos_margin", "获取单个品种资产"),
    ("get_sended_order", "获得已发出订单，包括待成交、已成交"),
    ("get_canceled_order", "获得已经撤单得报单"), ("cancel_order_by_no", "取消订单"),
])
def test_descriptions(name, description):
    assert getattr(TradeUnitBase, name).__doc__.endswith(description)


def test_trader_description():
    assert DealerCore.__doc__ == "交易对象基类，里面分别有股票、期权、期货三个交易器"
    assert TradeUnitBase.__doc__ is None and TradeStockBase.__doc__ is None

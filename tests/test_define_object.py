"""Shared constants and trading records."""
import pytest

import common.define as define
import frame.Object as Object


def test_enumerations_values_and_lookup():
    assert define.MARKET.stock.value == "stock"
    assert define.MARKET("option") is define.MARKET.option
    assert {m.value for m in define.DATA_TYPE} == {
        "hq", "hhq", "order", "tran", "index", "info", "div", "k_min", "k_day", "rehb"}
    assert (define.DIR.buy.value, define.DIR.sell.value) == (0, 1)
    # The opposite side is the member whose value is one minus the value.
    assert define.DIR(1 - define.DIR.buy.value) is define.DIR.sell
    assert define.DIR(1 - define.DIR.sell.value) is define.DIR.buy
    assert define.ORDER_STATUS(define.ORDER_STATUS.TRADED.value) is define.ORDER_STATUS.TRADED
    assert len({s.value for s in define.ORDER_STATUS}) == 7
    assert define.RET_TYPE.NORMAL.value != define.RET_TYPE.ERR_IGNORE.value
    # Members serve as dictionary keys.
    d = {define.MARKET.stock: 1, define.PERIOD.m1: 2}
    assert d[define.MARKET("stock")] == 1 and d[define.PERIOD.m1] == 2


def test_event_types_and_channels():
    events = [define.EVENT_TICK, define.EVENT_TIMER, define.EVENT_COMMAND, define.EVENT_ORDER,
              define.EVENT_ORDER_STATUS, define.EVENT_POSITION, define.EVENT_TRANSACTION]
    assert len(set(events)) == len(events)
    assert define.EVENT_TICK + "on_tick" != define.EVENT_TICK + "on_day"
    channels = [getattr(define, n) for n in dir(define) if n.startswith("LOG_")]
    assert len(channels) == 16 and len(set(channels)) == 16
    assert all(define.g_log_switch.get(c, True) for c in channels)
    assert isinstance(define.MAX_STOCK_CODE, int) and define.MAX_STOCK_CODE >= 1_000_000


def test_enum_builder():
    e = define.enum(month=0, quarter=1, halfyear=2)
    assert (e.month, e.quarter, e.halfyear) == (0, 1, 2)
    with pytest.raises(TypeError):
        define.enum(1)


RECORDS = {
    "stSendOrder": ["gateway_name", "code", "trade_type", "order_type", "dir", "price", "number",
                    "name", "date", "time", "local_no", "order_no"],
    "stOrder": ["date", "order_time", "code", "name", "trade_type", "dir", "price",
                "price_traded", "number", "number_traded", "number_cancel", "order_no",
                "local_no", "status"],
    "stOrders": ["datas", "gateway_name"],
    "stPositions": ["datas", "gateway_name"],
    "stTrans": ["datas", "gateway_name"],
    "stOrderStatus": ["gateway_name", "order_no", "status"],
    "stCancelOrder": ["order_no", "market", "gateway_name", "status"],
    "stOrdersRequest": ["gateway_name"],
    "stTransRequest": ["gateway_name"],
    "stPositionsRequest": ["gateway_name"],
    "stPos": ["code", "name", "price", "number", "unlimited_sell", "dir", "margin",
              "datetime_open", "datetime_last", "day_counter"],
    "stTran": ["market", "code", "date", "tran_time", "dir", "trade_type", "price",
               "number_traded", "order_no", "tran_no", "turnover", "name", "op_name",
               "commission", "trade_code"],
    "stBarData": ["gateway_name", "code", "date", "time", "open_price", "high_price",
                  "low_price", "close_price"],
}


@pytest.mark.parametrize("name,fields", RECORDS.items())
def test_records_default_every_field_and_take_keywords(name, fields):
    cls = getattr(Object, name)
    empty = cls()
    for f in fields:
        getattr(empty, f)  # every field has a default
    # Any subset by keyword, then changed as an attribute.
    rec = cls(**{fields[0]: "x"})
    assert getattr(rec, fields[0]) == "x"
    setattr(rec, fields[-1], 42)
    assert getattr(rec, fields[-1]) == 42
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cls(nope=1)


def test_record_enum_fields_and_fresh_lists():
    order = Object.stOrder()
    assert order.status is define.ORDER_STATUS.PENDING
    assert order.trade_type in define.TRADE_TYPE and order.dir in define.DIR
    a, b = Object.stOrders(), Object.stOrders()
    a.datas.append(order)
    assert b.datas == []  # list defaults are per instance
    pos = Object.stPos(code="SH.600588")
    assert pos.id == "SH.600588" and pos.day_counter == 0
    pos.code = "SZ.000001"
    assert pos.id == "SZ.000001"


def test_records_are_subclassable():
    class MyOrder(Object.stOrder):
        pass
    o = MyOrder(code="600000")
    assert o.code == "600000" and isinstance(o, Object.stOrder)
    assert "code='600000'" in repr(o)

import copy

import numpy as np
import pandas as pd
import pytest

from common.define import DATA_TYPE
from frame import FieldLayouts as F

LISTS = {
    "keys_stock_hq": 40, "keys_stock_hhq": 7, "keys_stock_order": 11, "keys_stock_tran": 13,
    "keys_index": 10, "keys_stock_info": 2, "keys_option_hq": 8, "keys_option_info": 8,
    "keys_K1": 8, "keys_K": 11, "keys_rehb": 3, "keys_div": 7,
}


@pytest.mark.parametrize("name,count", LISTS.items())
def test_field_list_lengths(name, count):
    fields = getattr(F, name)
    assert isinstance(fields, list) and len(fields) == count
    assert fields[0] == "code"
    assert len(set(fields)) == count


def test_field_list_orders():
    hq = F.keys_stock_hq
    assert hq[-4:] == ["flag", "status", "mk", "type"]
    levels = hq[hq.index("buy_price01"):hq.index("up_limit")]
    assert levels == ([f"buy_price0{i}" for i in range(1, 6)] + [f"buy_volume0{i}" for i in range(1, 6)]
                      + [f"sell_price0{i}" for i in range(1, 6)] + [f"sell_volume0{i}" for i in range(1, 6)])
    assert F.keys_K1 == ["code", "date", "open", "high", "low", "close", "volume", "type"]
    assert F.keys_K == ["code", "time", "date", "close", "open", "high", "low", "volume", "period", "mk", "type"]
    assert F.keys_stock_tran[:3] == ["code", "trade_channel", "set_id"]
    assert F.keys_div == ["code", "date", "dividend", "price", "transfer", "qty", "reg_date"]


def test_dtype_table():
    d = F.dtype
    assert len(d) == 57
    keys = list(d)
    assert keys[:6] == ["code", "QXlocaltime", "local_time", "time", "date", "close"]
    assert keys[-1] == "period" and keys.index("flag") == 26
    assert keys.count("set_id") == 1 and keys.count("rec_id") == 1
    assert d["set_id"] == np.uint32 and d["rec_id"] == np.uint32
    expected = {"code": "U9", "volume": "uint64", "close": "float32", "total_amount": "float64",
                "order_code": "uint8", "flag": "O", "res": "O", "name": "U32", "call_or_put": "U4",
                "underlying": "U9", "trade_code": "U32", "period": "U4", "trade_volume": "float64"}
    for field, t in expected.items():
        assert d[field] == np.dtype(t), field
    for missing in ["buy_price03", "sell_volume05", "contract_unit", "dividend", "price", "transfer", "qty"]:
        with pytest.raises(KeyError):
            d[missing]


def test_typed_copies_are_independent():
    assert F.Option_hq_types["code"] == np.dtype("U11")
    assert F.Option_info_types["code"] == np.dtype("U11")
    assert F.Future_hq_types["code"] == np.dtype("U8")
    for table in (F.Option_hq_types, F.Option_info_types, F.Future_hq_types):
        assert list(table) == list(F.dtype) and table is not F.dtype
        assert table["underlying"] == np.dtype("U9")
    saved = copy.copy(F.Option_hq_types)
    try:
        F.Option_hq_types["code"] = np.dtype("U2")
        F.Option_hq_types["close"] = np.dtype("float64")
        assert F.dtype["code"] == np.dtype("U9") and F.dtype["close"] == np.float32
        assert F.Option_info_types["code"] == np.dtype("U11")
    finally:
        F.Option_hq_types.clear()
        F.Option_hq_types.update(saved)


def test_map_keys():
    expected = {"hq": F.keys_stock_hq, "hhq": F.keys_stock_hhq, "order": F.keys_stock_order,
                "tran": F.keys_stock_tran, "index": F.keys_index, "info": F.keys_stock_info,
                "div": F.keys_div, "k_min": F.keys_K1, "k_day": F.keys_K1, "rehb": F.keys_rehb}
    for member in DATA_TYPE:
        assert F.map_keys(member) is expected[member.name]
    assert F.map_keys(DATA_TYPE.k_min) is F.map_keys(DATA_TYPE.k_day) is F.keys_K1
    assert len(getattr(F, "__map_keys")) == 10
    for bad in ["hq", None, 3]:
        with pytest.raises(KeyError):
            F.map_keys(bad)


@pytest.mark.parametrize("field,value,expected", [
    ("code", 600588, "600588"),
    ("code", "SH.600588", "SH.600588"),
    ("name", 5, 5),
    ("trade_code", 7, 7),
    ("flag", [1], [1]),
    ("volume", "12", 12),
    ("volume", 7, 7),
    ("date", 20210315.9, 20210315),
    ("close", 3, 3.0),
    ("close", "2.5", 2.5),
    ("total_amount", 1.25, 1.25),
    ("order_code", 3.9, 3),
    ("order_code", -3.9, -3),
    ("code", None, 0),
    ("close", None, 0),
    ("flag", None, 0),
])
def test_convert_type(field, value, expected):
    out = F.convert_type(F.dtype[field], value)
    assert out == expected and type(out) is type(expected)


def test_convert_type_typed_copy_codes_unchanged():
    assert F.convert_type(F.Option_hq_types["code"], 10001) == 10001
    assert F.convert_type(nptype=F.Future_hq_types["code"], value=5) == 5
    assert F.convert_type("uint32", 2.5) == 2
    same = [1]
    assert F.convert_type(F.dtype["res"], same) is same


@pytest.mark.parametrize("args,kwargs,error", [
    ((F.dtype["volume"], "abc"), {}, ValueError),
    ((F.dtype["close"], "x1"), {}, ValueError),
    ((F.dtype["volume"], "3.5"), {}, ValueError),
    ((F.dtype["close"],), {}, TypeError),
    ((F.dtype["close"], 1, 2), {}, TypeError),
    ((), {"nptype": F.dtype["close"]}, TypeError),
])
def test_convert_type_errors(args, kwargs, error):
    with pytest.raises(error):
        F.convert_type(*args, **kwargs)


def test_reset_fieldlayouts():
    df = pd.DataFrame({"code": ["SH.600000", None], "close": [1.5, None], "dividend": [None, 2.0],
                       "volume": ["12", None], "other": [None, 1.0]})
    out = F.reset_fieldlayouts(df)
    assert out is df
    assert list(df["code"]) == ["SH.600000", "0"]
    assert df["close"].dtype == np.float32 and list(df["close"]) == [1.5, 0.0]
    assert df["volume"].dtype == np.uint64 and list(df["volume"]) == [12, 0]
    assert df["dividend"].isna().tolist() == [True, False]
    assert df["other"].isna().tolist() == [True, False]


def test_reset_fieldlayouts_keeps_unconvertible_column_filled():
    df = pd.DataFrame({"date": ["x", None], "close": [1.0, 2.0]})
    F.reset_fieldlayouts(df)
    assert list(df["date"]) == ["x", 0]
    assert df["close"].dtype == np.float32


def test_reset_fieldlayouts_rejects_non_frames():
    with pytest.raises(TypeError):
        F.reset_fieldlayouts(5)

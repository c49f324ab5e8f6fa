import gc
import weakref

import numpy as np
import pytest

from conftest import run_python

from frame import FieldLayouts as F
from frame.ArrayManager import ArrayManager, ArrayManagerRing

KEYS = ["code", "time", "close", "volume", "order_code", "flag", "extra"]
TYPES = {"code": np.dtype("U9"), "time": np.dtype("uint32"), "close": np.dtype("float64"),
         "volume": np.dtype("uint64"), "order_code": np.dtype("uint8"), "flag": np.dtype("O")}


def rec(i, **kw):
    r = {"code": "SH.600000", "time": 93000000 + i, "close": 10.0 + i, "volume": i,
         "order_code": i % 256, "flag": ("f", i), "extra": float(i)}
    r.update(kw)
    return r


class Token:
    pass


@pytest.mark.parametrize("cls", [ArrayManager, ArrayManagerRing])
def test_append_and_read(cls):
    s = cls(KEYS, TYPES, 1000) if cls is ArrayManagerRing else cls(keys=KEYS, types=TYPES)
    assert s.size == 0 and len(s) == 0 and s.keys is KEYS and s.types is TYPES
    for i in range(300):
        (s.update(rec(i), None) if i % 2 else s.append(rec(i)))
    assert s.size == len(s) == 300
    last = s.iloc[-1]
    assert last == rec(299) and s[-1] == last and s.iloc[0] == rec(0) == s[0]
    assert list(last) == KEYS
    close = s["close"]
    assert close.dtype == np.float64 and len(close) == 300
    assert close[0] == 10.0 and list(close[-3:]) == [307.0, 308.0, 309.0]
    assert s["volume"].dtype == np.uint64 and s["time"].dtype == np.uint32
    assert s["order_code"].dtype == np.uint8 and s["order_code"][-1] == 299 % 256
    assert s["code"].dtype == object and s["flag"][5] == ("f", 5)
    assert s["extra"].dtype == np.float64


def test_ring_keeps_newest_rows_through_many_wraps():
    s = ArrayManagerRing(KEYS, TYPES, 7)
    for i in range(1, 200):
        s.update(rec(i), None)
        assert s.size == min(i, 7)
        assert list(s["volume"]) == list(range(max(1, i - 6), i + 1))
        assert s.iloc[-1]["volume"] == i and s.iloc[0]["volume"] == max(1, i - 6)
    assert s["flag"][0] == ("f", 193)


def test_ring_with_init_size_zero_keeps_everything():
    s = ArrayManagerRing(KEYS, TYPES)
    for i in range(50):
        s.append(rec(i))
    assert s.size == 50


def test_ring_releases_dropped_objects():
    s = ArrayManagerRing(["code", "flag"], TYPES, 3)
    tokens = [Token() for _ in range(40)]
    refs = [weakref.ref(t) for t in tokens]
    for t in tokens:
        s.append({"code": "A", "flag": t})
    del tokens, t
    gc.collect()
    alive = [r() is not None for r in refs]
    assert alive == [False] * 37 + [True] * 3
    del s
    gc.collect()
    assert all(r() is None for r in refs)


def test_column_views_are_read_only_snapshots():
    s = ArrayManagerRing(KEYS, TYPES, 10)
    for i in range(10):
        s.append(rec(i))
    view = s["volume"]
    tail = view[-3:]
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0] = 5
    for i in range(10, 100):  # wraps and moves rows many times
        s.append(rec(i))
    del s
    gc.collect()
    assert list(view) == list(range(10)) and list(tail) == [7, 8, 9]


def test_plain_growth_keeps_earlier_views():
    s = ArrayManager(KEYS, TYPES)
    s.append(rec(0))
    view = s["close"]
    for i in range(1, 5000):
        s.append(rec(i))
    assert list(view) == [10.0]
    assert s["close"][4999] == 5009.0


def test_masks_select_rows():
    s = ArrayManager(F.keys_option_info, F.Option_info_types)
    for i, code in enumerate(["SH.1", "SH.2", "SH.1"]):
        s.append({"code": code, "name": f"n{i}", "call_or_put": "call", "contract_unit": 10000,
                  "expire_date": 20210600 + i, "exercise_price": 2.5, "underlying": "SH.510050",
                  "trade_code": "ignored"})
    mask = s["code"] == "SH.1"
    sel = s[mask]
    assert isinstance(sel, ArrayManager) and sel.size == 2
    assert sel[0]["name"] == "n0" and sel.iloc[0]["name"] == "n0" and sel.iloc[-1]["name"] == "n2"
    assert list(sel["expire_date"]) == [20210600, 20210602]
    assert sel["code"][0] == "SH.1" and sel["contract_unit"][0] == 10000
    assert "trade_code" not in sel[0]
    none = s[s["code"] == "SH.9"]
    assert none.size == 0 and len(none["code"]) == 0
    with pytest.raises(IndexError):
        none.iloc[0]
    assert s[[False, True, False]][0]["code"] == "SH.2"
    assert s[s["expire_date"] > 20210600].size == 2
    assert s[(s["code"] == "SH.1")[::-1]].size == 2  # strided mask
    s.append({"code": "SH.1"})
    assert sel.size == 2  # a selection is its own copy


def test_missing_and_extra_fields():
    s = ArrayManager(F.keys_stock_hq, F.dtype, 16)
    s.update({"code": "SH.600000", "close": 10.5, "mystery": 1, "buy_price03": 9.9}, None)
    row = s.iloc[-1]
    assert list(row) == F.keys_stock_hq and "mystery" not in row
    assert row["close"] == 10.5 and row["volume"] == 0 and row["date"] == 0
    assert row["flag"] is None and row["buy_price03"] == 9.9 and row["buy_price04"] is None
    assert type(row["volume"]) is int and type(row["open"]) is float
    s.update({}, None)
    assert s.iloc[-1]["code"] == "" and s.size == 2


def test_untyped_columns_follow_their_values():
    s = ArrayManager(["code", "dividend", "qty"], F.dtype)
    s.append({"code": "A", "dividend": 1.5, "qty": 3})
    s.append({"code": "A", "dividend": 2.5, "qty": 4})
    assert s["dividend"].dtype == np.float64 and s["qty"].dtype == np.int64
    view = s["dividend"]
    s.append({"code": "A", "dividend": "n/a", "qty": 2 ** 70})
    assert s["dividend"].dtype == object and list(s["dividend"]) == [1.5, 2.5, "n/a"]
    assert list(s["qty"]) == [3, 4, 2 ** 70] and type(s.iloc[0]["qty"]) is int
    assert list(view) == [1.5, 2.5]


def test_values_are_converted_to_column_types():
    s = ArrayManager(KEYS, TYPES)
    s.append({"code": 600588, "time": 9.9, "close": 3, "volume": True, "order_code": np.uint8(7),
              "flag": None})
    row = s.iloc[-1]
    assert row["code"] == "600588" and row["time"] == 9 and row["close"] == 3.0
    assert row["volume"] == 1 and row["order_code"] == 7 and row["flag"] is None
    f32 = ArrayManager(["close"], {"close": "float32"})
    f32.append({"close": 1.5})
    assert f32["close"].dtype == np.float32 and f32.iloc[-1]["close"] == 1.5


@pytest.mark.parametrize("field,value,error", [
    ("volume", -1, OverflowError),
    ("order_code", 256, OverflowError),
    ("time", 2 ** 32, OverflowError),
    ("time", float("nan"), OverflowError),
    ("volume", "12", TypeError),
    ("close", "1.5", TypeError),
    ("close", [1], TypeError),
])
def test_bad_values_fail_and_store_nothing(field, value, error):
    s = ArrayManagerRing(KEYS, TYPES, 3)
    for i in range(5):
        s.append(rec(i))
    with pytest.raises(error, match=field):
        s.append(rec(9, **{field: value}))
    assert s.size == 3 and s.iloc[-1] == rec(4)


@pytest.mark.parametrize("value,error", [
    ("12", TypeError),
    ([1], TypeError),
    (2 ** 63, OverflowError),
    (-(2 ** 63) - 1, OverflowError),
    (float("inf"), OverflowError),
])
def test_int64_column_rejects_bad_values(value, error):
    s = ArrayManager(["code", "n"], {"code": "U9", "n": "int64"})
    s.append({"code": "A", "n": -5})
    with pytest.raises(error, match="'n'"):
        s.append({"code": "A", "n": value})
    assert s.size == 1 and list(s["n"]) == [-5]
    for good, stored in [(-(2 ** 63), -(2 ** 63)), (-2.9, -2), (np.int32(-7), -7), (True, 1)]:
        s.append({"code": "A", "n": good})
        assert s.iloc[-1]["n"] == stored and s["n"].dtype == np.int64


@pytest.mark.parametrize("bad", [None, 5, "code", ["code"]])
def test_record_must_be_a_mapping(bad):
    s = ArrayManager(KEYS, TYPES)
    with pytest.raises(TypeError):
        s.append(bad)
    assert s.size == 0


def test_subscript_errors():
    s = ArrayManager(KEYS, TYPES)
    s.append(rec(0))
    with pytest.raises(KeyError):
        s["nope"]
    for pos in (1, -2):
        with pytest.raises(IndexError):
            s.iloc[pos]
        with pytest.raises(IndexError):
            s[pos]
    with pytest.raises(IndexError):
        s[np.array([True, False])]
    with pytest.raises(TypeError):
        s[1.5]
    with pytest.raises(TypeError):
        s.iloc["code"]
    assert s.iloc[np.int64(0)] == rec(0)


@pytest.mark.parametrize("args", [
    (["code"], {"code": "int16"}),
    ([1], {}),
    (["code"], {"code": "no-such-type"}),
])
def test_construction_errors(args):
    with pytest.raises(TypeError):
        ArrayManager(*args)


def test_construction_accepts_fields_without_type():
    for keys, types in [(F.keys_stock_hq, F.dtype), (F.keys_option_info, F.Option_info_types),
                        (F.keys_div, F.dtype)]:
        assert ArrayManager(keys, types, 0).size == 0
        assert ArrayManagerRing(keys=keys, types=types, init_size=100).size == 0


def test_records_of_changing_shape_and_key_objects():
    s = ArrayManager(KEYS, TYPES)
    s.append(rec(0))
    s.append(rec(1))
    reordered = dict(reversed(list(rec(2).items())))
    fresh_keys = {"".join(list(k)): v for k, v in rec(3).items()}
    fewer = {"code": "SZ.000001", "volume": 4}
    for r in (reordered, fresh_keys, fewer, rec(5), reordered):
        s.append(r)
    rows = [s.iloc[i] for i in range(s.size)]
    assert rows[2] == rec(2) and rows[3] == rec(3) and rows[6] == rec(2) and rows[5] == rec(5)
    assert rows[4] == {"code": "SZ.000001", "time": 0, "close": 0.0, "volume": 4, "order_code": 0,
                       "flag": None, "extra": None}


def test_record_changed_while_stored():
    class Sneaky:
        def __init__(self, record):
            self.record = record

        def __str__(self):
            self.record.clear()
            return "sneaky"

    s = ArrayManager(["code", "close"], TYPES)
    for _ in range(3):
        s.append({"code": "A", "close": 1.0})
        r = {"code": None, "close": 2.0}
        r["code"] = Sneaky(r)
        s.append(r)
    assert s.size == 6 and set(s["code"][1::2]) <= {"", "sneaky"}


def test_reentrant_append_that_changes_a_column_fails_cleanly():
    r = run_python("""
import gc
from frame.ArrayManager import ArrayManager
s = ArrayManager(["a", "b"], {"b": "float64"})
s.append({"a": 1, "b": 1.0})
class Sneaky:
    def __float__(self):
        s.append({"a": "text", "b": 0.0})  # column a becomes a column of objects
        return 2.0
try:
    s.append({"a": 5, "b": Sneaky()})
except RuntimeError as e:
    print("refused", e)
gc.collect()
print(list(s["a"]), s.size)
""")
    assert r.returncode == 0, r.stderr
    assert "refused" in r.stdout and "[1, 'text'] 2" in r.stdout


def test_buffered_rows_read_like_stored_ones():
    """Rows on their way into the columns read the same through every accessor."""
    s = ArrayManager(KEYS, TYPES)
    f32 = ArrayManager(["code", "p", "u"], {"code": "U9", "p": "float32", "u": "uint8"})
    for i in range(1, 100):
        s.append(rec(i))
        f32.append({"code": "A", "p": 10.03 + i, "u": i})
        assert s.iloc[-1] == rec(i) and s.iloc[0] == rec(1) and s[i - 1] == rec(i)
        assert f32.iloc[-1]["p"] == float(np.float32(10.03 + i)) and f32[-1]["u"] == i
        if i % 7 == 0:
            view = s["volume"]
            assert list(view) == list(range(1, i + 1)) and s.size == i
            s.append(rec(1000))  # the view stays a snapshot
            assert len(view) == i and s["volume"][-1] == 1000
            s = ArrayManager(KEYS, TYPES)
            for j in range(1, i + 1):
                s.append(rec(j))
    assert list(f32["p"]) == [np.float32(10.03 + i) for i in range(1, 100)]
    assert s[s["volume"] > 95].size == 4


def test_records_that_leave_the_planned_path_keep_order_and_references():
    s = ArrayManager(KEYS, TYPES)
    tokens = [Token() for _ in range(6)]
    refs = [weakref.ref(t) for t in tokens]
    s.append(rec(0, flag=tokens[0]))
    s.append(rec(1, flag=tokens[1]))
    s.append(rec(2, flag=tokens[2], close=np.float64(12.0)))  # not a plain float
    s.append(rec(3, flag=tokens[3], volume=2 ** 62))            # beyond the short ints
    s.append(rec(4, flag=tokens[4], code=None))                 # text column missing its text
    with pytest.raises(OverflowError):
        s.append(rec(5, flag=tokens[5], order_code=300))
    assert [s.iloc[i]["volume"] for i in range(5)] == [0, 1, 2, 2 ** 62, 4]
    assert s.iloc[2]["close"] == 12.0 and s.iloc[4]["code"] == "" and s.size == 5
    del tokens
    gc.collect()
    assert [r() is not None for r in refs] == [True] * 5 + [False]
    del s
    gc.collect()
    assert all(r() is None for r in refs)


def test_rows_are_plain_dicts_tracked_when_holding_containers():
    s = ArrayManager(KEYS, TYPES)
    s.append(rec(1, flag=5))
    assert not gc.is_tracked(s.iloc[-1])
    s.append(rec(2, flag=[1]))
    row = s.iloc[-1]
    assert gc.is_tracked(row) and row["flag"] == [1] and type(row) is dict
    dup = ArrayManager(["code", "code", "time"], TYPES)
    dup.append({"code": "A", "time": 3})
    assert dup.iloc[-1] == {"code": "A", "time": 3}

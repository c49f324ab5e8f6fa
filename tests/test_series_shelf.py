import pytest

from conftest import run_python

from common import define
from frame import FieldLayouts as F
from frame import SeriesShelf as S
from frame.ArrayManager import ArrayManager, ArrayManagerRing


def quote(code, close, **kw):
    return {"code": code, "close": close, "time": 93000000, **kw}


@pytest.fixture
def small_flat(monkeypatch):
    monkeypatch.setattr(define, "MAX_STOCK_CODE", 1000)


@pytest.mark.parametrize("cls,series_cls", [(S.DictArray, ArrayManager), (S.DictArrayRing, ArrayManagerRing)])
def test_dict_update_order_and_callback(cls, series_cls):
    coll = cls(F.keys_stock_hq, F.dtype, 100)
    seen = []

    def on_tick(record):
        # The record is already in its series when the callback runs.
        seen.append((record["code"], coll[record["code"]].iloc[-1]["close"], coll[record["code"]].size))

    records = [quote("B", 1.0), quote("A", 2.0), quote("B", 3.0)]
    assert coll.update(records, on_tick) is None
    assert seen == [("B", 1.0, 1), ("A", 2.0, 1), ("B", 3.0, 2)]
    assert coll.codes() == ["B", "A"]
    assert type(coll["B"]) is series_cls and list(coll["B"]["close"]) == [1.0, 3.0]
    assert list(coll.iter()) == list(coll.datas.items())
    codes = coll.codes()
    codes.append("Z")
    assert coll.codes() == ["B", "A"]


def test_dict_update_edge_cases():
    coll = S.DictArray(F.keys_stock_hq, F.dtype)
    called = []
    coll.update([], called.append)
    assert called == [] and coll.codes() == []
    coll.update([quote("A", 1.0), quote("A", 2.0)], None)
    assert coll["A"].size == 2 and coll["missing"] is None and coll.codes() == ["A"]
    coll.update(iter([quote("C", 1.0)]), None)
    assert coll.codes() == ["A", "C"]


def test_dict_sizes_reach_series():
    ring = S.DictArrayRing(F.keys_K, F.dtype, 3)
    plain = S.DictArray(keys=F.keys_stock_info, types=F.dtype)
    assert (ring.size, plain.size) == (3, 0)
    assert ring.keys is F.keys_K and ring.types is F.dtype and ring.datas == {}
    for i in range(10):
        ring.update([{"code": "SH.1", "close": float(i)}], None)
    plain.append({"code": "SH.1", "name": "x"})
    assert ring["SH.1"].init_size == 3 and list(ring["SH.1"]["close"]) == [7.0, 8.0, 9.0]
    assert plain["SH.1"].init_size == 0 and plain["SH.1"].keys is F.keys_stock_info
    assert ring["SH.1"].types is F.dtype


def test_failures_keep_earlier_records():
    coll = S.DictArray(F.keys_stock_hq, F.dtype)
    seen = []
    with pytest.raises(KeyError):
        coll.update([quote("A", 1.0), {"close": 2.0}, quote("B", 3.0)], lambda r: seen.append(r["code"]))
    assert seen == ["A"] and coll.codes() == ["A"]
    with pytest.raises(OverflowError):
        coll.update([quote("C", 1.0, volume=-5)], seen.append)
    assert coll["C"].size == 0 and seen == ["A"]

    def boom(record):
        raise RuntimeError("callback")
    with pytest.raises(RuntimeError):
        coll.update([quote("A", 5.0), quote("A", 6.0)], boom)
    assert coll["A"].size == 2


def test_series_class_chosen_through_instance():
    made = []

    class Counting(ArrayManager):
        def update(self, data, on_tick):
            made.append(("update", data["code"], on_tick))
            super().update(data, on_tick)

        def append(self, data):
            made.append(("append", data["code"]))
            super().append(data)

    class Mine(S.DictArray):
        _AM_CLASS_ = Counting

    coll = Mine(F.keys_K, F.dtype, 5)
    coll.update([{"code": "A"}], print)
    coll.append({"code": "B"})
    assert made == [("update", "A", print), ("append", "B")]
    assert isinstance(coll["A"], Counting) and coll["A"].init_size == 5

    class Broken(S.DictArray):
        def _AM_CLASS_(self, **kw):
            raise ValueError("no series")
    b = Broken(F.keys_K, F.dtype)
    with pytest.raises(ValueError):
        b.append({"code": "A"})
    assert b.codes() == []


def test_flat_array(small_flat):
    flat = S.FlatArrayRing(F.keys_K, F.dtype, 2)
    assert len(flat.datas) == 1000 and set(flat.datas) == {None} and flat.codes() == []
    seen = []
    flat.update([{"code": 600, "close": 1.0}, {"code": 5, "close": 2.0}, {"code": 600, "close": 3.0},
                 {"code": 600, "close": 4.0}], seen.append)
    assert len(seen) == 4
    assert type(flat[600]) is ArrayManagerRing and list(flat[600]["close"]) == [3.0, 4.0]
    assert flat["600"] is flat[600] and flat[5.0] is flat[5] and flat[7] is None
    assert flat.codes() == ["5", "600"]
    flat.append({"code": 7, "close": 1.0})
    assert flat.codes() == ["5", "7", "600"]  # slot order
    with pytest.raises(IndexError):
        flat.append({"code": 1000})
    with pytest.raises(IndexError):
        flat[5000]
    with pytest.raises(TypeError):
        flat.update([{"code": "600"}], None)
    with pytest.raises(TypeError):
        flat.append({"code": 6.0})
    assert type(S.FlatArray(F.keys_K, F.dtype)._AM_CLASS_(keys=[], types={})) is ArrayManager


def test_flat_array_default_size():
    assert define.MAX_STOCK_CODE == 1000000
    assert len(S.FlatArray(F.keys_K, F.dtype).datas) == 1000000


def test_data_array_is_a_series():
    info = S.DataArray(F.keys_option_info, F.Option_info_types, 0)
    assert isinstance(info, ArrayManager) and S.DataArray.__bases__ == (ArrayManager,)
    info.append({"code": "SH.10000001", "name": "50ETF购3月2500", "call_or_put": "call", "contract_unit": 10000,
                 "expire_date": 20210324, "listed_date": 20200101, "exercise_price": 2.5,
                 "trade_code": "510050C2103M02500", "underlying": "SH.510050"})
    sel = info[info["code"] == "SH.10000001"]
    assert sel.size == 1 and sel[0]["underlying"] == "SH.510050" and sel["exercise_price"][0] == 2.5


def test_module_names():
    assert S.define is define and S.AM.ArrayManager is ArrayManager
    assert S.DictArrayRing.__bases__ == (S.DictArray,) and S.FlatArrayRing.__bases__ == (S.FlatArray,)
    assert S.DictArray._AM_CLASS_ is ArrayManager and S.DictArrayRing._AM_CLASS_ is ArrayManagerRing
    assert S.FlatArray._AM_CLASS_ is ArrayManager and S.FlatArrayRing._AM_CLASS_ is ArrayManagerRing


def test_uninitialised_series_in_a_collection_fails_cleanly():
    r = run_python("""
from frame.ArrayManager import ArrayManager
from frame.SeriesShelf import DictArray
d = DictArray(["code"], {"code": "U9"})
d.datas["X"] = ArrayManager.__new__(ArrayManager)
for call in (lambda: d.append({"code": "X"}), lambda: d.update([{"code": "X"}], None)):
    try:
        call()
    except TypeError as e:
        print("refused")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["refused", "refused"]


@pytest.mark.parametrize("cls", [S.DictArray, S.FlatArray])
def test_update_arguments(cls, small_flat):
    coll = cls(F.keys_stock_hq, F.dtype, 10)
    code = "SH.600000" if cls is S.DictArray else 7
    coll.update(datas=[quote(code, 1.0)], on_tick=None)
    coll.update([quote(code, 2.0)], on_tick=None)
    assert list(coll[code]["close"]) == [1.0, 2.0]
    for args, kwargs in [((), {}), (([],), {}), (([], None, 1), {}), (([],), {"tick": None})]:
        with pytest.raises(TypeError):
            coll.update(*args, **kwargs)
    with pytest.raises(TypeError):
        cls.update(object(), [], None)

"""Bounded per-stock bar lists of equity_bin and the indicators of indicatrix."""
import pytest

from frame import equity_bin as eb
from frame import indicatrix


def bar(close, high=None, low=None, dt=20200101):
    return {"close": close, "high": close if high is None else high,
            "low": close if low is None else low, "datetime": dt}


def test_unknown_stock():
    store = eb.class_stock_list(3)
    assert store.count("600000") == 0
    for reader in (store.get_stock_datas, store.get_stock_price, store.get_stock_datetime,
                   store.get_volume_by_id):
        assert reader("600000") is None
    assert store.get_ma("600000", 2) is None and store.get_atr("600000", 2) is None
    assert store.get_all_stock_id() == [] and store.get_stock_num() == 0


def test_capacity_keeps_the_newest():
    store = eb.class_stock_list(3)
    bars = [bar(c, dt=20200101 + c) for c in (1, 2, 3, 4)]
    for b in bars:
        store.push("a", b)
    assert store.get_stock_datas("a") == bars[1:]
    assert store.get_stock_datas("a")[0] is bars[1]       # stored, not copied
    assert store.count("a") == 3 and store.get_volume_by_id("a") == 3
    assert store.get_stock_price("a") == 4 and store.get_stock_datetime("a") == 20200105


def test_list_is_shared_and_order_of_first_push():
    store = eb.class_stock_list(capacity=5)
    store.push("b", bar(1))
    store.push(stock_id="a", data=bar(2))
    store.push("b", bar(3))
    assert store.get_all_stock_id() == ["b", "a"] and store.get_stock_num() == 2
    assert [e["close"] for e in store.get_stock_datas("b")] == [1, 3]
    store.get_stock_datas("b").clear()
    assert store.count("b") == 0 and store.get_stock_price("b") is None
    assert store.dic == {"b": [], "a": [bar(2)]} and store.capacity == 5


def test_zero_capacity():
    store = eb.class_stock_list(0)
    store.push("a", bar(1))
    store.push("a", bar(2))
    assert store.count("a") == 0 and store.get_stock_datas("a") == []
    assert store.get_volume_by_id("a") is None and store.get_stock_num() == 1


def test_uncomparable_capacity_raises_after_append():
    store = eb.class_stock_list("3")
    with pytest.raises(TypeError):
        store.push("a", bar(1))
    assert store.count("a") == 1


def test_reader_errors():
    store = eb.class_stock_list(2)
    store.push("a", {"close": 1})
    with pytest.raises(KeyError):
        store.get_stock_datetime("a")
    store.push("a", 5)
    with pytest.raises(TypeError):
        store.get_stock_price("a")


def test_indicators_through_indicatrix():
    store = eb.class_stock_list(10)
    for c, h, l in [(10, 11, 9), (12, 13, 10), (11, 14, 11), (13, 13, 12)]:
        store.push("a", bar(c, h, l))
    assert store.get_ma("a", 2) == 12.0
    assert store.get_ma(stock_id="a", number=4) == 11.5
    assert store.get_ma("a", 5) is None
    # true ranges against the close before: 13-10=3, 14-11=3, 13-11=2
    assert store.get_atr("a", 3) == pytest.approx(8 / 3)
    assert store.get_atr("a", 1) == 2.0
    assert store.get_atr("a", 4) is None


def test_indicatrix_contract():
    bars = [bar(1.5, 2, 1), bar(2.5, 3, 2)]
    assert indicatrix.get_ma(bars, 1) == 2.5
    assert indicatrix.get_ma(bars, 0) is None and indicatrix.atr(bars, 0) is None
    assert indicatrix.atr(bars, 1) == 1.5
    with pytest.raises(KeyError):
        indicatrix.get_ma([{"open": 1}], 1)
    with pytest.raises(TypeError):
        indicatrix.get_ma([{"close": "x"}], 1)


def test_indicatrix_errors_propagate():
    store = eb.class_stock_list(3)
    store.push("a", {"close": 1})
    store.push("a", {"close": 2})
    with pytest.raises(KeyError):
        store.get_atr("a", 1)


def test_import_needs_indicatrix():
    from conftest import run_python
    r = run_python("import sys\nsys.modules['frame.indicatrix'] = None\nimport frame.equity_bin")
    assert "ImportError" in r.stderr or "ModuleNotFoundError" in r.stderr

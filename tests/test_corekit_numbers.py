"""Number, statistics and data-frame helpers of corekit."""
import math
import random

import numpy as np
import pandas as pd
import pytest

import corekit as ck
from corekit import varname


@pytest.mark.parametrize("text, expected", [
    ("12.5亿", 12.5), ("-3.2%", -3.2), ("--", 0), ("abc", 0), (".5", 0), (" 12", 0),
    ("1,234.5", 1.0), ("7", 7.0), ("1.", 1.0), ("-", 0), ("-x1", 0), ("", 0),
    ("１２.５", 12.5),            # \d takes any decimal digit, float reads them too
    ("3.4.5", 3.4),
])
def test_get_number(text, expected):
    got = ck.get_number(text)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("text, expected", [
    ("1,234,567.89万", 1234567.89), ("12,", 12.0), ("--", 0), ("-1,000", -1000.0),
    ("x1,000", 0), ("1,,2", 12.0),
])
def test_get_bignumber(text, expected):
    got = ck.get_bignumber(text)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("fn", [ck.get_number, ck.get_bignumber])
@pytest.mark.parametrize("value", [None, 12, b"12"])
def test_numbers_need_text(fn, value):
    with pytest.raises(TypeError):
        fn(value)


def test_get_bignumber_plus_sign_fails():
    with pytest.raises(ValueError):
        ck.get_bignumber("1+2")


def test_numbers_match_the_regular_expressions():
    import re
    rng = random.Random(17)
    alphabet = "0123456789-.,+ x%万"
    for _ in range(5000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
        for fn, pattern in ((ck.get_number, r"(-{0,1}\d+\.{0,1}\d*).*"),
                            (ck.get_bignumber, r"(-{0,1}\d+[,\d+]*\.{0,1}\d*).*")):
            m = re.match(pattern, text)
            try:
                want = float(m.group(1).replace(",", "")) if m and text != "--" else 0
            except ValueError:
                want = ValueError
            try:
                got = fn(text)
            except ValueError:
                got = ValueError
            assert got == want, (fn, text)


class _Td:
    def __init__(self, text):
        self.text = text


class _Tr:
    def findAll(self, name):
        assert name == "td"
        return [_Td("a"), _Td("1.5")]


def test_parse_tds():
    assert ck.parse_tds(_Tr()) == ["a", "1.5"]
    with pytest.raises(AttributeError):
        ck.parse_tds(object())


@pytest.mark.parametrize("base, iters, expected", [
    ([1, 2], [3, 1, 3, 4], [3, 3, 4]),
    ({1: "a"}, (1, 2), [2]),
    ("abc", "xbz", ["x", "z"]),
    ([], [], []),
])
def test_find_diff(base, iters, expected):
    assert ck.find_diff(base, iters) == expected
    assert ck.find_diff(iters=iters, base=base) == expected


@pytest.mark.parametrize("datas, mean, var", [
    ([1, 2, 3, 4], 2.5, 1.25),
    ((1.5, 2, 2.5), 2.0, 1 / 6),
    ([10**30, 10**30], 1e30, 0.0),          # ints beyond 64 bits
    ([True, False], 0.5, 0.25),
    (np.array([3.0]), 3.0, 0.0),
])
def test_statistics(datas, mean, var):
    assert ck.get_avarage(datas) == pytest.approx(mean)
    assert ck.get_variance(datas) == pytest.approx(var)
    assert ck.get_standard_deviation(datas) == pytest.approx(math.sqrt(var))
    assert isinstance(ck.get_avarage(datas), float)


@pytest.mark.parametrize("fn", [ck.get_avarage, ck.get_variance, ck.get_standard_deviation])
def test_statistics_of_nothing(fn):
    for empty in ([], (), None, ""):
        got = fn(empty)
        assert got == 0 and type(got) is int
    with pytest.raises(ValueError):
        fn(np.array([1.0, 2.0]))          # truth value of an array is undefined
    with pytest.raises(TypeError):
        fn(["a", 1])


def test_statistics_sum_in_order_like_python():
    rng = random.Random(23)
    for _ in range(2000):
        datas = [rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-10**12, 10**12), rng.random()])
                 for _ in range(rng.randint(1, 30))]
        s = 0
        for x in datas:
            s += x
        mean = s / float(len(datas))
        v = 0
        for x in datas:
            v += (x - mean) * (x - mean)
        var = v / float(len(datas))
        assert ck.get_avarage(datas) == mean
        assert ck.get_variance(datas) == var
        assert ck.get_standard_deviation(datas) == math.sqrt(var)


class _Order:
    price = 3


def test_varname():
    order = _Order()
    prices = [1]
    x = varname(order.price)
    assert x == "price"
    y = varname(prices)
    assert y == "prices"
    z = varname(prices[0])
    assert z is None
    w = ck.varname(  order  )
    assert w == "order"
    v = varname(len(prices))
    assert v is None


def test_varname_without_source():
    from conftest import run_python
    r = run_python("import corekit\nx = 1\ncorekit.varname(x)")
    assert "TypeError" in r.stderr


# --- reduce_mem_usage --------------------------------------------------------

def _report_columns(out):
    return [line for line in out.splitlines() if line.startswith("('columns: '")]


def test_reduce_mem_usage_cases(capsys):
    df = pd.DataFrame({
        "up": [1.0, 2.0, 300.0],
        "small": [-1, 5, 0],
        "frac": [0.5, 1.25, 2.0],
        "name": pd.Series(["x", "y", "z"], dtype=object),
        "gap": [1.0, np.nan, 3.0],
    })
    frame, filled = ck.reduce_mem_usage(df)
    assert frame is df
    assert filled == ["gap"]
    assert df.dtypes.astype(str).to_dict() == {
        "up": "uint16", "small": "int8", "frac": "float32", "name": "object", "gap": "int16"}
    assert df["gap"].tolist() == [1, -999, 3]
    out = capsys.readouterr().out
    assert _report_columns(out) == [f"('columns: ', '{c}')" for c in ("up", "small", "frac", "gap")]
    lines = out.splitlines()
    assert lines[0].startswith("('Memory usage of the dataframe is :', ") and lines[0].endswith(", 'MB')")
    assert lines[1:5] == ["*" * 26, "('columns: ', 'up')", "('dtype before', dtype('float64'))",
                          "('dtype after', dtype('uint16'))"]
    assert lines[5] == "*" * 32
    assert lines[-3] == "___MEMORY USAGE AFTER COMPLETION:___"
    assert lines[-2].startswith("('Memory usage is: ', ") and lines[-2].endswith(", ' MB')")
    assert lines[-1].startswith("('This is ', ") and lines[-1].endswith(", '% of the initial size')")


@pytest.mark.parametrize("values, dtype", [
    ([0, 255], "uint8"), ([0, 256], "uint16"), ([0, 65535], "uint16"), ([0, 4294967295], "uint32"),
    ([0, 4294967296], "uint64"), ([-127, 126], "int8"), ([-128, 0], "int16"), ([-1, 127], "int16"),
    ([-2**31 + 1, 0], "int32"), ([-2**31, 0], "int64"), ([-2**63, 0], "int64"),
])
def test_reduce_mem_usage_integer_bounds(values, dtype, capsys):
    df = pd.DataFrame({"v": np.array(values, dtype=np.int64)})
    ck.reduce_mem_usage(df)
    assert str(df["v"].dtype) == dtype
    assert df["v"].tolist() == values


@pytest.mark.parametrize("values, np_type", [
    ([2**64 - 1, 1], np.uint64), ([2**63, 0], np.uint64), ([2**63 - 1, -5], np.int64),
])
def test_reduce_mem_usage_keeps_wide_integer_columns(values, np_type, capsys):
    df = pd.DataFrame({"v": np.array(values, dtype=np_type)})
    ck.reduce_mem_usage(df)
    assert df["v"].dtype == np_type and df["v"].tolist() == values


@pytest.mark.parametrize("values, dtype, filled", [
    ([1.0, np.nan, 3.0], "int16", True),        # -999 does not fit uint8
    ([-5.0, np.nan], "int16", True),             # nor int8
    ([1.0, np.inf, -np.inf], "int16", True),     # infinities are filled like NaN
    ([np.nan, np.nan], "int16", True),
    ([0.5, np.nan], "float32", True),
    ([1.001, 2.0, 3.0], "float32", False),      # not whole: never truncated
    ([0.1, 0.123456789], "float64", False),     # float32 would lose printed digits
    ([1e39, 0.5], "float64", False),            # beyond float32
    ([1e30, 0.5], "float32", False),
    ([70000.5, 1.5], "float32", False),         # float16 would give inf
])
def test_reduce_mem_usage_keeps_values(values, dtype, filled, capsys):
    df = pd.DataFrame({"v": values})
    _, names = ck.reduce_mem_usage(df)
    assert str(df["v"].dtype) == dtype
    assert names == (["v"] if filled else [])
    want = [-999.0 if not math.isfinite(v) else v for v in values]
    got = df["v"].astype(np.float64).tolist()
    for g, w in zip(got, want):
        assert float(f"{g:.{_significant_digits(w)}g}") == w


def _significant_digits(x):
    mantissa = repr(x).split("e")[0].replace("-", "").replace(".", "")
    return len(mantissa.lstrip("0")) or 1


def test_reduce_mem_usage_skips_text_and_reports_errors(capsys):
    df = pd.DataFrame({"s": ["a", "b"], "t": pd.to_datetime(["2020-01-01", "2020-01-02"]), "v": [1, 2]})
    with pytest.raises(TypeError):
        ck.reduce_mem_usage(df)
    assert "('columns: ', 's')" not in capsys.readouterr().out

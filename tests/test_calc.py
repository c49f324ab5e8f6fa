import math

import pytest

from common.define import DIR
from frame import Calc as C

S, B = DIR.sell, DIR.buy
BS = (100, 100, 1, 0.2, 0.05)


def sig(x, digits):
    return float(f"{x:.{digits}g}")


# (function, arguments, expected, significant digits; None: exact up to rounding)
WORKED = [
    ("calc_option_price", BS + ("call",), 10.4505836, 9),
    ("calc_option_price", BS + ("put",), 5.5735260, 8),
    ("calc_option_gamma", BS, 0.0187620173, 9),
    ("calc_option_vega", BS, 0.375240347, 9),
    ("calc_option_rho", BS + ("call",), 0.532324815, 9),
    ("calc_option_rho", BS + ("put",), -0.418904609, 9),
    ("calc_option_theta", BS + ("call",), -0.0175726782, 9),
    ("calc_option_theta", BS + ("put",), -0.00454213815, 9),
    ("calc_option_theta", (100, 100, 0.25, 0.2, 0.05, "call"), -0.0286963048, 9),
    ("calc_option_theta", (100, 100, 0.25, 0.2, 0.05, "put"), -0.0151678418, 9),
    ("calc_option_price", (300, 100, 0.25, 0.2, 0.03, "call"), 200.747194518, 12),
    ("calc_option_price", (300, 100, 0.25, 0.2, 0.03, "put"), 1.5e-28, 2),
    ("calc_option_iv", (3.0, 100, 100, 0.25, 0.03, "call"), 0.131640625, None),
    ("calc_option_iv", (10.45, 100, 100, 1, 0.05, "call"), 0.2, None),
    ("calc_option_iv", (1.0, 120, 100, 0.5, 0.03, "call"), 7.888609052210118e-32, None),
    ("calc_option_iv", (200, 100, 100, 0.5, 0.03, "call"), 1.2676506002282295e+29, None),
    ("calc_volatility", ([100, 101, 99, 102, 100],), 0.3841663518, 10),
    ("calc_volatility", ([10, 10.5, 10, 11],), 1.141250743, 10),
    ("calc_volatility", ([5, 5, 5],), 0.0, None),
    ("calc_option__t", (20200102, 20200325), 0.23013698630136986, None),
    ("calc_option__t", (20200325, 20200102), 0.23013698630136986, None),
    ("calc_option__t", (20200102, 20200102), 0.0027397260273972603, None),
    ("calc_option__d1", BS, 0.35, None),
    ("calc_option__d2", BS, 0.15, None),
    ("calc_option_delta2", BS + ("call",), 0.6368306512, 10),
    ("calc_option_delta2", BS + ("put",), -0.3631693488, 10),
    ("calc_option_delta2", BS + (None,), -0.3631693488, 10),
    ("calc_option__d1", (3.0, 3.1, 0.25, 0.25, 0.03), -0.1398185826, 10),
    ("calc_option__d2", (3.0, 3.1, 0.25, 0.25, 0.03), -0.2648185826, 10),
    ("calc_option_delta2", (3.0, 3.1, 0.25, 0.25, 0.03, "call"), 0.4444016654, 10),
    ("calc_option_delta2", (3.0, 3.1, 0.25, 0.25, 0.03, "put"), -0.5555983346, 10),
    ("calc_option_delta", (20200102, 0.03, 0.25, 3.0, "call", 20200325, 3.0), -0.5467810960, 10),
    ("calc_option_delta", (20200102, 0.03, 0.25, 3.0, "put", 20200325, 3.0), 0.4532189040, 10),
    ("calc_option_margin", (S, 0.1, 10000, 3.0, 3.1, "call"), 3600, None),
    ("calc_option_margin", (S, 0.1, 10000, 3.0, 2.8, "call"), 4600, None),
    ("calc_option_margin", (S, 0.1, 10000, 3.0, 4.0, "call"), 3100, None),
    ("calc_option_margin", (S, 0.2, 10000, 3.0, 3.1, "put"), 5600, None),
    ("calc_option_margin", (S, 0.05, 10000, 3.0, 2.8, "put"), 2460, None),
    ("calc_option_margin", (S, 2.95, 10000, 0.1, 3.0, "put"), 30000, None),
    ("calc_option_margin", (S, 0.2, 10000, 3.0, 3.1, "Call"), 5600, None),
    ("calc_option_margin", (B, 0.1, 10000, 3.0, 3.1, "call"), 1000, None),
    ("calc_option_margin", (DIR.both, 0.1, 10000, 9.0, 1.0, "put"), 1000, None),
]


@pytest.mark.parametrize("name,args,expected,digits", WORKED)
def test_worked_values(name, args, expected, digits):
    got = getattr(C, name)(*args)
    assert type(got) is float
    if digits is None:
        assert got == pytest.approx(expected, rel=1e-13, abs=1e-15)
    else:
        assert sig(got, digits) == sig(expected, digits)


def test_iv_search_stops_in_the_target_hundredth():
    # 0.29 * 100 truncates to 28: a price of hundredth 29 does not pass.
    assert C.calc_option_iv(0, 100, 150, 0.1, 0.03, "call") == 0.1
    v = C.calc_option_iv(0.29, 3.0, 3.0, 0.1, 0.03, "call")
    assert math.floor(C.calc_option_price(3.0, 3.0, 0.1, v, 0.03, "call") * 100) == 28


def test_parity_and_text_rules():
    s, k, t, v, r = 100, 95, 0.5, 0.3, 0.04
    call, put = C.calc_option_price(s, k, t, v, r, "call"), C.calc_option_price(s, k, t, v, r, "put")
    assert call - put == pytest.approx(s - k * math.exp(-r * t), rel=1e-12)
    for cop in ("put", "Call", "", None, " call"):
        assert C.calc_option_price(s, k, t, v, r, cop) == put
    args = (s, k, t, v, r)
    for name, extra in (("calc_option_delta_bs", ("call",)), ("calc_option_gamma_bs", ()), ("calc_option_vega_bs", ())):
        plain = {"calc_option_delta_bs": C.calc_option_delta2, "calc_option_gamma_bs": C.calc_option_gamma,
                 "calc_option_vega_bs": C.calc_option_vega}[name](*args, *extra)
        f = getattr(C, name)
        assert f(*args, *extra, DIR.sell) == -plain
        for side in (DIR.buy, DIR.both, None, "sell"):
            assert f(*args, *extra, side) == plain
    assert C.calc_option_delta(1, 2, None, 3, 4, 5, 6) is None
    assert math.isnan(C.calc_volatility([3.0, 4.0])) and math.isnan(C.calc_volatility([]))
    np = pytest.importorskip("numpy")
    assert C.calc_volatility(np.array([100, 101, 99, 102, 100.0])) == C.calc_volatility([100, 101, 99, 102, 100])
    assert C.calc_volatility(np.array([100, 101, 99, 102, 100], dtype=np.float32)) == pytest.approx(0.3841663518)


@pytest.mark.parametrize("call,error,text", [
    (lambda: C.calc_option__d1(100, 0, 1, 0.2, 0.05), ZeroDivisionError, "float division"),
    (lambda: C.calc_option__d1(100, 100, 1, 0, 0.05), ZeroDivisionError, "float division"),
    (lambda: C.calc_option_price(100, 100, 0, 0.2, 0.05, "call"), ZeroDivisionError, "float division"),
    (lambda: C.calc_option_iv(5, 100, 100, 0, 0.05, "call"), ZeroDivisionError, "float division"),
    (lambda: C.calc_option_gamma(100, 100, 1, 0, 0.05), ZeroDivisionError, "float division"),
    (lambda: C.calc_option__d2(-100, 100, 1, 0.2, 0.05), ValueError, "math domain error"),
    (lambda: C.calc_option_delta2(100, 100, -1, 0.2, 0.05, "call"), ValueError, "math domain error"),
    (lambda: C.calc_option_iv(float("inf"), 100, 100, 1, 0.05, "call"), OverflowError, "infinity"),
    (lambda: C.calc_option_iv(float("nan"), 100, 100, 1, 0.05, "call"), ValueError, "NaN"),
    (lambda: C.calc_option_price(100, 100, 1, 0.2, 0.05, 1), TypeError, "'cop'"),
    (lambda: C.calc_option_price(100, "100", 1, 0.2, 0.05, "call"), TypeError, "'k'"),
    (lambda: C.calc_option_iv(None, 100, 100, 1, 0.05, "call"), TypeError, "'opt_current_price'"),
    (lambda: C.calc_option_margin(S, 0.1, 10000, None, 3.1, "call"), TypeError, "'uly_price'"),
    (lambda: C.calc_option_delta(20200102, 0.03, 0.25, 3.0, "call", 20200325, 0), ZeroDivisionError, "float"),
    (lambda: C.calc_option__t(20200230, 20200301), ValueError, None),
    (lambda: C.calc_volatility([1.0, 0.0, 2.0]), ZeroDivisionError, "float division"),
])
def test_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()

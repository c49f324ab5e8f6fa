"""Times Calc's implied volatility, price and greeks over 10^5 option cases
against the same search and formulas written in Python over scipy.stats.norm,
and against scipy.optimize.brentq for the implied volatility.

A scalar scipy.stats.norm.cdf call costs about 0.1 ms, so the Python peers run
on every 50th case (2000 cases); rates are per case, measured in this run."""
import math
import random
import sys
import time

from scipy.optimize import brentq
from scipy.stats import norm

from frame import Calc as C

N = 100_000
STEP = 50


def d1(s, k, t, v, r):
    return (math.log(s / k) + (r + v ** 2 * 0.5) * t) / (v * math.sqrt(t))


def py_price(s, k, t, v, r, cop):
    a = d1(s, k, t, v, r)
    b = a - v * math.sqrt(t)
    if cop == "call":
        return s * norm.cdf(a) - k * math.exp(-r * t) * norm.cdf(b)
    return -s * norm.cdf(-a) + k * math.exp(-r * t) * norm.cdf(-b)


def py_gamma(s, k, t, v, r):
    return norm.pdf(d1(s, k, t, v, r)) / (s * v * math.sqrt(t))


def py_vega(s, k, t, v, r):
    return s * math.sqrt(t) * norm.pdf(d1(s, k, t, v, r)) * 0.01


def py_theta(s, k, t, v, r, cop):
    a = d1(s, k, t, v, r)
    b = a - v * math.sqrt(t)
    s1 = s * v / (2 * math.sqrt(t))
    s3 = r * k * math.exp(-r * t)
    if cop == "call":
        return (-s1 * norm.pdf(a) - s3 * norm.cdf(b)) / 365
    return (-s1 * norm.pdf(a) + s3 * norm.cdf(-b)) / 365


def py_rho(s, k, t, v, r, cop):
    b = d1(s, k, t, v, r) - v * math.sqrt(t)
    if cop == "call":
        return k * t * math.exp(-r * t) * norm.cdf(b) / 100
    return -k * t * math.exp(-r * t) * norm.cdf(-b) / 100


def py_delta(s, k, t, v, r, cop):
    n = norm.cdf(d1(s, k, t, v, r))
    return n if cop == "call" else n - 1


def py_iv(target, s, k, t, r, cop):
    """The interval search of calc_option_iv, step for step."""
    estimate, low, high = 0.1, 0.0, sys.float_info.max
    for _ in range(100):
        price = py_price(s, k, t, estimate, r, cop)
        if int(target * 100) == math.floor(price * 100):
            break
        if price > target:
            high = estimate
            estimate = (high - low) / 2 + low
        else:
            low = estimate
            estimate = (high - low) / 2 + low
            if abs(estimate) > 1000:
                estimate = low * 2
    return estimate


def brent_iv(target, s, k, t, r, cop):
    return brentq(lambda v: py_price(s, k, t, v, r, cop) - target, 1e-6, 10.0)


def cases():
    """(s, k, t, v, r, cop) and an attainable market price (the model value)."""
    rng = random.Random(7)
    out = []
    while len(out) < N:
        s = rng.uniform(2.0, 4.0)
        k = s * rng.uniform(0.8, 1.2)
        t = rng.uniform(0.02, 1.0)
        v = rng.uniform(0.1, 0.6)
        r = rng.uniform(0.0, 0.05)
        cop = rng.choice(("call", "put"))
        target = C.calc_option_price(s, k, t, v, r, cop)
        if target >= 0.05:
            out.append(((s, k, t, v, r, cop), target))
    return out


def per_case(fn, rows):
    start = time.perf_counter()
    out = [fn(*row) for row in rows]
    return (time.perf_counter() - start) / len(rows), out


def main():
    data = cases()
    sub = data[::STEP]
    print(f"{N} cases; Python peers on {len(sub)} of them (every {STEP}th)")
    print(f"{'case':28} {'Calc us':>9} {'peer us':>10} {'ratio':>8}")

    iv_rows = [(target, s, k, t, r, cop) for (s, k, t, v, r, cop), target in data]
    t_ours, ours = per_case(C.calc_option_iv, iv_rows)
    ours_sub = ours[::STEP]
    t_py, py = per_case(py_iv, iv_rows[::STEP])
    same = sum(a == b for a, b in zip(ours_sub, py))
    print(f"{'iv vs Python search':28} {t_ours * 1e6:9.3f} {t_py * 1e6:10.1f} {t_py / t_ours:7.0f}x"
          f"  identical {same}/{len(py)}")
    t_br, br = per_case(brent_iv, iv_rows[::STEP])
    hit = sum(int(row[0] * 100) == math.floor(C.calc_option_price(*row[1:4], v, row[4], row[5]) * 100)
              for row, v in zip(iv_rows[::STEP], br))
    print(f"{'iv vs scipy brentq':28} {t_ours * 1e6:9.3f} {t_br * 1e6:10.1f} {t_br / t_ours:7.0f}x"
          f"  brentq in the target hundredth {hit}/{len(br)}")

    rows5 = [case[:5] for case, _ in data]
    rows6 = [case for case, _ in data]
    for name, native, peer, rows in [
        ("calc_option_price", C.calc_option_price, py_price, rows6),
        ("calc_option_delta2", C.calc_option_delta2, py_delta, rows6),
        ("calc_option_gamma", C.calc_option_gamma, py_gamma, rows5),
        ("calc_option_vega", C.calc_option_vega, py_vega, rows5),
        ("calc_option_theta", C.calc_option_theta, py_theta, rows6),
        ("calc_option_rho", C.calc_option_rho, py_rho, rows6),
    ]:
        t_n, got = per_case(native, rows)
        t_p, want = per_case(peer, rows[::STEP])
        worst = max(abs(a - b) / max(abs(b), 1e-12) for a, b in zip(got[::STEP], want))
        assert worst < 1e-9, (name, worst)
        print(f"{name:28} {t_n * 1e6:9.3f} {t_p * 1e6:10.1f} {t_p / t_n:7.0f}x  max rel diff {worst:.1e}")


if __name__ == "__main__":
    main()

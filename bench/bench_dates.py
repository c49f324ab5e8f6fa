"""Times corekit's get_offset_datetime and get_days_interval over a million
inputs against the same computations written with datetime in Python."""
import random
import time
from datetime import datetime, timedelta

import corekit as ck

N = 1_000_000


def py_offset_datetime(dt, offset):
    if dt >= 10**11:
        d = datetime(dt // 10**8, dt // 10**6 % 100, dt // 10**4 % 100, dt // 100 % 100, dt % 100)
        d += timedelta(minutes=offset)
        return ((d.year * 100 + d.month) * 100 + d.day) * 10000 + d.hour * 100 + d.minute
    d = datetime(dt // 10000, dt // 100 % 100, dt % 100) + timedelta(days=offset)
    return (d.year * 100 + d.month) * 100 + d.day


def py_days_interval(a, b):
    x = datetime(a // 10000, a // 100 % 100, a % 100)
    y = datetime(b // 10000, b // 100 % 100, b % 100)
    return abs((x - y).days)


def inputs():
    rng = random.Random(1)
    base = datetime(1990, 1, 1)
    days, minutes, pairs = [], [], []
    for _ in range(N):
        d = base + timedelta(days=rng.randint(0, 15000))
        e = base + timedelta(days=rng.randint(0, 15000))
        day = (d.year * 100 + d.month) * 100 + d.day
        days.append((day, rng.randint(-400, 400)))
        minutes.append((day * 10000 + rng.randint(0, 23) * 100 + rng.randint(0, 59), rng.randint(-5000, 5000)))
        pairs.append((day, (e.year * 100 + e.month) * 100 + e.day))
    return days, minutes, pairs


def timed(fn, data):
    start = time.perf_counter()
    out = [fn(a, b) for a, b in data]
    return time.perf_counter() - start, out


def main():
    days, minutes, pairs = inputs()
    print(f"{N} inputs per case")
    print(f"{'case':34} {'corekit s':>10} {'python s':>10} {'ratio':>7}")
    for name, native, python, data in [
        ("get_offset_datetime (dates)", ck.get_offset_datetime, py_offset_datetime, days),
        ("get_offset_datetime (minutes)", ck.get_offset_datetime, py_offset_datetime, minutes),
        ("get_days_interval", ck.get_days_interval, py_days_interval, pairs),
    ]:
        t_native, got = timed(native, data)
        t_python, want = timed(python, data)
        assert got == want, name
        print(f"{name:34} {t_native:10.3f} {t_python:10.3f} {t_python / t_native:6.1f}x")


if __name__ == "__main__":
    main()

"""Times corekit's get_offset_datetime and get_days_interval over a million
inputs against the same computations written with datetime in Python, and
against the floor: a bare C function (bench/floor/floor_dates.cpp) doing the
same arithmetic on two ints. Each case runs REPEATS times in turn and keeps
every variant's best time.

    bin/python bench/bench_dates.py [--repeats N]
"""
import argparse
import random
import sys
import time
from datetime import datetime, timedelta
from pathlib import Path

import corekit as ck

sys.path.insert(0, str(Path(__file__).resolve().parent / "floor"))
import floor_dates  # noqa: E402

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
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    opts = ap.parse_args()
    days, minutes, pairs = inputs()
    print(f"{N} inputs per case, best of {opts.repeats}")
    print(f"{'case':32} {'ours s':>8} {'python s':>9} {'floor s':>8} {'ours/python':>12} {'ours/floor':>11}")
    for name, native, python, floor, data in [
        ("get_offset_datetime (dates)", ck.get_offset_datetime, py_offset_datetime,
         floor_dates.get_offset_datetime, days),
        ("get_offset_datetime (minutes)", ck.get_offset_datetime, py_offset_datetime,
         floor_dates.get_offset_datetime, minutes),
        ("get_days_interval", ck.get_days_interval, py_days_interval,
         floor_dates.get_days_interval, pairs),
    ]:
        best = [float("inf")] * 3
        for _ in range(opts.repeats):
            results = []
            for i, fn in enumerate((native, python, floor)):
                t, out = timed(fn, data)
                best[i] = min(best[i], t)
                results.append(out)
            assert results[0] == results[1] == results[2], name
        t_native, t_python, t_floor = best
        print(f"{name:32} {t_native:8.3f} {t_python:9.3f} {t_floor:8.3f} {t_python / t_native:11.1f}x"
              f" {t_native / t_floor:10.2f}x")
    print("ours/python: how many times faster than datetime; ours/floor: time over the bare C call.")


if __name__ == "__main__":
    main()

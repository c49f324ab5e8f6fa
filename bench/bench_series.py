"""Per-record cost of the series collections.

Appends one million stock quote records (40 fields, 1000 codes) through
DictArray.update, one record per call as the live feed does, then reads the
newest row of a code with iloc[-1] one million times. The same work runs over
a plain-Python implementation with one list per field, and over pandas
DataFrames that receive the rows in chunks of 1000 (pandas reads are timed on
a sample), and over the floor: bench/floor/floor_series.cpp, a bare C
collection filing each record's fields into per-code columns (double, int64
or reference; "floor columns") or one row-major buffer per code ("floor
rows"), and building the newest row as a dict. Every variant runs in
its own interpreter so that its peak memory (resident set growth over the
interpreter with its first batch of records) is its own; the whole set runs
REPEATS times and each variant keeps its best rates.

    bin/python bench/bench_series.py [--records N] [--repeats N]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

CODES = 1000
BATCH = 10_000
PANDAS_CHUNK = 1000
PANDAS_READS = 20_000


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def batches(total, keys):
    """Fresh quote records, BATCH at a time; fields vary as real ticks do."""
    template = {k: 0 for k in keys}
    template.update(flag="0", status="T", mk=1, type=1)
    code_names = [f"SH.{600000 + c:06d}" for c in range(CODES)]
    done = 0
    while done < total:
        out = []
        for i in range(done, min(done + BATCH, total)):
            r = dict(template)
            r["code"] = code_names[i % CODES]
            r["time"] = 93000000 + i // CODES
            r["date"] = 20210315
            r["close"] = r["open"] = r["high"] = r["low"] = 10.0 + (i % 97) * 0.01
            r["volume"] = i
            r["buy_price01"] = r["sell_price01"] = 10.0 + (i % 89) * 0.01
            r["buy_volume01"] = r["sell_volume01"] = i % 5000
            r["total_amount"] = i * 10.5
            out.append(r)
        done += len(out)
        yield out


class PyList:
    """The plain-Python series: one list per field."""

    def __init__(self, keys):
        self.keys = keys
        self.cols = {k: [] for k in keys}

    def update(self, record):
        get = record.get
        for k, col in self.cols.items():
            col.append(get(k, 0))

    def last(self):
        return {k: col[-1] for k, col in self.cols.items()}


class PyCollection:
    def __init__(self, keys):
        self.keys = keys
        self.datas = {}

    def update(self, datas, on_tick):
        for r in datas:
            s = self.datas.get(r["code"])
            if s is None:
                s = self.datas[r["code"]] = PyList(self.keys)
            s.update(r)
            if on_tick:
                on_tick(r)

    def __getitem__(self, code):
        return self.datas.get(code)


class PandasCollection:
    """Rows gathered per code and appended to its DataFrame in chunks."""

    def __init__(self, keys):
        import pandas as pd
        self.pd = pd
        self.keys = keys
        self.frames = {}
        self.pending = {}

    def update(self, datas, on_tick):
        for r in datas:
            rows = self.pending.setdefault(r["code"], [])
            rows.append(r)
            if len(rows) >= PANDAS_CHUNK:
                self.flush(r["code"])

    def flush(self, code):
        rows = self.pending.pop(code, None)
        if not rows:
            return
        chunk = self.pd.DataFrame.from_records(rows, columns=self.keys)
        old = self.frames.get(code)
        self.frames[code] = chunk if old is None else self.pd.concat([old, chunk], ignore_index=True)

    def __getitem__(self, code):
        self.flush(code)
        return self.frames.get(code)


def floor_collection(keys, types, rows):
    sys.path.insert(0, str(Path(__file__).resolve().parent / "floor"))
    import floor_series
    kinds = "".join("f" if types.get(k) is not None and types[k].kind == "f" else
                    "i" if types.get(k) is not None and types[k].kind in "iu" else "o" for k in keys)
    return floor_series.Collection(list(keys), kinds, rows)


def run_one(impl, total):
    from frame import FieldLayouts as F
    keys = F.keys_stock_hq
    if impl.startswith("floor"):
        coll = floor_collection(keys, F.dtype, impl == "floor rows")
    elif impl == "DictArray":
        from frame.SeriesShelf import DictArray
        coll = DictArray(keys, F.dtype)
    elif impl == "DictArrayRing(100)":
        from frame.SeriesShelf import DictArrayRing
        coll = DictArrayRing(keys, F.dtype, 100)
    elif impl == "python lists":
        coll = PyCollection(keys)
    else:
        coll = PandasCollection(keys)

    gen = batches(total, keys)
    first = next(gen)
    base = rss_mb()
    append_s = 0.0
    update = coll.update
    batch = first
    while batch is not None:
        t = time.perf_counter()
        for r in batch:
            update([r], None)
        append_s += time.perf_counter() - t
        batch = next(gen, None)
    del first, batch

    codes = [f"SH.{600000 + c:06d}" for c in range(CODES)]
    reads = PANDAS_READS if impl == "pandas chunks" else total
    if impl == "pandas chunks":
        for c in codes:
            coll[c]
        read = lambda s: s.iloc[-1]["close"]
    elif impl == "python lists":
        read = lambda s: s.last()["close"]
    elif impl.startswith("floor"):
        last = coll.last
        read = None
    else:
        read = lambda s: s.iloc[-1]["close"]
    check = 0.0
    t = time.perf_counter()
    if read is None:
        for i in range(reads):
            check += last(codes[i % CODES])["close"]
    else:
        for i in range(reads):
            check += read(coll[codes[i % CODES]])
    read_s = time.perf_counter() - t
    if impl.startswith("floor"):
        rows = sum(coll.rows(c) for c in codes)
    elif impl == "python lists":
        rows = sum(len(coll[c].cols["code"]) for c in codes)
    else:
        rows = sum(len(coll[c]) for c in codes)
    return {"impl": impl, "records": total, "append_s": append_s, "reads": reads,
            "read_s": read_s, "rows_kept": rows, "base_mb": base, "peak_mb": rss_mb()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--impl")
    args = ap.parse_args()
    if args.impl:
        print(json.dumps(run_one(args.impl, args.records)))
        return

    impls = ["DictArray", "DictArrayRing(100)", "python lists", "pandas chunks", "floor columns",
             "floor rows"]
    best = {}
    for _ in range(args.repeats):
        for impl in impls:
            # Idle BLAS threads spinning after NumPy starts only add noise.
            env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
            out = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--impl", impl,
                                  "--records", str(args.records)], capture_output=True, text=True,
                                 env=env)
            if out.returncode:
                sys.exit(f"{impl} failed:\n{out.stderr}")
            r = json.loads(out.stdout)
            old = best.get(impl)
            if old:
                r["append_s"] = min(r["append_s"], old["append_s"])
                r["read_s"] = min(r["read_s"], old["read_s"])
                r["peak_mb"], r["base_mb"] = old["peak_mb"], old["base_mb"]
            best[impl] = r
    results = [best[i] for i in impls]

    ours = results[0]
    our_append = ours["records"] / ours["append_s"]
    our_read = ours["reads"] / ours["read_s"]
    print(f"{args.records} quote records of {CODES} codes, one DictArray.update call per record,"
          f" best of {args.repeats}\n")
    print(f"{'variant':<20}{'append/s':>12}{'ns/rec':>9}{'vs ours':>9}"
          f"{'iloc[-1]/s':>13}{'ns/read':>9}{'vs ours':>9}{'rows kept':>11}{'peak MB':>9}{'+MB':>8}")
    for r in results:
        ap_rate = r["records"] / r["append_s"]
        rd_rate = r["reads"] / r["read_s"]
        print(f"{r['impl']:<20}{ap_rate:>12,.0f}{1e9 / ap_rate:>9.0f}{our_append / ap_rate:>8.1f}x"
              f"{rd_rate:>13,.0f}{1e9 / rd_rate:>9.0f}{our_read / rd_rate:>8.1f}x"
              f"{r['rows_kept']:>11,}{r['peak_mb']:>9.0f}{r['peak_mb'] - r['base_mb']:>8.0f}")
    def rate(impl):
        return best[impl]["records"] / best[impl]["append_s"]

    def read_time(impl):
        return best[impl]["read_s"] / best[impl]["reads"]

    print(f"\nappend: ours/python lists {our_append / rate('python lists'):.1f}x, ours/pandas chunks"
          f" {our_append / rate('pandas chunks'):.1f}x; time over the floor: append"
          f" {rate('floor columns') / our_append:.2f}x (columns) {rate('floor rows') / our_append:.2f}x (rows),"
          f" iloc[-1] {read_time('DictArray') / read_time('floor columns'):.2f}x (columns)"
          f" {read_time('DictArray') / read_time('floor rows'):.2f}x (rows)")
    print("'vs ours': how many times slower than DictArray. '+MB': peak resident memory over the"
          " interpreter holding one batch of records. pandas reads timed on"
          f" {PANDAS_READS:,} reads. The floor reads with last(code), no series object.")


if __name__ == "__main__":
    main()

"""File replay speed: ReplayHub over a tick tree against a pure-Python replay loop
and against the floor of dispatching the same events prebuilt, in one run.

The tree is one trading day of second-level high-frequency stock quotes (.hquo,
a record every 3 s per code; --kind quo for the 232-byte quote snapshots) of 200 generated codes (tests/fixtures/tick_tree). ReplayHub replays
it in second mode (15,422 clock steps) through EventEngine.manual_run to a
handler that counts the records; the Python loop reads the same files with
struct, steps the same clock, builds the same records and events and
dispatches them to the same engine; the floor dispatches the events that the
replay produced (tick and timer events, prebuilt) to the same handler.

Then a text minute bar against a binary record: ReplayHub over one day of
comma-separated minute bars (.csv, 800 codes, 188,000 bars, minute clock) and
over the .hquo tree (second clock), in alternating rounds in this process; the
line `text bar / binary record: N.NNx` gives the median of the rounds' ratios
of the time per bar to the time per record (--text-only runs only it).

Then the cost per tick as the codes grow: ReplayHub alone over trees of 400 and
3,200 codes (three rounds of one run of each, one process per run, the smaller tree
replayed eight times a run, the collector on as users run it), with the line
`time per tick, 3200 vs 400 codes: N.NNx`, the median of the rounds' ratios
(--no-scale leaves it out, --scale-only runs only it).

    bin/python bench/bench_replay.py [--codes N] [--every SECONDS] [--no-scale | --scale-only | --text-only]
"""
import argparse
import gc
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning beside the timing
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import frame.ReplayHub as R  # noqa: E402
from common.define import DATA_TYPE, EVENT_TICK, EVENT_TIMER, MARKET, PERIOD  # noqa: E402
from dezadAridu import helpers  # noqa: E402
from fixtures.tick_tree import generate as gen  # noqa: E402
from frame.EventEngine import Event, EventEngine  # noqa: E402

ON_TICK, ON_DAY = EVENT_TICK + "on_tick", EVENT_TICK + "on_day"
DAY = gen.DAYS[0]


class Counter:
    def __init__(self):
        self.records = 0
        self.events = 0
        self.keep = None

    def engine(self, keep=False):
        engine = EventEngine()
        self.keep = [] if keep else None

        def on_tick(e):
            self.records += len(e.data["datas"])
            self.events += 1
            if self.keep is not None:
                self.keep.append(e)

        def on_other(e):
            self.events += 1
            if self.keep is not None:
                self.keep.append(e)

        engine.register(ON_TICK, on_tick)
        engine.register(EVENT_TIMER, on_other)
        engine.register(ON_DAY, on_other)
        return engine


class OneDayHub(R.ReplayHub):
    """The hub with a fixed calendar (no database needed)."""

    def get_days(self, begintime, endtime):
        return [DAY], 0, DAY


def replay_native(root, kind, counter, keep=False, period=PERIOD.s1, dtype=None):
    load = {"path": root, "period": period, "ext": "." + kind}
    if dtype is not None:
        load["dtype"] = dtype
    env = {MARKET.stock: {"data_load": [load]}}
    hub = OneDayHub(env, counter.engine(keep))
    hub.begin_time = hub.end_time = DAY
    t0 = time.perf_counter()
    hub.loop()
    return time.perf_counter() - t0


# --- the pure-Python replay ------------------------------------------------------------

HQUO = struct.Struct("<Iq4d")
HQUO_KEYS = ("trade_price", "order_book", "trade_volume", "withdraw_volume")
QUO = struct.Struct("<IIIII fffff fff III fff III d")
QUO_KEYS = ("code", "date", "QXlocaltime", "local_time", "time", "close", "open", "high", "low",
            "pre_close_price", "buy_price01", "buy_price02", "buy_price03", "buy_volume01",
            "buy_volume02", "buy_volume03", "sell_price01", "sell_price02", "sell_price03",
            "sell_volume01", "sell_volume02", "sell_volume03", "total_amount")


class PyReader:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        self.pos = 6 if self.data[:4] == b"QXRW" else 0
        self.rec = None

    def step(self):
        self.pos += self.size
        self.rec = None

    def is_end(self):
        return self.pos + self.size > len(self.data)


class PyHquoReader(PyReader):
    size = 44

    def read(self):
        if self.rec is None and self.pos + 44 <= len(self.data):
            code, stamp, *values = HQUO.unpack_from(self.data, self.pos)
            rec = {"code": helpers.code_add_prefix(code), "date": stamp // 1000000000,
                   "time": stamp % 1000000000}
            for k, v in zip(HQUO_KEYS, values):
                rec[k] = round(v, 2)
            self.rec = rec
        return self.rec


class PyQuoReader(PyReader):
    size = 232

    def read(self):
        if self.rec is None and self.pos + 232 <= len(self.data):
            v = QUO.unpack_from(self.data, self.pos)
            rec = dict(zip(QUO_KEYS, v))
            rec["code"] = helpers.code_add_prefix(v[0])
            for k in QUO_KEYS[5:13] + QUO_KEYS[16:19]:
                rec[k] = round(rec[k], 3)
            rec["flag"] = rec["status"] = 0
            self.rec = rec
        return self.rec


KINDS = {"hquo": (PyHquoReader, DATA_TYPE.hhq), "quo": (PyQuoReader, DATA_TYPE.hq)}


def add_sec(t, period):
    if 113000000 < t < 120000000:
        return 130000000
    v = t // 1000
    s = (v // 10000 * 3600 + v // 100 % 100 * 60 + v % 100 + period) % 86400
    return (s // 3600 * 10000 + s // 60 % 60 * 100 + s % 60) * 1000


def replay_python(root, kind, counter):
    reader, dtype = KINDS[kind]
    engine = counter.engine()
    run = engine.manual_run
    day_dir = os.path.join(root, str(DAY))
    t0 = time.perf_counter()
    files = sorted(os.path.join(day_dir, f) for f in os.listdir(day_dir) if f.endswith("." + kind))
    readers = {}
    t = 91500000
    while t < 150200000:
        ended = []
        for path in files:
            r = readers.get(path)
            if r is None:
                r = readers[path] = reader(path)
            datas = None
            while True:
                rec = r.read()
                if rec is None or rec["time"] > t:
                    break
                if datas is None:
                    datas = []
                datas.append(rec)
                r.step()
                if r.is_end():
                    break
            if r.is_end():
                ended.append(path)
            if datas:
                run(Event(ON_TICK, {"market": MARKET.stock, "type": dtype, "datas": datas}))
        if ended:
            files = [f for f in files if f not in ended]
            for f in ended:
                del readers[f]
        run(Event(EVENT_TIMER, {"date": DAY, "time": t}))
        t = add_sec(t, 1)
    run(Event(ON_DAY, {}))
    return time.perf_counter() - t0


def dispatch_floor(events, counter):
    run = counter.engine().manual_run
    t0 = time.perf_counter()
    for e in events:
        run(e)
    return time.perf_counter() - t0


def decode_only(root, kind):
    """TickDecoder's block decoding of every record of the tree, the replay's share of decoding."""
    from common.stream import stream_reader
    from frame import TickDecoder
    name = {"hquo": "parse_hquo_tick", "quo": "parse_quo_tick"}[kind]
    day_dir = os.path.join(root, str(DAY))
    bodies = []
    for f in sorted(os.listdir(day_dir)):
        with open(os.path.join(day_dir, f), "rb") as fh:
            data = fh.read()
        bodies.append(data[6:] if data[:4] == b"QXRW" else data)
    t0 = time.perf_counter()
    n = sum(len(TickDecoder._decode_block(name, stream_reader(b))) for b in bodies)
    return n, time.perf_counter() - t0


TEXT_CODES, TEXT_ROUNDS = 800, 10


def text_against_binary(codes, every):
    """ns per bar of a .csv minute day against ns per record of the .hquo tree, both
    replayed by ReplayHub in this process, in rounds that alternate their order."""
    import builtins
    with tempfile.TemporaryDirectory() as top:
        csv_root, bin_root = os.path.join(top, "csv"), os.path.join(top, "hquo")
        day_dir = os.path.join(csv_root, str(DAY))
        os.makedirs(day_dir)
        for i in range(TEXT_CODES):
            code = "SH.%06d" % (600000 + i) if i % 2 == 0 else "SZ.%06d" % (1 + i)
            with open(os.path.join(day_dir, code.split(".")[1] + ".csv"), "w", newline="") as f:
                f.writelines(gen.csv_lines(code, DAY))
        gen.write_bench_tree(bin_root, codes=codes, day=DAY, every=every, kind="hquo")
        os.sync()
        runs = {"csv": lambda c: replay_native(csv_root, "csv", c, period=PERIOD.m1, dtype=DATA_TYPE.k_min),
                "hquo": lambda c: replay_native(bin_root, "hquo", c)}
        times, counts = {k: [] for k in runs}, {}
        quiet = builtins.print
        builtins.print = lambda *a, **k: None
        try:
            for kind in runs:  # a warm page cache
                runs[kind](Counter())
            for r in range(TEXT_ROUNDS):
                for kind in runs if r % 2 == 0 else list(runs)[::-1]:
                    counter = Counter()
                    t = runs[kind](counter)
                    counts[kind] = counter.records
                    times[kind].append(t / counter.records * 1e9)
        finally:
            builtins.print = quiet
    ratios = [bar / rec for bar, rec in zip(times["csv"], times["hquo"])]
    print(f"text minute bars (.csv, {TEXT_CODES} codes): {counts['csv']:,} bars, "
          f"{statistics.median(times['csv']):,.0f} ns a bar (median of {TEXT_ROUNDS} rounds)")
    print(f"binary records (.hquo, {codes} codes)  : {counts['hquo']:,} records, "
          f"{statistics.median(times['hquo']):,.0f} ns a record")
    print("ratio by round: " + ", ".join(f"{x:.2f}x" for x in ratios))
    print(f"text bar / binary record: {statistics.median(ratios):.2f}x")


SCALE = (400, 3200)
ROUNDS = 3


def per_tick(root, kind, repeat):
    """ns per tick of ReplayHub over the tree at root, replayed `repeat` times in this process."""
    import builtins
    quiet = builtins.print
    builtins.print = lambda *a, **k: None
    try:
        t, ticks = 0.0, 0
        full = gc.get_stats()[2]["collections"]
        for _ in range(repeat):
            counter = Counter()
            t += replay_native(root, kind, counter)
            ticks += counter.records
        full = gc.get_stats()[2]["collections"] - full
    finally:
        builtins.print = quiet
    return t / ticks * 1e9, ticks // repeat, full


def scale(kind, every):
    """Rounds of one run of each size, each run in a process of its own, the smaller
    tree replayed as many times as it takes to match the larger one's ticks, the order
    alternating from round to round: a machine whose speed drifts weighs on both sizes
    of a round alike. The line gives the median of the rounds' ratios."""
    times, ticks, full = {c: [] for c in SCALE}, {}, {c: [] for c in SCALE}
    with tempfile.TemporaryDirectory() as top:
        roots = {}
        for codes in SCALE:
            roots[codes] = os.path.join(top, str(codes))
            gen.write_bench_tree(roots[codes], codes=codes, day=DAY, every=every, kind=kind)
        os.sync()  # the trees' writeback is not to run beside the first round
        for r in range(ROUNDS):
            for codes in SCALE if r % 2 == 0 else SCALE[::-1]:
                out = subprocess.run([sys.executable, __file__, "--per-tick", roots[codes], "--kind", kind,
                                      "--repeat", str(SCALE[-1] // codes)],
                                     check=True, capture_output=True, text=True)
                ns, n, collections = out.stdout.split()
                times[codes].append(float(ns))
                ticks[codes] = int(n)
                full[codes].append(collections)
    for codes in SCALE:
        runs = ", ".join(f"{ns:,.0f}" for ns in times[codes])
        print(f"{codes:5d} codes: {ticks[codes]:12,d} ticks, {runs} ns a tick "
              f"({SCALE[-1] // codes} replays a run), {'/'.join(full[codes])} full collections")
    ratios = [big / small for small, big in zip(times[SCALE[0]], times[SCALE[1]])]
    print("ratio by round: " + ", ".join(f"{x:.2f}x" for x in ratios))
    print(f"time per tick, {SCALE[1]} vs {SCALE[0]} codes: {statistics.median(ratios):.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--codes", type=int, default=200)
    ap.add_argument("--every", type=int, default=3)
    ap.add_argument("--kind", choices=sorted(KINDS), default="hquo")
    ap.add_argument("--no-scale", action="store_true")
    ap.add_argument("--scale-only", action="store_true")
    ap.add_argument("--text-only", action="store_true")
    ap.add_argument("--per-tick", help=argparse.SUPPRESS)
    ap.add_argument("--repeat", type=int, default=1, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.per_tick:
        print(*per_tick(args.per_tick, args.kind, args.repeat))
        return
    if args.scale_only:
        scale(args.kind, args.every)
        return
    if args.text_only:
        text_against_binary(args.codes, args.every)
        return
    with tempfile.TemporaryDirectory() as root:
        gen.write_bench_tree(root, codes=args.codes, day=DAY, every=args.every, kind=args.kind)
        import builtins
        quiet = builtins.print
        builtins.print = lambda *a, **k: None  # the day-directory line
        try:
            replay_native(root, args.kind, Counter())  # a warm page cache
            ours = Counter()
            t_ours = replay_native(root, args.kind, ours)
            gc.collect()
            py = Counter()
            t_py = replay_python(root, args.kind, py)
            gc.collect()
            keep = Counter()
            replay_native(root, args.kind, keep, keep=True)  # the events for the floor
        finally:
            builtins.print = quiet
        floor = Counter()
        t_floor = dispatch_floor(keep.keep, floor)
        del keep.keep
        gc.collect()
        n_dec, t_dec = decode_only(root, args.kind)
    assert ours.records == py.records == floor.records and ours.events == py.events == floor.events
    print(f"{args.codes} codes x 1 day of .{args.kind}, {ours.records:,} ticks in {ours.events:,} events")
    print(f"ReplayHub file replay   : {ours.records / t_ours:12,.0f} ticks/s ({t_ours:.2f} s)")
    print(f"pure-Python replay loop : {py.records / t_py:12,.0f} ticks/s ({t_py:.2f} s)")
    print(f"prebuilt events floor   : {floor.records / t_floor:12,.0f} ticks/s ({t_floor:.2f} s)")
    print(f"ratio (ours/python)     : {t_py / t_ours:.1f}x")
    print(f"ratio (floor/ours time) : {t_ours / t_floor:.2f}x of the floor")
    print(f"of which block decoding : {n_dec / t_dec:12,.0f} records/s ({t_dec:.2f} s, TickDecoder)")
    text_against_binary(args.codes, args.every)
    if not args.no_scale:
        scale(args.kind, args.every)


if __name__ == "__main__":
    main()

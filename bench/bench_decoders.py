"""Tick decoding speed: TickDecoder against a plain struct-based Python decoder
and against the floor.

Every layout is decoded record after record through one reader per body, as the
STOMP receiver does, by three decoders over the same generated records (the
results are checked equal first): TickDecoder, the Python decoder, and the
floor (bench/floor/floor_decoders.cpp: a bare reader type and one METH_O
function per layout building the same dicts). A second table decodes whole
bodies into lists: TickDecoder's block decoding (the path the replay and the
feeds take) against the Python record loop and the floor's block function.
Each variant runs REPEATS times in turn; the best rate counts. By default
1 million records per layout for the native variants and 300,000 for Python.

    bin/python bench/bench_decoders.py [--records N] [--py-records N] [--repeats N]
"""
import argparse
import random
import struct
import sys
import time
from pathlib import Path

from common.stream import stream_reader
from dezadAridu import helpers
from frame import TickDecoder

sys.path.insert(0, str(Path(__file__).resolve().parent / "floor"))
import floor_decoders  # noqa: E402

POOL = 1 << 14  # distinct records per layout; bodies repeat the pool


class PyReader:
    def __init__(self, data):
        self.data = data
        self.index = 0

    def isEnd(self):
        return self.index >= len(self.data)

    def skip(self, size):
        self.index += size


def _unpacker(fmt):
    st = struct.Struct(fmt)
    return st.unpack_from, st.size


def py_decoders():
    """Straightforward pure-Python decoders, one per layout."""
    prefix = helpers.code_add_prefix
    opt_u, _ = _unpacker("<Iqdddd I II")
    opt15_u, _ = _unpacker("<Iqdddd I")
    quo0_u, _ = _unpacker("<IIIII ddddd dqdq dd 8s8s")
    five_u, _ = _unpacker("<IIIII ddddd 5d5I5d5I dd I")
    quo_u, _ = _unpacker("<IIIII fffff fff III fff III d")
    hquo_u, _ = _unpacker("<Iq dddd")
    idx_u, _ = _unpacker("<IIII ddddd d")
    sh_u, _ = _unpacker("<IIqqI IdIBB")
    sz_u, _ = _unpacker("<Iqqq I qddBB")
    order_u, _ = _unpacker("<IqI qddBBBB")

    def opt_tick(s, unpack=opt_u, size=56):
        v = unpack(s.data, s.index)
        s.index += size
        return {"code": prefix(v[0]), "date": v[1] // 10000, "time": v[1] % 10000 * 100000,
                "open": v[2], "high": v[3], "low": v[4], "close": v[5], "volume": v[6]}

    def opt_tickV15(s):
        return opt_tick(s, opt15_u, 48)

    def quo0_tick(s, skip_checker):
        code = prefix(struct.unpack_from("<I", s.data, s.index)[0])
        if skip_checker and not skip_checker(code):
            s.index += 124
            return None
        v = quo0_u(s.data, s.index)
        s.index += 124
        return {"code": code, "date": v[1], "QXlocaltime": v[2], "local_time": v[3], "time": v[4],
                "close": v[5], "open": v[6], "high": v[7], "low": v[8], "pre_close_price": v[9],
                "buy_price01": v[10], "buy_volume01": v[11], "sell_price01": v[12],
                "sell_volume01": v[13], "up_limit": v[14], "down_limit": v[15], "flag": 0, "status": 0}

    def five_level(s, skip_checker, places):
        code = prefix(struct.unpack_from("<I", s.data, s.index)[0])
        if skip_checker and not skip_checker(code):
            s.index += 200
            return None
        v = five_u(s.data, s.index)
        s.index += 200
        return {"code": code, "date": v[1], "time": v[4], "close": round(v[5], places),
                "open": round(v[6], places), "high": round(v[7], places), "low": round(v[8], places),
                "volume": v[32]}

    def op_quo_stock(s, skip_checker=None):
        return five_level(s, skip_checker, 3)

    def op_quo_option(s, skip_checker=None):
        return five_level(s, skip_checker, 4)

    def quo_tick(s, skip_checker=None):
        code = prefix(struct.unpack_from("<I", s.data, s.index)[0])
        if skip_checker and not skip_checker(code):
            s.index += 232
            return None
        v = quo_u(s.data, s.index)
        s.index += 232
        return {"code": code, "date": v[1], "QXlocaltime": v[2], "local_time": v[3], "time": v[4],
                "close": round(v[5], 3), "open": round(v[6], 3), "high": round(v[7], 3),
                "low": round(v[8], 3), "pre_close_price": round(v[9], 3),
                "buy_price01": round(v[10], 3), "buy_price02": round(v[11], 3),
                "buy_price03": round(v[12], 3), "buy_volume01": v[13], "buy_volume02": v[14],
                "buy_volume03": v[15], "sell_price01": round(v[16], 3),
                "sell_price02": round(v[17], 3), "sell_price03": round(v[18], 3),
                "sell_volume01": v[19], "sell_volume02": v[20], "sell_volume03": v[21],
                "total_amount": v[22], "flag": 0, "status": 0}

    def hquo_tick(s):
        v = hquo_u(s.data, s.index)
        s.index += 44
        return {"code": prefix(v[0]), "date": v[1] // 10 ** 9, "time": v[1] % 10 ** 9,
                "trade_price": round(v[2], 2), "order_book": round(v[3], 2),
                "trade_volume": round(v[4], 2), "withdraw_volume": round(v[5], 2)}

    def index_tick(s):
        v = idx_u(s.data, s.index)
        s.index += 64
        return {"code": prefix(v[0]), "time": v[1], "QXlocaltime": v[2], "close": round(v[4], 5),
                "open": round(v[5], 5), "high": round(v[6], 5), "low": round(v[7], 5),
                "pre_close_price": round(v[8], 5), "trade_volume": v[9]}

    def tran_sh_tick(s, skip_checker=None):
        code = prefix(struct.unpack_from("<I", s.data, s.index + 24)[0])
        if skip_checker and not skip_checker(code):
            s.index += 46
            return None
        v = sh_u(s.data, s.index)
        s.index += 46
        return {"trade_channel": v[0], "rec_id": v[1], "buy_order_id": v[2], "sel_order_id": v[3],
                "code": code, "time": v[5], "trade_price": v[6], "trade_volume": v[7],
                "buysell_flag": v[8]}

    def tran_sz_tick(s, skip_checker=None):
        code = prefix(struct.unpack_from("<I", s.data, s.index + 28)[0])
        if skip_checker and not skip_checker(code):
            s.index += 58
            return None
        v = sz_u(s.data, s.index)
        s.index += 58
        return {"set_id": v[0], "rec_id": v[1], "buy_order_id": v[2], "sel_order_id": v[3],
                "code": code, "date": v[5] // 10 ** 9, "time": v[5] % 10 ** 9, "trade_price": v[6],
                "trade_volume": v[7], "trade_type": v[8]}

    def order_tick(s, skip_checker=None):
        code = prefix(struct.unpack_from("<I", s.data, s.index + 12)[0])
        if skip_checker and not skip_checker(code):
            s.index += 44
            return None
        v = order_u(s.data, s.index)
        s.index += 44
        return {"set_id": v[0], "rec_id": v[1], "code": code, "date": v[3] // 10 ** 9,
                "time": v[3] % 10 ** 9, "order_price": v[4], "order_volume": v[5],
                "order_code": v[6], "order_type": v[8]}

    return {"parse_opt_tick": opt_tick, "parse_opt_tickV15": opt_tickV15,
            "parse_quo0_tick": quo0_tick, "parse_op_quo_stock": op_quo_stock,
            "parse_op_quo_option": op_quo_option, "parse_quo_tick": quo_tick,
            "parse_hquo_tick": hquo_tick, "parse_index_tick": index_tick,
            "parse_tran_sh_tick": tran_sh_tick, "parse_tran_sz_tick": tran_sz_tick,
            "parse_order_tick": order_tick}


CODES = [600000 + i for i in range(800)] + [300000 + i for i in range(800)] + \
        [10002000 + i for i in range(200)] + [510050, 159915]


def price(rng):
    return round(rng.uniform(1, 200), rng.choice([2, 3, 4])) + rng.choice([0, 1e-9, -1e-9])


def generate(name, rng):
    """One record of the layout with plausible values."""
    code = rng.choice(CODES)
    date = rng.randint(20150101, 20251231)
    t = rng.randint(93000000, 150000000)
    u32 = lambda: rng.getrandbits(32)
    p = lambda: price(rng)
    if name in ("parse_opt_tick", "parse_opt_tickV15"):
        vals = [code, date * 10000 + rng.randint(930, 1500), p(), p(), p(), p(), u32()]
        return struct.pack("<Iqdddd I II" if name == "parse_opt_tick" else "<Iqdddd I",
                           *(vals + ([u32(), u32()] if name == "parse_opt_tick" else [])))
    if name == "parse_quo0_tick":
        return struct.pack("<IIIII ddddd dqdq dd 8s8s", code, date, u32(), u32(), t, p(), p(), p(),
                           p(), p(), p(), rng.getrandbits(40), p(), rng.getrandbits(40), p(), p(),
                           b"flag", b"status")
    if name in ("parse_op_quo_stock", "parse_op_quo_option"):
        return struct.pack("<IIIII ddddd 5d5I5d5I dd I", code, date, u32(), u32(), t,
                           *[p() for _ in range(5)], *[p() for _ in range(5)],
                           *[u32() for _ in range(5)], *[p() for _ in range(5)],
                           *[u32() for _ in range(5)], p(), p(), u32())
    if name == "parse_quo_tick":
        return struct.pack("<IIIII fffff fff III fff III d", code, date, u32(), u32(), t,
                           *[p() for _ in range(8)], u32(), u32(), u32(), p(), p(), p(),
                           u32(), u32(), u32(), rng.uniform(0, 1e9)) + bytes(136)
    if name == "parse_hquo_tick":
        return struct.pack("<Iq dddd", code, date * 10 ** 9 + t, p(), p(), p() * 100, p() * 100)
    if name == "parse_index_tick":
        return struct.pack("<IIII ddddd d", code, t, u32(), u32(), *[p() * 20 for _ in range(5)],
                           rng.uniform(0, 1e10))
    if name == "parse_tran_sh_tick":
        return struct.pack("<IIqqI IdIBB", u32(), u32(), rng.getrandbits(40), rng.getrandbits(40),
                           code, t, p(), u32(), 66, 0)
    if name == "parse_tran_sz_tick":
        return struct.pack("<Iqqq I qddBB", u32(), rng.getrandbits(40), rng.getrandbits(40),
                           rng.getrandbits(40), code, date * 10 ** 9 + t, p(), rng.uniform(0, 1e5),
                           70, 0)
    if name == "parse_order_tick":
        return struct.pack("<IqI qddBBBB", u32(), rng.getrandbits(40), code, date * 10 ** 9 + t,
                           p(), rng.uniform(0, 1e5), 49, 0, 50, 0)
    raise KeyError(name)


def run(decoder, reader_class, body, passes, args):
    count = 0
    start = time.perf_counter()
    for _ in range(passes):
        s = reader_class(body)
        while not s.isEnd():
            decoder(s, *args)
            count += 1
    return count / (time.perf_counter() - start)


def run_block(block, reader_class, body, passes):
    count = 0
    start = time.perf_counter()
    for _ in range(passes):
        count += len(block(reader_class(body)))
    return count / (time.perf_counter() - start)


def run_py_block(decoder, body, passes, args):
    """The Python decoder collecting a body's records into a list."""
    count = 0
    start = time.perf_counter()
    for _ in range(passes):
        s = PyReader(body)
        out = []
        while not s.isEnd():
            r = decoder(s, *args)
            if r is not None:
                out.append(r)
        count += len(out)
    return count / (time.perf_counter() - start)


def best(repeats, variants):
    rates = [0.0] * len(variants)
    for _ in range(repeats):
        for i, v in enumerate(variants):
            if v is not None:
                rates[i] = max(rates[i], v())
    return rates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000, help="records per layout, native")
    ap.add_argument("--py-records", type=int, default=300_000, help="records per layout, Python")
    ap.add_argument("--repeats", type=int, default=3)
    opts = ap.parse_args()
    passes = max(1, opts.records // POOL)
    py_passes = max(1, opts.py_records // POOL)
    rng = random.Random(20240601)
    py = py_decoders()
    names = list(py)
    cases = [(name, None) for name in py] + [("parse_quo_tick", "half"), ("parse_tran_sz_tick", "half")]
    rows = []
    for name, filt in cases:
        body = b"".join(generate(name, rng) for _ in range(POOL))
        native = getattr(TickDecoder, name)
        floor = getattr(floor_decoders, name)
        args = []
        if name == "parse_quo0_tick":
            args = [None]
        checker = None
        if filt == "half":
            checker = lambda code: code < "SZ"  # keeps the Shanghai half
            args = [checker]
        # same records from all before timing
        a, b, c = stream_reader(body), PyReader(body), floor_decoders.reader(body)
        for _ in range(2000):
            ra, rb = native(a, *args), py[name](b, *args)
            assert ra == rb, (name, ra, rb)
            assert a.index == b.index
            if not filt:
                assert floor(c) == ra
        kept = [r for r in (py[name](b, *args) for b in [PyReader(body)] for _ in range(POOL)) if r]
        assert TickDecoder._decode_block(name, stream_reader(body), checker) == kept
        if not filt:
            assert floor_decoders.decode_block(names.index(name), floor_decoders.reader(body)) == kept
        k = names.index(name)
        per_record = best(opts.repeats, [
            lambda: run(native, stream_reader, body, passes, args),
            lambda: run(py[name], PyReader, body, py_passes, args),
            None if filt else (lambda: run(floor, floor_decoders.reader, body, passes, [])),
        ])
        block = best(opts.repeats, [
            lambda: run_block(lambda s: TickDecoder._decode_block(name, s, checker), stream_reader,
                              body, passes),
            lambda: run_py_block(py[name], body, py_passes, args),
            None if filt else (lambda: run_block(lambda s: floor_decoders.decode_block(k, s),
                                                 floor_decoders.reader, body, passes)),
        ])
        rows.append((name, filt, per_record, block))
        sys.stdout.flush()

    def table(title, index):
        print(title)
        print("%-20s %-6s %12s %12s %12s %12s %11s" % ("decoder", "filter", "ours rec/s", "python rec/s",
                                                       "floor rec/s", "ours/python", "ours/floor"))
        for name, filt, *rates in rows:
            ours, pyr, flo = rates[index]
            print("%-20s %-6s %12.0f %12.0f %12s %11.1fx %11s" % (
                name, filt or "-", ours, pyr, "%.0f" % flo if flo else "-", ours / pyr,
                "%.2fx" % (flo / ours) if flo else "-"))
        print()

    table("record by record (decoder(s) until s.isEnd())", 0)
    table("whole bodies into lists (TickDecoder._decode_block; floor decode_block)", 1)
    print("ours/python: how many times the Python decoder's rate; ours/floor: our time per record"
          " over the floor's (best of %d runs each)." % opts.repeats)


if __name__ == "__main__":
    main()

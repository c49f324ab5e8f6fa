import math
import mmap
import random
import struct
import time

import pytest

from common.stream import stream_reader, stream_writer
from dezadAridu import helpers
from frame import TickDecoder

# Layouts as the wire tables give them: "<struct code>:<key>[/<places>]", key "-" for
# a field read and dropped, "dt17"/"dt12" for the date-time forms, "tail" for the
# 136 undecoded bytes; then the constant keys and the filter kind.
LAYOUTS = {
    "parse_opt_tick": (["I:code", "q:dt12", "d:open", "d:high", "d:low", "d:close", "I:volume",
                        "I:-", "I:-"], [], "none"),
    "parse_opt_tickV15": (["I:code", "q:dt12", "d:open", "d:high", "d:low", "d:close", "I:volume"],
                          [], "none"),
    "parse_quo0_tick": (["I:code", "I:date", "I:QXlocaltime", "I:local_time", "I:time", "d:close",
                         "d:open", "d:high", "d:low", "d:pre_close_price", "d:buy_price01",
                         "q:buy_volume01", "d:sell_price01", "q:sell_volume01", "d:up_limit",
                         "d:down_limit", "8s:-", "8s:-"], ["flag", "status"], "required"),
    "parse_op_quo_stock": (["I:code", "I:date", "I:-", "I:-", "I:time", "d:close/3", "d:open/3",
                            "d:high/3", "d:low/3", "d:-"] + ["d:-"] * 5 + ["I:-"] * 5 + ["d:-"] * 5
                           + ["I:-"] * 5 + ["d:-", "d:-", "I:volume"], [], "optional"),
    "parse_op_quo_option": (["I:code", "I:date", "I:-", "I:-", "I:time", "d:close/4", "d:open/4",
                             "d:high/4", "d:low/4", "d:-"] + ["d:-"] * 5 + ["I:-"] * 5 + ["d:-"] * 5
                            + ["I:-"] * 5 + ["d:-", "d:-", "I:volume"], [], "optional"),
    "parse_quo_tick": (["I:code", "I:date", "I:QXlocaltime", "I:local_time", "I:time", "f:close/3",
                        "f:open/3", "f:high/3", "f:low/3", "f:pre_close_price/3", "f:buy_price01/3",
                        "f:buy_price02/3", "f:buy_price03/3", "I:buy_volume01", "I:buy_volume02",
                        "I:buy_volume03", "f:sell_price01/3", "f:sell_price02/3", "f:sell_price03/3",
                        "I:sell_volume01", "I:sell_volume02", "I:sell_volume03", "d:total_amount",
                        "136s:tail"], ["flag", "status"], "optional"),
    "parse_hquo_tick": (["I:code", "q:dt17", "d:trade_price/2", "d:order_book/2", "d:trade_volume/2",
                         "d:withdraw_volume/2"], [], "none"),
    "parse_index_tick": (["I:code", "I:time", "I:QXlocaltime", "I:-", "d:close/5", "d:open/5",
                          "d:high/5", "d:low/5", "d:pre_close_price/5", "d:trade_volume"], [], "none"),
    "parse_tran_sh_tick": (["I:trade_channel", "I:rec_id", "q:buy_order_id", "q:sel_order_id",
                            "I:code", "I:time", "d:trade_price", "I:trade_volume", "B:buysell_flag",
                            "B:-"], [], "optional"),
    "parse_tran_sz_tick": (["I:set_id", "q:rec_id", "q:buy_order_id", "q:sel_order_id", "I:code",
                            "q:dt17", "d:trade_price", "d:trade_volume", "B:trade_type", "B:-"],
                           [], "optional"),
    "parse_order_tick": (["I:set_id", "q:rec_id", "I:code", "q:dt17", "d:order_price",
                          "d:order_volume", "B:order_code", "B:-", "B:order_type", "B:-"],
                         [], "optional"),
}
SIZES = {"parse_opt_tick": 56, "parse_opt_tickV15": 48, "parse_quo0_tick": 124,
         "parse_op_quo_stock": 200, "parse_op_quo_option": 200, "parse_quo_tick": 232,
         "parse_hquo_tick": 44, "parse_index_tick": 64, "parse_tran_sh_tick": 46,
         "parse_tran_sz_tick": 58, "parse_order_tick": 44}
CODE_END = {"parse_tran_sh_tick": 28, "parse_tran_sz_tick": 32, "parse_order_tick": 16}
FILTERED = [n for n, (_, _, kind) in LAYOUTS.items() if kind != "none"]


def fields(name):
    """(struct code, key, places, offset) per field."""
    out, off = [], 0
    for field in LAYOUTS[name][0]:
        code, rest = field.split(":")
        key, _, places = rest.partition("/")
        out.append((code, key, int(places) if places else None, off))
        off += struct.calcsize("<" + code)
    return out


def fmt(name):
    return "<" + "".join(c for c, *_ in fields(name))


def reference(name, s, checker=None):
    """Pure-Python decoding by the layout table, with the reader's failure rules."""
    flist, consts, kind = LAYOUTS[name]
    data, rec = s.data, {}
    for code, key, places, _ in fields(name):
        w = struct.calcsize("<" + code)
        if key == "tail":
            s.skip(w)
            continue
        if s.index < 0 or s.index + w > len(data):
            raise struct.error("short")
        (v,) = struct.unpack_from("<" + code, data, s.index)
        s.skip(w)
        if key == "-":
            continue
        if key == "code":
            rec["code"] = helpers.code_add_prefix(v)
            if kind != "none" and checker and not checker(rec["code"]):
                s.skip(SIZES[name] - CODE_END.get(name, 4))
                return None
        elif key == "dt17":
            rec["date"], rec["time"] = divmod(v, 10 ** 9)
        elif key == "dt12":
            rec["date"], rec["time"] = v // 10000, v % 10000 * 100000
        else:
            rec[key] = round(v, places) if places is not None else v
    for key in consts:
        rec[key] = 0
    return rec


def same(a, b):
    """Records equal key by key, in order, by type and exact value (NaN included)."""
    if a is None or b is None:
        return a is b
    return [(k, type(v), repr(v)) for k, v in a.items()] == [(k, type(v), repr(v)) for k, v in b.items()]


CODES = [600588, 300331, 1, 0, 510050, 159915, 900901, 200002, 10002345, 90000123, 4294967295, 999999]


def random_values(name, rng, code=None):
    vals = []
    for c, key, places, _ in fields(name):
        if key == "code":
            vals.append(code if code is not None else rng.choice(CODES))
        elif key == "dt17":
            vals.append(rng.randint(20100101, 20301231) * 10 ** 9 + rng.randint(0, 235959999))
        elif key == "dt12":
            vals.append(rng.randint(20100101, 20301231) * 10000 + rng.randint(0, 2359))
        elif c in "fd":
            vals.append(rng.choice([rng.uniform(0, 100), round(rng.uniform(0, 50), rng.randint(1, 6)),
                                    rng.randint(0, 4000) / 8, -rng.uniform(0, 1e4), 0.0]))
        elif c == "I":
            vals.append(rng.getrandbits(32))
        elif c == "q":
            vals.append(rng.getrandbits(64) - 2 ** 63)
        elif c == "B":
            vals.append(rng.getrandbits(8))
        else:
            vals.append(rng.randbytes(struct.calcsize(c)))
    return vals


def decode_all(decoder, body, *args):
    s = stream_reader(body)
    out, ends = [], []
    while not s.isEnd():
        out.append(decoder(s, *args))
        ends.append(s.index)
    return out, ends


@pytest.mark.parametrize("name", LAYOUTS)
def test_layout_table(name):
    assert struct.calcsize(fmt(name)) == SIZES[name]
    rng = random.Random(name)
    recs = [random_values(name, rng) for _ in range(300)]
    body = b"".join(struct.pack(fmt(name), *v) for v in recs)
    got, ends = decode_all(getattr(TickDecoder, name), body, *([None] if name == "parse_quo0_tick" else []))
    assert ends == [SIZES[name] * (i + 1) for i in range(len(recs))]
    for i, rec in enumerate(got):
        want = reference(name, stream_reader(body[i * SIZES[name]:]), None)
        assert same(rec, want), (i, rec, want)


EXPECTED_KEYS = {
    "parse_opt_tick": "code date time open high low close volume",
    "parse_op_quo_stock": "code date time close open high low volume",
    "parse_quo0_tick": "code date QXlocaltime local_time time close open high low pre_close_price "
                       "buy_price01 buy_volume01 sell_price01 sell_volume01 up_limit down_limit flag status",
    "parse_quo_tick": "code date QXlocaltime local_time time close open high low pre_close_price "
                      "buy_price01 buy_price02 buy_price03 buy_volume01 buy_volume02 buy_volume03 "
                      "sell_price01 sell_price02 sell_price03 sell_volume01 sell_volume02 sell_volume03 "
                      "total_amount flag status",
    "parse_hquo_tick": "code date time trade_price order_book trade_volume withdraw_volume",
    "parse_index_tick": "code time QXlocaltime close open high low pre_close_price trade_volume",
    "parse_tran_sh_tick": "trade_channel rec_id buy_order_id sel_order_id code time trade_price "
                          "trade_volume buysell_flag",
    "parse_tran_sz_tick": "set_id rec_id buy_order_id sel_order_id code date time trade_price "
                          "trade_volume trade_type",
    "parse_order_tick": "set_id rec_id code date time order_price order_volume order_code order_type",
}


@pytest.mark.parametrize("name", EXPECTED_KEYS)
def test_record_keys(name):
    rng = random.Random(1)
    body = struct.pack(fmt(name), *random_values(name, rng))
    rec = getattr(TickDecoder, name)(stream_reader(body), *([None] if name == "parse_quo0_tick" else []))
    assert list(rec) == EXPECTED_KEYS[name].split()


@pytest.mark.parametrize("name", LAYOUTS)
def test_writer_round_trip(name):
    """Records written field by field with stream_writer decode like the struct-packed ones."""
    rng = random.Random(7)
    vals = random_values(name, rng)
    w = stream_writer(SIZES[name])
    for (c, *_), v in zip(fields(name), vals):
        if c == "I":
            w.append32(v)
        elif c == "q":
            w.append64(v)
        elif c == "B":
            w.append8(v)
        elif c == "d":
            w.appendDouble(v)
        elif c == "f":
            w.append32(struct.unpack("<I", struct.pack("<f", v))[0])
        else:
            w.appendBytes(v, struct.calcsize(c))
    assert w.pos == SIZES[name] and bytes(w.data) == struct.pack(fmt(name), *vals)
    args = [None] if name == "parse_quo0_tick" else []
    s = stream_reader(bytes(w.data))
    assert same(getattr(TickDecoder, name)(s, *args), reference(name, stream_reader(bytes(w.data))))
    assert s.index == SIZES[name] and s.isEnd()


@pytest.mark.parametrize("name", FILTERED)
def test_filter_keeps_and_rejects_whole_records(name):
    rng = random.Random(name)
    recs = [random_values(name, rng, code=rng.choice(CODES)) for _ in range(60)]
    body = b"".join(struct.pack(fmt(name), *v) for v in recs)
    calls = []

    def checker(code):
        calls.append(code)
        return code.startswith("SH")

    got, ends = decode_all(getattr(TickDecoder, name), body, checker)
    assert ends == [SIZES[name] * (i + 1) for i in range(len(recs))]
    assert calls == [helpers.code_add_prefix(v[[f[1] for f in fields(name)].index("code")]) for v in recs]
    for i, rec in enumerate(got):
        assert same(rec, reference(name, stream_reader(body[i * SIZES[name]:]), checker))
    assert any(r is None for r in got) and any(r is not None for r in got)


@pytest.mark.parametrize("name", FILTERED)
@pytest.mark.parametrize("checker", [None, 0, ""])
def test_absent_or_false_filter_is_not_consulted(name, checker):
    body = struct.pack(fmt(name), *random_values(name, random.Random(3)))
    rec = getattr(TickDecoder, name)(stream_reader(body), skip_checker=checker)
    assert rec is not None
    if name != "parse_quo0_tick":
        assert getattr(TickDecoder, name)(stream_reader(body)) is not None


def test_quo0_needs_the_filter_argument():
    with pytest.raises(TypeError, match="parse_quo0_tick"):
        TickDecoder.parse_quo0_tick(stream_reader(bytes(124)))


@pytest.mark.parametrize("name", ["parse_opt_tick", "parse_hquo_tick", "parse_index_tick"])
def test_unfiltered_decoders_take_the_reader_alone(name):
    with pytest.raises(TypeError, match=name):
        getattr(TickDecoder, name)(stream_reader(bytes(64)), None)


def test_not_a_reader():
    with pytest.raises(TypeError):
        TickDecoder.parse_order_tick(bytes(44))


@pytest.mark.parametrize("name", LAYOUTS)
def test_truncated_record_fails_at_the_field(name):
    """Every cut of a kept record: struct.error with the cursor at the failing field's start,
    except a stock quote cut inside its undecoded tail, which decodes."""
    body = struct.pack(fmt(name), *random_values(name, random.Random(5)))
    args = [None] if name == "parse_quo0_tick" else []
    for cut in range(SIZES[name]):
        s = stream_reader(body[:cut])
        if name == "parse_quo_tick" and cut >= 96:
            assert same(getattr(TickDecoder, name)(s, *args), reference(name, stream_reader(body)))
            assert s.index == 232 and s.isEnd()
            continue
        with pytest.raises(struct.error):
            getattr(TickDecoder, name)(s, *args)
        # the first field that runs past the cut
        for c, key, _, off in fields(name):
            if off + struct.calcsize("<" + c) > cut:
                failing = off
                break
        assert s.index == failing, (cut, s.index, failing)


@pytest.mark.parametrize("name", FILTERED)
def test_rejected_truncated_record_yields_nothing(name):
    body = struct.pack(fmt(name), *random_values(name, random.Random(5)))
    for cut in range(CODE_END.get(name, 4), SIZES[name]):
        s = stream_reader(body[:cut])
        assert getattr(TickDecoder, name)(s, lambda code: False) is None
        assert s.index == SIZES[name] and s.isEnd()


def test_filter_and_prefix_errors_pass_with_cursor_after_code(monkeypatch):
    body = struct.pack(fmt("parse_order_tick"), *random_values("parse_order_tick", random.Random(2)))

    def boom(code):
        raise KeyError(code)

    s = stream_reader(body)
    with pytest.raises(KeyError):
        TickDecoder.parse_order_tick(s, boom)
    assert s.index == 16
    monkeypatch.setattr(helpers, "code_add_prefix", lambda n: 1 / 0)
    s = stream_reader(body)
    with pytest.raises(ZeroDivisionError):
        TickDecoder.parse_order_tick(s)
    assert s.index == 16


def test_replaced_code_add_prefix_is_called_once_per_record(monkeypatch):
    calls = []

    def prefix(n):
        calls.append(n)
        return "X%d" % n

    monkeypatch.setattr(helpers, "code_add_prefix", prefix)
    rng = random.Random(4)
    recs = [random_values("parse_tran_sh_tick", rng, code=c) for c in (600588, 300331, 1, 510050, 10002345)]
    body = b"".join(struct.pack(fmt("parse_tran_sh_tick"), *v) for v in recs)
    got, _ = decode_all(TickDecoder.parse_tran_sh_tick, body, lambda code: code != "X%d" % recs[1][4])
    assert calls == [v[4] for v in recs]
    assert [r and r["code"] for r in got] == ["X%d" % v[4] if i != 1 else None for i, v in enumerate(recs)]


PREFIX_TABLE = [
    (600588, "SH.600588"), (300331, "SZ.300331"), (1, "SZ.000001"), (0, "SZ.000000"),
    (510050, "SH.510050"), (159915, "SZ.159915"), (900901, "SH.900901"), (200002, "SZ.200002"),
    (688001, "SH.688001"), (730001, "SH.730001"), (10002345, "SH.10002345"),
    (90000123, "SZ.90000123"), (1234567, "SH.1234567"), (4294967295, "SZ.4294967295"),
    (999999, "SH.999999"), (399001, "SZ.399001"), (100000, "SZ.100000"),
]


@pytest.mark.parametrize("number, text", PREFIX_TABLE)
def test_native_and_stand_in_prefix_agree(number, text):
    assert helpers.code_add_prefix(number) == text
    rec = TickDecoder.parse_hquo_tick(stream_reader(struct.pack(fmt("parse_hquo_tick"), number, 0, 0, 0, 0, 0)))
    assert rec["code"] == text


def test_stand_in_prefix_on_text():
    assert helpers.code_add_prefix("600588") == "SH.600588"
    assert helpers.code_add_prefix("1") == "SZ.000001"
    assert helpers.code_add_prefix("SH.600588") == "SH.600588"
    assert helpers.code_add_prefix("SZ.300331") == "SZ.300331"
    for bad in ["", "60a588", "-1", "６００５８８", -1, 1.5, None]:
        with pytest.raises(ValueError):
            helpers.code_add_prefix(bad)


def pack(name, **over):
    vals = random_values(name, random.Random(9))
    names = [f[1] for f in fields(name)]
    for key, v in over.items():
        vals[names.index(key)] = v
    return struct.pack(fmt(name), *vals)


@pytest.mark.parametrize("name, key, raw, out_key, want", [
    ("parse_quo_tick", "close", 10.35, "close", 10.35),
    ("parse_quo_tick", "buy_price02", 0.1, "buy_price02", 0.1),
    ("parse_hquo_tick", "trade_price", 0.125, "trade_price", 0.12),
    ("parse_hquo_tick", "order_book", 0.375, "order_book", 0.38),
    ("parse_op_quo_stock", "close", 10.23456, "close", 10.235),
    ("parse_op_quo_option", "close", 10.23456, "close", 10.2346),
    ("parse_op_quo_stock", "open", 1.0005, "open", 1.0),
    ("parse_op_quo_stock", "high", 3.0005, "high", 3.001),
    ("parse_op_quo_stock", "low", 0.0625, "low", 0.062),
    ("parse_op_quo_stock", "volume", 4294967295, "volume", 4294967295),
    ("parse_quo0_tick", "buy_volume01", -2 ** 63, "buy_volume01", -2 ** 63),
    ("parse_index_tick", "close", 3456.123456789, "close", 3456.12346),
    ("parse_quo_tick", "total_amount", 1.23456789, "total_amount", 1.23456789),
    ("parse_tran_sz_tick", "trade_price", 1.23456789, "trade_price", 1.23456789),
    ("parse_hquo_tick", "dt17", 20100104 * 10 ** 9 + 93000123, "time", 93000123),
    ("parse_tran_sz_tick", "dt17", 20201231 * 10 ** 9 + 145959999, "time", 145959999),
    ("parse_order_tick", "dt17", 20201231 * 10 ** 9 + 145959999, "date", 20201231),
    ("parse_opt_tick", "dt12", 202012310931, "time", 93100000),
    ("parse_opt_tick", "dt12", 202012311500, "time", 150000000),
    ("parse_opt_tickV15", "dt12", 202012311500, "date", 20201231),
])
def test_values(name, key, raw, out_key, want):
    args = [None] if name == "parse_quo0_tick" else []
    rec = getattr(TickDecoder, name)(stream_reader(pack(name, **{key: raw})), *args)
    assert rec[out_key] == want and type(rec[out_key]) is type(want)


def test_trade_volume_types():
    sh = TickDecoder.parse_tran_sh_tick(stream_reader(pack("parse_tran_sh_tick")))
    sz = TickDecoder.parse_tran_sz_tick(stream_reader(pack("parse_tran_sz_tick")))
    assert type(sh["trade_volume"]) is int and type(sz["trade_volume"]) is float


def test_opt_tick_v15_equals_the_long_form():
    body = pack("parse_opt_tick")
    a, b = stream_reader(body), stream_reader(body[:48])
    assert TickDecoder.parse_opt_tick(a) == TickDecoder.parse_opt_tickV15(b)
    assert (a.index, b.index) == (56, 48)


def test_five_level_quotes_ignore_everything_but_summary():
    base = bytearray(pack("parse_op_quo_stock", code=600588))
    want = TickDecoder.parse_op_quo_stock(stream_reader(bytes(base)))
    changed = bytearray(base)
    changed[8:16] = b"\xff" * 8          # QXlocaltime, local_time
    changed[52:196] = bytes(range(144))  # pre-close, levels, limits or withdrawn amounts
    assert TickDecoder.parse_op_quo_stock(stream_reader(bytes(changed))) == want
    changed[0:4] = struct.pack("<I", 300331)
    sz = TickDecoder.parse_op_quo_stock(stream_reader(bytes(changed)))
    assert sz["code"] == "SZ.300331" and {k: v for k, v in sz.items() if k != "code"} == \
        {k: v for k, v in want.items() if k != "code"}


def test_five_level_quote_rejection_keeps_the_body_aligned():
    rng = random.Random(11)
    recs = [random_values("parse_op_quo_option", rng, code=c) for c in (10002345, 90000123, 10002346)]
    body = b"".join(struct.pack(fmt("parse_op_quo_option"), *v) for v in recs)
    got, ends = decode_all(TickDecoder.parse_op_quo_option, body, lambda c: c != "SZ.90000123")
    assert ends == [200, 400, 600]
    assert got[1] is None and [got[0]["code"], got[2]["code"]] == ["SH.10002345", "SH.10002346"]


def test_reader_over_mapped_file_stays_closable(tmp_path):
    rng = random.Random(12)
    path = tmp_path / "x.order"
    path.write_bytes(b"".join(struct.pack(fmt("parse_order_tick"), *random_values("parse_order_tick", rng))
                              for _ in range(3)))
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    s = stream_reader(m)
    assert TickDecoder.parse_order_tick(s)["date"] >= 20100101
    assert TickDecoder.parse_order_tick(s, lambda c: False) is None
    m.close()
    with pytest.raises(ValueError):
        TickDecoder.parse_order_tick(s)


@pytest.mark.parametrize("name", LAYOUTS)
def test_fuzz_random_and_truncated_buffers(name):
    """Random bytes, cuts, cursors and filters: the decoder agrees with the reference
    decoding (record, cursor, struct.error) and never reads past the buffer."""
    rng = random.Random(20240601 + SIZES[name])
    decoder = getattr(TickDecoder, name)
    size = SIZES[name]
    deadline = time.monotonic() + 2.0
    for it in range(1500):
        if time.monotonic() > deadline:
            break
        n = rng.choice([0, 1, 3, size - 1, size, size + 1, 2 * size - 3, rng.randint(0, 3 * size)])
        body = rng.randbytes(max(n, 0))
        if rng.random() < 0.5 and n >= size:
            body = struct.pack(fmt(name), *random_values(name, rng)) + body[size:]
        checker = rng.choice([None, None, lambda c: True, lambda c: False, lambda c: c[-1] in "02468"])
        kind = LAYOUTS[name][2]
        args = [] if kind == "none" else [checker]
        native, ref = stream_reader(body), stream_reader(body)
        start = rng.choice([0, 0, 0, rng.randint(-3, len(body) + 3)])
        native.skip(start)
        ref.skip(start)
        for _ in range(4):
            try:
                got = decoder(native, *args)
            except struct.error:
                got = "error"
            try:
                want = reference(name, ref, *args)
            except struct.error:
                want = "error"
            assert (got == want == "error") or same(got, want), (it, got, want)
            assert native.index == ref.index
            if got == "error" or native.isEnd():
                break


@pytest.mark.parametrize("name, key, places", [
    ("parse_hquo_tick", "trade_price", 2), ("parse_op_quo_stock", "close", 3),
    ("parse_op_quo_option", "close", 4), ("parse_index_tick", "close", 5),
])
def test_rounding_matches_correctly_rounded_decimal(name, key, places):
    """Near-ties, exact binary ties, huge, tiny, negative and non-finite values round as
    Python's round() does on the exact binary value."""
    rng = random.Random(places)
    values = [math.inf, -math.inf, math.nan, -0.0, 0.0, 5e-324, -1e-300, 1e300, 2.0 ** 52 + 0.5,
              2.0 ** 53, 4503599627370495.5, 1e15 + 0.3]
    for _ in range(4000):
        digits = rng.randint(places + 1, places + 3)
        tie = rng.randint(0, 10 ** 9) * 10 + 5  # ends in 5 one place past the rounding
        values.append(tie / 10 ** (places + 1) * rng.choice([1, -1]))
        values.append(round(rng.uniform(-1e6, 1e6), digits))
        values.append(rng.uniform(-1e12, 1e12))
        values.append(rng.randint(0, 2 ** 20) / 2 ** rng.randint(1, 20))
    names = [f[1] for f in fields(name)]
    base = random_values(name, random.Random(1))
    recs = []
    for v in values:
        row = list(base)
        row[names.index(key)] = v
        recs.append(struct.pack(fmt(name), *row))
    got, _ = decode_all(getattr(TickDecoder, name), b"".join(recs))
    bad = [(v, r[key], round(v, places)) for v, r in zip(values, got)
           if repr(r[key]) != repr(round(v, places))]
    assert not bad, bad[:5]


@pytest.mark.parametrize("name", LAYOUTS)
def test_arguments_by_keyword(name):
    body = struct.pack(fmt(name), *random_values(name, random.Random(8)))
    want = reference(name, stream_reader(body))
    decoder = getattr(TickDecoder, name)
    if LAYOUTS[name][2] == "none":
        assert same(decoder(s=stream_reader(body)), want)
        with pytest.raises(TypeError, match="skip_checker"):
            decoder(stream_reader(body), skip_checker=None)
    else:
        assert same(decoder(s=stream_reader(body), skip_checker=None), want)
        assert decoder(skip_checker=lambda c: False, s=stream_reader(body)) is None
        with pytest.raises(TypeError, match="multiple values"):
            decoder(stream_reader(body), s=stream_reader(body), skip_checker=None)
    with pytest.raises(TypeError, match="unexpected keyword"):
        decoder(stream_reader(body), reader=None)
    with pytest.raises(TypeError, match="missing required argument 's'"):
        decoder()


def test_records_are_plain_dicts_made_afresh():
    body = struct.pack(fmt("parse_quo_tick"), *random_values("parse_quo_tick", random.Random(3)))
    a = TickDecoder.parse_quo_tick(stream_reader(body))
    b = TickDecoder.parse_quo_tick(stream_reader(body))
    assert type(a) is dict and a == b and a is not b
    a["flag"] = 5
    assert TickDecoder.parse_quo_tick(stream_reader(body))["flag"] == 0


CHANGES = [
    lambda d: d.__setitem__("extra", [1]),
    lambda d: d.__delitem__("code"),
    lambda d: d.pop("time"),
    lambda d: d.update({"code": "X", "z": 0}),
    lambda d: d.popitem(),
    lambda d: d.setdefault("code", None),
    lambda d: d.clear(),
]


@pytest.mark.parametrize("name", LAYOUTS)
def test_records_change_like_plain_dicts_and_release_their_parts(name):
    """Records (key table cloned with the values in place) behave as dicts built by Python
    under every kind of change, and decoding and dropping them leaves the refcounts of
    their keys and shared values as they were."""
    import gc
    import sys
    body = b"".join(struct.pack(fmt(name), *random_values(name, random.Random(k))) for k in range(64))
    first = TickDecoder._decode_block(name, stream_reader(body))[0]
    parts = list(first) + [first["code"]] + ([first["date"]] if "date" in first else [])
    before = [sys.getrefcount(p) for p in parts]
    for _ in range(3):
        TickDecoder._decode_block(name, stream_reader(body))
    assert [sys.getrefcount(p) for p in parts] == before
    for change in CHANGES:
        rec = TickDecoder._decode_block(name, stream_reader(body))[-1]
        ref = {k: v for k, v in rec.items()}
        assert (change(rec), list(rec.items()), gc.is_tracked(rec)) == \
            (change(ref), list(ref.items()), gc.is_tracked(ref))
        assert rec == ref and rec.copy() == ref and dict(rec) == ref


def test_rebound_helpers_module_is_honoured(monkeypatch):
    body = struct.pack(fmt("parse_hquo_tick"), 600588, 0, 0, 0, 0, 0)
    assert TickDecoder.parse_hquo_tick(stream_reader(body))["code"] == "SH.600588"

    class Other:
        @staticmethod
        def code_add_prefix(n):
            return "other%d" % n

    monkeypatch.setattr(TickDecoder, "helpers", Other)
    assert TickDecoder.parse_hquo_tick(stream_reader(body))["code"] == "other600588"
    monkeypatch.setattr(Other, "code_add_prefix", staticmethod(lambda n: "again"))
    assert TickDecoder.parse_hquo_tick(stream_reader(body))["code"] == "again"
    monkeypatch.undo()
    assert TickDecoder.parse_hquo_tick(stream_reader(body))["code"] == "SH.600588"


def block_cases():
    for name in LAYOUTS:
        yield name, None
        if LAYOUTS[name][2] != "none":
            yield name, "odd"


def test_code_texts_of_many_numbers_stay_right_as_the_table_grows():
    """More distinct codes than the table keeps, many of them sharing the low bits of
    their numbers, each decoded three times: every text is its own number's."""
    rng = random.Random(7)
    numbers = rng.sample(range(0, 1 << 24), 70000) + [600000 + i for i in range(4096)] + \
        [600000 + 4096 * i for i in range(1, 2000)] + [4294967295, 0]
    body = b"".join(struct.pack(fmt("parse_hquo_tick"), n, 0, 0, 0, 0, 0) for n in numbers)
    want = [helpers.code_add_prefix(n) for n in numbers]
    for _ in range(2):
        assert [r["code"] for r in TickDecoder._decode_block("parse_hquo_tick", stream_reader(body), None)] == want
    s = stream_reader(body)
    assert [TickDecoder.parse_hquo_tick(s)["code"] for _ in numbers] == want


@pytest.mark.parametrize("name, filt", list(block_cases()))
@pytest.mark.parametrize("count", [0, 1, 600])
def test_block_decoding_matches_the_record_loop(name, filt, count):
    rng = random.Random(count)
    body = b"".join(struct.pack(fmt(name), *random_values(name, rng)) for _ in range(count))
    checker = (lambda code: code[-1] in "13579") if filt else None
    args = [checker] if (filt or name == "parse_quo0_tick") else []
    want, _ = decode_all(getattr(TickDecoder, name), body, *args)
    s = stream_reader(bytearray(body))
    got = TickDecoder._decode_block(name, s, checker)
    kept = [r for r in want if r is not None]
    assert len(got) == len(kept) and all(same(a, b) for a, b in zip(got, kept))
    assert s.index == len(body)


@pytest.mark.parametrize("name", ["parse_order_tick", "parse_quo_tick", "parse_index_tick"])
def test_block_decoding_of_a_cut_body_fails_as_the_loop_does(name):
    rng = random.Random(9)
    body = b"".join(struct.pack(fmt(name), *random_values(name, rng)) for _ in range(300))
    cut = body[:-SIZES[name] + 10]
    s, t = stream_reader(cut), stream_reader(cut)
    with pytest.raises(struct.error):
        while not s.isEnd():
            getattr(TickDecoder, name)(s)
    with pytest.raises(struct.error):
        TickDecoder._decode_block(name, t)
    assert t.index == s.index


def test_block_decoding_errors_leave_the_cursor_after_the_code(monkeypatch):
    name = "parse_order_tick"
    rng = random.Random(10)
    body = b"".join(struct.pack(fmt(name), *random_values(name, rng)) for _ in range(5))
    seen = []

    def checker(code):
        seen.append(code)
        if len(seen) == 3:
            raise KeyError(code)
        return True

    s = stream_reader(body)
    with pytest.raises(KeyError):
        TickDecoder._decode_block(name, s, checker)
    assert s.index == 2 * SIZES[name] + CODE_END[name]
    monkeypatch.setattr(helpers, "code_add_prefix", lambda n: 1 / 0)
    s = stream_reader(body)
    with pytest.raises(ZeroDivisionError):
        TickDecoder._decode_block(name, s)
    assert s.index == CODE_END[name]
    with pytest.raises(ValueError):
        TickDecoder._decode_block("parse_nothing", s)


def test_container_code_from_a_replaced_prefix_is_tracked(monkeypatch):
    import gc
    body = struct.pack(fmt("parse_hquo_tick"), 600588, 0, 0, 0, 0, 0)
    assert not gc.is_tracked(TickDecoder.parse_hquo_tick(stream_reader(body)))
    monkeypatch.setattr(helpers, "code_add_prefix", lambda n: [n])
    rec = TickDecoder.parse_hquo_tick(stream_reader(body))
    assert rec["code"] == [600588] and gc.is_tracked(rec)

"""ReplayHub: the file readers, the file replay process, the lz4 minute-store
replay and the simulated futures replay, on generated trees."""
import errno
import gc
import io
import json
import os
import random
import struct
import subprocess
import zlib

import pytest

import frame.ReplayHub as R
from common.define import DATA_TYPE as DT, EVENT_TICK, EVENT_TIMER, MARKET, PERIOD
from common.stream import stream_reader
from conftest import run_python, ROOT
from fixtures.tick_tree import generate as gen
from frame import TickDecoder
from frame.EventEngine import Event, EventEngine
from frame.RedUD.PaperQuoteServer import PaperQuoteServer
from package.stock_load import stock_load

ON_TICK, ON_DAY = EVENT_TICK + "on_tick", EVENT_TICK + "on_day"
DAY1, DAY2 = gen.DAYS


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tick_tree")
    return gen.write_tree(root)


CLOCK = R.FileProcess(MARKET.stock, PERIOD.s1, None, "", None, None)


def steps(seconds):
    t, out = 91500000, []
    while t < 150200000:
        out.append(t)
        t = CLOCK.add_sec(t, seconds)
    return out


SECONDS, MINUTES = steps(1), steps(60)


def hquo_file(path, n=10, header=b"", tail=b""):
    blocks = gen.hquo_blocks("SH.600000", DAY1, [93000000 + 1000 * i for i in range(n)])
    path.write_bytes(header + b"".join(blocks) + tail)
    return path


SOURCES = {
    "mapped": lambda p: (R.MappedFile(str(p)), None),
    "file": lambda p: (open(p, "rb"), None),
}


def reader_of(cls, path, source="mapped"):
    handle, release = SOURCES[source](path)
    return cls(str(path), handle, os.path.getsize(path), release)


def drain(reader):
    out = []
    while True:
        rec = reader.read()
        if not rec:
            assert reader.is_end()
            return out
        out.append(rec)
        reader.step()
        if reader.is_end():
            return out


# --- file_extension -------------------------------------------------------------------

@pytest.mark.parametrize("path, ext", [
    ("/data/20190102/SH.600000.quo", ".quo"), ("C:\\data\\0102\\SH.600000.quo", ".quo"),
    ("/data/dir.d/noext", ""), ("/data/.hidden", ""), ("..", ""), ("a/..b.fut", ".fut"),
    ("x.", "."), ("", ""),
])
def test_file_extension(path, ext):
    assert R.file_extension(path) == ext


# --- binary readers ----------------------------------------------------------------------

@pytest.mark.parametrize("source", SOURCES)
def test_hquo_file_without_and_with_header(tmp_path, source):
    plain = reader_of(R.HhqTickReader, hquo_file(tmp_path / "a.hquo"), source)
    assert (plain.max_ver, plain.min_ver, plain.pos, plain.size) == (1, 1, 0, 440)
    ends = []
    recs = []
    for _ in range(10):
        recs.append(plain.read())
        plain.step()
        ends.append(plain.is_end())
    assert ends == [False] * 9 + [True] and plain.read() is None
    assert [r["time"] for r in recs] == [93000000 + 1000 * i for i in range(10)]
    assert recs[0]["code"] == "SH.600000" and recs[0]["date"] == DAY1

    headed = reader_of(R.HhqTickReader, hquo_file(tmp_path / "b.hquo", header=b"QXRW\x02\xff"), source)
    assert (headed.max_ver, headed.min_ver, headed.pos) == (2, -1, 6)
    assert drain(headed) == recs and headed.pos == 446 == headed.size


@pytest.mark.parametrize("head", [b"QXRV\x02\xff", b"qXRW\x02\xff", b"\x00XRW\x02\xff"])
def test_header_magic_must_match_exactly(tmp_path, head):
    path = tmp_path / "a.hquo"
    path.write_bytes(head + b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000] * 10))[6:])
    r = reader_of(R.HhqTickReader, path)
    assert (r.pos, r.max_ver, r.min_ver) == (0, 1, 1)


@pytest.mark.parametrize("content", [b"", b"QXRW\x01\x01", b"QXRW"])
@pytest.mark.parametrize("source", SOURCES)
def test_empty_and_header_only_files(tmp_path, content, source):
    path = tmp_path / "a.quo"
    path.write_bytes(content)
    r = reader_of(R.HqTickReader, path, source)
    assert r.read() is None and r.is_end()


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("cls, content", [
    (R.HhqTickReader, b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000] * 3))),
    (R.FutureMinReader, b"2019/01/02-09:31\t1\t2\t0.5\t1.5\t10\r\n\r\n"),
])
def test_a_size_beyond_the_file_still_ends(tmp_path, cls, content, source):
    path = tmp_path / "a.x"
    path.write_bytes(content)
    handle, release = SOURCES[source](path)
    r = cls(str(path), handle, len(content) + 1000, release)
    recs = []
    for _ in range(10):
        rec = r.read()
        if not rec:
            break
        recs.append(rec)
        r.step()
    assert len(recs) == (3 if cls is R.HhqTickReader else 1) and not r.read()


def test_read_twice_returns_the_same_record(tmp_path):
    r = reader_of(R.HhqTickReader, hquo_file(tmp_path / "a.hquo"))
    first = r.read()
    assert r.read() is first and r.data is first
    r.step()
    assert r.data is None and r.read()["time"] == 93001000


@pytest.mark.parametrize("source", SOURCES)
def test_trailing_bytes_end_the_file_after_its_last_whole_block(tmp_path, capsys, source):
    path = hquo_file(tmp_path / "a.hquo", n=3, header=b"QXRW\x01\x01", tail=b"\x01" * 7)
    r = reader_of(R.HhqTickReader, path, source)
    assert len(drain(r)) == 3 and r.is_end() and r.read() is None
    assert capsys.readouterr().out == "%s: 7 trailing bytes ignored\n" % path


KINDS = [  # reader class, extension, decoder, blocks of the generator
    (R.OptTickReader, ".opt", "parse_opt_tick", lambda: gen.minute_blocks(gen.OPT, 10001601, DAY1)),
    (R.OptTickReaderV15, ".min", "parse_opt_tickV15", lambda: gen.minute_blocks(gen.OPT_V15, "SH.600000", DAY1)),
    (R.HqTickReader, ".quo", "parse_quo_tick", lambda: gen.quo_blocks("SZ.000001", DAY1, gen.tick_times())),
    (R.HhqTickReader, ".hquo", "parse_hquo_tick", lambda: gen.hquo_blocks("SZ.000001", DAY1, gen.tick_times())),
    (R.OrderTickReader, ".order", "parse_order_tick", lambda: gen.order_blocks("SZ.000001", DAY1, gen.tick_times())),
    (R.TranSZTickReader, ".tran", "parse_tran_sz_tick", lambda: gen.tran_sz_blocks("SZ.000001", DAY1, gen.tick_times())),
    (R.TranSHTickReader, ".shtran", "parse_tran_sh_tick", lambda: gen.tran_sh_blocks("SH.600000", DAY1, gen.tick_times())),
    (R.IndexTickReader, ".idx", "parse_index_tick", lambda: gen.index_blocks("SZ.399001", DAY1, gen.tick_times())),
]


@pytest.mark.parametrize("cls, ext, decoder, blocks", KINDS, ids=[k[1] for k in KINDS])
@pytest.mark.parametrize("source", SOURCES)
def test_every_layout_decodes_each_block_as_its_decoder(tmp_path, cls, ext, decoder, blocks, source):
    data = blocks() * 2
    path = tmp_path / ("x" + ext)
    path.write_bytes(b"".join(data))
    expected = [getattr(TickDecoder, decoder)(stream_reader(b)) for b in data]
    assert len(data) > 256  # more than one decoded chunk
    assert drain(reader_of(cls, path, source)) == expected
    assert cls._block_size_ == len(data[0])


def test_a_decoder_error_comes_with_its_record(tmp_path, monkeypatch):
    codes = ["SH.600000"] * 5 + ["SZ.000002"] + ["SH.600000"] * 3
    path = tmp_path / "a.hquo"
    path.write_bytes(b"".join(gen.hquo_blocks(c, DAY1, [93000000])[0] for c in codes))

    class Helpers:
        @staticmethod
        def code_add_prefix(code):
            if code == 2:
                raise LookupError("no such code")
            return "SH.%06d" % code

    monkeypatch.setattr(TickDecoder, "helpers", Helpers)
    r = reader_of(R.HhqTickReader, path)
    got = []
    with pytest.raises(LookupError):
        while True:
            got.append(r.read()["code"])
            r.step()
    assert got == ["SH.600000"] * 5 and r.pos == 5 * 44


def test_class_tables():
    table = {c: (c._market, c._type, c._block_size_) for c in (
        R.OptTickReader, R.OptTickReaderV15, R.HqTickReader, R.HhqTickReader, R.OrderTickReader,
        R.TranSZTickReader, R.TranSHTickReader, R.IndexTickReader, R.FutureMinReader,
        R.MinutesTxtReader, R.MinutesTxt2Reader)}
    assert table == {
        R.OptTickReader: (MARKET.option, DT.hq, 56), R.OptTickReaderV15: (MARKET.option, DT.hq, 48),
        R.HqTickReader: (MARKET.stock, DT.hq, 232), R.HhqTickReader: (MARKET.stock, DT.hhq, 44),
        R.OrderTickReader: (MARKET.stock, DT.order, 44), R.TranSZTickReader: (MARKET.stock, DT.tran, 58),
        R.TranSHTickReader: (MARKET.stock, DT.tran, 46), R.IndexTickReader: (MARKET.stock, DT.index, 64),
        R.FutureMinReader: (MARKET.future, DT.hq, 0), R.MinutesTxtReader: (None, None, 0),
        R.MinutesTxt2Reader: (None, None, 0)}
    assert issubclass(R.FutureMinReader, R.MinutesTxtReader) and issubclass(R.HqTickReader, R.BinReader)
    assert R.FileReader._block_size_ == R.BinReader._block_size_ == 0


def test_file_reader_is_abstract_and_a_subclass_uses_its_line_reading():
    with pytest.raises(TypeError, match="abstract"):
        R.FileReader("a.txt", io.BytesIO(b""), 0, None)

    class Lines(R.FileReader):
        def read(self):
            return R.FileReader.read(self).upper()

    r = Lines("d/a.b.txt", io.BytesIO(b"ab\r\n\r\ncd"), 8, None)
    assert (r.fname, r.read(), r.data) == ("a", "AB", "ab")
    r.step()
    assert r.read() == "CD" and r.is_end() is False
    r.step()
    assert r.is_end()


def test_python_subclass_parses_blocks_itself(tmp_path):
    class Pairs(R.BinReader):
        _block_size_ = 4

        def parse_block(self, s):
            return {"time": struct.unpack("<I", s.data)[0]}

    path = tmp_path / "a.bin"
    path.write_bytes(struct.pack("<3I", 1, 2, 3) + b"\x00")
    assert [r["time"] for r in drain(reader_of(Pairs, path, "file"))] == [1, 2, 3]


def test_close_closes_the_source_and_calls_release_once(tmp_path):
    calls = []
    path = hquo_file(tmp_path / "a.hquo")
    f = open(path, "rb")
    r = R.HhqTickReader(str(path), f, 440, lambda: calls.append(1))
    r.close()
    r.close()
    assert f.closed and calls == [1]
    f2 = open(path, "rb")
    R.HhqTickReader(str(path), f2, 440, lambda: calls.append(2))
    gc.collect()
    assert f2.closed and calls == [1, 2]
    m = R.MappedFile(str(path))
    r = R.HhqTickReader(str(path), m, 440, None)
    r.read()
    r.close()
    assert m.closed
    with pytest.raises(ValueError):
        m.read(1)


# --- text readers -------------------------------------------------------------------------

def text_reader(cls, tmp_path, name, content, source="mapped"):
    path = tmp_path / name
    path.write_bytes(content)
    return reader_of(cls, path, source)


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("ends", ["\r\n", "\n"])
def test_tab_minute_bars(tmp_path, source, ends):
    lines = ["2019/01/02-09:31\t1\t2\t0.5\t1.5\t10", "2019-01-02 09:32\t2\t3\t1\t2.5\t11",
             "2019.01.02 13:01\t3\t4\t2\t3.5\t12.5"]
    content = (lines[0] + ends + ends + lines[1] + ends + ends + ends + lines[2]).encode()
    r = text_reader(R.FutureMinReader, tmp_path, "IF1901.fut", content, source)
    recs = drain(r)
    assert recs == [
        {"code": "IF1901", "date": 20190102, "time": 93100000, "open": 1.0, "high": 2.0, "low": 0.5,
         "close": 1.5, "volume": 10.0},
        {"code": "IF1901", "date": 20190102, "time": 93200000, "open": 2.0, "high": 3.0, "low": 1.0,
         "close": 2.5, "volume": 11.0},
        {"code": "IF1901", "date": 20190102, "time": 130100000, "open": 3.0, "high": 4.0, "low": 2.0,
         "close": 3.5, "volume": 12.5}]
    assert list(recs[0]) == ["code", "date", "time", "open", "high", "low", "close", "volume"]
    assert r.read() == {}


def test_text_reader_keeps_its_last_line_until_stepped(tmp_path):
    r = text_reader(R.MinutesTxtReader, tmp_path, "a.b.fut", b"2019/01/02-09:31\t1\t2\t0.5\t1.5\t10\r\n")
    assert r.read()["code"] == "a" and r.data == "2019/01/02-09:31\t1\t2\t0.5\t1.5\t10"
    assert r.is_end() is False and r.read() is not r.read()  # parsed anew
    r.step()
    assert r.is_end() and r.read() == {}


def test_comma_minute_bars(tmp_path):
    content = (b"600000.SH,201901021500,1,2,0.5,1.5,12\n\n"
               b"000001.SZ,201901021501,1,2,0.5,1.5,0\r\n"
               b"000001.SZ,201901021502,1,2,0.5,1.5,0.5\n"
               b"000001.SZ,201901021503,1,2,0.5,1.5,-3\n")
    r = text_reader(R.MinutesTxt2Reader, tmp_path, "x.csv", content)
    recs = drain(r)
    assert [(x["code"], x["date"], x["time"], x["volume"]) for x in recs] == [
        (600000, 20190102, 150000000, 12.0), (1, 20190102, 150300000, -3.0)]
    only_zero = text_reader(R.MinutesTxt2Reader, tmp_path, "z.csv", b"1,201901021500,1,1,1,1,0\n" * 3)
    assert only_zero.read() == {} and only_zero.is_end()


@pytest.mark.parametrize("cls, line, error", [
    (R.FutureMinReader, b"2019/01/02-09:31\t1\t2\t0.5\n", ValueError),
    (R.FutureMinReader, b"2019/01/02-09:31\t1\tx\t0.5\t1\t1\n", ValueError),
    (R.FutureMinReader, b"2019/01/02-09:31\t1\t2\t0.5\t1\t\xff\n", UnicodeDecodeError),
    (R.MinutesTxt2Reader, b"600000,2019010215,1,2\n", ValueError),
    (R.MinutesTxt2Reader, b"abc,201901021500,1,2,0.5,1.5,12\n", ValueError),
    (R.MinutesTxt2Reader, b"600000,201901021500,1,2,0.5,1.5,nan\n", ValueError),
])
def test_bad_text_lines_are_clear_errors(tmp_path, cls, line, error):
    r = text_reader(cls, tmp_path, "bad.fut", line)
    with pytest.raises(error) as raised:
        r.read()
    assert str(tmp_path / "bad.fut") in str(raised.value)


# --- FileProcess -------------------------------------------------------------------------------

def process(path, market=MARKET.stock, period=PERIOD.s1, dtype=None, ext=None, mmap=None, begin=DAY1):
    fp = R.FileProcess(market, period, dtype, str(path), ext, mmap)
    p = fp.process_read(begin, 0, None)
    return fp, p


def run_days(p, days, steps=SECONDS):
    """Sends the clock pairs of the days; returns [(date, time, event)] and whether it finished."""
    got = []
    for day in days:
        for t in steps:
            try:
                r = p.send([day, t])
            except StopIteration:
                return got, True
            assert r is None or (isinstance(r, list) and r)
            for e in r or ():
                got.append((day, t, e))
    return got, False


def test_default_extensions_and_the_entry_extension():
    cases = {(MARKET.stock, PERIOD.s1): [".order", ".tran", ".quo", ".idx"],
             (MARKET.stock, PERIOD.m1): [".min"], (MARKET.future, PERIOD.m1): [".fut"],
             (MARKET.future, PERIOD.d1): [".fut"], (MARKET.option, PERIOD.m1): [".min"],
             (MARKET.stock, PERIOD.d1): None, (MARKET.future, PERIOD.s1): None,
             (MARKET.option, PERIOD.s1): None, (MARKET.option, PERIOD.d1): None}
    for (market, period), exts in cases.items():
        assert R.FileProcess(market, period, None, "x", None, None).exts == exts
    assert R.FileProcess(MARKET.stock, PERIOD.s1, None, "x", ".hquo", None).exts == [".hquo"]
    with pytest.raises(ValueError, match="dtype"):
        R.FileProcess(MARKET.stock, PERIOD.m1, None, "x", ".csv", None)


def test_nothing_to_replay_is_dropped_then_finished(tmp_path):
    fp, p = process(tmp_path, market=MARKET.future)
    assert next(p) is None
    with pytest.raises(StopIteration):
        p.send([DAY1, 91500000])


def test_day_directories(tmp_path):
    for d in ("2019/0102", "2019/0103", "x/y/2019-01-04", "20190105", "2019-0106", "2019",
              "1301", "0132", "0100", "data"):
        (tmp_path / d).mkdir(parents=True, exist_ok=True)
    (tmp_path / "elsewhere" / "0110").mkdir(parents=True)
    os.symlink(tmp_path / "elsewhere", tmp_path / "link")
    dirs = R.FileProcess(MARKET.stock, PERIOD.s1, None, "", None, None).get_date_dirs(str(tmp_path))
    base = str(tmp_path) + "/"
    assert [d[len(base):] for d in dirs] == [
        "2019-0106", "2019/0102", "2019/0103", "20190105", "elsewhere/0110", "x/y/2019-01-04"]
    assert R.FileProcess(MARKET.stock, PERIOD.s1, None, "", None, None).get_date_dirs(
        str(tmp_path / "missing")) == []


def test_data_files_match_the_extensions_at_any_depth(tmp_path):
    for f in ("b.quo", "a.QUO", "sub/c.quo", "d.order", "e.quo.bak", "f.hquo"):
        (tmp_path / f).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / f).write_bytes(b"")
    os.symlink(tmp_path / "sub", tmp_path / "linked.quo")  # a symlinked directory: skipped
    os.symlink(tmp_path / "b.quo", tmp_path / "z.quo")  # a symlinked file: a data file
    fp = R.FileProcess(MARKET.stock, PERIOD.s1, None, str(tmp_path), None, None)
    assert [os.path.relpath(f, tmp_path) for f in fp.get_data_files(str(tmp_path))] == [
        "b.quo", "d.order", "sub/c.quo", "z.quo"]


def test_create_file_handle(tmp_path):
    path = hquo_file(tmp_path / "a.hquo")
    fp = R.FileProcess(MARKET.stock, PERIOD.s1, None, str(tmp_path), None, True)
    handle, size, release = fp.create_file_handle(str(path), True)
    assert size == 440 and handle[:4] == path.read_bytes()[:4] and callable(release)
    r = R.HhqTickReader(str(path), handle, size, release)
    assert len(drain(r)) == 10
    r.close()
    assert handle.closed
    handle, size, release = fp.create_file_handle(str(path), False)
    assert isinstance(handle, io.BufferedReader) and release is None
    handle.close()
    empty = tmp_path / "e.hquo"
    empty.write_bytes(b"")
    handle, size, release = fp.create_file_handle(str(empty), True)
    assert size == 0 and R.HhqTickReader(str(empty), handle, size, release).is_end()


def test_sample_tree_second_level_over_two_days(tree, capsys):
    fp, p = process(tree["stock"])
    assert next(p) is True
    got, finished = run_days(p, [DAY1, DAY2])
    assert not finished
    out = capsys.readouterr().out.splitlines()
    assert out == ["('begin date ', '%s/%d')" % (tree["stock"], d) for d in (DAY1, DAY2)]
    by_day = {}
    previous = dict(zip(SECONDS[1:], SECONDS))
    for day, t, e in got:
        assert e.type == ON_TICK and e.data["market"] is MARKET.stock
        assert list(e.data) == ["market", "type", "datas"]
        for rec in e.data["datas"]:  # at the first step at or after its time
            assert previous.get(t, 0) < rec["time"] <= t and rec.get("date", day) == day
            by_day.setdefault(day, []).append((rec["code"], e.data["type"], rec["time"]))
    for day in (DAY1, DAY2):
        files = [f for f in sorted(os.listdir(os.path.join(tree["stock"], str(day))))
                 if R.file_extension(f) in fp.exts]
        assert len(by_day[day]) == sum(os.path.getsize(os.path.join(tree["stock"], str(day), f))
                                       // {".quo": 232, ".order": 44, ".tran": 58, ".idx": 64}[R.file_extension(f)]
                                       for f in files)
    firsts = [(t, e.data["type"], e.data["datas"][0]["code"]) for day, t, e in got if day == DAY1][:6]
    assert firsts == [(93000000, DT.order, "SH.600000"), (93000000, DT.hq, "SH.600000"),
                      (93000000, DT.order, "SZ.300331"), (93000000, DT.hq, "SZ.300331"),
                      (93000000, DT.tran, "SZ.300331"), (93000000, DT.index, "SZ.399001")]
    assert fp.tobj == {}  # every file ran out and was released


def test_each_record_comes_at_the_first_step_at_or_after_its_time(tmp_path):
    day = tmp_path / "0102"
    day.mkdir()
    times = [91500000, 91500000, 91500500, 93000000, 113000500, 113100000, 130000000, 150159000]
    (day / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, times)))
    (day / "b.hquo").write_bytes(b"".join(gen.hquo_blocks("SZ.000001", DAY1, [93000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, _ = run_days(p, [DAY1])
    assert [(t, e.data["datas"][0]["code"], [r["time"] for r in e.data["datas"]]) for _, t, e in got] == [
        (91500000, "SH.600000", [91500000, 91500000]), (91501000, "SH.600000", [91500500]),
        (93000000, "SH.600000", [93000000]), (93000000, "SZ.000001", [93000000]),
        (113001000, "SH.600000", [113000500]), (130000000, "SH.600000", [113100000, 130000000]),
        (150159000, "SH.600000", [150159000])]
    assert all(e.data["type"] is DT.hhq for _, _, e in got)


@pytest.mark.parametrize("day_dirs", [True, False], ids=["day directories", "dates compared"])
def test_many_files_each_record_once_at_its_step_in_file_order(tmp_path, day_dirs):
    """Files of long and short runs of records, some sharing a time, some with a
    header or trailing bytes, of both block sizes, replayed over two days: each
    step gives, file by file in path order, the records due then, as a model of
    the clock's rule computes them. Without day directories, records of a day
    before the first are passed over and later days' records wait for their day."""
    rng = random.Random(11)
    grid = steps(1)
    files, model = {}, {}
    for k in range(60):
        code = "SH.%06d" % (600000 + k) if k % 2 else "SZ.%06d" % (1 + k)
        ext, blocks = (".quo", gen.quo_blocks) if k % 7 == 3 else (".hquo", gen.hquo_blocks)
        dates = [DAY1, DAY2] if day_dirs else [DAY1 - 1, DAY1, DAY2]
        recs = []
        for date in dates:
            n = rng.choice([0, 1, 3, 40, 400]) if k % 5 else 0
            times = sorted(rng.choice(grid[:-1]) + rng.choice([0, 0, 500]) for _ in range(n))
            recs += [(date, t) for t in times]
        if day_dirs:
            for date in dates:
                ts = [t for d, t in recs if d == date]
                files.setdefault(date, {})["%s%s" % (code, ext)] = \
                    b"".join(blocks(code, date, ts)) + (b"\x01" * 5 if k % 9 == 4 else b"")
        else:
            body = b"".join(b for date in dates for b in blocks(code, date, [t for d, t in recs if d == date]))
            files.setdefault(None, {})["%s%s" % (code, ext)] = (b"QXRW\x01\x01" if k % 4 == 1 else b"") + body
        model["%s%s" % (code, ext)] = recs
    for date, named in files.items():
        where = tmp_path / ("%04d" % (date % 10000)) if date else tmp_path
        where.mkdir(exist_ok=True)
        for name, data in named.items():
            (where / name).write_bytes(data)
    fp, p = process(tmp_path)
    fp.exts = [".hquo", ".quo"]
    next(p)
    got, _ = run_days(p, [DAY1, DAY2])

    want = []
    for day in (DAY1, DAY2):
        left = {name: [r for r in recs if not day_dirs or r[0] == day] for name, recs in model.items()}
        if not day_dirs and day == DAY2:
            left = rest
        for t in grid:
            for name in sorted(left):
                due = []
                while left[name]:
                    d, rt = left[name][0]
                    if not day_dirs and d < DAY1:
                        left[name].pop(0)
                        continue
                    if (not day_dirs and d > day) or rt > t:
                        break
                    due.append((d, rt))
                    left[name].pop(0)
                if due:
                    want.append((day, t, name.rsplit(".", 1)[0], due))
        rest = left
    assert [(d, t, e.data["datas"][0]["code"], [(r["date"], r["time"]) for r in e.data["datas"]])
            for d, t, e in got] == want
    assert len(want) > 1000


@pytest.mark.parametrize("cls, ext, decoder, blocks", KINDS, ids=[k[1] for k in KINDS])
def test_every_layout_replays_its_records_at_their_clock(tmp_path, cls, ext, decoder, blocks):
    """Records of a day before the first replayed one are passed over, the others come
    whole, as the decoder gives them, at the first step at or after their time."""
    day = blocks()
    # The day before: a date field of its own, or packed with the time (kinds without a date have none).
    before = {".opt": lambda: gen.minute_blocks(gen.OPT, 10001601, DAY1 - 1),
              ".hquo": lambda: gen.hquo_blocks("SZ.000001", DAY1 - 1, gen.tick_times())}.get(
        ext, lambda: [b.replace(struct.pack("<I", DAY1), struct.pack("<I", DAY1 - 1)) for b in day])()
    older = all(getattr(TickDecoder, decoder)(stream_reader(b)).get("date") == DAY1 - 1 for b in before)
    assert older or ext not in (".opt", ".hquo", ".quo")
    (tmp_path / ("x" + ext)).write_bytes(b"".join((before if older else []) + day))
    expected = []
    for rec in (getattr(TickDecoder, decoder)(stream_reader(b)) for b in day):
        due = [t for t in SECONDS if t >= rec["time"]]
        if due:
            expected.append((due[0], rec))
    fp, p = process(tmp_path, ext=ext)
    next(p)
    got, _ = run_days(p, [DAY1])
    assert [(t, r) for _, t, e in got for r in e.data["datas"]] == expected
    assert len(expected) > 10


def test_a_step_builds_its_tick_events_out_of_the_collectors_sight(tmp_path):
    """The collector runs while a step builds its batch (a low threshold here, many
    codes as users run it) but never scans the events not handed out yet; once
    handed out, the events, their data and record lists are tracked as usual."""
    day = tmp_path / "0102"
    day.mkdir()
    for i in range(40):
        (day / f"{i:03d}.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.%06d" % i, DAY1, [93000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    seen = []

    def watch(phase, info):
        if phase == "start":
            seen.append(sum(isinstance(o, Event) and o.type == ON_TICK for o in gc.get_objects()))

    threshold = gc.get_threshold()
    gc.callbacks.append(watch)
    gc.set_threshold(10)
    try:
        events = p.send([DAY1, 93000000])
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(watch)
    assert len(events) == 40 and len(seen) > 3
    assert seen == [0] * len(seen)
    for e in events:
        assert gc.is_tracked(e) and gc.is_tracked(e.data) and gc.is_tracked(e.data["datas"])
    p.close()


def test_day_change_and_run_end(tmp_path):
    for d in ("0102", "0103"):
        (tmp_path / d).mkdir()
        (tmp_path / d / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, [100000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    assert p.send([DAY1, 95959000]) is None
    assert len(p.send([DAY1, 100000000])) == 1
    assert p.send([DAY1, 100001000]) is None and fp.testEndTime == 100001000
    assert p.send([DAY1, 150159000]) is None
    assert len(p.send([DAY2, 100000000])) == 1  # a smaller time opens the next directory
    assert fp.testEndTime == 0
    assert p.send([DAY2, 100001000]) is None
    # Past its last directory the process answers nothing: it never ends the run.
    assert [p.send([day, 91500000]) for day in (DAY2 + 1, DAY2 + 4, DAY2 + 5)] == [None] * 3


def test_a_directory_exhausted_at_the_first_step_still_sees_the_next_day(tmp_path):
    (tmp_path / "0102").mkdir()  # no matching file: exhausted at the day's first step
    (tmp_path / "0103").mkdir()
    (tmp_path / "0103" / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY2, [91500000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, finished = run_days(p, [DAY1, DAY2])
    assert [(d, t) for d, t, _ in got] == [(DAY2, 91500000)] and not finished


def test_a_record_after_the_last_step_stays_in_its_day(tmp_path):
    for d, times in (("0102", [93000000, 160000000]), ("0103", [93000000])):
        (tmp_path / d).mkdir()
        (tmp_path / d / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, times)))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, finished = run_days(p, [DAY1])
    assert [(d, t) for d, t, _ in got] == [(DAY1, 93000000)] and not finished
    assert list(fp.tobj) == [str(tmp_path / "0102" / "a.hquo")]
    got, finished = run_days(p, [DAY2])
    assert [(d, t) for d, t, _ in got] == [(DAY2, 93000000)] and not finished
    assert fp.tobj == {}


@pytest.mark.parametrize("name, error", [
    ("mistyped", FileNotFoundError), ("", FileNotFoundError), ("file.hquo", NotADirectoryError),
])
def test_a_path_that_is_no_directory_fails_at_the_start(tmp_path, name, error):
    (tmp_path / "file.hquo").write_bytes(b"")
    path = str(tmp_path / name) if name else ""
    fp, p = process(path, market=MARKET.future, period=PERIOD.m1)
    with pytest.raises(error) as raised:
        next(p)
    assert str(raised.value).startswith("[Errno %d] future: data_load path " % raised.value.errno)
    assert raised.value.filename == str(path)


@pytest.mark.parametrize("dirs, day, opened", [
    (["2019/0102", "2018/0102", "0102"], 20190102, ["0102", "2019/0102"]),
    (["2019/0102", "2018/0102", "0102"], 20180102, ["0102", "2018/0102"]),
    (["x/2019-01-03", "x/20190103", "x/2018-0103", "x/20190104"], 20190103, ["x/2019-01-03", "x/20190103"]),
    (["a2019/0103", "2019/0103"], 20180103, ["a2019/0103"]),
])
def test_the_day_of_a_day_directory(tmp_path, capsys, dirs, day, opened):
    for d in dirs:
        (tmp_path / d).mkdir(parents=True)
        (tmp_path / d / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", day, [93000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, _ = run_days(p, [day])
    assert [(t, len(e.data["datas"])) for _, t, e in got] == [(93000000, 1)] * len(opened)
    assert capsys.readouterr().out.splitlines() == [
        "('begin date ', '%s/%s')" % (tmp_path, d) for d in opened]


def test_without_day_directories_dates_are_compared(tmp_path):
    (tmp_path / "a.hquo").write_bytes(b"".join(
        gen.hquo_blocks("SH.600000", DAY1 - 1, [93000000, 94000000]) +
        gen.hquo_blocks("SH.600000", DAY1, [93000000]) + gen.hquo_blocks("SH.600000", DAY2, [92000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, _ = run_days(p, [DAY1, DAY2])
    assert [(d, t, [(r["date"], r["time"]) for r in e.data["datas"]]) for d, t, e in got] == [
        (DAY1, 93000000, [(DAY1, 93000000)]), (DAY2, 92000000, [(DAY2, 92000000)])]


def test_with_day_directories_dates_are_not_looked_at(tmp_path):
    (tmp_path / "0102").mkdir()
    (tmp_path / "0102" / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", 20200101, [93000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, _ = run_days(p, [DAY1])
    assert [(d, t) for d, t, _ in got] == [(DAY1, 93000000)]


def test_damaged_and_empty_files_in_a_day(tmp_path, capsys):
    day = tmp_path / "0102"
    day.mkdir()
    (day / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000, 93001000]))[:60])
    (day / "b.hquo").write_bytes(b"")
    (day / "c.fut").write_bytes(b"")
    (day / "d.csv").write_bytes(b"\n\r\n")
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    got, _ = run_days(p, [DAY1])
    assert [(t, len(e.data["datas"])) for _, t, e in got] == [(93000000, 1)]
    assert "%s: 16 trailing bytes ignored" % (day / "a.hquo") in capsys.readouterr().out
    for ext, dtype in ((".fut", None), (".csv", DT.hq)):
        fp, p = process(tmp_path, market=MARKET.future, period=PERIOD.m1, ext=ext, dtype=dtype)
        next(p)
        assert run_days(p, [DAY1], MINUTES) == ([], False)


def test_thousands_of_files_under_a_low_descriptor_limit(tmp_path):
    day = tmp_path / "0102"
    day.mkdir()
    n = 3000
    for i in range(n):
        (day / ("%05d.hquo" % i)).write_bytes(gen.hquo_blocks("SH.600000", DAY1, [93000000 + 1000 * (i % 100)])[0])
    code = f"""
import resource, sys
sys.path.insert(0, {str(ROOT / 'tests')!r})
resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))
import frame.ReplayHub as R
from common.define import MARKET, PERIOD
fp = R.FileProcess(MARKET.stock, PERIOD.s1, None, {str(tmp_path)!r}, ".hquo", True)
p = fp.process_read(20190102, 0, None)
next(p)
t, n = 91500000, 0
while t < 93200000:
    n += sum(len(e.data["datas"]) for e in p.send([20190102, t]) or [])
    t = fp.add_sec(t, 1)
print(n)
"""
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == str(n)


# Files that change underneath a replay; each case runs in a child interpreter,
# where a SIGBUS or a wait for ever fails the case instead of the suite.
CHILD = f"""
import os, sys
sys.path.insert(0, {str(ROOT / 'tests')!r})
import frame.ReplayHub as R
from common.define import MARKET, PERIOD
"""


def child(code, timeout=60, env=None):
    r = run_python(CHILD + code, timeout=timeout, env=env)
    assert r.returncode == 0, (r.returncode, r.stderr)
    return r.stdout


def shrank(path, size, cut):
    return "%s: the file shrank from %d to %d bytes while it was read; the rest is ignored" % (path, size, cut)


def replay_cut(tmp_path, cut, env=None):
    """An hquo file of 3,000 records replayed a second a step, cut to `cut` bytes
    at 09:31 (None: not cut): the times replayed and the child's output lines."""
    day = tmp_path / "0102"
    day.mkdir()
    times = [93000000 + 1000 * i for i in range(3000)]  # 132,000 bytes, one record a second
    path = day / "a.hquo"
    path.write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, times)))
    out = child(f"""
fp = R.FileProcess(MARKET.stock, PERIOD.s1, None, {str(tmp_path)!r}, ".hquo", None)
p = fp.process_read({DAY1}, 0, None)
next(p)
t, got = 91500000, []
while t < 150200000:
    if t == 93100000 and {cut!r} is not None:
        os.truncate({str(path)!r}, {cut!r})
    got += [r["time"] for e in p.send([{DAY1}, t]) or [] for r in e.data["datas"]]
    t = fp.add_sec(t, 1)
print(got)
""", env=env)
    lines = out.splitlines()
    return path, times, json.loads(lines[-1]), lines


@pytest.mark.parametrize("cut", [50000, 20480, 0])
def test_a_data_file_cut_during_the_replay_ends_at_its_cut(tmp_path, cut):
    path, times, got, lines = replay_cut(tmp_path, cut)
    assert got == times[:len(got)] and len(got) >= 61  # no torn record; those before the cut
    if cut > 8192:  # past what was read before the cut: the records up to the cut, all of them
        assert len(got) == cut // 44
    assert shrank(path, 132000, cut) in lines


def test_a_mapped_file_cut_under_its_reads(tmp_path):
    path = tmp_path / "a.csv"
    path.write_bytes(b"".join(b"line %05d\n" % i for i in range(2000)))  # 11 bytes a line
    out = child(f"""
f = R.MappedFile({str(path)!r})
first = f.readline()
os.truncate({str(path)!r}, 5005)
print(first, f.readline(), len(f.read()), f.size(), len(f))
""")
    assert out.splitlines()[-1] == "b'line 00000\\n' b'line 00001\\n' 4983 5005 5005"


MINUTE_FORMS = {  # reader class, extension, line i (volume 10000 + i)
    "tab": ("FutureMinReader", ".fut", lambda i: b"2019-01-02 %02d:%02d\t1.5\t2.5\t0.5\t1.5\t%d\n" % (
        9 + i // 60 % 6, i % 60, 10000 + i)),
    "comma": ("MinutesTxt2Reader", ".csv", lambda i: b"600000.SH,20190102%02d%02d,1.5,2.5,0.5,1.5,%d\n" % (
        9 + i // 60 % 6, i % 60, 10000 + i)),
}


def read_minutes_cut(tmp_path, form, cut_at, env=None, n=1000, k=5):
    """A text minute file of n lines read bar by bar, cut to cut_at(line length)
    bytes right after bar k is read (None: not cut): the bars' line numbers,
    the child's output lines, the path and the file's size."""
    cls, ext, line = MINUTE_FORMS[form]
    path = tmp_path / ("IF1901" + ext)
    path.write_bytes(b"".join(line(i) for i in range(n)))
    size, width = path.stat().st_size, len(line(0))
    cut = None if cut_at is None else cut_at(width)
    out = child(f"""
r = R.{cls}({str(path)!r}, R.MappedFile({str(path)!r}), {size}, None)
got = []
while True:
    rec = r.read()
    if not rec:
        break
    got.append(int(rec["volume"]) - 10000)
    if len(got) == {k} and {cut!r} is not None:
        os.truncate({str(path)!r}, {cut!r})
    r.step()
    if r.is_end():
        break
print(got)
""", env=env)
    lines = out.splitlines()
    return json.loads(lines[-1]), lines, path, size, cut


@pytest.mark.parametrize("form", MINUTE_FORMS)
@pytest.mark.parametrize("cut_at", [
    lambda w: 100 * w,          # at a line's end, inside the block staged before the cut
    lambda w: 100 * w + 10,     # inside a line there
    lambda w: 101 * w - 2,      # inside that line's last field
    lambda w: 601 * w - 2,      # inside a line's last field past that block
    lambda w: 0,                # to nothing
], ids=["line-end", "mid-line", "last-field", "last-field-later", "empty"])
def test_a_text_file_cut_while_it_is_read_gives_the_lines_staged_and_none_torn(tmp_path, form, cut_at):
    """The whole lines of the 8 KB staged before the cut, then those up to the cut
    past them: no torn line (a volume cut short)."""
    got, lines, path, size, cut = read_minutes_cut(tmp_path, form, cut_at)
    assert got == list(range(max(cut, 8192) // len(MINUTE_FORMS[form][2](0))))
    assert lines[:-1] == [shrank(path, size, cut)]


SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <sys/uio.h>
ssize_t process_vm_readv(pid_t pid, const struct iovec *l, unsigned long nl, const struct iovec *r,
                         unsigned long nr, unsigned long flags) {
    errno = atoi(getenv("VM_READV_ERRNO"));
    return -1;
}
"""


@pytest.fixture(scope="module")
def refusing_shim(tmp_path_factory):
    """A preloaded library whose process_vm_readv fails with $VM_READV_ERRNO."""
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(d / "shim.so"), str(d / "shim.c")], check=True)
    return d / "shim.so"


@pytest.mark.parametrize("error", ["EPERM", "ENOSYS", "EFAULT"])
@pytest.mark.parametrize("cut", [None, 50000, 0])
def test_where_the_kernel_refuses_its_copy_a_replay_still_survives_a_cut(tmp_path, refusing_shim, error, cut):
    """process_vm_readv failing for every call (a seccomp profile, a sandbox):
    the bytes are copied another way that cannot fault, and nothing is said of
    a file that did not shrink."""
    env = dict(os.environ, LD_PRELOAD=str(refusing_shim), VM_READV_ERRNO=str(getattr(errno, error)))
    path, times, got, lines = replay_cut(tmp_path, cut, env)
    if cut is None:
        assert got == times and not any("shrank" in line for line in lines)
    else:
        assert got == times[:len(got)] and len(got) >= (cut // 44 if cut > 8192 else 61)
        assert shrank(path, 132000, cut) in lines


@pytest.mark.parametrize("error", ["EPERM", "EFAULT"])
def test_where_the_kernel_refuses_its_copy_a_text_file_cut_ends_at_its_cut(tmp_path, refusing_shim, error):
    env = dict(os.environ, LD_PRELOAD=str(refusing_shim), VM_READV_ERRNO=str(getattr(errno, error)))
    got, lines, path, size, cut = read_minutes_cut(tmp_path, "tab", lambda w: 601 * w - 2, env)
    assert got == list(range(600)) and lines[:-1] == [shrank(path, size, cut)]
    (tmp_path / "whole").mkdir()
    got, lines, *_ = read_minutes_cut(tmp_path / "whole", "comma", None, env)  # not cut
    assert got == list(range(1000)) and lines == [str(got)]


def changed(path):
    return "%s: the file changed while it was read; the rest is ignored" % path


# Minute files of two codes, four rows a minute (960 rows, 42 to 46 KB): the
# first changed by another process once its first K rows are handed out, the
# second left alone (a text one without its last "\n").
ROWS, K = 960, 5
KEYS = ("code", "time", "open", "high", "low", "close", "volume")


def csv_rows(code, new=False):
    hhmm = [t // 100000 for t in gen.minute_times()]
    if new:  # lines of other lengths
        return [b"%06d.SH,%d%04d,%d.125,%d.625,%d.0625,%d.5,%d\n" % (code, DAY1, hhmm[i // 4], 500 + i, 501 + i,
                                                                      499 + i, 500 + i, 90000 + 7 * i)
                for i in range(ROWS)]
    return [b"%06d.SH,%d%04d,1.5,2.5,0.5,1.5,%d\n" % (code, DAY1, hhmm[i // 4], 10000 + i) for i in range(ROWS)]


def min_rows(code, new=False):
    hhmm = [t // 100000 for t in gen.minute_times()]
    base, volume = (500.0, 90000) if new else (1.5, 10000)
    return [gen.OPT_V15.pack(code, DAY1 * 10000 + hhmm[i // 4], base + i / 8, base + 0.5 + i / 8,
                             base - 0.5 + i / 8, base + 0.25 + i / 8, volume + i) for i in range(ROWS)]


CHANGE_FORMS = {  # rows, extension, the process's (market, period, dtype), reader class
    "text": (csv_rows, ".csv", "MARKET.stock, PERIOD.m1, DATA_TYPE.k_min", R.MinutesTxt2Reader),
    "binary": (min_rows, ".min", "MARKET.option, PERIOD.m1, None", R.OptTickReaderV15),
}
CHANGES = {  # the changed file's new content from its old and new rows, how it is written
    "open-w": (lambda old, new: b"".join(new), 'open(P, "wb").write(NEW)'),
    "open-w-shorter": (lambda old, new: b"".join(new[:800]), 'open(P, "wb").write(NEW)'),
    "in-place": (lambda old, new: b"".join(new)[:len(b"".join(old))], 'open(P, "r+b").write(NEW)'),
    "shrink-staged": (lambda old, new: b"".join(old[:100]) + old[100][:10], "os.truncate(P, len(NEW))"),
    "shrink": (lambda old, new: b"".join(old[:600]) + old[600][:10], "os.truncate(P, len(NEW))"),
}
STAGED = 8192  # the bytes staged at a time


def replay_changed(tmp_path, form, change, env=None):
    """Replays the two files of `form` a minute a step, `change` made by another
    process once the first file's K-th record is handed out: the records of each
    file, the child's other output lines, the first file's path, its old and new
    records, and its old and changed sizes."""
    rows, ext, process, cls = CHANGE_FORMS[form]
    content, write = CHANGES[change]
    day = tmp_path / "0102"
    day.mkdir()
    a, b = day / ("600000" + ext), day / ("600001" + ext)
    old = rows(600000)
    a.write_bytes(b"".join(old))
    b.write_bytes(b"".join(rows(600001)).rstrip(b"\n"))
    (tmp_path / "new").write_bytes(b"".join(rows(600000, new=True)))
    records = {}
    for name, path in (("old", a), ("b", b), ("new", tmp_path / "new")):
        records[name] = [[str(r[k]) if k == "code" else r[k] for k in KEYS] for r in drain(reader_of(cls, path))]
    (tmp_path / "new").write_bytes(content(old, rows(600000, new=True)))
    writer = "import os; P = %r; NEW = open(%r, 'rb').read(); %s" % (str(a), str(tmp_path / "new"), write)
    out = child(f"""
import json, subprocess
from common.define import DATA_TYPE
fp = R.FileProcess({process}, {str(tmp_path)!r}, {ext!r}, None)
p = fp.process_read({DAY1}, 0, None)
next(p)
t, got, changed = 91500000, {{}}, False
while t < 150200000:
    for e in p.send([{DAY1}, t]) or []:
        for r in e.data["datas"]:
            got.setdefault(str(r["code"])[-6:], []).append([str(r[k]) if k == "code" else r[k] for k in {KEYS!r}])
    if not changed and len(got.get("600000", [])) >= {K}:
        subprocess.run([sys.executable, "-c", {writer!r}], check=True)
        changed = True
    t = fp.add_sec(t, 60)
print(json.dumps(got))
""", env=env)
    lines = out.splitlines()
    got = json.loads(lines[-1])
    return got, lines[:-1], a, records, len(b"".join(old)), (tmp_path / "new").stat().st_size


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("form", CHANGE_FORMS)
def test_a_file_changed_by_another_process_during_the_replay(tmp_path, form, change):
    """Every record handed out is a whole one of the file as it was staged, old
    or new, never one made of both nor a torn line; a text file whose bytes
    changed ends with a notice; the other file is replayed whole, its last line
    without "\n" kept, and the run goes on."""
    check_changed(tmp_path, form, change)


@pytest.mark.parametrize("form, change", [("text", "open-w"), ("binary", "in-place"), ("binary", "shrink")])
def test_where_the_kernel_refuses_its_copy_a_changed_file_gives_whole_records(tmp_path, refusing_shim, form,
                                                                               change):
    check_changed(tmp_path, form, change, dict(os.environ, LD_PRELOAD=str(refusing_shim),
                                               VM_READV_ERRNO=str(errno.EPERM)))


def check_changed(tmp_path, form, change, env=None):
    got, lines, path, records, size, new_size = replay_changed(tmp_path, form, change, env)
    assert got["600001"] == records["b"] and len(records["b"]) == ROWS
    a = got["600000"]
    j = next((i for i, (x, y) in enumerate(zip(a, records["old"])) if x != y), len(a))
    assert j >= K and a[j:] == records["new"][j:len(a)]  # whole records: the old ones, then new ones
    notices = [line for line in lines if not line.startswith("('begin date ")]
    if change.startswith("shrink"):  # the records staged before the cut, up to the cut past them
        width = size // ROWS
        assert a == records["old"][:max(new_size, STAGED) // width]
        assert notices[:1] == [shrank(path, size, new_size)] and not any(changed(path) in n for n in notices)
    elif form == "text":  # the lines staged before the change, then the notice
        assert a == records["old"][:len(a)] and len(a) < ROWS
        assert notices[-1] == changed(path)
    elif change == "open-w-shorter":
        assert len(a) == 800 and shrank(path, size, new_size) in notices
    else:
        assert len(a) == ROWS and a != records["old"] and notices == []


def test_a_fifo_named_like_a_data_file_is_passed_over(tmp_path):
    day = tmp_path / "0102"
    day.mkdir()
    (day / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000])))
    os.mkfifo(day / "b.hquo")
    os.mkfifo(day / "c.log")  # not a data file: not named
    out = child(f"""
fp = R.FileProcess(MARKET.stock, PERIOD.s1, None, {str(tmp_path)!r}, ".hquo", None)
p = fp.process_read({DAY1}, 0, None)
next(p)
print(len(p.send([{DAY1}, 93000000])))
try:
    R.MappedFile({str(day / "b.hquo")!r})
except OSError as e:
    print(e)
""", timeout=30)
    assert out.splitlines()[1:] == [
        "%s: not a regular file, skipped" % (day / "b.hquo"), "1",
        "[Errno %d] not a regular file: '%s'" % (errno.ENODEV, day / "b.hquo")]


# Root reads any folder: the child drops the two capabilities that let it.
NO_DAC = """
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
head = (ctypes.c_uint32 * 2)(0x20080522, 0)
caps = (ctypes.c_uint32 * 6)()
assert libc.capget(head, caps) == 0
caps[0] &= ~0b110  # effective: CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
caps[1] &= ~0b110  # permitted
assert libc.capset(head, caps) == 0, ctypes.get_errno()
"""


@pytest.mark.parametrize("locked", ["0103", "0102/sub", "2019"])
def test_an_unreadable_folder_is_named(tmp_path, locked):
    for d in ("0102/sub", "0103", "2019/0104"):
        (tmp_path / d).mkdir(parents=True)
        (tmp_path / d / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000])))
    (tmp_path / locked).chmod(0)
    try:
        out = child(NO_DAC + f"""
fp = R.FileProcess(MARKET.stock, PERIOD.s1, None, {str(tmp_path)!r}, ".hquo", None)
p = fp.process_read({DAY1}, 0, None)
next(p)
try:
    p.send([{DAY1}, 93000000])
except PermissionError as e:
    print(e.filename)
""")
    finally:
        (tmp_path / locked).chmod(0o755)
    assert out.splitlines()[-1] == str(tmp_path / locked)


def test_readers_are_released_when_their_file_runs_out(tmp_path):
    day = tmp_path / "0102"
    day.mkdir()
    (day / "a.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000])))
    (day / "b.hquo").write_bytes(b"".join(gen.hquo_blocks("SH.600000", DAY1, [93000000, 100000000])))
    fp, p = process(tmp_path, ext=".hquo")
    next(p)
    p.send([DAY1, 93000000])
    assert list(fp.tobj) == [str(day / "b.hquo")]
    b = fp.tobj[str(day / "b.hquo")]
    p.send([DAY1, 100000000])
    assert fp.tobj == {} and b.mfile.closed


# --- the replay through ReplayHub -------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.engine = EventEngine()
        self.ticks, self.timers, self.days = [], [], []
        self.engine.register(ON_TICK, self.ticks.append)
        self.engine.register(EVENT_TIMER, self.timers.append)
        self.engine.register(ON_DAY, self.days.append)


def replay(env, begin=DAY1, end=DAY2):
    rec = Recorder()
    hub = R.ReplayHub(env, rec.engine)
    hub.begin_time, hub.end_time = begin, end
    hub.loop()
    return rec


def test_sample_tree_through_the_hub(use_stock_db, tree, capsys):
    env = {
        MARKET.stock: {"data_load": [
            {"path": tree["stock"], "period": PERIOD.s1},
            {"path": tree["stock_min"], "period": PERIOD.m1},
            {"path": tree["csv"], "period": PERIOD.m1, "ext": ".csv", "dtype": DT.k_day},
        ]},
        MARKET.future: {"data_load": [{"path": tree["future"], "period": PERIOD.m1}]},
        MARKET.option: {"data_load": [{"path": tree["option"], "period": PERIOD.m1, "ext": ".opt"}]},
    }
    rec = replay(env)
    assert len(rec.days) == 2 and len(rec.timers) == 2 * 15422
    counts = {}
    for e in rec.ticks:
        key = (e.data["market"], e.data["type"])
        counts[key] = counts.get(key, 0) + len(e.data["datas"])
    n_min = len(gen.minute_times())
    n_csv = sum(1 for i in range(n_min) if i % 50 != 7)
    assert counts[(MARKET.future, DT.hq)] == 2 * len(gen.FUTURES) * n_min
    assert counts[(MARKET.option, DT.hq)] == 2 * len(gen.OPTIONS) * n_min
    assert counts[(MARKET.stock, DT.hq)] == 2 * len(gen.STOCKS) * (n_min + len(gen.tick_times()))
    assert counts[(MARKET.stock, DT.k_day)] == 2 * len(gen.STOCKS) * n_csv
    assert counts[(MARKET.stock, DT.index)] == 2 * len(gen.tick_times())
    # minute bars of 15:00 come at the 15:00 step of their own day
    last = [e for e in rec.ticks if e.data["market"] is MARKET.future][-1]
    assert last.data["datas"][-1]["time"] == 150000000 and last.data["datas"][-1]["date"] == DAY2


def fut_day(path, day, hhmm=1500):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("%d/%02d/%02d-%02d:%02d\t1\t2\t0.5\t1.5\t10\r\n"
                    % (day // 10000, day // 100 % 100, day % 100, hhmm // 100, hhmm % 100))


def hquo_day(path, day):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"".join(gen.hquo_blocks("SH.600000", day, [150000000])))


WEEK = [20190102, 20190103, 20190104, 20190107, 20190108, 20190109, 20190110]


@pytest.mark.parametrize("market, period, ext, write, step", [
    (MARKET.future, PERIOD.d1, ".fut", fut_day, None),
    (MARKET.future, PERIOD.m1, ".fut", fut_day, 145900000),
    (MARKET.stock, PERIOD.s1, ".hquo", hquo_day, 145959000),
])
def test_each_day_directory_is_replayed_on_its_own_day(use_stock_db, tmp_path, market, period, ext, write, step):
    for day in (20190102, 20190103, 20190108):  # none for 0104 and 0107, none after 0108
        write(tmp_path / str(day) / ("IF1903" + ext), day)
    engine, days, got, clock = EventEngine(), [], [], [None]
    engine.register(EVENT_TIMER, lambda e: clock.__setitem__(0, e.data["time"]))
    engine.register(ON_DAY, lambda e: (days.append(e), clock.__setitem__(0, None)))
    engine.register(ON_TICK, lambda e: got.append(
        (WEEK[len(days)], clock[0], [r["date"] for r in e.data["datas"]])))
    hub = R.ReplayHub({market: {"data_load": [{"path": str(tmp_path), "period": period, "ext": ext}]}},
                      engine)
    hub.begin_time, hub.end_time = WEEK[0], WEEK[-1]
    hub.loop()
    assert len(days) == len(WEEK)  # the run covers the whole range
    # each record at the step after `step`, the one its 15:00 is due at, of its own day
    assert got == [(day, step, [day]) for day in (20190102, 20190103, 20190108)]


def test_a_mistyped_path_fails_before_any_event(use_stock_db, tmp_path):
    env = {MARKET.stock: {"data_load": [
        {"dtype": DT.k_day, "period": PERIOD.d1, "codes": ["SH.600000"], "db_table": "tdx_day_data"},
        {"path": str(tmp_path / "mistyped"), "period": PERIOD.m1},
    ]}}
    rec = Recorder()
    hub = R.ReplayHub(env, rec.engine)
    hub.begin_time, hub.end_time = 20180102, 20180110
    with pytest.raises(FileNotFoundError, match="stock: data_load path does not exist") as raised:
        hub.loop()
    assert raised.value.filename == str(tmp_path / "mistyped")
    assert rec.ticks == rec.timers == rec.days == []


# --- Lz4FileProcess -------------------------------------------------------------------------

def bar(day, hhmm, code="600000"):
    return {"date": day, "time": hhmm * 100000, "code": code, "close": 1.5, "volume": 10}


def lz4(tmp_path, days, begin=DAY1, end=20190115, only_mins=(), market=MARKET.stock, dtype=DT.hq):
    store = tmp_path / "store"
    store.mkdir(parents=True)
    for day, records in days.items():
        stock_load.write_day(str(store), day, records)
    proc = R.Lz4FileProcess(market, PERIOD.m1, dtype, str(store), begin, end, list(only_mins))
    p = proc.process_read(begin, end, None)
    assert next(p) is True
    return proc, p


def answers(p, pairs):
    out = []
    for pair in pairs:
        r = p.send(list(pair))
        if r:
            assert len(r) == 1
            out.append((pair, [(x["code"], x["time"]) for x in r[0].data["datas"]]))
    return out


def test_lz4_only_mins(tmp_path):
    day = [bar(DAY1, m) for m in (930, 931, 1130, 1500)]
    proc, p = lz4(tmp_path, {DAY1: day}, only_mins=[930, 1500])
    assert proc.only_mins == [93000000, 150000000]
    assert answers(p, [(DAY1, t) for t in MINUTES]) == [
        ((DAY1, 93000000), [("SH.600000", 93000000)]), ((DAY1, 150000000), [("SH.600000", 150000000)])]


def test_lz4_every_minute_two_codes_in_store_order(tmp_path):
    day = [bar(DAY1, 931, "600000"), bar(DAY1, 931, "000001"), bar(DAY1, 1301, "SZ.000002"),
           dict(bar(DAY1, 931), time=93130000)]  # between steps: never delivered
    day.sort(key=lambda r: r["time"])
    proc, p = lz4(tmp_path, {DAY1: day}, market=MARKET.future, dtype=DT.k_day)
    got = []
    for t in MINUTES:
        r = p.send([DAY1, t])
        if r:
            assert (r[0].data["market"], r[0].data["type"]) == (MARKET.future, DT.k_day)
            got.append((t, [x["code"] for x in r[0].data["datas"]]))
    assert got == [(93100000, ["SH.600000", "SZ.000001"]), (130100000, ["SZ.000002"])]
    assert proc.infos[0]["code"] == "SH.600000"  # the prefixed code is written back


def test_lz4_days_before_and_after_the_clock(tmp_path):
    proc, p = lz4(tmp_path, {20190104: [bar(20190104, 931)]})
    assert answers(p, [(DAY1, 93100000), (DAY2, 93100000), (20190104, 93100000)]) == [
        ((20190104, 93100000), [("SH.600000", 93100000)])]
    proc, p = lz4(tmp_path / "b", {DAY2: [bar(DAY2, 931)], 20190104: [bar(20190104, 931)]})
    assert p.send([DAY1, 93100000]) is None and proc.lastDate == DAY2 and not proc.bFetchAll
    assert len(p.send([20190104, 93100000])) == 1 and proc.lastDate == 20190104


def test_lz4_store_runs_out_and_never_finishes(tmp_path):
    proc, p = lz4(tmp_path, {20190110: [bar(20190110, 931)]})
    assert len(p.send([20190110, 93100000])) == 1
    for day in (20190111, 20190114, 20190115):
        assert p.send([day, 93100000]) is None
    assert proc.bFetchAll
    empty, p = lz4(tmp_path / "none", {})
    assert [p.send([DAY1, t]) for t in MINUTES[:5]] == [None] * 5 and empty.bFetchAll


@pytest.mark.parametrize("records, what", [
    ({"date": DAY1}, "not a list of minute records but a JSON dict"),
    ([1, 2], "record 0 is a JSON int, not a mapping"),
    ([bar(DAY1, 931), [DAY1, 93100000, "600000"]], "record 1 is a JSON list, not a mapping"),
    ([{"date": DAY1, "code": "600000"}], "record 0 has no 'time'"),
    ([dict(bar(DAY1, 931), date="20190102")], "record 0 has 'date' '20190102', not an integer"),
    ([dict(bar(DAY1, 931), time=9.31)], "record 0 has 'time' 9.31, not an integer"),
])
def test_lz4_store_file_of_the_wrong_shape_is_named(tmp_path, records, what):
    store = tmp_path / "store"
    store.mkdir()
    body = zlib.compress(json.dumps(records).encode("utf-8"))
    (store / ("%d.slz" % DAY1)).write_bytes(stock_load.MAGIC + bytes([stock_load.VERSION]) + body)
    proc = R.Lz4FileProcess(MARKET.stock, PERIOD.m1, DT.hq, str(store), DAY1, DAY2, [])
    p = proc.process_read(DAY1, DAY2, None)
    next(p)
    with pytest.raises(ValueError) as raised:
        p.send([DAY1, 93100000])
    assert str(raised.value) == "%s: %s" % (store / ("%d.slz" % DAY1), what)


@pytest.mark.parametrize("name, error", [
    ("missing", FileNotFoundError), ("", FileNotFoundError), ("file", NotADirectoryError),
])
def test_an_lz4_path_that_is_no_directory_fails_at_the_start(tmp_path, name, error):
    (tmp_path / "file").write_bytes(b"")
    path = str(tmp_path / name) if name else ""
    proc = R.Lz4FileProcess(MARKET.future, PERIOD.m1, DT.hq, path, DAY1, DAY2, [])
    p = proc.process_read(DAY1, DAY2, None)
    with pytest.raises(error) as raised:
        next(p)
    assert str(raised.value).startswith("[Errno %d] future: data_load lz4_path " % raised.value.errno)
    assert raised.value.filename == path


def test_lz4_loader_that_gives_no_day_then_ends(tmp_path, monkeypatch):
    class Loader:
        calls = []

        def SetPath(self, path):
            self.calls.append(("SetPath", path))

        def BeginLoad(self, b, e):
            self.calls.append(("BeginLoad", b, e))
            self.left = [False, []]

        def IsOver(self):
            return not self.left

        def GetDay(self, infos):
            got = self.left.pop(0)
            infos[:] = got or []
            return got is not False

    class Module:
        StockLoad = Loader

    monkeypatch.setattr(R, "sl", Module)
    proc = R.Lz4FileProcess(MARKET.stock, PERIOD.m1, DT.hq, "/store", 20190101, 20190131, [])
    assert Loader.calls == [("SetPath", "/store"), ("BeginLoad", 20190101, 20190131)]
    proc.prepare_data(DAY1, 0)
    assert proc.bFetchAll and proc.lastDate == 0


def test_lz4_entry_through_the_hub(use_stock_db, tree):
    env = {MARKET.stock: {"data_load": [{"lz4_path": tree["lz4"], "period": PERIOD.m1, "dtype": DT.hq}]}}
    rec = replay(env)
    assert sum(len(e.data["datas"]) for e in rec.ticks) == 2 * len(gen.STOCKS) * len(gen.minute_times())
    assert rec.ticks[0].data["datas"][0]["code"] == gen.STOCKS[0]


# --- FutureHQSFileProcess ------------------------------------------------------------------------

@pytest.fixture
def sim_dir(tmp_path, capsys):
    sim = str(tmp_path / "sim")
    gen.write_sim_dir(sim)
    gen.dump_sim_caches(sim)
    capsys.readouterr()
    return sim


def sim_process(sim_dir, only_mins=(), dtype=DT.hq):
    proc = R.FutureHQSFileProcess(MARKET.future, PERIOD.m1, dtype, sim_dir, DAY1, DAY2, list(only_mins))
    p = proc.process_read(DAY1, DAY2, None)
    assert next(p) is True
    return proc, p


def test_sim_heartbeat_every_step(sim_dir):
    proc, p = sim_process(sim_dir, dtype=None)
    assert PaperQuoteServer.inst is proc.sim and (proc.sim.begin, proc.sim.end) == (DAY1, DAY2)
    for t in MINUTES:
        r = p.send([DAY1, t])
        assert len(r) == 1 and r[0].type == ON_TICK
        assert r[0].data == {"market": MARKET.future, "type": None, "datas": [
            {"code": "SIM", "time": t, "date": DAY1, "close": 0.0, "open": 0.0, "high": 0.0,
             "low": 0.0, "volume": 0, "period": 0.0}]}
        assert list(r[0].data["datas"][0]) == ["code", "time", "date", "close", "open", "high",
                                                "low", "volume", "period"]
        assert (proc.sim.GetNowDate(), proc.sim.GetNowTime()) == (190102, t // 100000)


def test_sim_only_mins_on_a_second_clock_still_moves_the_server(sim_dir):
    proc, p = sim_process(sim_dir, only_mins=[930, 1500])
    beats = []
    for t in SECONDS:
        if p.send([DAY1, t]):
            beats.append(t)
        if t == 93030000:
            assert (proc.sim.GetNowDate(), proc.sim.GetNowTime()) == (190102, 930)
    assert beats == [93000000, 150000000]
    p.send([20210105, 145900000])
    assert (proc.sim.GetNowDate(), proc.sim.GetNowTime()) == (210105, 1459)


def test_two_sim_processes_each_drive_their_own_server(sim_dir):
    first, p1 = sim_process(sim_dir)
    second, p2 = sim_process(sim_dir)
    assert PaperQuoteServer.inst is second.sim and first.sim is not second.sim
    p1.send([DAY1, 100000000])
    p2.send([DAY2, 110000000])
    assert first.sim.GetNowTime() == 1000 and second.sim.GetNowTime() == 1100


def test_handlers_query_the_server_at_the_step_clock(use_stock_db, sim_dir):
    env = {MARKET.future: {"data_load": [{"sim_path": sim_dir, "period": PERIOD.m1, "dtype": DT.hq,
                                          "only_mins": [931, 1500]}]}}
    rec = Recorder()
    seen = []

    def on_tick(e):
        sim = PaperQuoteServer.inst
        bars = sim.GetDayHQ("rb1905", 5)
        seen.append((e.data["datas"][0]["date"], sim.GetNowTime(), [b["time"] for b in bars]))

    rec.engine.register(ON_TICK, on_tick)
    hub = R.ReplayHub(env, rec.engine)
    hub.begin_time, hub.end_time = DAY1, DAY2
    hub.loop()
    assert [s[:2] for s in seen] == [(DAY1, 931), (DAY1, 1500), (DAY2, 931), (DAY2, 1500)]
    assert seen[0][2][-1] <= 190102 and seen[-1][2][-1] <= 190103

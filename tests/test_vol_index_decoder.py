"""The volatility index file reader: both layouts, their skip rules and line errors."""
import time

import pytest

import VolIndexDecoder as V
from conftest import run_python

R = V.stIVIX


@pytest.fixture
def write(tmp_path):
    """write(bytes or text) -> path of a new file holding it."""
    count = [0]

    def make(content):
        count[0] += 1
        path = tmp_path / ("vix%d.csv" % count[0])
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return str(path)

    return make


def ymd(path):
    return V.IVIXParser(path).mapVIX


def local_key(stamp_ms):
    t = time.localtime(stamp_ms // 1000)
    return t.tm_year * 10000 + t.tm_mon * 100 + t.tm_mday


def test_record_and_docs():
    assert R(date=20180102, vix=20.5) == R(date=20180102, vix=20.5) != R(date=20180102, vix=20.6)
    assert V.__doc__ == "IVIX数据文件解析类" and R.__doc__ == "数据结构"
    p = V.IVIXParser()
    assert p.mapVIX == {} and p.Get(20180102) is None


@pytest.mark.parametrize("content, expected", [
    ("2018/01/02,20.5\r\n2018/1/3,21\n", {20180102: 20.5, 20180103: 21.0}),
    ("date,vix\n2018/01/02,1.5,x,y\n", {20180102: 1.5}),              # header, extra fields
    ("20180102,1\n2018-01-02,2\n2018/01/02/1,3\nnocomma\n", {}),       # not three "/" parts
    ("2018/13/45, 7e-1 \n", {20181345: 0.7}),                          # unchecked date, blanks
    ("2018/1/2,,5\n", {}),                                             # empty value, a third field
    ("2018/1/2,", {}),                                                 # last line, no line end
    ("2018/1/2,1\n2018/01/02,2\n", {20180102: 2.0}),                   # the later line wins
    ("", {}),
    ("日期/月/日,值\n2018/1/2,3\n".encode("gbk"), {20180102: 3.0}),     # 5 characters: skipped
    ("2018/1/2,4,备注\n".encode("gbk"), {20180102: 4.0}),
    ("2018/1/2,5,备注\n", {20180102: 5.0}),
])
def test_year_month_day_lines(write, content, expected):
    assert ymd(write(content)) == {k: R(date=k, vix=v) for k, v in expected.items()}


@pytest.mark.parametrize("content, error, kept", [
    ("2018/1/2,1\n2018/1/3,\n2018/1/4,2\n", ValueError, [20180102]),   # value is only the line end
    ("\ufeff2018/1/2,1\n", ValueError, []),                              # byte-order mark
    ("2018/1/2,1\n2018/x/3,1\n2018/1/4,2\n", ValueError, [20180102]),
    ("2018/1/2,abc\n", ValueError, []),
    ("2018/1/2,nan\n", ValueError, []),
    (b"2018/1/2,1\n\xff\xfe\xff/1/1,1\n2018/1/4,2\n", ValueError, [20180102]),  # neither encoding
    ("99999999999999999999/1/1,1\n", OverflowError, []),
])
def test_year_month_day_errors_keep_earlier_records(write, content, error, kept):
    parser = V.IVIXParser()
    with pytest.raises(error, match="^line "):
        parser.SetFile_new(write(content))
    assert list(parser.mapVIX) == kept


@pytest.mark.parametrize("lines, expected", [
    (["1514764800000,20.5"], {1514764800000: 20.5}),
    (["9,1", "0,1", "-5000,1", "nocomma"], {}),
    (["1514764800000,1\r", "1514764800999,2"], {1514764800999: 2.0}),   # one date, later wins
    (["1514764800000,3,x"], {1514764800000: 3.0}),
])
def test_millisecond_lines(write, lines, expected):
    parser = V.IVIXParser()
    parser.SetFile(write("\n".join(lines) + "\n"))
    want = {}
    for stamp, value in expected.items():
        want[local_key(stamp)] = R(date=local_key(stamp), vix=value)
    assert parser.mapVIX == want


@pytest.mark.parametrize("content, error", [
    ("time,vix\n", ValueError),
    ("2018/1/2,1\n", ValueError),                  # a year/month/day file
    ("1514764800000,x\n", ValueError),
    ("99999999999999999999,1\n", OverflowError),
])
def test_millisecond_errors(write, content, error):
    parser = V.IVIXParser()
    with pytest.raises(error):
        parser.SetFile(write(content))
    assert parser.mapVIX == {}


def test_millisecond_file_read_as_year_month_day_gives_nothing(write):
    assert ymd(write("1514764800000,20.5\n")) == {}


def test_dates_follow_the_local_time_zone(tmp_path):
    path = tmp_path / "ms.csv"
    path.write_text("1514764800000,1\n")  # 2018-01-01 00:00 UTC
    code = "import VolIndexDecoder as V; p = V.IVIXParser(); p.SetFile(%r); print(list(p.mapVIX))" % str(path)
    import os
    for tz, key in [("Asia/Shanghai", 20180101), ("America/New_York", 20171231)]:
        r = run_python(code, env=dict(os.environ, TZ=tz))
        assert r.stdout == "[%d]\n" % key, r.stderr


def test_reads_merge_and_replace(write):
    parser = V.IVIXParser(write("2018/1/2,1\n2018/1/3,2\n"))
    parser.SetFile_new(write("2018/1/3,5\n"))
    assert parser.Get(20180103) == R(date=20180103, vix=5.0) and parser.Get(20180102).vix == 1.0
    assert parser.Get(20180104) is None


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        V.IVIXParser(str(tmp_path / "none.csv"))
    parser = V.IVIXParser()
    with pytest.raises(FileNotFoundError):
        parser.SetFile(str(tmp_path / "none.csv"))


@pytest.mark.parametrize("raw, text", [
    (b"2018/1/2,1\r\n", "2018/1/2,1\r\n"),
    ("\ufeff日期".encode("utf-8"), "\ufeff日期"),
    ("日期".encode("gbk"), "日期"),
    (b"\xff\xfe\xff", None),
])
def test_convert_line(raw, text):
    assert V.IVIXParser()._ConvertByteToString(raw) == text

"""PaperQuoteServer: state, calendar, bar queries, text loaders, caches, minute clock."""
import ctypes
import os
import pickle
from pathlib import Path

import pytest

from frame.RedUD import PaperQuoteServer as pqs_module
from frame.RedUD.PaperQuoteServer import PaperQuoteServer

DIRS = ("hqs_days", "main_contract_days", "main_contract_mins",
        "pickle/hqs_days", "pickle/main_contract_days", "pickle/main_contract_mins")


@pytest.fixture
def base_dir(tmp_path, monkeypatch):
    """A scratch base directory without conf/paper_quote.conf: both links stay unconnected."""
    import corekit
    (tmp_path / "conf").mkdir()
    monkeypatch.setattr(corekit, "get_path_dirname", lambda: str(tmp_path))
    return tmp_path


@pytest.fixture
def data_dir(tmp_path):
    root = tmp_path / "sim"
    for d in DIRS:
        (root / d).mkdir(parents=True)
    return root


@pytest.fixture
def server(base_dir, data_dir, capsys):
    s = PaperQuoteServer(str(data_dir))
    capsys.readouterr()
    return s


def entry(times, start_volume=100):
    records = [{"time": t, "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5,
                "volume": start_volume + i} for i, t in enumerate(times)]
    return [records, [r["time"] for r in records], 0]


def lines_of(capsys):
    return capsys.readouterr().out.splitlines()


# --- state, clock, callbacks --------------------------------------------------------

def test_fresh_server_state(server, data_dir):
    assert PaperQuoteServer.inst is None
    assert list(vars(server)) == [
        "db", "db2", "data_dir", "day_begin_cbs", "day_end_cbs", "min_cbs", "day_min_cbs",
        "begin", "end", "day_hqs", "day_main_contract_hqs", "min_main_contract_hqs", "days",
        "custome_code_table", "now_yymmdd", "now_hhmm", "start", "bLoadDayHQ",
        "bLoadMainContractDayHQ"]
    assert server.data_dir == str(data_dir)
    assert (server.begin, server.end) == (20150101, 20211231)
    assert server.day_hqs == server.day_main_contract_hqs == server.min_main_contract_hqs == {}
    assert server.day_begin_cbs == server.day_end_cbs == server.min_cbs == [] and server.day_min_cbs == {}
    assert server.start is False and server.bLoadDayHQ is False and server.bLoadMainContractDayHQ is False
    assert (server.GetNowDate(), server.GetNowTime()) == (0, 0)
    server.SetDateTime(211118, 1500)
    assert (server.GetNowDate(), server.GetNowTime()) == (211118, 1500)


def test_product_table(server):
    table = server.custome_code_table
    assert len(table) == 74
    assert [table[k] for k in ("wr", "ss", "ER", "PF", "bb", "pg", "IF", "TS", "sc", "bc")] == [
        "hq_shfe_k1", "hq_shfe_k1", "hq_czce_k1", "hq_czce_k1", "hq_dce_k1", "hq_dce_k1",
        "hq_cffex_k1", "hq_cffex_k1", "hq_ine_k1", "hq_ine_k1"]
    assert "RB" not in table and list(table)[:3] == ["wr", "au", "ag"]


def test_day_minute_callback_registration(server):
    def cb(d, t):
        pass
    server.AddDayMinCallback([930, 930], cb)
    assert server.day_min_cbs == {930: [cb, cb]}
    server.AddDayMinCallback((1500, 930), cb)
    assert server.day_min_cbs == {930: [cb, cb, cb], 1500: [cb]}
    with pytest.raises(TypeError):
        server.AddDayMinCallback(930, cb)
    assert list(server.day_min_cbs) == [930, 1500]


@pytest.mark.parametrize("conf, missing", [
    (None, "missing conf/paper_quote.conf"),
    ("db_user = 'root'\ndb_passwd = 'pw-never-shown'\n", "missing setting db_host"),
    ("db_host = '127.0.0.1'\ndb_passwd = 'pw-never-shown'\n", "missing setting db_user"),
])
def test_missing_settings_leave_links_unconnected(base_dir, data_dir, capsys, conf, missing):
    if conf is not None:
        (base_dir / "conf" / "paper_quote.conf").write_text(conf, encoding="utf-8")
    s = PaperQuoteServer(str(data_dir))
    out = lines_of(capsys)
    assert len(out) == 2 and all(ln.startswith("Error: cant connect db names stock_realtime from host ")
                                 for ln in out)
    assert missing in out[0] and "pw-never-shown" not in "".join(out)
    assert s.db.conn is None and s.db2.conn is None
    assert not s.db.IsConnect() and s.db2.port == 3308 and s.db.port == 3306


# --- calendar and last trading day ------------------------------------------------------

YEAR_COUNTS = {2010: 242, 2011: 244, 2012: 243, 2013: 238, 2014: 245, 2015: 244, 2016: 244,
               2017: 244, 2018: 243, 2019: 244, 2020: 243, 2021: 212}


def test_calendar(server, base_dir, data_dir, capsys):
    import datetime
    days = server.days
    assert isinstance(days, tuple) and len(days) == 2886 == sum(YEAR_COUNTS.values())
    assert days[0] == 20100104 and days[-1] == 20211118
    assert all(a < b for a, b in zip(days, days[1:]))
    assert all(datetime.date(d // 10000, d // 100 % 100, d % 100).weekday() < 5 for d in days)
    for year, count in YEAR_COUNTS.items():
        assert sum(1 for d in days if d // 10000 == year) == count
    closed = [20200124, 20200127, 20200131, 20181231, 20131007, 20100215, 20211001, 20140131]
    assert not set(closed) & set(days)
    assert days[days.index(20200123) + 1] == 20200203
    assert PaperQuoteServer(str(data_dir)).days is days  # one shared calendar


@pytest.mark.parametrize("code, day", [
    ("rb2110", 20210927), ("rb2111", 20211025), ("i2001", 20191225), ("rb2002", 20200203),
    ("rb2112", 0), ("rb2113", 0), ("rb2100", 20210104), ("rb1001", 20100104),
    ("rb0905", 20100104), ("SR205", 20100104), ("x1y2z3", 20100104), ("SR122", 0), ("SR101", 0),
    ("m2109-C-3500", 0), ("rb21101234567890123456789", 0)])
def test_last_trade_day(server, code, day):
    assert server.GetLastTradeDay(code) == day
    assert server.GetLastTradeDay(code=code) == day


def test_last_trade_day_without_digits(server):
    with pytest.raises(ValueError, match="'rb'"):
        server.GetLastTradeDay("rb")


# --- store queries -------------------------------------------------------------------------

QUERIES = [("GetDayHQ", "day_hqs"), ("GetMainContractDayHQ", "day_main_contract_hqs"),
           ("GetMainContractMinHQ", "min_main_contract_hqs")]


def query(server, name, key, num, now):
    if name == "GetMainContractMinHQ":
        server.SetDateTime(now // 10000, now % 10000)
    else:
        server.SetDateTime(now, 0)
    return getattr(server, name)(key, num)


def times_of(bars):
    return [b["time"] for b in bars]


@pytest.mark.parametrize("name, store", QUERIES)
@pytest.mark.parametrize("now, num, expected, last", [
    (19, 3, [17, 18, 19], 0),          # exact stamp: the last index stays
    (19, 50, list(range(10, 20)), 0),  # fewer bars than asked: all of them
    (15, 0, [], 0),
    (15, -2, [], 0),
    (9, 3, [], 0),                     # before the first bar
    (40, 2, [18, 19], 9),              # after the last bar
])
def test_store_queries(server, name, store, now, num, expected, last):
    scale = 10000 if name == "GetMainContractMinHQ" else 1
    e = entry([t * scale for t in range(10, 20)])
    getattr(server, store)["rb"] = e
    bars = query(server, name, "rb", num, now * scale)
    assert times_of(bars) == [t * scale for t in expected]
    assert all(b is e[0][b["time"] // scale - 10] for b in bars)  # the store's own records
    assert e[2] == last


def test_between_bars_and_clock_set_back(server):
    server.day_hqs["rb2105"] = e = entry([2, 4, 6, 8, 10])
    assert times_of(query(server, "GetDayHQ", "rb2105", 2, 7)) == [4, 6] and e[2] == 2
    assert times_of(query(server, "GetDayHQ", "rb2105", 9, 11)) == [2, 4, 6, 8, 10] and e[2] == 4
    # set back: never a bar after now, the last index never moves back
    assert times_of(query(server, "GetDayHQ", "rb2105", 9, 5)) == [2, 4] and e[2] == 4
    assert times_of(query(server, "GetDayHQ", "rb2105", 9, 6)) == [2, 4, 6] and e[2] == 4
    assert query(server, "GetDayHQ", "rb2105", 9, 1) == [] and e[2] == 4
    assert times_of(query(server, "GetDayHQ", "rb2105", 1, 9)) == [8] and e[2] == 4


def test_repeated_stamp_ends_at_first(server):
    server.day_hqs["rb2105"] = e = entry([1, 2, 2, 3])
    assert [b["volume"] for b in query(server, "GetDayHQ", "rb2105", 5, 2)] == [100, 101]
    assert e[2] == 0


def test_empty_stores_and_unknown_keys(server, capsys):
    server.SetDateTime(200102, 930)
    assert server.GetDayHQ("rb2105", 3) == [] and server.GetMainContractDayHQ("rb", 3) == []
    assert server.GetMainContract(200102, "rb2105") is None
    server.day_hqs["rb2105"] = [[], [], 0]
    assert server.GetDayHQ("rb2105", 3) == []


def test_minute_store_loads_its_cache_once(server, data_dir, capsys):
    (data_dir / "main_contract_days" / "rb.log").write_text("x,200715,1,2,0.5,1.5,7\n")
    (data_dir / "main_contract_mins" / "rbL0.txt").write_text("2020/07/15-09:31\t1\t2\t0.5\t1.5\t10\n")
    server.PickleDayHQDump()
    written = server.min_main_contract_hqs.pop("rb")
    capsys.readouterr()
    server.SetDateTime(200715, 931)
    assert server.GetMainContractMinHQ("rb", 5) == written[0]
    assert lines_of(capsys) == ["begin load main contract min rb"]
    assert len(server.GetMainContractMinHQ("rb", 5)) == 1 and lines_of(capsys) == []
    for _ in range(2):  # no cache file: printed at every call
        assert server.GetMainContractMinHQ("ag", 5) == []
        assert lines_of(capsys) == ["begin load main contract min ag"]
    assert "ag" not in server.min_main_contract_hqs


# --- main contract ---------------------------------------------------------------------

def test_main_contract(server):
    def bars(*pairs):
        recs = [{"time": t, "open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0, "volume": v}
                for t, v in pairs]
        return [recs, [r["time"] for r in recs], 0]
    server.day_hqs.update({
        "rb2101": bars((200102, 0), (200103, 50)),
        "rb2105": bars((200102, 0), (200103, 80)),
        "rb2110": bars((200103, 80), (200106, 5)),
        "RB2105": bars((200103, 999)),
        "ag2106": bars((200103, 1000)),
    })
    assert server.GetMainContract(200103, "rb2201") == "rb2105"   # tie: first inserted wins
    assert server.GetMainContract(200103, "rb") == "rb2105"       # product letters alone
    assert server.GetMainContract(200102, "rb2110") == "rb2101"   # volume 0 still counts
    assert server.GetMainContract(200106, "rb") == "rb2110"
    assert server.GetMainContract(20200103, "rb") is None         # eight-digit day
    assert server.GetMainContract(200103, "Rb2105") is None       # case-sensitive
    assert server.GetMainContract(200103, "RB") == "RB2105"
    with pytest.raises(TypeError):
        server.GetMainContract(200103, 2105)


# --- product code checks ------------------------------------------------------------------

@pytest.mark.parametrize("tp", ["../rb", "a/b", "a\\b", "a\0b", ".", ".."])
def test_product_codes_that_leave_the_directory(server, data_dir, capsys, tp):
    (data_dir / "secretL0.txt").write_text("2020/07/15-09:31\t1\t2\t0.5\t1.5\t10\n")
    calls = [lambda: server.GetMainContractMinHQ(tp, 3),
             lambda: server._PreloadMainContractMinHQ(str(data_dir / "main_contract_mins") + "/", tp),
             lambda: server._PreloadMainContractMinHQFromPickleFile(str(data_dir) + "/", tp)]
    for call in calls:
        with pytest.raises(ValueError, match="invalid product code"):
            call()
    assert capsys.readouterr().out == "" and server.min_main_contract_hqs == {}


# --- text loaders ------------------------------------------------------------------------

def test_day_bar_lines(server, data_dir):
    text = "\n".join([
        "rb2105,200102,3500,3550.5,3490,3520,12345",
        "head,date,open,high,low,close,volume",
        "a,200103,1,2,3,4",                # six fields
        "a,200103,1,2,3,4,5,6",            # eight fields
        "",
        "no commas here",
        "a,,1,2,3,4,5",                    # empty date
        "a,2001x3,1,2,3,4,5",
        "a,-200103,1,2,3,4,5",
        "x, 200106,1,2,3,4,5",             # a space is no digit
        ",200106, +1.5 ,2e1,-3,4,-7 ",
    ]) + "\r\n"
    (data_dir / "hqs_days" / "rb2105.log").write_text(text, encoding="utf-8")
    server._PreloadDayHQ(str(data_dir / "hqs_days") + "/")
    records, times, last = server.day_hqs["rb2105"]
    assert records == [
        {"time": 200102, "open": 3500.0, "high": 3550.5, "low": 3490.0, "close": 3520.0, "volume": 12345},
        {"time": 200106, "open": 1.5, "high": 20.0, "low": -3.0, "close": 4.0, "volume": -7}]
    assert [list(r) for r in records] == [["time", "open", "high", "low", "close", "volume"]] * 2
    assert all(type(r["open"]) is float and type(r["volume"]) is int for r in records)
    assert times == [200102, 200106] and last == 0


def test_day_file_names_and_order(server, data_dir):
    days = data_dir / "hqs_days"
    for name in ("rb2110.log", "ag2106.log", "RB2105.log", ".log", "x.LOG", "y.log.bak", "zz.log~"):
        (days / name).write_text("a,200102,1,2,3,4,5\n")
    (days / "dir.log").mkdir()
    server._PreloadDayHQ(str(days) + "/")
    assert list(server.day_hqs) == ["", "RB2105", "ag2106", "rb2110"]


def test_day_loader_runs_once_and_appends(server, data_dir):
    days = data_dir / "hqs_days"
    (days / "rb2105.log").write_text("a,200102,1,2,3,4,5\na,200103,1,2,3,x,5\na,200106,1,2,3,4,5\n")
    server.day_hqs["rb2105"] = entry([191231])
    with pytest.raises(ValueError, match=r"invalid close \[x\] in line 2 of .*rb2105\.log"):
        server._PreloadDayHQ(str(days) + "/")
    assert server.bLoadDayHQ is True and server.day_hqs["rb2105"][1] == [191231, 200102]
    server._PreloadDayHQ(str(days) + "/")  # the flag stays set: nothing read
    assert server.day_hqs["rb2105"][1] == [191231, 200102]


def test_missing_directory(server, data_dir):
    missing = str(data_dir / "nowhere") + "/"
    with pytest.raises(FileNotFoundError) as info:
        server._PreloadMainContractDayHQ(missing)
    assert "nowhere" in str(info.value)
    with pytest.raises(FileNotFoundError):
        server._PreloadDayHQFromPickleFile(missing)


@pytest.mark.parametrize("line, time, volume", [
    ("2020/07/15-09:31\t1\t2\t0.5\t1.5\t12.9", 2007150931, 12),
    ("2020/07/15-09:31\t1\t2\t0.5\t1.5\t-3.5", 2007150931, -3),
    ("2023/12/31-23:00:59\t1\t2\t0.5\t1.5\t7\r", 2312312300, 7),  # beyond 31 bits
    ("1999/1/2/7-9:05:x-3\t1\t2\t0.5\t1.5\t1e3", 9901020905, 1000),
    ("date\topen\thigh\tlow\tclose\tvol", None, None),
    ("2020/07/15-09:31\t\t2\t0.5\t1.5\t7", None, None),
    ("2020/07/15-09:31\t1\t2\t0.5\t1.5", None, None),
])
def test_minute_bar_lines(server, data_dir, capsys, line, time, volume):
    (data_dir / "main_contract_mins" / "rbL0.txt").write_text(line + "\n", encoding="utf-8")
    server._PreloadMainContractMinHQ(str(data_dir / "main_contract_mins") + "/", "rb")
    records, times, _ = server.min_main_contract_hqs["rb"]
    if time is None:
        assert records == [] and times == []
    else:
        assert times == [time] and records[0]["volume"] == volume
        assert records[0] == {"time": time, "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5,
                              "volume": volume}
    assert lines_of(capsys) == ["load main contract rb finished."]
    server._PreloadMainContractMinHQ(str(data_dir / "nowhere") + "/", "rb")  # has an entry
    assert lines_of(capsys) == []


@pytest.mark.parametrize("stamp", ["2020/07/15", "2020/07-09:31", "2020/07/15-0931", "2020/x/15-09:31"])
def test_minute_bar_bad_stamp(server, data_dir, stamp):
    (data_dir / "main_contract_mins" / "rbL0.txt").write_text(
        "2020/07/15-09:30\t1\t2\t0.5\t1.5\t7\n%s\t1\t2\t0.5\t1.5\t7\n" % stamp)
    with pytest.raises(ValueError, match="line 2"):
        server._PreloadMainContractMinHQ(str(data_dir / "main_contract_mins") + "/", "rb")
    assert server.min_main_contract_hqs["rb"][1] == [2007150930]


# --- caches --------------------------------------------------------------------------------

def write_sample(data_dir):
    (data_dir / "hqs_days" / "rb2105.log").write_text(
        "a,200102,3500,3550.5,3490,3520,12345\na,200103,3520,3600,3500,3590,23456\n")
    (data_dir / "hqs_days" / "ag2106.log").write_text("a,200102,4000.25,4010,3990,4005,777\n")
    (data_dir / "main_contract_days" / "rb.log").write_text("a,200102,3500,3550.5,3490,3520,12345\n")
    (data_dir / "main_contract_mins" / "rbL0.txt").write_text(
        "date\topen\thigh\tlow\tclose\tvol\n2020/01/02-09:00\t3500\t3501\t3499\t3500.5\t10.7\n"
        "2022/01/04-21:00\t1\t2\t0.5\t1.5\t3\n")
    (data_dir / "main_contract_mins" / "agL0.txt").write_text("2020/01/02-09:00\t1\t2\t0.5\t1.5\t3\n")


def test_dump_and_prepare_round_trip(server, base_dir, data_dir, capsys):
    write_sample(data_dir)
    server.PickleDayHQDump()
    assert lines_of(capsys) == [
        "wait for preload day HQ...", "wait for preload main contract day HQ...",
        "wait for preload main contract min rb HQ...", "load main contract rb finished.",
        "all dumps to pickle file"]
    assert sorted(os.listdir(data_dir / "pickle" / "hqs_days")) == ["ag2106.pk", "rb2105.pk"]
    assert os.listdir(data_dir / "pickle" / "main_contract_mins") == ["rb.pk"]  # no ag: no day file
    server.day_hqs["rb2105"][2] = 1  # the last index is kept too
    server.PickleDayHQDump()
    capsys.readouterr()
    server.day_hqs["rb2105"][2] = 1
    import shutil
    shutil.copy(data_dir / "pickle" / "hqs_days" / "rb2105.pk", data_dir / "keep.pk")

    other = PaperQuoteServer(str(data_dir))
    capsys.readouterr()
    other.Prepare(20200101, 20200110)
    assert lines_of(capsys) == ["wait for preload day HQ...", "wait for preload main contract day HQ..."]
    assert (other.begin, other.end) == (20200101, 20200110)
    assert list(other.day_hqs) == ["ag2106", "rb2105"]
    for store in ("day_hqs", "day_main_contract_hqs"):
        for key, value in getattr(server, store).items():
            got = getattr(other, store)[key]
            assert got[0] == value[0] and got[1] == value[1]
            assert [[type(v) for v in r.values()] for r in got[0]] == \
                   [[int, float, float, float, float, int]] * len(got[0])
            assert [list(r) for r in got[0]] == [list(r) for r in value[0]]
    assert other.min_main_contract_hqs == {}
    other.SetDateTime(220104, 2100)
    assert times_of(other.GetMainContractMinHQ("rb", 5)) == [2001020900, 2201042100]
    assert other.min_main_contract_hqs["rb"] == server.min_main_contract_hqs["rb"]
    assert other.min_main_contract_hqs["rb"][0][0]["volume"] == 10

    # a second Prepare loads nothing, even codes missing from the store
    del other.day_hqs["ag2106"]
    other.Prepare(20210101, 20210105)
    assert list(other.day_hqs) == ["rb2105"] and (other.begin, other.end) == (20210101, 20210105)


def test_dump_after_prepare_does_not_double(server, data_dir, capsys):
    write_sample(data_dir)
    server.PickleDayHQDump()
    first = {k: list(v[1]) for k, v in server.day_hqs.items()}
    other = PaperQuoteServer(str(data_dir))
    other.Prepare(20200101, 20200110)
    other.PickleDayHQDump()
    assert {k: v[1] for k, v in other.day_hqs.items()} == first
    assert other.bLoadDayHQ and other.bLoadMainContractDayHQ
    third = PaperQuoteServer(str(data_dir))
    third.Prepare(20200101, 20200110)
    assert third.day_hqs["rb2105"][1] == [200102, 200103]
    # the text loaders called directly still append
    third._PreloadDayHQ(str(data_dir / "hqs_days") + "/")
    assert third.day_hqs["rb2105"][1] == [200102, 200103, 200102, 200103]


def test_dump_without_cache_directory(server, data_dir):
    write_sample(data_dir)
    (data_dir / "pickle" / "main_contract_days").rmdir()
    with pytest.raises(FileNotFoundError):
        server.PickleDayHQDump()
    assert len(os.listdir(data_dir / "pickle" / "hqs_days")) == 2  # written before stay


class Boom:
    def __reduce__(self):
        return (os.mkdir, ("/tmp/should-never-exist-%d" % os.getpid(),))


@pytest.mark.parametrize("damage", ["truncate", "append", "pickle", "empty", "version"])
def test_damaged_cache_files(server, data_dir, capsys, damage):
    write_sample(data_dir)
    server.PickleDayHQDump()
    path = data_dir / "pickle" / "hqs_days" / "rb2105.pk"
    good = path.read_bytes()
    if damage == "truncate":
        path.write_bytes(good[:-9])
    elif damage == "append":
        path.write_bytes(good + b"\0")
    elif damage == "pickle":
        path.write_bytes(pickle.dumps([[Boom()], [], 0]))
    elif damage == "empty":
        path.write_bytes(b"")
    else:
        path.write_bytes(good[:4] + b"\x09\0\0\0" + good[8:])
    other = PaperQuoteServer(str(data_dir))
    with pytest.raises(ValueError, match="rb2105.pk"):
        other.Prepare(20200101, 20200110)
    assert list(other.day_hqs) == ["ag2106"]  # stored before stay
    assert not os.path.exists("/tmp/should-never-exist-%d" % os.getpid())


def test_every_truncation_is_detected(server, data_dir):
    write_sample(data_dir)
    server.PickleDayHQDump()
    path = data_dir / "pickle" / "main_contract_mins" / "rb.pk"
    good = path.read_bytes()
    for size in range(len(good)):
        path.write_bytes(good[:size])
        server.min_main_contract_hqs.clear()
        with pytest.raises(ValueError):
            server._PreloadMainContractMinHQFromPickleFile(str(path.parent) + "/", "rb")
        assert server.min_main_contract_hqs == {}


def test_cache_loaders_leave_filled_stores(server, data_dir):
    write_sample(data_dir)
    server.PickleDayHQDump()
    other = PaperQuoteServer(str(data_dir))
    other.day_hqs["zz"] = e = entry([1])
    other._PreloadDayHQFromPickleFile(str(data_dir / "pickle" / "hqs_days") + "/")
    assert list(other.day_hqs) == ["zz"]
    other.min_main_contract_hqs["rb"] = e
    other._PreloadMainContractMinHQFromPickleFile(str(data_dir / "pickle" / "main_contract_mins") + "/", "rb")
    assert other.min_main_contract_hqs["rb"] is e
    other._PreloadMainContractMinHQFromPickleFile(str(data_dir / "pickle" / "main_contract_mins") + "/", "cu")
    assert "cu" not in other.min_main_contract_hqs


# --- minute clock ---------------------------------------------------------------------------

def recorder(calls, tag):
    return lambda d, t: calls.append((tag, d, t))


def test_one_day_of_callbacks(server, capsys):
    calls = []
    server.begin = server.end = 20200102
    server.AddDayBeginCallback(recorder(calls, "begin"))
    server.AddDayEndCallback(recorder(calls, "end"))
    server.AddMinCallback(recorder(calls, "min"))
    server.AddDayMinCallback([900, 1020, 1200, 1501, 1800, 2330, 830, 960, 2400], recorder(calls, "at"))
    server.AddDayMinCallback(["930"], recorder(calls, "text"))
    server.AddMinCallback(lambda d, t: calls.append(("flag", server.start)) if t == 900 else None)
    server.Start()
    assert lines_of(capsys) == ["wait for preload day HQ...", "wait for preload main contract day HQ...",
                                "sim start", "sim end"]
    mins = [t for tag, d, t in (c for c in calls if len(c) == 3) if tag == "min"]
    assert len(mins) == 349 and mins[0] == 900 and mins[-1] == 2300
    silent = set(range(1016, 1030)) | set(range(1131, 1330)) | set(range(1501, 2060)) | set(range(2301, 2360))
    assert not silent & set(mins) and {1015, 1030, 1130, 1330, 1500, 2100, 2300} <= set(mins)
    assert all(c[1] == 200102 for c in calls if len(c) == 3)
    assert calls[:4] == [("begin", 200102, 900), ("at", 200102, 900), ("min", 200102, 900), ("flag", True)]
    i = calls.index(("at", 200102, 1501))
    assert calls[i + 1] == ("end", 200102, 1501) and calls[i - 1] == ("min", 200102, 1500)
    assert [c[2] for c in calls if c[0] == "at"] == [900, 1020, 1200, 1501, 1800, 2330]
    assert [c for c in calls if c[0] in ("begin", "end")] == [("begin", 200102, 900), ("end", 200102, 1501)]
    assert not [c for c in calls if c[0] == "text"]
    assert (server.GetNowDate(), server.GetNowTime(), server.start) == (200102, 2359, False)


def test_whole_default_period(server):
    days = []
    server.AddDayBeginCallback(lambda d, t: days.append(d))
    count = [0]

    def on_min(d, t):
        count[0] += 1
    server.AddMinCallback(on_min)
    server.Start()
    assert len(days) == 1674 and days[0] == 150105 and days[-1] == 211118
    assert count[0] == 1674 * 349
    server.Start()  # a second run walks the whole period again
    assert len(days) == 2 * 1674


@pytest.mark.parametrize("begin, end", [(20200103, 20200102), (20000101, 20091231), (20200104, 20200105)])
def test_period_without_trading_day(server, capsys, begin, end):
    calls = []
    server.begin, server.end = begin, end
    server.SetDateTime(7, 8)
    server.AddDayBeginCallback(recorder(calls, "begin"))
    server.Start()
    assert calls == [] and (server.now_yymmdd, server.now_hhmm) == (7, 8)
    assert lines_of(capsys)[-2:] == ["sim start", "sim end"]


def test_callbacks_added_while_running_and_doubled(server):
    calls = []
    server.begin = server.end = 20200102
    late = recorder(calls, "late")

    def adder(d, t):
        calls.append(("adder", d, t))
        if t == 930:
            server.AddMinCallback(late)
    server.AddMinCallback(adder)
    twice = recorder(calls, "twice")
    server.AddDayMinCallback([930, 930], twice)
    server.Start()
    at930 = [c for c in calls if c[2] == 930]
    assert at930 == [("twice", 200102, 930), ("twice", 200102, 930), ("adder", 200102, 930),
                     ("late", 200102, 930)]
    assert sum(1 for c in calls if c[0] == "late") == 349 - mins_before(930)


def mins_before(hhmm):
    return sum(1 for h in range(9, 24) for m in range(60)
               if h * 100 + m < hhmm and not (1015 < h * 100 + m < 1030))


def test_callback_error_and_set_date_time(server):
    calls = []
    server.begin, server.end = 20200102, 20200103

    def moves_date(d, t):
        if t == 1000:
            server.SetDateTime(123456, t)
    server.AddMinCallback(moves_date)
    server.AddMinCallback(recorder(calls, "min"))
    seen = []
    server.AddDayMinCallback([1101], lambda d, t: seen.append(d) or (1 / 0 if len(seen) == 2 else None))
    with pytest.raises(ZeroDivisionError):
        server.Start()
    day1 = [c for c in calls if c[2] in (959, 1000)]
    assert day1[:2] == [("min", 200102, 959), ("min", 123456, 1000)]
    assert ("min", 200103, 900) in calls  # the next date sets the date again
    assert seen == [123456, 123456]
    assert server.start is True and (server.now_yymmdd, server.now_hhmm) == (123456, 1101)


def test_start_needs_its_caches(base_dir, tmp_path, capsys):
    s = PaperQuoteServer(str(tmp_path / "empty"))
    with pytest.raises(FileNotFoundError):
        s.Start()
    assert "sim start" not in capsys.readouterr().out and s.start is False


# --- native interface --------------------------------------------------------------------

def test_native_interface(server):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get_pointer(pqs_module._C_API, b"frame.RedUD.PaperQuoteServer._C_API")
    slots = (ctypes.c_void_p * 7).from_address(address + ctypes.sizeof(ctypes.c_void_p))
    assert ctypes.c_uint.from_address(address).value == 1
    set_date_time = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_longlong,
                                      ctypes.c_longlong)(slots[0])
    day_hq = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object,
                               ctypes.c_ssize_t)(slots[1])
    server.day_hqs["rb2105"] = entry([200102, 200103, 200106])
    assert set_date_time(server, 200103, 1500) == 0
    assert (server.GetNowDate(), server.GetNowTime()) == (200103, 1500)
    assert times_of(day_hq(server, "rb2105", 5)) == [200102, 200103]
    server.day_hqs["bad"] = [[], ["x"], 0]
    with pytest.raises(TypeError):
        day_hq(server, "bad", 1)

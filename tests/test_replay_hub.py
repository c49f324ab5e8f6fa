"""ReplayHub: the replay clock, the replay process protocol, the database
replay and the script entry."""
import json
import queue
import random
import signal
import subprocess
import threading
import time

import pytest

import frame.ReplayHub as R
from common.define import DATA_TYPE as DT, EVENT_TICK, EVENT_TIMER, MARKET, PERIOD
from conftest import PYTHON, ROOT, mysql_admin
from fixtures.stock_db import dataset
from fixtures.venue import plain
from frame.EventEngine import Event, EventEngine
from frame.FieldLayouts import map_keys

ON_TICK, ON_DAY = EVENT_TICK + "on_tick", EVENT_TICK + "on_day"


def trading_days(begin, end):
    return [d for d in dataset.trading_days() if begin <= d <= end]


# --- small processes of our own -------------------------------------------------
# They stand in the FileProcess slot (entries with "path"); the value of "path"
# names the probe, which records every pair it receives.

class Probe:
    made = {}

    def __init__(self, market, period, dtype, path, file_ext, use_mmap):
        self.args = (market, period, dtype, path, file_ext, use_mmap)
        self.name = path
        self.plan = Probe.plans.get(path, {})
        self.pairs = []
        Probe.made[path] = self

    def process_read(self, begin_time=0, end_time=0, codes=None):
        self.read_args = (begin_time, end_time, codes)
        return self._run()

    def _run(self):
        first = self.plan.get("first", True)
        if first == "finish":
            return
        pair = yield first
        while True:
            self.pairs.append(tuple(pair))
            if tuple(pair) == self.plan.get("finish_at"):
                return
            if self.plan.get("raise_at") == tuple(pair):
                raise RuntimeError("probe failed")
            answer = self.plan.get("answer")
            pair = yield answer(self, pair) if answer else None


def says(probe, pair):
    """An answer of one event naming the probe and the pair."""
    return [Event("probe", {"who": probe.name, "pair": tuple(pair)})]


def entry(name, period, **extra):
    return dict({"path": name, "period": period}, **extra)


@pytest.fixture
def probes(monkeypatch):
    monkeypatch.setattr(R, "FileProcess", Probe, raising=False)
    Probe.made = {}
    Probe.plans = {}
    return Probe


class Recorder:
    """An engine whose handlers log what the hub dispatches."""

    def __init__(self):
        self.engine = EventEngine()
        self.got = []
        self.engine.register(EVENT_TIMER, lambda e: self.got.append(("timer", e.data["date"], e.data["time"])))
        self.engine.register(ON_DAY, lambda e: self.got.append(("day", e.data)))
        self.engine.register(ON_TICK, lambda e: self.got.append(("tick", e.data)))
        self.engine.register("probe", lambda e: self.got.append(("probe", e.data["who"], e.data["pair"])))

    def of(self, kind):
        return [g for g in self.got if g[0] == kind]


def replay(env, begin, end):
    rec = Recorder()
    hub = R.ReplayHub(env, rec.engine)
    hub.begin_time, hub.end_time = begin, end  # what startup stores
    hub.loop()
    return hub, rec


# --- the clock step and the day walk ----------------------------------------------

@pytest.mark.parametrize("dtime, period, expected", [
    (113000000, 1, 113001000), (113001000, 1, 130000000), (113000000, 60, 113100000),
    (113100000, 60, 130000000), (113000999, 1, 130000000), (120000000, 1, 120001000),
    (91500999, 1, 91501000), (95959000, 1, 100000000), (145959000, 1, 150000000),
    (235959000, 1, 0), (91500000, 60, 91600000),
])
def test_add_sec(dtime, period, expected):
    assert R.ReplayHub({}, None).add_sec(dtime, period) == expected


@pytest.mark.parametrize("idx, expected", [(0, [20180103, 20180104, None]), (2, [None])])
def test_add_day_yields_the_later_days_then_an_end_mark(idx, expected):
    assert list(R.ReplayHub({}, None).add_day([20180102, 20180103, 20180104], idx)) == expected


# --- the hub ----------------------------------------------------------------------------

@pytest.mark.parametrize("env", [None, [], "stock"])
def test_environment_must_be_a_dict(env):
    with pytest.raises(TypeError):
        R.ReplayHub(env, None)


def test_startup_starts_every_container_then_keeps_the_dates(capsys):
    hub = R.ReplayHub({}, None)
    assert isinstance(hub, R.MarketVault) and hub.db is None and hub.server is None

    class Container:
        calls = []

        def startup(self, b, e):
            self.calls.append((b, e))

        def print_status(self):
            print("status of container")

    hub._market_containers[MARKET.stock] = Container()
    hub.startup(20180102, 20180110)
    assert Container.calls == [(20180102, 20180110)]
    assert (hub.begin_time, hub.end_time) == (20180102, 20180110)
    hub.print_status()
    hub.debug_print("debug text")
    hub.stop()
    assert capsys.readouterr().out == "status of container\ndebug text\n"


def test_loop_before_startup_fails_at_once():
    with pytest.raises(AttributeError):
        R.ReplayHub({}, EventEngine()).loop()


# --- clock schedules (real trading calendar, small processes) --------------------

def test_second_mode_day_plan(use_stock_db, probes):
    env = {MARKET.stock: {"data_load": [entry("S1", PERIOD.s1), entry("M1", PERIOD.m1)]}}
    _, rec = replay(env, 20180102, 20180102)
    timers = [t for _, d, t in rec.of("timer")]
    assert len(timers) == 15422
    assert timers[0] == 91500000 and timers[-1] == 150159000
    assert 113001000 in timers and not any(113001000 < t < 130000000 for t in timers)
    assert probes.made["S1"].pairs == [(20180102, t) for t in timers]
    minutes = [t for _, t in probes.made["M1"].pairs]
    assert len(minutes) == 258 and all(t // 1000 % 100 == 0 for t in minutes)
    assert 113100000 not in minutes
    assert rec.got[-1] == ("day", {})


def test_minute_mode_day_plan(use_stock_db, probes):
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}}
    _, rec = replay(env, 20180102, 20180102)
    timers = [t for _, d, t in rec.of("timer")]
    assert len(timers) == 259 and timers[-1] == 150100000
    assert 113100000 in timers and 113200000 not in timers
    assert [t for _, t in probes.made["M1"].pairs] == timers


def test_day_level_only(use_stock_db, probes):
    probes.plans = {"D1": {"answer": says}}
    env = {MARKET.stock: {"data_load": [entry("D1", PERIOD.d1)]}}
    _, rec = replay(env, 20180102, 20180103)
    assert rec.got == [("probe", "D1", (20180102, 160000000)), ("day", {}),
                       ("probe", "D1", (20180103, 160000000)), ("day", {})]


def test_order_within_a_step_and_across_markets(use_stock_db, probes):
    probes.plans = {n: {"answer": says} for n in ("S1", "S2", "M1", "M2", "OPT", "FUT")}
    env = {  # keys deliberately not in market order
        MARKET.stock: {"data_load": [entry("S1", PERIOD.s1), entry("M1", PERIOD.m1)]},
        MARKET.future: {"data_load": [entry("FUT", PERIOD.m1)]},
        MARKET.option: {"data_load": [entry("S2", PERIOD.s1), entry("M2", PERIOD.m1),
                                      entry("OPT", PERIOD.m1)]},
    }
    _, rec = replay(env, 20180102, 20180102)
    at = (20180102, 91500000)
    # Option entries first, then futures, then stocks; within a market, data_load order.
    assert rec.got[:7] == [("probe", n, at) for n in ("S2", "S1", "M2", "OPT", "FUT", "M1")] + [
        ("timer", *at)]
    at = (20180102, 91501000)  # not a whole minute: no minute-level pass
    assert rec.got[7:10] == [("probe", "S2", at), ("probe", "S1", at), ("timer", *at)]


def test_weekend_begin_replays_from_the_next_trading_day(use_stock_db, probes, monkeypatch):
    made = []

    class Lz4:
        def __init__(self, *args):
            made.append(args)

        def process_read(self, begin_time=0, end_time=0, codes=None):
            made.append((begin_time, end_time, codes))
            return iter([False])

    monkeypatch.setattr(R, "Lz4FileProcess", Lz4, raising=False)
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1, codes=["SH.600000"]),
                                        {"lz4_path": "/store", "period": PERIOD.m1}]}}
    _, rec = replay(env, 20180106, 20180109)  # a Saturday
    assert probes.made["M1"].read_args == (20180108, 20180109, ["SH.600000"])
    assert rec.of("timer")[0] == ("timer", 20180108, 91500000)
    assert made[0][4:6] == (20180106, 20180109) and made[1][0] == 20180108
    assert [g for g in rec.got if g[0] == "day"] == [("day", {})] * 2


def test_no_trading_day_in_the_range(use_stock_db, probes, capsys):
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}}
    _, rec = replay(env, 20180110, 20180105)
    assert rec.got == [] and "M1" not in probes.made
    assert "('cant find trading day', 20180110)" in capsys.readouterr().out
    hub = R.ReplayHub(env, None)  # nothing to dispatch: the engine is never asked
    hub.begin_time, hub.end_time = 20180110, 20180105
    assert hub.loop() is None


def test_a_process_answering_false_is_dropped(use_stock_db, probes):
    probes.plans = {"GONE": {"first": False}}
    env = {MARKET.stock: {"data_load": [entry("GONE", PERIOD.s1), entry("M1", PERIOD.m1)]}}
    _, rec = replay(env, 20180102, 20180102)
    assert probes.made["GONE"].pairs == []
    assert len(rec.of("timer")) == 259  # minute mode: the dropped process made no second mode


def test_a_process_finishing_at_its_first_resumption_ends_the_run(use_stock_db, probes):
    probes.plans = {"END": {"first": "finish"}}
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1), entry("END", PERIOD.d1)]}}
    _, rec = replay(env, 20180102, 20180103)
    assert rec.got == [] and probes.made["M1"].read_args[0] == 20180102
    assert probes.made["M1"].pairs == []


def test_a_process_finishing_mid_day_ends_the_run_quietly(use_stock_db, probes):
    day3 = trading_days(20180102, 20180110)[2]
    probes.plans = {"M1": {"answer": says, "finish_at": (day3, 100000000)}}
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}}
    _, rec = replay(env, 20180102, 20180110)
    assert rec.got[-1] == ("timer", day3, 95900000)
    assert len(rec.of("day")) == 2


def test_the_last_day_gets_its_day_end(use_stock_db, probes):
    env = {MARKET.stock: {"data_load": [entry("D1", PERIOD.d1)]}}
    hub, rec = replay(env, 20180102, 20180104)
    assert rec.got == [("day", {})] * 3
    assert probes.made["D1"].pairs == [(d, 160000000) for d in (20180102, 20180103, 20180104)]
    first, db = probes.made["D1"], hub.db
    hub.loop()  # a new run from scratch: new processes, the same connection
    assert rec.got == [("day", {})] * 6 and probes.made["D1"] is not first and hub.db is db


@pytest.mark.parametrize("env, error", [
    ({MARKET.stock: {"data_load": [entry("BAD", "hourly")]}}, KeyError),
    ({MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}, MARKET.option: {}}, KeyError),
    ({MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}}, RuntimeError),
])
def test_errors_reach_the_caller_of_loop(use_stock_db, probes, env, error):
    probes.plans = {"M1": {"raise_at": (20180102, 93000000)}}
    with pytest.raises(error):
        replay(env, 20180102, 20180102)


@pytest.mark.parametrize("second, message", [
    ({"path": "M2"}, "stock: data_load[1] has no 'period' key"),
    ({"db_table": "tdx_day_data"}, "stock: data_load[1] has no 'period' key"),
    (entry("M2", "hourly"), "stock: data_load[1] has period 'hourly', not PERIOD.d1, m1 or s1"),
])
def test_an_entry_without_a_known_period_is_named(use_stock_db, probes, second, message):
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1), second]}}
    with pytest.raises(KeyError) as raised:
        replay(env, 20180102, 20180102)
    assert raised.value.args == (message,)


def test_a_handler_error_ends_the_run(use_stock_db, probes):
    env = {MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}}
    rec = Recorder()

    def fail(event):
        if event.data["time"] == 91700000:
            raise LookupError("handler failed")

    rec.engine.register(EVENT_TIMER, fail)
    hub = R.ReplayHub(env, rec.engine)
    hub.begin_time, hub.end_time = 20180102, 20180103
    with pytest.raises(LookupError):
        hub.loop()
    assert probes.made["M1"].pairs[-1] == (20180102, 91700000)


def test_entries_choose_their_process_class(use_stock_db, monkeypatch):
    made = []

    def recorder(kind):
        class Made:
            def __init__(self, *args):
                made.append((kind, args))

            def process_read(self, begin_time=0, end_time=0, codes=None):
                made.append(("read", (begin_time, end_time, codes)))
                return iter([None])
        return Made

    for kind in ("FileProcess", "Lz4FileProcess", "FutureHQSFileProcess", "DbProcess"):
        monkeypatch.setattr(R, kind, recorder(kind), raising=False)
    m = MARKET.stock
    env = {m: {"data_load": [
        {"path": "/p", "lz4_path": "/l", "period": PERIOD.s1, "dtype": DT.hq, "ext": ".quo",
         "mmap": True, "codes": ["SH.600000"]},
        {"lz4_path": "/l", "period": PERIOD.m1, "dtype": DT.k_min, "only_mins": []},
        {"sim_path": "/s", "period": PERIOD.m1, "only_mins": [931]},
        {"dtype": DT.k_day, "period": PERIOD.d1, "db_table": "t"},
        {"dtype": DT.k_day, "period": PERIOD.d1, "keys": []},
    ]}}
    hub, rec = replay(env, 20180106, 20180109)
    assert made == [
        ("FileProcess", (m, PERIOD.s1, DT.hq, "/p", ".quo", True)),
        ("read", (20180108, 20180109, ["SH.600000"])),
        ("Lz4FileProcess", (m, PERIOD.m1, DT.k_min, "/l", 20180106, 20180109, [])),
        ("read", (20180108, 20180109, None)),
        ("FutureHQSFileProcess", (m, PERIOD.m1, None, "/s", 20180106, 20180109, [931])),
        ("read", (20180108, 20180109, None)),
        ("DbProcess", (m, PERIOD.d1, DT.k_day, map_keys(DT.k_day), "t")),
        ("read", (20180108, 20180109, None)),
        ("DbProcess", (m, PERIOD.d1, DT.k_day, [], None)),
        ("read", (20180108, 20180109, None)),
    ]
    assert rec.got == [("day", {})] * 2  # every process dropped: day ends only


def test_read_data_yields_each_batch_as_a_list(use_stock_db, probes):
    answers = []

    def keep(probe, pair):
        answers.append(says(probe, pair))
        return answers[-1]

    probes.plans = {"D1": {"answer": keep}}
    hub = R.ReplayHub({MARKET.stock: {"data_load": [entry("D1", PERIOD.d1)]}}, None)
    run = hub.read_data(20180102, 20180103)
    assert probes.made == {}  # nothing runs before the first resumption
    batches = list(run)
    assert batches[0] is answers[0]  # a process's answer passes unchanged
    assert [type(b) for b in batches] == [list] * 4
    assert batches[1][0].type == ON_DAY and batches[1][0].data == {}
    with pytest.raises(StopIteration):
        next(run)


def test_timer_event_data_has_date_and_time_only(use_stock_db, probes):
    hub = R.ReplayHub({MARKET.stock: {"data_load": [entry("M1", PERIOD.m1)]}}, None)
    first = next(iter(hub.read_data(20180102, 20180102)))
    assert len(first) == 1 and first[0].type == EVENT_TIMER
    assert first[0].data == {"date": 20180102, "time": 91500000}


# --- trading days ---------------------------------------------------------------

def test_get_days(use_stock_db, capsys):
    hub = R.ReplayHub({}, None)
    days, idx, first = hub.get_days(20180106, 20180110)
    assert days == trading_days(20180106, 20180110) and (idx, first) == (0, 20180108)
    db = hub.db
    assert hub.get_days(20180102, 20180102) == ([20180102], 0, 20180102)
    assert hub.db is db  # one connection for the life of the hub
    assert hub.get_days(20180210, 20180220)[2] == trading_days(20180210, 20180220)[0]
    assert hub.get_days(20180105, 20180101) is None
    assert "('cant find trading day', 20180105)" in capsys.readouterr().out


# --- the database replay ---------------------------------------------------------

K_DAY = map_keys(DT.k_day)


def bars(begin, end, codes=None):
    """(code, time) of the sample day bars in the range, ascending by time."""
    names, rows = dataset.tables()["tdx_day_data"]
    ci, ti = names.index("code"), names.index("time")
    return sorted(((r[ci], r[ti]) for r in rows if begin <= r[ti] <= end
                   and (codes is None or r[ci] in codes)), key=lambda x: x[1])


@pytest.fixture
def queries(monkeypatch):
    """The (condition, params) of every query the reader issues."""
    seen = []
    real = R.iterater

    def spy(link, condition, params):
        seen.append((condition, list(params)))
        return real(link, condition, params)

    monkeypatch.setattr(R, "iterater", spy)
    return seen


def read_all(reader):
    out = []
    while not reader.is_end():
        out.append(reader.data)
        reader.step()
    return out


def test_reader_batches_of_thirty_days(use_stock_db, queries):
    reader = R.DbReader(K_DAY, 20180102, 20180403, "tdx_day_data", ["600000"], 30)
    assert len(queries) == 1  # the first batch only, in the constructor
    records = read_all(reader)
    assert [q[1] for q in queries] == [
        ["SH.600000", 20180102, 20180201], ["SH.600000", 20180201, 20180303],
        ["SH.600000", 20180303, 20180402], ["SH.600000", 20180402, 20180403]]
    assert all("`time`<%s" in q[0] for q in queries[:3]) and "`time`<=%s" in queries[3][0]
    assert [(r["code"], r["date"]) for r in records] == bars(20180102, 20180403, ["SH.600000"])
    assert records[-1]["date"] == 20180403
    assert set(records[0]) == set(K_DAY) and isinstance(records[0]["date"], int)
    reader.step()
    assert reader.is_end() and reader.data is None


def test_reader_one_day_range_reads_one_batch(use_stock_db, queries):
    reader = R.DbReader(K_DAY, 20180103, 20180103, "tdx_day_data", None, 30)
    records = read_all(reader)
    assert [q[1] for q in queries] == [[20180103, 20180103]] and "`time`<=%s" in queries[0][0]
    assert sorted((r["code"], r["date"]) for r in records) == sorted(bars(20180103, 20180103))


@pytest.mark.parametrize("codes, expected", [
    (None, None), ([], None), (["600000"], {"SH.600000"}),
    (["SH.600000", "000001"], {"SH.600000", "SZ.000001"}),
    (["SH.600000' OR '1'='1"], set()),
])
def test_reader_code_filter(use_stock_db, codes, expected):
    records = read_all(R.DbReader(K_DAY, 20180102, 20180105, "tdx_day_data", codes, 30))
    got = sorted((r["code"], r["date"]) for r in records)
    assert got == sorted(bars(20180102, 20180105, expected))


@pytest.mark.parametrize("table, codes, error, message", [
    ("tdx_day_data", "600000", TypeError, "codes must be a collection of codes, not str"),
    ("tdx_day_data", b"600000", TypeError, "codes must be a collection of codes, not bytes"),
    ("tdx_day_data\x00", None, ValueError, "table_name holds a NUL"),
    ("tdx_day_data\udc80", None, ValueError, "table_name holds a lone surrogate"),
])
def test_reader_refuses_what_sql_cannot_take(use_stock_db, table, codes, error, message):
    with pytest.raises(error, match=message):
        read_all(R.DbReader(K_DAY, 20180102, 20180105, table, codes, 30))


@pytest.mark.parametrize("batch", [0, -1])
def test_reader_needs_a_positive_batch(use_stock_db, batch):
    with pytest.raises(ValueError):
        R.DbReader(K_DAY, 20180102, 20180105, "tdx_day_data", None, batch)


def test_reader_unknown_key_is_a_lookup_error(use_stock_db):
    with pytest.raises(KeyError):
        R.DbReader(["code", "no_such_field"], 20180102, 20180105, "tdx_day_data", None, 30)


# --- the reader's native reads ------------------------------------------------------
# With common.db's own iterater the reader reads its batches over a native
# connection of its own, each batch while the one before is used; any other
# iterater (the spy below passes through) reads them over the Python connection.
# Both must give the same records.

class Links:
    """corekit as the reader sees it, keeping every connection it makes; `refuse`
    points a connection's port away once it is open, so only a native connect fails."""

    def __init__(self, refuse=False):
        import corekit
        self.corekit, self.refuse, self.made = corekit, refuse, []

    def create_database(self, **kw):
        link = self.corekit.create_database(**kw)
        if self.refuse:
            link.port = 1
        self.made.append(link)
        return link

    def get_offset_datetime(self, *args):
        return self.corekit.get_offset_datetime(*args)


def selects(link):
    """The SELECT statements the Python connection ran."""
    link.Query("SHOW SESSION STATUS LIKE 'Com_select'")
    return int(link.FetchOne()[1])


def read_both_ways(monkeypatch, make, refuse=False):
    """(records, Python connection's SELECTs) of a reader made by `make()` as it is, then
    the records of one reading through the Python connection."""
    links = Links(refuse)
    monkeypatch.setattr(R, "corekit", links)
    reader = make()
    rows = list(reader.get_rec)
    reader = make()
    first = read_all(reader)
    ran = selects(links.made[-1])
    real = R.iterater
    with monkeypatch.context() as m:
        m.setattr(R, "iterater", lambda link, condition, params: real(link, condition, params))
        reader = make()
        python = read_all(reader), list(make().get_rec)
    return (first, rows), ran, python


def typed(records):
    return [[(k, type(v), v) for k, v in r.items()] for r in records]


@pytest.mark.parametrize("codes, begin, end, batch", [
    (None, 20180102, 20180403, 30), (["600000", "000001"], 20180102, 20180403, 7),
    (["SH.600000' OR '1'='1"], 20180102, 20180105, 30), (None, 20180103, 20180103, 30),
    (None, 20100101, 20100105, 30),
])
def test_native_reads_give_the_python_connections_records(use_stock_db, monkeypatch, codes, begin, end, batch):
    make = lambda: R.DbReader(K_DAY, begin, end, "tdx_day_data", codes, batch)  # noqa: E731
    (native, rows), ran, (python, python_rows) = read_both_ways(monkeypatch, make)
    assert ran == 0
    assert typed(native) == typed(python) and rows == python_rows
    assert [(r["code"], r["date"]) for r in native] == [(r["code"], r["date"]) for r in python]
    R.DbReader(K_DAY, 20180102, 20181231, "tdx_day_data", None, 1)  # dropped with a batch on its way


@pytest.fixture
def odd_db(unique_name, monkeypatch):
    """A scratch database of odd day-bar tables, which db_info points at."""
    import corekit
    mysql_admin(f"CREATE DATABASE `{unique_name}` CHARACTER SET utf8mb4")
    shared = corekit.get_db_info()
    settings = {"host": "127.0.0.1", "port": 3306, "user": "root", "passwd": "", "db": unique_name,
                "charset": "utf8mb4"}
    for key, value in settings.items():
        monkeypatch.setitem(shared, key, value)
    yield unique_name
    mysql_admin(f"DROP DATABASE IF EXISTS `{unique_name}`")


ODD_ROWS = [
    "(1, 'SH.600000', 20180102, -5, 0, 12345678901234567, -1, 18446744073709551615, 7, x'00ff')",
    "(2, '浦发银行', 20180103, NULL, 999999999999999, 1, 2, 3, NULL, NULL)",
    "(3, NULL, 20180104, 1000000000000000, -999999999999999, NULL, 5, 0, 4, x'')",
]


@pytest.mark.parametrize("columns, native, keys", [
    # integer and text columns: read natively, values as the Python connection makes them
    ("open BIGINT, high BIGINT, low BIGINT, close BIGINT, volume BIGINT UNSIGNED, close2 INT, extra VARBINARY(8)",
     True, K_DAY + ["flag"]),
    ("open BIGINT, high BIGINT, low BIGINT, close BIGINT, volume BIGINT UNSIGNED, close2 INT, extra VARBINARY(8)",
     True, ["code", "date", "code"]),
    ("open BIGINT, high BIGINT, low BIGINT, close BIGINT, volume BIGINT UNSIGNED, close2 INT, extra VARBINARY(8)",
     True, K_DAY + ["flag", "status"]),
    # a column the connector converts itself: the Python connection reads
    ("open DECIMAL(20,2), high BIGINT, low BIGINT, close BIGINT, volume BIGINT UNSIGNED, close2 INT, extra DATE",
     False, K_DAY),
])
def test_native_reads_of_odd_columns(odd_db, monkeypatch, columns, native, keys):
    rows = [r.replace("x'00ff')", "'2018-01-02')").replace("x'')", "NULL)") if "DATE" in columns else r
            for r in ODD_ROWS]
    mysql_admin(f"CREATE TABLE `{odd_db}`.odd (id BIGINT UNSIGNED, code VARCHAR(16), time INT, {columns})")
    mysql_admin(f"INSERT INTO `{odd_db}`.odd VALUES {', '.join(rows)}")
    make = lambda: R.DbReader(keys, 20100101, 20201231, "odd", None, 30)  # noqa: E731
    if "status" in keys:  # a key past the last column
        with pytest.raises(IndexError):
            read_both_ways(monkeypatch, make)
        return
    (got, rows), ran, (python, python_rows) = read_both_ways(monkeypatch, make)
    assert (ran == 0) is native
    assert typed(got) == typed(python) and rows == python_rows and len(got) == 3


def test_native_reads_after_a_refused_connect_go_through_the_python_connection(use_stock_db, monkeypatch):
    make = lambda: R.DbReader(K_DAY, 20180102, 20180403, "tdx_day_data", None, 30)  # noqa: E731
    (native, _), ran, (python, _) = read_both_ways(monkeypatch, make, refuse=True)
    assert ran > 0 and typed(native) == typed(python) and native


@pytest.mark.parametrize("through", ["native", "python"])
def test_a_statement_error_is_the_connectors(use_stock_db, monkeypatch, through):
    import mysql.connector
    if through == "python":
        real = R.iterater
        monkeypatch.setattr(R, "iterater", lambda link, condition, params: real(link, condition, params))
    with pytest.raises(mysql.connector.errors.ProgrammingError) as caught:
        R.DbReader(K_DAY, 20180102, 20180403, "no_such_table", None, 30)
    assert caught.value.errno == 1146 and "no_such_table" in caught.value.msg


@pytest.mark.parametrize("table", [None, "", "tdx_day_data; DROP TABLE x", "tdx-day", 7])
def test_db_process_needs_a_plain_table_name(table):
    with pytest.raises(ValueError, match="stock"):
        R.DbProcess(MARKET.stock, PERIOD.d1, DT.k_day, K_DAY, table)


def test_db_process_states(use_stock_db, capsys):
    obj = R.DbProcess(MARKET.stock, PERIOD.d1, DT.k_day, K_DAY, "tdx_day_data")
    proc = obj.process_read(20180102, 20180104, ["SH.600000"])
    assert isinstance(proc, R.ReplayProcess)
    assert "connect" not in capsys.readouterr().out  # created: nothing ran yet
    with pytest.raises(TypeError):
        proc.send([20180102, 0])
    assert next(proc) is True
    assert proc.send([20180101, 93000000]) is None
    events = proc.send([20180103, 0])
    assert len(events) == 1 and events[0].type == ON_TICK
    assert list(events[0].data) == ["market", "type", "datas"]
    assert events[0].data["market"] is MARKET.stock and events[0].data["type"] is DT.k_day
    assert [r["date"] for r in events[0].data["datas"]] == [20180102, 20180103]
    assert proc.send((20180103, 160000000)) is None
    assert [r["date"] for r in proc.send([20180110, 0])[0].data["datas"]] == [20180104]
    # Used up: nothing, as long as the clock runs.
    assert [proc.send([20180111 + i, 0]) for i in range(5)] == [None] * 5
    proc.close()
    with pytest.raises(StopIteration):
        proc.send([20180120, 0])


@pytest.mark.parametrize("pair, error", [
    ([20180102], ValueError), ([20180102, 0, 1], ValueError), (20180102, TypeError),
    (["20180102", 0], TypeError), (None, TypeError),
])
def test_a_bad_pair_fails_and_finishes_the_process(use_stock_db, pair, error):
    proc = R.DbProcess(MARKET.stock, PERIOD.d1, DT.k_day, K_DAY, "tdx_day_data").process_read(
        20180102, 20180104, ["SH.600000"])
    next(proc)
    with pytest.raises(error):
        proc.send(pair)
    with pytest.raises(StopIteration):
        proc.send([20180103, 0])


def test_an_empty_range_answers_nothing_and_never_finishes(use_stock_db):
    proc = R.DbProcess(MARKET.stock, PERIOD.d1, DT.k_day, K_DAY, "tdx_day_data").process_read(
        20100101, 20100105, None)
    assert next(proc) is True
    assert [proc.send([20100101 + i, 0]) for i in range(4)] == [None] * 4


def test_resuming_a_running_process_is_refused(use_stock_db, monkeypatch):
    import dezadAridu.helpers as helpers
    proc = R.DbProcess(MARKET.stock, PERIOD.d1, DT.k_day, K_DAY, "tdx_day_data").process_read(
        20180102, 20180104, ["600000"])
    seen = []

    def reenter(code):
        with pytest.raises(ValueError, match="already executing"):
            proc.send(None)
        seen.append(code)
        return "SH.600000"

    monkeypatch.setattr(R, "helpers", type("H", (), {"code_add_prefix": staticmethod(reenter)}))
    assert next(proc) is True and seen == ["600000"]


def test_database_bars_come_at_the_day_poll_and_reach_the_container(use_stock_db, probes):
    env = {MARKET.stock: {DT.k_day: {}, "data_load": [
        entry("M1", PERIOD.m1),
        {"dtype": DT.k_day, "period": PERIOD.d1, "codes": ["SH.600000"], "db_table": "tdx_day_data"},
    ]}}
    rec = Recorder()
    hub = R.ReplayHub(env, rec.engine)
    rec.engine.register(ON_TICK, lambda e: hub.ref_user_data(e, None))
    hub.begin_time, hub.end_time = 20180102, 20180103
    hub.loop()
    day1 = rec.got[:rec.got.index(("day", {})) + 1]
    assert day1[-3][0] == "timer" and day1[-3][2] == 150100000
    assert day1[-2][0] == "tick" and [r["date"] for r in day1[-2][1]["datas"]] == [20180102]
    assert len(rec.of("tick")) == 2
    assert len(hub.stock.k_day["SH.600000"]) == 2


INTERRUPTED = """
import json, os, sys, time
import corekit
corekit.get_db_info().update(json.loads(sys.argv[1]))
import frame.ReplayHub as R
from common.define import DATA_TYPE as DT, EVENT_TICK, MARKET, PERIOD
from frame.EventEngine import EventEngine

env = {MARKET.stock: {"data_load": [
    {"dtype": DT.k_day, "period": PERIOD.d1, "codes": None, "db_table": "tdx_day_data"}]}}
engine = EventEngine()
engine.register(EVENT_TICK + "on_tick", lambda e: sum(r["close"] for r in e.data["datas"]))
def threads():  # a thread just joined may still be listed for a moment
    for _ in range(50):
        n = len(os.listdir("/proc/self/task"))
        if n <= base:
            return n
        time.sleep(0.01)
    return n

base = len(os.listdir("/proc/self/task"))
for i in range(int(sys.argv[2])):
    hub = R.ReplayHub(env, engine)
    hub.begin_time, hub.end_time = 20170103, 20200331
    try:
        print("RUN", i, flush=True)
        while True:
            hub.loop()
    except KeyboardInterrupt:
        print("STOPPED", i, threads() - base, flush=True)
"""


def test_interrupts_while_day_bars_are_read_ahead(stock_db, tmp_path):
    """Ctrl-C at random moments of day-bar runs (batches read ahead natively):
    each ends in KeyboardInterrupt with no thread of the run left."""
    runs, rng = 20, random.Random(7)
    child = subprocess.Popen([str(PYTHON), "-X", "faulthandler", "-u", "-c", INTERRUPTED,
                              json.dumps(stock_db), str(runs)], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(ln) for ln in child.stdout], daemon=True).start()

    def next_line(prefix, timeout):
        end = time.monotonic() + timeout
        while True:
            try:
                line = lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                return None
            seen.append(line.strip())
            if line.startswith(prefix):
                return line.split()

    seen = []  # the child's lines read so far
    again = 0  # Ctrl-C pressed a second time: the first one went unnoticed
    try:
        i = 0
        while i < runs:
            assert next_line("RUN", 30) == ["RUN", str(i)]
            time.sleep(rng.uniform(0, 0.05))
            child.send_signal(signal.SIGINT)
            while (stopped := next_line("STOPPED", 15)) is None and child.poll() is None and again < 3:
                again += 1
                child.send_signal(signal.SIGINT)
            if stopped is None and child.poll() is not None:  # died: show its faulthandler report
                pytest.fail(f"run {i} ended with {child.returncode}:\n{child.stderr.read()[-6000:]}")
            assert stopped is not None and stopped[0] == "STOPPED" and stopped[2] == "0", (again, seen[-8:])
            # under heavy load a pressed-again run may have ended unseen: the next one took the Ctrl-C
            assert int(stopped[1]) == i or (again and int(stopped[1]) == i + 1), (again, seen[-8:])
            i = int(stopped[1]) + 1
        assert child.wait(timeout=30) == 0, child.stderr.read()
        assert again <= 2
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# --- the script entry ----------------------------------------------------------------

def test_importing_runs_nothing():
    for name in ("market", "evt_trader", "dc", "count", "on_tick", "reactor"):
        assert not hasattr(R, name)


def test_entry_needs_a_data_path(capsys):
    with pytest.raises(SystemExit):
        R.main([])
    assert "data_path" in capsys.readouterr().err


CHILD = """
import runpy, sys
import corekit
corekit.get_db_info().update({settings!r})
corekit.get_path_dirname = lambda: {base!r}
from twisted.internet import reactor
import frame.ReplayHub as R
from common.define import DATA_TYPE, EVENT_TICK, EVENT_TIMER, MARKET
from frame.EventEngine import Event

def poke():
    R.evt_trader.put(Event(EVENT_TIMER, {{}}))
    recs = [{{"code": "SH.600000", "date": 20180402 + i, "close": 10.0 + i}} for i in range(3)]
    R.evt_trader.put(Event(EVENT_TICK + "on_tick",
                           {{"market": MARKET.stock, "type": DATA_TYPE.k_day, "datas": recs}}))
    reactor.callLater(0.3, lambda: print("COUNT", R.count, len(R.dc.stock.k_day["SH.600000"]), flush=True))

reactor.callWhenRunning(poke)
sys.argv = ["replay_hub.py", {data!r}]
runpy.run_path({launcher!r}, run_name="__main__")
print("RETURNED", type(R.dc).__name__, sorted(R.market[MARKET.stock]["data_load"][0]), flush=True)
"""


def test_script_entry_in_a_child(stock_db, tmp_path):
    (tmp_path / "rec").mkdir()
    (tmp_path / "conf").mkdir()
    code = CHILD.format(settings=stock_db, base=str(tmp_path), data=str(tmp_path / "data"),
                        launcher=str(ROOT / "examples" / "replay_hub.py"))
    child = subprocess.Popen([str(PYTHON), "-u", "-c", code], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(ln) for ln in child.stdout], daemon=True).start()
    out = []
    deadline = time.monotonic() + 60
    try:
        while not any(ln.startswith("COUNT") for ln in out):
            out.append(plain(lines.get(timeout=max(0.1, deadline - time.monotonic()))).rstrip("\n"))
        child.send_signal(signal.SIGINT)  # the reactor stops; main returns
        child.wait(timeout=60)
        time.sleep(0.1)
        while not lines.empty():
            out.append(plain(lines.get()).rstrip("\n"))
    finally:
        if child.poll() is None:
            child.kill()
    loaded = [ln for ln in out if ln.startswith("('LOADED'")]
    assert any("k_day preload" in ln for ln in loaded) and any("options infos" in ln for ln in loaded)
    records = [ln for ln in out if ln.startswith("{'code': 'SH.600000'")]
    assert len(records) == 3
    count = next(ln for ln in out if ln.startswith("COUNT")).split()
    assert int(count[1]) == 3 and int(count[2]) > 3  # preloaded bars plus the three
    assert "RETURNED ReplayHub ['codes', 'dtype', 'ext', 'mmap', 'path', 'period']" in out

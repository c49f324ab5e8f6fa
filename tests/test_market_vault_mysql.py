"""Mysql, the MySQL back-end of market_vault, and the factory `use`, over the
sample stock database on the local MariaDB.

Day bars normally come over the object's own native connection; over a
connection object without settings (`Relay`) they come through
share_queries.query_all_stock_close, which the tests can watch. The span and
clearing rules are the same code on both paths.
"""
import decimal
import textwrap

import pytest

import corekit
from common import define
from conftest import mysql_admin, run_python
from fixtures.stock_db import dataset, load
from frame import market_vault as mv
from frame import share_queries as sq

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

DAYS = dataset.trading_days()
CODE = "SH.600588"


class Relay:
    """A stock-database connection object without its settings."""

    def __init__(self, database):
        self._db = database
        self.conn = database.conn

    def Query(self, *args):
        return self._db.Query(*args)

    def FetchAll(self):
        return self._db.FetchAll()

    def FetchOne(self):
        return self._db.FetchOne()


class LogRecorder:
    def __init__(self):
        self.lines = []

    def WriteLog(self, channel, text):
        self.lines.append((channel, text))


@pytest.fixture(scope="module")
def database(stock_db):
    return corekit.create_database(dict(stock_db))


@pytest.fixture
def log(monkeypatch):
    recorder = LogRecorder()
    monkeypatch.setattr(mv, "log", recorder)
    return recorder


@pytest.fixture
def reads(monkeypatch):
    """The (begin, end, codes) of every query_all_stock_close call."""
    calls = []
    real = sq.query_all_stock_close

    def spy(database, begin_time, end_time, limit_stocks=None):
        calls.append((begin_time, end_time, list(limit_stocks or [])))
        return real(database, begin_time, end_time, limit_stocks)

    monkeypatch.setattr(sq, "query_all_stock_close", spy)
    return calls


@pytest.fixture
def own_db(unique_name):
    """A writable copy of the sample database: (settings, connection)."""
    info = load.load(unique_name)
    try:
        yield info, corekit.create_database(dict(info))
    finally:
        load.drop(unique_name)


def native(m):
    return type(m.__dict__.get("_Mysql__bars_link")).__name__ == "PyCapsule"


# --- the day-bar cache ---------------------------------------------------------

def test_native_records_are_the_share_queries_records(database, reads):
    m = mv.Mysql(database)
    got = m.query_raw(CODE, 20180104)
    assert native(m) and reads == []
    assert m.datas == sq.query_all_stock_close(database, 20180101, 20181231, [CODE])
    assert got is m.datas[CODE][20180104]
    assert all(type(v) is int for v in got.values())
    assert m.load_day == {CODE: {"beg": 20180101, "end": 20181231}}
    assert (m.load_year, m.load_year_num) == (2018, 1)


def test_native_reads_of_different_lengths(database, log):
    """Each read prepares as many records as the one before gave: more, fewer, none."""
    m = mv.Mysql(database)
    for code, day in [(CODE, 20180104), ("SZ.300750", 20180612), ("SH.600000", 20180104),
                      ("SH.NONE", 20180104), ("SZ.000001", 20180104)]:
        m.query_raw(code, day)
        assert m.datas.get(code) == sq.query_all_stock_close(database, 20180101, 20181231,
                                                             [code]).get(code)
    assert native(m) and len(m.datas) == 4


@pytest.mark.parametrize("row", [
    (20180102, 256, 257, 262143, 262144, 20190132, -1),
    (20180103, 20190201, 21001231, 19000101, 18991231, 2**40, 0),
])
def test_native_values_as_stored(own_db, row):
    """Small prices, date-like numbers and large ones all come back exactly."""
    info, database = own_db
    mysql_admin("INSERT INTO `%s`.`tdx_day_data` (`code`, `time`, `open`, `high`, `low`, `close`,"
                " `volume`, `close2`) VALUES ('SH.EXACT', %d, %d, %d, %d, %d, %d, %d)"
                % ((info["db"],) + row))
    m = mv.Mysql(database)
    record = m.query_raw("SH.EXACT", row[0])
    assert native(m)
    assert [record[k] for k in ("datetime", "open", "high", "low", "close", "volume",
                                "ex_close")] == list(row)


def test_refused_native_connect_reads_through_share_queries(stock_db, reads):
    database = corekit.create_database(dict(stock_db))
    database.port = 1  # the driver connection stays open; a native one is refused
    m = mv.Mysql(database)
    assert m.query(CODE, 20180104) is not None
    assert not native(m) and reads == [(20180101, 20181231, [CODE])]


def test_reads_from_several_threads(database):
    """Not a supported use, but it must not break the native connection."""
    import threading
    m = mv.Mysql(database)
    codes = [c for c, *_ in dataset.STOCKS]
    errors = []

    def run(year):
        try:
            for code in codes:
                m.peek(code, year * 10000 + 704)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(y,)) for y in (2017, 2018, 2019, 2019)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and native(m)
    assert m.peek(CODE, 20190704) == mv.Mysql(database).peek(CODE, 20190704)


def test_records_are_stable(database):
    m = mv.Mysql(database)
    record = m.query_raw(CODE, 20180104)
    record["close"] = 1
    assert m.query(CODE, 20180104) == 1.0
    assert m.query_raw(CODE, 20180104) is record


def bar(close):
    return {"datetime": 20180104, "open": 1, "high": 1, "low": 1, "close": close, "ex_close": 1,
            "volume": 1}


@pytest.mark.parametrize("change, read, expected", [
    (lambda m: m.datas[CODE].__setitem__(20180104, bar(8)), None, 8.0),
    (lambda m: setattr(m, "datas", {}), None, None),
    (lambda m: m.load_day[CODE].update(end=20180630), (20180101, 20180101), 7.0),
    (lambda m: setattr(m, "load_day", {}), (20180101, 20181231), "stored"),
    (lambda m: setattr(m, "load_year", None), (20180101, 20181231), "stored"),  # clears
    (lambda m: setattr(m, "load_year", 2017), (20180101, 20181231), "stored"),  # clears
    (lambda m: setattr(m, "load_year", 2018.0), None, 7.0),
], ids=["record", "datas", "span", "load_day", "no-year", "earlier-year", "float-year"])
def test_cache_state_read_on_every_query(database, reads, log, change, read, expected):
    """A year already read is looked up through whatever the attributes hold now."""
    m = mv.Mysql(Relay(database))
    stored = m.query(CODE, 20180104)
    m.datas[CODE][20180104] = bar(7)
    del reads[:]
    change(m)
    assert m.query(CODE, 20180104) == (stored if expected == "stored" else expected)
    assert reads == ([] if read is None else [(*read, [CODE])])
    assert len(log.lines) == (expected is None)


def test_code_that_empties_the_cache_while_compared(database, log):
    m = mv.Mysql(database)
    close = m.query(CODE, 20180104)

    class Meddling(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            m.load_day.clear()
            m.datas.clear()
            return str.__eq__(self, other)

    assert m.query(Meddling(CODE), 20180104) in (close, None)


class Renamed(mv.Mysql):
    """Keeps its day-bar cache under another name, behind a property."""

    @property
    def datas(self):
        return vars(self)["bars"]

    @datas.setter
    def datas(self, value):
        vars(self)["bars"] = value


def test_cache_behind_a_class_attribute(database):
    m = Renamed(database)
    close = m.query(CODE, 20180104)
    vars(m)["datas"] = {CODE: {20180104: bar(1)}}  # shadowed by the property
    assert m.query(CODE, 20180104) == close != 1.0 and CODE in vars(m)["bars"]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((CODE,), {}),
    ((CODE, 20180104, 1), {}),
    ((CODE, 20180104), {"stock_id": CODE}),
    ((CODE,), {"date": 20180104}),
])
def test_query_arguments_that_do_not_fit(database, args, kwargs):
    m = mv.Mysql(database)
    for name in ("query", "query_open", "query_low", "query_high", "query_volume",
                 "query_turnover"):
        with pytest.raises(TypeError, match=name):
            getattr(m, name)(*args, **kwargs)
    with pytest.raises(TypeError):
        mv.Mysql.query(object(), CODE, 20180104)


def test_query_dates_of_other_number_types(database):
    import numpy as np
    m = mv.Mysql(database)
    close = m.query(CODE, 20180104)
    assert m.query(datetime=np.int64(20180104), stock_id=CODE) == close
    assert m.query(CODE, 20180104.0) == close


@pytest.mark.parametrize("requests, counts, sections, years_left", [
    # a new year's first request clears once the count is even
    ([20170302, 20170601, 20180104, 20180105, 20190103], [1, 1, 2, 3, 4],
     [(20170101, 20171231), None, (20180101, 20181231), None, (20190101, 20191231)], {2019}),
    # one request in 2018: the parity shifts and 2019 extends the span
    ([20170302, 20180104, 20190103], [1, 2, 3],
     [(20170101, 20171231), (20180101, 20181231), (20181231, 20191231)], {2018, 2019}),
], ids=["two-per-year", "one-in-a-year"])
@pytest.mark.parametrize("path", ["native", "share_queries"])
def test_year_advance(database, reads, path, requests, counts, sections, years_left):
    m = mv.Mysql(database if path == "native" else Relay(database))
    assert native(m) is False  # decided on the first load
    for day, count, section in zip(requests, counts, sections):
        before = len(reads)
        assert m.query(CODE, day) is not None
        assert m.load_year_num == count
        if path == "share_queries":
            assert reads[before:] == ([] if section is None else [(*section, [CODE])])
    assert native(m) is (path == "native")
    assert {d // 10000 for d in m.datas[CODE]} == years_left
    if years_left == {2019}:
        assert m.load_year is None and m.load_day == {CODE: {"beg": 20190101, "end": 20191231}}
    else:
        assert m.load_day == {CODE: {"beg": 20180101, "end": 20191231}}


@pytest.mark.parametrize("span, load_year, count, day, section, after", [
    # a year before the span: one section up to its first day, no advance
    ((20150101, 20161231), 2016, 1, 20120315, (20120101, 20150101), (20120101, 20161231)),
    # a year after the span with no clear due: from its last day on
    ((20150101, 20151231), 2015, 2, 20170103, (20151231, 20171231), (20150101, 20171231)),
    # inside the span: nothing
    ((20150101, 20171231), 2017, 1, 20160704, None, (20150101, 20171231)),
])
def test_sections(database, reads, span, load_year, count, day, section, after):
    m = mv.Mysql(Relay(database))
    m.load_day["SH.X"] = {"beg": span[0], "end": span[1]}
    m.load_year, m.load_year_num = load_year, count
    assert m._Mysql__get_query_datetime_section(day, "SH.X") == ([] if section is None else [section])
    m.load_data(day, ["SH.X"])
    assert reads == ([] if section is None else [(*section, ["SH.X"])])
    assert m.load_day["SH.X"] == {"beg": after[0], "end": after[1]}
    assert m.load_year == max(load_year, day // 10000)


def test_covered_year_is_not_read_again(own_db, log):
    info, database = own_db
    m = mv.Mysql(database)
    assert m.query(CODE, 20180104) is not None and native(m)
    # a row added later is not seen until the cache is cleared
    mysql_admin("INSERT INTO `%s`.`tdx_day_data` (`code`, `time`, `open`, `high`, `low`, `close`,"
                " `volume`, `close2`) VALUES ('%s', 20180106, 1, 1, 1, 1, 1, 1)" % (info["db"], CODE))
    assert m.query(CODE, 20180106) is None
    assert mv.Mysql(database).query(CODE, 20180106) == 1.0


def test_load_data(database, reads):
    m = mv.Mysql(Relay(database))
    for empty in (None, []):
        m.load_data(20180104, empty)
    assert reads == [] and m.load_year_num == 0 and m.load_day == {}
    m.load_data(20180104, [CODE, "SH.600000"])
    assert [r[2] for r in reads] == [[CODE], ["SH.600000"]]
    assert set(m.datas) == {CODE, "SH.600000"} and m.load_year_num == 1


def test_stock_without_rows(database, reads, log):
    m = mv.Mysql(Relay(database))
    for day in (20180104, 20180105, 20180106):
        assert m.query_raw("SH.NONE", day) is None
    assert len(reads) == 1 and "SH.NONE" not in m.datas
    assert m.load_day["SH.NONE"] == {"beg": 20180101, "end": 20181231}
    assert log.lines[-1] == ("data", "stock [SH.NONE] datetime data missing, datetime[20180106]")
    assert len(log.lines) == 3


@pytest.mark.parametrize("path", ["native", "share_queries"])
def test_failed_read_marks_nothing(own_db, path):
    info, database = own_db
    m = mv.Mysql(database if path == "native" else Relay(database))
    assert m.query(CODE, 20180104) is not None
    m.load_year_num = 2  # so that 2019 advances without a clear
    table = "`%s`.`tdx_day_data`" % info["db"]
    mysql_admin("RENAME TABLE %s TO `%s`.`bars_away`" % (table, info["db"]))
    try:
        for day in (20190103, 20170103):  # after and before the span
            with pytest.raises(Exception, match="doesn't exist"):
                m.query(CODE, day)
        with pytest.raises(Exception, match="doesn't exist"):
            m.query("SH.600000", 20180104)
        assert m.load_day == {CODE: {"beg": 20180101, "end": 20181231}}
    finally:
        mysql_admin("RENAME TABLE `%s`.`bars_away` TO %s" % (info["db"], table))
    # the next request reads again
    assert m.query(CODE, 20170103) is not None
    assert m.query("SH.600000", 20180104) is not None


def test_statement_error_type(own_db):
    import mysql.connector
    info, database = own_db
    m = mv.Mysql(database)
    mysql_admin("DROP TABLE `%s`.`tdx_day_data`" % info["db"])
    with pytest.raises(mysql.connector.errors.ProgrammingError):
        m.query(CODE, 20180104)


# --- price queries ---------------------------------------------------------------

@pytest.fixture
def priced(database):
    """A Mysql with the record of CODE on 20180104 set to known values."""
    m = mv.Mysql(database)
    m.query_raw(CODE, 20180104).update(open=1000, high=1200, low=900, close=1100, ex_close=1050,
                                       volume=50)
    return m


@pytest.mark.parametrize("flag, name, expected", [
    (False, "query", 1100.0),
    (True, "query", 1050),
    (False, "query_open", 1000),
    (True, "query_open", 1000),
    (False, "query_high", 1200),
    (False, "query_low", 900),
    (False, "query_volume", 50),
    (False, "query_turnover", 5250000.0),
    (True, "query_turnover", 5125000.0),
])
def test_price_queries(priced, monkeypatch, flag, name, expected):
    monkeypatch.setattr(define, "USE_REFERENDUM_PRICE", flag)
    got = getattr(priced, name)(CODE, 20180104)
    assert got == expected and type(got) is type(expected)
    assert priced.peek(CODE, 20180104, False) == (1050 if flag else 1100.0)


def test_flag_read_per_call(priced, monkeypatch):
    monkeypatch.setattr(define, "USE_REFERENDUM_PRICE", True)
    assert priced.query(CODE, 20180104) == 1050
    monkeypatch.setattr(define, "USE_REFERENDUM_PRICE", False)
    assert priced.query(stock_id=CODE, datetime=20180104) == 1100.0


@pytest.mark.parametrize("name", ["query", "query_open", "query_low", "query_high",
                                  "query_volume", "query_turnover"])
def test_saturday(priced, log, name):
    assert getattr(priced, name)(CODE, 20180106) is None
    assert log.lines == [("data", "stock [SH.600588] datetime data missing, datetime[20180106]")]
    assert priced.peek(CODE, 20180106) is None and len(log.lines) == 1


def test_peek(database, reads, log):
    m = mv.Mysql(Relay(database))
    assert m.peek(CODE, 20180104, bLoad=False) is None
    assert reads == [] and m.load_year_num == 0
    assert m.peek(CODE, 20180104) == float(m.datas[CODE][20180104]["close"])
    assert len(reads) == 1 and log.lines == []


# --- capital -----------------------------------------------------------------------

@pytest.fixture
def capital(own_db, unique_name):
    """A stock with reports of 20180630, 20181231 (total 123456789) and 20190630."""
    info, database = own_db
    code = "SH.C" + unique_name[-8:]
    mysql_admin("INSERT INTO `%s`.`std_dzh_capital_report` (`id`, `datetime`, `total_capital`,"
                " `unlimited_sell_shares`, `A_shares`) VALUES ('%s', 20181231, 123456789, 0,"
                " 50000000), ('%s', 20180630, 100000000, 7000, 0), ('%s', 20190630, 130000000,"
                " 8000, 0)" % (info["db"], code, code, code))
    return database, code


@pytest.mark.parametrize("day, factor, expected", [
    (20190101, "total_capital", 12345.6789),
    (20181231, "total_capital", 12345.6789),  # a report dated on the day is in force
    (20180101, "total_capital", 10000.0),     # all later: the earliest
    (20990101, "total_capital", 13000.0),
    (20190101, "unlimited_sell_shares", 5000.0),  # 0 stored: A_shares instead
    (20180701, "unlimited_sell_shares", 0.7),
    (20180701, "A_shares", 0.0),
])
def test_get_capital(capital, day, factor, expected):
    database, code = capital
    assert mv.Mysql(database).get_capital(day, code, factor) == expected


def test_capital_caches_are_shared(capital, monkeypatch):
    database, code = capital
    first = mv.Mysql(database)
    assert first.get_capital(20190101, code) == 12345.6789
    assert first.capital_report_keys[code] == [20180630, 20181231, 20190630]
    assert set(first.capital_report_data[code]) == {20180630, 20181231, 20190630}
    assert "capital_report_data" not in vars(first)
    for name in ("get_capital_report_dates", "get_capital_report_data"):
        monkeypatch.setattr(sq, name, None)  # a second object reads nothing
    assert mv.Mysql(database).get_capital(20190101, code, factor_name="total_capital") == 12345.6789
    with pytest.raises(KeyError):
        first.get_capital(20190101, code, "B_shares")


def test_capital_search_over_text_dates(unique_name):
    code = "SH.T" + unique_name[-8:]
    reports = {"20180630": 1, "20181231": 2, "20190630": 3}
    mv.Mysql.capital_report_data[code] = {d: {"total_capital": v * 10000, "A_shares": 0,
                                              "unlimited_sell_shares": 0}
                                          for d, v in reports.items()}
    mv.Mysql.capital_report_keys[code] = list(reports)
    m = mv.Mysql.__new__(mv.Mysql)
    assert [m.get_capital(d, code) for d in (20180101, 20181231, 20190101, 20990101)] == [
        1.0, 2.0, 2.0, 3.0]


def test_stock_without_reports(database, monkeypatch):
    calls = []
    for name in ("get_capital_report_dates", "get_capital_report_data"):
        real = getattr(sq, name)
        monkeypatch.setattr(sq, name, lambda db, code, real=real, name=name:
                            calls.append(name) or real(db, code))
    m = mv.Mysql(database)
    assert m.get_capital(20190101, "SH.NOREPORT") is None
    assert m.get_capital(20190101, "SH.NOREPORT") is None
    assert len(calls) == 4 and "SH.NOREPORT" not in m.capital_report_keys


# --- limit-up ----------------------------------------------------------------------

class LimitVault(mv.Mysql):
    """Closes from `closes` ((code, day) -> close); the rest is Mysql's."""

    def __init__(self, database, closes):
        super().__init__(database)
        self.closes = closes
        self.asked = []

    def query(self, stock_id, datetime):
        self.asked.append(datetime)
        return self.closes.get((stock_id, datetime))


def dividend(cash, reg):
    return {"type": 1, "dividend": cash, "transfer": 0.0, "qty": 0.0, "price": 0.0, "ratio": 1,
            "announcement_date": 0, "reg_date": reg}


@pytest.mark.parametrize("pre, close, expected", [
    (1000, 1100, True),      # limit 11.00
    (1000, 1099.99, None),
    (1000, 1101, True),
    (115, 126, True),        # 1.15 * 1.1 lies just below 1.265: 1.26
    (115, 125.99, None),
    (1234, 1357, True),      # 13.574 -> 13.57
    (1234, 1356, None),
])
def test_limit_units(database, pre, close, expected):
    v = LimitVault(database, {("S", DAYS[10]): pre, ("S", DAYS[11]): close})
    v.dividends["S"] = {}
    assert v.is_limit_up("S", DAYS[11]) is expected


def test_limit_cases(database, capsys):
    d = DAYS
    v = LimitVault(database, {("A", d[10]): 1000, ("A", d[12]): 1100,   # suspended on d[11]
                              ("B", d[10]): 1100, ("B", d[11]): 1100,   # reg date on d[10]
                              ("B", d[12]): 1099,
                              ("N", d[20]): 500, ("F", d[0]): 100})
    v.dividends.update({"A": {}, "B": {d[11]: dividend(10.0, d[10])}, "N": {}, "F": {}})
    assert v.is_limit_up("A", d[11]) is None               # no close that day
    assert v.is_limit_up("A", d[12]) is True               # previous close of d[10]
    assert v.is_limit_up("B", d[11]) is True               # 11.00 - 1.00 cash -> limit 11.00
    v.dividends["B"][d[11]] = dividend(10.0, 0)
    assert v.is_limit_up("B", d[11]) is None               # without it: limit 12.10
    assert v.is_limit_up("B", d[12]) is None
    capsys.readouterr()
    assert v.is_limit_up("N", d[20]) is True               # first close of the stock
    assert capsys.readouterr().out == (
        "('N', %d, 'get_nearest_price none')\nstock_id[N]trade_day[%d]可能是上市新股\n"
        % (d[19], d[20]))
    v.asked.clear()
    assert v.is_limit_up("F", d[0]) is True                # first calendar day
    assert capsys.readouterr().out == "stock_id[F]trade_day[%d]可能是上市新股\n" % d[0]
    assert v.asked == [d[0]]                               # the last calendar day never asked
    v.closes[("F", 20180106)] = 100
    with pytest.raises(ValueError):
        v.is_limit_up("F", 20180106)


def test_limit_up_end_to_end(database):
    """Every day of two stocks (one with a bonus and a cash dividend) against the
    rule worked in Python."""
    m = mv.Mysql(database)
    for code in ("SH.600000", "SZ.000001"):
        bars = sq.query_all_stock_close(database, 20170101, 20181231, [code])[code]
        days = [d for d in DAYS if d <= 20181231]
        for i in range(1, len(days)):
            day, pre_day = days[i], days[i - 1]
            if day not in bars or pre_day not in bars:
                continue
            pre = bars[pre_day]["close"] / 100
            div = m.query_dividend_by_reg_date(code, pre_day)
            if div:
                pre = sq.get_dividend_pre_price(pre, div)
            limit = decimal.Decimal(pre * 1.1).quantize(decimal.Decimal("0.01")) * 100
            expected = True if bars[day]["close"] >= limit else None
            assert m.is_limit_up(code, day) is expected, (code, day)


# --- blocks ------------------------------------------------------------------------

def test_blocks(database):
    import pandas as pd
    m = mv.Mysql(database)
    stk = m.block_stk
    assert m.get_block_ids("SH.600000") == stk[stk.stock_id == "SH.600000"].block_id.tolist()
    assert 300013 in m.get_block_ids(code="SZ.000001")
    assert m.get_block_ids("SH.NOBLOCK") == []
    assert m.get_block_name(300013) == "银行"
    m.block_stk = pd.DataFrame({"block_id": [3, 1, 2, 9], "stock_id": ["X", "X", "Y", "X"]})
    assert m.get_block_ids("X") == [3, 1, 9]
    m.block_msg = pd.DataFrame({"block_id": [7, 5, 7], "block_name": ["a", "b", "c"]})
    assert m.get_block_name(block_id=7) == "a"
    with pytest.raises(IndexError):
        m.get_block_name(8)


# --- module and factory --------------------------------------------------------------

def test_module_names():
    import decimal as dec
    import pandas
    assert mv.Decimal is dec.Decimal and mv.pd is pandas
    assert mv.Mysql.__mro__[1] is mv.class_market_vault
    assert mv.Mysql.pattern == "Mysql"
    assert "__init__" not in vars(mv.Mysql)


def test_use(use_stock_db, monkeypatch, capsys):
    a = mv.use()
    out = capsys.readouterr().out
    assert out.startswith("use mysql\nconnect 127.0.0.1:3306 %s root\n" % use_stock_db["db"])
    assert type(a) is mv.Mysql and a.pattern == "Mysql"
    monkeypatch.setattr(define, "USE_MARKETVAULT", "elsewhere")
    b = mv.use()                          # the default was read at import
    assert type(b) is mv.Mysql and b.database is not a.database and b.datas is not a.datas
    assert a.capital_report_data is b.capital_report_data is mv.Mysql.capital_report_data
    assert a.capital_report_keys is mv.Mysql.capital_report_keys
    assert a.query(CODE, 20180104) == b.query(CODE, 20180104) and b.datas is not a.datas
    reports = sq.get_capital_report_data(a.database, "SH.600000")["SH.600000"]
    in_force = reports[max(d for d in reports if d <= 20190101)]["total_capital"]
    assert a.get_capital(20190101, "SH.600000") == int(in_force) / 10000
    assert a.is_limit_up(CODE, 20180104) is None


@pytest.mark.parametrize("pattern", ["MySQL", "", None, "Mysql"])
def test_use_other_patterns(monkeypatch, capsys, pattern):
    opened = []
    monkeypatch.setattr(corekit, "create_database", lambda *a: opened.append(a))
    assert mv.use(pattern=pattern) is None
    assert capsys.readouterr().out == "init MARKETVAULT error\n" and opened == []


def test_import_needs_the_default():
    r = run_python(textwrap.dedent("""
        from common import define
        del define.USE_MARKETVAULT
        try:
            import frame.market_vault
        except Exception as e:
            print(type(e.__cause__ or e).__name__, e.__cause__ or e)
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("AttributeError module 'common.define' has no attribute "
                                     "'USE_MARKETVAULT'")


def test_failed_connect_raises_in_a_fresh_interpreter(stock_db):
    r = run_python(textwrap.dedent("""
        import warnings
        warnings.simplefilter("ignore")
        import corekit
        from frame import market_vault as mv
        corekit.get_db_info().update(%r)
        corekit.get_db_info()["port"] = 1
        try:
            mv.use("mysql")
        except ConnectionError as e:
            print("ConnectionError", e)
    """ % dict(stock_db)))
    assert r.returncode == 0 and "ConnectionError no connection" in r.stdout, r.stderr


# --- codes given as one text, values SQL cannot take, lost connections ----------------

@pytest.mark.parametrize("call, name", [
    (lambda m: m.load_dividend("B" * 2**21), "stocks_id"),
    (lambda m: m.load_dividend(CODE), "stocks_id"),
    (lambda m: m.load_data(20180104, CODE), "stock_ids"),
    (lambda m: m.get_stock_datas(20180104, 0, 0, CODE), "limit_codes"),
])
def test_a_text_is_not_a_list_of_codes(database, call, name):
    m = mv.Mysql(database)
    with pytest.raises(TypeError, match=name + " must be a collection of codes"):
        call(m)
    m.load_dividend([CODE])
    assert m.query(CODE, 20180104) is not None


def test_a_code_sql_cannot_take(database):
    with pytest.raises(ValueError, match="stock_id holds a lone surrogate"):
        mv.Mysql(database).query("SH.\udc80", 20180104)


def test_lost_connections_connect_again_on_the_next_call(own_db):
    import mysql.connector
    info, database = own_db
    m = mv.Mysql(database)
    assert m.query(CODE, 20180104) is not None and native(m)
    for (pid,) in mysql_admin("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '%s'"
                              % info["db"]):
        mysql_admin("KILL %d" % pid)
    # the day bars over the native connection, the dividends over the driver's
    for read in (lambda: m.query(CODE, 20190104), lambda: m.load_dividend(["SH.600000"])):
        try:
            read()  # may be the call that finds its connection gone
        except mysql.connector.Error:
            pass
        read()
    assert m.query(CODE, 20190104) is not None and native(m)
    assert "SH.600000" in m.dividends

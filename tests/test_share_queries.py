"""share_queries over the sample stock database (tests/fixtures/stock_db).

Reads run against the shared session database; cases that need rows the sample
data does not hold (NULL membership texts, odd listing ids, non-positive ROIC)
and the writing functions use a small scratch database of their own.
"""
import decimal
import math
import os
import random
import uuid
from decimal import Decimal

import mysql.connector
import numpy as np
import pandas as pd
import pymysql
import pytest

import corekit
from conftest import free_port, run_python
from fixtures.stock_db import dataset
from frame import share_queries as sq

# pandas names SQLAlchemy whenever it is handed a DB-API connection
pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")


@pytest.fixture(scope="module")
def tables():
    return dataset.tables()


@pytest.fixture(scope="module")
def database(stock_db):
    return corekit.create_database(dict(stock_db))


def rows_of(tables, name):
    columns, rows = tables[name]
    return [dict(zip(columns, r)) for r in rows]


def bars(tables, code):
    return sorted((r for r in rows_of(tables, "tdx_day_data") if r["code"] == code),
                  key=lambda r: r["time"])


class LogRecorder:
    def __init__(self):
        self.lines = []

    def WriteLog(self, channel, text):
        self.lines.append((channel, text))


# --- scratch database -----------------------------------------------------------

SCRATCH_SCHEMA = [
    "CREATE TABLE `index` (`index_name` VARCHAR(16), `datetime` INT, `add` TEXT NULL,"
    " `remove` TEXT NULL)",
    "CREATE TABLE `std_listing_date` (`id` VARCHAR(16), `listing_date` INT)",
    "CREATE TABLE `gem_stock` (`id` VARCHAR(16))",
    "CREATE TABLE `all_stock` (`id` VARCHAR(16), `name` VARCHAR(64), `industry` VARCHAR(64))",
    "CREATE TABLE `std_roic_roce` (`id` VARCHAR(16), `datetime` INT, `roic` INT, `roce` INT)",
    "CREATE TABLE `odd name` (`id` VARCHAR(16), `name` VARCHAR(64), `industry` VARCHAR(64))",
    "CREATE TABLE `rows` (`a` INT, `b` VARCHAR(16))",
]
SCRATCH_ROWS = {
    "index": [("sh000905", 20190101, None, "SZ.000001"), ("sh000905", 20190601, "SH.600000", None)],
    "std_listing_date": [("SH.600625", 20000101), ("SH.600625", 20000101), ("SH.900901", 19920101),
                         ("sh600625", 19990101), ("SZ.000015", 20010101), ("SZ.200012", 19980101)],
    "std_roic_roce": [("A", 20181231, 5, 7), ("B", 20181231, 0, 7), ("C", 20181231, 9, -1),
                      ("D", 20171231, 5, 7)],
    "odd name": [("X.1", "x`1", "odd")],
}


@pytest.fixture(scope="module")
def scratch():
    admin = pymysql.connect(host="127.0.0.1", port=3306, user="root", password="",
                            autocommit=True, charset="utf8mb4")
    name = f"qt_test_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    with admin.cursor() as cur:
        cur.execute("CREATE DATABASE `%s` CHARACTER SET utf8mb4" % name)
        cur.execute("USE `%s`" % name)
        for sql in SCRATCH_SCHEMA:
            cur.execute(sql)
        for table, rows in SCRATCH_ROWS.items():
            marks = ", ".join(["%s"] * len(rows[0]))
            cur.executemany("INSERT INTO `%s` VALUES (%s)" % (table, marks), rows)
    info = {"host": "127.0.0.1", "port": 3306, "user": "root", "passwd": "", "db": name,
            "charset": "utf8mb4"}
    try:
        yield corekit.create_database(info), admin
    finally:
        with admin.cursor() as cur:
            cur.execute("DROP DATABASE IF EXISTS `%s`" % name)
        admin.close()


def scratch_rows(admin, sql):
    with admin.cursor() as cur:
        cur.execute(sql)
        return list(cur.fetchall())


# --- trading calendar and day bars ----------------------------------------------

def test_get_trade_day(database, tables):
    days = dataset.trading_days()
    assert sq.get_trade_day(database) == days
    assert sq.get_trade_day(database, limit=1) == days[:1]
    assert sq.get_trade_day(database=database, begintime=20200101, endtime=20200110) == [
        20200102, 20200103, 20200106, 20200107, 20200108, 20200109, 20200110]
    assert sq.get_trade_day(database, 20200401, 20200430) == []
    assert sq.get_trade_day(database, stock_id="SH.000300") == days
    assert sq.get_trade_day(database, stock_id="XX.000000") == []
    assert sq.get_trade_day(database, limit=0) == []
    assert sq.get_trade_day(database, limit=np.int64(2)) == days[:2]


class Watched:
    """The connection with the statements sent through it noted."""

    def __init__(self, link):
        self.link, self.sent = link, []

    def __getattr__(self, name):
        if name in ("Query", "Execute", "Executemany"):
            self.sent.append(name)
        return getattr(self.link, name)


@pytest.mark.parametrize("value, error, told", [
    (-1, ValueError, "must be at least 0, not -1"),
    (-(2 ** 70), OverflowError, ""),
    (2.7, TypeError, "must be an integer, not float"),
    (4.0, TypeError, "must be an integer, not float"),
    (True, TypeError, "must be an integer, not bool"),
    ("3", TypeError, "must be an integer, not str"),
    (Decimal("3"), TypeError, "must be an integer, not decimal.Decimal"),
    (None, TypeError, "must be an integer, not NoneType"),
])
@pytest.mark.parametrize("call, name", [
    (lambda db, v: sq.get_trade_day(db, limit=v), "limit"),
    (lambda db, v: sq.get_sh000001_ma(db, 20190315, v), "period"),
    (lambda db, v: sq.insert_data(db, "rows", [(1, "a")], step=v), "step"),
])
def test_a_count_is_a_whole_number_checked_before_any_sql(database, call, name, value, error, told):
    watched = Watched(database)
    if name == "step" and error is ValueError:
        told = "must be at least 1, not -1"
    with pytest.raises(error, match=("%s %s" % (name, told)) if told else None):
        call(watched, value)
    assert watched.sent == []


def test_query_stock_close(database, tables):
    bar = [b for b in bars(tables, "SH.600000") if b["time"] == 20200313][0]
    # Sunday 20200315: the Friday bar
    assert sq.query_stock_close(database, "SH.600000", 20200315) == (
        bar["close"] / 100.0, bar["close2"] / 100.0, 20200313)
    assert sq.query_stock_close(database, id="SZ.300750", datetime=20180608) == (None, None, None)
    assert sq.query_stock_close(database, "XX.1", 20200101) == (None, None, None)


def test_query_stock_price_for_calc_pe(database, tables, monkeypatch):
    log = LogRecorder()
    monkeypatch.setattr(sq, "log", log)
    bar = [b for b in bars(tables, "SH.600000") if b["time"] == 20200313][0]
    got = sq.query_stock_price_for_calc_pe(database, "SH.600000", 20200315)
    assert got == {"datetime": 20200313, "close": bar["close"] / 100.0,
                   "close2": bar["close2"] / 100.0, "pre_day": 2}
    assert log.lines == [("data", "stock [SH.600000] day data missing, datetime[20200315]")]
    got = sq.query_stock_price_for_calc_pe(database, "SH.600000", 20200313)
    assert got["pre_day"] == 0 and len(log.lines) == 1
    # across a year end: 20190101 asked, last bar 20181228
    assert sq.query_stock_price_for_calc_pe(database, "SH.600000", 20190101)["pre_day"] == 3
    assert sq.query_stock_price_for_calc_pe(database, "SZ.300750", 20180101) is None


@pytest.mark.parametrize("day, found, count", [
    (20200131, 20200203, 2),   # a month counts 30 days
    (20191231, 20200102, 1),   # over a year end
    (20200310, 20200311, 1),
])
def test_query_stock_next_price_date_for_calc_pe(database, day, found, count):
    assert sq.query_stock_next_price_date_for_calc_pe(database, "SH.600000", day) == {
        "datetime": found, "next_day": count}


def test_query_stock_next_price_date_missing(database):
    assert sq.query_stock_next_price_date_for_calc_pe(database, "SH.600000", 20200331) is None


def test_query_all_stock_close(database, tables):
    every = sq.query_all_stock_close(database, 20190101, 20191231)
    want = {}
    for r in rows_of(tables, "tdx_day_data"):
        if 20190101 <= r["time"] <= 20191231:
            want.setdefault(r["code"], {})[r["time"]] = {
                "datetime": r["time"], "open": r["open"], "high": r["high"], "low": r["low"],
                "close": r["close"], "ex_close": r["close2"], "volume": r["volume"]}
    assert every == want
    record = every["SH.600000"][20190102]
    assert list(record) == ["datetime", "open", "high", "low", "close", "ex_close", "volume"]
    assert all(type(v) is int for v in record.values())
    assert sq.query_all_stock_close(database, 20190101, 20191231, []) == want
    some = sq.query_all_stock_close(database, 20190101, 20191231, ("SZ.300750", "XX.1"))
    assert list(some) == ["SZ.300750"] and some["SZ.300750"] == want["SZ.300750"]
    assert sq.query_all_stock_close(database, 20210101, 20211231) == {}


def scaled(r):
    return {"datetime": r["time"], "open": r["open"] / 100.0, "high": r["high"] / 100.0,
            "low": r["low"] / 100.0, "close": r["close"] / 100.0, "ex_close": r["close2"] / 100.0}


def test_query_stock_data(database, tables):
    want = [scaled(b) for b in bars(tables, "SZ.300331") if 20190601 <= b["time"] <= 20190630]
    got = sq.query_stock_data(database, "SZ.300331", 20190601, 20190630)
    assert got == want and len(got) == 19
    assert list(got[0]) == ["datetime", "open", "high", "low", "close", "ex_close"]
    tail = sq.query_stock_data(database, id="SZ.300331", query_time=20200325)
    assert [r["datetime"] for r in tail] == [20200325, 20200326, 20200327, 20200330, 20200331]
    assert sq.query_stock_data(database, "SZ.300331", 20200401) == []


def test_query_one_stock_data(database, tables):
    bar = [b for b in bars(tables, "SH.600588") if b["time"] == 20180831][0]
    assert sq.query_one_stock_data(database, "SH.600588", 20180831) == scaled(bar)
    assert sq.query_one_stock_data(database, "SH.600588", 20180903) is None  # suspended


def test_query_some_stock_datas(database, tables):
    ids = ["SH.600000", "SH.600588", "SH.600000"]
    days = [20180903, 20180903, 20180904]  # SH.600588 is suspended that day
    got = sq.query_some_stock_datas(database, ids, days)
    assert got == {"SH.600000": {b["time"]: scaled(b) for b in bars(tables, "SH.600000")
                                 if b["time"] in (20180903, 20180904)}}
    assert sq.query_some_stock_datas(database, ["SH.600000"], [20180903, 20180904]) is None
    assert sq.query_some_stock_datas(database, [], []) is None


# --- index data, suspensions, returns -------------------------------------------------

def test_query_index_data(database, tables):
    index = [r for r in rows_of(tables, "index_day_data")]
    got = sq.query_index_data(database)
    assert got == {r["time"]: r["close"] for r in index if r["code"] == "SH.000001"}
    assert list(got) == sorted(got)
    got = sq.query_index_data(database, 20190101, 20190131, "SH.000300")
    assert got == {r["time"]: r["close"] for r in index
                   if r["code"] == "SH.000300" and 20190101 <= r["time"] <= 20190131}
    assert sq.query_index_data(database, stock_id="XX.1") == {}


def test_get_sh000001_ma(database, tables):
    closes = [r["close"] / 1000 for r in rows_of(tables, "std_data_yahoo")
              if r["id"] == "sh000001" and r["time"] <= 20190315]
    mean, last = sq.get_sh000001_ma(database, 20190315, 4)
    assert mean == pytest.approx(sum(closes[-4:]) / 4, rel=1e-12) and last == closes[-1]
    # fewer rows than the period: divided by the rows found
    first_two = [r["close"] / 1000 for r in rows_of(tables, "std_data_yahoo")
                 if r["id"] == "sh000001"][:2]
    assert sq.get_sh000001_ma(database, 20170104, 30) == pytest.approx(
        (sum(first_two) / 2, first_two[1]))
    with pytest.raises(IndexError):
        sq.get_sh000001_ma(database, 20161231, 4)
    with pytest.raises(ZeroDivisionError):
        sq.get_sh000001_ma(database, 20190315, 0)


def test_get_suspend_date_links(database):
    got = sq.get_suspend_date_links(database, 20180101, 20181231)
    assert got == {"SH.600588": {d: (20180831, 20180910)
                                 for d in (20180903, 20180904, 20180905, 20180906, 20180907)}}
    assert sq.get_suspend_date_links(database, 20190101, 20191231) == {}


def test_get_stock_index_data(database, scratch):
    got = sq.get_stock_index_data(database)
    assert got == {"sh000300": {
        20171211: {"add": ["SZ.300331"], "remove": ["SZ.000892"]},
        20181217: {"add": ["SZ.300750"], "remove": [""]},
        20190617: {"add": ["SH.600588", "SZ.300750"], "remove": ["SZ.300331"]}}}
    assert sq.get_stock_index_data(database, "sh000905") == {}
    link, _ = scratch
    # NULL texts read as empty lists
    assert sq.get_stock_index_data(link, index_name="sh000905") == {"sh000905": {
        20190101: {"add": [], "remove": ["SZ.000001"]},
        20190601: {"add": ["SH.600000"], "remove": []}}}


@pytest.mark.parametrize("t1, t2, days", [
    (20200301, 20200228, 2), (20200228, 20200301, -2), (20210101, 20201231, 1),
    (20200101, 20200101, 0),
])
def test_calc_days_intervel(t1, t2, days):
    assert sq.calc_days_intervel(t1, t2) == days


@pytest.mark.parametrize("bad", [20201301, 20200230, 20200132])
def test_calc_days_intervel_invalid(bad):
    with pytest.raises(ValueError):
        sq.calc_days_intervel(bad, 20200101)


def test_calc_profit_compound(database, tables, capsys):
    def close2(code, day):
        found = [b for b in bars(tables, code) if b["time"] <= day]
        return found[-1]["close2"] / 100.0 if found else None

    sq.calc_profit_compound(database, {})
    assert capsys.readouterr().out == ""

    codes = ["SH.600000", "SZ.300750", "SH.600036"]  # SZ.300750 has no bar by 20170431
    sq.calc_profit_compound(database, {2017: codes, 2019: []})
    out = capsys.readouterr().out.splitlines()
    money, share = 1500000, 1500000 / 3
    gain1 = gain2 = 0.0
    for code in ("SH.600000", "SH.600036"):
        p0, p1, p2 = close2(code, 20170431), close2(code, 20180431), close2(code, 20190431)
        gain1 += (p1 - p0) * (share / p0)
        gain2 += (p2 - p0) * (share / p0)
    line = (2017, 3, "%.2f" % ((money + gain1) / money),
            "year1:%.2f%%\t\tyear2:%.2f%%" % (gain1 / money * 100, gain2 / money * 100))
    assert out[0] == repr(line)
    assert out[1] == repr((2019, 0, "%.2f" % ((money + gain1) / money),
                           "year1:0.00%\t\tyear2:0.00%"))

    # the stop test comes after the gains: stock_number 1 still takes two stocks
    sq.calc_profit_compound(database, {2017: ["SH.600000", "SH.600036", "SZ.000001"]},
                            init_money=300, stock_number=1)
    first = capsys.readouterr().out
    sq.calc_profit_compound(database, {2017: ["SH.600000", "SH.600036", "XX.1"]},
                            init_money=300, stock_number=1)
    assert capsys.readouterr().out == first


# --- dividends, allotments, ex-rights prices ------------------------------------------

def test_get_stock_dividend_allotment_all(database, tables):
    got = sq.get_stock_dividend_allotment_all(
        database, ["SZ.000001", "SH.600000", "SZ.000892", "SH.600588", "XX.1"])
    assert list(got) == ["SH.600000", "SZ.000001", "SH.600588", "SZ.000892"]  # by first day
    # two rows of one day are summed; the first row's other fields are kept
    merged = got["SZ.000001"][20170721]
    assert list(merged) == ["type", "dividend", "transfer", "qty", "price", "ratio",
                            "announcement_date", "reg_date"]
    assert merged == {"type": 1, "dividend": 1.58, "transfer": 2.0, "qty": 0.0, "price": 0.0,
                      "ratio": 1, "announcement_date": 20170714, "reg_date": 20170720}
    assert list(got["SZ.000001"]) == [20170721, 20180712, 20190626]
    # the type 2 row of SH.600000 on 20170525 adds nothing
    assert got["SH.600000"][20170525]["dividend"] == 2.0
    assert got["SH.600000"][20170525]["transfer"] == 3.0
    assert got["SZ.000892"] == {20190610: {
        "type": 11, "dividend": 0.0, "transfer": 0.0, "qty": 0.0, "price": 0.0, "ratio": 0.5,
        "announcement_date": 20190531, "reg_date": 20190606}}
    assert got["SH.600588"][20190614]["announcement_date"] == 0
    assert sq.get_stock_dividend_allotment_all(database, ["XX.1"]) == {}
    assert sq.get_stock_dividend_allotment_all(database, []) == {}


def test_get_dividend_by_reg_date(database):
    frame = sq.get_dividend_by_reg_date(database, 20170524)
    assert list(frame.columns) == [
        "id", "date", "type", "dividend", "price", "transfer", "qty", "preFlow", "preTotal",
        "flow", "total", "announcement_date", "reg_date"]
    assert sorted(frame["type"]) == [1, 2]  # every row of the day, type 2 included
    assert set(frame["id"]) == {"SH.600000"}
    empty = sq.get_dividend_by_reg_date(database, date=20170525)
    assert len(empty) == 0 and len(empty.columns) == 13


def record(dividend=0.0, price=0.0, transfer=0.0, qty=0.0):
    return {"dividend": dividend, "price": price, "transfer": transfer, "qty": qty}


@pytest.mark.parametrize("price, rec, want", [
    (10.0, record(dividend=5), 9.5),
    (10.0, record(dividend=5, transfer=10), 4.75),
    (10.0, record(dividend=5, qty=3, price=5.0), 8.46),
    (10.25, record(transfer=10), 5.12),
    (10.75, record(transfer=10), 5.38),
    (2.675, record(), 2.67),  # the double lies below 2.675
    (10, record(dividend=Decimal("5"), transfer=10), 4.75),
])
def test_get_dividend_pre_price(price, rec, want):
    assert sq.get_dividend_pre_price(price, rec) == want


@pytest.mark.parametrize("price, rec, want", [
    (9.5, record(dividend=5), 10.0),
    (4.75, record(dividend=5, transfer=10), 10.0),
    (8.46, record(dividend=5, qty=3, price=5.0), 9.998000000000001),
])
def test_get_dividend_re_price(price, rec, want):
    assert sq.get_dividend_re_price(price=price, dividend=rec) == want


def test_ex_rights_price_errors():
    with pytest.raises(KeyError):
        sq.get_dividend_pre_price(10.0, {"dividend": 1, "price": 0, "transfer": 0})
    with pytest.raises(TypeError):
        sq.get_dividend_re_price(10.0, record(dividend="1"))
    with pytest.raises(ZeroDivisionError):
        sq.get_dividend_pre_price(10.0, record(transfer=-10))
    with pytest.raises(decimal.InvalidOperation):
        sq.get_dividend_pre_price(1e300, record())
    assert math.isnan(sq.get_dividend_pre_price(math.nan, record()))


def python_pre_price(price, r):
    d, p, t, q = (float(r[k]) for k in ("dividend", "price", "transfer", "qty"))
    x = ((price + (q / 10) * p) - d / 10) / ((t / 10 + 1) + q / 10)
    return float(Decimal(x).quantize(Decimal("0.01")))


def python_re_price(price, r):
    d, p, t, q = (float(r[k]) for k in ("dividend", "price", "transfer", "qty"))
    return ((price * ((t / 10 + 1) + q / 10)) + d / 10) - (q / 10) * p


def test_ex_rights_prices_match_decimal():
    rng = random.Random(7)
    for i in range(100000):
        kind = i % 4
        if kind == 0:    # exact ties and near-ties of the third decimal
            price = rng.randrange(0, 10 ** 6) / 8 + rng.choice([0, 0, 1e-12, -1e-12])
            rec = record()
        elif kind == 1:  # prices of the exchange, with typical records
            price = rng.randrange(1, 100000) / 100
            rec = record(dividend=rng.randrange(0, 200) / 10, price=rng.randrange(0, 2000) / 100,
                         transfer=rng.choice([0, 0, 2, 3, 5, 10]), qty=rng.choice([0, 0, 1, 3]))
        elif kind == 2:  # any magnitude
            price = math.ldexp(rng.random(), rng.randrange(-40, 80)) * rng.choice([1, -1])
            rec = record(dividend=rng.uniform(0, 50), transfer=rng.uniform(0, 20))
        else:            # arbitrary doubles
            price = rng.uniform(-1e6, 1e6)
            rec = record(rng.uniform(-5, 50), rng.uniform(0, 30), rng.uniform(0, 20),
                         rng.uniform(0, 10))
        assert sq.get_dividend_pre_price(price, rec) == python_pre_price(price, rec), (price, rec)
        assert sq.get_dividend_re_price(price, rec) == python_re_price(price, rec), (price, rec)


# --- financial report factors ---------------------------------------------------------

def test_query_tencent_financial(database, tables):
    row = [r for r in tables["std_tencent_financial"][1]
           if r[0] == "SH.600000" and r[1] == 20171231][0]
    got = sq.query_tencent_financial(database, "SH.600000", 20171231)
    columns = tables["std_tencent_financial"][0]
    assert list(got) == columns
    assert got["id"] == "SH.600000" and got["datetime"] == 20171231
    for i, name in enumerate(columns[2:], 2):
        unit = {2: 100.0, 3: 100.0, 4: 100.0, 5: 100.0, 6: 10000.0, 7: 10000.0}.get(i)
        assert got[name] == (row[i] / unit if unit else row[i] * 100.0)
        assert type(got[name]) is float
    assert sq.query_tencent_financial(database, "SH.600000", 20171230) is None


def test_query_roe_navps(database, tables, capsys):
    want = [{"id": r[0], "datetime": 20171231, "roe": r[6], "navps": r[5]}
            for r in tables["std_tencent_financial"][1] if r[1] == 20171231]
    for day in (20180430, 20180101):
        got = sq.query_roe_navps(database, day)
        assert sorted(got, key=lambda r: r["id"]) == sorted(want, key=lambda r: r["id"])
        assert "std_tencent_financial" in capsys.readouterr().out
    assert sq.query_roe_navps(database, 20300101) == []


def test_query_roic_roce(database, scratch):
    link, _ = scratch
    assert sq.query_roic_roce(link, 20181231) == [
        {"id": "A", "datetime": 20181231, "ROIC": 5, "ROCE": 7}]
    assert len(sq.query_roic_roce(database, datetime=20181231)) == 9
    assert sq.query_roic_roce(database, 20181230) == []


MUTIL_KEYS = ["id", "datetime", "ROA", "ROE", "ROIC", "net_profit", "net_cash_flow",
              "gross_profit_margin", "EPS", "sale_revenue", "NAVPS", "operating_profit",
              "total_profits", "non_operating_income", "investment_income", "operating_income",
              "per_share_operating_activities_cash_flow", "per_share_main_business_income",
              "sales_gross_profit_margin", "total_capital"]


def test_query_mutil_actors(database, tables):
    got = sq.query_mutil_actors(database)
    source = rows_of(tables, "std_dzh_finance_report")
    assert len(got) == len(source)
    assert [r["datetime"] for r in got] == sorted(r["datetime"] for r in source)
    by_key = {(r["id"], r["datetime"]): r for r in source}
    for rec in got:
        assert list(rec) == MUTIL_KEYS
        src = by_key[(rec["id"], rec["datetime"])]
        assert type(rec["datetime"]) is int
        assert rec["EPS"] == src["diluted_EPS"] / 10000.0
        assert rec["total_capital"] == src["paid_in_capital"] / 10000.0
        assert rec["gross_profit_margin"] == rec["sales_gross_profit_margin"]
        if src["ROIC"] is None:
            assert rec["ROIC"] == 0 and type(rec["ROIC"]) is int
        else:
            assert rec["ROIC"] == src["ROIC"] / 10000.0
    with pytest.raises(TypeError):
        sq.query_mutil_actors(database=database)


def test_query_pe_roe(database, tables):
    want = [dict(zip(["id", "datetime", "PE", "CSAS", "ROA", "ROA_net", "ROE", "PB"], r))
            for r in tables["std_pe"][1] if r[1] == 20181231]
    by_id = lambda r: r["id"]
    assert sorted(sq.query_pe_roe(database, 20181231), key=by_id) == sorted(want, key=by_id)
    one = sq.query_pe_roe_byid(database, "SZ.000002", 20181231)
    assert one == {k: v for k, v in [r for r in want if r["id"] == "SZ.000002"][0].items()
                   if k != "PB"}
    assert sq.query_pe_roe_byid(database, "SZ.000002", 20181230) is None
    assert sq.query_pe_roe(database, 20181230) == []


def test_class_mutil_actors_datas(database):
    every = sq.query_mutil_actors(database)
    source = sq.class_mutil_actors_datas()
    source.startup(database)
    rec = source.get("SH.600000", 20171231)
    assert rec == [r for r in every if r["id"] == "SH.600000" and r["datetime"] == 20171231][0]
    assert not source.get("XX.1", 20171231)
    assert not source.get("SH.600000", 20171230)
    day = source.get_by_date(20171231)
    assert sorted(r["id"] for r in day) == sorted(
        r["id"] for r in every if r["datetime"] == 20171231)
    assert not source.get_by_date(20171230)
    # the records handed out are the caller's to extend
    rec["PE"] = 12.5
    assert source.get("SH.600000", 20171231)["PE"] == 12.5
    with pytest.raises(ValueError):
        sq.class_mutil_actors_datas().get("SH.600000", 20171231)


def test_class_mutil_actors_datas_refuses_foreign_state():
    # state a caller replaced with something else is refused, not read blindly
    code = """
from frame import share_queries as sq
for bad in (None, [], {20171231: None}, {20171231: []}):
    source = sq.class_mutil_actors_datas()
    source.datas = bad
    for call in (lambda: source.get("SH.600000", 20171231),
                 lambda: source.get_by_date(20171231)):
        try:
            call()
        except TypeError:
            print("refused")
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["refused"] * 8


# --- listings, names, capital, blocks -------------------------------------------------

def test_get_listing_codes_by_id(database):
    frame = sq.get_listing_codes_by_id(database, ["SZ.300750", "SH.600000", "XX.1"])
    assert list(frame.columns) == ["id", "listing_date"]
    assert dict(zip(frame["id"], frame["listing_date"])) == {
        "SZ.300750": 20180611, "SH.600000": 19991110}
    one = sq.get_listing_codes_by_id(database, "SZ.300750")
    assert list(one["id"]) == ["SZ.300750"]
    empty = sq.get_listing_codes_by_id(database, [])
    assert list(empty.columns) == ["id", "listing_date"] and len(empty) == 0


def test_get_listing_codes_by_expiry_date(database):
    listed = dict((s[0], s[3]) for s in dataset.STOCKS)
    on_day = sq.get_listing_codes_by_expiry_date(database, 20180611)
    assert sorted(on_day) == sorted(listed)  # SZ.300750 is listed that very day
    assert "SZ.300750" not in sq.get_listing_codes_by_expiry_date(database, 20180612, delta=2)
    assert "SZ.300750" in sq.get_listing_codes_by_expiry_date(database, 20180609, delta=-2)
    assert sorted(sq.get_listing_codes_by_expiry_date(database, [20070301, 20180611], 99)) == [
        "SH.601318", "SZ.300331", "SZ.300750"]
    assert sq.get_listing_codes_by_expiry_date(
        database, 20200101, limit_stocks=["SZ.300750", "SH.600000"]) in (
        ["SZ.300750", "SH.600000"], ["SH.600000", "SZ.300750"])
    assert sq.get_listing_codes_by_expiry_date(database, 19900101) is None
    with pytest.raises(ValueError):
        sq.get_listing_codes_by_expiry_date(database, 20181301, 1)


@pytest.mark.parametrize("day, delta, included", [
    (20000301, 1, 20000229), (20000301, 2, 20000228), (20000102, 2, 19991231),
    (19991231, -1, 20000101), (20000102, 0.5, 20000101),
])
def test_listing_delta_moves_the_day(scratch, day, delta, included):
    link, admin = scratch
    with admin.cursor() as cur:
        cur.execute("INSERT INTO `std_listing_date` VALUES ('SZ.000999', %s)", (included,))
        cur.execute("INSERT INTO `std_listing_date` VALUES ('SZ.000998', %s)", (included + 1,))
    try:
        got = sq.get_listing_codes_by_expiry_date(link, day, delta)
        assert "SZ.000999" in got and "SZ.000998" not in got
    finally:
        with admin.cursor() as cur:
            cur.execute("DELETE FROM `std_listing_date` WHERE `id` IN ('SZ.000999', 'SZ.000998')")


def test_listing_prefixes_and_exclusions(scratch):
    link, _ = scratch
    # one id of two rows, once; the written exclusions never meet a dotted id
    assert sorted(sq.get_listing_codes_by_expiry_date(link, 20200101)) == [
        "SH.600625", "SZ.000015"]
    assert sq.get_listing_codes_by_expiry_date(link, 19990101) == []  # rows, none kept


def test_code_lists_and_names(database, scratch):
    link, _ = scratch
    assert sq.get_gem_codes(database) == ["SZ.300331", "SZ.300750"]
    assert sq.get_gem_codes(link) is None
    assert sq.query_all_stock_industry(database) == {s[0]: s[2] for s in dataset.STOCKS}
    assert sq.query_all_stock_industry(link) == {}
    infos = {s[0]: (s[1], s[2]) for s in dataset.STOCKS}
    assert sq.query_stock_baseInfo(database) == infos
    assert sq.query_stock_baseInfo(database, "") == infos
    assert sq.query_stock_baseInfo(database, stock_id="SZ.000002") == {
        "SZ.000002": infos["SZ.000002"]}
    assert sq.get_stock_name(database, "SH.600588") == "用友网络"
    assert sq.get_stock_name(database, "XX.1") is None
    assert sq.get_all_stock_code(database) == [tuple(s[:3]) for s in dataset.STOCKS]
    assert sq.get_stock_code(database, "std_stock") == [tuple(s[:3]) for s in dataset.STOCKS]
    assert sq.get_stock_code(link, "all_stock") == []
    assert sq.get_stock_code(link, "odd name") == [("X.1", "x`1", "odd")]
    with pytest.raises(mysql.connector.errors.ProgrammingError):
        sq.get_stock_code(link, "all_stock` WHERE 1=1 --")


def test_listing_dates(database, scratch):
    assert sq.get_listing_date(database, "SZ.300750") == 20180611
    assert sq.get_listing_date(database, stock_id="XX.1") is None
    assert sq.get_listing_dates(database) == {s[0]: s[3] for s in dataset.STOCKS}


@pytest.mark.parametrize("pattern, want", [
    ("ST", ["SZ.000892"]),
    ("银行", ["SH.600000", "SH.600036", "SZ.000001"]),
    ("_ST", ["SZ.000892"]),   # LIKE wildcards keep their meaning
    ("%A", ["SZ.000002"]),
    ("nothing", []),
])
def test_get_stock_by_name(database, pattern, want):
    assert sorted(sq.get_stock_by_name(database, pattern)) == want


def test_get_stock_by_name_default(database):
    assert sq.get_stock_by_name(database) == ["SZ.000892"]  # case follows the collation


def test_get_capital_stock(database):
    assert sq.get_capital_stock(database, "SH.600000", 20170524) == (
        21618185000.0, 20693389000.0, 20160101)
    got = sq.get_capital_stock(database, "SH.600000", 20170525)
    assert got == (28103640500.0, 26901405700.0, 20170525) and type(got[0]) is float
    assert sq.get_capital_stock(database, "SH.600000", 20151231) == (None, None, None)


def test_capital_reports(database, tables):
    rows = [r for r in rows_of(tables, "std_dzh_capital_report") if r["id"] == "SH.600000"]
    assert sq.get_capital_report_dates(database, "SH.600000") == sorted(
        r["datetime"] for r in rows)
    assert sq.get_capital_report_dates(database, "XX.1") == []
    assert sq.get_capital_report_data(database, "SH.600000") == {"SH.600000": {
        r["datetime"]: {"total_capital": r["total_capital"],
                        "unlimited_sell_shares": r["unlimited_sell_shares"],
                        "A_shares": r["A_shares"]} for r in rows}}
    assert sq.get_capital_report_data(database, "XX.1") == {}


def test_blocks(database):
    members = sq.get_block_stk(database)
    assert list(members.columns) == ["block_id", "stock_id"]
    assert list(members[members["block_id"] == 300013]["stock_id"]) == [
        "SH.600000", "SH.600036", "SZ.000001"]
    names = sq.get_block_msg(database)
    assert list(names.columns) == ["block_id", "block_name"]
    assert list(names[names["block_id"] == 300013]["block_name"]) == ["银行"]


# --- table maintenance and module settings --------------------------------------------

class BatchCounter:
    """The connection with its Executemany calls counted."""

    def __init__(self, link):
        self.link, self.batches = link, []

    def Executemany(self, sql, rows):
        self.batches.append(len(rows))
        return self.link.Executemany(sql, rows)


@pytest.mark.parametrize("count, step, batches", [
    (2500, 1000, [1000, 1000, 500]), (999, 1000, [999]), (1000, 1000, [1000]),
    (1001, 1000, [1000, 1]), (3, 10, [3]), (3, 1, [1, 1, 1]),
])
def test_insert_data(scratch, count, step, batches):
    link, admin = scratch
    sq.clear_table(link, "rows")
    counter = BatchCounter(link)
    rows = [(i, "r%d" % i) for i in range(count)]
    sq.insert_data(counter, "rows", rows, step)
    assert counter.batches == batches
    assert scratch_rows(admin, "SELECT `a`, `b` FROM `rows` ORDER BY `a`") == rows
    sq.clear_table(link, table_name="rows")
    assert scratch_rows(admin, "SELECT COUNT(*) FROM `rows`") == [(0,)]


def test_insert_data_refusals(scratch):
    link, admin = scratch
    counter = BatchCounter(link)
    with pytest.raises(IndexError):
        sq.insert_data(counter, "rows", [])
    for step in (0, -5):
        with pytest.raises(ValueError):
            sq.insert_data(counter, "rows", [(1, "a")], step=step)
    assert counter.batches == []
    sq.insert_data(link, "odd name", (("Y.1", "y", "odd"),))
    assert ("Y.1", "y", "odd") in scratch_rows(admin, "SELECT * FROM `odd name`")


def test_module_settings():
    assert sq.g_years == list(range(2000, 2014))
    assert sq.g_quarter == [0, 831, 0, 431]
    assert (sq.g_fee, sq.g_fee_std, sq.g_stock_index_deposit_rate) == (0.0002, 0.0, 0.11)
    assert len(sq.g_bank_codes) == 24 and sq.g_bank_codes[0] == "sh600000"
    assert sq.g_bank_codes[-1] == "sz002807"
    assert sq.g_exclude_codes == ["000892"]
    assert sq.pd is pd and sq.Decimal is Decimal and sq.dt is sq.datetime
    import common.log
    import common.define
    assert sq.log is common.log and sq.define is common.define and sq.corekit is corekit


# --- numbers of any kind, as Python takes them -------------------------------------------

def test_numbers_are_taken_as_python_takes_them(database, scratch, capsys):
    assert sq.query_roe_navps(database, 20180430.0) == sq.query_roe_navps(database, 20180430)
    assert sq.query_roe_navps(database, Decimal("20180430")) == sq.query_roe_navps(database, 20180430)
    assert sq.get_sh000001_ma(database, 20190315, np.int32(4)) == sq.get_sh000001_ma(database, 20190315, 4)
    sq.calc_profit_compound(database, {2017: ["SH.600000", "SH.600036", "SZ.000001"]},
                            init_money=300.0, stock_number=1.0)
    sq.calc_profit_compound(database, {2017: ["SH.600000", "SH.600036", "SZ.000001"]},
                            init_money=300, stock_number=1)
    first, second = capsys.readouterr().out.strip().splitlines()[-2:]
    assert first == second
    link, admin = scratch
    sq.clear_table(link, "rows")
    counter = BatchCounter(link)
    sq.insert_data(counter, "rows", [(i, "r") for i in range(5)], step=np.int64(2))
    assert counter.batches == [2, 2, 1]


@pytest.mark.parametrize("call", [
    lambda db: sq.query_roe_navps(db, "20180430"),
    lambda db: sq.get_sh000001_ma(db, 20190315, "4"),
    lambda db: sq.get_sh000001_ma(db, 20190315, None),
    lambda db: sq.insert_data(db, "rows", [(1,)], step="2"),
    lambda db: sq.calc_profit_compound(db, {2017: ["SH.600000"]}, stock_number="1"),
])
def test_text_is_not_a_number(database, call):
    with pytest.raises(TypeError) as info:
        call(database)
    assert "incompatible function arguments" not in str(info.value)


@pytest.mark.parametrize("bad, error", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                        (10**30, OverflowError)])
def test_numbers_out_of_range(database, bad, error):
    with pytest.raises(error):
        sq.query_roe_navps(database, bad)


def test_main_prints_the_block_self_test(use_stock_db, capsys):
    sq.main()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"connect 127.0.0.1:3306 {use_stock_db['db']} root"
    assert out[1] == "['SH.600000', 'SH.600036', 'SZ.000001']"
    assert "300013" in out[-1] and "银行" in out[-1]


def test_main_after_a_failed_connect_raises_the_connection_error(use_stock_db, logs, monkeypatch):
    monkeypatch.setitem(corekit.get_db_info(), "port", free_port())
    with pytest.raises(ConnectionError, match=use_stock_db["db"]):
        sq.main()


# --- what SQL cannot take ---------------------------------------------------------

@pytest.mark.parametrize("call, name", [
    (lambda db: sq.get_stock_dividend_allotment_all(db, "SH.600000"), "ids must be a collection of codes"),
    (lambda db: sq.get_stock_dividend_allotment_all(db, "B" * 2**21), "ids must be a collection of codes"),
    (lambda db: sq.query_all_stock_close(db, 20180101, 20180110, "SH.600000"),
     "limit_stocks must be a collection of codes"),
    (lambda db: sq.get_listing_codes_by_expiry_date(db, 20190101, 0, b"SH.600000"),
     "limit_stocks must be a collection of codes"),
    (lambda db: sq.query_some_stock_datas(db, "SH600000", list(range(20200102, 20200110))),
     "stock_ids must be a collection of codes"),
    (lambda db: sq.query_some_stock_datas(db, ["SH.600000"] * 8, "20200102"),
     "datetimes must be a collection of dates"),
    (lambda db: sq.get_trade_day(db, limit="1 UNION SELECT 1"), "limit must be an integer"),
])
def test_a_text_is_not_a_list_of_codes(database, call, name):
    with pytest.raises(TypeError, match=name):
        call(database)
    assert list(sq.get_stock_dividend_allotment_all(database, ["SH.600000"])) == ["SH.600000"]


@pytest.mark.parametrize("call, message", [
    (lambda db: sq.insert_data(db, "rows", [(1, "a"), (2, float("nan"))], step=1),
     r"datas\[1\]\[1\] is nan"),
    (lambda db: sq.insert_data(db, "rows", [(1, "a"), (2, "\udc80")], step=1),
     r"datas\[1\]\[1\] holds a lone surrogate"),
    (lambda db: sq.insert_data(db, "ro\x00ws", [(1, "a")]), "table_name holds a NUL"),
    (lambda db: sq.insert_data(db, "ro\udc80ws", [(1, "a")]), "table_name holds a lone surrogate"),
    (lambda db: sq.clear_table(db, "rows\x00"), "table_name holds a NUL"),
    (lambda db: sq.clear_table(db, "\ud800"), "table_name holds a lone surrogate"),
    (lambda db: sq.query_stock_data(db, "SH.\udc80", 20180101, 20180110),
     "holds a lone surrogate"),
    (lambda db: sq.query_stock_close(db, "SH.600000", float("nan")), "is nan"),
    (lambda db: sq.insert_data(db, "rows", [(1, "a"), (2, Decimal("NaN"))]),
     r"datas\[1\]\[1\] is Decimal\('NaN'\)"),
    (lambda db: sq.insert_data(db, "rows", [(Decimal("-Infinity"), "a")]),
     r"datas\[0\]\[0\] is Decimal\('-Infinity'\)"),
    (lambda db: sq.query_stock_close(db, "SH.600000", Decimal("sNaN")), r"is Decimal\('sNaN'\)"),
    (lambda db: sq.get_listing_codes_by_id(db, ["SH.600625", float("nan")]), r"ids\[1\] is nan"),
    (lambda db: sq.get_listing_codes_by_id(db, float("nan")), r"ids\[0\] is nan"),
    (lambda db: sq.get_listing_codes_by_id(db, ["SH.\udc80"]), r"ids\[0\] holds a lone surrogate"),
    (lambda db: sq.clear_table(db, "rows%s"), "table_name holds a %"),
])
def test_values_and_names_sql_cannot_take_are_refused(scratch, call, message):
    link, admin = scratch
    sq.clear_table(link, "rows")
    sq.insert_data(link, "rows", [(7, "kept")])
    with pytest.raises(ValueError, match=message):
        call(link)
    assert scratch_rows(admin, "SELECT `a`, `b` FROM `rows`") == [(7, "kept")]  # nothing sent
    sq.clear_table(link, "rows")


def test_a_table_name_takes_no_part_in_value_filling(scratch):
    """A %s inside the quoted name must not be filled with a row's value: here
    that would turn the statement into a copy of another table's secret."""
    link, admin = scratch
    with admin.cursor() as cur:
        cur.execute("CREATE TABLE `secret` (`pw` VARCHAR(32))")
        cur.execute("INSERT INTO `secret` VALUES ('Zq9secretPW')")
        cur.execute("CREATE TABLE `t('x` (`c` VARCHAR(64))")
    with pytest.raises(ValueError, match="table_name holds a %"):
        sq.insert_data(link, "t(%s)", [("x` (c) SELECT pw FROM secret #",)])
    assert scratch_rows(admin, "SELECT `c` FROM `t('x`") == []
    sq.insert_data(link, "rows", [(1, "a%s")])  # values may hold a % as they like
    assert scratch_rows(admin, "SELECT `a`, `b` FROM `rows`") == [(1, "a%s")]

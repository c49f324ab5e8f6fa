"""Times share_queries.query_all_stock_close over a year of daily bars of a few
hundred generated stocks (a scratch database on the local server) against
pandas.read_sql of the same rows turned into the same nested mappings."""
import os
import random
import time
import uuid
import warnings

import pandas as pd
import pymysql

import mysql.connector

import corekit
from common import db as dbbase
from frame import share_queries as sq

STOCKS = 400
BEGIN, END = 20190101, 20191231
REPEAT = 7  # best of 7: the least disturbed run of each reader
SERVER = {"host": "127.0.0.1", "port": 3306, "user": "root", "passwd": ""}
COLUMNS = ["code", "open", "high", "low", "close", "close2", "time", "volume"]


def trading_days():
    import datetime as dt
    d, out = dt.date(2019, 1, 1), []
    while d <= dt.date(2019, 12, 31):
        if d.weekday() < 5:
            out.append(d.year * 10000 + d.month * 100 + d.day)
        d += dt.timedelta(days=1)
    return out


def generate():
    rng = random.Random(5)
    rows = []
    for n in range(STOCKS):
        code = ("SH.60%04d" if n % 2 else "SZ.00%04d") % n
        price = rng.uniform(500, 5000)
        for day in trading_days():
            o = price * (1 + rng.gauss(0, 0.004))
            c = price * (1 + rng.gauss(0, 0.02))
            rows.append((code, day, int(o), int(max(o, c) * 1.01), int(min(o, c) * 0.99), int(c),
                         rng.randint(10**5, 10**8), int(c * 1.3)))
            price = c
    return rows


def pandas_nested(database):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a DB-API connection, not SQLAlchemy
        frame = pd.read_sql(
            "SELECT `code`, `open`, `high`, `low`, `close`, `close2`, `time`, `volume` "
            "FROM `tdx_day_data` WHERE `time` >= %s AND `time` <= %s",
            database.conn, params=(BEGIN, END))
    return nested_of(frame)


def nested_of(frame):
    frame = frame.rename(columns={"time": "datetime", "close2": "ex_close"})
    frame = frame[["code", "datetime", "open", "high", "low", "close", "ex_close", "volume"]]
    out = {}
    for record in frame.to_dict("records"):
        out.setdefault(record.pop("code"), {})[record["datetime"]] = record
    return out


class PureLink(dbbase.DB):
    """The same link on the connector's pure-Python protocol (the client before
    its C extension loaded)."""

    def _connect(self):
        self.conn = mysql.connector.connect(
            host=self.host, port=self.port, user=self.user, password=self.passwd,
            database=self.db, charset=self.charset, use_pure=True)
        self.cursor = self.conn.cursor()


class Fetched:
    """A connection whose statement gives rows fetched beforehand."""

    def __init__(self, rows):
        self.rows = rows

    def Query(self, sql, *args):
        pass

    def FetchAll(self):
        return self.rows


def fetch_only(database):
    database.Query("SELECT `code`, `open`, `high`, `low`, `close`, `close2`, `time`, `volume` "
                   "FROM `tdx_day_data` WHERE `time` >= %s AND `time` <= %s", BEGIN, END)
    return database.FetchAll()


def timed(fn):
    times = []
    result = None
    for _ in range(REPEAT):
        result = None  # the previous run's result is released before the clock starts
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    name = "qt_bench_%d_%s" % (os.getpid(), uuid.uuid4().hex[:8])
    admin = pymysql.connect(host=SERVER["host"], port=SERVER["port"], user=SERVER["user"],
                            password=SERVER["passwd"], autocommit=True)
    try:
        with admin.cursor() as cur:
            cur.execute("CREATE DATABASE `%s`" % name)
            cur.execute("USE `%s`" % name)
            cur.execute("CREATE TABLE `tdx_day_data` (`code` VARCHAR(16), `time` INT, `open` INT,"
                        " `high` INT, `low` INT, `close` INT, `volume` BIGINT, `close2` INT,"
                        " KEY `time` (`time`))")
            rows = generate()
            cur.executemany("INSERT INTO `tdx_day_data` (`code`, `time`, `open`, `high`, `low`,"
                            " `close`, `volume`, `close2`) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)",
                            rows)
        database = corekit.create_database(dict(SERVER, db=name, charset="utf8mb4"))

        fetch_time, fetched = timed(lambda: fetch_only(database))
        assert mysql.connector.HAVE_CEXT, "the connector's C extension did not load"
        native_time, native = timed(lambda: sq.query_all_stock_close(database, BEGIN, END))
        pure = PureLink(host=SERVER["host"], port=SERVER["port"], user=SERVER["user"],
                        passwd=SERVER["passwd"], db=name, charset="utf8mb4")
        pure_time, before = timed(lambda: sq.query_all_stock_close(pure, BEGIN, END))
        assert before == native
        pandas_time, nested = timed(lambda: pandas_nested(database))
        assert native == nested, "the two readers disagree"
        # shaping alone: the same fetched rows into the nested mappings
        prefetched = Fetched(fetched)
        shape_native, _ = timed(lambda: sq.query_all_stock_close(prefetched, BEGIN, END))
        shape_pandas, _ = timed(lambda: nested_of(pd.DataFrame.from_records(fetched, columns=COLUMNS)))
        bars = sum(len(days) for days in native.values())
        assert len(fetched) == bars
        print("query_all_stock_close over %d stocks x %d days (%d bars), best of %d runs:"
              % (len(native), len(trading_days()), bars, REPEAT))
        print("  end to end (statement, driver fetch, mappings):")
        print("    share_queries.query_all_stock_close  %8.1f ms" % (native_time * 1e3))
        print("    pandas.read_sql + nested mappings    %8.1f ms   (%.2fx the native time)"
              % (pandas_time * 1e3, pandas_time / native_time))
        print("    the same on the pure-Python protocol %8.1f ms   (%.2fx the native time)"
              % (pure_time * 1e3, pure_time / native_time))
        print("    the driver's Query + FetchAll alone   %8.1f ms" % (fetch_time * 1e3))
        print("  rows already fetched, into the nested mappings:")
        print("    native                               %8.1f ms   (%.3f us per bar)"
              % (shape_native * 1e3, shape_native / bars * 1e6))
        print("    pandas frame + to_dict + nesting     %8.1f ms   (%.3f us per bar, %.1fx)"
              % (shape_pandas * 1e3, shape_pandas / bars * 1e6, shape_pandas / shape_native))
    finally:
        with admin.cursor() as cur:
            cur.execute("DROP DATABASE IF EXISTS `%s`" % name)
        admin.close()


if __name__ == "__main__":
    main()

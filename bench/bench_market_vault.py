"""Times a year walk of market_vault.Mysql.query over every trading day for 400
generated stocks (each stock's year loaded on its first request, then looked up),
against a pure-Python data center doing the same: pandas.read_sql per stock and
year, a dict per bar, the same year-advance rule and look-up. The scratch
database is created here and dropped afterwards."""
import os
import random
import statistics
import sys
import time
import uuid
import warnings

import mysql.connector
import pandas as pd
import pymysql
from pymysql.constants import CLIENT

import corekit
from common import define, log
from frame import market_vault as mv

STOCKS = 400
YEAR = 2019
REPEAT = 3
SERVER = {"host": "127.0.0.1", "port": 3306, "user": "root", "passwd": ""}
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures",
                      "stock_db", "schema.sql")


def trading_days():
    import datetime as dt
    d, out = dt.date(YEAR, 1, 1), []
    while d.year == YEAR:
        if d.weekday() < 5:
            out.append(d.year * 10000 + d.month * 100 + d.day)
        d += dt.timedelta(days=1)
    return out


def codes():
    return [("SH.60%04d" if n % 2 else "SZ.00%04d") % n for n in range(STOCKS)]


def generate(cur):
    rng = random.Random(7)
    days = trading_days()
    cur.executemany("INSERT INTO `index_day_data` (`code`, `time`, `open`, `high`, `low`, `close`,"
                    " `volume`) VALUES ('SH.000001', %s, 3000, 3000, 3000, 3000, 1)", days)
    cur.executemany("INSERT INTO `std_listing_date` (`id`, `listing_date`) VALUES (%s, 20000101)",
                    codes())
    cur.executemany("INSERT INTO `all_stock` (`id`, `name`, `industry`) VALUES (%s, %s, 'x')",
                    [(c, c) for c in codes()])
    rows = []
    for code in codes():
        price = rng.uniform(500, 5000)
        for day in days:
            o = price * (1 + rng.gauss(0, 0.004))
            c = price * (1 + rng.gauss(0, 0.02))
            rows.append((code, day, int(o), int(max(o, c) * 1.01), int(min(o, c) * 0.99), int(c),
                         rng.randint(10**5, 10**8), int(c * 1.3)))
            price = c
    cur.executemany("INSERT INTO `tdx_day_data` (`code`, `time`, `open`, `high`, `low`, `close`,"
                    " `volume`, `close2`) VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", rows)
    return len(rows)


class PyVault:
    """The same query path in plain Python over pandas.read_sql."""

    def __init__(self, database):
        self.database = database
        self.datas = {}
        self.load_day = {}
        self.load_year = None
        self.load_year_num = 0

    def _read(self, beg, end, stock_id):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # a DB-API connection
            frame = pd.read_sql(
                "SELECT `code`, `open`, `high`, `low`, `close`, `close2`, `time`, `volume` "
                "FROM `tdx_day_data` WHERE `time` >= %s AND `time` <= %s AND `code` IN (%s)",
                self.database.conn, params=(beg, end, stock_id))
        out = {}
        for row in frame.itertuples(index=False):
            out.setdefault(row.code, {})[int(row.time)] = {
                "datetime": int(row.time), "open": int(row.open), "high": int(row.high),
                "low": int(row.low), "close": int(row.close), "ex_close": int(row.close2),
                "volume": int(row.volume)}
        return out

    def _load_data(self, datetime, stock_id):
        y = datetime // 10000
        if self.load_year is None or self.load_year < y:
            self.load_year = y
            self.load_year_num += 1
            if self.load_year_num % 2 == 0:
                self.datas.clear()
                self.datas = {}
                self.load_day.clear()
                self.load_year = None
        beg, end = y * 10000 + 101, y * 10000 + 1231
        span = self.load_day.get(stock_id)
        if span is None:
            section, grow = (beg, end), ("new", None)
        elif span["beg"] <= beg and span["end"] >= end:
            return
        elif beg > span["end"]:
            section, grow = (span["end"], end), ("end", end)
        else:
            section, grow = (beg, span["beg"]), ("beg", beg)
        read = self._read(section[0], section[1], stock_id)
        if stock_id in read:
            if stock_id in self.datas:
                self.datas[stock_id].update(read[stock_id])
            else:
                self.datas[stock_id] = read[stock_id]
        if grow[0] == "new":
            self.load_day[stock_id] = {"beg": beg, "end": end}
        else:
            span[grow[0]] = grow[1]

    def query(self, stock_id, datetime):
        self._load_data(datetime, stock_id)
        record = self.datas.get(stock_id, {}).get(datetime)
        if record is None:
            log.WriteLog(define.LOG_DATA, "stock [%s] datetime data missing, datetime[%s]"
                         % (stock_id, datetime))
            return None
        if define.USE_REFERENDUM_PRICE:
            return record["ex_close"]
        return float(record["close"])


def walk(vault, days, stocks):
    total = 0.0
    query = vault.query
    for day in days:
        for code in stocks:
            total += query(code, day)
    return total


def timed(make, days, stocks):
    times, total = [], None
    for _ in range(REPEAT):
        vault = make()
        start = time.perf_counter()
        total = walk(vault, days, stocks)
        times.append(time.perf_counter() - start)
        cached = time.perf_counter()
        walk(vault, days, stocks)
        lookups = time.perf_counter() - cached
    return statistics.median(times), lookups, total


def server_share(admin):
    """The server's work for the per-stock statements, with the rows summed there."""
    times = []
    with admin.cursor() as cur:
        for _ in range(REPEAT):
            start = time.perf_counter()
            for code in codes():
                cur.execute("SELECT SUM(`open` + `high` + `low` + `close` + `close2` + `time` +"
                            " `volume`) FROM `tdx_day_data` WHERE `time` >= %s AND `time` <= %s"
                            " AND `code` = %s", (YEAR * 10000 + 101, YEAR * 10000 + 1231, code))
                cur.fetchall()
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    name = "qt_bench_%d_%s" % (os.getpid(), uuid.uuid4().hex[:8])
    admin = pymysql.connect(host=SERVER["host"], port=SERVER["port"], user=SERVER["user"],
                            password=SERVER["passwd"], autocommit=True, charset="utf8mb4",
                            client_flag=CLIENT.MULTI_STATEMENTS)
    try:
        with admin.cursor() as cur:
            cur.execute("CREATE DATABASE `%s` CHARACTER SET utf8mb4" % name)
            cur.execute("USE `%s`" % name)
            with open(SCHEMA, encoding="utf-8") as f:
                cur.execute(f.read())
            while cur.nextset():
                pass
            bars = generate(cur)
        database = corekit.create_database(dict(SERVER, db=name, charset="utf8mb4"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            ours_time, ours_lookups, ours_total = timed(lambda: mv.Mysql(database),
                                                        trading_days(), codes())
        peer_time, peer_lookups, peer_total = timed(lambda: PyVault(database), trading_days(),
                                                    codes())
        assert ours_total == peer_total, "the two walks disagree"
        server_time = server_share(admin)
        queries = len(trading_days()) * STOCKS
        print("a %d walk of query over %d trading days x %d stocks (%d bars), median of %d runs:"
              % (YEAR, len(trading_days()), STOCKS, bars, REPEAT))
        print("  load + look-ups (a fresh object per run):")
        print("    market_vault.Mysql.query            %8.1f ms" % (ours_time * 1e3))
        print("    Python over pandas.read_sql         %8.1f ms   (ratio %.1fx)"
              % (peer_time * 1e3, peer_time / ours_time))
        print("    the server's own share: the same %d statements summed server-side"
              % STOCKS)
        print("      (pymysql, nothing sent back)     %8.1f ms" % (server_time * 1e3))
        print("    driver of the Python path: mysql-connector-python %s, C extension %s"
              % (mysql.connector.__version__, "on" if mysql.connector.HAVE_CEXT else "off"))
        print("  look-ups alone, the year cached (%d queries):" % queries)
        print("    market_vault.Mysql.query            %8.1f ms   (%.3f us per query)"
              % (ours_lookups * 1e3, ours_lookups / queries * 1e6))
        print("    Python                              %8.1f ms   (%.3f us per query, %.1fx)"
              % (peer_lookups * 1e3, peer_lookups / queries * 1e6, peer_lookups / ours_lookups))
    finally:
        with admin.cursor() as cur:
            cur.execute("DROP DATABASE IF EXISTS `%s`" % name)
        admin.close()


if __name__ == "__main__":
    sys.exit(main())

"""The sample stock database that the query tests share."""
import re
from pathlib import Path

import pymysql
import pytest

from fixtures.stock_db import dataset

SCHEMA = Path(__file__).parent / "fixtures" / "stock_db" / "schema.sql"


@pytest.fixture(scope="module")
def cur(stock_db):
    conn = pymysql.connect(host=stock_db["host"], port=stock_db["port"], user=stock_db["user"],
                           password=stock_db["passwd"], database=stock_db["db"],
                           charset="utf8mb4", autocommit=True)
    with conn.cursor() as c:
        yield c
    conn.close()


def _rows(cur, sql, *args):
    cur.execute(sql, args or None)
    return cur.fetchall()


def test_every_table_is_filled(cur):
    tables = set(re.findall(r"CREATE TABLE `(\w+)`", SCHEMA.read_text(encoding="utf-8")))
    assert tables == set(dataset.tables())
    for table in tables:
        assert _rows(cur, f"SELECT COUNT(*) FROM `{table}`")[0][0] > 0, table


def test_calendar_and_bars(cur):
    days = [r[0] for r in _rows(cur, "SELECT time FROM index_day_data WHERE code = %s "
                                     "ORDER BY time", "SH.000001")]
    assert days == dataset.trading_days()
    assert (days[0], days[-1], len(days)) == (20170103, 20200331, 789)
    assert sum(1 for d in days if d // 10000 == 2018) == 243
    assert 20180101 not in days and 20180102 in days

    bad = _rows(cur, "SELECT COUNT(*) FROM tdx_day_data WHERE high < GREATEST(open, close) "
                     "OR low > LEAST(open, close) OR low <= 0")
    assert bad[0][0] == 0
    assert _rows(cur, "SELECT MIN(time) FROM tdx_day_data WHERE code = 'SZ.300750'")[0][0] \
        == 20180611
    assert _rows(cur, "SELECT COUNT(*) FROM tdx_day_data WHERE code = 'SH.600588' "
                      "AND time BETWEEN 20180903 AND 20180907")[0][0] == 0
    # the adjusted close equals the close until the first ex-rights day, then grows
    first, later = _rows(cur, "SELECT close, close2 FROM tdx_day_data WHERE code = 'SH.600000' "
                              "AND time IN (20170524, 20170525) ORDER BY time")
    assert first[0] == first[1] and later[1] > later[0]


def test_dividends_hold_both_types_and_a_split_action(cur):
    types = {r[0] for r in _rows(cur, "SELECT type FROM std_stock_dividend_allotment")}
    assert {1, 11} <= types
    assert len(_rows(cur, "SELECT * FROM std_stock_dividend_allotment WHERE id = 'SZ.000001' "
                          "AND date = 20170721 AND type = 1")) == 2
    assert _rows(cur, "SELECT COUNT(*) FROM std_stock_dividend_allotment "
                      "WHERE announcement_date IS NULL")[0][0] == 1

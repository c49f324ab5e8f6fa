"""The research data center class over the sample stock database.

`BarVault` is a Python subclass whose price hooks read the day bars of the
sample database (prices in hundredths, as stored); `ToyVault` answers from a
small table of bars on the first 40 calendar days, so the window and boundary
rules of the indicators can be set up bar by bar.
"""
import collections.abc

import pytest

import corekit
from conftest import mysql_admin
from fixtures.stock_db import dataset, load
from frame import market_vault as mv
from frame import share_queries as sq

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

DAYS = dataset.trading_days()


@pytest.fixture(scope="module")
def database(stock_db):
    return corekit.create_database(dict(stock_db))


@pytest.fixture(scope="module")
def bars(database):
    return sq.query_all_stock_close(database, 19900101, 20990101, None)


class BarVault(mv.class_market_vault):
    """Prices from the sample day bars; capital from `capital` (code -> figure)."""

    def __init__(self, database, bars):
        super().__init__(database)
        self.bars = bars
        self.capital = {}
        self.asked = 0

    def _field(self, stock_id, day, name):
        self.asked += 1
        bar = self.bars.get(stock_id, {}).get(day)
        return None if bar is None else bar[name]

    def query(self, stock_id, datetime):
        return self._field(stock_id, datetime, "close")

    def query_open(self, stock_id, datetime):
        return self._field(stock_id, datetime, "open")

    def query_high(self, stock_id, datetime):
        return self._field(stock_id, datetime, "high")

    def query_low(self, stock_id, datetime):
        return self._field(stock_id, datetime, "low")

    def query_volume(self, stock_id, datetime):
        return self._field(stock_id, datetime, "volume")

    def get_capital(self, datetime, stock_id, factor_name="total_capital"):
        value = self.capital.get(stock_id)
        return value(datetime) if callable(value) else value


@pytest.fixture
def vault(database, bars):
    return BarVault(database, bars)


# --- the 40-day table ----------------------------------------------------------
OLD, NEW = "SH.OLD", "SZ.NEW"  # listed before 20010601 / on calendar day 3
TOY = DAYS[:40]


def toy_bars():
    out = {}
    for code in (OLD, NEW):
        for i, day in enumerate(TOY):
            if code == NEW and i < 3:
                continue
            close = 1000 + 10 * i
            out[(code, day)] = {"open": close - 5, "high": close + 20 + i % 7,
                                "low": close - 20 - i % 3, "close": close, "volume": 5000 + 37 * i}
    return out


class ToyVault(BarVault):
    def _field(self, stock_id, day, name):
        self.asked += 1
        bar = self.bars.get((stock_id, day))
        return None if bar is None else bar[name]


def record(dividend=0.0, transfer=0.0, qty=0.0, price=0.0, announced=0, reg=0):
    return {"type": 1, "dividend": dividend, "transfer": transfer, "qty": qty, "price": price,
            "ratio": 1, "announcement_date": announced, "reg_date": reg}


BONUS = record(dividend=2.0, transfer=3.0)  # 2 cash and 3 shares per ten


@pytest.fixture
def toy(database):
    v = ToyVault(database, toy_bars())
    v.listing_dates[OLD] = 19991110
    v.listing_dates[NEW] = TOY[3]
    v.dividends[OLD] = {}
    v.dividends[NEW] = {}
    return v


def set_bar(v, code, i, **fields):
    if fields.get("gone"):
        v.bars.pop((code, TOY[i]), None)
    else:
        v.bars[(code, TOY[i])].update(fields)


def pre(close, rec):
    """The ex-rights conversion of a close in hundredths."""
    return sq.get_dividend_pre_price(close / 100, rec) * 100


# --- construction and calendar ------------------------------------------------

def test_construction_reads_the_calendar_and_tables(vault):
    assert vault.trade_days == DAYS
    assert vault.first_day == 0
    assert vault.datas == {} and vault.load_day == {} and vault.report_data == {}
    assert vault.load_year is None and vault.load_year_num == 0
    assert vault.listing_dates["SZ.300750"] == 20180611
    assert vault.stock_baseInfos["SZ.000892"][0] == "*ST欢瑞"
    assert list(vault.block_msg.columns) == ["block_id", "block_name"]
    assert list(vault.block_stk.columns) == ["block_id", "stock_id"]
    assert not hasattr(vault, "db") and not hasattr(vault, "capital_report")


def test_trade_days_cached_and_bounded(vault):
    assert vault.get_trade_days() is vault.trade_days
    assert vault.get_trade_days(19900101, 20990101) is vault.trade_days
    january = vault.get_trade_days(20190102, 20190131)
    assert january == [d for d in DAYS if 20190102 <= d <= 20190131]
    assert january[0] == 20190102 and january[-1] == 20190131
    assert vault.get_trade_days(20190105, 20190106) == []
    vault.trade_days = []
    assert vault.get_trade_days() == DAYS and vault.first_day == [DAYS[0]]


@pytest.mark.parametrize("day, offset, expected", [
    (20190102, 0, 20190102),
    (20190102, 1, 20190103),
    (20190104, -1, 20190103),
    (DAYS[0], 0, DAYS[0]),
    (DAYS[-1], 0, DAYS[-1]),
])
def test_trade_day_by_offset(vault, day, offset, expected):
    assert vault.get_trade_day_by_offset(day, offset) == expected


@pytest.mark.parametrize("day, offset, error", [
    (20190105, 0, ValueError),     # a Saturday
    (DAYS[0], -1, IndexError),     # never wraps to the calendar's end
    (DAYS[5], -6, IndexError),
    (DAYS[-1], 1, IndexError),
    (DAYS[5], 1.0, TypeError),
])
def test_trade_day_by_offset_errors(vault, day, offset, error):
    with pytest.raises(error):
        vault.get_trade_day_by_offset(day, offset)


def test_listing_symbols_and_base_info(vault):
    vault.listing_dates["SZ.A"] = 20190930
    vault.listing_dates["SZ.B"] = 20191008
    symbols = vault.getListingSymbols()
    assert "SZ.A" in symbols and "SZ.B" not in symbols and "SZ.300750" in symbols
    assert vault.getListingSymbols(20180610) == [s[0] for s in dataset.STOCKS
                                                 if s[3] <= 20180610]
    assert vault.get_stock_baseInfo("SH.600000") == ("浦发银行", "银行")
    assert vault.get_stock_baseInfo("SH.999999") == ("NULL", "NULL")
    assert vault.get_baseInfos() is vault.stock_baseInfos


def test_startup_and_limit_change_nothing(vault):
    before = dict(vault.__dict__)
    assert vault.startup(20190101, 20191231) is None
    assert vault.set_limit_load_stocks(["SH.600000"]) is None
    assert vault.__dict__ == before


def test_suspend_links_read_once_per_year(vault):
    assert vault.get_suspend_date_link("SH.600588", 20180905) == (20180831, 20180910)
    assert list(vault.suspend_date_links) == [2018]
    # every later look-up of 2018 is served without the database
    vault.database = None
    assert vault.get_suspend_date_link("SH.600588", 20180102) == (20180831, 20180910)
    assert vault.get_suspend_date_link("SH.600588", 20181231) == (20180831, 20180910)
    assert vault.get_suspend_date_link("SH.600000", 20180905) == (None, None)


def test_suspend_link_picks_the_latest_record_not_after_the_day(vault):
    vault.suspend_date_links[2019] = {"SH.X": {20190610: (1, 2), 20190301: (3, 4)}}
    assert vault.get_suspend_date_link("SH.X", 20190101) == (3, 4)   # before the first
    assert vault.get_suspend_date_link("SH.X", 20190301) == (3, 4)
    assert vault.get_suspend_date_link("SH.X", 20190609) == (3, 4)
    assert vault.get_suspend_date_link("SH.X", 20191231) == (1, 2)


def test_unlimited_sell_shares_reads_the_capital_report(vault):
    with pytest.raises(AttributeError):
        vault.get_unlimited_sell_shares(20190102, "SH.600000")

    class Report:
        unlimited_sell_shares = {"SH.600000": [{"unlimited_sell_share": 5}, {"unlimited_sell_share": 250000}]}
        unlimited_sell_shares_pos = {}

        def set_unlimited_sell_shares_pos(self, datetime, stock_id):
            self.unlimited_sell_shares_pos[stock_id] = 1 if datetime >= 20190101 else 0

    vault.capital_report = Report()
    assert vault.get_unlimited_sell_shares(20190102, "SH.600000") == 25.0
    assert vault.get_unlimited_sell_shares(20180102, "SH.600000") == 0.0005
    assert vault.get_unlimited_sell_shares(20190102, "SZ.000001") is None


# --- prices by day --------------------------------------------------------------

def test_base_hooks_are_empty_and_peek_forwards(database, vault, capsys):
    base = mv.class_market_vault(database)
    for name in ("query", "query_open", "query_low", "query_high", "query_volume",
                 "query_turnover"):
        assert getattr(base, name)("SH.600000", 20190102) is None
    assert vault.peek("SH.600000", 20190102, False) == vault.bars["SH.600000"][20190102]["close"]
    assert capsys.readouterr().out == "func expire\n"


@pytest.mark.parametrize("day, forward, expected", [
    (20190105, True, 20190104),
    (20190105, False, 20190107),
    (20190104, False, 20190104),
    (20170101, True, None),        # no trading day in the ten days before
    (20170101, False, 20170103),
])
def test_nearest_day(vault, day, forward, expected):
    assert vault.get_nearest_day(day, forward) == expected


@pytest.mark.parametrize("bef, aft, expected", [
    (0, 0, None),
    (30, 0, 20180831),
    (0, 30, 20180910),
    (5, 5, 20180831),       # equal gaps: the day before the suspension
    (4.5, 5.5, 20180910),
])
def test_nearest_day_for_a_suspended_stock(vault, bef, aft, expected):
    assert vault.get_nearest_day_for_id("SH.600588", 20180905, bef, aft) == expected


def test_nearest_day_for_a_trading_stock(vault):
    assert vault.get_nearest_day_for_id("SH.600000", 20190105) == 20190104
    with pytest.raises(KeyError):
        vault.get_nearest_day_for_id("SH.999999", 20190104)


def test_stock_datas(vault, bars):
    plain = vault.get_stock_datas(20180905)
    assert "SH.600588" not in plain
    assert plain["SH.600000"] == {"datetime": 20180905, "close": bars["SH.600000"][20180905]["close"]}
    assert set(plain) == {s[0] for s in dataset.STOCKS} - {"SH.600588"}
    wide = vault.get_stock_datas(20180908, 15, 15, ["SH.600588", "SZ.000001", "SZ.X"])
    # 20180907: the resumption (3 days) is nearer than the last day before (7 days)
    assert wide == {"SH.600588": {"datetime": 20180910, "close": bars["SH.600588"][20180910]["close"]},
                    "SZ.000001": {"datetime": 20180907, "close": bars["SZ.000001"][20180907]["close"]}}
    # before its listing day a stock is not in the snapshot
    assert "SZ.300750" not in vault.get_stock_datas(20180608)


def test_nearest_price(vault, bars):
    close = bars["SH.600000"]
    assert vault.get_nearest_price("SH.600000", 20190104) == (close[20190104]["close"], 20190104)
    assert vault.get_nearest_price("SH.600000", 20190105, 0, 0) == (close[20190104]["close"], 20190104)
    assert vault.get_nearest_price("SH.600588", 20180905) == (bars["SH.600588"][20180831]["close"], 20180831)
    # after the last calendar day the scan starts from it
    assert vault.get_nearest_price("SH.600000", 20200405) == (close[20200331]["close"], 20200331)


def test_nearest_price_failures(vault, capsys):
    with pytest.raises(Exception, match=r"^\[SH.600000\] 查询20161231的价格失败$"):
        vault.get_nearest_price("SH.600000", 20161231)
    # the first calendar day itself is never examined
    vault.bars = {"SH.X": {DAYS[0]: {"close": 5}}}
    vault.asked = 0
    assert vault.get_nearest_price("SH.X", DAYS[3]) == (None, None)
    assert capsys.readouterr().out == "('SH.X', %d, 'get_nearest_price none')\n" % DAYS[3]
    assert vault.asked == 4


def test_query_st(database, bars, use_stock_db):
    v = BarVault(database, bars)
    assert v.queryST(20191231) == ["SZ.000892"]
    connection = v.db
    # SZ.000002 has a NULL value for 2016 but a positive one for 2017
    assert v.queryST(20171231) == ["SZ.000892"]
    assert v.db is connection


# --- dividends ---------------------------------------------------------------------

def test_query_dividends_window(vault):
    def days(begin, end, reverse=False):
        value = vault.query_dividends("SH.600000", begin, end, reverse)["SH.600000"]
        return value if value == {} else [k for k, _ in value]

    assert days(20170525, 20180713) == [20180713]              # open start, closed end
    assert days(20170524, 20190725) == [20170525, 20180713, 20190725]
    assert days(20170524, 20190725, True) == [20190725, 20180713, 20170525]
    assert days(20170526, 20180712) == {}
    assert vault.query_dividends("SH.X", 0, 20991231) == {"SH.X": {}}
    rec = vault.query_dividend("SH.600000", 20170525)
    assert rec["transfer"] == 3.0 and rec is vault.dividends["SH.600000"][20170525]
    assert vault.query_dividend("SH.600000", 20170526) is None


def test_dividends_by_announcement_and_registration(vault):
    assert vault.get_divs_by_announcement_date("SH.600000", 20170512, 20180706) == [
        (20170512, 2.0), (20180706, 1.0)]
    assert vault.get_divs_by_announcement_date("SH.600588", 20180101, 20191231) == [(20180615, 0.5)]
    assert vault.query_dividend_by_reg_date("SH.600036", 20180711)["dividend"] == 8.4
    assert vault.query_dividend_by_reg_date("SH.600036", 20180712) is None
    vault.dividends["SH.X"] = {20190610: record(dividend=1.0, reg=20190601),
                               20190611: record(dividend=2.0, reg=20190601)}
    assert vault.query_dividend_by_reg_date("SH.X", 20190601)["dividend"] == 1.0


def test_load_dividend_merges_and_a_miss_is_read_again(vault):
    vault.load_dividend(["SH.600000", "SH.X"])
    first = vault.dividends
    assert set(first) == {"SH.600000"}
    vault.load_dividend(["SH.600000"])
    assert vault.dividends is first   # nothing new to read
    vault.load_dividend(["SZ.000001"])
    assert vault.dividends is not first and set(vault.dividends) == {"SH.600000", "SZ.000001"}
    assert vault.dividends["SZ.000001"][20170721]["transfer"] == 2.0  # two rows summed
    vault.database = None   # a stock without records goes to the database every time
    assert vault.query_dividend("SH.600000", 20170525) is not None
    with pytest.raises(AttributeError):
        vault.query_dividend("SH.X", 20170525)


def fixed_vault(database, close=1000, capital=5e8):
    """A ToyVault whose stock SZ.T closes at `close` on every calendar day."""
    v = ToyVault(database, {("SZ.T", d): {"close": close, "open": close, "high": close,
                                          "low": close, "volume": 1} for d in DAYS})
    v.capital["SZ.T"] = capital
    v.listing_dates["SZ.T"] = 19990101
    return v


@pytest.mark.parametrize("announced, capital, expected", [
    ({20190601: 1.0}, 5e8, 0.1),                  # close 1000 in hundredths, 1.0 per ten shares
    ({20190601: 1.0, 20180601: 1.0}, 5e8, 0.1),   # a year ago, outside the window
    ({20180901: 1.0, 20190601: 2.0}, 5e8, 0.3),   # window start bound included
    ({}, 5e8, 0.0),
    ({20190601: 1.0}, None, 0),
])
def test_dividend_yield(database, announced, capital, expected):
    v = fixed_vault(database, capital=capital)
    v.dividends["SZ.T"] = {d + 10: record(dividend=x, announced=d) for d, x in announced.items()}
    assert v.get_DYR("SZ.T", 20190901) == pytest.approx(expected)
    assert type(v.get_DYR("SZ.T", 20190901)) is (int if capital is None else float)


def test_dividend_yield_weights_by_capital_and_leap_window(database):
    v = fixed_vault(database)
    v.capital["SZ.T"] = lambda day: 4e8 if day < 20190601 else 5e8
    v.dividends["SZ.T"] = {20190305: record(dividend=1.0, announced=20190301),
                           20190302: record(dividend=7.0, announced=20190228)}
    # the window of 20200229 starts on the non-existent 20190229
    assert v.get_DYR("SZ.T", 20200229) == pytest.approx(0.08)
    assert v.get_DYR("SZ.T", 20200228) == pytest.approx(0.64)
    with pytest.raises(AttributeError):
        mv.class_market_vault(database).get_DYR("SH.600000", 20190102)


def test_dividend_price_and_rate(vault, bars):
    close = bars["SH.600000"]
    assert vault.get_dividend_price("SH.600000", 20170630, 20170703) == close[20170703]["close"]
    restored = vault.get_dividend_price("SH.600000", 20170331, 20170703)
    rec = vault.dividends["SH.600000"][20170525]
    expected = sq.get_dividend_re_price(close[20170703]["close"] / 100, rec) * 100
    assert restored == pytest.approx(expected)
    assert vault.get_dividend_price("SH.600588", 20180101, 20180905) == pytest.approx(
        sq.get_dividend_re_price(bars["SH.600588"][20180831]["close"] / 100,
                                 vault.dividends["SH.600588"][20180622]) * 100)
    vault.bars = dict(bars, **{"SH.X": {DAYS[5]: {"close": 0}}})
    assert vault.get_dividend_price("SH.X", 20170101, DAYS[2]) is None
    vault.bars = bars

    prev = close[20170524]["close"]
    rate = vault.query_rate("SH.600000", 20170525)
    assert rate == pytest.approx((close[20170525]["close"] - pre(prev, rec)) / pre(prev, rec))
    plain = vault.query_rate("SH.600000", 20170526)
    assert plain == pytest.approx((close[20170526]["close"] - prev_close(close, 20170526)) /
                                  prev_close(close, 20170526))
    assert vault.query_rate("SH.600588", 20180905) is None
    with pytest.raises(IndexError):
        vault.query_rate("SH.600000", DAYS[0])


def prev_close(close, day):
    return close[DAYS[DAYS.index(day) - 1]]["close"]


# --- finance report factors ----------------------------------------------------------

@pytest.fixture
def report_db(unique_name):
    info = load.load(unique_name)
    db = unique_name
    for column in ("total_profits", "net_profit_with_minority_interest_profit_loss"):
        mysql_admin("ALTER TABLE `%s`.`std_dzh_finance_report` MODIFY `%s` DOUBLE NULL" % (db, column))
    mysql_admin("UPDATE `%s`.`std_dzh_finance_report` SET `total_profits` = 12345.9, "
                "`net_profit_with_minority_interest_profit_loss` = 12345.9, `ROA` = 12345678, "
                "`goodwill` = 0, `ROE` = NULL WHERE `id` = 'SH.600000' AND `datetime` = 20190630" % db)
    mysql_admin("INSERT INTO `%s`.`std_dzh_finance_report` (`id`, `datetime`, `diluted_EPS`) "
                "VALUES ('SH.600036', 20190630, 7000)" % db)
    yield info
    load.drop(unique_name)


def test_report_data_conversion(report_db, bars):
    v = BarVault(corekit.create_database(dict(report_db)), bars)
    v.query_mutil_actors()
    assert sorted(v.report_data) == dataset.REPORT_DAYS
    record = v.report_data[20190630]["SH.600000"]
    assert len(record) == 43 and isinstance(record, collections.abc.Mapping)
    plain = dict(record)
    assert record == plain and plain == record and record != {}
    assert list(record)[:3] == ["total_profits", "financing_expense", "total_current_assets"]
    assert list(record)[-1] == "net_profit_with_minority_interest_profit_loss"
    assert "EPS" in record and "diluted_EPS" not in record and 3 not in record
    assert record.get("PE") is None and record.get("PE", 1) == 1
    assert dict(record.items()) == plain and list(record.values()) == list(plain.values())
    assert record["total_profits"] == 1.2345               # truncated, then / 10000
    assert record["net_profit_with_minority_interest_profit_loss"] == pytest.approx(1.23459)
    assert record["ROA"] == 1234.5678
    assert record["goodwill"] == 0 and type(record["goodwill"]) is int
    assert record["ROE"] == 0
    assert v.report_data[20170331]["SH.600000"]["goodwill"] == 0
    stock = dataset.STOCKS[0]
    assert record["total_capital"] == stock[5]
    # the later of two rows of one date and stock
    assert v.report_data[20190630]["SH.600036"]["EPS"] == 0.7
    assert v.report_data[20190630]["SH.600036"]["total_assets"] == 0
    assert v.get_factor_val(20190630, "SH.600000", "ROA") == 1234.5678
    assert v.get_factor_val(20190630, "SH.X", "ROA") is None
    with pytest.raises(KeyError):
        v.get_factor_val(20190601, "SH.600000", "ROA")
    with pytest.raises(KeyError):
        v.get_factor_val(20190630, "SH.600000", "PE")


def test_report_data_replaced_only_after_a_complete_read(report_db, bars):
    v = BarVault(corekit.create_database(dict(report_db)), bars)
    v.query_mutil_actors()
    held = v.report_data
    v.database = type("Broken", (), {"Query": lambda self, sql: None,
                                     "FetchAll": lambda self: [("SH.1", 20190630) + (1,) * 43,
                                                               ("SH.2", "x") + (1,) * 43]})()
    with pytest.raises(ValueError):
        v.query_mutil_actors()
    assert v.report_data is held


def reports(**by_date):
    return {date: {"SZ.T": values} for date, values in by_date.items()}


@pytest.mark.parametrize("month, eps, close, expected", [
    (630, 0.5, 1000, 10.0),     # EPS 0.5 for half a year, close 10.00
    (331, 0.25, 1000, 10.0),
    (930, 0.3, 1000, 25.0),
    (1231, 2.0, 2000, 10.0),
    (630, 0, 1000, None),
    (630, 0.5, None, None),
])
def test_dynamic_pe(database, month, eps, close, expected):
    v = fixed_vault(database, close=close)
    v.dividends["SZ.T"] = {}
    report = 20190000 + month
    v.report_data = {report: {"SZ.T": {"EPS": eps}}}
    pe = v.get_dynamic_PE("SZ.T", report, 20191120)
    assert pe == (None if expected is None else pytest.approx(expected))


def test_dynamic_pe_other_months_fail(database):
    v = fixed_vault(database)
    v.dividends["SZ.T"] = {}
    v.report_data = {20190531: {"SZ.T": {"EPS": 0.5}}}
    with pytest.raises(KeyError):
        v.get_dynamic_PE("SZ.T", 20190531, 20191120)


@pytest.mark.parametrize("later, earlier, capital, expected", [
    (4.0, 1.0, 1e8, 1.0),          # per-share profit four times: 100% a year
    (1.0, 4.0, 1e8, -0.5),
    (2.0, 2.0, {20191231: 2e8, 20171231: 1e8}, 0.5 ** 0.5 - 1),
    (-1.0, 1.0, 1e8, None),        # a fall into loss has no growth rate
    (0, 1.0, 1e8, None),
])
def test_cagr(database, capsys, later, earlier, capital, expected):
    v = fixed_vault(database)
    v.capital["SZ.T"] = capital.get if isinstance(capital, dict) else capital
    net = "net_profit_with_minority_interest_profit_loss"
    v.report_data = {20191231: {"SZ.T": {net: later}}, 20171231: {"SZ.T": {net: earlier}}}
    value = v.get_CAGR("SZ.T", 20200315)
    if expected is None:
        assert value is None
        assert capsys.readouterr().out == (
            "[NOTICE][SZ.T]get_CAGR ntp is None from [20171231][%s] to [20191231][%s]\n"
            % (earlier, later))
    else:
        assert value == pytest.approx(expected)


# --- price indicators on the 40-day table ----------------------------------------------

def walk_ma(v, code, d, used, divs=()):
    total = 0
    for i in used:
        c = v.bars[(code, TOY[i])]["close"]
        if i != d:
            for k in sorted(divs):
                if TOY[i] < TOY[k] <= TOY[d]:
                    c = pre(c, divs[k])
        total += c
    return total / len(used)


NOTICE3 = "[Notice] stock_id[%s] from listing_date[%s] to cur_date[%s] not satisfied with %s trade_days\n"


@pytest.mark.parametrize("code, d, n, change, divs, used, out", [
    (OLD, 10, 5, {}, {}, [10, 9, 8, 7, 6], ""),
    (OLD, 10, 5, {9: None, 8: 0}, {}, [10, 7, 6, 5, 4], ""),
    (OLD, 5, 5, {}, {}, [5, 4, 3, 2, 1], ""),
    (OLD, 5, 6, {}, {}, None, NOTICE3 % (OLD, 19991110, TOY[5], 6)),      # position 0 never read
    (NEW, 7, 4, {}, {}, [7, 6, 5, 4], ""),
    (NEW, 7, 5, {}, {}, None, NOTICE3 % (NEW, TOY[3], TOY[7], 5)),        # nor the listing day
    (OLD, 5, 0, {}, {}, None, NOTICE3 % (OLD, 19991110, TOY[5], 0)),
    (NEW, 2, 1, {}, {}, None, "[Notice] stock_id[%s] listing_date[%s] is greater than cur_date[%s]\n"
     % (NEW, TOY[3], TOY[2])),
    ("SZ.NONE", 5, 1, {}, {}, None, "[Notice] stock_id[SZ.NONE] listing_date is None\n"),
    (OLD, 10, 5, {}, {10: BONUS}, [10, 9, 8, 7, 6], ""),                  # ex-date on the day
    (OLD, 10, 5, {}, {8: BONUS}, [10, 9, 8, 7, 6], ""),                   # inside the window
    (OLD, 10, 5, {}, {8: BONUS, 10: record(dividend=5.0)}, [10, 9, 8, 7, 6], ""),
    (OLD, 10, 3, {}, {11: BONUS, 4: BONUS}, [10, 9, 8], ""),             # outside: no effect
])
def test_ma_window(toy, capsys, code, d, n, change, divs, used, out):
    for i, close in change.items():
        set_bar(toy, code, i, close=close)
    toy.dividends[code] = {TOY[k]: rec for k, rec in divs.items()}
    value = toy.get_ma(TOY[d], code, n)
    if used is None:
        assert value is None
    else:
        assert value == pytest.approx(walk_ma(toy, code, d, used, divs), abs=1e-9)
    assert capsys.readouterr().out == out


def test_ma_conversion_is_in_hundredths(toy):
    toy.dividends[OLD] = {TOY[10]: record(dividend=10.0)}   # 1.00 a share
    for i in (9, 10):
        set_bar(toy, OLD, i, close=1000)
    assert toy.get_ma(TOY[10], OLD, 2) == pytest.approx((1000 + 900) / 2)


def test_tma(toy, capsys):
    set_bar(toy, OLD, 9, volume=0)
    vols = [toy.bars[(OLD, TOY[i])]["volume"] for i in (10, 8, 7)]
    assert toy.get_tma(TOY[10], OLD, 3) == (pytest.approx(sum(vols) / 3), max(vols), min(vols))
    assert toy.get_tma(TOY[5], NEW, 3) is None
    assert capsys.readouterr().out == ""


def tr_of(v, code, i, rec=None):
    bar = v.bars[(code, TOY[i])]
    h, lo = bar["high"], bar["low"]
    j = i - 1
    while (code, TOY[j]) not in v.bars or not v.bars[(code, TOY[j])]["close"]:
        j -= 1
    p = v.bars[(code, TOY[j])]["close"]
    if rec:
        p = pre(p, rec)
    return max(h - lo, abs(p - h), abs(p - lo))


def test_true_range(toy, capsys):
    assert toy.get_TR(TOY[3], NEW) == 40 + 3 % 7 + 3 % 3            # listing day: high - low
    set_bar(toy, OLD, 10, high=1200, low=1150)
    assert toy.get_TR(TOY[10], OLD) == 1200 - 1090
    set_bar(toy, OLD, 12, gone=True)
    assert toy.get_TR(TOY[13], OLD) == tr_of(toy, OLD, 13)            # previous close from day 11
    toy.dividends[OLD] = {TOY[20]: BONUS}
    assert toy.get_TR(TOY[20], OLD) == pytest.approx(tr_of(toy, OLD, 20, BONUS))
    assert capsys.readouterr().out == ""
    assert toy.get_TR(TOY[12], OLD) is None
    assert toy.get_TR(TOY[5], "SZ.NONE") is None
    assert capsys.readouterr().out == ("[Notice] stock_id[%s] datetime[%s] suspended\n" % (OLD, TOY[12])
                                       + "[Notice] stock_id[SZ.NONE] listing_date is None\n")
    with pytest.raises(IndexError):
        toy.get_TR(TOY[0], OLD)


def test_atr_window_slides_and_skips_zero_ranges(database, toy, capsys):
    c8 = toy.bars[(OLD, TOY[8])]["close"]
    set_bar(toy, OLD, 9, open=c8, high=c8, low=c8, close=c8)        # a true range of 0
    set_bar(toy, OLD, 11, close=None)                                # no close: skipped
    ranges = {i: tr_of(toy, OLD, i) for i in (7, 8, 10, 12, 13)}
    assert toy.get_ATR(TOY[10], OLD, 3) == pytest.approx((ranges[7] + ranges[8] + ranges[10]) / 3)
    assert toy.ATR[3][OLD] == {"datetime": TOY[10], "atr_list": [ranges[7], ranges[8], ranges[10]]}
    asked = toy.asked
    assert toy.get_ATR(TOY[10], OLD, 3) == pytest.approx((ranges[7] + ranges[8] + ranges[10]) / 3)
    assert toy.asked == asked                                        # served from the record
    assert toy.get_ATR(TOY[13], OLD, 3) == pytest.approx((ranges[10] + ranges[12] + ranges[13]) / 3)
    assert toy.get_ATR(TOY[11], OLD, 3) is None
    assert capsys.readouterr().out == "get_ATR error\n"
    assert toy.ATR[3][OLD]["datetime"] == TOY[13]
    fresh = ToyVault(database, toy.bars)
    fresh.listing_dates[OLD] = 19991110
    assert fresh.get_ATR(TOY[13], OLD, 3) == toy.get_ATR(TOY[13], OLD, 3)


def test_atr_not_enough_days_computes_afresh(toy, capsys):
    assert toy.get_ATR(TOY[5], NEW, 3) is None
    assert capsys.readouterr().out == NOTICE3 % (NEW, TOY[3], TOY[5], 3)
    assert toy.ATR[3] == {}
    assert toy.get_ATR(TOY[7], NEW, 3) == pytest.approx(sum(tr_of(toy, NEW, i) for i in (5, 6, 7)) / 3)
    with pytest.raises(KeyError):
        toy.get_ATR(TOY[7], "SZ.NONE", 3)


def test_surge(toy, capsys):
    assert toy.get_surge(OLD, TOY[0]) == 0
    assert toy.get_surge(OLD, TOY[10]) == pytest.approx((1100 - 1090) / 1090 * 100)
    toy.dividends[OLD] = {TOY[10]: BONUS}
    assert toy.get_surge(OLD, TOY[10]) == pytest.approx((1100 - 1090) / 1090 * 100)   # unconverted
    # no earlier close: against the day's open
    assert toy.get_surge(NEW, TOY[3]) == pytest.approx((1030 - 1025) / 1025 * 100)
    set_bar(toy, OLD, 12, close=None)
    assert toy.get_surge(OLD, TOY[12]) is None
    with pytest.raises(ValueError):
        toy.get_surge(OLD, 20170107)


def test_weighted_ma(toy, capsys):
    n = 5
    w = toy.get_ma(TOY[10], OLD, n) * (n - 1) / n + 1100 / n
    assert toy.get_weighted_ma(TOY[10], OLD) == pytest.approx(w)
    assert list(toy.weighted_ma[OLD]) == [TOY[10]]
    toy.dividends[OLD] = {TOY[12]: BONUS}
    set_bar(toy, OLD, 13, open=0)            # skipped although it has a close
    for i in (11, 12, 14):
        if i == 12:
            w = pre(w, BONUS)
        w = w * (n - 1) / n + toy.bars[(OLD, TOY[i])]["close"] / n
    assert toy.get_weighted_ma(TOY[14], OLD) == pytest.approx(w)
    assert toy.weighted_ma[OLD] == {TOY[14]: pytest.approx(w)}
    # an earlier date is answered as a first request; the cache stays
    fresh = ToyVault(toy.database, toy.bars)
    fresh.listing_dates[OLD] = 19991110
    fresh.dividends[OLD] = toy.dividends[OLD]
    assert toy.get_weighted_ma(TOY[8], OLD) == pytest.approx(fresh.get_weighted_ma(TOY[8], OLD))
    assert toy.weighted_ma[OLD] == {TOY[14]: pytest.approx(w)}
    assert toy.get_weighted_ma(TOY[2], NEW) is None
    assert NEW not in toy.weighted_ma
    capsys.readouterr()


def test_indicators_on_the_bare_base_answer_nothing(database, capsys):
    base = mv.class_market_vault(database)
    assert base.get_ma(20190104, "SH.600000", 2) is None
    assert base.get_tma(20190104, "SH.600000") is None
    assert base.get_TR(20190104, "SH.600000") is None
    assert base.query_rate("SH.600000", 20190104) is None


# --- index members ------------------------------------------------------------------

def test_hs300_replay(vault, capsys):
    assert vault.get_hs300(20170101) == []
    assert (vault.hs300_start_datetime, vault.hs300_end_datetime) == (0, 20171211)
    assert capsys.readouterr().out == ""
    assert vault.get_hs300(20181217) == ["SZ.300331", "SZ.300750"]
    assert (vault.hs300_start_datetime, vault.hs300_end_datetime) == (20181217, 20190617)
    assert capsys.readouterr().out == ("(20171211, 1, ['SZ.300331'])\n"
                                       "(20181217, 2, ['SZ.300331', 'SZ.300750'])\n")
    database, vault.database = vault.database, None     # inside the span: no database access
    members = vault.get_hs300(20190614)
    assert members == ["SZ.300331", "SZ.300750"]
    members.append("SH.X")                               # a copy
    assert vault.hs300_cur_data == ["SZ.300331", "SZ.300750"]
    vault.database = database
    assert sorted(vault.get_hs300(20200101)) == ["SH.600588", "SZ.300750"]
    assert (vault.hs300_start_datetime, vault.hs300_end_datetime) == (20190617, 20990101)
    assert capsys.readouterr().out.count("\n") == 1
    # an earlier date: replayed from the start, the cache untouched
    assert vault.get_hs300(20180101) == ["SZ.300331"]
    assert (vault.hs300_start_datetime, vault.hs300_end_datetime) == (20190617, 20990101)
    assert sorted(vault.hs300_cur_data) == ["SH.600588", "SZ.300750"]


def test_hs300_without_records(vault):
    vault.database = None

    class NoRecords:
        def __getattr__(self, name):
            return getattr(sq, name)

        @staticmethod
        def get_stock_index_data(database, index_name="sh000300"):
            return {}

    import frame.market_vault as module
    saved = module.share_queries
    module.share_queries = NoRecords()
    try:
        with pytest.raises(KeyError):
            vault.get_hs300(20190101)
    finally:
        module.share_queries = saved
    assert vault.hs300_cur_data == [] and vault.hs300_end_datetime == 0


def test_bad_input_raises_instead_of_crashing(stock_db):
    code = """
import corekit
from frame import market_vault as mv
corekit.get_db_info().update(%r)
v = mv.class_market_vault(corekit.create_database())
class Weird:
    def __lt__(self, other):
        v.trade_days.clear()
        return True
    __gt__ = __le__ = __ge__ = __lt__
calls = [
    lambda: v.get_trade_day_by_offset("x", 1),
    lambda: v.get_trade_day_by_offset(None, 1),
    lambda: v.get_trade_days(Weird(), 20200101),
    lambda: v.get_ma(None, "SH.600000", 5),
    lambda: v.get_ATR(20190104, "SH.600000", "x"),
    lambda: v.get_weighted_ma(20190104, None),
    lambda: v.get_hs300(None),
    lambda: v.get_suspend_date_link("SH.600000", "x"),
    lambda: v.query_dividends("SH.600000", None, None),
    lambda: v.get_nearest_price("SH.600000", Weird()),
]
v.trade_days = ["a", 3, None]
calls.append(lambda: v.get_trade_day_by_offset(3, 1))
for call in calls:
    try:
        call()
    except Exception as e:
        pass
print("survived")
""" % (dict(stock_db),)
    from conftest import run_python
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "survived" in result.stdout

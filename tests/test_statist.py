"""frame.Statist: per-unit statistics, the daily report lines, the month and year
summary, and the native API. Report lines are read back from the log files."""
import ctypes
import math

import pytest

from conftest import log_lines

import corekit
from common import define, log
from fixtures.stock_db import dataset
from frame import Statist
from frame.Statist import SectionNetValue, Statistics

MARKET = define.MARKET
DAY_KEYS = ["margin", "profit", "asset", "net_value", "fee", "slippage"]


def channel(market, name):
    return f"{market.value}_{name}"


def settle(st, day, net_value, asset=1000000, profit=0, margin=0, fee=0, slippage=0):
    """What a unit's day settlement does: record the day's values, then report them."""
    values = dict(margin=margin, profit=profit, asset=asset, net_value=net_value, fee=fee,
                  slippage=slippage)
    for key in DAY_KEYS:
        getattr(st, "record_day_" + key)(day, values[key])
    st.print_day_data(day)


def started(market, begin=20200101, end=20201231):
    st = Statistics(market)
    st.startup(begin, end)
    return st


def fields(line):
    return line.split("\t")


# --- accumulators and per-day values -----------------------------------------------

def test_generated_methods_and_initial_values():
    st = Statistics(MARKET.future)
    generated = {k for k in vars(st) if k.startswith(("addup_", "get_", "record_day_"))}
    assert len(generated) == 26
    assert {"addup_close_profit", "get_open_times", "record_day_net_value", "get_day_dividend",
            "addup_dividend", "record_day_dividend"} <= generated
    assert not any(hasattr(Statistics, k) for k in generated)
    assert list(st.total_data) == ["dividend", "fee", "close_profit", "open_times",
                                   "close_times", "slippage"]
    assert list(st.day_data) == ["asset", "profit", "margin", "dividend", "fee", "slippage",
                                 "net_value"]
    assert st.get_fee() == 0 and type(st.get_fee()) is int
    assert st.get_day_asset(20190102) == 0 and type(st.get_day_asset(20190102)) is int
    assert st.max_net_value == -100
    assert st.sh000001 is None and st.max_sh000300 == 0
    assert Statistics.__doc__ == "统计类"
    assert st.on_finish() is None


def test_accumulate_and_first_value_of_a_day_wins():
    st = Statistics(MARKET.stock)
    st.addup_fee(2.5)
    st.addup_fee(2.5)
    for _ in range(3):
        st.addup_open_times(1)
    assert st.get_fee() == 5.0 and st.get_open_times() == 3
    st.record_day_asset(20190102, 100.0)
    st.record_day_asset(20190102, 120.0)
    assert st.get_day_asset(20190102) == 100.0
    # minute date-times of one day share the key YYMMDD; an 8-digit date is not reduced
    st.record_day_fee(201901021030, 5)
    assert st.get_day_fee(201901020930) == 5
    assert st.get_day_fee(20190102) == 0
    assert st.day_data["fee"] == {190102: 5}
    # a time of day (9 digits) is its own key
    st.record_day_profit(93000000, 7)
    assert st.day_data["profit"] == {93000000: 7}


def test_key_argument_and_its_errors():
    st = Statistics(MARKET.stock)
    st.addup_fee(3, "slippage")
    assert st.get_slippage() == 3 and st.get_fee() == 0
    assert st.get_fee("nothing") is None
    with pytest.raises(KeyError):
        st.addup_fee(1, "nothing")
    with pytest.raises(KeyError):
        st.record_day_asset(20190102, 1, "close_profit")
    with pytest.raises(KeyError):
        st.get_day_asset(20190102, "nothing")


@pytest.mark.parametrize("dt, error", [(2019, KeyError), (2019010210, KeyError), (0, ValueError),
                                       (-20190102, ValueError)])
def test_day_key_of_a_bad_date(dt, error):
    st = Statistics(MARKET.stock)
    with pytest.raises(error):
        st.record_day_asset(dt, 1)
    with pytest.raises(error):
        st.get_day_asset(dt)
    assert st.day_data["asset"] == {}


@pytest.mark.parametrize("dt", [0, -20190102])
def test_day_of_a_run_without_trading_days_is_a_clear_error(dt):
    # 0 is what a unit settles on when the replay held no trading day
    st = Statistics(MARKET.stock)
    for call in (lambda: st.record_day_net_value(dt, 1.0), lambda: st.get_day_asset(dt)):
        with pytest.raises(ValueError, match=r"^no report day %d: .* \(a run that replayed no trading day "
                                             r"has none\)$" % dt):
            call()


def test_objects_share_nothing():
    a, b = Statistics(MARKET.stock), Statistics(MARKET.stock)
    a.addup_fee(1)
    a.record_day_asset(20190102, 5)
    assert b.get_fee() == 0 and b.get_day_asset(20190102) == 0
    assert a.section_netvalue is not b.section_netvalue
    assert a.LOG_DAY_NET_VALUE == b.LOG_DAY_NET_VALUE == "stock_" + define.LOG_DAY_NET_VALUE
    f = Statistics(market=MARKET.future)
    assert f.LOG_POSITION_CHANGE == "future_" + define.LOG_POSITION_CHANGE
    assert f.section_netvalue.LOG_SUMMARY_REPORT == "future_" + define.LOG_SUMMARY_REPORT


# --- headers -----------------------------------------------------------------------

STOCK_DAY_HEAD = ("日期\t净值\t回撤\t上证指数\t上证回撤\t沪深300\t沪深300回撤\t上证50\t上证50回撤\t"
                  "资产\t利润\t保证金\t手续费\t滑点损失")
UNIT_DAY_HEAD = "日期\t净值\t回撤\t资产\t利润\t保证金\t手续费\t滑点损失"
CLOSE_PROFIT_HEAD = "日期\t利润\t保证金\t现金\t持仓浮盈\t资产\t手续费\t滑点损失"
TRANSACTION_HEADS = {
    MARKET.stock: "成交日期\t成交时间\t证券代码\t证券名称\t操作\t方向\t成交数量\t成交均价\t成交金额\t"
                  "佣金\t成交编号\t股东账号",
    MARKET.future: "成交日期\t成交时间\t合约代码\t合约名称\t操作\t方向\t成交数量\t成交均价\t保证金\t"
                   "佣金\t成交编号",
    MARKET.option: "成交日期\t证券名称\t成交编号\t成交时间\t方向\t成交均价\t成交数量\t保证金\t是否\t"
                   "佣金\t成交日期",
}


def test_headers_of_the_three_units(logs, use_stock_db):
    for market in (MARKET.stock, MARKET.future, MARKET.option):
        started(market)
    assert log_lines(logs, channel(MARKET.stock, define.LOG_POSITION_CHANGE)) == [
        "成交时间\t证券代码\t证券名称\t业务名称\t持有天数\t行业\t成交数量\t成交价格\t发生金额\t"
        "收益率\t收益\t手续费\t可用资金"]
    for market in (MARKET.future, MARKET.option):
        assert not (logs / "log" / f"{channel(market, define.LOG_POSITION_CHANGE)}.log").exists()
    assert log_lines(logs, channel(MARKET.stock, define.LOG_DAY_NET_VALUE)) == [STOCK_DAY_HEAD]
    for market in (MARKET.future, MARKET.option):
        assert log_lines(logs, channel(market, define.LOG_DAY_NET_VALUE)) == [UNIT_DAY_HEAD]
    for market, head in TRANSACTION_HEADS.items():
        assert log_lines(logs, channel(market, define.LOG_TRANSECTION)) == [head]
    # the close-profit channel is shared: one header per unit
    assert log_lines(logs, define.LOG_CLOSE_PROFIT) == [CLOSE_PROFIT_HEAD] * 3


def test_non_stock_startup_opens_no_connection(logs, monkeypatch):
    monkeypatch.setattr(corekit, "create_database", lambda *a: pytest.fail("connected"))
    st = Statistics(MARKET.future)
    st.begin_time = 5
    st.startup(20190102, 20191231)
    assert (st.begin_time, st.end_time) == (0, 20191231)
    assert st.sh000001 is None and st.sh000300 is None and st.sh000016 is None
    assert log_lines(logs, channel(MARKET.future, define.LOG_DAY_NET_VALUE)) == [UNIT_DAY_HEAD]


# --- daily lines -------------------------------------------------------------------

def test_future_daily_line_and_drawdown_after_a_peak(logs):
    st = started(MARKET.future)
    settle(st, 20200102, 1.0, asset=1000000, fee=5, slippage=0.5)
    settle(st, 20200103, 1.2, asset=1200000, profit=200000.456, margin=3000, fee=6, slippage=1)
    settle(st, 20200106, 1.2)
    settle(st, 20200107, 0.9, asset=900000)
    got = log_lines(logs, channel(MARKET.future, define.LOG_DAY_NET_VALUE))
    assert got == [UNIT_DAY_HEAD,
                   "20200102\t1.0000\t0.0000\t1000000.00\t0.00\t0.00\t5.00\t0.50",
                   "20200103\t1.2000\t0.0000\t1200000.00\t200000.46\t3000.00\t6.00\t1.00",
                   "20200106\t1.2000\t0.0000\t1000000.00\t0.00\t0.00\t0.00\t0.00",
                   "20200107\t0.9000\t0.2500\t900000.00\t0.00\t0.00\t0.00\t0.00"]
    assert st.begin_time == 20200102 and st.max_net_value == 1.2
    assert st.section_netvalue.last_day_net_value == 0.9


def test_missing_day_value_writes_no_line(logs):
    st = started(MARKET.option)
    for key in DAY_KEYS[:-1]:
        getattr(st, "record_day_" + key)(20200102, 1)
    with pytest.raises(KeyError):
        st.print_day_data(20200102)
    assert log_lines(logs, channel(MARKET.option, define.LOG_DAY_NET_VALUE)) == [UNIT_DAY_HEAD]


def test_peak_of_zero_gives_nan_drawdown(logs):
    st = started(MARKET.future)
    settle(st, 20200102, 0)
    settle(st, 20200103, 0.0)
    assert [fields(l)[2] for l in log_lines(logs, st.LOG_DAY_NET_VALUE)[1:]] == ["nan", "nan"]


def index_closes(code):
    columns, rows = dataset.tables()["index_day_data"]
    return {r[1]: r[5] for r in rows if r[0] == code}


def test_stock_daily_lines_compare_the_indices(logs, use_stock_db):
    days = [20190102, 20190103, 20190104, 20190107, 20190108]
    st = started(MARKET.stock, days[0], days[-1])
    codes = ["SH.000001", "SH.000300", "SH.000016"]
    closes = [index_closes(c) for c in codes]
    assert [st.sh000001, st.sh000300, st.sh000016] == [
        {d: v for d, v in c.items() if days[0] <= d <= days[-1]} for c in closes]
    for i, day in enumerate(days):
        settle(st, day, 1 + i / 100, asset=12.345, fee=1.005)
    expected, peaks = [], [0, 0, 0]
    for day in days:
        cols = []
        for k, c in enumerate(closes):
            v = c[day] / c[days[0]]
            peaks[k] = max(peaks[k], v)
            cols += ["{:.4f}".format(v), "{:.4f}".format(1 - v / peaks[k])]
        expected.append(cols)
    got = log_lines(logs, st.LOG_DAY_NET_VALUE)
    assert got[0] == STOCK_DAY_HEAD
    assert [fields(l)[3:9] for l in got[1:]] == expected
    assert fields(got[2])[:3] == ["20190103", "1.0100", "0.0000"]
    assert fields(got[2])[9:] == ["12.35", "0.00", "0.00", "1.01", "0.00"]  # 1.005 to the cent, half up
    assert (st.max_sh000001, st.max_sh000300, st.max_sh000016) == tuple(peaks)


def test_index_without_base_close_and_day_without_close(logs, use_stock_db):
    # base day a Saturday: no index has a base close
    st = started(MARKET.stock, 20190105, 20190110)
    settle(st, 20190105, 1.0)
    settle(st, 20190107, 1.0)
    assert [fields(l)[3:9] for l in log_lines(logs, st.LOG_DAY_NET_VALUE)[1:]] == [["0.0000"] * 6] * 2
    # base day a trading day, a report on a Sunday: net value 0 that day
    log.close_all()
    st = started(MARKET.stock, 20190104, 20190110)
    settle(st, 20190104, 1.0)
    settle(st, 20190106, 1.0)
    assert fields(log_lines(logs, st.LOG_DAY_NET_VALUE)[2])[3:9] == ["0.0000", "1.0000"] * 3


def test_index_queries_run_once_over_one_connection(logs, use_stock_db, monkeypatch):
    opened, queries = [], []
    real = corekit.create_database

    class Spy:
        def __init__(self, conn):
            self.conn = conn

        def Query(self, sql, *values):
            queries.append(values)
            return self.conn.Query(sql, *values)

        def FetchAll(self):
            return self.conn.FetchAll()

    def create_database(*args):
        opened.append(args)
        return Spy(real(*args))

    monkeypatch.setattr(corekit, "create_database", create_database)
    st = Statistics(MARKET.stock)
    st.startup(20190102, 20190131)
    assert opened == [()]
    assert queries == [("SH.000001", 20190102, 20190131), ("SH.000300", 20190102, 20190131),
                       ("SH.000016", 20190102, 20190131)]
    january = [d for d in dataset.trading_days() if 20190102 <= d <= 20190131]
    assert st.begin_time == 0 and sorted(st.sh000001) == january


def test_failed_index_load_writes_no_header(logs, use_stock_db, monkeypatch, unique_name):
    monkeypatch.setitem(corekit.get_db_info(), "db", unique_name)
    st = Statistics(MARKET.stock)
    with pytest.raises(Exception):
        st.startup(20190102, 20190131)
    assert st.sh000001 is None
    assert not (logs / "log" / f"{st.LOG_DAY_NET_VALUE}.log").exists()


# --- index figures and the memo ----------------------------------------------------

def test_calc_index_net_value():
    st = Statistics(MARKET.stock)
    assert st.calc_index_net_value({1: 3000, 2: 3300}, 1, 2) == pytest.approx(1.1)
    assert st.calc_index_net_value({2: 3300}, 1, 2) == 0.000001
    assert st.calc_index_net_value({1: 0, 2: 3300}, 1, 2) == 0.000001
    assert st.calc_index_net_value({1: 3000}, 1, 2) == 0


def test_index_figures_maxima_and_memo():
    st = Statistics(MARKET.stock)
    st.sh000001 = {1: 100, 2: 110, 3: 99}
    st.sh000300 = {1: 200, 2: 220, 3: 198}
    st.sh000016 = {1: 50, 2: 55, 3: 49.5}
    calc = st._Statistics__calc_index_data
    first = calc(1, 1)
    assert first == (1.0, 1.0, 1.0, 0.0, 0.0, 0.0)
    assert calc(1, 2)[3:] == (0.0, 0.0, 0.0)
    third = calc(1, 3)
    assert third[:3] == pytest.approx((0.99, 0.99, 0.99))
    assert third[3:] == pytest.approx((1 - 0.99 / 1.1,) * 3)
    assert st.max_sh000001 == pytest.approx(1.1)
    assert Statistics.max_sh000001 == 0  # stored on the object

    # a repeated call is answered from the memo without running the body
    st.sh000001 = {1: 100, 3: 500}
    assert calc(1, 3) == third and st.max_sh000001 == pytest.approx(1.1)
    # another call in between makes it run again
    calc(1, 2)
    assert calc(1, 3)[0] == 5.0 and st.max_sh000001 == 5.0
    # the memo is keyed by the object too
    other = Statistics(MARKET.stock)
    other.sh000001 = other.sh000300 = other.sh000016 = {1: 1, 3: 2}
    assert other._Statistics__calc_index_data(1, 3)[:3] == (2.0, 2.0, 2.0)


def test_memo_stores_nothing_for_a_call_that_raises():
    st = Statistics(MARKET.future)
    with pytest.raises(AttributeError):
        st._Statistics__calc_index_data(1, 2)
    st.sh000001 = st.sh000300 = st.sh000016 = {1: 10, 2: 20}
    assert st._Statistics__calc_index_data(1, 2)[0] == 2.0


# --- calculators -------------------------------------------------------------------

def test_calc_yield_follows_math_pow():
    st = Statistics(MARKET.stock)
    assert st.calc_yield(1.21, 1.0, 2) == pytest.approx(0.1)
    assert st.calc_yield(end_data=2, last_data=1, years=1) == 1.0
    assert st.calc_yield(-8, 1, 1) == -9.0  # whole exponent: a negative base is fine
    assert st.calc_yield(1e300, 1e-10, 0.5) == math.inf  # an infinite ratio is no error
    cases = [((1, 0, 1), ZeroDivisionError, "division by zero"),
             ((1.0, 0, 1), ZeroDivisionError, "float division by zero"),
             ((1, 1, 0), ZeroDivisionError, "float division by zero"),
             ((-8, 1, 3), ValueError, "math domain error"),
             ((0, 1, -1), ValueError, "math domain error"),
             ((1e200, 1, 0.5), OverflowError, "math range error"),
             (("1", 1, 1), TypeError, None)]
    for args, error, text in cases:
        with pytest.raises(error) as e:
            st.calc_yield(*args)
        if text:
            assert str(e.value) == text


@pytest.mark.parametrize("beg, end, years", [
    (20190101, 20191231, 1.0), (20190115, 20190120, 1 / 12), (20191231, 20200101, 2 / 12),
    (20190101, 0, None), (20190101, None, None), (20190301.0, 20190401.0, 2 / 12)])
def test_get_interval_year(beg, end, years):
    assert Statistics(MARKET.stock).get_interval_year(beg, end) == years


# --- month and year summary --------------------------------------------------------

def summary(root, market=MARKET.future):
    return log_lines(root, channel(market, define.LOG_SUMMARY_REPORT))


def run_section(days, stop=None):
    s = SectionNetValue(MARKET.future)
    for day, value in days:
        s.update(day, value)
    s.stop(*(stop or days[-1]))
    return s


def test_worked_example_through_the_statistics(logs):
    st = started(MARKET.future)
    for day, value in [(20200102, 1.00), (20200131, 1.05), (20200203, 1.04), (20200228, 1.10)]:
        settle(st, day, value)
    st.stop(20200228)
    assert summary(logs) == ["月度净值", "202001\t5.000%", "202002\t4.762%", "年度净值",
                             "2020\t10.000%", "共 57 天， 共 0.15616 年，年化收益：84.10%"]
    s = st.section_netvalue
    assert s.begig_date == 20200102 and s.month_value[0] == (202001, 1.05)
    assert (s.last_month, s.last_year, s.last_month_net_value) == (202002, 2020, 1.05)


@pytest.mark.parametrize("days, stop, expected", [
    # one calendar month
    ([(20200102, 1.0), (20200110, 1.02)], None,
     ["月度净值", "202001\t2.000%", "年度净值", "2020\t2.000%"]),
    # year boundary: December and 2019 close at the first day of 2020
    ([(20191230, 1.0), (20191231, 1.1), (20200102, 1.21)], None,
     ["月度净值", "201912\t10.000%", "202001\t10.000%", "年度净值", "2019\t10.000%",
      "2020\t10.000%"]),
    # gap month: no February line, March carries the return since January's last day
    ([(20200131, 1.0), (20200302, 1.1), (20200331, 1.2)], None,
     ["月度净值", "202001\t0.000%", "202003\t20.000%", "年度净值", "2020\t20.000%"]),
    # loss month
    ([(20200102, 1.0), (20200131, 0.98)], None,
     ["月度净值", "202001\t-2.000%", "年度净值", "2020\t-2.000%"]),
])
def test_summary_periods(logs, days, stop, expected):
    run_section(days, stop)
    assert summary(logs)[:-1] == expected


@pytest.mark.parametrize("days, closing", [
    # a run whose last day is its first: 0 years, exponent 1/0
    ([(20200102, 1.1)], "共 0 天， 共 0.00000 年，年化收益：inf%"),
    ([(20200102, 1.0)], "共 0 天， 共 0.00000 年，年化收益：0.00%"),
    ([(20200102, 0.9)], "共 0 天， 共 0.00000 年，年化收益：-100.00%"),
    # a negative final value with a fractional exponent
    ([(20200102, 1.0), (20200301, -0.5)], "共 59 天， 共 0.16164 年，年化收益：nan%"),
])
def test_closing_line_without_a_value(logs, days, closing):
    run_section(days)
    assert summary(logs)[-1] == closing


@pytest.mark.parametrize("final, february, closing", [
    (0.5, "inf%", "-99.96%"), (-0.5, "-inf%", "nan%"), (0, "nan%", "-100.00%")])
def test_period_opened_at_zero(logs, final, february, closing):
    # January closes at 0, so February divides by 0
    run_section([(20200102, 1.0), (20200131, 0), (20200203, final)])
    assert summary(logs) == ["月度净值", "202001\t-100.000%", "202002\t" + february, "年度净值",
                             "2020\t%0.3f%%" % ((final - 1) * 100),
                             "共 32 天， 共 0.08767 年，年化收益：" + closing]


def test_startup_leaves_no_earlier_summary_behind(logs):
    # a run that never reaches stop (interrupted) must not show another run's summary
    path = logs / "log" / (channel(MARKET.future, define.LOG_SUMMARY_REPORT) + ".log")
    path.parent.mkdir(exist_ok=True)
    path.write_text("月度净值\n201701\t1.000%\n年度净值\n2017\t1.000%\n", encoding="utf-8")
    st = started(MARKET.future)
    assert path.read_text(encoding="utf-8") == ""
    settle(st, 20200102, 1.0)
    settle(st, 20200131, 1.05)
    st.stop(20200131)
    assert summary(logs) == ["月度净值", "202001\t5.000%", "年度净值", "2020\t5.000%",
                             "共 29 天， 共 0.07945 年，年化收益：84.80%"]


def test_second_stop_writes_the_summary_again(logs):
    s = run_section([(20200102, 1.0), (20200131, 1.05)])
    s.stop(20200131, 1.05)
    closing = "共 29 天， 共 0.07945 年，年化收益：84.80%"
    assert summary(logs) == [
        "月度净值", "202001\t5.000%", "年度净值", "2020\t5.000%", closing,
        "月度净值", "202001\t5.000%", "202001\t5.000%", "年度净值", "2020\t5.000%",
        "2020\t5.000%", closing]
    assert len(s.month_value) == len(s.year_value) == 2


def test_stop_without_update_fails_after_the_period_lines(logs):
    s = SectionNetValue(MARKET.future)
    with pytest.raises(ValueError):
        s.stop(20200102, 1.0)
    assert summary(logs) == ["月度净值", "202001\t0.000%", "年度净值", "2020\t0.000%"]


# --- native API --------------------------------------------------------------------

def test_native_api_acts_like_the_methods(logs):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    base = get_pointer(Statist._C_API, b"frame.Statist._C_API")
    slot = lambda i: ctypes.c_void_p.from_address(base + 8 * (i + 1)).value
    obj, i, pyobj = ctypes.py_object, ctypes.c_int, ctypes.py_object
    addup = ctypes.PYFUNCTYPE(i, obj, i, obj)(slot(0))
    get_total = ctypes.PYFUNCTYPE(pyobj, obj, i)(slot(1))
    record_day = ctypes.PYFUNCTYPE(i, obj, i, obj, obj)(slot(2))
    get_day = ctypes.PYFUNCTYPE(pyobj, obj, i, obj)(slot(3))
    print_day = ctypes.PYFUNCTYPE(i, obj, obj)(slot(4))
    stop = ctypes.PYFUNCTYPE(i, obj, obj)(slot(5))
    assert ctypes.c_uint.from_address(base).value == 1

    st = started(MARKET.future)
    fee, net_value = 1, 9
    assert addup(st, fee, 2.5) == 0 and get_total(st, fee) == 2.5 == st.get_fee()
    for key, value in [(6, 1000000), (7, 0), (8, 0), (net_value, 1.0), (fee, 2.5), (5, 0)]:
        assert record_day(st, key, 20200102, value) == 0
    assert record_day(st, net_value, 20200102, 2.0) == 0
    assert get_day(st, net_value, 20200102) == 1.0
    with pytest.raises(KeyError):
        get_day(st, net_value, 2020)
    assert print_day(st, 20200102) == 0 and stop(st, 20200102) == 0
    assert log_lines(logs, st.LOG_DAY_NET_VALUE)[1] == \
        "20200102\t1.0000\t0.0000\t1000000.00\t0.00\t0.00\t2.50\t0.00"
    assert summary(logs)[-1] == "共 0 天， 共 0.00000 年，年化收益：0.00%"
    with pytest.raises(KeyError):
        print_day(st, 20200103)

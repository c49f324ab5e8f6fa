"""Date and time helpers of corekit: table cases, errors, and a randomized
cross-check of the native integer arithmetic against datetime."""
import random
from datetime import datetime, timedelta

import numpy as np
import pytest
from dateutil.parser import ParserError

import corekit as ck
from conftest import run_python
from common.define import MARKET

T = ck.TRADE_DATE_TYPE


@pytest.mark.parametrize("date, kind, expected", [
    (20190331, T.quarter, 20181231),
    (20190401, T.quarter, 20190331),
    (20190101, T.quarter, 20181231),
    (20190301, T.month, 20190230),
    (20190115, T.halfyear, 20181231),
    (20190701, T.halfyear, 20190630),
    (20190515.0, T.quarter, 20190331.0),
    (20190515, 7, 20190430),          # any other kind: the month table
    (-5, T.quarter, -8769),           # floor division: year -1, month-day 9995
])
def test_pre_date_nearby(date, kind, expected):
    got = ck.get_pre_date_nearby(date, kind)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("date, kind, expected", [
    (20191231, T.quarter, 20200331),
    (20190331, T.quarter, 20190630),
    (20190131, T.month, 20190230),
    (20191231, T.halfyear, 20200630),
    (20190515.0, T.quarter, 20190630.0),
])
def test_next_date_nearby(date, kind, expected):
    got = ck.get_next_date_nearby(datetime=date, date_type=kind)
    assert got == expected and type(got) is type(expected)


def test_nearby_defaults_to_quarter_and_big_ints():
    assert ck.get_pre_date_nearby(20190515) == 20190331
    assert ck.get_next_date_nearby(20190515) == 20190630
    big = 10**30 + 20190515
    assert ck.get_pre_date_nearby(big) == 10**30 + 20190331


@pytest.mark.parametrize("date, expected", [
    (20190331, [20181231, 20180930, 20180630, 20180331]),
    (20191015, [20190930, 20190630, 20190331, 20181231]),
    (20190101, [20181231, 20180930, 20180630, 20180331]),
    (20190701.0, [20190630.0, 20190331.0, 20181231.0, 20180930.0]),
])
def test_last_year_finance_report_date(date, expected):
    got = ck.get_last_year_finance_report_date(date)
    assert got == expected and all(type(d) is type(expected[0]) for d in got)


@pytest.mark.parametrize("dt, offset, expected", [
    (20190301, -1, 20190228),
    (201903010000, -1, 201902282359),
    (20200228, 1, 20200229),
    (20191231, 1, 20200101),
    (202012312359, 1, 202101010000),
    (20190301, 0, 20190301),
    (np.int64(20190301), -1, 20190228),      # through dateutil
    (201903010000, 1.5, 201903010001),       # float minutes, seconds dropped
    (20190301, 1.5, 20190302),
])
def test_offset_datetime(dt, offset, expected):
    got = ck.get_offset_datetime(dt, offset)
    assert got == expected and type(got) is int


class _OddDate:
    """Reads as a date but has nine digits."""
    def __str__(self):
        return "20190101"

    def __float__(self):
        return 123456789.0


def test_offset_datetime_other_type_prints_and_gives_none(capsys):
    assert ck.get_offset_datetime(_OddDate(), 1) is None
    assert capsys.readouterr().out == "获取时间类型异常\n"


@pytest.mark.parametrize("dt, offset, error", [
    (20190230, 1, ParserError),              # the reader fails before the type is looked at
    (93000000, 1, ParserError),
    (100000000, 1, ParserError),
    (99991231, 1, OverflowError),
    (1234, 1, KeyError),                     # read as a year, then no type for four digits
    (201903012400, 1, ParserError),
])
def test_offset_datetime_errors(dt, offset, error):
    with pytest.raises(error):
        ck.get_offset_datetime(dt, offset)


@pytest.mark.parametrize("a, b, expected", [
    (20200201, 20200301, 29), (20200301, 20200201, 29), (20200301, 20200301, 0),
    (19000101, 20000101, 36524), (np.int64(20200101), 20200102, 1),
])
def test_days_interval(a, b, expected):
    assert ck.get_days_interval(a, b) == expected
    assert ck.get_days_interval(b_dt=b, a_dt=a) == expected


@pytest.mark.parametrize("a, error", [
    (20190101.0, TypeError), (20191301, ValueError), (20190132, ValueError),
    (20190229, ValueError), ("20190101", TypeError), (-20190101, ValueError),
])
def test_days_interval_and_week_day_errors(a, error):
    with pytest.raises(error):
        ck.get_days_interval(a, 20190101)
    with pytest.raises(error):
        ck.get_days_interval(20190101, a)
    with pytest.raises(error):
        ck.get_week_day(a)


@pytest.mark.parametrize("date, expected", [(20190101, 2), (20191229, 7), (20191230, 1), (20200229, 6)])
def test_week_day(date, expected):
    assert ck.get_week_day(date) == expected


def test_is_trade_local_time():
    assert ck.is_trade_local_time(930) is (datetime.now().weekday() < 5)
    with pytest.raises(TypeError):
        ck.is_trade_local_time(None)


@pytest.mark.parametrize("hhmm, stock, future", [
    (928, True, True), (1132, True, True), (1258, True, True), (1502, True, True),
    (927, False, False), (1133, False, False), (1257, False, False), (1503, False, False),
    (2058, False, True), (2400, False, True), (0, False, True), (300, False, True),
    (2100, False, True), (301, False, False), (2057, False, False), (1000.5, True, True),
])
def test_is_trading_time(hhmm, stock, future):
    assert ck.is_trading_time(hhmm, MARKET.stock) is stock
    assert ck.is_trading_time(hhmm, market=MARKET.option) is stock
    assert ck.is_trading_time(hhmm=hhmm, market=MARKET.future) is future
    assert ck.is_trading_time(hhmm, "stock") is False


@pytest.mark.parametrize("beg, end, delta, expected", [
    (20200101, 20200110, 3,
     [(20200101, 20200103), (20200104, 20200106), (20200107, 20200109), (20200110, 20200110)]),
    (20200101, 20200104, 3, [(20200101, 20200104)]),
    (20200101, 20200101, 0, [(20200101, 20200101)]),
    (20191230, 20200105, 4, [(20191230, 20200102), (20200103, 20200105)]),
])
def test_gen_datetime_range(beg, end, delta, expected):
    assert ck.gen_datetime_range(beg, end, delta) == expected


def test_gen_datetime_range_zero_delta():
    with pytest.raises(ZeroDivisionError):
        ck.gen_datetime_range(20200101, 20200102, 0)


@pytest.mark.parametrize("value, expected", [
    (20190101, "day"), (201901011030, "minutes"), (100000000, "tick"), (93000000, "day"),
    (99999999, "day"), (999999999999, "minutes"), (20190101.5, "day"),
])
def test_datetime_type(value, expected):
    assert ck.get_datetime_type(value) == expected


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (-5, ValueError), (1234, KeyError), (10**20, KeyError), ("x", TypeError),
])
def test_datetime_type_errors(value, error):
    with pytest.raises(error):
        ck.get_datetime_type(value)
    with pytest.raises(error):
        ck.strptime(value)


def test_datetime_type_key_error_names_the_digit_count():
    with pytest.raises(KeyError) as info:
        ck.get_datetime_type(1234)
    assert info.value.args == (4,)


@pytest.mark.parametrize("value, expected", [
    (20190101, datetime(2019, 1, 1)), (201901011030, datetime(2019, 1, 1, 10, 30)),
    (np.int64(20190101), datetime(2019, 1, 1)),
])
def test_strptime(value, expected):
    got = ck.strptime(value)
    assert got == expected and type(got) is datetime


@pytest.mark.parametrize("value, error", [
    (100000000, ValueError), (20190230, ValueError), (20190101.0, TypeError), (201901012460, ValueError),
])
def test_strptime_errors(value, error):
    with pytest.raises(error):
        ck.strptime(value)


@pytest.mark.parametrize("beg, end, expected", [
    (20190101093000000, 20190101093001500, 1.5),
    ("20190101093001500", 20190101093000000, -1.5),
    (201901010930001, 201901010930002, 0.1),        # one fraction digit
    (20190101093000123456, "20190101093000123457", 1e-06),
    (20181231235959999, 20190101000000000, 0.001),
])
def test_calc_time_diff(beg, end, expected):
    assert ck.calc_time_diff(beg, end) == pytest.approx(expected, abs=1e-9)


def test_calc_time_diff_to_now():
    beg = int(datetime.now().strftime("%Y%m%d%H%M%S%f")[:-3])
    assert 0 <= ck.calc_time_diff(beg) < 5
    assert 0 <= ck.calc_time_diff(beg, end=0) < 5


@pytest.mark.parametrize("beg", ["2019-01-01", 1.5, 20190101093000.5, "x"])
def test_calc_time_diff_errors(beg):
    with pytest.raises(ValueError):
        ck.calc_time_diff(beg, 20190101093000000)


@pytest.mark.parametrize("beg, end", [
    (2019010109300, 2019010109301),              # read field by field as the pattern allows
    (20190101096000000, 20190101093000000),
    (20190230093000000, 20190101093000000),
])
def test_calc_time_diff_odd_values_read_as_datetime_does(beg, end):
    def reference(b, e):
        return (datetime.strptime(str(e), "%Y%m%d%H%M%S%f")
                - datetime.strptime(str(b), "%Y%m%d%H%M%S%f")).total_seconds()
    assert _outcome(ck.calc_time_diff, beg, end) == _outcome(reference, beg, end)


@pytest.mark.parametrize("beg, kw, expected", [
    (93000500, {"seconds": 1}, 93001500),
    (235959999, {"milliseconds": 2}, 1),
    (13000000, {"minutes": 1}, 13100000),
    (0, {"seconds": -1}, 235959000),
    (93000500, {"microseconds": 1999}, 93000501),
    (93000500, {"hours": 1, "minutes": 2, "weeks": 1}, 103200500),
    ("093000500", {"seconds": 1}, 93001500),
    (93000500, {"seconds": 0.5}, 93001000),
    (93000500, {}, 93000500),
    (246000000, {}, 24600000),       # read as 02:46:00.000, as the pattern allows
])
def test_gen_new_time(beg, kw, expected):
    assert ck.gen_new_time(beg, **kw) == expected


@pytest.mark.parametrize("beg, kw, error", [
    (93000500, {"years": 1}, TypeError), ("abc", {}, ValueError), (-1, {}, ValueError),
    (93.5, {}, TypeError),
    # spans whose microseconds pass 64 bits: Python's own overflow
    (93000500, {"days": 213503982}, OverflowError), (93000500, {"weeks": 30500568}, OverflowError),
    (93000500, {"days": 10**8, "hours": -10**9}, OverflowError),
])
def test_gen_new_time_errors(beg, kw, error):
    with pytest.raises(error):
        ck.gen_new_time(beg, **kw)


@pytest.mark.parametrize("date, expected", [
    (20190331, 1), (20190401, 2), (20191231, 4), (20190930.0, 3), (20190101, 1),
])
def test_get_quarter(date, expected):
    assert ck.get_quarter(date) == expected


def test_get_quarter_beyond_year_end(capsys):
    assert ck.get_quarter(20191301) is None
    assert capsys.readouterr().out == "get_quarter err\n"


@pytest.mark.parametrize("text, expected", [
    ("2019-01-02", 20190102), ("--", 0), ("2019/01/02", None), (" 2019 - 1 -+2", 20190102),
    ("2019-13-40", 20191340), ("2019-01", None),
])
def test_make_date(text, expected):
    assert ck.make_date(text) == expected


def test_make_date_errors():
    with pytest.raises(ValueError):
        ck.make_date("2019-x-01")
    with pytest.raises(AttributeError):
        ck.make_date(None)


# --- randomized cross-check against datetime ---------------------------------

def _date_int(d):
    return d.year * 10000 + d.month * 100 + d.day


def _random_date(rng, lo=1000, hi=9999):
    return datetime(rng.randint(lo, hi), 1, 1) + timedelta(days=rng.randint(0, 364))


def _outcome(fn, *args, **kw):
    try:
        return fn(*args, **kw)
    except (ValueError, OverflowError, TypeError) as e:
        return type(e)


def test_random_day_offsets_match_datetime():
    rng = random.Random(20240501)
    for _ in range(20000):
        d = _random_date(rng)
        offset = rng.choice([rng.randint(-400, 400), rng.randint(-3_000_000, 3_000_000)])
        try:
            want = _date_int(d + timedelta(days=offset))
        except OverflowError:
            want = OverflowError
        assert _outcome(ck.get_offset_datetime, _date_int(d), offset) == want, (d, offset)


def test_random_minute_offsets_match_datetime():
    rng = random.Random(7)
    for _ in range(20000):
        d = _random_date(rng) + timedelta(minutes=rng.randint(0, 1439))
        offset = rng.choice([rng.randint(-3000, 3000), rng.randint(-10**9, 10**9)])
        try:
            e = d + timedelta(minutes=offset)
            want = _date_int(e) * 10000 + e.hour * 100 + e.minute
        except OverflowError:
            want = OverflowError
        dt = _date_int(d) * 10000 + d.hour * 100 + d.minute
        assert _outcome(ck.get_offset_datetime, dt, offset) == want, (dt, offset)


def test_random_eight_digit_values_match_dateutil():
    """Well-formed or not, any eight- or twelve-digit int gives what dateutil gives."""
    from dateutil.parser import parse
    rng = random.Random(11)

    def reference(v, offset):
        when = parse(str(v))
        if v >= 10**8:
            return int((when + timedelta(minutes=offset)).strftime("%Y%m%d%H%M"))
        return int((when + timedelta(days=offset)).strftime("%Y%m%d"))

    for _ in range(3000):
        v = rng.choice([rng.randint(10**7, 10**8 - 1), rng.randint(10**11, 10**12 - 1),
                        rng.randint(19000101, 21001231)])
        offset = rng.randint(-1000, 1000)
        assert _outcome(ck.get_offset_datetime, v, offset) == _outcome(reference, v, offset), v


def test_random_intervals_and_week_days_match_datetime():
    rng = random.Random(3)
    for _ in range(20000):
        a, b = _random_date(rng, 1, 9999), _random_date(rng, 1, 9999)
        assert ck.get_days_interval(_date_int(a), _date_int(b)) == abs((a - b).days)
        assert ck.get_week_day(_date_int(a)) == a.isoweekday()
    for _ in range(5000):   # arbitrary ints, many of them no date at all
        v = rng.randint(-10**9, 10**9)

        def reference(v):
            return datetime(v // 10000, v // 100 % 100, v % 100).isoweekday()
        assert _outcome(ck.get_week_day, v) == _outcome(reference, v), v


def test_random_strptime_and_time_diffs_match_datetime():
    rng = random.Random(5)
    for _ in range(10000):
        d = _random_date(rng) + timedelta(microseconds=rng.randint(0, 86_400_000_000 - 1))
        minute = _date_int(d) * 10000 + d.hour * 100 + d.minute
        assert ck.strptime(minute) == d.replace(second=0, microsecond=0)
        e = d + timedelta(microseconds=rng.randint(-10**12, 10**12))
        if not 1000 <= e.year <= 9999:
            continue
        digits = rng.randint(1, 6)
        text_d = d.strftime("%Y%m%d%H%M%S%f")[:14 + digits]
        text_e = e.strftime("%Y%m%d%H%M%S%f")[:14 + digits]
        want = (datetime.strptime(text_e, "%Y%m%d%H%M%S%f")
                - datetime.strptime(text_d, "%Y%m%d%H%M%S%f")).total_seconds()
        assert ck.calc_time_diff(int(text_d), text_e) == want


def test_random_time_of_day_shifts_match_datetime():
    rng = random.Random(9)
    for _ in range(20000):
        t = rng.randint(0, 86_399_999)
        beg = (t // 3_600_000 * 100 + t // 60_000 % 60) * 100_000 + t // 1000 % 60 * 1000 + t % 1000
        kw = {rng.choice(["days", "seconds", "microseconds", "milliseconds", "minutes", "hours",
                          "weeks"]): rng.randint(-10**6, 10**6)}

        def reference(beg, **kw):
            d = datetime.strptime("%09d" % beg, "%H%M%S%f") + timedelta(**kw)
            return int(d.strftime("%H%M%S%f")[:-3])
        assert _outcome(ck.gen_new_time, beg, **kw) == _outcome(reference, beg, **kw), (beg, kw)


def test_random_period_ends_match_reference():
    tables = {T.month: [131, 230, 331, 430, 531, 630, 731, 831, 930, 1031, 1130, 1231],
              T.quarter: [331, 630, 930, 1231], T.halfyear: [630, 1231]}

    def pre(v, table):
        mmdd, year = v % 10000, v // 10000
        for md in reversed(table):
            if md < mmdd:
                return year * 10000 + md
        return (year - 1) * 10000 + table[-1]

    def nxt(v, table):
        mmdd, year = v % 10000, v // 10000
        for md in table:
            if md > mmdd:
                return year * 10000 + md
        return (year + 1) * 10000 + table[0]

    rng = random.Random(13)
    for _ in range(20000):
        v = rng.choice([rng.randint(-10**10, 10**10), rng.randint(19000101, 21001231)])
        kind = rng.choice(list(tables))
        assert ck.get_pre_date_nearby(v, kind) == pre(v, tables[kind])
        assert ck.get_next_date_nearby(v, kind) == nxt(v, tables[kind])


@pytest.mark.parametrize("fn, names", [(ck.get_offset_datetime, ("dt", "offset")),
                                       (ck.get_days_interval, ("a_dt", "b_dt"))])
def test_date_helpers_take_arguments_as_python_functions_do(fn, names):
    a, b = names
    want = fn(20200301, 20200101 if fn is ck.get_days_interval else 3)
    second = 20200101 if fn is ck.get_days_interval else 3
    assert fn(**{a: 20200301, b: second}) == want == fn(20200301, **{b: second})
    for args, kwargs, text in [((), {}, "missing"), ((1, 2, 3), {}, "at most"),
                               ((20200301,), {"other": 1}, "unexpected keyword"),
                               ((20200301, 1), {a: 1}, "multiple values")]:
        with pytest.raises(TypeError, match=text):
            fn(*args, **kwargs)


@pytest.mark.parametrize("day", [19691231, 19700101, 20591231, 20600101, 19000101, 99991230])
def test_shared_results_match_the_calendar(day):
    for offset in (-1, 0, 1, 20000, -20000):
        d = datetime(day // 10000, day // 100 % 100, day % 100)
        try:
            want = int((d + timedelta(days=offset)).strftime("%Y%m%d"))
        except OverflowError:
            continue
        got = ck.get_offset_datetime(day, offset)
        assert got == want and type(got) is int
    assert ck.get_days_interval(day, day) == 0
    assert ck.get_days_interval(day, 19700101) == abs((datetime(1970, 1, 1) - datetime(
        day // 10000, day // 100 % 100, day % 100)).days)


def test_shared_results_are_ordinary_ints():
    # Results are shared int objects: they must hash, compare, pickle and be
    # released like any int, through to interpreter exit.
    code = (
        "import gc, pickle, sys, corekit as ck\n"
        "got = [ck.get_days_interval(20200101, 20200101 + d) for d in range(0, 28)]\n"
        "got += [ck.get_offset_datetime(20200101, d) for d in range(-5, 5)]\n"
        "del got\n"
        "gc.collect()\n"
        "n, d = ck.get_days_interval(20200101, 20200111), ck.get_offset_datetime(20200101, 1)\n"
        "assert n == 10 and hash(n) == hash(10) and {10: 1}[n] == 1 and n + 1 == 11\n"
        "assert d == 20200102 and pickle.loads(pickle.dumps(d)) == d and -d == -20200102\n"
        "assert ck.get_days_interval(20200101, 20200101) == 0 and not ck.get_days_interval(20200101, 20200101)\n"
        "assert sys.getsizeof(n) == sys.getsizeof(int('10'))\n"
        "print('ok')\n")
    r = run_python(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr

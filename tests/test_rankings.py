"""Momentum, swing and small-cap rankings.

The rules run over small fake data centers (closes in hundredths, as the MySQL
back-end gives them) with a batch query of earlier closes standing in for the
stock database; one run of each ranking goes end to end over the sample stock
database with a data center subclass whose price hook reads its day bars.
"""
import sys

import numpy as np
import pytest

import corekit
from common import define, log
from frame import market_vault as mv
from frame import momentum_rank, share_queries as sq, smallcap_rank, swing_rank

pytestmark = pytest.mark.filterwarnings("ignore:pandas only supports SQLAlchemy:UserWarning")

DAY = 20200110


@pytest.fixture
def logs(in_tmp, monkeypatch):
    """Log files and the small-cap report land in the scratch directory."""
    monkeypatch.setattr(sys, "argv", [str(in_tmp / "main.py")])
    (in_tmp / "log").mkdir()
    log.close_all()
    monkeypatch.setattr(define, "USE_REFERENDUM_PRICE", False)
    yield in_tmp
    log.close_all()


def lines(path, channel):
    f = path / "log" / f"{channel}.log"
    return f.read_text(encoding="utf-8").splitlines() if f.exists() else []


class FakeVault:
    """Current closes (hundredths) per code and the earlier trading day per code."""

    def __init__(self, closes, earlier_days, day=DAY):
        self.closes, self.earlier_days, self.day = closes, earlier_days, day
        self.calls = []

    def get_stock_datas(self, datetime, bef_offset=0, aft_offset=0, limit_codes=None):
        self.calls.append(("get_stock_datas", datetime, bef_offset, aft_offset, limit_codes,
                           define.USE_REFERENDUM_PRICE))
        codes = [c for c in self.closes if not limit_codes or c in limit_codes]
        return {c: {"datetime": self.day, "close": self.closes[c]} for c in codes}

    def get_nearest_day_for_id(self, stock_id, datetime, bef_offset, aft_offset):
        self.calls.append(("nearest", stock_id, datetime, bef_offset, aft_offset))
        return self.earlier_days.get(stock_id)


class FakeQueries:
    """query_some_stock_datas over code -> (close, ex_close), in the order asked."""

    def __init__(self, rows, order=None):
        self.rows, self.order, self.calls = rows, order, []

    def query_some_stock_datas(self, database, stock_ids, datetimes):
        self.calls.append((list(stock_ids), list(datetimes)))
        if len(stock_ids) != len(datetimes) or not stock_ids:
            return None
        pairs = [(c, d) for c, d in zip(stock_ids, datetimes) if c in self.rows]
        if self.order:
            pairs.sort(key=lambda p: self.order.index(p[0]))
        return {c: {d: {"datetime": d, "close": self.rows[c][0], "ex_close": self.rows[c][1]}}
                for c, d in pairs}


@pytest.fixture
def fake_queries(monkeypatch):
    def install(rows, order=None):
        q = FakeQueries(rows, order)
        monkeypatch.setattr(momentum_rank, "share_queries", q)
        monkeypatch.setattr(swing_rank, "share_queries", q)
        return q
    return install


# Five stocks: A and C grow 10 % (equal), B falls 5 %, D's earlier close is 0,
# E has no earlier trading day. Unadjusted closes would order them otherwise.
CLOSES = {"SH.A": 1100, "SH.B": 950, "SH.C": 2200, "SH.D": 500, "SH.E": 700}
EARLIER = {"SH.A": 20191210, "SH.B": 20191210, "SH.C": 20191209, "SH.D": 20191210}
ROWS = {"SH.A": (5.0, 10.0), "SH.B": (30.0, 10.0), "SH.C": (1.0, 20.0), "SH.D": (4.0, 0)}


def test_momentum_rules(logs, fake_queries):
    q = fake_queries(ROWS)
    vault = FakeVault(CLOSES, EARLIER)
    r = momentum_rank.class_momentum_rank("db", vault, 31)
    assert r.growth_groups is None
    assert r.get_ranking_stocks(DAY, 1, 100) == (["SH.A", "SH.C", "SH.B"], 3)
    group = r._class_momentum_rank__growth_ranking(DAY)
    assert {c: round(o.get_attrs("growth"), 12) for c, o in group.items()} == {
        "SH.A": 0.1, "SH.B": -0.05, "SH.C": 0.1}
    # window 31 // 10 = 3, adjusted closes asked, earlier date 31 calendar days back
    assert vault.calls[0] == ("get_stock_datas", DAY, 3, 3, None, True)
    assert ("nearest", "SH.A", corekit.get_offset_datetime(DAY, -31), 3, 3) in vault.calls
    assert q.calls == [(["SH.A", "SH.B", "SH.C", "SH.D"], [20191210, 20191210, 20191209, 20191210])]
    assert define.USE_REFERENDUM_PRICE is False
    # answered from the stored group: no call, the setting untouched
    define.USE_REFERENDUM_PRICE = True
    calls = len(vault.calls)
    assert r.get_ranking_stocks(DAY, 2, 2) == (["SH.C"], 3)
    r.print_RPS_ranking(DAY)
    assert len(vault.calls) == calls and len(q.calls) == 1 and define.USE_REFERENDUM_PRICE is True
    assert lines(logs, "RPS_ranking") == ["[20200110] 3", "ranking[1]\tSH.A", "ranking[2]\tSH.C",
                                          "ranking[3]\tSH.B"]


@pytest.mark.parametrize("interval, window", [(25, 2), (5, 0), (250, 25)])
def test_window_is_a_tenth_of_the_interval(logs, fake_queries, interval, window):
    fake_queries(ROWS)
    vault = FakeVault(CLOSES, EARLIER)
    momentum_rank.class_momentum_rank("db", vault, interval).get_ranking_stocks(DAY, 1, 1)
    assert vault.calls[0][2:4] == (window, window)


def test_momentum_nothing_ranked_is_recomputed(logs, fake_queries):
    q = fake_queries(ROWS)
    vault = FakeVault(CLOSES, {})                  # no earlier trading day: no query at all
    r = momentum_rank.class_momentum_rank("db", vault, 20)
    assert r.get_ranking_stocks(DAY, 1, 100) is None
    r.print_RPS_ranking(DAY)
    assert q.calls == [] and lines(logs, "RPS_ranking") == []
    assert r.growth_groups.get_group(DAY) == {}
    vault.earlier_days = EARLIER                  # an empty group is computed again
    assert r.get_ranking_stocks(DAY, 1, 1) == (["SH.A"], 3)


@pytest.mark.parametrize("module, ask", [
    (momentum_rank, lambda v: momentum_rank.class_momentum_rank("db", v, 20).get_ranking_stocks(DAY, 1, 2)),
    (swing_rank, lambda v: swing_rank.class_swing_rank("db", v, 20).get_fluctuate_ranking(DAY, 0, 1)),
])
def test_failure_clears_the_adjusted_price_setting(logs, fake_queries, module, ask):
    fake_queries(ROWS)

    class Broken(FakeVault):
        def get_nearest_day_for_id(self, *args):
            assert define.USE_REFERENDUM_PRICE is True
            raise RuntimeError("data center down")

    define.USE_REFERENDUM_PRICE = True
    with pytest.raises(RuntimeError, match="data center down"):
        ask(Broken(CLOSES, EARLIER))
    assert define.USE_REFERENDUM_PRICE is False


def growth_vault(n):
    """n stocks S0000.. whose growth falls with the number."""
    closes = {f"S{i:04d}": 100000 - i for i in range(n)}
    return FakeVault(closes, {c: 20191210 for c in closes}), {c: (1.0, 500.0) for c in closes}


@pytest.mark.parametrize("n, beg, end, positions", [
    (250, 1, 1, range(0, 3)), (250, 51, 51, range(150, 152)), (250, 1, 100, range(250)),
    (250, 50, 51, range(147, 152)), (300, 2, 3, range(3, 9)), (40, 41, 100, range(0)),
    (40, 30, 100, range(29, 40)), (40, 5, 5, range(4, 5)),
])
def test_ranking_points(logs, fake_queries, n, beg, end, positions):
    vault, rows = growth_vault(n)
    fake_queries(rows)
    r = momentum_rank.class_momentum_rank("db", vault, 30)
    assert r.get_ranking_stocks(DAY, beg, end) == ([f"S{i:04d}" for i in positions], n)


def test_ranking_points_log(logs, fake_queries, monkeypatch):
    vault, rows = growth_vault(250)
    fake_queries(rows)
    monkeypatch.setitem(define.g_log_switch, "rank", False)
    momentum_rank.class_momentum_rank("db", vault, 30).print_RPS_ranking(DAY)
    got = lines(logs, "RPS_ranking")
    assert got[0] == "[20200110] 250" and len(got) == 251
    points = [int(line.split("]")[0][len("ranking["):]) for line in got[1:]]
    assert points[:4] == [1, 1, 1, 2] and points[149] == 50 and points[150:152] == [51, 51]
    assert points[-1] == 100 and got[1] == "ranking[1]\tS0000"


# --- swing ------------------------------------------------------------------------

def swing_vault(changes):
    """Stocks whose close changed by the given fractions (earlier ex_close 10.0)."""
    closes = {f"W{i:02d}": round(1000 * (1 + c)) for i, c in enumerate(changes)}
    return FakeVault(closes, {c: 20191210 for c in closes}), {c: (3.0, 10.0) for c in closes}


@pytest.mark.parametrize("n, beg, end, count", [
    (10, 0, 0.25, 2), (14, 0, 0.25, 4), (6, 0, 0.25, 2), (10, 0, 1, 10), (10, 0.5, 0.5, 0),
    (10, 0.9, 1.5, 1), (10, 0, 0.1, 1),
])
def test_swing_fractions(logs, fake_queries, n, beg, end, count):
    vault, rows = swing_vault([i / 100 for i in range(n)])
    fake_queries(rows)
    got = swing_rank.class_swing_rank("db", vault, 20).get_fluctuate_ranking(DAY, beg, end)
    best_first = [f"W{i:02d}" for i in range(n - 1, -1, -1)]
    assert got == best_first[round(n * beg):round(n * end)] and len(got) == count


def test_swing_rules(logs, fake_queries):
    vault, rows = swing_vault([0.05, -0.05, 0.02, -0.2])
    q = fake_queries(rows, order=["W01", "W00", "W02", "W03"])   # the batch result's order
    signed = swing_rank.class_swing_rank("db", vault, 20)
    assert signed.get_fluctuate_ranking(DAY, 0, 1, ["W00", "W01", "W02", "W03"]) == ["W00", "W02", "W01", "W03"]
    assert vault.calls[0] == ("get_stock_datas", DAY, 2, 2, ["W00", "W01", "W02", "W03"], True)
    assert signed.get_fluctuate_ratio("W03", DAY) == 1.0      # largest fall ranks last
    assert signed.get_fluctuate_ratio("W00", DAY) == 0.25
    assert signed.get_fluctuate_ratio("nobody", DAY) is None
    # a later request with other codes reuses the date's ranking
    assert signed.get_fluctuate_ranking(DAY, 0, 1, ["W03"]) == ["W00", "W02", "W01", "W03"]
    assert len(q.calls) == 1 and define.USE_REFERENDUM_PRICE is False

    absolute = swing_rank.class_swing_rank("db", vault, 20, absolute=True)
    # |+0.05| == |-0.05|: the one first in the batch result ranks better
    assert absolute.get_fluctuate_ranking(DAY, 0, 1) == ["W03", "W01", "W00", "W02"]


def test_swing_nothing_ranked(logs, fake_queries):
    vault, rows = swing_vault([0.1, 0.2])
    q = fake_queries({})                          # no daily bar for any stock
    r = swing_rank.class_swing_rank("db", vault, 20)
    assert r.get_fluctuate_ranking(DAY, 0.5, 0.5) is None
    assert r.get_fluctuate_ratio("W00", DAY) is None
    assert len(q.calls) == 2                      # the empty group is computed again
    q.rows = rows
    assert r.get_fluctuate_ranking(DAY, 0.5, 0.5) == []


# --- small-cap ----------------------------------------------------------------------

class CapVault:
    """Closes (hundredths) and total capital (10^4 shares) per code."""

    def __init__(self, prices, capital):
        self.prices, self.capital, self.calls = prices, capital, 0

    def query(self, stock_id, datetime):
        self.calls += 1
        return self.prices.get(stock_id)

    def get_capital(self, datetime, stock_id, factor_name="total_capital"):
        self.calls += 1
        return self.capital.get(stock_id)


def report(path, day):
    return (path / "log" / f"lowmarket_Rank{day}.log").read_bytes().decode("gbk").split("\n")


HEADER = "DATE\tstock_id\tprice\ttotal_capital\tmarket_value\tmarket_value_RANK"


def test_smallcap_report_weights_and_average(logs):
    # market values: 1.0, 3.0, 0.5, and a stock without close, one without capital
    vault = CapVault({"SZ.三": 1000, "SH.b": 3000.0, "SH.c": 500, "SH.d": 0, "SH.e": 800},
                     {"SZ.三": 1000.0, "SH.b": 1000, "SH.c": 1000.0, "SH.d": 5.0})
    r = smallcap_rank.class_low_market_ranking("db", vault)
    codes = ["SZ.三", "SH.b", "SH.c", "SH.d", "SH.e"]
    assert r.getlowmarket_ranking(20161205, codes, 2) == (0.75, ["SZ.三", "SH.c"])
    assert report(logs, 20161205) == [HEADER, "20161205\tSZ.三\t1000\t1000.0\t1.0\t2",
                                      "20161205\tSH.c\t500\t1000.0\t0.5\t1", ""]
    assert r.weights == {"SZ.三": 6666, "SH.c": 3333}
    assert lines(logs, "total_capitalis_error") == ["20161205\tSH.e is None"]
    assert lines(logs, "lowmarketvalue_INDEX") == ["20161205\t0.75"]
    # cnt None: 10 of the object; all three picked, the average divides by 10
    calls = vault.calls
    assert r.getlowmarket_ranking(20161205, codes) == (0.45, ["SZ.三", "SH.b", "SH.c"])
    assert vault.calls == calls                   # the date's group is reused
    assert r.weights == {"SZ.三": 2222, "SH.b": 6666, "SH.c": 1111}
    assert len(report(logs, 20161205)) == 5


@pytest.mark.parametrize("prices, capital, cnt, picked, weights", [
    ({"a": 100, "b": 300}, {"a": 10000, "b": 10000}, 0, ["a", "b"], {"a": 2500, "b": 7500}),
    ({"a": 100, "b": 100, "c": 100}, {"a": 1e4, "b": 1e4, "c": 1e4}, 3, ["a", "b", "c"],
     {"a": 3333, "b": 3333, "c": 3333}),
    ({"a": 100, "b": 100}, {"a": 1e4, "b": 1e4}, 1, ["a"], {"a": 10000}),       # tie: named first
    ({"a": 100, "b": 100}, {"a": 0, "b": 1e4}, 2, ["a", "b"], {"a": 0, "b": 10000}),
    ({"a": 100, "b": 100}, {"a": 0, "b": 0.0}, 2, ["a", "b"], {"a": 0, "b": 0}),  # sum 0
    ({"a": 0}, {"a": 1e4}, 3, [], {}),                                             # nobody
])
def test_smallcap_picks(logs, prices, capital, cnt, picked, weights):
    r = smallcap_rank.class_low_market_ranking("db", CapVault(prices, capital))
    average, ids = r.getlowmarket_ranking(20200102, list(prices), cnt)
    assert ids == picked and r.weights == weights
    if not picked:
        assert average == 0.0 and report(logs, 20200102) == [HEADER, ""]


def test_smallcap_prefers_total_capital_lookup(logs):
    class Both(CapVault):
        def get_total_capital(self, datetime, stock_id):
            return 2 * self.capital[stock_id]

    r = smallcap_rank.class_low_market_ranking("db", Both({"a": 100}, {"a": 10000}))
    assert r.getlowmarket_ranking(20200102, ["a"], 1) == (2.0, ["a"])
    assert r.lowmarket_groups.get_group(20200102)["a"].attrs == {
        "price": 100, "total_capital": 20000, "market_value": 2.0}


@pytest.mark.parametrize("dt", [np.int64(20200102), np.int32(20200102), np.uint64(20200102)])
def test_smallcap_takes_numpy_integer_dates(logs, dt):
    r = smallcap_rank.class_low_market_ranking("db", CapVault({"a": 100, "b": 50}, {"a": 1e4, "b": 1e4}))
    assert r.getlowmarket_ranking(dt, ["a", "b"], 1) == (0.5, ["b"])
    assert report(logs, 20200102) == [HEADER, "20200102\tb\t50\t10000.0\t0.5\t1", ""]


@pytest.mark.parametrize("codes", ["SH.600000", b"SH.600000"])
def test_smallcap_refuses_one_text_for_its_codes(logs, codes):
    r = smallcap_rank.class_low_market_ranking("db", CapVault({"S": 1}, {"S": 1}))
    with pytest.raises(TypeError, match="all_stock_codes must be a collection of codes"):
        r.getlowmarket_ranking(20200102, codes)


@pytest.mark.parametrize("dt", ["20161205", 2016125, 201612050, True, 20161205.0, "../../x", None])
def test_smallcap_date_must_be_eight_digits(logs, dt):
    r = smallcap_rank.class_low_market_ranking("db", CapVault({"a": 1}, {"a": 1}))
    with pytest.raises(ValueError, match="8-digit"):
        r.getlowmarket_ranking(dt, ["a"])
    assert list((logs / "log").iterdir()) == []


def test_smallcap_without_log_directory(in_tmp):
    r = smallcap_rank.class_low_market_ranking("db", CapVault({"a": 100}, {"a": 1e4}))
    with pytest.raises(FileNotFoundError):
        r.getlowmarket_ranking(20200102, ["a"])
    assert list(r.lowmarket_groups.get_group(20200102)) == ["a"]


# --- end to end over the sample stock database ---------------------------------------------

class SampleVault(mv.class_market_vault):
    """Closes from the sample day bars (adjusted while USE_REFERENDUM_PRICE is true) and
    the capital in force from the capital-structure reports, in 10^4 shares."""

    def __init__(self, database):
        super().__init__(database)
        self.bars = sq.query_all_stock_close(database, 19900101, 20990101, None)

    def query(self, stock_id, datetime):
        bar = self.bars.get(stock_id, {}).get(datetime)
        if bar is None:
            return None
        return bar["ex_close"] if define.USE_REFERENDUM_PRICE else bar["close"]

    def get_capital(self, datetime, stock_id, factor_name="total_capital"):
        reports = sq.get_capital_report_data(self.database, stock_id).get(stock_id)
        if not reports:
            return None
        days = sorted(reports)
        day = max([d for d in days if int(d) <= datetime] or days[:1])
        return int(reports[day][factor_name]) / 10000


@pytest.fixture(scope="module")
def sample(stock_db):
    database = corekit.create_database(dict(stock_db))
    return database, SampleVault(database)


def expected_changes(vault, day, interval):
    """code -> adjusted change, computed here from the bars directly."""
    out = {}
    for code, rec in vault.get_stock_datas(day, interval // 10, interval // 10).items():
        earlier = vault.get_nearest_day_for_id(code, corekit.get_offset_datetime(rec["datetime"], -interval),
                                               interval // 10, interval // 10)
        if earlier:
            out[code] = (vault.bars[code][rec["datetime"]]["ex_close"] / 100) / \
                (vault.bars[code][earlier]["ex_close"] / 100) - 1
    return out


def test_momentum_end_to_end(logs, sample):
    database, vault = sample
    expect = expected_changes(vault, 20190701, 60)
    r = momentum_rank.class_momentum_rank(database, vault, 60)
    ids, n = r.get_ranking_stocks(20190701, 1, 100)
    assert n == len(expect) >= 8 and "SH.510050" not in ids
    assert ids == sorted(expect, key=lambda c: -expect[c])
    group = r.growth_groups.get_group(20190701)
    assert all(abs(group[c].get_attrs("growth") - expect[c]) < 1e-9 for c in ids)
    assert define.USE_REFERENDUM_PRICE is False


def test_swing_end_to_end(logs, sample):
    database, vault = sample
    expect = expected_changes(vault, 20180910, 30)
    r = swing_rank.class_swing_rank(database, vault, 30, True)
    ids = r.get_fluctuate_ranking(20180910, 0, 1)
    assert ids == sorted(expect, key=lambda c: -abs(expect[c]))
    assert r.get_fluctuate_ratio(ids[-1], 20180910) == 1.0


def test_smallcap_end_to_end(logs, sample):
    database, vault = sample
    codes = ["SH.600000", "SH.600036", "SH.600588", "SZ.000892", "SZ.300331", "SZ.300750"]
    r = smallcap_rank.class_low_market_ranking(database, vault)
    average, ids = r.getlowmarket_ranking(20190102, codes, 3)
    values = {c: round(vault.query(c, 20190102) * vault.get_capital(20190102, c) / 1e6, 2) for c in codes}
    smallest = sorted(codes, key=lambda c: values[c])[:3]
    assert ids == [c for c in codes if c in smallest]
    assert average == round(sum(values[c] for c in smallest) / 3, 2)
    assert 0 < values["SZ.300331"] < 1000             # hundreds of millions of yuan
    got = report(logs, 20190102)
    assert got[0] == HEADER and len(got) == 5
    assert sum(r.weights.values()) <= 10000

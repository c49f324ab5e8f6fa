import math

import pytest

from fixtures.screen_fakes import FakeRecords, FakeVault, logs  # noqa: F401
from frame import metric_screen, share_queries

P = "_class_metric_screen__"
D18 = 20171231  # report date read for any day of 2018


def make_screen(conditions=(), records=None, vault=None, dates=()):
    s = metric_screen.class_metric_screen(list(conditions))
    s.obj_multi_factor_datas = FakeRecords(records)
    s.startup("db", vault or FakeVault({}))
    for d in dates:
        s.append_date(d)
    return s


def cond(method, **kw):
    return dict(method=method, **kw)


def spy(calls, name, result=True):
    def check(stock_ids, stock_id, datetime, m_actor_data, condition):
        calls.append((name, list(stock_ids), stock_id))
        return result(stock_id) if callable(result) else result
    return check


# ---- grouping and set-up ----

@pytest.mark.parametrize("marks, groups", [
    ("..*.*.", [[0, 1], [2], [3], [4], [5]]),
    ("*.", [[0], [1]]),
    ("**.", [[0], [1], [2]]),
    ("...", [[0, 1, 2]]),
    ("", []),
])
def test_condition_groups(marks, groups):
    conds = [cond("x", n=i, **({"one_to_many": True} if m == "*" else {})) for i, m in enumerate(marks)]
    got = metric_screen.class_metric_screen(conds).conditions
    assert [[c["n"] for c in g] for g in got] == groups


def test_one_to_many_present_but_false_is_an_ordinary_member():
    conds = [cond("x", n=0), cond("x", n=1, one_to_many=0), cond("x", n=2, one_to_many="")]
    s = metric_screen.class_metric_screen(conds)
    assert s.condition_divid(conds) == [conds] == s.conditions


@pytest.mark.parametrize("factors, needed", [
    ([], 1), (["EPS"], 1), (["EPS", "price_fluctuate_ratio"], 2), (["momentum_rank"], 2),
    (["total_market_val", "history_volatility"], 1),
])
def test_minimum_dates(factors, needed):
    conds = [cond("whatever", factor=f) for f in factors] + [cond("no_factor")]
    assert metric_screen.class_metric_screen(conds).mini_datetimes_length == needed


def test_state_after_construction_and_startup():
    s = metric_screen.class_metric_screen([])
    assert isinstance(s.obj_multi_factor_datas, share_queries.class_mutil_actors_datas)
    assert (s.datetimes, s.ex_stock_datas, s.listing_dates, s.industrys) == ([], {}, None, None)
    assert (s.factor_ranking_groups, s.temporary_memory) == ({}, {})
    assert sorted(s.methodSets) == sorted([
        "single_factor", "factor_ranking", "filter_listing_date", "filter_industry", "find_industry",
        "continuous_compare", "continuous_each_other_compare"])
    assert sorted(s.extra_factors) == ["history_volatility", "momentum_rank", "price_fluctuate_ratio",
                                       "total_market_val"]
    assert not hasattr(s, "database")
    with pytest.raises(AttributeError):           # the industry table needs the connection
        s._class_metric_screen__belong_industry("A", b"x")
    source = FakeRecords()
    s.obj_multi_factor_datas = source
    vault = FakeVault({})
    assert s.startup("db", vault) is None
    assert (s.database, s.marketVault, source.database) == ("db", vault, "db")


def test_module_names():
    for name in ("math", "corekit", "log", "market_vault", "league_table", "share_queries", "MARKET",
                 "USE_REFERENDUM_PRICE"):
        assert hasattr(metric_screen, name)


# ---- the filter driver ----

def test_no_conditions_returns_the_argument_itself():
    s = make_screen()
    ids = ["A", "B"]
    assert s.filter(ids, 20180102) is ids
    assert s.datetimes == [20180102]


def test_a_text_is_not_a_list_of_codes():
    s = make_screen()
    with pytest.raises(TypeError, match="stock_ids must be a collection of codes, not str"):
        s.filter("SH.600000", 20180102)
    assert s.datetimes == []


def test_ratio_conditions_wait_for_a_second_date():
    calls = []
    s = make_screen([cond("spy", factor="momentum_rank")], records={("A", D18): {"x": 1}})
    s.methodSets["spy"] = spy(calls, "spy")
    assert s.filter(["A"], 20180102) == []
    assert s.datetimes == [20180102] and calls == []
    assert s.filter(["A"], 20180103) == ["A"]

    s = make_screen([cond("spy", factor="price_fluctuate_ratio")])
    s.methodSets["spy"] = spy(calls, "spy")
    s.append_date(20180102)
    assert s.filter(["A"], 20180103) == ["A"]


@pytest.mark.parametrize("day, report", [(20180102, 20171231), (20181228, 20171231), (20190105, 20181231)])
def test_records_of_the_year_before(day, report):
    s = make_screen([cond("spy")])
    calls = []
    s.methodSets["spy"] = spy(calls, "spy")
    s.filter(["A", "B"], day)
    assert s.obj_multi_factor_datas.gets == [("A", report), ("B", report)]


def test_groups_narrow_and_checks_see_their_input_list():
    calls = []
    conds = [cond("first"), cond("second"), cond("whole", one_to_many=True), cond("third")]
    s = make_screen(conds)
    s.methodSets["first"] = spy(calls, "first", lambda sid: sid != "B")
    s.methodSets["second"] = spy(calls, "second", lambda sid: sid != "C")
    s.methodSets["whole"] = spy(calls, "whole", lambda sid: sid != "D")
    s.methodSets["third"] = spy(calls, "third")
    assert s.filter(["A", "B", "C", "D"], 20180102) == ["A"]
    run = ["A", "B", "C", "D"]
    assert calls == [
        ("first", run, "A"), ("second", run, "A"),
        ("first", run, "B"),                      # B never reaches the second check of its run
        ("first", run, "C"), ("second", run, "C"),
        ("first", run, "D"), ("second", run, "D"),
        ("whole", ["A", "D"], "A"), ("whole", ["A", "D"], "D"),
        ("third", ["A"], "A"),
    ]


def test_checks_are_looked_up_at_every_call():
    s = make_screen([cond("late")])
    with pytest.raises(KeyError):
        s.filter(["A"], 20180102)
    assert s.filter([], 20180103) == []          # an empty list reaches no check
    s.methodSets["late"] = lambda *a: True
    assert s.filter(["A"], 20180104) == ["A"]


def test_missing_method_key_raises_key_error():
    s = make_screen([{"factor": "EPS"}])
    with pytest.raises(KeyError):
        s.filter(["A"], 20180102)


def test_screened_date_leaves_the_per_date_cache():
    s = make_screen([cond("mark")])
    s.methodSets["mark"] = lambda ids, sid, dt, rec, c: s._class_metric_screen__get_from_temporary_memory(
        dt, "x").setdefault(sid, 1)
    s.temporary_memory[20170101] = {"kept": {}}
    s.filter(["A"], 20180102)
    assert s.temporary_memory == {20170101: {"kept": {}}}


# ---- single factor, industries ----

SINGLE = [
    (2, 1, True, True), (1, 1, True, False), (1, 1, False, False), (0, 1, False, True),
    (0, 1, True, False), (2, 1, 1, True), (0, 1, 0, True), (2, 1, None, False), (2, 1, "yes", False),
]


@pytest.mark.parametrize("value, threshold, greater, passes", SINGLE)
def test_single_factor(value, threshold, greater, passes):
    c = cond("single_factor", factor="EPS", value=threshold, isGreater=greater)
    s = make_screen([c], records={("A", D18): {"EPS": value}})
    assert s.filter(["A"], 20180102) == (["A"] if passes else [])


def test_single_factor_missing_values_and_keys():
    s = make_screen([cond("single_factor", factor="EPS", value=0, isGreater=True)],
                    records={("A", D18): {"EPS": 1}, ("B", D18): {}, ("C", D18): {"ROE": 3}})
    assert s.filter(["A", "B", "C", "D"], 20180102) == ["A"]
    s.extra_factors["EPS"] = lambda *a: 5   # a computed factor hides the record's field
    assert s.filter(["A", "B", "C", "D"], 20180103) == ["A", "C"]
    with pytest.raises(KeyError):
        make_screen([cond("single_factor", factor="EPS", value=0)],
                    records={("A", D18): {"EPS": 1}}).filter(["A"], 20180102)


def test_limit_industry_passes_without_a_record():
    c = cond("single_factor", factor="EPS", value=100, isGreater=True, limit_industry="银行".encode())
    s = make_screen([c], records={("A", D18): {"EPS": 1}, ("B", D18): {"EPS": 1}})
    s.industrys = {"A": "银行", "B": "保险", "C": "银行"}
    assert s.filter(["A", "B", "C"], 20180102) == ["A", "C"]
    bad = make_screen([dict(c, limit_industry="银行")])
    bad.industrys = s.industrys
    with pytest.raises(TypeError):
        bad.filter(["A"], 20180102)
    bad = make_screen([dict(c, limit_industry=b"\xff")])
    bad.industrys = s.industrys
    with pytest.raises(UnicodeDecodeError):
        bad.filter(["A"], 20180102)


def test_industry_checks_are_complementary():
    table = {"A": "银行", "B": "保险", "C": "银行"}
    name = "银行".encode()
    keep = make_screen([cond("find_industry", industry=name)])
    drop = make_screen([cond("filter_industry", industry=name)])
    keep.industrys = drop.industrys = table
    assert keep.filter(list(table), 20180102) == ["A", "C"]   # records play no part
    assert drop.filter(list(table), 20180102) == ["B"]
    with pytest.raises(KeyError):
        keep.filter(["Z"], 20180103)


# ---- factor ranking ----

def ranking_screen(values, rng, day=20180102):
    records = {(s, D18): ({"EPS": v} if v is not None else {}) for s, v in values.items()}
    return make_screen([cond("factor_ranking", factor="EPS", range=rng)], records=records)


def test_ranking_values_each_stock_with_its_own_record():
    values = {f"S{i:02d}": float(i) for i in range(15)}        # S14 largest
    s = ranking_screen(values, [0, 0.1])
    assert s.filter(list(values), 20180102) == ["S14"]       # 15 ranked -> 10: rank 1 only
    group = s.factor_ranking_groups["EPS"].get_group(20180102)
    assert {sid: o.get_rank("EPS") for sid, o in group.items()} == {f"S{i:02d}": 15 - i for i in range(15)}
    s = ranking_screen(values, [0.9, 1.0])
    assert s.filter(list(values), 20180102) == ["S05"]      # rank 10; ranks 11-15 fail whatever the range


@pytest.mark.parametrize("count, rng, kept", [
    (9, [0, 1], 0),           # fewer than ten ranked stocks fail every stock
    (10, [0, 0.1], 1),
    (10, [0.1, 0.3], 2),      # the low bound excluded, the high one included
    (20, [0, 1], 20),
    (29, [0, 1], 20),
])
def test_ranking_bands(count, rng, kept):
    values = {f"S{i:02d}": float(i) for i in range(count)}
    assert len(ranking_screen(values, rng).filter(list(values), 20180102)) == kept


def test_ranking_skips_stocks_without_a_record_and_rebuilds_an_empty_ranking():
    values = {f"S{i:02d}": float(i) for i in range(10)}
    values["X"] = None
    s = ranking_screen(values, [0, 1])
    # X has no record: it is left out of the ranking, which still ranks the ten others
    assert s.filter(list(values), 20180102) == [f"S{i:02d}" for i in range(10)]
    assert s.factor_ranking_groups["EPS"].get_group_volume(20180102) == 10

    s = ranking_screen({"X": None, "Y": None}, [0, 1])
    assert s.filter(["X", "Y"], 20180102) == []
    assert s.factor_ranking_groups["EPS"].get_group(20180102) == {}
    s.obj_multi_factor_datas.records.update({(f"S{i}", D18): {"EPS": i} for i in range(10)})
    ids = [f"S{i}" for i in range(10)]
    assert s.filter(ids, 20180102) == ids    # the empty ranking of that date is built again


def test_ranking_is_built_once_per_factor_and_date():
    values = {f"S{i:02d}": float(i) for i in range(20)}
    records = {(s, D18): {"EPS": v} for s, v in values.items()}
    conds = [cond("factor_ranking", factor="EPS", range=[0, 0.5]),
             cond("factor_ranking", factor="EPS", range=[0, 0.25], one_to_many=True)]
    s = make_screen(conds, records=records)
    # the second group sees ten stocks but uses the ranking of twenty built by the first
    assert s.filter(list(values), 20180102) == [f"S{i:02d}" for i in range(15, 20)]
    late = make_screen([conds[0]], records=records)
    late.append_date(20180102)
    late._class_metric_screen__analyse_factor_ranking(list(values)[8:], "S08", 20180102, {}, conds[0])
    assert late.filter(["S19", "S05"], 20180102) == ["S19"]   # S05 was not listed when it was built


def test_ranking_condition_errors():
    s = ranking_screen({f"S{i}": i for i in range(10)}, [0])
    with pytest.raises(IndexError):
        s.filter([f"S{i}" for i in range(10)], 20180102)
    with pytest.raises(KeyError):
        make_screen([cond("factor_ranking", factor="EPS")]).filter(["A"], 20180102)


# ---- computed factors ----

def ratio_screen(closes, ids=None):
    vault = FakeVault(closes)
    s = make_screen(vault=vault, records={(sid, D18): {"x": 1} for sid in closes})
    return s, vault


def ratio(s, sid, day, absolute=True):
    return s._class_metric_screen__get_price_fluctuate_ratio(list(s.marketVault.closes), sid, day, {"x": 1},
                                                             absolute)


@pytest.mark.parametrize("pre, close, signed", [(1000, 1100, 0.1), (1000, 900, -0.1), (-2, -1, 0.5),
                                                (-1, 1, 2.0)])
def test_price_ratios(logs, pre, close, signed):  # noqa: F811
    s, _ = ratio_screen({"A": {20180102: pre, 20180105: close}})
    s.append_date(20180102)
    s.append_date(20180105)
    assert ratio(s, "A", 20180105, False) == pytest.approx(signed)
    assert ratio(s, "A", 20180105) == pytest.approx(abs(signed))
    assert s._class_metric_screen__get_price_growth_ratio(["A"], "A", 20180105, {"x": 1}) == \
        pytest.approx(signed)


def test_ratio_log_line_and_window(logs):  # noqa: F811
    s, vault = ratio_screen({"SH.600000": {20171222: 1000, 20180102: 1100},
                             "SZ.000001": {20171223: 500, 20180102: 400}})
    s.append_date(20171222)
    s.append_date(20180102)
    assert ratio(s, "SH.600000", 20180102, False) == pytest.approx(0.1)
    assert logs("fluctuate_ratio").splitlines() == [
        "SH.600000\t20180102\t1100.00\t20171222\t1000.00\t0.10000",
        "SZ.000001\t20180102\t400.00\t20171223\t500.00\t-0.20000",
    ]
    # 11 days between the dates: the previous day is looked for 1.1 days around 20171222
    assert ("nearest", "SH.600000", 20171222, 1.1, 1.1) in vault.calls
    assert vault.calls[0] == ("get_stock_datas", 20180102, 0, 0, ["SH.600000", "SZ.000001"])


def test_ratio_interval_is_to_the_date_before_the_asked_one(logs):  # noqa: F811
    s, vault = ratio_screen({"A": {20180102: 1000, 20180110: 1200, 20180120: 1500}})
    for d in (20180102, 20180110, 20180120):
        s.append_date(d)
    assert ratio(s, "A", 20180110) == pytest.approx(0.2)    # to 20180102, not to 20180110
    assert ratio(s, "A", 20180102) is None                  # the first recorded date has no interval
    assert ratio(s, "A", 20180120) == pytest.approx(0.25)


def test_ratio_same_date_twice_is_zero_and_kinds_keep_their_slots(logs):  # noqa: F811
    s, _ = ratio_screen({"A": {20180102: 1000, 20180105: 900}, "B": {20180105: 100}})
    for d in (20180102, 20180105, 20180105):
        s.append_date(d)
    assert ratio(s, "A", 20180105) == 0.0
    s, _ = ratio_screen({"A": {20180102: 1000, 20180105: 900}})
    s.append_date(20180102)
    s.append_date(20180105)
    assert ratio(s, "A", 20180105, False) == pytest.approx(-0.1)
    assert ratio(s, "A", 20180105, True) == pytest.approx(0.1)
    assert ratio(s, "A", 20180105, False) == pytest.approx(-0.1)


def test_ratio_slot_is_fixed_by_its_first_request(logs):  # noqa: F811
    s, vault = ratio_screen({"A": {20180102: 1000, 20180105: 900}, "B": {20180102: 10, 20180105: 20},
                             "C": {20180105: 5}})
    s.append_date(20180102)
    s.append_date(20180105)
    assert s._class_metric_screen__get_price_fluctuate_ratio(["A"], "A", 20180105, {"x": 1}) is not None
    assert s._class_metric_screen__get_price_fluctuate_ratio(["A", "B"], "B", 20180105, {"x": 1}) is None
    assert s._class_metric_screen__get_price_fluctuate_ratio(["C"], "C", 20180106, {"x": 1}) is None
    assert [c for c in vault.calls if c[0] == "get_stock_datas"] == [
        ("get_stock_datas", 20180105, 0, 0, ["A"])]


def test_ratio_factor_needs_a_record(logs):  # noqa: F811
    s, _ = ratio_screen({"A": {20180102: 1000, 20180105: 900}})
    conds = [cond("single_factor", factor="momentum_rank", value=-1, isGreater=True)]
    s = make_screen(conds, vault=s.marketVault, records={("A", D18): {"x": 1}})
    assert s.filter(["A", "B"], 20180102) == []
    assert s.filter(["A", "B"], 20180105) == ["A"]
    assert 20180105 not in s.temporary_memory


def test_total_market_value():
    vault = FakeVault({"A": {20180102: 1250}, "B": {20180102: None}})
    s = make_screen(vault=vault)
    tmv = getattr(s, P + "get_total_market_val")
    assert tmv([], "A", 20180102, {}) is None and s.ex_stock_datas == {}
    assert tmv([], "A", 20180102, {"total_capital": 500000000}) == 62.5
    assert tmv([], "B", 20180102, {"total_capital": 1}) is None
    assert tmv([], "Z", 20180102, {"total_capital": 1}) is None
    assert vault.calls == [("get_stock_datas", 20180102, 15, 15, None)]
    with pytest.raises(KeyError):
        tmv([], "A", 20180102, {"EPS": 1})


def volatility_screen(monkeypatch, rows):
    calls = []

    def query(database, first, last):
        calls.append((database, first, last))
        return rows
    monkeypatch.setattr(share_queries, "query_all_stock_close", query)
    return make_screen(), calls


def bars(*closes, start=20170102):
    return {start + i: {"datetime": start + i, "close": c} for i, c in enumerate(closes)}


def test_history_volatility(monkeypatch):
    three = bars(10, 20, 10)
    rows = {"A": dict(reversed(list(three.items()))), "B": bars(7), "C": bars(10, 0, 12), "D": bars(5, -1)}
    s, calls = volatility_screen(monkeypatch, rows)
    vol = getattr(s, P + "get_history_volatility")
    assert vol(["X"], "A", 20180102, {}) == pytest.approx(math.log(2) * math.sqrt(3))
    assert vol([], "B", 20180102, None) == 0.0
    assert vol([], "C", 20180102, None) is None and vol([], "D", 20180102, None) is None
    assert vol([], "Z", 20180102, None) is None
    assert calls == [("db", 20170102, 20180101)]


def test_empty_volatility_slot_is_computed_again(monkeypatch):
    s, calls = volatility_screen(monkeypatch, {"C": bars(1, 0)})
    vol = getattr(s, P + "get_history_volatility")
    assert vol([], "C", 20180102, None) is None
    assert vol([], "C", 20180102, None) is None
    assert len(calls) == 2


def test_per_date_cache_slot():
    s = make_screen()
    slot = s._class_metric_screen__get_from_temporary_memory(20180102, "x")
    assert slot == {} and s._class_metric_screen__get_from_temporary_memory(20180102, "x") is slot
    assert s.temporary_memory == {20180102: {"x": slot}}


# ---- series comparisons ----

def series_screen(values, dates, kind, **kw):
    """values: one EPS per date; the first dates' records come from their report dates."""
    records = {}
    for d, v in zip(dates, values):
        records[("A", d // 10000 * 10000 - 10000 + 1231)] = {"EPS": v} if v is not None else {"ROE": 1}
    c = cond(kind, factor="EPS", **kw)
    s = make_screen([c], records=records, dates=dates[:-1])
    return s, c


@pytest.mark.parametrize("values, greater, passes", [
    ([1, 2, 3], True, True), ([1, 2, 3], False, False), ([1, 0, 1], False, True), ([1, 0, 3], True, False),
])
def test_continuous_compare(values, greater, passes):
    dates = [20170601, 20180601, 20190601]
    s, c = series_screen(values, dates, "continuous_compare", time=3, value=1, isGreater=greater)
    assert s.filter(["A"], dates[-1]) == (["A"] if passes else [])


@pytest.mark.parametrize("values, threshold, greater, passes", [
    ([10, 12, 15], 0.2, True, True), ([10, 12, 15], 0.21, True, False), ([10, 12, 15], 0.25, False, True),
    ([10, 0, 5], -1, True, True), ([10, 0, 5], -0.9, True, False), ([-2, -1, -0.5], -0.5, True, True),
])
def test_continuous_growth_compare(values, threshold, greater, passes):
    dates = [20170601, 20180601, 20190601]
    s, c = series_screen(values, dates, "continuous_each_other_compare", time=3, value=threshold,
                         isGreater=greater)
    assert s.filter(["A"], dates[-1]) == (["A"] if passes else [])


def test_series_reads_report_dates_and_the_drivers_record():
    s, c = series_screen([1, 2, 3], [20180601, 20180901, 20190105], "continuous_compare", time=3, value=0,
                         isGreater=True)
    s.obj_multi_factor_datas.records[("A", 20171231)] = {"EPS": 1}
    assert s.filter(["A"], 20190105) == ["A"]
    assert s.obj_multi_factor_datas.gets == [("A", 20181231), ("A", 20171231), ("A", 20171231)]
    series = s._class_metric_screen__get_factor_list(["A"], "A", 20190105, {"EPS": 9}, c)
    assert series == [1, 1, 9]


@pytest.mark.parametrize("kind", ["continuous_compare", "continuous_each_other_compare"])
def test_series_without_enough_values_fails(kind):
    dates = [20170601, 20180601, 20190601]
    s, c = series_screen([1, 2, 3], dates, kind, time=4, value=0, isGreater=True)
    assert s.filter(["A"], dates[-1]) == []                      # too few recorded dates
    s, c = series_screen([1, None, 3], dates, kind, time=3, value=0, isGreater=True)
    assert s.filter(["A"], dates[-1]) == []                      # an earlier value missing
    s, c = series_screen([1, 2, None], dates, kind, time=3, value=0, isGreater=True)
    assert s.filter(["A"], dates[-1]) == []                      # the last value missing: no TypeError
    s, c = series_screen([1], dates[:1], kind, time=1, value=5, isGreater=False)
    assert s.filter(["A"], dates[0]) == ["A"]
    s, c = series_screen([1, 2], dates[:2], kind, time=2.0, value=0, isGreater=True)
    with pytest.raises(TypeError):
        s.filter(["A"], dates[1])
    with pytest.raises(KeyError):
        make_screen([cond(kind, time=1, factor="EPS", value=1)]).filter(["A"], 20180102)


# ---- listing date ----

@pytest.mark.parametrize("listing, day, years, greater, passes", [
    (20150101, 20180101, 3, False, True),    # 1096 days against 1095
    (20150101, 20180101, 3, True, False),
    (20150102, 20180101, 3, True, True),     # exactly 1095: both directions pass
    (20150102, 20180101, 3, False, True),
    (20150101, 20180101, 3, 1, False),
    (20150101, 20180101, 3, None, True),
    (20150101, 20180101, 3, 2, True),
    (20170705, 20180101, 0.5, True, True),   # 180 days against 182.5
    (20170701, 20180101, 0.5, True, False),  # 184 days
    (20190101, 20180101, 0.5, False, True),  # a listing after the date counts by its distance
])
def test_listing_date(listing, day, years, greater, passes):
    s = make_screen([cond("filter_listing_date", year=years, isGreater=greater)])
    s.listing_dates = {"A": listing}
    assert s.filter(["A", "B"], day) == (["A"] if passes else [])


def test_listing_table_is_loaded_and_reloaded_while_empty(monkeypatch):
    tables = [{}, {}, {"A": 20100101}]
    calls = []
    monkeypatch.setattr(share_queries, "get_listing_dates", lambda db: calls.append(db) or tables[len(calls) - 1])
    s = make_screen([cond("filter_listing_date", year=1, isGreater=False)])
    assert s.filter(["A"], 20180102) == []
    assert s.filter(["A"], 20180103) == []
    assert s.filter(["A", "B"], 20180104) == ["A"]
    assert s.filter(["A"], 20180105) == ["A"]
    assert calls == ["db", "db", "db"]
    with pytest.raises(KeyError):
        s2 = make_screen([cond("filter_listing_date", isGreater=False)])
        s2.listing_dates = {"A": 20100101}
        assert s2.filter(["B"], 20180102) == []   # no listing date: the missing key is not read
        s2.filter(["A"], 20180102)

import pytest

from fixtures.screen_fakes import FakeRecords, FakeVault, logs  # noqa: F401
from frame import MainEngine, league_table, metric_screen, screen_runner, share_queries


# ---- calendar gate ----

def test_window_fires_once_a_year():
    gate = screen_runner.time_hittest()
    assert (gate.time_unit, gate.hit_flag, gate.reset_year) == ([], [], 0)
    assert gate.add_timerange(428, 512) is None
    assert isinstance(gate.time_unit[0], share_queries.class_time_range)
    days = [20200427, 20200428, 20200429, 20200512, 20201231, 20210427, 20210428, 20210429]
    assert [gate.hit_test(d) for d in days] == [False, True, False, False, False, False, True, False]
    assert gate.reset_year == 2021 and gate.hit_flag == [True]
    assert gate.hit_test(20200501) is True          # a year fed again clears the flags


@pytest.mark.parametrize("days, fired", [
    ([20200512, 20200513], [True, False]),
    ([20200513, 20200601], [False, False]),
    ([20200101, 20200428], [False, True]),
])
def test_window_ends(days, fired):
    gate = screen_runner.time_hittest()
    gate.add_timerange(428, 512)
    assert [gate.hit_test(d) for d in days] == fired


def test_two_windows_holding_one_day():
    gate = screen_runner.time_hittest()
    gate.add_timerange(401, 430)
    gate.add_timerange(415, 515)
    assert [gate.hit_test(d) for d in (20200420, 20200421, 20200422)] == [True, True, False]
    assert gate.hit_flag == [True, True]


# ---- the policy over fake sources ----

def test_module_names_and_base():
    assert screen_runner.g_max_sell_pe == 50
    assert screen_runner.corekit is MainEngine.corekit and screen_runner.log is MainEngine.log
    assert screen_runner.ScreenRunnerBase is MainEngine.ScreenRunnerBase
    policy = screen_runner.class_policy_sel_mutil_actor()
    assert isinstance(policy, MainEngine.ScreenRunnerBase)
    assert (policy.actors, policy.batch, policy.batch_number, policy.extra_metric_screen) == (None, 0, 10, None)
    policy.set_batch(5, 2)
    assert (policy.batch_number, policy.batch) == (5, 2)
    policy.set_extra_filter_conditions([{"method": "single_factor", "one_to_many": True}])
    assert isinstance(policy.extra_metric_screen, metric_screen.class_metric_screen)
    assert policy.extra_metric_screen.conditions == [[{"method": "single_factor", "one_to_many": True}]]


def record(sid, eps=1.0, navps=2.0, **kw):
    return dict(id=sid, EPS=eps, NAVPS=navps, ROIC=1.0, ROA=1.0, **kw)


@pytest.fixture
def policy(monkeypatch, logs):  # noqa: F811
    """A started policy over a fake record source (report date 20191231) and fake closes."""
    source = FakeRecords()
    monkeypatch.setattr(share_queries, "class_mutil_actors_datas", lambda: source)
    p = screen_runner.class_policy_sel_mutil_actor()
    p.database = "db"
    p.marketvault = FakeVault({})
    p.source = source

    def start(records, closes, actors):
        source.records.update({(r["id"], 20191231): r for r in records})
        p.marketvault.closes.update(closes)
        p.set_mutil_actor(actors)
        p.set_batch(1, 0)
        p.startup()
        return p
    return start


def test_startup(policy):
    p = policy([], {}, {"ROE": True})
    assert p.stock_m_actor_datas is p.source and p.source.database == "db"
    assert p.time_hittest.time_unit[0].begin == 428 and p.time_hittest.time_unit[0].end == 512
    assert p.m_actor_datas == {}


def test_extra_screen_started_with_the_policys_sources(policy):
    p = screen_runner.class_policy_sel_mutil_actor()
    p.set_extra_filter_conditions([])
    p.database, p.marketvault = "db", "vault"
    p.set_mutil_actor({})
    p.startup()
    assert (p.extra_metric_screen.database, p.extra_metric_screen.marketVault) == ("db", "vault")


def test_ratios_use_currency_prices(policy):
    # closes are hundredths: 1000 at the report date, 1500 on the day
    p = policy([record("A", eps=0.5, navps=4.0)], {"A": {20191231: 1000, 20200428: 1500}}, {"PE": False})
    result, sell = p.process(20200428, None)
    rec = p.source.records[("A", 20191231)]
    assert (rec["PE"], rec["cur_PE"], rec["PB"], rec["cur_PB"]) == (20.0, 30.0, 2.5, 3.75)
    assert (result, sell) == (["A"], [])
    assert [c for c in p.marketvault.calls if c[0] == "price"] == [("price", "A", 20191231),
                                                                 ("price", "A", 20200428)]


@pytest.mark.parametrize("rec, closes, ratios", [
    (record("A", eps=0, navps=0), {20191231: 1000, 20200428: 1000}, (0, 0, 0, 0)),
    (record("A", eps=-0.5), {20191231: 1000, 20200428: 1000}, (-20.0, 5.0, -20.0, 5.0)),
    (record("A"), {20200428: 1000}, (0, 0, 10.0, 5.0)),         # no price at the report date
])
def test_ratio_cases(policy, rec, closes, ratios):
    p = policy([rec], {"A": closes}, {"ROA": True})
    p.process(20200428, None)
    assert tuple(rec[k] for k in ("PE", "PB", "cur_PE", "cur_PB")) == ratios
    assert all(type(rec[k]) is (int if v == 0 else float) for k, v in zip(("PE", "PB", "cur_PE", "cur_PB"), ratios))


def test_positivity_check_drops_candidates_and_sells_held_stocks(policy):
    closes = {s: {20191231: 1000, 20200428: 1000} for s in "ABCDE"}
    records = [record("A"), record("B", eps=0), record("C", eps=-1.0), record("D", ROE=1) | {"ROA": 0},
               record("E")]
    p = policy(records, closes, {"PE": True, "ROA": True})
    held = {"B": 1, "C": 1, "D": 1, "E": 1, "Z": 1}       # Z has no record: it is not sold
    result, sell = p.process(20200428, held)
    assert sell == ["B", "C", "D"]
    assert sorted(result) == ["A", "E"]


def test_factors_outside_the_check_drop_nothing(policy):
    closes = {s: {20191231: 1000, 20200428: 1000} for s in "AB"}
    p = policy([record("A", eps=0, ROE=1), record("B", eps=-1, ROE=2)], closes, {"ROE": True})
    assert p.process(20200428, {"A": 0, "B": 0}) == (["B", "A"], [])


def test_batches_of_a_hundred_candidates(policy):
    ids = [f"S{i:03d}" for i in range(100)]
    closes = {s: {20200428: 1000} for s in ids}
    p = policy([record(s, ROE=i) for i, s in enumerate(ids)], closes, {"ROE": True})
    p.set_batch(10, 0)
    best, sell = p.process(20200428, {})
    assert best == [f"S{i:03d}" for i in range(99, 89, -1)] and sell == []
    p.set_batch(10, 9)
    p.startup()
    worst, _ = p.process(20200428, {})
    assert worst == [f"S{i:03d}" for i in range(9, -1, -1)]


def test_days_outside_the_window_and_the_stored_pair(policy):
    p = policy([record("A", ROE=1)], {"A": {20200428: 1000}}, {"ROE": True})
    assert p.process(20200427, {"A": 1}) == (None, None)
    pair = p.process(20200429, {})
    assert pair == (["A"], [])
    assert p.m_actor_datas == {(20200429, 20191231): pair}
    assert p.process(20200430, {}) == (None, None)
    p.time_hittest.hit_test(20190101)                  # another year: the window opens again
    p.source.gets.clear()
    assert p.process(20200429, {"A": 1}) is pair        # the stored pair, nothing read
    assert p.source.gets == []


def test_failed_record_query_logs_and_selects_nothing(policy, logs):  # noqa: F811
    p = policy([], {"A": {20200428: 1000}}, {"PE": True})
    p.source.records[("A", 20191231)] = record("A", eps=-1)
    p.source.get_by_date = lambda date: None
    assert p.process(20200505, {"A": 1}) == ([], ["A"])
    assert logs("mutil_actor_error") == "mutil actor data query failed by 20191231\n"


def test_policy_errors(policy):
    p = policy([{"id": "A", "EPS": 1.0}], {"A": {20200428: 1000}}, {"ROE": True})
    with pytest.raises(KeyError):
        p.process(20200428, None)                    # no NAVPS
    assert p.m_actor_datas == {}
    assert p.process(20200429, None) == (None, None)   # the window was used up by the failing call
    p = screen_runner.class_policy_sel_mutil_actor()
    with pytest.raises(AttributeError):
        p.process(20200428, None)                    # not started


def test_create_rank_obj(policy):
    p = policy([], {}, {"ROE": True, "EPS": False})
    obj = p.create_rank_obj(record("A", ROE=3))
    assert isinstance(obj, league_table.rank_obj)
    assert (obj.id, obj.attrs, obj.attr_rank) == ("A", {"ROE": 3, "EPS": 1.0}, {"ROE": 999999, "EPS": 999999})


# ---- end to end over the sample stock database ----

@pytest.fixture
def vault(use_stock_db, logs):  # noqa: F811
    from frame import market_vault
    return market_vault.use()


def test_screen_run_on_the_sample_database(vault, logs):  # noqa: F811
    ids = list(share_queries.get_listing_dates(vault.database))
    conds = [
        {"method": "single_factor", "factor": "EPS", "value": 0, "isGreater": True},
        {"method": "single_factor", "factor": "price_fluctuate_ratio", "value": 0.5, "isGreater": False},
        {"method": "filter_listing_date", "year": 1, "isGreater": False},
        {"method": "filter_industry", "industry": "银行".encode(), "one_to_many": True},
        {"method": "single_factor", "factor": "total_market_val", "value": 100, "isGreater": True},
        {"method": "single_factor", "factor": "history_volatility", "value": 0, "isGreater": True},
    ]
    screen = metric_screen.class_metric_screen(conds)
    screen.startup(vault.database, vault)
    assert screen.filter(ids, 20190102) == []
    assert screen.filter(ids, 20190110) == ["SH.600588", "SH.601318", "SZ.000002"]

    # SZ.000892 (negative EPS), SZ.300750 (listed 20180611), the banks and SZ.300331 (small) are out
    records = share_queries.class_mutil_actors_datas()
    records.startup(vault.database)
    value = records.get("SZ.300331", 20181231)["total_capital"] / 1e8 * vault.query("SZ.300331", 20190110) / 100
    assert 0 < value < 100
    lines = logs("fluctuate_ratio").splitlines()
    assert len(lines) == len(ids)
    first = vault.query("SH.600000", 20190102)
    assert lines[0] == "SH.600000\t20190110\t%.2f\t20190102\t%.2f\t%.5f" % (
        vault.query("SH.600000", 20190110), first, vault.query("SH.600000", 20190110) / first - 1)
    assert screen.temporary_memory == {} and list(screen.ex_stock_datas) == [20190110]


def test_selection_run_on_the_sample_database(vault, logs):  # noqa: F811
    policy = screen_runner.class_policy_sel_mutil_actor()
    policy.database, policy.marketvault = vault.database, vault
    policy.set_mutil_actor({"ROE": True, "cur_PE": False})
    policy.set_batch(1, 0)
    policy.set_extra_filter_conditions([{"method": "find_industry", "industry": "银行".encode()}])
    policy.startup()
    assert policy.process(20190426, None) == (None, None)
    result, sell = policy.process(20190429, {"SZ.000892": 100, "SH.600000": 100})
    assert sell == ["SZ.000892"]

    source = policy.stock_m_actor_datas
    candidates = []
    for rec in source.get_by_date(20181231):
        price = vault.get_nearest_price(rec["id"], 20181231)[0]
        assert rec["PE"] == pytest.approx(price / 100 / rec["EPS"])
        if rec["cur_PE"] > 0:
            candidates.append(rec)
    assert [r["id"] for r in candidates if r["id"] == "SZ.000892"] == []
    by_roe = sorted(candidates, key=lambda r: -r["ROE"])
    by_pe = sorted(candidates, key=lambda r: r["cur_PE"])
    total = {r["id"]: by_roe.index(r) + by_pe.index(r) for r in candidates}
    assert result == sorted(total, key=lambda i: total[i])
    assert len(result) == 8
    assert logs("rank") == "20190429\n"
    assert policy.extra_metric_screen.filter(result, 20190429) == [i for i in result if i in
                                                                   ("SH.600000", "SH.600036", "SZ.000001")]


def test_fresh_import_binds_the_base_module_names():
    from conftest import run_python
    done = run_python("from frame import screen_runner as s; "
                      "print(s.corekit.__name__, s.log.__name__, s.ScreenRunnerBase.__module__, "
                      "s.class_policy_sel_mutil_actor.__mro__[1].__name__)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["common.corekit", "common.log", "frame.MainEngine", "ScreenRunnerBase"]

import pytest

from common.define import DATA_TYPE as DT, MARKET
from fixtures.stock_db import dataset
from fixtures.venue import base_dir, loaded_lines, stock_source, sys_log, today  # noqa: F401
from frame import VenueHolder as V
from frame.RspTickDecoder import TapeLoader
from package.py_hq_client import py_hq_client as hq


def kinds(container):
    return [k.value for k in container.containers]


# --- data sets chosen by the environment --------------------------------------

@pytest.mark.parametrize("cls, env, expected", [
    (V.EquityBin, {}, ["info", "div"]),
    (V.OptionContainer, {}, ["info"]),
    (V.FurtureContainer, {}, ["info"]),
    (V.EquityBin, {DT.div: None}, ["info"]),
    (V.EquityBin, {"trade_use_data": DT.rehb}, ["info", "div"]),
    (V.EquityBin, {"data_load": [{"dtype": DT.tran}, {"dtype": DT.hq}]}, ["info", "tran", "hq", "div"]),
    (V.EquityBin, {DT.k_day: {"pre_load": 60}, DT.div: None}, ["info", "k_day", "div"]),
    (V.EquityBin, {DT.hq: None, DT.k_min: {}, "codes": ["600000"], "other": 1}, ["info", "hq", "k_min", "div"]),
    (V.EquityBin, {DT.div: {}, "data_load": [{"dtype": DT.hq}, {"period": 1}, {"dtype": DT.hq}]},
     ["info", "hq", "div"]),
    (V.OptionContainer, {"data_load": [{"dtype": DT.k_min}, {"dtype": DT.hq}]}, ["info", "hq"]),
    (V.FurtureContainer, {DT.hq: {}, DT.div: {}}, ["info", "hq"]),
])
def test_data_sets(cls, env, expected):
    c = cls(env)
    assert kinds(c) == expected
    for k, data_set in c.containers.items():
        assert getattr(c, k.value) is data_set and c[k] is data_set


def test_data_set_classes_and_capacities():
    s = V.EquityBin({DT.hq: {}, DT.k_day: {}, DT.hhq: None})
    assert (s.hq.size, s.k_day.size, s.hhq.size, s.info.size, s.div.size) == (100, 250, 1000, 0, 0)
    assert type(s.info).__name__ == "DictArray" and type(s.hq).__name__ == "DictArrayRing"
    o = V.OptionContainer({DT.hq: {}})
    assert type(o.info).__name__ == "DataArray" and o.hq.size == 100
    f = V.FurtureContainer({DT.hq: {}})
    import frame.FieldLayouts as F
    assert f.hq.keys is F.keys_K and f.hq.types is F.Future_hq_types
    assert o.hq.types is F.Option_hq_types and s.hq.types is F.dtype


def test_missing_data_set():
    c = V.EquityBin({DT.div: None})
    with pytest.raises(KeyError):
        c[DT.div]
    with pytest.raises(KeyError):
        c.ref_user_data(DT.hq, [{"code": "SH.600000"}], None)
    assert not hasattr(c, "div")
    with pytest.raises(KeyError):
        V.VenueHolder({})


def test_max_cache_is_per_container():
    first = V.EquityBin({DT.hq: {"max_cache": 500}})
    later = V.EquityBin({DT.hq: {}})
    assert (first.hq.size, later.hq.size) == (500, 100)
    assert "max_cache" in V.EquityBin._container_conf[DT.hq]
    assert V.EquityBin._container_conf[DT.hq]["max_cache"] == 100
    assert "max_cache" not in V.EquityBin._container_conf[DT.info]
    V.EquityBin({DT.info: {"max_cache": 7}})
    assert "max_cache" not in V.EquityBin._container_conf[DT.info]


@pytest.mark.parametrize("env, div_after", [
    ({DT.k_day: {"pre_load": 60}}, {}),
    ({DT.k_day: {"pre_load": 60}, DT.div: None}, {}),
    ({DT.k_day: {}}, "absent"),
])
def test_day_bars_turn_dividends_on(env, div_after):
    V.EquityBin(env)
    assert env.get(DT.div, "absent") == div_after


def test_print_status(capsys):
    c = V.EquityBin({"data_load": [{"dtype": DT.tran}, {"dtype": DT.hq}]})
    capsys.readouterr()
    c.print_status()
    lines = capsys.readouterr().out.splitlines()
    assert [ln.split(",")[0] for ln in lines] == ["('info'", "('tran'", "('hq'", "('div'"]
    assert lines[1] == "('tran', %r)" % (c.tran,)


def test_ref_user_data_stores_and_calls_back():
    c = V.EquityBin({DT.hq: {}})
    seen = []
    c.ref_user_data(DT.hq, [], None)
    assert c.hq.codes() == []
    recs = [{"code": "SH.600000", "close": 10.5}, {"code": "SZ.000001", "close": 9.0},
            {"code": "SH.600000", "close": 10.6}]
    c.ref_user_data(DT.hq, recs, lambda r: seen.append((r["code"], len(c.hq[r["code"]]))))
    assert seen == [("SH.600000", 1), ("SZ.000001", 1), ("SH.600000", 2)]
    assert c.hq["SH.600000"]["close"][-1] == pytest.approx(10.6)


# --- start-up -----------------------------------------------------------------

def test_startup_runs_loaders_in_name_order():
    calls = []

    class Probe(V.EquityBin):
        def _load_div_data(self, b, e):
            calls.append(("div", b, e))

        def _load_info(self, b, e):
            calls.append(("info", b, e))

        def _load_k_data(self, b, e):
            calls.append(("k", b, e))

        def Z_load_first(self, b, e):
            calls.append(("Z", b, e))

        def load_not_a_loader(self, b, e):
            calls.append(("no", b, e))

    Probe({}).startup(20210301, 20210331)
    assert calls == [("Z", 20210301, 20210331), ("div", 20210301, 20210331),
                     ("info", 20210301, 20210331), ("k", 20210301, 20210331)]
    calls.clear()
    Probe({}).startup()
    assert [c[1:] for c in calls] == [(0, 0)] * 4
    V.FurtureContainer({}).startup(20210301, 20210331)  # nothing to run


def test_startup_stops_at_the_first_failing_loader():
    calls = []

    class Probe(V.OptionContainer):
        def _load_a(self, b, e):
            calls.append("a")
            raise RuntimeError("boom")

        def _load_info(self, b, e):
            calls.append("info")

    with pytest.raises(RuntimeError):
        Probe({}).startup(1, 2)
    assert calls == ["a"]


# --- day bars built from quotes -----------------------------------------------

def quote(code, date, time, o, h, lo, c):
    return {"code": code, "date": date, "time": time, "open": o, "high": h, "low": lo, "close": c}


def test_day_bars_from_quotes_per_code():
    s = V.EquityBin({"k_day_calc": True, DT.k_day: {}, DT.hq: {}})
    order = []
    s.ref_user_data(DT.hq, [quote("SH.600000", 20210315, 93000000, 10.0, 10.2, 9.9, 10.1),
                            quote("SZ.000001", 20210315, 93000000, 20.0, 20.0, 20.0, 20.0)], None)
    s.ref_user_data(DT.hq, [quote("SH.600000", 20210315, 93100000, 10.1, 10.5, 9.7, 10.3),
                            quote("SH.600000", 20210315, 93200000, 10.3, 10.4, 9.8, 10.2)], None)
    assert s.k_day.codes() == []
    s.ref_user_data(DT.hq, [quote("SH.600000", 20210316, 93000000, 11.0, 11.0, 11.0, 11.0)],
                    lambda r: order.append(len(s.k_day["SH.600000"])))
    assert order == [1]  # the pushed bar is stored before the quote reaches the callback
    assert s.k_day.codes() == ["SH.600000"]
    bar = dict(s.k_day["SH.600000"].iloc[-1])
    assert {k: bar[k] for k in ("code", "date", "time", "period")} == {
        "code": "SH.600000", "date": 20210315, "time": 93000000, "period": "day"}
    assert [bar[k] for k in ("open", "high", "low", "close")] == pytest.approx([10.0, 10.5, 9.7, 10.2])
    assert set(s.day_bar) == {"SH.600000", "SZ.000001"}
    assert s.day_bar["SZ.000001"].close_price == 20.0 and s.day_bar["SZ.000001"].gateway_name is MARKET.stock
    assert s.day_bar["SH.600000"].date == 20210316
    assert len(s.hq["SH.600000"]) == 4


@pytest.mark.parametrize("env, kind", [
    ({DT.k_day: {}, DT.hq: {}}, DT.hq),
    ({"k_day_calc": False, DT.k_day: {}, DT.hq: {}}, DT.hq),
    ({"k_day_calc": True, DT.hq: {}}, DT.hq),
    ({"k_day_calc": True, DT.k_day: {}, DT.k_min: {}}, DT.k_min),
])
def test_no_day_bars_without_the_setting(env, kind):
    s = V.EquityBin(env)
    s.ref_user_data(kind, [quote("SH.600000", 20210315, 93000000, 1, 1, 1, 1),
                           quote("SH.600000", 20210316, 93000000, 1, 1, 1, 1)], None)
    assert s.day_bar == {}
    if DT.k_day in s.containers:
        assert s.k_day.codes() == []


def test_quote_without_a_key_stores_nothing():
    s = V.EquityBin({"k_day_calc": True, DT.k_day: {}, DT.hq: {}})
    with pytest.raises(KeyError):
        s.ref_user_data(DT.hq, [{"code": "SH.600000", "date": 20210315}], None)
    assert s.hq.codes() == []


# --- the stock list file ------------------------------------------------------

def codes_file(base_dir):
    return base_dir / "rec" / "codes.txt"


def test_stock_list_of_today_is_read_from_the_file(base_dir, stock_source, capsys):
    codes_file(base_dir).write_text(
        "%d\n600000\t浦发银行\n000892\t*ST 欢瑞\r\n300331 苏大维格\nsingle\n\n"
        "  600036\t招商银行 \n\t \n  lone\n" % today(), encoding="utf-8")
    before = codes_file(base_dir).read_bytes()
    s = V.EquityBin({DT.div: None})
    s.startup(20210301, 20210331)
    assert stock_source.calls == 0 and codes_file(base_dir).read_bytes() == before
    assert [dict(s.info[c].iloc[-1]) for c in s.info.codes()] == [
        {"code": "600000", "name": "浦发银行"}, {"code": "000892", "name": "*ST 欢瑞"},
        {"code": "300331", "name": "苏大维格"}, {"code": "600036", "name": "招商银行"}]
    log = sys_log(base_dir).splitlines()
    assert log == ["baseRoot:%s" % base_dir, "codeFile exists %s/rec/codes.txt" % base_dir,
                   "load codes 4", "reQuery codes [False] 4 "]
    assert loaded_lines(capsys.readouterr().out) == ["('LOADED', '=====', 'marketvault load 4 stock infos, use 0s')"]


def test_stale_stock_list_is_refreshed(base_dir, stock_source, capsys):
    codes_file(base_dir).write_text("%d\n600000\t浦发银行\n" % (today() - 1), encoding="utf-8")
    stock_source.stocks.extend([{"code": "600036", "name": "招商银行"},
                                {"code": "000892", "name": "*ST 欢瑞"},
                                {"code": "300750", "name": "宁德时代"}])
    s = V.EquityBin({DT.div: None})
    s.startup(20210301, 20210331)
    assert stock_source.calls == 1
    assert s.info.codes() == ["600036", "000892", "300750"]
    assert codes_file(base_dir).read_text(encoding="utf-8") == (
        "%d\n600036\t招商银行\n000892\t*ST 欢瑞\n300750\t宁德时代\n" % today())
    assert "reQuery codes [True] 3 " in sys_log(base_dir)
    # the rewritten file is read back whole the next time, names with blanks too
    again = V.EquityBin({DT.div: None})
    again.startup(20210301, 20210331)
    assert stock_source.calls == 1
    assert dict(again.info["000892"].iloc[-1])["name"] == "*ST 欢瑞"


@pytest.mark.parametrize("content", [None, "", "not a date\n600000\tA\n", b"\xff\xfe\n"])
def test_unusable_stock_list_file_asks_the_source(base_dir, stock_source, capsys, content):
    if isinstance(content, str):
        codes_file(base_dir).write_text(content, encoding="utf-8")
    elif content is not None:
        codes_file(base_dir).write_bytes(content)
    stock_source.stocks.append({"code": "600000", "name": "浦发银行"})
    s = V.EquityBin({DT.div: None})
    s.startup(0, 0)
    assert stock_source.calls == 1 and s.info.codes() == ["600000"]
    log = sys_log(base_dir)
    if content is None:
        assert "codeFile not exists " in log and "Error" not in log  # no traceback for a file never made
    elif content:
        assert "Error" in log  # the read failure's traceback
    assert "load codes 0" in log and "reQuery codes [True] 1 " in log


def test_stale_list_stays_when_the_source_is_empty(base_dir, stock_source, capsys):
    codes_file(base_dir).write_text("20000101\n600000\tA\n", encoding="utf-8")
    s = V.EquityBin({DT.div: None})
    s.startup(0, 0)
    assert stock_source.calls == 1 and s.info.codes() == ["600000"]
    assert codes_file(base_dir).read_text(encoding="utf-8") == "20000101\n600000\tA\n"
    assert "load codes 1" in sys_log(base_dir) and "reQuery codes [True] 1 " in sys_log(base_dir)


def test_no_stock_list_at_all(base_dir, stock_source, capsys):
    s = V.EquityBin({DT.div: None})
    s.startup(0, 0)
    assert s.info.codes() == [] and "reQuery codes [True] 0 " in sys_log(base_dir)
    assert loaded_lines(capsys.readouterr().out) == []
    assert not codes_file(base_dir).exists()


# --- dividends and day bars from the stock database -----------------------------

@pytest.fixture(scope="module")
def day_rows():
    return dataset.tables()["tdx_day_data"][1]


def test_dividend_preload(use_stock_db, capsys):
    s = V.EquityBin({})
    s._load_div_data(20170801, 20171231)  # from 31 days before: 20170701
    recs = {c: [dict(s.div[c].iloc[i]) for i in range(len(s.div[c]))] for c in s.div.codes()}
    assert list(recs) == ["SH.601318", "SZ.000001", "SZ.000002"]
    assert recs["SZ.000001"] == [{"code": "SZ.000001", "date": 20170721, "dividend": 1.58, "price": 0.0,
                                  "transfer": 2.0, "qty": 0.0, "reg_date": 20170720}]
    assert loaded_lines(capsys.readouterr().out) == ["('LOADED', '=====', 'marketvault load 3 div datas')"]


@pytest.mark.parametrize("days, first_code", [(0, "SZ.000001"), (None, "SH.600036"), (400, "SH.600000")])
def test_dividend_preload_window(use_stock_db, days, first_code):
    s = V.EquityBin({"div_preload": days})
    s._load_div_data(20170722, 20170722)  # 0 days back: from 20170721
    assert (s.div.codes() or [None])[0] == first_code


def test_dividends_of_an_empty_window(use_stock_db, capsys):
    s = V.EquityBin({})
    s.load_div_from_file(s.div, 20200101, 20200301)
    assert s.div.codes() == []
    assert loaded_lines(capsys.readouterr().out) == ["('LOADED', '=====', 'marketvault load 0 div datas')"]


def test_day_bar_preload(use_stock_db, capsys, day_rows):
    s = V.EquityBin({DT.k_day: {"pre_load": 30}})
    s._load_k_data(20170801, 20170831)  # 20170701 .. 20170731
    rows = [r for r in day_rows if 20170701 <= r[1] < 20170801]
    assert set(s.k_day.codes()) == {r[0] for r in rows}
    got = s.k_day["SH.600000"]
    want = [r for r in rows if r[0] == "SH.600000"]
    assert [int(d) for d in got["date"]] == [r[1] for r in want]
    last = dict(got.iloc[-1])
    # prices stay in hundredths, as the daily-bar table stores them
    assert [last[k] for k in ("open", "high", "low", "close")] == pytest.approx(
        [float(v) for v in want[-1][2:6]])
    assert loaded_lines(capsys.readouterr().out) == [
        "('LOADED', '=====', 'marketvault load %d k_day preload datas use 0s')" % len(rows)]


def test_day_bar_preload_limited_by_codes_and_capacity(use_stock_db, day_rows):
    s = V.EquityBin({DT.k_day: {"pre_load": 400}, "codes": ["600036", "SZ.000001"]})
    s._load_k_data(20190102, 20190131)
    assert set(s.k_day.codes()) == {"SH.600036", "SZ.000001"}
    want = [r[1] for r in day_rows if r[0] == "SH.600036" and r[1] < 20190102][-250:]
    assert [int(d) for d in s.k_day["SH.600036"]["date"]] == want
    none = V.EquityBin({DT.k_day: {}, "codes": []})
    none._load_k_data(20170201, 20170201)
    assert len(none.k_day.codes()) > 2


def test_without_day_bar_setting_nothing_is_preloaded(capsys):
    s = V.EquityBin({})
    s._load_k_data(20170801, 20170831)
    assert loaded_lines(capsys.readouterr().out) == []


def test_failed_database_read_is_not_reported_as_loaded(use_stock_db, monkeypatch, capsys):
    import corekit
    monkeypatch.setitem(corekit.get_db_info(), "db", use_stock_db["db"] + "_missing")
    s = V.EquityBin({DT.k_day: {}})
    with pytest.raises(Exception):
        s._load_div_data(20170801, 20171231)
    with pytest.raises(Exception):
        s._load_k_data(20170801, 20171231)
    with pytest.raises(Exception):
        V.OptionContainer({})._load_info(0, 0)
    assert loaded_lines(capsys.readouterr().out) == []


# --- option contracts -----------------------------------------------------------

@pytest.fixture
def quote_client():
    hq.clear()
    yield hq
    hq.clear()


def test_option_contracts(use_stock_db, quote_client, capsys):
    quote_client.set_day_opt_info(today(), [
        hq.OptInfo(code="10009999", nick_name="50ETF沽6月3000".encode(), cop=1, contract_unit=10000,
                   exercise_date=20210623, exercise_price=3.0, trade_code=b"510050P2106M03000"),
        hq.OptInfo(code="10009998", nick_name="50ETF购6月3000".encode(), cop=0, contract_unit=10000,
                   exercise_date=20210623, exercise_price=3.0, trade_code=b"510050C2106M03000")])
    o = V.OptionContainer({DT.hq: {}})
    o.startup(20210301, 20210331)
    info = o.info
    rows = [dict(info.iloc[i]) for i in range(len(info))]
    table = dataset.tables()["stock_option"][1]
    assert len(rows) == len(table) + 2
    assert rows[0] == {"code": "SH." + table[0][0], "name": table[0][1], "call_or_put": table[0][2],
                       "contract_unit": table[0][3], "expire_date": table[0][4],
                       "listed_date": table[0][5], "exercise_price": table[0][6],
                       "underlying": "SH.510050"}
    assert rows[-2]["call_or_put"] == "put" and rows[-1]["call_or_put"] == "call"
    assert rows[-1]["code"] == "SH.10009998" and rows[-1]["listed_date"] == today()
    assert rows[-1]["name"] == "50ETF购6月3000"
    assert all(r["underlying"] == "SH.510050" for r in rows)
    for row in table:
        assert TapeLoader.GetTradeCode(row[7]) == "SH." + row[0]
    assert TapeLoader.GetTradeCode("510050P2106M03000") is None
    assert loaded_lines(capsys.readouterr().out) == [
        "('LOADED', '=====', 'marketvault load %d options infos')" % len(table),
        "('LOADED', '=====', 'marketvault load 2 today options infos')"]


def test_no_contracts_today(use_stock_db, quote_client, capsys):
    o = V.OptionContainer({})
    o._fetch_today_option_infos()
    assert len(o.info) == 0
    assert loaded_lines(capsys.readouterr().out) == [
        "('LOADED', '=====', 'marketvault load 0 today options infos')"]

import sys
import types

import pytest

import settings_loader
from common.define import DATA_TYPE as DT, EVENT_TIMER, MARKET
from fixtures.venue import base_dir, stock_source, today  # noqa: F401
from frame.EventEngine import Event, EventEngine
from frame.LiveHub import LiveHub, MarketVault
from frame.RspTickDecoder.OptionTickPump import OptionTickPump


def tick_event(market, kind, datas):
    return Event("eTick.on_tick", {"market": market, "type": kind, "datas": datas})


# --- construction and routing -------------------------------------------------

def test_only_the_markets_of_the_environment():
    hub = MarketVault({MARKET.stock: {}, "deal_brokered": True, "other": {}}, None)
    assert list(hub._market_containers) == [MARKET.stock]
    assert hub[MARKET.stock] is hub.stock and type(hub.stock).__name__ == "EquityBin"
    assert hub[MARKET.option] is None and not hasattr(hub, "option")
    assert hub.server is None and hub.env[MARKET.stock] is hub.stock.market_env


def test_containers_in_market_order():
    env = {MARKET.future: {}, MARKET.option: {}, MARKET.stock: {}}
    hub = MarketVault(env, "engine")
    assert list(hub._market_containers) == [MARKET.stock, MARKET.option, MARKET.future]
    assert [type(c).__name__ for c in hub._market_containers.values()] == [
        "EquityBin", "OptionContainer", "FurtureContainer"]
    assert hub.env is env and hub.event_engine == "engine"


@pytest.mark.parametrize("env", [[(MARKET.stock, {})], "stock", 1])
def test_environment_must_be_a_dict(env):
    with pytest.raises(TypeError):
        MarketVault(env, None)


def test_no_environment_fails_at_the_first_market_test():
    with pytest.raises(TypeError):
        MarketVault(None, None)


def test_live_hub_owns_an_unstarted_trigger():
    engine = EventEngine()
    hub = LiveHub({MARKET.option: {}}, engine)
    assert isinstance(hub.mq_event_trigger, OptionTickPump)
    assert not hasattr(hub.mq_event_trigger, "evt_engine")
    with pytest.raises(TypeError):
        LiveHub([], engine)


def test_tick_events_reach_the_container_of_their_market():
    hub = MarketVault({MARKET.stock: {DT.hq: {}}, MARKET.option: {DT.hq: {}}}, None)
    seen = []
    datas = [{"code": "SH.10002345", "close": 0.25}, {"code": "SH.10002346", "close": 0.5}]
    hub.ref_user_data(tick_event(MARKET.option, DT.hq, datas), seen.append)
    assert seen == datas
    assert hub.option.hq.codes() == ["SH.10002345", "SH.10002346"] and hub.stock.hq.codes() == []
    hub.ref_user_data(tick_event(MARKET.stock, DT.hq, [{"code": "SH.600000"}]), None)
    assert hub.stock.hq.codes() == ["SH.600000"]


@pytest.mark.parametrize("data", [
    {"market": MARKET.future, "type": DT.hq, "datas": [{"code": "X"}]},  # no container
    {"market": MARKET.stock, "datas": [{"code": "X"}]},
    {"type": DT.hq, "datas": [{"code": "X"}]},
    {"market": MARKET.stock, "type": DT.hq},
    {"market": MARKET.stock, "type": DT.k_min, "datas": [{"code": "X"}]},  # no data set
])
def test_bad_tick_events_store_nothing(data):
    hub = MarketVault({MARKET.stock: {DT.hq: {}}, MARKET.option: {DT.hq: {}}}, None)
    with pytest.raises(KeyError):
        hub.ref_user_data(Event("eTick.on_tick", data), None)
    assert hub.stock.hq.codes() == [] and hub.option.hq.codes() == []


def test_loop_stop_and_print_status(capsys):
    hub = MarketVault({MARKET.future: {DT.hq: {}}, MARKET.stock: {}}, None)
    assert hub.loop() is None and hub.stop() is None
    capsys.readouterr()
    hub.print_status()
    lines = capsys.readouterr().out.splitlines()
    assert [ln.split(",")[0] for ln in lines] == ["('info'", "('div'", "('info'", "('hq'"]


def test_backtest_style_subclass(use_stock_db, base_dir, stock_source):
    """A data center of another module keeps the routing and replaces the start-up."""
    class Replay(MarketVault):
        def __init__(self, env, engine):
            super().__init__(env, engine)
            self.db = None

        def startup(self, begin_time, end_time):
            for container in self._market_containers.values():
                container.startup(begin_time, end_time)

    stock_source.stocks.append({"code": "600000", "name": "浦发银行"})
    hub = Replay({MARKET.stock: {DT.k_day: {"pre_load": 10}, DT.hq: {}}}, None)
    hub.startup(20170801, 20170831)
    assert hub.db is None
    assert hub.stock.info.codes() == ["600000"]
    assert len(hub.stock.k_day.codes()) > 5 and hub.stock.div.codes() == ["SH.601318", "SZ.000001", "SZ.000002"]
    hub.ref_user_data(tick_event(MARKET.stock, DT.hq, [{"code": "SH.600000"}]), None)
    assert hub[MARKET.stock].hq.codes() == ["SH.600000"]


# --- live start-up with test receivers ---------------------------------------------

class Receivers:
    """Stand-in receiver modules, registered under the module names trader.conf binds."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.imported = []
        for name in ("StompFeed", "VendorFeed"):
            monkeypatch.delitem(sys.modules, "frame." + name, raising=False)
        self.monkeypatch = monkeypatch

    def register(self, name, with_print=True):
        calls = self.calls

        class DataReceiver:
            _instance = None

            def __new__(cls):
                if cls._instance is None:
                    cls._instance = super().__new__(cls)
                    calls.append(("new", name))
                return cls._instance

            def startup(self, queue_send, codes):
                calls.append(("startup", queue_send, list(codes)))

            def set_event_trigger(self, trigger=None):
                calls.append(("set_event_trigger", trigger))

            if with_print:
                def d_print(self, info):
                    calls.append(("d_print", info))

        module = types.ModuleType("frame." + name)
        module.DataReceiver = DataReceiver
        self.monkeypatch.setitem(sys.modules, "frame." + name, module)
        return DataReceiver


@pytest.fixture
def receivers(monkeypatch):
    return Receivers(monkeypatch)


@pytest.fixture
def trader_conf(base_dir, monkeypatch):
    """Writes conf/trader.conf of the scratch base directory (loaded afresh by each test).
    Only trader.conf leaves the configuration cache: db.conf keeps what `use_stock_db` set."""
    monkeypatch.delitem(settings_loader.modules, "trader.conf", raising=False)

    def write(receiver):
        (base_dir / "conf" / "trader.conf").write_text(
            "DataReceiver = %r\nHOST = '127.0.0.1:1'\n" % receiver, encoding="utf-8")
    return write


@pytest.mark.parametrize("name", ["StompFeed", "VendorFeed"])
def test_live_startup(use_stock_db, base_dir, stock_source, receivers, trader_conf, name, capsys):
    trader_conf(name)
    cls = receivers.register(name)
    stock_source.stocks.extend([{"code": "600000", "name": "浦发银行"},
                                {"code": "300750", "name": "宁德时代"}])
    engine = EventEngine()
    hub = LiveHub({MARKET.stock: {}, MARKET.option: {DT.hq: {}}}, engine)
    hub.startup(20170801, 20170831)
    # the containers read the sample database this test loaded
    assert f" {use_stock_db['db']} " in capsys.readouterr().out
    assert hub.receiver is cls._instance
    assert receivers.calls == [
        ("new", name),
        # the stock list loaded by the containers reaches the receiver
        ("startup", engine._queue, ["600000", "300750"]),
        ("set_event_trigger", hub.mq_event_trigger),
    ]
    assert hub.mq_event_trigger.evt_engine is engine
    other = {"StompFeed": "frame.VendorFeed", "VendorFeed": "frame.StompFeed"}[name]
    assert other not in sys.modules
    assert len(hub.option.info) > 0 and hub.stock.div.codes() == ["SH.601318", "SZ.000001", "SZ.000002"]
    # the trigger's timer handler is registered on the engine
    engine.manual_run(Event(EVENT_TIMER))

    hub.debug_print("hello")
    assert receivers.calls[-1] == ("d_print", "hello")
    # a second data center gets the same receiver
    again = MarketVault({MARKET.stock: {DT.div: None}}, engine)
    again.startup(20170801, 20170831)
    assert again.receiver is hub.receiver and receivers.calls.count(("new", name)) == 1


def test_base_startup_hands_no_trigger(base_dir, stock_source, receivers, trader_conf):
    trader_conf("VendorFeed")
    receivers.register("VendorFeed", with_print=False)
    hub = MarketVault({MARKET.stock: {DT.div: None}, MARKET.future: {}}, EventEngine())
    hub.startup(0, 0)
    assert [c[0] for c in receivers.calls] == ["new", "startup"]
    assert receivers.calls[1][2] == []  # no stock list anywhere
    hub.debug_print("quiet")  # a receiver without d_print: nothing happens
    assert len(receivers.calls) == 2


def test_unknown_receiver_starts_nothing(base_dir, stock_source, receivers, trader_conf):
    trader_conf("MqFeed")
    receivers.register("StompFeed")
    stock_source.stocks.append({"code": "600000", "name": "浦发银行"})
    hub = LiveHub({MARKET.stock: {DT.div: None}}, EventEngine())
    with pytest.raises(ValueError, match="DataReceiver"):
        hub.startup(0, 0)
    assert not hasattr(hub, "receiver") and receivers.calls == []
    assert stock_source.calls == 0 and hub.stock.info.codes() == []
    assert not hasattr(hub.mq_event_trigger, "evt_engine")
    with pytest.raises(AttributeError):
        hub.debug_print("x")


def test_without_stock_container_startup_fails_before_starting(base_dir, receivers, trader_conf):
    trader_conf("StompFeed")
    receivers.register("StompFeed")
    hub = MarketVault({MARKET.future: {}}, EventEngine())
    with pytest.raises(AttributeError):
        hub.startup(0, 0)
    assert not hasattr(hub, "receiver") and receivers.calls == []


def test_configuration_errors(base_dir, receivers, trader_conf):
    hub = MarketVault({MARKET.stock: {DT.div: None}}, EventEngine())
    with pytest.raises(ImportError, match="trader.conf"):
        hub.startup(0, 0)
    (base_dir / "conf" / "trader.conf").write_text("HOST = 'x'\n", encoding="utf-8")
    with pytest.raises(AttributeError):
        hub.startup(0, 0)
    assert not hasattr(hub, "receiver")

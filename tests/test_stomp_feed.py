import json
import re
import struct
import subprocess
import sys
import types

import pytest

from common.define import DATA_TYPE as DT, MARKET
from common.stream import stream_reader
from conftest import PYTHON, ROOT, free_port
from fixtures.venue import base_dir, plain  # noqa: F401
from frame import StompFeed, TickDecoder

# --- packed bodies -------------------------------------------------------------

def quo(code, close=10.5):
    """Stock quote, 232 bytes: 96 decoded, 136 passed over."""
    return (struct.pack("<5I5f3f3I3f3Id", code, 20210104, 1, 2, 93000000, close, 10.0, 11.0, 9.5, 10.2,
                        10.4, 10.3, 10.2, 100, 200, 300, 10.6, 10.7, 10.8, 400, 500, 600, 1e6)
            + b"\xee" * 136)


def five(code, close=1.25):
    """Five-level quote, 200 bytes."""
    return struct.pack("<5I5d5d5I5d5I2dI", code, 20210104, 1, 2, 93000000, close, 1.0, 1.5, 0.9, 1.1,
                       *[1.2] * 5, *[10] * 5, *[1.3] * 5, *[20] * 5, 2.0, 0.5, 999)


def order(code, price=10.0):
    return struct.pack("<IqIqddBBBB", 1, 7, code, 20210104093000120, price, 300.0, 1, 0, 2, 0)


def tran_sz(code, price=10.0):
    return struct.pack("<IqqqIqddBB", 1, 7, 8, 9, code, 20210104093000120, price, 300.0, 70, 0)


def tran_sh(code, price=10.0):
    return struct.pack("<IIqqIIdIBB", 1, 7, 8, 9, code, 93000120, price, 300, 66, 0)


def index(code, close=3000.5):
    return struct.pack("<IIII6d", code, 93000000, 1, 0, close, 2990.0, 3010.0, 2980.0, 2995.0, 1e9)


def hquo(code, price=10.0):
    return struct.pack("<Iq4d", code, 20210104093000120, price, 5.0, 300.0, 0.0)


def opt(code, close=0.25):
    return struct.pack("<Iq4dIII", code, 202101040930, 0.2, 0.3, 0.1, close, 10, 20, 30)


# handler, packer, decoder, market, data type, filtered, counted
HANDLERS = {
    "handleFrame": (quo, "parse_quo_tick", MARKET.stock, DT.hq, True, True),
    "handleFrame_order": (order, "parse_order_tick", MARKET.stock, DT.order, True, True),
    "handleFrame_tran_sz": (tran_sz, "parse_tran_sz_tick", MARKET.stock, DT.tran, True, False),
    "handleFrame_tran_sh": (tran_sh, "parse_tran_sh_tick", MARKET.stock, DT.tran, True, False),
    "handleFrame_index": (index, "parse_index_tick", MARKET.stock, DT.index, False, True),
    "handleFrame_hquo": (hquo, "parse_hquo_tick", MARKET.stock, DT.hhq, False, True),
    "handleFrame_opt": (opt, "parse_opt_tick", MARKET.option, DT.hq, False, True),
    "handleFrame_op_quo_option": (five, "parse_op_quo_option", MARKET.option, DT.hq, False, True),
    "handleFrame_op_quo_stock": (five, "parse_op_quo_stock", None, None, False, True),
}
CODES = [600000, 600001, 600002]  # SH.600000 ...


def decoded(name, body):
    """What the decoder of `name` gives record by record (unfiltered)."""
    fn = getattr(TickDecoder, HANDLERS[name][1])
    s, out = stream_reader(body), []
    while not s.isEnd():
        out.append(fn(s))
    return out


class Trigger:
    def __init__(self):
        self.lists = []

    def on_stock_quotes(self, datas):
        self.lists.append(datas)


@pytest.fixture
def conf(monkeypatch):
    """The loaded mqReceiver.conf, changed for one test."""
    c = StompFeed.conf
    for key, value in {"section": 0, "section_num": 1, "recv_unmaped_code": False}.items():
        monkeypatch.setattr(c, key, value)
    return c


@pytest.fixture
def listener(conf, base_dir):
    """A listener over the three codes, its queue and trigger; frames come from `deliver`."""
    events = []
    q = types.SimpleNamespace(put=events.append)
    lst = StompFeed.Listener(q, ["SH.%d" % c for c in CODES], ["quo_sh"])
    lst.events = events
    lst.trigger = Trigger()
    lst.set_event_trigger(lst.trigger)
    return lst


def deliver(lst, name, body, destination="/topic/w21"):
    """Calls the handler as the client does; the handler's deferred result."""
    frame = types.SimpleNamespace(body=body, headers={"destination": destination})
    d = getattr(lst, name)(None, frame)
    results = []
    d.addBoth(results.append)
    assert results, "the handler finishes within the call"
    return results[0]


def mq_log(base):
    path = base / "log" / "mq_receiver.log"
    return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


def delivered(lst, name):
    """The record lists the handler delivered (events or trigger)."""
    market, dtype = HANDLERS[name][2:4]
    if market is None:
        assert lst.events == []
        return lst.trigger.lists
    for e in lst.events:
        assert e.type == "eTick.on_tick" and list(e.data) == ["market", "type", "datas"]
        assert (e.data["market"], e.data["type"]) == (market, dtype)
    return [e.data["datas"] for e in lst.events]


# --- frame handlers ------------------------------------------------------------------

@pytest.mark.parametrize("name", HANDLERS)
@pytest.mark.parametrize("records", [0, 1, 3])
def test_one_delivery_per_frame(listener, name, records):
    pack = HANDLERS[name][0]
    body = b"".join(pack(c, 10 + i) for i, c in enumerate(CODES[:records]))
    assert deliver(listener, name, body) is None
    assert delivered(listener, name) == [decoded(name, body)]
    assert listener.count == (1 if HANDLERS[name][5] else 0)


def test_record_widths_and_fields(listener):
    body = quo(600000, 12.25) + quo(600002, 9.5)
    assert len(body) == 2 * 232
    deliver(listener, "handleFrame", body)
    first, second = listener.events[0].data["datas"]
    assert first["code"] == "SH.600000" and first["close"] == 12.25 and first["sell_volume03"] == 600
    assert second["code"] == "SH.600002" and second["close"] == 9.5
    deliver(listener, "handleFrame_op_quo_stock", five(600001, 3.5) + five(600002))
    assert [r["code"] for r in listener.trigger.lists[0]] == ["SH.600001", "SH.600002"]
    assert listener.trigger.lists[0][0]["close"] == 3.5 and listener.trigger.lists[0][0]["volume"] == 999


@pytest.mark.parametrize("name", [n for n, h in HANDLERS.items() if h[4]])
def test_filtered_handlers_drop_codes_outside_the_slice(listener, conf, name):
    pack = HANDLERS[name][0]
    conf.section_num = 3  # three codes: size 2, slice 0 holds positions 0 and 1
    conf.section = 0
    body = pack(600000) + pack(600002) + pack(600001)
    deliver(listener, name, body)
    kept = decoded(name, body)
    assert delivered(listener, name) == [[kept[0], kept[2]]]


@pytest.mark.parametrize("unmapped, kept", [(True, 2), (False, 1)])
def test_codes_outside_the_list_follow_recv_unmaped_code(listener, conf, unmapped, kept):
    conf.recv_unmaped_code = unmapped
    deliver(listener, "handleFrame_order", order(600000) + order(300750))
    assert len(listener.events[0].data["datas"]) == kept


@pytest.mark.parametrize("name", HANDLERS)
def test_a_body_cut_short_delivers_what_came_before(listener, base_dir, name, capsys):
    pack = HANDLERS[name][0]
    whole = pack(600000) + pack(600001)
    for cut in (3, 20):  # inside the code, inside the fields
        body = whole + pack(600002)[:cut]
        capsys.readouterr()
        assert deliver(listener, name, body, destination="/topic/cut%d" % cut) is None
        out = capsys.readouterr().out
        if name == "handleFrame":  # the quote handler keeps its console line
            assert "unpack" in out.splitlines()[0]
    assert delivered(listener, name) == [decoded(name, whole)] * 2
    lines = mq_log(base_dir)
    assert [ln.split(" cut short: ")[0] for ln in lines] == ["frame /topic/cut3", "frame /topic/cut20"]
    assert all("struct.error" not in ln and "unpack" in ln for ln in lines)
    assert listener.count == (2 if HANDLERS[name][5] else 0)


def test_quote_cut_inside_its_passed_over_tail_is_kept(listener):
    body = quo(600000) + quo(600001)[:100]
    deliver(listener, "handleFrame", body)
    assert [r["code"] for r in listener.events[0].data["datas"]] == ["SH.600000", "SH.600001"]


def test_a_failing_filter_ends_the_frame_as_reported(listener, conf, base_dir):
    conf.section_num = 0
    deliver(listener, "handleFrame_tran_sh", tran_sh(600000))
    assert delivered(listener, "handleFrame_tran_sh") == [[]]
    assert mq_log(base_dir) == ["frame /topic/w21 cut short: integer division or modulo by zero"]


def test_failures_outside_decoding_fail_the_deferred(conf):
    class BadQueue:
        def put(self, event):
            raise RuntimeError("queue closed")

    lst = StompFeed.Listener(BadQueue(), [], [])
    failure = deliver(lst, "handleFrame_index", index(1))
    assert failure.check(RuntimeError) and lst.count == 1
    # stock quotes before the trigger was handed over
    failure = deliver(lst, "handleFrame_op_quo_stock", five(600000))
    assert failure.check(AttributeError) and lst.count == 2


# --- listener and receiver without a broker ------------------------------------------

def test_listener_fields(conf):
    q = object()
    lst = StompFeed.Listener(q, ["A", "B", "A"], None)
    assert (lst.client, lst.queue_send, lst.count, lst.active_subscribe, lst.ccount) == (None, q, 0, None, 0)
    assert lst.codes_idx == {"A": 2, "B": 1}
    assert list(lst.subscribe_conf) == ["quo_sh", "quo_sz", "fund_quo", "tran_sh", "tran_sz", "orders",
                                        "index", "hquo", "option", "op_quo_option", "op_quo_stock"]
    for name, method in [("fund_quo", "handleFrame"), ("option", "handleFrame_opt")]:
        bound = lst.subscribe_conf[name]
        assert bound.__self__ is lst and bound.__func__ is getattr(StompFeed.Listener, method)
    assert [t.name for t in (lst.tsQuo, lst.tsord, lst.tstranz)] == ["quo", "order", "tranz"]
    assert not hasattr(lst, "mq_event_time_rigger")


@pytest.mark.parametrize("n, sections, sec, passing", [
    (10, 3, 2, [8, 9]),
    (10, 3, 0, [0, 1, 2, 3]),
    (12, 4, 3, []),
    (2, 3, 1, [1]),
    (5, 1, 0, [0, 1, 2, 3, 4]),
])
def test_slice_filter(conf, n, sections, sec, passing):
    conf.section_num = sections
    codes = ["C%d" % i for i in range(n)]
    lst = StompFeed.Listener(None, codes, [])
    assert [i for i, c in enumerate(codes) if lst.is_recv_section(c, sec) is True] == passing
    assert all(lst.is_recv_section(c, sec) in (True, False) for c in codes)


def test_slice_filter_counts_a_repeated_code_once(conf):
    conf.section_num = 2
    # A keeps position 2; n = 3 gives size 2 (counting A twice would give 3)
    lst = StompFeed.Listener(None, ["A", "B", "A", "C"], [])
    assert [lst.is_recv_section(c, 1) for c in "ABC"] == [True, False, True]


@pytest.mark.parametrize("codes", [[], ["SH.600000"]])
def test_unmapped_codes(conf, codes):
    lst = StompFeed.Listener(None, codes, [])
    assert lst.is_recv_section("SZ.000001", 0) is None
    conf.recv_unmaped_code = 1
    assert lst.is_recv_section("SZ.000001", 5) is True


def test_receiver_is_one_per_process():
    r = StompFeed.DataReceiver()
    assert StompFeed.DataReceiver() is r and r.__doc__ == "实盘数据中心"
    assert r._thread is None
    r.d_print("x")


@pytest.mark.parametrize("value", [0, -2, 2.0, "3", True, None])
def test_startup_refuses_a_bad_section_num(conf, value):
    conf.section_num = value
    r = StompFeed.DataReceiver()
    before = getattr(r, "listener", None)
    with pytest.raises(ValueError, match="section_num"):
        r.startup(object(), [])
    assert getattr(r, "listener", None) is before


@pytest.mark.parametrize("key", ["mq_user", "mq_password", "mq_client_id"])
@pytest.mark.parametrize("value", ["S\nlogin:evil", "S\r\nlogin:evil", "S\rx", "S\x00x"])
def test_startup_refuses_a_line_break_or_nul_in_a_connect_header(conf, monkeypatch, key, value):
    monkeypatch.setattr(conf, key, value)
    r = StompFeed.DataReceiver()
    before = getattr(r, "listener", None)
    with pytest.raises(ValueError, match=key) as info:
        r.startup(object(), [])
    assert value not in str(info.value) and "evil" not in str(info.value)
    assert getattr(r, "listener", None) is before


def test_timeout_send():
    ts = StompFeed.timeoutSend("quo")
    assert (ts.name, ts.datas) == ("quo", []) and ts.time_begin > 0
    assert ts.update([]) is None
    assert ts.update([1, 2]) == [1, 2] and ts.datas == []
    ts.time_begin -= 2
    assert ts.update([]) == []


def test_module_globals():
    assert issubclass(StompFeed.QueueManager, __import__("multiprocessing.managers").managers.BaseManager)
    assert StompFeed.return_data_queue() is StompFeed.g_queue


# --- against the broker (each scenario in a child process) ---------------------------

CHILD = ROOT / "tests" / "fixtures" / "stomp_child.py"


def broker_conf(unique, names, **extra):
    conf = {"mq_host1": "127.0.0.1", "mq_host_backup": "127.0.0.1", "mq_port": 61613,
            "mq_user": "guest", "mq_password": "guest", "mq_client_id": unique,
            "destination": {n: "/topic/%s.%s" % (unique, n) for n in StompFeed.Listener(None, [], None).subscribe_conf},
            "SUBSCRIBE_LIST": names, "section": 0, "section_num": 1, "recv_unmaped_code": True}
    conf.update(extra)
    return conf


def run_child(tmp_path, conf, steps, proxy=False, codes=(), deadline=20):
    tmp_path.mkdir(parents=True, exist_ok=True)
    scenario = {"base": str(tmp_path), "conf": conf, "steps": steps, "proxy": proxy, "codes": list(codes),
            "deadline": deadline}
    proc = subprocess.run([str(PYTHON), str(CHILD), json.dumps(scenario)], capture_output=True, text=True,
                          timeout=deadline + 30, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    report["stdout"] = plain(proc.stdout)
    report["stderr"] = proc.stderr
    return report


def send(conf, name, body):
    return ["send", conf["destination"][name], body.hex()]


def test_connect_subscribe_and_receive(tmp_path, unique_name):
    conf = broker_conf(unique_name, ["quo_sh", "index", "op_quo_stock", "tran_sh"])
    steps = [["startup"], ["trigger"], ["wait_connected"],
             send(conf, "index", index(1) + index(600000)),
             send(conf, "quo_sh", quo(600000) + quo(600001)),
             send(conf, "op_quo_stock", five(600002)),
             send(conf, "tran_sh", tran_sh(600000) + tran_sh(600001)[:10]),
             ["wait_events", 4], ["stop"]]
    r = run_child(tmp_path, conf, steps, codes=["SH.600000", "SH.600001"])
    assert r["errors"] == []
    assert r["ids"] == [["mqReceiver0", "mqReceiver1", "mqReceiver2", "mqReceiver3"]]
    assert re.search(r"\('activeMQ', 'client session id \[session-[^\]]+\]'\)", r["stdout"])
    assert r["log"][:5] == ["mqReceiver begin run! 127.0.0.1:61613", "订阅 quo_sh", "订阅 index",
                            "订阅 op_quo_stock", "订阅 tran_sh"]
    assert r["log"][5].startswith("frame %s cut short: " % conf["destination"]["tran_sh"])
    assert len(r["log"]) == 6  # the stop is a clean disconnect: no loss reported
    events = [(e["market"], e["dtype"], [d["code"] for d in e["datas"]]) for e in r["events"]]
    assert events == [("stock", "index", ["SZ.000001", "SH.600000"]),
                      ("stock", "hq", ["SH.600000", "SH.600001"]),
                      ("stock", "tran", ["SH.600000"])]
    assert [[d["code"] for d in lst] for lst in r["trigger"]] == [["SH.600002"]]
    assert r["count"] == 3 and r["active"] is True
    assert "('Disconnecting. Waiting for RECEIPT frame ...',)\nok\nReceived 3 frames" in r["stdout"]


def test_failover_to_the_backup_host(tmp_path, unique_name):
    conf = broker_conf(unique_name, ["hquo"], mq_host1="127.0.0.3", mq_host_backup="127.0.0.2")
    steps = [["startup"], ["wait_connected"], send(conf, "hquo", hquo(600000)), ["wait_events", 1], ["stop"]]
    r = run_child(tmp_path, conf, steps, proxy=True)
    assert r["errors"] == []
    assert re.fullmatch(r"mqReceiver begin run! 127\.0\.0\.2:\d+", r["log"][0])
    assert [e["datas"][0]["code"] for e in r["events"]] == ["SH.600000"]


def test_lost_connection_is_reported(tmp_path, unique_name):
    conf = broker_conf(unique_name, ["hquo"], mq_host1="127.0.0.2", mq_host_backup="127.0.0.3")
    steps = [["startup"], ["wait_connected"], send(conf, "hquo", hquo(600000)), ["wait_events", 1],
             ["cut"], ["wait_log", "connection lost"], ["sleep", 0.1]]
    r = run_child(tmp_path, conf, steps, proxy=True)
    assert r["errors"] == [] and len(r["events"]) == 1
    lost = [ln for ln in r["log"] if ln.startswith("connection lost: ")]
    assert len(lost) == 1 and "lost" in lost[0][len("connection lost: "):]


def test_unreachable_broker_and_refused_login(tmp_path, unique_name):
    port = free_port()
    conf = broker_conf(unique_name, ["hquo"], mq_port=port)
    r = run_child(tmp_path / "a", conf, [["listener"]])
    assert r["runs"] == [False]
    assert len(r["log"]) == 1 and r["log"][0].startswith("mqReceiver connect error, func_name[run]")
    assert "127.0.0.1:%d" % port in r["log"][0]

    secret = "w21-secret-" + unique_name
    conf = broker_conf(unique_name, ["hquo"], mq_password=secret)
    r = run_child(tmp_path / "b", conf, [["listener"]])
    assert r["runs"] == [False]
    assert r["log"][0].startswith("mqReceiver connect error, func_name[run]")
    assert len(r["log"]) == 1  # the broker's text with its line breaks stays one line
    assert secret not in "".join(r["log"]) + r["stdout"] + r["stderr"]


def test_missing_destination_stops_the_subscriptions(tmp_path, unique_name):
    conf = broker_conf(unique_name, ["index", "hquo", "option"])
    del conf["destination"]["hquo"]
    r = run_child(tmp_path, conf, [["listener"]])
    assert r["runs"] == [False]
    assert r["log"][1:] == ["订阅 index", "mqReceiver connect error, func_name[run]'hquo'"]


def test_a_broker_error_with_line_breaks_is_logged_as_one_line(tmp_path, unique_name):
    conf = broker_conf(unique_name, ["hquo"])
    conf["destination"]["hquo"] = "/bad/" + unique_name  # the broker's answer spans two lines
    r = run_child(tmp_path, conf, [["startup"], ["wait_log", "connection lost"], ["sleep", 0.2]])
    assert r["errors"] == []
    assert r["log"][:2] == ["mqReceiver begin run! 127.0.0.1:61613", "订阅 hquo"] and len(r["log"]) == 3
    assert r["log"][2].startswith("connection lost: broker error: Unknown destination")
    assert "is not a valid destination. Valid destination types are" in r["log"][2]


def test_second_startup_replaces_the_connection(tmp_path, unique_name):
    conf = broker_conf(unique_name, ["index"])
    steps = [["startup"], ["wait_connected"], ["startup"], ["wait_connected"],
             send(conf, "index", index(1)), ["wait_events", 1], ["sleep", 0.3]]
    r = run_child(tmp_path, conf, steps)
    assert r["errors"] == []
    assert len(r["events"]) == 1  # the first connection no longer delivers
    assert "Received 0 frames" in r["stdout"]
    assert not any(ln.startswith("connection lost") for ln in r["log"])


def test_shipped_configuration_reaches_the_local_broker(tmp_path):
    r = run_child(tmp_path, None, [["startup"], ["wait_connected"], ["stop"]])
    assert r["errors"] == []
    shipped = StompFeed.conf.SUBSCRIBE_LIST
    assert r["log"] == ["mqReceiver begin run! 127.0.0.1:61613"] + ["订阅 %s" % n for n in shipped]
    assert r["ids"] == [["mqReceiver%d" % i for i in range(len(shipped))]]

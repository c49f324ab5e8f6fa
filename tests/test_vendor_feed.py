"""The vendor feed polls a thread of its own that never ends: every scenario runs
in a fresh interpreter, which must exit by itself while the thread polls."""
import json
import textwrap
import time

import pytest

from conftest import run_python
from fixtures.venue import plain

PRELUDE = """
import json, os, queue, sys, time
sys.argv = [os.path.join(os.getcwd(), "main.py")]
from package import TavoReceiver as T
import frame.VendorFeed as vf
events = []
class Q:
    def put(self, e):
        events.append(e)
def settle():
    deadline = time.time() + 10
    while T.pending() and time.time() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)
def report(**extra):
    out = [{"type": e.type, "market": e.data["market"].name, "dtype": e.data["type"].name,
            "datas": e.data["datas"]} for e in events]
    print(json.dumps(dict(events=out, calls=T.calls, **extra), default=repr, ensure_ascii=False))
"""


def run(tmp_path, body):
    (tmp_path / "log").mkdir(exist_ok=True)
    proc = run_python(PRELUDE + textwrap.dedent(body), cwd=str(tmp_path), timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = plain(proc.stdout).splitlines()
    return json.loads(out[-1]), out[:-1], proc.stderr


def row(code, stamp, price=10.5, book=2.0, volume=300, withdrawn=0, *extra):
    return [code, stamp, price, book, volume, withdrawn, *extra]


def test_load_build_and_start(tmp_path):
    r, lines, err = run(tmp_path, """
        first = vf.DataReceiver()
        assert vf.DataReceiver() is first and first.__doc__ == "实盘数据中心"
        assert first._thread is None and vf.DEBUG is False
        trigger = object()
        first.set_event_trigger(trigger)
        assert first.mq_event_time_rigger is trigger
        first.startup(Q(), ["SH.600000"])
        assert first._thread.daemon and first._thread.is_alive()
        assert first.stop() is None
        T.feed([[300601, 20210104093000123, 1, 2, 3, 4]])
        settle()
        assert first._thread.is_alive()
        report(today=int(time.strftime("%Y%m%d")))
    """)
    assert lines[0].startswith("('--------------', <module 'package' from '")
    assert lines[1].startswith("('--------------', '") and lines[1].endswith("TavoReceiver.py')")
    assert r["calls"] == [["Init", r["today"], "SZ.300601.zw,SZ.300601.zc", False], ["Start"]]
    assert len(r["events"]) == 1 and not err  # stop left the polling running; exit is clean


def test_one_event_per_poll(tmp_path):
    r, _, _ = run(tmp_path, """
        rec = vf.DataReceiver()
        T.feed([[300601 + i, 20210104093000123 + i, 10.5 + i, 2.0, 300, 0] for i in range(5)])
        T.feed([])
        T.feed([["600000", 20210104145959999, 9.99, 1.0, 100, 5, "extra"]])
        rec.startup(Q(), [])
        settle()
        report()
    """)
    first, second = r["events"]
    assert first["type"] == "eTick.on_tick" and (first["market"], first["dtype"]) == ("stock", "hhq")
    assert [d["code"] for d in first["datas"]] == ["SZ.300601", "SZ.300602", "SZ.300603", "SZ.300604",
                                                  "SZ.300605"]
    assert first["datas"][0] == {"code": "SZ.300601", "date": 20210104, "time": 93000123,
                                 "trade_price": 10.5, "order_book": 2.0, "trade_volume": 300,
                                 "withdraw_volume": 0}
    assert list(first["datas"][0]) == ["code", "date", "time", "trade_price", "order_book",
                                       "trade_volume", "withdraw_volume"]
    assert second["datas"] == [{"code": "SH.600000", "date": 20210104, "time": 145959999,
                                "trade_price": 9.99, "order_book": 1.0, "trade_volume": 100,
                                "withdraw_volume": 5}]


@pytest.mark.parametrize("debug, printed", [(True, 1), (False, 0)])
def test_debug_output_is_thinned(tmp_path, debug, printed):
    r, lines, _ = run(tmp_path, """
        rec = vf.DataReceiver()
        vf.DEBUG = %r
        for i in range(4):
            T.feed([[300601, 20210104093000000 + i, 1, 2, 3, 4]] * 2 + [[600000, 20210104145959999 - i, 1, 2, 3, 4]])
        rec.startup(Q(), [])
        settle()
        report()
    """ % debug)
    assert len(r["events"]) == 4
    prints = [c for c in r["calls"] if c[0] == "Print"]
    assert len(prints) == printed
    if debug:
        # the fourth poll (counter 12) prints its last record
        text = prints[0][1]
        assert text.startswith("行情时间[2021-01-04 14:59:59.996]本机时间[") and "股票id[SH.600000]" in text
        delay = float(text.rsplit("与本机时间间隔[", 1)[1][:-1])
        assert delay > 0
        assert text in lines


def test_print_data_rebuilds_the_stamp(tmp_path):
    r, lines, _ = run(tmp_path, """
        rec = vf.DataReceiver()
        rec.print_data({"code": "SZ.300601", "date": 20210104, "time": 5000})
        rec.d_print("plain text")
        report()
    """)
    assert lines[-2].startswith("行情时间[2021-01-04 00:00:05.000]本机时间[")
    assert lines[-1] == "plain text"
    assert [c[1] for c in r["calls"] if c[0] == "Print"] == [lines[-2], "plain text"]


def test_bad_rows_are_skipped_and_polling_goes_on(tmp_path):
    r, _, err = run(tmp_path, """
        rec = vf.DataReceiver()
        T.feed([[300601, "not a stamp", 1, 2, 3, 4], [300602, 20210104093000000, 1, 2, 3, 4],
                [300603, 20210104093000000, 1], [None, 20210104093000000, 1, 2, 3, 4]])
        T.fail(RuntimeError("vendor down"))
        T.feed([[300604, 20210104093000000, 1, 2, 3, 4]])
        rec.startup(Q(), [])
        settle()
        report(log=open("log/sys.log", encoding="utf-8").read())
    """)
    assert [[d["code"] for d in e["datas"]] for e in r["events"]] == [["SZ.300602"], ["SZ.300604"]]
    log = r["log"].splitlines()
    # one line a second at most: the later failures are counted in the next line
    assert len(log) == 1 and "VendorFeed row skipped (0 more since the last report): TypeError" in log[0]
    assert not err


def test_a_failing_vendor_init_builds_nothing(tmp_path):
    r, _, _ = run(tmp_path, """
        def broken(*a):
            raise OSError("no licence")
        real, T.Init = T.Init, broken
        try:
            vf.DataReceiver()
        except OSError as e:
            failed = str(e)
        T.Init = real
        rec = vf.DataReceiver()
        report(failed=failed, again=vf.DataReceiver() is rec)
    """)
    assert r["failed"] == "no licence" and r["again"] is True
    assert [c[0] for c in r["calls"]] == ["Init"]

"""The demo end to end, in a child interpreter, on a scratch database and working folder."""
import json
import os

from conftest import ROOT, run_python


def test_demo_runs_the_day_bar_backtest_then_the_tick_tree(stock_db, tmp_path):
    code = (
        "import sys, json, corekit\n"
        "corekit.get_db_info().update(json.loads(%r))\n"
        "sys.path.insert(0, %r)\n"
        "import demo\n"
        "demo.main([], work=%r)\n" % (json.dumps(stock_db), str(ROOT / "examples"), str(tmp_path)))
    done = run_python(code, cwd=str(tmp_path), timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    assert "789 of 789 days replayed (20200331)" in out
    assert "replayed 789 days in" in out and "38 opens, 38 closes" in out
    assert "1 of 2 days replayed (20190102, 968 quote records)" in out
    assert "2 of 2 days replayed (20190103, 1936 quote records)" in out
    assert "replayed 2 days in" in out and "6 opens, 5 closes" in out
    assert out.index("789 of 789") < out.index("summary, log/stock_summary_report.log") < out.index("tick replay")
    for run, closes in ((tmp_path, 38), (tmp_path / "ticks", 5)):
        with open(run / "log" / "close_profit.log", encoding="utf-8") as f:
            assert len(f.read().splitlines()) == closes + 1  # the header line, then one per close
        assert (run / "rec" / "stock_postion.rec").is_file()
        assert any(name.startswith("stock_order_") for name in os.listdir(run / "rec"))
    assert (tmp_path / "log" / "stock_summary_report.log").is_file()
    assert (tmp_path / "ticks" / "tree" / "stock" / "20190103" / "SZ.300331.quo").is_file()

"""The demo end to end, in a child interpreter, on a scratch database and working folder;
the other examples' usage and what they need."""
import json
import os
import random
import re
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import APP, PYTHON, ROOT, free_port, mysql_admin, run_python
from fixtures.stock_db import dataset

DAYS = dataset.trading_days()
COVERS = "the sample data covers %d .. %d" % (DAYS[0], DAYS[-1])
USAGE = "usage: bin/python examples/demo.py [BEGIN END]"


def demo_code(stock_db, args, work):
    """Child code running demo.main(args) on the scratch database, in `work`."""
    return ("import sys, json, corekit\n"
            "corekit.get_db_info().update(json.loads(%r))\n"
            "sys.path.insert(0, %r)\n"
            "import demo\n"
            "demo.main(%r, work=%r)\n" % (json.dumps(stock_db), str(ROOT / "examples"), args, str(work)))


def test_demo_runs_the_day_bar_backtest_then_the_tick_tree(stock_db, tmp_path):
    done = run_python(demo_code(stock_db, [], tmp_path), cwd=str(tmp_path), timeout=180)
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


@pytest.mark.parametrize("args, message", [
    (["2019"], "give both BEGIN and END (YYYYMMDD), or neither for all of it; " + COVERS),
    (["20190102", "20190103", "20190104"], "give both BEGIN and END"),
    (["20250101", "20250301"], "20250101 .. 20250301 holds no trading day of the sample data; " + COVERS),
    (["20190105", "20190106"], "20190105 .. 20190106 holds no trading day"),  # a weekend
    (["20200101", "20190101"], "BEGIN 20200101 is after END 20190101"),
    (["2019", "2020"], "BEGIN must be a date YYYYMMDD, not '2019'"),
    (["20190101", "20190230"], "END must be a date YYYYMMDD, not '20190230'"),
])
def test_bad_range_says_why_with_the_usage_and_status_2(stock_db, tmp_path, args, message):
    done = run_python(demo_code(stock_db, args, tmp_path), cwd=str(tmp_path), timeout=60)
    assert done.returncode == 2, done.stdout[-2000:] + done.stderr[-2000:]
    assert USAGE in done.stderr and message in done.stderr
    assert "Traceback" not in done.stderr and "backtest" not in done.stdout
    assert not (tmp_path / "log").exists()  # no run started


@pytest.fixture
def empty_db(unique_name):
    mysql_admin("CREATE DATABASE `%s`" % unique_name)
    yield unique_name
    mysql_admin("DROP DATABASE `%s`" % unique_name)


@pytest.mark.parametrize("args", [[], ["20190102", "20190131"]])
@pytest.mark.parametrize("case", ["no database", "no tables", "no server"])
def test_without_the_sample_database_the_demo_says_how_to_load_it(stock_db, tmp_path, request, case, args):
    name = request.getfixturevalue("empty_db" if case == "no tables" else "unique_name")
    settings = dict(stock_db, db=name, port=free_port() if case == "no server" else stock_db["port"])
    done = run_python(demo_code(settings, args, tmp_path), cwd=str(tmp_path), timeout=60)
    assert done.returncode == 2, done.stderr[-3000:]
    assert USAGE in done.stderr and "Traceback" not in done.stderr
    reason = {"no database": "no connection to database %s" % name,
              "no tables": "Table '%s.index_day_data' doesn't exist" % name,
              "no server": "no connection to database %s" % name}[case]
    hint = "(`bin/python tests/fixtures/stock_db/load.py %s` loads the sample stock database as `%s`, " \
           "the database of %s)" % (name, name, APP / "conf" / "db.conf")
    assert reason in done.stderr and hint in done.stderr
    assert "backtest" not in done.stdout and not (tmp_path / "rec").exists()  # no run started


def test_an_empty_calendar_is_no_sample_data(stock_db, tmp_path, empty_db):
    mysql_admin("CREATE TABLE `%s`.`index_day_data` (`code` VARCHAR(16), `time` INT)" % empty_db)
    done = run_python(demo_code(dict(stock_db, db=empty_db), [], tmp_path), cwd=str(tmp_path), timeout=60)
    assert done.returncode == 2 and USAGE in done.stderr and "Traceback" not in done.stderr
    assert "the database %s holds no sample data (`bin/python tests/fixtures/stock_db/load.py %s`" \
        % (empty_db, empty_db) in done.stderr


def test_the_hint_names_make_demo_for_the_demo_database(stock_db, tmp_path):
    dead = dict(stock_db, db="demo", port=free_port())  # the real `demo` database is never touched
    done = run_python(demo_code(dead, [], tmp_path), cwd=str(tmp_path), timeout=60)
    assert done.returncode == 2 and USAGE in done.stderr and "Traceback" not in done.stderr
    assert ("no connection to database demo on host 127.0.0.1: the connect failed "
            "(`make demo` loads the sample stock database as `demo`)") in done.stderr


def test_range_reaching_past_the_sample_data_is_cut_with_a_note(stock_db, tmp_path):
    done = run_python(demo_code(stock_db, ["20200301", "20201231"], tmp_path), cwd=str(tmp_path), timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    march = [d for d in DAYS if d >= 20200301]
    note = COVERS + ": the run is cut to 20200301 .. %d\n" % DAYS[-1]
    assert note in done.stdout
    assert done.stdout.index(note) < done.stdout.index("backtest 20200301 .. %d on day bars" % DAYS[-1])
    assert "%d of %d days replayed (%d)" % (len(march), len(march), DAYS[-1]) in done.stdout


def test_interrupted_run_leaves_no_earlier_summary_and_names_its_day(stock_db, tmp_path):
    summary = tmp_path / "log" / "stock_summary_report.log"
    summary.parent.mkdir()
    summary.write_text("月度净值\n201701\t1.000%\n年度净值\n2017\t1.000%\n", encoding="utf-8")  # an earlier run's
    child = subprocess.Popen([str(PYTHON), "-c", demo_code(stock_db, [], tmp_path)], cwd=str(tmp_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in child.stdout:
            if "50 of %d days replayed" % len(DAYS) in line:
                child.send_signal(signal.SIGINT)
                break
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 130, err[-3000:]
    stopped = re.search(r"interrupted on (\d{8}), after (\d+) of %d days: the reports in %s hold those days "
                        r"and no summary" % (len(DAYS), re.escape(str(tmp_path / "log"))), err)
    assert stopped and "Traceback" not in err, err[-3000:]
    day, done = int(stopped[1]), int(stopped[2])
    assert 50 <= done < len(DAYS) and DAYS[done - 1] <= day
    assert summary.read_text(encoding="utf-8") == ""
    daily = (tmp_path / "log" / "stock_day_net_value.log").read_text(encoding="utf-8").splitlines()
    assert int(daily[-1].split("\t")[0]) <= day < DAYS[-1]


# Ctrl-C at seeded moments of each phase: a seeded pause (up to the longest given) after
# a line the demo prints, or for "go" after the demo has taken Ctrl-C over, before its
# imports. The last reports are printed within milliseconds of "replayed 2 days".
CTRL_C_MARKS = [("go", 0.6), ("backtest", 0.4), ("replayed 789 days", 0.4), ("record files in", 0.3),
                ("tick replay", 0.3), ("replayed 2 days", 0.01)]
# The child tells the test when the demo sets its Ctrl-C handler: a Ctrl-C before that
# is the interpreter's, not the demo's.
TAKE_OVER = ("import signal\n"
             "set_handler = signal.signal\n"
             "def taken_over(signum, handler):\n"
             "    if signum == signal.SIGINT:\n"
             "        signal.signal = set_handler\n"
             "        print('go', flush=True)\n"
             "    return set_handler(signum, handler)\n"
             "signal.signal = taken_over\n")
STOPPED = re.compile(r"\ninterrupted (?:on (\d{8})|before the first day), after (\d+) of (\d+) days: "
                     r"the reports in (.+) hold those days and (no summary|the summary)\n\Z")


def interrupted_demo(stock_db, work, mark, pause):
    child = subprocess.Popen([str(PYTHON), "-c", TAKE_OVER + demo_code(stock_db, [], work)], cwd=str(work),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONUNBUFFERED="1"))
    try:
        out = ""
        for line in child.stdout:
            out += line
            if line.startswith(mark):
                time.sleep(pause)
                child.send_signal(signal.SIGINT)
                break
        rest, err = child.communicate(timeout=120)
    finally:
        child.kill()
    return child.returncode, out + rest, err


def test_ctrl_c_at_any_moment_ends_with_the_line_and_status_130(stock_db, tmp_path):
    """Each run either finishes, or ends with status 130 and one line naming the latest
    replay's day and its days as its daily report holds them; never a traceback."""
    rng = random.Random(20261217)
    cases = [(tmp_path / str(n), mark, rng.uniform(0.0, longest))
             for n, (mark, longest) in enumerate(CTRL_C_MARKS * 3)]
    for work, _, _ in cases:
        work.mkdir()
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda case: interrupted_demo(stock_db, *case), cases))
    for (work, mark, pause), (code, out, err) in zip(cases, runs):
        case = (mark, pause, code, err[-3000:])
        assert "Traceback" not in err, case
        if code == 0:
            assert "replayed 2 days in" in out and err == "", case
            continue
        assert code == 130, case
        if err == "\ninterrupted before the first day: nothing was replayed\n":
            assert "days replayed" not in out, case
            continue
        stopped = STOPPED.search(err)
        assert stopped, case
        day, done, total, folder, summary = stopped.groups()
        assert (folder, int(total)) in ((str(work / "log"), len(DAYS)), (str(work / "ticks" / "log"), 2)), case
        with open(os.path.join(folder, "stock_day_net_value.log"), encoding="utf-8") as f:
            reported = sorted({line.split("\t")[0] for line in f.read().splitlines()[1:]})
        assert len(reported) == int(done), case
        assert not reported or int(reported[-1]) <= int(day or 0), case
        with open(os.path.join(folder, "stock_summary_report.log"), encoding="utf-8") as f:
            assert bool(f.read()) == (summary == "the summary"), case
        assert summary == "no summary" or done == total, case


def run_example(name, args, setup="", timeout=60):
    """Runs examples/<name> as the main program with `args`, after `setup` (child code)."""
    path = str(ROOT / "examples" / name)
    code = ("import runpy, sys\n%s\nsys.path.insert(0, %r)\nsys.argv = [%r] + %r\n"
            "runpy.run_path(%r, run_name='__main__')\n" % (setup, str(ROOT / "examples"), path, args, path))
    return run_python(code, timeout=timeout)


@pytest.mark.parametrize("name, args, needs", [
    ("replay_hub.py", [], ["bin/python examples/replay_hub.py DATA_PATH", "DATA_PATH: the top directory",
                           "Needs: the stock database", "it replays nothing"]),
    ("replay_hub.py", ["a", "b"], ["bin/python examples/replay_hub.py DATA_PATH"]),
    ("research_tools.py", [], ["examples/research_tools.py constituents", "Needs:",
                               "index-constituents service (gRPC"]),
])
def test_example_without_its_arguments_says_what_it_needs_and_shows(name, args, needs):
    done = run_example(name, args)
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr[-2000:]
    for text in needs:
        assert text in done.stderr


@pytest.mark.parametrize("name, args, setup, missing", [
    ("gateway_manual.py", [], "from frame import Gateway\nGateway.conf.HOST = '127.0.0.1:%d'",
     "no trading service (HOST of app/conf/trader.conf) at 127.0.0.1:%d"),
    ("research_tools.py", ["constituents"], "import constituents\nconstituents.PORT = %d",
     "no index-constituents service at 127.0.0.1:%d"),
])
def test_example_without_its_service_stops_at_once(name, args, setup, missing):
    port = free_port()
    done = run_example(name, args, setup % port, timeout=30)  # the client alone would retry for ever
    assert done.returncode == 2, done.stderr[-2000:]
    assert missing % port in done.stderr and "Needs:" in done.stderr and "Traceback" not in done.stderr


def test_manual_gateway_example_with_a_malformed_host_names_the_key():
    done = run_example("gateway_manual.py", [], "from frame import Gateway\nGateway.conf.HOST = 'localhost 50771'")
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr[-2000:]
    assert 'trader.conf: key HOST: must be text "host:port"' in done.stderr and "Needs:" in done.stderr


def test_readme_strategy_runs_as_written(stock_db, tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    start = readme.index("### A strategy in a few lines")
    snippet = re.search(r"```python\n(.*?)```", readme[start:], re.S)[1]
    printed = re.search(r"then the net value:\n\n```\n(.*?)```", readme[start:], re.S)[1]
    claimed = re.fullmatch(r"net value on (\d{8}): ([\d.]+)", printed.splitlines()[-1])
    code = "import json, corekit\ncorekit.get_db_info().update(json.loads(%r))\n" % json.dumps(stock_db) + snippet
    done = run_python(code, cwd=str(tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    # All it prints, on the scratch database; the load time may be more than 0 s.
    ours = "connect %(host)s:%(port)s %(db)s %(user)s" % stock_db
    assert re.sub(r"datas use \d+s'", "datas use 0s'", done.stdout) == printed.replace(
        "connect 127.0.0.1:3306 demo root", ours)
    daily = (tmp_path / "log" / "stock_day_net_value.log").read_text(encoding="utf-8").splitlines()
    assert daily[-1].split("\t")[:2] == [claimed[1], claimed[2]]
    assert (tmp_path / "rec" / "stock_postion.rec").is_file()


def test_readme_strategy_as_a_script_keeps_reports_beside_it_and_records_in_the_working_folder(stock_db,
                                                                                               tmp_path):
    """Saved as a script and run from another folder: the reports (the log channels) are in
    log/ beside the script, the records in rec/ of the working folder, as the README says of
    this snippet and of the live runner."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    start = readme.index("### A strategy in a few lines")
    snippet = re.search(r"```python\n(.*?)```", readme[start:], re.S)[1]
    said = " ".join(readme[start:readme.index("### The examples")].split())
    assert "the reports (the log channels) in `log/` beside the script, and the records in `rec/` of the " \
           "working folder" in said
    live = " ".join(readme[readme.index("A live runner, with a stock and an option unit"):].split())
    assert "records go to `rec/` of the working folder, the log channels (`trade.log`, `gateway.log`, ...) " \
           "to `log/` beside the script" in live
    scripts, work = tmp_path / "scripts", tmp_path / "work"
    scripts.mkdir()
    work.mkdir()
    script = scripts / "buy_and_hold.py"
    script.write_text("import json, corekit\ncorekit.get_db_info().update(json.loads(%r))\n" % json.dumps(stock_db)
                      + snippet, encoding="utf-8")
    done = subprocess.run([str(PYTHON), str(script)], cwd=work, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert (scripts / "log" / "stock_day_net_value.log").is_file()
    assert (work / "rec" / "stock_postion.rec").is_file() and not (scripts / "rec").exists()
    assert not (work / "log" / "stock_day_net_value.log").exists()

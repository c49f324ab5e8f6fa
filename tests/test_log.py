import fcntl
import os
import re
import sys
import textwrap
import threading
import time

import pytest

from conftest import run_python

from common import define, log

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}"
YELLOW, GREEN, MAG, BLUE, RED, RESET = (
    "\x1b[1m\x1b[33m", "\x1b[1m\x1b[32m", "\x1b[1m\x1b[35m", "\x1b[1m\x1b[34m", "\x1b[1m\x1b[31m", "\x1b[0m")


@pytest.fixture
def logs(logs):
    """The shared fresh log settings, restored afterwards with the switches."""
    switches = dict(define.g_log_switch)
    yield logs
    log.close_all()
    log.set_log_mode("w")
    log.set_log_rotating(False)
    log.set_log_time_prifix(False)
    log.class_log.enable = True
    define.g_log_switch.clear()
    define.g_log_switch.update(switches)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# --- channels -------------------------------------------------------------------

@pytest.mark.parametrize("switch, written", [("absent", True), (True, True), ("off", True),
                                             (False, False), (0, False), (None, False)])
def test_switch_table(logs, capsys, switch, written):
    if switch != "absent":
        define.g_log_switch["chan"] = switch
    log.WriteLog("chan", "hello")
    log.WriteData("chan", "data")
    assert (logs / "log" / "chan.log").exists() is written
    assert (logs / "log").exists() is written
    assert (capsys.readouterr().out != "") is written


@pytest.mark.parametrize("content, line", [(12, "12"), (1.5, "1.5"), (b"ab", "b'ab'"), ("", ""),
                                           ("中文 ▶", "中文 ▶")])
def test_content_text_forms(logs, content, line):
    log.WriteLog("chan", content)
    assert read(logs / "log" / "chan.log") == line + "\n"


def test_time_prefix(logs):
    log.WriteLog("chan", "plain")
    log.set_log_time_prifix(True)
    log.WriteLog("chan", "stamped")
    log.WriteData("chan", "data")
    log._HandleLog("chan", "handled")
    log._HandleLog("chan", "unstamped", False)
    lines = read(logs / "log" / "chan.log").splitlines()
    assert lines[0] == "plain"
    assert re.fullmatch(STAMP + "\tstamped", lines[1])
    assert lines[2] == "data"
    assert re.fullmatch(STAMP + "\thandled", lines[3])
    assert lines[4] == "unstamped"


def test_console_echo(logs, capsys):
    log.set_log_time_prifix(True)
    log.WriteLog("chan", "text")
    out = capsys.readouterr().out
    assert re.fullmatch(re.escape("chan: " + YELLOW) + STAMP + "\t" + re.escape(GREEN + "text" + RESET) + "\n",
                        out)
    log.class_log.enable = False
    log.WriteLog("chan", "quiet")
    assert capsys.readouterr().out == ""
    assert read(logs / "log" / "chan.log").endswith("\tquiet\n")


def test_mode_w_empties_and_a_keeps(logs):
    path = logs / "log" / "chan.log"
    log.WriteLog("chan", "one")
    log.WriteLog("chan", "two")
    assert read(path) == "one\ntwo\n"
    log.close_all()
    log.WriteLog("chan", "three")  # reopened in "w"
    assert read(path) == "three\n"
    log.close_all()
    log.set_log_mode("a")
    log.WriteLog("chan", "four")
    assert read(path) == "three\nfour\n"


def test_mode_applies_to_files_opened_later(logs):
    log.WriteLog("first", "x")
    log.set_log_mode("a")
    (logs / "log" / "second.log").write_text("old\n")
    log.WriteLog("first", "y")
    log.WriteLog("second", "new")
    assert read(logs / "log" / "first.log") == "x\ny\n"
    assert read(logs / "log" / "second.log") == "old\nnew\n"


@pytest.mark.parametrize("mode, error", [(5, TypeError), (b"a", TypeError)])
def test_set_log_mode_rejects_non_text(logs, mode, error):
    with pytest.raises(error):
        log.set_log_mode(mode)


@pytest.mark.parametrize("mode", ["zz", "wb"])
def test_bad_mode_raises_at_open(logs, mode):
    log.set_log_mode(mode)
    with pytest.raises(ValueError):
        log.WriteLog("chan", "x")


@pytest.mark.parametrize("content, where", [
    ("2019\tx", "log/2019/chan 2019.log"),
    ("2019-01-02 text", "log/2019/chan 2019.log"),
    ("1989", "log/1989/chan 1989.log"),
    ("2038", "log/2038/chan 2038.log"),
    ("1988\tx", "log/chan.log"),
    ("2039\tx", "log/chan.log"),
    ("abcd", "log/chan.log"),
    ("20\t19", "log/chan.log"),
    ("", "log/chan.log"),
])
def test_rotation(logs, content, where):
    log.set_log_rotating(True)
    log.WriteLog("chan", content)
    assert read(logs / where) == content + "\n"


def test_rotation_off_uses_plain_file(logs):
    log.WriteLog("chan", "2019\tx")
    assert read(logs / "log" / "chan.log") == "2019\tx\n"
    assert not (logs / "log" / "2019").exists()


def test_log_dir_follows_main_script(in_tmp, logs, monkeypatch):
    (in_tmp / "app").mkdir()
    monkeypatch.setattr(sys, "argv", [str(in_tmp / "app" / "run.py")])
    log.WriteLog("chan", "x")
    assert (in_tmp / "app" / "log" / "chan.log").exists()


def test_empty_script_path_uses_parent_of_cwd(logs, monkeypatch):
    sub = logs / "sub"
    sub.mkdir()
    monkeypatch.chdir(sub)
    monkeypatch.setattr(sys, "argv", [""])
    log.WriteLog("chan", "x")
    assert read(logs / "log" / "chan.log") == "x\n"


def test_relative_script_path_follows_cwd(logs, monkeypatch):
    for name in ("a", "b"):
        (logs / name).mkdir()
    monkeypatch.setattr(sys, "argv", ["run.py"])
    monkeypatch.chdir(logs / "a")
    log.WriteLog("chan", "in a")
    monkeypatch.chdir(logs / "b")
    log.WriteLog("chan", "in b")
    assert read(logs / "a" / "log" / "chan.log") == "in a\n"
    assert read(logs / "b" / "log" / "chan.log") == "in b\n"


def test_log_files_table_and_close_all(logs):
    log.WriteLog("chan", "x")
    key = os.path.realpath(logs / "log" / "chan.log")
    obj = log._log_files[key]
    assert isinstance(obj, log.class_log) and obj._file_path == str(logs / "log" / "chan.log")
    log.close_all()
    assert log._log_files == {} and log._logs == {"sys": None, "sql": None}
    assert obj._file.closed


def test_unopenable_channel_raises(logs):
    with pytest.raises(OSError):
        log.WriteLog("no/such/dir", "x")


# --- system, SQL and exception logs ------------------------------------------------

@pytest.fixture
def sys_logs(logs):
    (logs / "log").mkdir()
    return logs


def test_system_log_writers(sys_logs, capsys):
    log.WriteError("err")
    log.WriteWarning("warn")
    log.WriteBlock("abc")
    log.WriteEntry("abc")
    log.WriteDetail("abc")
    log.WriteBlock(7)
    log.WriteSql("select 1")
    lines = read(sys_logs / "log" / "sys.log").splitlines()
    assert re.fullmatch(STAMP + " err", lines[0])
    assert lines[1:] == ["warn", "======= abc ========", "▶ abc", " - abc", "======= 7 ========"]
    assert re.fullmatch(STAMP + " select 1\n", read(sys_logs / "log" / "sql.log"))
    out = capsys.readouterr().out.splitlines()
    assert re.fullmatch(re.escape(YELLOW) + STAMP + " " + re.escape(MAG + "err" + RESET), out[0])
    assert out[1:6] == [YELLOW + MAG + "warn" + RESET, YELLOW + BLUE + "======= abc ========" + RESET,
                        YELLOW + GREEN + "▶ abc" + RESET, YELLOW + YELLOW + " - abc" + RESET,
                        YELLOW + BLUE + "======= 7 ========" + RESET]


def test_disable_and_write_raw(sys_logs, capsys):
    log.WriteRaw("a")
    log.WriteRaw("b")
    assert capsys.readouterr().out == "ab"
    log.Disable()
    log.WriteError("quiet")
    log.WriteRaw("hidden")
    log.WriteSql("sql echoes")
    log.WriteLog("chan", "channel echoes")
    out = capsys.readouterr().out
    assert "quiet" not in out and "hidden" not in out
    assert "sql echoes" in out and "channel echoes" in out
    assert "quiet" in read(sys_logs / "log" / "sys.log")
    log.Disable(False)
    log.WriteEntry("back")
    assert "back" in capsys.readouterr().out


@pytest.mark.parametrize("writer", [log.WriteError, log.WriteEntry, log.WriteWarning, log.WriteSql])
def test_missing_log_dir_is_made_at_first_open(logs, capsys, writer):
    writer("x")
    assert "No such file or directory" not in capsys.readouterr().out
    (name,) = os.listdir(logs / "log")
    assert read(logs / "log" / name).endswith("x\n")


def test_log_dir_is_made_one_level_only(tmp_path):
    with pytest.raises(FileNotFoundError):
        log.class_log(str(tmp_path / "a" / "b" / "x.log"))
    assert not (tmp_path / "a").exists()


def test_non_text_message(sys_logs, capsys):
    log.WriteError(5)
    assert "can only concatenate str" in capsys.readouterr().out
    with pytest.raises(TypeError):
        log.WriteWarning(5)


def test_first_error_empties_sys_log(sys_logs):
    (sys_logs / "log" / "sys.log").write_text("old\n")
    log.WriteError("new")
    assert "old" not in read(sys_logs / "log" / "sys.log")


def test_sys_channel_and_system_log_share_one_file(sys_logs, monkeypatch):
    monkeypatch.setattr(sys, "argv", [str(sys_logs / "main.py")])
    log.WriteLog("sys", "channel line")
    log.WriteEntry("entry line")
    log.WriteLog("sys", "channel again")
    assert log._logs["sys"] is log._log_files[os.path.realpath(sys_logs / "log" / "sys.log")]
    assert read(sys_logs / "log" / "sys.log") == "channel line\n▶ entry line\nchannel again\n"


def test_write_except_exits_with_status_1(tmp_path):
    (tmp_path / "log").mkdir()
    code = textwrap.dedent("""
        from common import log
        def fail():
            raise KeyError("boom")
        try:
            fail()
        except Exception:
            log.WriteExcept("giving up")
        print("not reached")
    """)
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert "not reached" not in r.stdout
    text = read(tmp_path / "log" / "sys.log")
    assert "Traceback (most recent call last):" in text
    assert "KeyError: 'boom'" in text and "in fail" in text
    assert text.endswith("giving up\n")
    assert RED in r.stdout


def test_write_except_without_log_dir_makes_it_and_exits(tmp_path):
    r = run_python("from common import log\nlog.WriteExcept('x')", cwd=tmp_path)
    assert r.returncode == 1
    assert "No such file or directory" not in r.stdout
    assert read(tmp_path / "log" / "sys.log").endswith("x\n")


# --- locking, failures, threads and processes -----------------------------------------

def test_writer_waits_for_a_held_lock(logs):
    log.set_log_mode("a")
    path = logs / "log" / "chan.log"
    log.WriteLog("chan", "first")
    with open(path, "a") as other:
        fcntl.flock(other, fcntl.LOCK_EX)
        t = threading.Thread(target=log.WriteLog, args=("chan", "second"))
        t.start()
        time.sleep(0.15)
        assert read(path) == "first\n"  # still waiting
        assert t.is_alive()
        fcntl.flock(other, fcntl.LOCK_UN)
        t.join(5)
    assert not t.is_alive()
    assert read(path) == "first\nsecond\n"


def test_lock_and_unlock_functions(logs):
    log.WriteLog("chan", "x")
    obj = next(iter(log._log_files.values()))
    log.lock(obj._file, log.LOCK_EX | log.LOCK_NB)
    with open(logs / "log" / "chan.log") as other:
        with pytest.raises(BlockingIOError):
            log.lock(other, log.LOCK_EX | log.LOCK_NB)
        log.unlock(obj._file)
        log.lock(other, log.LOCK_EX | log.LOCK_NB)
        log.unlock(other)


def test_write_error_recorded_in_fallback(logs):
    (logs / "log").mkdir()
    (logs / "log" / "chan.log").write_text("")
    log.set_log_mode("r")  # opens, but refuses writes
    log.WriteLog("chan", "lost line")
    record = read(logs / "log_error.txt")
    assert re.fullmatch(STAMP + "  \\[Errno 9\\] Bad file descriptor,lost line\n", record)


def test_closed_file_is_opened_again_for_appending(logs):
    log.WriteLog("chan", "x")
    obj = next(iter(log._log_files.values()))
    obj.close()
    obj.close()  # closing again does nothing
    assert obj._file.closed
    log.WriteLog("chan", "after close")
    assert read(logs / "log" / "chan.log") == "x\nafter close\n"
    assert not obj._file.closed and not (logs / "log_error.txt").exists()


def test_close_all_racing_with_writers_loses_no_line(logs):
    log.set_log_mode("a")
    log.class_log.enable = False
    threads, per_thread = 8, 1500
    done = threading.Event()

    def worker(n):
        for i in range(per_thread):
            log.WriteLog("raced", f"{n}:{i}")

    ts = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    closes = 0
    while any(t.is_alive() for t in ts):
        log.close_all()
        closes += 1
    for t in ts:
        t.join()
    log.close_all()
    lines = read(logs / "log" / "raced.log").splitlines()
    assert sorted(lines) == sorted(f"{n}:{i}" for n in range(threads) for i in range(per_thread))
    assert closes > 1 and not (logs / "log_error.txt").exists()


def test_a_failed_write_leaves_no_torn_line(tmp_path):
    # The file may grow to 100 bytes: the third line crosses the limit, is
    # written in part, fails, and is cut off again.
    (tmp_path / "log").mkdir()
    code = textwrap.dedent("""
        import resource, sys
        sys.argv = ["main.py"]
        from common import log
        log.class_log.enable = False
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        log.WriteLog("full", "a" * 39)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, hard))
        log.WriteLog("full", "b" * 39)
        log.WriteLog("full", "c" * 39)
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        log.WriteLog("full", "d" * 39)
    """)
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert read(tmp_path / "log" / "full.log") == "a" * 39 + "\n" + "b" * 39 + "\n" + "d" * 39 + "\n"
    assert re.fullmatch(STAMP + "  \\[Errno 27\\] File too large," + "c" * 39 + "\n",
                        read(tmp_path / "log_error.txt"))


def test_a_line_neither_file_takes_is_named_on_the_console(tmp_path):
    # A full disk: neither the channel's file nor log_error.txt can grow; the one line
    # printed names the line lost (what it tells of: an order, a fill).
    (tmp_path / "log").mkdir()
    (tmp_path / "log_error.txt").write_text("x" * 200)
    code = textwrap.dedent("""
        import resource, sys
        sys.argv = ["main.py"]
        from common import log
        log.class_log.enable = False
        log.WriteLog("full", "a" * 39)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, hard))
        log.WriteLog("full", "action[buy] code[SH.600000] number[100] price[10.010] localID[1766000000001]")
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        log.WriteLog("full", "b" * 39)
    """)
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert read(tmp_path / "log" / "full.log") == "a" * 39 + "\n" + "b" * 39 + "\n"
    assert re.fullmatch(r"\[Errno 27\] File too large: 'log_error.txt'; not written to \S*log/full\.log: "
                        r"action\[buy\] code\[SH\.600000\] number\[100\] price\[10\.010\] "
                        r"localID\[1766000000001\]\n", r.stdout), r.stdout


def test_unencodable_text_recorded_in_fallback(logs):
    log.WriteLog("chan", "bad \udcff here")
    log.WriteLog("chan", "good")
    assert read(logs / "log" / "chan.log") == "good\n"
    assert "surrogates not allowed,bad \\udcff here\n" in read(logs / "log_error.txt")


def test_class_log_direct_use(logs, capsys):
    obj = log.class_log(str(logs / "direct.log"))
    assert obj._write_file("line") is True
    obj.write(log.class_log.clr_blue, "pre ", "text")
    obj.write_console("raw")
    obj.enable = False
    obj.write(log.class_log.clr_blue, "", "silent")
    assert read(logs / "direct.log") == "line\npre text\nsilent\n"
    assert capsys.readouterr().out == YELLOW + "pre " + BLUE + "text" + RESET + "\nraw"
    with pytest.raises(TypeError):
        obj.write(log.class_log.clr_blue, "", 3)
    obj.close()


def test_threads_never_mix_lines(logs):
    log.set_log_mode("a")
    log.class_log.enable = False
    threads, per_thread = 8, 300

    def worker(n):
        body = chr(ord("a") + n) * 3000
        for i in range(per_thread):
            log.WriteLog("shared", f"{n}:{i}:{body}")

    ts = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    lines = read(logs / "log" / "shared.log").splitlines()
    assert len(lines) == threads * per_thread
    for line in lines:
        n, i, body = line.split(":")
        assert body == chr(ord("a") + int(n)) * 3000


def test_two_processes_append_whole_lines(tmp_path):
    (tmp_path / "main.py").write_text("")
    code = textwrap.dedent("""
        import sys
        sys.argv = [{main!r}]
        from common import log
        log.set_log_mode("a")
        log.set_log_time_prifix(True)
        log.class_log.enable = False
        tag = sys.argv_tag = "{tag}"
        body = tag * 5000
        for i in range(1500):
            log.WriteLog("shared", f"{{tag}}:{{i}}:{{body}}")
    """)
    import subprocess
    from conftest import PYTHON
    procs = [subprocess.Popen([str(PYTHON), "-c", code.format(main=str(tmp_path / "main.py"), tag=tag)],
                              cwd=tmp_path) for tag in "xy"]
    assert [p.wait(60) for p in procs] == [0, 0]
    lines = read(tmp_path / "log" / "shared.log").splitlines()
    assert len(lines) == 3000
    seen = {"x": 0, "y": 0}
    for line in lines:
        stamp, rest = line.split("\t")
        assert re.fullmatch(STAMP, stamp)
        tag, i, body = rest.split(":")
        assert body == tag * 5000 and int(i) == seen[tag]
        seen[tag] += 1


def test_console_colours_kept_when_stdout_is_a_file(tmp_path):
    code = "import sys\nsys.argv=['main.py']\nfrom common import log\nlog.WriteLog('chan', 'x')"
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "chan: " + YELLOW + GREEN + "x" + RESET + "\n"


def test_released_object_closes_its_file(logs):
    obj = log.class_log(str(logs / "direct.log"))
    fd = obj._file.fileno()
    os.fstat(fd)
    del obj
    with pytest.raises(OSError):
        os.fstat(fd)


@pytest.mark.parametrize("first_use", ["channel", "system log"])
def test_threads_opening_a_file_together_lose_no_line(logs, first_use):
    (logs / "log").mkdir()
    log.class_log.enable = False
    count = 16
    barrier = threading.Barrier(count)

    def worker(n):
        barrier.wait()
        if first_use == "channel":
            log.WriteLog("fresh", f"line {n}")
        else:
            log.WriteWarning(f"line {n}")

    for attempt in range(5):
        log.close_all()
        ts = [threading.Thread(target=worker, args=(n,)) for n in range(count)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        name = "fresh.log" if first_use == "channel" else "sys.log"
        assert sorted(read(logs / "log" / name).splitlines()) == sorted(f"line {n}" for n in range(count))

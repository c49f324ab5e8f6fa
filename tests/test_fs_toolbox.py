import errno
import gc
import os
import re
import shutil
import subprocess
import textwrap
import uuid

import pytest

from conftest import PYTHON, run_python

import fs_toolbox as fst


def put(path, text="", mode=None, mtime=None):
    path = os.fspath(path)
    head = os.path.dirname(path)
    if head:
        os.makedirs(head, exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read(path):
    with open(path) as f:
        return f.read()


def tree(root):
    """Every file under root as relative path -> content."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = read(p)
    return out


# --- copy -------------------------------------------------------------------


def test_file_copy_makes_the_folders_and_keeps_mode_and_times(in_tmp):
    put("a.txt", "data", mode=0o640, mtime=1_500_000_000)
    fst.try_copytree("a.txt", "out/sub/b.txt")
    st = os.stat("out/sub/b.txt")
    assert read("out/sub/b.txt") == "data"
    assert st.st_mode & 0o7777 == 0o640
    assert st.st_mtime == 1_500_000_000


def test_file_copy_without_folder_part_goes_to_the_working_directory(in_tmp):
    put("a.txt", "data")
    fst.copy_tree("a.txt", "b.txt")
    assert sorted(os.listdir(".")) == ["a.txt", "b.txt"]
    assert read("b.txt") == "data"


def test_file_copy_replaces_a_file_and_goes_into_a_folder(in_tmp):
    put("a.txt", "new")
    put("b.txt", "old and longer")
    os.mkdir("d")
    fst.try_copytree("a.txt", "b.txt")
    fst.try_copytree("a.txt", "d")
    assert read("b.txt") == "new"
    assert read("d/a.txt") == "new"


def test_file_copy_follows_links(in_tmp):
    put("target.txt", "t")
    os.symlink("target.txt", "link.txt")
    fst.try_copytree("link.txt", "copy.txt")
    assert not os.path.islink("copy.txt") and read("copy.txt") == "t"


def test_tree_copy_merges_into_the_destination(in_tmp):
    put("src/f1", "from src")
    put("src/sub/f2", "f2")
    put("src/.hidden", "h")
    put("dst/f1", "other")
    put("dst/x", "keep")
    fst.try_copytree("src", "dst")
    assert tree("dst") == {"f1": "from src", "sub/f2": "f2", ".hidden": "h", "x": "keep"}
    assert tree("src") == {"f1": "from src", "sub/f2": "f2", ".hidden": "h"}


def test_empty_folder_copies_to_an_empty_folder(in_tmp):
    os.mkdir("empty")
    fst.try_copytree("empty", "a/b/copy")
    assert os.path.isdir("a/b/copy") and os.listdir("a/b/copy") == []


def test_missing_source_changes_nothing(in_tmp):
    fst.try_copytree("nothing", "dst")
    fst.try_rename("nothing", "dir/dst")
    assert os.listdir(".") == []


def _fifo_in_tree():
    os.mkdir("src")
    os.mkfifo("src/pipe")


def _dangling_link_in_tree():
    os.mkdir("src")
    os.symlink("gone", "src/link")


def _dst_is_a_file():
    os.mkdir("src")
    put("dst", "file")


def _dst_folder_part_is_a_file():
    put("src", "data")
    put("dst", "file")


def _cycle():
    put("src/f", "x")
    os.symlink(".", "src/up")


def _top_fifo():
    os.mkfifo("src")


@pytest.mark.parametrize("setup, dst, kind, err, filename", [
    (_dst_is_a_file, "dst", FileExistsError, errno.EEXIST, "dst"),
    (_dst_folder_part_is_a_file, "dst/x", NotADirectoryError, errno.ENOTDIR, "dst/x"),
    (_dangling_link_in_tree, "dst", FileNotFoundError, errno.ENOENT, "src/link"),
    (_cycle, "dst", OSError, errno.ELOOP, "src/up"),
    (_top_fifo, "dst", NotADirectoryError, errno.ENOTDIR, "src"),
])
def test_copy_failures_carry_errno_and_file_name(in_tmp, setup, dst, kind, err, filename):
    setup()
    with pytest.raises(kind) as info:
        fst.try_copytree("src", dst)
    assert type(info.value) is kind
    assert info.value.errno == err
    assert info.value.filename == filename


def test_named_pipe_is_refused_without_blocking(in_tmp):
    _fifo_in_tree()
    with pytest.raises(shutil.SpecialFileError, match="`src/pipe` is a named pipe"):
        fst.try_copytree("src", "dst")


def test_copy_onto_itself_is_refused_and_keeps_the_data(in_tmp):
    put("d/f", "precious")
    with pytest.raises(shutil.SameFileError, match="'d/f' and 'd/f' are the same file"):
        fst.try_copytree("d", "d")
    assert read("d/f") == "precious"


@pytest.mark.parametrize("dst", ["self/a/inner", "self/inner", "self/sub", "self/sub/", "self/sub/inner",
                                 "self/sub/x/../y", "link/inner", "../{here}/self/a"])
def test_copy_of_a_folder_below_itself_is_refused_before_copying(in_tmp, dst):
    put("self/f", "data")
    os.mkdir("self/sub")
    os.symlink("self/sub", "link")
    with pytest.raises(shutil.Error, match="Cannot copy a directory 'self' into itself"):
        fst.copy_tree("self", dst.format(here=in_tmp.name))
    assert sorted(os.listdir("self")) == ["f", "sub"] and os.listdir("self/sub") == []


def test_copy_beside_itself_is_allowed(in_tmp):
    put("self/f", "data")
    fst.copy_tree("self", "selfish/a")
    fst.copy_tree("self/", "self2")
    assert tree("selfish") == {"a/f": "data"} and tree("self2") == {"f": "data"}


def test_write_failure_names_both_files(in_tmp):
    put("f", "x" * 10)
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(OSError) as info:
        fst.try_copytree("f", "/dev/full")
    assert info.value.errno == errno.ENOSPC
    assert (info.value.filename, info.value.filename2) == ("f", "/dev/full")


def test_bytes_paths_give_bytes_file_names(in_tmp):
    put("src", "data")
    put("dst", "file")
    with pytest.raises(NotADirectoryError) as info:
        fst.try_copytree(b"src", b"dst/x")
    assert info.value.filename == b"dst/x"


@pytest.mark.parametrize("func", [fst.try_copytree, fst.copy_tree, fst.try_rename])
def test_paths_that_are_no_text_are_refused(in_tmp, func):
    with pytest.raises(TypeError):
        func(None, "dst")
    with pytest.raises(ValueError):
        func("a\0b", "dst")


# --- rename -----------------------------------------------------------------


def test_rename_makes_the_folders_and_moves(in_tmp):
    put("a.txt", "data")
    fst.try_rename("a.txt", "new/dir/b.txt")
    assert not os.path.exists("a.txt")
    assert read("new/dir/b.txt") == "data"


def test_rename_without_folder_part_makes_no_folder(in_tmp):
    put("a.txt", "data")
    fst.try_rename("a.txt", "b.txt")
    assert os.listdir(".") == ["b.txt"]


@pytest.fixture
def shm_path():
    path = f"/dev/shm/qt_test_fs_{os.getpid()}_{uuid.uuid4().hex[:8]}"
    yield path
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def test_rename_across_file_systems_copies_and_keeps_the_source(in_tmp, shm_path):
    if os.stat(".").st_dev == os.stat("/dev/shm").st_dev:
        pytest.skip("temporary directory and /dev/shm share a file system")
    put("src/f", "1")
    put("src/sub/g", "2")
    with pytest.raises(OSError) as info:
        os.rename("src", shm_path)
    assert info.value.errno == errno.EXDEV
    fst.try_rename("src", shm_path)
    assert tree(shm_path) == {"f": "1", "sub/g": "2"}
    assert tree("src") == {"f": "1", "sub/g": "2"}


def test_rename_onto_a_full_folder_merges_a_copy(in_tmp):
    put("src/f", "new")
    put("dst/f", "old")
    put("dst/x", "keep")
    with pytest.raises(OSError) as info:
        os.rename("src", "dst")
    assert info.value.errno == errno.ENOTEMPTY
    fst.try_rename("src", "dst")
    assert tree("dst") == {"f": "new", "x": "keep"}
    assert tree("src") == {"f": "new"}


def test_rename_refused_as_not_a_folder_falls_back_to_the_copy(in_tmp):
    put("a.txt", "data")
    with pytest.raises(NotADirectoryError):
        os.rename("a.txt", "out/")
    fst.try_rename("a.txt", "out/")
    assert read("out/a.txt") == "data"
    assert read("a.txt") == "data"


def test_error_of_the_fallback_copy_reaches_the_caller(in_tmp):
    put("src/f", "x")
    put("dst", "a file")
    # rename: ENOTDIR; the copy then cannot make the folder dst.
    with pytest.raises(FileExistsError) as info:
        fst.try_rename("src", "dst")
    assert info.value.filename == "dst"
    assert read("dst") == "a file"


def test_rename_falls_back_through_the_module_copy_tree(in_tmp, monkeypatch):
    calls = []
    monkeypatch.setattr(fst, "copy_tree", lambda s, d: calls.append((s, d)))
    put("f", "x")
    os.mkdir("d")
    put("d/inner", "y")
    fst.try_rename("f", "d")  # EISDIR
    assert calls == [("f", "d")]


# --- text dump --------------------------------------------------------------


@pytest.mark.parametrize("value, lines", [
    ({"a": 1, "b": [1, 2, [3]], "c": {"d": "x"}},
     ["{", "  'a':1,", "  'b':[1,2,", "    [3]", "  ],", "  'c':{", "    'd':'x'", "  }", "}"]),
    ([1, [2, 3], {"a": 1}], ["[1,", "  [2,3],{", "    'a':1", "  }]"]),
    ((1, "x", (2, 3)), ["(1,'x',", "  (2,3))"]),
    ([], ["[]"]),
    ({}, ["{", "}"]),
    ([[]], ["[", "  []]"]),
    ({"k": {}}, ["{", "  'k':{", "  }", "}"]),
    ({"k": ()}, ["{", "  'k':()", "}"]),
    ({1: 1, "1": "1"}, ["{", "  1:1,", "  '1':'1'", "}"]),
    ([None, True, 2.5, "it's"], ["[None,True,2.5,'it's']"]),
    (12, ["12"]),
    ("text", ["text"]),
])
def test_print_r_lines(capsys, value, lines):
    fst.print_r(value)
    assert capsys.readouterr().out == "\n".join(lines) + "\n"


def test_print_r_writes_through_sys_stdout(monkeypatch):
    import io
    buf = io.StringIO()
    monkeypatch.setattr("sys.stdout", buf)
    fst.print_r([1])
    assert buf.getvalue() == "[1]\n"


class MyList(list):
    def __str__(self):
        return "MyList"


@pytest.mark.parametrize("obj, level, s, expected", [
    ("abc", 1, [], "  'abc'"),
    ("abc", 0, [], "'abc'"),
    ("abc", -3, [], "'abc'"),
    ([1], 1, ["x"], "x1"),
    ({"a": 1}, 0, [], "\n'a':1"),
    (MyList([1]), 1, [], "  MyList"),  # a derived kind is an other value
])
def test_print_s(obj, level, s, expected):
    assert fst.print_s(obj, level, s) == expected


@pytest.mark.parametrize("obj", [5, None, True])
def test_print_s_refuses_values_without_length(obj):
    with pytest.raises(TypeError):
        fst.print_s(obj, 0, [])


def test_self_referencing_containers_raise_recursion_error():
    loop_list = [1]
    loop_list.append(loop_list)
    loop_dict = {}
    loop_dict["me"] = [loop_dict]
    for value in (loop_list, loop_dict):
        with pytest.raises(RecursionError):
            fst.print_s(value, 0, [])
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        fst.print_s(deep, 0, [])
    # A container met twice side by side is no cycle.
    shared = [1]
    assert fst.print_s([shared, shared], 0, []) == "\n[1],\n[1]"


# --- scanners ---------------------------------------------------------------


@pytest.mark.parametrize("call, expected", [
    (lambda: fst.glt("ab \n", 4), "b"),
    (lambda: fst.glt("ab \n", 0), "\n"),
    (lambda: fst.glt("   ", 3), " "),
    (lambda: fst.glt("ab", -1), "a"),
    (lambda: fst.glt("a\r\t b", 4), "a"),
    (lambda: fst.gft("a  b", 0, 3), "b"),
    (lambda: fst.gft("a   ", 0, 3), " "),
    (lambda: fst.gft("a \n\tb", 0, 10), "b"),
    (lambda: fst.fa('x\\"', 2, '"'), False),
    (lambda: fst.fa('x\\\\"', 3, '"'), True),
    (lambda: fst.fa('\\"', 1, '"'), True),
    (lambda: fst.fa('"', 0, '"'), True),
    (lambda: fst.fa('\\\\\\"', 3, '"'), True),  # backslashes reaching the start
    (lambda: fst.fa('x"', 1, "'"), False),
    (lambda: fst.get_en("a.tar.gz"), ".gz"),
    (lambda: fst.get_en("a."), "."),
    (lambda: fst.get_en(".profile"), ".profile"),
    (lambda: fst.get_en("README"), ""),
    (lambda: fst.get_en("dir.d/file"), ".d/file"),
])
def test_scanners(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call", [
    lambda: fst.glt("", 0),
    lambda: fst.glt("ab", -3),
    lambda: fst.gft("a  ", 0, 5),
    lambda: fst.fa("ab", 2, "b"),
])
def test_scanners_outside_the_text_raise_index_error(call):
    with pytest.raises(IndexError):
        call()


# --- buffered log -----------------------------------------------------------

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


def records(path):
    """The texts of the records of a log file, checking their layout."""
    with open(path, encoding="utf-8", newline="") as f:
        data = f.read()
    if not data:
        return []
    parts = re.split(r"\n(" + STAMP + r")\n\t", data)
    assert parts[0] == "", data[:80]
    return parts[2::2]


def test_log_empties_its_file_and_makes_its_folder(in_tmp):
    put("run.log", "old")
    fst.Log("run.log")
    assert read("run.log") == ""
    assert os.listdir(".") == ["run.log"]
    log = fst.Log("logs/deep/run.log")
    assert os.path.isfile("logs/deep/run.log")
    assert (log.f, log.n, log.g, log.c, log.l) == ("logs/deep/run.log", 0, 1, [], 17)
    assert sorted(log.p_map) == ["no", "yes"]


def test_log_batches_of_a_hundred(in_tmp):
    log = fst.Log("run.log")
    for i in range(1, 100):
        log.write(f"r{i}", "no")
    assert read("run.log") == ""
    log.write("r100", "no")
    assert records("run.log") == [f"r{i}" for i in range(1, 101)]
    assert log.c == [] and log.n == 100


def test_record_layout_and_stamp(in_tmp):
    import time
    log = fst.Log("run.log")
    before = time.localtime()
    log.write("two\nlines", "no")
    log.finish()
    data = read("run.log")
    m = re.fullmatch(r"\n(" + STAMP + r")\n\ttwo\nlines", data)
    assert m, data
    stamp = time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    assert abs(time.mktime(stamp) - time.mktime(before)) <= 2


@pytest.mark.parametrize("writes, files", [
    (10000, {"run.log": (1, 9900), "run.log.2.txt": (9901, 10000)}),
    (15000, {"run.log": (1, 9900), "run.log.2.txt": (9901, 14900),
             "run.log.3.txt": (14901, 15000)}),
])
def test_log_rotation_by_record_count(in_tmp, writes, files):
    log = fst.Log("run.log")
    for i in range(1, writes + 1):
        log.write(str(i), "no")
    assert sorted(os.listdir(".")) == sorted(files)
    for name, (first, last) in files.items():
        assert records(name) == [str(i) for i in range(first, last + 1)], name


def test_numbered_files_are_appended_to(in_tmp):
    put("run.log.2.txt", "kept")

    class Small(fst.Log):
        ch_num = 2
        change = 4

    log = Small("run.log")
    for i in range(8):
        log.write(str(i), "no")
    assert read("run.log.2.txt").startswith("kept\n")
    assert records("run.log") == ["0", "1", "2", "3", "4", "5"]
    assert read("run.log.2.txt")[4:].count("\t") == 2


def test_write_echo(in_tmp, capsys):
    log = fst.Log("run.log")
    log.write("shown")
    log.write("also", "yes")
    log.write("hidden", "no")
    log.p_map["yes"]("direct")
    log.p_map["no"]("quiet")
    assert capsys.readouterr().out == "shown\nalso\ndirect\n"
    assert log.n == 3


@pytest.mark.parametrize("args, error", [
    ((5,), TypeError),
    (("x", "maybe"), KeyError),
])
def test_refused_writes_buffer_nothing(in_tmp, capsys, args, error):
    log = fst.Log("run.log")
    with pytest.raises(error):
        log.write(*args)
    assert (log.n, log.c) == (0, [])
    assert capsys.readouterr().out == ""


def test_finish_and_going_on(in_tmp):
    log = fst.Log("run.log")
    for i in range(150):
        log.write(str(i), "no")
    log.finish()
    assert len(records("run.log")) == 150
    log.finish()
    assert len(records("run.log")) == 150
    for i in range(150, 199):
        log.write(str(i), "no")
    assert len(records("run.log")) == 150
    log.write("199", "no")
    assert records("run.log") == [str(i) for i in range(200)]


def test_failed_flush_keeps_the_buffer(in_tmp):
    log = fst.Log("run.log")
    os.remove("run.log")
    os.mkdir("run.log")
    for i in range(99):
        log.write(str(i), "no")
    with pytest.raises(IsADirectoryError) as info:
        log.write("99", "no")
    assert info.value.filename == "run.log"
    assert log.n == 100 and len(log.c) == 100
    os.rmdir("run.log")
    log.finish()
    assert records("run.log") == [str(i) for i in range(100)]


def test_log_constructor_errors(in_tmp):
    put("file", "x")
    with pytest.raises(FileExistsError) as info:
        fst.Log("file/run.log")
    assert info.value.filename == "file"
    with pytest.raises(NotADirectoryError) as info:
        fst.Log("file/sub/run.log")
    assert info.value.filename == "file/sub"
    with pytest.raises(TypeError):
        fst.Log(None)


def test_log_text_with_lone_surrogate_does_not_block_the_log(in_tmp):
    log = fst.Log("run.log")
    log.write("bad \udcff", "no")
    log.write("good", "no")
    log.finish()
    assert records("run.log") == ["bad \\udcff", "good"]


def test_discarded_log_writes_its_buffer(in_tmp):
    log = fst.Log("run.log")
    log.write("last", "no")
    del log
    assert records("run.log") == ["last"]
    cyclic = fst.Log("cyclic.log")
    cyclic.me = cyclic
    cyclic.write("in a cycle", "no")
    del cyclic
    gc.collect()
    assert records("cyclic.log") == ["in a cycle"]


def test_buffer_goes_out_at_interpreter_exit(tmp_path):
    code = textwrap.dedent("""
        import fs_toolbox
        log = fs_toolbox.Log("run.log")
        for i in range(5):
            log.write(str(i), "no")
        gone = fs_toolbox.Log("gone/run.log")
        gone.write("lost", "no")
        import shutil
        shutil.rmtree("gone")
        open("gone", "w").close()   # its flush fails: dropped quietly
    """)
    r = run_python(code, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert records(tmp_path / "run.log") == ["0", "1", "2", "3", "4"]


def _error_break(tmp_path, stdin, call):
    return subprocess.run([str(PYTHON), "-c", "import fs_toolbox\n" + call],
                          cwd=tmp_path, input=stdin, capture_output=True, text=True,
                          timeout=60)


def test_error_break_records_waits_and_exits_with_status_1(tmp_path):
    put(tmp_path / "error.txt", "old")
    r = _error_break(tmp_path, "\n", "fs_toolbox.error_break('x')\nprint('not reached')")
    assert r.returncode == 1, r.stderr
    assert r.stdout == "x\n按任意键停止程序运行！:"
    assert records(tmp_path / "error.txt") == ["x"]


def test_error_break_without_message_and_at_end_of_input(tmp_path):
    r = _error_break(tmp_path, "", textwrap.dedent("""
        try:
            fs_toolbox.error_break()
        except EOFError:
            print("|eof")
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "\n按任意键停止程序运行！:|eof\n"
    assert records(tmp_path / "error.txt") == [""]

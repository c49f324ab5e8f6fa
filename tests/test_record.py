import os
import signal
import subprocess
import textwrap
import time

import pytest

from conftest import PYTHON

from frame.Record import Record


class Book(Record):
    """A record file holding the items it is given; loaded lines are kept as read."""

    def __init__(self, file_path, items=()):
        super().__init__(file_path)
        self.items = list(items)
        self.loaded = []

    def on_load_rec_line(self, arrays):
        self.loaded.append(arrays)

    def on_write_rec_line(self):
        return self.items


@pytest.fixture
def path(in_tmp):
    (in_tmp / "rec").mkdir()
    return os.path.join("rec", "book.rec")


def test_record_is_abstract(in_tmp):
    with pytest.raises(TypeError, match="on_load_rec_line, on_write_rec_line"):
        Record("rec/x.rec")

    class OnlyLoad(Record):
        def on_load_rec_line(self, arrays):
            pass

    with pytest.raises(TypeError, match="on_write_rec_line"):
        OnlyLoad("rec/x.rec")


def test_constructor_keeps_path_and_touches_nothing(in_tmp):
    book = Book("nowhere/deep/book.rec")
    assert book.file_path == "nowhere/deep/book.rec"
    assert list(in_tmp.iterdir()) == []


def test_missing_file_loads_nothing(in_tmp):
    book = Book("rec/none.rec")
    book.startup()
    assert book.loaded == []


@pytest.mark.parametrize("raw, lines", [
    (b"", []),
    (b"\n\n  \t \n", []),
    (b"a\tb\n \t\nc\td\n", [["a", "b"], ["c", "d"]]),
    (b"a\tb\r\nc\td\r\n", [["a", "b"], ["c", "d"]]),
    (b"a\tb\rc\td", [["a", "b"], ["c", "d"]]),
    (b"a\t\tb\t\n", [["a", "b"]]),
    (b"a b\tc\n", [["a", "b", "c"]]),
    ("名\u3000称\tx\u00a0y\u2028z\n".encode(), [["名", "称", "x", "y", "z"]]),
    (b"  lead\ttrail  \n", [["lead", "trail"]]),
    ("\ufeffbom\n".encode(), [["\ufeffbom"]]),
])
def test_lines_split_at_white_space(path, raw, lines):
    with open(path, "wb") as f:
        f.write(raw)
    book = Book(path)
    book.startup()
    assert book.loaded == lines


def test_round_trip_and_format(path):
    items = [("SH.600000", 20200102, "%.3f" % 10.5, "浦发银行"), ["x"], (1, 2.5, True)]
    Book(path, items).save_record()
    with open(path, "rb") as f:
        raw = f.read()
    assert raw == "SH.600000\t20200102\t10.500\t浦发银行\nx\n1\t2.5\tTrue\n".encode()
    book = Book(path)
    book.load_record()
    assert book.loaded == [[str(v) for v in item] for item in items]


def test_empty_save_leaves_empty_file_and_rec(in_tmp):
    other = in_tmp / "elsewhere"
    other.mkdir()
    target = other / "book.rec"
    target.write_text("old\n")
    Book(str(target)).save_record()
    assert target.read_bytes() == b""
    assert (in_tmp / "rec").is_dir()  # rec made in the working directory all the same


def test_save_leaves_no_temporary_files(path, in_tmp):
    for n in range(3):
        Book(path, [[n]]).save_record()
    assert os.listdir(in_tmp / "rec") == ["book.rec"]


def test_save_into_missing_directory_fails_before_the_hook(in_tmp):
    calls = []

    class Counting(Book):
        def on_write_rec_line(self):
            calls.append(1)
            return []

    with pytest.raises(FileNotFoundError) as err:
        Counting("missing/book.rec").save_record()
    assert err.value.filename == "missing/book.rec"
    assert calls == []


def test_rec_that_is_a_file_fails(in_tmp):
    (in_tmp / "rec").write_text("")
    with pytest.raises(FileExistsError):
        Book("book.rec").save_record()


class BadField:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("items, error", [
    ([("ok",), (BadField(),)], RuntimeError),
    ([("ok",), ("\udc80",)], UnicodeEncodeError),
    ([("ok",), 5], TypeError),
])
def test_failed_save_keeps_the_old_file(path, in_tmp, items, error):
    Book(path, [("old", 1)]).save_record()
    with pytest.raises(error):
        Book(path, items).save_record()
    assert open(path, encoding="utf-8").read() == "old\t1\n"
    assert os.listdir(in_tmp / "rec") == ["book.rec"]


def test_hook_error_ends_the_load(path):
    with open(path, "w") as f:
        f.write("a\nstop\nb\n")

    class Failing(Book):
        def on_load_rec_line(self, arrays):
            if arrays == ["stop"]:
                raise ValueError("bad line")
            super().on_load_rec_line(arrays)

    book = Failing(path)
    with pytest.raises(ValueError, match="bad line"):
        book.startup()
    assert book.loaded == [["a"]]


class Refusing(Book):
    """Refuses the line ["bad"] with the error it is given."""

    def __init__(self, file_path, error):
        super().__init__(file_path)
        self.error = error

    def on_load_rec_line(self, arrays):
        if arrays == ["bad"]:
            raise self.error
        super().on_load_rec_line(arrays)


@pytest.mark.parametrize("make, message", [
    (lambda: ValueError("invalid literal for int() with base 10: '1.5'"),
     ":{}: invalid literal for int() with base 10: '1.5'"),
    (lambda: IndexError("list index out of range"), ":{}: list index out of range"),
    (LookupError, ":{}"),
])
@pytest.mark.parametrize("text, number", [
    ("a\nbad\n", 2), ("a\r\n\r\n  \r\nbad\r\nc\r\n", 4), ("a\r\rbad", 3), ("bad\n", 1),
])
def test_an_error_of_a_line_names_the_file_and_the_line(path, make, message, text, number):
    with open(path, "w", newline="") as f:
        f.write(text)
    error = make()
    book = Refusing(path, error)
    with pytest.raises(type(error)) as raised:
        book.load_record()
    assert raised.value is error and str(error) == path + message.format(number)
    assert book.loaded == ([["a"]] if number > 1 else [])


def test_an_error_of_other_arguments_gets_a_note(path):
    with open(path, "w") as f:
        f.write("a\nbad\n")
    with pytest.raises(OSError) as raised:
        Refusing(path, OSError(5, "Input/output error")).load_record()
    assert raised.value.__notes__ == [path + ":2"] and raised.value.errno == 5
    with pytest.raises(KeyboardInterrupt) as raised:
        Refusing(path, KeyboardInterrupt("stop")).load_record()
    assert raised.value.args == ("stop",)


def test_invalid_utf8_names_the_line(path):
    with open(path, "wb") as f:
        f.write(b"ok\r\n\nok \xe2\x82\n")
    with pytest.raises(UnicodeDecodeError) as raised:
        Book(path).load_record()
    assert raised.value.reason == path + ":3: invalid continuation byte"


def test_invalid_utf8_raises_decode_error(path):
    with open(path, "wb") as f:
        f.write(b"ok\n\xff\xfe\n")
    book = Book(path)
    with pytest.raises(UnicodeDecodeError):
        book.load_record()
    assert book.loaded == []


@pytest.mark.parametrize("raw", [b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\xe2\x82"])
def test_strict_utf8(path, raw):
    with open(path, "wb") as f:
        f.write(raw)
    with pytest.raises(UnicodeDecodeError):
        Book(path).load_record()


def test_directory_at_path_raises(in_tmp):
    (in_tmp / "rec").mkdir()
    (in_tmp / "rec" / "dir.rec").mkdir()
    with pytest.raises(IsADirectoryError):
        Book("rec/dir.rec").load_record()


def test_hook_may_save_while_loading(path):
    """A book that saves itself for every line it takes back (as the position book does)."""
    with open(path, "w") as f:
        f.write("a\t1\nb\t2\nc\t3\n")

    class SavingBook(Book):
        def on_load_rec_line(self, arrays):
            self.items.append(arrays)
            self.save_record()
            super().on_load_rec_line(arrays)

    book = SavingBook(path)
    book.startup()
    assert book.loaded == [["a", "1"], ["b", "2"], ["c", "3"]]
    assert open(path).read() == "a\t1\nb\t2\nc\t3\n"


def test_subclass_may_extend_startup(path):
    with open(path, "w") as f:
        f.write("x\n")

    class Started(Book):
        def startup(self):
            super().startup()
            self.started = True

    book = Started(path)
    book.startup()
    assert book.loaded == [["x"]] and book.started


CHILD = textwrap.dedent("""
    import sys
    from frame.Record import Record

    class Book(Record):
        def __init__(self, path, items):
            super().__init__(path)
            self.items = items
        def on_load_rec_line(self, arrays):
            pass
        def on_write_rec_line(self):
            return self.items

    a = [("a", n, "x" * 40) for n in range(40000)]
    b = [("b", n, "y" * 50) for n in range(50000)]
    Book("rec/book.rec", a).save_record()
    print("ready", flush=True)
    while True:
        Book("rec/book.rec", b).save_record()
        Book("rec/book.rec", a).save_record()
""")


def test_killed_save_leaves_old_or_new_file(in_tmp):
    (in_tmp / "rec").mkdir()
    a = "".join(f"a\t{n}\t{'x' * 40}\n" for n in range(40000))
    b = "".join(f"b\t{n}\t{'y' * 50}\n" for n in range(50000))
    for delay in (0.0, 0.013, 0.031, 0.057, 0.083, 0.11, 0.17, 0.23):
        child = subprocess.Popen([str(PYTHON), "-c", CHILD], cwd=in_tmp, stdout=subprocess.PIPE,
                                 text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
        finally:
            child.wait(timeout=30)
            child.stdout.close()
        assert child.returncode == -signal.SIGKILL
        content = (in_tmp / "rec" / "book.rec").read_text()
        assert content in (a, b)
        # A killed save may leave its temporary file, never a ".rec" one.
        assert [n for n in os.listdir(in_tmp / "rec") if n.endswith(".rec")] == ["book.rec"]


HELD = textwrap.dedent("""
    import sys
    from frame.Record import Record

    class Held(Record):
        def on_load_rec_line(self, arrays):
            pass

        def on_write_rec_line(self):
            print("saving", flush=True)  # its temporary file is open now
            sys.stdin.read()  # until killed
            return []

    Held("rec/book.rec").save_record()
""")


def killed_mid_save(cwd):
    """The pid of a child killed by SIGKILL while it saves rec/book.rec."""
    child = subprocess.Popen([str(PYTHON), "-c", HELD], cwd=cwd, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "saving\n"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(timeout=30)
        child.stdin.close()
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL
    return child.pid


def running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_save_removes_the_temporary_files_of_killed_saves(path, in_tmp):
    rec = in_tmp / "rec"
    dead = [killed_mid_save(in_tmp) for _ in range(3)]
    # each child's save took the files of the ones killed before it
    assert os.listdir(rec) == [".book.rec.%d.0.tmp" % dead[-1]]
    left = {".book.rec.%d.0.tmp" % dead[-1], ".book.rec.%d.7.tmp" % dead[0], ".book.rec.%d.12.tmp" % dead[1]}
    live = subprocess.Popen([str(PYTHON), "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    d = dead[0]
    kept = {
        ".book.rec.%d.0.tmp" % live.pid, ".book.rec.%d.3.tmp" % os.getpid(),  # running
        ".other.rec.%d.0.tmp" % d, ".book.rec.5.%d.0.tmp" % d, "book.rec.%d.0.tmp" % d,  # other names
        ".book.rec.%d.x.tmp" % d, ".book.rec.%d.0.tmp.bak" % d, ".book.rec.0%d.0.tmp" % d,
        ".book.rec.%d.00.tmp" % d, ".book.rec.%d.tmp" % d, ".book.rec.%d.0.1.tmp" % d,
        ".book.rec.-%d.0.tmp" % d, ".book.rec.0.0.tmp", ".book.rec.%d.0.tmp" % 2 ** 40,
    }
    try:
        for name in kept | left:
            (rec / name).write_text("not ours")
        Book(path, [("a", 1)]).save_record()
        reused = {n for n in left if running(int(n.split(".")[3]))}  # a pid taken again since
        assert set(os.listdir(rec)) - reused == kept | {"book.rec"}
        assert all((rec / name).read_text() == "not ours" for name in kept)
    finally:
        live.kill()
        live.wait()
    # the next process takes the file of the one gone since, at its first save
    done = subprocess.run([str(PYTHON), "-c", textwrap.dedent("""
        from frame.Record import Record
        class Book(Record):
            on_load_rec_line = lambda self, arrays: None
            on_write_rec_line = lambda self: [("b", 2)]
        Book("rec/book.rec").save_record()
    """)], cwd=in_tmp, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert set(os.listdir(rec)) == kept - {".book.rec.%d.0.tmp" % live.pid} | {"book.rec"}
    assert (rec / "book.rec").read_text() == "b\t2\n"


def test_a_deferred_save_removes_them_too(in_tmp):
    (in_tmp / "rec").mkdir()
    pid = killed_mid_save(in_tmp)  # leaves the file of another record
    (in_tmp / "rec" / (".stock_postion.rec.%d.0.tmp" % pid)).write_text("left")
    from common.define import DIR, MARKET
    from frame import Config, Position
    book = Position.create_position_manager(MARKET.stock, None, Config.stock)
    book.defer_saves = True
    book.add_position(20190102, "SZ.000001", 1.0, 100, dir=DIR.buy, name="x")
    book.wait_saves()
    assert sorted(os.listdir(in_tmp / "rec")) == [".book.rec.%d.0.tmp" % pid, "stock_postion.rec"] or running(pid)


# A last line without its line end: loaded (the default), skipped (an append-only
# file), or an error naming it.
@pytest.mark.parametrize("torn, loaded", [
    ("load", [["a", "b"], ["c", "d"]]),
    ("skip", [["a", "b"]]),
    ("raise", r"^rec/book\.rec:2: the last line has no line end \(the file was cut short\)$"),
    ("keep", r"^torn_last_line must be 'load', 'skip' or 'raise', not 'keep'$"),
])
def test_a_last_line_without_its_end(path, torn, loaded):
    with open(path, "wb") as f:
        f.write("a\tb\nc\td".encode())
    book = Book(path)
    book.torn_last_line = torn
    if isinstance(loaded, str):
        with pytest.raises(ValueError, match=loaded):
            book.startup()
        assert book.loaded == []
    else:
        book.startup()
        assert book.loaded == loaded

"""Configuration files executed into cached module objects."""
import traceback
import types

import pytest

import common.settings_loader as loader


@pytest.fixture(autouse=True)
def clean_cache():
    saved = dict(loader.modules)
    loader.modules.clear()
    yield
    loader.modules.clear()
    loader.modules.update(saved)


def write(path, text, encoding="utf-8"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding=encoding)
    return str(path)


def test_load_executes_once_and_caches_by_base_name(tmp_path):
    a = write(tmp_path / "a" / "x.conf", "VALUE = 1\nNAME = '名字'\n")
    b = write(tmp_path / "b" / "x.conf", "VALUE = 2\n")
    m = loader.load(a)
    assert isinstance(m, types.ModuleType) and m.__name__ == "x.conf"
    assert (m.VALUE, m.NAME, m.__file__) == (1, "名字", a)
    assert m.__module_class__ is loader.Module
    # Same base name elsewhere: read (must exist) but not executed.
    assert loader.load(b) is m and m.VALUE == 1
    # A changed file is not seen by load.
    write(tmp_path / "a" / "x.conf", "VALUE = 3\n")
    assert loader.load(a).VALUE == 1
    assert loader.modules == {"x.conf": m}
    import sys
    assert "x.conf" not in sys.modules


def test_missing_file_raises_import_error_even_when_cached(tmp_path):
    a = write(tmp_path / "x.conf", "V = 1\n")
    loader.load(a)
    missing = str(tmp_path / "other" / "x.conf")
    with pytest.raises(ImportError) as err:
        loader.load(missing)
    assert str(err.value) == "No module named  %s" % missing
    assert list(loader.modules) == ["x.conf"]


def test_env_names_are_visible_and_kept(tmp_path):
    p = write(tmp_path / "e.conf", "B = A + 1\n")
    m = loader.load(p, {"A": 41, "C": "kept"})
    assert (m.A, m.B, m.C) == (41, 42, "kept")
    p2 = write(tmp_path / "f.conf", "A = 'rebound'\n")
    assert loader.load(fullpath=p2, env={"A": 1}).A == "rebound"


def test_errors_propagate_and_cache_nothing(tmp_path):
    p = write(tmp_path / "bad.conf", "X = (\n")
    with pytest.raises(SyntaxError):
        loader.load(p)
    assert loader.modules == {}
    write(tmp_path / "bad.conf", "raise ValueError('boom')\n")
    with pytest.raises(ValueError, match="bad.conf: line 1: ValueError raised$"):
        loader.load(p)
    write(tmp_path / "bad.conf", "X = 1\n")
    assert loader.load(p).X == 1  # read and run again
    p3 = tmp_path / "latin.conf"
    p3.write_bytes(b"X = '\xe9'\n")
    with pytest.raises(UnicodeDecodeError, match="latin.conf: line 1, key X: invalid continuation byte$"):
        loader.load(str(p3))
    assert "latin.conf" not in loader.modules


def test_reload_builds_new_object_and_keeps_removed_keys(tmp_path):
    p = write(tmp_path / "r.conf", "A = 1\nB = 2\n")
    old = loader.load(p)
    write(tmp_path / "r.conf", "A = 10\n")
    new = loader.reload(old)
    assert new is not old
    assert (old.A, old.B) == (1, 2)
    assert (new.A, new.B) == (10, 2)  # B no longer bound by the file
    assert loader.load(p) is new
    # A failing reload keeps the old entry.
    write(tmp_path / "r.conf", "A = (\n")
    with pytest.raises(SyntaxError):
        loader.reload(new)
    assert loader.modules["r.conf"] is new


def test_unload_and_custom_module_class(tmp_path):
    p = write(tmp_path / "u.conf", "A = 1\n")
    m = loader.load(p)
    loader.unload(m)
    assert "u.conf" not in loader.modules
    with pytest.raises(KeyError):
        loader.unload(m)

    class Conf(types.ModuleType):
        pass
    c = loader.load(p, module=Conf)
    assert type(c) is Conf and c.__module_class__ is Conf
    assert type(loader.reload(c)) is Conf


def test_single_argument_functions_are_positional_only(tmp_path):
    m = loader.load(write(tmp_path / "p.conf", "A = 1\n"))
    with pytest.raises(TypeError):
        loader.unload(m=m)
    with pytest.raises(TypeError):
        loader.reload(m=m)


def test_rebound_cache_attribute_is_used(tmp_path):
    p = write(tmp_path / "z.conf", "A = 1\n")
    saved = loader.modules
    try:
        loader.modules = {}
        m = loader.load(p)
        assert loader.modules == {"z.conf": m} and "z.conf" not in saved
    finally:
        loader.modules = saved


def test_namespace_gets_builtins_and_needs_a_dict(tmp_path):
    p = write(tmp_path / "n.conf", "A = len('ab')\n")
    m = loader.load(p)
    assert m.A == 2 and "__builtins__" in vars(m)
    # The old namespace is copied, its __builtins__ included.
    assert "__builtins__" in vars(loader.reload(m))
    # A building class whose namespace is no dict: a clear type error.
    p2 = write(tmp_path / "k.conf", "A = 1\n")
    with pytest.raises(TypeError):
        loader.load(p2, module=lambda name: type(name, (), {}))
    assert "k.conf" not in loader.modules


SECRET = "Zq9secretPW"


@pytest.mark.parametrize("text, error, where", [
    ('db_info = {\n    "host": "h",\n    "passwd": "Zq9secretPW,\n    "db": "x"}\n',
     SyntaxError, "line 3, key passwd: invalid syntax"),
    ('db_info = {"host": "h", "passwd": "Zq9secretPW, "db": "x"}\n',
     SyntaxError, "line 1, key passwd: invalid syntax"),
    ('db_info = {"host": "h", "passwd": Zq9secretPW, "db": "x"}\n',
     NameError, "line 1, key passwd: a name that is not defined"),
    ('db_info = {"name": "张三李四王五赵六钱七孙八", "passwd": Zq9secretPW, "db": "x"}\n',
     NameError, "line 1, key passwd: a name that is not defined"),
    ('db_info = dict(host="h",\n               passwd=Zq9secretPW)\n',
     NameError, "line 2, key passwd: a name that is not defined"),
    ('A = 1\n  B = "Zq9secretPW"\n', IndentationError, "line 2, key A: invalid syntax"),
    ('PORT = int("Zq9secretPW")\n', ValueError, "line 1, key PORT: ValueError raised"),
    ("X = {'a': 1}['Zq9secretPW']\n", KeyError, "line 1, key X: KeyError raised"),
    (b'db_info = {"host": "h",\n  "passwd": "Zq9secret\xe9PW"}\n',
     UnicodeDecodeError, "line 2, key passwd: invalid continuation byte"),
])
def test_an_error_in_a_file_names_file_line_and_key_never_a_value(tmp_path, text, error, where):
    bad = text if isinstance(text, bytes) else text.encode()

    def told(e, path):
        message = e.reason if error is UnicodeDecodeError else e.args[0]
        assert type(e) is error and message.startswith("%s: %s" % (path, where))
        shown = "".join(traceback.format_exception(e)) + repr(e.args) + repr(vars(e))
        assert "Zq9secret" not in shown
        assert getattr(e, "text", None) is None
        assert e.__cause__ is None and e.__context__ is None

    first = tmp_path / "db.conf"
    first.write_bytes(bad)
    with pytest.raises(error) as caught:
        loader.load(str(first))
    told(caught.value, first)
    assert loader.modules == {}
    # a file that went bad since: reload tells the same
    second = tmp_path / "again" / "db.conf"
    m = loader.load(write(second, "A = 1\n"))
    second.write_bytes(bad)
    with pytest.raises(error) as caught:
        loader.reload(m)
    told(caught.value, second)
    assert loader.modules == {"db.conf": m}


@pytest.mark.parametrize("data, line, key, reason", [
    (b'db_info = {"host": "h",\n  "passwd": "Zq9secret\xe9PW"}\n', 2, "passwd", "invalid continuation byte"),
    (b'db_info = {"host": "h", "pass\xe9wd": "Zq9secretPW"}\n', 1, "host", "invalid continuation byte"),
    (b'# Zq9secret caf\xe9\nX = 1\n', 1, None, "invalid continuation byte"),
    (b'X = 1\n# Zq9secret\n\n# \xff\n', 4, "X", "invalid start byte"),
    (b"\xff\xfeX\x00 \x00=\x00 \x001\x00", 1, None, "invalid start byte"),  # UTF-16 with its BOM
    (b"PW = 'Zq9secret\xc3", 1, "PW", "unexpected end of data"),
    (b"A = 1\r\nB = 2\rPW = 'Zq9secret\xe9'\r\n", 3, "PW", "invalid continuation byte"),
    # past the first block a text read decodes
    (b"LONG = '%s'\nPW = 'Zq9secret\xe9'\n" % (b"x" * 20000), 2, "PW", "invalid continuation byte"),
    (("LONG = '%s'\n" % ("名" * 5000)).encode() + b"PW = 'Zq9secret\xe9'\n", 2, "PW", "invalid continuation byte"),
])
def test_a_byte_that_is_not_text_is_a_decode_error_without_the_files_bytes(tmp_path, data, line, key, reason):
    path = tmp_path / "db.conf"
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        start = e.start
    where = "%s: line %d%s: %s" % (path, line, ", key %s" % key if key else "", reason)

    def told(e):
        assert type(e) is UnicodeDecodeError and isinstance(e, ValueError)
        assert (e.encoding, e.object, e.start, e.reason) == ("utf-8", b"", start, where)
        shown = "".join(traceback.format_exception(e)) + repr(e.args)
        assert "Zq9secret" not in shown and where in str(e)
        assert e.__cause__ is None and e.__context__ is None

    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as caught:
        loader.load(str(path))
    told(caught.value)
    assert loader.modules == {}
    path.write_text("A = 1\n")
    m = loader.load(str(path))
    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as caught:
        loader.reload(m)
    told(caught.value)
    assert loader.modules == {"db.conf": m}


def test_a_utf8_bom_is_a_syntax_error_of_line_1(tmp_path):
    path = tmp_path / "bom.conf"
    path.write_bytes(b"\xef\xbb\xbfX = 1\n")
    with pytest.raises(SyntaxError, match="bom.conf: line 1: invalid syntax$"):
        loader.load(str(path))

import os

import pandas as pd
import pytest

from common import Decorator


# --- singleton ------------------------------------------------------------------

def test_singleton_builds_once():
    built = []

    @Decorator.singleton
    class Receiver:
        def __init__(self, *args, **kwargs):
            built.append((args, kwargs))

    first = Receiver(1, a=2)
    assert Receiver(3) is first and Receiver() is first
    assert built == [((1,), {"a": 2})]
    assert Receiver.__name__ == "get_instance"
    with pytest.raises(TypeError):
        isinstance(first, Receiver)


def test_two_decorated_classes_have_two_instances():
    A = Decorator.singleton(type("A", (), {}))
    B = Decorator.singleton(type("B", (), {}), "ignored", extra=1)
    assert A() is not B() and type(A()).__name__ == "A" and type(B()).__name__ == "B"


def test_failed_construction_is_retried():
    calls = []

    @Decorator.singleton
    class Flaky:
        def __init__(self):
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("first")

    with pytest.raises(RuntimeError):
        Flaky()
    assert Flaky() is Flaky() and len(calls) == 2


# --- loadData -------------------------------------------------------------------

def table(rows=("x", "y")):
    return pd.DataFrame({"v": list(range(len(rows)))}, index=list(rows))


def make_loader(source_file, name="get_close", **dkargs):
    """A loadData-decorated function whose code lives in `source_file`; returns it and its calls."""
    calls = []
    ns = {"table": table, "calls": calls}
    src = f"def {name}(*args, **kwargs):\n    calls.append((args, kwargs))\n    return table()\n"
    exec(compile(src, source_file, "exec"), ns)
    return Decorator.loadData(**dkargs)(ns[name]), calls


def test_cached_table_is_read_back(in_tmp, capsys):
    get, calls = make_loader("/src/alpha_beta_gamma.py")
    first = get(dateTime=20190102, symbol="600000")
    second = get(dateTime=20190102, symbol="600000")
    path = os.path.join("data", "beta_gamma", "_close", "_close_20190102_600000.xlsx")
    assert (in_tmp / path).exists()
    assert len(calls) == 1
    for got in (first, second):
        pd.testing.assert_frame_equal(got, table())
    out = capsys.readouterr().out.splitlines()
    assert out == [str(("get_close", "开始生成数据[", path, "]")),
                   str(("get_close", "读取已有数据[", path, "]")),
                   str(("get_close", "读取已有数据[", path, "]"))]
    assert pd.read_excel(in_tmp / path, sheet_name=None).keys() == {"数据源"}


@pytest.mark.parametrize("source, dkargs, kwargs, path", [
    ("/src/alpha_beta_gamma.py", {}, {"fileExtension": ""}, "data/beta_gamma/_close/_close.xlsx"),
    ("/src/alpha_beta_gamma.py", {}, {"fileExtension": "csv"}, "data/beta_gamma/_close/_close_csv.xlsx"),
    ("/src/alpha_beta_gamma.py", {}, {"fileExtension": 0, "other": 5}, "data/beta_gamma/_close/_close.xlsx"),
    ("/src/alpha_beta.py", {"path": "data"}, {"symbol": "s"}, "data/_close/_close_s.xlsx"),
    ("/src/alpha_beta.py", {"path": "other"}, {"symbol": "s"}, "data/beta/_close/_close_s.xlsx"),
    ("/src/a_b_c_d.py", {}, {"symbol": "s", "dateTime": 1}, "data/b_c/_close/_close_1_s.xlsx"),
    ("/src/plain.py", {}, {}, "data//_close/_close.xlsx"),
    ("C:\\src\\alpha_beta.py", {}, {}, "data/beta/_close/_close.xlsx"),
])
def test_cache_paths(in_tmp, source, dkargs, kwargs, path):
    get, calls = make_loader(source, **dkargs)
    get(**kwargs)
    assert (in_tmp / path).exists()
    assert calls == [((), kwargs)]


def test_positional_arguments_share_a_workbook(in_tmp):
    get, calls = make_loader("/src/alpha_beta.py")
    get(1)
    get(2)
    assert calls == [((1,), {})]


def test_short_name_gives_empty_base(in_tmp):
    get, _ = make_loader("/src/alpha_beta.py", name="abc")
    get(symbol="s")
    assert (in_tmp / "data/beta/_s.xlsx").exists()


@pytest.mark.parametrize("symbol", ["../../escape", "a/b", "..", "x\\..\\y"])
def test_caller_values_stay_inside_the_cache(in_tmp, symbol):
    get, _ = make_loader("/src/alpha_beta.py")
    get(symbol=symbol)
    files = [os.path.relpath(os.path.join(d, f), in_tmp) for d, _, fs in os.walk(in_tmp) for f in fs]
    assert len(files) == 1
    head, name = os.path.split(files[0])
    assert head == os.path.join("data", "beta", "_close")
    assert ".." not in name and "\\" not in name


def test_non_table_result_raises_and_writes_nothing(in_tmp):
    calls = []

    @Decorator.loadData()
    def get_thing():
        calls.append(1)
        return [1, 2]

    with pytest.raises(AttributeError):
        get_thing()
    with pytest.raises(AttributeError):
        get_thing()
    assert len(calls) == 2
    assert not any(f for _, _, f in os.walk(in_tmp))


def test_unreadable_workbook_raises(in_tmp):
    get, calls = make_loader("/src/alpha_beta.py")
    path = in_tmp / "data/beta/_close/_close.xlsx"
    path.parent.mkdir(parents=True)
    path.write_text("not a workbook")
    with pytest.raises(Exception):
        get()
    assert calls == []


def test_function_errors_propagate(in_tmp):
    @Decorator.loadData()
    def get_fail():
        raise LookupError("no data")

    with pytest.raises(LookupError):
        get_fail()


def test_wrapper_keeps_its_own_name(in_tmp):
    get, _ = make_loader("/src/alpha_beta.py")
    assert get.__name__ == "inner"

"""atoi, format_traceback, gen_path, format_datetime and range_step in func and
corekit; corekit's configuration helpers."""
import math
import os

import pytest

import common.corekit as corekit
import common.func as func
from conftest import APP, run_python

BOTH = [func, corekit]


@pytest.mark.parametrize("mod", BOTH, ids=lambda m: m.__name__)
@pytest.mark.parametrize("value,expected", [
    ("12", 12), (" -7 ", -7), (3.9, 3), (-3.9, -3), (12, 12), (True, 1), (b"12", 12),
    ("12.5", 0), ("", 0), (None, 0), ("abc", 0), (math.inf, 0), (math.nan, 0), ([1], 0),
])
def test_atoi(mod, value, expected):
    assert mod.atoi(value) == expected


@pytest.mark.parametrize("mod", BOTH, ids=lambda m: m.__name__)
@pytest.mark.parametrize("value,expected", [
    ("20211118093000500", "2021-11-18 09:30:00.500"),
    ("093000500", "09:30:00.500"),
    ("abcdefghi", "ab:cd:ef.ghi"),  # not validated
    ("91500000", None), ("", None), (None, None),
])
def test_format_datetime(mod, value, expected):
    assert mod.format_datetime(value) == expected


@pytest.mark.parametrize("mod", BOTH, ids=lambda m: m.__name__)
@pytest.mark.parametrize("value", [91500000, 2.5, b"093000500"])
def test_format_datetime_rejects_non_text(mod, value):
    with pytest.raises(TypeError, match="datetime"):
        mod.format_datetime(value)


@pytest.mark.parametrize("mod", BOTH, ids=lambda m: m.__name__)
def test_format_traceback(mod):
    def inner():
        raise ValueError("bad value")
    try:
        inner()
    except ValueError:
        text = mod.format_traceback()
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("ValueError: bad value")
    assert "in inner" in text and "test_format_traceback" in text


@pytest.mark.parametrize("mod", BOTH, ids=lambda m: m.__name__)
def test_gen_path_and_range_step(mod):
    assert mod.gen_path("rec") == os.path.join(str(APP), "rec")
    assert list(mod.range_step(0, 10, 3)) == [0, 3, 6, 9]
    assert list(mod.range_step(0, 9, 9)) == [0]
    assert list(mod.range_step(0, 0, 0)) == []
    assert list(mod.range_step(start=0, stop=4, step=2)) == [0, 2]
    assert list(mod.range_step(0, -3, -3)) == []  # start not below stop
    assert list(mod.range_step(0, 5, -1)) == []


@pytest.mark.parametrize("name", ["atoi", "format_datetime", "gen_path"])
def test_single_argument_is_positional_only(name):
    with pytest.raises(TypeError):
        getattr(func, name)(s="1")


@pytest.mark.parametrize("frozen", ["True", "'macosx_app'", "1", "[0]"])
def test_frozen_build_paths(tmp_path, frozen):
    exe = tmp_path / "app.exe"
    code = f"""
import sys
sys.frozen = {frozen}
sys.executable = {str(exe)!r}
import func, corekit
print(func.gen_path('rec'))
print(corekit.gen_path('rec'))
print(corekit.get_path_dirname())
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["rec", "rec", str(tmp_path)]


@pytest.mark.parametrize("frozen", ["False", "''", "0", "[]"])
def test_falsy_frozen_is_not_frozen(frozen):
    code = f"""
import sys
sys.frozen = {frozen}
import func, corekit
print(corekit.get_path_dirname())
print(func.gen_path('rec') == corekit.gen_path('rec') == corekit.get_path_dirname() + '/rec')
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(APP), "True"]


def test_base_directory_and_db_info():
    assert corekit.get_path_dirname() == str(APP)
    info = corekit.get_db_info()
    assert {"host", "port", "user", "passwd", "db", "charset"} <= set(info)
    assert corekit.get_strategy_setting().__name__ == "Strategy_conf.py"
    assert corekit.TRADE_DATE_TYPE.month == 0 and corekit.TRADE_DATE_TYPE.halfyear == 2


def test_get_strategy_conf_reads_first_column(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    sheet = book.active
    for row, value in enumerate(["code", "600000", 300331, None, "SZ.000001"], start=1):
        sheet.cell(row=row, column=1, value=value)
    sheet.cell(row=1, column=2, value="ignored")
    target = tmp_path / "conf" / "strategy_stk"
    target.mkdir(parents=True)
    book.save(target / "stk.xlsx")
    code = f"""
import sys
sys.frozen = True
sys.executable = {str(tmp_path / 'app.exe')!r}
import corekit
print(repr(corekit.get_strategy_conf()))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['code', '600000', 300331.0, '', 'SZ.000001']"


def test_get_strategy_conf_missing_workbook_raises(tmp_path):
    code = f"""
import sys
sys.frozen = True
sys.executable = {str(tmp_path / 'app.exe')!r}
import corekit
try:
    corekit.get_strategy_conf()
except FileNotFoundError:
    print('missing')
"""
    r = run_python(code)
    assert r.stdout.strip() == "missing", r.stderr

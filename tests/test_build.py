"""Every built module exports only its initialiser and imports on its own."""
import subprocess
from pathlib import Path

import pytest

from conftest import APP, run_python

SUFFIX = ".cpython-311-x86_64-linux-gnu.so"
MODULES = sorted(APP.rglob("*" + SUFFIX))
# Directories that are also on the module search path.
BARE_DIRS = {"common", "research", "support"}


def dotted(path: Path) -> str:
    rel = path.relative_to(APP)
    return ".".join(rel.parent.parts + (rel.name[: -len(SUFFIX)],))


def test_modules_were_built():
    names = {dotted(p) for p in MODULES}
    assert {"common.define", "common.func", "common.settings_loader", "common.corekit",
            "frame.Object", "frame.EventEngine"} <= names


@pytest.mark.parametrize("path", MODULES, ids=dotted)
def test_exports_only_pyinit(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_" + path.name[: -len(SUFFIX)]]


@pytest.mark.parametrize("path", MODULES, ids=dotted)
def test_imports_in_fresh_process(path):
    name = dotted(path)
    code = f"import {name}\n"
    package = name.split(".")[0]
    if package in BARE_DIRS and name.count(".") == 1:
        bare = name.split(".")[1]
        # Both names give one module object, initialised once.
        code += f"import {bare}\nassert {bare} is {name}, ({bare}, {name})\n"
    r = run_python(code)
    assert r.returncode == 0, r.stderr


def test_launcher_works_from_any_directory(tmp_path):
    r = subprocess.run([str(APP.parent / "bin" / "python"), "-c",
                        "import frame.EventEngine, corekit; print(corekit.get_path_dirname())"],
                       cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(APP)

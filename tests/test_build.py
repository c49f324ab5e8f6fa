"""Every built module exports only its initialiser and imports on its own."""
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import APP, PYTHON, run_python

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


# Imports market_vault, whose initialiser imports modules of ours that import others.
# While it initialises, every import asked for is counted; with FIRE = n the n-th
# raises SIGINT on the process right there, so the Ctrl-C lands inside our modules'
# initialisers and never inside a third-party one's. Prints the counts that asked
# for a module of ours.
INTERRUPTED_IMPORT = """
import builtins, signal, sys
app, fire = sys.argv[1], int(sys.argv[2])
real = builtins.__import__
asked = []
def counting(name, globals=None, locals=None, fromlist=(), level=0):
    if "frame.market_vault" in sys.modules:
        if len(asked) == fire:
            signal.raise_signal(signal.SIGINT)
        asked.append(name)
    return real(name, globals, locals, fromlist, level)
builtins.__import__ = counting
from frame import market_vault
builtins.__import__ = real
print(*[n for n, name in enumerate(asked)
        if (getattr(sys.modules.get(name), "__file__", None) or "").startswith(app)])
"""


def test_ctrl_c_during_an_import_stays_a_keyboard_interrupt():
    """A Ctrl-C at each import of one of our modules while another initialises
    reaches the importer as a KeyboardInterrupt, never as an ImportError."""
    def run(fire):
        return subprocess.run([str(PYTHON), "-c", INTERRUPTED_IMPORT, str(APP), str(fire)],
                              capture_output=True, text=True, timeout=60)

    counted = run(-1)
    assert counted.returncode == 0, counted.stderr
    points = [int(n) for n in counted.stdout.split()]
    assert len(points) >= 8  # nested: our initialisers import modules of ours
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(run, points))
    for point, r in zip(points, runs):
        assert r.returncode == -signal.SIGINT and r.stderr.rstrip().endswith("\nKeyboardInterrupt"), \
            (point, r.stderr)
        assert "ImportError" not in r.stderr, (point, r.stderr)

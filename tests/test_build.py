"""Every built module exports only its initialiser and imports on its own."""
import random
import signal
import subprocess
import time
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


def test_ctrl_c_during_an_import_stays_a_keyboard_interrupt():
    """Runs interrupted at random moments of an import whose modules import others: each
    ends imported or in a KeyboardInterrupt, never in an ImportError."""
    code = "print('go', flush=True)\nfrom frame import market_vault\n"
    assert run_python(code).returncode == 0  # warms the file cache
    started = time.monotonic()
    assert run_python(code).returncode == 0
    span = time.monotonic() - started
    rng = random.Random(20261217)
    delays = [rng.uniform(0.0, span) for _ in range(16)]

    def interrupted(delay):
        p = subprocess.Popen([str(PYTHON), "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        assert p.stdout.readline() == "go\n"  # the interpreter is up, the import begins
        time.sleep(delay)
        p.send_signal(signal.SIGINT)
        return p.communicate(timeout=60)[1]

    with ThreadPoolExecutor(8) as pool:
        errors = list(pool.map(interrupted, delays))
    assert not [e for e in errors if "ImportError" in e], [e for e in errors if "ImportError" in e][0]
    assert sum(e.rstrip().endswith("KeyboardInterrupt") for e in errors) >= 4

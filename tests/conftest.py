import os
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
APP = ROOT / "app"
PYTHON = ROOT / "bin" / "python"


def run_python(code, cwd=None, timeout=60, **kw):
    """Runs code in a fresh project interpreter; returns the CompletedProcess."""
    return subprocess.run([str(PYTHON), "-c", code], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, **kw)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """A scratch working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def unique_name():
    """A name no other test run uses (scratch databases, queues, keys)."""
    return f"qt_test_{os.getpid()}_{uuid.uuid4().hex[:8]}"

import gc
import os
import stat
import textwrap

import pytest

from conftest import run_python

import lone_guard


def test_second_guard_in_process_sees_the_first():
    first = lone_guard.loneguard()
    try:
        assert not first.aleradyrunning()
        second = lone_guard.loneguard()
        assert second.aleradyrunning() and second.lasterror == 183
        del second
        assert lone_guard.loneguard().aleradyrunning()  # first still held
    finally:
        del first
        gc.collect()
    assert not lone_guard.loneguard().aleradyrunning()


def test_name_comes_from_the_module_path():
    g = lone_guard.loneguard()
    assert g.mutexname == os.path.realpath(lone_guard.__file__).replace("/", "_")
    assert g.mutex


def test_other_process_sees_a_held_guard():
    code = "import lone_guard\nprint(lone_guard.loneguard().aleradyrunning())"
    g = lone_guard.loneguard()
    try:
        r = run_python(code)
        assert r.stdout.strip() == "True", r.stderr
    finally:
        del g
    r = run_python(code)
    assert r.stdout.strip() == "False", r.stderr


def test_guard_ends_with_its_process():
    code = textwrap.dedent("""
        import os, lone_guard
        g = lone_guard.loneguard()
        os._exit(0)
    """)
    assert run_python(code).returncode == 0
    assert not lone_guard.loneguard().aleradyrunning()


def test_unset_handle_is_not_closed():
    g = lone_guard.loneguard()
    fd = g.mutex
    g.mutex = 0
    del g
    assert lone_guard.loneguard().aleradyrunning()  # the marker is still held through fd
    os.close(fd)
    assert not lone_guard.loneguard().aleradyrunning()


def test_explicit_del_then_release_closes_once(tmp_path):
    g = lone_guard.loneguard()
    fd = g.mutex
    g.__del__()
    assert not lone_guard.loneguard().aleradyrunning()
    # The freed descriptor number now belongs to another file of the process.
    other = os.open(tmp_path / "other.txt", os.O_WRONLY | os.O_CREAT)
    if other != fd:
        os.dup2(other, fd)
        os.close(other)
    try:
        del g
        gc.collect()
        os.fstat(fd)  # still open
    finally:
        os.close(fd)


def marker_path():
    name = os.path.realpath(lone_guard.__file__).replace("/", "_")
    return f"/dev/shm/{name}.lock"


def plant_symlink(path, target):
    os.symlink(target, path)


def plant_fifo(path, target):
    os.mkfifo(path)


def plant_foreign_file(path, target):
    with open(path, "w"):
        pass
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("plant", [plant_symlink, plant_fifo, plant_foreign_file])
def test_a_planted_marker_is_refused(tmp_path, plant):
    if plant is plant_foreign_file and os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    path, target = marker_path(), tmp_path / "target"
    target.write_text("keep")
    gc.collect()
    if os.path.lexists(path):
        os.unlink(path)  # no guard is held here: the marker is made anew below
    plant(path, str(target))
    try:
        with pytest.raises(OSError) as info:
            lone_guard.loneguard()
        assert info.value.filename == path
    finally:
        os.unlink(path)
    assert target.read_text() == "keep"
    g = lone_guard.loneguard()
    assert not g.aleradyrunning()
    st = os.lstat(path)
    assert stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid()

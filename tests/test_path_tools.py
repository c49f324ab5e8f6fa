"""path_tools: the book directory tree under ../books and chapter page listings."""
import os
import subprocess

import pytest

from common import path_tools as pt
from conftest import PYTHON


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A working directory with ../books beside it."""
    work = tmp_path / "work"
    work.mkdir()
    (tmp_path / "books").mkdir()
    monkeypatch.chdir(work)
    return tmp_path


@pytest.mark.parametrize("mid, group", [(0, 0), (999, 0), (1000, 1000), (1999, 1000),
                                        (12345, 12000), (-1, -1000)])
def test_group_id(mid, group):
    assert pt.get_manga_group_id(mid) == group


@pytest.mark.parametrize("kwargs, path", [
    (dict(mid=12345), "../books/g12000/m12345"),
    (dict(mid=12345, cid=0), "../books/g12000/m12345/c0"),
    (dict(mid=12345, lang="en"), "../books/g12000/m12345"),  # no chapter: language ignored
    (dict(mid=12345, file="p1.jpg"), "../books/g12000/m12345/p1.jpg"),
    (dict(mid=12345, cid=7, lang="en", file="001.jpg"), "../books/g12000/m12345/c7/en/001.jpg"),
    (dict(mid=5, cid=3, lang="zh", file="p1.jpg"), "../books/g0/m5/c3/zh/p1.jpg"),
    (dict(mid=5, cid=3, lang=None, file=None), "../books/g0/m5/c3"),
])
def test_book_dir_levels(tree, kwargs, path):
    assert pt.get_book_dir(**kwargs, mk=False) == path
    assert not os.path.exists("../books/g0") and not os.path.exists("../books/g12000")

    assert pt.get_book_dir(**kwargs) == path
    made = os.path.dirname(path) if kwargs.get("file") else path
    assert os.path.isdir(made)
    if kwargs.get("file"):
        assert not os.path.exists(path)


def test_book_dir_needs_the_base_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as err:
        pt.get_book_dir(5)
    assert err.value.filename == "../books/g0"


def test_a_file_in_the_way(tree):
    (tree / "books" / "g0").write_text("")
    with pytest.raises(FileExistsError):
        pt.get_book_dir(5)
    with pytest.raises(FileExistsError):
        pt.make_sure_dir("../books/g0")


@pytest.mark.parametrize("kwargs, error", [
    (dict(mid="5"), TypeError),
    (dict(mid=5.0), TypeError),
    (dict(mid=5, cid="3"), TypeError),
    (dict(mid=5, cid=3, lang=".."), ValueError),
    (dict(mid=5, cid=3, lang="."), ValueError),
    (dict(mid=5, cid=3, lang="a/b"), ValueError),
    (dict(mid=5, cid=3, lang="en\0"), ValueError),
    (dict(mid=5, file="../../x.db"), ValueError),
    (dict(mid=5, file=".."), ValueError),
    (dict(mid=5, file="/etc/passwd"), ValueError),
    (dict(mid=5, lang=".."), ValueError),  # refused even where it would be ignored
])
def test_refused_arguments_create_nothing(tree, kwargs, error):
    with pytest.raises(error):
        pt.get_book_dir(**kwargs)
    assert os.listdir("../books") == []


def test_make_sure_dir(tree):
    pt.make_sure_dir("../books/a")
    pt.make_sure_dir("../books/a")  # existing: nothing happens
    assert os.path.isdir("../books/a")
    with pytest.raises(FileNotFoundError):
        pt.make_sure_dir("../books/x/y")  # parents are not made


def test_concurrent_creation_counts_as_success(tree):
    # Several processes create the same fresh directories at the same moment.
    code = (
        "import sys\n"
        "from common import path_tools as pt\n"
        "for i in range(400):\n"
        "    pt.make_sure_dir('../books/d%d' % i)\n"
    )
    procs = [subprocess.Popen([str(PYTHON), "-c", code], cwd=os.getcwd(),
                              stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for p in procs:
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
    assert len(os.listdir("../books")) == 400


@pytest.fixture
def chapter(tmp_path):
    d = tmp_path / "c1"
    d.mkdir()
    for name in (".hidden.jpg", "a.jpg", "b.png"):
        (d / name).write_text("x")
    (d / "x").mkdir()
    (d / "x" / "c.jpg").write_text("x")
    return d


@pytest.mark.parametrize("file_type, names", [
    ("jpg", ["a.jpg"]),
    ("*", ["a.jpg", "b.png"]),
    ("", ["a.jpg", "b.png"]),
    (None, ["a.jpg", "b.png"]),
    ("JPG", []),
    ("pg", []),  # the suffix is ".pg", not "pg"
])
def test_get_all_files(chapter, file_type, names):
    assert sorted(pt.get_all_files(str(chapter), file_type)) == names


def test_get_all_files_of_missing_directory(chapter, tmp_path):
    assert pt.get_all_files(str(tmp_path / "none"), "*") == []
    assert pt.get_all_files(str(chapter / "a.jpg"), "*") == []  # not a directory


@pytest.mark.parametrize("saved, pages, result", [(2, 2, True), (2, 3, False), (3, 2, False),
                                                  (2.0, 2, True)])
def test_check_is_all_pages_really_got(chapter, saved, pages, result):
    assert pt.check_is_all_pages_really_got(str(chapter), saved, pages) is result


def test_missing_chapter_counts_no_files(tmp_path):
    assert pt.check_is_all_pages_really_got(str(tmp_path / "none"), 0, 0) is True
    assert pt.check_is_all_pages_really_got(str(tmp_path / "none"), 1, 1) is False

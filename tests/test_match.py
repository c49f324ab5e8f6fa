"""match.get_matched_manga over the catalogue's entries (common.db.MDB).

The catalogue opens ../VelmoInfo.db from the working directory and caches its
connections per process, so every case runs in a fresh interpreter inside a
scratch directory of its own.
"""
import textwrap

import pytest

from conftest import run_python

PRELUDE = """\
import sqlite3, sys
from common import match, db

def fill(*names):
    # Entries of the BG table in this order (IDs 1, 2, ...).
    c = sqlite3.connect("../VelmoInfo.db")
    c.execute('CREATE TABLE IF NOT EXISTS ENTR_BG ("ID" INTEGER PRIMARY KEY NOT NULL UNIQUE, "name" TEXT, '
              '"info_url" TEXT, "author" TEXT, "type" TEXT, "genre" TEXT, "detail" TEXT, "status" TEXT)')
    c.executemany("INSERT INTO ENTR_BG (name, info_url) VALUES (?, ?)", [(n, "u" + str(n)) for n in names])
    c.commit()
    c.close()
"""


@pytest.fixture
def cat(tmp_path):
    work = tmp_path / "scratch" / "work"
    work.mkdir(parents=True)
    (tmp_path / "scratch" / "books").mkdir()

    def run(code):
        r = run_python(PRELUDE + textwrap.dedent(code), cwd=work)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    return run


def test_stock_database_users_do_not_load_the_catalogue(cat):
    cat("""
        assert "common.catalog_store" not in sys.modules
        assert "common.title_compare" in sys.modules and "common.text" in sys.modules
        assert match.NEXT_GID == "NEXT_GID"  # the names of the driver module manga
        assert match.setup_db(True) is None
    """)


def test_yield_all_walks_every_entry_once_in_pages(cat):
    cat("""
        fill(*["t%d" % i for i in range(6003)])
        c = sqlite3.connect("../VelmoInfo.db")
        c.execute("DELETE FROM ENTR_BG WHERE ID = 5")
        c.commit()
        mdb = db.MDB()
        entries = list(mdb.YieldAll())
        assert [e["ID"] for e in entries] == [i for i in range(1, 6004) if i != 5]
        assert entries[0] == {"ID": 1, "name": "t0", "info_url": "ut0", "author": None, "type": None,
                              "genre": None, "status": None, "detail": None, "site": "BG"}
        # a walk survives other statements on the same table between entries
        it = mdb.YieldAll()
        first = next(it)
        mdb.table.Get(3)
        assert len(list(it)) == 6001
    """)


def test_matching_rules(cat):
    cat("""
        assert match.get_matched_manga("龙之歌") == {}  # empty catalogue
        fill("blue sky", "龙之歌二", "龙之歌2", "2012", "abc中def", "龙之歌 hero", "龙之歌")
        get = match.get_matched_manga
        # the first of two similar entries
        assert get("龙之歌贰")["ID"] == 2
        # a similar entry before the exact name wins
        assert get("龙之歌")["ID"] == 6
        # nothing comparable: only the same name matches
        assert get("2012")["ID"] == 4
        assert get("2013") == {}
        assert get("def中abc")["name"] == "abc中def"
        assert get("sky blue") == {}
        assert get("龙之歌 blue", test=True)["ID"] == 7
        assert get("sky blue", True) == {}
    """)


def test_catalogue_errors_reach_the_caller(cat):
    cat("""
        class Broken:
            def YieldAll(self):
                yield {"name": "x"}
                raise RuntimeError("catalogue down")

        class NoName:
            def YieldAll(self):
                return iter([{"title": "x"}])

        class Fake:
            MDB = Broken

        match.db = Fake
        try:
            match.get_matched_manga("y")
        except RuntimeError as e:
            assert str(e) == "catalogue down"
        else:
            raise AssertionError("no error")
        Fake.MDB = NoName
        try:
            match.get_matched_manga("x")
        except KeyError:
            pass
        else:
            raise AssertionError("no error")
        fill(None)
        match.db = db
        try:
            match.get_matched_manga("x")
        except TypeError:
            pass
        else:
            raise AssertionError("no error")
    """)

"""catalog_store: the manga catalogue's SQLite tables, snapshot and walks.

Importing the module creates ../VelmoInfo.db and connections are cached by
path text for the whole process, so every case runs in a fresh interpreter
whose working directory lies in a scratch directory of its own (with ../books).
"""
import inspect
import os
import pathlib
import shutil
import sqlite3
import subprocess
import tempfile
import textwrap
import time

import pytest

from conftest import PYTHON, run_python


def schema(path, name):
    """The CREATE statement SQLite keeps for a table (also in PRELUDE)."""
    c = sqlite3.connect(path)
    try:
        return c.execute("SELECT sql FROM sqlite_master WHERE name = ?", (name,)).fetchone()[0]
    finally:
        c.close()


PRELUDE = """\
import os, sqlite3, threading, time
from common import catalog_store as cs

def entry(name, **kw):
    m = dict(name=name, info_url="http://x/" + name, author="au", type="t", genre="g",
             detail="d", status="s")
    m.update(kw)
    return m

def raises(exc, fn, *args, **kw):
    try:
        fn(*args, **kw)
    except exc as e:
        return e
    raise AssertionError("%s not raised" % exc.__name__)

""" + inspect.getsource(schema) + """
class Rec(cs.DB):
    # A table object that records the statements a walk runs through it.
    def __init__(self, path, table):
        self.log = []
        self.Open(path, table, "")
    def Query(self, sql, *values):
        self.log.append((sql, values))
        cs.DB.Query(self, sql, *values)
    def Refresh(self):
        self.log.append(("Refresh", ()))
        cs.DB.Refresh(self)

def numbers(path, table, n):
    # A table T of n rows with v = 0 .. n-1.
    db = Rec(path, table)
    db.Execute("CREATE TABLE [%s] (ID INTEGER PRIMARY KEY, v INTEGER)" % table)
    for i in range(n):
        db.Execute("INSERT INTO [%s] (v) VALUES (?)" % table, i)
    db.log.clear()
    return db
"""


@pytest.fixture
def cat(tmp_path):
    """Runs code (after PRELUDE) in a fresh interpreter inside a scratch directory:
    tmp/scratch/work is the working directory, tmp/scratch/books the book tree."""
    parent = tmp_path / "scratch"
    work = parent / "work"
    work.mkdir(parents=True)
    (parent / "books").mkdir()

    def run(code):
        r = run_python(PRELUDE + textwrap.dedent(code), cwd=work)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    run.parent = parent
    return run


def test_module_load_opens_the_bg_entry_table(cat):
    cat("""
        assert cs.mdb.db_name == "../VelmoInfo.db" and cs.mdb.table_name == "ENTR_BG"
        assert cs.mdb.site_name == "BG" and cs.mdb.Count() == 0
        assert cs.NEXT_GID == "NEXT_GID"  # the driver module's names are bound
        assert cs.sites_mgr.Site("BG").get_MDB().table_name == "ENTR_BG"
    """)
    assert sorted(p.name for p in cat.parent.iterdir()) == ["VelmoInfo.db", "books", "work"]
    assert schema(cat.parent / "VelmoInfo.db", "ENTR_BG") == (
        'CREATE TABLE [ENTR_BG] ("ID" INTEGER PRIMARY KEY NOT NULL UNIQUE, \t\t"name" TEXT, '
        '"info_url" TEXT, "author" TEXT, "type" TEXT, "genre" TEXT \t\t, "detail" TEXT, '
        '"status" TEXT)')


# --- the base: connections, cursors, rows, transactions ------------------------

def test_connections_are_shared_per_path_text(cat):
    cat("""
        a, b, c = cs.DB(), cs.DB(), cs.DB()
        assert a.site_name is None and a.db is None
        a.Open("../x.db", "T", "")
        b.Open("../x.db", "T", "")
        c.Open("../../scratch/x.db", "T", "")  # same file, other text
        assert a.GetConn() is b.GetConn() and a.db is not b.db
        assert c.GetConn() is not a.GetConn()
        assert cs.DB.conn["../x.db"] is a.GetConn()

        a.Execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, Name TEXT)")
        a.Execute("INSERT INTO T (Name) VALUES (?)", "一")
        a.Execute("INSERT INTO T (Name) VALUES (?)", "two")
        b.Query("SELECT * FROM T ORDER BY ID")  # seen through the other object
        a.Query("SELECT Name FROM T ORDER BY ID DESC")
        row = b.FetchOne()
        assert row[0] == 1 and row["name"] == "一" and row["NAME"] == "一" and list(row) == [1, "一"]
        assert a.FetchOne_1_Col() == "two"  # each object's pending rows stay its own
        assert [tuple(r) for r in b.FetchAll()] == [(2, "two")]
        assert b.FetchOne() is None and b.FetchOne_1_Col() is None and b.FetchAll() == []

        # Open again on a cached path: a new cursor, the pending rows dropped.
        conn = a.GetConn()
        a.Open("../x.db", "T", "")
        assert a.GetConn() is conn and a.FetchOne() is None
    """)


def test_table_exist_last_id_and_refresh(cat):
    cat("""
        a, b = cs.DB(), cs.DB()
        a.Open("../x.db", "T", "")
        b.Open("../x.db", "T", "")
        a.Execute("CREATE TABLE T (ID INTEGER PRIMARY KEY, v)")
        a.Execute("CREATE INDEX I ON T (v)")
        a.Execute("CREATE VIEW V AS SELECT * FROM T")
        a.Execute("CREATE TRIGGER G AFTER INSERT ON T BEGIN SELECT 1; END")
        assert all(a.TableExist(n) for n in ("T", "I", "V", "G")) and not a.TableExist("X")
        assert a.HasTable()

        assert a.LastID() is None
        a.Execute("INSERT INTO T (v) VALUES (?)", 1)
        assert a.LastID() == 1
        b.Execute("INSERT INTO T (v) VALUES (?)", 2)
        a.Query("SELECT * FROM T")  # a later read keeps the id of a's insert
        assert a.LastID() == 1 and b.LastID() == 2
        a.Execute("INSERT OR IGNORE INTO T (ID, v) VALUES (?, ?)", 2, 9)  # nothing inserted
        assert a.LastID() == 1

        a.Query("SELECT * FROM T")
        a.Refresh()
        assert a.FetchOne() is None
        assert a.GetConn().execute("SELECT count(0) FROM T").fetchone()[0] == 2
    """)


def test_transactions(cat):
    cat("""
        a = cs.DB()
        a.Open("../x.db", "T", "")
        a.Execute("CREATE TABLE T (v)")
        a.BeginSave()
        a.Query("INSERT INTO T VALUES (1)")
        a.Query("INSERT INTO T VALUES (2)")
        assert a.GetConn().in_transaction
        a.EndSave()
        assert sqlite3.connect("../x.db").execute("SELECT count(0) FROM T").fetchone()[0] == 2

        a.BeginSave()
        a.Execute("INSERT INTO T VALUES (3)")  # commits everything since BeginSave
        assert not a.GetConn().in_transaction
        e = raises(sqlite3.OperationalError, a.EndSave)
        assert "no transaction is active" in str(e)
        raises(sqlite3.OperationalError, a.EndSave)
        a.BeginSave()
        raises(sqlite3.OperationalError, a.BeginSave)
        a.EndSave()
    """)


def test_failures_of_the_base(cat):
    cat("""
        d = cs.DB()
        raises(sqlite3.ProgrammingError, d.Commit)  # never opened
        raises(sqlite3.ProgrammingError, d.Execute, "SELECT 1")
        raises(sqlite3.ProgrammingError, d.FetchOne)

        d.Open("../x.db", "T", "")
        cursor = d.db
        raises(sqlite3.OperationalError, d.Open, "../missing/y.db", "U", "s")
        assert (d.db_name, d.table_name, d.site_name) == ("../missing/y.db", "U", "s")
        assert "../missing/y.db" not in cs.DB.conn and d.db is cursor

        d.Open("../x.db", "T", "")
        raises(sqlite3.OperationalError, d.Execute, "INSERT INTO nowhere VALUES (1)")
        d.Execute("CREATE TABLE T (v NOT NULL)")
        raises(sqlite3.IntegrityError, d.Execute, "INSERT INTO T VALUES (?)", None)

        # A connection serves only the thread that opened it.
        errors = []
        def use():
            try:
                d.Query("SELECT 1")
            except Exception as e:
                errors.append(e)
        t = threading.Thread(target=use)
        t.start(); t.join()
        assert isinstance(errors[0], sqlite3.ProgrammingError)

        # Table names go into statements only as plain identifiers.
        d.table_name = "T] ; DROP TABLE [T"
        raises(ValueError, d.Refresh)
        raises(ValueError, cs.iterate_DB, lambda r: True, d)
        assert d.TableExist("T")
    """)


# --- update log and popularity ----------------------------------------------

def test_update_log(cat):
    cat("""
        u = cs.UDB("BG")
        assert u.db_name == "../Update.db" and u.table_name == "UPDT"
        assert u.GetLastUpdate(7) is None
        before = int(time.time())
        u.AddUpdate(7, 70, 1)
        u.AddUpdate(7, 70, 1)  # the same chapter again: a second row
        after = int(time.time())
        rows = u.GetConn().execute("SELECT * FROM UPDT").fetchall()
        assert [tuple(r)[:4] for r in rows] == [(7, "BG", 70, 1)] * 2
        assert all(type(r["dt"]) is int and before <= r["dt"] <= after for r in rows)

        # The newest update of the book, whichever site wrote it.
        older = cs.UDB("XX")
        older.Execute("INSERT INTO [UPDT] VALUES (?,?,?,?,?)", 7, "XX", 71, 9, before - 100)
        older.Execute("INSERT INTO [UPDT] VALUES (?,?,?,?,?)", 8, "XX", 81, 3, before - 100)
        last = u.GetLastUpdate(7)
        assert (last["site"], last["CID"]) == ("BG", 1)
        assert tuple(u.GetLastUpdate(8)) == ("XX", 3, before - 100)

        raises(sqlite3.IntegrityError, u.AddUpdate, None, 1, 1)
        raises(sqlite3.IntegrityError, cs.UDB(None).AddUpdate, 1, 1, 1)
        assert u.GetConn().execute("SELECT count(0) FROM UPDT").fetchone()[0] == 4

        t = cs.UDB("BG", True)
        assert t.db_name == "../Update_TST.db" and os.path.exists("../Update_TST.db")
        assert t.GetLastUpdate(7) is None
    """)
    assert schema(cat.parent / "Update.db", "UPDT") == (
        'CREATE TABLE [UPDT] (\t\t\t"GID" INTEGER NOT NULL ,\t\t\t"site" TEXT NOT NULL ,\t\t\t'
        '"MID" INTEGER NOT NULL ,\t\t\t"CID" INTEGER NOT NULL ,\t\t\t"dt" DATETIME NOT NULL\t\t\t)')


def test_update_time_is_cut_to_the_second(cat):
    cat("""
        u = cs.UDB("BG")
        for gid in range(1, 6):  # a busy machine may carry the call into the next second: try again
            now = time.time()
            time.sleep(int(now) + 1.9 - now)  # nine tenths after a whole second
            before = time.time()
            u.AddUpdate(gid, 1, 1)
            if int(time.time()) == int(before):
                break
        dt = u.GetLastUpdate(gid)["dt"]
        assert dt == int(before), (dt, before)
    """)


def test_popularity(cat):
    cat("""
        p = cs.PDB()
        assert (p.db_name, p.table_name, p.site_name) == ("../Pop.db", "POP", "")
        assert p.NotHaveGID(3) and p.GetCount(3) == 0
        p.Erase(3)  # nothing to erase
        p.AddCount(3)
        assert p.GetCount(3) == 1
        p.AddCount(3)
        p.AddCount(3, 5)
        assert p.GetCount(3) == 7 and not p.NotHaveGID(3)
        p.AddCount(3, -2)
        p.AddCount(3, 0)
        assert p.GetCount(3) == 5
        p.Erase(3)
        assert p.GetCount(3) == 0
        p.AddCount(3, 4)
        assert p.GetCount(3) == 4
    """)
    assert schema(cat.parent / "Pop.db", "POP") == (
        'CREATE TABLE [POP] (\t\t\t"GID" INTEGER PRIMARY KEY NOT NULL UNIQUE,\t\t\t'
        '"cnt" INTEGER NOT NULL \t\t\t)')


@pytest.fixture
def shm_work():
    """A scratch work/ folder in memory where it can be (commits there cost no disk sync)."""
    base = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = pathlib.Path(base) / "work"
    work.mkdir()
    yield work
    shutil.rmtree(base)


def test_popularity_counts_of_processes_at_once_add_up(shm_work):
    # Four processes count ids 0..199 one by one, each id in the same 5 ms slot,
    # so that they meet on every id's first count.
    work = shm_work
    assert run_python("from common import catalog_store as cs; cs.PDB()", cwd=work).returncode == 0
    worker = textwrap.dedent("""
        import os, time
        from common import catalog_store as cs
        p = cs.PDB()
        while not os.path.exists("go"):
            time.sleep(0.001)
        start = float(open("go").read())
        for gid in range(200):
            time.sleep(max(0.0, start + gid * 0.005 - time.time()))
            p.AddCount(gid)
    """)
    procs = [subprocess.Popen([str(PYTHON), "-c", worker], cwd=work, stderr=subprocess.PIPE, text=True)
             for _ in range(4)]
    (work / "go.tmp").write_text(str(time.time() + 1.0))
    (work / "go.tmp").rename(work / "go")
    errors = [p.communicate(timeout=60)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * 4, errors
    c = sqlite3.connect(work.parent / "Pop.db")
    assert c.execute("SELECT COUNT(*), SUM(cnt), MIN(cnt) FROM POP").fetchone() == (200, 800, 4)
    c.close()


# --- entries and chapters ----------------------------------------------------

def test_entries(cat):
    cat("""
        m = cs.MDB("BG")
        assert m.Count() == 0 and m.GetGID("A") == 0
        assert m.Save(entry("A")) == 1
        assert m.Save(entry("A", author="other")) is None
        assert m.Count() == 1 and m.GetGID("A") == 1 and m.GetGID(entry("A")) == 1
        assert m.Save(entry("B")) == 2

        got = m.Get(1)
        assert list(got) == ["ID", "name", "info_url", "author", "type", "genre", "status",
                             "detail", "site"]
        assert got == dict(entry("A"), ID=1, site="BG")
        assert m.Get("1")["ID"] == "1"  # the id as passed
        assert m.Get(99) is None

        m.Seal(1)
        assert m.Get(1)["status"] == "X"
        m.UpdateStatus(1, "ongoing")
        m.UpdateDesc(1, "new text")
        assert (m.Get(1)["status"], m.Get(1)["detail"]) == ("ongoing", "new text")
        m.UpdateStatus(99, "x"); m.Seal(99); m.UpdateDesc(99, "x")  # no row: no change
        assert m.Count() == 2

        raises(KeyError, m.Save, {"author": "x"})
        bad = entry("C"); del bad["status"]
        raises(KeyError, m.Save, bad)
        raises(KeyError, m.GetGID, {"author": "x"})
        assert m.Count() == 2

        row = m.GetConn().execute("SELECT * FROM ENTR_BG WHERE ID = 2").fetchone()
        assert cs.manga_db2dic(row) == dict(entry("B"), ID=2)
        assert cs.manga_db2dic((1, 2, 3, 4, 5, 6, 7, 8))["status"] == 8
        raises(IndexError, cs.manga_db2dic, (1, 2, 3, 4, 5, 6, 7))

        # Sites share the file and its connection, each with its own table.
        x = cs.MDB("XX")
        assert x.GetConn() is m.GetConn() is cs.mdb.GetConn() and x.Count() == 0
        t = cs.MDB("BG", True)
        assert t.db_name == "../VelmoInfo_TST.db" and t.Count() == 0

        for bad_site in ("B G", "BG]; DROP TABLE [ENTR_BG", "BG\\n", "é"):
            raises(ValueError, cs.MDB, bad_site)
        assert m.Count() == 2
    """)


def test_chapters(cat):
    cat("""
        c = cs.CDB(12345, "BG")
        assert c.db_name == "../books/g12000/m12345/m.db" and c.table_name == "CHPT_BG"
        assert os.path.isfile(c.db_name)
        assert c.GetChaptersCount() == 0 and c.GetAllChpatersFetched() == []
        assert c.Get(1) is None and not c.Has(1)

        c.Save(1, "one", "http://c/1", 100)
        c.Save(1, "other", "http://other", 200)  # present: unchanged
        c.Save(2, "two", "http://c/2", 101)
        assert tuple(c.Get(1)) == (1, "one", "http://c/1", 100) and c.Get(1)["tstamp"] == 100
        assert c.Has(2) and c.GetChaptersCount() == 2

        c.UpdateChapterFetched(1, 12)
        c.UpdateChapterFetched(2, 0)  # address cleared, not fetched
        c.UpdateChapterFetched(9, 1)  # no row: no change
        got = [tuple(r) for r in c.GetAllChpatersFetched()]
        assert got == [(1, "one", None, 12, 100)]
        assert c.Get(2)["url"] is None

        # Objects of one book share its file; another site gets its own table.
        x = cs.CDB(12345, "XX")
        assert x.GetConn() is c.GetConn() and x.GetChaptersCount() == 0
        t = cs.CDB(12345, "BG", True)
        assert t.db_name == "../books/g12000/m12345/m_TST.db" and t.GetChaptersCount() == 0
        raises(ValueError, cs.CDB, 5, "a]b")
        assert not os.path.exists("../books/g0")
    """)
    assert schema(cat.parent / "books/g12000/m12345/m.db", "CHPT_BG") == (
        'CREATE TABLE [CHPT_BG] ("ID" INTEGER PRIMARY KEY NOT NULL UNIQUE, \t\t\t"name" TEXT, '
        '"url" TEXT, "fetched" INTEGER DEFAULT (0), \t\t\t"tstamp" INTEGER DEFAULT (0))')


def test_chapter_file_needs_the_book_tree(cat):
    (cat.parent / "books").rmdir()
    cat("""
        raises(FileNotFoundError, cs.CDB, 5, "BG")
    """)


# --- global ids ----------------------------------------------------------------

def test_global_id_table_and_site_columns(cat):
    cat("""
        g = cs.GDB("BG")
        assert (g.db_name, g.table_name) == ("../GlobalID.db", "ID_MATCH")
        assert g.site_names_list() == [0, "BG"] and g._HasColumn()
        cs.GDB("BG")  # again: no second column, the name stays
        n = cs.GDB("")
        assert n.site_names_list() == [0, "BG"] and not n._HasColumn()
        cs.GDB("BGX")
        cs.GDB("MATCH")  # the table's own name is no column of it
        cs.GDB("A")
        assert g.site_names_list() == [0, "BG", "BGX", "MATCH", "A"]
        assert schema("../GlobalID.db", "ID_MATCH") == (
            'CREATE TABLE [ID_MATCH] ("GID" INTEGER PRIMARY KEY NOT NULL UNIQUE, '
            '[ID_BG] INTEGER, [ID_BGX] INTEGER, [ID_MATCH] INTEGER, [ID_A] INTEGER)')

        # The longer name first.
        t = cs.GDB("BGX", True)
        cs.GDB("BG", True)
        assert t.db_name == "../GlobalID_TST.db" and t.site_names_list() == [0, "BGX", "BG"]

        # Without any site: table and reserved row only.
        e = cs.GDB("", True)
        e.Open("../E.db", "ID_MATCH", "")
        e._CreateTableIfNot()
        assert e.site_names_list() == [0]
        assert schema("../E.db", "ID_MATCH") == (
            'CREATE TABLE [ID_MATCH] ("GID" INTEGER PRIMARY KEY NOT NULL UNIQUE)')
    """)


def test_global_ids(cat):
    cat("""
        g = cs.GDB("BG")
        assert g.AddToNewGlobalID(10) == 1 and g.AddToNewGlobalID(11) == 2
        assert g.AddToNewGlobalID(10) == 1  # known entry: its id, no row added
        assert g.GetGID(11) == 2 and g.GetGID(99) == 0
        assert g.GetMID(2) == 11 and g.GetMID(50) == 0

        x = cs.GDB("XX")
        assert x.GetMID(1) is None  # a row without this site's id
        x.AddToGlobalID(20, 1)
        x.AddToGlobalID(21, 1)  # replaces
        x.AddToGlobalID(22, 77)  # no such row: nothing
        assert x.GetMID(1) == 21 and x.GetGID(21) == 1 and x.GetGID(22) == 0

        # The reserved row keeps the site names.
        raises(ValueError, x.AddToGlobalID, 5, 0)
        raises(ValueError, cs.GDB("").AddToGlobalID, 5, 0)
        assert g.site_names_list() == [0, "BG", "XX"]

        # base lifts a new id below it by base.
        for mid in range(12, 51):
            g.AddToNewGlobalID(mid)
        assert g.GetGID(50) == 41
        assert g.AddToNewGlobalID(60, 500) == 542 and g.GetMID(542) == 60 and g.GetMID(42) == 0
        assert g.AddToNewGlobalID(61, 500) == 543
        assert g.AddToNewGlobalID(62) == 544
        assert g.AddToNewGlobalID(63, 1000) == 1545
        raises(TypeError, g.AddToNewGlobalID, 64, 1.5)

        # Objects without a site change nothing.
        n = cs.GDB("")
        assert n.AddToNewGlobalID(70) is None and n.GetGID(10) is None
        assert n.AddToGlobalID(70, 1) is None
        raises(sqlite3.OperationalError, n.GetMID, 1)  # column ID_ does not exist
        n.site_name = None
        assert n.GetGID(10) is None
        assert g.GetConn().execute("SELECT count(0) FROM ID_MATCH").fetchone()[0] == 46

        # The site name is checked each time a statement is built from it.
        for bad in ("BG] = 1 OR [GID", "BG\\n", "B-G", "ГД"):
            g.site_name = bad
            for call in (g.GetGID, g.GetMID, g.AddToNewGlobalID):
                raises(ValueError, call, 10)
            raises(ValueError, g.AddToGlobalID, 10, 1)
            raises(ValueError, g.CrateColumn)
        g.site_name = "XX"
        assert g.GetGID(21) == 1
        assert g.site_names_list() == [0, "BG", "XX"]
        assert g.GetConn().execute("SELECT count(0) FROM ID_MATCH").fetchone()[0] == 46
    """)


def test_snapshot(cat):
    cat("""
        t = cs.GDB_T()  # no live file yet: made first, then copied
        assert os.path.exists("../GlobalID.db")
        assert (t.db_name, t.table_name, t.site_name) == ("../GlobalID_TMP.db", "ID_MATCH", "")
        assert t.site_names_list() == [0]
        assert t.AddToNewGlobalID(1) is None and t.GetGID(1) is None

        g = cs.GDB("BG")
        g.AddToNewGlobalID(10)
        assert t.site_names_list() == [0]  # the copy does not follow the live file
        t2 = cs.GDB_T()
        assert t2.GetConn() is t.GetConn()
        assert t2.site_names_list() == [0, "BG"]
        t2.Query("SELECT * FROM ID_MATCH WHERE GID > 0")
        assert tuple(t2.FetchOne()) == (1, 10)

        # Test mode copies the test file to the same snapshot.
        cs.GDB("XX", True).AddToNewGlobalID(5)
        t3 = cs.GDB_T(True)
        assert t3.db_name == "../GlobalID_TMP.db" and t3.site_names_list() == [0, "XX"]
        assert sqlite3.connect("../GlobalID_TMP.db").execute("PRAGMA integrity_check").fetchone()[0] == "ok"

        # A snapshot whose walk was stopped keeps its page pending: the next
        # copy is refused until that object lets go of it.
        cs.iterate_DB(lambda r: False, t3)
        raises(sqlite3.OperationalError, cs.GDB_T)
        t3.Refresh()
        assert cs.GDB_T().site_names_list() == [0, "BG"]

    """)


# --- walks --------------------------------------------------------------------

@pytest.mark.parametrize("n, kw, pages, seen", [
    (0, {}, [], 0),
    (10, dict(rows_once=4), [(4, 0), (4, 4), (4, 8)], 10),
    (5, {}, [(5, 0)], 5),
    (10, dict(limit=3), [(3, 0)], 3),
    (10, dict(limit=20), [(10, 0)], 10),
    (10, dict(limit=3, rows_once=2), [(3, 0)], 3),
    (10, dict(condition="WHERE v >= 7"), [(3, 0)], 3),
    (10, dict(condition="WHERE v > 99"), [], 0),
])
def test_iterate_db_pages(cat, n, kw, pages, seen):
    cat(f"""
        db = numbers("../n.db", "T", {n})
        rows = []
        cs.iterate_DB(lambda r: rows.append(tuple(r)) or True, db, **{kw!r})
        cond = {kw.get("condition", "")!r}
        assert db.log[0] == ("SELECT COUNT(0) FROM [T] " + cond, ())
        page_sql = "SELECT * FROM [T] " + cond + " LIMIT ? OFFSET ?"
        assert [v for s, v in db.log[1:-1]] == {pages!r}
        assert all(s == page_sql for s, v in db.log[1:-1])
        assert db.log[-1] == ("Refresh", ())
        first = {n} - {seen} if "v >=" in cond else 0
        assert rows == [(i + 1, i) for i in range(first, first + {seen})]
    """)


def test_iterate_db_callbacks(cat):
    cat("""
        db = numbers("../n.db", "T", 10)
        calls = []
        def stop_at_second(row):
            calls.append(row["v"])
            return len(calls) < 2
        cs.iterate_DB(stop_at_second, db, rows_once=4)
        assert calls == [0, 1] and db.log[-1][0] != "Refresh"

        calls.clear()
        cs.iterate_DB(lambda r: calls.append(r["v"]), db)  # answers None: ends at once
        assert calls == [0]

        for data in (0, "", None, [], False):
            got = []
            cs.iterate_DB(lambda *a: got.append(len(a)) or True, db, user_data=data, limit=2)
            assert got == [1, 1]
        got = []
        cs.iterate_DB(lambda r, d: got.append(d) or True, db, user_data={"k": 1}, limit=2)
        assert got == [{"k": 1}, {"k": 1}]

        for bad in (dict(rows_once=0), dict(rows_once=-4), dict(limit=-1)):
            db.log.clear()
            raises(ValueError, cs.iterate_DB, lambda r: True, db, **bad)
            assert db.log == []
        raises(TypeError, cs.iterate_DB, lambda r: True, db, rows_once=2.5)

        def boom(row):
            raise KeyError("from the callback")
        db.log.clear()
        raises(KeyError, cs.iterate_DB, boom, db)
        assert "Refresh" not in [s for s, v in db.log]
    """)


def test_iterate_mdb_entries_with_a_site_object(cat):
    cat("""
        class FakeSite:
            # A driver's site object: its entry table through get_MDB.
            def __init__(self, table):
                self.table = table
            def get_MDB(self):
                return self.table

        m = cs.MDB("XX")
        for i in range(7):
            m.Save(entry("t%d" % i))
        rec = Rec("../VelmoInfo.db", "ENTR_XX")
        names = []
        cs.iterate_MDB_entries(lambda r: names.append(r["name"]) or True, FakeSite(rec), 3)
        assert names == ["t%d" % i for i in range(7)]
        assert [v for s, v in rec.log[1:-1]] == [(3, 0), (3, 3), (3, 6)]

        names.clear()
        cs.iterate_MDB_entries(lambda r: names.append(r["ID"]) or True, cs.sites_mgr.Site("XX"))
        assert names == list(range(1, 8))
        raises(ValueError, cs.iterate_MDB_entries, lambda r: True, FakeSite(rec), 0)
    """)


def test_get_mng_by_gid(cat):
    cat("""
        assert cs.get_mng_by_gid(1) == {}  # a global id table without sites
        a, b = cs.MDB("AA"), cs.MDB("BB")
        ga, gb = cs.GDB("AA"), cs.GDB("BB")
        a.Save(entry("one-a")); b.Save(entry("one-b")); b.Save(entry("two-b"))
        assert ga.AddToNewGlobalID(1) == 1
        gb.AddToGlobalID(1, 1)
        assert gb.AddToNewGlobalID(2) == 2

        got = cs.get_mng_by_gid(1)
        assert got["name"] == "one-a" and got["site"] == "AA" and got["GID"] == 1
        got = cs.get_mng_by_gid(2)
        assert (got["name"], got["site"], got["GID"], got["ID"]) == ("two-b", "BB", 2, 2)
        assert cs.get_mng_by_gid(3) == {}

        # The first site names an entry its table lacks: the next site answers.
        ga.AddToGlobalID(99, 2)
        assert cs.get_mng_by_gid(2)["site"] == "BB"
        ga.AddToNewGlobalID(98)  # 3: only a missing entry
        assert cs.get_mng_by_gid(3) == {}

        # Test mode reads the test files.
        cs.MDB("AA", True).Save(entry("test-a"))
        cs.GDB("AA", True).AddToNewGlobalID(1)
        assert cs.get_mng_by_gid(1, True)["name"] == "test-a"

        # A site name read from the reserved row is checked before use.
        ga.Execute("UPDATE ID_MATCH SET ID_AA = ? WHERE GID == 0", "AA] FROM x --")
        raises(ValueError, cs.get_mng_by_gid, 1)
    """)


def test_iterate_mangas(cat):
    out = cat("""
        bg, g = cs.mdb, cs.GDB("BG")
        for i in range(5):
            bg.Save(entry("m%d" % i))
        for mid in (3, 1, 5):
            g.AddToNewGlobalID(mid)  # GIDs 1, 2, 3
        g.AddToNewGlobalID(7)  # 4: no such entry
        x = cs.GDB("XX")
        x.AddToNewGlobalID(9)  # 5: no BG id
        print("--")

        seen = []
        def each(m):
            seen.append((m["GID"], m["ID"], m["name"], m["site"]))
            print("book", m["GID"])
            return "NEXT_GID"
        cs.iterate_Mangas(each)
        assert seen == [(1, 3, "m2", "BG"), (2, 1, "m0", "BG"), (3, 5, "m4", "BG")]

        print("--")
        seen.clear()
        cs.iterate_Mangas(lambda m: seen.append(m["GID"]) or "STOP")
        assert seen == [1]
        print("--")

        # The walk reads the snapshot, taken when it starts.
        seen.clear()
        def add_while_walking(m):
            seen.append(m["GID"])
            if m["GID"] == 1:
                g.AddToNewGlobalID(2)
            return "NEXT_GID"
        cs.iterate_Mangas(add_while_walking)
        assert seen == [1, 2, 3]
        seen.clear()
        cs.iterate_Mangas(lambda m: seen.append(m["GID"]) or "NEXT_GID")
        assert seen == [1, 2, 3, 6]
    """)
    first, second = out.split("--\n")[1:3]
    assert first == ("get manga id 3\nbook 1\nget manga id 1\nbook 2\n"
                     "get manga id 5\nbook 3\n")
    assert second == "get manga id 3\n"

"""The PyMySQL client class DB of frame.RedUD."""

import pymysql
import pytest

from frame.RedUD import DB as dbmod
from conftest import free_port, mysql_admin
from frame.RedUD.DB import DB

HOST, USER, PW, PORT = "127.0.0.1", "root", "", 3306


_admin = mysql_admin


@pytest.fixture
def scratch(unique_name):
    _admin(f"CREATE DATABASE `{unique_name}` CHARACTER SET utf8mb4")
    _admin(f"CREATE TABLE `{unique_name}`.bars (t INT, c DOUBLE)")
    _admin(f"INSERT INTO `{unique_name}`.bars VALUES (1, 1.5), (2, 2.5), (3, 3.5)")
    yield unique_name
    _admin(f"DROP DATABASE IF EXISTS `{unique_name}`")


@pytest.fixture
def link(scratch):
    d = DB(HOST, USER, PW, scratch, "", "utf8", PORT)
    yield d
    d.conn.close()  # its open transaction would hold the table against the drop


def test_module_names_and_defaults(scratch):
    assert dbmod.pymysql is pymysql and dbmod.time.__name__ == "time"
    assert DB.cursor is None and DB.conn is None and DB.table_name is None
    d = DB(HOST, USER, PW, scratch)
    assert (d.table_name, d.charset, d.port, d.GetDBName()) == ("", "gbk", 3306, scratch)
    assert d.IsConnect()
    d.conn.close()


def test_query_binds_values_in_marker_order(link):
    link.Query("SELECT t, c FROM bars WHERE t >= %s AND c < %s ORDER BY t", 2, 3.0)
    assert link.FetchAll() == ((2, 2.5),)
    assert link.Query("SELECT COUNT(*) FROM bars WHERE '%s' = 'x'") is None  # unchanged text
    assert link.FetchOne_1_Col() == 0
    link.Query("SELECT t FROM bars ORDER BY t")
    assert link.FetchOne() == (1,) and link.FetchOne_1_Col() == 2
    link.Query("SELECT t FROM bars WHERE t > 9")
    with pytest.raises(TypeError):
        link.FetchOne_1_Col()


@pytest.mark.parametrize("bad", [("SELEC t FROM bars",), ("SELECT %s, %s", 1),
                                 ("SELECT * FROM missing_table",)])
def test_failed_query_prints_and_leaves_no_earlier_rows(link, capsys, bad):
    link.Query("SELECT t FROM bars ORDER BY t")
    assert link.Query(*bad) is None
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(f"Error: cant connect db names {link.db} "
                                               f"from host {HOST} ")
    assert link.FetchOne() is None and link.FetchAll() == ()
    link.Query("SELECT t FROM bars WHERE t = %s", 3)  # the next statement reads again
    assert link.FetchAll() == ((3,),)


def test_execute_raises_and_writes_need_commit(link, scratch):
    with pytest.raises(pymysql.err.ProgrammingError):
        link.Execute("SELEC t FROM bars")
    assert link.Executemany("INSERT INTO bars VALUES (%s, %s)", [(4, 4.5), (5, 5.5)]) == 2
    assert _admin(f"SELECT COUNT(*) FROM `{scratch}`.bars") == ((3,),)
    link.Commit()
    assert _admin(f"SELECT COUNT(*) FROM `{scratch}`.bars") == ((5,),)
    assert link.Execute("UPDATE bars SET c = %s WHERE t = %s", 0.0, 5) == 1


def test_refused_server_prints_one_line_and_keeps_no_connection(capsys):
    port = free_port()
    d = DB(HOST, USER, "s3cret-pw", "stock_realtime", "", "utf8", port)
    out = capsys.readouterr().out
    assert out.count("\n") == 1
    assert out.startswith(f"Error: cant connect db names stock_realtime from host {HOST} ")
    assert "s3cret-pw" not in out
    assert not d.IsConnect() and d.conn is None and d.cursor is None
    assert d.Query("SELECT 1") is None  # reported, not raised
    assert d.FetchAll() == () and d.FetchOne() is None
    capsys.readouterr()
    with pytest.raises(AttributeError):
        d.Execute("SELECT 1")


def test_reconnect_gives_a_new_cursor(link, capsys):
    link.Query("SELECT t FROM bars")
    old = link.cursor
    link.conn.close()
    link.Query("SELECT 1")
    assert capsys.readouterr().out.startswith("Error: cant connect db names")
    link.ReConnect()
    assert link.cursor is not old and not link.FetchAll()
    link.Query("SELECT COUNT(*) FROM bars")
    assert link.FetchOne_1_Col() == 3


def _drop_within(db, table, seconds=3):
    """DROP TABLE from another session, failing instead of waiting on a lock."""
    conn = pymysql.connect(host=HOST, port=PORT, user=USER, password=PW, database=db,
                           autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.execute("SET SESSION lock_wait_timeout = %s", (seconds,))
            cur.execute(f"DROP TABLE `{table}`")
    finally:
        conn.close()


def test_reads_leave_no_transaction_open(link, scratch):
    link.Query("SELECT t FROM bars ORDER BY t")
    _admin(f"INSERT INTO `{scratch}`.bars VALUES (4, 4.5)")
    link.Query("SELECT COUNT(*) FROM bars")  # a fresh snapshot each time
    assert link.FetchOne() == (4,)
    assert link.FetchAll() == ()
    link.Query("SELECT t FROM bars WHERE t = %s", 1)
    assert not link.conn.get_autocommit()  # still explicit Commit for writes
    _drop_within(scratch, "bars")  # no metadata lock held by the reader


def test_reads_between_writes_keep_the_write_uncommitted(link, scratch):
    link.Execute("INSERT INTO bars VALUES (%s, %s)", 9, 9.5)
    link.Query("SELECT COUNT(*) FROM bars")
    assert link.FetchOne() == (4,)
    link.conn.rollback()
    link.Query("SELECT COUNT(*) FROM bars")
    assert link.FetchOne() == (3,)  # the read committed nothing
    link.Execute("INSERT INTO bars VALUES (%s, %s)", 9, 9.5)
    link.Commit()
    assert _admin(f"SELECT COUNT(*) FROM `{scratch}`.bars") == ((4,),)
    link.Query("SELECT 1")
    _drop_within(scratch, "bars")


def test_stacked_statements_are_refused(link, capsys):
    assert link.Query("SELECT 1; SELECT 2") is None
    assert capsys.readouterr().out.startswith("Error: cant connect db names")
    assert link.FetchAll() == ()
    link.Query("SELECT 3")
    assert link.FetchAll() == ((3,),)
    link.Query("SELECT 4")
    assert link.FetchOne() == (4,)


def test_del_closes_the_connection(scratch):
    d = DB(HOST, USER, PW, scratch, "", "utf8", PORT)
    conn = d.conn
    d.__del__()
    assert not conn.open


def test_silent_server_gives_up_and_reports(capsys, monkeypatch):
    from fixtures.silent_server import SilentServer
    monkeypatch.setattr(dbmod, "_TIMEOUT", 1)
    server = SilentServer()
    try:
        d = DB(HOST, USER, PW, "silent", "", "utf8", server.port)
    finally:
        server.close()
    out = capsys.readouterr().out
    assert out.startswith(f"Error: cant connect db names silent from host {HOST} ")
    assert d.conn is None and not d.IsConnect()


@pytest.mark.parametrize("call, message", [
    (lambda d: d.Execute("INSERT INTO bars VALUES (%s, %s)", 4, float("nan")), r"args\[1\] is nan"),
    (lambda d: d.Executemany("INSERT INTO bars VALUES (%s, %s)", [(4, 1.0), (5, float("inf"))]),
     r"params\[1\]\[1\] is inf"),
    (lambda d: d.Execute("INSERT INTO bars VALUES (%s, %s)", 4, "\udc80"),
     r"args\[1\] holds a lone surrogate"),
])
def test_values_sql_cannot_take_are_refused_by_name(link, call, message):
    with pytest.raises(ValueError, match=message):
        call(link)
    link.Query("SELECT COUNT(*) FROM bars")
    assert link.FetchOne_1_Col() == 3

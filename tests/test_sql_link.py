"""Stock-database connections: corekit.create_database, sql_link and the common.db base."""
from decimal import Decimal
import signal
import textwrap

import mysql.connector
import pandas as pd
import pytest

import corekit
from common import db as dbbase
from common import sql_link

from conftest import free_port, mysql_admin, run_python

SERVER = {"host": "127.0.0.1", "port": 3306, "user": "root", "passwd": "", "charset": "utf8mb4"}


_admin = mysql_admin


@pytest.fixture
def scratch(unique_name):
    """Settings of an empty scratch database."""
    _admin(f"CREATE DATABASE `{unique_name}` CHARACTER SET utf8mb4")
    yield dict(SERVER, db=unique_name)
    _admin(f"DROP DATABASE IF EXISTS `{unique_name}`")


def _link(settings, table=""):
    return sql_link.create(dict(settings, table=table))


# --- statements -----------------------------------------------------------------

def test_round_trip_binds_values_and_reads_rows(scratch):
    link = _link(scratch)
    assert (link.host, link.port, link.user, link.db, link.table_name) == (
        "127.0.0.1", 3306, "root", scratch["db"], "")
    link.Execute("CREATE TABLE t (id INT, name VARCHAR(32), px DOUBLE)")
    rows = [(1, "O'Brien; DROP TABLE t", 1.5), (2, "浦发银行", None), (3, "%s", 2.25)]
    link.Executemany("INSERT INTO t VALUES (%s, %s, %s)", rows)

    link.Query("SELECT id, name, px FROM t WHERE id >= %s ORDER BY id", 1)
    assert link.FetchOne() == rows[0]
    assert link.FetchAll() == rows[1:]
    assert link.FetchOne() is None and link.FetchAll() == []

    link.Query("SELECT name FROM t WHERE id = %s AND name = %s", 3, "%s")
    assert link.FetchAll() == [("%s",)]
    link.Query("SELECT COUNT(*) FROM t WHERE name LIKE '%%'")  # no values: text unchanged
    assert link.FetchOne() == (3,)

    frame = pd.read_sql("SELECT id, name FROM t WHERE id < %s ORDER BY id", link.conn,
                        params=(3,))
    assert list(frame.columns) == ["id", "name"] and list(frame["id"]) == [1, 2]


def test_writes_survive_a_reconnect_without_commit(scratch):
    writer = _link(scratch)
    writer.Execute("CREATE TABLE t (v INT)")
    writer.Executemany("INSERT INTO t VALUES (%s)", [(1,), (2,), (3,)])
    writer.Execute("UPDATE t SET v = v * 10 WHERE v = %s", 3)

    other = _link(scratch)  # another session sees only committed rows
    other.Query("SELECT v FROM t ORDER BY v")
    assert other.FetchAll() == [(1,), (2,), (30,)]

    writer.conn.close()
    writer._connect()  # the same object, reconnected
    writer.Query("SELECT COUNT(*) FROM t")
    assert writer.FetchOne() == (3,)


def test_failed_statement_leaves_no_rows_of_an_earlier_one(scratch):
    link = _link(scratch)
    link.Query("SELECT 1 UNION SELECT 2")
    with pytest.raises(mysql.connector.Error):
        link.Query("SELEC broken")
    assert link.FetchOne() is None and link.FetchAll() == []

    link.Query("SELECT 1 UNION SELECT 2")
    link.FetchOne()
    with pytest.raises(mysql.connector.Error):
        link.Query("SELECT %s, %s", 1)  # too few values
    assert link.FetchAll() == []


def test_fetches_refuse_foreign_row_state():
    # a subclass that rebinds the pending rows gets an error, not a crash
    code = """
from common import db
class Link(db.DB):
    def _connect(self):
        pass
link = Link(host="h", port=1, user="u", passwd="p", db="d")
for bad in (5, None, (1, 2)):
    link._rows = bad
    for fetch in (link.FetchOne, link.FetchAll):
        try:
            fetch()
        except TypeError:
            print("refused")
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["refused"] * 6


@pytest.mark.parametrize("table", ["plain", "with space", "back`quote", "semi;colon`; DROP x"])
def test_iterater_reads_whole_rows_of_an_odd_table_name(scratch, table):
    admin = _link(scratch)
    quoted = "`" + table.replace("`", "``") + "`"
    admin.Execute(f"CREATE TABLE {quoted} (id INT AUTO_INCREMENT PRIMARY KEY,"
                  " code VARCHAR(16), time INT, close INT)")
    admin.Executemany(f"INSERT INTO {quoted} (code, time, close) VALUES (%s, %s, %s)",
                      [("SH.600588", 20180103, 1210), ("SH.600588", 20180102, 1200),
                       ("SZ.300331", 20180102, 2010), ("O'Neil", 20180102, 1)])
    link = _link(scratch, table)
    assert link.table_name == table
    rows = list(dbbase.iterater(link, condition="code = %s AND time >= %s ORDER BY time",
                                params=["SH.600588", 20180101]))
    assert [r[1:] for r in rows] == [("SH.600588", 20180102, 1200), ("SH.600588", 20180103, 1210)]
    assert isinstance(rows[0][0], int)  # the first column comes whole
    assert [r[1] for r in dbbase.iterater(link, condition="code = %s", params=("O'Neil",))] \
        == ["O'Neil"]
    assert len(list(dbbase.iterater(link))) == 4


def test_iterater_needs_a_table(scratch):
    with pytest.raises(ValueError):
        dbbase.iterater(_link(scratch), condition="1")


# --- create_database --------------------------------------------------------------

def test_create_database_uses_db_conf_and_records_the_table(use_stock_db, capsys):
    shared = corekit.get_db_info()
    link = corekit.create_database(table="tdx_day_data")
    assert link.table_name == "tdx_day_data" and shared["table"] == "tdx_day_data"
    link = corekit.create_database()
    assert link.table_name == "" and shared["table"] == ""
    link.Query("SELECT COUNT(*) FROM `tdx_day_data` WHERE code = %s", "SH.600588")
    assert link.FetchOne()[0] > 0
    assert capsys.readouterr().out == f"connect 127.0.0.1:3306 {use_stock_db['db']} root\n" * 2

    empty = {}
    corekit.create_database(empty, "x")
    assert empty == {} and shared["table"] == "x"


def test_create_database_with_a_mapping_changes_that_mapping(stock_db, capsys):
    info = dict(stock_db)
    link = corekit.create_database(info, table="index_day_data")
    assert info["table"] == "index_day_data" and link.db == stock_db["db"]
    assert capsys.readouterr().out == f"connect 127.0.0.1:3306 {stock_db['db']} root\n"


def test_create_database_refuses_incomplete_or_foreign_settings(capsys):
    info = {"host": "127.0.0.1", "port": 3306, "db": "x"}
    with pytest.raises(KeyError, match="create_database: info key 'user': is missing"):
        corekit.create_database(info)
    assert info["table"] == "" and capsys.readouterr().out == ""
    with pytest.raises(TypeError, match="create_database: info key 'timeout'"):
        corekit.create_database(dict(SERVER, db="x", timeout=3))
    with pytest.raises(TypeError):
        sql_link.create(None)


def test_unreachable_server_is_logged_once_and_statements_fail_clearly(in_tmp):
    (in_tmp / "log").mkdir()
    port = free_port()
    code = textwrap.dedent(f"""
        import corekit
        link = corekit.create_database({{"host": "127.0.0.1", "port": {port}, "user": "root",
                                        "passwd": "s3cret-pw", "db": "nowhere",
                                        "charset": "utf8mb4"}})
        print("object", type(link).__name__, link.conn, link.cursor)
        try:
            link.Query("SELECT 1")
        except ConnectionError as e:
            print("raised", e)
        print("rows", link.FetchAll(), link.FetchOne())
    """)
    result = run_python(code, cwd=in_tmp)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert f"connect 127.0.0.1:{port} nowhere root" in out
    assert "object DB_mysql_connector None None" in out
    assert "raised" in out and "nowhere" in out.split("raised", 1)[1]
    assert "127.0.0.1" in out.split("raised", 1)[1]
    assert "rows [] None" in out
    lines = (in_tmp / "log" / "sys.log").read_text(encoding="utf-8").splitlines()
    assert len(lines) == 1
    assert "Error: cant connect db names nowhere from host 127.0.0.1 " in lines[0]
    assert "s3cret-pw" not in out + result.stderr + lines[0]


def test_import_order_and_names():
    assert sql_link.DB is dbbase.DB and issubclass(sql_link.DB_mysql_connector, dbbase.DB)
    assert corekit.db is sql_link
    with pytest.raises(TypeError):
        dbbase.DB(host="h", port=1, user="u", passwd="p", db="d")  # _connect is abstract


def test_silent_server_gives_up_and_reports(in_tmp, monkeypatch):
    from fixtures.silent_server import SilentServer
    (in_tmp / "log").mkdir()
    monkeypatch.setattr(sql_link, "_TIMEOUT", 1)
    server = SilentServer()
    try:
        link = corekit.create_database({"host": "127.0.0.1", "port": server.port, "user": "root",
                                        "passwd": "", "db": "silent", "charset": "utf8mb4"})
    finally:
        server.close()
    assert link.conn is None and link.cursor is None
    with pytest.raises(ConnectionError):
        link.Query("SELECT 1")
    line = (in_tmp / "log" / "sys.log").read_text(encoding="utf-8")
    assert "Error: cant connect db names silent from host 127.0.0.1 " in line


def test_ctrl_c_during_the_connect_comes_after_it(scratch, monkeypatch):
    """The connector's C connect crashes when an interrupt is raised inside it:
    a SIGINT arriving meanwhile is raised once the connect is done."""
    real, done = mysql.connector.connect, []

    def connect(**kw):
        signal.raise_signal(signal.SIGINT)  # Ctrl-C in the middle of the connect
        conn = real(**kw)
        done.append(conn)
        return conn

    class Connector:
        def __getattr__(self, name):
            return connect if name == "connect" else getattr(mysql.connector, name)

    monkeypatch.setattr(sql_link, "mysql", type("M", (), {"connector": Connector()}))
    previous = signal.getsignal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        _link(scratch)
    assert len(done) == 1 and done[0].is_connected()
    assert signal.getsignal(signal.SIGINT) is previous
    done[0].close()


def test_ctrl_c_during_a_statement_comes_after_it(scratch, monkeypatch):
    """The connector's C code converts values without checking for errors: a
    SIGINT arriving meanwhile is raised once the statement is done."""
    from mysql.connector.connection_cext import CMySQLConnection
    link = _link(scratch)
    real = CMySQLConnection.prepare_for_mysql

    def prepare(self, params):
        signal.raise_signal(signal.SIGINT)  # Ctrl-C while the values are converted
        return real(self, params)

    monkeypatch.setattr(CMySQLConnection, "prepare_for_mysql", prepare)
    previous = signal.getsignal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        link.Query("SELECT %s, %s", 7, "x")
    assert link.FetchAll() == [(7, "x")]
    assert signal.getsignal(signal.SIGINT) is previous


def test_a_stream_of_interrupts_never_breaks_a_link(scratch):
    """SIGINTs every fraction of a millisecond while statements run: each ends
    whole, then raises KeyboardInterrupt; the process neither crashes nor loses
    its link."""
    code = textwrap.dedent(f"""
        import os, signal, threading, time
        from common import sql_link
        link = sql_link.create({dict(scratch)!r})
        armed = stop = False
        def handler(number, frame):
            if armed:
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        def pester():
            while not stop:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(0.0002)
        threading.Thread(target=pester, daemon=True).start()
        done = interrupted = 0
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            try:
                armed = True
                link.Query("SELECT %s, %s, %s", 1, "a", 2.5)
                armed = False
                done += 1
            except KeyboardInterrupt:
                armed = False
                interrupted += 1
        stop = True
        link.Query("SELECT %s", 5)
        print(interrupted > 0, link.FetchAll())
    """)
    out = run_python(code, timeout=60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split("\n")[-2] == "True [(5,)]"
    assert "Exception ignored" not in out.stderr


def test_stacked_statements_are_refused_and_the_link_goes_on(scratch):
    link = _link(scratch)
    link.Execute("CREATE TABLE t (v INT)")
    for sql in ("SELECT 1; SELECT 2", "SELECT 1; DROP TABLE t", "INSERT INTO t VALUES (1); SELECT 5"):
        with pytest.raises(mysql.connector.Error):
            link.Query(sql)
        assert link.FetchAll() == []
    link.Query("SELECT 3")
    assert link.FetchAll() == [(3,)]
    link.Query("SELECT COUNT(*) FROM t")  # nothing stacked ran
    assert link.FetchOne() == (0,)



def test_links_use_the_connectors_c_extension_whatever_the_import_order(scratch):
    code = textwrap.dedent(f"""
        import ssl, hashlib, httpx  # the interpreter's OpenSSL first
        import mysql.connector
        import corekit
        link = corekit.create_database({dict(scratch)!r})
        print(mysql.connector.HAVE_CEXT, type(link.conn).__name__)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "True CMySQLConnection"


@pytest.mark.parametrize("charset", ["utf8mb4", "gbk"])
def test_rows_read_natively_equal_the_connectors_own(scratch, charset):
    link = _link(dict(scratch, charset=charset))
    link.Execute("""CREATE TABLE t (a TINYINT, b SMALLINT, c INT, d BIGINT, e BIGINT UNSIGNED,
        f MEDIUMINT, g YEAR, h VARCHAR(10), i CHAR(4), j VARBINARY(4), k BINARY(2),
        l ENUM('x','y'), m SET('p','q'), n INT UNSIGNED, o DECIMAL(8,3), p DOUBLE, q DATE,
        r TEXT, s VARCHAR(8) CHARACTER SET gbk)""")
    link.Executemany("INSERT INTO t VALUES (" + ", ".join(["%s"] * 19) + ")", [
        (-128, -32768, -2**31, -2**63, 2**64 - 1, -2**23, 2021, "浦发 银行", "ab", b"x\0y",
         b"z", "y", "p,q", 2**32 - 1, Decimal("-12.345"), 1.5, "2021-03-15", "长文本", "中文"),
        (0, 7, 1234567, 10**17, 10**18, 0, 1999, "", "", b"", b"", "x", "", 0, Decimal("0"), -0.0,
         "1999-12-31", "", ""),
        tuple([None] * 19),
    ])
    cur = link.conn.cursor()
    for sql in ("SELECT * FROM t", "SELECT a, c, h, j FROM t", "SELECT h, g FROM t WHERE a = 0"):
        link.Query(sql)
        ours = link.FetchAll()
        cur.execute(sql)
        theirs = cur.fetchall()
        assert ours == theirs
        assert [[type(v) for v in row] for row in ours] == [[type(v) for v in row] for row in theirs]
    link.Query("SELECT COUNT(*) FROM t")  # the link goes on after a native fetch
    assert link.FetchOne() == (3,) and link.FetchOne() is None

    def python_loop(*args, **kw):
        raise AssertionError("rows read through the connector's Python loop")
    link.conn.get_rows = python_loop
    link.Query("SELECT a, c, h, j FROM t WHERE a < 0")
    assert link.FetchAll()[0] == (-128, -2**31, "浦发 银行", b"x\0y")



# --- settings, values and names SQL cannot take, lost and shared links ---------------

def _create_from_db_conf(tmp_path, text):
    """The last stderr line (the error a user sees) and all of stderr, of a fresh
    interpreter whose conf/db.conf holds `text` (a frozen build's base directory)."""
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "db.conf").write_bytes(text if isinstance(text, bytes) else text.encode())
    result = run_python(textwrap.dedent(f"""
        import sys
        sys.frozen, sys.executable = True, {str(tmp_path / "python")!r}
        import corekit
        corekit.create_database()
    """), cwd=tmp_path)
    assert result.returncode != 0
    return result.stderr.splitlines()[-1], result.stderr


def _db_conf(**changes):
    info = dict(SERVER, passwd="s3cret-pw", db="x")
    for key, value in changes.items():
        if value is None:
            del info[key]
        else:
            info[key] = value
    return "db_info = %r\n" % info


@pytest.mark.parametrize("text, error, key", [
    (_db_conf(db=None), "KeyError", "'db'"),
    (_db_conf(passwd=None), "KeyError", "'passwd'"),
    (_db_conf(host=None), "KeyError", "'host'"),
    (_db_conf(port="3306"), "TypeError", "'port'"),
    (_db_conf(user=7), "TypeError", "'user'"),
    (_db_conf(timeout=3), "TypeError", "'timeout'"),
    ("other = 1\n", "KeyError", "db_info"),
    # the file itself broken: the line and the key are told, never the line's text
    (_db_conf().replace("'s3cret-pw'", "'s3cret-pw"), "SyntaxError", "line 1, key passwd"),
    (_db_conf().replace("'s3cret-pw'", "s3cret_pw"), "NameError", "line 1, key passwd"),
    ("db_info = {'host': '127.0.0.1',\n 'passwd': 's3cret-pw\n", "SyntaxError", "line 2, key passwd"),
    (b"db_info = {'host': '127.0.0.1',\n 'passwd': 's3cret\xe9-pw'}\n", "UnicodeDecodeError",
     "line 2, key passwd: invalid continuation byte"),
])
def test_db_conf_mistakes_name_the_file_and_the_key(tmp_path, text, error, key):
    last, err = _create_from_db_conf(tmp_path, text)
    assert last.startswith(error + ": ") and "conf/db.conf" in last and key in last, err
    assert "s3cret" not in err and "incompatible function arguments" not in err


def test_a_lost_connection_connects_again_on_the_next_call(scratch):
    link = _link(scratch)
    link.Query("SELECT CONNECTION_ID()")
    (first,) = link.FetchOne()
    _admin(f"KILL {first}")
    with pytest.raises(mysql.connector.Error):
        link.Query("SELECT 1")
    link.Query("SELECT CONNECTION_ID()")
    (second,) = link.FetchOne()
    assert second != first
    link.Execute("CREATE TABLE t (v INT)")  # writes autocommit again
    link.Execute("INSERT INTO t VALUES (%s)", 5)
    assert _admin(f"SELECT v FROM `{scratch['db']}`.t") == ((5,),)
    assert list(dbbase.iterater(_link(scratch, "t"))) == [(5,)]


@pytest.mark.parametrize("call, name", [
    (lambda link: link.Query("SELECT %s", float("nan")), r"args\[0\] is nan"),
    (lambda link: link.Execute("INSERT INTO t VALUES (%s, %s)", 1, float("-inf")), r"args\[1\] is -inf"),
    (lambda link: link.Executemany("INSERT INTO t VALUES (%s, %s)", [(1, 2.0), (2, float("nan"))]),
     r"params\[1\]\[1\] is nan"),
    (lambda link: link.Query("SELECT %s", "SH.\udc80"), r"args\[0\] holds a lone surrogate"),
    (lambda link: dbbase.iterater(link, "a = %s", [float("nan")]), r"params\[0\] is nan"),
    (lambda link: dbbase.iterater(link, "a = '\ud800'"), "condition holds a lone surrogate"),
    (lambda link: link.Query("SELECT %s", Decimal("NaN")), r"args\[0\] is Decimal\('NaN'\)"),
    (lambda link: link.Execute("INSERT INTO t VALUES (%s, %s)", 1, Decimal("-Infinity")),
     r"args\[1\] is Decimal\('-Infinity'\)"),
    (lambda link: link.Executemany("INSERT INTO t VALUES (%s, %s)", [(1, 2), (Decimal("sNaN"), 3)]),
     r"params\[1\]\[0\] is Decimal\('sNaN'\)"),
])
def test_values_sql_cannot_take_are_refused_by_name(scratch, call, name):
    link = _link(scratch, "t")
    link.Execute("CREATE TABLE t (a INT, b DOUBLE)")
    with pytest.raises(ValueError, match=name):
        call(link)
    link.Query("SELECT COUNT(*) FROM t")  # nothing was written, the link goes on
    assert link.FetchOne() == (0,)


@pytest.mark.parametrize("table", ["t\x00", "t\udc80", "t%s", "t%(a)s"])
def test_iterater_refuses_a_table_name_sql_cannot_take(scratch, table):
    with pytest.raises(ValueError, match="table_name holds a (NUL|lone surrogate|%)"):
        dbbase.iterater(_link(scratch, table))


def test_one_link_shared_by_threads_takes_turns(scratch):
    """Not a supported use (each caller should open its own link), but it must not
    bring the process down."""
    code = textwrap.dedent(f"""
        import threading
        import corekit
        from common import db
        link = corekit.create_database({dict(scratch)!r}, "t")
        link.Execute("CREATE TABLE t (v INT)")
        link.Executemany("INSERT INTO t VALUES (%s)", [(i,) for i in range(300)])
        errors = []

        def work(n):
            try:
                for i in range(60):
                    link.Query("SELECT v FROM t WHERE v < %s", n)
                    link.FetchAll()
                    link.Execute("UPDATE t SET v = v WHERE v = %s", i)
                    assert len(list(db.iterater(link, "v < %s", [n]))) == n
            except Exception as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(n,)) for n in (100, 200, 300, 50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("errors", errors)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "errors []"

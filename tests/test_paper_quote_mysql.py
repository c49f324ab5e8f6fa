"""GetMinHQ over two real MariaDB servers: the shared local one and a private second one."""
import pytest

from fixtures.second_mariadb import connect, second_mariadb  # noqa: F401
from frame.RedUD.PaperQuoteServer import PaperQuoteServer

SHARED = {"host": "127.0.0.1", "port": 3306, "user": "root", "passwd": ""}
COLUMNS = ("InstrumentID VARCHAR(32), `Time` BIGINT, OpenPrice DOUBLE, ClosePrice DOUBLE, "
           "HighestPrice DOUBLE, LowestPrice DOUBLE, Volume BIGINT")


def run(info, *statements):
    conn = connect(info)
    try:
        with conn.cursor() as cur:
            for sql, *params in statements:
                cur.execute(sql, params or None)
    finally:
        conn.close()


@pytest.fixture
def tables(second_mariadb, unique_name):
    """A table of our own in "stock_realtime" on both servers; yields its name. The
    database itself stays: runs sharing the server may hold tables in it at any moment."""
    for info in (SHARED, second_mariadb):
        run(info, ("CREATE DATABASE IF NOT EXISTS stock_realtime",),
            (f"CREATE TABLE stock_realtime.`{unique_name}` ({COLUMNS})",))
    yield unique_name
    for info in (SHARED, second_mariadb):
        run(info, (f"DROP TABLE IF EXISTS stock_realtime.`{unique_name}`",))


def insert(info, table, rows):
    run(info, *[(f"INSERT INTO stock_realtime.`{table}` VALUES (%s, %s, %s, %s, %s, %s, %s)", *row)
                for row in rows])


def bar(code, stamp, volume):
    return (code, stamp, 1.5, 2.5, 3.5, 0.5, volume)


@pytest.fixture
def make_server(base_dir_conf, tmp_path, capsys):
    def make(conf):
        (base_dir_conf / "conf" / "paper_quote.conf").write_text(conf, encoding="utf-8")
        s = PaperQuoteServer(str(tmp_path / "sim"))
        return s, capsys.readouterr().out
    return make


@pytest.fixture
def base_dir_conf(tmp_path, monkeypatch):
    import corekit
    (tmp_path / "conf").mkdir()
    monkeypatch.setattr(corekit, "get_path_dirname", lambda: str(tmp_path))
    return tmp_path


def conf_text(first, second):
    lines = []
    for prefix, info in (("db_", first), ("db2_", second)):
        for key in ("host", "user", "passwd", "port"):
            if key in info:
                lines.append(f"{prefix}{key} = {info[key]!r}")
    return "\n".join(lines) + "\n"


def test_fallback_between_two_servers(make_server, tables, second_mariadb, capsys):
    insert(SHARED, tables, [bar("rb2105", 2001020900 + i, 10 + i) for i in range(5)])
    insert(second_mariadb, tables, [bar("rb2105", 2001020900, 999),
                                    bar("rb2110", 2201040930, 1), bar("rb2110", 2201041000, 2),
                                    bar("rb2110", 2201041001, 3), bar("rb2110", 2201041030, 4)])
    server, out = make_server(conf_text(SHARED, second_mariadb))
    assert out == "" and server.db.IsConnect() and server.db2.IsConnect()
    server.custome_code_table["rb"] = tables  # the test's own table, quoted into the statement

    server.SetDateTime(200102, 903)
    got = server.GetMinHQ("rb2105", 2)
    assert got == [{"time": 2001020902, "open": 1.5, "close": 2.5, "high": 3.5, "low": 0.5, "volume": 12},
                   {"time": 2001020903, "open": 1.5, "close": 2.5, "high": 3.5, "low": 0.5, "volume": 13}]
    assert [list(r) for r in got] == [["time", "open", "close", "high", "low", "volume"]] * 2
    # the first link answered with fewer rows than asked: the fallback is not asked
    assert [r["volume"] for r in server.GetMinHQ("rb2105", 50)] == [10, 11, 12, 13]

    server.SetDateTime(220104, 1001)  # stamps beyond 32 bits; the bar of now is included
    assert [r["time"] for r in server.GetMinHQ("rb2110", 5)] == [2201040930, 2201041000, 2201041001]
    assert [r["time"] for r in server.GetMinHQ("rb2110", 1)] == [2201041001]
    assert server.GetMinHQ("rb2110", 0) == [] and server.GetMinHQ("rb2110", -3) == []
    assert server.GetMinHQ("rb2199", 5) == []
    assert capsys.readouterr().out == ""


def test_unknown_product_asks_no_link(make_server, tables):
    server, _ = make_server(conf_text(SHARED, SHARED))
    server.SetDateTime(200102, 903)
    with pytest.raises(KeyError, match="zz"):
        server.GetMinHQ("zz2105", 3)


def test_failed_links(make_server, tables, second_mariadb, capsys):
    insert(second_mariadb, tables, [bar("rb2105", 2001020900, 7)])
    wrong = dict(SHARED, user="qt_no_such_user", passwd="pw-never-shown")
    server, out = make_server(conf_text(wrong, second_mariadb))
    assert out.startswith("Error: cant connect db names stock_realtime from host 127.0.0.1 ")
    assert "pw-never-shown" not in out and out.count("\n") == 1
    server.custome_code_table["rb"] = tables
    server.SetDateTime(200102, 930)
    assert [r["volume"] for r in server.GetMinHQ("rb2105", 3)] == [7]  # the fallback answers
    assert "Error: cant connect db names stock_realtime" in capsys.readouterr().out

    server, out = make_server(conf_text(wrong, dict(wrong, port=second_mariadb["port"])))
    assert out.count("Error: cant connect db names") == 2
    server.SetDateTime(200102, 930)
    assert server.GetMinHQ("rb2105", 3) == []  # no error reaches the caller


@pytest.mark.parametrize("table, message", [("bars\x00", "holds a NUL"),
                                            ("bars\udc80", "holds a lone surrogate")])
def test_a_table_name_sql_cannot_take(make_server, tables, table, message):
    server, _ = make_server(conf_text(SHARED, SHARED))
    server.custome_code_table["rb"] = table
    server.SetDateTime(200102, 903)
    with pytest.raises(ValueError, match="table name " + message):
        server.GetMinHQ("rb2105", 3)

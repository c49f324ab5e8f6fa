// A small MySQL client over PyMySQL: connects when built, one cursor, and
// reports a failed connect or a failed Query by a printed line. Writes wait
// for Commit; a Query with no write pending ends its transaction at once, so
// a reader holds no snapshot and no table locks between statements.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/sql_args.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // this module: `pymysql` and `_TIMEOUT` are read from it per call

void report(nb::handle self, nb::handle error) {
    qt::kit::print(nb::str("Error: cant connect db names {} from host {} {}")
                       .format(self.attr("db"), self.attr("host"), nb::str(error)));
}

// Runs `body`; any Exception becomes the printed report.
template <typename F> void reported(nb::handle self, F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        report(self, e.value());
    }
}

void connect(nb::handle self) {
    reported(self, [&] {
        nb::object conn = g_module.attr("pymysql").attr("connect")(
            nb::arg("host") = self.attr("host"), nb::arg("port") = self.attr("port"),
            nb::arg("user") = self.attr("user"), nb::arg("password") = self.attr("passwd"),
            nb::arg("database") = self.attr("db"), nb::arg("charset") = self.attr("charset"),
            nb::arg("connect_timeout") = g_module.attr("_TIMEOUT"),
            nb::arg("read_timeout") = g_module.attr("_TIMEOUT"));
        self.attr("_writes") = nb::bool_(false);
        self.attr("conn") = conn;
        nb::object cursor = conn.attr("cursor")();
        self.attr("cursor") = cursor;
        cursor.attr("execute")("SET NAMES %s", nb::make_tuple(self.attr("charset")));
    });
}

nb::object execute(nb::handle self, nb::handle sql, nb::args args) {
    qt::bind::check_bound(args, "args");
    nb::object cursor = self.attr("cursor");
    if (nb::len(args) > 0)
        return cursor.attr("execute")(sql, args);
    return cursor.attr("execute")(sql);
}

// A statement starts a fresh result: rows of a failed Query are never those
// of an earlier statement.
void set_no_rows(nb::handle self, bool value) { self.attr("_no_rows") = nb::bool_(value); }
bool no_rows(nb::handle self) { return nb::cast<bool>(self.attr("_no_rows")); }

// Execute and Executemany open a write that lasts until Commit.
void set_writes(nb::handle self, bool value) { self.attr("_writes") = nb::bool_(value); }

// Ends the transaction a read opened, unless it holds writes waiting for
// Commit; a link that died meanwhile is reported by its next statement.
void end_read(nb::handle self) {
    try {
        nb::object conn = self.attr("conn");
        if (conn.is_none() || qt::kit::truthy(self.attr("_writes")))
            return;
        conn.attr("commit")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

nb::object fetch_one(nb::handle self) {
    if (no_rows(self))
        return nb::none();
    return self.attr("cursor").attr("fetchone")();
}

}  // namespace

QT_MODULE(DB, m) {
    m.doc() = "MySQL client over PyMySQL.";
    g_module = m;
    m.attr("pymysql") = import("pymysql");
    m.attr("time") = import("time");
    // Seconds a connect, and each read of a reply, may take before the link gives up.
    m.attr("_TIMEOUT") = 10;

    nb::object none = nb::none();
    qt::kit::ClassDef(m, "DB")
        .attr("cursor", none)
        .attr("conn", none)
        .attr("table_name", none)
        .attr("_no_rows", nb::bool_(false))
        .attr("_writes", nb::bool_(false))
        .def(
            "__init__",
            [](nb::handle self, nb::handle host, nb::handle user, nb::handle passwd, nb::handle db,
               nb::handle table, nb::handle charset, nb::handle port) {
                self.attr("host") = host;
                self.attr("user") = user;
                self.attr("passwd") = passwd;
                self.attr("db") = db;
                self.attr("table_name") = table;
                self.attr("charset") = charset;
                self.attr("port") = port;
                connect(self);
            },
            nb::arg("host"), nb::arg("user"), nb::arg("passwd"), nb::arg("db"),
            nb::arg("table").none() = "", nb::arg("charset") = "gbk", nb::arg("port") = 3306)
        .def("ping", [](nb::handle self) { self.attr("conn").attr("ping")(); })
        .def("_DB__connect", &connect)
        .def("IsConnect", [](nb::handle self) { return !self.attr("conn").is_none(); })
        .def("query", [](nb::handle self, nb::handle sql) { self.attr("conn").attr("query")(sql); },
             nb::arg("sql"))
        .def("ReConnect", &connect)
        .def(
            "Query",
            [](nb::handle self, nb::handle sql, nb::args args) {
                set_no_rows(self, false);
                reported(self, [&] {
                    try {
                        execute(self, sql, args);
                    } catch (...) {
                        set_no_rows(self, true);
                        end_read(self);
                        throw;
                    }
                    end_read(self);
                });
            },
            nb::arg("sql"), nb::arg("args"))
        .def(
            "Execute",
            [](nb::handle self, nb::handle sql, nb::args args) {
                set_no_rows(self, false);
                set_writes(self, true);
                return execute(self, sql, args);
            },
            nb::arg("sql"), nb::arg("args"))
        .def(
            "Executemany",
            [](nb::handle self, nb::handle sqls, nb::handle params) {
                set_no_rows(self, false);
                set_writes(self, true);
                qt::bind::check_bound(params, "params");
                return self.attr("cursor").attr("executemany")(sqls, params);
            },
            nb::arg("sqls"), nb::arg("params"))
        .def("Commit",
             [](nb::handle self) {
                 self.attr("conn").attr("commit")();
                 set_writes(self, false);
             })
        .def("FetchOne", &fetch_one)
        .def("FetchOne_1_Col", [](nb::handle self) { return fetch_one(self)[0]; })
        .def("FetchAll",
             [](nb::handle self) -> nb::object {
                 if (no_rows(self))
                     return nb::tuple();
                 return self.attr("cursor").attr("fetchall")();
             })
        .def("StoreResult",
             [](nb::handle self) { return self.attr("conn").attr("store_result")(); })
        .def("GetDBName", [](nb::handle self) { return self.attr("db"); })
        .def("__del__",
             [](nb::handle self) {
                 // Closing at teardown: errors of an already closed link are of no use.
                 try {
                     if (!qt::kit::truthy(self.attr("conn")))
                         return;
                     nb::object cursor = self.attr("cursor");
                     if (!cursor.is_none())
                         cursor.attr("close")();
                     self.attr("conn").attr("close")();
                 } catch (nb::python_error &e) {
                     if (!e.matches(PyExc_Exception))
                         throw;
                 }
             })
        .finish();
}

// Connection base over a MySQL DB-API driver. A subclass opens `conn` and
// `cursor` in `_connect`; the base runs statements with bound values in
// autocommit mode and keeps the rows of the last statement for the fetches.
#include "qtbind/held_interrupt.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/sql_args.hpp"
#include "qtbind/sql_rows.hpp"
#include "qtcore/sql_ident.hpp"

#include <nanobind/stl/string.h>

#include <climits>
#include <optional>
#include <cstring>
#include <memory>
#include <vector>

namespace nb = nanobind;
using qt::kit::import;

namespace {

using qt::bind::raise_not_connected;

// Forgets the rows of the previous statement.
void drop_rows(nb::handle self) {
    self.attr("_rows") = nb::list();
    self.attr("_pos") = 0;
}

// ---- rows of MySQL Connector/Python's C extension, fetched natively ----
//
// The connector's own fetchall runs a Python loop per row; for its plain
// cursor the same rows are taken here straight from the extension's
// fetch_row, with the steps its fetchall and get_rows take around them.
// Integer and UTF-8 text columns come raw and are converted here (the same
// values the extension makes); other columns keep the extension's conversion.

using qt::bind::RawConv;

// How each column of the pending result becomes Python; empty when some
// column needs the extension's conversion.
std::vector<RawConv> raw_plan(nb::handle cmysql, nb::handle fields) {
    std::vector<RawConv> plan;
    if (!qt::kit::truthy(cmysql.attr("use_unicode")()) ||
        !qt::bind::utf8_charset(cmysql.attr("character_set_name")()))
        return plan;
    for (nb::handle f : fields) {
        std::optional<RawConv> conv =
            qt::bind::raw_conversion(nb::cast<long>(f[8]), nb::cast<long>(f[9]), nb::cast<long>(f[6]));
        if (!conv)
            return {};
        plan.push_back(*conv);
    }
    return plan;
}

// Converts the raw values of a row in place (the row is the caller's own).
nb::object converted(PyObject *row, const std::vector<RawConv> &plan) {
    nb::object owned = nb::steal(row);
    Py_ssize_t n = PyTuple_GET_SIZE(row);
    if (n != (Py_ssize_t) plan.size())
        throw nb::value_error("row width differs from its columns");
    nb::object out = owned;
    if (Py_REFCNT(row) != 1)
        out = nb::steal(nb::detail::raise_if_null(PyTuple_GetSlice(row, 0, n)));
    PyObject *t = out.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyTuple_GET_ITEM(t, i);
        if (v == Py_None || plan[i] == RawConv::keep || !PyBytes_Check(v))
            continue;
        PyObject *made = plan[i] == RawConv::integer
                             ? qt::bind::int_from_text(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v))
                             : PyUnicode_DecodeUTF8(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), "strict");
        if (!made)
            throw nb::python_error();
        PyTuple_SET_ITEM(t, i, made);
        Py_DECREF(v);
    }
    return out;
}

// The connector's error for an error of its extension.
[[noreturn]] void raise_connector_error(nb::python_error &e) {
    nb::object err = nb::borrow(e.value());
    nb::object errors = import("mysql.connector.errors");
    nb::object mapped =
        nb::hasattr(err, "errno")
            ? errors.attr("get_mysql_exception")(err.attr("errno"), nb::arg("msg") = err.attr("msg"),
                                                 nb::arg("sqlstate") = err.attr("sqlstate"))
            : errors.attr("InterfaceError")(nb::str(err));
    PyException_SetCause(mapped.ptr(), err.release().ptr());
    PyErr_SetObject((PyObject *) Py_TYPE(mapped.ptr()), mapped.ptr());
    throw nb::python_error();
}

// The rows of the extension's plain cursor, or nothing for any other cursor
// (its own fetchall serves it).
std::optional<nb::list> native_rows(nb::handle cursor) {
    nb::object modules = import("sys").attr("modules");
    nb::object cext = modules.attr("get")("mysql.connector.cursor_cext");
    if (cext.is_none() || !cursor.type().is(cext.attr("CMySQLCursor")))
        return std::nullopt;
    nb::object cnx = cursor.attr("_connection");
    if (qt::kit::truthy(cursor.attr("_raw")) || qt::kit::truthy(cursor.attr("_nextrow")) ||
        !cnx.attr("converter").is_none() || qt::kit::truthy(cnx.attr("_raw")) ||
        !qt::kit::truthy(cnx.attr("unread_result")))
        return std::nullopt;
    nb::object cmysql = cnx.attr("_cmysql");
    nb::object fields = cmysql.attr("fetch_fields")();
    for (nb::handle f : fields)
        if (nb::cast<long>(f[8]) == 242)  // VECTOR: converted by the connector in Python
            return std::nullopt;
    std::vector<RawConv> plan = raw_plan(cmysql, fields);
    nb::object fetch_row = cmysql.attr("fetch_row");
    nb::list rows;
    qt::kit::GcPause no_gc;
    if (!plan.empty())
        cmysql.attr("raw")(true);
    try {
        while (true) {
            PyObject *row = PyObject_CallNoArgs(fetch_row.ptr());
            if (!row)
                throw nb::python_error();
            if (row == Py_None) {
                Py_DECREF(row);
                break;
            }
            if (plan.empty() || !PyTuple_Check(row)) {
                rows.append(nb::steal(row));
                continue;
            }
            rows.append(converted(row, plan));
        }
    } catch (nb::python_error &e) {
        if (!plan.empty())
            cmysql.attr("raw")(false);
        cnx.attr("free_result")();
        nb::object interface_error = import("_mysql_connector").attr("MySQLInterfaceError");
        if (e.matches(interface_error))
            raise_connector_error(e);
        throw;
    }
    if (!plan.empty())
        cmysql.attr("raw")(false);
    cnx.attr("fetch_eof_columns")();
    cnx.attr("free_result")();
    cursor.attr("_rowcount") = cursor.attr("_rowcount") + nb::int_(rows.size());
    cursor.attr("_handle_eof")();
    return rows;
}

// Connects through the subclass's _connect; writes autocommit.
void open_link(nb::handle self) {
    self.attr("conn") = nb::none();
    self.attr("cursor") = nb::none();
    self.attr("_connect")();
    nb::object cursor = self.attr("cursor");
    if (!cursor.is_none())
        cursor.attr("execute")("SET autocommit=1");
}

// The cursor for the next statement, connecting again first when the last
// statement lost the connection.
nb::object live_cursor(nb::handle self) {
    if (qt::kit::truthy(nb::getattr(self, "_lost", nb::bool_(false)))) {
        open_link(self);
        if (!self.attr("cursor").is_none())
            self.attr("_lost") = false;
    }
    nb::object cursor = self.attr("cursor");
    if (cursor.is_none())
        raise_not_connected(self);
    return cursor;
}

// After a failed statement: a connection that no longer answers is marked
// lost, so the next statement connects again.
void note_failure(nb::handle self) {
    nb::object conn = self.attr("conn");
    bool alive = false;
    try {
        alive = !conn.is_none() && qt::kit::truthy(conn.attr("is_connected")());
    } catch (nb::python_error &) {
    }
    if (!alive)
        self.attr("_lost") = true;
}

// Runs one statement; its rows (if any) become the pending rows.
nb::object run(nb::handle self, nb::handle sql, nb::handle params, bool many) {
    qt::bind::check_bound(params, many ? "params" : "args");
    qt::bind::LinkHold hold(self);
    drop_rows(self);
    qt::bind::HeldInterrupt held;
    nb::object cursor = live_cursor(self);
    try {
        if (many)
            cursor.attr("executemany")(sql, params);
        else if (nb::len(params) > 0)
            cursor.attr("execute")(sql, params);
        else
            cursor.attr("execute")(sql);
        if (!cursor.attr("description").is_none()) {
            std::optional<nb::list> rows = native_rows(cursor);
            self.attr("_rows") = rows ? *rows : nb::list(cursor.attr("fetchall")());
        }
    } catch (nb::python_error &) {
        note_failure(self);
        throw;
    }
    held.release();
    return cursor.attr("rowcount");
}

// The pending rows, as the last statement left them.
nb::list pending_rows(nb::handle self) {
    nb::object rows = self.attr("_rows");
    if (!PyList_Check(rows.ptr())) {
        PyErr_Format(PyExc_TypeError, "_rows must be a list, not %s", Py_TYPE(rows.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::list>(rows);
}

nb::object fetch_one(nb::handle self) {
    nb::list rows = pending_rows(self);
    size_t pos = nb::cast<size_t>(self.attr("_pos"));
    if (pos >= rows.size())
        return nb::none();
    self.attr("_pos") = pos + 1;
    return rows[pos];
}

nb::list fetch_all(nb::handle self) {
    nb::list rows = pending_rows(self);
    size_t pos = nb::cast<size_t>(self.attr("_pos"));
    if (pos == 0) {  // all of them: handed over, not copied
        drop_rows(self);
        return rows;
    }
    nb::list out;
    for (size_t i = pos; i < rows.size(); ++i)
        out.append(rows[i]);
    self.attr("_pos") = rows.size();
    return out;
}

void init(nb::handle self, nb::handle host, nb::handle port, nb::handle user, nb::handle passwd,
          nb::handle db, nb::handle charset, nb::handle table) {
    self.attr("host") = host;
    self.attr("port") = port;
    self.attr("user") = user;
    self.attr("passwd") = passwd;
    self.attr("db") = db;
    self.attr("charset") = charset;
    self.attr("table_name") = table;
    self.attr("_busy") = import("threading").attr("RLock")();
    drop_rows(self);
    open_link(self);
}

// Rows of the bound table that meet `condition`, values bound from `params`.
nb::object iterater(nb::handle link, nb::handle condition, nb::handle params) {
    nb::object table = link.attr("table_name");
    if (table.is_none() || nb::len(nb::str(table)) == 0)
        throw nb::value_error("iterater: the connection is bound to no table");
    std::string sql = "SELECT * FROM " + qt::bind::sql_table(table, "table_name");
    std::string cond = condition.is_none() ? std::string() : qt::bind::sql_text(condition, "condition");
    if (!cond.empty())
        sql += " WHERE " + cond;
    nb::object values = params.is_none() ? nb::tuple() : nb::tuple(params);
    qt::bind::check_bound(values, "params");
    qt::bind::LinkHold hold(link);
    qt::bind::HeldInterrupt held;
    live_cursor(link);
    nb::object cursor = link.attr("conn").attr("cursor")();
    nb::object rows;
    try {
        if (nb::len(values) > 0)
            cursor.attr("execute")(sql, values);
        else
            cursor.attr("execute")(sql);
        std::optional<nb::list> fetched = native_rows(cursor);
        rows = fetched ? nb::object(*fetched) : nb::object(cursor.attr("fetchall")());
    } catch (...) {
        cursor.attr("close")();
        note_failure(link);
        throw;
    }
    cursor.attr("close")();
    held.release();
    return nb::iter(rows);
}

// ---- the manga catalogue's entries (common.catalog_store, loaded on first use:
// every stock-database connection imports this module) ----

constexpr int kEntryPage = 6000;

void mdb_init(nb::handle self) {
    self.attr("table") = import("common.catalog_store").attr("MDB")("BG");
}

// Every entry of the table once, in ID order, as entry mappings with `site`;
// read a page at a time, each page starting after the last ID handed out.
nb::object yield_all(nb::handle self) {
    nb::object table = self.attr("table");
    nb::object to_entry = import("common.catalog_store").attr("manga_db2dic");
    std::string name = nb::cast<std::string>(nb::str(table.attr("table_name")));
    if (!qt::sql::is_plain_identifier(name))
        throw nb::value_error("table name must hold only ASCII letters, digits and underscores");
    std::string select = "SELECT * FROM [" + name + "]";
    std::string order = " ORDER BY ID LIMIT " + std::to_string(kEntryPage);
    nb::str first((select + order).c_str());
    nb::str next((select + " WHERE ID > ?" + order).c_str());
    auto last = std::make_shared<std::optional<nb::object>>();
    nb::object page = nb::cpp_function([table, to_entry, first, next, last]() {
        if (*last)
            table.attr("Query")(next, last->value());
        else
            table.attr("Query")(first);
        nb::list entries;
        for (nb::handle row : table.attr("FetchAll")()) {
            nb::dict entry = nb::cast<nb::dict>(to_entry(row));
            entry["site"] = table.attr("site_name");
            entries.append(entry);
            *last = nb::borrow(row[0]);
        }
        return entries;
    });
    nb::object pages = nb::steal(PyCallIter_New(page.ptr(), nb::list().ptr()));
    if (!pages.is_valid())
        throw nb::python_error();
    return import("itertools").attr("chain").attr("from_iterable")(pages);
}

}  // namespace

QT_MODULE(db, m) {
    m.doc() = "Connection base class over a MySQL DB-API driver, the table row iterator, and the manga catalogue's entries.";

    qt::kit::ClassDef(m, "DB", nb::tuple(), true)
        .def("__init__", &init, nb::arg("host"), nb::arg("port"), nb::arg("user"),
             nb::arg("passwd"), nb::arg("db"), nb::arg("charset") = "utf8",
             nb::arg("table").none() = "")
        .def_abstract("_connect",
                      [](nb::handle) {
                          throw nb::type_error("_connect must be provided by a subclass");
                      })
        .def("Query", [](nb::handle self, nb::handle sql,
                         nb::args args) { run(self, sql, args, false); }, nb::arg("sql"), nb::arg("args"))
        .def("Execute", [](nb::handle self, nb::handle sql,
                           nb::args args) { return run(self, sql, args, false); }, nb::arg("sql"), nb::arg("args"))
        .def("Executemany", [](nb::handle self, nb::handle sql,
                               nb::handle rows) { return run(self, sql, rows, true); },
             nb::arg("sql"), nb::arg("params"))
        .def("FetchOne", &fetch_one)
        .def("FetchAll", &fetch_all)
        .finish();

    qt::kit::ClassDef(m, "MDB")
        .def("__init__", &mdb_init, "The manga catalogue's entry table of the site \"BG\".")
        .def("YieldAll", &yield_all, "Iterator over every catalogue entry (mapping), in ID order.")
        .finish();

    m.def("iterater", &iterater, nb::arg("db"), nb::arg("condition").none() = "",
          nb::arg("params").none() = nb::tuple(),
          "Iterator over the rows of the connection's table meeting `condition` "
          "(text after WHERE, with %s markers for the values of `params`).");
}

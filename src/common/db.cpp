// Connection base over a MySQL DB-API driver. A subclass opens `conn` and
// `cursor` in `_connect`; the base runs statements with bound values in
// autocommit mode and keeps the rows of the last statement for the fetches.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/sql_ident.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using qt::kit::import;

namespace {

[[noreturn]] void raise_not_connected(nb::handle self) {
    nb::str msg = nb::str("no connection to database {} on host {}: the connect failed")
                      .format(self.attr("db"), self.attr("host"));
    PyErr_SetObject(PyExc_ConnectionError, msg.ptr());
    throw nb::python_error();
}

// Forgets the rows of the previous statement.
void drop_rows(nb::handle self) {
    self.attr("_rows") = nb::list();
    self.attr("_pos") = 0;
}

// Runs one statement; its rows (if any) become the pending rows.
nb::object run(nb::handle self, nb::handle sql, nb::handle params, bool many) {
    drop_rows(self);
    nb::object cursor = self.attr("cursor");
    if (cursor.is_none())
        raise_not_connected(self);
    if (many)
        cursor.attr("executemany")(sql, params);
    else if (nb::len(params) > 0)
        cursor.attr("execute")(sql, params);
    else
        cursor.attr("execute")(sql);
    if (!cursor.attr("description").is_none())
        self.attr("_rows") = nb::list(cursor.attr("fetchall")());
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
    self.attr("conn") = nb::none();
    self.attr("cursor") = nb::none();
    drop_rows(self);
    self.attr("_connect")();
    nb::object cursor = self.attr("cursor");
    if (!cursor.is_none())
        cursor.attr("execute")("SET autocommit=1");
}

// Rows of the bound table that meet `condition`, values bound from `params`.
nb::object iterater(nb::handle link, nb::handle condition, nb::handle params) {
    nb::object table = link.attr("table_name");
    if (table.is_none() || nb::len(nb::str(table)) == 0)
        throw nb::value_error("iterater: the connection is bound to no table");
    std::string sql = "SELECT * FROM " + qt::sql::quote_identifier(nb::cast<std::string>(nb::str(table)));
    std::string cond = condition.is_none() ? std::string() : nb::cast<std::string>(nb::str(condition));
    if (!cond.empty())
        sql += " WHERE " + cond;
    nb::object conn = link.attr("conn");
    if (conn.is_none())
        raise_not_connected(link);
    nb::object values = params.is_none() ? nb::tuple() : nb::tuple(params);
    nb::object cursor = conn.attr("cursor")();
    nb::object rows;
    try {
        if (nb::len(values) > 0)
            cursor.attr("execute")(sql, values);
        else
            cursor.attr("execute")(sql);
        rows = cursor.attr("fetchall")();
    } catch (...) {
        cursor.attr("close")();
        throw;
    }
    cursor.attr("close")();
    return nb::iter(rows);
}

}  // namespace

QT_MODULE(db, m) {
    m.doc() = "Connection base class over a MySQL DB-API driver, and the table row iterator.";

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

    m.def("iterater", &iterater, nb::arg("db"), nb::arg("condition").none() = "",
          nb::arg("params").none() = nb::tuple(),
          "Iterator over the rows of the connection's table meeting `condition` "
          "(text after WHERE, with %s markers for the values of `params`).");
}

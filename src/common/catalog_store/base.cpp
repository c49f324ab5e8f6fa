// DB: one table in one SQLite file, on the file's shared connection.
#include "store.hpp"

#include "qtcore/sql_ident.hpp"

#include <cctype>

namespace catalog {

// Python objects shared by the functions here; g.sqlite3 and g.db must be set before any of them
// opens or looks up a connection.
Handles g;

// Replaces the first %s only: "../GlobalID%s.db" with "_TST" gives "../GlobalID_TST.db". Nothing
// is escaped, so a value meant for SQL must have passed plain_name.
std::string fill(std::string_view fmt, std::string_view value) {
    std::string out(fmt);
    std::size_t at = out.find("%s");
    if (at != std::string::npos)
        out.replace(at, 2, value);
    return out;
}

// SQL cannot bind a table or column name as a ? value, so names are pasted into the statement
// text. This check keeps brackets, quotes and blanks out of them and raises ValueError otherwise.
std::string plain_name(nb::handle value, const char *what) {
    nb::str text = nb::str(value);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        throw nb::python_error();
    std::string name(s, static_cast<std::size_t>(n));
    if (!qt::sql::is_plain_identifier(name)) {
        PyErr_Format(PyExc_ValueError, "%s may hold only letters, digits and underscores: %R", what,
                     text.ptr());
        throw nb::python_error();
    }
    return name;
}

// table_name is an ordinary Python attribute that may change between calls, so it is read and
// checked at each use.
std::string table_of(nb::handle self) { return plain_name(self.attr("table_name"), "table name"); }

const char *test_suffix(nb::handle test) { return qt::kit::truthy(test) ? "_TST" : ""; }

namespace {

nb::object cursor_of(nb::handle self) {
    nb::object cursor = self.attr("db");
    if (cursor.is_none())
        qt::kit::raise(g.sqlite3.attr("ProgrammingError"), "no database is open: call Open first");
    return cursor;
}

// INSERT or REPLACE: the statements whose row id LastID reports.
bool inserts(std::string_view sql) {
    // Leading blanks and "(" are skipped and case is ignored, so " insert into t" counts. An
    // insert behind a WITH clause or a comment does not.
    std::size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
        ++i;
    auto starts = [&](std::string_view word) {
        if (sql.size() - i < word.size())
            return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k])
                return false;
        return true;
    };
    return starts("INSERT") || starts("REPLACE");
}

// Every statement of Execute and Query passes through here, which keeps _last_id up to date. The
// rowcount test matters for INSERT OR IGNORE: when the row was skipped, the earlier id stays.
void run(nb::handle self, nb::handle sql, nb::handle values) {
    nb::object cursor = cursor_of(self);
    cursor.attr("execute")(sql, values);
    Py_ssize_t n = 0;
    const char *text = PyUnicode_Check(sql.ptr()) ? PyUnicode_AsUTF8AndSize(sql.ptr(), &n) : nullptr;
    if (!text) {
        // The statement has already run, so unreadable text only means that no row id is noted.
        PyErr_Clear();
        return;
    }
    // The cursor's own lastrowid follows any later statement on the
    // connection; keep the id of this object's last insert.
    if (inserts({text, static_cast<std::size_t>(n)}) && nb::cast<long long>(cursor.attr("rowcount")) > 0)
        self.attr("_last_id") = cursor.attr("lastrowid");
}

nb::str text(const std::string &s) { return nb::str(s.c_str(), s.size()); }

// The dict is an attribute of the DB class, read from there and not through self, so all objects,
// subclasses included, share one connection per file name.
nb::object conn_map() { return g.db.attr("conn"); }

void set_conn(nb::handle self, nb::handle conn) { conn_map()[self.attr("db_name")] = conn; }

// The commit covers the whole shared connection, so it also ends a transaction begun by BeginSave
// or by another object on the same file. Query leaves the transaction open.
void execute_obj(nb::handle self, nb::handle sql, nb::handle values) {
    run(self, sql, values);
    commit(self);
}

}  // namespace

nb::object get_conn(nb::handle self) { return conn_map().attr("get")(self.attr("db_name")); }

void open(nb::handle self, nb::handle db_name, nb::handle table_name, nb::handle site_name) {
    // db_name is the key of the connection map and must be set before get_conn looks there. Keys
    // are compared as given, so two spellings of one path get two connections.
    self.attr("db_name") = db_name;
    self.attr("table_name") = table_name;
    self.attr("site_name") = site_name;
    nb::object conn = get_conn(self);
    if (conn.is_none()) {
        conn = g.sqlite3.attr("connect")(db_name);
        // Row lets callers use both positions and column names, and fetch_one_col relies on
        // positions.
        conn.attr("row_factory") = g.sqlite3.attr("Row");
        conn.attr("text_factory") = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        set_conn(self, conn);
    }
    // Each object gets its own cursor, so its pending rows do not mix with those of others on the
    // connection. _last_id is not reset by opening again.
    self.attr("db") = conn.attr("cursor")();
}

void execute(nb::handle self, const std::string &sql, nb::tuple values) { execute_obj(self, text(sql), values); }

void query(nb::handle self, const std::string &sql, nb::tuple values) { run(self, text(sql), values); }

void commit(nb::handle self) {
    nb::object conn = get_conn(self);
    if (conn.is_none())
        qt::kit::raise(g.sqlite3.attr("ProgrammingError"),
                       "no connection is open for this database: call Open first");
    // Without an open transaction there is nothing to commit, so the call does nothing.
    if (qt::kit::truthy(conn.attr("in_transaction")))
        conn.attr("commit")();
}

nb::object fetch_one(nb::handle self) { return cursor_of(self).attr("fetchone")(); }

// None can mean two things: no row is left, or the row's first value is NULL.
nb::object fetch_one_col(nb::handle self) {
    nb::object row = fetch_one(self);
    if (row.is_none())
        return row;
    return row[0];
}

// sqlite_master also lists indexes, views and triggers, so a name used by one of those counts too.
// count(0) gives one row even without a match, so the comparison gets a number. The query replaces
// any rows still pending on this object's cursor.
bool table_exist(nb::handle self, nb::handle name) {
    query(self, "SELECT count(0) FROM [sqlite_master] WHERE [name] = ?", nb::make_tuple(name));
    nb::object count = fetch_one_col(self);
    return count >= nb::int_(1);
}

nb::object last_id(nb::handle self) { return self.attr("_last_id"); }

// These are class attributes: the None values are defaults that Open shadows on the instance,
// while conn stays one dict for the whole class.
nb::object add_db(nb::module_ &m) {
    auto arg = [](const char *name) { return nb::arg(name).none(); };
    return qt::kit::ClassDef(m, "DB")
        .attr("conn", nb::dict())
        .attr("db_name", nb::none())
        .attr("table_name", nb::none())
        .attr("site_name", nb::none())
        .attr("db", nb::none())
        .attr("_last_id", nb::none())
        .def("Open", &open, arg("db_name"), arg("table_name"), arg("site_name"),
             "Opens the table of a database file on the file's shared connection, with a new cursor.")
        .def("GetConn", &get_conn, "The cached connection of this object's file, or None.")
        .def("SetConn", &set_conn, arg("conn"), "Caches a connection under this object's file.")
        .def("Execute", [](nb::handle self, nb::handle sql, nb::args values) { execute_obj(self, sql, values); },
             arg("sql"), nb::arg("values"), "Runs one statement with bound values and commits.")
        .def("Query", [](nb::handle self, nb::handle sql, nb::args values) { run(self, sql, values); },
             arg("sql"), nb::arg("values"), "Runs one statement; its rows stay pending.")
        .def("FetchOne", &fetch_one, "The next pending row, or None.")
        .def("FetchOne_1_Col", &fetch_one_col, "The first value of the next pending row, or None.")
        .def("FetchAll", [](nb::handle self) { return nb::list(cursor_of(self).attr("fetchall")()); },
             "Every pending row.")
        .def("Commit", &commit, "Commits the open transaction of this object's connection.")
        .def("BeginSave", [](nb::handle self) { cursor_of(self).attr("execute")("BEGIN TRANSACTION"); })
        .def("EndSave", [](nb::handle self) { cursor_of(self).attr("execute")("COMMIT TRANSACTION"); })
        .def("TableExist", &table_exist, arg("name"), "True when a schema object of that name exists.")
        .def("HasTable", [](nb::handle self) { return table_exist(self, self.attr("table_name")); })
        .def("Refresh",
             [](nb::handle self) {
                 // A missing table makes this statement raise, and the single count row is fetched
                 // so that none is left behind.
                 query(self, fill("SELECT count(0) FROM [%s]", table_of(self)));
                 fetch_one(self);
             },
             "Runs the table's count statement, leaving no rows pending.")
        .def("LastID", &last_id, "Row id of this object's last insert, or None.")
        .finish();
}

}  // namespace catalog

/*
 * Helpers for reading MySQL results and for the Python database object behind them. Column
 * metadata picks how a raw value is converted, and integer text is parsed without a Python call in
 * the usual short case. Link settings are read off the database object, with an empty optional
 * when it cannot supply them, and link failures are raised as Python exceptions. A LinkHold keeps
 * the object's lock for as long as the C++ scope lives.
 */
#include "qtbind/sql_rows.hpp"

#include "qtbind/kit.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace qt::bind {

// An empty result means this table has no conversion for the column. Type 253 with charset 63
// gives keep, with any other charset text, and with the ENUM or SET flag nothing.
std::optional<RawConv> raw_conversion(long type, long flags, long charsetnr) {
    constexpr long kEnum = 256, kSet = 2048, kBinary = 63;
    switch (type) {
    case 1: case 2: case 3: case 8: case 9: case 13:  // TINY .. LONGLONG, INT24, YEAR
        return RawConv::integer;
    case 15: case 253: case 254:  // VARCHAR, VAR_STRING, STRING
        if (flags & (kEnum | kSet))
            return std::nullopt;
        return charsetnr == kBinary ? RawConv::keep : RawConv::text;
    default:
        return std::nullopt;
    }
}

// Returns a new reference, or null with a Python error set. "-42" starts at i = 1, builds v = 42
// and is negated at the end. Up to 18 digits always fit a long long, so the loop needs no overflow
// check.
PyObject *int_from_text(const char *s, Py_ssize_t n) {
    Py_ssize_t i = 0;
    bool negative = n > 0 && s[0] == '-';
    i = negative ? 1 : 0;
    if (i < n && n - i <= 18) {
        long long v = 0;
        for (; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                break;
            v = v * 10 + (s[i] - '0');
        }
        if (i == n)
            return PyLong_FromLongLong(negative ? -v : v);
    }
    // Also reached by empty text and by a non-digit, where Python's own parser decides and sets
    // the ValueError.
    return PyLong_FromString(std::string(s, static_cast<size_t>(n)).c_str(), nullptr, 10);  // beyond 18 digits
}

bool utf8_charset(nb::handle name) {
    return name.equal(nb::str("utf8mb4")) || name.equal(nb::str("utf8")) || name.equal(nb::str("utf8mb3"));
}

namespace {

std::string text_attr(nb::handle o, const char *name) {
    nb::object v = o.attr(name);
    return v.is_none() ? std::string() : nb::cast<std::string>(nb::str(v));
}

}  // namespace

std::optional<qt::sql::LinkSettings> link_settings(nb::handle database) {
    for (const char *name : {"host", "port", "user", "passwd", "db", "charset", "conn"})
        if (!nb::hasattr(database, name))
            return std::nullopt;
    if (database.attr("conn").is_none())
        return std::nullopt;
    qt::sql::LinkSettings s;
    try {
        s.host = text_attr(database, "host");
        s.user = text_attr(database, "user");
        s.password = text_attr(database, "passwd");
        s.database = text_attr(database, "db");
        s.charset = text_attr(database, "charset");
        nb::object port = database.attr("port");
        long long p = PyLong_AsLongLong(nb::int_(port).ptr());
        if (p == -1 && PyErr_Occurred())
            throw nb::python_error();
        s.port = static_cast<unsigned>(p);
    } catch (nb::python_error &e) {  // settings the native client cannot take
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of becoming an empty result.
        if (!e.matches(PyExc_Exception))
            throw;  // an interrupt, not a setting
        return std::nullopt;
    }
    return s;
}

void raise_link_error(const qt::sql::LinkError &e) {
    nb::object error = qt::kit::import("mysql.connector.errors")
                           .attr("get_mysql_exception")(e.code, e.what(), e.state);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

void raise_not_connected(nb::handle database) {
    nb::str msg = nb::str("no connection to database {} on host {}: the connect failed")
                      .format(database.attr("db"), database.attr("host"));
    PyErr_SetObject(PyExc_ConnectionError, msg.ptr());
    throw nb::python_error();
}

LinkHold::LinkHold(nb::handle database) {
    nb::object lock = nb::getattr(database, "_busy", nb::none());
    if (lock.is_none())
        return;
    lock.attr("acquire")();  // a threading.RLock: blocks with the GIL released
    // Stored only after acquire succeeded: a valid lock_ is what tells the destructor to release.
    lock_ = std::move(lock);
}

LinkHold::~LinkHold() {
    if (!lock_.is_valid())
        return;
    PyObject *type, *value, *trace;
    // A Python error may be pending here, and release must not run on top of it. It is set aside
    // and put back, while a failure of release itself is dropped because a destructor must not
    // throw.
    PyErr_Fetch(&type, &value, &trace);
    PyObject *done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

}  // namespace qt::bind

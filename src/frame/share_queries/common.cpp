// Statement, row and conversion helpers shared by the query sources.
#include "share_queries.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/sql_args.hpp"
#include "qtbind/sql_rows.hpp"

#include <nanobind/stl/string.h>

#include <string_view>
#include <unordered_map>

namespace share_queries {

// Provides the helpers the query sources build on: sending a statement, wrapping the fetched rows,
// converting cells and building dicts. The usual path is run, then fetch_one or fetch_all, then
// Row or Rows over the result, then conversions into record dicts. A failing Python C API call is
// turned into nb::python_error, either by checked or by a test on the spot. The handle here is
// shared by these sources, owns no reference and must be set before read_sql takes pd from it.
nb::handle self;

// Three values give "%s, %s, %s". Zero gives an empty string, which would leave an IN clause
// empty, so callers test for that first.
std::string markers(size_t n) {
    std::string out;
    out.reserve(n * 4);
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ", ";
        out += "%s";
    }
    return out;
}

std::string quoted_table(nb::handle name) { return qt::bind::sql_table(name, "table_name"); }

// Calls the database method named by op with the statement followed by the values as separate
// arguments, so two values make a call with three arguments. An invalid handle for params means no
// values. The method's own result is dropped; rows are fetched by a separate call.
void run(nb::handle database, const std::string &sql, nb::handle params, const char *op) {
    nb::object values = params.is_valid() ? checked(PySequence_Tuple(params.ptr()))
                                          : checked(PyTuple_New(0));
    Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    nb::object args = checked(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(args.ptr(), 0, nb::str(sql.data(), sql.size()).release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyTuple_GET_ITEM(values.ptr(), i);
        // PyTuple_SET_ITEM takes over a reference, while the value read from the other tuple is
        // only borrowed, so it needs one of its own.
        Py_INCREF(v);
        PyTuple_SET_ITEM(args.ptr(), i + 1, v);
    }
    nb::object method = database.attr(op);
    checked(PyObject_Call(method.ptr(), args.ptr(), nullptr));
}

nb::object fetch_all(nb::handle database) { return database.attr("FetchAll")(); }

nb::object fetch_one(nb::handle database) { return database.attr("FetchOne")(); }

nb::object read_sql(nb::handle database, const std::string &sql, nb::handle params,
                    const char *name) {
    if (params.is_valid())
        qt::bind::check_bound(params, name);
    nb::object pd = self.attr("pd");
    // Declared before conn is read and destroyed on return, so it spans the whole query.
    qt::bind::LinkHold hold(database);
    nb::object conn = database.attr("conn");
    if (conn.is_none())
        qt::bind::raise_not_connected(database);
    if (params.is_valid())
        return pd.attr("read_sql")(sql, conn, nb::arg("params") = params);
    return pd.attr("read_sql")(sql, conn);
}

Row::Row(nb::handle row, size_t columns, const char *where) {
    seq_ = checked(PySequence_Fast(row.ptr(), "a fetched row must be a sequence"));
    size_ = (size_t) PySequence_Fast_GET_SIZE(seq_.ptr());
    // Points into the storage of seq_, so the cells are borrowed and stay usable only while that
    // sequence is alive and unchanged.
    items_ = PySequence_Fast_ITEMS(seq_.ptr());
    // Only a row that is too short is refused; extra columns are accepted and ignored.
    if (size_ < columns) {
        PyErr_Format(PyExc_ValueError, "%s: a row has %zu columns, %zu expected", where, size_,
                     columns);
        throw nb::python_error();
    }
}

Rows::Rows(nb::handle rows) {
    seq_ = checked(PySequence_Fast(rows.ptr(), "FetchAll must give a sequence of rows"));
    size_ = (size_t) PySequence_Fast_GET_SIZE(seq_.ptr());
    items_ = PySequence_Fast_ITEMS(seq_.ptr());
    list_ = PyList_CheckExact(seq_.ptr());
}

nb::object item(nb::handle seq, size_t i) {
    return checked(PySequence_GetItem(seq.ptr(), (Py_ssize_t) i));
}

// Uses Python truth, so None and an empty sequence both count as no row. An exception raised by
// the truth test is passed on rather than read as false.
bool has_row(nb::handle row) {
    int truth = PyObject_IsTrue(row.ptr());
    if (truth < 0)
        throw nb::python_error();
    return truth == 1;
}

// Takes over the reference of its argument, so it must be given new references only; a borrowed
// pointer would be released once too often.
nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// Follows Python's int(): 12.7 becomes 12, and the text "12" is parsed to 12.
nb::object to_int(nb::handle v) { return checked(PyNumber_Long(v.ptr())); }

nb::object to_float(nb::handle v) { return checked(PyNumber_Float(v.ptr())); }

int64_t to_int64(nb::handle v) {
    nb::object i = to_int(v);
    long long out = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid value, so only a pending exception tells a failure. A number beyond 64
    // bits raises OverflowError.
    if (out == -1 && PyErr_Occurred())
        throw nb::python_error();
    return out;
}

int64_t number_as_int64(nb::handle v, const char *name) {
    PyObject *o = v.ptr();
    // Text is refused here because to_int would otherwise parse it. Floats pass and are truncated.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PyNumber_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be a number, not %s", name, Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
    return to_int64(v);
}

int64_t count_as_int64(nb::handle v, const char *name, int64_t least) {
    PyObject *o = v.ptr();
    // Stricter than number_as_int64: bool is an int subclass and is ruled out by name, and floats
    // fail because they have no __index__.
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not %s", name, Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
    nb::object i = checked(PyNumber_Index(o));
    long long out = PyLong_AsLongLong(i.ptr());
    if (out == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (out < least) {
        PyErr_Format(PyExc_ValueError, "%s must be at least %lld, not %lld", name, (long long) least, out);
        throw nb::python_error();
    }
    return out;
}

double as_double(nb::handle v) {
    double out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return out;
}

nb::object py_float(double v) { return checked(PyFloat_FromDouble(v)); }

// int / float converts the int first, as the host does.
static nb::object long_divided(PyObject *v, double d) {
    double x = PyLong_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    if (d == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw nb::python_error();
    }
    return py_float(x / d);
}

nb::object divided(nb::handle v, double d) {
    if (PyLong_CheckExact(v.ptr()))
        return long_divided(v.ptr(), d);
    // A float divided by zero is left to the general path below, which raises ZeroDivisionError,
    // whereas the C++ division would give infinity or NaN.
    if (PyFloat_CheckExact(v.ptr()) && d != 0.0)
        return py_float(PyFloat_AS_DOUBLE(v.ptr()) / d);
    nb::object divisor = py_float(d);
    return checked(PyNumber_TrueDivide(v.ptr(), divisor.ptr()));
}

nb::object int_divided(nb::handle v, double d) {
    if (PyLong_CheckExact(v.ptr()))
        return long_divided(v.ptr(), d);
    // Truncation comes before the division, so 1234.9 by 100 gives 12.34, where divided would give
    // 12.349.
    nb::object i = to_int(v);
    return long_divided(i.ptr(), d);
}

// The value is truncated before the multiplication: 3.9 times 2.5 gives 3 * 2.5 = 7.5.
nb::object int_times(nb::handle v, double d) {
    nb::object i = PyLong_CheckExact(v.ptr()) ? nb::borrow(v) : to_int(v);
    double x = PyLong_AsDouble(i.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return py_float(x * d);
}

nb::str percent_format(const char *fmt, nb::handle args) {
    nb::str f(fmt);
    return nb::steal<nb::str>(checked(PyUnicode_Format(f.ptr(), args.ptr())).release());
}

// The map stores a view of the caller's characters, not a copy, so text must outlive the process's
// use of the map, as a string literal does. The returned pointer is borrowed.
PyObject *key(const char *text) {
    // Interned once per text; keys live as long as the process.
    static std::unordered_map<std::string_view, PyObject *> keys;
    auto it = keys.find(text);
    if (it != keys.end())
        return it->second;
    PyObject *k = PyUnicode_InternFromString(text);
    if (!k)
        throw nb::python_error();
    keys.emplace(text, k);
    return k;
}

void set_item(PyObject *dict, PyObject *k, nb::object v) {
    if (PyDict_SetItem(dict, k, v.ptr()) < 0)
        throw nb::python_error();
}

void set_item(PyObject *dict, PyObject *k, PyObject *borrowed) {
    if (PyDict_SetItem(dict, k, borrowed) < 0)
        throw nb::python_error();
}

// Returns a borrowed pointer to the dict stored under k and adds an empty one if there is none.
// PyDict_GetItemWithError returns null both for a missing key and for a failure, so the pending
// error has to be tested before a new dict is stored.
PyObject *inner_dict(PyObject *outer, PyObject *k) {
    PyObject *inner = PyDict_GetItemWithError(outer, k);
    if (inner)
        return inner;
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object fresh = checked(PyDict_New());
    set_item(outer, k, fresh.ptr());
    return fresh.ptr();  // held by `outer`
}

}  // namespace share_queries

#include "qtbind/sql_args.hpp"

#include "qtbind/number_args.hpp"
#include "qtcore/sql_ident.hpp"

#include <cmath>

namespace qt::bind {

namespace {

bool has_lone_surrogate(PyObject *text) {
    if (PyUnicode_READY(text) < 0)
        throw nb::python_error();
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND)
        return false;
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF)
            return true;
    }
    return false;
}

[[noreturn]] void refuse_surrogate(const std::string &name) {
    PyErr_Format(PyExc_ValueError, "%s holds a lone surrogate, which SQL text cannot carry",
                 name.c_str());
    throw nb::python_error();
}

// True for a decimal.Decimal that is NaN, sNaN or an infinity: the drivers
// write those as bare words.
bool odd_decimal(PyObject *v) {
    static PyObject *decimal_type = nullptr;  // held for the life of the process
    if (!decimal_type) {
        // Not imported yet: no value can be a Decimal.
        nb::object module = nb::steal(PyImport_GetModule(nb::str("decimal").ptr()));
        if (!module.is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            return false;
        }
        decimal_type = nb::object(module.attr("Decimal")).release().ptr();
    }
    if (!PyObject_TypeCheck(v, (PyTypeObject *) decimal_type))
        return false;
    nb::object finite = nb::steal(PyObject_CallMethod(v, "is_finite", nullptr));
    if (!finite.is_valid())
        throw nb::python_error();
    return finite.ptr() != Py_True;
}

// Containers are looked into this deep (statement values, rows, a row's values).
constexpr int kDepth = 3;

// The first value within `v` that has no SQL form, or null; `path` gets its
// subscripts (made only for that value).
PyObject *bad_value(PyObject *v, int depth, std::string &path) {
    if (PyFloat_Check(v))
        return std::isfinite(PyFloat_AS_DOUBLE(v)) ? nullptr : v;
    if (PyUnicode_Check(v))
        return has_lone_surrogate(v) ? v : nullptr;
    if (odd_decimal(v))
        return v;
    if (depth == kDepth)
        return nullptr;
    if (PyList_Check(v) || PyTuple_Check(v)) {
        nb::object items = nb::steal(PySequence_Fast(v, ""));
        if (!items.is_valid())
            throw nb::python_error();
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; ++i)
            if (PyObject *bad = bad_value(PySequence_Fast_GET_ITEM(items.ptr(), i), depth + 1, path)) {
                path.insert(0, "[" + std::to_string(i) + "]");
                return bad;
            }
    } else if (PyDict_Check(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item))
            if (PyObject *bad = bad_value(item, depth + 1, path)) {
                nb::object shown = nb::steal(PyObject_Repr(key));
                if (!shown.is_valid())
                    throw nb::python_error();
                path.insert(0, "[" + std::string(utf8(shown, "key")) + "]");
                return bad;
            }
    }
    return nullptr;
}

}  // namespace

std::string sql_text(nb::handle value, const char *name) {
    nb::str text(value);
    if (has_lone_surrogate(text.ptr()))
        refuse_surrogate(name);
    return std::string(utf8(text, name));
}

std::string sql_table(nb::handle value, const char *name) {
    std::string text = sql_text(value, name);
    if (!qt::sql::identifier_fits(text)) {
        PyErr_Format(PyExc_ValueError, "%s holds a NUL, which no SQL name can", name);
        throw nb::python_error();
    }
    // The drivers fill value markers (%s, %(name)s) anywhere in the text,
    // back-quotes or not, and differ on %%: a name never holds a %.
    if (text.find('%') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "%s holds a %%, which the driver would take for a value marker",
                     name);
        throw nb::python_error();
    }
    return qt::sql::quote_identifier(text);
}

void check_bound(nb::handle value, const char *name) {
    std::string path;
    PyObject *bad = bad_value(value.ptr(), 0, path);
    if (!bad)
        return;
    std::string where = name + path;
    if (PyUnicode_Check(bad))
        refuse_surrogate(where);
    PyErr_Format(PyExc_ValueError, "%s is %R, which SQL cannot store", where.c_str(), bad);
    throw nb::python_error();
}

void refuse_text_codes(nb::handle codes, const char *name, const char *items) {
    PyObject *o = codes.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be a collection of %s, not %s", name, items,
                     Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
}

}  // namespace qt::bind

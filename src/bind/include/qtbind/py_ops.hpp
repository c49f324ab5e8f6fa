// Python operations on handles with the interpreter's own errors: subscripts,
// comparisons and number conversion as Python code writes them.
#pragma once

#include <nanobind/nanobind.h>

namespace qt::py {

namespace nb = nanobind;

// Steals a new reference; raises the pending Python error on NULL.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// mapping[key]
inline nb::object item(nb::handle mapping, nb::handle key) {
    return checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
inline nb::object item(nb::handle mapping, const char *key) { return item(mapping, nb::str(key)); }

// mapping[key] = value
inline void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// a <op> b with a rich comparison (Py_LT, Py_EQ, ...).
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// value == 0
inline bool is_zero(nb::handle value) { return compare(value, nb::int_(0), Py_EQ); }

// format % args
inline nb::object fmt(const char *format, nb::handle args) {
    return checked(PyUnicode_Format(nb::str(format).ptr(), args.ptr()));
}

// super(cls, self)
inline nb::object super_of(nb::handle cls, nb::handle self) {
    return nb::handle(reinterpret_cast<PyObject *>(&PySuper_Type))(cls, self);
}

// float(value)
inline double to_double(nb::handle value) {
    double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}

// The value of an exact int of at most two digits (any 60-bit value), read
// straight from its digits; false for anything else.
inline bool short_int(PyObject *o, long long &v) {
    if (!PyLong_CheckExact(o))
        return false;
    const Py_ssize_t size = Py_SIZE(o);
    const digit *d = reinterpret_cast<PyLongObject *>(o)->ob_digit;
    switch (size) {
    case 0: v = 0; return true;
    case 1: v = d[0]; return true;
    case -1: v = -static_cast<long long>(d[0]); return true;
    case 2: v = static_cast<long long>(d[0]) | static_cast<long long>(d[1]) << PyLong_SHIFT; return true;
    case -2: v = -(static_cast<long long>(d[0]) | static_cast<long long>(d[1]) << PyLong_SHIFT); return true;
    default: return false;
    }
}

}  // namespace qt::py

// Pieces the live and the backtest trading units share.
#pragma once

#include "qtbind/kit.hpp"
#include "qtbind/py_ops.hpp"

#include <nanobind/nanobind.h>

namespace qt::bind {

namespace nb = nanobind;

// An order's quantity as an int: a whole number above 0 (an int or what
// __index__ makes one, such as a numpy integer; not a bool). TypeError or
// ValueError naming the code and the quantity otherwise.
inline nb::object order_quantity(nb::handle code, nb::handle number) {
    PyObject *n = number.ptr();
    PyObject *whole = PyBool_Check(n) || !PyIndex_Check(n) ? nullptr : PyNumber_Index(n);
    if (!whole) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "order of %S: the quantity must be a whole number above 0, not %.100s %R",
                     code.ptr(), Py_TYPE(n)->tp_name, n);
        throw nb::python_error();
    }
    nb::object q = nb::steal(whole);
    int above = PyObject_RichCompareBool(whole, nb::int_(0).ptr(), Py_GT);
    if (above < 0)
        throw nb::python_error();
    if (!above) {
        PyErr_Format(PyExc_ValueError, "order of %S: the quantity must be a whole number above 0, not %R", code.ptr(), n);
        throw nb::python_error();
    }
    return q;
}

// The fields of an order request both units fill alike; the quantity checked
// before anything is booked.
inline nb::dict order_fields(nb::handle self, nb::handle trade_type, nb::handle dir, nb::handle code,
                             nb::handle number, nb::handle price, nb::handle order_type) {
    nb::object quantity = order_quantity(code, number);
    nb::dict r;
    r[QT_NAME("gateway_name")] = self.attr(QT_NAME("market"));
    r[QT_NAME("code")] = code;
    r[QT_NAME("trade_type")] = trade_type;
    r[QT_NAME("order_type")] = order_type;
    r[QT_NAME("dir")] = dir;
    r[QT_NAME("price")] = price;
    r[QT_NAME("number")] = quantity;
    return r;
}

// An option unit's underlying from its market's entry in `env`, and its
// volatility not yet computed over the default period.
inline void init_option_underlying(nb::handle self, nb::handle env) {
    nb::object entry = qt::py::item(env, self.attr("market"));
    nb::str key("underlying");
    if (!qt::kit::contains(entry, key))
        qt::kit::raise(PyExc_AssertionError);
    self.attr("underlying") = qt::py::item(entry, key);
    self.attr("underlying_volatility") = nb::none();
    self.attr("volatility_calc_period") = nb::int_(61);
}

}  // namespace qt::bind

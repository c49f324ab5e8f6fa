// Arguments declared as numbers or text, checked before any work, and the
// Python errors of the core arithmetic.
#pragma once

#include <nanobind/nanobind.h>

#include "qtcore/money.hpp"
#include "qtcore/option_pricing.hpp"

#include <cstdint>
#include <string_view>

namespace qt::bind {

namespace nb = nanobind;

// float(value) as a double; the conversion's Python error propagates.
inline double float_value(nb::handle value) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// A number (int, float or anything with __float__ / __index__) as a double;
// TypeError "<func>() argument '<name>' must be a number, not '<type>'" else.
inline double real_arg(nb::handle value, const char *func, const char *name) {
    PyObject *v = value.ptr();
    if (PyFloat_Check(v))
        return PyFloat_AS_DOUBLE(v);
    PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
    if (!PyLong_Check(v) && !PyFloat_Check(v) && !(nm && (nm->nb_float || nm->nb_index)))
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a number, not '%.200s'", func, name,
                     Py_TYPE(v)->tp_name);
    else {
        double d = PyFloat_AsDouble(v);
        if (!(d == -1.0 && PyErr_Occurred()))
            return d;
    }
    throw nb::python_error();
}

// A money value to the cent, rounded once from the amount it stands for
// (money_arg), as str; real_arg's TypeError for anything but a number.
nb::str cents(nb::handle value, const char *func, const char *name);

// An amount the books hand to Python whose float's shortest decimal is not
// the amount itself (an average cost 24.095 / 3) goes out as an `Amount`: a
// float that holds the amount beside it, so that passing the object back as it
// is keeps it exact; arithmetic on it gives plain floats. One type for every
// module (each links its own copy of the core), made by the first module of
// the interpreter (share_amount_type).
void share_amount_type();

struct AmountObject {
    PyFloatObject value;
    qt::money::Exact amount;
};
extern PyTypeObject *amount_type;

// The amount an `Amount` holds; nothing for any other object.
inline const qt::money::Exact *amount_of(PyObject *v) {
    return Py_TYPE(v) == amount_type ? &reinterpret_cast<AmountObject *>(v)->amount : nullptr;
}

// The amount a number stands for: the amount an `Amount` holds, any other
// number as its shortest decimal (qt::money::decimal_of).
inline qt::money::Exact money_arg(nb::handle value, const char *func, const char *name) {
    if (const qt::money::Exact *x = amount_of(value.ptr()))
        return *x;
    return qt::money::decimal_of(real_arg(value, func, name));
}

// An amount handed to Python: a float, or an `Amount` when the float alone
// would not read back as the amount.
nb::object money_value(const qt::money::Exact &x);

// A price as it enters the books: a numpy float32 scalar (a value of a
// float32 column) becomes the decimal it stands for, as a float; any other
// value is kept.
nb::object price_value(nb::handle value);

// A price as a double: real_arg, a float32 scalar taken as its decimal.
double price_arg(nb::handle value, const char *func, const char *name);

// A price as an amount: an `Amount`'s amount, else price_arg's decimal.
inline qt::money::Exact price_money(nb::handle value, const char *func, const char *name) {
    if (const qt::money::Exact *x = amount_of(value.ptr()))
        return *x;
    return qt::money::decimal_of(price_arg(value, func, name));
}

// An int (or anything with __index__) as 64 bits; TypeError "<what> must be an
// integer, not <type>" else, OverflowError past 64 bits.
std::int64_t integer_arg(nb::handle value, const char *what);

// The UTF-8 of a str, valid as long as the str; TypeError "<what> must be str,
// not <type>" else.
std::string_view utf8(nb::handle value, const char *what);

// Refuses anything but str or None with TypeError naming the argument.
inline void text_arg(nb::handle value, const char *func, const char *name) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or None, not '%.200s'", func, name,
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
}

// True when the value is exactly the text "call".
inline bool is_call(nb::handle value) {
    PyObject *v = value.ptr();
    return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 4 && PyUnicode_CompareWithASCIIString(v, "call") == 0;
}

// Raises the Python error of a fault of the core arithmetic.
[[noreturn]] void raise_pricing(const qt::pricing::PricingError &e);

// Runs f, turning a core arithmetic fault into its Python error.
template <typename F> auto priced(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (const qt::pricing::PricingError &e) {
        raise_pricing(e);
    }
}

}  // namespace qt::bind

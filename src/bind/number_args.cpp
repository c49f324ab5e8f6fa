#include "qtbind/number_args.hpp"

#include "qtcore/float_precision.hpp"
#include "qtcore/number_text.hpp"

#include <cstring>

namespace qt::bind {

namespace {

bool is_float32(PyObject *v) { return std::strcmp(Py_TYPE(v)->tp_name, "numpy.float32") == 0; }

}  // namespace

nb::str cents(nb::handle value, const char *func, const char *name) {
    std::string text = qt::money::cents_text(money_arg(value, func, name));
    return nb::str(text.data(), text.size());
}

nb::object price_value(nb::handle value) {
    if (!is_float32(value.ptr()))
        return nb::borrow(value);
    return nb::float_(price_arg(value, "price_value", "value"));
}

double price_arg(nb::handle value, const char *func, const char *name) {
    double d = real_arg(value, func, name);
    return is_float32(value.ptr()) ? qt::numbers::float32_decimal(static_cast<float>(d)) : d;
}

std::int64_t integer_arg(nb::handle value, const char *what) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be an integer, not %s", what,
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

std::string_view utf8(nb::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

void raise_pricing(const qt::pricing::PricingError &e) {
    using qt::pricing::Fault;
    PyObject *type = PyExc_ValueError;
    switch (e.fault) {
    case Fault::zero_division:
        type = PyExc_ZeroDivisionError;
        break;
    case Fault::range:
    case Fault::inf_to_int:
        type = PyExc_OverflowError;
        break;
    case Fault::domain:
    case Fault::nan_to_int:
        type = PyExc_ValueError;
        break;
    }
    PyErr_SetString(type, e.what());
    throw nb::python_error();
}

}  // namespace qt::bind

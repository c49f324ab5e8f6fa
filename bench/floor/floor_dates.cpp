// The least C call for the two date helpers: two plain ints in, the same
// calendar arithmetic (qtcore), one int out; no fallback for other inputs.
#include <Python.h>

#include "qtcore/dates.hpp"

namespace dates = qt::dates;

static PyObject *offset_datetime(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "two arguments");
        return nullptr;
    }
    // PyLong_AsLongLong returns -1 on failure, which is also a legal value, so the error indicator
    // is what tells the two apart; one test after both conversions covers either argument.
    const long long v = PyLong_AsLongLong(args[0]), n = PyLong_AsLongLong(args[1]);
    if (PyErr_Occurred())
        return nullptr;
    // The size of the first argument picks the unit of the shift: 20240131 is below 100,000,000
    // and moves by days, while 202401310930 is above it and moves by minutes. An empty result
    // means the input was not accepted, and it becomes a ValueError below.
    auto r = v < 100'000'000 ? dates::shift_date(v, n) : dates::shift_minute(v, n);
    if (!r) {
        PyErr_SetString(PyExc_ValueError, "not a date");
        return nullptr;
    }
    return PyLong_FromLongLong(*r);
}

static PyObject *days_interval(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "two arguments");
        return nullptr;
    }
    const long long a = PyLong_AsLongLong(args[0]), b = PyLong_AsLongLong(args[1]);
    if (PyErr_Occurred())
        return nullptr;
    auto x = dates::date_ordinal(a), y = dates::date_ordinal(b);
    if (!x || !y) {
        PyErr_SetString(PyExc_ValueError, "not a date");
        return nullptr;
    }
    // Subtracting the smaller ordinal from the larger makes the result independent of argument
    // order and never negative: ordinals 10 and 7 give 3 either way.
    return PyLong_FromLongLong(*x > *y ? *x - *y : *y - *x);
}

static PyMethodDef methods[] = {
    {"get_offset_datetime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offset_datetime)),
     METH_FASTCALL, "a date shifted by days, a minute date-time by minutes"},
    {"get_days_interval", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(days_interval)),
     METH_FASTCALL, "whole days between two dates"},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_dates", nullptr, -1, methods,
                              nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_floor_dates() { return PyModule_Create(&module); }

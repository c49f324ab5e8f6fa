/*
 * Converts Python values to native numbers and text and back, raising Python errors that name the
 * argument. It also defines the float subclass that carries an exact money amount.
 * share_amount_type must run before money_value, which allocates through the type pointer it sets.
 * Prices held as float32 take a separate path, so that they do not come out with widening digits.
 */
#include "qtbind/number_args.hpp"

#include "qtcore/float_precision.hpp"
#include "qtcore/number_text.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace qt::bind {

namespace {

// Comparing the type's name avoids importing numpy; a subclass with another name does not match.
bool is_float32(PyObject *v) { return std::strcmp(Py_TYPE(v)->tp_name, "numpy.float32") == 0; }

void amount_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    // The member was built with placement new, so its destructor has to be called by hand before
    // the memory goes.
    reinterpret_cast<AmountObject *>(self)->amount.~Exact();
    type->tp_free(self);
    Py_DECREF(type);
}

// Pickled, copied to another process or printed by any means, it is the float.
PyObject *amount_reduce(PyObject *self, PyObject *) {
    // Builds the pair (float, (value,)), so unpickling needs neither this type nor this library;
    // the exact amount is dropped.
    return Py_BuildValue("O(d)", reinterpret_cast<PyObject *>(&PyFloat_Type), PyFloat_AS_DOUBLE(self));
}

// Unlike pickling, copy and deepcopy return the same object and so keep the exact amount. The memo
// argument of deepcopy is not used.
PyObject *amount_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

PyMethodDef amount_methods[] = {
    {"__reduce__", amount_reduce, METH_NOARGS, nullptr},
    {"__copy__", amount_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", amount_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot amount_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(amount_dealloc)},
    {Py_tp_methods, amount_methods},
    {Py_tp_doc, const_cast<char *>("A money amount of the books: the float, with the exact amount it stands for.")},
    {0, nullptr},
};

// Made natively only (no constructor, no subclass): every instance holds its amount.
PyType_Spec amount_spec = {
    "qt.money.Amount", sizeof(AmountObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, amount_slots};

}  // namespace

// Null until share_amount_type has run. It is a borrowed pointer.
PyTypeObject *amount_type = nullptr;

// The first library to call this creates the type and later ones find it in the interpreter's
// dict, so an amount made by one is recognised by another. They must therefore agree on the layout
// of AmountObject.
void share_amount_type() {
    static const char *const key = "qt.money.Amount";
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared)
        throw std::runtime_error("no interpreter dict for the money amounts");
    PyObject *type = PyDict_GetItemString(shared, key);
    if (!type) {
        PyObject *base = reinterpret_cast<PyObject *>(&PyFloat_Type);
        nb::object made = nb::steal(PyType_FromSpecWithBases(&amount_spec, base));
        if (!made.is_valid() || PyDict_SetItemString(shared, key, made.ptr()) != 0)
            throw nb::python_error();
        // `made` releases its reference at the closing brace; the pointer stays valid because the
        // dict now holds one.
        type = made.ptr();
    }
    amount_type = reinterpret_cast<PyTypeObject *>(type);  // held by the interpreter's dict
}

nb::object money_value(const qt::money::Exact &x) {
    double v = x.value();
    // A plain float is enough when it already reads as the exact amount; the larger object is made
    // only for the rest.
    if (qt::money::reads_as(v, x))
        return nb::float_(v);
    // The type has no constructor, so the slot is called directly.
    PyObject *o = amount_type->tp_alloc(amount_type, 0);
    if (!o)
        throw nb::python_error();
    auto *a = reinterpret_cast<AmountObject *>(o);
    a->value.ob_fval = v;
    // Must be built before the object can be released, because the deallocator destroys it
    // unconditionally.
    new (&a->amount) qt::money::Exact(x);
    return nb::steal(o);
}

nb::str cents(nb::handle value, const char *func, const char *name) {
    std::string text = qt::money::cents_text(money_arg(value, func, name));
    return nb::str(text.data(), text.size());
}

// Anything but a float32 comes back as the same object, without a check that it is a number.
nb::object price_value(nb::handle value) {
    if (!is_float32(value.ptr()))
        return nb::borrow(value);
    return nb::float_(price_arg(value, "price_value", "value"));
}

double price_arg(nb::handle value, const char *func, const char *name) {
    double d = real_arg(value, func, name);
    // A float32 of 0.1 widens to 0.10000000149011612 as a double, so it goes through
    // float32_decimal instead of being returned widened.
    return is_float32(value.ptr()) ? qt::numbers::float32_decimal(static_cast<float>(d)) : d;
}

std::int64_t integer_arg(nb::handle value, const char *what) {
    // Accepts ints and whatever offers `__index__`, such as numpy integers; a float is refused
    // even when whole, like 3.0.
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        // Only a TypeError is reworded; other exceptions raised by `__index__` pass through
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be an integer, not %s", what,
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is also a legal value, so the error indicator decides. An integer of 2**63 ends here with
    // OverflowError.
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// The view points into a buffer owned by the str object, so it is valid only while that object
// lives. A lone surrogate cannot be encoded and raises.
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

// Does not return. Infinity and NaN map to OverflowError and ValueError, matching what int()
// raises for them in Python.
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

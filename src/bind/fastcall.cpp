/*
 * Supports functions written directly against CPython's fast calling convention: it binds
 * arguments to named slots, adds such functions to a module and turns C++ exceptions into Python
 * errors. A function is registered once through def_function; on each call, parse fills its slots
 * or sets an error and returns false.
 */
#include "qtbind/fastcall.hpp"

#include <cstring>

namespace qt::fastcall {

// The out array needs room for sig.count entries. It receives borrowed references, and an optional
// argument that was not given is left null.
bool parse(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **out) {
    const auto count = static_cast<Py_ssize_t>(sig.count);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", sig.fname,
                     count, count == 1 ? "" : "s", nargs);
        return false;
    }
    // Null marks a slot as not given; the duplicate and required checks below both rely on it.
    for (Py_ssize_t i = 0; i < count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        const char *name = PyUnicode_AsUTF8(key);
        if (!name)
            return false;
        Py_ssize_t at = -1;
        for (Py_ssize_t i = 0; i < count && at < 0; ++i)
            if (std::strcmp(sig.names[i], name) == 0)
                at = i;
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.fname,
                         name);
            return false;
        }
        // The slot is already taken, as when a function whose first parameter is a is called as
        // f(1, a=2).
        if (out[at]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.fname,
                         name);
            return false;
        }
        // Keyword values follow the positional ones in args: for f(1, b=2), nargs is 1 and the
        // value of b is args[1].
        out[at] = args[nargs + k];
    }
    // Required parameters must come first in the signature, because only the leading sig.required
    // slots are checked. The reported position counts from 1.
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.fname,
                         sig.names[i], i + 1);
            return false;
        }
    return true;
}

// The function object keeps a pointer to def rather than a copy, so def must live as long as the
// function does.
void def_function(nb::handle module, PyMethodDef *def) {
    nb::object name = nb::steal(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!name.is_valid())
        throw nb::python_error();
    nb::object fn = nb::steal(PyCFunction_NewEx(def, nullptr, name.ptr()));
    if (!fn.is_valid())
        throw nb::python_error();
    nb::setattr(module, def->ml_name, fn);
}

void set_error(const std::exception *e) {
    // A null pointer stands for a thrown object that is not a std::exception, so there is no
    // message to pass on.
    if (!e) {
        PyErr_SetString(PyExc_SystemError, "unknown error in a native function");
        return;
    }
    if (dynamic_cast<const std::bad_alloc *>(e)) {
        PyErr_NoMemory();
        return;
    }
    // Specific types are tested before the RuntimeError fallback at the end, since that would
    // accept every exception and lose the intended Python type.
    if (auto *b = dynamic_cast<const nb::builtin_exception *>(e)) {
        PyObject *type = PyExc_RuntimeError;
        switch (b->type()) {
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
        case nb::exception_type::import_error: type = PyExc_ImportError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
        }
        PyErr_SetString(type, e->what());
        return;
    }
    // Note that std::out_of_range becomes OverflowError; IndexError comes only from nanobind's own
    // exception above.
    if (dynamic_cast<const std::overflow_error *>(e) || dynamic_cast<const std::out_of_range *>(e)) {
        PyErr_SetString(PyExc_OverflowError, e->what());
        return;
    }
    PyErr_SetString(PyExc_RuntimeError, e->what());
}

}  // namespace qt::fastcall

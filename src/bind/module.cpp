#include "qtbind/module.hpp"

#include "qtbind/number_args.hpp"

#include <cstdint>

namespace nb = nanobind;

namespace qt::bind {

namespace {

// Bound native methods compare as Python's do: equal when bound to the same
// object through the same function, so handler tables can find and drop them.
PyObject *bound_attr(PyObject *m, const char *name) { return PyObject_GetAttrString(m, name); }

PyObject *bound_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b))
        Py_RETURN_NOTIMPLEMENTED;
    PyObject *sa = bound_attr(a, "__self__"), *sb = bound_attr(b, "__self__");
    PyObject *fa = bound_attr(a, "__func__"), *fb = bound_attr(b, "__func__");
    PyObject *result = nullptr;
    if (sa && sb && fa && fb) {
        bool equal = sa == sb && fa == fb;
        result = Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
    }
    Py_XDECREF(sa);
    Py_XDECREF(sb);
    Py_XDECREF(fa);
    Py_XDECREF(fb);
    return result;
}

Py_hash_t bound_hash(PyObject *m) {
    PyObject *self = bound_attr(m, "__self__"), *func = bound_attr(m, "__func__");
    Py_hash_t h = -1;
    if (self && func) {
        h = static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(self) >> 4) ^
            static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(func) >> 4);
        if (h == -1)
            h = -2;
    }
    Py_XDECREF(self);
    Py_XDECREF(func);
    return h;
}

void compare_bound_methods(PyTypeObject *tp) {
    if (tp->tp_richcompare == bound_richcompare)
        return;
    tp->tp_richcompare = bound_richcompare;
    tp->tp_hash = bound_hash;
    PyType_Modified(tp);
}

// nanobind's function, method and bound-method types keep a generic tp_new,
// so Python could build an empty one (a class statement deriving from a
// native function does) that crashes when called or freed. Instances are only
// ever made natively: take the constructor away. The types are shared by
// every module, so a second call finds them sealed.
void seal_function_types() {
    nb::object fn = nb::cpp_function([] {});
    nb::object meth = nb::cpp_function([](nb::handle) {}, nb::is_method());
    nb::object bound = nb::steal(Py_TYPE(meth.ptr())->tp_descr_get(meth.ptr(), Py_True, nullptr));
    if (!bound.is_valid())
        throw nb::python_error();
    compare_bound_methods(Py_TYPE(bound.ptr()));
    for (nb::handle obj : {fn.ptr(), meth.ptr(), bound.ptr()}) {
        PyTypeObject *tp = Py_TYPE(obj.ptr());
        if (!tp->tp_new)
            continue;
        tp->tp_new = nullptr;
        tp->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        if (PyDict_DelItemString(tp->tp_dict, "__new__") != 0)
            PyErr_Clear();  // inherited, not its own
        PyType_Modified(tp);
    }
}

}  // namespace

PyObject *create_module(PyObject *module_spec, PyObject **cache) {
    if (*cache)
        return Py_NewRef(*cache);
    PyObject *name = PyObject_GetAttrString(module_spec, "name");
    if (!name)
        return nullptr;
    PyObject *mod = PyModule_NewObject(name);
    Py_DECREF(name);
    return mod;
}

int exec_module(PyObject *module, PyObject **cache, ModuleBody body) {
    if (*cache == module)
        return 0;  // second import name of an initialised library
    if (!nb::register_module(module))
        return -1;
    // Module globals and engines legitimately live until the interpreter ends.
    nb::set_leak_warnings(false);
    try {
        share_amount_type();
        seal_function_types();
        body(nb::borrow<nb::module_>(module));
        *cache = Py_NewRef(module);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();  // the body's own error as itself: a KeyboardInterrupt stays one
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace qt::bind

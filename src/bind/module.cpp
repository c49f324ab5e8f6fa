#include "qtbind/module.hpp"

namespace nb = nanobind;

namespace qt::bind {

namespace {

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
        seal_function_types();
        body(nb::borrow<nb::module_>(module));
        *cache = Py_NewRef(module);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        nb::chain_error(PyExc_ImportError,
                        "Encountered an error while initializing the extension.");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace qt::bind

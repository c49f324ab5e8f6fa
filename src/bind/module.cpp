#include "qtbind/module.hpp"

namespace nb = nanobind;

namespace qt::bind {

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

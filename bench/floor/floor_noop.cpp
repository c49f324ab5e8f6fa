// The cost of one C call: a METH_O function that returns its argument.
#include <Python.h>

static PyObject* identity(PyObject*, PyObject* arg) {
    Py_INCREF(arg);
    return arg;
}

static PyMethodDef methods[] = {
    {"identity", identity, METH_O, "returns its argument"},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_noop", nullptr, -1, methods,
                              nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_floor_noop() { return PyModule_Create(&module); }

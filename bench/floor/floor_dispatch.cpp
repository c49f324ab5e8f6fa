// The least event dispatch: an event type with two plain fields, a dict from
// event type to a tuple of handlers, and a METH_O `manual_run` that reads the
// type field, finds the tuple and calls each handler with the event.
#include <Python.h>
#include <structmember.h>

#include <cstddef>

namespace {

struct FloorEvent {
    PyObject_HEAD
    PyObject *type;
    PyObject *data;
};

PyTypeObject *event_type = nullptr;
// Every change of a type's handlers stores a new tuple; the stored tuples are not edited in place.
PyObject *handlers = nullptr;  // type -> tuple of handlers

int event_init(PyObject *self, PyObject *args, PyObject *) {
    PyObject *type = Py_None, *data = Py_None;
    if (!PyArg_ParseTuple(args, "|OO", &type, &data))
        return -1;
    auto *ev = reinterpret_cast<FloorEvent *>(self);
    // __init__ can run again on the same object, so earlier values must be released. The macro
    // stores the new value before it drops the old one, because dropping it may run arbitrary
    // Python code.
    Py_XSETREF(ev->type, Py_NewRef(type));
    Py_XSETREF(ev->data, Py_NewRef(data));
    return 0;
}

void event_dealloc(PyObject *self) {
    auto *ev = reinterpret_cast<FloorEvent *>(self);
    // An instance of a heap type owns a reference to its type. The pointer is saved first because
    // the object's memory is gone after tp_free, and the type is released last because tp_free is
    // read from it.
    PyTypeObject *tp = Py_TYPE(self);
    Py_XDECREF(ev->type);
    Py_XDECREF(ev->data);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef event_members[] = {
    {"type", T_OBJECT, offsetof(FloorEvent, type), 0, nullptr},
    {"data", T_OBJECT, offsetof(FloorEvent, data), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot event_slots[] = {{Py_tp_init, (void *) event_init},
                             {Py_tp_dealloc, (void *) event_dealloc},
                             {Py_tp_members, (void *) event_members},
                             {0, nullptr}};

PyType_Spec event_spec = {"floor_dispatch.Event", sizeof(FloorEvent), 0, Py_TPFLAGS_DEFAULT,
                          event_slots};

// Appends a handler by building a tuple one longer than the current one and putting it in the
// dict. Registering A and then B for a type gives (A, B); the same handler registered twice is
// kept twice and called twice.
PyObject *register_handler(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "register(type, handler)");
        return nullptr;
    }
    PyObject *old = PyDict_GetItemWithError(handlers, args[0]);
    if (!old && PyErr_Occurred())
        return nullptr;
    Py_ssize_t n = old ? PyTuple_GET_SIZE(old) : 0;
    PyObject *updated = PyTuple_New(n + 1);
    if (!updated)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(updated, i, Py_NewRef(PyTuple_GET_ITEM(old, i)));
    // PyTuple_SET_ITEM steals a reference, so the handler, like the copied entries above, needs a
    // new one.
    PyTuple_SET_ITEM(updated, n, Py_NewRef(args[1]));
    int rc = PyDict_SetItem(handlers, args[0], updated);
    // The dict holds its own reference once the insert succeeds, so the local one goes whatever
    // the result.
    Py_DECREF(updated);
    if (rc != 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *manual_run(PyObject *, PyObject *event) {
    if (Py_TYPE(event) != event_type) {
        PyErr_SetString(PyExc_TypeError, "manual_run() takes a floor_dispatch.Event");
        return nullptr;
    }
    // A null result has two meanings: with an error set the lookup itself failed, for instance on
    // an unhashable type; without one no handler is registered, and the call returns None.
    PyObject *found = PyDict_GetItemWithError(handlers, reinterpret_cast<FloorEvent *>(event)->type);
    if (!found) {
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NONE;
    }
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(found); i < n; ++i) {
        // Handlers run in registration order. The address of the event serves as an argument array
        // of length one, so no argument tuple is built. The first handler that raises ends the
        // run: later ones are not called and its exception goes to the caller.
        PyObject *r = PyObject_Vectorcall(PyTuple_GET_ITEM(found, i), &event, 1, nullptr);
        if (!r)
            return nullptr;
        Py_DECREF(r);
    }
    Py_RETURN_NONE;
}

PyObject *clear(PyObject *, PyObject *) {
    PyDict_Clear(handlers);
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"register", (PyCFunction) (void (*)(void)) register_handler, METH_FASTCALL,
     "register(type, handler): adds a handler of the type"},
    {"manual_run", manual_run, METH_O, "calls the handlers of the event's type"},
    {"clear", clear, METH_NOARGS, "forgets every handler"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "floor_dispatch", nullptr, -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_floor_dispatch() {
    PyObject *m = PyModule_Create(&module);
    if (!m)
        return nullptr;
    // The module takes its own reference to the type below, and this one stays with the global
    // that manual_run compares against.
    event_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&event_spec));
    handlers = PyDict_New();
    if (!event_type || !handlers || PyModule_AddObjectRef(m, "Event", (PyObject *) event_type) != 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

/*
 * A Python iterator that does no work until its first step. That step calls source and takes an
 * iterator from the result; each step then passes one item through build. lazy_walk makes the
 * object, which owns both callables through its WalkState.
 */
#include "qtbind/walk.hpp"

#include <exception>
#include <utility>

namespace qt::kit {

namespace {

struct WalkState {
    std::function<nb::object()> source;
    std::function<nb::object(nb::handle)> build;
    nb::object iter;  // made by the first step
};

struct Walk {
    PyObject_HEAD
    WalkState *state;
};

void walk_dealloc(PyObject *self) {
    // The type is read first because self is gone after tp_free. Instances of a heap type own a
    // reference to it, dropped last.
    PyTypeObject *tp = Py_TYPE(self);
    delete reinterpret_cast<Walk *>(self)->state;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *walk_iter(PyObject *self) { return Py_NewRef(self); }

PyObject *walk_next(PyObject *self) {
    WalkState *st = reinterpret_cast<Walk *>(self)->state;
    try {
        // iter is set only once source and PyObject_GetIter have both succeeded, so after a failed
        // first step the next one calls source again.
        if (!st->iter.is_valid()) {
            nb::object source = st->source();
            PyObject *it = PyObject_GetIter(source.ptr());
            if (!it)
                throw nb::python_error();
            st->iter = nb::steal(it);
        }
        PyObject *item = PyIter_Next(st->iter.ptr());
        if (!item)
            return nullptr;  // the end, or the underlying iterator's error
        nb::object owned = nb::steal(item);
        // When build throws, its item is already consumed: a further step goes on with the one
        // after it.
        return st->build(owned).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyType_Slot walk_slots[] = {{Py_tp_dealloc, (void *) walk_dealloc},
                            {Py_tp_iter, (void *) walk_iter},
                            {Py_tp_iternext, (void *) walk_next},
                            {0, nullptr}};

PyType_Spec walk_spec = {"qtbind.walk", sizeof(Walk), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                             Py_TPFLAGS_IMMUTABLETYPE,
                         walk_slots};

PyTypeObject *walk_type() {
    // One type per extension library; it is never exposed by name.
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&walk_spec));
    if (!type)
        throw nb::python_error();
    return type;
}

}  // namespace

nb::object lazy_walk(std::function<nb::object()> source,
                     std::function<nb::object(nb::handle)> build) {
    PyTypeObject *tp = walk_type();
    auto *obj = PyObject_New(Walk, tp);
    if (!obj)
        throw nb::python_error();
    // PyObject_New leaves this field unset. With null in place, walk_dealloc can run even if
    // creating the WalkState throws.
    obj->state = nullptr;
    nb::object walk = nb::steal(reinterpret_cast<PyObject *>(obj));
    obj->state = new WalkState{std::move(source), std::move(build), nb::object()};
    return walk;
}

}  // namespace qt::kit

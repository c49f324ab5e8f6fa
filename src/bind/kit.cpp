/*
 * Gives the native modules their common Python plumbing: reading files, copying public names,
 * marking methods abstract and building classes at run time. ClassDef gathers a namespace and
 * hands it to a metaclass in finish(). record_class builds on that, then swaps in a C-level
 * initialiser which finds the class's fields through the table in record_shapes(). Functions
 * called from C++ report failure by throwing nb::python_error, while the type slots and
 * init_record return null or -1 with the Python error set.
 */
#include "qtbind/kit.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace qt::kit {

nb::object import(const char *name) { return nb::module_::import_(name); }

// Returns a new reference, which the caller owns.
PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

// True when `name` on the object still means `own`: the type's lookup finds that very object and
// the instance dict has no entry of the same name.
bool is_own(nb::handle o, PyObject *name, nb::handle own) {
    // The lookup walks the base classes without binding a descriptor and returns a borrowed
    // reference, so comparing pointers is enough and nothing is released.
    if (_PyType_Lookup(Py_TYPE(o.ptr()), name) != own.ptr())
        return false;
    PyObject **dict = _PyObject_GetDictPtr(o.ptr());
    if (!dict || !*dict)
        return true;
    PyObject *shadow = PyDict_GetItemWithError(*dict, name);
    // Null means either "no such key" or a failed lookup; only the error indicator tells them
    // apart.
    if (!shadow && PyErr_Occurred())
        throw nb::python_error();
    return !shadow;
}

bool assertions_on() {
    // Read once per process. Running Python with -O makes the flag 1, so this yields false.
    static const bool on = nb::cast<long>(import("sys").attr("flags").attr("optimize")) == 0;
    return on;
}

namespace {

// Closes `f` whether or not the read succeeds; a read error is passed on after the close.
nb::object read_all(nb::object f) {
    nb::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

}  // namespace

nb::object read_text(nb::handle path, const char *encoding) {
    nb::object open = import("builtins").attr("open");
    // Without an encoding the argument is left out altogether, so open() applies its own default.
    return read_all(encoding ? open(path, nb::arg("encoding") = encoding) : open(path));
}

nb::object read_bytes(nb::handle path) { return read_all(import("builtins").attr("open")(path, "rb")); }

// Follows `from source import *`: `__all__` decides when present, otherwise the names not starting
// with an underscore. A name such as "_x" is therefore copied only when `__all__` lists it.
void star_import(nb::handle target, nb::handle source) {
    nb::object names = nb::getattr(source, "__all__", nb::none());
    bool listed = !names.is_none();
    // The list is a snapshot of the keys, so the loop does not depend on the module dict keeping
    // its size while attributes are read and set.
    if (!listed)
        names = nb::list(source.attr("__dict__"));
    for (nb::handle name : names) {
        nb::str text = nb::str(name);
        if (!listed && text.c_str()[0] == '_')
            continue;
        nb::setattr(target, text, nb::getattr(source, text));
    }
}

// --- abstract method marker -------------------------------------------------
// A small descriptor type made with the C API: it carries
// __isabstractmethod__ = True and forwards binding and calls to the callable.
namespace {

struct AbstractMethod {
    // `func` is a strong reference, filled in by abstract() before the collector can see the
    // object.
    PyObject_HEAD
    PyObject *func;
};

void am_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first, so the collector cannot visit an object that is being taken apart.
    // The type is released last because an instance of a heap type owns a reference to it and
    // tp_free is still read from it.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AbstractMethod *>(self)->func);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int am_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<AbstractMethod *>(self)->func);
    // Instances of heap types must report their type too, or the collector cannot account for that
    // reference.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

PyObject *am_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    // Looked up on the class it stays the marker, so ABCMeta still finds
    // inherited abstract methods (getattr(cls, name).__isabstractmethod__).
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    PyObject *func = reinterpret_cast<AbstractMethod *>(self)->func;
    // Binding is left to the callable's own descriptor slot, so access through an instance gives
    // what the bare function would give. A callable without that slot is returned unbound.
    descrgetfunc get = Py_TYPE(func)->tp_descr_get;
    if (!get)
        return Py_NewRef(func);
    return get(func, obj, type);
}

PyObject *am_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<AbstractMethod *>(self)->func, args, kwargs);
}

// ABCMeta reads this attribute when it creates a class and collects the names for which it is
// true.
PyObject *am_isabstract(PyObject *, void *) { Py_RETURN_TRUE; }

PyObject *am_func(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<AbstractMethod *>(self)->func);
}

PyObject *am_name(PyObject *self, void *) {
    return PyObject_GetAttrString(reinterpret_cast<AbstractMethod *>(self)->func, "__name__");
}

PyObject *am_doc(PyObject *self, void *) {
    return PyObject_GetAttrString(reinterpret_cast<AbstractMethod *>(self)->func, "__doc__");
}

PyGetSetDef am_getset[] = {
    {"__isabstractmethod__", am_isabstract, nullptr, nullptr, nullptr},
    {"__doc__", am_doc, nullptr, nullptr, nullptr},
    {"__func__", am_func, nullptr, nullptr, nullptr},
    {"__name__", am_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot am_slots[] = {{Py_tp_dealloc, (void *) am_dealloc},
                          {Py_tp_traverse, (void *) am_traverse},
                          {Py_tp_descr_get, (void *) am_descr_get},
                          {Py_tp_call, (void *) am_call},
                          {Py_tp_getset, (void *) am_getset},
                          {0, nullptr}};

// With instantiation disallowed from Python, abstract() is where markers are made, which is why
// the slots use `func` without a null check.
PyType_Spec am_spec = {"qtbind.abstractmethod", sizeof(AbstractMethod), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                           Py_TPFLAGS_IMMUTABLETYPE,
                       am_slots};

PyTypeObject *abstract_type() {
    // One type per extension library; it is never exposed by name.
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&am_spec));
    if (!type)
        throw nb::python_error();
    return type;
}

}  // namespace

nb::object abstract(nb::handle callable) {
    PyTypeObject *tp = abstract_type();
    auto *obj = PyObject_GC_New(AbstractMethod, tp);
    if (!obj)
        throw nb::python_error();
    // The allocation does not initialise `func`. It must be set before tracking starts, since a
    // collection would otherwise visit a garbage pointer.
    obj->func = Py_NewRef(callable.ptr());
    PyObject_GC_Track(obj);
    return nb::steal(reinterpret_cast<PyObject *>(obj));
}

// The descriptor keeps the pointer `def` rather than a copy, so the PyMethodDef must outlive the
// class; static storage is the usual choice.
void def_raw_method(nb::handle cls, PyMethodDef *def) {
    nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
    if (!descr.is_valid())
        throw nb::python_error();
    nb::setattr(cls, def->ml_name, descr);
}

// --- classes ----------------------------------------------------------------

ClassDef::ClassDef(nb::handle scope, const char *name, nb::tuple bases, bool abstract_base)
    : scope_(scope), name_(name), bases_(std::move(bases)), abstract_(abstract_base) {
    // Without this entry, type() would take the module name from whichever Python frame happens to
    // be running.
    ns_["__module__"] = scope.attr("__name__");
    ns_["__qualname__"] = nb::str(name);
}

// Creates the class by calling the metaclass and binds it in the scope under its name, replacing
// what was there. Entries must be in the namespace before this call, because type() copies it.
nb::object ClassDef::finish() {
    nb::object meta = abstract_ ? import("abc").attr("ABCMeta") : import("builtins").attr("type");
    if (!abstract_) {
        // Let a base's metaclass (an ABCMeta base, say) win.
        for (nb::handle base : bases_) {
            nb::handle base_meta = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
            // Moves to a base's metaclass only if it derives from the current choice. With a plain
            // base and an ABCMeta base, `type` is kept at the first and ABCMeta taken at the
            // second. Unrelated metaclasses leave the choice alone, and type() then raises its
            // usual conflict error.
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(base_meta.ptr()),
                                 reinterpret_cast<PyTypeObject *>(meta.ptr())))
                meta = nb::borrow(base_meta);
        }
    }
    nb::object cls = meta(nb::str(name_.c_str()), bases_, ns_);
    nb::setattr(scope_, name_.c_str(), cls);
    return cls;
}

// --- records ----------------------------------------------------------------

namespace {

// What an instance of a record class is built from.
struct RecordShape {
    // Filled in last by record_class; record_tp_init compares types against it.
    nb::object cls;
    nb::tuple names;  // interned field names, in order
    // Holds a value for each name in `names`, so it also serves as the set of known keywords.
    nb::dict defaults;
    std::string name;
};

// Record classes live as long as the interpreter; a handful exist.
std::vector<RecordShape *> &record_shapes() {
    // Allocated and not deleted, so no static destructor drops Python references after the
    // interpreter has shut down.
    static auto *shapes = new std::vector<RecordShape *>;
    return *shapes;
}

// Sets every field from `kwargs` (a dict or null) or its default; then rejects
// unknown keywords. -1 with a Python error set on failure.
int init_record(const RecordShape &shape, PyObject *self, PyObject *kwargs) {
    // Counts the keywords that matched a field; comparing it with the dict's size later reveals
    // unknown ones without checking each key on the normal path.
    Py_ssize_t used = 0;
    for (nb::handle key : shape.names) {
        PyObject *value = kwargs ? PyDict_GetItemWithError(kwargs, key.ptr()) : nullptr;
        nb::object fresh;
        if (value) {
            ++used;
        } else {
            if (PyErr_Occurred())
                return -1;
            value = PyDict_GetItemWithError(shape.defaults.ptr(), key.ptr());
            if (!value)
                return -1;  // the defaults hold every field: an error is set
            // A list or dict default is copied for each instance, as otherwise an append on one
            // record would show up in the others. The copy is shallow, and subclasses of list and
            // dict are shared as they are.
            if (PyList_CheckExact(value) || PyDict_CheckExact(value)) {
                fresh = nb::steal(PyObject_CallMethod(value, "copy", nullptr));
                if (!fresh.is_valid())
                    return -1;
                // `value` is only borrowed here; `fresh` keeps the copy alive until the attribute
                // holds it.
                value = fresh.ptr();
            }
        }
        // Uses the generic setter directly, so a `__setattr__` defined by a subclass is not called
        // during initialisation.
        if (PyObject_GenericSetAttr(self, key.ptr(), value) != 0)
            return -1;
    }
    // With fields code and price and keywords code and size, `used` is 1 but the dict holds 2, so
    // the scan runs and names size. The fields have been set by then.
    if (kwargs && used != PyDict_GET_SIZE(kwargs)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int known = PyDict_Contains(shape.defaults.ptr(), key);
            if (known < 0)
                return -1;
            if (!known) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", shape.name.c_str(),
                             key);
                return -1;
            }
        }
    }
    return 0;
}

// The class's tp_init (a subclass without an __init__ of its own inherits it):
// keyword fields without a Python-level call.
int record_tp_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    const RecordShape *shape = nullptr;
    // Climbs from the instance's own type along tp_base, so the nearest record class wins and a
    // plain subclass uses its parent's fields.
    for (PyTypeObject *t = Py_TYPE(self); t && !shape; t = t->tp_base)
        for (const RecordShape *s : record_shapes())
            if (s->cls.ptr() == reinterpret_cast<PyObject *>(t)) {
                shape = s;
                break;
            }
    if (!shape) {
        PyErr_SetString(PyExc_TypeError, "not an instance of a record class");
        return -1;
    }
    if (args && PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes keyword arguments only", shape->name.c_str());
        return -1;
    }
    return init_record(*shape, self, kwargs);
}

}  // namespace

nb::object record_class(nb::handle scope, const char *name,
                        const std::vector<std::pair<const char *, nb::object>> &fields) {
    // The closures below and the shared table hold this raw pointer, so the shape must stay alive
    // as long as the class can be used.
    auto *shape = new RecordShape;
    nb::list names;
    for (const auto &[field, value] : fields) {
        // Interned: instance lookups by interned names then match by identity.
        PyObject *interned = PyUnicode_InternFromString(field);
        if (!interned)
            throw nb::python_error();
        names.append(nb::steal(interned));
        shape->defaults[field] = value;
    }
    shape->names = nb::tuple(names);
    shape->name = name;

    ClassDef cls(scope, name);
    cls.attr("__fields__", shape->names);
    cls.attr("__defaults__", shape->defaults);
    // Called by name (super().__init__(**kw) in a subclass); instances made by
    // calling the class take tp_init below.
    cls.def(
        "__init__",
        [shape](nb::handle self, nb::kwargs kwargs) {
            if (init_record(*shape, self.ptr(), kwargs.ptr()) != 0)
                throw nb::python_error();
        });
    // Prints the record class's name even for a subclass, and None for a field that was deleted,
    // for example Order(code='A', price=None).
    cls.def("__repr__", [shape](nb::handle self) {
        std::string out = shape->name + "(";
        bool first = true;
        for (nb::handle key : shape->names) {
            if (!first)
                out += ", ";
            first = false;
            out += nb::cast<std::string>(nb::str(key)) + "=" +
                   nb::cast<std::string>(nb::repr(nb::getattr(self, key, nb::none())));
        }
        return out + ")";
    });
    shape->cls = cls.finish();
    // This has to follow finish(): creating a class with an `__init__` entry installs a slot that
    // calls it through Python, and the assignment replaces that slot.
    reinterpret_cast<PyTypeObject *>(shape->cls.ptr())->tp_init = record_tp_init;
    // A slot was changed behind the type's back, so its cached lookups are invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject *>(shape->cls.ptr()));
    // Must happen before an instance is made, since record_tp_init raises TypeError for a type it
    // cannot find in the table.
    record_shapes().push_back(shape);
    return shape->cls;
}

}  // namespace qt::kit

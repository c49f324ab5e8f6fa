#include "qtbind/kit.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace qt::kit {

nb::object import(const char *name) { return nb::module_::import_(name); }

namespace {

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
    return read_all(encoding ? open(path, nb::arg("encoding") = encoding) : open(path));
}

nb::object read_bytes(nb::handle path) { return read_all(import("builtins").attr("open")(path, "rb")); }

void star_import(nb::handle target, nb::handle source) {
    nb::object names = nb::getattr(source, "__all__", nb::none());
    bool listed = !names.is_none();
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
    PyObject_HEAD
    PyObject *func;
};

void am_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AbstractMethod *>(self)->func);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int am_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<AbstractMethod *>(self)->func);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

PyObject *am_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    // Looked up on the class it stays the marker, so ABCMeta still finds
    // inherited abstract methods (getattr(cls, name).__isabstractmethod__).
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    PyObject *func = reinterpret_cast<AbstractMethod *>(self)->func;
    descrgetfunc get = Py_TYPE(func)->tp_descr_get;
    if (!get)
        return Py_NewRef(func);
    return get(func, obj, type);
}

PyObject *am_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<AbstractMethod *>(self)->func, args, kwargs);
}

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
    obj->func = Py_NewRef(callable.ptr());
    PyObject_GC_Track(obj);
    return nb::steal(reinterpret_cast<PyObject *>(obj));
}

void def_raw_method(nb::handle cls, PyMethodDef *def) {
    nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
    if (!descr.is_valid())
        throw nb::python_error();
    nb::setattr(cls, def->ml_name, descr);
}

// --- classes ----------------------------------------------------------------

ClassDef::ClassDef(nb::handle scope, const char *name, nb::tuple bases, bool abstract_base)
    : scope_(scope), name_(name), bases_(std::move(bases)), abstract_(abstract_base) {
    ns_["__module__"] = scope.attr("__name__");
    ns_["__qualname__"] = nb::str(name);
}

nb::object ClassDef::finish() {
    nb::object meta = abstract_ ? import("abc").attr("ABCMeta") : import("builtins").attr("type");
    if (!abstract_) {
        // Let a base's metaclass (an ABCMeta base, say) win.
        for (nb::handle base : bases_) {
            nb::handle base_meta = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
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

nb::object record_class(nb::handle scope, const char *name,
                        const std::vector<std::pair<const char *, nb::object>> &fields) {
    nb::list names;
    nb::dict defaults;
    for (const auto &[field, value] : fields) {
        // Interned: instance lookups by interned names then match by identity.
        PyObject *interned = PyUnicode_InternFromString(field);
        if (!interned)
            throw nb::python_error();
        names.append(nb::steal(interned));
        defaults[field] = value;
    }
    nb::tuple field_names = nb::tuple(names);
    std::string cls_name = name;

    ClassDef cls(scope, name);
    cls.attr("__fields__", field_names);
    cls.attr("__defaults__", defaults);
    cls.def(
        "__init__",
        [field_names, defaults, cls_name](nb::handle self, nb::kwargs kwargs) {
            for (nb::handle key : field_names) {
                nb::object value;
                if (kwargs.contains(key)) {
                    value = nb::borrow(kwargs[key]);
                } else {
                    value = nb::borrow(defaults[key]);
                    if (PyList_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr()))
                        value = value.attr("copy")();
                }
                if (PyObject_GenericSetAttr(self.ptr(), key.ptr(), value.ptr()) != 0)
                    throw nb::python_error();
            }
            for (auto [key, value] : kwargs) {
                if (!defaults.contains(key))
                    throw nb::type_error((cls_name + "() got an unexpected keyword argument '" +
                                          nb::cast<std::string>(nb::str(key)) + "'").c_str());
            }
        });
    cls.def("__repr__", [field_names, cls_name](nb::handle self) {
        std::string out = cls_name + "(";
        bool first = true;
        for (nb::handle key : field_names) {
            if (!first)
                out += ", ";
            first = false;
            out += nb::cast<std::string>(nb::str(key)) + "=" +
                   nb::cast<std::string>(nb::repr(nb::getattr(self, key, nb::none())));
        }
        return out + ")";
    });
    return cls.finish();
}

}  // namespace qt::kit

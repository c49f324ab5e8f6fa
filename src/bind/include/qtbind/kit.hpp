// Class kit: one way to give C++ code the Python shape the modules need.
//
// - Python-shaped classes are built at import with ClassDef: methods are C++
//   callables taking `self` first, instances carry a __dict__ (dynamic
//   attributes), Python code and other modules may subclass them, and methods
//   declared with `abstract` must be overridden before a subclass can be
//   instantiated (TypeError otherwise, as with abc.ABCMeta).
// - Record classes (keyword-built, every field defaulted) come from
//   record_class.
// - Module state lives in the module's own attributes; functions read it at
//   call time, so a caller that rebinds the attribute is seen.
// - Console output goes through builtins.print and therefore sys.stdout.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qt::kit {

namespace nb = nanobind;

// Imports a module by dotted name.
nb::object import(const char *name);

// An interned str made once: dict keys and attribute names of hot paths, hashed
// once and matched by identity.
PyObject *interned(const char *text);

// The interned str of a literal, made once per call site.
#define QT_NAME(text)                                         \
    ([]() -> ::nanobind::handle {                             \
        static PyObject *const name = ::qt::kit::interned(text); \
        return name;                                          \
    }())

// True when o.<name> is `own` as o's type holds it: no subclass override and
// no instance attribute of that name (the caller may then call the native
// function directly).
bool is_own(nb::handle o, PyObject *name, nb::handle own);

// True unless the interpreter runs with -O (sys.flags.optimize, fixed at start-up).
bool assertions_on();

// builtins.print; looked up per call so a replaced sys.stdout is honoured.
template <typename... Args> void print(Args &&...args) {
    import("builtins").attr("print")(std::forward<Args>(args)...);
}

// A callable that binds as a method: its first parameter receives self.
template <typename F, typename... Extra>
nb::object method(const char *name, F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), extra...);
}

// A callable that binds as a plain function (module level or staticmethod body).
template <typename F, typename... Extra>
nb::object function(const char *name, F &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), extra...);
}

// Wraps a callable so that abc.ABCMeta counts it as an abstract method; it
// still binds and calls like the wrapped callable.
nb::object abstract(nb::handle callable);

// Builds a class at import time.
class ClassDef {
public:
    // `scope` is the module the class belongs to (its __module__); `bases` an
    // empty tuple for object. With `abstract_base` the metaclass is abc.ABCMeta.
    ClassDef(nb::handle scope, const char *name, nb::tuple bases = nb::tuple(),
             bool abstract_base = false);

    template <typename F, typename... Extra>
    ClassDef &def(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = method(name, std::forward<F>(f), extra...);
        return *this;
    }
    // An abstract method with a default body (called through super()).
    template <typename F, typename... Extra>
    ClassDef &def_abstract(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = abstract(method(name, std::forward<F>(f), extra...));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassDef &def_static(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = import("builtins").attr("staticmethod")(function(name, std::forward<F>(f), extra...));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassDef &def_class(const char *name, F &&f, const Extra &...extra) {
        ns_[name] = import("builtins").attr("classmethod")(method(name, std::forward<F>(f), extra...));
        return *this;
    }
    template <typename G>
    ClassDef &def_property_ro(const char *name, G &&getter) {
        ns_[name] = import("builtins").attr("property")(method(name, std::forward<G>(getter)));
        return *this;
    }
    ClassDef &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }
    // Creates the class, binds it in `scope` and returns it.
    nb::object finish();

private:
    nb::handle scope_;
    std::string name_;
    nb::tuple bases_;
    bool abstract_;
    nb::dict ns_;
};

// A record class: built by keyword with any subset of `fields` (name, default),
// fields are plain attributes afterwards. List and dict defaults are copied per
// instance. Unknown keywords raise TypeError.
nb::object record_class(nb::handle scope, const char *name,
                        const std::vector<std::pair<const char *, nb::object>> &fields);

// Adds a METH_O method to a bound class without nanobind's argument dispatch,
// for per-event entry points. `def` must outlive the class (a static).
void def_raw_method(nb::handle cls, PyMethodDef *def);

// `from source import *` into `target`: the names of `__all__` when the
// source defines it, else every name of its namespace not starting with "_".
void star_import(nb::handle target, nb::handle source);

// Raises an exception of a Python class (queue.Empty, struct.error, ...).
[[noreturn]] inline void raise(nb::handle type, const char *message = nullptr) {
    if (message)
        PyErr_SetString(type.ptr(), message);
    else
        PyErr_SetNone(type.ptr());
    throw nb::python_error();
}

// A positional-only parameter that also accepts None (nanobind refuses None
// for unannotated parameters).
inline auto any_arg() { return nb::arg().none(); }

// The whole text of a file through builtins.open (`encoding` nullptr: the
// interpreter's default); the file is closed on every path.
nb::object read_text(nb::handle path, const char *encoding = nullptr);
// The whole content of a file as bytes.
nb::object read_bytes(nb::handle path);

// Holds the cyclic garbage collector off while a bulk of acyclic containers
// (fetched rows, records) is built, then restores its earlier state.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    bool was_enabled_;
};

// Python truth of a value; its error propagates.
inline bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// `key in container`; its error propagates.
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// True when `value` is a str or None (helpers that accept text only).
inline bool is_text_or_none(nb::handle value) {
    return value.is_none() || PyUnicode_Check(value.ptr());
}

// Runs f as an `except` block handling `e` runs it: an error f raises has e
// as its context.
template <typename F> void while_handling(const nb::python_error &e, F &&f) {
    struct Handled {
        PyObject *previous = PyErr_GetHandledException();
        ~Handled() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
    } handled;
    PyErr_SetHandledException(e.value().ptr());
    f();
}

// f, an exception out of it passing only once `cleanup` ran, as `except
// BaseException: cleanup(); raise` would.
template <typename F, typename C> void cleanup_on_error(F &&f, C &&cleanup) {
    try {
        f();
    } catch (nb::python_error &e) {
        while_handling(e, cleanup);
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
}

// The native state an object holds in its attribute `name` (a capsule of
// `kind`, a static name): made by `make()` (a new T) when the object holds none.
template <typename T, typename Make> T &attached(nb::handle obj, PyObject *name, const char *kind, Make &&make) {
    nb::object held = nb::steal(PyObject_GetAttr(obj.ptr(), name));
    if (held.is_valid() && PyCapsule_IsValid(held.ptr(), kind))
        return *static_cast<T *>(PyCapsule_GetPointer(held.ptr(), kind));
    PyErr_Clear();
    T *state = make();
    nb::object capsule = nb::steal(PyCapsule_New(state, kind, [](PyObject *c) {
        delete static_cast<T *>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
    }));
    if (!capsule.is_valid()) {
        delete state;
        throw nb::python_error();
    }
    if (PyObject_SetAttr(obj.ptr(), name, capsule.ptr()) != 0)
        throw nb::python_error();
    return *state;
}

}  // namespace qt::kit

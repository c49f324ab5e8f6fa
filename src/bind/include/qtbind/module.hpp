// Module entry point shared by every extension of the project.
//
// QT_MODULE(name, m) { ... } defines PyInit_<name>. The library may be imported
// under two names (`common.corekit` and bare `corekit`); both imports yield the
// same module object and the body runs once, so types are registered once.
#pragma once

#include <nanobind/nanobind.h>

namespace qt::bind {

using ModuleBody = void (*)(nanobind::module_);

// Py_mod_create: the cached module when the library was initialised before.
PyObject *create_module(PyObject *module_spec, PyObject **cache);
// Py_mod_exec: runs the body once and caches the module.
int exec_module(PyObject *module, PyObject **cache, ModuleBody body);

}  // namespace qt::bind

#define QT_MODULE(name, variable)                                                   \
    static void qt_module_body_##name(nanobind::module_);                           \
    static PyObject *qt_module_cache_##name = nullptr;                              \
    static PyObject *qt_module_create_##name(PyObject *module_spec, PyModuleDef *) {       \
        return ::qt::bind::create_module(module_spec, &qt_module_cache_##name);            \
    }                                                                               \
    static int qt_module_exec_##name(PyObject *mod) {                               \
        return ::qt::bind::exec_module(mod, &qt_module_cache_##name,                \
                                       qt_module_body_##name);                      \
    }                                                                               \
    static PyModuleDef_Slot qt_module_slots_##name[] = {                            \
        {Py_mod_create, (void *) qt_module_create_##name},                          \
        {Py_mod_exec, (void *) qt_module_exec_##name},                              \
        {0, nullptr}};                                                              \
    static PyModuleDef qt_module_def_##name = {                                     \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                          \
        qt_module_slots_##name, nullptr, nullptr, nullptr};                         \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);            \
    extern "C" PyObject *PyInit_##name(void) {                                      \
        return PyModuleDef_Init(&qt_module_def_##name);                             \
    }                                                                               \
    void qt_module_body_##name(nanobind::module_ variable)

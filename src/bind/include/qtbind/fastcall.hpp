// Raw vectorcall entry points for per-record functions: no nanobind overload
// dispatch, arguments by position or by keyword as Python functions take them.
//
//   static PyObject *f(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
//   static PyMethodDef f_def = {"f", (PyCFunction)(void (*)())f, METH_FASTCALL | METH_KEYWORDS, doc};
//   qt::fastcall::def_function(m, &f_def);
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>
#include <stdexcept>

namespace qt::fastcall {

namespace nb = nanobind;

// Parameters of an entry: `names[0..count)` by position or keyword, the first
// `required` of them mandatory. `fname` names the function in errors.
struct Signature {
    const char *fname;
    const char *const *names;
    std::size_t count;
    std::size_t required;
};

// Fills `out[0..sig.count)` with borrowed arguments (null for a missing
// optional one). False with TypeError set when the call does not fit.
bool parse(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **out);

// Binds a module-level function from a static PyMethodDef.
void def_function(nb::handle module, PyMethodDef *def);

// Sets the Python error of a C++ exception caught in an entry point.
void set_error(const std::exception *e);

// Runs `body` (returning a new reference or null) and turns any C++ exception
// into its Python error, so an entry point never lets one escape.
template <typename F> PyObject *guard(F &&body) noexcept {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        set_error(&e);
    } catch (...) {
        set_error(nullptr);
    }
    return nullptr;
}

}  // namespace qt::fastcall

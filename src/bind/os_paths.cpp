#include "qtbind/os_paths.hpp"

#include <cerrno>

namespace nb = nanobind;

namespace qt::kit {

std::string fs_path(nb::handle path) {
    PyObject *out = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &out))
        throw nb::python_error();
    nb::object bytes = nb::steal(out);
    return std::string(PyBytes_AS_STRING(out), PyBytes_GET_SIZE(out));
}

void raise_os_error(const std::system_error &error, nb::handle filename) {
    errno = error.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

}  // namespace qt::kit

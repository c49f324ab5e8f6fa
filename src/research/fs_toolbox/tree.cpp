// try_copytree, copy_tree, try_rename.
#include "qtbind/kit.hpp"
#include "qtbind/os_paths.hpp"
#include "toolbox.hpp"

#include <cerrno>
#include <string>

namespace nb = nanobind;
namespace ft = qt::fstree;

namespace fs_toolbox {

namespace {

// Decoding with the file-system default keeps undecodable bytes as surrogate escapes on POSIX
// systems, so an odd file name can still be reported.
nb::object path_object(const std::string &path, bool as_bytes) {
    PyObject *o = as_bytes ? PyBytes_FromStringAndSize(path.data(), (Py_ssize_t) path.size())
                           : PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t) path.size());
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

// Takes a finished exception object and sets it under its own type, for the shutil classes that
// are looked up at run time.
[[noreturn]] void raise_instance(nb::handle exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// Errors carry bytes names when both arguments were bytes; a mixed pair is reported as str.
bool both_bytes(nb::handle src, nb::handle dst) {
    return PyBytes_Check(src.ptr()) && PyBytes_Check(dst.ptr());
}

void try_copytree(nb::handle src, nb::handle dst) {
    // Both paths become C++ strings while the GIL is held, since the copy itself runs without it.
    std::string s = qt::kit::fs_path(src);
    std::string d = qt::kit::fs_path(dst);
    run_fs([&] { ft::copy_tree(s, d); }, both_bytes(src, dst));
}

}  // namespace

// Each case ends by throwing, so none falls into the next, and the final throw is reached just for
// a kind that the switch doesn't list.
void raise_fs_error(const ft::FsError &error, bool as_bytes) {
    nb::object path = path_object(error.path, as_bytes);
    switch (error.kind) {
    case ft::FsError::Kind::os: {
        nb::object path2 = error.two ? path_object(error.path2, as_bytes) : nb::none();
        // Set after the path objects are made, because creating them may change errno. The next
        // call reads it and picks the matching OSError subclass, for example FileNotFoundError for
        // ENOENT.
        errno = error.err;
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, path.ptr(),
                                              error.two ? path2.ptr() : nullptr);
        throw nb::python_error();
    }
    case ft::FsError::Kind::same: {
        nb::object path2 = path_object(error.path2, as_bytes);
        nb::object text =
            nb::steal(PyUnicode_FromFormat("%R and %R are the same file", path.ptr(), path2.ptr()));
        if (!text.is_valid())
            throw nb::python_error();
        // Taken from shutil itself, so scripts catch these failures with the same except clauses
        // as for shutil's own copies.
        raise_instance(qt::kit::import("shutil").attr("SameFileError")(text));
    }
    case ft::FsError::Kind::into_self: {
        nb::object path2 = path_object(error.path2, as_bytes);
        nb::object text = nb::steal(
            PyUnicode_FromFormat("Cannot copy a directory %R into itself %R", path.ptr(), path2.ptr()));
        if (!text.is_valid())
            throw nb::python_error();
        raise_instance(qt::kit::import("shutil").attr("Error")(text));
    }
    case ft::FsError::Kind::special: {
        nb::object text = nb::steal(PyUnicode_FromFormat("`%S` is a named pipe", path.ptr()));
        if (!text.is_valid())
            throw nb::python_error();
        raise_instance(qt::kit::import("shutil").attr("SpecialFileError")(text));
    }
    }
    throw nb::value_error("unknown file failure");
}

void add_tree(nb::module_ &m) {
    m.def("try_copytree", &try_copytree, nb::arg("src").none(), nb::arg("dst").none(),
          "Copies the file or folder tree src onto dst, merging into what exists there.");
    // The lambdas look their helper up in the module when called. Replacing try_copytree from a
    // script therefore changes copy_tree too, and try_rename's fallback goes through both.
    nb::module_ scope = m;
    m.def(
        "copy_tree",
        [scope](nb::handle src, nb::handle dst) { scope.attr("try_copytree")(src, dst); },
        nb::arg("src").none(), nb::arg("dst").none(), "Copies src onto dst (try_copytree).");
    m.def(
        "try_rename",
        [scope](nb::handle src, nb::handle dst) {
            std::string s = qt::kit::fs_path(src);
            std::string d = qt::kit::fs_path(dst);
            // The refusal is just noted here, because the fallback calls Python and must wait
            // until the inner block has ended and the GIL is held again. The rename's own error is
            // dropped; if the copy fails as well, the caller sees the copy's error.
            bool refused = false;
            {
                nb::gil_scoped_release release;
                try {
                    ft::rename_path(s, d);
                } catch (const ft::FsError &) {
                    refused = true;
                }
            }
            // The source stays where it was after a fallback copy.
            if (refused)
                scope.attr("copy_tree")(src, dst);
        },
        nb::arg("src").none(), nb::arg("dst").none(),
        "Renames src to dst; copies it with copy_tree when the system refuses.");
}

}  // namespace fs_toolbox

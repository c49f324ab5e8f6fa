/*
 * Converts Python paths for system calls and raises errors that say which file, and which line of
 * it, went wrong. raise_line_error starts a new exception, whereas raise_at_line rewrites the one
 * already pending; both take their text from line_message, which puts the output of where() in
 * front. The raise functions set the Python error and then throw nb::python_error.
 */
#include "qtbind/os_paths.hpp"

#include <cerrno>

namespace nb = nanobind;

namespace qt::kit {

std::string fs_path(nb::handle path) {
    PyObject *out = nullptr;
    // Takes str, bytes or a path object, encodes it with the file system encoding and refuses
    // embedded null characters.
    if (!PyUnicode_FSConverter(path.ptr(), &out))
        throw nb::python_error();
    nb::object bytes = nb::steal(out);
    return std::string(PyBytes_AS_STRING(out), PyBytes_GET_SIZE(out));
}

void raise_os_error(const std::system_error &error, nb::handle filename) {
    // The next call reads errno and picks the OSError subclass from it, ENOENT giving
    // FileNotFoundError, so nothing may run in between.
    errno = error.code().value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw nb::python_error();
}

namespace {

// "<file>:<line>".
nb::object where(nb::handle filename, std::size_t line) {
    nb::object path = nb::steal(PyOS_FSPath(filename.ptr()));
    if (!path.is_valid())
        throw nb::python_error();
    if (PyBytes_Check(path.ptr())) {
        // Paths given as bytes are decoded because %U accepts only a str.
        path = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
        if (!path.is_valid())
            throw nb::python_error();
    }
    PyObject *out = PyUnicode_FromFormat("%U:%zu", path.ptr(), line);
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

}  // namespace

nb::str line_message(nb::handle filename, std::size_t line, std::string_view what) {
    // Malformed bytes turn into replacement characters, so a broken input line cannot hide the
    // message about it. A result looks like "a.csv:12: bad price".
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(what.data(), (Py_ssize_t) what.size(), "replace"));
    if (!text.is_valid())
        throw nb::python_error();
    PyObject *out = PyUnicode_FromFormat("%U: %U", where(filename, line).ptr(), text.ptr());
    if (!out)
        throw nb::python_error();
    return nb::steal<nb::str>(out);
}

void raise_line_error(PyObject *type, nb::handle filename, std::size_t line, std::string_view what) {
    PyErr_SetObject(type, line_message(filename, line, what).ptr());
    throw nb::python_error();
}

namespace {

// Puts the file and line into the message of the exception `value`.
void name_the_line(PyObject *value, nb::handle filename, std::size_t line) {
    auto prefixed = [&](PyObject *text) {
        Py_ssize_t size = 0;
        // Fails for text with lone surrogates; raise_at_line catches that and keeps the original
        // error.
        const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (!utf8)
            throw nb::python_error();
        return line_message(filename, line, std::string_view(utf8, (std::size_t) size));
    };
    // The detailed Unicode errors build their message from attributes such as `reason`, not from
    // `args`, so changing `args` would not show.
    if (PyObject_TypeCheck(value, (PyTypeObject *) PyExc_UnicodeError)) {
        nb::object reason = nb::steal(PyObject_GetAttrString(value, "reason"));
        if (reason.is_valid() && PyUnicode_Check(reason.ptr())) {
            if (PyObject_SetAttrString(value, "reason", prefixed(reason.ptr()).ptr()) != 0)
                throw nb::python_error();
            return;
        }
        // A plain UnicodeError has no `reason`; the failed lookup is cleared and the general path
        // below handles it.
        PyErr_Clear();
    }
    nb::object args = nb::steal(PyObject_GetAttrString(value, "args"));
    if (!args.is_valid())
        throw nb::python_error();
    Py_ssize_t n = PyTuple_Check(args.ptr()) ? PyTuple_GET_SIZE(args.ptr()) : -1;
    // No arguments gives just "file:line", and a single string gets it as a prefix. Other shapes,
    // such as OSError(2, "text"), keep their arguments because callers may read them, and carry
    // the place as a note.
    if (n == 0 || (n == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)))) {
        nb::object text = n == 0 ? where(filename, line) : nb::object(prefixed(PyTuple_GET_ITEM(args.ptr(), 0)));
        if (PyObject_SetAttrString(value, "args", nb::make_tuple(text).ptr()) != 0)
            throw nb::python_error();
        return;
    }
    nb::handle(value).attr("add_note")(where(filename, line));
}

}  // namespace

// Needs a pending Python error. It is fetched first because the calls that edit the message must
// not run with an error set.
void raise_at_line(nb::handle filename, std::size_t line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Until normalised, the value may be null or a bare argument instead of an exception instance.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value)
        PyException_SetTraceback(value, tb);
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on unchanged.
    if (value && PyErr_GivenExceptionMatches(value, PyExc_Exception)) {
        try {
            name_the_line(value, filename, line);
        } catch (nb::python_error &) {  // the error stays as it was raised
        }
    }
    // Takes over the three references, so none is released here.
    PyErr_Restore(type, value, tb);
    throw nb::python_error();
}

}  // namespace qt::kit

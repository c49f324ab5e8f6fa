/*
 * Registers small text, path and number helpers on a module through add_general_helpers(). Helpers
 * that need Python modules import them inside the call, and gen_path also uses the module it was
 * registered on to find its base directory.
 */
#include "qtbind/general_helpers.hpp"

#include "qtbind/kit.hpp"

#include <string>

namespace nb = nanobind;
using qt::kit::import;

namespace qt::bind {

namespace {

bool frozen() {
    nb::object sys = import("sys");
    return nb::hasattr(sys, "frozen") && qt::kit::truthy(sys.attr("frozen"));
}

// Converts as int() does: "12" gives 12 and 12.9 gives 12, while "12.5" or None raises inside and
// gives 0.
nb::object atoi(nb::handle s) {
    PyObject *r = PyNumber_Long(s.ptr());
    if (r)
        return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw nb::python_error();  // KeyboardInterrupt and the like pass through
    // The error indicator must be empty before a normal value is returned to Python.
    PyErr_Clear();
    return nb::int_(0);
}

// Reads the exception from sys.exc_info(), so it has to run while one is being handled. Outer call
// frames come first, then the frames down to the raise, then the exception's own lines.
nb::str format_traceback() {
    nb::object tb = import("traceback");
    nb::object exc_info = import("sys").attr("exc_info")();
    nb::list lines;
    for (nb::handle line : tb.attr("format_stack")())
        lines.append(line);
    for (nb::handle line : tb.attr("format_tb")(exc_info[2]))
        lines.append(line);
    for (nb::handle line : tb.attr("format_exception_only")(exc_info[0], exc_info[1]))
        lines.append(line);
    nb::list out;
    out.append(nb::str("Traceback (most recent call last):\n"));
    for (nb::handle line : lines) {
        if (PyBytes_Check(line.ptr()))
            out.append(line.attr("decode")("utf-8"));
        else
            out.append(line);
    }
    nb::object text = nb::str("").attr("join")(out);
    // Drops the last character, the newline that ends the final line.
    return nb::str(text[nb::slice(nb::none(), nb::int_(-1), nb::none())]);
}

nb::object format_datetime(nb::handle value) {
    if (!qt::kit::is_text_or_none(value))
        throw nb::type_error("format_datetime() argument 'datetime' must be str or None");
    if (value.is_none())
        return nb::none();
    Py_ssize_t n = PyUnicode_GetLength(value.ptr());
    auto cut = [&](Py_ssize_t a, Py_ssize_t b) {
        return nb::steal<nb::str>(PyUnicode_Substring(value.ptr(), a, b));
    };
    // 20240102093005123 becomes 2024-01-02 09:30:05.123; only the length is tested, not that the
    // characters are digits.
    if (n == 17)
        return nb::str("{}-{}-{} {}:{}:{}.{}")
            .format(cut(0, 4), cut(4, 6), cut(6, 8), cut(8, 10), cut(10, 12), cut(12, 14), cut(14, n));
    // 093005123 becomes 09:30:05.123.
    if (n == 9)
        return nb::str("{}:{}:{}.{}").format(cut(0, 2), cut(2, 4), cut(4, 6), cut(6, n));
    return nb::none();
}

}  // namespace

void add_general_helpers(nb::module_ &m) {
    nb::handle module = m;
    m.def("atoi", &atoi, qt::kit::any_arg(), "Integer conversion of any value; 0 when it fails.");
    m.def("format_traceback", &format_traceback,
          "The call stack and the exception being handled as one text.");
    m.def(
        "gen_path",
        [module](nb::handle path) -> nb::object {
            if (frozen())
                return nb::borrow(path);
            nb::object os_path = import("os.path");
            // Two dirname steps climb out of the module's own directory: /app/common/x.so gives
            // /app. An absolute path argument replaces this base in join.
            nb::object base = os_path.attr("dirname")(os_path.attr("dirname")(module.attr("__file__")));
            return os_path.attr("join")(base, path);
        },
        "A path relative to the base directory.");
    m.def("format_datetime", &format_datetime, qt::kit::any_arg(),
          "YYYYMMDDhhmmssfff or hhmmssfff text in a readable form; None for other lengths.");
    m.def(
        "range_step",
        [](nb::handle start, nb::handle stop, nb::handle step) -> nb::object {
            // range() raises ValueError for step 0, hence the empty range(start, start) below.
            // Arguments 0, 10, 4 visit 0, 4 and 8.
            nb::object range = import("builtins").attr("range");
            // Nothing to visit without a step or when start is not below stop
            // (a negative step must not count downwards).
            if (!nb::bool_(step) || !(start < stop))
                return range(start, start);
            return range(start, stop, step);
        },
        nb::arg("start"), nb::arg("stop"), nb::arg("step"),
        "Offsets from start below stop, advancing by step.");
}

}  // namespace qt::bind

#include "qtbind/record_fields.hpp"

#include "qtbind/number_args.hpp"
#include "qtcore/record_file.hpp"

#include <string>

namespace nb = nanobind;

namespace qt::kit {

void append_text(std::string &out, nb::handle value) {
    nb::object text = nb::steal(PyObject_Str(value.ptr()));
    if (!text.is_valid())
        throw nb::python_error();
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8)
        throw nb::python_error();
    out.append(utf8, (std::size_t) size);
}

nb::object record_text_field(nb::handle value) {
    std::string text;
    append_text(text, value);
    std::string clean = qt::recfile::clean_field(text);
    PyObject *out = PyUnicode_FromStringAndSize(clean.data(), (Py_ssize_t) clean.size());
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

nb::object record_price_field(nb::handle value, int decimals) {
    char *text = PyOS_double_to_string(qt::bind::float_value(value), 'f', decimals, 0, nullptr);
    if (!text)
        throw nb::python_error();
    PyObject *out = PyUnicode_FromString(text);
    PyMem_Free(text);
    if (!out)
        throw nb::python_error();
    return nb::steal(out);
}

}  // namespace qt::kit

// Record: the base class of the line-oriented record files of the books. The
// file logic lives in qtcore (recfile); a subclass supplies the two hooks.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"
#include "qtbind/os_paths.hpp"
#include "qtbind/record_fields.hpp"
#include "qtcore/record_file.hpp"

#include <optional>
#include <string>

namespace nb = nanobind;
namespace rf = qt::recfile;

namespace {

PyObject *s_file_path, *s_on_load, *s_on_write, *s_torn_last_line;

nb::object get_attr(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

void init(nb::handle self, nb::handle file_path) {
    if (PyObject_SetAttr(self.ptr(), s_file_path, file_path.ptr()) != 0)
        throw nb::python_error();
}

// Reads the whole file first, then hands its lines to the hook: a hook that
// saves the book meanwhile does not change what is loaded. An error of a line
// names the file and the line. A last line without its line end (a file cut
// short) is handled as the class's torn_last_line says: "load" it, "skip" it
// (an append-only file: the next append cuts it off), or "raise".
void load_record(nb::handle self) {
    nb::object path_obj = get_attr(self, s_file_path);
    nb::object torn_obj = get_attr(self, s_torn_last_line);
    std::string torn(qt::bind::utf8(torn_obj, "torn_last_line"));
    if (torn != "load" && torn != "skip" && torn != "raise") {
        PyErr_Format(PyExc_ValueError, "torn_last_line must be 'load', 'skip' or 'raise', not %R", torn_obj.ptr());
        throw nb::python_error();
    }
    std::string path = qt::kit::fs_path(path_obj);
    std::optional<std::string> data;
    std::optional<std::vector<rf::Line>> lines;
    std::size_t bad_line = 0;
    std::optional<std::system_error> error;
    {
        nb::gil_scoped_release release;
        try {
            data = rf::read_whole(path);
            if (data && torn == "skip")
                data->resize(rf::whole_lines(*data).size());
            if (data)
                lines = rf::split_lines(*data, &bad_line);
        } catch (const std::system_error &e) {
            error = e;
        }
    }
    if (error)
        qt::kit::raise_os_error(*error, path_obj);
    if (!data)
        return;
    if (!lines) {
        // Not UTF-8: the codec's own UnicodeDecodeError, naming the line.
        PyObject *text = PyUnicode_DecodeUTF8(data->data(), (Py_ssize_t) data->size(), "strict");
        if (!text)
            qt::kit::raise_at_line(path_obj, bad_line);
        Py_DECREF(text);
        qt::kit::raise_line_error(PyExc_ValueError, path_obj, bad_line, "not valid UTF-8");
    }
    if (torn == "raise" && !lines->empty() && !lines->back().ended)
        qt::kit::raise_line_error(PyExc_ValueError, path_obj, lines->back().number,
                                  "the last line has no line end (the file was cut short)");
    for (const rf::Line &line : *lines) {
        nb::object fields = nb::steal(PyList_New((Py_ssize_t) line.fields.size()));
        if (!fields.is_valid())
            throw nb::python_error();
        for (std::size_t i = 0; i < line.fields.size(); ++i) {
            std::string_view text = line.fields[i];
            std::string plain;
            if (text.find('\\') != std::string_view::npos)  // an escaped field
                text = plain = rf::unescape_field(text);
            PyObject *f = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), "strict");
            if (!f)
                throw nb::python_error();
            PyList_SET_ITEM(fields.ptr(), (Py_ssize_t) i, f);
        }
        PyObject *r = PyObject_CallMethodOneArg(self.ptr(), s_on_load, fields.ptr());
        if (!r)
            qt::kit::raise_at_line(path_obj, line.number);
        Py_DECREF(r);
    }
}

// The file is replaced whole from the hook's items; until the rename the old
// file stays as it was, also when the hook or a field fails.
void save_record(nb::handle self) {
    qt::kit::RecordSave file(get_attr(self, s_file_path));
    nb::object items = get_attr(self, s_on_write);
    items = nb::steal(PyObject_CallNoArgs(items.ptr()));
    if (!items.is_valid())
        throw nb::python_error();
    std::string content;
    nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object item_ref = nb::steal(item);
        nb::object fields = nb::steal(PyObject_GetIter(item));
        if (!fields.is_valid())
            throw nb::python_error();
        bool first = true;
        while (PyObject *field = PyIter_Next(fields.ptr())) {
            nb::object field_ref = nb::steal(field);
            if (!first)
                content += '\t';
            first = false;
            qt::kit::append_record_text(content, field);
        }
        if (PyErr_Occurred())
            throw nb::python_error();
        content += '\n';
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    file.commit(content);
}

}  // namespace

QT_MODULE(Record, m) {
    m.doc() = "Record: base class of the line-oriented record files of the books.";
    s_file_path = PyUnicode_InternFromString("file_path");
    s_on_load = PyUnicode_InternFromString("on_load_rec_line");
    s_on_write = PyUnicode_InternFromString("on_write_rec_line");
    s_torn_last_line = PyUnicode_InternFromString("torn_last_line");

    qt::kit::ClassDef(m, "Record", nb::tuple(), true)
        .def("__init__", &init, nb::arg("file_path").none())
        .def("load_record", &load_record,
             "Hands every non-blank line of the file, as its list of fields, to on_load_rec_line.")
        .def("save_record", &save_record,
             "Rewrites the file whole from the items of on_write_rec_line.")
        .def("startup", [](nb::handle self) { self.attr("load_record")(); },
             "Loads the record file.")
        .attr("defer_saves", nb::bool_(false))
        .attr("torn_last_line", nb::str("load"))
        .def("wait_saves", [](nb::handle) {}, "Returns once the file holds the last save.")
        .def_abstract("on_load_rec_line", [](nb::handle, nb::handle) {}, nb::arg("arrays").none(),
                      "Takes the list of text fields of one line.")
        .def_abstract("on_write_rec_line", [](nb::handle) {},
                      "Returns the items to write, each a sequence of fields.")
        .finish();
}

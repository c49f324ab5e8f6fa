// Daily volatility index values from comma-separated text files, keyed by date.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/vix_lines.hpp"

#include <string_view>

namespace nb = nanobind;
using qt::kit::ClassDef;

namespace {

// Loads daily volatility values from text files into `mapVIX`, a dictionary from integer date to
// record. read_file cuts the file's bytes into lines, decodes those that are not plain ASCII, and
// passes each to parse_line with the layout its caller chose; the two file-reading methods differ
// only in that layout. Reading adds to the map, so a later line or file replaces the record of a
// date already present. Records are made by the class in g_record, which import sets before a
// parser can exist.
nb::handle g_record;  // stIVIX

// The text of a line: UTF-8, else GBK (both strict), else None.
nb::object convert_line(nb::handle, nb::handle line) {
    Py_buffer view;
    if (PyObject_GetBuffer(line.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    const char *data = static_cast<const char *>(view.buf);
    Py_ssize_t size = view.len;
    PyObject *text = PyUnicode_DecodeUTF8(data, size, "strict");
    // Only a decoding error leads to the GBK attempt; another error, such as lack of memory, stays
    // set and is raised below.
    if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        text = PyUnicode_Decode(data, size, "gbk", "strict");
        // Ordinary failures become None, while exceptions outside `Exception`, such as
        // KeyboardInterrupt, stay set and are raised.
        if (!text && PyErr_ExceptionMatches(PyExc_Exception))
            PyErr_Clear();
    }
    // Both decoders read from this buffer, so it is released after the last attempt and before the
    // paths that throw or return.
    PyBuffer_Release(&view);
    if (!text) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::none();
    }
    return nb::steal(text);
}

[[noreturn]] void line_error(nb::handle type, std::size_t number, nb::object message) {
    nb::str text = nb::str("line {}: {}").format(number, message);
    qt::kit::raise(type, text.c_str());
}

void read_file(nb::handle self, nb::handle filePath, qt::vix::Layout layout) {
    nb::object content = qt::kit::read_bytes(filePath);
    // The byte macros below do not check their argument's type, so anything else has to stop here.
    if (!PyBytes_Check(content.ptr()))
        qt::kit::raise(PyExc_TypeError, "the file did not read as bytes");
    // The view copies nothing; `content` must stay alive until the loop ends.
    std::string_view all(PyBytes_AS_STRING(content.ptr()), PyBytes_GET_SIZE(content.ptr()));
    nb::object map = self.attr("mapVIX");
    std::size_t number = 0;
    while (!all.empty()) {
        std::size_t end = all.find('\n');
        // The newline stays with its line, and a last line without one runs to the end: "a\nbc" is
        // cut into 2 and 2 bytes.
        end = end == std::string_view::npos ? all.size() : end + 1;
        std::string_view raw = all.substr(0, end);
        all.remove_prefix(end);
        ++number;

        bool ascii = true;
        // ASCII bytes are already valid UTF-8, so such a line is parsed in place without creating
        // a Python string.
        for (unsigned char c : raw)
            ascii = ascii && c < 0x80;
        std::string_view text = raw;
        // Declared outside the branch because `text` then points into this string's UTF-8 data,
        // which parsing and the error messages still read.
        nb::object decoded;
        if (!ascii) {
            decoded = convert_line(self, nb::bytes(raw.data(), raw.size()));
            if (decoded.is_none())
                line_error(PyExc_ValueError, number, nb::str("bytes decode in neither UTF-8 nor GBK"));
            Py_ssize_t n = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(decoded.ptr(), &n);
            if (!utf8)
                throw nb::python_error();
            text = std::string_view(utf8, static_cast<std::size_t>(n));
        }

        qt::vix::Line line = qt::vix::parse_line(text, layout);
        auto field = [&] { return nb::repr(nb::str(line.field.data(), line.field.size())); };
        // The error cases need no break, since line_error does not return; `continue` moves the
        // while loop on to the next line.
        switch (line.kind) {
        case qt::vix::Line::skip:
            continue;
        case qt::vix::Line::bad_int:
            line_error(PyExc_ValueError, number, nb::str("invalid literal for int() with base 10: ") + field());
        case qt::vix::Line::bad_float:
            line_error(PyExc_ValueError, number, nb::str("could not convert string to float: ") + field());
        case qt::vix::Line::out_of_range:
            line_error(PyExc_OverflowError, number, nb::str("date out of range: ") + field());
        case qt::vix::Line::record: {
            nb::int_ key(line.key);
            // Stored at once, so when a later line raises, the records read before it remain in
            // the map.
            map[key] = g_record(nb::arg("date") = key, nb::arg("vix") = nb::float_(line.value));
        }
        }
    }
}

void init(nb::handle self, nb::handle filePath) {
    self.attr("mapVIX") = nb::dict();
    // A text of length zero skips reading; any other value, None included, goes to read_file.
    if (!(PyUnicode_Check(filePath.ptr()) && PyUnicode_GET_LENGTH(filePath.ptr()) == 0))
        read_file(self, filePath, qt::vix::Layout::ymd);
}

}  // namespace

QT_MODULE(VolIndexDecoder, m) {
    m.doc() = "IVIX数据文件解析类";
    nb::object dataclass = qt::kit::import("dataclasses").attr("dataclass");

    // dataclass() derives the fields from these annotations, so they must be on the class before
    // it is applied; their order is the order of the constructor's parameters.
    nb::dict annotations;
    annotations["date"] = qt::kit::import("builtins").attr("int");
    annotations["vix"] = qt::kit::import("builtins").attr("float");
    nb::object record = ClassDef(m, "stIVIX")
                            .attr("__doc__", nb::str("数据结构"))
                            .attr("__annotations__", annotations)
                            .finish();
    record = dataclass(record);
    m.attr("stIVIX") = record;
    // Gives up ownership without dropping the reference, so the class stays alive for g_record,
    // which holds none itself.
    g_record = record.release();

    ClassDef(m, "IVIXParser")
        .attr("__doc__", nb::str("IVIX数据文件解析类"))
        .def("__init__", &init, nb::arg("filePath").none() = nb::str(""),
             "Starts with an empty mapVIX; a non-empty filePath is read with SetFile_new.")
        .def("SetFile", [](nb::handle self, nb::handle path) { read_file(self, path, qt::vix::Layout::millis); },
             nb::arg("filePath").none(), "Reads a file of millisecond time stamps into mapVIX.")
        .def("SetFile_new", [](nb::handle self, nb::handle path) { read_file(self, path, qt::vix::Layout::ymd); },
             nb::arg("filePath").none(), "Reads a file of year/month/day dates into mapVIX.")
        .def("_ConvertByteToString", &convert_line, nb::arg("line").none(),
             "The text of a line's bytes: UTF-8, else GBK, else None.")
        .def("Get", [](nb::handle self, nb::handle day) { return self.attr("mapVIX").attr("get")(day); },
             nb::arg("day").none(), "The stIVIX of date yyyymmdd, or None.")
        .finish();
}

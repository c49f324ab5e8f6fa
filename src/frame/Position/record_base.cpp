// Line record files: the whole file read at load, rewritten at every save.
#include "position.hpp"

#include "qtcore/record_lines.hpp"
#include "qtcore/tape_lines.hpp"

#include <cerrno>
#include <string>

namespace position {

namespace rl = qt::record_lines;

namespace {

// os.fspath turns a path-like object into text, which is then encoded with Python's file-system
// codec. raise_os decodes with the same codec, so a name holding undecodable bytes survives the
// round trip.
std::string fs_path(nb::handle path) {
    nb::object text = qt::kit::import("os").attr("fspath")(path);
    nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!bytes.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

[[noreturn]] void raise_os(const rl::FileError &e) {
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    // Set only after the name is built, since Python calls may change errno. The call below picks
    // the exception class from it: ENOENT gives FileNotFoundError.
    errno = e.err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

void load_record(nb::handle self) {
    std::string path = fs_path(self.attr("file_path"));
    std::optional<std::string> data;
    try {
        data = rl::read_file(path);
    } catch (const rl::FileError &e) {
        raise_os(e);
    }
    if (!data)
        return;
    // The whole text is checked before the first hook call, so a bad byte in the last line means
    // that no line is delivered.
    if (!qt::tape::valid_utf8(*data)) {
        nb::bytes(data->data(), data->size()).attr("decode")("utf-8");  // raises the decoding error
        qt::kit::raise(PyExc_UnicodeError, "record file is not UTF-8");
    }
    for (const auto &fields : rl::split_records(*data)) {
        nb::list arrays;
        for (std::string_view f : fields)
            arrays.append(nb::str(f.data(), f.size()));
        // An exception from the hook ends the load here; lines handed over earlier stay with the
        // object.
        self.attr("on_load_rec_line")(arrays);
    }
}

void save_record(nb::handle self) {
    std::string path = fs_path(self.attr("file_path"));
    std::string text;
    // All items are turned into text before the disk is touched, so a failing hook or field leaves
    // the file as it was.
    nb::object items = self.attr("on_write_rec_line")();
    for (nb::handle item : items) {
        bool first = true;
        for (nb::handle field : item) {
            // The tab goes before each field but the first: ("a", 1, 2.5) becomes a, tab, 1, tab,
            // 2.5 and a line end. An item without fields gives an empty line.
            if (!first)
                text += '\t';
            first = false;
            nb::str s(field);
            Py_ssize_t n = 0;
            // Null for text that UTF-8 cannot hold, such as a lone surrogate. The buffer belongs
            // to `s`, so it is copied while `s` is alive.
            const char *u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
            if (!u)
                throw nb::python_error();
            text.append(u, static_cast<std::size_t>(n));
        }
        text += '\n';
    }
    try {
        rl::ensure_dir("rec");
        rl::save_atomic(path, text);
    } catch (const rl::FileError &e) {
        raise_os(e);
    }
}

}  // namespace

nb::object make_record_base(nb::handle scope) {
    auto a = [](const char *name) { return nb::arg(name).none(); };
    auto hook = [](nb::handle, nb::args) { return nb::none(); };
    // startup looks load_record up on the object, so a subclass that overrides it has its own
    // version run.
    return qt::kit::ClassDef(scope, "_LineRecord", nb::tuple(), true)
        .def("__init__", [](nb::handle self, nb::handle file_path) { self.attr("file_path") = file_path; },
             a("file_path"))
        .def("load_record", &load_record, "Hands every non-blank line of the file to on_load_rec_line.")
        .def("save_record", &save_record, "Rewrites the file from on_write_rec_line; rec/ is created.")
        .def("startup", [](nb::handle self) { self.attr("load_record")(); }, "Loads the file.")
        .def_abstract("on_load_rec_line", hook, nb::arg("args"))
        .def_abstract("on_write_rec_line", hook, nb::arg("args"))
        .finish();
}

}  // namespace position

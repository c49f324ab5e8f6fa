// Log: records behind a time stamp, buffered and appended to the file in
// batches, going on in numbered files after a number of records; error_break.
#include "qtbind/kit.hpp"
#include "qtbind/os_paths.hpp"
#include "toolbox.hpp"

#include <ctime>
#include <string>

namespace nb = nanobind;
namespace ft = qt::fstree;

namespace fs_toolbox {

namespace {

// Attribute names as interned strings, filled in by add_log before the Log class is created. The
// references are kept for the life of the process, and the functions below rely on them being set.
PyObject *s_f, *s_n, *s_g, *s_c, *s_l, *s_p_map, *s_ch_num, *s_change, *s_flush;
// Every Log made, held weakly: what they still buffer goes out at exit.
PyObject *s_live;

nb::object get(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// The state lives in ordinary Python attributes, so scripts and subclasses can read or replace f,
// n, ch_num and the rest between calls.
void set(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0)
        throw nb::python_error();
}

nb::object checked(PyObject *r) {
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

bool equals(nb::handle a, nb::handle b) {
    // The comparison may run Python code and has three results: 1, 0, or -1 with an exception set.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// "\n", the local time as 2026-12-16 09:05:03, "\n\t".
nb::object record_head() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // The text takes 22 characters: a line feed, 19 for date and time, a line feed and a tab.
    // strftime returns that length without the closing zero.
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "\n%Y-%m-%d %H:%M:%S\n\t", &t);
    return checked(PyUnicode_DecodeASCII(buf, (Py_ssize_t) n, "strict"));
}

// A callable that runs the method `name` of `self` with one text. It holds
// `self` weakly, so a log that is dropped is finalised (and flushed) at once.
nb::object operation(nb::handle self, const char *name) {
    nb::object ref = checked(PyWeakref_NewRef(self.ptr(), nullptr));
    nb::str method(name);
    return qt::kit::function(
        name,
        [ref, method](nb::handle log) {
            // This is a borrowed reference, and None once the log is gone. The borrow below takes
            // a real reference, so the log survives while its method runs.
            nb::handle target = PyWeakref_GetObject(ref.ptr());
            if (target.is_none())
                qt::kit::raise(PyExc_ReferenceError, "the log no longer exists");
            return nb::borrow(target).attr(method)(log);
        },
        nb::arg("log").none() = nb::str(""));
}

// Sets up the counters that write and flush share: n counts records over the whole life of the
// log, g is the group number a batch must exceed to move to a new file, c holds the unwritten
// records, and l is the length of the first path in characters.
void init(nb::handle self, nb::handle f) {
    if (!PyUnicode_Check(f.ptr()))
        throw nb::type_error(("Log() path must be str, not " +
                              std::string(Py_TYPE(f.ptr())->tp_name)).c_str());
    set(self, s_f, f);
    // Converted before run_fs, because the lambda runs without the GIL and may touch nothing but
    // C++ data.
    std::string path = qt::kit::fs_path(f);
    run_fs(
        [&] {
            std::string head = ft::split(path).first;
            // The folder has to exist before write_file runs; an empty folder part needs no such
            // step.
            if (!head.empty() && !ft::is_dir(head))
                ft::make_dirs(head);
            ft::write_file(path, std::string(), false);
        },
        false);
    set(self, s_n, nb::int_(0));
    set(self, s_g, nb::int_(1));
    set(self, s_c, nb::list());
    set(self, s_l, nb::int_(PyUnicode_GET_LENGTH(f.ptr())));
    // write looks its if_print argument up in this dict: "yes" leads to _p, which prints, and "no"
    // to _f, which does nothing. Scripts can add further keys with their own callables.
    nb::dict p_map;
    p_map["yes"] = operation(self, "_p");
    p_map["no"] = operation(self, "_f");
    set(self, s_p_map, p_map);
    // Registered last, so a log whose set-up failed is not in the set that the exit handler walks.
    nb::handle(s_live).attr("add")(self);
}

// The steps that can fail on bad arguments come first. A log that is not a str raises TypeError,
// an unknown if_print raises KeyError, and a failing echo raises its own error, all before the
// record is buffered or counted.
void write(nb::handle self, nb::handle log, nb::handle if_print) {
    nb::object record = checked(PyUnicode_Concat(record_head().ptr(), log.ptr()));
    nb::object op = checked(PyObject_GetItem(get(self, s_p_map).ptr(), if_print.ptr()));
    checked(PyObject_CallOneArg(op.ptr(), log.ptr()));
    get(self, s_c).attr("append")(record);
    nb::object n = checked(PyNumber_Add(get(self, s_n).ptr(), nb::int_(1).ptr()));
    set(self, s_n, n);
    // With ch_num at 100 the buffer goes out at records 100, 200 and so on. The count is not reset
    // by finish, so after a finish at record 150 the next automatic batch holds 50 records.
    // Calling _r by name lets a subclass replace it.
    nb::object rest = checked(PyNumber_Remainder(n.ptr(), get(self, s_ch_num).ptr()));
    if (equals(rest, nb::int_(0)))
        checked(PyObject_CallMethodNoArgs(self.ptr(), s_flush));
}

// Picks the file for this batch, then appends the joined records to it. The buffer is replaced
// after the write has succeeded, so records survive a failed write and go out with the next flush.
void flush(nb::handle self) {
    nb::object n = get(self, s_n);
    nb::object group = checked(PyNumber_FloorDivide(n.ptr(), get(self, s_change).ptr()));
    nb::object g = get(self, s_g);
    // With change at 5000 and g at 1, a flush at n = 5000 gives group 1 and stays in the first
    // file. At n = 10000 group 2 exceeds 1, so this batch already goes to the file numbered 2 and
    // g becomes 2.
    int later = PyObject_RichCompareBool(group.ptr(), g.ptr(), Py_GT);
    if (later < 0)
        throw nb::python_error();
    if (later) {
        Py_ssize_t l = PyNumber_AsSsize_t(get(self, s_l).ptr(), PyExc_OverflowError);
        if (l == -1 && PyErr_Occurred())
            throw nb::python_error();
        // Cutting back to the first path's length drops an earlier suffix, so numbers don't pile
        // up: "a.txt" has l = 5, and "a.txt.2.txt" is followed by "a.txt.3.txt".
        nb::object first = checked(PySequence_GetSlice(get(self, s_f).ptr(), 0, l));
        nb::object number = checked(PyObject_Str(group.ptr()));
        set(self, s_f, first + nb::str(".") + number + nb::str(".txt"));
        set(self, s_g, checked(PyNumber_Add(g.ptr(), nb::int_(1).ptr())));
    }
    nb::object f = get(self, s_f);
    nb::object text = checked(PyUnicode_Join(nb::str("").ptr(), get(self, s_c).ptr()));
    // A lone surrogate would stop every later batch: it is written escaped.
    nb::object data = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    std::string path = qt::kit::fs_path(f);
    // A C++ copy of the bytes, so that the write without the GIL uses no Python object.
    std::string bytes(PyBytes_AS_STRING(data.ptr()), (std::size_t) PyBytes_GET_SIZE(data.ptr()));
    run_fs([&] { ft::write_file(path, bytes, true); }, false);
    set(self, s_c, nb::list());
}

// Writes out what a log still buffers; every error is dropped.
void flush_quietly(nb::handle self) {
    // Runs from __del__ and from the exit handler, where no caller could handle an exception. A
    // log flushed at exit has an empty buffer, so its later __del__ writes nothing.
    try {
        PyObject *c = PyObject_GetAttr(self.ptr(), s_c);
        if (!c) {
            // The buffer attribute is missing when __init__ raised before creating it; there is
            // then nothing to write.
            PyErr_Clear();
            return;
        }
        int pending = PyObject_IsTrue(c);
        Py_DECREF(c);
        if (pending > 0)
            checked(PyObject_CallMethodNoArgs(self.ptr(), s_flush));
        else if (pending < 0)
            PyErr_Clear();
    } catch (const nb::python_error &) {
    } catch (const std::exception &) {
    }
}

}  // namespace

void add_log(nb::module_ &m) {
    auto intern = [](const char *s) { return PyUnicode_InternFromString(s); };
    s_f = intern("f");
    s_n = intern("n");
    s_g = intern("g");
    s_c = intern("c");
    s_l = intern("l");
    s_p_map = intern("p_map");
    s_ch_num = intern("ch_num");
    s_change = intern("change");
    s_flush = intern("_r");
    // The set's reference is handed to the static pointer and not given back, so the exit handler
    // can still use it.
    s_live = qt::kit::import("weakref").attr("WeakSet")().release().ptr();

    using nb::arg;
    qt::kit::ClassDef(m, "Log")
        .attr("ch_num", nb::int_(100))
        .attr("change", nb::int_(5000))
        .def("__init__", &init, arg("f").none())
        .def("write", &write, arg("log").none(), arg("if_print").none() = nb::str("yes"),
             "Adds one record; if_print 'yes' echoes the text, 'no' keeps quiet.")
        .def("finish", [](nb::handle self) { checked(PyObject_CallMethodNoArgs(self.ptr(), s_flush)); },
             "Writes out the buffered records.")
        .def("_r", &flush, "Appends the buffered records to the current file.")
        .def("_f", [](nb::handle, nb::handle) {}, arg("log").none() = nb::str(""))
        .def("_p", [](nb::handle, nb::handle log) { qt::kit::print(log); },
             arg("log").none() = nb::str(""))
        .def("__del__", &flush_quietly)
        .finish();

    // Captured so that error_break finds Log in the module when it is called, not when it is
    // defined.
    nb::module_ scope = m;
    m.def(
        "error_break",
        [scope](nb::handle msg) {
            nb::object log = scope.attr("Log")("./error.txt");
            log.attr("write")(msg);
            // Flushes now, so the message is in the file before the process waits for input and
            // exits.
            log.attr("finish")();
            // The prompt goes to sys.stdout even on a terminal, then one line is read.
            qt::kit::print("按任意键停止程序运行！:", nb::arg("end") = "", nb::arg("flush") = true);
            nb::object in = qt::kit::import("sys").attr("stdin");
            if (in.is_none())
                qt::kit::raise(PyExc_RuntimeError, "error_break(): lost sys.stdin");
            // readline returns an empty text at end of input, while a bare Enter gives "\n", which
            // is true and counts as an answer.
            if (!qt::kit::truthy(in.attr("readline")()))
                qt::kit::raise(PyExc_EOFError, "EOF when reading a line");
            // Raised as an exception with status 1, so finally blocks and exit handlers still run.
            PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
            throw nb::python_error();
        },
        arg("msg").none() = nb::str(""),
        "Records msg in ./error.txt, waits for a line of input and ends the process.");

    qt::kit::import("atexit").attr("register")(nb::cpp_function([] {
        // A list with strong references: logs can't vanish from the weak set while the loop runs,
        // and flushing one may run Python code.
        nb::object logs = nb::steal(PySequence_List(s_live));
        if (!logs.is_valid()) {
            PyErr_Clear();
            return;
        }
        for (nb::handle log : logs)
            flush_quietly(log);
    }));
}

}  // namespace fs_toolbox

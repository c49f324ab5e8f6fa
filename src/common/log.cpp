// Log channels, the system and SQL logs and the exception log.
//
// Every line goes through one class_log object per file (keyed by the file's
// real path) and is written whole by the native writer: in-process mutex,
// exclusive flock retried every 10 ms, one write(2). The console echo goes to
// the object's `_fil` stream.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/log_file.hpp"

#include <nanobind/stl/string.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>

namespace nb = nanobind;
using qt::kit::import;
using qt::logfile::LogFile;

namespace {

// Owned references that live as long as the process (never released at exit).
nb::handle g_module;  // this module: settings and tables are its attributes
nb::handle g_define;  // common.define, for g_log_switch
nb::handle g_func;    // common.func, for format_traceback
nb::handle g_class;   // class_log
nb::handle g_reset;   // colorama's RESET_ALL

struct LogObject {
    nb::object file_path;  // `_file_path`
    nb::object file;       // `_file`, owns `native`
    LogFile *native = nullptr;
    nb::object fil;  // `_fil`, the console stream
};

[[noreturn]] void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

[[noreturn]] void raise_os_error(int err, const char *filename) {
    errno = err;
    if (filename)
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename);
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

using qt::kit::truthy;

std::string_view utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s)
        throw nb::python_error();
    return {s, static_cast<std::size_t>(n)};
}

nb::str time_text(char sep) {
    char buf[qt::logfile::kTimeTextSize];
    qt::logfile::format_local_time(buf, sep);
    return nb::str(buf, sizeof buf);
}

// Prints the error of a guarded block as one line; lets non-Exception errors
// (KeyboardInterrupt, SystemExit) through.
void report(nb::python_error &e) {
    if (!e.matches(PyExc_Exception))
        throw;
    qt::kit::print(nb::borrow(e.value()));
}

template <typename F> void guarded(F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        report(e);
    }
}

// --- class_log ----------------------------------------------------------------

void init_log(LogObject *self, nb::handle path) {
    nb::object mode = g_module.attr("_log_mode");
    if (!PyUnicode_Check(mode.ptr()))
        raise(PyExc_TypeError, std::string("open() argument 'mode' must be str, not ") +
                                   Py_TYPE(mode.ptr())->tp_name);
    int flags = qt::logfile::open_flags(utf8(mode));
    if (flags == -1)
        raise(PyExc_ValueError, "invalid mode: '" + std::string(utf8(mode)) + "'");
    if (flags == -2)
        raise(PyExc_ValueError, "binary mode doesn't take an encoding argument");

    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object fs_path = nb::steal(encoded);
    std::string native_path(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));

    auto file = std::make_unique<LogFile>();
    int err;
    {
        nb::gil_scoped_release release;
        err = file->open(native_path, flags);
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }

    nb::object out = import("sys").attr("stdout");
    if (nb::hasattr(out, "isatty") && truthy(out.attr("isatty")()))
        out = import("colorama").attr("AnsiToWin32")(out).attr("stream");

    LogFile *native = file.get();
    nb::object file_obj = nb::cast(file.release(), nb::rv_policy::take_ownership);
    new (self) LogObject{nb::borrow(path), std::move(file_obj), native, std::move(out)};
}

// Neither the file nor the fallback file took `line`: the error names the line
// lost (on a full disk, the order or fill it tells of).
[[noreturn]] void raise_line_lost(int err, LogObject &lo, std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::string text = std::string(std::strerror(err)) + ": '" + qt::logfile::kFallbackFile + "'; not written to " +
                       nb::cast<std::string>(nb::str(lo.file_path)) + ": " + std::string(line);
    nb::object args = nb::make_tuple(err, nb::str(text.data(), text.size()));
    PyErr_SetObject(PyExc_OSError, args.ptr());
    throw nb::python_error();
}

// Writes prefix + text and a line feed to the file. A text the file's
// encoding refuses, like a failed write, is recorded in the fallback file.
void write_file(LogObject &lo, std::string_view prefix, nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    std::string line;
    int rc;
    if (!s) {
        nb::python_error e;
        if (!e.matches(PyExc_UnicodeError))
            throw e;
        std::string error = nb::cast<std::string>(nb::str(e.value()));
        nb::object escaped = nb::borrow(text).attr("encode")("utf-8", "backslashreplace");
        line.append(prefix).append(PyBytes_AS_STRING(escaped.ptr()), PyBytes_GET_SIZE(escaped.ptr()));
        nb::gil_scoped_release release;
        rc = qt::logfile::append_error_record(error, line);
    } else {
        line.reserve(prefix.size() + static_cast<std::size_t>(n) + 1);
        line.append(prefix).append(s, static_cast<std::size_t>(n)).push_back('\n');
        nb::gil_scoped_release release;
        rc = lo.native->write_line(line);
    }
    if (rc)
        raise_line_lost(rc, lo, line);
}

void write_console(LogObject &lo, nb::handle text) { lo.fil.attr("write")(text); }

// `write`: the file line, then the coloured echo while the object is enabled.
void emit(nb::handle self, LogObject &lo, nb::handle clr, nb::handle prefix, nb::handle c) {
    if (PyUnicode_Check(prefix.ptr()) && PyUnicode_Check(c.ptr())) {
        write_file(lo, utf8(prefix), c);
    } else {
        nb::object joined = nb::steal(PyNumber_Add(prefix.ptr(), c.ptr()));
        if (!joined.is_valid())
            throw nb::python_error();
        if (!PyUnicode_Check(joined.ptr()))
            raise(PyExc_TypeError, "a log line must be str");
        write_file(lo, {}, joined);
    }
    if (truthy(self.attr("enable"))) {
        nb::object parts = nb::make_tuple(self.attr("clr_yellow"), prefix, clr, c, nb::handle(g_reset), "\n");
        nb::object text = nb::steal(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
        if (!text.is_valid())
            throw nb::python_error();
        write_console(lo, text);
    }
}

LogObject &native_of(nb::handle obj) { return *nb::cast<LogObject *>(obj); }

void write_trace(nb::handle self, LogObject &lo, nb::handle c) {
    nb::object red = self.attr("clr_red");
    nb::str empty("");
    nb::object trace = g_func.attr("format_traceback")();
    if (PyObject_Length(trace.ptr()) == 0) {
        nb::object text = nb::steal(PyUnicode_Format(nb::str("trace lost.%s").ptr(),
                                                     nb::make_tuple(c).ptr()));
        if (!text.is_valid())
            throw nb::python_error();
        emit(self, lo, red, empty, text);
    } else {
        emit(self, lo, red, empty, trace);
        emit(self, lo, red, empty, c);
    }
}

void close_log(LogObject &lo) {
    nb::gil_scoped_release release;
    lo.native->close();
}

// --- channel paths ------------------------------------------------------------

struct ChannelPath {
    nb::object key;   // real path of the file: the key in `_log_files`
    nb::object path;  // path the file is opened with
    nb::object dir;   // directory that must exist
};

// Channel paths depend on the main script, the working directory (when the
// script path is relative), the channel and the rotation year only.
struct PathMemo {
    std::string base;
    std::unordered_map<std::string, ChannelPath> paths;
};

PathMemo &memo() {
    static auto *m = new PathMemo();  // holds Python objects: never destroyed at exit
    return *m;
}

// First four characters of the text before its first TAB, when they name a
// year from 1989 to 2038; otherwise 0.
int rotation_year(nb::handle content) {
    PyObject *s = content.ptr();
    if (PyUnicode_GET_LENGTH(s) < 4)
        return 0;
    int year = 0;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(s, i);
        if (ch < '0' || ch > '9')
            return 0;
        year = year * 10 + static_cast<int>(ch - '0');
    }
    return year >= 1989 && year <= 2038 ? year : 0;
}

const ChannelPath &channel_path(nb::handle channel_text, int year) {
    PyObject *argv = PySys_GetObject("argv");  // borrowed
    if (!argv)
        raise(PyExc_AttributeError, "module 'sys' has no attribute 'argv'");
    nb::object script = nb::steal(PySequence_GetItem(argv, 0));
    if (!script.is_valid())
        throw nb::python_error();
    if (!PyUnicode_Check(script.ptr()))
        raise(PyExc_TypeError, "sys.argv[0] must be str");

    std::string base(utf8(script));
    if (base.empty() || base[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            raise_os_error(errno, nullptr);
        base.push_back('\0');
        base.append(cwd);
    }
    PathMemo &m = memo();
    if (m.base != base) {
        m.paths.clear();
        m.base = std::move(base);
    }
    std::string id(utf8(channel_text));
    id.push_back('\0');
    id.append(std::to_string(year));
    if (auto it = m.paths.find(id); it != m.paths.end())
        return it->second;

    nb::object os_path = import("os.path");
    nb::object dir = os_path.attr("join")(
        os_path.attr("dirname")(os_path.attr("realpath")(script)), "log");
    nb::object path;
    if (year) {
        nb::str year_text(std::to_string(year).c_str());
        dir = os_path.attr("join")(dir, year_text);
        path = nb::str("{}/{} {}.log").format(dir, channel_text, year_text);
    } else {
        path = nb::str("{}/{}.log").format(dir, channel_text);
    }
    nb::object key = os_path.attr("realpath")(path);
    return m.paths.emplace(std::move(id), ChannelPath{key, path, dir}).first->second;
}

void ensure_dir(nb::handle dir) {
    nb::object os = import("os");
    // exist_ok: another thread or process may create it between the two calls
    if (!truthy(os.attr("path").attr("exists")(dir)))
        os.attr("makedirs")(dir, nb::arg("exist_ok") = true);
}

// Serialises the making of log objects, so that two threads never both open
// (and, in mode "w", empty) one file. Waited for without the GIL; recursive
// because building an object runs Python code that may log.
class OpenGuard {
public:
    OpenGuard() {
        nb::gil_scoped_release release;
        mutex().lock();
    }
    ~OpenGuard() { mutex().unlock(); }

private:
    static std::recursive_mutex &mutex() {
        static auto *m = new std::recursive_mutex();
        return *m;
    }
};

// The open log object of `key`, else a new one on `path`, kept in `_log_files`.
nb::object open_log(nb::handle key, nb::handle path) {
    OpenGuard guard;
    nb::object files = g_module.attr("_log_files");
    PyObject *found = PyDict_CheckExact(files.ptr()) ? PyDict_GetItemWithError(files.ptr(), key.ptr())
                                                     : nullptr;
    if (found)
        return nb::borrow(found);
    if (PyErr_Occurred())
        throw nb::python_error();
    if (!PyDict_CheckExact(files.ptr()) && PySequence_Contains(files.ptr(), key.ptr()) == 1)
        return files[key];
    nb::object obj = nb::handle(g_class)(path);
    files[key] = obj;
    return obj;
}

// --- module functions ---------------------------------------------------------

// False when define.g_log_switch turns the channel off.
bool switched_on(nb::handle file_name) {
    nb::object switches = g_define.attr("g_log_switch");
    if (PyDict_CheckExact(switches.ptr())) {
        PyObject *v = PyDict_GetItemWithError(switches.ptr(), file_name.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return !v || truthy(v);
    }
    int has = PySequence_Contains(switches.ptr(), file_name.ptr());
    if (has < 0)
        throw nb::python_error();
    return !has || truthy(switches[file_name]);
}

nb::object channel_text(nb::handle file_name) {
    return PyUnicode_Check(file_name.ptr()) ? nb::borrow(file_name) : nb::str(file_name);
}

// The log object of a channel's file for lines of `year` (0: not rotated),
// opened on first use.
nb::object channel_log(nb::handle channel, int year) {
    const ChannelPath &where = channel_path(channel, year);
    nb::object key = where.key, path = where.path, dir = where.dir;
    nb::object files = g_module.attr("_log_files");
    if (PyDict_CheckExact(files.ptr())) {
        if (PyObject *found = PyDict_GetItemWithError(files.ptr(), key.ptr()))
            return nb::borrow(found);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    ensure_dir(dir);
    return open_log(key, path);
}

void handle_log(nb::handle file_name, nb::handle content_in, bool prefix) {
    if (!switched_on(file_name))
        return;

    nb::object content = nb::borrow(content_in);
    if (!PyUnicode_Check(content.ptr()))
        content = nb::str(content);
    nb::object channel = channel_text(file_name);

    int year = truthy(g_module.attr("_log_rotating")) ? rotation_year(content) : 0;
    nb::object obj = channel_log(channel, year);

    guarded([&] {
        LogObject &lo = native_of(obj);
        if (truthy(nb::handle(g_class).attr("enable")))
            write_console(lo, nb::str("{}: ").format(channel));
        nb::object stamp = prefix && truthy(g_module.attr("_log_time_prifix")) ? nb::object(time_text('\t'))
                                                                               : nb::object(nb::str(""));
        emit(obj, lo, obj.attr("clr_green"), stamp, content);
    });
}

nb::object get_log(const char *which, const char *path) {
    nb::object current = g_module.attr("_logs")[which];
    if (!current.is_none())
        return current;
    OpenGuard guard;
    nb::object logs = g_module.attr("_logs");
    current = logs[which];
    if (!current.is_none())
        return current;
    nb::object key = import("os.path").attr("realpath")(path);
    nb::object obj = open_log(key, nb::str(path));
    logs[which] = obj;
    return obj;
}

nb::object sys_log() { return get_log("sys", "log/sys.log"); }

void write_sys(const char *colour, nb::handle text) {
    nb::object log = sys_log();
    emit(log, native_of(log), log.attr(colour), nb::str(""), text);
}

nb::object framed(const char *before, nb::handle value, const char *after) {
    return nb::str("{}{}{}").format(before, nb::str(value), after);
}

void set_mode(nb::handle mode) {
    if (!qt::kit::is_text_or_none(mode))
        raise(PyExc_TypeError, std::string("set_log_mode() argument must be str or None, not ") +
                                   Py_TYPE(mode.ptr())->tp_name);
    g_module.attr("_log_mode") = mode;
}

void close_all() {
    nb::object files = g_module.attr("_log_files");
    nb::list snapshot(files.attr("values")());
    for (nb::handle obj : snapshot)
        obj.attr("close")();
    g_module.attr("_log_files") = nb::dict();
    nb::object logs = g_module.attr("_logs");
    logs["sys"] = nb::none();
    logs["sql"] = nb::none();
    memo().paths.clear();
}

int fileno_of(nb::handle file) { return nb::cast<int>(file.attr("fileno")()); }

void flock_call(int fd, int op) {
    for (;;) {
        int r;
        {
            nb::gil_scoped_release release;
            r = ::flock(fd, op);
        }
        if (r == 0)
            return;
        if (errno != EINTR)
            raise_os_error(errno, nullptr);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    }
}

}  // namespace

QT_MODULE(log, m) {
    m.doc() = "Log channels, the system and SQL logs, console echo and file locks.";
    nb::object os = import("os");
    if (nb::cast<std::string>(os.attr("name")) != "posix")
        raise(PyExc_RuntimeError, "File Locker only support NT and Posix platforms!");

    g_module = m;
    g_define = import("common.define").release();
    g_func = import("common.func").release();
    m.attr("define") = g_define;
    m.attr("func") = g_func;

    nb::object colorama = import("colorama");
    nb::object style = colorama.attr("Style"), fore = colorama.attr("Fore");
    g_reset = nb::object(style.attr("RESET_ALL")).release();

    m.attr("_log_mode") = "w";
    m.attr("_log_rotating") = false;
    m.attr("_log_time_prifix") = false;
    m.attr("_log_files") = nb::dict();
    nb::dict logs;
    logs["sys"] = nb::none();
    logs["sql"] = nb::none();
    m.attr("_logs") = logs;
    m.attr("_log_console_enable") = nb::dict();
    nb::list years;
    for (int y = 1989; y <= 2038; ++y)
        years.append(y);
    m.attr("__years") = years;
    m.attr("LOCK_EX") = LOCK_EX;
    m.attr("LOCK_NB") = LOCK_NB;
    m.attr("LOCK_SH") = LOCK_SH;

    nb::class_<LogFile>(m, "_LogFile", "An open log file.")
        .def("fileno",
             [](const LogFile &f) {
                 if (f.closed())
                     raise(PyExc_ValueError, "I/O operation on closed file.");
                 return f.fileno();
             })
        .def_prop_ro("closed", &LogFile::closed)
        .def("close", [](LogFile &f) {
            nb::gil_scoped_release release;
            f.close();
        });

    auto cls = nb::class_<LogObject>(m, "class_log", nb::dynamic_attr(),
                                     "One open log file with its console echo.");
    cls.def("__init__", &init_log, qt::kit::any_arg())
        .def("__del__", [](LogObject &lo) { close_log(lo); })
        .def("_write_file",
             [](LogObject &lo, nb::handle c) {
                 if (!PyUnicode_Check(c.ptr()))
                     raise(PyExc_TypeError, "write() argument must be str, not " +
                                                std::string(Py_TYPE(c.ptr())->tp_name));
                 write_file(lo, {}, c);
                 return true;
             },
             qt::kit::any_arg())
        .def("write_console", [](LogObject &lo, nb::handle c) { write_console(lo, c); },
             qt::kit::any_arg())
        .def("write",
             [](nb::pointer_and_handle<LogObject> self, nb::handle clr, nb::handle datetime,
                nb::handle c) { emit(self.h, *self.p, clr, datetime, c); },
             nb::arg("clr").none(), nb::arg("datetime").none(), nb::arg("c").none())
        .def("write_trace",
             [](nb::pointer_and_handle<LogObject> self, nb::handle c) { write_trace(self.h, *self.p, c); },
             qt::kit::any_arg())
        .def("close", [](LogObject &lo) { close_log(lo); })
        .def_prop_ro("_file_path", [](LogObject &lo) { return lo.file_path; })
        .def_prop_ro("_file", [](LogObject &lo) { return lo.file; })
        .def_prop_rw(
            "_fil", [](LogObject &lo) { return lo.fil; },
            [](LogObject &lo, nb::handle v) { lo.fil = nb::borrow(v); }, nb::arg().none());
    nb::object bright = style.attr("BRIGHT");
    auto colour = [&](const char *name) { return nb::object(bright + fore.attr(name)); };
    nb::setattr(cls, "enable", nb::bool_(true));
    nb::setattr(cls, "clr_blue", colour("BLUE"));
    nb::setattr(cls, "clr_green", colour("GREEN"));
    nb::setattr(cls, "clr_red", colour("RED"));
    nb::setattr(cls, "clr_yellow", colour("YELLOW"));
    nb::setattr(cls, "clr_mag", colour("MAGENTA"));
    g_class = nb::object(cls).release();

    m.def("WriteLog", [](nb::handle f, nb::handle c) { handle_log(f, c, true); },
          nb::arg("file_name").none(), nb::arg("content").none(),
          "One line on the channel's file, with the time prefix when it is switched on.");
    m.def("WriteData", [](nb::handle f, nb::handle c) { handle_log(f, c, false); },
          nb::arg("file_name").none(), nb::arg("content").none(),
          "One line on the channel's file, never with a time prefix.");
    m.def(
        "open_channel",
        [](nb::handle f) {
            if (switched_on(f))
                channel_log(channel_text(f), 0);
        },
        nb::arg("file_name").none(),
        "Opens the channel's file now, writing nothing: in mode \"w\" it is emptied at once.");
    m.def("_HandleLog",
          [](nb::handle f, nb::handle c, nb::handle prefix) { handle_log(f, c, truthy(prefix)); },
          nb::arg("file_name").none(), nb::arg("content").none(),
          nb::arg("prefix").none() = nb::bool_(true));
    m.def("set_log_mode", &set_mode, qt::kit::any_arg(), "Open mode of log files opened from now on.");
    m.def("set_log_rotating", [](nb::handle v) { g_module.attr("_log_rotating") = v; },
          qt::kit::any_arg(), "Switches year rotation of channel files.");
    m.def("set_log_time_prifix", [](nb::handle v) { g_module.attr("_log_time_prifix") = v; },
          qt::kit::any_arg(), "Switches the time prefix of WriteLog lines.");
    m.def("SetConsoleEnable",
          [](nb::handle f, nb::handle e) { g_module.attr("_log_console_enable")[f] = e; },
          nb::arg("file_name").none(), nb::arg("enable").none());
    m.def("close_all", &close_all, "Closes every channel file and forgets all log objects.");
    m.def("lock", [](nb::handle file, int flags) { flock_call(fileno_of(file), flags); },
          nb::arg("file"), nb::arg("flags"), "Locks the whole file (flock).");
    m.def("unlock", [](nb::handle file) { flock_call(fileno_of(file), LOCK_UN); },
          qt::kit::any_arg(), "Releases the file's lock.");

    m.def("_Get_sys_log", &sys_log, "The system log object on log/sys.log.");
    m.def("WriteSql",
          [](nb::handle s) {
              guarded([&] {
                  nb::str stamp = time_text(' ');
                  nb::object log = get_log("sql", "log/sql.log");
                  emit(log, native_of(log), log.attr("clr_mag"), stamp, s);
              });
          },
          qt::kit::any_arg(), "One time-stamped line on the SQL log.");
    m.def("WriteError",
          [](nb::handle s) {
              guarded([&] {
                  nb::str stamp = time_text(' ');
                  nb::object log = sys_log();
                  emit(log, native_of(log), log.attr("clr_mag"), stamp, s);
              });
          },
          qt::kit::any_arg(), "One time-stamped line on the system log.");
    m.def("WriteWarning", [](nb::handle s) { write_sys("clr_mag", s); }, qt::kit::any_arg());
    m.def("WriteBlock", [](nb::handle s) { write_sys("clr_blue", framed("======= ", s, " ========")); },
          qt::kit::any_arg());
    m.def("WriteEntry", [](nb::handle s) { write_sys("clr_green", framed("\u25b6 ", s, "")); },
          qt::kit::any_arg());
    m.def("WriteDetail", [](nb::handle s) { write_sys("clr_yellow", framed(" - ", s, "")); },
          qt::kit::any_arg());
    m.def("WriteExcept",
          [](nb::handle s) {
              guarded([&] {
                  nb::object log = sys_log();
                  write_trace(log, native_of(log), s);
              });
              import("sys").attr("exit")(1);
          },
          qt::kit::any_arg(), "Writes the handled exception's traceback and the message, then exits with status 1.");
    m.def("WriteRaw",
          [](nb::handle s) {
              if (truthy(sys_log().attr("enable")))
                  import("sys").attr("stdout").attr("write")(s);
          },
          qt::kit::any_arg(), "Plain text on standard output while the system log echoes.");
    m.def("Disable",
          [](nb::handle yes) { nb::setattr(sys_log(), "enable", nb::bool_(!truthy(yes))); },
          nb::arg().none() = nb::bool_(true), "Silences (or restores) the system log's console echo.");
}

// Python-syntax configuration files executed into module objects, cached by
// base file name.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <utility>

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // this module; its `modules` attribute is the cache

nb::object cache() { return g_module.attr("modules"); }

nb::object basename(nb::handle path) { return import("os.path").attr("basename")(path); }

// ---- settings errors ----
//
// A settings file holds passwords: an error in one names the file, the line
// and the key, never a value. The error raised is a new one, of the class of
// the original (or its nearest built-in class taking a message), with no
// source line, no file bytes and nothing chained.

// seq[begin:end]
nb::object slice_of(nb::handle seq, Py_ssize_t begin, Py_ssize_t end) {
    nb::object out = nb::steal(PySequence_GetSlice(seq.ptr(), begin, end));
    if (!out.is_valid())
        throw nb::python_error();
    return out;
}

// The key in force at `line` (1-based), column `col` of `text` (characters,
// or UTF-8 bytes with `col_in_bytes`; the whole line when negative): the last
// text followed by ':' or name followed by '=' before that point; empty when
// none.
std::string key_at(nb::handle text, long line, long col, bool col_in_bytes = false) {
    if (line < 1)
        return {};
    nb::list lines = nb::borrow<nb::list>(text.attr("splitlines")(true));
    if ((size_t) line > lines.size())
        return {};
    nb::object head = nb::str("").attr("join")(slice_of(lines, 0, line - 1));
    nb::object last = lines[line - 1];
    if (col >= 0 && col_in_bytes)
        last = slice_of(last.attr("encode")("utf-8", "surrogatepass"), 0, col)
                   .attr("decode")("utf-8", "ignore");
    else if (col >= 0)
        last = slice_of(last, 0, col);
    nb::object prefix = head + last;
    nb::object tokenize = import("tokenize");
    int name = nb::cast<int>(tokenize.attr("NAME")), string = nb::cast<int>(tokenize.attr("STRING")),
        op = nb::cast<int>(tokenize.attr("OP")), error = nb::cast<int>(tokenize.attr("ERRORTOKEN"));
    std::string key;
    try {
        nb::object reader = import("io").attr("StringIO")(prefix).attr("readline");
        int prev_type = -1;
        nb::object prev_text;
        for (nb::handle tok : tokenize.attr("generate_tokens")(reader)) {
            int type = nb::cast<int>(tok.attr("type"));
            if (type == error)
                break;  // text past here is not read as tokens
            nb::object tok_text = tok.attr("string");
            if (type == op && prev_type == name && tok_text.equal(nb::str("=")))
                key = nb::cast<std::string>(prev_text);
            if (type == op && prev_type == string && tok_text.equal(nb::str(":"))) {
                nb::object value = import("ast").attr("literal_eval")(prev_text);
                if (PyUnicode_Check(value.ptr()))
                    key = nb::cast<std::string>(value);
            }
            prev_type = type;
            prev_text = tok_text;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        // a prefix that ends inside a statement: the tokens before the end count
    }
    return key;
}

// "<path>: line <line>, key <key>: <what>", the line and key left out when unknown.
nb::object settings_error_text(nb::handle path, long line, const std::string &key, const std::string &what) {
    std::string text = nb::cast<std::string>(nb::str(path)) + ":";
    if (line > 0)
        text += " line " + std::to_string(line);
    if (!key.empty())
        text += (line > 0 ? ", key " : " key ") + key;
    text += (line > 0 || !key.empty() ? ": " : " ") + what;
    return nb::str(text.c_str(), text.size());
}

// A new exception of `cls` (or its nearest built-in class taking one message)
// with `path`, `line`, `key` and `what` as its text, raised.
[[noreturn]] void raise_settings_error(nb::handle cls, nb::handle path, long line, const std::string &key,
                                       const char *what) {
    nb::object message = settings_error_text(path, line, key, what);
    nb::object error;
    for (nb::handle base : cls.attr("__mro__")) {
        if (!nb::getattr(base, "__module__", nb::none()).equal(nb::str("builtins")))
            continue;
        PyObject *made = PyObject_CallOneArg(base.ptr(), message.ptr());
        if (made && PyObject_IsInstance(made, base.ptr()) == 1) {
            error = nb::steal(made);
            break;
        }
        Py_XDECREF(made);
        PyErr_Clear();
    }
    PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

// Raises a UnicodeDecodeError for `first`, an error decoding the text of
// `fullpath`: the offsets in the file and the codec's reason after the file,
// line and key; its object is empty, so it carries no byte of the file.
[[noreturn]] void raise_decode_error(nb::handle first, nb::handle fullpath) {
    nb::object err = nb::borrow(first), encoding = err.attr("encoding");
    // A text read decodes in chunks: decoding the whole file again gives the
    // offset in the file, unless the file has changed since.
    try {
        qt::kit::read_bytes(fullpath).attr("decode")(encoding);
    } catch (nb::python_error &again) {
        if (again.matches(PyExc_UnicodeDecodeError))
            err = nb::borrow(again.value());
        else if (!again.matches(PyExc_Exception))
            throw;
    }
    nb::object start = err.attr("start"), end = err.attr("end");
    nb::object read = slice_of(err.attr("object"), 0, nb::cast<Py_ssize_t>(start)).attr("decode")(encoding, "replace");
    read = read.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");  // as a text read ends lines
    long line = nb::cast<long>(read.attr("count")("\n")) + 1;
    std::string key = key_at(read, line, -1);
    nb::object reason = settings_error_text(fullpath, line, key, nb::cast<std::string>(nb::str(err.attr("reason"))));
    nb::object error = nb::steal(PyObject_CallFunctionObjArgs(PyExc_UnicodeDecodeError, encoding.ptr(),
                                                              nb::bytes("", 0).ptr(), start.ptr(), end.ptr(),
                                                              reason.ptr(), nullptr));
    if (!error.is_valid())
        throw nb::python_error();
    PyErr_SetObject(PyExc_UnicodeDecodeError, error.ptr());
    throw nb::python_error();
}

// Reads the whole file; an OSError becomes the loader's ImportError, a byte
// the encoding cannot read a UnicodeDecodeError naming its line and key.
nb::object read_text(nb::handle fullpath, bool utf8) {
    try {
        return qt::kit::read_text(fullpath, utf8 ? "UTF-8" : nullptr);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_UnicodeDecodeError))
            raise_decode_error(nb::borrow(e.value()), fullpath);
        if (!e.matches(PyExc_OSError))
            throw;
        std::string msg = "No module named  " + nb::cast<std::string>(nb::str(fullpath));
        throw nb::import_error(msg.c_str());
    }
}

// The line and column (UTF-8 bytes; -1 when not known) of the file `name`
// where the running error `err` arose: its last traceback entry in that file;
// line 0 when none.
std::pair<long, long> error_place(nb::handle err, nb::handle name) {
    long line = 0, col = -1;
    for (nb::object tb = err.attr("__traceback__"); !tb.is_none(); tb = tb.attr("tb_next")) {
        nb::object code = tb.attr("tb_frame").attr("f_code");
        if (!code.attr("co_filename").equal(name))
            continue;
        line = nb::cast<long>(tb.attr("tb_lineno"));
        col = -1;
        nb::list positions = nb::list(code.attr("co_positions")());
        size_t at = nb::cast<size_t>(tb.attr("tb_lasti")) / 2;
        if (at < positions.size()) {
            nb::object start_line = positions[at][0], start_col = positions[at][2];
            if (!start_col.is_none() && start_line.equal(nb::int_(line)))
                col = nb::cast<long>(start_col);
        }
    }
    return {line, col};
}

void execute(nb::handle text, nb::handle name, nb::handle ns, nb::handle fullpath) {
    nb::object builtins = import("builtins");
    nb::object code;
    try {
        code = builtins.attr("compile")(text, name, "exec");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError))
            throw;
        nb::object err = nb::borrow(e.value());
        nb::object lineno = nb::getattr(err, "lineno", nb::none());
        long line = lineno.is_none() ? 0 : nb::cast<long>(lineno);
        nb::object offset = nb::getattr(err, "offset", nb::none());
        long col = offset.is_none() ? 0 : std::max(0L, nb::cast<long>(offset) - 1);
        raise_settings_error(err.type(), fullpath, line, key_at(text, line, col), "invalid syntax");
    }
    try {
        builtins.attr("exec")(code, ns, ns);  // adds __builtins__; a non-dict namespace is a TypeError
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        nb::object err = nb::borrow(e.value());
        auto [line, col] = error_place(err, name);
        if (line == 0)
            throw;  // not an error of the file's own code
        std::string key = key_at(text, line, col, true);
        if (e.matches(PyExc_NameError))
            raise_settings_error(err.type(), fullpath, line, key, "a name that is not defined (text must be quoted)");
        std::string what = nb::cast<std::string>(err.type().attr("__name__")) + " raised";
        raise_settings_error(err.type(), fullpath, line, key, what.c_str());
    }
}

nb::object load(nb::handle fullpath, nb::handle env, nb::handle module) {
    nb::object text = read_text(fullpath, true);
    nb::object name = basename(fullpath);
    nb::object modules = cache();
    if (PySequence_Contains(modules.ptr(), name.ptr()) == 1)
        return modules[name];
    nb::object obj = module(name);
    nb::setattr(obj, "__module_class__", module);
    nb::setattr(obj, "__file__", fullpath);
    nb::object ns = import("builtins").attr("vars")(obj);
    for (nb::handle key : env)
        ns[key] = env[key];
    execute(text, name, ns, fullpath);
    modules[name] = obj;
    return obj;
}

void unload(nb::handle m) {
    nb::object name = basename(m.attr("__file__"));
    nb::object modules = cache();
    if (PyObject_DelItem(modules.ptr(), name.ptr()) != 0)
        throw nb::python_error();
}

nb::object reload(nb::handle m) {
    nb::object fullpath = m.attr("__file__");
    nb::object text = read_text(fullpath, false);
    nb::object vars = import("builtins").attr("vars");
    nb::object old_ns = vars(m);
    nb::object cls = m.attr("__module_class__");
    nb::object name = basename(fullpath);
    nb::object obj = cls(name);
    nb::setattr(obj, "__file__", fullpath);
    nb::object ns = vars(obj);
    nb::object items = nb::list(old_ns.attr("items")());
    for (nb::handle item : items)
        ns[item[0]] = item[1];
    nb::setattr(obj, "__module_class__", cls);
    execute(text, name, ns, fullpath);
    cache()[name] = obj;
    return obj;
}

}  // namespace

QT_MODULE(settings_loader, m) {
    m.doc() = "Loads Python-syntax configuration files as cached module objects.";
    g_module = m;
    nb::object module_type = import("types").attr("ModuleType");
    m.attr("Module") = module_type;
    m.attr("modules") = nb::dict();
    nb::dict default_env;  // shared by every call, only read

    m.def("load", &load, nb::arg("fullpath"), nb::arg("env") = default_env,
          nb::arg("module") = module_type,
          "The configuration module of the file's base name, executing the file on first load.");
    m.def("unload", &unload, "Drops the cache entry of a configuration module.");
    m.def("reload", &reload, "Executes the module's file again into a new, cached object.");
}

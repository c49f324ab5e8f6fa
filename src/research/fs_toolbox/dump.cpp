// The text dump (print_s, print_r) and the text scanners (glt, gft, fa, get_en).
#include "qtbind/kit.hpp"
#include "toolbox.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;

namespace fs_toolbox {

namespace {

// Pieces of a dump, joined at the end; `last` is the last character produced
// so far (0 before any), which decides the line break before a closing bracket.
class Dump {
public:
    void put(PyObject *text) {
        if (PyList_Append(pieces_.ptr(), text) != 0)
            throw nb::python_error();
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        // An empty text leaves last_ alone, so it goes on describing the last character really
        // produced.
        if (n > 0)
            last_ = PyUnicode_READ_CHAR(text, n - 1);
    }
    void put(const nb::object &text) { put(text.ptr()); }
    void put(const char *ascii) { put(nb::str(ascii)); }

    // The text form of a value other than a text.
    void put_form(PyObject *value) {
        nb::object text = nb::steal(PyObject_Str(value));
        if (!text.is_valid())
            throw nb::python_error();
        put(text);
    }
    // Quotes inside the text are not escaped. The closing quote becomes last_, so a text ending in
    // a bracket doesn't pass for a nested container in ends_nested.
    void put_quoted(PyObject *text) {
        put("'");
        put(text);
        put("'");
    }

    // The entries of a list, tuple or mapping at `level`.
    void body(PyObject *obj, Py_ssize_t level);

    nb::object text() const {
        nb::object out = nb::steal(PyUnicode_Join(nb::str("").ptr(), pieces_.ptr()));
        if (!out.is_valid())
            throw nb::python_error();
        return out;
    }

private:
    // Judges by the character alone: the text form of a set, such as {1, 2}, counts as nested too.
    bool ends_nested() const { return last_ == ')' || last_ == ']' || last_ == '}'; }
    // The closing bracket gets its own line when the content ended in a bracket. As an item at
    // level 1, [1, [2]] becomes "\n  [1,\n    [2]\n  ]", while [1, 2] stays "[1,2]" after its line
    // break and an empty list gives "[]".
    void nested(PyObject *child, const nb::object &space, Py_ssize_t level, const char *open,
                const char *close) {
        put(open);
        body(child, level + 1);
        if (ends_nested()) {
            put("\n");
            put(space);
        }
        put(close);
    }
    // One item or entry value; `break_before` puts a list or tuple on a line of its own.
    void value(PyObject *v, const nb::object &space, Py_ssize_t level, bool break_before);
    void items(PyObject *obj, const nb::object &space, Py_ssize_t level);
    void entries(PyObject *obj, const nb::object &space, Py_ssize_t level);

    nb::list pieces_;
    Py_UCS4 last_ = 0;
    std::vector<PyObject *> open_;  // containers being dumped, outermost first
};

// Two spaces for a level; zero and negative levels give no indent.
nb::object spaces(Py_ssize_t level) {
    return nb::str(std::string(level > 0 ? 2 * (std::size_t) level : 0, ' ').c_str());
}

// Exact type checks on purpose of layout: a subclass such as a named tuple or OrderedDict is
// written in its own text form. Nested containers go back through body one level deeper, which is
// where recursion is bounded.
void Dump::value(PyObject *v, const nb::object &space, Py_ssize_t level, bool break_before) {
    bool list = PyList_CheckExact(v);
    if (list || PyTuple_CheckExact(v)) {
        if (break_before) {
            put("\n");
            put(space);
        }
        nested(v, space, level, list ? "[" : "(", list ? "]" : ")");
    } else if (PyDict_CheckExact(v)) {
        put("{");
        body(v, level + 1);
        // Entries start with a line feed and don't end with one, so the closing brace needs its
        // own; an empty dict therefore also spans two lines.
        put("\n");
        put(space);
        put("}");
    } else if (PyUnicode_CheckExact(v)) {
        put_quoted(v);
    } else {
        put_form(v);
    }
}

void Dump::items(PyObject *obj, const nb::object &space, Py_ssize_t level) {
    // A snapshot: the text form of an item may run code that changes obj.
    nb::object seq = nb::steal(PySequence_Tuple(obj));
    if (!seq.is_valid())
        throw nb::python_error();
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Lists and tuples among the items start on a new line; other items follow the comma
        // directly, without a space.
        value(PyTuple_GET_ITEM(seq.ptr(), i), space, level, true);
        if (i + 1 < n)
            put(",");
    }
}

void Dump::entries(PyObject *obj, const nb::object &space, Py_ssize_t level) {
    // A new list of pairs that holds references to keys and values, so code run by their text
    // forms can change the dict without disturbing this loop.
    nb::object pairs = nb::steal(PyDict_Items(obj));
    if (!pairs.is_valid())
        throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0);
        put("\n");
        put(space);
        if (PyUnicode_CheckExact(key))
            put_quoted(key);
        else
            put_form(key);
        put(":");
        // A list or tuple value stays on the line of its key, so {'a': [1]} at level 1 gives "\n
        // 'a':[1]".
        value(PyTuple_GET_ITEM(pair, 1), space, level, false);
        if (i + 1 < n)
            put(",");
    }
}

// open_ holds just the containers on the way down to obj, compared by identity. A list that
// contains itself raises RecursionError, while the same list appearing twice side by side is
// dumped twice.
void Dump::body(PyObject *obj, Py_ssize_t level) {
    for (PyObject *outer : open_)
        if (outer == obj)
            qt::kit::raise(PyExc_RecursionError,
                           "maximum recursion depth exceeded: the value contains itself");
    // Guards against deep nesting without a cycle. A successful enter must be matched by one
    // leave, so both the normal end and the catch block below undo it together with the push.
    if (Py_EnterRecursiveCall(" while dumping a value"))
        throw nb::python_error();
    open_.push_back(obj);
    try {
        nb::object space = spaces(level);
        if (PyDict_CheckExact(obj))
            entries(obj, space, level);
        else
            items(obj, space, level);
    } catch (...) {
        open_.pop_back();
        Py_LeaveRecursiveCall();
        throw;
    }
    open_.pop_back();
    Py_LeaveRecursiveCall();
}

nb::object print_s(nb::handle obj, nb::handle level_obj, nb::handle s) {
    // A value without a length, such as a number or None, raises TypeError here. The text-form
    // branch at the end thus serves sized values such as sets and container subclasses.
    if (PyObject_Length(obj.ptr()) < 0)
        throw nb::python_error();
    Py_ssize_t level = PyNumber_AsSsize_t(level_obj.ptr(), PyExc_OverflowError);
    // -1 is also a valid level, so the error flag has to decide.
    if (level == -1 && PyErr_Occurred())
        throw nb::python_error();
    Dump dump;
    nb::object before = nb::steal(PyUnicode_Join(nb::str("").ptr(), s.ptr()));
    if (!before.is_valid())
        throw nb::python_error();
    dump.put(before);
    PyObject *o = obj.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o)) {
        // The outer brackets are left out here; print_r adds them around the result.
        dump.body(o, level);
    } else if (PyUnicode_CheckExact(o)) {
        dump.put(spaces(level));
        dump.put_quoted(o);
    } else {
        dump.put(spaces(level));
        dump.put_form(o);
    }
    return dump.text();
}

// The three exact container types get brackets around a level 1 dump: {'a': 1} prints as "{", "
// 'a':1" and "}" on three lines. Anything else is printed directly, so a plain text appears
// without quotes and a number needs no length.
void print_r(nb::handle obj) {
    PyObject *o = obj.ptr();
    const char *open = nullptr, *close = nullptr;
    if (PyDict_CheckExact(o)) {
        open = "{";
        close = "\n}";
    } else if (PyList_CheckExact(o)) {
        open = "[";
        close = "]";
    } else if (PyTuple_CheckExact(o)) {
        open = "(";
        close = ")";
    }
    if (!open) {
        qt::kit::print(obj);
        return;
    }
    nb::object body = print_s(obj, nb::int_(1), nb::list());
    qt::kit::print(nb::str(open) + body + nb::str(close));
}

// --- scanners -----------------------------------------------------------------

// The character of `text` at `i`, negative positions counted from the end.
Py_UCS4 char_at(nb::handle text, Py_ssize_t i) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // As in Python, -1 means the last character; a position still outside the text after this step
    // raises IndexError.
    if (i < 0)
        i += n;
    if (i < 0 || i >= n)
        qt::kit::raise(PyExc_IndexError, "string index out of range");
    return PyUnicode_READ_CHAR(text.ptr(), i);
}

bool white(Py_UCS4 c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

nb::str checked(PyObject *text) {
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

nb::str one_char(Py_UCS4 c) { return checked(PyUnicode_FromOrdinal((int) c)); }

// Steps left from i - 1 over carriage returns, line feeds, tabs and spaces. For "a  b" and i = 3
// it reads positions 2 and 1, both blank, and returns "a" from position 0.
nb::str glt(nb::str fs, Py_ssize_t i) {
    --i;
    Py_UCS4 c = char_at(fs, i);
    while (i >= 0 && white(c))
        c = char_at(fs, --i);
    return one_char(c);
}

// Steps right from i + 1; for "a  b", i = 0 and l = 3 it passes positions 1 and 2 and returns "b".
// A run of blanks can carry the scan to l itself, so an l equal to the text's length can end in
// IndexError.
nb::str gft(nb::str fs, Py_ssize_t i, Py_ssize_t l) {
    ++i;
    Py_UCS4 c = char_at(fs, i);
    while (i < l && white(c))
        c = char_at(fs, ++i);
    return one_char(c);
}

bool fa(nb::str ser, Py_ssize_t fr, nb::handle ft) {
    // Compared as Python values, so an ft of another type or a longer text simply differs and the
    // answer is false.
    int differs = PyObject_RichCompareBool(one_char(char_at(ser, fr)).ptr(), ft.ptr(), Py_NE);
    if (differs < 0)
        throw nb::python_error();
    if (differs)
        return false;
    // Backslashes pair up, so an even run directly before the character leaves it unescaped. In
    // ab\" with fr = 3 one backslash is counted and the answer is false; in a\\" with fr = 3 two
    // are counted and it is true.
    long backslashes = 0;
    --fr;
    if (fr <= 0)
        return true;
    while (char_at(ser, fr) == '\\') {
        if (fr <= 0)
            return true;
        ++backslashes;
        --fr;
    }
    return backslashes % 2 == 0;
}

nb::str get_en(nb::str file_name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(file_name.ptr());
    // The direction -1 searches from the end, so "a.tar.gz" gives ".gz". A result of -1 means no
    // dot was found, and -2 means an exception is set.
    Py_ssize_t dot = PyUnicode_FindChar(file_name.ptr(), '.', 0, n, -1);
    if (dot == -2)
        throw nb::python_error();
    if (dot < 0)
        return nb::str("");
    return checked(PyUnicode_Substring(file_name.ptr(), dot, n));
}

}  // namespace

// Parameters marked none() accept None and leave the decision to the function: print_r(None)
// prints it, and print_s(None) fails on the missing length.
void add_dump(nb::module_ &m) {
    using nb::arg;
    m.def("print_s", &print_s, arg("obj").none(), arg("level").none(), arg("s").none(),
          "The pieces of s joined, followed by the indented dump of obj at level.");
    m.def("print_r", &print_r, arg("obj").none(), "Prints the dump of obj.");
    m.def("glt", &glt, arg("fs"), arg("i"),
          "The nearest character before position i that is not white space.");
    m.def("gft", &gft, arg("fs"), arg("i"), arg("l"),
          "The nearest character after position i, up to position l, that is not white space.");
    m.def("fa", &fa, arg("ser"), arg("fr"), arg("ft").none(),
          "Whether the character at fr is ft and no backslash escapes it.");
    m.def("get_en", &get_en, arg("file_name"), "The extension of file_name with its dot, or ''.");
}

}  // namespace fs_toolbox

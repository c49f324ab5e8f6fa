// Numbers read from texts, list statistics, list difference and varname.
#include "corekit.hpp"

#include "qtbind/kit.hpp"

#include <cmath>
#include <optional>

namespace nb = nanobind;
using qt::kit::import;

namespace corekit {

namespace {

// Group 1 is the number, and the trailing .* takes the rest of the line. The hand-written scan in
// leading_number follows the same grammar, so a change to either pattern has to be made there as
// well.
const char *kNumberPattern = "(-{0,1}\\d+\\.{0,1}\\d*).*";
const char *kBigNumberPattern = "(-{0,1}\\d+[,\\d+]*\\.{0,1}\\d*).*";

// Parses with Python's own float rules, so a text it cannot read raises ValueError.
nb::object to_float(nb::handle text) {
    PyObject *r = PyFloat_FromString(text.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object without_commas(nb::handle text) { return text.attr("replace")(",", ""); }

// The figure at the start of a text: -?\d+\.?\d*, and with `big` any run of
// ",", "+" and digits after the first digits (commas dropped before reading).
nb::object leading_number(nb::handle text, bool big) {
    if (!PyUnicode_Check(text.ptr())) {
        if (text.equal(nb::str("--")))
            return nb::int_(0);
        // Not a text: re.match raises its own error.
        nb::object match = self.attr("re").attr("match")(big ? kBigNumberPattern : kNumberPattern, text);
        if (match.is_none())
            return nb::int_(0);
        nb::object group = match.attr("group")(1);
        nb::object r = nb::steal(PyNumber_Float((big ? without_commas(group) : group).ptr()));
        if (!r.is_valid())
            throw nb::python_error();
        return r;
    }
    // The placeholder gives the int 0, as does a text without a number, while a number that is
    // found comes back as a float.
    if (PyUnicode_CompareWithASCIIString(text.ptr(), "--") == 0)
        return nb::int_(0);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    // Reading past the end gives 0 instead of touching memory outside the text, so the scan also
    // works on an empty text.
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
    // Accepts Unicode decimal digits, not just 0 to 9, as \d does in a Python text pattern.
    auto digit = [&](Py_ssize_t i) { return i < n && Py_UNICODE_ISDECIMAL(at(i)); };
    Py_ssize_t i = at(0) == '-' ? 1 : 0;
    Py_ssize_t first = i;
    while (digit(i))
        ++i;
    // A lone minus sign or a text that starts with letters has no digits here and gives 0. Leading
    // blanks are not skipped, so " 5" gives 0 too.
    if (i == first)
        return nb::int_(0);
    // For "1,234.50 yuan" the scan with `big` stops after "1,234.50" and the result is 1234.5.
    // Without `big` it stops at the comma and gives 1.0.
    if (big)
        while (i < n && (at(i) == ',' || at(i) == '+' || digit(i)))
            ++i;
    if (at(i) == '.' && i < n)
        ++i;
    while (digit(i))
        ++i;
    nb::object group = nb::steal(PyUnicode_Substring(text.ptr(), 0, i));
    if (!group.is_valid())
        throw nb::python_error();
    return to_float(big ? without_commas(group) : group);
}

nb::list parse_tds(nb::handle trs) {
    nb::list out;
    for (nb::handle td : trs.attr("findAll")("td"))
        out.append(td.attr("text"));
    return out;
}

// Membership uses base's own `in` test, so a list is searched from the start for each item.
// Duplicates in iters are kept if base lacks them.
nb::list find_diff(nb::handle base, nb::handle iters) {
    nb::list out;
    for (nb::handle item : iters) {
        int found = PySequence_Contains(base.ptr(), item.ptr());
        if (found < 0)
            throw nb::python_error();
        if (!found)
            out.append(item);
    }
    return out;
}

// Sums in list order starting from the int 0, as Python's + would: exact
// while the items are ints, then in doubles. nullopt for anything else
// (other types, ints beyond 64 bits), which then goes through Python.
struct Sum {
    // Selects which total is current. Once it is set, `whole` keeps an old partial sum and must
    // not be read.
    bool is_float = false;
    int64_t whole = 0;
    double real = 0.0;
    nb::object value() const { return is_float ? nb::object(nb::float_(real)) : nb::object(nb::int_(whole)); }
    double as_double() const { return is_float ? real : double(whole); }
};

// Exact types only, because a subclass may define its own iteration, which direct access to the
// items would bypass.
bool is_plain_sequence(nb::handle datas) {
    return PyList_CheckExact(datas.ptr()) || PyTuple_CheckExact(datas.ptr());
}

// The caller must have checked is_plain_sequence, since the item macros do no checking of their
// own. For [1, 2, 0.5] the int total reaches 3 and the sum then continues as 3.5.
std::optional<Sum> native_sum(nb::handle datas) {
    Sum s;
    PyObject *seq = datas.ptr();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject **items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = items[i];
        if (PyFloat_CheckExact(x)) {
            // as_double must run before the flag is set: at the first float it still has to pick
            // up the int total.
            s.real = s.as_double() + PyFloat_AS_DOUBLE(x);
            s.is_float = true;
        } else if (PyLong_CheckExact(x)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow)
                return std::nullopt;
            if (s.is_float)
                s.real += double(v);
            else if (__builtin_add_overflow(s.whole, v, &s.whole))
                return std::nullopt;
        } else {
            // A bool lands here too, since the exact int check excludes it.
            return std::nullopt;
        }
    }
    return s;
}

// False (None, empty) or of length 0: the statistics give the int 0.
bool empty(nb::handle datas) {
    // Tested before the length because None has none. An object whose truth test raises passes its
    // error on to the caller.
    int truth = PyObject_IsTrue(datas.ptr());
    if (truth < 0)
        throw nb::python_error();
    return !truth || nb::len(datas) == 0;
}

// The data must have a length, so a generator raises TypeError. When the native sum declines, the
// items are added again from the start with Python's +.
nb::object average(nb::handle datas) {
    if (empty(datas))
        return nb::int_(0);
    size_t n = nb::len(datas);
    if (is_plain_sequence(datas))
        if (auto s = native_sum(datas))
            return nb::float_(s->as_double() / double(n));
    nb::object sum = nb::int_(0);
    for (nb::handle x : datas)
        sum = sum + x;
    return sum / nb::float_(double(n));
}

// Divides by n and not n - 1. For [1, 3] the mean is 2, the squares add up to 2 and the result is
// 1.0.
nb::object variance(nb::handle datas) {
    if (empty(datas))
        return nb::int_(0);
    size_t n = nb::len(datas);
    nb::object mean = average(datas);
    // native_sum is called here for its type check and its total is ignored. A result proves that
    // each item is an exact float or an int within 64 bits, which the unchecked conversion in the
    // loop relies on.
    if (is_plain_sequence(datas) && PyFloat_CheckExact(mean.ptr()) && native_sum(datas)) {
        double m = PyFloat_AS_DOUBLE(mean.ptr()), sum = 0.0;
        PyObject *seq = datas.ptr();
        Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
        PyObject **items = PySequence_Fast_ITEMS(seq);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *x = items[i];
            double d = (PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : double(PyLong_AsLongLong(x))) - m;
            sum += d * d;
        }
        return nb::float_(sum / double(n));
    }
    nb::object sum = nb::int_(0);
    for (nb::handle x : datas)
        sum = sum + (x - mean) * (x - mean);
    return sum / nb::float_(double(n));
}

nb::object standard_deviation(nb::handle datas) {
    if (empty(datas))
        return nb::int_(0);
    nb::object v = variance(datas);
    // A variance that is not an exact float goes to math.sqrt, which converts it or raises.
    if (PyFloat_CheckExact(v.ptr()))
        return nb::float_(std::sqrt(PyFloat_AS_DOUBLE(v.ptr())));
    return import("math").attr("sqrt")(v);
}

// The name written as varname's argument in the caller's source line.
nb::object varname(nb::handle) {
    PyFrameObject *frame = PyEval_GetFrame();  // the caller: this call adds no frame
    if (!frame)
        throw nb::type_error("varname needs a calling Python frame");
    // Element 3 is the list of source lines around the call. It is None when the source cannot be
    // found, and the loop below then raises TypeError.
    nb::object context = import("inspect").attr("getframeinfo")(nb::handle((PyObject *) frame))[3];
    nb::object search = self.attr("re").attr("search");
    // Group 2 is the last name after any dotted prefix, so varname(self.price) gives "price".
    const char *pattern =
        "\\bvarname\\s*\\(\\s*([A-Za-z_][A-Za-z0-9_]*\\.)*([A-Za-z_][A-Za-z0-9_]*)\\s*\\)";
    // Keeps two cases apart: no source line was searched at all, or a line was searched and did
    // not match. The first raises and the second returns None.
    std::optional<nb::object> match;
    for (nb::handle line : context)
        match = search(pattern, line);
    if (!match) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'm' where it is not associated with a value");
        throw nb::python_error();
    }
    if (match->is_none())
        return nb::none();
    return match->attr("group")(2);
}

}  // namespace

void add_numbers(nb::module_ &m) {
    auto any = qt::kit::any_arg;
    m.def("get_number", [](nb::handle s) { return leading_number(s, false); }, any(),
          "The number at the start of a text; 0 for \"--\" or no number.");
    m.def("get_bignumber", [](nb::handle s) { return leading_number(s, true); }, any(),
          "The number at the start of a text, thousands separators allowed.");
    m.def("parse_tds", &parse_tds, any(), "Texts of the td elements under an HTML element.");
    m.def("find_diff", &find_diff, nb::arg("base").none(), nb::arg("iters").none(),
          "Items of iters not contained in base, in order.");
    m.def("get_avarage", &average, any(), "Mean of a list; 0 when empty.");
    m.def("get_variance", &variance, any(), "Population variance of a list; 0 when empty.");
    m.def("get_standard_deviation", &standard_deviation, any(),
          "Population standard deviation of a list; 0 when empty.");
    m.def("varname", &varname, any(), "The variable name written as the argument.");
}

}  // namespace corekit

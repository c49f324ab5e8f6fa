// Whether two manga titles name the same work: runs by character class,
// trailing numerals in Arabic digits, runs compared as sets.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/title_text.hpp"

#include <vector>

namespace nb = nanobind;
namespace titles = qt::titles;
using qt::bind::code_points;

namespace {

// `what` is the parameter name, passed on to code_points. The character classes come from
// category_of as a callback, so both titles of a comparison are classed by the same rule.
titles::Split split_of(nb::handle text, const char *what) {
    return titles::split(code_points(text, what), &qt::bind::category_of);
}

// A list (or tuple) of str.
std::vector<std::u32string> text_list(nb::handle seq, const char *what) {
    // The check is needed because a str is iterable too: "abc" would otherwise pass as three
    // one-letter texts. None, which the bindings let through, is also refused here.
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be a list of str, not %s", what, Py_TYPE(seq.ptr())->tp_name);
        throw nb::python_error();
    }
    std::vector<std::u32string> out;
    for (nb::handle item : seq)
        out.push_back(code_points(item, what));
    return out;
}

}  // namespace

QT_MODULE(title_compare, m) {
    m.doc() = "Title similarity of the manga tool.";

    // One list per column of the numeral table. Each group adds its k-th form to list k, so a
    // group may hold at most four forms. zip then turns the columns back into rows of four.
    nb::list seqs[4];
    for (const titles::NumeralGroup &g : titles::kNumerals)
        for (size_t k = 0; k < g.size(); ++k)
            seqs[k].append(qt::bind::to_str(std::u32string(g[k])));
    m.attr("text_nums") = nb::list(qt::kit::import("builtins").attr("zip")(seqs[0], seqs[1], seqs[2], seqs[3]));

    m.def(
        "IsNumber",
        [](nb::handle s) {
            // The type test short-circuits, so a value that is not a str gives False here without
            // reaching code_points.
            return PyUnicode_Check(s.ptr()) && titles::is_number(code_points(s, "text"));
        },
        qt::kit::any_arg(), "True when the text is one of the forms of text_nums.");
    m.def(
        "TranslateNumbers",
        [](nb::handle s) { return qt::bind::to_str(titles::translate_numbers(code_points(s, "text"))); },
        qt::kit::any_arg(), "The text with a trailing numeral written in Arabic digits.");
    m.def(
        "split_by_catagory",
        [](nb::handle strg) { return qt::bind::split_dict(split_of(strg, "strg")); }, nb::arg("strg").none(),
        "The runs of a title: {\"E\": lowercase Latin, \"C\": other letters, \"N\": numbers}.");
    m.def(
        "list_is_same",
        [](nb::handle list1, nb::handle list2) {
            return titles::same_set(text_list(list1, "list1"), text_list(list2, "list2"));
        },
        nb::arg("list1").none(), nb::arg("list2").none(), "True when both lists hold the same set of texts.");
    m.def(
        "is_manga_name_similar",
        [](nb::handle str1, nb::handle str2) {
            // Split in its own statement so that str1 is checked before str2; C++ leaves the order
            // of two calls within one argument list open.
            titles::Split a = split_of(str1, "str1");
            return titles::similar(a, split_of(str2, "str2"));
        },
        nb::arg("str1").none(), nb::arg("str2").none(), "True when two titles name the same work.");
}

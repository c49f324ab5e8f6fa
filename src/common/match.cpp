// The catalogue entry of a title: the first entry of the same or a similar name.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/title_text.hpp"

namespace nb = nanobind;
namespace titles = qt::titles;
using qt::kit::import;

namespace {

// Non-owning handle, set while the module initialises; get_matched_manga reads db through it on
// each call, so a replaced db attribute takes effect at once.
nb::handle g_module;

nb::object get_matched_manga(nb::handle mng_name, nb::handle /*test*/) {
    nb::object mdb = g_module.attr("db").attr("MDB")();
    titles::Split wanted;
    bool split_done = false;
    for (nb::handle entry : mdb.attr("YieldAll")()) {
        nb::object name = entry["name"];
        // Equality and similarity are tested in one pass, so a similar entry that comes early wins
        // over an equal one further on.
        if (mng_name.equal(name))
            return nb::borrow(entry);
        // The wanted name is split once, at the first entry that is not equal to it, and the
        // result is reused for the rest.
        if (!split_done) {
            wanted = titles::split(qt::bind::code_points(mng_name, "mng_name"), &qt::bind::category_of);
            split_done = true;
        }
        titles::Split other = titles::split(qt::bind::code_points(name, "entry name"), &qt::bind::category_of);
        if (titles::similar(wanted, other))
            return nb::borrow(entry);
    }
    // No match gives a new empty dict rather than None.
    return nb::dict();
}

}  // namespace

QT_MODULE(match, m) {
    m.doc() = "Finds the catalogue entry of a manga title.";
    g_module = m;
    m.attr("title_compare") = import("common.title_compare");
    m.attr("db") = import("common.db");
    qt::kit::star_import(m, import("common.manga"));
    m.attr("text") = import("common.text");

    m.def("get_matched_manga", &get_matched_manga, nb::arg("mng_name").none(), nb::arg("test").none() = false,
          "The first catalogue entry whose name equals mng_name or is similar to it; {} when none.");
    m.def("setup_db", [](nb::handle) {}, nb::arg("test").none(), "Does nothing.");
}

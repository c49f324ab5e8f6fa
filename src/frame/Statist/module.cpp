// Backtest statistics: per-unit totals, daily values and reports, and the
// month and year net-value summary.
#include "statist.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace statist {

// Borrowed, with no reference of its own. QT_MODULE sets it before the two add_ calls, so the
// functions they register can reach the module's attributes through it.
nb::handle self;

void write_log(nb::handle channel, nb::handle text) {
    self.attr("log").attr("WriteLog")(channel, text);
}

nb::object percent_format(const char *fmt, nb::handle args) {
    PyObject *r = PyUnicode_Format(nb::str(fmt).ptr(), args.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object channel_name(nb::handle market, nb::handle name) {
    return percent_format("%s_%s", nb::make_tuple(market.attr("value"), name));
}

int64_t whole(nb::handle value) {
    // __index__ rejects floats with a TypeError, so a date such as 20240315.0 is not silently cut
    // to an integer.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid())
        throw nb::python_error();
    long long v = PyLong_AsLongLong(index.ptr());
    // -1 is also a legitimate value, so only a pending Python error marks failure; an integer
    // beyond 64 bits ends here as an OverflowError.
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

}  // namespace statist

QT_MODULE(Statist, m) {
    using qt::kit::import;
    m.doc() = "Per-unit backtest statistics, daily reports and the month/year summary.";
    statist::self = m;
    m.attr("common") = import("common");
    m.attr("math") = import("math");
    m.attr("types") = import("types");
    m.attr("lru_cache") = import("functools").attr("lru_cache");
    m.attr("log") = import("common.log");
    m.attr("define") = import("common.define");
    m.attr("corekit") = import("common.corekit");
    m.attr("MARKET") = m.attr("define").attr("MARKET");
    m.attr("LOG_TRANSECTION") = m.attr("define").attr("LOG_TRANSECTION");
    m.attr("share_queries") = import("frame.share_queries");
    // The imports and constants above come first because add_statistics reads lru_cache from the
    // module while it registers the class.
    statist::add_section(m);
    statist::add_statistics(m);
}

// The research data center over the stock database: the base class
// class_market_vault, its MySQL back-end Mysql and the factory use.
#include "vault.hpp"

#include "qtbind/module.hpp"

namespace market_vault {

// Builds the Python module and supplies the helpers that the other sources share. The module
// initialiser stores the module in self_module, imports the Python modules it relies on as
// attributes, then assembles the base class and Mysql on top of it. Later calls find those imports
// again through self_module, a handle that owns no reference.
nb::handle self_module;

// Looked up on each call, so a function replaced in share_queries takes effect at the next use.
nb::object queries(const char *name) { return self_module.attr("share_queries").attr(name); }

// Takes over the reference, so pass only calls that return a new one; null becomes the pending
// Python error.
nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// `args` should be a tuple with one item per placeholder, as for Python's % operator.
void notice(const char *fmt, nb::handle args) {
    qt::kit::print(checked(PyUnicode_Format(nb::str(fmt).ptr(), args.ptr())));
}

nb::object py_float(double v) { return checked(PyFloat_FromDouble(v)); }

namespace {

nb::object use(nb::handle pattern) {
    // Only an exact str equal to "mysql" matches; anything else prints the error line and gives
    // None.
    if (PyUnicode_CheckExact(pattern.ptr()) && pattern.equal(nb::str("mysql"))) {
        qt::kit::print("use mysql");
        nb::object database = self_module.attr("corekit").attr("create_database")();
        return self_module.attr("Mysql")(database);
    }
    qt::kit::print("init MARKETVAULT error");
    return nb::none();
}

}  // namespace

}  // namespace market_vault

QT_MODULE(market_vault, m) {
    using qt::kit::import;
    m.doc() = "Research data center over the stock database.";
    // Set before the rest because queries and use read it.
    market_vault::self_module = m;
    m.attr("define") = import("common.define");
    m.attr("log") = import("common.log");
    m.attr("corekit") = import("common.corekit");
    m.attr("share_queries") = import("frame.share_queries");
    m.attr("Decimal") = import("decimal").attr("Decimal");
    m.attr("pd") = import("pandas");

    qt::kit::ClassDef base(m, "class_market_vault");
    market_vault::add_calendar(base);
    market_vault::add_prices(base);
    market_vault::add_dividends(base);
    market_vault::add_factors(base);
    market_vault::add_indicators(base);
    market_vault::add_index_members(base);
    // The base must be finished before Mysql can name it as its parent.
    nanobind::object base_class = base.finish();

    qt::kit::ClassDef mysql(m, "Mysql", nanobind::make_tuple(base_class));
    market_vault::add_mysql(mysql);
    // The raw price queries are added to the finished class object, which finish returns.
    market_vault::add_mysql_queries(mysql.finish());

    // Read once at import, so changing USE_MARKETVAULT afterwards does not alter the default.
    nanobind::object fallback = m.attr("define").attr("USE_MARKETVAULT");
    m.def("use", &market_vault::use, market_vault::arg("pattern") = fallback,
          "A new Mysql over a new stock-database connection for the pattern \"mysql\", else None.");
}

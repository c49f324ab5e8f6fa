// Market containers: one series collection per configured data type.
#include "venue.hpp"

#include "qtbind/module.hpp"

namespace venue {

using qt::kit::import;

// Null until QT_MODULE stores the module here. query_rows and data_type read attributes through
// it, so neither may run before that.
nb::handle module;

void print_loaded(nb::handle message) {
    qt::kit::print(nb::make_tuple("LOADED", "=====", message));
}

nb::list query_rows(const char *sql, nb::handle params) {
    nb::object db = module.attr("corekit").attr("create_database")();
    // The star spreads `params` into separate positional arguments after the statement, so an
    // empty tuple passes the statement alone.
    db.attr("Query")(sql, *params);
    nb::object rows = db.attr("FetchAll")();
    // A connection that yields no row set must not pass for an empty table.
    if (rows.is_none())
        throw std::runtime_error(std::string("no rows returned for: ") + sql);
    return nb::list(rows);
}

nb::object helpers() { return import("dezadAridu.helpers"); }

}  // namespace venue

namespace nb = nanobind;
using qt::kit::import;

QT_MODULE(VenueHolder, m) {
    m.doc() = "Market containers of the stock, option and futures markets.";
    // The builders below read DATA_TYPE and MARKET through this handle, so the handle and those
    // attributes have to be set before add_option runs.
    venue::module = m;
    nb::object define = import("common.define");
    m.attr("MARKET") = define.attr("MARKET");
    m.attr("DATA_TYPE") = define.attr("DATA_TYPE");
    m.attr("log") = import("common.log");
    m.attr("corekit") = import("common.corekit");
    m.attr("FieldLayouts") = import("frame.FieldLayouts");
    m.attr("SeriesShelf") = import("frame.SeriesShelf");
    m.attr("TapeLoader") = import("frame.RspTickDecoder.TapeLoader");
    m.attr("OptionTickPump") = import("frame.RspTickDecoder.OptionTickPump").attr("OptionTickPump");
    m.attr("stBarData") = import("frame.Object").attr("stBarData");

    venue::add_base(m);
    // add_base must have put this class on the module by now, because the equity and option
    // builders derive from it.
    nb::object base = m.attr("VenueHolder");
    venue::add_equity(m, base);
    venue::add_option(m, base);
}

// Date, path, number and configuration helpers shared by the whole system.
#include "corekit.hpp"

#include "qtbind/general_helpers.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace corekit {
// A borrowed handle that holds no reference of its own, so it is usable just as long as the module
// object lives.
nb::handle self;
}

QT_MODULE(corekit, m) {
    m.doc() = "Date, path, number and configuration helpers.";
    corekit::self = m;
    for (const char *name : {"re", "datetime", "math", "os", "sys", "traceback"})
        m.attr(name) = import(name);
    m.attr("parse") = import("dateutil.parser").attr("parse");
    m.attr("settings_loader") = import("common.settings_loader");
    m.attr("db") = import("common.sql_link");
    nb::object define = import("common.define");
    m.attr("define") = define;
    m.attr("dtime") = import("datetime").attr("datetime");
    m.attr("MARKET") = define.attr("MARKET");
    // Set before the add_ calls below because add_dates reads `quarter` from it while registering
    // its functions. The enum comes from common.define, so that module must be imported first.
    m.attr("TRADE_DATE_TYPE") =
        define.attr("enum")(nb::arg("month") = 0, nb::arg("quarter") = 1, nb::arg("halfyear") = 2);

    qt::bind::add_general_helpers(m);
    corekit::add_config(m);
    corekit::add_dates(m);
    corekit::add_numbers(m);
    corekit::add_frames(m);
    corekit::add_database(m);
}

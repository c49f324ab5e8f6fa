// Queries over the stock database and small helper classes.
#include "share_queries.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

QT_MODULE(share_queries, m) {
    m.doc() = "Queries over the stock database, time windows and stock positions.";
    m.attr("define") = import("common.define");
    m.attr("log") = import("common.log");
    m.attr("corekit") = import("common.corekit");

    share_queries::add_time_ranges(m);
}

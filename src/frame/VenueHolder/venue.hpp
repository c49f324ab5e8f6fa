// Shared pieces of the market containers.
#pragma once

#include "qtbind/kit.hpp"

namespace venue {

namespace nb = nanobind;

// The VenueHolder module: imported modules and constants are read from its
// attributes per call (`corekit`, `log`, `FieldLayouts`, `MARKET`, ...).
extern nb::handle module;

using qt::kit::contains;
using qt::kit::truthy;

// The DATA_TYPE member of that name.
inline nb::object data_type(const char *name) { return module.attr("DATA_TYPE").attr(name); }

// Prints ('LOADED', '=====', message).
void print_loaded(nb::handle message);

// Rows of one statement on a new stock-database connection; the values of
// `params` are bound to its %s markers.
nb::list query_rows(const char *sql, nb::handle params);

// The base tick hook: the data set of `type` takes the records of one event.
void store_records(nb::handle self, nb::handle type, nb::handle datas, nb::handle on_tick);

// dezadAridu.helpers, imported when first needed.
nb::object helpers();

void add_base(nb::module_ &m);
// One entry of a class table (`types` nullptr and `max_cache` -1 when absent).
nb::dict conf_entry(const char *keys, const char *data_class, const char *types, int max_cache);
void add_equity(nb::module_ &m, nb::handle base);
void add_option(nb::module_ &m, nb::handle base);

}  // namespace venue

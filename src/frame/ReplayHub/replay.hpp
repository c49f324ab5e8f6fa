// Module-wide pieces of frame.ReplayHub.
#pragma once

#include "qtbind/kit.hpp"

namespace qt::replay {

namespace nb = nanobind;

// The module: imported modules, constants and the process classes are read
// from its attributes per call (`corekit`, `FieldLayouts`, `DbProcess`, ...).
extern nb::handle module;

// The interned str of `text` (dict keys and attribute names looked up often).
nb::object interned(const char *text);

// A replay source directory must be there, else a mistyped path would replay
// nothing, silently: FileNotFoundError / NotADirectoryError naming the market,
// the data_load key and the path.
void check_source_dir(nb::handle market, nb::handle path, const char *key);

void add_protocol(nb::module_ &m);
void add_hub(nb::module_ &m);
void add_db(nb::module_ &m);
void add_readers(nb::module_ &m);
void add_files(nb::module_ &m);
void add_minute_stores(nb::module_ &m);
void add_entry(nb::module_ &m);

}  // namespace qt::replay

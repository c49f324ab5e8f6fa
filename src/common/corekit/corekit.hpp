// corekit is assembled from several sources, one per concern.
#pragma once

#include <nanobind/nanobind.h>

namespace corekit {

// This module object (set first thing at import).
extern nanobind::handle self;

void add_config(nanobind::module_ &m);  // base directory and configuration files
void add_dates(nanobind::module_ &m);   // date and time helpers
void add_numbers(nanobind::module_ &m); // number and statistics helpers
void add_frames(nanobind::module_ &m);  // data-frame helpers
void add_database(nanobind::module_ &m);  // stock-database connection

}  // namespace corekit

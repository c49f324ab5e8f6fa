// frame.Statist is assembled from two sources: the month/year tracker and the
// per-unit statistics.
#pragma once

#include <nanobind/nanobind.h>

#include "qtbind/number_args.hpp"

#include <cstdint>

namespace statist {

namespace nb = nanobind;
using qt::bind::float_value;

// This module: the imported modules and constants are its attributes, read
// per call so that a caller that rebinds one is seen.
extern nb::handle self;

void add_section(nb::module_ &m);     // SectionNetValue
void add_statistics(nb::module_ &m);  // Statistics and the native API

// log.WriteLog(channel, text)
void write_log(nb::handle channel, nb::handle text);
// "%s_%s" % (market.value, name)
nb::object channel_name(nb::handle market, nb::handle name);
// `fmt % args` with Python's %-formatting.
nb::object percent_format(const char *fmt, nb::handle args);
// A Python integer (through __index__) as int64.
int64_t whole(nb::handle value);

}  // namespace statist

// atoi, format_traceback, gen_path, format_datetime and range_step: offered by
// both `func` and `corekit`, defined once here.
#pragma once

#include <nanobind/nanobind.h>

namespace qt::bind {

void add_general_helpers(nanobind::module_ &m);

}  // namespace qt::bind

// share_queries is assembled from several sources, one per group of queries.
#pragma once

#include <nanobind/nanobind.h>

namespace share_queries {

void add_time_ranges(nanobind::module_ &m);  // time windows and stock positions

}  // namespace share_queries

// Today's local date as the integer YYYYMMDD.
#pragma once

#include <cstdint>

namespace qt {

std::int64_t local_today();

}  // namespace qt

// Today's local date as the integer YYYYMMDD, and the local time of day as HHMMSS.
#pragma once

#include <cstdint>

namespace qt {

std::int64_t local_today();
std::int64_t local_hhmmss();

}  // namespace qt

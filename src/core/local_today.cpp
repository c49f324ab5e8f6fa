/*
 * Packs the local date into a yyyymmdd integer and the time into hhmmss, so 09:07:03 becomes
 * 90703, without its leading zero.
 */
#include "qtcore/local_today.hpp"

#include <ctime>

namespace qt {

namespace {

std::tm local_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

}  // namespace

std::int64_t local_today() {
    std::tm tm = local_now();
    return (tm.tm_year + 1900) * 10000LL + (tm.tm_mon + 1) * 100LL + tm.tm_mday;
}

std::int64_t local_hhmmss() {
    std::tm tm = local_now();
    return tm.tm_hour * 10000LL + tm.tm_min * 100LL + tm.tm_sec;
}

}  // namespace qt

#include "qtcore/local_today.hpp"

#include <ctime>

namespace qt {

std::int64_t local_today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return (tm.tm_year + 1900) * 10000LL + (tm.tm_mon + 1) * 100LL + tm.tm_mday;
}

}  // namespace qt

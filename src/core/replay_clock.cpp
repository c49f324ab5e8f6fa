/*
 * Adds seconds to a clock time held as HHMMSS digits with three more below, wrapping at midnight;
 * 93000500 plus 45 gives 93045000, as the low three digits are cleared.
 */
#include "qtcore/replay_clock.hpp"

#include "qtcore/dates.hpp"

namespace qt::clock {

int64_t add_sec(int64_t t, int64_t seconds) {
    // Both bounds are exclusive, and seconds plays no part here.
    if (t > kLunchFrom && t < kLunchTo)
        return kAfternoon;
    using qt::dates::floor_div, qt::dates::floor_mod;
    int64_t v = floor_div(t, 1000);
    int64_t secs = floor_div(v, 10000) * 3600 + floor_mod(floor_div(v, 100), 100) * 60 +
                   floor_mod(v, 100) + seconds;
    secs = floor_mod(secs, 86400);
    return (secs / 3600 * 10000 + secs / 60 % 60 * 100 + secs % 60) * 1000;
}

}  // namespace qt::clock

// The replay clock's times of day (HHMMSSmmm) and its step.
#pragma once

#include <cstdint>

namespace qt::clock {

constexpr int64_t kDayOpen = 91500000;     // first step of a day
constexpr int64_t kDayClose = 150200000;   // steps run while below this
constexpr int64_t kDayPoll = 160000000;    // the day-level processes' pair
constexpr int64_t kLunchFrom = 113000000;  // a step after this ...
constexpr int64_t kLunchTo = 120000000;    // ... and before this jumps to kAfternoon
constexpr int64_t kAfternoon = 130000000;

// The next clock time: `seconds` added to `hhmmssmmm` (milliseconds dropped,
// wrapping at midnight), or 13:00:00.000 from inside the lunch window.
int64_t add_sec(int64_t hhmmssmmm, int64_t seconds);

// True when the time is a whole minute (second 0, any milliseconds).
constexpr bool whole_minute(int64_t hhmmssmmm) { return hhmmssmmm / 1000 % 100 == 0; }

}  // namespace qt::clock

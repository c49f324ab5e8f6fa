// Lines of volatility index files: "<stamp>,<value>" with a time stamp in
// milliseconds since the epoch, or "<year>/<month>/<day>,<value>". A line is
// skipped, gives a (date key, value) record, or names the field that does not
// parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qt::vix {

enum class Layout { millis, ymd };

struct Line {
    enum Kind {
        skip,
        record,
        bad_int,      // `field` is no integer
        bad_float,    // `field` is no number
        out_of_range  // the stamp or the date parts cannot be represented
    } kind = skip;
    std::int64_t key = 0;  // yyyymmdd
    double value = 0.0;
    std::string field;
};

// `text` is the line's UTF-8 text with its line end. Millisecond stamps become
// dates in the local time zone.
Line parse_line(std::string_view text, Layout layout);

}  // namespace qt::vix

// Simulated futures market: the built-in trading calendar, the last trading
// day of a contract, product letters and the two text bar-line formats.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qt::futures {

// The trading days YYYYMMDD, ascending: weekdays 20100104..20211118 less the
// exchange holidays. Built once, shared.
const std::vector<std::int32_t> &trading_days();

// The 25th of the month before delivery, or the next trading day after it;
// 0 when the calendar holds none. Nothing when `code` has no digit 0-9.
std::optional<std::int32_t> last_trade_day(std::string_view code);

// `code` without its digits 0-9.
std::string product_letters(std::string_view code);

struct Bar {
    std::int64_t time = 0;  // YYMMDD (day bars) or YYMMDDHHMM (minute bars)
    double open = 0, high = 0, low = 0, close = 0;
    std::int64_t volume = 0;
};

// A bar line whose fields do not convert.
struct BadBarLine : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Day-bar line: seven comma-separated fields, the second all digits; nothing
// for any other line. Throws BadBarLine when a bar's field does not convert.
std::optional<Bar> parse_day_bar(std::string_view line);

// Minute-bar line: six TAB-separated fields, the second starting with a digit,
// the first "Y/M/D-H:M"; nothing for any other line. Throws BadBarLine.
std::optional<Bar> parse_minute_bar(std::string_view line);

}  // namespace qt::futures

// Recorded fill files: TAB-separated trade lines, one executed trade a line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qt::tape {

// One trade line, converted.
struct TradeLine {
    std::int64_t date = 0;  // YYYYMMDD
    std::int64_t time = 0;  // HHMMSSmmm
    std::string trade_code;
    std::string tran_no;
    bool buy = false;
    double price = 0;
    std::int64_t number = 0;
    double turnover = 0;
    double commission = 0;
};

// A field that does not hold the number(s) it must.
struct BadField : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The lines of a file, each keeping its line feed.
std::vector<std::string_view> split_lines(std::string_view data);

// True when the bytes are strict UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view bytes);

// The trade of a decoded (UTF-8) line; nothing for a line without exactly 11
// TAB-separated fields. Throws BadField for a trade line that does not convert.
std::optional<TradeLine> parse_trade_line(std::string_view line);

}  // namespace qt::tape

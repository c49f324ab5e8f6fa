// Recorded fill files: TAB-separated trade lines, one executed trade a line.
#pragma once

#include <array>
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

// The 11 TAB-separated fields of a trade line; nothing for any other count.
using TradeFields = std::array<std::string_view, 11>;
std::optional<TradeFields> trade_fields(std::string_view line);

// Field positions of a trade line.
enum Field : size_t { kDate = 0, kTradeCode = 1, kTranNo = 2, kTime = 3, kDir = 4, kPrice = 5,
                      kNumber = 6, kTurnover = 7, kCommission = 9 };

// True for the direction text of a buy (买).
bool is_buy(std::string_view field);

// The trade of a decoded (UTF-8) line; nothing for a line without exactly 11
// TAB-separated fields. Throws BadField for a trade line that does not convert
// here: numbers beyond 64 bits (double range for prices) or spelled other than
// in plain ASCII decimal.
std::optional<TradeLine> parse_trade_line(std::string_view line);

}  // namespace qt::tape

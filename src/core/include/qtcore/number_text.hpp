// Numbers written as text fields: surrounding white space ignored, an optional
// sign, the whole field consumed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::text {

std::string_view trim(std::string_view s);

// The fields of `s` between each `sep`, as str.split(sep) gives them.
std::vector<std::string_view> split(std::string_view s, char sep);

// A decimal integer; nothing when the field holds anything else or overflows.
std::optional<std::int64_t> read_int(std::string_view field);

// A decimal real number in double precision; nothing when the field is no number.
std::optional<double> read_real(std::string_view field);

// The shortest decimal that reads back as x, as digits x 10^exponent (at most
// 17 digits, the sign in `digits`); nothing for infinities and NaN.
struct Decimal {
    std::int64_t digits;
    int exponent;
};
std::optional<Decimal> shortest_decimal(double x);

// A price as it reads back: the shortest fixed-point text that reads back as
// the same double, with at least `min_decimals` decimals ("10.00", "0.1235",
// "9.166666666666666" at 2). Infinities and NaN as "inf", "-inf", "nan".
std::string price_text(double x, int min_decimals);

}  // namespace qt::text

/*
 * Converts text fields to numbers and doubles to decimal text, independent of the locale. Reading
 * goes through one template that trims the field and accepts it only if the whole rest is a
 * number. Writing starts from the shortest digits that read back as the same double. The views
 * returned by trim and split point into the caller's text, which must outlive them.
 */
#include "qtcore/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qt::text {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trimmed, with one leading '+' dropped (from_chars knows only '-').
std::string_view number_text(std::string_view field) {
    std::string_view s = trim(field);
    // A lone "+" and doubled signs such as "+-5" keep their plus, so from_chars rejects them.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+')
        s.remove_prefix(1);
    return s;
}

template <typename T> std::optional<T> read(std::string_view field) {
    std::string_view s = number_text(field);
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "12x" fails because parsing stops before the end, and a value out of range fails through
    // `ec`.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<std::int64_t> read_int(std::string_view field) { return read<std::int64_t>(field); }

std::optional<double> read_real(std::string_view field) { return read<double>(field); }

std::optional<Decimal> shortest_decimal(double x) {
    if (!std::isfinite(x))
        return std::nullopt;
    // Below 1e15 the cast to int64 is exact, so 100 gives {100, 0}, where the path below would
    // give {1, 2}.
    if (x == std::trunc(x) && std::fabs(x) < 1e15)  // a whole number: its own digits
        return Decimal{static_cast<std::int64_t>(x), 0};
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, std::fabs(x), std::chars_format::scientific).ptr;
    std::int64_t digits = 0;
    int places = 0;  // digits after the first
    const char *p = text;
    for (bool first = true; p < end && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') {
            // 0.125 prints as 1.25e-01, which leaves digits 125, places 2 and exponent -1, so the
            // result is {125, -3}. Shortest form has at most 17 digits, which fit in an int64.
            digits = digits * 10 + (*p - '0');
            places += first ? 0 : 1;
            first = false;
        }
    int exponent = 0;
    // from_chars does not accept a plus sign, so the one in "e+20" is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    return Decimal{std::signbit(x) ? -digits : digits, exponent - places};
}

std::string price_text(double x, int min_decimals) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    char text[400];  // the longest fixed text of a double, 5e-324, takes 326
    auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed).ptr;
    std::string out(text, end);
    // Only pads, never rounds: with two decimals asked for, 3 becomes "3.00", 1.5 becomes "1.50"
    // and 1.125 stays as it is.
    std::size_t dot = out.find('.');
    int decimals = dot == std::string::npos ? 0 : int(out.size() - dot - 1);
    if (dot == std::string::npos && min_decimals > 0)
        out += '.';
    if (decimals < min_decimals)
        out.append(std::size_t(min_decimals - decimals), '0');
    return out;
}

}  // namespace qt::text

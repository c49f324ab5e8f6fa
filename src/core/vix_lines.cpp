/*
 * Reads one comma-separated line into a date key of the form YYYYMMDD and a value. parse_line
 * takes the first field as a millisecond stamp or as a date with slashes, depending on the layout,
 * and the second as the value. Lines to be passed over come back as an untouched Line, bad fields
 * come back through fail with the offending text, and kind becomes record only after both fields
 * were read.
 */
#include "qtcore/vix_lines.hpp"
#include "qtcore/number_text.hpp"

#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

namespace qt::vix {

namespace {

using qt::text::trim;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class IntResult { ok, bad, overflow };

// Decimal with an optional sign, blanks around.
IntResult parse_int(std::string_view field, std::int64_t &out) {
    std::string_view s = trim(field);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return IntResult::bad;
    // All characters are checked before any arithmetic, so a long number with a stray letter is
    // bad, not overflow.
    for (char c : s)
        if (!is_digit(c))
            return IntResult::bad;
    std::uint64_t v = 0;
    // The negative side reaches one further, to 2^63; 0 - v below then wraps in unsigned
    // arithmetic to the bits of the smallest int64.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    for (char c : s) {
        unsigned d = static_cast<unsigned>(c - '0');
        // The same test as v * 10 + d > limit, written so that it cannot overflow.
        if (v > (limit - d) / 10)
            return IntResult::overflow;
        v = v * 10 + d;
    }
    out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return IntResult::ok;
}

// Usual decimal notation: sign, digits with an optional fraction, exponent.
bool parse_float(std::string_view field, double &out) {
    std::string_view s = trim(field);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++digits;
    }
    // "5." and ".5" pass, but a lone "." has no digit and fails.
    if (digits == 0)
        return false;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            exp_negative = s[i++] == '-';
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        if (i == start)
            return false;
    }
    if (i != s.size())
        return false;
    double v = 0.0;
    // from_chars takes no plus sign and would accept inf and nan, hence the sign and the syntax
    // are handled above.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars leaves v unchanged when out of range, so the exponent's sign picks the result:
    // 1e-999 gives 0, 1e999 infinity.
    if (r.ec == std::errc::result_out_of_range)
        v = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
    else if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return false;
    out = negative ? -v : v;
    return true;
}

std::size_t characters(std::string_view utf8) {
    std::size_t n = 0;
    // Continuation bytes (10xxxxxx) are not counted, so a three-byte character adds 1.
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

Line fail(Line::Kind kind, std::string_view field) {
    Line line;
    line.kind = kind;
    line.field = std::string(field);
    return line;
}

}  // namespace

Line parse_line(std::string_view text, Layout layout) {
    std::vector<std::string_view> fields = qt::text::split(text, ',');
    Line line;
    if (fields.size() < 2)
        return line;
    if (layout == Layout::millis) {
        std::int64_t stamp = 0;
        switch (parse_int(fields[0], stamp)) {
        case IntResult::bad:
            return fail(Line::bad_int, fields[0]);
        case IntResult::overflow:
            return fail(Line::out_of_range, fields[0]);
        case IntResult::ok:
            break;
        }
        if (stamp < 10)
            return line;
        // The day follows the local time zone, so the same stamp can give another key on a machine
        // set differently.
        std::time_t secs = static_cast<std::time_t>(stamp / 1000);
        std::tm tm{};
        if (!localtime_r(&secs, &tm))
            return fail(Line::out_of_range, fields[0]);
        line.key = (static_cast<std::int64_t>(tm.tm_year) + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    } else {
        // 2024/1/2 just passes with its 8 characters.
        if (characters(fields[0]) < 8 || fields[1].empty())
            return line;
        std::vector<std::string_view> parts = qt::text::split(fields[0], '/');
        if (parts.size() != 3)
            return line;
        std::int64_t p[3];
        for (int i = 0; i < 3; ++i) {
            IntResult r = parse_int(parts[i], p[i]);
            if (r == IntResult::bad)
                return fail(Line::bad_int, parts[i]);
            if (r == IntResult::overflow)
                return fail(Line::out_of_range, parts[i]);
        }
        std::int64_t a, b, key;
        // 2024/01/02 gives 20240102. Each step is checked because the parts may be any 64-bit
        // numbers.
        if (__builtin_mul_overflow(p[0], 10000, &a) || __builtin_mul_overflow(p[1], 100, &b) ||
            __builtin_add_overflow(a, b, &key) || __builtin_add_overflow(key, p[2], &key))
            return fail(Line::out_of_range, fields[0]);
        line.key = key;
    }
    if (!parse_float(fields[1], line.value))
        return fail(Line::bad_float, fields[1]);
    line.kind = Line::record;
    return line;
}

}  // namespace qt::vix

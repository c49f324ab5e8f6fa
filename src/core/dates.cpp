/*
 * Does calendar arithmetic on dates and times packed into decimal integers, such as 20240131 or
 * 202401312359. The shift functions unpack and check the value, convert the date to a day ordinal,
 * add the offset there and unpack the result through from_ordinal. Malformed input and results
 * outside the supported ordinals come back as nullopt. shift_time_of_day has no date to carry into
 * and wraps at midnight instead.
 */
#include "qtcore/dates.hpp"

#include <cmath>

namespace qt::dates {

namespace {

const int64_t kMaxOrdinal = ordinal(kMaxYear, 12, 31);

// The value of a run of ASCII digits.
std::optional<int64_t> read_digits(std::string_view s) {
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

Ymd from_ordinal(int64_t n) {
    // 400-year cycles of 146097 days, then 100-, 4- and 1-year steps.
    int64_t d = n - 1;
    int64_t n400 = d / 146097;
    d %= 146097;
    int64_t n100 = d / 36524;
    d %= 36524;
    int64_t n4 = d / 1461;
    d %= 1461;
    int64_t n1 = d / 365;
    d %= 365;
    int64_t year = n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1;
    // The last day of a 4-year or 400-year cycle gives a quotient of 4 and lands one year too far.
    // Ordinal 146097 computes year 401 here and must be returned as 31 December 400.
    if (n1 == 4 || n100 == 4)
        return {year - 1, 12, 31};
    bool leap = is_leap(year);
    // For 31 January d is 30, the estimate is 2 and the 31 days before February exceed d, so the
    // month steps back to 1. For 1 February d is 31 and the estimate stands.
    int64_t month = (d + 50) >> 5;  // estimate, at most one too large
    int64_t before = kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
    if (before > d) {
        --month;
        before = kDaysBeforeMonth[month] + (month > 2 && leap ? 1 : 0);
    }
    return {year, month, d - before + 1};
}

std::optional<int> week_day(int64_t v) {
    auto n = date_ordinal(v);
    if (!n)
        return std::nullopt;
    // Monday is 1 and Sunday is 7.
    return static_cast<int>((*n + 6) % 7) + 1;  // day 1 was a Monday
}

int digit_count(int64_t v) { return static_cast<int>(std::log10(static_cast<double>(v))) + 1; }

std::optional<int64_t> shift_date(int64_t v, int64_t days) {
    if (v < 10'000'000 || v > 99'999'999)
        return std::nullopt;
    auto n = date_ordinal(v);
    // Bounding days before the addition keeps the sum from overflowing.
    if (!n || days < -kMaxOrdinal || days > kMaxOrdinal)
        return std::nullopt;
    int64_t r = *n + days;
    if (r < 1 || r > kMaxOrdinal)
        return std::nullopt;
    Ymd d = from_ordinal(r);
    return d.year * 10000 + d.month * 100 + d.day;
}

std::optional<int64_t> shift_minute(int64_t v, int64_t minutes) {
    if (v < 100'000'000'000 || v > 999'999'999'999)
        return std::nullopt;
    int64_t hhmm = v % 10000, hour = hhmm / 100, minute = hhmm % 100;
    auto n = date_ordinal(v / 10000);
    if (!n || hour > 23 || minute > 59)
        return std::nullopt;
    constexpr int64_t limit = int64_t{1'440} * 4'000'000;  // beyond any date's reach
    if (minutes < -limit || minutes > limit)
        return std::nullopt;
    int64_t total = (*n * 24 + hour) * 60 + minute + minutes;
    // Floor division carries negative totals the right way: one minute before 202401010000 is
    // 202312312359, with rest 1439.
    int64_t day = floor_div(total, 1440), rest = floor_mod(total, 1440);
    if (day < 1 || day > kMaxOrdinal)
        return std::nullopt;
    Ymd d = from_ordinal(day);
    return ((d.year * 100 + d.month) * 100 + d.day) * 10000 + rest / 60 * 100 + rest % 60;
}

int64_t DateTime::micros() const {
    return ((ordinal(year, month, day) * 24 + hour) * 60 + minute) * 60'000'000 + second * 1'000'000 +
           micro;
}

std::optional<DateTime> read_minute_form(int64_t v) {
    // A plain eight-digit date is read as midnight of that day.
    if (v >= 10'000'000 && v <= 99'999'999)
        v *= 10000;
    if (v < 100'000'000'000 || v > 999'999'999'999)
        return std::nullopt;
    DateTime t{v / 100'000'000, v / 1'000'000 % 100, v / 10'000 % 100, v / 100 % 100, v % 100, 0, 0};
    if (!valid_date(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59)
        return std::nullopt;
    return t;
}

// Reads fourteen digits of date and time followed directly by one to six fraction digits.
std::optional<DateTime> read_fraction_form(std::string_view s) {
    if (s.size() < 15 || s.size() > 20)
        return std::nullopt;
    auto field = [&](size_t at, size_t n) { return read_digits(s.substr(at, n)); };
    auto y = field(0, 4), mo = field(4, 2), d = field(6, 2), h = field(8, 2), mi = field(10, 2),
         se = field(12, 2), f = field(14, s.size() - 14);
    if (!y || !mo || !d || !h || !mi || !se || !f)
        return std::nullopt;
    if (!valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 || *se > 59)
        return std::nullopt;
    int64_t micro = *f;
    // The fraction is scaled by its written length, so a lone "5" means 500000 microseconds.
    for (size_t n = s.size() - 14; n < 6; ++n)
        micro *= 10;
    return DateTime{*y, *mo, *d, *h, *mi, *se, micro};
}

std::optional<int64_t> shift_time_of_day(int64_t v, int64_t micros) {
    if (v < 0 || v > 999'999'999)
        return std::nullopt;
    // The layout is HHMMSSmmm with leading zeros lost: 93000000 is 09:30:00.000.
    int64_t hour = v / 10'000'000, minute = v / 100'000 % 100, second = v / 1000 % 100,
            milli = v % 1000;
    if (hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    constexpr int64_t limit = kMicrosPerDay * 600'000;
    if (micros < -limit || micros > limit)
        return std::nullopt;
    int64_t t = ((hour * 60 + minute) * 60 + second) * 1'000'000 + milli * 1000 + micros;
    // The result stays within one day, so a shift past midnight wraps in either direction. Being
    // non-negative, it then loses its microseconds downwards: 93000000 shifted by -1 gives
    // 92959999.
    t = floor_mod(t, kMicrosPerDay);
    int64_t ms = t / 1000;
    int64_t s = ms / 1000;
    return (s / 3600 * 100 + s / 60 % 60) * 100'000 + s % 60 * 1000 + ms % 1000;
}

}  // namespace qt::dates

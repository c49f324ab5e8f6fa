// Calendar arithmetic on integer dates (YYYYMMDD), minute date-times
// (YYYYMMDDhhmm), trading-hours times (hhmm) and times of day (HHMMSSmmm).
//
// Functions returning std::optional give nullopt for inputs they do not take
// (not a calendar date, out of the years 1..9999, out of range); the caller
// then decides what failure means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qt::dates {

// Quotient and remainder rounded towards minus infinity.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

constexpr int64_t kMinYear = 1, kMaxYear = 9999;
constexpr int64_t kMicrosPerDay = 86'400'000'000;

// Inline: per-call helpers of the bindings run these once or twice a call.
constexpr bool is_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int days_in_month(int64_t year, int64_t month) {
    constexpr int days[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month];
}

constexpr bool valid_date(int64_t year, int64_t month, int64_t day) {
    return year >= kMinYear && year <= kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

// Days before the first of each month in a common year (index 1..12).
inline constexpr int kDaysBeforeMonth[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Day number of a valid date, 1 for 0001-01-01.
constexpr int64_t ordinal(int64_t year, int64_t month, int64_t day) {
    const int64_t y = year - 1;
    const int64_t before = kDaysBeforeMonth[month] + (month > 2 && is_leap(year) ? 1 : 0);
    return y * 365 + y / 4 - y / 100 + y / 400 + before + day;
}

struct Ymd {
    int64_t year, month, day;
};
// Inverse of ordinal for 1 <= n <= ordinal(9999, 12, 31).
Ymd from_ordinal(int64_t n);

// Day number of year = v // 10000, month = v // 100 % 100, day = v % 100.
constexpr std::optional<int64_t> date_ordinal(int64_t v) {
    const int64_t year = floor_div(v, 10000), month = floor_mod(floor_div(v, 100), 100),
                  day = floor_mod(v, 100);
    if (!valid_date(year, month, day))
        return std::nullopt;
    return ordinal(year, month, day);
}
// ISO week day (Monday 1 .. Sunday 7) of such a date.
std::optional<int> week_day(int64_t yyyymmdd);

// Decimal digits of a positive value, counted as int(log10(v)) + 1.
int digit_count(int64_t v);

// An eight-digit date shifted by whole days; the result stays in the years 1..9999.
std::optional<int64_t> shift_date(int64_t yyyymmdd, int64_t days);
// A twelve-digit minute date-time shifted by whole minutes.
std::optional<int64_t> shift_minute(int64_t yyyymmddhhmm, int64_t minutes);

struct DateTime {
    int64_t year, month, day, hour, minute, second, micro;
    // Microseconds since 0001-01-01 00:00.
    int64_t micros() const;
};
// A twelve-digit minute date-time, or an eight-digit date at midnight.
std::optional<DateTime> read_minute_form(int64_t value);
// The digits YYYYMMDDhhmmss followed by one to six digits of a second's fraction.
std::optional<DateTime> read_fraction_form(std::string_view digits);

// A time of day HHMMSSmmm (at most nine digits) shifted by microseconds,
// wrapping around midnight, truncated to milliseconds. The shift is limited
// to about 1600 years either way.
std::optional<int64_t> shift_time_of_day(int64_t hhmmssmmm, int64_t micros);

// The templates below work on any number type N offering floor_div/floor_mod
// with an int, comparisons with an int, and N * int, N + int, N - int.

// Trading hours, bounds inclusive: 928-1132 and 1258-1502, and with the night
// session 2058-2400 and 0-300 as well.
template <class N> constexpr bool in_trading_hours(const N &hhmm, bool night) {
    if ((928 <= hhmm && hhmm <= 1132) || (1258 <= hhmm && hhmm <= 1502))
        return true;
    return night && ((2058 <= hhmm && hhmm <= 2400) || (0 <= hhmm && hhmm <= 300));
}

// Period ends as month-day values, ascending. February ends on the 30th in the
// month table: report dates are matched against it as written.
inline constexpr int kMonthEnds[] = {131, 230, 331, 430, 531, 630, 731, 831, 930, 1031, 1130, 1231};
inline constexpr int kQuarterEnds[] = {331, 630, 930, 1231};
inline constexpr int kHalfYearEnds[] = {630, 1231};

// The latest period end strictly before the date.
template <class N> N previous_period_end(const N &date, std::span<const int> table) {
    N mmdd = floor_mod(date, 10000);
    N year = floor_div(date, 10000);
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (*it < mmdd)
            return year * 10000 + *it;
    return (year - 1) * 10000 + table.back();
}

// The earliest period end strictly after the date.
template <class N> N next_period_end(const N &date, std::span<const int> table) {
    N mmdd = floor_mod(date, 10000);
    N year = floor_div(date, 10000);
    for (int md : table)
        if (md > mmdd)
            return year * 10000 + md;
    return (year + 1) * 10000 + table.front();
}

// The last quarter end before the date and the three before it, newest first,
// handed to `out`. False when the first one is not a quarter end (only numbers
// too large to hold their digits get there).
template <class N, class Out> bool last_four_quarter_ends(const N &date, Out &&out) {
    static constexpr int cycle[] = {1231, 930, 630, 331};
    N first = previous_period_end(date, std::span<const int>(kQuarterEnds));
    out(first);
    N md = floor_mod(first, 10000);
    N year = floor_div(first, 10000);
    int i = 0;
    while (i < 4 && !(cycle[i] == md))
        ++i;
    if (i == 4)
        return false;
    for (int step = 0; step < 4; ++step) {
        if (++i == 4) {
            i = 0;
            year = year - 1;
        }
        if (cycle[i] == md)
            break;
        out(year * 10000 + cycle[i]);
    }
    return true;
}

// Quarter 1..4 of the date's month-day; nullopt beyond 1231.
template <class N> std::optional<int> quarter_of(const N &date) {
    N mmdd = floor_mod(date, 10000);
    for (int i = 0; i < 4; ++i)
        if (mmdd <= kQuarterEnds[i])
            return i + 1;
    return std::nullopt;
}

}  // namespace qt::dates

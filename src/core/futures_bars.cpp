/*
 * Works out futures trading days and reads bar lines from text. trading_days() builds its calendar
 * once from the weekdays outside kClosed, and last_trade_day searches it for a contract code's
 * date. The two parsers cut a line into views, return nullopt when its shape is not that of a bar,
 * and throw BadBarLine when a line of the right shape holds a number or timestamp that cannot be
 * read.
 */
#include "qtcore/futures_bars.hpp"

#include "qtcore/number_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace qt::futures {

namespace {

// Closed weekdays, inclusive YYYYMMDD spans.
constexpr std::int32_t kClosed[][2] = {
    {20100215, 20100219}, {20100405, 20100405}, {20100503, 20100503}, {20100614, 20100616},
    {20100922, 20100924}, {20101001, 20101007},
    {20110103, 20110103}, {20110202, 20110208}, {20110404, 20110405}, {20110502, 20110502},
    {20110606, 20110606}, {20110912, 20110912}, {20111003, 20111007},
    {20120102, 20120103}, {20120123, 20120127}, {20120402, 20120404}, {20120430, 20120501},
    {20120622, 20120622}, {20121001, 20121005},
    {20130101, 20130103}, {20130211, 20130215}, {20130404, 20130405}, {20130429, 20130501},
    {20130610, 20130612}, {20130919, 20130920}, {20131001, 20131007},
    {20140101, 20140101}, {20140131, 20140206}, {20140407, 20140407}, {20140501, 20140502},
    {20140602, 20140602}, {20140908, 20140908}, {20141001, 20141007},
    {20150101, 20150102}, {20150218, 20150224}, {20150406, 20150406}, {20150501, 20150501},
    {20150622, 20150622}, {20150903, 20150904}, {20151001, 20151007},
    {20160101, 20160101}, {20160208, 20160212}, {20160404, 20160404}, {20160502, 20160502},
    {20160609, 20160610}, {20160915, 20160916}, {20161003, 20161007},
    {20170102, 20170102}, {20170127, 20170202}, {20170403, 20170404}, {20170501, 20170501},
    {20170529, 20170530}, {20171002, 20171006},
    {20180101, 20180101}, {20180215, 20180221}, {20180405, 20180406}, {20180430, 20180501},
    {20180618, 20180618}, {20180924, 20180924}, {20181001, 20181005}, {20181231, 20181231},
    {20190101, 20190101}, {20190204, 20190208}, {20190405, 20190405}, {20190501, 20190503},
    {20190607, 20190607}, {20190913, 20190913}, {20191001, 20191007},
    {20200101, 20200101}, {20200124, 20200131}, {20200406, 20200406}, {20200501, 20200505},
    {20200625, 20200626}, {20201001, 20201008},
    {20210101, 20210101}, {20210211, 20210217}, {20210405, 20210405}, {20210503, 20210505},
    {20210614, 20210614}, {20210920, 20210921}, {20211001, 20211007},
};

constexpr std::int32_t kFirst = 20100104;
// Days after this are absent from the calendar, so extending it means adding the closed spans up
// to the new end as well.
constexpr std::int32_t kLast = 20211118;

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Both ends of a span count as closed. Plain integer comparison works because YYYYMMDD values sort
// in date order.
bool closed(std::int32_t day) {
    for (const auto &span : kClosed)
        if (span[0] <= day && day <= span[1])
            return true;
    return false;
}

std::vector<std::int32_t> build_days() {
    std::vector<std::int32_t> days;
    days.reserve(2900);
    // The start date and the weekday below belong together; changing one alone shifts all
    // weekends. Days come out ascending, which the binary search in last_trade_day relies on.
    int y = 2010, m = 1, d = 4;
    int weekday = 0;  // 2010-01-04 is a Monday (0)
    for (;;) {
        std::int32_t day = y * 10000 + m * 100 + d;
        if (day > kLast)
            break;
        if (weekday < 5 && day >= kFirst && !closed(day))
            days.push_back(day);
        weekday = (weekday + 1) % 7;
        // 20120228 is followed by 20120229 because 2012 is a leap year, and 20121231 rolls over
        // into 20130101.
        if (++d > month_days(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    return days;
}

// Empty fields are kept, so n separators give n + 1 pieces and an empty line gives one empty
// piece. The pieces point into the caller's text, which has to outlive them.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t p = line.find(sep);
        out.push_back(line.substr(0, p));
        if (p == std::string_view::npos)
            return out;
        line.remove_prefix(p + 1);
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void bad(const char *what, std::string_view text) {
    throw BadBarLine(std::string("invalid ") + what + " [" + std::string(text) + "]");
}

// `what` only names the field in the message of the exception.
std::int64_t to_int(std::string_view field, const char *what) {
    auto v = qt::text::read_int(field);
    if (!v)
        bad(what, field);
    return *v;
}

double to_real(std::string_view field, const char *what) {
    auto v = qt::text::read_real(field);
    if (!v)
        bad(what, field);
    return *v;
}

// The first N pieces of `text` split at `sep`; further pieces ignored.
template <size_t N>
std::array<std::string_view, N> pieces(std::string_view text, char sep, std::string_view whole) {
    auto parts = split(text, sep);
    // Guards the copy of N pieces below; the message quotes the whole timestamp instead of the
    // part being split.
    if (parts.size() < N)
        bad("timestamp", whole);
    std::array<std::string_view, N> out;
    std::copy_n(parts.begin(), N, out.begin());
    return out;
}

}  // namespace

const std::vector<std::int32_t> &trading_days() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::int32_t> days = build_days();
    return days;
}

// Returns the first trading day on or after the 25th of the month before the contract month. For
// "rb2110" the target is 20210925, a Saturday, and the result is 20210927. nullopt means that the
// code has no digits, 0 that the calendar offers no day.
std::optional<std::int32_t> last_trade_day(std::string_view code) {
    bool any = false;
    std::int64_t yymm = 0;
    for (char c : code) {
        if (!is_digit(c))
            continue;
        any = true;
        // Stopping here also keeps a long run of digits from overflowing. 2112 itself leads to the
        // target 20211125, which lies past the end of the calendar.
        if (yymm < 2112)  // every value from 2112 on gives 0
            yymm = yymm * 10 + (c - '0');
    }
    if (!any)
        return std::nullopt;
    if (yymm < 123)
        return 0;
    std::int64_t yyyy = yymm / 100 + 2000, mm = yymm % 100;
    std::int64_t last_yyyy = yyyy, last_mm = mm - 1;
    // January looks back into the previous year: 2101 gives the target 20201225.
    if (mm == 1) {
        last_yyyy = yyyy - 1;
        last_mm = 12;
    }
    std::int64_t target = (last_yyyy * 100 + last_mm) * 100 + 25;
    const auto &days = trading_days();
    auto it = std::lower_bound(days.begin(), days.end(), target);
    return it == days.end() ? 0 : *it;
}

// Drops digits wherever they stand, so "rb2110" becomes "rb".
std::string product_letters(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (char c : code)
        if (!is_digit(c))
            out += c;
    return out;
}

std::optional<Bar> parse_day_bar(std::string_view line) {
    auto f = split(line, ',');
    // The separate test for an empty field is needed because all_of is true on an empty range. The
    // first field is not read.
    if (f.size() != 7 || f[1].empty() || !std::all_of(f[1].begin(), f[1].end(), is_digit))
        return std::nullopt;
    Bar bar;
    bar.time = to_int(f[1], "date");
    bar.open = to_real(f[2], "open");
    bar.high = to_real(f[3], "high");
    bar.low = to_real(f[4], "low");
    bar.close = to_real(f[5], "close");
    bar.volume = to_int(f[6], "volume");
    return bar;
}

std::optional<Bar> parse_minute_bar(std::string_view line) {
    auto f = split(line, '\t');
    // Testing for empty first matters, since front() on an empty view is undefined. A header line,
    // or an open that starts with a sign, gives nullopt here.
    if (f.size() != 6 || f[1].empty() || !is_digit(f[1].front()))
        return std::nullopt;
    auto [date, minute] = pieces<2>(f[0], '-', f[0]);
    auto [year, month, day] = pieces<3>(date, '/', f[0]);
    auto [hour, min] = pieces<2>(minute, ':', f[0]);
    std::int64_t y = to_int(year, "timestamp"), mo = to_int(month, "timestamp"),
                 d = to_int(day, "timestamp"), h = to_int(hour, "timestamp"),
                 mi = to_int(min, "timestamp");
    // Adding 100 keeps the result within 0..99 for a negative year too: -1 gives 99.
    std::int64_t yy = ((y % 100) + 100) % 100;
    Bar bar;
    // Packs the time as YYMMDDhhmm: "2021/09/27-09:05" becomes 2109270905. Years from 22 on exceed
    // a signed 32-bit integer, so the sum needs 64 bits.
    bar.time = yy * 100000000 + mo * 1000000 + d * 10000 + h * 100 + mi;
    bar.open = to_real(f[1], "open");
    bar.high = to_real(f[2], "high");
    bar.low = to_real(f[3], "low");
    bar.close = to_real(f[4], "close");
    double volume = to_real(f[5], "volume");
    // Has to come before the cast, which is undefined for NaN, infinities and values outside 64
    // bits. The limit lies just below 2^63, about 9.22e18.
    if (!std::isfinite(volume) || std::fabs(volume) >= 9.2e18)
        bad("volume", f[5]);
    bar.volume = static_cast<std::int64_t>(volume);  // truncated toward zero
    return bar;
}

}  // namespace qt::futures

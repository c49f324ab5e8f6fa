/*
 * Small calculations on returns, drawdowns and date spans, with no state kept between calls.
 * Failures travel in the result: an empty optional for a date number that cannot be used, and a
 * MathError beside the value when yearly_rate meets a zero divisor or a power that fails.
 */
#include "qtcore/statistics.hpp"

#include <cstdio>
#include <cstdlib>

#include "qtcore/dates.hpp"

#include <cmath>

namespace qt::stats {

std::optional<int64_t> day_key(int64_t dt) {
    if (dt <= 0)
        return std::nullopt;
    switch (dates::digit_count(dt)) {
    case 8:
    case 9:
        return dt;
    case 12: {
        double q = static_cast<double>(dt) / 10000.0;
        return static_cast<int64_t>(std::fmod(q, 1000000.0));
    }
    default:
        return std::nullopt;
    }
}

double drawdown(double value, double peak) { return 1.0 - value / peak; }

double index_net_value(double close, double base_close) {
    if (base_close == 0.0)
        return 0.000001;
    return close / base_close;
}

double percent_return(double ratio) { return (ratio - 1.0) * 100.0; }

// Compound yearly rate: a net value of 1.21 after 730 days gives 2 years and about 0.1.
Annual annualise(double net_value, int64_t days) {
    double years = static_cast<double>(days) / 365.0;
    return {years, std::pow(net_value, 1.0 / years) - 1.0};
}

namespace {

// Python's math.pow: C99 pow for the special values, errors for finite inputs
// whose result is nan (domain) or infinite (domain for a zero base, else range).
Checked math_pow(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
        double r;
        if (std::isnan(x))
            r = y == 0.0 ? 1.0 : x;
        else if (std::isnan(y))
            r = x == 1.0 ? 1.0 : y;
        else if (std::isinf(x)) {
            // Only an odd whole exponent keeps the sign of an infinite base: -inf to the 3 is
            // -inf, to the 2 it is +inf.
            bool odd_y = std::isfinite(y) && std::fmod(std::fabs(y), 2.0) == 1.0;
            if (y > 0.0)
                r = odd_y ? x : std::fabs(x);
            else if (y == 0.0)
                r = 1.0;
            else
                r = odd_y ? std::copysign(0.0, x) : 0.0;
        } else if (std::fabs(x) == 1.0)
            r = 1.0;
        else if (y > 0.0 && std::fabs(x) > 1.0)
            r = y;
        else if (y < 0.0 && std::fabs(x) < 1.0)
            r = -y;
        else
            r = 0.0;
        return {r, MathError::none};
    }
    double r = std::pow(x, y);
    // Both inputs are finite here, so a nan comes from the operation itself, as for -8 to the 1/3.
    if (std::isnan(r))
        return {r, MathError::domain};
    if (std::isinf(r))
        return {r, x == 0.0 ? MathError::domain : MathError::range};
    return {r, MathError::none};
}

}  // namespace

Checked yearly_rate(double end, double last, double years) {
    if (last == 0.0 || years == 0.0)
        return {0.0, MathError::zero_division};
    Checked p = math_pow(end / last, 1.0 / years);
    if (p.error != MathError::none)
        return p;
    return {p.value - 1.0, MathError::none};
}

// Counts calendar months with both ends included and ignores the day: 20230115 to 20231201 is 11 +
// 1 months, so 1.0.
double interval_years(int64_t begin, int64_t end) {
    int64_t by = dates::floor_div(begin, 10000), bm = dates::floor_div(dates::floor_mod(begin, 10000), 100);
    int64_t ey = dates::floor_div(end, 10000), em = dates::floor_div(dates::floor_mod(end, 10000), 100);
    return static_cast<double>(12 * (ey - by) + (em - bm) + 1) / 12.0;
}

// Turns a value that would print as zero into +0.0, so -0.004 at 2 places loses its minus sign;
// any other value comes back unrounded.
double unsigned_zero(double x, int places) {
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", places, x);
    return std::strtod(text, nullptr) == 0.0 ? 0.0 : x;
}

}  // namespace qt::stats

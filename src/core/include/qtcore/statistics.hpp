// Arithmetic of the backtest statistics: day keys, drawdowns, index net
// values, period returns and annualised growth.
//
// Report figures follow IEEE arithmetic (x/0 is inf or -inf, 0/0 nan, a
// negative base to a non-integer power nan); only yearly_rate reports the
// errors Python's math.pow and float division raise.
#pragma once

#include <cstdint>
#include <optional>

namespace qt::stats {

// Day key of a date-time by its digit count: a date (8 digits) or a time of
// day (9 digits) is its own key; a minute date-time YYYYMMDDhhmm (12 digits)
// reduces to YYMMDD, computed in floating point as int((v / 10000) % 1000000).
// nullopt for values that are not positive or have another digit count.
std::optional<int64_t> day_key(int64_t dt);

// 1 - value / peak.
double drawdown(double value, double peak);

// close / base_close, or 1e-6 when there is no base close (0).
double index_net_value(double close, double base_close);

// (ratio - 1) * 100: a period's return in percent.
double percent_return(double ratio);

// 0 for a value that prints as zero at `places` decimals ("0.000", never
// "-0.000"); any other value unchanged.
double unsigned_zero(double x, int places);

// Growth of a whole run: its length in years (days / 365) and the annual
// return net_value ** (1 / years) - 1.
struct Annual {
    double years;
    double annual_return;
};
Annual annualise(double net_value, int64_t days);

enum class MathError { none, zero_division, domain, range };
struct Checked {
    double value;
    MathError error;
};
// (end / last) ** (1 / years) - 1 with the errors Python gives for it when
// the power is math.pow: a zero divisor, a domain error (negative base with a
// fractional exponent, zero to a negative power) or an overflow.
Checked yearly_rate(double end, double last, double years);

// Months from the month of `begin` to that of `end`, both counted, both
// YYYYMMDD; divided by 12.
double interval_years(int64_t begin, int64_t end);

}  // namespace qt::stats

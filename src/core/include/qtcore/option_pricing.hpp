// Option arithmetic: ETF option margin, historical volatility and the
// Black-Scholes model with a dividend yield of zero.
//
// Every formula is evaluated left to right in doubles. Faults the interpreter's
// float arithmetic and math module would raise are thrown as PricingError.
#pragma once

#include "qtcore/money.hpp"

#include <cstddef>
#include <stdexcept>

namespace qt::pricing {

enum class Fault {
    zero_division,  // a division by zero
    domain,         // log of a non-positive value, square root of a negative one
    range,          // exp overflow
    nan_to_int,     // a NaN where an integer is needed
    inf_to_int,     // an infinity where an integer is needed
};

struct PricingError : std::runtime_error {
    Fault fault;
    PricingError(Fault f, const char *what) : std::runtime_error(what), fault(f) {}
};

// Standard normal distribution through erfc and exp.
double norm_cdf(double x);
double norm_pdf(double x);

// Margin of one contract, exact: the seller's rule for a call (`call`) or a
// put, the premium for a buyer.
money::Exact option_margin(bool seller, const money::Exact &price, const money::Exact &mutil,
                           const money::Exact &uly_price, const money::Exact &exercise_price, bool call);

// Annualised sample standard deviation of x[i] / x[i + 1]; NaN for fewer than
// three prices. A zero divisor throws zero_division.
double volatility(const double *prices, std::size_t n);

// Years between two dates `days` apart, both days counted.
double years_between(long long days);

double d1(double s, double k, double t, double v, double r);
double d2(double s, double k, double t, double v, double r);
double delta(double s, double k, double t, double v, double r, bool call);
// Delta from a date pair: the negative of `delta` with t = years_between(days).
double dated_delta(long long days, double r, double v, double s, double k, bool call);

double price(double s, double k, double t, double v, double r, bool call);
double gamma(double s, double k, double t, double v, double r);
double vega(double s, double k, double t, double v, double r);
double theta(double s, double k, double t, double v, double r, bool call);
double rho(double s, double k, double t, double v, double r, bool call);

// Interval search for the volatility whose price falls in the same whole
// hundredth as `target`; at most 100 prices.
double implied_volatility(double target, double s, double k, double t, double r, bool call);

}  // namespace qt::pricing

/*
 * Computes Black-Scholes prices and sensitivities, the volatility implied by a price, the
 * historical volatility of a price series and an option's margin. The pricing formulas build on d1
 * and the normal distribution, and nothing is kept between calls. Small arithmetic helpers throw
 * PricingError where plain C++ would quietly give an infinity or NaN, so callers must expect
 * exceptions from most formulas. Sums and products keep a fixed order, since regrouping them can
 * change the last bits of a result.
 */
#include "qtcore/option_pricing.hpp"

#include <cfloat>
#include <cmath>
#include <vector>

namespace qt::pricing {

namespace {

constexpr double kQ = 0.0;  // dividend yield

double div(double a, double b) {
    if (b == 0.0)
        throw PricingError(Fault::zero_division, "float division");
    return a / b;
}

// A NaN passes the check, since comparisons with it are false, and comes back as NaN.
double ln(double x) {
    if (x <= 0.0)
        throw PricingError(Fault::domain, "math domain error");
    return std::log(x);
}

double root(double x) {
    if (x < 0.0)
        throw PricingError(Fault::domain, "math domain error");
    return std::sqrt(x);
}

// Only overflow from a finite argument throws; an infinite argument is passed through.
double ex(double x) {
    double y = std::exp(x);
    if (std::isinf(y) && std::isfinite(x))
        throw PricingError(Fault::range, "math range error");
    return y;
}

// The integer part of x toward zero / minus infinity, as the interpreter's int().
double whole(double x, bool floor) {
    if (std::isnan(x))
        throw PricingError(Fault::nan_to_int, "cannot convert float NaN to integer");
    if (std::isinf(x))
        throw PricingError(Fault::inf_to_int, "cannot convert float infinity to integer");
    // The two modes differ below zero: -2.5 truncates to -2 and floors to -3.
    return floor ? std::floor(x) : std::trunc(x);
}

// Pairwise sum as NumPy's add.reduce forms it for contiguous doubles.
double pairwise_sum(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += a[i + j];
        // The eight running sums are joined in this exact grouping, then the leftover items are
        // added one by one. Another grouping could round differently.
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            res += a[i];
        return res;
    }
    // The left half is rounded down to a multiple of 8, so 300 items split into 144 and 156.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace

// erfc keeps precision in the far left tail, where 1 + erf would cancel to zero.
double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double norm_pdf(double x) { return std::exp(-(x * x) / 2.0) / std::sqrt(2.0 * M_PI); }

// A buyer pays just the premium. For a seller's call with price 2, multiplier 100, underlying 50
// and strike 52, the out-of-the-money part is 2, the larger of 6 - 2 and 3.5 is 4, and the margin
// is (2 + 4) * 100 = 600.
money::Exact option_margin(bool seller, const money::Exact &price, const money::Exact &mutil,
                           const money::Exact &uly_price, const money::Exact &exercise_price, bool call) {
    using money::Exact;
    auto max = [](const Exact &a, const Exact &b) { return a < b ? b : a; };
    auto min = [](const Exact &a, const Exact &b) { return b < a ? b : a; };
    const Exact twelve = Exact::ratio(12, 100), seven = Exact::ratio(7, 100);
    Exact otm = max(exercise_price - uly_price, Exact());
    if (!seller)
        return price * mutil;
    if (call)
        return (price + max(twelve * uly_price - otm, seven * uly_price)) * mutil;
    Exact put_otm = max(uly_price - exercise_price, Exact());
    // A seller's put is capped at the strike per unit, before the multiplier is applied.
    return min(price + max(twelve * uly_price - put_otm, seven * exercise_price), exercise_price) * mutil;
}

// Works on plain ratios of neighbouring prices, not their logarithms, and scales the sample
// deviation by the root of 250. Fewer than three prices give NaN, but a zero divisor throws before
// that check.
double volatility(const double *prices, std::size_t n) {
    std::size_t m = n > 0 ? n - 1 : 0;
    std::vector<double> g(m);
    for (std::size_t i = 0; i < m; ++i)
        g[i] = div(prices[i], prices[i + 1]);
    if (m < 2)
        return std::nan("");
    double mean = pairwise_sum(g.data(), m) / static_cast<double>(m);
    for (double &x : g) {
        x -= mean;
        x *= x;
    }
    double var = pairwise_sum(g.data(), m) / static_cast<double>(m - 1);
    return std::sqrt(var) * std::sqrt(250.0);
}

// The added day gives an option with 0 days left a time of 1/365; a time of zero would make d1
// divide by zero.
double years_between(long long days) { return static_cast<double>(days + 1) / 365.0; }

// Throws for a zero strike, volatility or time, a negative time, or a price ratio that is not
// positive.
double d1(double s, double k, double t, double v, double r) {
    double num = ln(div(s, k)) + ((r - kQ) + v * v * 0.5) * t;
    return div(num, v * root(t));
}

double d2(double s, double k, double t, double v, double r) { return d1(s, k, t, v, r) - v * root(t); }

double delta(double s, double k, double t, double v, double r, bool call) {
    double x = d1(s, k, t, v, r);
    double eqt = ex(-kQ * t);
    return call ? eqt * norm_cdf(x) : eqt * (norm_cdf(x) - 1.0);
}

// The sign is the reverse of delta(): negative for calls, positive for puts. Rate and volatility
// also come before price and strike here.
double dated_delta(long long days, double r, double v, double s, double k, bool call) {
    double t = years_between(days);
    double x = div(ln(div(s, k)) + (r - kQ + 0.5 * (v * v)) * t, v * root(t));
    double eqt = ex(-kQ * t);
    return call ? -eqt * norm_cdf(x) : -eqt * (norm_cdf(x) - 1.0);
}

double price(double s, double k, double t, double v, double r, bool call) {
    double x1 = d1(s, k, t, v, r);
    double x2 = x1 - v * root(t);
    if (call)
        return s * ex(-kQ * t) * norm_cdf(x1) - k * ex(-r * t) * norm_cdf(x2);
    return (-s) * ex(-kQ * t) * norm_cdf(-x1) + k * ex(-r * t) * norm_cdf(-x2);
}

double gamma(double s, double k, double t, double v, double r) {
    double x1 = d1(s, k, t, v, r);
    return div(ex(-kQ * t) * norm_pdf(x1), s * v * root(t));
}

// The factor 0.01 makes this the change per percentage point of volatility.
double vega(double s, double k, double t, double v, double r) {
    double x1 = d1(s, k, t, v, r);
    return s * ex(-kQ * t) * root(t) * norm_pdf(x1) * 0.01;
}

// The yearly figure is divided by 365, giving the change per calendar day.
double theta(double s, double k, double t, double v, double r, bool call) {
    double x1 = d1(s, k, t, v, r);
    double x2 = x1 - v * root(t);
    double eqt = ex(-kQ * t), ert = ex(-r * t);
    double s1 = div(s * v * eqt, 2.0 * root(t));
    double s2 = kQ * s * eqt;
    double s3 = r * k * ert;
    if (call)
        return (-s1 * norm_pdf(x1) + s2 * norm_cdf(x1) - s3 * norm_cdf(x2)) / 365.0;
    return (-s1 * norm_pdf(x1) - s2 * norm_cdf(-x1) + s3 * norm_cdf(-x2)) / 365.0;
}

double rho(double s, double k, double t, double v, double r, bool call) {
    double x2 = d2(s, k, t, v, r);
    if (call)
        return k * t * ex(-r * t) * norm_cdf(x2) / 100.0;
    return (-k) * t * ex(-r * t) * norm_cdf(-x2) / 100.0;
}

// Bisection that relies on the price rising with volatility. It gives up after 100 rounds and
// returns the last estimate, matched or not.
double implied_volatility(double target, double s, double k, double t, double r, bool call) {
    double estimate = 0.1, low = 0.0, high = DBL_MAX;
    for (int i = 0; i < 100; ++i) {
        double p = price(s, k, t, estimate, r, call);
        // A match means equal whole cents: a target of 2.345 accepts a price of 2.349, as both
        // give 234.
        if (whole(target * 100.0, false) == whole(p * 100.0, true))
            break;
        if (p > target) {
            high = estimate;
            estimate = (high - low) / 2.0 + low;
        } else {
            low = estimate;
            estimate = (high - low) / 2.0 + low;
            // Until a price overshoots, `high` is huge and so is the midpoint, so the estimate
            // doubles instead: 0.1, 0.2, 0.4. If 0.4 is too high, the next try is 0.3.
            if (std::fabs(estimate) > 1000.0)
                estimate = low * 2.0;
        }
    }
    return estimate;
}

}  // namespace qt::pricing

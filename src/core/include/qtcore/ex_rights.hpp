// Prices across an ex-rights day. Amounts are per ten shares: cash dividend,
// allotment price per allotted share, bonus/transferred shares, allotted shares.
#pragma once

#include <optional>

namespace qt::ex_rights {

struct Amounts {
    double dividend, price, transfer, qty;
};

// Denominator of the ex-rights price (zero only with negative amounts).
double share_factor(const Amounts &a);
// The ex-rights reference price of a price quoted before the day, unrounded.
// The caller checks share_factor for zero first.
double pre_price(double price, const Amounts &a);
// The price before the day equivalent to one after it (inverse of pre_price).
double re_price(double price, const Amounts &a);

// x rounded to two decimals, half to even, on the exact binary value of x,
// returned as the double nearest to the rounded decimal. NaN stays NaN;
// nullopt when the rounded value needs more than 28 significant digits or x is
// infinite (what a default decimal context refuses).
std::optional<double> round_cents_half_even(double x);

}  // namespace qt::ex_rights

/*
 * Holds the shared formulas for position cost, ex-date adjustments, margin and cash, free of any
 * state. Signs carry the direction: premium_owed is negative for a written option, so close_cash
 * and asset simply add it, while fees and slippage are passed as positive amounts and subtracted.
 */
#include "qtcore/booking.hpp"

#include "qtcore/number_text.hpp"

#include <cmath>

namespace qt::booking {

Exact price_move(const Exact &to, const Exact &from, const Exact &number, const Exact &mutil) {
    return (to - from) * number * mutil;
}

Exact average_cost(const Exact &held_number, const Exact &held_cost, const Exact &add_number, const Exact &add_price,
                   const Exact &new_number) {
    return (held_number * held_cost + add_number * add_price) / new_number;
}

Exact ex_date_cost(const Exact &cost, const Exact &held, const Exact &dividend_credited, const Exact &bonus_shares) {
    Exact shares = held + bonus_shares;
    // The total cost less the dividend is spread over the enlarged holding: 100 shares at 10 with
    // 50 credited and 100 bonus shares cost 950 / 200 = 4.75. With no shares left the cost is
    // kept.
    return shares.sign() == 0 ? cost : (cost * held - dividend_credited) / shares;
}

Exact net_dividend(long long tens, const Exact &dividend) {
    return Exact(tens) * dividend * Exact::ratio(9, 10);  // a tenth is withheld
}

long long ex_date_shares(long long tens, double per_ten) {
    // The negated comparison also rejects NaN.
    if (tens <= 0 || !(per_ten > 0) || !std::isfinite(per_ten))
        return 0;
    qt::text::Decimal d = *qt::text::shortest_decimal(per_ten);  // per_ten = digits x 10^exponent
    int scale = d.exponent;
    if (scale > 18)
        return static_cast<long long>(tens * per_ten);  // far beyond any share count
    // Integer arithmetic on the decimal digits avoids losing a share to binary rounding: 100 tens
    // at 0.29 is 29 x 100 / 100 = 29, whereas the double product falls just under 29 and would
    // truncate to 28.
    __int128 shares = __int128(d.digits) * tens;
    for (; scale > 0; --scale)
        shares *= 10;
    // Each division truncates, so fractions of a share are dropped; the loop ends early once
    // nothing is left.
    for (; scale < 0 && shares > 0; ++scale)
        shares /= 10;
    return static_cast<long long>(shares);
}

Exact position_margin(const Exact &price, const Exact &number, const Exact &mutil, const Exact &rate) {
    return price * number * mutil * rate;
}

Exact premium_owed(bool written, const Exact &pos_price, const Exact &number, const Exact &mutil) {
    return written ? -(pos_price * number * mutil) : Exact();
}

Exact open_cash(const Exact &premium_received, const Exact &margin, const Exact &fee, const Exact &slippage) {
    return premium_received - margin - fee - slippage;
}

Exact close_cash(const Exact &released_margin, const Exact &profit, const Exact &premium_owed, const Exact &fee,
                 const Exact &slippage) {
    return released_margin + profit + premium_owed - fee - slippage;
}

Exact asset(const Exact &cash, const Exact &premium_owed, const Exact &margin, const Exact &floating) {
    return cash + premium_owed + margin + floating;
}

}  // namespace qt::booking

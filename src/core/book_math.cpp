/*
 * Works out the money side of opening, sizing and closing positions: average price, released
 * margin, profit, trade costs and the cash after an option trade. The functions keep no state, so
 * the caller stores what they return. The shared formulas come from qt::booking; this layer picks
 * the direction of a price move and deals with zero quantities. Amounts are Exact except in
 * sized_number, which works in double.
 */
#include "qtcore/book_math.hpp"

#include "qtcore/booking.hpp"

namespace qt::books {

using pricing::Fault;
using pricing::PricingError;

Exact average_price(const Exact &held_number, const Exact &held_price, const Exact &add_number,
                    const Exact &add_price, const Exact &new_number) {
    // A zero new_number cannot be divided by, so the held price stands. Otherwise 100 held at 10
    // plus 100 added at 12, with new_number 200, gives 11.
    return new_number.sign() == 0 ? held_price
                                  : booking::average_cost(held_number, held_price, add_number, add_price, new_number);
}

Exact released_margin(const Exact &closed, const Exact &held, const Exact &margin) {
    // Margin is freed in proportion: closing 2 of 5 held with margin 100 frees 40. With nothing
    // held the whole margin is released.
    return held.sign() == 0 ? margin : closed * margin / held;
}

Exact close_profit(bool sell_closes, const Exact &price, const Exact &pos_price, const Exact &number,
                   const Exact &mutil) {
    return sell_closes ? booking::price_move(price, pos_price, number, mutil)
                       : booking::price_move(pos_price, price, number, mutil);
}

Exact option_profit(int side, const Exact &price, const Exact &pos_price, const Exact &number, const Exact &mutil) {
    if (side == 0)
        return Exact();
    return side > 0 ? booking::price_move(price, pos_price, number, mutil)
                    : booking::price_move(pos_price, price, number, mutil);
}

double sized_number(double per_capital, double price, double mutil, double fee_rate, double fee_per_unit,
                    double slippage) {
    double divisor = price * mutil * (1 + fee_rate + slippage) + fee_per_unit;
    // Dividing doubles by zero would quietly give infinity or NaN, so it is raised as a Fault.
    if (divisor == 0.0)
        throw PricingError(Fault::zero_division, "float division");
    return per_capital / divisor;
}

TradeCosts trade_costs(const Exact &number, const Exact &price, const Exact &mutil, const Fee &fee,
                       const Exact &slippage, const Exact &margin_rate, bool future) {
    TradeCosts c;
    c.capital = number * price * mutil;
    c.fee = c.capital * fee.rate + number * fee.per_unit;
    c.slippage = future ? mutil * slippage : c.capital * slippage;
    c.margin = booking::position_margin(price, number, mutil, margin_rate);
    return c;
}

bool lacks_cash(const Exact &cash, const TradeCosts &c) { return cash < c.margin + c.fee; }

OptionOpen option_open(const Exact &cash, bool seller, const Exact &price, const Exact &mutil, const Fee &fee,
                       const Exact &slippage, const Exact &number, const Exact &per_contract) {
    OptionOpen o;
    o.capital = per_contract * number;
    o.fee = o.capital * fee.rate + number * fee.per_unit;
    o.slippage = number * price * mutil * slippage;
    Exact premium = seller ? price * number * mutil : Exact();
    // A seller's incoming premium counts towards the costs. Cash exactly equal to the costs is
    // accepted, and a refused order leaves the cash unchanged.
    o.accepted = !(cash + premium < o.capital + o.fee + o.slippage);
    o.cash = o.accepted ? cash + booking::open_cash(premium, o.capital, o.fee, o.slippage) : cash;
    return o;
}

Exact option_close(const Exact &cash, bool seller, const Exact &price, const Exact &number, const Exact &mutil,
                   const Exact &fee_cost, const Exact &capital, const Exact &slippage_cost) {
    Exact premium = price * number * mutil;
    // Selling to close brings the premium in; buying back pays it and returns the capital.
    if (seller)
        return cash + premium - fee_cost - slippage_cost;
    return cash - premium + capital - fee_cost - slippage_cost;
}

}  // namespace qt::books

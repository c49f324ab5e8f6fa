// Arithmetic of the position books and the cash book, exact on the amounts
// (qt::money::Exact). A division by zero throws qt::pricing::PricingError.
#pragma once

#include "qtcore/money.hpp"
#include "qtcore/option_pricing.hpp"

namespace qt::books {

using money::Exact;

// --- positions ---------------------------------------------------------------

// Average price after adding `add_number` at `add_price` to a holding; the
// held price stays when the new quantity is 0.
Exact average_price(const Exact &held_number, const Exact &held_price, const Exact &add_number,
                    const Exact &add_price, const Exact &new_number);

// Margin released by closing `closed` of `held`; a holding of 0 releases all.
Exact released_margin(const Exact &closed, const Exact &held, const Exact &margin);

// Profit of a close by a trade on the sell side (`sell_closes`) or the buy side.
Exact close_profit(bool sell_closes, const Exact &price, const Exact &pos_price, const Exact &number,
                   const Exact &mutil);

// Option profit by the side of the held position: +1 long, -1 short, 0 none.
Exact option_profit(int side, const Exact &price, const Exact &pos_price, const Exact &number, const Exact &mutil);

// --- cash book -----------------------------------------------------------------

struct Fee {
    Exact rate;      // on traded value
    Exact per_unit;  // per traded unit
};

struct TradeCosts {
    Exact capital;  // traded value
    Exact fee;
    Exact slippage;
    Exact margin;  // capital x margin rate (opening trades)
};

// Quantity that `per_capital` buys with fee and slippage (a quantity, in doubles).
double sized_number(double per_capital, double price, double mutil, double fee_rate, double fee_per_unit,
                    double slippage);

// Costs of a stock or futures trade; futures slippage is one unit's worth.
TradeCosts trade_costs(const Exact &number, const Exact &price, const Exact &mutil, const Fee &fee,
                       const Exact &slippage, const Exact &margin_rate, bool future);

// True when `cash` cannot pay margin and fee of an opening trade.
bool lacks_cash(const Exact &cash, const TradeCosts &c);

struct OptionOpen {
    bool accepted;
    Exact capital;  // margin of the whole trade
    Exact fee;
    Exact slippage;
    Exact cash;  // cash after the open (unchanged when refused)
};

// An option open paid from `cash`; `per_contract` is the margin of one contract.
OptionOpen option_open(const Exact &cash, bool seller, const Exact &price, const Exact &mutil, const Fee &fee,
                       const Exact &slippage, const Exact &number, const Exact &per_contract);

// Cash after an option close on the sell side (`seller`) or the buy side.
Exact option_close(const Exact &cash, bool seller, const Exact &price, const Exact &number, const Exact &mutil,
                   const Exact &fee_cost, const Exact &capital, const Exact &slippage_cost);

}  // namespace qt::books

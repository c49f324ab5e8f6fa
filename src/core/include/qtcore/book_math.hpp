// Arithmetic of the position books and the cash book, formed left to right
// in doubles (average costs and profits on the decimals: booking::average_cost,
// booking::price_move). A division by zero throws qt::pricing::PricingError.
#pragma once

#include "qtcore/option_pricing.hpp"

namespace qt::books {

// --- positions ---------------------------------------------------------------

// Average price after adding `add_number` at `add_price` to a holding
// (booking::average_cost); the held price stays when the new quantity is 0.
double average_price(double held_number, double held_price, double add_number, double add_price,
                     double new_number);

// Margin released by closing `closed` of `held`; a holding of 0 releases all.
double released_margin(double closed, double held, double margin);

// Profit of a close by a trade on the sell side (`sell_closes`) or the buy side.
double close_profit(bool sell_closes, double price, double pos_price, double number, double mutil);

// Option profit by the side of the held position: +1 long, -1 short, 0 none.
double option_profit(int side, double price, double pos_price, double number, double mutil);

// --- cash book -----------------------------------------------------------------

struct Fee {
    double rate;      // on traded value
    double per_unit;  // per traded unit
};

struct TradeCosts {
    double capital;   // traded value
    double fee;
    double slippage;
    double margin;    // capital x margin rate (opening trades)
};

// Quantity that `per_capital` buys with fee and slippage.
double sized_number(double per_capital, double price, double mutil, Fee fee, double slippage);

// Costs of a stock or futures trade; futures slippage is one unit's worth.
TradeCosts trade_costs(double number, double price, double mutil, Fee fee, double slippage,
                       double margin_rate, bool future);

// True when `cash` cannot pay margin and fee of an opening trade.
bool lacks_cash(double cash, const TradeCosts &c);

struct OptionOpen {
    bool accepted;
    double capital;  // margin of the whole trade
    double fee;
    double slippage;
    double cash;     // cash after the open (unchanged when refused)
};

// An option open paid from `cash`; `per_contract` is the margin of one contract.
OptionOpen option_open(double cash, bool seller, double price, double mutil, Fee fee, double slippage,
                       double number, double per_contract);

// Cash after an option close on the sell side (`seller`) or the buy side.
double option_close(double cash, bool seller, double price, double number, double mutil, double fee_cost,
                    double capital, double slippage_cost);

}  // namespace qt::books

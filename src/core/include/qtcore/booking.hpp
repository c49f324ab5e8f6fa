// Fill booking: what an ex-date, an opening fill, a held position and a
// closing fill do to the cost of a position, the cash and the asset, worked
// out exactly (qt::money::Exact).
//
// Margin is the money a position keeps out of the cash (for stocks its cost,
// for futures and options revalued each day); floating and close profits are
// the price move from the cost in the held side's favour. A written option
// brings its premium into the cash when it opens; until it is closed that
// premium is owed, so the asset counts it as a debt, and the close pays it
// back out of what the position returns.
#pragma once

#include "qtcore/money.hpp"

namespace qt::booking {

using money::Exact;

// --- ex-dates (amounts per ten shares held) ------------------------------------

// Cost of one share after an ex-date: the cost of the `held` shares less the
// cash dividend credited for them, spread over them and the `bonus_shares`
// credited. Rights shares enter the cost when they are bought, at their own
// price, like any other purchase.
Exact ex_date_cost(const Exact &cost, const Exact &held, const Exact &dividend_credited, const Exact &bonus_shares);

// Cash dividend of `tens` whole tens of shares, net of the tenth withheld.
Exact net_dividend(long long tens, const Exact &dividend);

// Whole shares that `per_ten` shares per ten bring to `tens` whole tens, counted
// on the decimal the amount stands for (2.3 per ten on 100 tens: 230, not 229).
long long ex_date_shares(long long tens, double per_ten);

// --- positions -------------------------------------------------------------------

// Profit of a move from `from` to `to` on `number` units of `mutil`.
Exact price_move(const Exact &to, const Exact &from, const Exact &number, const Exact &mutil);

// Average cost after adding `add_number` at `add_price` to `held_number` at
// `held_cost`, holding `new_number`.
Exact average_cost(const Exact &held_number, const Exact &held_cost, const Exact &add_number, const Exact &add_price,
                   const Exact &new_number);

// Margin of a position or an opening trade: price x number x multiplier x
// margin rate (a stock's multiplier and rate are 1).
Exact position_margin(const Exact &price, const Exact &number, const Exact &mutil, const Exact &rate);

// Premium still owed by a position: minus price x number x multiplier for
// written options (`written`), 0 for anything else.
Exact premium_owed(bool written, const Exact &pos_price, const Exact &number, const Exact &mutil);

// --- cash --------------------------------------------------------------------------

// Cash moved by an opening fill: the premium received by writing an option
// (0 otherwise), less margin, fee and slippage.
Exact open_cash(const Exact &premium_received, const Exact &margin, const Exact &fee, const Exact &slippage);

// Cash returned by a closing fill: the released margin and the close profit,
// the premium owed by the closed part paid back (`premium_owed` <= 0), less
// fee and slippage.
Exact close_cash(const Exact &released_margin, const Exact &profit, const Exact &premium_owed, const Exact &fee,
                 const Exact &slippage);

// Asset of an account: cash, premium owed, margin and floating profit.
Exact asset(const Exact &cash, const Exact &premium_owed, const Exact &margin, const Exact &floating);

}  // namespace qt::booking

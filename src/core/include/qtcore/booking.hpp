// Fill booking: what an ex-date, an opening fill, a held position and a
// closing fill do to the cost of a position, the cash and the asset.
//
// Margin is the money a position keeps out of the cash (for stocks its cost,
// for futures and options revalued each day); floating and close profits are
// the price move from the cost in the held side's favour. A written option
// brings its premium into the cash when it opens; until it is closed that
// premium is owed, so the asset counts it as a debt, and the close pays it
// back out of what the position returns.
#pragma once

namespace qt::booking {

// --- ex-dates (amounts per ten shares held) ------------------------------------

// Cost of one share after an ex-date: the cost of the `held` shares less the
// cash dividend credited for them, spread over them and the `bonus_shares`
// credited. Rights shares enter the cost when they are bought, at their own
// price, like any other purchase.
double ex_date_cost(double cost, double held, double dividend_credited, double bonus_shares);

// Cash dividend of `tens` whole tens of shares, net of the tenth withheld.
double net_dividend(double tens, double dividend);

// Whole shares that `per_ten` shares per ten bring to `tens` whole tens, counted
// on the decimal the amount stands for (2.3 per ten on 100 tens: 230, not 229).
long long ex_date_shares(long long tens, double per_ten);

// --- positions -------------------------------------------------------------------

// Profit of a move from `from` to `to` on `number` units of `mutil`:
// (to - from) x number x mutil worked out exactly on the numbers the four
// stand for, then rounded once to a double, so 6,083 x (10.63 - 10.645) is the
// double nearest -91.245. A double stands for its shortest decimal (a price as
// stored, a cost as written), unless it is the double nearest a fraction of a
// small denominator, the only one that near it (an average cost such as
// 24.11 / 3, written 8.036666666666667: a denominator q counts while q x q x
// ulp < 1, so a reloaded cost gives the same profits). Beyond 38 digits (no
// real trade) it is the same product in doubles.
double price_move(double to, double from, double number, double mutil);

// Average cost after adding `add_number` at `add_price` to `held_number` at
// `held_cost`: the double nearest (held_number x held_cost + add_number x
// add_price) / new_number worked out exactly on the numbers the doubles
// stand for (see price_move), so 100 at 8.03 and 100 at 8.04 cost 8.035.
double average_cost(double held_number, double held_cost, double add_number, double add_price,
                    double new_number);

// Margin of a position or an opening trade: price x number x multiplier x
// margin rate, multiplied in that order (a stock's multiplier and rate are 1).
double position_margin(double price, double number, double mutil, double rate);

// Premium still owed by a position: minus price x number x multiplier for
// written options (`written`), 0 for anything else.
double premium_owed(bool written, double pos_price, double number, double mutil);

// --- cash --------------------------------------------------------------------------

// Cash moved by an opening fill: the premium received by writing an option
// (0 otherwise), less margin, fee and slippage.
double open_cash(double premium_received, double margin, double fee, double slippage);

// Cash returned by a closing fill: the released margin and the close profit,
// the premium owed by the closed part paid back (`premium_owed` <= 0), less
// fee and slippage.
double close_cash(double released_margin, double profit, double premium_owed, double fee, double slippage);

// Asset of an account: cash, premium owed, margin and floating profit.
double asset(double cash, double premium_owed, double margin, double floating);

}  // namespace qt::booking

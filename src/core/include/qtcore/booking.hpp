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
// (to - from) x number x mutil worked out on the shortest decimals of the four
// (the prices as stored, a cost as written), then rounded once to a double, so
// 6,083 x (10.63 - 10.645) is the double nearest -91.245. Beyond 38 digits
// (no real trade) it is the same product in doubles.
double price_move(double to, double from, double number, double mutil);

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

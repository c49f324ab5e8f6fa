// Round trips booked with the core rules, each checked against hand arithmetic:
// cash, close profit and asset of an account of 100,000 that opens a position,
// values it at one day's close and closes it; then trips with slippage closed in
// two parts, ex-dates, the margin of a futures account, money printed to the cent
// prices as the records write them, and profits at an exact half cent, costs
// averaged from several opens among them.
#include "qtcore/book_math.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/float_precision.hpp"
#include "qtcore/money.hpp"
#include "qtcore/number_text.hpp"
#include "qtcore/option_pricing.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace bk = qt::books;
namespace booking = qt::booking;
using E = qt::money::Exact;

namespace {

int failures = 0;

// The amount a decimal written in the table stands for.
E X(double x) { return qt::money::decimal_of(x); }

void same_cents(const char *what, const char *row, const E &got, double want) {
    std::string g = qt::money::cents_text(got), w = qt::money::cents_text(X(want));
    if (g == w)
        return;
    ++failures;
    std::printf("FAIL %s: %s is %s (%.17g), by hand %s\n", row, what, g.c_str(), got.value(), w.c_str());
}

enum class Market { stock, future, option };

struct Trip {
    const char *name;
    Market market;
    int side;  // +1 long, -1 short
    double number, mutil, fee_per_unit;
    double open, day_close, close;  // prices
    // by hand
    double day_asset, close_profit, cash;
};

constexpr double init = 100000.0;
constexpr double uly = 2.6, strike = 2.5;  // of the option rows: a call in the money

constexpr double futures_rate = 0.1;

// Margin `number` held keeps at `price`, as the books revalue it each day (the
// futures book at the held cost, the option book at the day's close).
E day_margin(Market market, int side, double mutil, double number, double price, const E &held_margin) {
    switch (market) {
    case Market::stock:
        return held_margin;  // the cost
    case Market::future:
        return booking::position_margin(X(price), X(number), X(mutil), X(futures_rate));
    case Market::option:
        return qt::pricing::option_margin(side < 0, X(price), X(mutil), X(uly), X(strike), true) * X(number);
    }
    return E();
}

// Opens t's position from the initial cash: false (a failure counted) when the
// open is refused.
template <typename T> bool open_trip(const T &t, double slippage, E &cash, E &margin) {
    bk::Fee fee{E(), X(t.fee_per_unit)};
    bool future = t.market == Market::future;
    bool written = t.market == Market::option && t.side < 0;
    cash = X(init), margin = E();
    bool accepted;
    if (t.market == Market::option) {
        E per_contract = qt::pricing::option_margin(written, X(t.open), X(t.mutil), X(uly), X(strike), true);
        bk::OptionOpen o = bk::option_open(cash, written, X(t.open), X(t.mutil), fee, X(slippage), X(t.number),
                                           per_contract);
        accepted = o.accepted;
        cash = o.cash, margin = o.capital;
    } else {
        bk::TradeCosts c = bk::trade_costs(X(t.number), X(t.open), X(t.mutil), fee, X(slippage),
                                           X(future ? futures_rate : 1.0), future);
        accepted = !bk::lacks_cash(cash, c);
        cash += booking::open_cash(E(), c.margin, c.fee, c.slippage);
        margin = c.margin;
    }
    if (!accepted) {
        ++failures;
        std::printf("FAIL %s: open refused\n", t.name);
    }
    return accepted;
}

void round_trip(const Trip &t) {
    bk::Fee fee{E(), X(t.fee_per_unit)};
    bool future = t.market == Market::future;
    bool written = t.market == Market::option && t.side < 0;
    E cash, margin;
    if (!open_trip(t, 0.0, cash, margin))
        return;

    // the day's settlement: margin revalued, the asset valued at the close
    E revalued = day_margin(t.market, t.side, t.mutil, t.number, t.market == Market::future ? t.open : t.day_close,
                            margin);
    cash += margin - revalued;
    margin = revalued;
    E floating = bk::option_profit(t.side, X(t.day_close), X(t.open), X(t.number), X(t.mutil));
    E owed = booking::premium_owed(written, X(t.open), X(t.number), X(t.mutil));
    same_cents("day asset", t.name, booking::asset(cash, owed, margin, floating), t.day_asset);

    // close
    bk::TradeCosts c = bk::trade_costs(X(t.number), X(t.close), X(t.mutil), fee, E(), E(), future);
    E released = bk::released_margin(X(t.number), X(t.number), margin);
    E profit = t.market == Market::option
                   ? bk::option_profit(t.side, X(t.close), X(t.open), X(t.number), X(t.mutil))
                   : bk::close_profit(t.side > 0, X(t.close), X(t.open), X(t.number), X(t.mutil));
    cash += booking::close_cash(released, profit, owed, c.fee, c.slippage);
    same_cents("close profit", t.name, profit, t.close_profit);
    same_cents("cash", t.name, cash, t.cash);
    same_cents("asset after the close", t.name, booking::asset(cash, E(), E(), E()), t.cash);
}

// Fees: 3.00 a side for 1,000 shares, 10.00 for 2 lots, 2.00 for a contract.
const Trip trips[] = {
    // name                   market          side  number mutil  fee    open   day    close  day asset  profit  cash
    {"stock flat",            Market::stock,  1,    1000,  1,     0.003, 10.00, 10.50, 10.00, 100497.00, 0,      99994.00},
    {"stock gain",            Market::stock,  1,    1000,  1,     0.003, 10.00, 10.50, 11.00, 100497.00, 1000,   100994.00},
    {"stock loss",            Market::stock,  1,    1000,  1,     0.003, 10.00, 9.50,  9.00,  99497.00,  -1000,  98994.00},
    {"futures long flat",     Market::future, 1,    2,     10,    5,     3500,  3550,  3500,  100990.00, 0,      99980.00},
    {"futures long gain",     Market::future, 1,    2,     10,    5,     3500,  3550,  3600,  100990.00, 2000,   101980.00},
    {"futures long loss",     Market::future, 1,    2,     10,    5,     3500,  3450,  3400,  98990.00,  -2000,  97980.00},
    {"futures short flat",    Market::future, -1,   2,     10,    5,     3500,  3450,  3500,  100990.00, 0,      99980.00},
    {"futures short gain",    Market::future, -1,   2,     10,    5,     3500,  3450,  3400,  100990.00, 2000,   101980.00},
    {"futures short loss",    Market::future, -1,   2,     10,    5,     3500,  3550,  3600,  98990.00,  -2000,  97980.00},
    {"long option flat",      Market::option, 1,    1,     10000, 2,     0.25,  0.30,  0.25,  100498.00, 0,      99996.00},
    {"long option gain",      Market::option, 1,    1,     10000, 2,     0.25,  0.30,  0.30,  100498.00, 500,    100496.00},
    {"long option loss",      Market::option, 1,    1,     10000, 2,     0.25,  0.20,  0.20,  99498.00,  -500,   99496.00},
    {"written option flat",   Market::option, -1,   1,     10000, 2,     0.25,  0.25,  0.25,  99998.00,  0,      99996.00},
    {"written option gain",   Market::option, -1,   1,     10000, 2,     0.25,  0.20,  0.20,  100498.00, 500,    100496.00},
    {"written option loss",   Market::option, -1,   1,     10000, 2,     0.25,  0.30,  0.30,  99498.00,  -500,   99496.00},
    {"written call held",     Market::option, -1,   1,     10000, 2,     0.15,  0.15,  0.15,  99998.00,  0,      99996.00},
};

// Trips with slippage (a rate of the value; one unit's worth a futures trade),
// settled at the opening price, then closed in two parts.
struct PartTrip {
    const char *name;
    Market market;
    int side;
    double number, mutil, fee_per_unit, slippage;
    double open, first_close, part, last_close;  // `part` closed first at first_close
    // by hand
    double open_cash, part_cash, part_margin, close_profit, cash;
};

// Stocks: 3.00 a 1,000 shares, slippage 0.1 %; futures: 5.00 a lot, slippage one
// point (10.00 a trade), margin 10 %; options: 2.00 a contract, slippage 0.1 %.
// A written call (2.5, underlying 2.6) keeps (0.25 + 0.312) x 10,000 a contract.
const PartTrip part_trips[] = {
    // name           market          side number mutil  fee    slip   open   first  part last   open cash  part cash  part margin profit cash
    {"stock",         Market::stock,  1,   1000,  1,     0.003, 0.001, 10.00, 11.00, 400, 9.00,  89987.00,  94381.40,  6000.00,  -200,  99774.20},
    {"futures long",  Market::future, 1,   3,     10,    5,     1,     3500,  3600,  1,   3450,  89475.00,  93960.00,  7000.00,  0,     99940.00},
    {"futures short", Market::future, -1,  3,     10,    5,     1,     3500,  3400,  1,   3550,  89475.00,  93960.00,  7000.00,  0,     99940.00},
    {"option bought", Market::option, 1,   2,     10000, 2,     0.001, 0.25,  0.30,  1,   0.20,  94991.00,  97986.00,  2500.00,  0,     99982.00},
    {"option written",Market::option, -1,  2,     10000, 2,     0.001, 0.25,  0.20,  1,   0.30,  93751.00,  97367.00,  5620.00,  0,     99982.00},
};

void part_trip(const PartTrip &t) {
    bk::Fee fee{E(), X(t.fee_per_unit)};
    bool future = t.market == Market::future;
    bool written = t.market == Market::option && t.side < 0;
    E cash, margin;
    if (!open_trip(t, t.slippage, cash, margin))
        return;
    same_cents("cash after the open", t.name, cash, t.open_cash);

    // settled at the opening price: the cash does not move
    E revalued = day_margin(t.market, t.side, t.mutil, t.number, t.open, margin);
    cash += margin - revalued;
    margin = revalued;
    same_cents("cash after a settlement at an unchanged price", t.name, cash, t.open_cash);

    E held = X(t.number), profits;
    auto close = [&](E number, double price) {
        bk::TradeCosts c = bk::trade_costs(number, X(price), X(t.mutil), fee, X(t.slippage), E(), future);
        E released = bk::released_margin(number, held, margin);
        E profit = t.market == Market::option ? bk::option_profit(t.side, X(price), X(t.open), number, X(t.mutil))
                                              : bk::close_profit(t.side > 0, X(price), X(t.open), number, X(t.mutil));
        E owed = booking::premium_owed(written, X(t.open), number, X(t.mutil));
        cash += booking::close_cash(released, profit, owed, c.fee, c.slippage);
        margin -= released;
        held -= number;
        profits += profit;
    };
    close(X(t.part), t.first_close);
    same_cents("cash after the partial close", t.name, cash, t.part_cash);
    same_cents("margin after the partial close", t.name, margin, t.part_margin);
    close(held, t.last_close);
    same_cents("close profit", t.name, profits, t.close_profit);
    same_cents("cash", t.name, cash, t.cash);
    same_cents("margin after the last close", t.name, margin, 0.0);
}

// One IF lot (multiplier 300, margin 10 %, fee 0.01 %, one point of slippage)
// bought at 3,800.0 with 300,000: its margin stays 114,000.00 through the day's
// settlement, so two more lots (228,000.00 of margin) are refused.
void futures_account() {
    bk::Fee fee{X(0.0001), E()};
    bk::TradeCosts c = bk::trade_costs(E(1), E(3800), E(300), fee, E(1), X(futures_rate), true);
    same_cents("margin", "IF", c.margin, 114000.00);
    E cash = E(300000) + booking::open_cash(E(), c.margin, c.fee, c.slippage);
    same_cents("cash after the open", "IF", cash, 185586.00);
    E revalued = booking::position_margin(E(3800), E(1), E(300), X(futures_rate));
    cash += c.margin - revalued;
    same_cents("margin after the settlement", "IF", revalued, 114000.00);
    same_cents("cash after the settlement", "IF", cash, 185586.00);
    if (!bk::lacks_cash(cash, bk::trade_costs(E(2), E(3800), E(300), fee, E(1), X(futures_rate), true))) {
        ++failures;
        std::printf("FAIL IF: two more lots accepted with %.2f of cash\n", cash.value());
    }
}

// Ex-dates on 1,000 shares bought at 10.00, all sold at 10.00 afterwards.
void ex_dates() {
    // rights 2 per 10 at 5.00: the 200 shares enter at their price
    E cost = booking::ex_date_cost(E(10), E(1000), E(), E());
    cost = bk::average_price(E(1000), cost, E(200), E(5), E(1200));
    same_cents("cost x 10,000", "rights", cost * E(10000), 91666.67);
    same_cents("close profit", "rights", bk::close_profit(true, E(10), cost, E(1200), E(1)), 1000.00);

    // bonus 3 per 10: 300 more shares at the reset cost
    cost = booking::ex_date_cost(E(10), E(1000), E(), E(300));
    same_cents("cost x 10,000", "bonus", cost * E(10000), 76923.08);
    same_cents("close profit", "bonus", bk::close_profit(true, E(10), cost, E(1300), E(1)), 3000.00);

    // cash 5 per 10, a tenth withheld: 450.00 paid, the cost 9.55
    same_cents("dividend", "cash dividend", booking::net_dividend(100, E(5)), 450.00);
    cost = booking::ex_date_cost(E(10), E(1000), booking::net_dividend(100, E(5)), E());
    same_cents("cost", "cash dividend", cost, 9.55);
    same_cents("close profit", "cash dividend", bk::close_profit(true, E(10), cost, E(1000), E(1)), 450.00);

    // 1,005 shares, cash 5 and bonus 3 per 10 on the 100 whole tens: 450.00 and
    // 300 shares credited; the 1,305 sold at 10.00 made 13,050 + 450 - 10,050
    long long bonus = booking::ex_date_shares(100, 3.0);
    E dividend = booking::net_dividend(100, E(5));
    cost = booking::ex_date_cost(E(10), E(1005), dividend, E(bonus));
    same_cents("close profit", "1,005 shares", bk::close_profit(true, E(10), cost, E(1005 + bonus), E(1)) + dividend,
               3450.00 + 450.00);

    // bonus and rights counts from the decimal amount: 2.3 per 10 on 100 tens is 230
    for (long long tens : {10LL, 100LL, 101LL, 12345LL})
        for (int k = 1; k <= 99; ++k) {
            long long got = booking::ex_date_shares(tens, k / 10.0), want = tens * k / 10;
            if (got != want) {
                ++failures;
                std::printf("FAIL %lld tens at %.1f per ten: %lld shares, by hand %lld\n", tens, k / 10.0, got,
                            want);
            }
        }
    if (booking::ex_date_shares(7, 0.25) != 1 || booking::ex_date_shares(100, 0.0) != 0 ||
        booking::ex_date_shares(0, 3.0) != 0) {
        ++failures;
        std::printf("FAIL ex_date_shares of 0.25, 0 or no tens\n");
    }
}

// Money to the cent, half away from zero on the decimal the double stands for.
void cents() {
    struct {
        double value;
        const char *text;
    } const cases[] = {
        {134.775, "134.78"},    {-134.775, "-134.78"}, {0.125, "0.13"},      {2.675, "2.68"},
        {1.005, "1.01"},        {134.774999, "134.77"}, {0.0, "0.00"},       {-0.001, "0.00"},
        {-0.005, "-0.01"},      {0.0049, "0.00"},      {1e-300, "0.00"},     {999999999.995, "1000000000.00"},
        {185586.0, "185586.00"}, {1234567890123.455, "1234567890123.46"}, {2e13, "20000000000000.00"},
    };
    for (auto c : cases)
        if (qt::money::cents_text(X(c.value)) != c.text) {
            ++failures;
            std::printf("FAIL cents of %.17g: %s, by hand %s\n", c.value, qt::money::cents_text(X(c.value)).c_str(),
                        c.text);
        }
}

// Prices of float32 columns are taken as the decimals they stand for.
void float32_prices() {
    struct {
        float stored;
        double decimal;
    } const cases[] = {{18.7f, 18.7}, {0.1235f, 0.1235}, {3500.0f, 3500.0}, {9.99f, 9.99}, {0.0f, 0.0}};
    for (auto c : cases)
        if (qt::numbers::float32_decimal(c.stored) != c.decimal) {
            ++failures;
            std::printf("FAIL float32 %.17g reads %.17g, not %.17g\n", double(c.stored),
                        qt::numbers::float32_decimal(c.stored), c.decimal);
        }
    // 1,000 shares bought at 18.43, valued at a stored close of 18.70: 270.00 exactly
    E floating = bk::close_profit(true, X(qt::numbers::float32_decimal(18.7f)), X(18.43), E(1000), E(1));
    if (!(floating == E(270))) {
        ++failures;
        std::printf("FAIL float32 valuation %.6f, by hand 270.00\n", floating.value());
    }
}

// Prices written to a record read back as the same double: a cost reset over
// an ex-date (11,000 / 1,200) and an option's fourth decimal survive a reload,
// and the close after it takes the profit of the hand arithmetic.
void prices() {
    struct {
        double value;
        const char *text;
    } const cases[] = {
        {10.0, "10.00"},         {12.5, "12.50"},    {0.1235, "0.1235"}, {11000.0 / 1200, "9.166666666666666"},
        {10.515, "10.515"},      {0.0, "0.00"},      {-0.0, "-0.00"},    {-3.5, "-3.50"},
        {3800.0, "3800.00"},     {1e20, "100000000000000000000.00"},     {5e-324, nullptr},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (auto c : cases) {
        std::string text = qt::text::price_text(c.value, 2);
        auto back = qt::text::read_real(text);
        if ((c.text && text != c.text) || !back || std::memcmp(&*back, &c.value, sizeof c.value) != 0) {
            ++failures;
            std::printf("FAIL price %.17g written %s\n", c.value, text.c_str());
        }
    }
    if (qt::text::price_text(0.1235, 4) != "0.1235" || qt::text::price_text(2.5, 4) != "2.5000" ||
        qt::text::price_text(7.0, 0) != "7") {
        ++failures;
        std::printf("FAIL price with at least 4 or 0 decimals\n");
    }
    // 1,200 shares at a cost of 11,000 / 1,200 sold at 10.00 after a reload: 1,000.00
    E cost = qt::money::stored(*qt::text::read_real(qt::text::price_text(11000.0 / 1200, 2)));
    same_cents("close profit", "ex-date cost reloaded", bk::close_profit(true, E(10), cost, E(1200), E(1)), 1000.0);
    // 10 options bought at 0.1235 (multiplier 10,000) sold at 0.1300 after a reload: 650.00
    cost = qt::money::stored(*qt::text::read_real(qt::text::price_text(0.1235, 2)));
    same_cents("close profit", "option cost reloaded", bk::close_profit(true, X(0.13), cost, E(10), E(10000)), 650.0);
}

// Profits at an exact half cent print half up: two buys averaged into the cost,
// part of the holding closed. Worked out in doubles, each printed a cent short.
void last_cent() {
    struct {
        const char *name;
        Market market;
        int side;
        double n1, p1, n2, p2;    // the two opening fills
        double price, number, mutil;  // the close
        const char *profit;       // by hand
    } const cases[] = {
        {"stock loss",          Market::stock,  1,  4000, 10.64,  4000, 10.65,  10.63,  6083, 1,     "-91.25"},
        {"stock gain",          Market::stock,  1,  100,  9.21,   1500, 9.55,   9.77,   1420, 1,     "342.58"},
        {"futures long loss",   Market::future, 1,  19,   3501.6, 13,   3502.0, 3500.4, 23,   10,    "-313.38"},
        {"futures short gain",  Market::future, -1, 9,    3501.2, 7,    3500.2, 3500.6, 5,    10,    "8.13"},
        {"option bought loss",  Market::option, 1,  6,    0.1238, 10,   0.1237, 0.1236, 7,    10000, "-9.63"},
        {"option written loss", Market::option, -1, 3,    0.1242, 13,   0.1241, 0.1243, 14,   10000, "-25.38"},
    };
    for (auto c : cases) {
        E cost = bk::average_price(X(c.n1), X(c.p1), X(c.n2), X(c.p2), X(c.n1 + c.n2));
        E profit = c.market == Market::option
                       ? bk::option_profit(c.side, X(c.price), cost, X(c.number), X(c.mutil))
                       : bk::close_profit(c.side > 0, X(c.price), cost, X(c.number), X(c.mutil));
        // the floating profit at the same price, from a cost read back from its record
        E reloaded = qt::money::stored(*qt::text::read_real(qt::text::price_text(cost.value(), 2)));
        E floating = bk::option_profit(c.side, X(c.price), reloaded, X(c.number), X(c.mutil));
        for (const E &got : {profit, floating})
            if (qt::money::cents_text(got) != c.profit) {
                ++failures;
                std::printf("FAIL %s: profit %.17g prints %s, by hand %s\n", c.name, got.value(),
                            qt::money::cents_text(got).c_str(), c.profit);
            }
    }
    // no side, no profit; a value beyond 128 bits is held as its double
    if (bk::option_profit(0, E(10), E(9), E(100), E(1)).sign() != 0 ||
        bk::close_profit(true, E::approximate(2e300), E::approximate(1e-300), E(3), E(1)).value() != 6e300) {
        ++failures;
        std::printf("FAIL profit without a side or beyond the exact range\n");
    }
}

// Ties on a cost averaged from several opens, by hand on the exact average
// (8.035; 4,823 / 600 where it has no short decimal): the close profit and the
// floating profit of what is left at the same price, from the cost read back
// from its record. Every one prints half away from zero.
void averaged_ties() {
    struct {
        const char *name;
        Market market;
        int side;
        double opens[3][2];             // number, price; 0 ends the list
        double price, number, mutil;    // the close
        const char *profit, *floating;  // by hand
    } const cases[] = {
        {"stock 8.03 and 8.04",        Market::stock,  1,  {{100, 8.03}, {100, 8.04}},        8.00,     1,   1,     "-0.04",  "-6.97"},
        {"stock 8.05 and 8.06",        Market::stock,  1,  {{500, 8.05}, {500, 8.06}},        8.10,     333, 1,     "14.99",  "30.02"},
        {"ETF 6.395 and 6.396",        Market::stock,  1,  {{100, 6.395}, {100, 6.396}},      6.353,    150, 1,     "-6.38",  "-2.13"},
        {"stock in sixths",            Market::stock,  1,  {{1, 8.03}, {2, 8.04}, {3, 8.04}}, 8.04,     3,   1,     "0.01",   "0.01"},
        {"ETF in thirds",              Market::stock,  1,  {{1, 6.391}, {2, 6.392}},          6.39,     3,   1,     "-0.01",  "0.00"},
        {"futures long",               Market::future, 1,  {{13, 3604.051}, {13, 3604.052}},  3604.052, 13,  10,    "0.07",   "0.07"},
        {"futures short",              Market::future, -1, {{13, 3604.051}, {13, 3604.052}},  3604.051, 13,  10,    "0.07",   "0.07"},
        {"futures long in sixths",     Market::future, 1,  {{1, 3604.051}, {5, 3604.052}},    3604.052, 3,   10,    "0.01",   "0.01"},
        {"futures short in sixths",    Market::future, -1, {{1, 3604.051}, {5, 3604.052}},    3604.051, 3,   10,    "0.03",   "0.03"},
        {"option bought",              Market::option, 1,  {{1, 0.1237}, {199, 0.1238}},      0.1236,   1,   10000, "-2.00",  "-397.01"},
        {"option written",             Market::option, -1, {{1, 0.1237}, {199, 0.1238}},      0.1236,   1,   10000, "2.00",   "397.01"},
        {"option bought in 600ths",    Market::option, 1,  {{1, 0.1237}, {599, 0.1238}},      0.1236,   3,   10000, "-6.00",  "-1193.01"},
        {"option written in 600ths",   Market::option, -1, {{1, 0.1237}, {599, 0.1238}},      0.1236,   3,   10000, "6.00",   "1193.01"},
    };
    for (auto c : cases) {
        E held, cost;
        for (auto [number, price] : c.opens)
            if (number != 0.0) {
                cost = bk::average_price(held, cost, X(number), X(price), held + X(number));
                held += X(number);
            }
        auto profit = [&](const E &cost, const E &number) {
            return c.market == Market::option
                       ? bk::option_profit(c.side, X(c.price), cost, number, X(c.mutil))
                       : bk::close_profit(c.side > 0, X(c.price), cost, number, X(c.mutil));
        };
        E reloaded = qt::money::stored(*qt::text::read_real(qt::text::price_text(cost.value(), 2)));
        std::string got[] = {qt::money::cents_text(profit(cost, X(c.number))),
                             qt::money::cents_text(profit(reloaded, held - X(c.number)))};
        if (got[0] != c.profit || got[1] != c.floating) {
            ++failures;
            std::printf("FAIL %s at a cost of %.17g: profit %s, floating %s, by hand %s, %s\n", c.name, cost.value(),
                        got[0].c_str(), got[1].c_str(), c.profit, c.floating);
        }
    }
}

}  // namespace

int main() {
    for (const Trip &t : trips)
        round_trip(t);
    for (const PartTrip &t : part_trips)
        part_trip(t);
    futures_account();
    ex_dates();
    cents();
    float32_prices();
    prices();
    last_cent();
    averaged_ties();
    if (failures)
        std::printf("%d failed\n", failures);
    else
        std::printf("booking: %zu round trips, %zu partial closes, ex-dates, cents, float32 prices and record "
                    "prices and averaged-cost ties agree with hand arithmetic\n",
                    std::size(trips), std::size(part_trips));
    return failures ? 1 : 0;
}

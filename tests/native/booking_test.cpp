// Round trips booked with the core rules, each checked against hand arithmetic:
// cash, close profit and asset of an account of 100,000 that opens a position,
// values it at one day's close and closes it.
#include "qtcore/book_math.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/float_precision.hpp"
#include "qtcore/option_pricing.hpp"

#include <cmath>
#include <cstdio>

namespace bk = qt::books;
namespace booking = qt::booking;

namespace {

int failures = 0;

void same_cents(const char *what, const char *row, double got, double want) {
    if (std::fabs(got - want) < 0.005)
        return;
    ++failures;
    std::printf("FAIL %s: %s is %.6f, by hand %.2f\n", row, what, got, want);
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

// Margin a position keeps at `price`, as the books revalue it each day.
double day_margin(const Trip &t, double price, double held_margin) {
    switch (t.market) {
    case Market::stock:
        return held_margin;  // the cost
    case Market::future:
        return price * t.number * t.mutil;
    case Market::option:
        return qt::pricing::option_margin(t.side < 0, price, t.mutil, uly, strike, true) * t.number;
    }
    return 0.0;
}

void round_trip(const Trip &t) {
    bk::Fee fee{0.0, t.fee_per_unit};
    bool future = t.market == Market::future;
    bool written = t.market == Market::option && t.side < 0;
    double cash = init, margin = 0.0;

    // open
    if (t.market == Market::option) {
        double per_contract = qt::pricing::option_margin(written, t.open, t.mutil, uly, strike, true);
        bk::OptionOpen o = bk::option_open(cash, written, t.open, t.mutil, fee, 0.0, t.number, per_contract);
        if (!o.accepted) {
            ++failures;
            std::printf("FAIL %s: open refused\n", t.name);
            return;
        }
        cash = o.cash, margin = o.capital;
    } else {
        bk::TradeCosts c = bk::trade_costs(t.number, t.open, t.mutil, fee, 0.0, future ? 0.1 : 1.0, future);
        cash += booking::open_cash(0.0, c.margin, c.fee, c.slippage);
        margin = c.margin;
    }

    // the day's settlement: margin revalued, the asset valued at the close
    double revalued = day_margin(t, t.day_close, margin);
    cash += margin - revalued;
    margin = revalued;
    double floating = bk::option_profit(t.side, t.day_close, t.open, t.number, t.mutil);
    double owed = booking::premium_owed(written, t.open, t.number, t.mutil);
    same_cents("day asset", t.name, booking::asset(cash, owed, margin, floating), t.day_asset);

    // close
    bk::TradeCosts c = bk::trade_costs(t.number, t.close, t.mutil, fee, 0.0, 0.0, future);
    double released = bk::released_margin(t.number, t.number, margin);
    double profit = t.market == Market::option
                        ? bk::option_profit(t.side, t.close, t.open, t.number, t.mutil)
                        : bk::close_profit(t.side > 0, t.close, t.open, t.number, t.mutil);
    cash += booking::close_cash(released, profit, owed, c.fee, c.slippage);
    same_cents("close profit", t.name, profit, t.close_profit);
    same_cents("cash", t.name, cash, t.cash);
    same_cents("asset after the close", t.name, booking::asset(cash, 0.0, 0.0, 0.0), t.cash);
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

// Ex-dates on 1,000 shares bought at 10.00, all sold at 10.00 afterwards.
void ex_dates() {
    // rights 2 per 10 at 5.00: the 200 shares enter at their price
    double cost = booking::ex_date_cost(10.0, 0.0, 0.0);
    cost = bk::average_price(1000, cost, 200, 5.0, 1200);
    same_cents("cost x 10,000", "rights", cost * 10000, 91666.67);
    same_cents("close profit", "rights", bk::close_profit(true, 10.0, cost, 1200, 1), 1000.00);

    // bonus 3 per 10: 300 more shares at the reset cost
    cost = booking::ex_date_cost(10.0, 0.0, 3.0);
    same_cents("cost x 10,000", "bonus", cost * 10000, 76923.08);
    same_cents("close profit", "bonus", bk::close_profit(true, 10.0, cost, 1300, 1), 3000.00);

    // cash 5 per 10, a tenth withheld: 450.00 paid, the cost 9.55
    same_cents("dividend", "cash dividend", booking::net_dividend(100, 5.0), 450.00);
    cost = booking::ex_date_cost(10.0, 5.0, 0.0);
    same_cents("cost", "cash dividend", cost, 9.55);
    same_cents("close profit", "cash dividend", bk::close_profit(true, 10.0, cost, 1000, 1), 450.00);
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
    double floating = bk::close_profit(true, qt::numbers::float32_decimal(18.7f), 18.43, 1000, 1);
    if (std::round(floating * 100) != 27000) {
        ++failures;
        std::printf("FAIL float32 valuation %.6f, by hand 270.00\n", floating);
    }
}

}  // namespace

int main() {
    for (const Trip &t : trips)
        round_trip(t);
    ex_dates();
    float32_prices();
    if (failures)
        std::printf("%d failed\n", failures);
    else
        std::printf("booking: %zu round trips, ex-dates and float32 prices agree with hand arithmetic\n",
                    std::size(trips));
    return failures ? 1 : 0;
}

// Money held exactly through the books' operations, each row against hand
// arithmetic: ex-date costs, averages after part sales, the margin a part close
// leaves, futures cash over many fills, price moves of long decimals, rights of
// no whole share, amounts read back from Python and from record files, and
// returns printed without a negative zero.
#include "qtcore/book_math.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/money.hpp"
#include "qtcore/number_text.hpp"
#include "qtcore/statistics.hpp"

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace bk = qt::books;
namespace booking = qt::booking;
using E = qt::money::Exact;
using qt::money::cents_text;

namespace {

int failures = 0;

E X(double x) { return qt::money::decimal_of(x); }

void check(bool ok, const char *row, const std::string &got, const char *want) {
    if (ok)
        return;
    ++failures;
    std::printf("FAIL %s: %s, by hand %s\n", row, got.c_str(), want);
}

void same_cents(const char *row, const E &got, const char *want) {
    std::string text = cents_text(got);
    check(text == want, row, text, want);
}

void same(const char *row, const E &got, const E &want) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", got.value());
    char by_hand[64];
    std::snprintf(by_hand, sizeof by_hand, "%.17g", want.value());
    check(got == want && got.exact(), row, text, by_hand);
}

// Ex-dates on the prices as stored; the cost the book keeps is exact.
void ex_dates() {
    // 2,900 at 11.13, 0.125 per ten: 290 tens x 0.125 x 0.9 = 32.625 credited;
    // cost (32,277 - 32.625) / 2,900 = 11.11875; all sold at 12.68: 4,527.625
    E credited = booking::net_dividend(290, X(0.125));
    same("dividend 0.125 per ten on 2,900", credited, E::ratio(32625, 1000));
    E cost = booking::ex_date_cost(X(11.13), E(2900), credited, E());
    same("cost after the ex-date", cost, E::ratio(1111875, 100000));
    check(cost.value() == 11.11875, "cost as Python reads it", std::to_string(cost.value()), "11.11875");
    same_cents("profit of 2,900 sold at 12.68", bk::close_profit(true, X(12.68), cost, E(2900), E(1)), "4527.63");

    // 1,500 at 39.84, 0.495 and 2 bonus shares per ten: 66.825 and 300 shares;
    // cost (59,760 - 66.825) / 1,800; 1,800 sold at 36.87: 6,672.825
    credited = booking::net_dividend(150, X(0.495));
    long long bonus = booking::ex_date_shares(150, 2.0);
    check(bonus == 300, "bonus shares of 2 per ten on 150 tens", std::to_string(bonus), "300");
    cost = booking::ex_date_cost(X(39.84), E(1500), credited, E(bonus));
    same("cost after cash and bonus", cost, E::ratio(59693175, 1800000));
    same_cents("profit of 1,800 sold at 36.87", bk::close_profit(true, X(36.87), cost, E(1800), E(1)), "6672.83");

    // an ex-date on an averaged position: 100 at 8.03 and 200 at 8.04 cost
    // 2,411 / 300; 1.5 and 3 bonus shares per ten on 30 tens: 40.5 and 90
    // shares; cost 2,370.5 / 390; 150 sold at 6.20 (18.269...), 240 at 6.50
    // (101.230...): 119.50 in all, what 930 + 1,560 - 2,370.5 gives
    E avg = bk::average_price(E(100), X(8.03), E(200), X(8.04), E(300));
    same("average of 8.03 and 8.04", avg, E::ratio(2411, 300));
    cost = booking::ex_date_cost(avg, E(300), booking::net_dividend(30, X(1.5)), E(booking::ex_date_shares(30, 3.0)));
    same("averaged cost after the ex-date", cost, E::ratio(23705, 3900));
    E first = bk::close_profit(true, X(6.2), cost, E(150), E(1));
    E second = bk::close_profit(true, X(6.5), cost, E(240), E(1));
    same_cents("first part sold", first, "18.27");
    same_cents("rest sold", second, "101.23");
    same("both sales", first + second, E::ratio(1195, 10));

    // rights of 0.3 per ten on 15 shares: one ten, no whole share
    long long rights = booking::ex_date_shares(1, 0.3);
    check(rights == 0, "rights of 0.3 per ten on 15 shares", std::to_string(rights), "0");
}

// Buys and part sales of a 3-decimal fund: the cost stays the exact average
// whatever the sales between the buys; the day closes at 3.873 with a profit
// of exactly -117.525 (in doubles -117.52499999999834, a cent short).
void fund_chain() {
    struct {
        bool buy;
        int number;
        double price;
    } const fills[] = {{true, 2237, 3.944}, {false, 1200, 3.938}, {true, 2900, 3.909}, {false, 1600, 3.933},
                       {true, 400, 3.864},  {false, 1200, 3.91},  {true, 1013, 3.919}, {false, 400, 3.923},
                       {true, 1000, 3.943}, {false, 700, 3.902}};
    E held, cost, closed;
    for (auto f : fills) {
        if (f.buy) {
            cost = bk::average_price(held, cost, E(f.number), X(f.price), held + E(f.number));
            held += E(f.number);
        } else {
            closed += bk::close_profit(true, X(f.price), cost, E(f.number), E(1));
            held -= E(f.number);
        }
    }
    same("cost after five buys and sales", cost, E::ratio(10865842998293, 2769752255760));
    same("close profit of the five sales", closed, E::ratio(14322979481, 2826277812));
    E day = closed + bk::close_profit(true, X(3.873), cost, held, E(1));
    same("day profit", day, E::ratio(-4701, 40));
    same_cents("day profit printed", day, "-117.53");
    // the one limit: reloaded from its record, a cost of a denominator this
    // large is not recovered, only a number within half an ulp of it
    double written = *qt::text::read_real(qt::text::price_text(cost.value(), 2));
    E reloaded = qt::money::stored(written);
    check(reloaded.value() == written && !(reloaded == cost), "cost reloaded from its record",
          std::to_string(reloaded.value()), "the float written, not the fraction");
}

// 1,001 bought at 1.235, 1,000 sold: 1,235 of the 1,236.235 released, 1.235 left.
void margin_left() {
    E margin = booking::position_margin(X(1.235), E(1001), E(1), E(1));
    same("margin of 1,001 at 1.235", margin, E::ratio(1236235, 1000));
    E released = bk::released_margin(E(1000), E(1001), margin);
    same("released by 1,000", released, E(1235));
    same_cents("margin left", margin - released, "1.24");
}

// 1,000 random futures fills of two contracts through the book's operations,
// the cash handed to Python and read back after each move, against the same
// fills summed by hand as fractions.
void futures_cash() {
    struct Contract {
        long long mutil, rate_pct;  // margin rate in hundredths
        E held, cost, margin;
    };
    auto run = [](bool by_hand) {
        std::uint64_t state = 20260101;
        auto next = [&](std::uint64_t n) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (state >> 33) % n;
        };
        Contract contracts[] = {{10, 12, {}, {}, {}}, {300, 15, {}, {}, {}}};
        E cash(1000000);
        for (int i = 0; i < 1000; ++i) {
            Contract &c = contracts[next(2)];
            long long tenths = 35000 + (long long) next(2000);  // a price of one decimal
            E price = E::ratio(tenths, 10), mutil(c.mutil);
            long long lots = 1 + (long long) next(5);
            bool opening = c.held.sign() == 0 || next(2) == 0;
            if (!opening && lots > (long long) c.held.value())
                lots = (long long) c.held.value();
            if (by_hand) {
                E value = E::ratio(__int128(tenths) * lots * c.mutil, 10);
                E fee = value * E::ratio(23, 1000000), slip(c.mutil);
                if (opening) {
                    E margin = value * E::ratio(c.rate_pct, 100);
                    cash = cash - margin - fee - slip;
                    c.cost = (c.cost * c.held + value / mutil) / (c.held + E(lots));
                    c.margin += margin;
                    c.held += E(lots);
                } else {
                    E released = c.margin * E(lots) / c.held;
                    cash = cash + released + (value - c.cost * E(lots) * mutil) - fee - slip;
                    c.margin -= released;
                    c.held -= E(lots);
                }
                continue;
            }
            bk::Fee fee{X(0.000023), E()};
            if (opening) {
                bk::TradeCosts t = bk::trade_costs(E(lots), price, mutil, fee, E(1), E::ratio(c.rate_pct, 100), true);
                cash += booking::open_cash(E(), t.margin, t.fee, t.slippage);
                c.cost = bk::average_price(c.held, c.cost, E(lots), price, c.held + E(lots));
                c.held += E(lots);
                c.margin += t.margin;
            } else {
                bk::TradeCosts t = bk::trade_costs(E(lots), price, mutil, fee, E(1), E(), true);
                E released = bk::released_margin(E(lots), c.held, c.margin);
                E profit = bk::close_profit(true, price, c.cost, E(lots), mutil);
                cash += booking::close_cash(released, profit, E(), t.fee, t.slippage);
                c.margin -= released;
                c.held -= E(lots);
            }
        }
        return cash;
    };
    E booked = run(false), by_hand = run(true);
    same("cash after 1,000 futures fills", booked, by_hand);
    check(cents_text(booked) == cents_text(by_hand), "cash printed", cents_text(booked), cents_text(by_hand).c_str());
}

// A double stands for its shortest decimal; only a record file's float of 15
// or more digits is taken as the fraction it was written from.
void decimals() {
    same("price move of 8-decimal prices", booking::price_move(X(31.07294451), X(31.07145951), E(1000), E(1)),
         E::ratio(1485, 1000));
    same_cents("close profit of that move", booking::price_move(X(31.07294451), X(31.07145951), E(1000), E(1)), "1.49");
    std::uint64_t state = 7;
    int changed = 0;
    for (int i = 0; i < 40000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        long long digits = 100000000 + (long long) ((state >> 20) % 9000000000ull);
        double x = double(digits) / (i % 2 ? 1e8 : 1e9);  // 8 or 9 decimals
        E back = E::ratio(digits, i % 2 ? 100000000 : 1000000000);
        if (!(qt::money::stored(x) == back) || !(X(x) == back))
            ++changed;
    }
    check(changed == 0, "long decimals reloaded as other numbers", std::to_string(changed), "0");
    // the decimal of a float is its shortest round-trip text, whatever its digits
    int differ = 0;
    for (int i = 0; i < 200000; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        double x;
        if (i % 3 == 0) {  // any float of money's range
            std::uint64_t bits = (state >> 12) | (std::uint64_t(1012 + (state >> 58) % 40) << 52);
            std::memcpy(&x, &bits, sizeof x);
        } else {  // a decimal of 0 to 9 places
            x = double(std::int64_t(state >> 24) % 100000000000) / std::pow(10.0, int((state >> 8) % 10));
        }
        if (i % 2)
            x = -x;
        auto d = *qt::text::shortest_decimal(x);
        if (!(X(x) == E::decimal(d.digits, d.exponent)))
            ++differ;
    }
    check(differ == 0, "decimals unlike the shortest text", std::to_string(differ), "0");
    same("an average written whole, reloaded", qt::money::stored(24.11 / 3), E::ratio(2411, 300));
    same("a 14-digit decimal reloaded", qt::money::stored(1234.5678901234), X(1234.5678901234));
    // a float stands for an amount by its shortest decimal alone
    struct {
        const char *row;
        E amount;
        bool reads;
    } reads[] = {
        {"a third", E::ratio(1, 3), false},
        {"0.1", E::ratio(1, 10), true},
        {"8,497.525", E::ratio(8497525, 1000), true},
        {"a whole amount", E(483), true},
        {"0.1 and 10^-22", E::decimal(__int128(1000000000000000000) * 1000 + 1, -22), false},
        {"an average 24.095 / 3", E::ratio(24095, 3000), false},
    };
    for (auto &r : reads)
        check(qt::money::reads_as(r.amount.value(), r.amount) == r.reads, r.row, r.reads ? "no" : "yes",
              r.reads ? "yes" : "no");
    check(!qt::money::reads_as(0.1, E::ratio(1, 3)), "another double", "yes", "no");
}

// Money to the cent from the exact amount, half away from zero.
void cents() {
    same_cents("37,500 x 11.98 x 0.0003", E(37500) * X(11.98) * X(0.0003), "134.78");
    same_cents("-134.775", X(-134.775), "-134.78");
    same_cents("a third", E::ratio(1, 3), "0.33");
    same_cents("minus two thirds of a cent", E::ratio(-2, 300), "-0.01");
    same_cents("minus a third of a cent", E::ratio(-1, 300), "0.00");
    same_cents("-284.745", X(-284.745), "-284.75");
    // past 128 bits the amount stays exact, and comes back when it fits
    E big = E::ratio(1, 3);
    for (int i = 0; i < 12; ++i)
        big = big * E::ratio(1000003, 999983);
    check(big.big() && big.exact(), "a denominator past 128 bits", std::to_string(big.value()), "held exactly");
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", big.value());
    check(std::string(text) == "0.3334133434942424", "its double", text, "0.3334133434942424");
    for (int i = 0; i < 12; ++i)
        big = big / E::ratio(1000003, 999983);
    same("back to a third", big, E::ratio(1, 3));
    check(!big.big(), "back within 128 bits", "big", "small");
    same_cents("cents past 128 bits", E::ratio(1, 3) * E::ratio(1000003, 999983) * E::ratio(1000003, 999983) *
                                          E::ratio(1000003, 999983) * E::ratio(1000003, 999983) *
                                          E::ratio(999999999999999989, 7) * E::ratio(7, 999999999999999989),
               "0.33");
}

// Returns print as zero when they round to it: no "-0.000%".
void returns() {
    struct {
        double value;
        int places;
        const char *text;
    } const cases[] = {{-0.0004, 3, "0.000"}, {-0.0005001, 3, "-0.001"}, {0.0004, 3, "0.000"},
                       {-0.004, 2, "0.00"},   {-0.0, 3, "0.000"},        {-1.25, 2, "-1.25"}};
    for (auto c : cases) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", c.places, qt::stats::unsigned_zero(c.value, c.places));
        check(std::string(text) == c.text, "percent", text, c.text);
    }
}

}  // namespace

int main() {
    ex_dates();
    fund_chain();
    margin_left();
    futures_cash();
    decimals();
    cents();
    returns();
    if (failures)
        std::printf("%d failed\n", failures);
    else
        std::printf("money: ex-dates, fund chain, margin left, 1,000 futures fills, decimals, cents and returns "
                    "agree with hand arithmetic\n");
    return failures ? 1 : 0;
}

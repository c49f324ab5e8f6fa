#include "qtcore/booking.hpp"

namespace qt::booking {

namespace {

constexpr double kept = 0.9;  // of a cash dividend: a tenth is withheld

}  // namespace

double ex_date_cost(double cost, double dividend, double bonus) {
    return (cost - dividend * kept / 10) / (1 + bonus / 10);
}

double net_dividend(double tens, double dividend) { return tens * dividend * kept; }

double premium_owed(bool written, double pos_price, double number, double mutil) {
    return written ? -pos_price * number * mutil : 0.0;
}

double open_cash(double premium_received, double margin, double fee, double slippage) {
    return premium_received - margin - fee - slippage;
}

double close_cash(double released_margin, double profit, double premium_owed, double fee, double slippage) {
    return released_margin + profit + premium_owed - fee - slippage;
}

double asset(double cash, double premium_owed, double margin, double floating) {
    return cash + premium_owed + margin + floating;
}

}  // namespace qt::booking

#include "qtcore/booking.hpp"

#include <charconv>
#include <cmath>

namespace qt::booking {

namespace {

constexpr double kept = 0.9;  // of a cash dividend: a tenth is withheld

}  // namespace

double ex_date_cost(double cost, double held, double dividend_credited, double bonus_shares) {
    double shares = held + bonus_shares;
    return shares == 0.0 ? cost : (cost * held - dividend_credited) / shares;
}

double net_dividend(double tens, double dividend) { return tens * dividend * kept; }

long long ex_date_shares(long long tens, double per_ten) {
    if (tens <= 0 || !(per_ten > 0) || !std::isfinite(per_ten))
        return 0;
    // The shortest text that reads back as per_ten: its digits and exponent.
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, per_ten, std::chars_format::scientific).ptr;
    __int128 digits = 0;
    int places = 0;  // digits after the first
    const char *p = text;
    for (bool first = true; p < end && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') {
            digits = digits * 10 + (*p - '0');
            places += first ? 0 : 1;
            first = false;
        }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    int scale = exponent - places;  // per_ten = digits x 10^scale
    if (scale > 18)
        return static_cast<long long>(tens * per_ten);  // far beyond any share count
    __int128 shares = digits * tens;
    for (; scale > 0; --scale)
        shares *= 10;
    for (; scale < 0 && shares > 0; ++scale)
        shares /= 10;
    return static_cast<long long>(shares);
}

double position_margin(double price, double number, double mutil, double rate) {
    return price * number * mutil * rate;
}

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

#include "qtcore/booking.hpp"

#include "qtcore/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace qt::booking {

namespace {

constexpr double kept = 0.9;  // of a cash dividend: a tenth is withheld

bool times_ten_to(__int128 &x, int places) {
    for (; places > 0; --places)
        if (__builtin_mul_overflow(x, 10, &x))
            return false;
    return true;
}

// digits x 10^exponent, the double nearest it.
double decimal_value(__int128 digits, int exponent) {
    static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr __int128 exact = __int128(1) << 53;
    if (digits > -exact && digits < exact && exponent >= -22 && exponent <= 22) {
        // both exact: one rounding, to the nearest
        double d = double(digits);
        return exponent >= 0 ? d * pow10[exponent] : d / pow10[-exponent];
    }
    char text[64], *p = text + sizeof text;
    bool negative = digits < 0;
    unsigned __int128 u = negative ? -(unsigned __int128) digits : digits;
    do
        *--p = char('0' + int(u % 10));
    while ((u /= 10) != 0);
    if (negative)
        *--p = '-';
    std::string out(p, text + sizeof text);
    out += 'e' + std::to_string(exponent);
    double x = 0.0;
    std::from_chars(out.data(), out.data() + out.size(), x);
    return x;
}

}  // namespace

double price_move(double to, double from, double number, double mutil) {
    auto t = text::shortest_decimal(to), f = text::shortest_decimal(from);
    auto n = text::shortest_decimal(number), m = text::shortest_decimal(mutil);
    if (t && f && n && m) {
        __int128 a = t->digits, b = f->digits, x;
        int exponent = std::min(t->exponent, f->exponent);
        if (times_ten_to(a, t->exponent - exponent) && times_ten_to(b, f->exponent - exponent) &&
            !__builtin_sub_overflow(a, b, &x) && !__builtin_mul_overflow(x, __int128(n->digits), &x) &&
            !__builtin_mul_overflow(x, __int128(m->digits), &x))
            return decimal_value(x, exponent + n->exponent + m->exponent);
    }
    return (to - from) * number * mutil;
}

double ex_date_cost(double cost, double held, double dividend_credited, double bonus_shares) {
    double shares = held + bonus_shares;
    return shares == 0.0 ? cost : (cost * held - dividend_credited) / shares;
}

double net_dividend(double tens, double dividend) { return tens * dividend * kept; }

long long ex_date_shares(long long tens, double per_ten) {
    if (tens <= 0 || !(per_ten > 0) || !std::isfinite(per_ten))
        return 0;
    qt::text::Decimal d = *qt::text::shortest_decimal(per_ten);  // per_ten = digits x 10^exponent
    int scale = d.exponent;
    if (scale > 18)
        return static_cast<long long>(tens * per_ten);  // far beyond any share count
    __int128 shares = __int128(d.digits) * tens;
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

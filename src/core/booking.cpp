#include "qtcore/booking.hpp"

#include "qtcore/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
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

// num / den x 10^exp, den > 0.
struct Ratio {
    __int128 num, den;
    int exp;
};

__int128 gcd(__int128 a, __int128 b) {
    if (a < 0)
        a = -a;
    while (b != 0) {
        __int128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void reduce(Ratio &r) {
    if (r.den == 1)
        return;
    __int128 g = gcd(r.num, r.den);
    if (g > 1) {
        r.num /= g;
        r.den /= g;
    }
}

// The simplest fraction p / q in [lo_n / lo_d, hi_n / hi_d] (0 <= lo < hi,
// denominators > 0), by continued fractions; nothing once q passes `most`.
std::optional<std::pair<__int128, __int128>> simplest(__int128 lo_n, __int128 lo_d, __int128 hi_n, __int128 hi_d,
                                                      __int128 most) {
    __int128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;  // the last two convergents
    for (;;) {
        __int128 a = lo_n / lo_d;
        bool last = lo_n % lo_d == 0 || (a + 1) * hi_d <= hi_n;
        if (last && lo_n % lo_d != 0)
            ++a;
        if (q1 != 0 && a > most)
            return std::nullopt;
        __int128 p = a * p1 + p0, q = a * q1 + q0;
        if (q > most)
            return std::nullopt;
        if (last)
            return std::pair{p, q};
        p0 = p1, q0 = q1, p1 = p, q1 = q;
        // both ends lie in (a, a + 1): go on with 1 / (x - a), its ends swapped
        __int128 n = hi_d, d = hi_n - a * hi_d;
        hi_n = lo_d, hi_d = lo_n - a * lo_d;
        lo_n = n, lo_d = d;
    }
}

// The number a double stands for: its shortest decimal, unless a fraction of
// a smaller denominator rounds to it that no other fraction of a denominator
// as small does (an average: 24.11 / 3 for 8.036666666666667); a denominator q
// is only that when q x q x ulp < 1, two such fractions being 1 / q^2 apart.
std::optional<Ratio> ratio_of(double x) {
    auto d = text::shortest_decimal(x);
    if (!d)
        return std::nullopt;
    int places = -d->exponent;
    if (places <= 0)
        return Ratio{d->digits, 1, d->exponent};
    int e2;
    double mantissa = std::frexp(x, &e2);  // |x| = m x 2^e2, 0.5 <= m < 1
    int ulp2 = e2 - 53;                    // ulp = 2^ulp2
    if (2 * places * 3.3219280948873623 + ulp2 < -1 || ulp2 < -110 || ulp2 > 0)
        return Ratio{d->digits, 1, d->exponent};
    // x = (2M) 2^(ulp2 - 1); what rounds to it lies within half an ulp
    __int128 m2 = __int128(std::ldexp(std::fabs(mantissa), 53)) * 2;
    __int128 below = mantissa == 0.5 || mantissa == -0.5 ? 1 : 2;  // in quarter ulps
    __int128 den = __int128(1) << (2 - ulp2);
    __int128 lo = m2 * 2 - below, hi = m2 * 2 + 2;  // in quarter ulps
    // q x q x ulp < 1
    __int128 most = __int128(std::sqrt(std::ldexp(1.0, -ulp2)));
    while (most * most >= __int128(1) << -ulp2)
        --most;
    auto f = simplest(lo, den, hi, den, most);
    if (!f)
        return Ratio{d->digits, 1, d->exponent};
    return Ratio{x < 0 ? -f->first : f->first, f->second, 0};
}

bool scaled(Ratio &r, int exp) {  // the same value at a lower exponent
    if (!times_ten_to(r.num, r.exp - exp))
        return false;
    r.exp = exp;
    return true;
}

bool add(Ratio &a, Ratio b) {  // a += b
    int exp = std::min(a.exp, b.exp);
    if (!scaled(a, exp) || !scaled(b, exp))
        return false;
    if (a.den == 1 && b.den == 1)
        return !__builtin_add_overflow(a.num, b.num, &a.num);
    __int128 x, y;
    if (__builtin_mul_overflow(a.num, b.den, &x) ||
        __builtin_mul_overflow(b.num, a.den, &y) || __builtin_add_overflow(x, y, &a.num) ||
        __builtin_mul_overflow(a.den, b.den, &a.den))
        return false;
    reduce(a);
    return true;
}

bool multiply(Ratio &a, Ratio b) {  // a *= b
    a.exp += b.exp;
    if (__builtin_mul_overflow(a.num, b.num, &a.num))
        return false;
    if (b.den == 1)
        return true;
    if (__builtin_mul_overflow(a.den, b.den, &a.den))
        return false;
    reduce(a);
    return true;
}

bool divide(Ratio &a, Ratio b) {  // a /= b, b != 0
    if (b.num < 0)
        b.num = -b.num, a.num = -a.num;
    a.exp -= b.exp;
    if (__builtin_mul_overflow(a.num, b.den, &a.num) || __builtin_mul_overflow(a.den, b.num, &a.den))
        return false;
    reduce(a);
    return true;
}

// The double nearest num / den (both > 0), ties to even.
double quotient_value(unsigned __int128 num, unsigned __int128 den) {
    unsigned __int128 q = num / den, r = num % den;
    std::uint64_t m = 0;  // 55 leading bits of the quotient, then `sticky`
    int exp = 0;          // the quotient is m x 2^exp, truncated
    bool sticky;
    int bits = q == 0 ? 0 : 128 - (std::uint64_t(q >> 64) ? __builtin_clzll(std::uint64_t(q >> 64))
                                                          : 64 + __builtin_clzll(std::uint64_t(q)));
    if (bits > 55) {
        exp = bits - 55;
        unsigned __int128 dropped = ((unsigned __int128) 1 << exp) - 1;
        m = std::uint64_t(q >> exp);
        sticky = r != 0 || (q & dropped) != 0;
    } else {
        m = std::uint64_t(q);
        while (m < (std::uint64_t(1) << 54)) {  // the next bit of the fraction
            r <<= 1;
            m <<= 1;
            if (r >= den)
                r -= den, m |= 1;
            --exp;
        }
        sticky = r != 0;
    }
    std::uint64_t kept = m >> 2;
    unsigned low = unsigned(m & 3);
    if (low == 3 || (low == 2 && (sticky || (kept & 1))))
        ++kept;
    return std::ldexp(double(kept), exp + 2);
}

// The double nearest r; nothing when 10^exp does not fit.
std::optional<double> value(Ratio r) {
    if (r.den == 1)
        return decimal_value(r.num, r.exp);
    __int128 den = r.den;
    if ((r.exp > 0 && !times_ten_to(r.num, r.exp)) || (r.exp < 0 && !times_ten_to(den, -r.exp)))
        return std::nullopt;
    double v = r.num == 0 ? 0.0 : quotient_value(r.num < 0 ? -(unsigned __int128) r.num : r.num, den);
    return r.num < 0 ? -v : v;
}

}  // namespace

double price_move(double to, double from, double number, double mutil) {
    auto t = ratio_of(to), f = ratio_of(from), n = ratio_of(number), m = ratio_of(mutil);
    if (t && f && n && m) {
        f->num = -f->num;
        std::optional<double> x;
        if (add(*t, *f) && multiply(*t, *n) && multiply(*t, *m) && (x = value(*t)))
            return *x;
    }
    return (to - from) * number * mutil;
}

double average_cost(double held_number, double held_cost, double add_number, double add_price,
                    double new_number) {
    auto hn = ratio_of(held_number), hc = ratio_of(held_cost), an = ratio_of(add_number);
    auto ap = ratio_of(add_price), nn = ratio_of(new_number);
    if (hn && hc && an && ap && nn && nn->num != 0) {
        std::optional<double> x;
        if (multiply(*hn, *hc) && multiply(*an, *ap) && add(*hn, *an) && divide(*hn, *nn) && (x = value(*hn)))
            return *x;
    }
    return (held_number * held_cost + add_number * add_price) / new_number;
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

#include "qtcore/money.hpp"

#include "qtcore/number_text.hpp"

#include <gmp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

namespace qt::money {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Binary gcd; in 64 bits when both fit (every ordinary amount), after one
// remainder: a sum's numerator against its small denominator then takes a
// few steps, not one per bit of the numerator.
i128 gcd(i128 a, i128 b) {
    u128 x = a < 0 ? -(u128) a : (u128) a, y = b < 0 ? -(u128) b : (u128) b;
    if (x == 1 || y == 1)
        return 1;
    if ((x >> 64) == 0 && (y >> 64) == 0) {
        std::uint64_t small = std::uint64_t(x), large = std::uint64_t(y);
        if (small > large)
            std::swap(small, large);
        return i128(small == 0 ? large : std::gcd(small, large % small));
    }
    if (x == 0)
        return i128(y);
    if (y == 0)
        return i128(x);
    auto zeros = [](u128 v) {
        std::uint64_t low = std::uint64_t(v);
        return low ? __builtin_ctzll(low) : 64 + __builtin_ctzll(std::uint64_t(v >> 64));
    };
    int shift = std::min(zeros(x), zeros(y));
    x >>= zeros(x);
    do {
        y >>= zeros(y);
        if (x > y)
            std::swap(x, y);
        y -= x;
    } while (y != 0);
    return i128(x << shift);
}

bool fits64(i128 v) { return v == i128(std::int64_t(v)); }

// a / b for b > 0: in 64 bits when both fit (no 128-bit library division).
i128 quot(i128 a, i128 b) { return fits64(a) && fits64(b) ? i128(std::int64_t(a) / std::int64_t(b)) : a / b; }

// v / 5 in `q` when 5 divides v: v times the inverse of 5 modulo 2^64 is then
// the quotient, and is past (2^64 - 1) / 5 otherwise. No division.
bool fifth(std::uint64_t v, std::uint64_t &q) {
    q = v * 0xCCCCCCCCCCCCCCCDull;
    return q <= ~std::uint64_t(0) / 5;
}

// Whether d (> 0) has no prime factor but 2 and 5: a decimal's denominator.
bool twos_and_fives(std::uint64_t d) {
    std::uint64_t odd = d >> __builtin_ctzll(d), q;
    while (odd != 1 && fifth(odd, q))
        odd = q;
    return odd == 1;
}

// n / d (d > 0) in lowest terms. Common twos go by shifts, and when the
// denominator has no odd factor but fives (every decimal amount) the common
// fives by fifth(): no division; any other denominator takes one gcd.
void reduce(std::uint64_t &n, std::uint64_t &d) {
    if (n == 0) {
        d = 1;
        return;
    }
    int twos = std::min(__builtin_ctzll(n), __builtin_ctzll(d));
    n >>= twos, d >>= twos;
    if (twos_and_fives(d)) {
        std::uint64_t q, r;
        while (fifth(d, q) && fifth(n, r))
            d = q, n = r;
        return;
    }
    std::uint64_t g = std::uint64_t(gcd(i128(n), i128(d)));
    if (g != 1)
        n /= g, d /= g;
}

// num / den (den > 0, both in 64 bits) in lowest terms.
void reduce(i128 &num, i128 &den) {
    std::uint64_t n = num < 0 ? 0 - std::uint64_t(num) : std::uint64_t(num), d = std::uint64_t(den);
    reduce(n, d);
    num = num < 0 ? -i128(n) : i128(n);
    den = i128(d);
}

bool pow10(int n, i128 &out) {
    out = 1;
    for (; n > 0; --n)
        if (__builtin_mul_overflow(out, 10, &out))
            return false;
    return true;
}

// The double nearest num / den (both > 0), ties to even.
double quotient_value(u128 num, u128 den) {
    u128 q = num / den, r = num % den;
    std::uint64_t m = 0;  // 55 leading bits of the quotient, then `sticky`
    int exp = 0;          // the quotient is m x 2^exp, truncated
    bool sticky;
    int bits = q == 0 ? 0
                      : 128 - (std::uint64_t(q >> 64) ? __builtin_clzll(std::uint64_t(q >> 64))
                                                      : 64 + __builtin_clzll(std::uint64_t(q)));
    if (bits > 55) {
        exp = bits - 55;
        u128 dropped = (u128(1) << exp) - 1;
        m = std::uint64_t(q >> exp);
        sticky = r != 0 || (q & dropped) != 0;
    } else {
        m = std::uint64_t(q);
        while (m < (std::uint64_t(1) << 54)) {  // the next bit of the fraction
            bool carry = r >> 127;               // r < den < 2^127 keeps 2r exact
            r <<= 1;
            m <<= 1;
            if (carry || r >= den)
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

// The simplest fraction p / q in [lo_n / lo_d, hi_n / hi_d] (0 <= lo < hi,
// denominators > 0), by continued fractions; nothing once q passes `most`.
std::optional<std::pair<i128, i128>> simplest(i128 lo_n, i128 lo_d, i128 hi_n, i128 hi_d, i128 most) {
    i128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;  // the last two convergents
    for (;;) {
        i128 a = lo_n / lo_d;
        bool last = lo_n % lo_d == 0 || (a + 1) * hi_d <= hi_n;
        if (last && lo_n % lo_d != 0)
            ++a;
        if (q1 != 0 && a > most)
            return std::nullopt;
        i128 p = a * p1 + p0, q = a * q1 + q0;
        if (q > most)
            return std::nullopt;
        if (last)
            return std::pair{p, q};
        p0 = p1, q0 = q1, p1 = p, q1 = q;
        // both ends lie in (a, a + 1): go on with 1 / (x - a), its ends swapped
        i128 n = hi_d, d = hi_n - a * hi_d;
        hi_n = lo_d, hi_d = lo_n - a * lo_d;
        lo_n = n, lo_d = d;
    }
}

constexpr double pow10d[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr std::int64_t pow10i[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Few decimals (every price and rate): the first k < 10 whose x x 10^k rounds
// to a whole n with n / 10^k reading back as x is the shortest decimal.
bool few_decimals(double x, std::int64_t &n, int &k) {
    if (!(std::fabs(x) < 1e9))
        return false;
    for (k = 0; k < 10; ++k) {
        double y = x * pow10d[k], m = std::fabs(y);
        if (m < 0x1p52)  // nearbyint, without the library call
            m = std::copysign(m + 0x1p52 - 0x1p52, y);
        else
            m = y;
        if (m / pow10d[k] == x && std::fabs(m) < 0x1p53) {
            n = (long long) m;
            return true;
        }
    }
    return false;
}

int digit_count(std::int64_t digits) {
    std::uint64_t u = digits < 0 ? 0 - std::uint64_t(digits) : std::uint64_t(digits);
    int n = 1;
    while (u >= 10)
        u /= 10, ++n;
    return n;
}

}  // namespace

struct Exact::Big {
    mpq_t q;
    Big() { mpq_init(q); }
    ~Big() { mpq_clear(q); }
    Big(const Big &) = delete;
    Big &operator=(const Big &) = delete;
};

// The arithmetic past 128 bits.
struct Ops {
    static void set_z(mpz_t z, i128 v) {
        u128 u = v < 0 ? -(u128) v : (u128) v;
        mpz_set_ui(z, (unsigned long) (u >> 64));
        mpz_mul_2exp(z, z, 64);
        mpz_add_ui(z, z, (unsigned long) (std::uint64_t) u);
        if (v < 0)
            mpz_neg(z, z);
    }
    static bool get_z(const mpz_t z, i128 &v) {
        if (mpz_sizeinbase(z, 2) > 126)
            return false;
        mpz_t t;
        mpz_init(t);
        mpz_abs(t, z);
        std::uint64_t low = mpz_getlimbn(t, 0), high = mpz_size(t) > 1 ? mpz_getlimbn(t, 1) : 0;
        mpz_clear(t);
        v = i128((u128(high) << 64) | low);
        if (mpz_sgn(z) < 0)
            v = -v;
        return true;
    }
    // x as a rational in `out` (initialised).
    static void load(const Exact &x, mpq_t out) {
        if (x.big_) {
            mpq_set(out, x.big_->q);
            return;
        }
        set_z(mpq_numref(out), x.num_);
        set_z(mpq_denref(out), x.den_);
    }
    // A canonical rational as an Exact: 128 bits when it fits.
    static Exact keep(const mpq_t q) {
        Exact r;
        if (get_z(mpq_numref(q), r.num_) && get_z(mpq_denref(q), r.den_))
            return r;
        auto big = std::make_shared<Exact::Big>();
        mpq_set(big->q, q);
        r.num_ = 0, r.den_ = 1;
        r.big_ = std::move(big);
        return r;
    }
    template <typename F> static Exact apply(const Exact &a, const Exact &b, F &&f) {
        mpq_t x, y;
        mpq_init(x), mpq_init(y);
        load(a, x), load(b, y);
        f(x, x, y);
        Exact r = keep(x);
        mpq_clear(x), mpq_clear(y);
        return r;
    }
    static bool small(const Exact &a) { return !a.big_; }
    static i128 num(const Exact &a) { return a.num_; }
    static i128 den(const Exact &a) { return a.den_; }
    static void set(Exact &a, i128 num, i128 den) { a.num_ = num, a.den_ = den; }
    static const mpq_t &q(const Exact &a) { return a.big_->q; }

    // The double nearest |num| / den (both > 0, big), ties to even.
    static double nearest(const mpz_t num, const mpz_t den) {
        long shift = 55 - (long(mpz_sizeinbase(num, 2)) - long(mpz_sizeinbase(den, 2)));
        mpz_t a, b, quot, rest;
        mpz_inits(a, b, quot, rest, nullptr);
        if (shift >= 0)
            mpz_mul_2exp(a, num, shift), mpz_set(b, den);
        else
            mpz_set(a, num), mpz_mul_2exp(b, den, -shift);
        mpz_tdiv_qr(quot, rest, a, b);  // 55 or 56 bits
        bool sticky = mpz_sgn(rest) != 0;
        std::uint64_t m = mpz_get_ui(quot);
        mpz_clears(a, b, quot, rest, nullptr);
        int drop = 64 - __builtin_clzll(m) - 53;
        std::uint64_t kept = m >> drop, low = m & ((std::uint64_t(1) << drop) - 1),
                      half = std::uint64_t(1) << (drop - 1);
        if (low > half || (low == half && (sticky || (kept & 1))))
            ++kept;
        return std::ldexp(double(kept), int(drop - shift));
    }
};

Exact Exact::ratio(i128 num, i128 den) {
    if (den < 0) {
        if (num == std::numeric_limits<i128>::min() || den == std::numeric_limits<i128>::min()) {
            mpq_t q;
            mpq_init(q);
            Ops::set_z(mpq_numref(q), num);
            Ops::set_z(mpq_denref(q), den);
            mpq_canonicalize(q);
            Exact r = Ops::keep(q);
            mpq_clear(q);
            return r;
        }
        num = -num, den = -den;
    }
    Exact r;
    if (den == 1) {
        r.num_ = num;
        return r;
    }
    if (fits64(num) && fits64(den)) {  // every ordinary amount
        reduce(num, den);
        r.num_ = num, r.den_ = den;
        return r;
    }
    i128 g = gcd(num, den);
    r.num_ = g == 1 ? num : num / g;
    r.den_ = g == 1 ? den : den / g;
    return r;
}

Exact Exact::decimal(i128 digits, int exponent) {
    i128 scale, num;
    if (exponent >= 0 && pow10(exponent, scale) && !__builtin_mul_overflow(digits, scale, &num))
        return ratio(num, 1);
    if (exponent < 0 && pow10(-exponent, scale))
        return ratio(digits, scale);
    mpq_t q;
    mpq_init(q);
    Ops::set_z(mpq_numref(q), digits);
    mpz_ui_pow_ui(mpq_denref(q), 10, unsigned(exponent < 0 ? -exponent : exponent));
    if (exponent > 0) {
        mpz_mul(mpq_numref(q), mpq_numref(q), mpq_denref(q));
        mpz_set_ui(mpq_denref(q), 1);
    }
    mpq_canonicalize(q);
    Exact r = Ops::keep(q);
    mpq_clear(q);
    return r;
}

Exact Exact::approximate(double x) {
    Exact r;
    r.num_ = 0;
    r.den_ = 0;
    r.approx_ = x;
    return r;
}

double Exact::value() const {
    if (!exact())
        return approx_;
    if (big_) {
        int s = mpq_sgn(big_->q);
        if (s == 0)
            return 0.0;
        mpz_t n;
        mpz_init(n);
        mpz_abs(n, mpq_numref(big_->q));
        double v = Ops::nearest(n, mpq_denref(big_->q));
        mpz_clear(n);
        return s < 0 ? -v : v;
    }
    if (num_ == 0)
        return 0.0;
    constexpr i128 exact_double = i128(1) << 53;
    if (num_ > -exact_double && num_ < exact_double && den_ < exact_double)
        return double(std::int64_t(num_)) / double(std::int64_t(den_));  // both exact: one rounding, the quotient's
    double v = quotient_value(num_ < 0 ? -(u128) num_ : (u128) num_, (u128) den_);
    return num_ < 0 ? -v : v;
}

int Exact::sign() const {
    if (!exact())
        return approx_ > 0 ? 1 : approx_ < 0 ? -1 : 0;
    if (big_)
        return mpq_sgn(big_->q);
    return num_ > 0 ? 1 : num_ < 0 ? -1 : 0;
}

Exact operator+(const Exact &a, const Exact &b) {
    if (!a.exact() || !b.exact())
        return Exact::approximate(a.value() + b.value());
    if (!a.big_ && !b.big_) {
        if (a.den_ == 1 && b.den_ == 1) {
            Exact r;
            if (!__builtin_add_overflow(a.num_, b.num_, &r.num_))
                return r;
        } else {
            i128 g = a.den_ == b.den_ ? a.den_ : gcd(a.den_, b.den_);
            i128 bq = g == 1 ? b.den_ : quot(b.den_, g), aq = g == 1 ? a.den_ : quot(a.den_, g);
            i128 x, y, n, d;
            if (!__builtin_mul_overflow(a.num_, bq, &x) && !__builtin_mul_overflow(b.num_, aq, &y) &&
                !__builtin_add_overflow(x, y, &n) && !__builtin_mul_overflow(a.den_, bq, &d))
                return Exact::ratio(n, d);
        }
    }
    return Ops::apply(a, b, mpq_add);
}

Exact Exact::operator-() const {
    if (!exact())
        return approximate(-value());
    if (big_ || num_ == std::numeric_limits<i128>::min())
        return Ops::apply(Exact(), *this, mpq_sub);
    Exact r = *this;
    r.num_ = -num_;
    return r;
}

Exact operator-(const Exact &a, const Exact &b) {
    if (a.exact() && b.exact() && (a.big_ || b.big_))
        return Ops::apply(a, b, mpq_sub);
    return a + (-b);
}

Exact operator*(const Exact &a, const Exact &b) {
    if (!a.exact() || !b.exact())
        return Exact::approximate(a.value() * b.value());
    if (!a.big_ && !b.big_) {
        i128 an = a.num_, ad = a.den_, bn = b.num_, bd = b.den_;
        auto cancel = [](i128 &n, i128 &d) {  // a numerator against the other denominator
            if (d == 1)
                return;
            if (fits64(n) && fits64(d))
                return reduce(n, d);
            i128 g = gcd(n, d);
            if (g > 1)
                n /= g, d /= g;
        };
        cancel(an, bd);
        cancel(bn, ad);
        i128 n, d;
        if (!__builtin_mul_overflow(an, bn, &n) && !__builtin_mul_overflow(ad, bd, &d)) {
            Exact r;
            r.num_ = n;
            r.den_ = d;
            return r;
        }
    }
    return Ops::apply(a, b, mpq_mul);
}

Exact operator/(const Exact &a, const Exact &b) {
    if (!a.exact() || !b.exact())
        return Exact::approximate(a.value() / b.value());
    if (!a.big_ && !b.big_ && b.num_ != std::numeric_limits<i128>::min()) {
        Exact inverse;
        inverse.num_ = b.num_ < 0 ? -b.den_ : b.den_;
        inverse.den_ = b.num_ < 0 ? -b.num_ : b.num_;
        return a * inverse;
    }
    return Ops::apply(a, b, mpq_div);
}

bool operator==(const Exact &a, const Exact &b) {
    if (!a.exact() || !b.exact())
        return a.value() == b.value();
    if (a.big_ || b.big_)
        return (a - b).sign() == 0;
    return a.num_ == b.num_ && a.den_ == b.den_;
}

bool operator<(const Exact &a, const Exact &b) { return (a - b).sign() < 0; }

Exact decimal_of(double x) {
    std::int64_t n;
    int k;
    if (few_decimals(x, n, k))
        return k == 0 ? Exact((long long) n) : Exact::ratio(n, pow10i[k]);
    auto d = text::shortest_decimal(x);
    if (!d)
        return Exact::approximate(x);
    return Exact::decimal(d->digits, d->exponent);
}

bool reads_as(double v, const Exact &x) {
    if (!x.exact())  // an infinity or NaN
        return v == x.value() || (std::isnan(v) && std::isnan(x.value()));
    if (x.big())
        return false;  // past every decimal a double's shortest text gives
    // A decimal's denominator has no prime factor but 2 and 5.
    if (i128 num = Ops::num(x), den = Ops::den(x); fits64(den)) {
        if (!twos_and_fives(std::uint64_t(den)))
            return false;
        std::int64_t n;
        int k;
        if (fits64(num) && few_decimals(v, n, k))  // decimal_of(v) is n / 10^k
            return num * pow10i[k] == i128(n) * den;
        return decimal_of(v) == x;
    }
    u128 den = u128(Ops::den(x));
    std::uint64_t low = std::uint64_t(den);
    den >>= low ? __builtin_ctzll(low) : 64 + __builtin_ctzll(std::uint64_t(den >> 64));
    while (den % 5 == 0)
        den /= 5;
    return den == 1 && decimal_of(v) == x;
}

Exact stored(double x) {
    auto d = text::shortest_decimal(x);
    if (!d)
        return Exact::approximate(x);
    Exact dec = Exact::decimal(d->digits, d->exponent);
    if (digit_count(d->digits) < 15 || d->exponent >= 0)
        return dec;
    int e2;
    double mantissa = std::frexp(std::fabs(x), &e2);  // |x| = m x 2^e2, 0.5 <= m < 1
    int ulp2 = e2 - 53;                               // ulp = 2^ulp2
    if (ulp2 < -110 || ulp2 > 0)
        return dec;
    // x = (2M) 2^(ulp2 - 1); what rounds to it lies within half an ulp
    i128 m2 = i128(std::ldexp(mantissa, 53)) * 2;
    i128 below = mantissa == 0.5 ? 1 : 2;  // in quarter ulps
    i128 den = i128(1) << (2 - ulp2);
    i128 lo = m2 * 2 - below, hi = m2 * 2 + 2;
    // q x q x ulp < 1
    i128 most = i128(std::sqrt(std::ldexp(1.0, -ulp2)));
    while (most * most >= i128(1) << -ulp2)
        --most;
    auto f = simplest(lo, den, hi, den, most);
    if (!f)
        return dec;
    return Exact::ratio(x < 0 ? -f->first : f->first, f->second);
}

std::string cents_text(const Exact &x) {
    if (!x.exact()) {  // an infinity or NaN
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", x.value());
        return text;
    }
    i128 scaled;
    if (!x.big() && !__builtin_mul_overflow(Ops::num(x) < 0 ? -Ops::num(x) : Ops::num(x), i128(100), &scaled)) {
        i128 d = Ops::den(x);
        u128 cents, rest;
        if (fits64(scaled) && fits64(d))
            cents = std::uint64_t(scaled) / std::uint64_t(d), rest = std::uint64_t(scaled) % std::uint64_t(d);
        else
            cents = u128(scaled / d), rest = u128(scaled % d);
        if (rest >= u128(d) - rest)  // 2 rest >= d: half away from zero
            ++cents;
        char text[64], *p = text + sizeof text;
        auto write = [&p](auto cents) {  // in 64 bits when it fits: no 128-bit divisions
            auto whole = cents / 100;
            unsigned part = unsigned(cents % 100);
            *--p = char('0' + part % 10);
            *--p = char('0' + part / 10);
            *--p = '.';
            do
                *--p = char('0' + int(whole % 10));
            while ((whole /= 10) != 0);
        };
        if (cents >> 64)
            write(cents);
        else
            write(std::uint64_t(cents));
        if (Ops::num(x) < 0 && cents != 0)
            *--p = '-';
        return std::string(p, text + sizeof text);
    }
    mpq_t q;
    mpq_init(q);
    Ops::load(x, q);
    mpz_t n, cents, rest;
    mpz_inits(n, cents, rest, nullptr);
    mpz_abs(n, mpq_numref(q));
    mpz_mul_ui(n, n, 100);
    mpz_tdiv_qr(cents, rest, n, mpq_denref(q));
    mpz_mul_2exp(rest, rest, 1);
    if (mpz_cmp(rest, mpq_denref(q)) >= 0)  // half away from zero
        mpz_add_ui(cents, cents, 1);
    bool negative = mpq_sgn(q) < 0 && mpz_sgn(cents) != 0;
    std::string digits(mpz_sizeinbase(cents, 10) + 2, '\0');
    mpz_get_str(digits.data(), 10, cents);
    digits.resize(std::strlen(digits.c_str()));
    mpz_clears(n, cents, rest, nullptr);
    mpq_clear(q);
    if (digits.size() < 3)
        digits.insert(0, 3 - digits.size(), '0');
    digits.insert(digits.size() - 2, 1, '.');
    return negative ? "-" + digits : digits;
}

}  // namespace qt::money

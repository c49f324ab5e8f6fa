// Money held exactly: a rational, reduced, its denominator positive. Every
// amount a book carries (a cost, a margin, the cash, a running total) is one,
// and every operation on it is exact; a double is derived from it only for
// Python and the files (`value`), and a cent is rounded once from it
// (`cents_text`).
//
// Size: numerator and denominator are 128-bit integers while they fit (every
// ordinary fill); a result past that (a cost averaged through many part sales
// of odd quantities) is held as a GMP rational, exact at any size, and comes
// back to 128 bits when it fits again.
#pragma once

#include <memory>
#include <string>

namespace qt::money {

class Exact {
public:
    Exact() = default;  // 0
    Exact(long long whole) : num_(whole) {}
    // digits x 10^exponent
    static Exact decimal(__int128 digits, int exponent);
    // num / den, den != 0
    static Exact ratio(__int128 num, __int128 den);
    // Held as this double: an infinity or NaN, nothing else.
    static Exact approximate(double x);

    bool exact() const { return den_ != 0; }
    // Past 128 bits.
    bool big() const { return big_ != nullptr; }
    // The double nearest the value, ties to even.
    double value() const;
    int sign() const;

    friend Exact operator+(const Exact &a, const Exact &b);
    friend Exact operator-(const Exact &a, const Exact &b);
    friend Exact operator*(const Exact &a, const Exact &b);
    // b != 0
    friend Exact operator/(const Exact &a, const Exact &b);
    Exact operator-() const;
    Exact &operator+=(const Exact &b) { return *this = *this + b; }
    Exact &operator-=(const Exact &b) { return *this = *this - b; }
    friend bool operator==(const Exact &a, const Exact &b);
    friend bool operator<(const Exact &a, const Exact &b);

    struct Big;

private:
    friend struct Ops;
    __int128 num_ = 0, den_ = 1;  // den_ 0: approximate, the value in `approx_`
    double approx_ = 0.0;
    std::shared_ptr<const Big> big_;  // the value, when set (num_ and den_ unused)
};

// The decimal a double stands for: its shortest round-trip text (31.07294451,
// never a fraction near it). NaN and infinities are held as approximate.
Exact decimal_of(double x);

// Whether the double `v` stands for `x` by the one rule for floats (its
// shortest decimal, decimal_of): a float of it needs nothing held beside it.
bool reads_as(double v, const Exact &x);

// An amount reloaded from a record file: its decimal, unless that needs 15 or
// more significant digits and a fraction p / q rounds to the double that no
// other fraction of a denominator as small does (q x q x ulp < 1): an average
// cost 24.11 / 3 written 8.036666666666667.
Exact stored(double x);

// Money to the cent, rounded once from the exact value, half away from zero,
// as "-1234.57"; no negative zero. An infinity or NaN as "%.2f" writes it.
std::string cents_text(const Exact &x);

}  // namespace qt::money

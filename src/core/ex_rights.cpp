#include "qtcore/ex_rights.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace qt::ex_rights {

double share_factor(const Amounts &a) { return (a.transfer / 10 + 1) + a.qty / 10; }

double pre_price(double price, const Amounts &a) {
    double numerator = (price + (a.qty / 10) * a.price) - a.dividend / 10;
    return numerator / share_factor(a);
}

double re_price(double price, const Amounts &a) {
    return ((price * share_factor(a)) + a.dividend / 10) - (a.qty / 10) * a.price;
}

std::optional<double> round_cents_half_even(double x) {
    if (std::isnan(x))
        return x;
    if (std::isinf(x) || std::fabs(x) >= 1e26)  // 1e26 is the first double >= 10**26
        return std::nullopt;
    bool negative = std::signbit(x);
    int e = 0;
    double f = std::frexp(std::fabs(x), &e);
    // |x| = m * 2**shift exactly, m below 2**53.
    uint64_t m = (uint64_t) std::ldexp(f, 53);
    int shift = e - 53;
    if (shift >= 0)
        return x;  // a whole number: nothing to round
    uint64_t cents_scaled = m * 100;  // below 2**60
    int s = -shift;
    uint64_t q = 0;
    if (s < 64) {
        q = cents_scaled >> s;
        uint64_t rest = cents_scaled - (q << s);
        uint64_t half = uint64_t(1) << (s - 1);
        if (rest > half || (rest == half && (q & 1)))
            ++q;
    }  // else |x| * 100 < 2**60 <= half a unit: rounds to 0
    double out;
    if (q <= (uint64_t(1) << 53)) {
        out = (double) q / 100.0;  // q exact, one correctly rounded division
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%llu.%02llu", (unsigned long long) (q / 100),
                      (unsigned long long) (q % 100));
        out = std::strtod(text, nullptr);  // correctly rounded
    }
    return negative ? -out : out;
}

}  // namespace qt::ex_rights

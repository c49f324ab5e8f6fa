#include "qtcore/decimal_round.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace qt {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Exact decimal expansion of x, rounded half-even, read back correctly rounded.
double round_exact(double x, int places) {
    char buf[400];
    auto out = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, places);
    if (out.ec != std::errc())
        return x;
    double r = x;
    std::from_chars(buf, out.ptr, r);
    return r;
}

}  // namespace

double round_places(double x, int places) {
    if (!std::isfinite(x) || places < 0 || places > 15)
        return x;
    const double scale = kPow10[places];
    const double ax = std::fabs(x);
    const double y = ax * scale;
    if (y < 0x1p52) {
        // y carries at most half an ulp of error; away from a half it cannot
        // change the side of the rounding, and r / scale is the double nearest
        // to the decimal r * 10^-places because r and scale are exact.
        const double whole = static_cast<double>(static_cast<std::int64_t>(y));  // floor: 0 <= y < 2^52
        const double frac = y - whole;
        double side = frac - 0.5;
        if (std::fabs(side) <= y * 0x1p-50) {
            // Near a half: add the product's exact error (y + err == ax * scale);
            // frac - 0.5 is exact here, so the sum has the sign of the exact
            // distance to the half, and zero is an exact tie.
            side += std::fma(ax, scale, -y);
            if (side == 0)  // ties to even
                side = static_cast<std::int64_t>(whole) % 2 == 0 ? -1.0 : 1.0;
        }
        const double r = side > 0 ? whole + 1.0 : whole;
        return std::copysign(r, x) / scale;
    }
    return round_exact(x, places);
}

}  // namespace qt

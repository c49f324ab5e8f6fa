#include "qtcore/trade_wire.hpp"

#include <cmath>

namespace qt {

std::optional<std::int64_t> price_to_wire(double price) {
    double units = std::round(price * 10000.0);
    // 2^63 is exact in double; the range test also rejects NaN.
    if (!(units >= -9223372036854775808.0 && units < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::int64_t>(units);
}

}  // namespace qt

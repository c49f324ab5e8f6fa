// Values as the trading service takes them.
#pragma once

#include <cstdint>
#include <optional>

namespace qt {

// A price in ten-thousandths of the currency unit, rounded to the nearest
// (1.13 is 11300); nothing for a price that is not finite or does not fit.
std::optional<std::int64_t> price_to_wire(double price);

}  // namespace qt

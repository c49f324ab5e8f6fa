// Values as the trading service takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qt {

// A price in ten-thousandths of the currency unit, rounded to the nearest
// (1.13 is 11300); nothing for a price that is not finite or does not fit.
std::optional<std::int64_t> price_to_wire(double price);

// Whether a request whose call ended with this gRPC status code and text may
// have reached the service all the same: the deadline passed, or the call
// was cut off after it went out. A call that found no connection, or that
// the service itself refused with a status of its own, did not take effect.
bool outcome_unknown(int status_code, std::string_view details);

}  // namespace qt

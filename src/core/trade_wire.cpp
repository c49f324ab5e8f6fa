/*
 * Converts prices to scaled integers for sending and tells from a gRPC status whether a failed
 * call may still have taken effect.
 */
#include "qtcore/trade_wire.hpp"

#include <cmath>

namespace qt {

std::optional<std::int64_t> price_to_wire(double price) {
    // One unit is 1/10000, so 12.3456 becomes 123456.
    double units = std::round(price * 10000.0);
    // 2^63 is exact in double; the range test also rejects NaN.
    if (!(units >= -9223372036854775808.0 && units < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::int64_t>(units);
}

bool outcome_unknown(int status_code, std::string_view details) {
    enum : int {
        kCancelled = 1,
        kUnknown = 2,
        kDeadlineExceeded = 4,
        kInternal = 13,
        kUnavailable = 14,
        kDataLoss = 15
    };
    switch (status_code) {
    case kUnavailable:
        // No connection was made: the request never left.
        for (std::string_view never_sent : {"failed to connect to all addresses", "DNS resolution failed"})
            if (details.find(never_sent) != std::string_view::npos)
                return false;
        return true;
    case kCancelled:
    case kUnknown:
    case kDeadlineExceeded:
    case kInternal:
    case kDataLoss:
        return true;
    // Other codes count as a known outcome.
    default:
        return false;
    }
}

}  // namespace qt

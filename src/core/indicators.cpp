/*
 * Averages over the last n entries of a price series, giving no value when n is below one or the
 * series is too short.
 */
#include "qtcore/indicators.hpp"

#include <algorithm>

namespace qt::indicators {

std::optional<double> moving_average(std::span<const double> close, long long n) {
    if (n < 1 || static_cast<size_t>(n) > close.size())
        return std::nullopt;
    double sum = 0.0;
    for (double v : close.last(static_cast<size_t>(n)))
        sum += v;
    return sum / static_cast<double>(n);
}

std::optional<double> average_true_range(std::span<const double> high, std::span<const double> low,
                                         std::span<const double> close, long long n) {
    size_t size = close.size();
    if (n < 1 || high.size() != size || low.size() != size || static_cast<size_t>(n) + 1 > size)
        return std::nullopt;
    double sum = 0.0;
    // Each range needs the close before it, so n + 1 entries are required; high 12, low 10 and
    // previous close 9 give 12 - 9 = 3.
    for (size_t i = size - static_cast<size_t>(n); i < size; ++i)
        sum += std::max(high[i], close[i - 1]) - std::min(low[i], close[i - 1]);
    return sum / static_cast<double>(n);
}

}  // namespace qt::indicators

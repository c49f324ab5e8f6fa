// Moving average and average true range over bar series, oldest first.
#pragma once

#include <optional>
#include <span>

namespace qt::indicators {

// Mean of the last `n` values; nullopt when fewer than n or n < 1.
std::optional<double> moving_average(std::span<const double> close, long long n);

// Mean true range of the last `n` bars, each against the close before it
// (max(high, previous close) - min(low, previous close)); nullopt when fewer
// than n + 1 bars or n < 1. The three spans have the same length.
std::optional<double> average_true_range(std::span<const double> high, std::span<const double> low,
                                         std::span<const double> close, long long n);

}  // namespace qt::indicators

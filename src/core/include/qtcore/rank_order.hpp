// Stable orderings for rankings: positions sorted by a numeric key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qt::rank {

// Positions 0..n-1 sorted by `values`, ascending or (with `descending`)
// descending. Equal values keep their positions' order in both directions;
// -0.0 equals 0.0; NaN values come after every number in both directions.
std::vector<std::uint32_t> stable_order(std::span<const double> values, bool descending);

// Positions sorted ascending by integer keys; equal keys keep their order.
std::vector<std::uint32_t> stable_order(std::span<const std::int64_t> keys);

}  // namespace qt::rank

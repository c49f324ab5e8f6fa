#include "qtcore/rank_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qt::rank {

namespace {

using Wide = unsigned __int128;

// Sorting (key, position) as one unique wide integer is a stable sort by key.
std::vector<std::uint32_t> order_of(std::vector<Wide> &items) {
    std::sort(items.begin(), items.end());
    std::vector<std::uint32_t> order(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        order[i] = static_cast<std::uint32_t>(items[i]);
    return order;
}

Wide with_position(std::uint64_t key, std::size_t pos) { return (Wide(key) << 32) | pos; }

// An unsigned key whose order is the numeric order of the value.
std::uint64_t ascending_key(double v) {
    if (v == 0.0)
        v = 0.0;  // -0.0 ranks with 0.0
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return (bits & 0x8000000000000000ull) ? ~bits : bits ^ 0x8000000000000000ull;
}

}  // namespace

std::vector<std::uint32_t> stable_order(std::span<const double> values, bool descending) {
    constexpr std::uint64_t last = ~std::uint64_t(0);  // above the key of every number
    std::vector<Wide> items(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        items[i] = with_position(std::isnan(v) ? last : descending ? ~ascending_key(v) : ascending_key(v), i);
    }
    return order_of(items);
}

std::vector<std::uint32_t> stable_order(std::span<const std::int64_t> keys) {
    std::vector<Wide> items(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        items[i] = with_position(static_cast<std::uint64_t>(keys[i]) ^ 0x8000000000000000ull, i);
    return order_of(items);
}

}  // namespace qt::rank

#include "qtcore/rank_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qt::rank {

namespace {

// LSD radix sort of positions by key on 11-bit digits: stable, so equal keys
// keep the order of their positions.
std::vector<std::uint32_t> radix_order(std::vector<std::uint64_t> &keys) {
    const std::size_t n = keys.size();
    std::vector<std::uint32_t> order(n), next(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = static_cast<std::uint32_t>(i);
    if (n < 64) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
        return order;
    }
    std::uint64_t all_or = 0, all_and = ~std::uint64_t(0);
    for (auto k : keys) {
        all_or |= k;
        all_and &= k;
    }
    const std::uint64_t varying = all_or ^ all_and;  // digits every key shares need no pass
    constexpr int bits = 11;
    constexpr std::uint64_t mask = (1u << bits) - 1;
    std::vector<std::uint32_t> count(1u << bits);
    for (int shift = 0; shift < 64; shift += bits) {
        if (((varying >> shift) & mask) == 0)
            continue;
        std::fill(count.begin(), count.end(), 0);
        for (auto k : keys)
            ++count[(k >> shift) & mask];
        std::uint32_t sum = 0;
        for (auto &c : count) {
            std::uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (auto pos : order)
            next[count[(keys[pos] >> shift) & mask]++] = pos;
        order.swap(next);
    }
    return order;
}

// An unsigned key whose order is the numeric order of the value.
std::uint64_t ascending_key(double v) {
    if (v == 0.0)
        v = 0.0;  // -0.0 ranks with 0.0
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return (bits & 0x8000000000000000ull) ? ~bits : bits ^ 0x8000000000000000ull;
}

}  // namespace

std::vector<std::uint32_t> stable_order(std::span<const double> values, bool descending) {
    constexpr std::uint64_t last = ~std::uint64_t(0);  // above the key of +inf and of -inf inverted
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (std::isnan(v))
            keys[i] = last;
        else
            keys[i] = descending ? ~ascending_key(v) : ascending_key(v);
    }
    return radix_order(keys);
}

std::vector<std::uint32_t> stable_order(std::span<const std::int64_t> keys) {
    std::vector<std::uint64_t> k(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        k[i] = static_cast<std::uint64_t>(keys[i]) ^ 0x8000000000000000ull;
    return radix_order(k);
}

}  // namespace qt::rank

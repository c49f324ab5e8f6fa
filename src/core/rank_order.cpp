#include "qtcore/rank_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace qt::rank {

namespace {

// One stable counting pass on the byte of `items` at `shift`. The items are
// split into four lanes scattered side by side: each lane has its own bucket
// offsets (lane l's share of a bucket follows lanes before it), so runs of one
// byte value make four independent chains instead of one.
void radix_pass(std::vector<std::uint64_t> &items, std::vector<std::uint64_t> &next, int shift) {
    constexpr int lanes = 4;
    const std::size_t n = items.size(), q = n / lanes;
    std::array<std::array<std::uint32_t, 256>, lanes> offset{};
    const std::uint64_t *in = items.data();
    for (std::size_t i = 0; i < q; ++i) {
        ++offset[0][(in[i] >> shift) & 0xFF];
        ++offset[1][(in[q + i] >> shift) & 0xFF];
        ++offset[2][(in[2 * q + i] >> shift) & 0xFF];
        ++offset[3][(in[3 * q + i] >> shift) & 0xFF];
    }
    for (std::size_t i = 4 * q; i < n; ++i)
        ++offset[3][(in[i] >> shift) & 0xFF];
    std::uint32_t sum = 0;
    for (int d = 0; d < 256; ++d)
        for (int l = 0; l < lanes; ++l) {
            const std::uint32_t here = offset[l][d];
            offset[l][d] = sum;
            sum += here;
        }
    std::uint64_t *out = next.data();
    for (std::size_t i = 0; i < q; ++i) {
        const std::uint64_t a = in[i], b = in[q + i], c = in[2 * q + i], d = in[3 * q + i];
        out[offset[0][(a >> shift) & 0xFF]++] = a;
        out[offset[1][(b >> shift) & 0xFF]++] = b;
        out[offset[2][(c >> shift) & 0xFF]++] = c;
        out[offset[3][(d >> shift) & 0xFF]++] = d;
    }
    for (std::size_t i = 4 * q; i < n; ++i)
        out[offset[3][(in[i] >> shift) & 0xFF]++] = in[i];
    items.swap(next);
}

// Positions sorted by 64-bit keys, stable. A radix sort of (top 32 bits of
// the key, position) pairs orders them up to runs sharing those bits; each
// such run is then sorted by the whole key.
std::vector<std::uint32_t> order_of(const std::vector<std::uint64_t> &keys) {
    const std::size_t n = keys.size();
    std::vector<std::uint32_t> order(n);
    auto by_key = [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; };
    if (n < 256) {
        for (std::size_t i = 0; i < n; ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), by_key);
        return order;
    }
    std::vector<std::uint64_t> items(n), next(n);  // top 32 bits of the key, then the position
    std::uint64_t all_or = 0, all_and = ~std::uint64_t(0);
    for (std::size_t i = 0; i < n; ++i) {
        items[i] = (keys[i] & 0xFFFFFFFF00000000ull) | i;
        all_or |= keys[i];
        all_and &= keys[i];
    }
    const std::uint64_t varying = all_or ^ all_and;
    for (int shift = 32; shift < 64; shift += 8)
        if ((varying >> shift) & 0xFF)  // a byte every key shares needs no pass
            radix_pass(items, next, shift);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = static_cast<std::uint32_t>(items[i]);
    if ((varying & 0xFFFFFFFFull) == 0)
        return order;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        const std::uint64_t top = items[i] >> 32;
        while (j < n && items[j] >> 32 == top)
            ++j;
        if (j - i > 16) {
            std::stable_sort(order.begin() + i, order.begin() + j, by_key);
        } else {
            for (std::size_t a = i + 1; a < j; ++a) {  // short runs: stable insertion
                const std::uint32_t pos = order[a];
                std::size_t b = a;
                for (; b > i && keys[order[b - 1]] > keys[pos]; --b)
                    order[b] = order[b - 1];
                order[b] = pos;
            }
        }
        i = j;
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
    constexpr std::uint64_t last = ~std::uint64_t(0);  // above the key of every number
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        keys[i] = std::isnan(v) ? last : descending ? ~ascending_key(v) : ascending_key(v);
    }
    return order_of(keys);
}

std::vector<std::uint32_t> stable_order(std::span<const std::int64_t> keys) {
    std::vector<std::uint64_t> k(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        k[i] = static_cast<std::uint64_t>(keys[i]) ^ 0x8000000000000000ull;
    return order_of(k);
}

}  // namespace qt::rank

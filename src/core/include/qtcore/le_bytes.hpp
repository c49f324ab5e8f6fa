// Little-endian field loads and stores over raw bytes, independent of the host order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qt::le {

// Builds the value byte by byte, lowest address least significant, so `p` needs no alignment; N is
// at most 8, and bytes 34 12 give 0x1234.
template <std::size_t N> inline std::uint64_t load_bits(const unsigned char *p) {
    std::uint64_t v = 0;
    // Each byte is widened before the shift, since a promoted int could not be shifted by 32 or
    // more.
    for (std::size_t i = 0; i < N; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

// Inverse of load_bits; bits of `v` above the N bytes are dropped.
template <std::size_t N> inline void store_bits(unsigned char *p, std::uint64_t v) {
    for (std::size_t i = 0; i < N; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint8_t load_u8(const unsigned char *p) { return p[0]; }
inline std::uint16_t load_u16(const unsigned char *p) { return static_cast<std::uint16_t>(load_bits<2>(p)); }
inline std::uint32_t load_u32(const unsigned char *p) { return static_cast<std::uint32_t>(load_bits<4>(p)); }
// Eight FF bytes give -1.
inline std::int64_t load_i64(const unsigned char *p) { return static_cast<std::int64_t>(load_bits<8>(p)); }
// Reinterprets the bits; a cast would convert the integer's value.
inline float load_f32(const unsigned char *p) { return std::bit_cast<float>(load_u32(p)); }
inline double load_f64(const unsigned char *p) { return std::bit_cast<double>(load_bits<8>(p)); }

}  // namespace qt::le

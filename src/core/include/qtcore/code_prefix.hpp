// Exchange-prefixed security codes ("SH.600588", "SZ.300331") from exchange numbers.
//
// The number is written in decimal, zero-padded to six digits. Six-digit codes
// starting with 5, 6, 7 or 9 are Shanghai's, other six-digit codes Shenzhen's;
// longer codes (option contracts) are Shanghai's when they start with 1 and
// Shenzhen's otherwise. The Python stand-in of dezadAridu.helpers applies the
// same rule and names it by `kPrefixRule`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qt::code_prefix {

inline constexpr const char *kPrefixRule = "leading-digit-1";

// Longest result: "SH." and the ten digits of a 32-bit number.
inline constexpr std::size_t kMaxLength = 13;

// Writes the prefixed code of `number` into `out` and returns its length.
std::size_t format(std::uint32_t number, char (&out)[kMaxLength]);

}  // namespace qt::code_prefix

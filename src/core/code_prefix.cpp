/*
 * Writes a number as an exchange-prefixed code, choosing SH. or SZ. by its leading digit.
 */
#include "qtcore/code_prefix.hpp"

#include <cstring>

namespace qt::code_prefix {

std::size_t format(std::uint32_t number, char (&out)[kMaxLength]) {
    char digits[10];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number);
    // Digits are stored lowest first, so padding zeros become leading ones: 1 gives SZ.000001.
    while (n < 6)
        digits[n++] = '0';
    const char lead = digits[n - 1];
    const bool shanghai = n == 6 ? (lead == '5' || lead == '6' || lead == '7' || lead == '9')
                                 : lead == '1';
    std::memcpy(out, shanghai ? "SH." : "SZ.", 3);
    for (std::size_t i = 0; i < n; ++i)
        out[3 + i] = digits[n - 1 - i];
    return 3 + n;
}

}  // namespace qt::code_prefix

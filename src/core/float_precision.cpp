/*
 * Tests whether doubles keep their decimal text when stored as floats, and turns a float into the
 * double that its shortest decimal names.
 */
#include "qtcore/float_precision.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qt::numbers {

bool survives_float32(double value) {
    char text[64];
    auto shortest = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    int digits = 0;
    for (const char *p = text; p < shortest.ptr && *p != 'e'; ++p)
        digits += (*p >= '0' && *p <= '9');
    if (digits == 0)
        return false;  // inf or nan
    // Has to come before the cast, which is undefined for values beyond the float range.
    if (std::fabs(value) > std::numeric_limits<float>::max())
        return false;
    double narrowed = static_cast<float>(value);
    // 0.1 has one digit and its float prints as 1e-01, which reads back equal; 0.123456789 has
    // nine and its float prints as 1.23456791e-01, so it fails.
    auto printed = std::to_chars(text, text + sizeof text, narrowed, std::chars_format::scientific,
                                 digits - 1);
    double back = 0.0;
    auto read = std::from_chars(text, printed.ptr, back);
    return read.ec == std::errc() && back == value;
}

bool all_survive_float32(std::span<const double> values) {
    for (double v : values)
        if (!survives_float32(v))
            return false;
    return true;
}

double float32_decimal(float value) {
    if (!std::isfinite(value))
        return value;
    // 0.1f prints as 0.1 and gives the double 0.1, where a plain cast would give
    // 0.10000000149011612.
    char text[32];
    auto printed = std::to_chars(text, text + sizeof text, value);
    double back = value;
    std::from_chars(text, printed.ptr, back);
    return back;
}

}  // namespace qt::numbers

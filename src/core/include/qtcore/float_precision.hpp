// Whether float64 values keep their printed digits in float32.
#pragma once

#include <span>

namespace qt::numbers {

// True when the value narrowed to float32, printed with as many significant
// digits as the value's shortest round-trip text has, reads back as the value.
bool survives_float32(double value);

bool all_survive_float32(std::span<const double> values);

}  // namespace qt::numbers

// Whether float64 values keep their printed digits in float32, and the
// decimal a float32 value stands for.
#pragma once

#include <span>

namespace qt::numbers {

// True when the value narrowed to float32, printed with as many significant
// digits as the value's shortest round-trip text has, reads back as the value.
bool survives_float32(double value);

bool all_survive_float32(std::span<const double> values);

// The double nearest the shortest decimal that reads back as `value` in
// float32: 18.7 for the float32 18.700000762939453.
double float32_decimal(float value);

}  // namespace qt::numbers

// Rounding of a binary double to a number of decimal places.
#pragma once

namespace qt {

// The double nearest to `x` rounded to `places` decimal places (0..15), ties to
// the even last digit, decided on the exact binary value of `x`. Infinities and
// NaN come back unchanged.
double round_places(double x, int places);

}  // namespace qt

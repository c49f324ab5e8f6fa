// A running sum of doubles held exactly, whatever the order of its terms:
// adding a term and subtracting it again leaves the sum as it was, and the
// value is the exact sum rounded once (what Python's math.fsum answers for
// the terms held).
#pragma once

#include <vector>

namespace qt::books {

class ExactSum {
public:
    void add(double x);
    void subtract(double x);
    void clear();
    // The exact sum rounded to the nearest double (ties to even); NaN when a
    // NaN or both infinities are held, an infinity when one of them is.
    double value() const;

private:
    std::vector<double> partials_;  // non-overlapping, increasing magnitude
    long nans_ = 0, plus_inf_ = 0, minus_inf_ = 0;
};

}  // namespace qt::books

/*
 * Keeps a running sum of doubles without rounding drift, so that values can be added and later
 * taken out again. Finite input is held as a list of partials that together equal the total, while
 * NaNs and infinities are counted apart. value() looks at those counts first and rounds the
 * partials to one double last.
 */
#include "qtcore/exact_sum.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace qt::books {

void ExactSum::add(double x) {
    if (std::isnan(x)) {
        ++nans_;
        return;
    }
    if (std::isinf(x)) {
        (x > 0 ? plus_inf_ : minus_inf_) += 1;
        return;
    }
    // Shewchuk's grow-expansion: each partial's rounding error kept as a partial.
    std::size_t kept = 0;
    for (double y : partials_) {
        // The rounding error lo is exact only with the larger magnitude in x. Adding 1e16 and 1
        // leaves the partials {1, 1e16}; subtracting 1e16 then leaves {1}, where plain doubles
        // would give 0.
        if (std::fabs(x) < std::fabs(y))
            std::swap(x, y);
        double hi = x + y;
        double lo = y - (hi - x);
        if (lo != 0.0)
            partials_[kept++] = lo;
        x = hi;
    }
    partials_.resize(kept);
    if (x != 0.0)
        partials_.push_back(x);
}

// Undoes an earlier add of the same value; the counts are lowered without a check.
void ExactSum::subtract(double x) {
    if (std::isnan(x))
        --nans_;
    else if (std::isinf(x))
        (x > 0 ? plus_inf_ : minus_inf_) -= 1;
    else
        add(-x);
}

void ExactSum::clear() {
    partials_.clear();
    nans_ = plus_inf_ = minus_inf_ = 0;
}

double ExactSum::value() const {
    if (nans_ > 0 || (plus_inf_ > 0 && minus_inf_ > 0))
        return std::numeric_limits<double>::quiet_NaN();
    if (plus_inf_ > 0)
        return std::numeric_limits<double>::infinity();
    if (minus_inf_ > 0)
        return -std::numeric_limits<double>::infinity();
    std::size_t n = partials_.size();
    if (n == 0)
        return 0.0;
    double hi = partials_[--n], lo = 0.0;
    while (n > 0) {
        double x = hi, y = partials_[--n];
        hi = x + y;
        double yr = hi - x;
        lo = y - yr;
        if (lo != 0.0)
            break;
    }
    // Round half to even on the partials below, as math.fsum does.
    if (n > 0 && ((lo < 0.0 && partials_[n - 1] < 0.0) || (lo > 0.0 && partials_[n - 1] > 0.0))) {
        double y = lo * 2.0;
        double x = hi + y;
        if (y == x - hi)
            hi = x;
    }
    return hi;
}

}  // namespace qt::books

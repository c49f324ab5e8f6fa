// The exact running sum: the correctly rounded sum whatever the order of the
// terms, and a term subtracted again leaves the sum as it was.
#include "qtcore/exact_sum.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>

using qt::books::ExactSum;

namespace {

int failures = 0;

void same(const char *what, double got, double want) {
    if (got == want || (std::isnan(got) && std::isnan(want)))
        return;
    ++failures;
    std::printf("FAIL %s: %.17g, want %.17g\n", what, got, want);
}

double sum_of(std::initializer_list<double> terms) {
    ExactSum s;
    for (double t : terms)
        s.add(t);
    return s.value();
}

}  // namespace

int main() {
    same("empty", sum_of({}), 0.0);
    // 0.1 + 0.2 + 0.3 left to right is 0.6000000000000001; the exact sum rounds to 0.6
    same("tenths", sum_of({0.1, 0.2, 0.3}), 0.6);
    same("cancelling", sum_of({1e16, 1.0, -1e16}), 1.0);
    same("ties to even", sum_of({1.0, 1e-16, 1e-16}), 1.0000000000000002);
    same("half below", sum_of({1.0, 1.1102230246251565e-16}), 1.0);
    same("margins", sum_of({3069.0000000000005, 10230.0, 0.15 * 3 * 10000}), 17799.0);
    same("nan", sum_of({1.0, NAN}), NAN);
    same("infinities", sum_of({INFINITY, -INFINITY}), NAN);
    same("infinity", sum_of({INFINITY, -1e308}), INFINITY);

    // Terms added and taken out in any order leave the exact sum of those held.
    ExactSum s;
    double held[] = {9550.0, 0.1, 1e-9, 123456.789, 2.675, 1e15, 7.000000000000001};
    for (double t : held)
        s.add(t);
    for (double t : held)
        s.add(t * 3.3);
    for (double t : held)
        s.subtract(t * 3.3);
    ExactSum again;
    for (int i = 6; i >= 0; --i)
        again.add(held[i]);
    same("round trip", s.value(), again.value());
    s.subtract(1e15);
    s.subtract(123456.789);
    same("after removals", s.value(), sum_of({9550.0, 0.1, 1e-9, 2.675, 7.000000000000001}));
    s.add(INFINITY);
    s.add(NAN);
    s.subtract(INFINITY);
    s.subtract(NAN);
    same("infinity taken out", s.value(), sum_of({9550.0, 0.1, 1e-9, 2.675, 7.000000000000001}));
    s.clear();
    same("cleared", s.value(), 0.0);

    if (failures)
        std::printf("%d failure(s)\n", failures);
    return failures ? 1 : 0;
}

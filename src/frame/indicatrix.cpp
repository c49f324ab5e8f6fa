// Indicators over lists of bar mappings (keys "close", "high", "low"), oldest first.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"
#include "qtcore/indicators.hpp"

#include <vector>

namespace nb = nanobind;

namespace {

// The key of the last `count` entries of a list, as floats.
std::vector<double> column(nb::handle datas, size_t count, const char *key) {
    size_t size = nb::len(datas);
    // Clamping keeps `size - count` from wrapping below zero. With 10 bars and a count of 3 the
    // loop reads indexes 7, 8 and 9, so the oldest comes first.
    count = std::min(count, size);
    std::vector<double> out;
    out.reserve(count);
    nb::str name(key);
    for (size_t i = size - count; i < size; ++i) {
        out.push_back(qt::bind::float_value(datas[i][name]));
    }
    return out;
}

// A negative number cast straight to size_t would become a huge count, so it is mapped to 0.
size_t wanted(long long n) { return n < 0 ? 0 : static_cast<size_t>(n); }

nb::object result(std::optional<double> v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

}  // namespace

QT_MODULE(indicatrix, m) {
    m.doc() = "Moving average and average true range over lists of bars.";
    m.def(
        "get_ma",
        [](nb::sequence datas, long long number) -> nb::object {
            // The test for values below 1 must stand beside the length test, because `wanted`
            // turns them into 0, which would pass it.
            if (number < 1 || wanted(number) > nb::len(datas))
                return nb::none();
            std::vector<double> close = column(datas, wanted(number), "close");
            return result(qt::indicators::moving_average(close, number));
        },
        nb::arg("datas"), nb::arg("number"),
        "Mean close of the last `number` bars; None when there are fewer.");
    m.def(
        "atr",
        [](nb::sequence datas, long long number) -> nb::object {
            // The true range of a bar also uses the close before it, hence one bar more than
            // `number`: 14 needs 15 bars, and with 14 the answer is None.
            if (number < 1 || wanted(number) + 1 > nb::len(datas))
                return nb::none();
            size_t count = wanted(number) + 1;
            // All three columns take the same count from the same end of the list, so equal
            // indexes belong to the same bar.
            std::vector<double> high = column(datas, count, "high"), low = column(datas, count, "low"),
                                close = column(datas, count, "close");
            return result(qt::indicators::average_true_range(high, low, close, number));
        },
        nb::arg("datas"), nb::arg("number"),
        "Average true range of the last `number` bars; None when there are not number + 1.");
}

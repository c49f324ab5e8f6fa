/*
 * Reads the four amounts of a dividend record as floats and applies the qt::ex_rights price
 * formulas to a price. Only dividend_pre_price checks the share factor and rounds to cents;
 * dividend_re_price returns the formula's result unrounded.
 */
#include "qtbind/dividend_prices.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/number_args.hpp"

#include <optional>

namespace nb = nanobind;

namespace qt::bind {

qt::ex_rights::Amounts dividend_amounts(nb::handle record) {
    return {float_value(record["dividend"]), float_value(record["price"]), float_value(record["transfer"]),
            float_value(record["qty"])};
}

double dividend_pre_price(double price, nb::handle record) {
    qt::ex_rights::Amounts a = dividend_amounts(record);
    // Tested before the formula runs, so that a zero factor surfaces as Python's
    // ZeroDivisionError.
    if (qt::ex_rights::share_factor(a) == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw nb::python_error();
    }
    double x = qt::ex_rights::pre_price(price, a);
    std::optional<double> rounded = qt::ex_rights::round_cents_half_even(x);
    if (!rounded) {
        // The decimal module is imported only on this error path, so that callers can catch its
        // own exception type.
        nb::object invalid = qt::kit::import("decimal").attr("InvalidOperation");
        PyErr_Format(invalid.ptr(), "ex-rights price %R cannot be rounded to cents",
                     nb::float_(x).ptr());
        throw nb::python_error();
    }
    return *rounded;
}

double dividend_re_price(double price, nb::handle record) {
    return qt::ex_rights::re_price(price, dividend_amounts(record));
}

}  // namespace qt::bind

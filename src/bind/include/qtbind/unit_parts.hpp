// Pieces the live and the backtest trading units share.
#pragma once

#include "qtbind/kit.hpp"
#include "qtbind/py_ops.hpp"

#include <nanobind/nanobind.h>

namespace qt::bind {

namespace nb = nanobind;

// The fields of an order request both units fill alike.
inline nb::dict order_fields(nb::handle self, nb::handle trade_type, nb::handle dir, nb::handle code,
                             nb::handle number, nb::handle price, nb::handle order_type) {
    nb::dict r;
    r[QT_NAME("gateway_name")] = self.attr(QT_NAME("market"));
    r[QT_NAME("code")] = code;
    r[QT_NAME("trade_type")] = trade_type;
    r[QT_NAME("order_type")] = order_type;
    r[QT_NAME("dir")] = dir;
    r[QT_NAME("price")] = price;
    r[QT_NAME("number")] = number;
    return r;
}

// An option unit's underlying from its market's entry in `env`, and its
// volatility not yet computed over the default period.
inline void init_option_underlying(nb::handle self, nb::handle env) {
    nb::object entry = qt::py::item(env, self.attr("market"));
    nb::str key("underlying");
    if (!qt::kit::contains(entry, key))
        qt::kit::raise(PyExc_AssertionError);
    self.attr("underlying") = qt::py::item(entry, key);
    self.attr("underlying_volatility") = nb::none();
    self.attr("volatility_calc_period") = nb::int_(61);
}

}  // namespace qt::bind

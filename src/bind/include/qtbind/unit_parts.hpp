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
    r["gateway_name"] = self.attr("market");
    r["code"] = code;
    r["trade_type"] = trade_type;
    r["order_type"] = order_type;
    r["dir"] = dir;
    r["price"] = price;
    r["number"] = number;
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

// Trader and trading-unit bases: shared names and helpers of the module's sources.
#pragma once

#include "qtbind/kit.hpp"
#include "qtbind/py_ops.hpp"

#include <initializer_list>

namespace trader_unit {

namespace nb = nanobind;

// Members, modules and interned names bound once at import (never freed: the
// module lives as long as the interpreter).
struct Names {
    nb::object module, log, os;
    nb::object buy, sell, both, open, close, future, option, LIMIT, PENDING, TRADED_PART, CANCELED;
    nb::object LOG_TRANSECTION, EVENT_TIMER, EVENT_TICK;
    nb::object Record, TradeUnitBase;
    // own functions, as the classes hold them (fast paths after is_own)
    nb::object f_logTran, f_fields, f_get_cash, f_get_pos_premium, f_get_total_margin, f_get_pos_profit,
        f_container, f_books;
};
extern Names &g;

nb::object get_attr(nb::handle o, PyObject *name);
void set_attr(nb::handle o, PyObject *name, nb::handle value);
// getattr(o, name, None)
nb::object get_attr_or_none(nb::handle o, nb::handle name);
// o.name(args...), looked up on o (overrides honoured)
nb::object call_method(nb::handle o, PyObject *name, std::initializer_list<nb::handle> args = {});
// o.name(args..., **{kwnames[i]: kwargs[i]})
nb::object call_method_kw(nb::handle o, PyObject *name, std::initializer_list<nb::handle> args,
                          nb::handle kwnames, std::initializer_list<nb::handle> kwargs);
bool eq(nb::handle a, nb::handle b);
using qt::kit::is_own;

nb::object make_transactions(nb::handle scope);
nb::object make_trade_unit(nb::handle scope);
nb::object make_trader(nb::handle scope);

}  // namespace trader_unit

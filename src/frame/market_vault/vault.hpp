// market_vault is assembled from several sources, one per group of members of
// the research data center class.
#pragma once

#include "qtbind/date_values.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/number_args.hpp"

#include <cstdint>
#include <optional>

namespace market_vault {

namespace nb = nanobind;
using qt::bind::exact_int;
using qt::bind::float_value;

// This module object; its attributes (share_queries, corekit, pd, ...) are
// looked up per call.
extern nb::handle self_module;

// Member groups, each adding its methods to the class being built.
void add_calendar(qt::kit::ClassDef &cls);    // construction, calendar, listings
void add_prices(qt::kit::ClassDef &cls);      // price hooks, nearest day and price
void add_dividends(qt::kit::ClassDef &cls);   // dividend cache and figures
void add_factors(qt::kit::ClassDef &cls);     // finance report factors
void add_indicators(qt::kit::ClassDef &cls);  // price indicators
void add_index_members(qt::kit::ClassDef &cls);
// The MySQL back-end: day-bar cache, price queries, capital, limit-up, blocks.
void add_mysql(qt::kit::ClassDef &cls);
// Its six price queries, added to the finished class as raw method entries.
void add_mysql_queries(nb::handle cls);

// A named parameter that also takes None.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// module.share_queries.<name>
nb::object queries(const char *name);
// steals; raises the pending Python error on NULL
nb::object checked(PyObject *result);
// fmt % args, printed as one console line
void notice(const char *fmt, nb::handle args);

// ---- calendar ----

// The calendar list of the object, loaded when empty.
nb::object calendar(nb::handle self);
// Position of `day` in the ascending list `days` (binary search); ValueError
// "<day> is not in list" when absent.
Py_ssize_t position(nb::handle days, nb::handle day);
// days[i]; IndexError outside 0 .. len-1 (a negative i never wraps).
nb::object day_at(nb::handle days, Py_ssize_t i);

// ---- price hooks, dispatched on the object's class ----

enum class Hook { close, open, low, high, volume, turnover };
nb::object hook(nb::handle self, Hook which, nb::handle stock_id, nb::handle day);

// (close, day) of the nearest priced calendar day on or before `day`.
nb::tuple nearest_price(nb::handle self, nb::handle stock_id, nb::handle day);

// ---- dividends ----

// The stock's ex-date -> record mapping, read on demand; None when the
// database holds none.
nb::object dividends_of(nb::handle self, nb::handle stock_id);
// The record of that ex-date, or None.
nb::object dividend_on(nb::handle self, nb::handle stock_id, nb::handle day);
// The close `datetime` compares to: the nearest one on or before the calendar
// day before it, ex-rights when `datetime` has a dividend record.
nb::object previous_close(nb::handle self, nb::handle stock_id, nb::handle datetime);
// Ex-rights conversions of a price in hundredths through one record: the
// formulas work in currency units, so the price goes in /100 and comes out *100.
double pre_price_hundredths(nb::handle price, nb::handle record);
double re_price_hundredths(nb::handle price, nb::handle record);
double pre_price_hundredths(double price, nb::handle record);

// ---- numbers ----

nb::object py_float(double v);

}  // namespace market_vault

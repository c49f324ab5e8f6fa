// Prices across an ex-rights day from a dividend record (a mapping with
// "dividend", "price", "transfer" and "qty"), with the errors the same
// arithmetic raises in Python.
#pragma once

#include <nanobind/nanobind.h>

#include "qtcore/ex_rights.hpp"

namespace qt::bind {

// The amounts of a dividend record.
qt::ex_rights::Amounts dividend_amounts(nanobind::handle record);

// The ex-rights reference price of `price`, rounded to cents. ZeroDivisionError
// when the record's share factor is zero, decimal.InvalidOperation when the
// result cannot be rounded.
double dividend_pre_price(double price, nanobind::handle record);

// The price before the day equivalent to `price` after it.
double dividend_re_price(double price, nanobind::handle record);

}  // namespace qt::bind

// Reading the market containers of a data center: a code's row of a table
// series, the last record of a code's series, prices as stored.
#pragma once

#include <nanobind/nanobind.h>

namespace qt::bind {

namespace nb = nanobind;

// The first record of `series` whose `code` equals `code` (a mapping), or None.
nb::object first_row_of_code(nb::handle series, nb::handle code);

// The last record of the series that `collection[code]` gives (a mapping), or
// None when the collection holds no series of the code or an empty one.
nb::object last_record(nb::handle collection, nb::handle code);

// The last `field` value of the series that `collection[code]` gives, read
// from its column so that a float32 price is the decimal stored (price_value);
// None when the collection holds no series of the code or an empty one.
nb::object last_price(nb::handle collection, nb::handle code, const char *field);

// `field` of the first record of `series` whose `code` equals `code`, read as
// last_price reads it; None when there is no such record.
nb::object first_price_of_code(nb::handle series, nb::handle code, const char *field);

// The last `count` values of `field` of a series (all of them when it holds
// fewer), oldest first, as a list.
nb::list tail_values(nb::handle series, nb::handle field, Py_ssize_t count);

}  // namespace qt::bind

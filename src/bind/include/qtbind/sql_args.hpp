// Values a caller hands to a statement, checked before anything is sent: an
// error names the caller's argument instead of surfacing as the server's or
// the driver's complaint.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace qt::bind {

namespace nb = nanobind;

// str(value) as UTF-8 statement text; ValueError naming `name` when it holds a
// lone surrogate.
std::string sql_text(nb::handle value, const char *name);

// str(value), a table name, as a quoted identifier; ValueError naming `name`
// when it holds a NUL, a lone surrogate or a % (which a driver filling value
// markers would read as one).
std::string sql_table(nb::handle value, const char *name);

// ValueError naming `name` when a value to bind has no SQL form: a float NaN
// or infinity, a Decimal NaN, sNaN or infinity, or text with a lone
// surrogate. Lists, tuples and dict values (rows, rows of rows) are looked
// into three levels deep; other containers are not.
void check_bound(nb::handle value, const char *name);

// TypeError naming `name` for a text (str, bytes) given where a collection of
// `items` is expected: it would be taken letter by letter.
void refuse_text_codes(nb::handle codes, const char *name, const char *items = "codes");

}  // namespace qt::bind

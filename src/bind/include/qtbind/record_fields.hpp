// Field texts of the books' record lines, so that every line reads back as
// written (fields split at white space).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace qt::kit {

// str(value) as UTF-8, appended to `out`.
void append_text(std::string &out, nanobind::handle value);

// str(value) with all Unicode white space removed; "____" when nothing is left.
nanobind::object record_text_field(nanobind::handle value);

// A price with `decimals` fixed decimals, as "%.<decimals>f" % value writes it.
nanobind::object record_price_field(nanobind::handle value, int decimals);

}  // namespace qt::kit

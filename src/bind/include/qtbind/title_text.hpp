// Python text for the title comparison: code points in and out, and the
// general-category classes of the interpreter's own unicodedata.
#pragma once

#include "qtcore/title_match.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace qt::bind {

namespace nb = nanobind;

// The code points of a str; TypeError naming `what` for any other value.
std::u32string code_points(nb::handle text, const char *what);
// A str of code points.
nb::str to_str(const std::u32string &s);

// Category class of a code point from unicodedata.category (cached per
// code point for the process).
qt::titles::Cat category_of(char32_t cp);

// The split of a title as the mapping "E", "C", "N" to lists of runs.
nb::dict split_dict(const qt::titles::Split &s);

}  // namespace qt::bind

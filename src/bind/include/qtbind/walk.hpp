// Lazy Python iterators built from C++ callables.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace qt::kit {

namespace nb = nanobind;

// Returns a Python iterator. Its first step calls `source` for an iterable;
// every step then takes one item of it and returns `build(item)`. Nothing is
// read before a step asks for it; an error of either callable is raised by
// that step.
nb::object lazy_walk(std::function<nb::object()> source,
                     std::function<nb::object(nb::handle)> build);

}  // namespace qt::kit

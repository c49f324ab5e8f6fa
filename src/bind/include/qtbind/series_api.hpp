// Fast entry into the series classes of frame.ArrayManager for other modules.
//
// frame.ArrayManager publishes one SeriesApi in its capsule attribute
// `_C_API`; a collection module calls `append` directly for objects whose
// type is exactly one of the two series types, skipping method dispatch.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qt::bind {

inline constexpr const char *kSeriesApiName = "frame.ArrayManager._C_API";
inline constexpr unsigned kSeriesApiVersion = 2;

struct SeriesApi {
    unsigned version;
    PyTypeObject *plain;  // ArrayManager
    PyTypeObject *ring;   // ArrayManagerRing
    // Adds `record` as the newest row of `series`; 0, or -1 with an exception set.
    int (*append)(PyObject *series, PyObject *record);
    // Counts the records added through the series' own methods (not `append`
    // above): a collection's readers learn that series changed unseen.
    const std::uint64_t *direct_appends;
};

}  // namespace qt::bind

// Codes whose series a collection changed, kept for one reader.
//
// A collection hands a reader a capsule (kCodeWatchName) holding a CodeWatch
// and notes in it the code of every record it stores while the reader holds
// the capsule. What the collection cannot name (its mapping of series changed
// by other code, a series appended to directly) makes the reader take every
// code again; a series of another type than `plain` or `ring` may change
// unseen.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_set>

namespace qt::bind {

inline constexpr const char *kCodeWatchName = "qt.CodeWatch";

struct CodeWatch {
    std::unordered_set<std::string> codes;  // noted since the last take
    bool all = true;                        // every code to be read again
    PyObject *datas = nullptr;              // the mapping as last seen (identity only)
    std::uint64_t datas_version = 0;
    const std::uint64_t *direct = nullptr;  // appends made to series directly, process-wide
    std::uint64_t direct_seen = 0;
    PyTypeObject *plain = nullptr, *ring = nullptr;  // the series types whose appends are counted

    bool followed(PyObject *series) const { return Py_TYPE(series) == plain || Py_TYPE(series) == ring; }

    static std::uint64_t version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

    // True when every code must be read again (`datas`: the collection's
    // mapping now); the watch then starts afresh. Otherwise `codes` tells.
    bool take_all(PyObject *now) {
        bool stale = all || !PyDict_CheckExact(now) || now != datas || version(now) != datas_version ||
                     *direct != direct_seen;
        if (stale) {
            all = false;
            codes.clear();
            datas = now;
            datas_version = PyDict_CheckExact(now) ? version(now) : 0;
            direct_seen = *direct;
        }
        return stale;
    }
};

}  // namespace qt::bind

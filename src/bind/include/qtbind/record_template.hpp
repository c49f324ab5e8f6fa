// Record dicts built from a template: a dict of the record's keys in order is
// copied, then each value is stored by its key's position. Records come out
// text-keyed and laid out like a dict literal.
//
// On CPython 3.11 a copy of a text-keyed template clones the template's key
// table, so the value of key i sits in entry i and is stored without a hash
// lookup. Whether that holds is checked against the dict API when the
// template is made; otherwise values are stored with PyDict_SetItem.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

namespace qt::bind {

// Whether a container holding `value` must be tracked by the collector, as a
// dict holding it is: `value` may take part in a reference cycle.
bool needs_tracking(PyObject *value);

class RecordTemplate {
public:
    RecordTemplate() = default;
    // `keys` in record order; `placeholders` (same length, borrowed) are the
    // values a copy starts with. A key given twice keeps its first position.
    // Raises (nanobind python_error) on failure.
    RecordTemplate(const std::vector<PyObject *> &keys, const std::vector<PyObject *> &placeholders);
    RecordTemplate(RecordTemplate &&other) noexcept;
    RecordTemplate &operator=(RecordTemplate &&other) noexcept;
    RecordTemplate(const RecordTemplate &) = delete;
    RecordTemplate &operator=(const RecordTemplate &) = delete;
    // Releases the template while the interpreter runs (a static one outlives it).
    ~RecordTemplate();

    bool ready() const { return dict_ != nullptr; }

    // A new record holding the placeholders; null with an exception set.
    PyObject *copy() const { return PyDict_Copy(dict_); }

    // Stores `value` (a new reference, stolen) under key `i` of a record made
    // by copy(); -1 with an exception set (the value is released).
    int set(PyObject *record, std::size_t i, PyObject *value) const;

    // Stores values[i] (new references, stolen; null keeps the placeholder)
    // under key i, for every key, in a record made by copy(); -1 with an
    // exception set (every value is released).
    int fill(PyObject *record, PyObject *const *values) const;

    // copy() and fill() in one: a new record holding values[i] (stolen; null
    // keeps the placeholder); null with an exception set (values released).
    // On CPython 3.11 the key table is cloned with the values in place, so no
    // placeholder is referenced only to be dropped.
    PyObject *make(PyObject *const *values) const;

    std::size_t size() const { return keys_.size(); }

private:
    PyObject *dict_ = nullptr;        // owned
    std::vector<PyObject *> keys_;    // owned
    bool in_place_ = false;
    bool tracked_ = false;            // the template holds a tracked container
    std::size_t table_bytes_ = 0;     // size of the key table make() clones, 0: use copy()
};

// One (key, value) entry of a text-keyed dict, both borrowed.
struct TextEntry {
    PyObject *key, *value;
};

// The entries of an exact dict whose keys are all texts, in order, when its
// table holds no deleted entry (`n` of them; the dict must not change while
// they are read). Null otherwise: iterate with PyDict_Next instead.
const TextEntry *text_entries(PyObject *dict, Py_ssize_t &n);

}  // namespace qt::bind

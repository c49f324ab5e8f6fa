/*
 * Builds dicts that share one fixed set of text keys faster than storing key by key, by writing
 * values straight into CPython's key table. The constructor makes a template dict and probes on a
 * copy whether entry i really belongs to key i; set and fill then write in place, or use the dict
 * API if the probe failed. make goes further and clones the whole table in one memcpy when
 * clone_size vouches for its size, otherwise it copies the template and fills the copy. Values
 * passed to these methods give up their references, on failure as well.
 */
#include "qtbind/record_template.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace nb = nanobind;

namespace qt::bind {

namespace {

// The key table of a text-keyed dict as CPython 3.11 lays it out: a header,
// the hash index, then (key, value) entries in insertion order.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size, log2_index_bytes, kind;
    std::uint32_t version;
    Py_ssize_t usable, nentries;
    char indices[];
};
struct UnicodeEntry {
    PyObject *key, *value;
};
// The sole table kind accepted here. Tables with general keys store a hash in each entry as well,
// so their entries have another size.
constexpr std::uint8_t kUnicodeKeys = 1;

UnicodeEntry *entries_in(KeysHead *keys) {
    // The index size is stored as a power of two in bytes: with log2_index_bytes at 3, the entries
    // start 8 bytes past the header.
    return reinterpret_cast<UnicodeEntry *>(keys->indices + (std::size_t(1) << keys->log2_index_bytes));
}

UnicodeEntry *entries_of(PyObject *dict) {
    return entries_in(reinterpret_cast<KeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys));
}

// Whether dicts are laid out as above, checked once against the dict API.
bool layout_holds() {
    static const int holds = [] {
        PyObject *d = PyDict_New();
        PyObject *a = PyUnicode_FromString("qt.layout.a"), *b = PyUnicode_FromString("qt.layout.b");
        int ok = d && a && b && PyDict_SetItem(d, a, Py_True) == 0 && PyDict_SetItem(d, b, Py_False) == 0;
        if (ok) {
            auto *mp = reinterpret_cast<PyDictObject *>(d);
            auto *head = reinterpret_cast<KeysHead *>(mp->ma_keys);
            UnicodeEntry *e = entries_of(d);
            // Reads two known entries back through the hand-made structs. A dict with ma_values
            // keeps its values outside the key table, so it cannot pass.
            ok = !mp->ma_values && head->kind == kUnicodeKeys && head->nentries == 2 &&
                 e[0].key == a && e[0].value == Py_True && e[1].key == b && e[1].value == Py_False;
        }
        // A failed allocation counts as "does not hold" instead of raising, and the answer is kept
        // for the life of the process.
        PyErr_Clear();
        Py_XDECREF(d);
        Py_XDECREF(a);
        Py_XDECREF(b);
        return ok;
    }();
    return holds != 0;
}

// The bytes of the key table make() may clone for `dict`, or 0 when cloning
// it by hand is not known to be sound: CPython 3.11 without reference
// debugging, a table of the size that dict.__sizeof__ counts, and empty dicts
// that share one key table.
std::size_t clone_size(PyObject *dict) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && !defined(Py_REF_DEBUG)
    auto *head = reinterpret_cast<KeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    // Two thirds of the slots can hold entries. On a 64-bit build a table of 8 slots has a 32-byte
    // header, 8 index bytes and 5 entries of 16 bytes, 120 in all, and __sizeof__ less the dict
    // object must agree.
    const std::size_t slots = std::size_t(1) << head->log2_size;
    const std::size_t bytes = sizeof(KeysHead) + (std::size_t(1) << head->log2_index_bytes) +
                              (slots << 1) / 3 * sizeof(UnicodeEntry);
    nb::object sizeof_ = nb::steal(PyObject_CallMethod(dict, "__sizeof__", nullptr));
    if (!sizeof_.is_valid())
        throw nb::python_error();
    const Py_ssize_t counted = PyLong_AsSsize_t(sizeof_.ptr()) - Py_TYPE(dict)->tp_basicsize;
    nb::object a = nb::steal(PyDict_New()), b = nb::steal(PyDict_New());
    if (!a.is_valid() || !b.is_valid())
        throw nb::python_error();
    auto *ma = reinterpret_cast<PyDictObject *>(a.ptr()), *mb = reinterpret_cast<PyDictObject *>(b.ptr());
    // make takes one reference off the shared empty table by hand, without a free at zero, so that
    // table must have holders besides the two probe dicts.
    const bool shared_empty = ma->ma_keys == mb->ma_keys && !ma->ma_values && ma->ma_used == 0 &&
                              reinterpret_cast<KeysHead *>(ma->ma_keys)->refcnt > 2;
    return counted == static_cast<Py_ssize_t>(bytes) && shared_empty ? bytes : 0;
#else
    return 0;
#endif
}

}  // namespace

// The collector stops tracking exact tuples that hold nothing it needs to follow, such as (1,
// "a"), and a dict holding just those can stay untracked too.
bool needs_tracking(PyObject *value) {
    return PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

const TextEntry *text_entries(PyObject *dict, Py_ssize_t &n) {
    if (!PyDict_CheckExact(dict) || !layout_holds())
        return nullptr;
    auto *mp = reinterpret_cast<PyDictObject *>(dict);
    if (mp->ma_values)
        return nullptr;
    auto *head = reinterpret_cast<KeysHead *>(mp->ma_keys);
    // Deleted keys leave holes among the entries. Equal counts mean there are none, so the caller
    // can read n entries in a row. The pointer is borrowed from the dict and holds until the dict
    // changes.
    if (head->kind != kUnicodeKeys || head->nentries != mp->ma_used)
        return nullptr;
    n = head->nentries;
    static_assert(sizeof(TextEntry) == sizeof(UnicodeEntry));
    return reinterpret_cast<const TextEntry *>(entries_of(dict));
}

RecordTemplate::RecordTemplate(const std::vector<PyObject *> &keys,
                               const std::vector<PyObject *> &placeholders) {
    nb::object dict = nb::steal(PyDict_New());
    if (!dict.is_valid())
        throw nb::python_error();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // For a key given twice the first placeholder stays. Keys a, b, a give a dict of 2 against
        // 3 in keys_, so the size check below turns in-place writing off: entry numbers would no
        // longer match key numbers.
        int has = PyDict_Contains(dict.ptr(), keys[i]);
        if (has < 0 || (!has && PyDict_SetItem(dict.ptr(), keys[i], placeholders[i]) < 0))
            throw nb::python_error();
    }
    for (PyObject *key : keys)
        keys_.push_back(Py_NewRef(key));
    // Probe the in-place layout on a copy.
    nb::object copy = nb::steal(PyDict_Copy(dict.ptr()));
    if (!copy.is_valid())
        throw nb::python_error();
    auto *c = reinterpret_cast<PyDictObject *>(copy.ptr());
    auto *t = reinterpret_cast<PyDictObject *>(dict.ptr());
    bool ok = !c->ma_values && c->ma_keys != t->ma_keys &&
              static_cast<std::size_t>(PyDict_GET_SIZE(copy.ptr())) == keys.size() && !keys.empty();
    if (ok) {
        auto *head = reinterpret_cast<KeysHead *>(c->ma_keys);
        ok = head->kind == kUnicodeKeys && head->refcnt == 1 &&
             head->nentries == static_cast<Py_ssize_t>(keys.size());
    }
    if (ok) {
        UnicodeEntry *e = entries_of(copy.ptr());
        for (std::size_t i = 0; ok && i < keys.size(); ++i)
            ok = e[i].key == keys[i] && e[i].value == PyDict_GetItem(copy.ptr(), keys[i]);
        if (ok) {
            // An int this large is a new object, not one of CPython's shared small ints, so
            // finding the same pointer through the dict API proves that the raw write reached the
            // real value slot.
            PyObject *probe = PyLong_FromLong(12345);
            if (!probe)
                throw nb::python_error();
            Py_SETREF(e[keys.size() - 1].value, probe);
            ok = PyDict_GetItem(copy.ptr(), keys.back()) == probe;
        }
    }
    in_place_ = ok;
    dict_ = dict.release().ptr();
    if (in_place_)
        table_bytes_ = clone_size(dict_);
    tracked_ = PyObject_GC_IsTracked(dict_);
}

RecordTemplate::RecordTemplate(RecordTemplate &&o) noexcept
    : dict_(o.dict_), keys_(std::move(o.keys_)), in_place_(o.in_place_), tracked_(o.tracked_),
      table_bytes_(o.table_bytes_) {
    o.dict_ = nullptr;
}

RecordTemplate &RecordTemplate::operator=(RecordTemplate &&o) noexcept {
    if (this != &o) {
        // Releases the old references by destroying the object, then rebuilds it in the same
        // place; without the self check it would move from an object already destroyed.
        this->~RecordTemplate();
        new (this) RecordTemplate(std::move(o));
    }
    return *this;
}

RecordTemplate::~RecordTemplate() {
    // Once the interpreter is gone its objects must not be touched, so the references are simply
    // left.
    if (!Py_IsInitialized())
        return;
    Py_XDECREF(dict_);
    for (PyObject *key : keys_)
        Py_DECREF(key);
}

// Takes over the reference to value on both paths. In place, record must come from this template
// with its keys unchanged, since i is used as an entry number without a lookup.
int RecordTemplate::set(PyObject *record, std::size_t i, PyObject *value) const {
    if (!in_place_) {
        const int r = PyDict_SetItem(record, keys_[i], value);
        Py_DECREF(value);
        return r;
    }
    Py_SETREF(entries_of(record)[i].value, value);
    // A raw store bypasses the dict's own tracking, so a container put into an untracked record
    // must turn it on here, or the collector would miss cycles through it.
    if (PyType_IS_GC(Py_TYPE(value)) && !PyObject_GC_IsTracked(record) && needs_tracking(value))
        PyObject_GC_Track(record);
    return 0;
}

}  // namespace qt::bind

namespace qt::bind {

int RecordTemplate::fill(PyObject *record, PyObject *const *values) const {
    const std::size_t n = keys_.size();
    if (!in_place_) {
        int r = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (values[i]) {
                if (r == 0 && PyDict_SetItem(record, keys_[i], values[i]) < 0)
                    r = -1;
                // Released even after a failure, so the caller has nothing left to free. A null
                // value leaves the placeholder as it is.
                Py_DECREF(values[i]);
            }
        return r;
    }
    UnicodeEntry *e = entries_of(record);
    bool containers = false;
    for (std::size_t i = 0; i < n; ++i)
        if (PyObject *v = values[i]) {
            Py_SETREF(e[i].value, v);
            containers |= PyType_IS_GC(Py_TYPE(v));
        }
    // The first loop checks types alone, which is cheap; a record of plain numbers and text never
    // reaches this second look.
    if (containers && !PyObject_GC_IsTracked(record))
        for (std::size_t i = 0; i < n; ++i)
            if (values[i] && needs_tracking(values[i])) {
                PyObject_GC_Track(record);
                break;
            }
    return 0;
}

}  // namespace qt::bind

namespace qt::bind {

PyObject *RecordTemplate::make(PyObject *const *values) const {
    const std::size_t n = keys_.size();
    if (table_bytes_ == 0) {
        PyObject *record = copy();
        if (!record) {
            for (std::size_t i = 0; i < n; ++i)
                Py_XDECREF(values[i]);
            return nullptr;
        }
        if (fill(record, values) < 0) {
            Py_DECREF(record);
            return nullptr;
        }
        return record;
    }
    // An empty dict, then the template's key table cloned under it, as
    // PyDict_Copy clones one, with the values stored as it is cloned.
    PyObject *record = PyDict_New();
    void *table = record ? PyObject_Malloc(table_bytes_) : nullptr;
    if (!table) {
        if (record) {
            // A null record already has its error from PyDict_New, so the memory error is set just
            // when the table is what failed.
            Py_DECREF(record);
            PyErr_NoMemory();
        }
        for (std::size_t i = 0; i < n; ++i)
            Py_XDECREF(values[i]);
        return nullptr;
    }
    auto *mp = reinterpret_cast<PyDictObject *>(record);
    // The hash index refers to entries by position, so it stays right in the copy and no key is
    // hashed again. The copied pointers have no references of their own yet; the loop below adds
    // them.
    std::memcpy(table, reinterpret_cast<PyDictObject *>(dict_)->ma_keys, table_bytes_);
    auto *head = static_cast<KeysHead *>(table);
    head->refcnt = 1;
    UnicodeEntry *e = entries_in(head);
    bool track = tracked_;
    for (std::size_t i = 0; i < n; ++i) {
        Py_INCREF(e[i].key);
        if (PyObject *v = values[i]) {
            // The template's placeholder is overwritten without a decref, because the copied bytes
            // never owned it.
            e[i].value = v;
            track = track || (PyType_IS_GC(Py_TYPE(v)) && needs_tracking(v));
        } else {
            Py_INCREF(e[i].value);
        }
    }
    // The shared empty table PyDict_New referenced gives way to the clone.
    --reinterpret_cast<KeysHead *>(mp->ma_keys)->refcnt;
    mp->ma_keys = reinterpret_cast<PyDictKeysObject *>(table);
    mp->ma_used = static_cast<Py_ssize_t>(n);
    if (track)
        PyObject_GC_Track(record);
    return record;
}

}  // namespace qt::bind

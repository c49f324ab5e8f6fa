// The least C code for the tick decoders' result: a bare reader type over a
// bytes object, a METH_NOARGS isEnd and one METH_O decoder per layout that
// decodes the record (qtcore) and builds the same dict from a template, plus
// `decode_block(name, reader)` giving the list of a whole body. No filter, no
// replaceable prefix function, no argument parsing beyond the type check.
#include <Python.h>
#include <structmember.h>

#include "qtcore/code_prefix.hpp"
#include "qtcore/tick_codec.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace tick = qt::tick;

namespace {

// Holds a strong reference to the bytes and the offset of the next byte to decode. The single
// decoders and decode_block advance the same index, so calls of both kinds can be mixed on one
// reader.
struct Reader {
    PyObject_HEAD
    PyObject *data;  // bytes
    Py_ssize_t index;
};

PyTypeObject *g_reader = nullptr;

// Everything needed to turn one layout's decoded values into a dict, filled once at module init.
// The entries keys[i] and constant[i] belong to the decoded value v[i], so all three must keep the
// same order and count.
struct Decoder {
    const tick::Layout *layout;
    PyObject *keys[tick::kMaxValues];
    bool constant[tick::kMaxValues];
    std::size_t nkeys, code_index;
    PyObject *templ;
} g_dec[11];

// Copies the template and overwrites only the entries that vary per record. Returns a new
// reference, or null with a Python error set.
PyObject *record(const Decoder &d, const tick::Value *v) {
    PyObject *rec = PyDict_Copy(d.templ);
    if (!rec)
        return nullptr;
    for (std::size_t i = 0; i < d.nkeys; ++i) {
        // The copied template already holds 0 under this key.
        if (d.constant[i])
            continue;
        PyObject *value;
        if (i == d.code_index) {
            char text[qt::code_prefix::kMaxLength];
            const std::size_t n = qt::code_prefix::format(static_cast<std::uint32_t>(v[i].i), text);
            // The maximum character 127 asks for an ASCII string, which stores one byte per
            // character, so the formatted code can be copied straight into it.
            value = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
            if (value)
                std::memcpy(PyUnicode_1BYTE_DATA(value), text, n);
        } else {
            value = v[i].is_float ? PyFloat_FromDouble(v[i].f) : PyLong_FromLongLong(v[i].i);
        }
        // PyDict_SetItem takes its own reference and does not consume ours, so value is released
        // on success and on failure; it may be null here, hence Py_XDECREF.
        if (!value || PyDict_SetItem(rec, d.keys[i], value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(rec);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return rec;
}

Reader *as_reader(PyObject *o) {
    // An exact type match is enough, since the type spec lacks the base type flag and Python code
    // cannot subclass the reader.
    if (Py_TYPE(o) != g_reader) {
        PyErr_SetString(PyExc_TypeError, "a floor reader");
        return nullptr;
    }
    return reinterpret_cast<Reader *>(o);
}

template <std::size_t K> PyObject *decode(PyObject *, PyObject *arg) {
    Reader *r = as_reader(arg);
    if (!r)
        return nullptr;
    const Decoder &d = g_dec[K];
    const auto *data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(r->data));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(r->data));
    // Decoding works on a local position that is stored back only after one whole record came out,
    // so a short record raises ValueError and leaves the reader's index where it was.
    std::size_t pos = static_cast<std::size_t>(r->index);
    tick::Value v[tick::kMaxValues];
    if (tick::decode_records(*d.layout, data, size, pos, 1, v) != 1) {
        PyErr_SetString(PyExc_ValueError, "short record");
        return nullptr;
    }
    r->index = static_cast<Py_ssize_t>(pos);
    return record(d, v);
}

// Decodes from the reader's current index in batches of up to 256 records and returns them as one
// list. The first argument is a position in g_dec, from 0 to 10. An integer too large for a C long
// converts to -1 and so fails the same range check.
PyObject *decode_block(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyLong_Check(args[0]))
        return PyErr_Format(PyExc_TypeError, "decode_block(layout index, reader)");
    const long k = PyLong_AsLong(args[0]);
    Reader *r = as_reader(args[1]);
    if (!r || k < 0 || k >= 11)
        return r ? PyErr_Format(PyExc_ValueError, "layout index") : nullptr;
    const Decoder &d = g_dec[k];
    const auto *data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(r->data));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(r->data));
    PyObject *out = PyList_New(0);
    // Static storage keeps this large buffer off the stack. Each batch overwrites the previous
    // one, so its records are made into dicts before the next decode.
    static tick::Value v[256 * tick::kMaxValues];
    for (;;) {
        std::size_t pos = static_cast<std::size_t>(r->index);
        const std::size_t got = tick::decode_records(*d.layout, data, size, pos, 256, v);
        r->index = static_cast<Py_ssize_t>(pos);
        // A batch of none ends the loop without an error, so a tail that yields no record is not
        // reported here, whereas the single decoders raise ValueError. With 600 whole records the
        // batches are 256, 256, 88 and then 0.
        if (!got)
            return out;
        for (std::size_t j = 0; j < got; ++j) {
            // Records lie kMaxValues apart whatever the layout's own number of keys, so record 2
            // starts at v[2 * kMaxValues].
            PyObject *rec = record(d, v + j * tick::kMaxValues);
            if (!rec || PyList_Append(out, rec) < 0) {
                Py_XDECREF(rec);
                Py_DECREF(out);
                return nullptr;
            }
            Py_DECREF(rec);
        }
    }
}

PyObject *reader_new(PyTypeObject *type, PyObject *args, PyObject *) {
    PyObject *data;
    if (!PyArg_ParseTuple(args, "S", &data))
        return nullptr;
    auto *r = reinterpret_cast<Reader *>(type->tp_alloc(type, 0));
    if (r) {
        // The "S" format accepts only bytes and lends its reference, so the reader takes one of
        // its own.
        r->data = Py_NewRef(data);
        r->index = 0;
    }
    return reinterpret_cast<PyObject *>(r);
}

void reader_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<Reader *>(self)->data);
    Py_TYPE(self)->tp_free(self);
}

PyObject *is_end(PyObject *self, PyObject *) {
    Reader *r = reinterpret_cast<Reader *>(self);
    return PyBool_FromLong(r->index >= PyBytes_GET_SIZE(r->data));
}

PyMethodDef reader_methods[] = {{"isEnd", is_end, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyMemberDef reader_members[] = {{"index", T_PYSSIZET, offsetof(Reader, index), 0, nullptr},
                                {nullptr, 0, 0, 0, nullptr}};
PyType_Slot reader_slots[] = {{Py_tp_new, reinterpret_cast<void *>(reader_new)},
                              {Py_tp_dealloc, reinterpret_cast<void *>(reader_dealloc)},
                              {Py_tp_methods, reader_methods},
                              {Py_tp_members, reader_members},
                              {0, nullptr}};
PyType_Spec reader_spec = {"floor_decoders.reader", sizeof(Reader), 0, Py_TPFLAGS_DEFAULT, reader_slots};

// Expands to the addresses of decode<0>, decode<1> and so on. A METH_O function is given no
// layout, so each layout needs its own instance with the index compiled in.
template <std::size_t... K> constexpr auto decoders(std::index_sequence<K...>) {
    return std::array<PyCFunction, sizeof...(K)>{&decode<K>...};
}

// Eleven decoders, decode_block and the closing null entry. The decoders' names come from the
// layouts, so the table is filled at init.
PyMethodDef g_methods[13];
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "floor_decoders", nullptr, -1, nullptr,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace


PyMODINIT_FUNC PyInit_floor_decoders() {
    static const auto fns = decoders(std::make_index_sequence<11>());
    for (std::size_t k = 0; k < 11; ++k) {
        Decoder &d = g_dec[k];
        d.layout = tick::layouts[k];
        const char *keys[tick::kMaxValues];
        d.nkeys = tick::keys_of(*d.layout, keys);
        d.code_index = tick::code_value_index(*d.layout);
        std::size_t i = 0;
        // Walks the fields in step with the keys from keys_of: a dropped field has no key, and a
        // field with key2 has two. Fields drop, zero, then a plain one with key2 give the flags
        // true, false, false.
        for (const tick::Field &f : d.layout->fields) {
            if (f.conv == tick::Conv::drop)
                continue;
            d.constant[i++] = f.conv == tick::Conv::zero;
            if (f.key2)
                d.constant[i++] = false;
        }
        d.templ = PyDict_New();
        PyObject *zero = PyLong_FromLong(0);
        for (std::size_t j = 0; j < d.nkeys; ++j) {
            d.keys[j] = PyUnicode_InternFromString(keys[j]);
            // Inserting every key here, with None for the varying ones, fixes the key order; later
            // assignments in record() replace values without moving keys.
            PyDict_SetItem(d.templ, d.keys[j], d.constant[j] ? zero : Py_None);
        }
        Py_DECREF(zero);
        g_methods[k] = {d.layout->name, fns[k], METH_O, nullptr};
    }
    g_methods[11] = {"decode_block", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode_block)),
                     METH_FASTCALL, nullptr};
    g_methods[12] = {nullptr, nullptr, 0, nullptr};
    // PyModule_Create reads the method table, so it must be complete and attached before that
    // call.
    g_module.m_methods = g_methods;
    PyObject *m = PyModule_Create(&g_module);
    if (!m)
        return nullptr;
    g_reader = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&reader_spec));
    if (!g_reader || PyModule_AddObjectRef(m, "reader", reinterpret_cast<PyObject *>(g_reader)) < 0)
        return nullptr;
    return m;
}

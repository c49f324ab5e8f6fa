// Decoders of the binary tick records of tick files and STOMP message bodies.
//
// Each decoder reads one record at the cursor of a `stream_reader`, straight
// from the reader's buffer, and returns a new record mapping, or None when its
// filter rejects the code. The text code comes from dezadAridu.helpers'
// code_add_prefix; while that is the stand-in whose rule the native code
// shares, the code text is made here without calling back into Python.
//
// Records are copies of a per-layout template (qtbind/record_template.hpp,
// keys in record order, constants filled in), built like a Python literal. The decoders
// are raw vectorcall functions; `_C_API` (qtbind/tick_api.hpp) and
// `_decode_block` decode a whole body into a list of records.
#include "qtbind/fastcall.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/record_template.hpp"
#include "qtbind/stream_reader.hpp"
#include "qtbind/tick_api.hpp"
#include "qtcore/code_prefix.hpp"
#include "qtcore/tick_codec.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace nb = nanobind;
namespace tick = qt::tick;
using qt::stream::ByteView;
using qt::stream::raise_short_read;
using qt::stream::Reader;

namespace {

struct Decoder {
    const tick::Layout *layout;
    PyObject *keys[tick::kMaxValues];
    bool constant[tick::kMaxValues];  // the template already holds the value
    std::size_t nkeys;
    std::size_t code_index;
    std::size_t code_end;  // bytes from a record's start to the end of its code field
    qt::bind::RecordTemplate templ;  // constants filled in
    // The clock values ("date", "time"): the last object made for each is
    // reused by the next record of the same value (records of one day, of
    // one clock step).
    bool clock[tick::kMaxValues];
    // The value slots of a record's one "time" and one "date" (-1 without
    // one); time_slot is -1 when the records do not hold exactly one of each
    // kind that a record's clock can be read from.
    int time_slot = -1, date_slot = -1;
    mutable struct {
        std::int64_t value;
        PyObject *object;
    } last[tick::kMaxValues]{};
};

constexpr std::size_t kDecoderCount = 11;
// Records built per chunk of a block.
constexpr std::size_t kChunk = 256;

// Import-time state, kept for the life of the process.
Decoder g_decoders[kDecoderCount];
PyTypeObject *g_reader_type = nullptr;  // common.stream.stream_reader
PyObject *g_module_dict = nullptr;      // this module's namespace (`helpers` is read per call)
PyObject *g_helpers_name = nullptr;
PyObject *g_prefix_name = nullptr;
PyObject *g_native_prefix = nullptr;    // the stand-in's code_add_prefix, when it shares the rule

// The code_add_prefix last looked up, valid while neither this module's
// namespace nor the helpers module's changes (dict version tags).
struct PrefixCache {
    bool valid = false;
    std::uint64_t module_tag = 0;
    PyObject *helpers_dict = nullptr;  // strong
    std::uint64_t helpers_tag = 0;
    PyObject *fn = nullptr;            // strong
} g_prefix;

std::uint64_t version_of(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

Reader &reader_of(PyObject *s) {
    if (!PyObject_TypeCheck(s, g_reader_type) || !nb::inst_ready(s))
        throw nb::type_error("s must be a stream_reader");
    return *nb::inst_ptr<Reader>(s);
}

// code_add_prefix as `helpers.code_add_prefix` names it now (a new reference).
nb::object prefix_function() {
    if (g_prefix.valid && version_of(g_module_dict) == g_prefix.module_tag &&
        version_of(g_prefix.helpers_dict) == g_prefix.helpers_tag)
        return nb::borrow(g_prefix.fn);
    g_prefix.valid = false;
    PyObject *helpers = PyDict_GetItemWithError(g_module_dict, g_helpers_name);
    if (!helpers) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'helpers' is not defined");
        throw nb::python_error();
    }
    nb::object keep = nb::borrow(helpers);
    nb::object fn = nb::steal(PyObject_GetAttr(helpers, g_prefix_name));
    if (!fn.is_valid())
        throw nb::python_error();
    // Only a plain module's attribute is a plain dict entry whose changes the tag shows.
    if (PyModule_CheckExact(helpers)) {
        PyObject *dict = PyModule_GetDict(helpers);
        Py_XSETREF(g_prefix.helpers_dict, Py_NewRef(dict));
        Py_XSETREF(g_prefix.fn, Py_NewRef(fn.ptr()));
        g_prefix.module_tag = version_of(g_module_dict);
        g_prefix.helpers_tag = version_of(dict);
        g_prefix.valid = true;
    }
    return fn;
}

// Code texts of the native rule, kept per number: bodies repeat a few
// thousand codes, and texts are immutable. An open-addressed table that grows
// with the codes seen, up to kMaxCodes; past that, texts are made per record.
class CodeTexts {
public:
    PyObject *get(std::uint32_t number) {
        if (!slots_.empty())
            for (std::size_t i = home(number);; i = (i + 1) & mask_) {
                const Slot &s = slots_[i];
                if (!s.text)
                    break;
                if (s.number == number)
                    return Py_NewRef(s.text);
            }
        char text[qt::code_prefix::kMaxLength];
        const std::size_t n = qt::code_prefix::format(number, text);
        PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!s)
            return nullptr;
        std::memcpy(PyUnicode_1BYTE_DATA(s), text, n);
        if (count_ < kMaxCodes && ((count_ + 1) * 2 <= slots_.size() || grow())) {
            put(number, Py_NewRef(s));
            ++count_;
        }
        return s;
    }

private:
    static constexpr std::size_t kMaxCodes = std::size_t{1} << 16;
    struct Slot {
        std::uint32_t number;
        PyObject *text;  // strong; null when free
    };
    std::size_t home(std::uint32_t number) const {
        return (static_cast<std::size_t>(number) * 0x9E3779B97F4A7C15ull >> 32) & mask_;
    }
    void put(std::uint32_t number, PyObject *text) {
        std::size_t i = home(number);
        while (slots_[i].text)
            i = (i + 1) & mask_;
        slots_[i] = Slot{number, text};
    }
    // False when there is no memory for a larger table (it stays as it is).
    bool grow() {
        std::vector<Slot> bigger;
        try {
            bigger.assign(slots_.empty() ? 8192 : slots_.size() * 2, Slot{0, nullptr});
        } catch (const std::bad_alloc &) {
            return false;
        }
        bigger.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot &s : bigger)
            if (s.text)
                put(s.number, s.text);
        return true;
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0, count_ = 0;
};
CodeTexts g_codes;

// The native rule's text of `number`: `last`, when it holds that number, else
// from the table (and `last` then holds it).
PyObject *native_code(std::uint32_t number, qt::bind::CodeText *last) {
    if (last && last->text && last->number == number)
        return Py_NewRef(last->text);
    PyObject *s = g_codes.get(number);
    if (s && last) {
        Py_XSETREF(last->text, Py_NewRef(s));
        last->number = number;
    }
    return s;
}

// The text code of `number` through `fn` (the native rule when it is the stand-in's).
nb::object text_code(nb::handle fn, std::uint32_t number, qt::bind::CodeText *last = nullptr) {
    if (fn.ptr() == g_native_prefix) {
        PyObject *s = native_code(number, last);
        if (!s)
            throw nb::python_error();
        return nb::steal(s);
    }
    nb::object arg = nb::steal(PyLong_FromUnsignedLong(number));
    if (!arg.is_valid())
        throw nb::python_error();
    nb::object code = nb::steal(PyObject_CallOneArg(fn.ptr(), arg.ptr()));
    if (!code.is_valid())
        throw nb::python_error();
    return code;
}

bool truth(PyObject *value) {
    const int t = PyObject_IsTrue(value);
    if (t < 0)
        throw nb::python_error();
    return t != 0;
}

// A filter that is given and true.
bool filtering(const Decoder &d, PyObject *skip_checker) {
    return d.layout->filter != tick::Filter::none && skip_checker && skip_checker != Py_None &&
           truth(skip_checker);
}

// Whether `skip_checker` keeps the record of `code`.
bool keeps(PyObject *skip_checker, PyObject *code) {
    nb::object keep = nb::steal(PyObject_CallOneArg(skip_checker, code));
    if (!keep.is_valid())
        throw nb::python_error();
    return truth(keep.ptr());
}

// The record of decoded values; `code` is stolen.
PyObject *build_record(const Decoder &d, const tick::Value *values, PyObject *code) {
    PyObject *objects[tick::kMaxValues];
    for (std::size_t i = 0; i < d.nkeys; ++i) {
        PyObject *value = nullptr;
        if (i == d.code_index) {
            value = code;
        } else if (d.constant[i]) {
        } else if (d.clock[i] && d.last[i].object && d.last[i].value == values[i].i) {
            value = Py_NewRef(d.last[i].object);
        } else if (!(value = values[i].is_float ? PyFloat_FromDouble(values[i].f)
                                                : PyLong_FromLongLong(values[i].i))) {
            for (std::size_t j = 0; j < i; ++j)
                Py_XDECREF(objects[j]);
            if (i < d.code_index)
                Py_DECREF(code);
            return nullptr;
        } else if (d.clock[i]) {
            Py_XSETREF(d.last[i].object, Py_NewRef(value));
            d.last[i].value = values[i].i;
        }
        objects[i] = value;
    }
    return d.templ.make(objects);
}

// Decodes fields [first, last) at the reader's cursor and moves it past them;
// a field that does not fit raises struct.error with the cursor at its start.
void decode_run(const tick::Layout &layout, std::size_t first, std::size_t last, Reader &r,
                const ByteView &buf, tick::Value *values, std::size_t &n) {
    if (r.index < 0)
        raise_short_read(tick::width(layout.fields[first].wire), r.index, buf.size());
    const tick::Step step = tick::decode(layout, first, last, buf.data(), buf.size(),
                                         static_cast<std::size_t>(r.index), values, n);
    r.index = static_cast<std::int64_t>(step.pos);
    if (!step.ok)
        raise_short_read(step.need, r.index, buf.size());
}

// One record at the reader's cursor: a new record, or None when rejected.
PyObject *decode(const Decoder &d, PyObject *s, PyObject *skip_checker) {
    const tick::Layout &layout = *d.layout;
    Reader &r = reader_of(s);
    nb::object data = r.data;
    ByteView buf(data);
    tick::Value values[tick::kMaxValues];
    std::size_t n = 0;

    decode_run(layout, 0, layout.code_field + 1, r, buf, values, n);
    nb::object fn = prefix_function();
    nb::object code = text_code(fn, static_cast<std::uint32_t>(values[d.code_index].i));

    if (filtering(d, skip_checker) && !keeps(skip_checker, code.ptr())) {
        r.index += static_cast<std::int64_t>(layout.reject_skip);
        Py_RETURN_NONE;
    }

    decode_run(layout, layout.code_field + 1, layout.fields.size(), r, buf, values, n);
    PyObject *record = build_record(d, values, code.release().ptr());
    if (!record)
        throw nb::python_error();
    return record;
}

bool at_end(const Reader &r, std::size_t size) {
    return r.index >= 0 && static_cast<std::uint64_t>(r.index) >= size;
}

// Records of the reader from its cursor to its end, appended to `out`; the
// same records and final cursor as calling the decoder until isEnd.
void decode_block(const Decoder &d, PyObject *s, PyObject *skip_checker, PyObject *out) {
    const tick::Layout &layout = *d.layout;
    Reader &r = reader_of(s);
    nb::object data = r.data;
    const bool filter = filtering(d, skip_checker);
    const std::size_t step = tick::record_size(layout);
    // Room for the records left (at most a chunk), not initialised: a short
    // block costs no more than its records.
    std::unique_ptr<tick::Value[]> chunk;
    std::size_t room = 0;
    for (;;) {
        std::size_t got = 0, start = 0;
        {
            ByteView buf(data);
            if (at_end(r, buf.size()))
                return;
            if (r.index >= 0) {
                std::size_t pos = start = static_cast<std::size_t>(r.index);
                std::size_t want = std::min(kChunk, (buf.size() - std::min(pos, buf.size())) / step + 1);
                if (want > room) {
                    chunk.reset(new tick::Value[want * tick::kMaxValues]);
                    room = want;
                }
                got = tick::decode_records(layout, buf.data(), buf.size(), pos, room, chunk.get());
            }
        }
        const tick::Value *values = chunk.get();
        if (got == 0) {
            // A record cut short (or a cursor before 0): the decoder's own error.
            PyObject *rec = decode(d, s, skip_checker);
            if (rec != Py_None && PyList_Append(out, rec) < 0) {
                Py_DECREF(rec);
                throw nb::python_error();
            }
            Py_DECREF(rec);
            continue;
        }
        for (std::size_t k = 0; k < got; ++k) {
            const tick::Value *v = values + k * tick::kMaxValues;
            const std::size_t at = start + k * step;
            nb::object code;
            try {
                nb::object fn = prefix_function();
                code = text_code(fn, static_cast<std::uint32_t>(v[d.code_index].i));
                if (filter && !keeps(skip_checker, code.ptr()))
                    continue;
            } catch (...) {
                // Where the decoder leaves the cursor: after the record's code.
                r.index = static_cast<std::int64_t>(at + d.code_end);
                throw;
            }
            r.index = static_cast<std::int64_t>(at + step);
            nb::object rec = nb::steal(build_record(d, v, code.release().ptr()));
            if (!rec.is_valid() || PyList_Append(out, rec.ptr()) < 0)
                throw nb::python_error();
        }
        r.index = static_cast<std::int64_t>(start + got * step);
    }
}


const char *const kNames[] = {"s", "skip_checker"};

template <std::size_t K>
PyObject *entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Decoder &d = g_decoders[K];
    const qt::fastcall::Signature sig{
        d.layout->name, kNames, d.layout->filter == tick::Filter::none ? std::size_t(1) : 2,
        d.layout->filter == tick::Filter::required ? std::size_t(2) : 1};
    PyObject *argv[2] = {nullptr, nullptr};
    if (!qt::fastcall::parse(sig, args, nargs, kwnames, argv))
        return nullptr;
    return qt::fastcall::guard([&] { return decode(d, argv[0], argv[1]); });
}

template <std::size_t... K> constexpr auto entries(std::index_sequence<K...>) {
    return std::array<PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *),
                      sizeof...(K)>{&entry<K>...};
}
constexpr auto kEntries = entries(std::make_index_sequence<kDecoderCount>());

PyMethodDef g_defs[kDecoderCount];

int api_layout_index(const char *name) {
    for (std::size_t k = 0; k < kDecoderCount; ++k)
        if (std::strcmp(g_decoders[k].layout->name, name) == 0)
            return static_cast<int>(k);
    return -1;
}

int api_decode_block(int layout, PyObject *reader, PyObject *skip_checker, PyObject *out) {
    if (layout < 0 || static_cast<std::size_t>(layout) >= kDecoderCount || !PyList_Check(out)) {
        PyErr_SetString(PyExc_ValueError, "decode_block: unknown layout or output not a list");
        return -1;
    }
    PyObject *r = qt::fastcall::guard([&]() -> PyObject * {
        decode_block(g_decoders[layout], reader, skip_checker, out);
        Py_RETURN_NONE;
    });
    if (!r)
        return -1;
    Py_DECREF(r);
    return 0;
}

PyObject *api_decode_record(int layout, const unsigned char *data, std::size_t size,
                            qt::bind::CodeText *last) {
    return qt::fastcall::guard([&]() -> PyObject * {
        if (layout < 0 || static_cast<std::size_t>(layout) >= kDecoderCount)
            throw nb::value_error("decode_record: unknown layout");
        const Decoder &d = g_decoders[layout];
        tick::Value values[tick::kMaxValues];
        std::size_t pos = 0;
        if (tick::decode_records(*d.layout, data, size, pos, 1, values) != 1)
            throw nb::value_error("decode_record: the block is shorter than a record");
        nb::object fn = prefix_function();
        nb::object code = text_code(fn, static_cast<std::uint32_t>(values[d.code_index].i), last);
        PyObject *record = build_record(d, values, code.release().ptr());
        if (!record)
            throw nb::python_error();
        return record;
    });
}

int api_clock_of(int layout, const unsigned char *data, std::size_t size, long long *date,
                 long long *time) {
    if (layout < 0 || static_cast<std::size_t>(layout) >= kDecoderCount)
        return 0;
    const Decoder &d = g_decoders[layout];
    if (d.time_slot < 0)
        return 0;
    tick::Value values[tick::kMaxValues];
    std::size_t pos = 0;
    if (tick::decode_records(*d.layout, data, size, pos, 1, values) != 1 || values[d.time_slot].is_float ||
        (d.date_slot >= 0 && values[d.date_slot].is_float))
        return 0;
    *time = values[d.time_slot].i;
    if (d.date_slot < 0)
        return 1;
    *date = values[d.date_slot].i;
    return 2;
}

const qt::bind::TickApi g_api{qt::bind::kTickApiVersion, api_layout_index, api_decode_block,
                              api_decode_record, api_clock_of};

}  // namespace

QT_MODULE(TickDecoder, m) {
    m.doc() = "Decoders of binary tick records read through a stream_reader.";

    nb::object stream = qt::kit::import("common.stream");
    m.attr("TYPE") = stream.attr("TYPE");
    g_reader_type = reinterpret_cast<PyTypeObject *>(nb::object(stream.attr("stream_reader")).release().ptr());

    nb::object helpers = qt::kit::import("dezadAridu.helpers");
    m.attr("helpers") = helpers;
    if (nb::hasattr(helpers, "PREFIX_RULE") && nb::hasattr(helpers, "code_add_prefix")) {
        nb::object rule = helpers.attr("PREFIX_RULE");
        if (nb::isinstance<nb::str>(rule) &&
            std::string(nb::borrow<nb::str>(rule).c_str()) == qt::code_prefix::kPrefixRule)
            g_native_prefix = nb::object(helpers.attr("code_add_prefix")).release().ptr();
    }

    g_module_dict = nb::borrow(PyModule_GetDict(m.ptr())).release().ptr();
    g_helpers_name = intern("helpers");
    g_prefix_name = intern("code_add_prefix");

    if (tick::layout_count != kDecoderCount)
        throw std::logic_error("decoder table out of step with the layouts");
    for (std::size_t k = 0; k < kDecoderCount; ++k) {
        Decoder &d = g_decoders[k];
        d.layout = tick::layouts[k];
        const char *keys[tick::kMaxValues];
        d.nkeys = tick::keys_of(*d.layout, keys);
        d.code_index = tick::code_value_index(*d.layout);
        d.code_end = 0;
        for (std::size_t f = 0; f <= d.layout->code_field; ++f)
            d.code_end += tick::width(d.layout->fields[f].wire);
        // Keys of constant fields, which the template holds with their value.
        std::size_t i = 0;
        for (const tick::Field &f : d.layout->fields) {
            if (f.conv == tick::Conv::drop)
                continue;
            d.constant[i++] = f.conv == tick::Conv::zero;
            if (f.key2)
                d.constant[i++] = false;
        }
        nb::object zero = nb::int_(0);
        std::vector<PyObject *> names, placeholders;
        for (std::size_t j = 0; j < d.nkeys; ++j) {
            d.keys[j] = intern(keys[j]);
            d.clock[j] = !d.constant[j] && (std::strcmp(keys[j], "date") == 0 || std::strcmp(keys[j], "time") == 0);
            names.push_back(d.keys[j]);
            placeholders.push_back(d.constant[j] ? zero.ptr() : Py_None);
        }
        d.templ = qt::bind::RecordTemplate(names, placeholders);
        int times = 0, dates = 0;
        for (std::size_t j = 0; j < d.nkeys; ++j) {
            const bool time = std::strcmp(keys[j], "time") == 0, date = std::strcmp(keys[j], "date") == 0;
            times += time;
            dates += date;
            if ((time || date) && d.clock[j])
                (time ? d.time_slot : d.date_slot) = static_cast<int>(j);
        }
        if (times != 1 || dates > 1 || (dates == 1 && d.date_slot < 0))
            d.time_slot = -1;

        g_defs[k] = PyMethodDef{d.layout->name, reinterpret_cast<PyCFunction>(
                                                    reinterpret_cast<void (*)()>(kEntries[k])),
                                METH_FASTCALL | METH_KEYWORDS,
                                d.layout->filter == tick::Filter::none
                                    ? "Decodes one record at the reader's cursor."
                                    : "Decodes one record at the reader's cursor; None when "
                                      "skip_checker rejects its code."};
        qt::fastcall::def_function(m, &g_defs[k]);
    }

    m.def(
        "_decode_block",
        [](const char *name, nb::handle s, nb::handle skip_checker) {
            const int k = api_layout_index(name);
            if (k < 0)
                throw nb::value_error("no decoder of that name");
            nb::list out;
            decode_block(g_decoders[k], s.ptr(), skip_checker.ptr(), out.ptr());
            return out;
        },
        nb::arg("name"), nb::arg("s"), nb::arg("skip_checker").none() = nb::none(),
        "The records of a reader from its cursor to its end, rejected ones left out.");
    m.attr("_C_API") = nb::capsule(&g_api, qt::bind::kTickApiName);
}

// Decoders of the binary tick records of tick files and STOMP message bodies.
//
// Each decoder reads one record at the cursor of a `stream_reader`, straight
// from the reader's buffer, and returns a new record mapping, or None when its
// filter rejects the code. The text code comes from dezadAridu.helpers'
// code_add_prefix; while that is the stand-in whose rule the native code
// shares, the code text is made here without calling back into Python.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/stream_reader.hpp"
#include "qtcore/code_prefix.hpp"
#include "qtcore/tick_codec.hpp"

#include <cstring>
#include <string>

namespace nb = nanobind;
namespace tick = qt::tick;
using qt::stream::ByteView;
using qt::stream::raise_short_read;
using qt::stream::Reader;

namespace {

struct Decoder {
    const tick::Layout *layout;
    PyObject *keys[tick::kMaxValues];
    std::size_t nkeys;
    std::size_t code_index;
};

const tick::Layout *const kLayouts[] = {
    &tick::opt_tick,     &tick::opt_tickV15,  &tick::quo0_tick,    &tick::op_quo_stock,
    &tick::op_quo_option, &tick::quo_tick,    &tick::hquo_tick,    &tick::index_tick,
    &tick::tran_sh_tick, &tick::tran_sz_tick, &tick::order_tick,
};
constexpr std::size_t kDecoderCount = sizeof kLayouts / sizeof kLayouts[0];

// Import-time state, kept for the life of the process.
Decoder g_decoders[kDecoderCount];
PyTypeObject *g_reader_type = nullptr;  // common.stream.stream_reader
PyObject *g_module_dict = nullptr;      // this module's namespace (`helpers` is read per call)
PyObject *g_helpers_name = nullptr;
PyObject *g_prefix_name = nullptr;
PyObject *g_native_prefix = nullptr;    // the stand-in's code_add_prefix, when it shares the rule

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

Reader &reader_of(nb::handle s) {
    if (!PyObject_TypeCheck(s.ptr(), g_reader_type) || !nb::inst_ready(s))
        throw nb::type_error("s must be a stream_reader");
    return *nb::inst_ptr<Reader>(s);
}

// code_add_prefix(number), looked up through the module's `helpers` at call time.
nb::object text_code(std::uint32_t number) {
    PyObject *helpers = PyDict_GetItemWithError(g_module_dict, g_helpers_name);
    if (!helpers) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'helpers' is not defined");
        throw nb::python_error();
    }
    nb::object fn = nb::steal(PyObject_GetAttr(helpers, g_prefix_name));
    if (!fn.is_valid())
        throw nb::python_error();
    if (fn.ptr() == g_native_prefix) {
        char text[qt::code_prefix::kMaxLength];
        const std::size_t n = qt::code_prefix::format(number, text);
        PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!s)
            throw nb::python_error();
        std::memcpy(PyUnicode_1BYTE_DATA(s), text, n);
        return nb::steal(s);
    }
    nb::object arg = nb::steal(PyLong_FromUnsignedLong(number));
    nb::object code = nb::steal(PyObject_CallOneArg(fn.ptr(), arg.ptr()));
    if (!code.is_valid())
        throw nb::python_error();
    return code;
}

bool truth(nb::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0)
        throw nb::python_error();
    return t != 0;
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

nb::object decode(const Decoder &d, nb::handle s, nb::handle skip_checker) {
    const tick::Layout &layout = *d.layout;
    Reader &r = reader_of(s);
    nb::object data = r.data;
    ByteView buf(data);
    tick::Value values[tick::kMaxValues];
    std::size_t n = 0;

    decode_run(layout, 0, layout.code_field + 1, r, buf, values, n);
    nb::object code = text_code(static_cast<std::uint32_t>(values[d.code_index].i));

    if (layout.filter != tick::Filter::none && skip_checker.is_valid() && !skip_checker.is_none() &&
        truth(skip_checker)) {
        nb::object keep = nb::steal(PyObject_CallOneArg(skip_checker.ptr(), code.ptr()));
        if (!keep.is_valid())
            throw nb::python_error();
        if (!truth(keep)) {
            r.index += static_cast<std::int64_t>(layout.reject_skip);
            return nb::none();
        }
    }

    decode_run(layout, layout.code_field + 1, layout.fields.size(), r, buf, values, n);

    nb::object record = nb::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(n)));
    if (!record.is_valid())
        throw nb::python_error();
    for (std::size_t i = 0; i < n; ++i) {
        nb::object value;
        if (i == d.code_index)
            value = code;
        else if (values[i].is_float)
            value = nb::steal(PyFloat_FromDouble(values[i].f));
        else
            value = nb::steal(PyLong_FromLongLong(values[i].i));
        if (!value.is_valid() || PyDict_SetItem(record.ptr(), d.keys[i], value.ptr()) < 0)
            throw nb::python_error();
    }
    return record;
}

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

    for (std::size_t k = 0; k < kDecoderCount; ++k) {
        Decoder &d = g_decoders[k];
        d.layout = kLayouts[k];
        const char *keys[tick::kMaxValues];
        d.nkeys = tick::keys_of(*d.layout, keys);
        for (std::size_t i = 0; i < d.nkeys; ++i)
            d.keys[i] = intern(keys[i]);
        d.code_index = tick::code_value_index(*d.layout);

        const Decoder *dp = &d;
        switch (d.layout->filter) {
        case tick::Filter::none:
            m.def(d.layout->name, [dp](nb::handle s) { return decode(*dp, s, nb::handle()); },
                  nb::arg());
            break;
        case tick::Filter::optional:
            m.def(d.layout->name,
                  [dp](nb::handle s, nb::handle skip_checker) { return decode(*dp, s, skip_checker); },
                  nb::arg("s"), nb::arg("skip_checker").none() = nb::none());
            break;
        case tick::Filter::required:
            m.def(d.layout->name,
                  [dp](nb::handle s, nb::handle skip_checker) { return decode(*dp, s, skip_checker); },
                  nb::arg("s"), nb::arg("skip_checker").none());
            break;
        }
    }
}

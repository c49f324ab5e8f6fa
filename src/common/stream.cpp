// Little-endian field reader and writer over byte buffers.
#include "qtbind/fastcall.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/stream_reader.hpp"
#include "qtcore/le_bytes.hpp"

#include <nanobind/stl/string.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace nb = nanobind;
using qt::stream::ByteView;
using qt::stream::raise_short_read;
using qt::stream::raise_struct_error;
using qt::stream::Reader;

namespace {

// Field kinds, in the order of their values 1..8.
enum Kind { kByte = 1, kShort, kInt, kLong, kFloat, kDouble, kString, kBytes };
// Indexed by Kind value minus one, so this order must match the enum: kShort is 2 and its name
// sits at index 1. Module init pairs name k with value k + 1 and fills g_kinds in the same order.
constexpr const char *kKindNames[] = {"PACK_TYPE_BYTE",  "PACK_TYPE_SHORT", "PACK_TYPE_INT",
                                      "PACK_TYPE_LONG",  "PACK_TYPE_FLOAT", "PACK_TYPE_DOUBLE",
                                      "PACK_TYPE_STRING", "PACK_TYPE_BYTES"};

// The TYPE members, kept for the life of the process.
PyObject *g_kinds[8] = {};

// Compares by identity, which is enough because enum members are single objects. A plain integer 3
// is not the member whose value is 3 and gives 0, which read_field answers with None.
int kind_of(nb::handle type) {
    for (int k = 0; k < 8; ++k)
        if (type.ptr() == g_kinds[k])
            return k + 1;
    return 0;
}

// Start of a field of `need` bytes at the reader's cursor; raises when it does not fit.
std::size_t field_at(std::int64_t index, std::size_t need, std::size_t size) {
    // The negative test comes first because the cast would turn -1 into a huge unsigned number.
    // With index <= size settled, the subtraction cannot wrap. For size 10, index 8 and need 4, 10
    // - 8 = 2 is too little and raises. An index equal to size passes when need is 0.
    if (index < 0 || static_cast<std::uint64_t>(index) > size ||
        size - static_cast<std::size_t>(index) < need)
        raise_short_read(need, index, size);
    return static_cast<std::size_t>(index);
}

// Decodes one field at the cursor, then moves the cursor by the field's width. The length argument
// counts for kString alone. A fixed-width or kString field that does not fit raises before the
// cursor has moved.
nb::object read_field(Reader &r, nb::handle type, std::int64_t length) {
    const int kind = kind_of(type);
    if (!kind)
        return nb::none();
    // Must precede the cast to size_t in the kString case, where -1 would become an enormous
    // width. The other kinds ignore a negative length.
    if (kind == kString && length < 0)
        raise_struct_error("length must not be negative");
    ByteView buf(r.data);
    const unsigned char *base = buf.data();
    const std::size_t size = buf.size();
    nb::object value;
    std::size_t width = 0;
    switch (kind) {
    case kByte: {
        // The width is assigned inside the call so that the bounds check and the cursor move after
        // the switch use the same number. The other fixed-width cases do likewise.
        const std::size_t at = field_at(r.index, width = 1, size);
        value = nb::int_(qt::le::load_u8(base + at));
        break;
    }
    case kShort: {
        const std::size_t at = field_at(r.index, width = 2, size);
        value = nb::int_(qt::le::load_u16(base + at));
        break;
    }
    case kInt: {
        const std::size_t at = field_at(r.index, width = 4, size);
        // Byte, short and int fields are unsigned, so FF FF FF FF reads as 4294967295. The 8-byte
        // field below is signed, and there eight FF bytes read as -1.
        value = nb::steal(PyLong_FromUnsignedLong(qt::le::load_u32(base + at)));
        break;
    }
    case kLong: {
        const std::size_t at = field_at(r.index, width = 8, size);
        value = nb::steal(PyLong_FromLongLong(qt::le::load_i64(base + at)));
        break;
    }
    case kFloat: {
        const std::size_t at = field_at(r.index, width = 4, size);
        value = nb::float_(static_cast<double>(qt::le::load_f32(base + at)));
        break;
    }
    case kDouble: {
        const std::size_t at = field_at(r.index, width = 8, size);
        value = nb::float_(qt::le::load_f64(base + at));
        break;
    }
    case kString: {
        // The default length of 0 gives empty bytes and leaves the cursor where it is, but
        // field_at still raises if the cursor is past the end.
        width = static_cast<std::size_t>(length);
        const std::size_t at = field_at(r.index, width, size);
        value = nb::bytes(base + at, width);
        break;
    }
    case kBytes: {
        // A 16-bit byte count precedes the body. From index 0, the bytes 03 00 61 62 63 give width
        // 3, move the cursor to 2, yield 61 62 63 and end with the cursor at 5. The prefix is
        // already consumed when the body is checked, so a short body raises with the cursor after
        // the prefix.
        const std::size_t at = field_at(r.index, 2, size);
        width = qt::le::load_u16(base + at);
        r.index += 2;
        const std::size_t body = field_at(r.index, width, size);
        value = nb::bytes(base + body, width);
        break;
    }
    }
    r.index += static_cast<std::int64_t>(width);
    return value;
}

bool is_end(const Reader &r) {
    ByteView buf(r.data);
    // A negative cursor is not an end: this returns false and the next read of a known kind
    // raises. Empty data is at its end from index 0.
    return r.index >= 0 && static_cast<std::uint64_t>(r.index) >= buf.size();
}

// isEnd without argument dispatch: it runs once per record of every body.
PyObject *is_end_entry(PyObject *self, PyObject *) {
    return qt::fastcall::guard([&]() -> PyObject * {
        // This entry bypasses nanobind's dispatch, which would otherwise reject an object whose
        // __init__ has not run. Without the test, inst_ptr would lead to a Reader that was not
        // constructed.
        if (!nb::inst_ready(self))
            throw nb::type_error("stream_reader is not initialized");
        return PyBool_FromLong(is_end(*nb::inst_ptr<Reader>(self)));
    });
}
PyMethodDef is_end_def = {"isEnd", reinterpret_cast<PyCFunction>(is_end_entry), METH_NOARGS,
                          "True when the cursor is at or past the end of the data."};

// Moves the cursor by any integer: a move past the 64-bit range stops at its
// end, and a move back stops at 0 (a cursor already before 0 is not moved back).
void skip(Reader &r, nb::handle size) {
    // Accepts integers and objects with __index__; a float raises TypeError instead of being
    // truncated.
    nb::object n = nb::steal(PyNumber_Index(size.ptr()));
    if (!n.is_valid())
        throw nb::python_error();
    int overflow = 0;
    // A result of -1 is ambiguous: it may be the real number, an error, or an overflow. An
    // overflow sets its flag without a Python error, so it passes the next test and is clamped
    // below.
    long long by = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (by == -1 && PyErr_Occurred())
        throw nb::python_error();
    std::int64_t moved;
    if (overflow > 0)
        moved = INT64_MAX;
    else if (overflow < 0)
        moved = INT64_MIN;
    else if (__builtin_add_overflow(r.index, by, &moved))
        moved = by > 0 ? INT64_MAX : INT64_MIN;
    // The floor applies to backward moves. From index 5, a skip of -8 gives -3, raised to 0. From
    // index -4, a skip of -2 gives -6, raised to -4, so the cursor stays put.
    const std::int64_t floor = r.index < 0 ? r.index : 0;
    if (overflow < 0 || by < 0)
        moved = moved < floor ? floor : moved;
    r.index = moved;
}

// The append functions move pos only after the field has been stored, and they do every check
// before the first byte is written. A failed append therefore leaves both buffer and pos as they
// were.
struct Writer {
    nb::object data;  // bytearray of the writer's size
    std::int64_t pos = 0;
};

// Room for `width` bytes at `pos`; raises struct.error when the buffer ends first.
unsigned char *room(Writer &w, std::size_t width) {
    // The size is read again on each call because the data property hands this same bytearray to
    // Python code, which can resize it.
    const std::size_t size = static_cast<std::size_t>(PyByteArray_GET_SIZE(w.data.ptr()));
    const std::size_t pos = static_cast<std::size_t>(w.pos);
    // Testing pos > size first keeps size - pos from wrapping. With size 10, pos 8 and width 4,
    // the 2 bytes left are too few, and the message asks for a buffer of 12.
    if (pos > size || size - pos < width) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "pack_into requires a buffer of at least %zu bytes for packing %zu bytes at "
                      "offset %zu (actual buffer size is %zu)",
                      pos + width, width, pos, size);
        raise_struct_error(message);
    }
    // The pointer holds only until the bytearray is resized, so callers must store through it
    // without running Python code in between.
    return reinterpret_cast<unsigned char *>(PyByteArray_AS_STRING(w.data.ptr())) + pos;
}

// An int within the range [lo, hi] of a field; struct.error otherwise.
std::int64_t integer_in(nb::handle number, std::int64_t lo, std::int64_t hi, const char *message) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    // A number beyond 64 bits comes back as -1 with the overflow flag and no Python error, so it
    // gets the same range message. For append64, whose limits are the whole 64-bit range, the flag
    // is the only thing that can trigger this.
    if (overflow || v < lo || v > hi)
        raise_struct_error(message);
    return v;
}

// int(value) first, then the field at `pos`.
template <std::size_t Width>
void append_integer(Writer &w, nb::handle value, std::int64_t lo, std::int64_t hi,
                    const char *message) {
    // The conversion can run a Python __int__ method, so it must finish before room() hands out a
    // pointer. It truncates 3.9 to 3. When the buffer is full and the number is also out of range,
    // the buffer error is the one raised.
    nb::object number = nb::steal(PyNumber_Long(value.ptr()));
    if (!number.is_valid())
        throw nb::python_error();
    unsigned char *p = room(w, Width);
    const std::int64_t v = integer_in(number, lo, hi, message);
    // The cast keeps the two's complement bits, so -1 through append64 is stored as eight FF
    // bytes.
    qt::le::store_bits<Width>(p, static_cast<std::uint64_t>(v));
    w.pos += Width;
}

void append_double(Writer &w, nb::handle value) {
    nb::object number = nb::steal(PyNumber_Float(value.ptr()));
    if (!number.is_valid())
        throw nb::python_error();
    unsigned char *p = room(w, 8);
    qt::le::store_bits<8>(p, std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(number.ptr())));
    w.pos += 8;
}

void append_bytes(Writer &w, nb::handle value, std::int64_t length) {
    if (length < 0)
        raise_struct_error("length must not be negative");
    const char *src;
    std::size_t n;
    if (PyBytes_Check(value.ptr())) {
        src = PyBytes_AS_STRING(value.ptr());
        n = static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()));
    } else if (PyByteArray_Check(value.ptr())) {
        src = PyByteArray_AS_STRING(value.ptr());
        n = static_cast<std::size_t>(PyByteArray_GET_SIZE(value.ptr()));
    } else {
        raise_struct_error("argument for 's' must be a bytes object");
    }
    const std::size_t width = static_cast<std::size_t>(length);
    unsigned char *p = room(w, width);
    // The field is exactly `length` bytes: a longer value is cut, a shorter one padded with zeros.
    // b"abc" with length 5 stores 61 62 63 00 00, and with length 2 it stores 61 62.
    const std::size_t copied = n < width ? n : width;
    // memmove rather than memcpy, since the value may be the writer's own bytearray, obtained from
    // data, and the two ranges may overlap.
    std::memmove(p, src, copied);
    std::memset(p + copied, 0, width - copied);
    w.pos += length;
}

}  // namespace

QT_MODULE(stream, m) {
    m.doc() = "Little-endian field reader and writer over byte buffers.";

    nb::list members;
    for (int k = 0; k < 8; ++k)
        members.append(nb::make_tuple(kKindNames[k], k + 1));
    // The module argument makes TYPE report this module as its home, which pickling by name relies
    // on.
    nb::object kinds = qt::kit::import("enum").attr("Enum")("TYPE", members,
                                                               nb::arg("module") = m.attr("__name__"));
    m.attr("TYPE") = kinds;
    for (int k = 0; k < 8; ++k)
        g_kinds[k] = nb::object(kinds.attr(kKindNames[k])).release().ptr();

    nb::class_<Reader>(m, "stream_reader", "Cursor reader of little-endian fields over a byte buffer.")
        .def(
            "__init__",
            [](Reader *self, nb::handle data) {
                if (!PyObject_CheckBuffer(data.ptr()))
                    throw nb::type_error("stream_reader needs a bytes-like object");
                new (self) Reader{nb::borrow(data), 0};
            },
            nb::arg("data"))
        .def_prop_ro("data", [](const Reader &r) { return r.data; })
        .def_rw("index", &Reader::index)
        .def("read", &read_field, nb::arg("type").none(), nb::arg("length") = 0)
        .def("skip", &skip, nb::arg("size"));
    qt::kit::def_raw_method(m.attr("stream_reader"), &is_end_def);

    nb::class_<Writer>(m, "stream_writer", "Little-endian field writer into a fixed-size buffer.")
        .def(
            "__init__",
            [](Writer *self, nb::handle size) {
                nb::object n = nb::steal(PyNumber_Index(size.ptr()));
                if (!n.is_valid())
                    throw nb::python_error();
                const Py_ssize_t count = PyLong_AsSsize_t(n.ptr());
                // -1 is an error only when an exception is set; a genuine -1 falls through to the
                // "negative count" ValueError.
                if (count == -1 && PyErr_Occurred())
                    throw nb::python_error();
                if (count < 0)
                    throw nb::value_error("negative count");
                // Grown from an empty bytearray: a failed allocation leaves a sound object.
                nb::object buf = nb::steal(PyByteArray_FromStringAndSize(nullptr, 0));
                if (!buf.is_valid() || PyByteArray_Resize(buf.ptr(), count) != 0)
                    throw nb::python_error();
                // PyByteArray_Resize does not clear the bytes it adds, so they are zeroed here
                // before Python can see them.
                std::memset(PyByteArray_AS_STRING(buf.ptr()), 0, static_cast<std::size_t>(count));
                new (self) Writer{std::move(buf), 0};
            },
            nb::arg("size"))
        .def_prop_ro("data", [](const Writer &w) { return w.data; })
        .def_prop_ro("pos", [](const Writer &w) { return w.pos; })
        .def("append64",
             [](Writer &w, nb::handle v) {
                 append_integer<8>(w, v, INT64_MIN, INT64_MAX,
                                   "'q' format requires -9223372036854775808 <= number <= "
                                   "9223372036854775807");
             },
             nb::arg("value").none())
        .def("append32",
             [](Writer &w, nb::handle v) {
                 append_integer<4>(w, v, 0, 4294967295LL,
                                   "'I' format requires 0 <= number <= 4294967295");
             },
             nb::arg("value").none())
        .def("append16",
             [](Writer &w, nb::handle v) {
                 append_integer<2>(w, v, 0, 65535, "'H' format requires 0 <= number <= 65535");
             },
             nb::arg("value").none())
        .def("append8",
             [](Writer &w, nb::handle v) {
                 append_integer<1>(w, v, 0, 255, "'B' format requires 0 <= number <= 255");
             },
             nb::arg("value").none())
        .def("appendDouble", &append_double, nb::arg("value").none())
        .def("appendBytes", &append_bytes, nb::arg("value").none(), nb::arg("length"));
}

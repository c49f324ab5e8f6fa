/*
 * Gives C++ a flat view of a bytes-like object's memory and raises struct.error for reads that do
 * not fit.
 */
#include "qtbind/stream_reader.hpp"

#include "qtbind/kit.hpp"

#include <cinttypes>
#include <cstdio>

namespace qt::stream {

ByteView::ByteView(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyBytes_CheckExact(o)) {
        // Immutable and kept alive by the caller's reference: no export needed.
        data_ = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(o));
        size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(o));
        return;
    }
    // A bytes subclass comes this way too. held_ is set only after success, so the destructor
    // releases only an export that was really taken; until then a bytearray, for one, cannot be
    // resized.
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    held_ = true;
    data_ = static_cast<const unsigned char *>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len);
}

ByteView::~ByteView() {
    if (held_)
        PyBuffer_Release(&view_);
}

void raise_struct_error(const char *message) {
    nb::object error = qt::kit::import("struct").attr("error");
    PyErr_SetString(error.ptr(), message);
    throw nb::python_error();
}

// For need 4 at offset 10 in 12 bytes the message asks for at least 14. A negative offset is
// handled first, as the unsigned sum would make no sense for it.
void raise_short_read(std::size_t need, std::int64_t offset, std::size_t size) {
    char message[200];
    if (offset < 0)
        std::snprintf(message, sizeof message, "offset %" PRId64 " out of range for %zu-byte buffer",
                      offset, size);
    else
        std::snprintf(message, sizeof message,
                      "unpack_from requires a buffer of at least %" PRIu64
                      " bytes for unpacking %zu bytes at offset %" PRId64
                      " (actual buffer size is %zu)",
                      static_cast<std::uint64_t>(offset) + need, need, offset, size);
    raise_struct_error(message);
}

}  // namespace qt::stream

// The cursor reader of `common.stream`, shared with the modules that decode
// through it (they reach the C++ object of a `stream_reader` instance).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace qt::stream {

namespace nb = nanobind;

struct Reader {
    nb::object data;
    std::int64_t index = 0;
};

// The bytes of a buffer object for the length of one call; no export is held
// afterwards, so a mapped file stays closable between calls.
class ByteView {
public:
    explicit ByteView(nb::handle obj);
    ~ByteView();
    ByteView(const ByteView &) = delete;
    ByteView &operator=(const ByteView &) = delete;

    const unsigned char *data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    const unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

// Raises struct.error for a field of `need` bytes at `offset` of a `size`-byte
// buffer (a negative offset included).
[[noreturn]] void raise_short_read(std::size_t need, std::int64_t offset, std::size_t size);

// Raises struct.error with `message`.
[[noreturn]] void raise_struct_error(const char *message);

}  // namespace qt::stream

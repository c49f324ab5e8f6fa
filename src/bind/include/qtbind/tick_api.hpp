// Block decoding of tick records for other modules (replay, recorded files,
// live feeds): records travel as one list per block, decoded natively.
//
// frame.TickDecoder publishes one TickApi in its capsule attribute `_C_API`:
//
//   auto *api = static_cast<const qt::bind::TickApi *>(
//       PyCapsule_Import(qt::bind::kTickApiName, 0));
//   int layout = api->layout_index("parse_quo_tick");
//   api->decode_block(layout, reader, skip_checker, list);
//
// `decode_block` gives the records that calling the layout's decoder on the
// reader until its `isEnd` would give, in order, leaving out the records the
// filter rejects; records are built a chunk of a few hundred at a time. The
// reader ends where that loop would leave it, also when a record fails.
// `decode_record` builds the record of one block in memory, for a caller that
// walks a file block by block and wants each record while it is in cache;
// `clock_of` reads the clock of such a block without building its record.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace qt::bind {

inline constexpr const char *kTickApiName = "frame.TickDecoder._C_API";
inline constexpr unsigned kTickApiVersion = 4;

// The code text a caller last got for its records (most files hold one code):
// decode_record answers from it when the number matches and keeps it current
// otherwise. The caller starts it as {0, nullptr} and owns `text` (a strong
// reference, dropped with Py_XDECREF).
struct CodeText {
    std::uint32_t number;
    PyObject *text;
};

struct TickApi {
    unsigned version;
    // Index of the decoder named `name` ("parse_quo_tick"), or -1.
    int (*layout_index)(const char *name);
    // Appends the records of `reader` (a common.stream.stream_reader) from its
    // cursor to its end to the list `out`. `skip_checker` may be null or None
    // (no filter); layouts without a filter ignore it. 0, or -1 with an
    // exception set (the records decoded before the failure stay in `out`).
    int (*decode_block)(int layout, PyObject *reader, PyObject *skip_checker, PyObject *out);
    // The record of the block at `data` (`size` bytes there, at least the
    // layout's record), as the decoder without a filter gives it: a new
    // reference, or null with an exception set. `last` may be null.
    PyObject *(*decode_record)(int layout, const unsigned char *data, std::size_t size, CodeText *last);
    // The "time" value and, when the record has a "date", its value, that
    // decode_record's record of the same block holds: 1 (time only) or 2
    // (date too); 0 when the layout's records do not hold one integer "time".
    int (*clock_of)(int layout, const unsigned char *data, std::size_t size, long long *date,
                    long long *time);
};

}  // namespace qt::bind

// Fixed little-endian tick record layouts and their field decoding.
//
// A layout is a sequence of fields read back to back. Decoding turns the kept
// fields into values in field order; the caller pairs them with the layout's
// keys (see `keys_of`), turns the code number into its text code and builds
// the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qt::tick {

// Wire form of one field.
enum class Wire : std::uint8_t {
    u8,      // unsigned 8-bit
    u32,     // unsigned 32-bit
    i64,     // signed 64-bit
    f32,     // single precision, widened to double
    f64,     // double
    text8,   // eight raw bytes
    tail136, // 136 bytes passed over without a bound check
    none,    // no bytes: a constant
};

// What becomes of a field's value.
enum class Conv : std::uint8_t {
    keep,         // stored as read
    drop,         // read and not stored
    code,         // the instrument number; stored as its text code
    round,        // stored rounded to `places` decimal places
    datetime17,   // YYYYMMDDHHMMSSmmm -> `key` date, `key2` time HHMMSSmmm
    minute12,     // YYYYMMDDHHMM -> `key` date, `key2` time HHMM00000
    zero,         // the integer 0
};

struct Field {
    Wire wire;
    Conv conv;
    std::uint8_t places;
    const char *key;
    const char *key2;
};

enum class Filter : std::uint8_t { none, optional, required };

struct Layout {
    const char *name;
    std::span<const Field> fields;
    std::size_t code_field;   // index of the code field in `fields`
    std::size_t reject_skip;  // bytes passed over after the code of a rejected record
    Filter filter;
};

struct Value {
    bool is_float;
    union {
        std::int64_t i;
        double f;
    };
};

// Upper bound of the values of one record.
inline constexpr std::size_t kMaxValues = 32;

// Outcome of decoding a run of fields. On failure `pos` is the start of the
// field that does not fit and `need` its width.
struct Step {
    bool ok;
    std::size_t pos;
    std::size_t need;
};

// Decodes fields [first, last) of `layout` from `data[0, size)` starting at
// `pos`, appending their values to `out` (count in `n`).
Step decode(const Layout &layout, std::size_t first, std::size_t last, const unsigned char *data,
            std::size_t size, std::size_t pos, Value *out, std::size_t &n);

// Keys of the values a full record yields, in order; returns their count.
std::size_t keys_of(const Layout &layout, const char *(&keys)[kMaxValues]);

// Index among the values of the code value.
std::size_t code_value_index(const Layout &layout);

// Bytes of one field on the wire.
std::size_t width(Wire wire);

// Bytes of one record (the passed-over tail included).
std::size_t record_size(const Layout &layout);

// Block decoding: consecutive records of one layout, decoded in chunks so a
// caller builds its objects from values still in cache.
//
// Decodes at most `max` records from `data[pos, size)`, record k into
// `values[k * kMaxValues ...]`, and moves `pos` past them. Decoding stops
// before the first record that does not lie wholly inside the data (a record
// of the stock quote counts without its passed-over tail, as `decode` reads
// it). Returns the number of records decoded.
std::size_t decode_records(const Layout &layout, const unsigned char *data, std::size_t size,
                           std::size_t &pos, std::size_t max, Value *values);

// Every layout, in the order of the TickDecoder functions; `layout_count` of them.
extern const Layout *const layouts[];
extern const std::size_t layout_count;

extern const Layout opt_tick;
extern const Layout opt_tickV15;
extern const Layout quo0_tick;
extern const Layout op_quo_stock;
extern const Layout op_quo_option;
extern const Layout quo_tick;
extern const Layout hquo_tick;
extern const Layout index_tick;
extern const Layout tran_sh_tick;
extern const Layout tran_sz_tick;
extern const Layout order_tick;

}  // namespace qt::tick

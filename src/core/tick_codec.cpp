/*
 * Decodes fixed-size market records into flat lists of values, driven by tables of fields. A Field
 * tells how many bytes to take, how to convert them and which keys the result gets; a Layout joins
 * a table with its name and the data for filtering by code. decode walks any range of fields with
 * bounds checks, decode_fixed is unrolled at compile time for whole records, and decode_records
 * picks between them. Both decoders, keys_of and code_value_index must agree on how many value
 * slots a field fills.
 */
#include "qtcore/tick_codec.hpp"

#include "qtcore/decimal_round.hpp"
#include "qtcore/le_bytes.hpp"

#include <array>
#include <iterator>

namespace qt::tick {

namespace {

constexpr std::size_t wire_width(Wire w);

constexpr std::int64_t kDateTimeDivisor = 1000000000;  // YYYYMMDD | HHMMSSmmm
constexpr std::int64_t kMinuteDivisor = 10000;         // YYYYMMDD | HHMM
constexpr std::int64_t kMinuteToTime = 100000;         // HHMM -> HHMMSSmmm

// Floor division, so that the time part stays in range for any value.
inline void split(std::int64_t v, std::int64_t divisor, std::int64_t &q, std::int64_t &r) {
    q = v / divisor;
    r = v % divisor;
    // Division truncates toward zero, so a negative remainder is moved up by one divisor: -1 split
    // by 10000 gives q = -1 and r = 9999.
    if (r < 0) {
        r += divisor;
        --q;
    }
}

inline Value int_value(std::int64_t v) {
    Value out{};
    out.is_float = false;
    out.i = v;
    return out;
}

inline Value float_value(double v) {
    Value out{};
    out.is_float = true;
    out.f = v;
    return out;
}

// Field is filled by position: wire type, conversion, places, first key, second key. Only
// datetime17 and minute12 set the second key, which marks a field as filling two slots.
constexpr Field F(Wire w, Conv c, const char *key = nullptr, std::uint8_t places = 0) {
    return Field{w, c, places, key, nullptr};
}
// The bytes are still passed over, which keeps the offsets of later fields right, but no key and
// no slot are used.
constexpr Field drop(Wire w) { return F(w, Conv::drop); }
constexpr Field code() { return F(Wire::u32, Conv::code, "code"); }
constexpr Field u32(const char *key) { return F(Wire::u32, Conv::keep, key); }
constexpr Field i64(const char *key) { return F(Wire::i64, Conv::keep, key); }
constexpr Field u8(const char *key) { return F(Wire::u8, Conv::keep, key); }
constexpr Field f64(const char *key) { return F(Wire::f64, Conv::keep, key); }
constexpr Field f64r(const char *key, std::uint8_t places) { return F(Wire::f64, Conv::round, key, places); }
constexpr Field f32r(const char *key, std::uint8_t places) { return F(Wire::f32, Conv::round, key, places); }
// Takes no bytes from the record yet fills a slot with 0, so the key is present in the output.
constexpr Field zero(const char *key) { return F(Wire::none, Conv::zero, key); }
// 20240102093000500 splits into date 20240102 and time 93000500.
constexpr Field datetime17() { return Field{Wire::i64, Conv::datetime17, 0, "date", "time"}; }
// 202401020930 splits into date 20240102 and time 930, which is then scaled to 93000000.
constexpr Field minute12() { return Field{Wire::i64, Conv::minute12, 0, "date", "time"}; }

// Option minute tick; the 48-byte form ends after `volume`.
constexpr Field kOptTick[] = {
    code(), minute12(), f64("open"), f64("high"), f64("low"), f64("close"), u32("volume"),
    drop(Wire::u32),  // open interest
    drop(Wire::u32),  // amount
};

// One-level quote, 124 bytes.
constexpr Field kQuo0Tick[] = {
    code(), u32("date"), u32("QXlocaltime"), u32("local_time"), u32("time"),
    f64("close"), f64("open"), f64("high"), f64("low"), f64("pre_close_price"),
    f64("buy_price01"), i64("buy_volume01"), f64("sell_price01"), i64("sell_volume01"),
    f64("up_limit"), f64("down_limit"),
    drop(Wire::text8),  // flag text
    drop(Wire::text8),  // status text
    zero("flag"), zero("status"),
};

// Five-level quote, 200 bytes: only the eight summary fields are kept.
#define QT_FIVE_LEVEL_QUOTE(places)                                                           \
    {                                                                                         \
        code(), u32("date"), drop(Wire::u32), drop(Wire::u32), u32("time"),                   \
        f64r("close", places), f64r("open", places), f64r("high", places),                    \
        f64r("low", places), drop(Wire::f64),                                                 \
        drop(Wire::f64), drop(Wire::f64), drop(Wire::f64), drop(Wire::f64), drop(Wire::f64),  \
        drop(Wire::u32), drop(Wire::u32), drop(Wire::u32), drop(Wire::u32), drop(Wire::u32),  \
        drop(Wire::f64), drop(Wire::f64), drop(Wire::f64), drop(Wire::f64), drop(Wire::f64),  \
        drop(Wire::u32), drop(Wire::u32), drop(Wire::u32), drop(Wire::u32), drop(Wire::u32),  \
        drop(Wire::f64), drop(Wire::f64), /* price limits or withdrawn amounts */             \
        u32("volume"),                                                                        \
    }
constexpr Field kOpQuoStock[] = QT_FIVE_LEVEL_QUOTE(3);
constexpr Field kOpQuoOption[] = QT_FIVE_LEVEL_QUOTE(4);
#undef QT_FIVE_LEVEL_QUOTE

// Stock quote, 232 bytes, three levels a side; the last 136 bytes are not decoded.
constexpr Field kQuoTick[] = {
    code(), u32("date"), u32("QXlocaltime"), u32("local_time"), u32("time"),
    f32r("close", 3), f32r("open", 3), f32r("high", 3), f32r("low", 3), f32r("pre_close_price", 3),
    f32r("buy_price01", 3), f32r("buy_price02", 3), f32r("buy_price03", 3),
    u32("buy_volume01"), u32("buy_volume02"), u32("buy_volume03"),
    f32r("sell_price01", 3), f32r("sell_price02", 3), f32r("sell_price03", 3),
    u32("sell_volume01"), u32("sell_volume02"), u32("sell_volume03"),
    f64("total_amount"),
    F(Wire::tail136, Conv::drop),
    zero("flag"), zero("status"),
};

// High-frequency quote, 44 bytes.
constexpr Field kHquoTick[] = {
    code(), datetime17(),
    f64r("trade_price", 2), f64r("order_book", 2), f64r("trade_volume", 2), f64r("withdraw_volume", 2),
};

// Index tick, 64 bytes.
constexpr Field kIndexTick[] = {
    code(), u32("time"), u32("QXlocaltime"), drop(Wire::u32),
    f64r("close", 5), f64r("open", 5), f64r("high", 5), f64r("low", 5), f64r("pre_close_price", 5),
    f64("trade_volume"),
};

// Shanghai trade, 46 bytes.
constexpr Field kTranShTick[] = {
    u32("trade_channel"), u32("rec_id"), i64("buy_order_id"), i64("sel_order_id"), code(),
    u32("time"), f64("trade_price"), u32("trade_volume"), u8("buysell_flag"), drop(Wire::u8),
};

// Shenzhen trade, 58 bytes.
constexpr Field kTranSzTick[] = {
    u32("set_id"), i64("rec_id"), i64("buy_order_id"), i64("sel_order_id"), code(),
    datetime17(), f64("trade_price"), f64("trade_volume"), u8("trade_type"), drop(Wire::u8),
};

// Exchange order, 44 bytes.
constexpr Field kOrderTick[] = {
    u32("set_id"), i64("rec_id"), code(), datetime17(), f64("order_price"), f64("order_volume"),
    u8("order_code"), drop(Wire::u8), u8("order_type"), drop(Wire::u8),
};

}  // namespace

// The two numbers are the index of the code field in the table and the bytes that follow that
// field in the record. For tran_sh_tick the code is field 4 and ends at byte 28 of 46, which
// leaves 18. Both must be worked out again when a table changes. Layouts with Filter::none hold 0
// for both.
const Layout opt_tick{"parse_opt_tick", kOptTick, 0, 0, Filter::none};
// The first 7 fields, code to volume, add up to the 48 bytes: 4 + 8 + 4 * 8 + 4.
const Layout opt_tickV15{"parse_opt_tickV15", std::span<const Field>(kOptTick, 7), 0, 0, Filter::none};
const Layout quo0_tick{"parse_quo0_tick", kQuo0Tick, 0, 120, Filter::required};
// A rejected five-level quote passes over the rest of its 200 bytes, as a kept one does.
const Layout op_quo_stock{"parse_op_quo_stock", kOpQuoStock, 0, 196, Filter::optional};
const Layout op_quo_option{"parse_op_quo_option", kOpQuoOption, 0, 196, Filter::optional};
const Layout quo_tick{"parse_quo_tick", kQuoTick, 0, 228, Filter::optional};
const Layout hquo_tick{"parse_hquo_tick", kHquoTick, 0, 0, Filter::none};
const Layout index_tick{"parse_index_tick", kIndexTick, 0, 0, Filter::none};
const Layout tran_sh_tick{"parse_tran_sh_tick", kTranShTick, 4, 18, Filter::optional};
const Layout tran_sz_tick{"parse_tran_sz_tick", kTranSzTick, 4, 26, Filter::optional};
const Layout order_tick{"parse_order_tick", kOrderTick, 2, 28, Filter::optional};

// decode_records pairs this list with its own table of decoders by position, so a new layout must
// go into both at the same place.
const Layout *const layouts[] = {
    &opt_tick,     &opt_tickV15,  &quo0_tick,    &op_quo_stock, &op_quo_option, &quo_tick,
    &hquo_tick,    &index_tick,   &tran_sh_tick, &tran_sz_tick, &order_tick,
};
const std::size_t layout_count = sizeof layouts / sizeof layouts[0];

std::size_t width(Wire w) { return wire_width(w); }

namespace {

constexpr std::size_t wire_width(Wire w) {
    switch (w) {
    case Wire::u8: return 1;
    case Wire::u32: return 4;
    case Wire::f32: return 4;
    case Wire::i64: return 8;
    case Wire::f64: return 8;
    case Wire::text8: return 8;
    case Wire::tail136: return 136;
    case Wire::none: return 0;
    }
    return 0;
}

}  // namespace

// Decodes fields first to last - 1 starting at pos and appends their values at out[n]. n is not
// reset here, so a record can be read in pieces, for instance up to the code and then the rest. On
// a short buffer the Step carries the position and width of the field that did not fit; values
// written before it stay in out and are counted in n.
Step decode(const Layout &layout, std::size_t first, std::size_t last, const unsigned char *data,
            std::size_t size, std::size_t pos, Value *out, std::size_t &n) {
    for (std::size_t k = first; k < last; ++k) {
        const Field &f = layout.fields[k];
        const std::size_t w = width(f.wire);
        // The tail is passed over without a size check, so pos may go beyond size here.
        if (f.wire == Wire::tail136) {
            pos += w;
            continue;
        }
        if (f.wire == Wire::none) {
            out[n++] = int_value(0);
            continue;
        }
        // Testing pos first keeps size - pos from wrapping around when pos is already past the
        // end. Dropped fields are checked too, as this comes before the drop test.
        if (pos > size || size - pos < w)
            return Step{false, pos, w};
        const unsigned char *p = data + pos;
        pos += w;
        if (f.conv == Conv::drop)
            continue;
        switch (f.wire) {
        case Wire::u8: out[n++] = int_value(le::load_u8(p)); break;
        case Wire::u32: out[n++] = int_value(le::load_u32(p)); break;
        case Wire::f32:
        case Wire::f64: {
            double v = f.wire == Wire::f32 ? static_cast<double>(le::load_f32(p)) : le::load_f64(p);
            out[n++] = float_value(f.conv == Conv::round ? round_places(v, f.places) : v);
            break;
        }
        case Wire::i64: {
            const std::int64_t v = le::load_i64(p);
            std::int64_t q, r;
            if (f.conv == Conv::datetime17) {
                split(v, kDateTimeDivisor, q, r);
                out[n++] = int_value(q);
                out[n++] = int_value(r);
            } else if (f.conv == Conv::minute12) {
                split(v, kMinuteDivisor, q, r);
                out[n++] = int_value(q);
                out[n++] = int_value(r * kMinuteToTime);
            } else {
                out[n++] = int_value(v);
            }
            break;
        }
        case Wire::none:
        case Wire::text8:
        case Wire::tail136: break;
        }
    }
    return Step{true, pos, 0};
}

// Walks the table with the same rule as decode: nothing for a dropped field, one name for a plain
// or zero field, two for a date and time. Position i in keys therefore names value i of a record.
std::size_t keys_of(const Layout &layout, const char *(&keys)[kMaxValues]) {
    std::size_t n = 0;
    for (const Field &f : layout.fields) {
        if (f.conv == Conv::drop)
            continue;
        keys[n++] = f.key;
        if (f.key2)
            keys[n++] = f.key2;
    }
    return n;
}

// Counts the slots filled before the code field. In order_tick set_id and rec_id come first,
// giving 2; the result would differ from code_field once a dropped or two-key field stood ahead of
// the code.
std::size_t code_value_index(const Layout &layout) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < layout.code_field; ++k) {
        const Field &f = layout.fields[k];
        if (f.conv != Conv::drop)
            n += f.key2 ? 2 : 1;
    }
    return n;
}

// Distance from one record to the next, with dropped fields and tails counted: 232 for quo_tick.
std::size_t record_size(const Layout &layout) {
    std::size_t n = 0;
    for (const Field &f : layout.fields)
        n += width(f.wire);
    return n;
}

namespace {

// Bytes a record must hold to be decoded: a trailing passed-over tail is not read.
std::size_t checked_size(const Layout &layout) {
    std::size_t n = 0, need = 0;
    for (const Field &f : layout.fields) {
        n += width(f.wire);
        // need moves up only at a field whose bytes are checked, so for quo_tick it stops at 96,
        // after total_amount, while n goes on to 232.
        if (f.wire != Wire::tail136 && f.wire != Wire::none)
            need = n;
    }
    return need;
}

}  // namespace

namespace {

// One whole record of a fixed field list, the fields' offsets and value slots
// worked out at compile time; the caller has checked that the record fits.
template <const auto &Fs, std::size_t N, std::size_t K = 0, std::size_t Off = 0, std::size_t Slot = 0>
inline void decode_fixed(const unsigned char *p, Value *out) {
    // Each step handles field K and goes on to K + 1 with the new byte offset and slot; K == N
    // ends the recursion. The branches must give the same values and slot counts as decode, since
    // the caller of decode_records is not told which of the two ran.
    if constexpr (K < N) {
        constexpr Field f = Fs[K];
        constexpr std::size_t next_off = Off + wire_width(f.wire);
        const unsigned char *q = p + Off;
        if constexpr (f.wire == Wire::none) {
            out[Slot] = int_value(0);
            decode_fixed<Fs, N, K + 1, next_off, Slot + 1>(p, out);
        } else if constexpr (f.conv == Conv::drop || f.wire == Wire::tail136 || f.wire == Wire::text8) {
            decode_fixed<Fs, N, K + 1, next_off, Slot>(p, out);
        } else if constexpr (f.wire == Wire::u8 || f.wire == Wire::u32) {
            out[Slot] = int_value(f.wire == Wire::u8 ? le::load_u8(q) : le::load_u32(q));
            decode_fixed<Fs, N, K + 1, next_off, Slot + 1>(p, out);
        } else if constexpr (f.wire == Wire::f32 || f.wire == Wire::f64) {
            const double v = f.wire == Wire::f32 ? static_cast<double>(le::load_f32(q)) : le::load_f64(q);
            out[Slot] = float_value(f.conv == Conv::round ? round_places(v, f.places) : v);
            decode_fixed<Fs, N, K + 1, next_off, Slot + 1>(p, out);
        } else if constexpr (f.conv == Conv::datetime17 || f.conv == Conv::minute12) {
            std::int64_t d, t;
            split(le::load_i64(q), f.conv == Conv::datetime17 ? kDateTimeDivisor : kMinuteDivisor, d, t);
            out[Slot] = int_value(d);
            out[Slot + 1] = int_value(f.conv == Conv::minute12 ? t * kMinuteToTime : t);
            decode_fixed<Fs, N, K + 1, next_off, Slot + 2>(p, out);
        } else {
            out[Slot] = int_value(le::load_i64(q));
            decode_fixed<Fs, N, K + 1, next_off, Slot + 1>(p, out);
        }
    }
}

using RecordDecoder = void (*)(const unsigned char *, Value *);

template <const auto &Fs, std::size_t N = std::size(Fs)>
constexpr RecordDecoder fixed = &decode_fixed<Fs, N>;

}  // namespace

// Decodes up to max whole records from pos on and returns how many were done; pos is moved on by
// one record size for each. Record k starts at values[k * kMaxValues] whatever its number of
// fields, so values needs room for max * kMaxValues entries. The layout's filter is not applied
// here.
std::size_t decode_records(const Layout &layout, const unsigned char *data, std::size_t size,
                           std::size_t &pos, std::size_t max, Value *values) {
    // In the order of `layouts`.
    static constexpr RecordDecoder kFixed[] = {
        fixed<kOptTick>, fixed<kOptTick, 7>, fixed<kQuo0Tick>, fixed<kOpQuoStock>,
        fixed<kOpQuoOption>, fixed<kQuoTick>, fixed<kHquoTick>, fixed<kIndexTick>,
        fixed<kTranShTick>, fixed<kTranSzTick>, fixed<kOrderTick>,
    };
    // This compares only the lengths; the order of the two lists has to be kept by hand.
    static_assert(std::size(kFixed) == std::size(layouts));
    // Sizes of the table's layouts, worked out once (a call may decode one record).
    struct Sizes {
        std::size_t need, step;
    };
    static const auto sizes = [] {
        std::array<Sizes, std::size(kFixed)> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = {checked_size(*layouts[i]), record_size(*layouts[i])};
        return out;
    }();
    RecordDecoder one = nullptr;
    std::size_t need = 0, step = 0;
    // Found by address, so a copy of a listed layout still decodes, but through the generic path.
    for (std::size_t i = 0; i < layout_count && !one; ++i)
        if (layouts[i] == &layout) {
            one = kFixed[i];
            need = sizes[i].need;
            step = sizes[i].step;
        }
    if (!one) {
        need = checked_size(layout);
        step = record_size(layout);
    }
    std::size_t k = 0;
    // Only the checked bytes are needed, so the last record may lack its tail: with quo_tick and
    // 328 bytes the second record has just 96, is decoded, and leaves pos at 464. The pos <= size
    // test then ends the loop before size - pos can wrap.
    for (; k < max && pos <= size && size - pos >= need; ++k) {
        if (one) {
            one(data + pos, values + k * kMaxValues);
        } else {
            std::size_t n = 0;
            // decode gets pos by value, so the only advance is the one below. Its Step can be
            // ignored because the loop condition has already shown that the reads fit.
            decode(layout, 0, layout.fields.size(), data, size, pos, values + k * kMaxValues, n);
        }
        pos += step;
    }
    return k;
}


}  // namespace qt::tick

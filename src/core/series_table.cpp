/*
 * A column store for typed rows in which each column has its own buffer and the live rows lie in
 * slots head_ up to tail_. With a limit the table is a ring: push_now writes at once and drops the
 * oldest row when full. Without one, push collects rows in pending_ and flush_rows later writes
 * them out column by column; data, pin and select flush first, while get reads pending rows
 * directly. Text and Object cells are handles whose references the table owns and gives back
 * through HandleOps.
 */
#include "qtcore/series_table.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace qt::series {

std::size_t item_size(Kind k) {
    switch (k) {
    case Kind::U8: return 1;
    case Kind::U32:
    case Kind::F32: return 4;
    default: return 8;
    }
}

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::U8: return "uint8";
    case Kind::U32: return "uint32";
    case Kind::U64: return "uint64";
    case Kind::I64: return "int64";
    case Kind::F32: return "float32";
    case Kind::F64: return "float64";
    case Kind::Text: return "text";
    case Kind::Object: return "object";
    }
    return "?";
}

// Takes numpy's dtype kind letter and item size. Sizes without a matching Kind, such as a 4-byte
// 'i', give nullopt; for 'U' and 'O' the size is ignored.
std::optional<Kind> kind_from_numpy(char kind, std::size_t itemsize) {
    switch (kind) {
    case 'u':
        if (itemsize == 1) return Kind::U8;
        if (itemsize == 4) return Kind::U32;
        if (itemsize == 8) return Kind::U64;
        break;
    case 'i':
        if (itemsize == 8) return Kind::I64;
        break;
    case 'f':
        if (itemsize == 4) return Kind::F32;
        if (itemsize == 8) return Kind::F64;
        break;
    case 'U': return Kind::Text;
    case 'O': return Kind::Object;
    default: break;
    }
    return std::nullopt;
}

namespace {

using Buffer = std::shared_ptr<std::uint64_t[]>;

Buffer allocate(std::size_t rows, Kind k) {
    // Rounds up to whole 8-byte words, which also aligns the buffer for every kind: 3 rows of U32
    // are 12 bytes and take 2 words. At least one word is allocated, and the contents start out
    // uninitialised.
    std::size_t words = std::max<std::size_t>((rows * item_size(k) + 7) / 8, 1);
    return std::make_shared_for_overwrite<std::uint64_t[]>(words);
}

std::byte *bytes(const Buffer &b) { return reinterpret_cast<std::byte *>(b.get()); }

// Picks the union member by kind and narrows it to the column's width. A handle is stored without
// a retain, so the caller's reference passes to the table.
void write(std::byte *base, std::size_t idx, Kind k, Cell c) {
    switch (k) {
    case Kind::U8: reinterpret_cast<std::uint8_t *>(base)[idx] = static_cast<std::uint8_t>(c.u); break;
    case Kind::U32: reinterpret_cast<std::uint32_t *>(base)[idx] = static_cast<std::uint32_t>(c.u); break;
    case Kind::U64: reinterpret_cast<std::uint64_t *>(base)[idx] = c.u; break;
    case Kind::I64: reinterpret_cast<std::int64_t *>(base)[idx] = c.i; break;
    case Kind::F32: reinterpret_cast<float *>(base)[idx] = static_cast<float>(c.f); break;
    case Kind::F64: reinterpret_cast<double *>(base)[idx] = c.f; break;
    case Kind::Text:
    case Kind::Object: reinterpret_cast<void **>(base)[idx] = c.h; break;
    }
}

// The counterpart of write: widens the item back into the member that the kind uses. Handles come
// back without a retain.
Cell read(const std::byte *base, std::size_t idx, Kind k) {
    Cell c{};
    switch (k) {
    case Kind::U8: c.u = reinterpret_cast<const std::uint8_t *>(base)[idx]; break;
    case Kind::U32: c.u = reinterpret_cast<const std::uint32_t *>(base)[idx]; break;
    case Kind::U64: c.u = reinterpret_cast<const std::uint64_t *>(base)[idx]; break;
    case Kind::I64: c.i = reinterpret_cast<const std::int64_t *>(base)[idx]; break;
    case Kind::F32: c.f = reinterpret_cast<const float *>(base)[idx]; break;
    case Kind::F64: c.f = reinterpret_cast<const double *>(base)[idx]; break;
    case Kind::Text:
    case Kind::Object: c.h = reinterpret_cast<void *const *>(base)[idx]; break;
    }
    return c;
}

}  // namespace

Table::Table(std::vector<Kind> kinds, std::size_t limit, std::size_t reserve, const HandleOps *ops)
    : limit_(limit), reserve_(reserve), ops_(ops) {
    cols_.reserve(kinds.size());
    for (Kind k : kinds)
        cols_.push_back({k, nullptr});
}

Table::Table(Table &&o) noexcept
    : cols_(std::move(o.cols_)), head_(o.head_), tail_(o.tail_), capacity_(o.capacity_),
      limit_(o.limit_), reserve_(o.reserve_), ops_(o.ops_), pending_(std::move(o.pending_)),
      pending_rows_(o.pending_rows_) {
    // Emptying the source leaves its destructor no references to release; otherwise each handle
    // would be released twice.
    o.cols_.clear();
    o.head_ = o.tail_ = o.capacity_ = 0;
    o.pending_rows_ = 0;
}

Table::~Table() {
    for (Column &c : cols_)
        release_rows(c, head_, tail_);
    const std::size_t n = cols_.size();
    // Pending rows own their handles as well, although they never reached a column.
    for (std::size_t r = 0; r < pending_rows_; ++r)
        for (std::size_t i = 0; i < n; ++i)
            if (is_handle(cols_[i].kind))
                ops_->release(pending_[r * n + i].h);
}

void Table::release_rows(Column &c, std::size_t from, std::size_t to) {
    if (!is_handle(c.kind) || !c.buf)
        return;
    auto *slots = reinterpret_cast<void **>(c.buf.get());
    for (std::size_t i = from; i < to; ++i)
        ops_->release(slots[i]);
}

void Table::make_room() {
    std::size_t cap;
    if (limit_) {
        // A ring keeps some spare rows past its limit, so that moving the
        // newest rows to the front happens once per that many appends.
        std::size_t full = limit_ + std::max<std::size_t>(limit_ / 4, 16);
        // With limit 100 and no reserve, capacity goes 8, 16, 32, 64, 125 and stays there. Since
        // full is above the limit, a slot is free after each move even with 100 live rows.
        cap = std::min(full, capacity_ ? capacity_ * 2 : std::max<std::size_t>(reserve_, 8));
    } else {
        cap = capacity_ ? capacity_ * 2 : std::max<std::size_t>(reserve_, 8);
    }
    relocate(cap);
}

// Moves the live rows to the front of buffers with room for cap rows; cap must be at least the
// live count.
void Table::relocate(std::size_t cap) {
    const std::size_t live = tail_ - head_;
    // Allocate first, so a failure leaves the table as it was.
    std::vector<Buffer> fresh(cols_.size());
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        const Column &c = cols_[i];
        // A null entry in fresh means that the column is shifted in place. That needs the same
        // capacity and a sole owner: a buffer someone has pinned must keep its rows where they
        // are, so it is replaced and lives on with its holder.
        if (!(c.buf && cap == capacity_ && c.buf.use_count() == 1))
            fresh[i] = allocate(cap, c.kind);
    }
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        Column &c = cols_[i];
        const std::size_t sz = item_size(c.kind);
        if (!fresh[i]) {
            // memmove, because the ranges can overlap, as when 100 rows move down by 25.
            std::memmove(bytes(c.buf), bytes(c.buf) + head_ * sz, live * sz);
        } else {
            // Handle references move with their bytes: a handle buffer is never pinned.
            if (live)
                std::memcpy(bytes(fresh[i]), bytes(c.buf) + head_ * sz, live * sz);
            c.buf = std::move(fresh[i]);
        }
    }
    capacity_ = cap;
    head_ = 0;
    tail_ = live;
}

// Takes over the references in the cells. pending_ is laid out row by row, with column i of row r
// at r * n + i.
void Table::push(const Cell *cells) {
    if (limit_) {
        push_now(cells);
        return;
    }
    const std::size_t n = cols_.size();
    if (pending_rows_ == kPendingRows)
        flush_rows();
    if (pending_.size() < kPendingRows * n)
        pending_.resize(kPendingRows * n);
    if (n)
        std::memcpy(pending_.data() + pending_rows_ * n, cells, n * sizeof(Cell));
    ++pending_rows_;
}

// Lets const methods write out the pending rows. The visible content stays the same, but such
// calls do change the buffers and need the same exclusion as a push.
void Table::flush() const { const_cast<Table *>(this)->flush_rows(); }

void Table::flush_rows() {
    const std::size_t k = pending_rows_;
    if (!k)
        return;
    // One doubling may not hold all k rows, so this repeats. If an allocation throws, the rows are
    // still pending and nothing is lost.
    while (capacity_ - tail_ < k)
        make_room();
    const std::size_t n = cols_.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::byte *base = bytes(cols_[i].buf);
        const Kind kind = cols_[i].kind;
        // Walks one column through the row-wise cells: with 3 columns, column 1 of row 2 is
        // pending_[7].
        const Cell *src = pending_.data() + i;
        for (std::size_t r = 0; r < k; ++r)
            write(base, tail_ + r, kind, src[r * n]);
    }
    tail_ += k;
    pending_rows_ = 0;
}

void Table::push_now(const Cell *cells) {
    if (tail_ == capacity_)
        make_room();
    // Decided before tail_ grows. The new row is written before the oldest goes, so for a moment
    // limit_ + 1 rows are live.
    const bool drop = limit_ && tail_ - head_ == limit_;
    for (std::size_t i = 0; i < cols_.size(); ++i)
        write(bytes(cols_[i].buf), tail_, cols_[i].kind, cells[i]);
    ++tail_;
    if (!drop)
        return;
    // head_ moves before any release, so code run by a release finds the old row already gone. The
    // slot's bytes stay readable until the buffers are next relocated.
    const std::size_t old = head_++;
    // Collect the dropped references before releasing any: a release may run
    // code that appends to this very table.
    void *small[32];
    std::vector<void *> large;
    void **dropped = small;
    std::size_t n = 0;
    for (const Column &c : cols_)
        n += is_handle(c.kind);
    if (n > 32) {
        large.resize(n);
        dropped = large.data();
    }
    n = 0;
    for (const Column &c : cols_)
        if (is_handle(c.kind))
            dropped[n++] = reinterpret_cast<void **>(c.buf.get())[old];
    for (std::size_t i = 0; i < n; ++i)
        ops_->release(dropped[i]);
}

// Does not flush. A handle is returned without a retain, so it is good while the table still holds
// the row.
Cell Table::get(std::size_t col, std::size_t row) const {
    const Column &c = cols_.at(col);
    if (row >= rows())
        throw std::out_of_range("row out of range");
    const std::size_t stored = tail_ - head_;
    if (row < stored)
        return read(bytes(c.buf), head_ + row, c.kind);
    // A buffered row holds the cell as given: narrow it as its column would.
    Cell v = pending_[(row - stored) * cols_.size() + col];
    // 300 pushed to a U8 column reads as 44 here, just as it will once flushed.
    switch (c.kind) {
    case Kind::U8: v.u = static_cast<std::uint8_t>(v.u); break;
    case Kind::U32: v.u = static_cast<std::uint32_t>(v.u); break;
    case Kind::F32: v.f = static_cast<float>(v.f); break;
    default: break;
    }
    return v;
}

// Points at the first live row, or is null while the column has no buffer. A later push or
// set_kind may move the rows, so callers who keep the address need pin.
const void *Table::data(std::size_t col) const {
    flush();
    const Column &c = cols_.at(col);
    if (!c.buf)
        return nullptr;
    return bytes(c.buf) + head_ * item_size(c.kind);
}

// Shares ownership of the whole buffer, so its address is that of slot 0 and not of the first live
// row. While it is held, relocate copies instead of shifting, and appends write past the rows
// already there. Handle columns are refused because relocate moves their references along with the
// bytes.
std::shared_ptr<const void> Table::pin(std::size_t col) const {
    flush();
    const Column &c = cols_.at(col);
    if (is_handle(c.kind))
        throw std::logic_error("handle columns are not pinned");
    return c.buf;
}

void Table::set_kind(std::size_t col, Kind kind) {
    Column &c = cols_.at(col);
    if (c.kind == kind)
        return;
    // Pending cells were given for the old kind and must be written out as that kind first.
    flush_rows();
    // With no rows there is nothing to convert, so any change of kind is allowed.
    if (rows() == 0) {
        Buffer fresh = capacity_ ? allocate(capacity_, kind) : nullptr;
        c.buf = std::move(fresh);
        c.kind = kind;
        return;
    }
    if (is_handle(c.kind) || kind != Kind::Object)
        throw std::logic_error("only a numeric column becomes an object column");
    Buffer fresh = allocate(capacity_, Kind::Object);
    auto *slots = reinterpret_cast<void **>(fresh.get());
    // Boxed values go into the same slot numbers, so head_ and tail_ stay valid for the new buffer
    // and the other columns.
    for (std::size_t i = head_; i < tail_; ++i) {
        void *h = ops_->box(c.kind, read(bytes(c.buf), i, c.kind));
        if (!h) {
            // Gives back the boxes made so far. The column itself has not been touched yet.
            for (std::size_t j = head_; j < i; ++j)
                ops_->release(slots[j]);
            throw std::bad_alloc();
        }
        slots[i] = h;
    }
    c.buf = std::move(fresh);
    c.kind = Kind::Object;
}

// Copies the rows whose mask entry is true into a new table without a limit, which holds its own
// references. The mask needs one entry per row; stride counts entries and may be negative, with
// mask then pointing at the entry for row 0.
Table Table::select(const bool *mask, std::ptrdiff_t stride) const {
    flush();
    std::vector<Kind> kinds;
    kinds.reserve(cols_.size());
    for (const Column &c : cols_)
        kinds.push_back(c.kind);
    const std::size_t n = rows();
    std::size_t count = 0;
    for (std::size_t r = 0; r < n; ++r)
        count += mask[static_cast<std::ptrdiff_t>(r) * stride] ? 1 : 0;
    Table out(std::move(kinds), 0, count, ops_);
    if (count == 0)
        return out;
    std::vector<Buffer> fresh(cols_.size());
    // All buffers are allocated before the first retain, so running out of memory cannot leave
    // references that nobody releases.
    for (std::size_t i = 0; i < cols_.size(); ++i)
        fresh[i] = allocate(count, cols_[i].kind);
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        const Column &c = cols_[i];
        std::size_t k = 0;
        for (std::size_t r = 0; r < n; ++r) {
            if (!mask[static_cast<std::ptrdiff_t>(r) * stride])
                continue;
            Cell v = read(bytes(c.buf), head_ + r, c.kind);
            if (is_handle(c.kind))
                ops_->retain(v.h);
            write(bytes(fresh[i]), k++, c.kind, v);
        }
        out.cols_[i].buf = std::move(fresh[i]);
    }
    // Set last, once every column is filled, as the slots below tail_ are the ones the destructor
    // releases.
    out.capacity_ = count;
    out.tail_ = count;
    return out;
}

}  // namespace qt::series

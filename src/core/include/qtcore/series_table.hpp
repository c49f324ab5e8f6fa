// Columnar row storage for market-data series.
//
// A Table holds rows in arrival order, one buffer per column. Numeric columns
// store their values packed; handle columns store opaque references owned by
// the table (the binding layer says how to retain and release them). With a
// row limit the table keeps only the newest `limit` rows.
//
// A table without row limit takes new rows into a small row buffer first and
// moves them into the columns a chunk at a time, or as soon as a column is
// read as an array (data, pin, select, set_kind): appending then writes one
// row in one place instead of one value in each column buffer. Rows read with
// `get` come from wherever they are.
//
// Each column buffer keeps its live rows contiguous, so a column can be read
// as one array. A pinned buffer is never written where a reader may look:
// appends go past the pinned rows, and moving rows to the front happens in a
// fresh buffer while a pin is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qt::series {

enum class Kind : std::uint8_t { U8, U32, U64, I64, F32, F64, Text, Object };

constexpr bool is_handle(Kind k) { return k == Kind::Text || k == Kind::Object; }
std::size_t item_size(Kind k);
const char *kind_name(Kind k);
// The kind of a NumPy type given by its kind letter and item size; none for a
// type the table does not pack.
std::optional<Kind> kind_from_numpy(char kind, std::size_t itemsize);

// One value on its way into or out of a table.
union Cell {
    std::uint64_t u;
    std::int64_t i;
    double f;
    void *h;
};

struct HandleOps {
    void (*retain)(void *);
    void (*release)(void *);
    // A new reference holding a numeric cell of the given kind; null on failure.
    void *(*box)(Kind, Cell);
};

class Table {
public:
    // `limit` 0 keeps every row; `reserve` is the first buffer size in rows.
    Table(std::vector<Kind> kinds, std::size_t limit, std::size_t reserve, const HandleOps *ops);
    Table(Table &&other) noexcept;
    Table &operator=(Table &&) = delete;
    Table(const Table &) = delete;
    ~Table();

    std::size_t rows() const noexcept { return tail_ - head_ + pending_rows_; }
    std::size_t columns() const noexcept { return cols_.size(); }
    std::size_t limit() const noexcept { return limit_; }
    Kind kind(std::size_t col) const { return cols_[col].kind; }

    // Adds the newest row: one cell per column, in the column's kind. Handle
    // cells hand their reference to the table. The oldest row goes when the
    // limit is reached.
    void push(const Cell *cells);

    // Moves the buffered rows into the columns.
    void flush() const;

    // A cell of `row` (0 is the oldest); handle cells are borrowed.
    Cell get(std::size_t col, std::size_t row) const;

    // The live rows of a numeric column, oldest first, and a pin that keeps
    // exactly these values readable for as long as it is held.
    const void *data(std::size_t col) const;
    std::shared_ptr<const void> pin(std::size_t col) const;

    // Changes the kind of a column. An empty table takes any kind; a numeric
    // column with rows becomes a handle column of boxed values (Object).
    void set_kind(std::size_t col, Kind kind);

    // A table without limit holding the rows where `mask` (rows() entries) is true.
    Table select(const bool *mask, std::ptrdiff_t stride) const;

private:
    struct Column {
        Kind kind;
        std::shared_ptr<std::uint64_t[]> buf;
    };
    static constexpr std::size_t kPendingRows = 32;

    void make_room();
    void relocate(std::size_t capacity);
    void release_rows(Column &c, std::size_t from, std::size_t to);
    void push_now(const Cell *cells);
    void flush_rows();

    std::vector<Column> cols_;
    std::size_t head_ = 0, tail_ = 0, capacity_ = 0;
    std::size_t limit_, reserve_;
    const HandleOps *ops_;
    // Buffered rows (row-major, one cell per column), newer than every column row.
    std::vector<Cell> pending_;
    std::size_t pending_rows_ = 0;
};

}  // namespace qt::series

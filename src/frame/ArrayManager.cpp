// Series classes: the records of one code as a table, one column per field.
//
// Numeric fields live in packed columns (read as NumPy arrays without a copy),
// text and object fields hold the Python values. A field without a type learns
// its column from the first record: float64 for floats, int64 for integers,
// objects otherwise; a later value of another kind turns it into an object
// column. A missing field takes the column's default (0, "" or None); fields
// that the field list does not name are ignored.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"
#include "qtbind/record_template.hpp"
#include "qtbind/series_api.hpp"
#include "qtcore/series_table.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using qt::py::short_int;
using qt::series::Cell;
using qt::series::Kind;
using qt::series::Table;

namespace {

// Expects the Python error indicator to be set already: nb::python_error takes the pending error
// over and carries it as a C++ exception back to the binding layer.
[[noreturn]] void raise() { throw nb::python_error(); }

// Gives a new reference, or null with a Python error set when an allocation fails. The member of
// the cell that is read follows the kind, so the kind must be the one the cell was stored under;
// both float kinds are read as a double.
PyObject *box_value(Kind k, Cell c) {
    switch (k) {
    case Kind::U8:
    case Kind::U32:
    case Kind::U64: return PyLong_FromUnsignedLongLong(c.u);
    case Kind::I64: return PyLong_FromLongLong(c.i);
    case Kind::F32:
    case Kind::F64: return PyFloat_FromDouble(c.f);
    case Kind::Text:
    case Kind::Object: return Py_NewRef(static_cast<PyObject *>(c.h));
    }
    return nullptr;
}

// The table sees Python objects as bare void pointers; these callbacks let it take references,
// drop them and box a cell by its kind. They touch reference counts, so table calls that may reach
// them need the GIL.
const qt::series::HandleOps kHandleOps{
    [](void *h) { Py_INCREF(static_cast<PyObject *>(h)); },
    [](void *h) { Py_DECREF(static_cast<PyObject *>(h)); },
    [](Kind k, Cell c) -> void * { return box_value(k, c); },
};

// release() gives up ownership on purpose: the static handles below then have no destructor that
// would drop a reference after the interpreter has shut down.
nb::handle numpy_attr(const char *name) {
    return nb::object(qt::kit::import("numpy").attr(name)).release();
}

// numpy.dtype and numpy.fromiter, kept for the life of the process.
nb::handle np_dtype() {
    static nb::handle f = numpy_attr("dtype");
    return f;
}
nb::handle np_fromiter() {
    static nb::handle f = numpy_attr("fromiter");
    return f;
}

// numpy.dtype normalises whatever the type table holds, so the Python type float arrives as kind
// 'f' with item size 8. Both parts are needed, since the kind letter alone does not tell the
// widths apart.
Kind column_kind(nb::handle name, nb::handle type) {
    nb::object dt = np_dtype()(type);
    std::string kind = nb::cast<std::string>(dt.attr("kind"));
    auto k = qt::series::kind_from_numpy(kind.empty() ? '?' : kind[0],
                                         nb::cast<std::size_t>(dt.attr("itemsize")));
    if (!k) {
        PyErr_Format(PyExc_TypeError, "field %R: column type %R is not supported", name.ptr(),
                     type.ptr());
        raise();
    }
    return *k;
}

// How a value becomes a cell on the planned path.
enum class Conv : std::uint8_t {
    real,      // F32/F64: float, int or None
    whole,     // I64: int, float or None
    u8, u32, u64,
    text,      // str or None
    object,    // anything
    adapt_f,   // untyped F64 column: floats only
    adapt_i,   // untyped I64 column: ints only
};

// Key objects of the last dict record, in its order, with their columns (-1:
// not a field of the series), compiled into a plan: the converter of each
// position, and the columns the order does not name. The converters hold
// while the column kinds stay those of `epoch`.
struct KeyOrder {
    static constexpr int kGiveUp = 2;  // records that keep missing stop the learning
    std::vector<nb::object> keys;
    std::vector<std::int32_t> cols;
    std::vector<Conv> convs;
    std::vector<std::uint32_t> missing;
    // Differs from the kinds_epoch of 0 that a new series starts with, so a plan that was never
    // compiled counts as stale.
    unsigned epoch = ~0u;
    int misses = 0;
};

// The order of the members matters: table is initialised from build(), which reads keys and types
// and fills names and adaptive, so those four must be declared before it. Index i means the same
// column in names, adaptive and table.
struct Series {
    nb::object keys, types;
    std::size_t init_size;
    std::vector<nb::object> names;
    std::vector<char> adaptive;  // no type given: the kind follows the values
    Table table;
    KeyOrder order;
    unsigned kinds_epoch = 0;  // counts column kind changes
    qt::bind::RecordTemplate row_template;  // made by the first row read

    // A limit of 0 hands init_size to the table as its third argument; any other limit goes in as
    // the limit and the third argument becomes 0.
    Series(nb::object keys_, nb::object types_, std::size_t init_size_, std::size_t limit)
        : keys(std::move(keys_)), types(std::move(types_)), init_size(init_size_),
          table(build(), limit, limit ? 0 : init_size_, &kHandleOps) {}

    // Wraps rows already picked from src. Names and adaptive flags are copied so that untyped
    // columns go on adapting, while the key plan, the epoch and the row template start afresh and
    // are built again on use.
    Series(const Series &src, Table &&rows)
        : keys(src.keys), types(src.types), init_size(0), names(src.names),
          adaptive(src.adaptive), table(std::move(rows)) {}

    // Lets select() move its result into a Python object instead of copying the table.
    Series(Series &&) = default;

    // Column names and kinds from the field list and the type table.
    std::vector<Kind> build() {
        std::vector<Kind> kinds;
        for (nb::handle key : keys) {
            if (!PyUnicode_Check(key.ptr())) {
                PyErr_Format(PyExc_TypeError, "field names are text, not %R", key.ptr());
                raise();
            }
            PyObject *type = PyObject_GetItem(types.ptr(), key.ptr());
            if (!type) {
                // Only a KeyError means that the field has no type; an error of another sort from
                // the type table's lookup ends the construction.
                if (!PyErr_ExceptionMatches(PyExc_KeyError))
                    raise();
                PyErr_Clear();
                // Object is a placeholder here: while the table has no rows, adapt() replaces it
                // with the kind of the first value.
                kinds.push_back(Kind::Object);
                adaptive.push_back(1);
            } else {
                nb::object t = nb::steal(type);
                kinds.push_back(column_kind(key, t));
                adaptive.push_back(0);
            }
            names.push_back(nb::borrow(key));
        }
        return kinds;
    }

    // Tries identity over all names first, which runs no Python code and usually hits for interned
    // text, and compares by equality only when that fails. If a name occurs twice, the first
    // column wins; -1 leaves the KeyError to the caller.
    std::ptrdiff_t find(nb::handle name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i].ptr() == name.ptr())
                return static_cast<std::ptrdiff_t>(i);
        for (std::size_t i = 0; i < names.size(); ++i) {
            int eq = PyObject_RichCompareBool(names[i].ptr(), name.ptr(), Py_EQ);
            if (eq < 0)
                raise();
            if (eq)
                return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    }
};

struct SeriesRing : Series {
    // The size serves as the row limit too. With init_size 0 the limit is 0 as well, and the table
    // gets the same arguments as that of a plain series.
    SeriesRing(nb::object keys, nb::object types, std::size_t init_size)
        : Series(std::move(keys), std::move(types), init_size, init_size) {}
};

// --- storing a record ---------------------------------------------------------

[[noreturn]] void bad_value(const Series &s, std::size_t col, PyObject *type, PyObject *v,
                            const char *what) {
    PyErr_Format(type, "field %R (%s) %s %R", s.names[col].ptr(),
                 qt::series::kind_name(s.table.kind(col)), what, v);
    raise();
}

// Converts in order of cost: plain ints, floats, then objects with __index__ and finally those
// with only __float__. Failures name the field and the value; max is the largest value the
// column's width can hold.
std::uint64_t to_unsigned(const Series &s, std::size_t col, PyObject *v, std::uint64_t max) {
    // Negative ints and ints from 2**63 upwards do not return here. They go on to the unsigned
    // read below, which accepts the large ones up to max and turns the negative ones into an
    // overflow error.
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow && x >= 0 && static_cast<unsigned long long>(x) <= max)
            return static_cast<std::uint64_t>(x);
    }
    if (PyFloat_Check(v)) {
        // With max 255 the open bounds are -1.0 and 256.0: 255.9 becomes 255, -0.5 becomes 0 and
        // 256.0 is refused. For the 64-bit max the double rounds to 2**64, and adding 1.0 leaves
        // it there, which is the exact limit.
        double d = PyFloat_AS_DOUBLE(v);
        // Truncated toward zero, as a NumPy cast does; NaN fails the test.
        if (!(d > -1.0 && d < static_cast<double>(max) + 1.0))
            bad_value(s, col, PyExc_OverflowError, v, "cannot hold");
        return static_cast<std::uint64_t>(d);
    }
    nb::object num;
    if (!PyLong_Check(v)) {
        if (PyIndex_Check(v)) {
            num = nb::steal(PyNumber_Index(v));
        } else if (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float) {
            // Reached by types such as Decimal that have __float__ but no __index__. The result is
            // a float, so the recursive call ends in the float branch above and goes no deeper.
            nb::object f = nb::steal(PyNumber_Float(v));
            if (!f.is_valid())
                raise();
            return to_unsigned(s, col, f.ptr(), max);
        } else {
            bad_value(s, col, PyExc_TypeError, v, "takes numbers, not");
        }
        if (!num.is_valid())
            raise();
        // num owns the converted int and has to live until the return, because v is only borrowed
        // from it.
        v = num.ptr();
    }
    unsigned long long x = PyLong_AsUnsignedLongLong(v);
    // The largest 64-bit value has the same bits as the error marker, so only a pending error
    // tells them apart. That error is cleared and replaced by one that names the field.
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        bad_value(s, col, PyExc_OverflowError, v, "cannot hold");
    }
    if (x > max)
        bad_value(s, col, PyExc_OverflowError, v, "cannot hold");
    return x;
}

// The signed counterpart of to_unsigned(), with the same order of conversions. An exact int
// outside the 64-bit range is refused at once, as no wider read could accept it.
std::int64_t to_signed(const Series &s, std::size_t col, PyObject *v) {
    int overflow = 0;
    if (PyLong_CheckExact(v)) {
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow)
            bad_value(s, col, PyExc_OverflowError, v, "cannot hold");
        return x;
    }
    if (PyFloat_Check(v)) {
        // The range is half open because -2**63 fits an int64 and 2**63 is the first value that
        // does not. Both are exact doubles, so the comparison itself does not round.
        double d = PyFloat_AS_DOUBLE(v);
        // Truncated toward zero; NaN fails the test.
        if (!(d >= -0x1p63 && d < 0x1p63))
            bad_value(s, col, PyExc_OverflowError, v, "cannot hold");
        return static_cast<std::int64_t>(d);
    }
    nb::object num;
    if (PyLong_Check(v)) {
        num = nb::borrow(v);
    } else if (PyIndex_Check(v)) {
        num = nb::steal(PyNumber_Index(v));
    } else if (Py_TYPE(v)->tp_as_number && Py_TYPE(v)->tp_as_number->nb_float) {
        nb::object f = nb::steal(PyNumber_Float(v));
        if (!f.is_valid())
            raise();
        return to_signed(s, col, f.ptr());
    } else {
        bad_value(s, col, PyExc_TypeError, v, "takes numbers, not");
    }
    if (!num.is_valid())
        raise();
    long long x = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred())
        raise();
    if (overflow)
        bad_value(s, col, PyExc_OverflowError, v, "cannot hold");
    return x;
}

// Ints are rounded to the nearest double. One beyond the double range, such as 10**400, raises
// Python's own OverflowError, without the field's name.
double to_double(const Series &s, std::size_t col, PyObject *v) {
    if (PyFloat_CheckExact(v))
        return PyFloat_AS_DOUBLE(v);
    if (PyLong_CheckExact(v)) {
        double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred())
            raise();
        return d;
    }
    if (PyFloat_Check(v))
        return PyFloat_AS_DOUBLE(v);
    // Checked before PyFloat_AsDouble so that text and other non-numbers get an error naming the
    // field; errors raised inside an object's own __float__ still pass through unchanged.
    PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
    if (!PyLong_Check(v) && !(nm && (nm->nb_float || nm->nb_index)))
        bad_value(s, col, PyExc_TypeError, v, "takes numbers, not");
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred())
        raise();
    return d;
}

// A cell of a text or object column carries a new reference that the caller must pass on or
// release. Conversions can run Python code (__index__, __float__, __str__), which may even store
// into the same series, so callers must check the kinds again afterwards.
Cell to_cell(const Series &s, std::size_t col, Kind k, PyObject *v) {
    Cell c{};
    const bool empty = !v || v == Py_None;
    switch (k) {
    case Kind::U8: c.u = empty ? 0 : to_unsigned(s, col, v, 0xFF); break;
    case Kind::U32: c.u = empty ? 0 : to_unsigned(s, col, v, 0xFFFFFFFFu); break;
    case Kind::U64:
        c.u = empty ? 0 : to_unsigned(s, col, v, std::numeric_limits<std::uint64_t>::max());
        break;
    case Kind::I64: c.i = empty ? 0 : to_signed(s, col, v); break;
    case Kind::F32:
    case Kind::F64: c.f = empty ? 0.0 : to_double(s, col, v); break;
    case Kind::Text:
        if (empty)
            c.h = PyUnicode_New(0, 0);
        else if (PyUnicode_Check(v))
            c.h = Py_NewRef(v);
        else
            c.h = PyObject_Str(v);
        if (!c.h)
            raise();
        break;
    case Kind::Object: c.h = Py_NewRef(v ? v : Py_None); break;
    }
    return c;
}

// The kind an untyped column takes for `v` (null: missing).
Kind adapt(Series &s, std::size_t col, PyObject *v) {
    Kind want = Kind::Object;
    // The exact checks keep subclasses out of the packed columns: a bool or a numpy.float64 makes
    // the column an object column, and reading it gives back the same object. An int beyond 64
    // bits does too.
    if (v && PyFloat_CheckExact(v)) {
        want = Kind::F64;
    } else if (v && PyLong_CheckExact(v)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (!overflow)
            want = Kind::I64;
    }
    Kind cur = s.table.kind(col);
    // Before the first row the column may take any kind. Afterwards it can only go to Object: 1.5
    // first gives F64, a later 3 or a missing value makes it Object, and more floats do not bring
    // F64 back.
    if (s.table.rows() == 0) {
        if (cur != want) {
            s.table.set_kind(col, want);
            ++s.kinds_epoch;
        }
        return want;
    }
    if (cur == want || cur == Kind::Object)
        return cur;
    s.table.set_kind(col, Kind::Object);
    // The raised count makes push_planned() compile its converters anew before it uses them again.
    ++s.kinds_epoch;
    return Kind::Object;
}

// Converted cells of one record, each with the kind it was converted for;
// references not yet handed to the table are released when it goes.
class Staging {
public:
    // Up to 64 columns fit in the object's own arrays, so ordinary records need no allocation
    // here. The small flags start uninitialised and must be zeroed before the destructor may look
    // at them.
    explicit Staging(const Table &t) : table_(t), n_(t.columns()) {
        if (n_ > kSmall) {
            large_.resize(n_);
            large_kinds_.resize(n_);
            large_set_.resize(n_);
        }
        // These pointers can lead into the object itself, so a Staging has to stay where it was
        // constructed.
        cells_ = n_ > kSmall ? large_.data() : small_;
        kinds_ = n_ > kSmall ? large_kinds_.data() : small_kinds_;
        set_ = n_ > kSmall ? large_set_.data() : small_set_;
        std::fill(set_, set_ + n_, 0);
    }
    ~Staging() { reset(); }
    // Takes over the reference in a handle cell. Each index is to be set once, since a cell
    // already there would be overwritten without being released.
    void set(std::size_t i, Kind k, Cell c) {
        cells_[i] = c;
        kinds_[i] = k;
        set_[i] = 1;
    }
    // False when a column changed its kind after its cell was converted (a
    // conversion stored another record in the same series).
    bool fits() const {
        for (std::size_t i = 0; i < n_; ++i)
            if (set_[i] && kinds_[i] != table_.kind(i))
                return false;
        return true;
    }
    const Cell *cells() const { return cells_; }
    // Called after a successful push, when the table owns the references. Clearing the flags
    // without a decrement keeps the destructor from dropping them a second time.
    void handed_over() { std::fill(set_, set_ + n_, 0); }
    void reset() {
        for (std::size_t i = 0; i < n_; ++i) {
            // Goes by the kind recorded with the cell, not the column's present kind: the column
            // may have changed since, and a number must not be treated as a pointer.
            if (set_[i] && qt::series::is_handle(kinds_[i]))
                Py_DECREF(static_cast<PyObject *>(cells_[i].h));
            set_[i] = 0;
        }
    }

private:
    static constexpr std::size_t kSmall = 64;
    const Table &table_;
    std::size_t n_;
    Cell small_[kSmall];
    Kind small_kinds_[kSmall];
    std::uint8_t small_set_[kSmall];
    std::vector<Cell> large_;
    std::vector<Kind> large_kinds_;
    std::vector<std::uint8_t> large_set_;
    Cell *cells_;
    Kind *kinds_;
    std::uint8_t *set_;
};

// adapt() has to run first, because it may change the column's kind, and the cell must be
// converted for the new one. The kind is stored with the cell so that fits() can notice later
// changes.
void stage(Series &s, Staging &staged, std::size_t i, PyObject *v) {
    Kind k = s.adaptive[i] ? adapt(s, i, v) : s.table.kind(i);
    staged.set(i, k, to_cell(s, i, k, v));
}

// Untyped number columns get the strict converters. An int for an untyped float column then fails
// the planned path and reaches adapt(), while a typed float column simply converts it.
Conv conv_of(const Series &s, std::size_t col) {
    switch (s.table.kind(col)) {
    case Kind::U8: return Conv::u8;
    case Kind::U32: return Conv::u32;
    case Kind::U64: return Conv::u64;
    case Kind::I64: return s.adaptive[col] ? Conv::adapt_i : Conv::whole;
    case Kind::F32:
    case Kind::F64: return s.adaptive[col] ? Conv::adapt_f : Conv::real;
    case Kind::Text: return Conv::text;
    case Kind::Object: return Conv::object;
    }
    return Conv::object;
}

void compile_plan(Series &s) {
    KeyOrder &ko = s.order;
    ko.convs.resize(ko.cols.size());
    // Keys that are not fields get Conv::object as filler; push_planned() skips their position
    // before the converter is applied.
    for (std::size_t j = 0; j < ko.cols.size(); ++j)
        ko.convs[j] = ko.cols[j] >= 0 ? conv_of(s, static_cast<std::size_t>(ko.cols[j])) : Conv::object;
    ko.epoch = s.kinds_epoch;
}

// The cell of `v` (null: missing) by `conv`, when that needs no Python code
// and cannot fail; false leaves the value to the general path.
bool plain_cell(Conv conv, PyObject *v, Cell &c) {
    const bool empty = !v || v == Py_None;
    long long x;
    switch (conv) {
    case Conv::object:
        c.h = Py_NewRef(v ? v : Py_None);
        return true;
    case Conv::text:
        if (empty)
            c.h = PyUnicode_New(0, 0);  // the shared empty text
        else if (PyUnicode_CheckExact(v))
            c.h = Py_NewRef(v);
        else
            return false;
        return c.h != nullptr;
    case Conv::adapt_f:
        // None is refused here as well: an untyped number column must turn into an object column
        // to hold it, and only adapt() on the general path can do that.
        if (!v || !PyFloat_CheckExact(v))
            return false;
        c.f = PyFloat_AS_DOUBLE(v);
        return true;
    case Conv::adapt_i:
        if (!v || !short_int(v, x))
            return false;
        c.i = x;
        return true;
    case Conv::real:
        if (empty)
            c.f = 0.0;
        else if (PyFloat_CheckExact(v))
            c.f = PyFloat_AS_DOUBLE(v);
        else if (short_int(v, x))
            c.f = static_cast<double>(x);
        else
            return false;
        return true;
    default:
        break;
    }
    // Integer columns.
    if (empty) {
        c.u = 0;
        return true;
    }
    if (!short_int(v, x))
        return false;  // floats and large ints take the general path
    switch (conv) {
    case Conv::whole: c.i = x; return true;
    // The cell is written before the range is known, which is harmless since false makes the
    // caller ignore it. For 300 in a U8 column the general path then raises the error with the
    // field's name.
    case Conv::u8: c.u = static_cast<std::uint64_t>(x); return x >= 0 && x <= 0xFF;
    case Conv::u32: c.u = static_cast<std::uint64_t>(x); return x >= 0 && x <= 0xFFFFFFFFLL;
    case Conv::u64: c.u = static_cast<std::uint64_t>(x); return x >= 0;
    default: return false;
    }
}

// Stores a dict record whose keys are those of the last record, in the same
// order, when every value converts without Python code: the record cannot
// change meanwhile and the cells go to the table directly. False, with
// nothing stored, otherwise.
bool push_planned(Series &s, PyObject *rec) {
    KeyOrder &ko = s.order;
    constexpr std::size_t kMaxColumns = 64;
    const std::size_t nkeys = ko.keys.size();
    // Equal sizes keep both loops below within the learned keys. Series with more than 64 columns
    // stay on the general path because the cell array is of fixed size on the stack.
    if (static_cast<std::size_t>(PyDict_GET_SIZE(rec)) != nkeys || s.names.size() > kMaxColumns)
        return false;
    if (ko.epoch != s.kinds_epoch)
        compile_plan(s);
    Cell cells[kMaxColumns];
    // Columns whose cells hold a reference, released when the record is left
    // to the general path.
    std::uint32_t held[kMaxColumns];
    std::size_t nheld = 0;
    // Always returns false, so each failure can release the references gathered so far and leave
    // in one statement. The table is untouched until push, so the general path starts from a clean
    // record.
    auto give_back = [&] {
        for (std::size_t i = 0; i < nheld; ++i)
            Py_DECREF(static_cast<PyObject *>(cells[held[i]].h));
        return false;
    };
    auto put = [&](std::uint32_t col, Conv conv, PyObject *v) {
        if (!plain_cell(conv, v, cells[col]))
            return false;
        if (conv == Conv::text || conv == Conv::object)
            held[nheld++] = col;
        return true;
    };
    Py_ssize_t n = 0;
    if (const qt::bind::TextEntry *e = qt::bind::text_entries(rec, n)) {
        for (std::size_t j = 0; j < nkeys; ++j) {
            // Compares by identity only, which needs no Python code. A key that is equal but
            // another object sends the record to the general path, as does another order.
            if (ko.keys[j].ptr() != e[j].key)
                return give_back();
            const std::int32_t col = ko.cols[j];
            if (col >= 0 && !put(static_cast<std::uint32_t>(col), ko.convs[j], e[j].value))
                return give_back();
        }
    } else {
        Py_ssize_t pos = 0;
        std::size_t j = 0;
        PyObject *k, *v;
        while (PyDict_Next(rec, &pos, &k, &v)) {
            if (ko.keys[j].ptr() != k)
                return give_back();
            const std::int32_t col = ko.cols[j];
            const Conv conv = ko.convs[j++];
            if (col >= 0 && !put(static_cast<std::uint32_t>(col), conv, v))
                return give_back();
        }
    }
    // Columns the record does not name get their default here. An untyped number column has no
    // converter for a null value, so such a record falls back and lets adapt() widen the column.
    for (std::uint32_t col : ko.missing)
        if (!put(col, conv_of(s, col), nullptr))
            return give_back();
    // When push throws, the references still belong to this function and are released before the
    // exception goes on; after a normal return they belong to the table.
    try {
        s.table.push(cells);
    } catch (...) {
        give_back();
        throw;
    }
    return true;
}

// For the fields a, b, c and a record with the keys b, x, a, the columns come out as 1, -1, 0 and
// missing holds 2.
void learn_key_order(Series &s, PyObject *rec) {
    KeyOrder &ko = s.order;
    ko.keys.clear();
    ko.cols.clear();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(rec, &pos, &k, &v)) {
        std::int32_t col = -1;
        for (std::size_t i = 0; i < s.names.size() && col < 0; ++i)
            if (s.names[i].ptr() == k)
                col = static_cast<std::int32_t>(i);
        // Text equality is tried only when identity found nothing, and only for str keys, as
        // PyUnicode_Compare requires.
        for (std::size_t i = 0; i < s.names.size() && col < 0 && PyUnicode_Check(k); ++i)
            if (PyUnicode_Compare(s.names[i].ptr(), k) == 0)
                col = static_cast<std::int32_t>(i);
        // Holding a reference is what makes the identity test valid later: a freed key's address
        // could otherwise be reused by a different key and match by accident.
        ko.keys.push_back(nb::borrow(k));
        ko.cols.push_back(col);
    }
    ko.missing.clear();
    for (std::size_t i = 0; i < s.names.size(); ++i)
        if (std::find(ko.cols.begin(), ko.cols.end(), static_cast<std::int32_t>(i)) == ko.cols.end())
            ko.missing.push_back(static_cast<std::uint32_t>(i));
    compile_plan(s);
}

void push_record(Series &s, PyObject *rec) {
    const bool is_dict = PyDict_Check(rec);
    if (!is_dict && !PyMapping_Check(rec)) {
        PyErr_Format(PyExc_TypeError, "a record maps field names to values, not %.200s",
                     Py_TYPE(rec)->tp_name);
        raise();
    }
    // Dict subclasses are excluded from the plan but still read with the dict functions below,
    // which bypass an overridden __getitem__ or __missing__.
    const bool exact = PyDict_CheckExact(rec);
    if (exact && s.order.misses < KeyOrder::kGiveUp && !s.order.keys.empty() &&
        push_planned(s, rec)) {
        s.order.misses = 0;
        return;
    }
    // The general path: every field looked up by name, converted into staging.
    Staging staged(s.table);
    const std::size_t n = s.names.size();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *name = s.names[i].ptr();
        PyObject *v;
        nb::object held;
        if (is_dict) {
            // PyDict_GetItemWithError lends the value. The reference in held keeps it alive while
            // its conversion runs Python code that could change the record.
            v = PyDict_GetItemWithError(rec, name);
            if (!v && PyErr_Occurred())
                raise();
            held = nb::borrow(v);
        } else {
            v = PyObject_GetItem(rec, name);
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError))
                    raise();
                PyErr_Clear();
            }
            held = nb::steal(v);
        }
        stage(s, staged, i, v);
    }
    // Runs after staging, so the plan is compiled for the kinds this record left behind. The first
    // dict raises misses to 1 and is learned; if the next one fails the plan, misses reaches 2 and
    // both planning and learning stop for this series. A planned store resets it to 0.
    if (exact && s.order.misses < KeyOrder::kGiveUp && ++s.order.misses < KeyOrder::kGiveUp)
        learn_key_order(s, rec);
    if (!staged.fits()) {
        PyErr_SetString(PyExc_RuntimeError, "the series changed while the record was stored");
        raise();
    }
    // The references are given up only after push returns; if it throws, the destructor of staged
    // releases them.
    s.table.push(staged.cells());
    staged.handed_over();
}

// --- reading ------------------------------------------------------------------

Py_ssize_t row_position(const Series &s, nb::handle key) {
    // Accepts anything with __index__; an int too large for the platform's size type raises
    // IndexError. With 5 rows, -1 becomes 4, while -6 becomes -1 and is refused, as is every
    // position in an empty series.
    Py_ssize_t pos = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
    if (pos == -1 && PyErr_Occurred())
        raise();
    const auto n = static_cast<Py_ssize_t>(s.table.rows());
    if (pos < 0)
        pos += n;
    if (pos < 0 || pos >= n) {
        PyErr_Format(PyExc_IndexError, "row %R out of range for %zd rows", key.ptr(), n);
        raise();
    }
    return pos;
}

// Copies a prepared dict with all names mapped to None and fills it by position, which saves
// building the keys for each row. The const_cast is there because the first read stores that
// template in the series.
nb::object row(const Series &cs, nb::handle key) {
    Series &s = const_cast<Series &>(cs);
    const auto r = static_cast<std::size_t>(row_position(s, key));
    const std::size_t n = s.names.size();
    if (!s.row_template.ready()) {
        std::vector<PyObject *> names(n), nones(n, Py_None);
        for (std::size_t i = 0; i < n; ++i)
            names[i] = s.names[i].ptr();
        s.row_template = qt::bind::RecordTemplate(names, nones);
    }
    nb::object d = nb::steal(s.row_template.copy());
    if (!d.is_valid())
        raise();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *v = box_value(s.table.kind(i), s.table.get(i, r));
        if (!v || s.row_template.set(d.ptr(), i, v) < 0)
            raise();
    }
    return d;
}

template <typename T> nb::object view(const Series &s, std::size_t col) {
    // A table without rows may have no data block. The array then gets this address with length 0,
    // so it has a valid pointer that is not read.
    static const std::uint64_t empty = 0;
    const void *data = s.table.data(col);
    // The heap copy of the shared pointer keeps the column's memory alive for as long as the NumPy
    // array exists, even after the series is gone. The capsule deletes it when the array's last
    // owner goes.
    auto *pin = new std::shared_ptr<const void>(s.table.pin(col));
    nb::capsule owner(pin, [](void *p) noexcept {
        delete static_cast<std::shared_ptr<const void> *>(p);
    });
    // The const element type makes the array read-only for Python. Its length is the row count at
    // this moment and does not grow with later records.
    return nb::ndarray<nb::numpy, const T, nb::ndim<1>>(data ? data : &empty, {s.table.rows()},
                                                       owner)
        .cast();
}

nb::object column(const Series &s, std::size_t col) {
    switch (s.table.kind(col)) {
    case Kind::U8: return view<std::uint8_t>(s, col);
    case Kind::U32: return view<std::uint32_t>(s, col);
    case Kind::U64: return view<std::uint64_t>(s, col);
    case Kind::I64: return view<std::int64_t>(s, col);
    case Kind::F32: return view<float>(s, col);
    case Kind::F64: return view<double>(s, col);
    case Kind::Text:
    case Kind::Object: break;
    }
    // Text and object columns are copied: a list takes one new reference per value, and the array
    // built from it is independent of the table.
    const std::size_t n = s.table.rows();
    nb::object values = nb::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!values.is_valid())
        raise();
    for (std::size_t r = 0; r < n; ++r)
        PyList_SET_ITEM(values.ptr(), r, Py_NewRef(static_cast<PyObject *>(s.table.get(col, r).h)));
    // fromiter with dtype object makes one element per value. Building the array from the list
    // directly would spread values that are sequences themselves over further dimensions.
    return np_fromiter()(values, nb::arg("dtype") = nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)),
                         nb::arg("count") = n);
}

using Mask = nb::ndarray<const bool, nb::ndim<1>, nb::device::cpu>;

// Conversion is switched off, so an array of ints is not mistaken for a mask. Lists and tuples go
// through numpy.asarray and pass only if that yields bools; an empty list becomes a float array
// and is therefore no mask.
bool as_mask(nb::handle key, Mask &mask) {
    if (nb::try_cast(key, mask, false))
        return true;
    if (PyList_Check(key.ptr()) || PyTuple_Check(key.ptr())) {
        nb::object arr = qt::kit::import("numpy").attr("asarray")(key);
        return nb::try_cast(arr, mask, false);
    }
    return false;
}

// The stride goes along with the data, so a mask sliced with a step is read correctly. The result
// is a plain ArrayManager object, even when s is a ring.
nb::object select(const Series &s, const Mask &mask) {
    if (mask.shape(0) != s.table.rows()) {
        PyErr_Format(PyExc_IndexError, "row mask of length %zu does not match %zu rows",
                     mask.shape(0), s.table.rows());
        raise();
    }
    Series picked(s, s.table.select(mask.data(), mask.stride(0)));
    return nb::cast(std::move(picked));
}

nb::object getitem(Series &s, nb::handle key) {
    if (PyUnicode_Check(key.ptr())) {
        std::ptrdiff_t col = s.find(key);
        if (col < 0) {
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            raise();
        }
        return column(s, static_cast<std::size_t>(col));
    }
    // bool is a subclass of int, so True reads row 1 and False row 0.
    if (PyLong_Check(key.ptr()))
        return row(s, key);
    // Masks must be tried before the __index__ test below: NumPy arrays have that slot too, and a
    // mask would otherwise be taken for a row position.
    Mask mask;
    if (as_mask(key, mask))
        return select(s, mask);
    if (PyIndex_Check(key.ptr()))
        return row(s, key);
    PyErr_Format(PyExc_TypeError,
                 "a series takes a field name, a row position or a row mask, not %.200s",
                 Py_TYPE(key.ptr())->tp_name);
    raise();
}

// `iloc`: rows by position.
struct RowIndexer {
    // An owned reference, so the series outlives the indexer in an expression that drops the
    // series itself.
    nb::object series;
};

// --- fast entry for the collections ---------------------------------------------

int api_append(PyObject *series, PyObject *record) {
    // Catches an object made by __new__ whose __init__ has not run. The type itself is not checked
    // here: the caller must pass a series or a ring, since inst_ptr casts blindly.
    if (!nb::inst_ready(series)) {
        PyErr_Format(PyExc_TypeError, "%.200s object is not initialized", Py_TYPE(series)->tp_name);
        return -1;
    }
    // No C++ exception may leave through this function pointer, so each kind caught here is turned
    // into a Python error and reported as -1.
    try {
        push_record(*nb::inst_ptr<Series>(series), record);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// One count for all series of the process, shared with the collections through its address in
// series_api. Records that come in through api_append are not counted.
std::uint64_t direct_appends = 0;

// A record added through the series' methods.
void push_direct(Series &s, nb::handle data) {
    // Counted before the record is stored, so a record that is refused raises the count too.
    ++direct_appends;
    push_record(s, data.ptr());
}

// The two null entries are the Python types, which exist only once the module body below has
// created them.
qt::bind::SeriesApi series_api{qt::bind::kSeriesApiVersion, nullptr, nullptr, api_append, &direct_appends};

}  // namespace

QT_MODULE(ArrayManager, m) {
    m.doc() = "Series: the records of one code as columns, plain or keeping the newest rows.";

    nb::class_<Series> plain(m, "ArrayManager");
    plain.def(
            "__init__",
            [](Series *self, nb::object keys, nb::object types, std::size_t init_size) {
                // nanobind hands over raw storage, so the object is constructed in place. The last
                // argument is the row limit, and 0 marks a plain series.
                new (self) Series(std::move(keys), std::move(types), init_size, 0);
            },
            nb::arg("keys"), nb::arg("types"), nb::arg("init_size") = 0)
        .def(
            "update",
            [](Series &s, nb::handle data, nb::handle) { push_direct(s, data); },
            nb::arg("data").none(), nb::arg("on_tick").none() = nb::none(),
            "Adds a record as the newest row; the collection calls the callback itself.")
        .def(
            "append", [](Series &s, nb::handle data) { push_direct(s, data); },
            qt::kit::any_arg(), "Adds a record as the newest row.")
        .def("__getitem__", &getitem, qt::kit::any_arg())
        .def("__len__", [](const Series &s) { return s.table.rows(); })
        .def_prop_ro("size", [](const Series &s) { return s.table.rows(); })
        .def_prop_ro("keys", [](const Series &s) { return s.keys; })
        .def_prop_ro("types", [](const Series &s) { return s.types; })
        .def_prop_ro("init_size", [](const Series &s) { return s.init_size; })
        .def_prop_ro("iloc", [](nb::handle self) { return RowIndexer{nb::borrow(self)}; });

    nb::class_<SeriesRing, Series> ring(m, "ArrayManagerRing");
    ring.def(nb::init<nb::object, nb::object, std::size_t>(), nb::arg("keys"), nb::arg("types"),
             nb::arg("init_size") = 0);

    nb::class_<RowIndexer>(m, "_RowIndexer")
        .def("__getitem__", [](const RowIndexer &ix, nb::handle key) {
            // The cast is unchecked; it relies on iloc being the source of the indexer, which puts
            // the series itself into it.
            const Series &s = *nb::inst_ptr<Series>(ix.series);
            if (!PyIndex_Check(key.ptr()) || PyUnicode_Check(key.ptr())) {
                PyErr_Format(PyExc_TypeError, "iloc takes a row position, not %.200s",
                             Py_TYPE(key.ptr())->tp_name);
                raise();
            }
            return row(s, key);
        }, qt::kit::any_arg());

    // Filled in before the capsule is published, so a collection that fetches it sees both types.
    // series_api is static, which keeps the capsule's pointer valid.
    series_api.plain = reinterpret_cast<PyTypeObject *>(plain.ptr());
    series_api.ring = reinterpret_cast<PyTypeObject *>(ring.ptr());
    m.attr("_C_API") = nb::capsule(&series_api, qt::bind::kSeriesApiName);
}

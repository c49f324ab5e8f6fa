// share_queries is assembled from several sources, one per group of queries.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace share_queries {

namespace nb = nanobind;

// This module object (set first thing at import).
extern nb::handle self;

void add_settings(nb::module_ &m);     // imported modules and module settings
void add_time_ranges(nb::module_ &m);  // time windows and stock positions
void add_calendar(nb::module_ &m);     // trading calendar and day bars
void add_index_data(nb::module_ &m);   // index data, suspensions, returns
void add_dividends(nb::module_ &m);    // dividends, allotments, ex-rights prices
void add_factors(nb::module_ &m);      // financial report factors
void add_listings(nb::module_ &m);     // listings, names, capital, blocks
void add_maintenance(nb::module_ &m);  // table maintenance

// (close, close2, time) of the last bar on or before `datetime`.
nb::tuple query_stock_close(nb::handle database, nb::handle id, nb::handle datetime);

// A named parameter that, like a Python one, also takes None.
inline auto arg(const char *name) { return nb::arg(name).none(); }

// ---- statements ----

// "%s, %s, ..." with n markers.
std::string markers(size_t n);
// A caller's `table_name`, as a quoted identifier (ValueError for a name no
// SQL identifier can be).
std::string quoted_table(nb::handle name);

// Runs `sql` with the values of `params` bound, through the connection's
// Query (or `op`).
void run(nb::handle database, const std::string &sql, nb::handle params = nb::handle(),
         const char *op = "Query");
nb::object fetch_all(nb::handle database);
nb::object fetch_one(nb::handle database);
// pandas.read_sql of `sql` on the connection's `conn`, holding the
// connection's statement lock; ConnectionError when its connect failed.
// `params` are checked as the connection's own statements check them, an
// error naming them `name`.
nb::object read_sql(nb::handle database, const std::string &sql, nb::handle params = nb::handle(),
                    const char *name = "params");

// ---- rows ----

// A fetched row (any sequence) with its column count checked.
class Row {
public:
    Row(nb::handle row, size_t columns, const char *where);
    PyObject *operator[](size_t i) const { return items_[i]; }
    size_t size() const { return size_; }

private:
    nb::object seq_;
    PyObject **items_;
    size_t size_;
};

// The rows of a FetchAll result.
class Rows {
public:
    explicit Rows(nb::handle rows);
    size_t size() const { return size_; }
    nb::handle operator[](size_t i) const { return items_[i]; }
    // Lets row i go once read, when the rows are a list held only here (a
    // long result is then freed row by row while still in cache).
    void release(size_t i) {
        if (list_ && Py_REFCNT(seq_.ptr()) == 1)
            Py_SETREF(items_[i], Py_NewRef(Py_None));
    }

private:
    nb::object seq_;
    PyObject **items_;
    size_t size_;
    bool list_;
};

// seq[i]
nb::object item(nb::handle seq, size_t i);

// True for a fetched row that holds a value (FetchOne gives None or a row).
bool has_row(nb::handle row);

// ---- conversions, with the host's semantics and errors ----

nb::object checked(PyObject *result);    // steals; raises on NULL
nb::object to_int(nb::handle v);        // int(v)
nb::object to_float(nb::handle v);      // float(v)
int64_t to_int64(nb::handle v);         // int(v) as a C integer
// int(v) as a C integer for a number of any kind (float, Decimal, ...); text
// is refused with TypeError naming `name`.
int64_t number_as_int64(nb::handle v, const char *name);
// A count (a row limit, a batch size): an integer (int or a type with
// __index__, not bool), else TypeError; below `least` a ValueError. Both name
// `name`.
int64_t count_as_int64(nb::handle v, const char *name, int64_t least = 0);
double as_double(nb::handle v);         // a number's value (TypeError otherwise)
nb::object divided(nb::handle v, double d);      // v / d
nb::object int_divided(nb::handle v, double d);  // int(v) / d
nb::object int_times(nb::handle v, double d);    // int(v) * d
nb::object py_float(double v);

// fmt % args
nb::str percent_format(const char *fmt, nb::handle args);

// Interned key texts for records built per row.
PyObject *key(const char *text);
// d[k] = v for a new reference v.
void set_item(PyObject *dict, PyObject *k, nb::object v);
void set_item(PyObject *dict, PyObject *k, PyObject *borrowed);
// The inner dict of `outer` under `k`, created when missing.
PyObject *inner_dict(PyObject *outer, PyObject *k);

}  // namespace share_queries

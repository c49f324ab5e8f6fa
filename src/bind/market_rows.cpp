/*
 * Finds the first or last row or price of a code, and the tail of a column. The first_ functions
 * filter one series that mixes codes, while the last_ functions index a collection that holds a
 * series per code. An empty result becomes None, and single prices pass through price_value so
 * that a float32 does not leak out.
 */
#include "qtbind/market_rows.hpp"

#include "qtbind/number_args.hpp"

namespace qt::bind {

namespace {

// The records of `series` whose `code` equals `code`, or None.
nb::object rows_of_code(nb::handle series, nb::handle code) {
    // The comparison runs element by element and yields a mask, so its result must not be reduced
    // to a single truth value.
    nb::object mask = nb::steal(PyObject_RichCompare(series["code"].ptr(), code.ptr(), Py_EQ));
    if (!mask.is_valid())
        throw nb::python_error();
    nb::object rows = series[mask];
    return nb::cast<Py_ssize_t>(rows.attr("size")) == 0 ? nb::none() : rows;
}

// The series of `code` in `collection`, or None when it has none or an empty one.
nb::object series_of(nb::handle collection, nb::handle code) {
    nb::object s = collection[code];
    return s.is_none() || nb::cast<Py_ssize_t>(s.attr("size")) == 0 ? nb::none() : s;
}

}  // namespace

nb::object first_row_of_code(nb::handle series, nb::handle code) {
    nb::object rows = rows_of_code(series, code);
    return rows.is_none() ? rows : rows[nb::int_(0)];
}

nb::object first_price_of_code(nb::handle series, nb::handle code, const char *field) {
    nb::object rows = rows_of_code(series, code);
    return rows.is_none() ? rows : price_value(rows[field][nb::int_(0)]);
}

nb::object last_record(nb::handle collection, nb::handle code) {
    nb::object s = series_of(collection, code);
    // iloc counts by position, so -1 is the last row whatever the index labels are.
    return s.is_none() ? s : s.attr("iloc")[nb::int_(-1)];
}

nb::object last_price(nb::handle collection, nb::handle code, const char *field) {
    nb::object s = series_of(collection, code);
    return s.is_none() ? s : price_value(s[field][nb::int_(-1)]);
}

nb::list tail_values(nb::handle series, nb::handle field, Py_ssize_t count) {
    nb::object values = series[field];
    Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0)
        throw nb::python_error();
    // With 5 values and a count of 3 the slice starts at 2; with 2 values it starts at 0 and
    // returns both. A count of 0 starts at the end and gives an empty list.
    nb::object start = nb::int_(n > count ? n - count : 0);
    nb::object part = values[nb::steal(PySlice_New(start.ptr(), nullptr, nullptr))];
    // For numpy and pandas data tolist() yields plain Python scalars, which copying the elements
    // one by one would not.
    if (nb::hasattr(part, "tolist"))
        part = part.attr("tolist")();
    PyObject *l = PySequence_List(part.ptr());
    if (!l)
        throw nb::python_error();
    return nb::steal<nb::list>(l);
}

}  // namespace qt::bind

#include "qtbind/market_rows.hpp"

namespace qt::bind {

nb::object first_row_of_code(nb::handle series, nb::handle code) {
    nb::object mask = nb::steal(PyObject_RichCompare(series["code"].ptr(), code.ptr(), Py_EQ));
    if (!mask.is_valid())
        throw nb::python_error();
    nb::object rows = series[mask];
    if (nb::cast<Py_ssize_t>(rows.attr("size")) == 0)
        return nb::none();
    return rows[nb::int_(0)];
}

nb::object last_record(nb::handle collection, nb::handle code) {
    nb::object s = collection[code];
    if (s.is_none() || nb::cast<Py_ssize_t>(s.attr("size")) == 0)
        return nb::none();
    return s.attr("iloc")[nb::int_(-1)];
}

}  // namespace qt::bind

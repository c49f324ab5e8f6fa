// Windows of days within a year (MMDD) and held stock positions.
#include "share_queries.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/kit.hpp"

namespace nb = nanobind;
using qt::kit::ClassDef;

namespace share_queries {

// Registers three Python classes that keep their state in instance attributes: a window with two
// inclusive bounds, a list of windows that is hit when one of them is, and a held position that
// counts the days since its opening. The list creates its windows from the finished window class,
// so that class has to be completed first. Constructors store their arguments unchecked; an
// unsuitable value shows up only when it is compared or converted.
void add_time_ranges(nb::module_ &m) {
    auto any = [](const char *name) { return nb::arg(name).none(); };

    ClassDef range(m, "class_time_range");
    range.def(
        "__init__",
        [](nb::handle self, nb::handle begin, nb::handle end) {
            nb::setattr(self, "begin", begin);
            nb::setattr(self, "end", end);
        },
        any("begin"), any("end"));
    // begin <= mmdd <= end; the upper bound is not compared when the lower fails.
    range.def(
        "hit_test",
        [](nb::handle self, nb::handle mmdd) -> nb::object {
            // Python's own comparison decides, so `mmdd` and the bounds need only be comparable
            // with each other. A window cannot wrap round New Year: with 1101 and 228 no integer
            // passes both tests, so such a span takes two windows.
            nb::object lower = nb::steal(PyObject_RichCompare(mmdd.ptr(), self.attr("begin").ptr(), Py_GE));
            if (!lower.is_valid())
                throw nb::python_error();
            if (!nb::bool_(lower))
                return lower;
            nb::object upper = nb::steal(PyObject_RichCompare(mmdd.ptr(), self.attr("end").ptr(), Py_LE));
            if (!upper.is_valid())
                throw nb::python_error();
            return upper;
        },
        any("mmdd"));
    // The lambda below captures this object by value and so holds its own reference to the class.
    nb::object range_class = range.finish();

    ClassDef hittest(m, "class_time_range_hittest");
    hittest.def("__init__", [](nb::handle self) { nb::setattr(self, "ranges", nb::list()); });
    hittest.def(
        "add_time_range",
        [range_class](nb::handle self, nb::handle begin, nb::handle end) {
            self.attr("ranges").attr("append")(range_class(begin, end));
        },
        any("begin"), any("end"));
    hittest.def(
        "hit_test",
        [](nb::handle self, nb::handle mmdd) {
            // Stops at the first window that hits; with no windows the answer is false.
            for (nb::handle window : self.attr("ranges"))
                if (nb::bool_(window.attr("hit_test")(mmdd)))
                    return true;
            return false;
        },
        any("mmdd"));
    hittest.finish();

    ClassDef position(m, "class_stock_position");
    position.def(
        "__init__",
        [](nb::handle self, nb::handle id, nb::handle datetime, nb::handle price, nb::handle number) {
            nb::setattr(self, "id", id);
            nb::setattr(self, "datetime", datetime);
            nb::setattr(self, "price", price);
            nb::setattr(self, "number", number);
        },
        any("id"), any("datetime"), any("price"), any("number"));
    // Calendar days from the opening day to `now`, negative when `now` is earlier.
    position.def(
        "get_open_days",
        [](nb::handle self, nb::handle now) {
            // Both dates become day numbers before subtracting, so month ends count correctly:
            // opened on 28 February 2024, 1 March 2024 gives 2.
            int64_t opened = qt::bind::day_number(self.attr("datetime"));
            return qt::bind::day_number(now) - opened;
        },
        any("now"));
    position.finish();
}

}  // namespace share_queries

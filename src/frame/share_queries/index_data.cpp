// Index closes, suspension links, index membership changes and two return
// calculations.
#include "share_queries.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/kit.hpp"

#include <nanobind/stl/string.h>

#include <vector>

namespace share_queries {

namespace {

// Both ends of the range are included. The dict keeps insertion order, so the ORDER BY is what
// makes its keys ascend; if a time occurs twice, the later row's close stays. Closes are passed on
// as stored, without the division by 1000 of get_sh000001_ma.
nb::dict query_index_data(nb::handle database, nb::handle begintime, nb::handle endtime,
                          nb::handle stock_id) {
    run(database,
        "SELECT `time`, `close` FROM `index_day_data` WHERE `code` = %s AND `time` >= %s "
        "AND `time` <= %s ORDER BY `time` ASC",
        nb::make_tuple(stock_id, begintime, endtime));
    Rows rows(fetch_all(database));
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 2, "query_index_data");
        set_item(out.ptr(), row[0], row[1]);
    }
    return out;
}

// Mean close of the latest `period` rows up to the day, and the latest close.
nb::tuple get_sh000001_ma(nb::handle database, nb::handle datetime, nb::handle period_value) {
    int64_t period = count_as_int64(period_value, "period");
    // Refused before the query: LIMIT 0 would fetch nothing and end in the IndexError below, which
    // would wrongly blame missing closes.
    if (period == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "get_sh000001_ma: period is 0");
        throw nb::python_error();
    }
    run(database,
        "SELECT `time`, `close` FROM `std_data_yahoo` WHERE `id` = %s AND `time` <= %s "
        "ORDER BY `time` DESC LIMIT %s",
        nb::make_tuple("sh000001", datetime, period));
    // There may be fewer rows than `period` when the history is short; the mean is then taken over
    // the rows found.
    Rows rows(fetch_all(database));
    if (rows.size() == 0) {
        PyErr_Format(PyExc_IndexError, "get_sh000001_ma: no close of sh000001 on or before %S",
                     datetime.ptr());
        throw nb::python_error();
    }
    // Rows come newest first; summed oldest first.
    double sum = 0.0;
    // The index is unsigned, so the test comes before the decrement: the body runs from size - 1
    // down to 0 and the loop ends without wrapping into it. Floating-point sums depend on their
    // order, so turning the loop round may change the last digits.
    for (size_t i = rows.size(); i-- > 0;)
        sum += as_double(Row(rows[i], 2, "get_sh000001_ma")[1]) / 1000;
    // Row 0 is the newest because of the descending order. Stored closes 3100000 (newest) and
    // 3000000 give a mean of 3050 and a last close of 3100.
    double last = as_double(Row(rows[0], 2, "get_sh000001_ma")[1]) / 1000;
    return nb::make_tuple(sum / (double) rows.size(), last);
}

// The outer key is the second column and the inner key the first. Ids without a row in the range
// are absent, and a repeated id and time keeps the link fetched later.
nb::dict get_suspend_date_links(nb::handle database, nb::handle beg_time, nb::handle end_time) {
    run(database,
        "SELECT `time`, `id`, `pre_time`, `aft_time` FROM `std_suspend_date_links` "
        "WHERE `time` >= %s AND `time` <= %s",
        nb::make_tuple(beg_time, end_time));
    Rows rows(fetch_all(database));
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 4, "get_suspend_date_links");
        nb::object link = nb::make_tuple(nb::borrow(row[2]), nb::borrow(row[3]));
        set_item(inner_dict(out.ptr(), row[1]), row[0], link);
    }
    return out;
}

// The codes of a comma-separated text; NULL gives no codes.
nb::object code_list(PyObject *text) {
    // NULL is None in Python and has no split method. For other text the split is literal: spaces
    // around a comma stay in the codes, and an empty text gives a list holding one empty string.
    if (text == Py_None)
        return nb::list();
    return nb::borrow(text).attr("split")(",");
}

// An index without rows gives an empty dict, without even the index_name key, so callers have to
// test for the key before reading it.
nb::dict get_stock_index_data(nb::handle database, nb::handle index_name) {
    run(database,
        "SELECT `datetime`, `add`, `remove` FROM `index` WHERE `index_name` = %s",
        nb::make_tuple(index_name));
    Rows rows(fetch_all(database));
    nb::dict out;
    if (rows.size() == 0)
        return out;
    PyObject *changes = inner_dict(out.ptr(), index_name.ptr());
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 3, "get_stock_index_data");
        nb::dict change;
        change["add"] = code_list(row[1]);
        change["remove"] = code_list(row[2]);
        // Two rows with the same datetime do not merge; the later one replaces the earlier.
        set_item(changes, row[0], change);
    }
    return out;
}

// Counts calendar days and keeps the sign: 20200301 and 20200228 give 2 because of the leap day,
// and swapping them gives -2.
int64_t calc_days_intervel(nb::handle t1, nb::handle t2) {
    return qt::bind::day_number(t1) - qt::bind::day_number(t2);
}

// A close price of the stock for the day, None when missing or zero.
bool usable(nb::handle price) { return !price.is_none() && has_row(price); }

// Goes through year_rank in its own order and carries the money from one entry to the next, so
// entries need to be in year order for the compounding to make sense. Only the first-year gain is
// carried on; the second-year gain is just printed.
void calc_profit_compound(nb::handle database, nb::handle year_rank, nb::handle init_money,
                          nb::handle stock_limit) {
    double init = as_double(init_money);
    double stock_number = as_double(stock_limit);
    double money = init;
    nb::object items = year_rank.attr("items")();
    for (nb::handle entry : items) {
        nb::handle year = entry[0];
        nb::object stocks = entry[1];
        int64_t year_number = to_int64(year);
        // With no stocks n is 0, but the loop that divides by it does not run; the year then
        // prints gains of 0 and leaves the money unchanged.
        size_t n = nb::len(stocks);
        int64_t count = 0;
        double gain1 = 0.0, gain2 = 0.0;
        for (nb::handle code : stocks) {
            ++count;
            nb::object p0 = query_stock_close(database, code, nb::int_(year_number * 10000 + 431))[1];
            nb::object p1 = query_stock_close(database, code, nb::int_((year_number + 1) * 10000 + 431))[1];
            nb::object p2 = query_stock_close(database, code, nb::int_((year_number + 2) * 10000 + 431))[1];
            // A stock without a start price is passed over, yet n still counts it, so its share
            // stays in the money without gain or loss.
            if (!usable(p0))
                continue;
            double start = as_double(p0);
            // Uses the money from before this year's gains, which are added only after the loop,
            // so each stock gets an equal share. With 1500000 and 30 stocks the share is 50000; a
            // rise from 10 to 12 adds 2 * (50000 / 10) = 10000.
            double share = money / (double) n;
            // Each later price is tested by itself: a missing one adds nothing to its own sum and
            // leaves the other sum alone.
            if (usable(p1))
                gain1 += (as_double(p1) - start) * (share / start);
            if (usable(p2))
                gain2 += (as_double(p2) - start) * (share / start);
            if ((double) count > stock_number)
                break;
        }
        // Kept because the percentages below relate to the money held before gain1 was added.
        double prev = money;
        money = money + gain1;
        // Floating-point division by zero in C++ would quietly give infinity or NaN, so the Python
        // error is raised by hand.
        if (init == 0.0 || prev == 0.0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
            throw nb::python_error();
        }
        double ratio = money / init;
        nb::str ratio_text = percent_format("%.2f", nb::make_tuple(ratio));
        // The year2 figure is the gain over two years on the same starting money, not a second
        // compounded year: a gain2 of 300000 on 1500000 prints 20.00%.
        nb::str gains = percent_format("year1:%.2f%%\t\tyear2:%.2f%%",
                                       nb::make_tuple(gain1 / prev * 100, gain2 / prev * 100));
        qt::kit::print(nb::make_tuple(year, n, ratio_text, gains));
    }
}

}  // namespace

void add_index_data(nb::module_ &m) {
    m.def("query_index_data", &query_index_data, arg("database"),
          arg("begintime") = 19900101, arg("endtime") = 20990101,
          arg("stock_id") = "SH.000001", "time -> close of one index, ascending.");
    m.def("get_sh000001_ma", &get_sh000001_ma, arg("database"), arg("datetime"),
          arg("period"),
          "(mean, last) close of sh000001 over the latest `period` days up to `datetime`.");
    m.def("get_suspend_date_links", &get_suspend_date_links, arg("database"),
          arg("beg_time"), arg("end_time"),
          "id -> {time -> (pre_time, aft_time)} of the suspensions in the range.");
    m.def("get_stock_index_data", &get_stock_index_data, arg("database"),
          arg("index_name") = "sh000300",
          "{index_name: {datetime: {'add': [...], 'remove': [...]}}} of an index's changes.");
    m.def("calc_days_intervel", &calc_days_intervel, arg("t1"), arg("t2"),
          "Days from `t2` to `t1` (YYYYMMDD).");
    m.def("calc_profit_compound", &calc_profit_compound, arg("database"),
          arg("year_rank"), arg("init_money") = 1500000, arg("stock_number") = 30,
          "Prints the compounded yearly return of yearly stock selections.");
}

}  // namespace share_queries

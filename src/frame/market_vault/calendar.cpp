// Construction, the trading calendar with its position index, listings, base
// information, suspension links.
#include "vault.hpp"

namespace market_vault {

namespace {

// These two numbers are also the default arguments of get_trade_days, which compares its bounds
// with them to recognise a request for the whole calendar. A caller who passes the same two
// numbers explicitly takes that same path.
constexpr long kFirstBound = 19900101, kLastBound = 20990101;

// When exact_int yields a value for both sides the test stays in C++. Otherwise Python's own
// comparison runs, which can execute arbitrary code and raise, so callers must be ready for an
// exception.
bool less(PyObject *a, PyObject *b) {
    auto x = exact_int(a), y = exact_int(b);
    if (x && y)
        return *x < *y;
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool same(PyObject *a, PyObject *b) {
    auto x = exact_int(a), y = exact_int(b);
    if (x && y)
        return *x == *y;
    // For Py_EQ this call treats one and the same object as equal without asking its __eq__.
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// First index whose day is not below `day` (or, with `upper`, above it).
Py_ssize_t bound(nb::handle days, nb::handle day, bool upper) {
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(days.ptr());
    while (lo < hi) {
        Py_ssize_t mid = (lo + hi) / 2;
        // Takes its own reference, because a comparison that runs Python code could drop the
        // list's reference to the item.
        nb::object item = nb::borrow(PyList_GET_ITEM(days.ptr(), mid));
        // With `upper` the search also steps past items equal to `day`; without it only past
        // strictly smaller ones.
        bool go_right = upper ? !less(day.ptr(), item.ptr()) : less(item.ptr(), day.ptr());
        // the list may have been resized by a comparison
        hi = std::min(hi, PyList_GET_SIZE(days.ptr()));
        if (go_right)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void load_calendar(nb::handle self) {
    nb::object database = self.attr("database");
    self.attr("trade_days") = queries("get_trade_day")(database);
    self.attr("first_day") = queries("get_trade_day")(database, nb::arg("limit") = 1);
}

void init(nb::handle self, nb::handle database) {
    self.attr("database") = database;
    self.attr("datas") = nb::dict();
    self.attr("dividends") = nb::dict();
    self.attr("trade_days") = nb::none();
    // calendar() tests trade_days and load_calendar reads database, so both attributes have to be
    // set before this call. The None above is what makes it load.
    calendar(self);
    self.attr("first_day") = 0;
    self.attr("load_day") = nb::dict();
    self.attr("suspend_date_links") = nb::dict();
    self.attr("stock_baseInfos") = queries("query_stock_baseInfo")(database);
    self.attr("load_year") = nb::none();
    self.attr("load_year_num") = 0;
    self.attr("listing_dates") = queries("get_listing_dates")(database);
    self.attr("report_data") = nb::dict();
    self.attr("weighted_ma") = nb::dict();
    self.attr("block_msg") = queries("get_block_msg")(database);
    self.attr("block_stk") = queries("get_block_stk")(database);
}

nb::object get_trade_days(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    nb::object days = calendar(self);
    // The result here is the cached object, not a copy, so a caller who changes it changes the
    // calendar that position and day_at work on. The other paths build a new list.
    if (begin_time.equal(nb::int_(kFirstBound)) && end_time.equal(nb::int_(kLastBound)))
        return days;
    // bound needs a list; any other iterable is filtered item by item, which does not depend on
    // its order.
    if (!PyList_Check(days.ptr())) {
        nb::list out;
        for (nb::handle d : days)
            if (!less(d.ptr(), begin_time.ptr()) && !less(end_time.ptr(), d.ptr()))
                out.append(d);
        return out;
    }
    // The lower bound for the start and the upper bound for the end make both ends inclusive. For
    // days 20200102, 20200103, 20200106 and the range 20200103 to 20200106, a is 1 and b is 3, so
    // the slice holds the last two days.
    Py_ssize_t a = bound(days, begin_time, false), b = bound(days, end_time, true);
    // If the start lies after the end, b can be smaller than a; the max turns that into an empty
    // slice.
    return checked(PyList_GetSlice(days.ptr(), a, std::max(a, b)));
}

nb::object get_trade_day_by_offset(nb::handle self, nb::handle datetime, nb::handle offset) {
    nb::object days = calendar(self);
    // `datetime` must itself be a calendar day; otherwise position raises ValueError rather than
    // picking a neighbour.
    Py_ssize_t p = position(days, datetime);
    Py_ssize_t step = PyNumber_AsSsize_t(offset.ptr(), PyExc_IndexError);
    // -1 is a legitimate offset as well as the error result, so the Python error flag has to
    // decide.
    if (step == -1 && PyErr_Occurred())
        throw nb::python_error();
    return day_at(days, p + step);
}

nb::list get_listing_symbols(nb::handle self, nb::handle datetime) {
    nb::list out;
    for (auto [code, listed] : nb::borrow<nb::dict>(self.attr("listing_dates")))
        if (!less(datetime.ptr(), listed.ptr()))
            out.append(code);
    return out;
}

// An unknown stock yields the text "NULL" twice, not None and not an exception, so callers have to
// compare against that string.
nb::tuple get_stock_baseInfo(nb::handle self, nb::handle stock_id) {
    nb::object infos = self.attr("stock_baseInfos");
    if (qt::kit::contains(infos, stock_id)) {
        nb::object entry = infos[stock_id];
        return nb::make_tuple(entry[0], entry[1]);
    }
    return nb::make_tuple("NULL", "NULL");
}

// Links are fetched one calendar year at a time and kept in suspend_date_links. A year whose
// result is empty is stored too, so it is not queried again.
nb::object get_suspend_date_link(nb::handle self, nb::handle stock_id, nb::handle suspend_date) {
    nb::object year = suspend_date.floor_div(nb::int_(10000));
    nb::object links = self.attr("suspend_date_links");
    if (!qt::kit::contains(links, year)) {
        // For suspend_date 20200315 the year is 2020 and the query covers 20200101 to 20201231.
        nb::object base = year * nb::int_(10000);
        links[year] = queries("get_suspend_date_links")(
            self.attr("database"), base + nb::int_(101), base + nb::int_(1231));
    }
    nb::object of_year = links[year];
    if (!qt::kit::contains(of_year, stock_id))
        return nb::make_tuple(nb::none(), nb::none());
    nb::object records = of_year[stock_id];
    // Copies the dates into a new list, so the sort below leaves the cached records untouched. The
    // dates are then used as keys into those records.
    nb::list dates = nb::borrow<nb::list>(
        checked(PySequence_List(records.ptr())));
    if (PyList_Sort(dates.ptr()) < 0)
        throw nb::python_error();
    // The choice below reads index 0 even when no date qualifies, so an empty list must leave
    // here.
    if (dates.size() == 0)
        return nb::make_tuple(nb::none(), nb::none());
    Py_ssize_t after = bound(dates, suspend_date, true);  // first date > suspend_date
    // Picks the latest date not after suspend_date, or the earliest one if all are later. With
    // dates 20200110 and 20200301, suspend_date 20200315 gives after = 2 and picks 20200301, while
    // 20200105 gives after = 0 and picks 20200110.
    nb::object chosen = dates[after == 0 ? 0 : after - 1];
    return nb::borrow<nb::tuple>(checked(PySequence_Tuple(nb::object(records[chosen]).ptr())));
}

nb::object get_unlimited_sell_shares(nb::handle self, nb::handle datetime, nb::handle stock_id) {
    // init does not create capital_report, so it must have been attached to the object before this
    // method is called.
    nb::object report = self.attr("capital_report");
    if (!qt::kit::contains(report.attr("unlimited_sell_shares"), stock_id))
        return nb::none();
    // Must run before the position is read, since that position selects the record used below.
    report.attr("set_unlimited_sell_shares_pos")(datetime, stock_id);
    nb::object pos = report.attr("unlimited_sell_shares_pos")[stock_id];
    nb::object record = report.attr("unlimited_sell_shares")[stock_id][pos];
    // True division keeps the fraction: 25000 becomes 2.5.
    return checked(PyNumber_TrueDivide(nb::object(record["unlimited_sell_share"]).ptr(),
                                       nb::int_(10000).ptr()));
}

}  // namespace

// Loads on first use. None and an empty calendar both count as not loaded, so an empty query
// result is fetched again on the next call.
nb::object calendar(nb::handle self) {
    if (!qt::kit::truthy(self.attr("trade_days")))
        load_calendar(self);
    return self.attr("trade_days");
}

// Mirrors list.index, with a binary search when `days` is a list, which must then be ascending.
// Other sequences use their own index method and raise whatever it raises.
Py_ssize_t position(nb::handle days, nb::handle day) {
    if (PyList_Check(days.ptr())) {
        Py_ssize_t i = bound(days, day, false);
        if (i < PyList_GET_SIZE(days.ptr())) {
            nb::object item = nb::borrow(PyList_GET_ITEM(days.ptr(), i));
            // bound returns where the day would belong, so equality must be checked: with 20200103
            // and 20200106, the day 20200104 gives index 1, which holds a different day.
            if (same(item.ptr(), day.ptr()))
                return i;
        }
        PyErr_Format(PyExc_ValueError, "%R is not in list", day.ptr());
        throw nb::python_error();
    }
    nb::object i = days.attr("index")(day);
    return PyNumber_AsSsize_t(i.ptr(), nullptr);
}

nb::object day_at(nb::handle days, Py_ssize_t i) {
    Py_ssize_t n = PySequence_Size(days.ptr());
    if (n < 0)
        throw nb::python_error();
    // Negative indexes are refused instead of counting from the end as in Python. Without this,
    // stepping back from the first calendar day would silently return the last one.
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw nb::python_error();
    }
    return checked(PySequence_GetItem(days.ptr(), i));
}

void add_calendar(qt::kit::ClassDef &cls) {
    cls.def("__init__", &init, arg("database"))
        .def("getListingSymbols", &get_listing_symbols, arg("datetime") = 20190931,
             "Codes listed on or before the date, in the listing table's order.")
        .def("startup", [](nb::handle, nb::handle, nb::handle) {}, arg("begin_time"),
             arg("end_time"))
        .def("set_limit_load_stocks", [](nb::handle, nb::handle) {}, arg("limit_load_stocks"))
        .def("get_trade_days", &get_trade_days, arg("begin_time") = kFirstBound,
             arg("end_time") = kLastBound,
             "Calendar days within the bounds; the cached calendar itself for the defaults.")
        .def("get_suspend_date_link", &get_suspend_date_link, arg("stock_id"),
             arg("suspend_date"), "(pre_time, aft_time) of the stock's suspension, or (None, None).")
        .def("get_stock_baseInfo", &get_stock_baseInfo, arg("stock_id"))
        .def("get_baseInfos", [](nb::handle self) { return self.attr("stock_baseInfos"); })
        .def("get_unlimited_sell_shares", &get_unlimited_sell_shares, arg("datetime"),
             arg("stock_id"))
        .def("get_trade_day_by_offset", &get_trade_day_by_offset, arg("datetime"),
             arg("offset"), "The calendar day `offset` positions from a calendar day.");
}

}  // namespace market_vault

// Price hooks, prices by day, the nearest trading day and price, queryST.
#include "vault.hpp"

#include "qtbind/sql_args.hpp"

namespace market_vault {

namespace {

// The array is built once, on the first call, and its interned strings are kept for the life of
// the process, so callers get a borrowed pointer. It is indexed by the enum value, so its order
// has to follow the order of the Hook enumerators.
PyObject *hook_name(Hook which) {
    static PyObject *names[] = {
        PyUnicode_InternFromString("query"),        PyUnicode_InternFromString("query_open"),
        PyUnicode_InternFromString("query_low"),    PyUnicode_InternFromString("query_high"),
        PyUnicode_InternFromString("query_volume"), PyUnicode_InternFromString("query_turnover")};
    return names[static_cast<int>(which)];
}

// Default body behind the six query methods. None counts as "no price", so without an override
// get_stock_datas gives an empty dict and nearest_price falls through to its calendar search.
nb::object empty_hook(nb::handle, nb::handle, nb::handle) { return nb::none(); }

// Prints a notice, then forwards to the close hook. The last argument, bLoad, is accepted but has
// no effect.
nb::object peek(nb::handle self, nb::handle stock_id, nb::handle datetime, nb::handle) {
    qt::kit::print("func expire");
    return hook(self, Hook::close, stock_id, datetime);
}

nb::list query_st(nb::handle self, nb::handle report_date) {
    // The database is created on first use and stored on the instance, so later calls reuse it.
    if (!nb::hasattr(self, "db"))
        self.attr("db") = self_module.attr("corekit").attr("create_database")();
    // Dates are yyyymmdd integers, so this steps back one year and keeps month and day: 20231231
    // gives (2023 - 1) * 10000 + 1231 = 20221231.
    nb::object previous = (report_date.floor_div(nb::int_(10000)) - nb::int_(1)) * nb::int_(10000) +
                          report_date % nb::int_(10000);
    nb::dict columns;
    columns["RecurringNetProfit"] = "扣除非经常性损益后的净利润";
    std::string select;
    for (auto [name, caption] : columns)
        select += "`" + nb::cast<std::string>(name) + "`, ";
    // The column list already ends in a comma and a space, so `symbol` can follow it directly. The
    // %s marks stay in the text and are filled from params by read_sql.
    std::string sql = "SELECT " + select +
                      "`symbol`, `reportDate` FROM `income` WHERE `reportDate` IN (%s, %s)";
    nb::object frame = self_module.attr("pd").attr("read_sql")(
        sql, self.attr("db").attr("conn"), nb::arg("params") = nb::make_tuple(report_date, previous));
    frame = frame.attr("set_index")("symbol");
    nb::list symbols = nb::borrow<nb::list>(frame.attr("index").attr("tolist")());
    // Taken from the same frame as the symbols, so position i in both lists is the same row.
    nb::list profits = nb::borrow<nb::list>(frame["RecurringNetProfit"].attr("tolist")());
    // code -> whether any of its values is positive, in first-seen order
    nb::dict positive;
    nb::object zero = nb::int_(0);
    for (size_t i = 0; i < symbols.size(); ++i) {
        nb::handle code = symbols[i];
        nb::object value = profits[i];
        // None is treated as not positive without comparing, since None > 0 would raise in Python.
        // A NaN compares false and ends up the same way.
        int r = value.is_none() ? 0 : PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
        if (r < 0)
            throw nb::python_error();
        // The first row of a code always writes its flag; a later row writes only when positive,
        // so the flag can turn true but never back. Values -5 and 3 leave the code out of the
        // result, while -5 and None, or a single -5, put it in.
        if (r == 1 || !positive.contains(code))
            positive[code] = nb::bool_(r == 1);
    }
    nb::list out;
    for (auto [code, any] : positive)
        if (!qt::kit::truthy(any))
            out.append(code);
    return out;
}

// Searches the trade days between offsets -10 and 10 around the date. An exact match wins;
// otherwise forward = true picks the day before, not after. With days 20240105 and 20240108 and
// the date 20240106, true gives 20240105 and false gives 20240108. The result is None when that
// side of the window is empty.
nb::object nearest_day(nb::handle self, nb::handle datetime, bool forward) {
    nb::object corekit = self_module.attr("corekit");
    nb::object first = corekit.attr("get_offset_datetime")(datetime, -10);
    nb::object last = corekit.attr("get_offset_datetime")(datetime, 10);
    nb::object days = queries("get_trade_day")(self.attr("database"), first, last);
    nb::object earlier = nb::none(), later = nb::none();
    for (nb::handle d : days) {
        if (d.equal(datetime))
            return nb::borrow(datetime);
        // Each smaller day overwrites the last, while only the first larger one is kept, so the
        // closest neighbours come out only if the days arrive in ascending order.
        if (d < datetime)
            earlier = nb::borrow(d);
        else if (later.is_none() && d > datetime)
            later = nb::borrow(d);
    }
    return forward ? earlier : later;
}

nb::object get_nearest_day(nb::handle self, nb::handle datetime, nb::handle forward) {
    return nearest_day(self, datetime, qt::kit::truthy(forward));
}

nb::object nearest_day_for_id(nb::handle self, nb::handle stock_id, nb::handle datetime,
                              nb::handle bef_offset, nb::handle aft_offset) {
    nb::object day = nearest_day(self, datetime, true);
    if (day.is_none())
        return nb::none();
    nb::tuple link = nb::borrow<nb::tuple>(
        self.attr("get_suspend_date_link")(stock_id, day));
    nb::object pre = link[0], aft = link[1];
    // With no suspension date on either side and the stock already listed, the trading day itself
    // is usable. This must run before the placeholders below replace the missing dates.
    if (!qt::kit::truthy(pre) && !qt::kit::truthy(aft) &&
        day >= nb::object(self.attr("listing_dates")[stock_id]))
        return day;
    // A missing side gets a far-off placeholder date so that both gaps can be computed without a
    // None case.
    if (!qt::kit::truthy(aft))
        aft = nb::int_(20990101);
    if (!qt::kit::truthy(pre))
        pre = nb::int_(19900101);
    nb::object interval = self_module.attr("corekit").attr("get_days_interval");
    nb::object pre_gap = interval(day, pre), aft_gap = interval(day, aft);
    bool pre_ok = pre_gap <= bef_offset, aft_ok = aft_gap <= aft_offset;
    if (pre_ok && !aft_ok)
        return pre;
    if (aft_ok && !pre_ok)
        return aft;
    // Both sides are within their limits, so the smaller gap wins and a tie goes to the earlier
    // date: gaps 2 and 2 return pre.
    if (pre_ok && aft_ok)
        return pre_gap <= aft_gap ? pre : aft;
    return nb::none();
}

nb::dict get_stock_datas(nb::handle self, nb::handle datetime, nb::handle bef_offset,
                         nb::handle aft_offset, nb::handle limit_codes) {
    nb::object day0 = nearest_day(self, datetime, true);
    // A nonzero aft_offset shifts the cutoff passed to the code query; with zero the cutoff is
    // day0 itself.
    nb::object cutoff = qt::kit::truthy(aft_offset)
                            ? self_module.attr("corekit").attr("get_offset_datetime")(day0, aft_offset)
                            : day0;
    nb::object codes = queries("get_listing_codes_by_expiry_date")(self.attr("database"), cutoff);
    // None and an empty collection both mean no limit. The text check comes before PySet_New,
    // which would split a plain string into single characters. Filtering keeps the order of the
    // query, not that of limit_codes.
    if (!limit_codes.is_none() && qt::kit::truthy(limit_codes)) {
        qt::bind::refuse_text_codes(limit_codes, "limit_codes");
        nb::object wanted = checked(PySet_New(limit_codes.ptr()));
        nb::list kept;
        for (nb::handle code : codes)
            if (qt::kit::contains(wanted, code))
                kept.append(code);
        codes = kept;
    }
    bool widen = qt::kit::truthy(bef_offset) || qt::kit::truthy(aft_offset);
    nb::object k_datetime = nb::str("datetime"), k_close = nb::str("close");
    nb::dict out;
    for (nb::handle code : codes) {
        nb::object day = day0;
        nb::object close = hook(self, Hook::close, code, day0);
        // A close of 0 counts as missing, just like None. The second lookup runs only if at least
        // one offset is nonzero.
        if (!qt::kit::truthy(close) && widen) {
            nb::object other = nearest_day_for_id(self, code, day0, bef_offset, aft_offset);
            if (qt::kit::truthy(other)) {
                day = other;
                close = hook(self, Hook::close, code, other);
            }
        }
        // The record holds the day that was actually priced, which may differ from day0. Codes
        // still without a price are left out.
        if (qt::kit::truthy(close)) {
            nb::dict record;
            record[k_datetime] = day;
            record[k_close] = close;
            out[code] = record;
        }
    }
    return out;
}

// The two offset arguments are accepted but ignored; the search in nearest_price has no distance
// limit.
nb::tuple get_nearest_price(nb::handle self, nb::handle stock_id, nb::handle datetime,
                            nb::handle, nb::handle) {
    return nearest_price(self, stock_id, datetime);
}

}  // namespace

// Calls the method by name on the Python object, so an override in a subclass is used instead of
// empty_hook. The count 3 includes self, and the offset flag lets the callee change args[0]
// temporarily, which is fine for a local array.
nb::object hook(nb::handle self, Hook which, nb::handle stock_id, nb::handle day) {
    PyObject *args[] = {self.ptr(), stock_id.ptr(), day.ptr()};
    return checked(PyObject_VectorcallMethod(hook_name(which), args,
                                             3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::tuple nearest_price(nb::handle self, nb::handle stock_id, nb::handle day) {
    nb::object close = hook(self, Hook::close, stock_id, day);
    if (qt::kit::truthy(close))
        return nb::make_tuple(close, day);
    nb::object days = calendar(self);
    Py_ssize_t n = PySequence_Size(days.ptr());
    if (n < 0)
        throw nb::python_error();
    // the position of the day, else of the last calendar day before it
    Py_ssize_t start = -1;
    // Binary search for the first entry after the day; the one before it is the start. It needs an
    // ascending calendar. For 20240106 in [20240104, 20240105, 20240108], lo and hi meet at 2, so
    // start is 1, which is 20240105.
    if (auto d = exact_int(day); d && PyList_Check(days.ptr())) {
        Py_ssize_t lo = 0, hi = n;
        while (lo < hi) {
            Py_ssize_t mid = (lo + hi) / 2;
            auto v = exact_int(PyList_GET_ITEM(days.ptr(), mid));
            if (!v)
                break;
            if (*v <= *d)
                lo = mid + 1;
            else
                hi = mid;
        }
        // Meeting bounds mean the search finished; an early break leaves lo below hi. An empty
        // calendar also lands here and gives -1.
        if (lo == hi)
            start = lo - 1;
        else
            start = -2;  // not all ints: the generic walk below
    } else {
        start = -2;
    }
    // -2 means the position is still undecided, while -1 means no calendar day lies on or before
    // the date. This walk also relies on ascending order, as it stops at the first later day.
    if (start == -2) {
        start = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (nb::object(day_at(days, i)) > day)
                break;
            start = i;
        }
    }
    // A date before the whole calendar raises, unlike a stock with no price found, which returns a
    // pair of None.
    if (start < 0) {
        nb::object text = nb::str("[") + nb::str(stock_id) + nb::str("] 查询") + nb::str(day) +
                       nb::str("的价格失败");
        PyErr_SetObject(PyExc_Exception, text.ptr());
        throw nb::python_error();
    }
    for (Py_ssize_t i = start; i >= 1; --i) {
        nb::object d = day_at(days, i);
        nb::object c = hook(self, Hook::close, stock_id, d);
        if (qt::kit::truthy(c))
            return nb::make_tuple(c, d);
    }
    // The result is still a pair, so callers can unpack it without a special case.
    qt::kit::print(nb::make_tuple(stock_id, day, "get_nearest_price none"));
    return nb::make_tuple(nb::none(), nb::none());
}

// The six hook names must match the strings in hook_name, because hook finds the methods by those
// names.
void add_prices(qt::kit::ClassDef &cls) {
    for (const char *name : {"query", "query_open", "query_low", "query_high", "query_volume",
                             "query_turnover"})
        cls.def(name, &empty_hook, arg("stock_id"), arg("datetime"));
    cls.def("queryST", &query_st, arg("reportDate"),
            "Codes whose recurring net profit is not positive in the report or the one a year before.")
        .def("peek", &peek, arg("stock_id"), arg("datetime"), arg("bLoad") = true)
        .def("get_stock_datas", &get_stock_datas, arg("datetime"), arg("bef_offset") = 0,
             arg("aft_offset") = 0, arg("limit_codes") = nb::none(),
             "code -> {'datetime', 'close'} of the stocks listed by the nearest trading day.")
        .def("get_nearest_day", &get_nearest_day, arg("datetime"), arg("bForward") = true)
        .def("get_nearest_day_for_id", &nearest_day_for_id, arg("stock_id"), arg("datetime"),
             arg("bef_offset") = 0, arg("aft_offset") = 0)
        .def("get_nearest_price", &get_nearest_price, arg("stock_id"), arg("datetime"),
             arg("bef_offset") = 99999, arg("aft_offset") = 0,
             "(close, day) of the nearest priced calendar day on or before the date.");
}

}  // namespace market_vault

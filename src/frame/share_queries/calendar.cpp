// Trading calendar and day bars of stocks.
#include "share_queries.hpp"

#include "qtbind/kit.hpp"
#include "qtbind/record_template.hpp"
#include "qtbind/sql_args.hpp"

#include <nanobind/stl/string.h>

namespace share_queries {

// Reads daily bars and trading days with bound SQL parameters and turns the rows into tuples,
// lists and dicts. A query goes through run and then fetch_one or fetch_all on the same database
// object, and Row checks the column count before a cell is read. Prices are divided by 100 on the
// way out, except in query_all_stock_close, which returns the cells as stored. The query here has
// external linkage, while those in the unnamed namespace are reached from outside through
// add_calendar. It cuts both closes to integers before dividing, so 1234.9 becomes 12.34.
nb::tuple query_stock_close(nb::handle database, nb::handle id, nb::handle datetime) {
    run(database,
        "SELECT `close`, `close2`, `time` FROM `tdx_day_data` WHERE `code` = %s AND `time` <= %s "
        "ORDER BY `time` DESC LIMIT 1",
        nb::make_tuple(id, datetime));
    nb::object found = fetch_one(database);
    if (!has_row(found))
        return nb::make_tuple(nb::none(), nb::none(), nb::none());
    Row row(found, 3, "query_stock_close");
    return nb::make_tuple(int_divided(row[0], 100.0), int_divided(row[1], 100.0), to_int(row[2]));
}

namespace {

// Day count of a YYYYMMDD date: months of 30 days counted from year * 12 + month.
int64_t day_count(int64_t d) {
    // For 20240315 this is 202403, and the result is (2024 * 12 + 3) * 30 + 15 = 728745.
    // Differences are approximate around month ends: 20240131 and 20240201 both give 728701, so
    // their distance is 0, while 20240229 to 20240301 gives 2. Do not use them as exact calendar
    // days.
    int64_t yyyymm = d / 100;
    return ((yyyymm / 100) * 12 + yyyymm % 100) * 30 + d % 100;
}

nb::list get_trade_day(nb::handle database, nb::handle begintime, nb::handle endtime,
                       nb::handle stock_id, nb::handle limit) {
    // The limit passes through count_as_int64 so that a bool, a float or a text raises a TypeError
    // before the statement is sent.
    run(database,
        "SELECT `time` FROM `index_day_data` WHERE `code` = %s AND `time` >= %s AND `time` <= %s "
        "ORDER BY `time` ASC LIMIT %s",
        nb::make_tuple(stock_id, begintime, endtime, count_as_int64(limit, "limit")));
    Rows rows(fetch_all(database));
    nb::list out;
    // Row is a temporary that dies at the end of the statement, so the cell is borrowed into an
    // object with its own reference before it goes into the list.
    for (size_t i = 0; i < rows.size(); ++i)
        out.append(nb::borrow(Row(rows[i], 1, "get_trade_day")[0]));
    return out;
}

// Gives the newest bar up to the date, however old it is, and reports the gap in pre_day, so
// callers can judge how stale the price is. Unlike query_stock_close, it divides the prices
// without cutting them to integers first.
nb::object query_stock_price_for_calc_pe(nb::handle database, nb::handle id, nb::handle datetime) {
    run(database,
        "SELECT `time`, `close`, `close2` FROM `tdx_day_data` WHERE `code` = %s AND `time` <= %s "
        "ORDER BY `time` DESC LIMIT 1",
        nb::make_tuple(id, datetime));
    nb::object found = fetch_one(database);
    if (!has_row(found))
        return nb::none();
    Row row(found, 3, "query_stock_price_for_calc_pe");
    nb::object day = to_int(row[0]);
    nb::dict out;
    out["datetime"] = day;
    out["close"] = divided(row[1], 100.0);
    out["close2"] = divided(row[2], 100.0);
    out["pre_day"] = day_count(to_int64(datetime)) - day_count(to_int64(day));
    // A bar from an earlier day is still returned; the log entry only records that the requested
    // day itself has no bar.
    if (!day.equal(datetime)) {
        nb::str text = percent_format("stock [%s] day data missing, datetime[%s]",
                                      nb::make_tuple(id, datetime));
        self.attr("log").attr("WriteLog")(self.attr("define").attr("LOG_DATA"), text);
    }
    return out;
}

// The counterpart that looks forward: the comparison is strict, so a bar on the given date itself
// does not count. The result is None when no later bar exists. next_day comes from day_count and
// shares its 30-day months, so it can be 0 for neighbouring days.
nb::object query_stock_next_price_date_for_calc_pe(nb::handle database, nb::handle id,
                                                   nb::handle datetime) {
    run(database,
        "SELECT `time` FROM `tdx_day_data` WHERE `code` = %s AND `time` > %s "
        "ORDER BY `time` ASC LIMIT 1",
        nb::make_tuple(id, datetime));
    nb::object found = fetch_one(database);
    if (!has_row(found))
        return nb::none();
    Row row(found, 1, "query_stock_next_price_date_for_calc_pe");
    nb::dict out;
    out["datetime"] = nb::borrow(row[0]);
    out["next_day"] = day_count(to_int64(row[0])) - day_count(to_int64(datetime));
    return out;
}

// Loads many stocks in one statement and groups the rows by code, then by time. There is no ORDER
// BY, so neither the codes nor the days within a code come in a promised order.
nb::dict query_all_stock_close(nb::handle database, nb::handle begin_time, nb::handle end_time,
                               nb::handle limit_stocks) {
    std::string sql =
        "SELECT `code`, `open`, `high`, `low`, `close`, `close2`, `time`, `volume` "
        "FROM `tdx_day_data` WHERE `time` >= %s AND `time` <= %s";
    nb::list params;
    params.append(begin_time);
    params.append(end_time);
    // None and an empty collection both mean no filter, so an empty list loads every stock in the
    // range rather than none.
    if (has_row(limit_stocks)) {
        qt::bind::refuse_text_codes(limit_stocks, "limit_stocks");
        size_t n = 0;
        for (nb::handle code : limit_stocks) {
            // The codes are bound as text, one for each marker. They follow the two dates because
            // the IN clause comes after the date conditions in the statement.
            params.append(nb::str(code));
            ++n;
        }
        sql += " AND `code` IN (" + markers(n) + ")";
    }
    run(database, sql, params);
    Rows rows(fetch_all(database));

    // Each record is a copy of a template holding the keys in order, then
    // filled in place; rows of one code mostly come together, so the last
    // code's inner mapping is tried first.
    static PyObject *const k_datetime = key("datetime"), *const k_open = key("open"),
                           *const k_high = key("high"), *const k_low = key("low"),
                           *const k_close = key("close"), *const k_ex_close = key("ex_close"),
                           *const k_volume = key("volume");
    // Maps the template's key order to the SELECT order: datetime comes first in the record but is
    // column 6 of the row, open is column 1, and volume is column 7. A change to the SELECT list
    // or to the key list has to be repeated here.
    static const size_t column[7] = {6, 1, 2, 3, 4, 5, 7};
    static const qt::bind::RecordTemplate templ(
        {k_datetime, k_open, k_high, k_low, k_close, k_ex_close, k_volume},
        std::vector<PyObject *>(7, Py_None));
    nb::dict out;
    nb::object last_code;
    // A borrowed pointer: the inner dict is kept alive by out, so inner may be used only while out
    // still holds it.
    PyObject *inner = nullptr;
    qt::kit::GcPause no_gc;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 8, "query_all_stock_close");
        nb::object record = checked(templ.copy());
        PyObject *r = record.ptr();
        PyObject *values[7];
        for (size_t c = 0; c < 7; ++c)
            values[c] = Py_NewRef(row[column[c]]);
        if (templ.fill(r, values) < 0)
            throw nb::python_error();
        PyObject *code = row[0];
        // Identity is tried first, then equality of exact str objects. A code of another type that
        // is equal but not the same object falls through to inner_dict, which finds the existing
        // dict, so a miss costs a lookup and does not split a stock.
        if (!inner || !(code == last_code.ptr() ||
                        (PyUnicode_CheckExact(code) && PyUnicode_CheckExact(last_code.ptr()) &&
                         PyUnicode_Compare(code, last_code.ptr()) == 0))) {
            inner = inner_dict(out.ptr(), code);
            // Keeps a reference to the code. Without it the string could be freed and its address
            // reused by another code, and the identity test above would then match the wrong
            // stock.
            last_code = nb::borrow(code);
        }
        set_item(inner, row[6], r);
        rows.release(i);
    }
    return out;
}

// The scaled day record of a row; `at` gives the columns time, open, high,
// low, close, close2.
nb::object scaled_record(const Row &row, const size_t (&at)[6]) {
    static PyObject *k_datetime = key("datetime"), *k_open = key("open"), *k_high = key("high"),
                    *k_low = key("low"), *k_close = key("close"), *k_ex_close = key("ex_close");
    nb::object record = checked(PyDict_New());
    PyObject *r = record.ptr();
    set_item(r, k_datetime, row[at[0]]);
    set_item(r, k_open, divided(row[at[1]], 100.0));
    set_item(r, k_high, divided(row[at[2]], 100.0));
    set_item(r, k_low, divided(row[at[3]], 100.0));
    set_item(r, k_close, divided(row[at[4]], 100.0));
    set_item(r, k_ex_close, divided(row[at[5]], 100.0));
    return record;
}

// Both ends of the range are included, and a range without bars gives an empty list.
nb::list query_stock_data(nb::handle database, nb::handle id, nb::handle query_time,
                          nb::handle end_time) {
    run(database,
        "SELECT `code`, `time`, `open`, `high`, `low`, `close`, `close2` FROM `tdx_day_data` "
        "WHERE `time` >= %s AND `time` <= %s AND `code` = %s ORDER BY `time` ASC",
        nb::make_tuple(query_time, end_time, id));
    Rows rows(fetch_all(database));
    static const size_t at[6] = {1, 2, 3, 4, 5, 6};
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.append(scaled_record(Row(rows[i], 7, "query_stock_data"), at));
    return out;
}

nb::object query_one_stock_data(nb::handle database, nb::handle id, nb::handle datetime) {
    // Using the date as both ends narrows the range to that single day, so the first record is the
    // one wanted. A day without a bar gives None, with no fallback to an earlier one.
    nb::list records = query_stock_data(database, id, datetime, datetime);
    if (records.size() == 0)
        return nb::none();
    return records[0];
}

nb::object query_some_stock_datas(nb::handle database, nb::handle stock_ids,
                                  nb::handle datetimes) {
    qt::bind::refuse_text_codes(stock_ids, "stock_ids");
    qt::bind::refuse_text_codes(datetimes, "datetimes", "dates");
    size_t n = nb::len(stock_ids);
    // This also guards the statement: with no pairs the text would end after WHERE.
    if (n != nb::len(datetimes) || n == 0)
        return nb::none();
    std::string sql =
        "SELECT `code`, `open`, `high`, `low`, `close`, `close2`, `time` FROM `tdx_day_data` "
        "WHERE ";
    nb::list params;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            sql += " OR ";
        // Two pairs give two bracketed conditions joined by OR, with the parameters in the order
        // code, day, code, day. A pair without a bar is simply absent from the result, and a pair
        // given twice adds no second record.
        sql += "(`code` = %s AND `time` = %s)";
        params.append(item(stock_ids, i));
        params.append(item(datetimes, i));
    }
    run(database, sql, params);
    Rows rows(fetch_all(database));
    static const size_t at[6] = {6, 1, 2, 3, 4, 5};
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 7, "query_some_stock_datas");
        set_item(inner_dict(out.ptr(), row[0]), row[6], scaled_record(row, at));
    }
    return out;
}

}  // namespace

// The defaults here are part of the Python interface: without arguments beyond the database,
// get_trade_day covers 19900101 to 20990101 for SH.000001.
void add_calendar(nb::module_ &m) {
    m.def("get_trade_day", &get_trade_day, arg("database"), arg("begintime") = 19900101,
          arg("endtime") = 20990101, arg("stock_id") = "SH.000001",
          arg("limit") = 999999999,
          "Trading days (YYYYMMDD) of the index `stock_id` from `begintime` to `endtime`.");
    m.def("query_stock_close", &query_stock_close, arg("database"), arg("id"),
          arg("datetime"),
          "(close, close2, time) of the last bar on or before `datetime`; Nones when none.");
    m.def("query_stock_price_for_calc_pe", &query_stock_price_for_calc_pe, arg("database"),
          arg("id"), arg("datetime"),
          "The last bar on or before `datetime` with its day distance `pre_day`, or None.");
    m.def("query_stock_next_price_date_for_calc_pe", &query_stock_next_price_date_for_calc_pe,
          arg("database"), arg("id"), arg("datetime"),
          "The first bar day after `datetime` with its day distance `next_day`, or None.");
    m.def("query_all_stock_close", &query_all_stock_close, arg("database"),
          arg("begin_time"), arg("end_time"), arg("limit_stocks") = nb::none(),
          "code -> {time -> unscaled day record} for the days from `begin_time` to `end_time`.");
    m.def("query_stock_data", &query_stock_data, arg("database"), arg("id"),
          arg("query_time"), arg("end_time") = 20990101,
          "Scaled day records of one stock, ascending.");
    m.def("query_one_stock_data", &query_one_stock_data, arg("database"), arg("id"),
          arg("datetime"), "The scaled day record of one stock on one day, or None.");
    m.def("query_some_stock_datas", &query_some_stock_datas, arg("database"),
          arg("stock_ids"), arg("datetimes"),
          "code -> {time -> scaled day record} for (code, day) pairs; None for unequal or "
          "empty lists.");
}

}  // namespace share_queries

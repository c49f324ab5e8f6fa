// Stock lists, listing dates, names and industries, capital structure,
// capital reports and blocks.
#include "share_queries.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/sql_args.hpp"

#include <nanobind/stl/string.h>

#include <string_view>

namespace share_queries {

namespace {

// Ids kept by the listing selection: exchange, point, the board's first digits.
constexpr std::string_view kListedPrefixes[] = {"SH.60", "SZ.00", "SZ.30"};
// Left out of the listing selection, as written; the dotted ids kept above
// never take this form.
constexpr std::string_view kListingExcluded[] = {"sh600625", "sz000588", "sz000015"};

nb::object get_listing_codes_by_id(nb::handle database, nb::handle ids) {
    // A list is used as it is and a single id is wrapped in a new one. The append below touches
    // only the new list, so the caller's list is not changed.
    nb::list wanted = PyList_CheckExact(ids.ptr()) ? nb::borrow<nb::list>(ids) : nb::list();
    if (!PyList_CheckExact(ids.ptr()))
        wanted.append(ids);
    // `IN ()` is not valid in MySQL, so an empty list returns early with an empty frame. It has
    // the same two columns as a real result, so callers can use either alike.
    if (wanted.size() == 0) {
        nb::list columns;
        columns.append("id");
        columns.append("listing_date");
        return self.attr("pd").attr("DataFrame")(arg("columns") = columns);
    }
    // One marker for each id; the count has to equal the length of the tuple bound below.
    std::string sql = "SELECT `id`, `listing_date` FROM `std_listing_date` WHERE `id` IN (" +
                      markers(wanted.size()) + ")";
    return read_sql(database, sql, nb::tuple(wanted), "ids");
}

// The day `delta` days before YYYYMMDD `day` (a fraction is part of a day).
nb::object days_before(nb::handle day, nb::handle delta) {
    // Goes through a real date because subtracting from the integer would break at month ends: one
    // day before 20150301 is 20150228, not 20150300.
    nb::object moment = qt::bind::date_of(day);
    nb::object shifted = moment - self.attr("dt").attr("timedelta")(nb::arg("days") = delta);
    int64_t y = nb::cast<int64_t>(shifted.attr("year"));
    int64_t m = nb::cast<int64_t>(shifted.attr("month"));
    int64_t d = nb::cast<int64_t>(shifted.attr("day"));
    // Puts the date back into one integer: 2015, 2 and 28 give 20150000 + 200 + 28 = 20150228.
    return nb::int_(y * 10000 + m * 100 + d);
}

// Values that are not text are turned down without an error. The comparison minds case and the
// dot: "SH.600000" passes, "sh600000" does not.
bool listed_form(nb::handle id) {
    if (!PyUnicode_Check(id.ptr()))
        return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(id.ptr(), &size);
    if (!text)
        throw nb::python_error();
    std::string_view s(text, (size_t) size);
    bool kept = false;
    // Any one prefix is enough to keep the id, while in the next loop a single match is enough to
    // drop it.
    for (std::string_view p : kListedPrefixes)
        kept = kept || s.starts_with(p);
    for (std::string_view x : kListingExcluded)
        kept = kept && s != x;
    return kept;
}

// A list as expiry_date means a first and last day, both included; anything else is one latest
// day. `delta` applies only to the single day. The prefix and duplicate filters run here on the
// fetched rows, not in the SQL.
nb::object get_listing_codes_by_expiry_date(nb::handle database, nb::handle expiry_date,
                                            nb::handle delta, nb::handle limit_stocks) {
    std::string sql = "SELECT `id` FROM `std_listing_date` WHERE ";
    nb::list params;
    if (PyList_Check(expiry_date.ptr())) {
        sql += "`listing_date` >= %s AND `listing_date` <= %s";
        params.append(to_int(item(expiry_date, 0)));
        params.append(to_int(item(expiry_date, 1)));
    } else {
        // With the default delta of 0 the day counts as given. Otherwise it moves back first:
        // 20150301 with a delta of 1 selects listings up to 20150228.
        nb::object day = has_row(delta) ? days_before(expiry_date, delta) : nb::borrow(expiry_date);
        sql += "`listing_date` <= %s";
        params.append(to_int(day));
    }
    if (has_row(limit_stocks)) {
        // Iterating over a text yields its single characters, which would each become an id of
        // their own, so this check has to come before the loop.
        qt::bind::refuse_text_codes(limit_stocks, "limit_stocks");
        size_t n = 0;
        // The ids follow the days in `params` because their markers follow in the statement;
        // binding goes by position. Counting in the loop gives the number of markers without
        // asking limit_stocks for a length.
        for (nb::handle id : limit_stocks) {
            params.append(id);
            ++n;
        }
        sql += " AND `id` IN (" + markers(n) + ")";
    }
    run(database, sql, params);
    Rows rows(fetch_all(database));
    // None stands for a query without rows. If there were rows but listed_form turned them all
    // down, the result is an empty list, so callers meet both.
    if (rows.size() == 0)
        return nb::none();
    nb::list out;
    nb::set seen;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The temporary Row is gone after this statement and the handle owns nothing, so `rows`
        // has to stay alive while `id` is in use.
        nb::handle id = Row(rows[i], 1, "get_listing_codes_by_expiry_date")[0];
        // The set answers whether an id was seen, and the list keeps the order of first
        // appearance, which a set alone would lose.
        if (listed_form(id) && !seen.contains(id)) {
            seen.add(id);
            out.append(id);
        }
    }
    return out;
}

// The first column of every row, in fetch order.
nb::list first_column(nb::handle database, const char *where) {
    // Reads the result of the statement run last, so the caller must run its query just before. No
    // rows give an empty list.
    Rows rows(fetch_all(database));
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.append(nb::borrow(Row(rows[i], 1, where)[0]));
    return out;
}

// The first column of the fetched row, or None.
nb::object first_value(nb::handle database, const char *where) {
    // Also depends on the query run just before. None has two meanings here: no row was found, or
    // the column of the found row is NULL.
    nb::object found = fetch_one(database);
    if (!has_row(found))
        return nb::none();
    return nb::borrow(Row(found, 1, where)[0]);
}

nb::object get_gem_codes(nb::handle database) {
    run(database, "SELECT `id` FROM `gem_stock`");
    nb::list ids = first_column(database, "get_gem_codes");
    // Turns the empty list of first_column into None; get_stock_by_name and
    // get_capital_report_dates pass the empty list on.
    if (ids.size() == 0)
        return nb::none();
    return ids;
}

// An id that occurs twice keeps the industry of the row fetched later.
nb::dict query_all_stock_industry(nb::handle database) {
    run(database, "SELECT `id`, `industry` FROM `all_stock`");
    Rows rows(fetch_all(database));
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 2, "query_all_stock_industry");
        set_item(out.ptr(), row[0], row[1]);
    }
    return out;
}

// Without a stock_id the whole table is read. Both statements select the same columns in the same
// order, so one loop serves both; an unknown id gives an empty dict.
nb::dict query_stock_baseInfo(nb::handle database, nb::handle stock_id) {
    if (has_row(stock_id))
        run(database, "SELECT `id`, `name`, `industry` FROM `all_stock` WHERE `id` = %s",
            nb::make_tuple(stock_id));
    else
        run(database, "SELECT `id`, `name`, `industry` FROM `all_stock`");
    Rows rows(fetch_all(database));
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 3, "query_stock_baseInfo");
        set_item(out.ptr(), row[0], nb::make_tuple(nb::borrow(row[1]), nb::borrow(row[2])));
    }
    return out;
}

// Through first_value, a stock whose name is NULL looks the same as an unknown stock.
nb::object get_stock_name(nb::handle database, nb::handle id) {
    run(database, "SELECT `name` FROM `all_stock` WHERE `id` = %s", nb::make_tuple(id));
    return first_value(database, "get_stock_name");
}

// A marker can stand for a value but not for a table name, so the name goes into the statement
// text through quoted_table. The table needs the columns id, name and industry.
nb::list get_stock_code(nb::handle database, nb::handle table_name) {
    run(database, "SELECT `id`, `name`, `industry` FROM " + quoted_table(table_name));
    Rows rows(fetch_all(database));
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 3, "get_stock_code");
        out.append(nb::make_tuple(nb::borrow(row[0]), nb::borrow(row[1]), nb::borrow(row[2])));
    }
    return out;
}

// Returns the day as the database delivers it, while get_listing_dates passes each day through
// to_int, so compare the two only after converting.
nb::object get_listing_date(nb::handle database, nb::handle stock_id) {
    run(database, "SELECT `listing_date` FROM `std_listing_date` WHERE `id` = %s",
        nb::make_tuple(stock_id));
    return first_value(database, "get_listing_date");
}

nb::dict get_listing_dates(nb::handle database) {
    run(database, "SELECT `id`, `listing_date` FROM `std_listing_date`");
    Rows rows(fetch_all(database));
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 2, "get_listing_dates");
        set_item(out.ptr(), row[0], to_int(row[1]));
    }
    return out;
}

nb::list get_stock_by_name(nb::handle database, nb::handle pattern) {
    // "st" becomes "%st%", which matches the text anywhere in the name. A % or _ inside the
    // pattern acts as a LIKE wildcard as well.
    nb::str match = nb::str("%{}%").format(nb::str(pattern));
    run(database, "SELECT `id`, `name`, `industry` FROM `std_stock` WHERE `name` LIKE %s",
        nb::make_tuple(match), "Execute");
    // Three columns are selected, but only the first, the id, is returned.
    return first_column(database, "get_stock_by_name");
}

// The descending order with LIMIT 1 picks the latest change, and one dated on the day itself
// counts. The id is bound as text and the day as an integer, whatever types the caller passes.
nb::tuple get_capital_stock(nb::handle database, nb::handle id, nb::handle datetime) {
    run(database,
        "SELECT `total`, `flow`, `time` FROM `std_capital_structure` WHERE `id` = %s "
        "AND `time` <= %s ORDER BY `time` DESC LIMIT 1",
        nb::make_tuple(nb::str(id), to_int(datetime)));
    nb::object found = fetch_one(database);
    // Still three values, so callers can unpack the result without testing it first.
    if (!has_row(found))
        return nb::make_tuple(nb::none(), nb::none(), nb::none());
    Row row(found, 3, "get_capital_stock");
    return nb::make_tuple(to_float(row[0]), to_float(row[1]), nb::borrow(row[2]));
}

nb::list get_capital_report_dates(nb::handle database, nb::handle stock_id) {
    run(database,
        "SELECT `datetime` FROM `std_dzh_capital_report` WHERE `id` = %s ORDER BY `datetime` ASC",
        nb::make_tuple(stock_id));
    return first_column(database, "get_capital_report_dates");
}

// The query has no ORDER BY, so the days come in whatever order the database returns;
// get_capital_report_dates gives them sorted. A repeated day keeps the report fetched later.
nb::dict get_capital_report_data(nb::handle database, nb::handle stock_id) {
    run(database,
        "SELECT `datetime`, `total_capital`, `unlimited_sell_shares`, `A_shares` "
        "FROM `std_dzh_capital_report` WHERE `id` = %s",
        nb::make_tuple(stock_id));
    Rows rows(fetch_all(database));
    nb::dict out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 4, "get_capital_report_data");
        nb::dict report;
        report["total_capital"] = nb::borrow(row[1]);
        report["unlimited_sell_shares"] = nb::borrow(row[2]);
        report["A_shares"] = nb::borrow(row[3]);
        // The inner dict is asked for inside the loop, so a stock without reports gives an empty
        // dict with no stock_id key.
        set_item(inner_dict(out.ptr(), stock_id.ptr()), row[0], report);
    }
    return out;
}

// Reads the whole table. A row links one stock to one block by number; the block's name comes from
// get_block_msg by the same block_id, as main_block does.
nb::object get_block_stk(nb::handle database) {
    return read_sql(database, "SELECT `block_id`, `stock_id` FROM `block_stk`");
}

nb::object get_block_msg(nb::handle database) {
    return read_sql(database, "SELECT `block_id`, `block_name` FROM `block_message`");
}

}  // namespace

void add_listings(nb::module_ &m) {
    m.def("get_listing_codes_by_id", &get_listing_codes_by_id, arg("database"),
          arg("ids"), "Data frame (id, listing_date) of the listed ids among `ids`.");
    m.def("get_listing_codes_by_expiry_date", &get_listing_codes_by_expiry_date,
          arg("database"), arg("expiry_date"), arg("delta") = 0,
          arg("limit_stocks") = nb::none(),
          "Distinct SH.60/SZ.00/SZ.30 ids listed by a day (less `delta` days) or within "
          "[first, last]; None without rows.");
    m.def("get_gem_codes", &get_gem_codes, qt::kit::any_arg(), "The ids of gem_stock, or None.");
    m.def("query_all_stock_industry", &query_all_stock_industry, qt::kit::any_arg(),
          "id -> industry over all_stock.");
    m.def("query_stock_baseInfo", &query_stock_baseInfo, arg("database"),
          arg("stock_id") = nb::none(), "id -> (name, industry) over all_stock.");
    m.def("get_stock_name", &get_stock_name, arg("database"), arg("id"),
          "The name of a stock, or None.");
    m.def("get_stock_code", &get_stock_code, arg("database"), arg("table_name"),
          "(id, name, industry) of every row of the named table.");
    // Fixes the table name and leaves the rest to get_stock_code, so the tuples have the same form
    // as for a named table.
    m.def("get_all_stock_code", [](nb::handle database) {
              return get_stock_code(database, nb::str("all_stock"));
          },
          qt::kit::any_arg(), "(id, name, industry) of every row of all_stock.");
    m.def("get_listing_date", &get_listing_date, arg("database"), arg("stock_id"),
          "The listing day of a stock as stored, or None.");
    m.def("get_listing_dates", &get_listing_dates, qt::kit::any_arg(),
          "id -> listing day (integer) over std_listing_date.");
    m.def("get_stock_by_name", &get_stock_by_name, arg("database"),
          arg("pattern") = "st", "Ids of std_stock whose name contains `pattern`.");
    m.def("get_capital_stock", &get_capital_stock, arg("database"), arg("id"),
          arg("datetime"),
          "(total, flow, time) of the latest capital change on or before the day.");
    m.def("get_capital_report_dates", &get_capital_report_dates, arg("database"),
          arg("stock_id"), "Report days of a stock, ascending.");
    m.def("get_capital_report_data", &get_capital_report_data, arg("database"),
          arg("stock_id"),
          "{stock_id: {day: {total_capital, unlimited_sell_shares, A_shares}}}.");
    m.def("get_block_stk", &get_block_stk, qt::kit::any_arg(), "Data frame (block_id, stock_id).");
    m.def("get_block_msg", &get_block_msg, qt::kit::any_arg(), "Data frame (block_id, block_name).");
}

}  // namespace share_queries

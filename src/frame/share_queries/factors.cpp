// Financial report factors, and the multi-factor record source of the screens.
#include "share_queries.hpp"

#include "qtbind/kit.hpp"

#include <nanobind/stl/string.h>

namespace share_queries {

namespace {

// ---- std_tencent_financial ----

struct Scaled {
    // Dictionary key of the value in the result of query_tencent_financial.
    const char *key;
    // How a stored number becomes a value: per_hundred divides by 100, per_ten_thousand divides by
    // 10000 and hundreds multiplies by 100. A stored roe of 1234 comes out as 0.1234, a stored
    // income_main of 5 as 500.
    enum { per_hundred, per_ten_thousand, hundreds } unit;
};

// Entry i describes column i + 2 of `SELECT *`, after id and datetime. The match is by position
// alone, so the order here has to follow the table's column order; a swapped pair would put values
// under the wrong key and perhaps the wrong unit.
constexpr Scaled kTencentColumns[16] = {
    {"eps_basic", Scaled::per_hundred},      {"eps_diluted", Scaled::per_hundred},
    {"eps_w_avg", Scaled::per_hundred},      {"navps", Scaled::per_hundred},
    {"roe", Scaled::per_ten_thousand},       {"roe_w", Scaled::per_ten_thousand},
    {"income_main", Scaled::hundreds},       {"profit_main", Scaled::hundreds},
    {"profit_income", Scaled::hundreds},     {"profit_invest", Scaled::hundreds},
    {"profit_sum", Scaled::hundreds},        {"profit_net", Scaled::hundreds},
    {"current_asset", Scaled::hundreds},     {"current_debts", Scaled::hundreds},
    {"assets", Scaled::hundreds},            {"equity", Scaled::hundreds},
};

// Reads one row by position and scales it through kTencentColumns. Without a matching row the
// result is None, not an empty dict.
nb::object query_tencent_financial(nb::handle database, nb::handle id, nb::handle datetime) {
    run(database, "SELECT * FROM `std_tencent_financial` WHERE `id` = %s AND `datetime` = %s",
        nb::make_tuple(id, datetime));
    nb::object found = fetch_one(database);
    if (!has_row(found))
        return nb::none();
    // 18 is id, datetime and the 16 scaled columns. It changes together with the size of
    // kTencentColumns and the bound of the loop below.
    Row row(found, 18, "query_tencent_financial");
    nb::dict out;
    out["id"] = nb::borrow(row[0]);
    out["datetime"] = to_int(row[1]);
    for (size_t i = 0; i < 16; ++i) {
        const Scaled &c = kTencentColumns[i];
        PyObject *v = row[i + 2];
        // The last branch takes whatever is neither per_hundred nor per_ten_thousand, so a further
        // unit needs its own test here or its values would be multiplied by 100.
        nb::object value = c.unit == Scaled::per_hundred        ? int_divided(v, 100.0)
                           : c.unit == Scaled::per_ten_thousand ? int_divided(v, 10000.0)
                                                                : int_times(v, 100.0);
        out[c.key] = value;
    }
    return out;
}

// Values come out as stored integers, without the scaling of query_tencent_financial: a stored roe
// of 1234 is 1234 here and 0.1234 there. The second parameter is bound to Python under the name
// `datetime`.
nb::list query_roe_navps(nb::handle database, nb::handle date) {
    int64_t datetime = number_as_int64(date, "datetime");
    // Integer division drops month and day: 20150630 gives 2015, then 2014, then 20141231. A date
    // that is itself a year end also goes back a year, so 20151231 gives 20141231 too.
    int64_t year_end = (datetime / 10000 - 1) * 10000 + 1231;
    const char *sql =
        "SELECT `id`, `datetime`, `roe`, `navps` FROM `std_tencent_financial` "
        "WHERE `datetime` = %s ORDER BY `datetime`";
    // Each call prints the statement, with its marker still in place of the day.
    qt::kit::print(sql);
    run(database, sql, nb::make_tuple(year_end));
    Rows rows(fetch_all(database));
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 4, "query_roe_navps");
        nb::dict record;
        record["id"] = nb::borrow(row[0]);
        record["datetime"] = to_int(row[1]);
        record["roe"] = to_int(row[2]);
        record["navps"] = to_int(row[3]);
        out.append(record);
    }
    return out;
}

// The comparisons with 0 also leave out rows whose roic or roce is NULL, since a comparison with
// NULL is not true in SQL. Both columns therefore hold a positive number by the time to_int sees
// them.
nb::list query_roic_roce(nb::handle database, nb::handle datetime) {
    run(database,
        "SELECT `id`, `datetime`, `roic`, `roce` FROM `std_roic_roce` "
        "WHERE `roic` > 0 AND `roce` > 0 AND `datetime` = %s ORDER BY `datetime`",
        nb::make_tuple(datetime));
    Rows rows(fetch_all(database));
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 4, "query_roic_roce");
        nb::dict record;
        record["id"] = nb::borrow(row[0]);
        record["datetime"] = to_int(row[1]);
        // The record keys are upper case although the columns are lower case.
        record["ROIC"] = to_int(row[2]);
        record["ROCE"] = to_int(row[3]);
        out.append(record);
    }
    return out;
}

// ---- std_dzh_finance_report ----

const char *const kMutilActorsSelect =
    "SELECT id, datetime, ROA, ROE, ROIC, net_profit_with_minority_interest_profit_loss, "
    "net_cash_flow_operating_activities, sales_gross_profit_margin, diluted_EPS, "
    "received_sales_goods_services_provided , NAVPS, operating_profit, total_profits, "
    "non_operating_income, investment_income, operating_income, "
    "per_share_operating_activities_cash_flow, per_share_main_business_income, "
    "sales_gross_profit_margin, paid_in_capital FROM std_dzh_finance_report";

// Record keys of the columns after id and datetime, in column order.
constexpr const char *kMutilActorsKeys[18] = {
    "ROA", "ROE", "ROIC", "net_profit", "net_cash_flow", "gross_profit_margin", "EPS",
    "sale_revenue", "NAVPS", "operating_profit", "total_profits", "non_operating_income",
    "investment_income", "operating_income", "per_share_operating_activities_cash_flow",
    "per_share_main_business_income", "sales_gross_profit_margin", "total_capital"};

// 0 for NULL, else int(n) / base.
nb::object covert2number(PyObject *n, double base = 10000.0) {
    // Tested first because NULL has no integer value to divide. It gives the integer 0, so a
    // record cannot tell a NULL from a stored 0. With the default base a stored 25000 gives 2.5.
    if (n == Py_None)
        return nb::int_(0);
    return int_divided(n, base);
}

// Shared by query_mutil_actors and records_of_day, so both give records of the same form. Its 20
// columns are id, datetime and the 18 of kMutilActorsKeys, which must stay in step with the select
// list. That list names sales_gross_profit_margin twice, so the keys gross_profit_margin and
// sales_gross_profit_margin carry the same value.
nb::object mutil_actors_record(nb::handle fetched) {
    Row row(fetched, 20, "query_mutil_actors");
    nb::object record = checked(PyDict_New());
    PyObject *r = record.ptr();
    set_item(r, key("id"), row[0]);
    // A NULL day becomes 0, like the NULL numbers below.
    set_item(r, key("datetime"), row[1] == Py_None ? nb::int_(0) : to_int(row[1]));
    for (size_t i = 0; i < 18; ++i)
        set_item(r, key(kMutilActorsKeys[i]), covert2number(row[i + 2]));
    return record;
}

// Fetches the whole table and builds a record for each row in memory; class_mutil_actors_datas
// reads the same columns for one day instead.
nb::list query_mutil_actors(nb::handle database) {
    run(database, std::string(kMutilActorsSelect) + " ORDER BY datetime");
    Rows rows(fetch_all(database));
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.append(mutil_actors_record(rows[i]));
    return out;
}

// ---- std_pe ----

constexpr const char *kPeKeys[7] = {"datetime", "PE", "CSAS", "ROA", "ROA_net", "ROE", "PB"};

// Column i + 1 goes under kPeKeys[i], so `values` may be at most 7, the length of that array. A
// smaller count cuts keys off the end of the record.
nb::dict pe_record(nb::handle fetched, size_t values, const char *where) {
    Row row(fetched, 1 + values, where);
    nb::dict record;
    record["id"] = nb::borrow(row[0]);
    for (size_t i = 0; i < values; ++i)
        record[kPeKeys[i]] = to_int(row[i + 1]);
    return record;
}

// Asks for all 7 values, so these records include PB. A day without rows gives an empty list.
nb::list query_pe_roe(nb::handle database, nb::handle datetime) {
    run(database, "SELECT * FROM `std_pe` WHERE `datetime` = %s ORDER BY `datetime`",
        nb::make_tuple(datetime));
    Rows rows(fetch_all(database));
    nb::list out;
    for (size_t i = 0; i < rows.size(); ++i)
        out.append(pe_record(rows[i], 7, "query_pe_roe"));
    return out;
}

// Asks for 6 values, so the record stops at ROE and has no PB key, unlike those of query_pe_roe.
nb::object query_pe_roe_byid(nb::handle database, nb::handle id, nb::handle datetime) {
    run(database, "SELECT * FROM `std_pe` WHERE `id` = %s AND `datetime` = %s",
        nb::make_tuple(id, datetime));
    nb::object found = fetch_one(database);
    if (!has_row(found))
        return nb::none();
    return pe_record(found, 6, "query_pe_roe_byid");
}

// ---- class_mutil_actors_datas: records by report day, loaded a day at a time ----

// `value` as a dict; `datas` and its entries are plain attributes callers may rebind.
nb::dict checked_dict(nb::object value, const char *what) {
    // PyDict_Check also accepts subclasses of dict. The Python error has to be set before
    // python_error is thrown, since that exception picks up the pending error.
    if (!PyDict_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "class_mutil_actors_datas: %s must be a dict, not %s",
                     what, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::dict>(value);
}

// id -> record of one report day (cached in `datas`).
nb::dict records_of_day(nb::handle self_, nb::handle date) {
    // The cache is consulted before the database is looked at, so a day already loaded is served
    // even when no database is set.
    nb::dict datas = checked_dict(self_.attr("datas"), "datas");
    if (datas.contains(date))
        return checked_dict(datas[date], "an entry of datas");
    nb::object database = self_.attr("database");
    if (database.is_none())
        throw nb::value_error("class_mutil_actors_datas: startup(database) was not called");
    // The day is bound and cached just as the caller passed it, so 20150331 and the text
    // "20150331" are two cache entries and cause two queries.
    run(database, std::string(kMutilActorsSelect) + " WHERE datetime = %s",
        nb::make_tuple(date));
    Rows rows(fetch_all(database));
    nb::dict by_id;
    for (size_t i = 0; i < rows.size(); ++i) {
        nb::object record = mutil_actors_record(rows[i]);
        // If an id occurs twice on the day, the row fetched later replaces the earlier one.
        by_id[record["id"]] = record;
    }
    // Stored only after each row was converted, so an error on the way leaves no half-filled day
    // behind. A day without rows is stored as an empty dict and is not queried again until startup
    // replaces `datas`.
    datas[date] = by_id;
    return by_id;
}

void add_mutil_actors_class(nb::module_ &m) {
    qt::kit::ClassDef(m, "class_mutil_actors_datas")
        .def("__init__",
             [](nb::handle s) {
                 // State lives in Python attributes of the instance. With `database` still None,
                 // asking for a day that is not cached raises the ValueError of records_of_day, so
                 // startup comes before the first get.
                 s.attr("database") = nb::none();
                 s.attr("datas") = nb::dict();
             })
        .def("startup",
             [](nb::handle s, nb::handle database) {
                 s.attr("database") = database;
                 // A fresh cache, so that records loaded through a former database are not served
                 // for the new one.
                 s.attr("datas") = nb::dict();
             },
             arg("database"))
        .def("get",
             [](nb::handle s, nb::handle id, nb::handle date) -> nb::object {
                 nb::dict by_id = records_of_day(s, date);
                 if (!by_id.contains(id))
                     return nb::none();
                 // This is the cached record itself, not a copy: a change made by the caller shows
                 // up in later calls for that day.
                 return by_id[id];
             },
             arg("id"), arg("date"))
        .def("get_by_date",
             [](nb::handle s, nb::handle date) -> nb::object {
                 nb::dict by_id = records_of_day(s, date);
                 if (by_id.size() == 0)
                     return nb::none();
                 // The list is new on each call, but its records are the cached ones, shared with
                 // `get`.
                 return nb::list(by_id.values());
             },
             arg("date"))
        .finish();
}

}  // namespace

void add_factors(nb::module_ &m) {
    m.def("query_tencent_financial", &query_tencent_financial, arg("database"),
          arg("id"), arg("datetime"),
          "Scaled report factors of one stock and day, or None.");
    m.def("query_roe_navps", &query_roe_navps, arg("database"), arg("datetime"),
          "roe and navps of every stock at the end of the year before `datetime`.");
    m.def("query_roic_roce", &query_roic_roce, arg("database"), arg("datetime"),
          "ROIC and ROCE of the stocks with both positive on the day.");
    m.def("query_mutil_actors", &query_mutil_actors, qt::kit::any_arg(),
          "Every multi-factor record of std_dzh_finance_report, report day ascending.");
    m.def("query_pe_roe", &query_pe_roe, arg("database"), arg("datetime"),
          "PE, CSAS, ROA, ROA_net, ROE and PB of every stock on the day.");
    m.def("query_pe_roe_byid", &query_pe_roe_byid, arg("database"), arg("id"),
          arg("datetime"), "PE, CSAS, ROA, ROA_net and ROE of one stock on the day, or None.");
    add_mutil_actors_class(m);
}

}  // namespace share_queries

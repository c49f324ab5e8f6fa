// Dividends and allotments, and prices across an ex-rights day.
#include "share_queries.hpp"

#include "qtbind/dividend_prices.hpp"
#include "qtbind/sql_args.hpp"

#include <nanobind/stl/string.h>

namespace share_queries {

namespace {

// Loads dividend and allotment rows, either as nested dicts for many stocks or as a data frame for
// one registration day, and converts prices across an ex-rights day. The column list here is
// shared by both queries, and get_stock_dividend_allotment_all reads its cells by position, so
// moving or inserting a name means renumbering the row indexes there. The two price functions use
// no database: they convert the price to a double and leave the formula to qt::bind.
const char *const kDividendColumns =
    "`id`, `date`, `type`, `dividend`, `price`, `transfer`, `qty`, `preFlow`, `preTotal`, "
    "`flow`, `total`, `announcement_date`, `reg_date`";

// A date column that may be empty (NULL, 0 or an empty text): 0 then.
nb::object optional_day(PyObject *v) {
    if (v == Py_None)
        return nb::int_(0);
    // Truth is tested before conversion because int() of an empty text would raise. The text "0"
    // counts as true but still converts to 0.
    int truth = PyObject_IsTrue(v);
    if (truth < 0)
        throw nb::python_error();
    return truth ? to_int(v) : nb::int_(0);
}

// Adds a float amount of a row to the same amount of a record.
void add_amount(PyObject *record, PyObject *k, const nb::object &amount) {
    PyObject *held = PyDict_GetItemWithError(record, k);
    // The key is expected to exist. A null without a pending error means it is missing, and a
    // KeyError is set so that python_error has an exception to carry.
    if (!held) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, k);
        throw nb::python_error();
    }
    set_item(record, k, checked(PyNumber_Add(held, amount.ptr())));
}

// Rows that share stock and day are merged into one record by adding dividend, price, transfer and
// qty. A stock without a row of type 1 or 11 does not appear in the result.
nb::dict get_stock_dividend_allotment_all(nb::handle database, nb::handle ids) {
    qt::bind::refuse_text_codes(ids, "ids");
    nb::list params;
    for (nb::handle id : ids)
        params.append(id);
    nb::dict out;
    // Returns before any statement is sent, since an empty IN list is not valid SQL in MySQL.
    if (params.size() == 0)
        return out;
    std::string sql = std::string("SELECT ") + kDividendColumns +
                      " FROM `std_stock_dividend_allotment` WHERE `id` IN (" +
                      markers(params.size()) + ") ORDER BY `date` ASC, `id` ASC";
    run(database, sql, params);
    Rows rows(fetch_all(database));

    PyObject *k_type = key("type"), *k_dividend = key("dividend"), *k_transfer = key("transfer"),
             *k_qty = key("qty"), *k_price = key("price"), *k_ratio = key("ratio"),
             *k_announcement = key("announcement_date"), *k_reg = key("reg_date");
    for (size_t i = 0; i < rows.size(); ++i) {
        Row row(rows[i], 13, "get_stock_dividend_allotment_all");
        nb::object day = to_int(row[1]);
        nb::object type = to_int(row[2]);
        long kind = PyLong_AsLong(type.ptr());
        if (kind == -1 && PyErr_Occurred()) {
            // The overflow error must be cleared before moving on, or the PyErr_Occurred tests for
            // later rows would take it for their own failure.
            PyErr_Clear();
            continue;  // far outside 1 and 11
        }
        if (kind != 1 && kind != 11)
            continue;
        nb::object dividend = to_float(row[3]), price = to_float(row[4]),
                   transfer = to_float(row[5]), qty = to_float(row[6]);
        // Converted before the merge is decided, so a malformed date raises even in a row that
        // only adds its amounts to an existing record.
        nb::object announcement = optional_day(row[11]), reg = optional_day(row[12]);

        PyObject *days = PyDict_GetItemWithError(out.ptr(), row[0]);
        if (!days && PyErr_Occurred())
            throw nb::python_error();
        PyObject *held = days ? PyDict_GetItemWithError(days, day.ptr()) : nullptr;
        if (!held && PyErr_Occurred())
            throw nb::python_error();
        // Two rows with dividends of 0.5 and 0.25 on one day end as 0.75. Type, ratio and the two
        // dates stay as the first row set them; those of later rows are not used.
        if (held) {
            add_amount(held, k_dividend, dividend);
            add_amount(held, k_price, price);
            add_amount(held, k_transfer, transfer);
            add_amount(held, k_qty, qty);
            continue;
        }
        nb::object record = checked(PyDict_New());
        PyObject *r = record.ptr();
        set_item(r, k_type, type);
        set_item(r, k_dividend, dividend);
        set_item(r, k_transfer, transfer);
        set_item(r, k_qty, qty);
        set_item(r, k_price, price);
        // Column 9 is flow, and it is stored as it came, without conversion. Type 1 records get
        // the integer 1.
        set_item(r, k_ratio, kind == 11 ? nb::borrow(row[9]) : nb::int_(1));
        set_item(r, k_announcement, announcement);
        set_item(r, k_reg, reg);
        set_item(inner_dict(out.ptr(), row[0]), day.ptr(), r);
    }
    return out;
}

nb::object get_dividend_by_reg_date(nb::handle database, nb::handle date) {
    std::string sql = std::string("SELECT ") + kDividendColumns +
                      " FROM `std_stock_dividend_allotment` WHERE `reg_date` = %s";
    // The date is converted first, so the text "20240612" is bound as a number. Rows of every type
    // are returned here, unlike in get_stock_dividend_allotment_all.
    return read_sql(database, sql, nb::make_tuple(to_int(date)));
}

// A price that cannot be converted to a float raises in as_double before the dividend is looked
// at; the same holds for get_dividend_re_price.
double get_dividend_pre_price(nb::handle price, nb::handle dividend) {
    return qt::bind::dividend_pre_price(as_double(price), dividend);
}

double get_dividend_re_price(nb::handle price, nb::handle dividend) {
    return qt::bind::dividend_re_price(as_double(price), dividend);
}

}  // namespace

// The functions above sit in an unnamed namespace, so this registration is what makes them
// reachable from Python.
void add_dividends(nb::module_ &m) {
    m.def("get_stock_dividend_allotment_all", &get_stock_dividend_allotment_all,
          arg("database"), arg("ids"),
          "id -> {ex-rights day -> dividend record} of the stocks in `ids` (types 1 and 11).");
    m.def("get_dividend_by_reg_date", &get_dividend_by_reg_date, arg("database"),
          arg("date"), "Data frame of every dividend row of one registration day.");
    m.def("get_dividend_pre_price", &get_dividend_pre_price, arg("price"),
          arg("dividend"), "The ex-rights price of a price before the day, to cents.");
    m.def("get_dividend_re_price", &get_dividend_re_price, arg("price"), arg("dividend"),
          "The price before the ex-rights day equivalent to `price`, unrounded.");
}

}  // namespace share_queries

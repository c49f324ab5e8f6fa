// Finance report factors held in memory, the growth figure and the dynamic PE.
#include "vault.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace market_vault {

namespace {

// Record field, column of std_dzh_finance_report.
constexpr std::pair<const char *, const char *> kFactors[] = {
    {"total_profits", "total_profits"},
    {"financing_expense", "financing_expense"},
    {"total_current_assets", "total_current_assets"},
    {"total_current_liabilities", "total_current_liabilities"},
    {"short_term_loans", "short_term_loans"},
    {"notes_payable", "notes_payable"},
    {"non_current_liabilities_due_within_one_year", "non_current_liabilities_due_within_one_year"},
    {"bond_payable", "bond_payable"},
    {"fixed_asset", "fixed_asset"},
    {"Investment_real_estate", "Investment_real_estate"},
    {"long_term_loans", "long_term_loans"},
    {"minority_equity", "minority_equity"},
    {"available_for_sale_financial_assets", "available_for_sale_financial_assets"},
    {"held_to_maturity_investment", "held_to_maturity_investment"},
    {"deferred_tax_liability", "deferred_tax_liability"},
    {"money_funds", "money_funds"},
    {"total_capital", "paid_in_capital"},
    {"operating_income", "operating_income"},
    {"operating_costs", "operating_costs"},
    {"sales_tax_and_extra_charges", "sales_tax_and_extra_charges"},
    {"selling_expenses", "selling_expenses"},
    {"administrative_expense", "administrative_expense"},
    {"joint_venture_investment_income", "joint_venture_investment_income"},
    {"stock", "stock"},
    {"EPS", "diluted_EPS"},
    {"ROE", "ROE"},
    {"NAVPS", "NAVPS"},
    {"ROA", "ROA"},
    {"net_profit", "net_profit_excluding_minority_interest_profit_loss"},
    {"total_assets", "total_assets"},
    {"total_shareholders_equity", "total_shareholders_equity_excluding_minority_interests"},
    {"transaction_financial_liabilities", "transaction_financial_liabilities"},
    {"Income_tax_expense", "Income_tax_expense"},
    {"non_current_assets_total", "non_current_assets_total"},
    {"goodwill", "goodwill"},
    {"immaterial_assets", "immaterial_assets"},
    {"account_payable_special_funds", "account_payable_special_funds"},
    {"estimated_liabilities", "estimated_liabilities"},
    {"other_non_current_liabilities", "other_non_current_liabilities"},
    {"total_liabilities", "total_liabilities"},
    {"long_term_payables", "long_term_payables"},
    {"total_liabilities_and_stockholder_equity", "total_liabilities_and_stockholder_equity"},
    {"net_profit_with_minority_interest_profit_loss", "net_profit_with_minority_interest_profit_loss"},
};
// Sets the record's size, the selected columns and the required row length together, so a table
// entry added above reaches all three. The position of an entry matters too: read_record treats
// the last one differently, so a new field belongs before it. More than 64 entries would not fit
// the zero_int bits.
constexpr size_t kFactorCount = std::size(kFactors);

// One stock's factors of one report: 43 numbers in place of a dict of floats.
// A value read from an empty column is the int 0 (the last field: 0.0).
struct FactorRecord {
    // Not initialised here; read_record fills every slot before a record is handed out.
    double values[kFactorCount];
    uint64_t zero_int = 0;  // bit i: field i holds the int 0

    nb::object value(size_t i) const {
        // Shift binds tighter than &, so this tests bit i. Keeping the bit apart lets the reader
        // get an int 0 back, where a double alone could only give 0.0.
        if (zero_int >> i & 1)
            return nb::int_(0);
        return py_float(values[i]);
    }
};

// The field names in order; kept for the life of the process.
nb::handle factor_names() {
    static PyObject *names = [] {
        nb::list out;
        for (const auto &[field, column] : kFactors)
            out.append(nb::str(field));
        // release() gives up ownership, so the tuple is not freed and the borrowed handle returned
        // below stays valid.
        return nb::tuple(out).release().ptr();
    }();
    return names;
}

// Anything that cannot be a field name counts as not found instead of raising, which leaves each
// caller to choose between KeyError, a default and false.
std::optional<size_t> field_index(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return std::nullopt;
    Py_ssize_t size = 0;
    // The buffer belongs to the string object, so the view built from it is valid only while `key`
    // is alive.
    const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!text) {
        // A string with lone surrogates has no UTF-8 form; the error is dropped because such a key
        // cannot match a field.
        PyErr_Clear();
        return std::nullopt;
    }
    std::string_view wanted(text, (size_t) size);
    for (size_t i = 0; i < kFactorCount; ++i)
        if (wanted == kFactors[i].first)
            return i;
    return std::nullopt;
}

nb::dict as_dict(const FactorRecord &r) {
    nb::dict out;
    for (size_t i = 0; i < kFactorCount; ++i)
        out[PyTuple_GET_ITEM(factor_names().ptr(), i)] = r.value(i);
    return out;
}

// Gives the record the reading side of a Python mapping. The view methods wrap the object in the
// collections.abc views, which in turn rely on the __len__, __iter__, __contains__ and __getitem__
// defined here.
void add_factor_record(nb::handle scope) {
    nb::object abc = qt::kit::import("collections.abc");
    nb::object cls =
        nb::class_<FactorRecord>(scope, "factor_record",
                                 "The factors of one stock's report, read as a mapping.")
            .def("__getitem__",
                 [](const FactorRecord &r, nb::handle key) {
                     auto i = field_index(key);
                     if (!i) {
                         PyErr_SetObject(PyExc_KeyError, key.ptr());
                         throw nb::python_error();
                     }
                     return r.value(*i);
                 })
            .def("get",
                 [](const FactorRecord &r, nb::handle key, nb::handle fallback) {
                     auto i = field_index(key);
                     return i ? r.value(*i) : nb::borrow(fallback);
                 },
                 nb::arg("key").none(), nb::arg("default").none() = nb::none())
            .def("__contains__",
                 [](const FactorRecord &, nb::handle key) { return field_index(key).has_value(); })
            .def("__len__", [](const FactorRecord &) { return kFactorCount; })
            .def("__iter__", [](const FactorRecord &) { return nb::iter(factor_names()); })
            .def("keys", [abc](nb::handle self) { return abc.attr("KeysView")(self); })
            .def("values", [abc](nb::handle self) { return abc.attr("ValuesView")(self); })
            .def("items", [abc](nb::handle self) { return abc.attr("ItemsView")(self); })
            .def("__eq__",
                 [abc](const FactorRecord &r, nb::handle other) -> nb::object {
                     if (!nb::isinstance(other, abc.attr("Mapping")))
                         return nb::borrow(Py_NotImplemented);
                     // dict() accepts another record as well as a plain mapping, through keys()
                     // and __getitem__, so both kinds compare by content.
                     nb::object plain = checked(
                         PyObject_CallOneArg((PyObject *) &PyDict_Type, other.ptr()));
                     return nb::bool_(as_dict(r).equal(plain));
                 })
            .def("__repr__", [](const FactorRecord &r) { return nb::repr(as_dict(r)); });
    // Makes isinstance(record, Mapping) true, which __eq__ needs to compare two records.
    // Registration adds no methods, which is why get, keys, values and items are written out
    // above.
    abc.attr("Mapping").attr("register")(cls);
}

// `items` must hold at least kFactorCount + 2 entries in the order of the SELECT; the caller
// checks the length.
FactorRecord read_record(PyObject **items) {
    FactorRecord r;
    for (size_t i = 0; i < kFactorCount; ++i) {
        // Skips the id and the datetime, which come first in each row.
        PyObject *v = items[i + 2];
        bool last = i + 1 == kFactorCount;
        // None, zero and empty text all land here. A nonzero value that truncates to zero, such as
        // 0.4, takes the last branch and reads back as 0.0, not as the int 0.
        if (!qt::kit::truthy(v)) {
            r.values[i] = 0.0;
            if (!last)
                r.zero_int |= uint64_t(1) << i;
        } else if (last) {
            // The last field keeps its fraction: 12345.6 becomes 1.23456, while any other field
            // would give 1.2345.
            r.values[i] = float_value(checked(PyNumber_Float(v))) / 10000;
        } else {
            // int(v) / 10000.0: the fraction dropped toward zero first
            nb::object whole = PyLong_CheckExact(v) ? nb::borrow(v) : checked(PyNumber_Long(v));
            r.values[i] = float_value(checked(
                PyNumber_TrueDivide(whole.ptr(), py_float(10000.0).ptr())));
        }
    }
    return r;
}

void query_mutil_actors(nb::handle self) {
    // id and datetime first, then the columns in kFactors order: read_record relies on positions,
    // not on column names.
    std::string sql = "SELECT `id`, `datetime`";
    for (const auto &[field, column] : kFactors)
        sql += std::string(", `") + column + "`";
    // With ascending dates the keys of report_data are inserted in date order.
    sql += " FROM `std_dzh_finance_report` ORDER BY `datetime` ASC";
    nb::object database = self.attr("database");
    database.attr("Query")(sql);
    nb::object rows = database.attr("FetchAll")();

    nb::dict reports;
    for (nb::handle row : rows) {
        // Keeps the row's sequence alive while `items` points into it.
        nb::object seq = checked(PySequence_Fast(row.ptr(), "a fetched row must be a sequence"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) < (Py_ssize_t) kFactorCount + 2) {
            PyErr_SetString(PyExc_ValueError, "query_mutil_actors: a row is missing columns");
            throw nb::python_error();
        }
        PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
        nb::object day = checked(PyNumber_Long(items[1]));
        nb::object record = nb::cast(read_record(items));
        // Returns a borrowed reference, and null both for a missing key and for a failure, so the
        // error flag is checked before a new dict is made.
        PyObject *of_day = PyDict_GetItemWithError(reports.ptr(), day.ptr());
        if (!of_day) {
            if (PyErr_Occurred())
                throw nb::python_error();
            nb::dict fresh;
            // reports now holds its own reference, which keeps of_day valid after `fresh` goes out
            // of scope.
            reports[day] = fresh;
            of_day = fresh.ptr();
        }
        // If a date and id occur twice, the later row replaces the earlier one.
        if (PyDict_SetItem(of_day, items[0], record.ptr()) < 0)
            throw nb::python_error();
    }
    // Assigned only after all rows have been read, so an exception on the way leaves the previous
    // report_data in place.
    self.attr("report_data") = reports;
}

// A missing stock gives None, but a report date that is not loaded raises KeyError, as does an
// unknown factor name. report_data starts empty, so query_mutil_actors has to run first.
nb::object factor_val(nb::handle self, nb::handle near_report_date, nb::handle stock_id,
                      nb::handle factor_name) {
    nb::object of_day = self.attr("report_data")[near_report_date];
    if (!qt::kit::contains(of_day, stock_id))
        return nb::none();
    return of_day[stock_id][factor_name];
}

nb::object get_cagr(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    nb::object year = datetime.floor_div(nb::int_(10000));
    // For a datetime of 20200630 the two year ends are 20191231 and 20171231.
    nb::object later = (year - nb::int_(1)) * nb::int_(10000) + nb::int_(1231);
    nb::object earlier = (year - nb::int_(3)) * nb::int_(10000) + nb::int_(1231);
    nb::str name("net_profit_with_minority_interest_profit_loss");
    nb::object later_value = factor_val(self, later, stock_id, name);
    nb::object earlier_value = factor_val(self, earlier, stock_id, name);
    // Shared exit for both failures, missing or zero profits and a ratio that is not positive: it
    // logs the dates and values and returns None.
    auto cannot = [&] {
        notice("[NOTICE][%s]get_CAGR ntp is None from [%d][%s] to [%d][%s]",
               nb::make_tuple(stock_id, earlier, earlier_value, later, later_value));
        return nb::none();
    };
    if (!qt::kit::truthy(later_value) || !qt::kit::truthy(earlier_value))
        return cannot();
    nb::object later_capital = self.attr("get_capital")(later, stock_id);
    nb::object earlier_capital = self.attr("get_capital")(earlier, stock_id);
    // Each profit is divided by the capital of its own year end, so a change in capital between
    // the two does not count as growth.
    nb::object ratio = (later_value / later_capital) / (earlier_value / earlier_capital);
    // In Python a negative base with exponent 0.5 gives a complex number, so such ratios must stop
    // here.
    if (!(ratio > nb::int_(0)))
        return cannot();
    // The year ends lie two years apart, so the square root gives the yearly factor: a ratio of
    // 1.44 gives 1.2 and a result of 0.2.
    return checked(PyNumber_Power(ratio.ptr(), py_float(0.5).ptr(), Py_None)) - nb::int_(1);
}

nb::object get_dynamic_pe(nb::handle self, nb::handle stock_id, nb::handle near_report_date,
                          nb::handle datetime) {
    nb::object eps = factor_val(self, near_report_date, stock_id, nb::str("EPS"));
    nb::object price =
        self.attr("get_dividend_price")(stock_id, near_report_date, datetime);
    // Covers a missing price or factor, and also a zero EPS, which would otherwise end up as the
    // divisor.
    if (!qt::kit::truthy(price) || !qt::kit::truthy(eps))
        return nb::none();
    // 20190930 % 10000 is 930, and 930 // 100 is month 9.
    nb::object month = (near_report_date % nb::int_(10000)).floor_div(nb::int_(100));
    nb::dict quarters;
    quarters[nb::int_(3)] = 1;
    quarters[nb::int_(6)] = 2;
    quarters[nb::int_(9)] = 3;
    quarters[nb::int_(12)] = 4;
    // Number of quarters the report covers. A month that is not a quarter end raises KeyError
    // here.
    nb::object covered = quarters[month];
    // The price is in hundredths. With price 1500, EPS 0.6 and a September report, the yearly EPS
    // is 0.6 / 3 * 4 = 0.8 and the result is 15 / 0.8 = 18.75.
    return (price / nb::int_(100)) / (eps / covered * nb::int_(4));
}

}  // namespace

void add_factors(qt::kit::ClassDef &cls) {
    // Registers the record type with nanobind; query_mutil_actors casts records to Python objects,
    // which fails for an unregistered type.
    add_factor_record(self_module);
    cls.def("query_mutil_actors", &query_mutil_actors,
            "Reads the whole finance report table into report_data (date -> id -> factors).")
        .def("get_factor_val", &factor_val, arg("near_report_date"), arg("stock_id"),
             arg("factor_name"))
        .def("get_CAGR", &get_cagr, arg("stock_id"), arg("datetime"),
             "Yearly growth of per-share net profit between the year ends 1 and 3 years back.")
        .def("get_dynamic_PE", &get_dynamic_pe, arg("stock_id"), arg("near_report_date"),
             arg("datetime"), "Restored close against the report's EPS scaled to a year.");
}

}  // namespace market_vault

// Small-cap ranking: the stocks of smallest market value on a date, with a
// report file, market-value weights and their average market value.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"
#include "qtbind/sql_args.hpp"
#include "qtcore/decimal_round.hpp"

#include <cmath>
#include <string>

namespace nb = nanobind;
using qt::kit::import;
using qt::py::checked;
using qt::py::fmt;
using qt::py::is_zero;
using qt::py::to_double;

namespace {

// Ranks stocks by market value and summarises the smallest `cnt` of them. A call checks the date,
// builds the date's group from the vault's prices and capitals if the instance's group store has
// none, and asks the store for the first ids. Those ids feed a report file, the `weights`
// attribute, and an average that is logged and returned. The Python modules used on the way are
// looked up on g_module, which import sets before a method can run.
nb::handle g_module;

void write_log(const char *channel, nb::handle text) { g_module.attr("log").attr("WriteLog")(channel, text); }

// The date as an 8-digit integer YYYYMMDD, before it becomes part of a path.
// Any integer type (numpy's too) passes; bool and float do not.
long long checked_date(nb::handle dt) {
    // bool is a subclass of int and has `__index__` too, so it must be excluded by name.
    if (!PyBool_Check(dt.ptr()) && PyIndex_Check(dt.ptr())) {
        nb::object index = checked(PyNumber_Index(dt.ptr()));
        int overflow = 0;
        // An integer too large for long long sets the flag without raising, and so ends in the
        // same ValueError as other bad dates.
        long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // Only the digit count is tested, not the calendar: 20241399 passes, 2024010 does not.
        if (!overflow && v >= 10000000 && v <= 99999999)
            return v;
    }
    // The repr keeps the quotes of a text argument, which tells '20240105' apart from the number
    // in the message.
    nb::object text = checked(PyObject_Repr(dt.ptr()));
    PyErr_Format(PyExc_ValueError, "dt must be an 8-digit date YYYYMMDD, got %U", text.ptr());
    throw nb::python_error();
}

void init(nb::handle self, nb::handle database, nb::handle vault) {
    self.attr("database") = database;
    self.attr("marketVault") = vault;
    // The store lives as long as the instance, so a date's group is kept between calls.
    self.attr("lowmarket_groups") = g_module.attr("league_table").attr("rank_group")();
    self.attr("weights") = nb::dict();
    self.attr("cnt") = 10;
}

// The stock's total capital on the date from the data center: its
// get_total_capital when it has one, else get_capital (total capital).
nb::object total_capital(nb::handle vault, nb::handle dt, nb::handle code) {
    if (PyObject_HasAttrString(vault.ptr(), "get_total_capital"))
        return vault.attr("get_total_capital")(dt, code);
    return vault.attr("get_capital")(dt, code);
}

// The date's group: stock id -> rank_obj with price, total_capital and
// market_value (price x total capital / 10^6, rounded to 2 places).
nb::dict build_group(nb::handle self, nb::handle dt, nb::handle codes) {
    nb::object vault = self.attr("marketVault");
    nb::object make = g_module.attr("league_table").attr("rank_obj");
    nb::object million = nb::int_(1000000);
    nb::dict group;
    for (nb::handle code : nb::iter(codes)) {
        nb::object capital = total_capital(vault, dt, code);
        nb::object price = vault.attr("query")(code, dt);
        // The price is tested before the capital: a stock without a price is dropped silently, and
        // only one with a price but no capital is logged.
        if (price.is_none() || is_zero(price))
            continue;
        if (capital.is_none()) {
            write_log("total_capitalis_error", fmt("%s\t%s is None", nb::make_tuple(dt, code)));
            continue;
        }
        // Python arithmetic keeps the operands' own number types, and the divisor is an int
        // because a Decimal cannot be divided by a float. A price of 12.5 and a capital of
        // 80000000 give 1000.0.
        nb::object product = checked(PyNumber_Multiply(price.ptr(), capital.ptr()));
        nb::object value = checked(PyNumber_TrueDivide(product.ptr(), million.ptr()));
        nb::object market_value = nb::float_(qt::round_places(to_double(value), 2));
        nb::object obj = make();
        obj.attr("id") = code;
        obj.attr("append")("price", price);
        obj.attr("append")("total_capital", capital);
        obj.attr("append")("market_value", market_value);
        // A code listed twice overwrites its first entry and so is ranked once.
        group[code] = obj;
    }
    return group;
}

nb::tuple getlowmarket_ranking(nb::handle self, nb::handle dt, nb::handle all_stock_codes, nb::handle cnt_arg) {
    // Comes first because `day` becomes part of the report's file name; a bad date must fail
    // before a group is built or a file opened.
    const long long day = checked_date(dt);
    qt::bind::refuse_text_codes(all_stock_codes, "all_stock_codes");
    // None and 0 both select the instance's own `cnt`, which starts at 10.
    nb::object cnt = (cnt_arg.is_none() || is_zero(cnt_arg)) ? nb::object(self.attr("cnt")) : nb::borrow(cnt_arg);
    nb::object groups = self.attr("lowmarket_groups");
    groups.attr("set_rank_type")("market_value", false);
    // An existing group is used as it stands, so `all_stock_codes` matters only when the date has
    // no group yet or an empty one.
    if (!qt::kit::truthy(groups.attr("get_group")(dt)))
        groups.attr("append")(dt, build_group(self, dt, all_stock_codes));
    nb::object group = groups.attr("get_group")(dt);

    nb::object open = import("builtins").attr("open");
    // The path is relative, so the working directory needs a `log` folder. Mode "w" replaces the
    // date's earlier report, and the fixed newline stops Windows from writing "\r\n".
    nb::object report = open("log/lowmarket_Rank" + std::to_string(day) + ".log", "w", nb::arg("encoding") = "gbk",
                             nb::arg("newline") = "\n");
    nb::object ids = groups.attr("get_ids_for_range")(dt, "market_value", 1, cnt);
    nb::list picked = ids.is_none() ? nb::list() : nb::list(ids);  // an empty group picks nothing
    double total = 0.0;
    try {
        report.attr("write")("DATE\tstock_id\tprice\ttotal_capital\tmarket_value\tmarket_value_RANK\n");
        for (nb::handle id : picked) {
            nb::object obj = group[id];
            nb::object attrs = obj.attr("attrs"), ranks = obj.attr("attr_rank");
            total += to_double(attrs["market_value"]);
            report.attr("write")(fmt("%s\t%s\t%s\t%s\t%s\t%s\n",
                                     nb::make_tuple(dt, id, attrs["price"], attrs["total_capital"],
                                                    attrs["market_value"], ranks["market_value"])));
        }
    } catch (...) {
        // Closes the report before passing the error on, so a failed write does not leave the file
        // open.
        report.attr("close")();
        throw;
    }
    report.attr("close")();

    nb::dict weights;
    for (nb::handle id : picked) {
        // Weights are ten-thousandths of the total, rounded down, so their sum can fall short of
        // 10000: values 100, 200 and 300 give 1666, 3333 and 5000. A zero total gives zero weights
        // instead of a division by zero.
        double share = total == 0.0 ? 0.0 : to_double(group[id].attr("attrs")["market_value"]) / total * 10000;
        weights[id] = nb::int_(static_cast<long long>(std::floor(share)));
    }
    // Replaced as a whole once the report is written; if writing fails, the previous weights stay.
    self.attr("weights") = weights;
    nb::object average = checked(PyNumber_TrueDivide(nb::float_(total).ptr(), cnt.ptr()));
    nb::object index = nb::float_(qt::round_places(to_double(average), 2));
    write_log("lowmarketvalue_INDEX", fmt("%s\t%s", nb::make_tuple(dt, index)));
    return nb::make_tuple(index, picked);
}

}  // namespace

QT_MODULE(smallcap_rank, m) {
    m.doc() = "Small-cap ranking: the stocks of smallest market value on a date.";
    // A handle owns no reference; the functions above depend on the module object staying alive.
    g_module = m;
    m.attr("math") = import("math");
    m.attr("league_table") = import("frame.league_table");
    m.attr("share_queries") = import("frame.share_queries");
    m.attr("market_vault") = import("frame.market_vault");
    m.attr("corekit") = import("common.corekit");
    m.attr("define") = import("common.define");
    m.attr("log") = import("common.log");
    auto a = [](const char *name) { return nb::arg(name).none(); };
    qt::kit::ClassDef(m, "class_low_market_ranking")
        .def("__init__", &init, a("database"), a("marketVault"))
        .def("getlowmarket_ranking", &getlowmarket_ranking, a("dt"), a("all_stock_codes"), a("cnt") = nb::none(),
             "(average market value of the picked stocks, their ids): the `cnt` smallest on the date; writes "
             "log/lowmarket_Rank<dt>.log and sets `weights`.")
        .finish();
}

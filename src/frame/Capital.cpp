// The cash book of an account and its allocation policies.
#include "qtbind/kit.hpp"
#include "qtbind/market_rows.hpp"
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"

#include "qtcore/book_math.hpp"

namespace nb = nanobind;
namespace bk = qt::books;
using qt::bind::priced;
using qt::bind::money_arg;
using qt::bind::money_value;
using qt::bind::price_money;
using qt::bind::real_arg;
using qt::kit::import;

namespace {

// Keeps an account's money in the Python attribute `cash` and works out what opening and closing
// trades cost against it. Construction picks one of four policy classes. trade_open reads the
// contract terms from config, then sends an option through open_option to option_open, which pays
// from the cash; for other markets it may let the policy size the position, and returns the costs
// with the cash untouched. Option closes, margin changes and add_cash are booked through set_cash.
// The functions reach the enums and policy classes through g_module, so the module body must set
// it before one of them runs.
nb::handle g_module;

// The enum member is looked up by name at run time on each call, so a misspelt name compiles and
// only shows as an AttributeError when that path runs.
nb::object member(const char *enum_name, const char *name) { return g_module.attr(enum_name).attr(name); }

// The cash is the attribute `cash`: set here, it holds its exact amount
// (qt::bind::money_value); a float set there by anyone else is its decimal.
bk::Exact cash_of(nb::handle self) { return money_arg(self.attr(QT_NAME("cash")), "CapitalManager", "cash"); }

// Later bookings in this module write the cash here; only init stores it directly, as the caller's
// own object.
void set_cash(nb::handle self, const bk::Exact &cash) { self.attr(QT_NAME("cash")) = money_value(cash); }

// The two fee items are taken by position, so `fee` must be indexable with at least two entries.
// The func name only labels errors.
bk::Fee fee_arg(nb::handle fee, const char *func) {
    return {money_arg(fee[0], func, "fee[0]"), money_arg(fee[1], func, "fee[1]")};
}

// --- policies -------------------------------------------------------------------

// cash / count, or 0 when the count is 0.
nb::object per_count(nb::handle cash, nb::kwargs kw, const char *key) {
    // The key must be among the sizing keywords given to trade_open; a missing one raises KeyError
    // instead of counting as 0.
    nb::object count = kw[key];
    if (count.equal(nb::int_(0)))
        return nb::int_(0);
    // Python's own true division is used, so the operand types decide the result: an int cash of
    // 100000 with a count of 4 gives 25000.0. A null result means a Python error is already set.
    PyObject *r = PyNumber_TrueDivide(cash.ptr(), count.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// --- cash book ----------------------------------------------------------------

void init(nb::handle self, nb::handle init_money, nb::handle policy) {
    // Called for its check alone: the converted value is dropped and the original object is stored
    // below. Since it runs first, a rejected amount leaves no attributes set.
    real_arg(init_money, "CapitalManager", "init_money");
    // The position of each name is the index into `_policy_classes`, so this order must match both
    // that tuple and the list that builds CapitalPolicy in the module body.
    static const char *names[] = {"null_allocated", "total_allocated", "demand_allocated", "fixed_allocated"};
    nb::object classes = g_module.attr("_policy_classes");
    nb::object cls;
    // The loop ends at the first match. For example, demand_allocated matches at i = 2 and takes
    // the third class of the tuple.
    for (std::size_t i = 0; i < 4 && !cls.is_valid(); ++i)
        if (policy.equal(member("CapitalPolicy", names[i])))
            cls = classes[nb::int_(i)];
    if (!cls.is_valid()) {
        PyErr_Format(PyExc_TypeError, "CapitalManager() argument 'policy' must be a CapitalPolicy member, not %R",
                     policy.ptr());
        throw nb::python_error();
    }
    self.attr("init_money") = init_money;
    self.attr("cash") = init_money;
    // The policy attribute holds an instance, not the enum member, because trade_open calls
    // get_per_capital on it. The class is called without arguments.
    self.attr("policy") = cls();
}

nb::object option_open(nb::handle self, nb::handle dir, nb::handle price, nb::handle mutil, nb::handle fee,
                       nb::handle slippage, nb::handle number, nb::handle uly_price, nb::handle exercise_price,
                       nb::handle option_class) {
    const char *f = "option_open";
    // Only a direction equal to DIR.sell counts as a seller; other values are handled as a buyer.
    bool seller = dir.equal(member("DIR", "sell"));
    bk::Exact p = price_money(price, f, "price"), m = money_arg(mutil, f, "mutil");
    bk::Exact per_contract =
        qt::pricing::option_margin(seller, p, m, price_money(uly_price, f, "uly_price"),
                                   price_money(exercise_price, f, "exercise_price"), qt::bind::is_call(option_class));
    bk::Fee fp = fee_arg(fee, f);
    bk::OptionOpen o = bk::option_open(cash_of(self), seller, p, m, fp, money_arg(slippage, f, "slippage"),
                                       money_arg(number, f, "number"), per_contract);
    // A refused open returns before set_cash, so the cash stays as it was and None is the only
    // sign of the refusal.
    if (!o.accepted)
        return nb::none();
    set_cash(self, o.cash);
    return nb::make_tuple(number, money_value(o.capital), money_value(o.fee), money_value(o.slippage));
}

// An option open: contract fields from dc.option.info, the underlying's last
// close from dc.stock.hq.
nb::object open_option(nb::handle self, nb::handle dc, nb::handle code, nb::handle dir, nb::handle price,
                       nb::handle number, nb::handle mutil, nb::handle fee, nb::handle slippage) {
    // A code without a contract row raises KeyError here, whereas None from this path means that
    // option_open refused the trade.
    nb::object row = qt::bind::first_row_of_code(dc.attr("option").attr("info"), code);
    if (row.is_none()) {
        PyErr_Format(PyExc_KeyError, "option %R has no contract in dc.option.info", code.ptr());
        throw nb::python_error();
    }
    nb::object underlying = row["underlying"];
    nb::object uly = qt::bind::last_price(dc.attr("stock").attr("hq"), underlying, "close");
    if (uly.is_none()) {
        PyErr_Format(PyExc_KeyError, "underlying %R of option %R has no quote in dc.stock.hq", underlying.ptr(),
                     code.ptr());
        throw nb::python_error();
    }
    nb::object strike = qt::bind::first_price_of_code(dc.attr("option").attr("info"), code, "exercise_price");
    // Called through the Python attribute, so a subclass that overrides option_open is honoured.
    // The arguments are positional and in that method's order, where number comes after slippage.
    return self.attr("option_open")(dir, price, mutil, fee, slippage, number, uly, strike, row["call_or_put"]);
}

nb::object trade_open(nb::handle self, nb::handle config, nb::handle dc, nb::handle market, nb::handle code,
                      nb::handle dir, nb::handle price, nb::handle number, nb::kwargs sizing) {
    const char *f = "trade_open";
    bool option = market.equal(member("MARKET", "option"));
    bool sized = nb::len(sizing) > 0;
    // Options skip this check, and so does a run with assertions off. In that case a missing
    // number is caught by the TypeError further down, while a number of 0 goes on as a quantity of
    // 0.
    if (!option && qt::kit::assertions_on()) {
        bool has_number = !number.is_none() && !number.equal(nb::int_(0));
        if (!has_number && !sized)
            qt::kit::raise(PyExc_AssertionError, "trade_open: a number or a sizing parameter is required");
    }
    nb::object fee = config.attr("get_open_fee")(code);
    nb::object mutil = config.attr("get_mutil")(code);
    nb::object slippage = config.attr("get_slippage")(code);
    // All four config lookups come before the option branch, so config must answer get_margin_rate
    // for an option code too, although open_option is not given the rate.
    nb::object margin_rate = config.attr("get_margin_rate")(code);
    if (option)
        return open_option(self, dc, code, dir, price, number, mutil, fee, slippage);

    // These doubles serve the sizing formula only, but they are converted even when no sizing
    // follows. The costs below convert the same objects again as exact amounts, so rounding in the
    // doubles does not reach them.
    double p = real_arg(price, f, "price"), m = real_arg(mutil, f, "mutil");
    bk::Fee fp = fee_arg(fee, f);
    double slip = real_arg(slippage, f, "slippage");
    nb::object count = nb::borrow(number);
    nb::object policy = self.attr("policy");
    // PyObject_IsInstance gives 1, 0 or -1, and -1 means an error is set. It has to be ruled out
    // before the value is used as a truth value, where -1 would pass for yes.
    int is_null = PyObject_IsInstance(policy.ptr(), g_module.attr("_ImpPolicyNull").ptr());
    if (is_null < 0)
        throw nb::python_error();
    // With a policy other than the null one, sizing keywords replace a number that was also
    // passed. Under the null policy they are ignored and the given number stands.
    if (sized && !is_null) {
        // The whole keyword dict is forwarded, and each policy picks its own key from it:
        // current_count, max_stocks or amount.
        nb::object per = nb::steal(PyObject_Call(policy.attr("get_per_capital").ptr(),
                                                 nb::make_tuple(self.attr("cash")).ptr(), sizing.ptr()));
        if (!per.is_valid())
            throw nb::python_error();
        double per_capital = real_arg(per, "get_per_capital", "result");
        double rate = real_arg(fee[0], f, "fee[0]"), per_unit = real_arg(fee[1], f, "fee[1]");
        count = nb::float_(priced([&] { return bk::sized_number(per_capital, p, m, rate, per_unit, slip); }));
    }
    // Reached with None when, for example, the null policy is in use and only sizing keywords were
    // given.
    if (count.is_none())
        qt::kit::raise(PyExc_TypeError, "trade_open: no number given and none sized by the policy");
    bk::TradeCosts c = bk::trade_costs(money_arg(count, f, "number"), money_arg(price, f, "price"),
                                       money_arg(mutil, f, "mutil"), fp, money_arg(slippage, f, "slippage"),
                                       money_arg(margin_rate, f, "margin_rate"),
                                       market.equal(member("MARKET", "future")));
    // This only compares the costs with the cash; nothing is deducted. A caller that accepts the
    // result has to book it separately, for instance through update_margin.
    if (bk::lacks_cash(cash_of(self), c))
        return nb::none();
    return nb::make_tuple(count, money_value(c.margin), money_value(c.fee), money_value(c.slippage));
}

nb::tuple trade_close(nb::handle self, nb::handle config, nb::handle market, nb::handle code, nb::handle price,
                      nb::handle number) {
    const char *f = "trade_close";
    nb::object fee = config.attr("get_open_fee")(code);
    nb::object mutil = config.attr("get_mutil")(code);
    nb::object slippage = config.attr("get_slippage")(code);
    // The margin rate is passed as an empty Exact because the margin is not part of the returned
    // tuple. Nothing is booked here either.
    bk::TradeCosts c = bk::trade_costs(money_arg(number, f, "number"), money_arg(price, f, "price"),
                                       money_arg(mutil, f, "mutil"), fee_arg(fee, f),
                                       money_arg(slippage, f, "slippage"), bk::Exact(),
                                       market.equal(member("MARKET", "future")));
    return nb::make_tuple(money_value(c.capital), money_value(c.fee), money_value(c.slippage));
}

void option_close(nb::handle self, nb::handle dir, nb::handle market, nb::handle price, nb::handle number,
                  nb::handle mutil, nb::handle fee_cost, nb::handle capital, nb::handle profit,
                  nb::handle slippage_cost) {
    const char *f = "option_close";
    bool seller = dir.equal(member("DIR", "sell"));
    // All the amounts are converted before set_cash is entered, so an argument that fails to
    // convert raises with the cash unchanged.
    set_cash(self, bk::option_close(cash_of(self), seller, money_arg(price, f, "price"),
                                    money_arg(number, f, "number"), money_arg(mutil, f, "mutil"),
                                    money_arg(fee_cost, f, "fee_cost"), money_arg(capital, f, "capital"),
                                    money_arg(slippage_cost, f, "slippage_cost")));
}

}  // namespace

QT_MODULE(Capital, m) {
    m.doc() = "The cash book of an account and its allocation policies.";
    g_module = m;
    nb::object define = import("common.define");
    m.attr("DIR") = define.attr("DIR");
    m.attr("MARKET") = define.attr("MARKET");
    // Lets an argument be None, so None reaches the function bodies and has to be dealt with
    // there, as trade_open does for number.
    auto a = [](const char *name) { return nb::arg(name).none(); };
    using qt::kit::ClassDef;

    nb::object base = ClassDef(m, "CapitalPolicyBase", nb::tuple(), true)
                          .def_abstract("get_per_capital",
                                        [](nb::handle, nb::handle cash, nb::kwargs) { return nb::int_(0); },
                                        a("cash"), nb::arg("kwargs"), "Money one new position may take.")
                          .finish();
    nb::tuple bases = nb::make_tuple(base);
    nb::object null_policy =
        ClassDef(m, "_ImpPolicyNull", bases)
            .def("get_per_capital", [](nb::handle, nb::handle, nb::kwargs) { return nb::int_(0); }, a("cash"),
                 nb::arg("kwargs"), "Always 0.")
            .finish();
    nb::object total =
        ClassDef(m, "_ImpPolicyTotalAllocated", bases)
            .def("get_per_capital",
                 [](nb::handle, nb::handle cash, nb::kwargs kw) { return per_count(cash, kw, "current_count"); },
                 a("cash"), nb::arg("kwargs"), "cash / current_count, 0 for a count of 0.")
            .finish();
    nb::object demand =
        ClassDef(m, "_ImpPolicyDemandAllocated", bases)
            .def("get_per_capital",
                 [](nb::handle, nb::handle cash, nb::kwargs kw) { return per_count(cash, kw, "max_stocks"); },
                 a("cash"), nb::arg("kwargs"), "cash / max_stocks, 0 for a count of 0.")
            .finish();
    nb::object fixed =
        ClassDef(m, "_ImpPolicyFixedAllocated", bases)
            .def("get_per_capital",
                 [](nb::handle, nb::handle cash, nb::kwargs kw) -> nb::object {
                     // A missing amount raises KeyError. With an amount of 5000 and a cash of 3000
                     // the result is 3000; with a cash of 8000 it is 5000.
                     nb::object amount = kw["amount"];
                     return amount > cash ? nb::borrow(cash) : amount;
                 },
                 a("cash"), nb::arg("kwargs"), "amount, at most the cash.")
            .finish();
    // init indexes this tuple by policy position, so a new policy has to be added at the same
    // place here and in both name lists.
    m.attr("_policy_classes") = nb::make_tuple(null_policy, total, demand, fixed);
    nb::list members;
    const char *names[] = {"null_allocated", "total_allocated", "demand_allocated", "fixed_allocated"};
    // The enum values run from 0 to 3 and equal the positions in `_policy_classes`.
    for (int i = 0; i < 4; ++i)
        members.append(nb::make_tuple(names[i], i));
    // Enum's functional form is told its module by name, since pickling a member relies on finding
    // the class there.
    m.attr("CapitalPolicy") = import("enum").attr("Enum")("CapitalPolicy", members, nb::arg("module") = m.attr("__name__"));

    ClassDef(m, "CapitalManager")
        .def("__init__", &init, a("init_money"), a("policy"))
        .def("trade_open", &trade_open, a("config"), a("dc"), a("market"), a("code"), a("dir"), a("price"),
             a("number") = nb::none(), nb::arg("kwargs"),
             "Quantity, margin, fee and slippage of an opening trade, or None when the cash is short.")
        .def("trade_close", &trade_close, a("config"), a("market"), a("code"), a("price"), a("number"),
             "Value, fee and slippage of a closing trade.")
        .def("option_open", &option_open, a("dir"), a("price"), a("mutil"), a("fee"), a("slippage"), a("number"),
             a("uly_price"), a("exercise_price"), a("option_class"),
             "Pays an option open from the cash; None when the cash is short.")
        .def("option_close", &option_close, a("dir"), a("market"), a("price"), a("number"), a("mutil"),
             a("fee_cost"), a("capital"), a("profit"), a("slippage_cost"), "Books an option close in the cash.")
        .def("update_margin",
             [](nb::handle self, nb::handle old_total, nb::handle new_total) {
                 // Only the change in the total moves the cash: with a cash of 100000, an old
                 // total of 3000 and a new one of 5000, it becomes 98000.
                 set_cash(self, cash_of(self) + money_arg(old_total, "update_margin", "old") -
                                    money_arg(new_total, "update_margin", "new"));
             },
             a("old"), a("new"), "Cash rises by the old margin total and falls by the new one.")
        .def("add_cash",
             [](nb::handle self, nb::handle money) { set_cash(self, cash_of(self) + money_arg(money, "add_cash", "money")); },
             a("money"), "Adds a signed amount to the cash.")
        .def("get_cash", [](nb::handle self) { return self.attr(QT_NAME("cash")); })
        .def("get_init_money", [](nb::handle self) { return self.attr("init_money"); })
        .finish();
}

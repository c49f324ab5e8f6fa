// Futures and option books: margin revaluation from the latest market data and
// the option valuations.
#include "position.hpp"

#include "qtbind/market_rows.hpp"
#include "qtbind/number_args.hpp"
#include "qtcore/book_math.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/option_pricing.hpp"

#include <optional>

namespace position {

namespace bk = qt::books;
using qt::bind::first_row_of_code;
using qt::bind::first_price_of_code;
using qt::bind::last_price;
using qt::bind::last_record;
using qt::bind::money_arg;
using qt::bind::real_arg;
using Exact = qt::money::Exact;

namespace {

// None passes straight through, so calls can be nested: a missing first attribute gives None for
// the whole chain instead of an error.
nb::object attr_or_none(nb::handle obj, const char *name) {
    return obj.is_none() ? nb::none() : nb::getattr(obj, name, nb::none());
}

Exact mutil_of(nb::handle self, nb::handle code) {
    return money_arg(self.attr("config").attr("get_mutil")(code), "get_mutil", "result");
}

// The new margin of one position; nothing when its market data is missing.
using Revalue = std::optional<Exact> (*)(nb::handle self, nb::handle pos, bool seller);

// Works from the last close in the futures quotes, and takes the multiplier and margin rate from
// the config. The side flag goes unnamed because long and short are charged alike; it is there
// only to fit Revalue. With close 3500, number 2, multiplier 10 and rate 0.1 the margin is 7000.
std::optional<Exact> future_margin(nb::handle self, nb::handle pos, bool) {
    nb::object hq = attr_or_none(attr_or_none(self.attr("dc"), "future"), "hq");
    if (hq.is_none())
        return std::nullopt;
    // The price is checked before the config is asked for anything, so a contract without a quote
    // needs neither a rate nor a multiplier.
    nb::object last = last_price(hq, pos.attr("code"), "close");
    if (last.is_none())
        return std::nullopt;
    const char *f = "update_margin";
    nb::object code = pos.attr("code");
    Exact rate = money_arg(self.attr("config").attr("get_margin_rate")(code), "get_margin_rate", "result");
    return qt::booking::position_margin(qt::bind::price_money(last, f, "close"), money_arg(pos.attr("number"), f, "number"),
                                        mutil_of(self, code), rate);
}

// Needs three sources at once: the option's own quotes, its contract info, and the stock quotes
// for the underlying. If one of them is absent the position is left unvalued.
std::optional<Exact> option_book_margin(nb::handle self, nb::handle pos, bool seller) {
    nb::object dc = self.attr("dc");
    nb::object option = attr_or_none(dc, "option");
    nb::object hq = attr_or_none(option, "hq"), info = attr_or_none(option, "info");
    nb::object stock_hq = attr_or_none(attr_or_none(dc, "stock"), "hq");
    if (hq.is_none() || info.is_none() || stock_hq.is_none())
        return std::nullopt;
    nb::object code = pos.attr("code");
    // Each lookup runs only if the one before it found something, so None carries down to uly and
    // the single test on uly also covers last and row.
    nb::object last = last_price(hq, code, "close");
    nb::object row = last.is_none() ? nb::none() : first_row_of_code(info, code);
    nb::object uly = row.is_none() ? nb::none() : last_price(stock_hq, row["underlying"], "close");
    if (uly.is_none())
        return std::nullopt;
    const char *f = "update_margin";
    using qt::bind::price_money;
    // The rule is applied to a single contract, with no position size passed in; the number held
    // is multiplied in afterwards. A margin of 1200 per contract with 3 held gives 3600.
    Exact one = qt::pricing::option_margin(seller, price_money(last, f, "close"), mutil_of(self, code),
                                           price_money(uly, f, "underlying close"),
                                           price_money(first_price_of_code(info, code, "exercise_price"), f,
                                                       "exercise_price"),
                                           qt::bind::is_call(row["call_or_put"]));
    return one * money_arg(pos.attr("number"), f, "number");
}

// Shared by both update_margin methods, with margin_at supplying the market's rule. The old total
// has to be read first, because the loop overwrites the margins it is summed from.
nb::tuple revalue(nb::handle self, Revalue margin_at) {
    nb::object old_total = self.attr("calc_margin")();
    Exact new_total;
    bool any = false;
    for (bool buy : {true, false}) {
        nb::object b = self.attr(buy ? "pos_buy" : "pos_sel");
        // The values are copied into a list, which keeps the records alive and the iteration valid
        // while margin_at calls into Python code.
        for (nb::handle pos : nb::list(b.attr("values")())) {
            // A position without market data keeps its previous margin, and that still counts in
            // the new total. If a long goes from 100 to 120 and a short stays at 50 for lack of a
            // price, the new total is 170.
            if (auto m = margin_at(self, pos, !buy))
                set_margin(pos, *m);
            new_total += margin_of(pos, "update_margin");
            any = true;
        }
    }
    // Setting margins changes the records in place, which leaves the dict's version as it was, so
    // the cached sums must be told explicitly or later reads would return the old ones.
    Totals::of(self).refresh(self);
    // With no positions in either book the new total is a plain integer 0, not a money value.
    return nb::make_tuple(old_total, any ? nb::object(qt::bind::money_value(new_total)) : nb::object(nb::int_(0)));
}

// +1 long, -1 short, 0 any other side.
int side_of(nb::handle dir) { return equals(dir, g.buy) ? 1 : equals(dir, g.sell) ? -1 : 0; }

// Takes the same argument list as option_premium, so that one_code can call either through its
// Python name.
nb::object option_profit(nb::handle self, nb::handle code, nb::handle price, nb::handle pos_price, nb::handle number,
                         nb::handle dir, nb::handle cop) {
    const char *f = "option_calc_profit";
    int side = side_of(dir);
    Exact px = money_arg(price, f, "price"), pp = money_arg(pos_price, f, "pos_price"), n = money_arg(number, f, "number");
    return qt::bind::money_value(bk::option_profit(side, px, pp, n, mutil_of(self, code)));
}

nb::object option_premium(nb::handle self, nb::handle code, nb::handle price, nb::handle pos_price, nb::handle number,
                          nb::handle dir, nb::handle cop) {
    const char *f = "option_calc_premium";
    Exact pp = money_arg(pos_price, f, "pos_price"), n = money_arg(number, f, "number");
    // Only a sell direction counts as short here; a direction that is neither buy nor sell is
    // treated like a long.
    return qt::bind::money_value(qt::booking::premium_owed(side_of(dir) < 0, pp, n, mutil_of(self, code)));
}

// Adds one code's valuation over the long and short books, so 300 on the long side and -120 on the
// short give 180. The valuation is looked up on self by name, so a subclass override takes effect.
// A code held in neither book gives integer 0.
nb::object one_code(nb::handle self, nb::handle code, nb::handle price, nb::handle cop, const char *valuation) {
    nb::object total = nb::int_(0);
    for (const char *name : {"pos_buy", "pos_sel"}) {
        PyObject *p = PyDict_GetItemWithError(self.attr(name).ptr(), code.ptr());
        // Null means either that the code is not in this book or that the lookup itself failed,
        // for example on an unhashable code; only the pending error tells them apart. A found
        // record is borrowed, not owned.
        if (!p) {
            if (PyErr_Occurred())
                throw nb::python_error();
            continue;
        }
        nb::handle pos(p);
        nb::object v = self.attr(valuation)(code, price, pos.attr("price"), pos.attr("number"), pos.attr("dir"), cop);
        // Python addition keeps the valuation's own number type. It returns a new reference, which
        // steal takes over without counting it twice.
        PyObject *sum = PyNumber_Add(total.ptr(), v.ptr());
        if (!sum)
            throw nb::python_error();
        total = nb::steal(sum);
    }
    return total;
}

// Answers only for an option book, and only when the code has both a quote record and an info row;
// otherwise the result is None.
nb::object code_cop(nb::handle self, nb::handle code) {
    if (!equals(self.attr("market"), g.option))
        return nb::none();
    nb::object option = self.attr("dc").attr("option");
    nb::object last = last_record(option.attr("hq"), code);
    if (last.is_none())
        return nb::none();
    nb::object row = first_row_of_code(option.attr("info"), code);
    if (row.is_none())
        return nb::none();
    // The info row is merged last, so its call_or_put wins if the quote record has one too. If
    // neither has the key, the lookup raises KeyError.
    nb::dict merged;
    merged.attr("update")(last);
    merged.attr("update")(row);
    return merged["call_or_put"];
}

}  // namespace

// Both classes derive from the class passed in and replace its update_margin, differing there only
// in the margin function handed to revalue.
void make_market_books(nb::handle scope, nb::handle positions) {
    using qt::kit::ClassDef;
    auto a = [](const char *name) { return nb::arg(name).none(); };
    nb::tuple bases = nb::make_tuple(positions);
    ClassDef(scope, "PositionsFuture", bases)
        .attr("__doc__", nb::str("期货仓位"))
        .def("update_margin", [](nb::handle self) -> nb::tuple { return revalue(self, &future_margin); },
             "Margins from the last futures close, x multiplier x margin rate: (old total, new total).")
        .finish();
    ClassDef(scope, "PositionsOpt", bases)
        .attr("__doc__", nb::str("期权仓位"))
        .def("update_margin", [](nb::handle self) -> nb::tuple { return revalue(self, &option_book_margin); },
             "Margins by the option margin rule: (old total, new total).")
        .def("option_calc_profit", &option_profit, a("code"), a("price"), a("pos_price"), a("number"), a("dir"),
             a("cop"), "Profit of a held option position at price.")
        .def("option_calc_premium", &option_premium, a("code"), a("price"), a("pos_price"), a("number"), a("dir"),
             a("cop"), "Premium value: 0 for a long position, minus the premium received for a short one.")
        .def("option_calc_one_profit",
             [](nb::handle self, nb::handle code, nb::handle price, nb::handle cop) {
                 return one_code(self, code, price, cop, "option_calc_profit");
             },
             a("code"), a("price"), a("cop"))
        .def("option_calc_one_premium",
             [](nb::handle self, nb::handle code, nb::handle price, nb::handle cop) {
                 return one_code(self, code, price, cop, "option_calc_premium");
             },
             a("code"), a("price"), a("cop"))
        .def("option_get_code_cop", &code_cop, a("code"), "The contract's call_or_put, or None.")
        .finish();
}

}  // namespace position

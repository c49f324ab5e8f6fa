// The backtest trader and its trading units: fill moments, order matching,
// fill booking, dividends, day settlement and the end-of-run summary.
#include "qtbind/kit.hpp"
#include "qtbind/local_no_api.hpp"
#include "qtbind/market_rows.hpp"
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"
#include "qtbind/py_ops.hpp"
#include "qtbind/unit_parts.hpp"

#include "qtcore/booking.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

namespace nb = nanobind;
using qt::kit::assertions_on;
using qt::kit::ClassDef;
using qt::kit::import;
using qt::kit::truthy;
using qt::py::fmt;
using qt::py::item;
using qt::py::super_of;

namespace {

// Members, classes and interned keys bound once at import (never freed: the
// module lives as long as the interpreter).
struct Names {
    nb::object module;
    nb::object stock, future, option;
    nb::object tran, hq, hhq, rehb;
    nb::object buy, sell, both;
    nb::object open, close;
    nb::object PENDING, TRADED_PART, TRADED, CANCELED, REJECTED;
    nb::object LIMIT;
    nb::object stTran, stSendOrder, stOrderStatus;
    nb::object TraderImp, TradeUnit, Statistics;
    nb::object brokers;  // weak set of the live brokers
    nb::object unit_bkt, trade_stock;  // classes built here, for super()
    nb::object k_date, k_time, k_code, k_close, k_trade_price, k_trade_type, k_deal_brokered;
    nb::object k_market, k_type, k_datas;
    // attribute names of the per-record path
    nb::object a_data, a_env, a_policy, a_tick_date, a_tick_time, a_on_tick, a_on_tick_after, a_day_begin,
        a_deal_brokered, a_simulate_force_trade, a_c, a_orders, a_orders_sending;
    // the trader's own per-record methods, as its class holds them
    nb::object f_on_tick, f_on_tick_after, f_simulate_force_trade;
};
// Held through a reference to a heap object that is not deleted, so no destructor drops Python
// references at process exit, when the interpreter may be gone.
Names &g = *new Names;

bool eq(nb::handle a, nb::handle b) { return qt::py::compare(a, b, Py_EQ); }

// mapping.get(key) for dicts and other mappings; an invalid object when absent.
nb::object lookup(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        // The call returns null both for an absent key and for a failed lookup, and the pending
        // error tells them apart. The result is borrowed, so it is turned into an owned object
        // before other code can change the dict. A dict subclass's __missing__ is not consulted.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v);
    }
    if (!qt::kit::contains(mapping, key))
        return nb::object();
    return item(mapping, key);
}

// New list / tuple of any iterable (nb::list(h) only re-types a handle).
nb::list to_list(nb::handle h) {
    // Also used to take a snapshot before loops whose body can change the original collection.
    PyObject *l = PySequence_List(h.ptr());
    if (!l)
        throw nb::python_error();
    return nb::steal<nb::list>(l);
}

nb::tuple to_tuple(nb::handle h) {
    PyObject *t = PySequence_Tuple(h.ptr());
    if (!t)
        throw nb::python_error();
    return nb::steal<nb::tuple>(t);
}

void write_log(nb::handle channel, nb::handle text) {
    // log is read from the module on each call, so replacing the module attribute from Python
    // takes effect at once.
    g.module.attr("log").attr("WriteLog")(channel, text);
}

nb::object channel(const char *name) { return g.module.attr("define").attr(name); }

// An int attribute or argument; TypeError naming it otherwise.
long int_value(nb::handle v, const char *name) {
    // Accepts subclasses of int, bool included, but no float, even a whole one. A value too large
    // for a C long raises OverflowError below.
    if (!PyLong_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not '%.200s'", name, Py_TYPE(v.ptr())->tp_name);
        throw nb::python_error();
    }
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred())
        throw nb::python_error();
    return r;
}

[[noreturn]] void assertion_failed() { qt::kit::raise(PyExc_AssertionError); }

nb::object get_attr(nb::handle o, nb::handle name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

void set_attr(nb::handle o, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// o.name(a, b, c)
void call3(nb::handle o, nb::handle name, nb::handle a, nb::handle b, nb::handle c) {
    // The receiver goes in slot 0 and counts as one of the four arguments. The offset flag allows
    // the callee to change that slot for a moment, which is fine because the array is local.
    PyObject *args[] = {o.ptr(), a.ptr(), b.ptr(), c.ptr()};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

bool deal_brokered_on(nb::handle trader) {
    // The switch is looked up in env on each call, so it can change during a run. An absent key
    // counts as off.
    nb::object v = lookup(get_attr(trader, g.a_env), g.k_deal_brokered);
    return v.is_valid() && truthy(v);
}

nb::object unit_of(nb::handle trader, nb::handle market) { return item(get_attr(trader, g.a_c), market); }

// --- local numbers --------------------------------------------------------------

// The 13-digit number of sequence value `seq` (0..999) at the wall clock: a 1,
// the nine lowest digits of the millisecond clock, `seq`; raised by the
// process-wide generator to the previous number + 1 when not greater than it.
nb::str local_no(long seq) {
    if (seq < 0 || seq > 999)
        qt::kit::raise(PyExc_ValueError, "seq must be 0 to 999");
    double now = qt::bind::real_arg(g.module.attr("time").attr("time")(), "time", "result");
    // Rounded to whole milliseconds before the high digits are cut off, so that a fraction cannot
    // leak into the number.
    double ms = std::fmod(std::nearbyint(now * 1000.0), 1000000000.0);
    // At clock 1700000123.456 the nine low digits are 000123456; adding 1000000000 gives
    // 1000123456, and with seq 7 the number is 1000123456007. The added 1 in front keeps the
    // length at 13 digits even when the low digits begin with zeros.
    std::int64_t number = (static_cast<std::int64_t>(ms) + 1000000000) * 1000 + seq;
    const qt::bind::LocalNoApi *api = qt::bind::local_no_api();
    if (!api)
        throw nb::python_error();
    return nb::str(std::to_string(api->next(number)).c_str());
}

nb::str get_local_no_seq(nb::handle self) {
    // Steps the counter by one in the range 0 to 999: 0 gives 1 and 999 gives 0. Adding 1001
    // before the second remainder keeps the result in range for a negative start, since the C++
    // remainder of a negative number is not positive.
    long seq = (int_value(self.attr("local_no_seq"), "local_no_seq") % 1000 + 1001) % 1000;
    self.attr("local_no_seq") = nb::int_(seq);
    return local_no(seq);
}

// --- fill booking -----------------------------------------------------------------

nb::object trade_code_of(nb::handle info) {
    // No info, empty info and info without the key all end as an empty text, so the transaction
    // record gets a trade code of the same type in these cases.
    if (!info.is_none() && truthy(info)) {
        nb::object v = lookup(info, nb::str("trade_code"));
        if (v.is_valid())
            return v;
    }
    return nb::str("");
}

// The transaction record of one fill.
nb::object make_tran(nb::handle self, nb::handle market, nb::handle code, nb::handle date, nb::handle time,
                     nb::handle dir, nb::handle trade_type, nb::handle price, nb::handle number,
                     nb::handle order_no, nb::handle turnover, nb::handle name, const char *op_name,
                     nb::handle fee, nb::handle trade_code) {
    nb::dict t;
    t[QT_NAME("market")] = market;
    t[QT_NAME("code")] = code;
    t[QT_NAME("date")] = date;
    t[QT_NAME("tran_time")] = time;
    t[QT_NAME("dir")] = dir;
    t[QT_NAME("trade_type")] = trade_type;
    t[QT_NAME("price")] = price;
    t[QT_NAME("number_traded")] = number;
    t[QT_NAME("order_no")] = order_no;
    // Takes a fresh number from the trader, so building a record advances the sequence even when
    // the transaction book refuses it afterwards.
    t[QT_NAME("tran_no")] = get_local_no_seq(self);
    t[QT_NAME("turnover")] = turnover;
    t[QT_NAME("name")] = name;
    t[QT_NAME("op_name")] = nb::str(op_name);
    t[QT_NAME("commission")] = fee;
    t[QT_NAME("trade_code")] = trade_code;
    return g.stTran(**t);
}

// The result mapping of a booked fill.
nb::dict booking(nb::handle code, nb::handle price, nb::handle date, nb::handle time, nb::handle number,
                 nb::handle capital, nb::handle dir) {
    nb::dict r;
    r[QT_NAME("id")] = code;
    r[QT_NAME("price")] = price;
    r[QT_NAME("date")] = date;
    r[QT_NAME("time")] = time;
    r[QT_NAME("number")] = number;
    r[QT_NAME("capital")] = capital;
    // The result carries the name of the direction, not the enum member itself.
    r[QT_NAME("dir")] = dir.attr(QT_NAME("name"));
    return r;
}

// Books an opening fill in a fixed order: find a price, let the cash book work out the costs,
// record the transaction, move the cash, then count the statistics. None means that nothing was
// booked, for lack of a price or of money, and simulate_trade_order turns that into a rejected
// order.
nb::object trade_open(nb::handle self, nb::handle market, nb::handle dir, nb::handle code, nb::handle date,
                      nb::handle time, nb::handle number, nb::handle price_arg, nb::handle order_no,
                      nb::kwargs extra) {
    qt::bind::text_arg(code, "trade_open", "code");
    double value = qt::bind::price_arg(price_arg, "trade_open", "price");
    // These argument checks depend on assertions being on. A number of 0 passes when extra
    // keywords are given, as they go on to the cash book, which can work out the quantity from
    // them.
    if (assertions_on()) {
        if (!PyLong_Check(number.ptr()))
            assertion_failed();
        if (eq(number, nb::int_(0)) && nb::len(extra) == 0)
            assertion_failed();
    }
    nb::object unit = unit_of(self, market);
    // A book's amount goes on as it is (it holds its exact value); any other
    // price as the float it stands for.
    nb::object price = qt::bind::amount_of(price_arg.ptr()) ? nb::borrow(price_arg) : nb::object(nb::float_(value));
    // A price of 0 asks for the unit's last price. If that is 0 too, the fill is given up before
    // any book is touched.
    if (value == 0) {
        nb::object last = unit.attr(QT_NAME("get_last_price"))(code);
        value = qt::bind::real_arg(last, "get_last_price", "result");
        price = qt::bind::amount_of(last.ptr()) ? last : nb::object(nb::float_(value));
        if (value == 0) {
            write_log(channel("LOG_TRADE"), fmt("[%s%s] id=[%s] dir[%s] trade_open no price!",
                                                nb::make_tuple(date, time, code, dir.attr(QT_NAME("name")))));
            return nb::none();
        }
    }
    nb::object capital = unit.attr(QT_NAME("capital"));
    nb::dict kw;
    kw[QT_NAME("dir")] = dir;
    kw[QT_NAME("price")] = price;
    kw[QT_NAME("number")] = number;
    // Copied last, so an extra keyword with the name dir, price or number replaces the value set
    // above.
    for (auto [k, v] : extra)
        kw[k] = v;
    nb::object answer = capital.attr(QT_NAME("trade_open"))(unit.attr(QT_NAME("config")), unit.attr(QT_NAME("dc")),
                                                            unit.attr(QT_NAME("market")), code, **kw);
    if (answer.is_none()) {
        write_log(channel("LOG_TRADE"), fmt("[%s%s] id=[%s] dir[%s] trade_open money not enough!",
                                            nb::make_tuple(date, time, code, dir.attr(QT_NAME("name")))));
        return nb::none();
    }
    // The quantity comes back from the cash book, and it is this value, not the requested number,
    // that goes into the transaction record and the result.
    nb::tuple costs = to_tuple(answer);
    if (nb::len(costs) != 4)
        qt::kit::raise(PyExc_ValueError, "the cash book's opening answers four values");
    nb::object quantity = costs[0], margin = costs[1], fee = costs[2], slippage = costs[3];
    nb::object name = unit.attr(QT_NAME("get_code_name"))(code);
    nb::object info = unit.attr(QT_NAME("get_code_info"))(code);
    bool stock = eq(market, g.stock);
    nb::object tran = make_tran(self, market, nb::str(code), date, time, dir, g.open, price,
                                quantity, order_no, margin, name, stock ? "证券买入" : "开仓", fee,
                                trade_code_of(info));
    nb::object trans = unit.attr(QT_NAME("trans"));
    // The transaction is recorded and saved before the cash and the statistics change.
    trans.attr(QT_NAME("update_one"))(tran);
    trans.attr(QT_NAME("save_record"))();
    // The cash book moves an option opening's cash itself.
    if (!eq(market, g.option)) {
        auto money = [](nb::handle v, const char *name) { return qt::bind::money_arg(v, "trade_open", name); };
        // Starts from an exact zero, so the result is the change in cash alone, and add_cash
        // applies it to the balance. The sums are done in exact money and become a Python value at
        // the very end.
        qt::money::Exact moved = qt::booking::open_cash(qt::money::Exact(), money(margin, "margin"), money(fee, "fee"),
                                                        money(slippage, "slippage"));
        capital.attr(QT_NAME("add_cash"))(qt::bind::money_value(moved));
    }
    nb::object st = unit.attr(QT_NAME("statist"));
    st.attr(QT_NAME("addup_fee"))(fee);
    st.attr(QT_NAME("addup_slippage"))(slippage);
    st.attr(QT_NAME("addup_open_times"))(nb::int_(1));
    return booking(code, price, date, time, quantity, margin, dir);
}

// Books a closing fill. None means that no price was found and False that the position does not
// allow the close; otherwise the result is the booking with the profit added. A number of None is
// passed on to the books as it is.
nb::object trade_close(nb::handle self, nb::handle market, nb::handle dir, nb::handle code, nb::handle date,
                       nb::handle time, nb::handle order_no, nb::handle number, nb::handle price_arg) {
    qt::bind::text_arg(code, "trade_close", "code");
    if (assertions_on() && !number.is_none() && !PyLong_Check(number.ptr()))
        assertion_failed();
    nb::object unit = unit_of(self, market);
    nb::object price = qt::bind::price_value(price_arg);
    // A missing price and a price of 0 are handled alike: both ask for the unit's last price, and
    // a last price of 0 gives up.
    if (price.is_none() || eq(price, nb::int_(0))) {
        price = unit.attr(QT_NAME("get_last_price"))(code);
        if (eq(price, nb::int_(0))) {
            write_log(channel("LOG_TRADE"), fmt("[%s%s] id=[%s] dir[%s] trade_close no price!",
                                                nb::make_tuple(date, time, code, dir.attr(QT_NAME("name")))));
            return nb::none();
        }
    }
    // A close larger than the position held is refused whole, as one without a
    // position is (by the transaction book below).
    if (!number.is_none()) {
        // A closing trade acts on the opposite side: a buy closes a sell position, and any other
        // direction closes a buy position.
        nb::object held = unit.attr(QT_NAME("get_pos_number"))(code, eq(dir, g.buy) ? g.sell : g.buy);
        // With 3 held, a close of 5 stops here. With none held the test lets it pass, and the
        // refusal is left to the transaction book.
        if (qt::py::compare(held, nb::int_(0), Py_GT) && qt::py::compare(number, held, Py_GT)) {
            write_log(channel("LOG_TRADE"),
                      fmt("[%s%s] id=[%s] dir[%s] trade_close number[%s] over position[%s]!",
                          nb::make_tuple(date, time, code, dir.attr(QT_NAME("name")), number, held)));
            return nb::bool_(false);
        }
    }
    nb::object capital = unit.attr(QT_NAME("capital"));
    nb::dict kw;
    kw[QT_NAME("config")] = unit.attr(QT_NAME("config"));
    kw[QT_NAME("market")] = market;
    kw[QT_NAME("code")] = code;
    kw[QT_NAME("price")] = price;
    kw[QT_NAME("number")] = number;
    nb::tuple costs = to_tuple(capital.attr(QT_NAME("trade_close"))(**kw));
    if (nb::len(costs) != 3)
        qt::kit::raise(PyExc_ValueError, "the cash book's closing answers three values");
    nb::object turnover = costs[0], fee = costs[1], slippage = costs[2];
    nb::object trade_code = trade_code_of(unit.attr(QT_NAME("get_code_info"))(code));
    nb::object name = unit.attr(QT_NAME("get_code_name"))(code);
    bool stock = eq(market, g.stock);
    nb::object tran = make_tran(self, market, code, date, time, dir, g.close, price, number, order_no,
                                turnover, name, stock ? "证券卖出" : "平仓", fee, trade_code);
    nb::object trans = unit.attr(QT_NAME("trans"));
    nb::object answer = trans.attr(QT_NAME("update_one"))(tran);
    // A plain bool from the transaction book is a refusal; a booked close answers a mapping with
    // the profit. The test stands before add_cash and the statistics, so neither is changed by a
    // refused close.
    if (PyBool_Check(answer.ptr()))
        return nb::bool_(false);
    trans.attr(QT_NAME("save_record"))();
    nb::object profit = item(answer, nb::str("profit"));
    // The premium is optional in the answer; without it an exact zero enters the cash sum.
    nb::object premium = lookup(answer, nb::str("premium"));
    auto money = [](nb::handle v, const char *name) { return qt::bind::money_arg(v, "trade_close", name); };
    // The cash that returns is worked out from the released capital, the profit, the premium, the
    // fee and the slippage, in exact money.
    qt::money::Exact returned = qt::booking::close_cash(
        money(item(answer, nb::str("release_capital")), "release_capital"), money(profit, "profit"),
        premium.is_valid() ? money(premium, "premium") : qt::money::Exact(), money(fee, "fee"),
        money(slippage, "slippage"));
    capital.attr(QT_NAME("add_cash"))(qt::bind::money_value(returned));
    nb::object st = unit.attr(QT_NAME("statist"));
    st.attr(QT_NAME("addup_fee"))(fee);
    st.attr(QT_NAME("addup_slippage"))(slippage);
    st.attr(QT_NAME("addup_close_times"))(nb::int_(1));
    st.attr(QT_NAME("addup_close_profit"))(profit);
    auto cents = [](nb::handle v) { return qt::bind::cents(v, "trade_close", "money"); };
    // Written after the cash and the counters have moved, so the totals in the line include this
    // fill. The amounts are formatted to the cent.
    write_log(channel("LOG_CLOSE_PROFIT"),
              fmt("%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s",
                  nb::make_tuple(date, cents(st.attr(QT_NAME("get_close_profit"))()),
                                 cents(unit.attr(QT_NAME("get_total_margin"))()),
                                 cents(unit.attr(QT_NAME("get_cash"))()), cents(unit.attr(QT_NAME("get_pos_profit"))()),
                                 cents(unit.attr(QT_NAME("get_asset"))()), cents(st.attr(QT_NAME("get_fee"))()),
                                 cents(st.attr(QT_NAME("get_slippage"))()))));
    nb::dict r = booking(code, price, date, time, number, turnover, dir);
    r[QT_NAME("profit")] = profit;
    return r;
}

// --- matching -----------------------------------------------------------------------

void simulate_trade_order(nb::handle self, nb::handle market, nb::handle order, nb::handle price,
                          nb::handle trade_date, nb::handle trade_time) {
    nb::object unit = unit_of(self, market);
    nb::object orders = unit.attr(QT_NAME("orders"));
    // The order is stored as traded before the booking starts, so code called from the booking
    // finds it already in that state.
    order.attr(QT_NAME("status")) = g.TRADED;
    order.attr(QT_NAME("price_traded")) = price;
    orders.attr(QT_NAME("update_one"))(order);
    orders.attr(QT_NAME("save_record"))();
    nb::dict kw;
    kw[QT_NAME("market")] = market;
    kw[QT_NAME("dir")] = order.attr(QT_NAME("dir"));
    kw[QT_NAME("code")] = order.attr(QT_NAME("code"));
    kw[QT_NAME("date")] = trade_date;
    kw[QT_NAME("time")] = trade_time;
    kw[QT_NAME("number")] = order.attr(QT_NAME("number"));
    // The booking receives the order's own price. The matched price passed to this method is kept
    // in price_traded.
    kw[QT_NAME("price")] = order.attr(QT_NAME("price"));
    kw[QT_NAME("order_no")] = order.attr(QT_NAME("order_no"));
    // Any trade type other than open is booked as a close. The call goes through the attribute so
    // that a subclass's trade_open or trade_close is used.
    bool opening = eq(order.attr(QT_NAME("trade_type")), g.open);
    nb::object booked = self.attr(opening ? "trade_open" : "trade_close")(**kw);
    // A fill the booking refuses is no fill.
    if (booked.is_none() || PyBool_Check(booked.ptr())) {
        nb::dict st;
        st[QT_NAME("order_no")] = order.attr(QT_NAME("order_no"));
        st[QT_NAME("status")] = g.REJECTED;
        orders.attr(QT_NAME("update_status"))(g.stOrderStatus(**st));
        orders.attr(QT_NAME("save_record"))();
    }
}

// The sending orders of a unit, or nothing when there are none (the fast path).
nb::object sending_of(nb::handle self, nb::handle market) {
    nb::object unit = unit_of(self, market);
    nb::object sending = get_attr(get_attr(unit, g.a_orders), g.a_orders_sending);
    // Asks for the length alone and returns an invalid object for an empty collection, which
    // spares callers a list copy on records that have nothing to fill.
    Py_ssize_t n = PyObject_Length(sending.ptr());
    if (n < 0)
        throw nb::python_error();
    return n == 0 ? nb::object() : sending;
}

void simulate_force_trade(nb::handle self, nb::handle market, nb::handle, nb::handle) {
    nb::object sending = sending_of(self, market);
    if (!sending.is_valid())
        return;
    // Filling an order updates the order book, which can change this collection, so the loop walks
    // a copy.
    nb::list copy = to_list(sending);
    // No market price takes part: each order is filled at its own price, with its own date and
    // time. The last two parameters exist so that the call has the shape of the other record
    // handlers.
    for (nb::handle order : copy)
        self.attr("simulate_trade_order")(market, order, order.attr("price"), order.attr("date"),
                                          order.attr("order_time"));
}

// Matches the waiting orders of a market against one record. It returns early, without a fill, for
// other data types, for a market with no waiting orders and for a record without a price.
void deal_brokered(nb::handle self, nb::handle market, nb::handle type, nb::handle data) {
    bool is_tran = eq(type, g.tran);
    if (!is_tran && !eq(type, g.hq) && !eq(type, g.hhq))
        return;
    nb::object sending = sending_of(self, market);
    if (!sending.is_valid())
        return;
    // The price of a trade is preferred and the close of a bar is the fallback. A record with
    // neither is skipped without an error.
    nb::object price = lookup(data, g.k_trade_price);
    if (!price.is_valid())
        price = lookup(data, g.k_close);
    if (!price.is_valid())
        return;
    price = qt::bind::price_value(price);
    if (is_tran) {
        nb::object tt = lookup(data, g.k_trade_type);
        if (tt.is_valid() && eq(tt, nb::int_(52)))
            return;
    }
    nb::object code = item(data, g.k_code);
    // Matching orders are collected first and filled afterwards, so the comparison with the limits
    // is finished before any fill changes the books.
    nb::list hits;
    for (nb::handle order : to_list(sending)) {
        if (!eq(order.attr("code"), code))
            continue;
        nb::object dir = order.attr("dir"), limit = order.attr("price");
        // A buy fills when its limit is at or above the price, a sell when its limit is at or
        // below it. At a price of 10.00, a buy limit of 10.05 fills and a sell limit of 10.05
        // keeps waiting.
        if ((eq(dir, g.buy) && qt::py::compare(limit, price, Py_GE)) ||
            (eq(dir, g.sell) && qt::py::compare(limit, price, Py_LE)))
            hits.append(order);
    }
    if (nb::len(hits) == 0)
        return;
    // Read after a match was found, so a record without date or time raises an error just in the
    // case where a fill needs them.
    nb::object date = item(data, g.k_date), time = item(data, g.k_time);
    for (nb::handle order : hits)
        self.attr("simulate_trade_order")(market, order, price, date, time);
}

void force_all(nb::handle self) {
    // Iterating the unit mapping gives its market keys, and the copy keeps the loop steady while
    // fills run. The method's type and data arguments are left at their defaults.
    nb::list markets = to_list(self.attr("c"));
    for (nb::handle market : markets)
        self.attr("simulate_force_trade")(market);
}

// --- the per-record path ------------------------------------------------------------------

// After the strategy saw a record: without tick matching, the market's sending
// orders are filled.
void after_record(nb::handle self, nb::handle market, bool brokered) {
    if (brokered)
        return;
    // When the class's own method is in place, it is called directly in C++ and the Python call is
    // saved. A subclass or instance that replaces it still gets its version called.
    if (qt::kit::is_own(self, g.a_simulate_force_trade.ptr(), g.f_simulate_force_trade))
        simulate_force_trade(self, market, nb::none(), nb::none());
    else
        self.attr(g.a_simulate_force_trade)(market);
}

void on_tick_after(nb::handle self, nb::handle market, nb::handle, nb::handle) {
    // Type and data are ignored: whether orders are filled here depends on the deal_brokered
    // switch alone.
    after_record(self, market, deal_brokered_on(self));
}

// Handles one record in four steps: match waiting orders, start a new day if the date changed, let
// the strategy see the record, then run the after-step. Matching comes first, so an order the
// strategy sends on this record is not matched against the same record.
void on_tick(nb::handle self, nb::handle market, nb::handle type, nb::handle data) {
    if (deal_brokered_on(self))
        call3(self, g.a_deal_brokered, market, type, data);
    nb::object date = lookup(data, g.k_date);
    // A record without a date starts no new day.
    if (date.is_valid() && !eq(date, get_attr(self, g.a_tick_date)))
        self.attr("day_begin")(date);
    nb::object policy = get_attr(self, g.a_policy);
    // Without a policy the record still passes through matching, day change and the after-step.
    if (!policy.is_none())
        call3(policy, g.a_on_tick, market, type, data);
    if (qt::kit::is_own(self, g.a_on_tick_after.ptr(), g.f_on_tick_after))
        after_record(self, market, deal_brokered_on(self));  // the strategy may switch it
    else
        call3(self, g.a_on_tick_after, market, type, data);
}

void on_tick_event(nb::handle self, nb::handle event) {
    nb::object data = get_attr(event, g.a_data);
    nb::object market = item(data, g.k_market), type = item(data, g.k_type);
    nb::object datas = item(data, g.k_datas);
    nb::object it = nb::steal(PyObject_GetIter(datas.ptr()));
    // A null result means that datas is not iterable; the Python error is already set and is
    // raised here.
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(next);
        nb::object time = lookup(rec, g.k_time);
        // Set before the record is handled, because send_order stamps new orders with the trader's
        // tick_time. A record without a time leaves the previous value in place.
        if (time.is_valid())
            set_attr(self, g.a_tick_time, time);
        // The direct call is used when on_tick has not been replaced; otherwise the replacement is
        // called by name.
        if (qt::kit::is_own(self, g.a_on_tick.ptr(), g.f_on_tick))
            on_tick(self, market, type, rec);
        else
            call3(self, g.a_on_tick, market, type, rec);
    }
    // PyIter_Next returns null both at the end and on failure, so an error raised by the iterator
    // would pass for a normal end without this test.
    if (PyErr_Occurred())
        throw nb::python_error();
}

// --- pending saves on the way out ----------------------------------------------------------

// The books' saves behind the replay, written and waited for.
void wait_saves(nb::handle self) {
    // The units write their saves in the background, as TradeUnitBkt turns on defer_saves. After
    // this loop the order and position books of each unit have been waited for.
    for (nb::handle unit : to_list(get_attr(self, g.a_c).attr("values")())) {
        unit.attr("orders").attr("wait_saves")();
        unit.attr("positions").attr("wait_saves")();
    }
}

// Every live broker's (the replay's way out: the brokers are not on its stack).
void wait_all_saves() {
    // The list holds strong references, so no broker can disappear from the weak set while the
    // loop runs.
    for (nb::handle broker : to_list(g.brokers))
        wait_saves(broker);
}

// --- the trader ------------------------------------------------------------------------

void build_trader(nb::module_ m) {
    auto a = [](const char *name) { return nb::arg(name).none(); };
    nb::dict conf;
    conf[g.stock] = m.attr("TradeStock");
    conf[g.future] = m.attr("TradeFuture");
    conf[g.option] = m.attr("TradeOption");
    ClassDef(m, "ReplayBroker", nb::make_tuple(g.TraderImp))
        .attr("__doc__", nb::str("回测系统交易对象"))
        .attr("_conf", conf)
        .def(
            "__init__",
            [](nb::handle self, nb::handle env, nb::handle mv, nb::handle capital, nb::handle evt,
               nb::handle gateway) {
                g.TraderImp.attr("__init__")(self, env, mv, capital, evt, gateway);
                // Entered after the base's constructor succeeded. The set is weak, so being listed
                // does not keep a finished broker alive.
                g.brokers.attr("add")(self);
                self.attr("last_tick_date") = nb::int_(0);
                // The first number handed out carries sequence 1, since the counter is stepped
                // before use.
                self.attr("local_no_seq") = nb::int_(0);
                // The previous run's record files.
                nb::object os = g.module.attr("os");
                // The path is relative, so it depends on the working directory at construction.
                // Directories that match the pattern are left alone.
                for (nb::handle path : g.module.attr("glob").attr("glob")(os.attr("path").attr("join")("rec", "*.rec")))
                    if (truthy(os.attr("path").attr("isfile")(path)))
                        os.attr("remove")(path);
            },
            a("env"), a("marketVault"), a("capital"), a("evt_trader"), a("gateway"))
        .def("get_local_no_seq", &get_local_no_seq)
        .def("wait_saves", &wait_saves, "Writes the saves of the units' order and position books, and waits for them.")
        // An exception out of a handler passes once the books' held-back saves
        // are written: the order and position files then agree with the journal.
        .def(
            "on_tick_event",
            [](nb::handle self, nb::handle event) {
                qt::kit::cleanup_on_error([&] { on_tick_event(self, event); }, [&] { wait_saves(self); });
            },
            a("event"))
        .def(
            "on_timer_event",
            [](nb::handle self, nb::handle event) {
                // The base's handler is called through the class, not through self, which would
                // lead back into this override.
                qt::kit::cleanup_on_error([&] { g.TraderImp.attr("on_timer_event")(self, event); }, [&] { wait_saves(self); });
            },
            a("event"))
        .def(
            "on_day",
            [](nb::handle self, nb::handle event) {
                qt::kit::cleanup_on_error([&] { g.TraderImp.attr("on_day")(self, event); }, [&] { wait_saves(self); });
            },
            a("event") = nb::none())
        .def("on_tick", &on_tick, a("market"), a("type"), a("data"))
        .def("on_timer",
             [](nb::handle self) {
                 // Without matching, the timer fills waiting orders in all markets, including
                 // those that got no record. With matching on, they keep waiting for a price.
                 if (!deal_brokered_on(self))
                     force_all(self);
             })
        .def("on_tick_after", &on_tick_after, a("market"), a("type"), a("data"))
        .def(
            "day_end",
            [](nb::handle self, nb::handle date) {
                // The base's day end runs first; orders still waiting after it are then filled in
                // all markets unless matching is on.
                g.TraderImp.attr("day_end")(self, date);
                if (!deal_brokered_on(self))
                    force_all(self);
            },
            a("date"))
        .def("trade_open", &trade_open, a("market"), a("dir"), a("code"), a("date"), a("time"), a("number"),
             a("price"), a("order_no"), nb::arg("extra"))
        .def("trade_close", &trade_close, a("market"), a("dir"), a("code"), a("date"), a("time"),
             a("order_no") = nb::int_(0), a("number") = nb::none(), a("price") = nb::none())
        .def("deal_brokered", &deal_brokered, a("market"), a("type"), a("data"))
        .def("simulate_trade_order", &simulate_trade_order, a("market"), a("order"), a("price"), a("trade_date"),
             a("trade_time"))
        .def("simulate_force_trade", &simulate_force_trade, a("market"), a("type") = nb::none(),
             a("data") = nb::none())
        .finish();
    // The functions are taken from the finished class, as these are the objects that is_own
    // compares against to tell whether a method was replaced. Reading them before finish() would
    // be too early.
    nb::object ns = m.attr("ReplayBroker").attr("__dict__");
    g.f_on_tick = ns[g.a_on_tick];
    g.f_on_tick_after = ns[g.a_on_tick_after];
    g.f_simulate_force_trade = ns[g.a_simulate_force_trade];
}

// --- the units ---------------------------------------------------------------------------

nb::object send_order(nb::handle self, nb::handle trade_type, nb::handle dir, nb::handle code, nb::handle number,
                      nb::handle price, nb::handle order_type) {
    nb::object trader = self.attr(QT_NAME("trader"));
    nb::dict r = qt::bind::order_fields(self, trade_type, dir, code, number, price, order_type);
    r[QT_NAME("name")] = self.attr(QT_NAME("get_code_name"))(code);
    // Date and time are those of the simulated record, not of the wall clock.
    r[QT_NAME("date")] = nb::int_(trader.attr(QT_NAME("tick_date")));
    r[QT_NAME("time")] = nb::int_(trader.attr(QT_NAME("tick_time")));
    // Two separate numbers are drawn, so local_no and order_no of one order differ, and each order
    // advances the sequence by two.
    r[QT_NAME("local_no")] = trader.attr(QT_NAME("get_local_no_seq"))();
    r[QT_NAME("order_no")] = trader.attr(QT_NAME("get_local_no_seq"))();
    nb::object req = g.stSendOrder(**r);
    self.attr(QT_NAME("orders")).attr(QT_NAME("send_order"))(req);
    return req;
}

// Values the unit for one day and records margin, profit, asset, net value, fee and slippage. The
// margin update has to come first, because the cash and total margin read further down depend on
// it.
void day_statist(nb::handle self, nb::handle date) {
    nb::tuple margins = to_tuple(self.attr(QT_NAME("update_margin"))(date));
    if (nb::len(margins) != 2)
        qt::kit::raise(PyExc_ValueError, "update_margin answers (margin before, margin after)");
    nb::object capital = self.attr(QT_NAME("capital")), st = self.attr(QT_NAME("statist"));
    // The cash book gets the total margin before and after the revaluation and can settle the
    // difference.
    capital.attr(QT_NAME("update_margin"))(margins[0], margins[1]);
    nb::object margin = self.attr(QT_NAME("get_total_margin"))();
    st.attr(QT_NAME("record_day_margin"))(date, margin);
    auto money = [](nb::handle v, const char *name) { return qt::bind::money_arg(v, "day_statist", name); };
    nb::object close_profit = st.attr(QT_NAME("get_close_profit"))();
    nb::object floating = self.attr(QT_NAME("get_pos_profit"))(g.both);
    nb::object profit = close_profit + floating;
    // An integer or other non-float sum is kept as it is. For a plain float the two parts are
    // added again in exact money, since binary addition can turn 0.1 + 0.2 into
    // 0.30000000000000004.
    if (PyFloat_CheckExact(profit.ptr()))  // the two amounts added exactly
        profit = qt::bind::money_value(money(close_profit, "close profit") + money(floating, "floating profit"));
    st.attr(QT_NAME("record_day_profit"))(date, profit);
    // Built from cash, premium, margin and floating profit, all read after the margin update so
    // that they describe the same moment.
    nb::object asset = qt::bind::money_value(qt::booking::asset(
        money(capital.attr(QT_NAME("get_cash"))(), "cash"), money(self.attr(QT_NAME("get_pos_premium"))(g.both), "premium"),
        money(margin, "margin"), money(self.attr(QT_NAME("get_pos_profit"))(g.both), "floating profit")));
    st.attr(QT_NAME("record_day_asset"))(date, asset);
    nb::object init = capital.attr(QT_NAME("get_init_money"))();
    // Python's true division: an asset of 1050000 on an initial 1000000 gives 1.05, integers
    // included. An initial amount of 0 raises ZeroDivisionError.
    PyObject *nv = PyNumber_TrueDivide(asset.ptr(), init.ptr());
    if (!nv)
        throw nb::python_error();
    st.attr(QT_NAME("record_day_net_value"))(date, nb::steal(nv));
    st.attr(QT_NAME("record_day_fee"))(date, st.attr(QT_NAME("get_fee"))());
    st.attr(QT_NAME("record_day_slippage"))(date, st.attr(QT_NAME("get_slippage"))());
    // Comes last, when the figures of the day have been recorded.
    st.attr(QT_NAME("print_day_data"))(date);
}

void build_unit_base(nb::module_ m) {
    auto a = [](const char *name) { return nb::arg(name).none(); };
    // The finished class is kept in g because the methods below need it to find their base. They
    // read it when called, by which time the assignment has happened.
    g.unit_bkt =
        ClassDef(m, "TradeUnitBkt", nb::make_tuple(g.TradeUnit))
            .attr("__doc__", nb::str("回测交易单元基类"))
            .def(
                "__init__",
                [](nb::handle self, nb::handle env, nb::handle trader, nb::handle dc, nb::handle capital,
                   nb::handle gateway) {
                    // The base's constructor runs first, as the orders and positions books used
                    // below must exist before they can be switched.
                    g.TradeUnit.attr("__init__")(self, env, trader, dc, capital, gateway);
                    // Saves in a backtest are written behind the replay, waited for at each settlement.
                    self.attr("orders").attr("defer_saves") = true;
                    self.attr("positions").attr("defer_saves") = true;
                    // Each unit has statistics of its own, made for its market; trade_open,
                    // trade_close and day_statist write to them.
                    self.attr("statist") = g.Statistics(self.attr("market"));
                },
                a("env"), a("trader"), a("dc"), a("capital"), a("gateway"))
            .def(
                "startup",
                [](nb::handle self, nb::handle begin, nb::handle end) {
                    // The statistics are started before the base, so they are ready if the base's
                    // startup reaches them.
                    self.attr("statist").attr("startup")(begin, end);
                    super_of(g.unit_bkt, self).attr("startup")(begin, end);
                },
                a("begin_time"), a("end_time"))
            .def("_send_order", &send_order, a("trade_type"), a("dir"), a("code"), a("number"), a("price"),
                 a("order_type") = g.LIMIT, "报单， 从基类派生，做具体实现")
            .def(
                "get_code_name",
                [](nb::handle self, nb::handle code) -> nb::object {
                    nb::object info = self.attr("get_code_info")(code);
                    // Units without code information use the code itself as the name, which is
                    // what happens for TradeFuture.
                    return info.is_none() ? nb::borrow(code) : item(info, nb::str("name"));
                },
                a("code"))
            .def(
                "day_settlement",
                [](nb::handle self, nb::handle day) {
                    // Margins revalued (and the cash moved) before the books settle and
                    // save: the files then hold what the cash paid.
                    self.attr("day_statist")(day);
                    // Skips to the base of TradeUnitBkt whatever subclass self is, so a further
                    // subclass cannot cause endless recursion.
                    super_of(g.unit_bkt, self).attr("day_settlement")(day);
                },
                a("settlement_day"))
            .def("day_statist", &day_statist, a("date"))
            .def(
                "stop",
                [](nb::handle self, nb::handle date) {
                    // A final settlement comes first, so the last day is recorded. The saves it
                    // starts are then waited for, and the statistics are closed last, when the
                    // figures and files are complete.
                    self.attr("day_settlement")(date);
                    self.attr("orders").attr("wait_saves")();
                    self.attr("positions").attr("wait_saves")();
                    self.attr("statist").attr("stop")(date);
                },
                a("date"))
            .finish();
}

// --- stock unit -------------------------------------------------------------------------------

bool cancel_order(nb::handle self, nb::handle code, nb::handle dir) {
    // Accepts a plain str or None. A subclass of str is refused too, because the check is for the
    // exact type.
    if (!PyUnicode_CheckExact(code.ptr()) && !code.is_none()) {
        PyErr_Format(PyExc_TypeError, "cancel_order() argument 'code' must be str, not '%.200s'",
                     Py_TYPE(code.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object orders = self.attr("orders");
    bool result = false;
    nb::object order = orders.attr("get_pending_order")(code, dir);
    // Asks the book for one order at a time. Marking it CANCELED and updating the book should take
    // it out of the next answer, so the loop goes on until none is left.
    while (!order.is_none()) {
        nb::object status = order.attr("status");
        // Ends the loop on an order in any other state; without this, an order that cannot be
        // canceled here would be returned again and again.
        if (!eq(status, g.PENDING) && !eq(status, g.TRADED_PART))
            break;
        order.attr("status") = g.CANCELED;
        orders.attr("update_one")(order);
        result = true;
        order = orders.attr("get_pending_order")(code, dir);
    }
    // True when at least one order was canceled, false when there was none to cancel.
    return result;
}

// A number of the dividend rule; a float32 amount counts as its decimal.
double as_double(nb::handle v, const char *name) { return qt::bind::price_arg(v, "process_dividend", name); }

// "date<TAB>code<TAB>amount<TAB>cash", both to the cent.
nb::object money_line(nb::handle date, nb::handle code, const qt::money::Exact &amount, nb::handle cash) {
    return fmt("%d\t%s\t%s\t%s",
               nb::make_tuple(date, code, nb::str(qt::money::cents_text(amount).c_str()),
                              qt::bind::cents(cash, "process_dividend", "cash")));
}

// Enters bonus shares as an opening buy with no turnover and no commission, so shares are added
// and no cash moves. The date argument is unused: the record is stamped with the trader's
// tick_date.
void transfer(nb::handle self, nb::handle code, nb::handle, nb::handle price, nb::handle number) {
    nb::object trader = self.attr("trader");
    nb::object name = self.attr("get_code_name")(code);
    nb::dict t;
    t["market"] = self.attr("market");
    t["code"] = code;
    t["date"] = trader.attr("tick_date");
    t["tran_time"] = nb::int_(0);
    t["dir"] = g.buy;
    t["trade_type"] = g.open;
    t["price"] = price;
    t["number_traded"] = number;
    t["order_no"] = nb::int_(0);
    t["tran_no"] = trader.attr("get_local_no_seq")();
    t["turnover"] = nb::int_(0);
    t["name"] = name;
    t["op_name"] = nb::str("红股入账");
    t["commission"] = nb::int_(0);
    nb::object tran = g.stTran(**t);
    nb::object trans = self.attr("trans");
    // There is no order behind this record, its order_no being 0, so the transaction book is told
    // not to look for one.
    trans.attr("update_one")(tran, nb::arg("check_order") = false);
    trans.attr("save_record")();
}

// Applies the day's corporate actions to the buy positions. For each code the position is adjusted
// first, then bonus shares are booked, the rights purchase is queued and the cash dividend is
// credited. The queued purchases are filled together at the end.
void process_dividend(nb::handle self, nb::handle date) {
    nb::object stock = self.attr("dc").attr("stock");
    nb::object div = nb::getattr(stock, "div", nb::none());
    // Without dividend data, or with an empty set, the day passes with no booking.
    if (div.is_none() || !truthy(div))
        return;
    nb::object entry = item(self.attr("env"), self.attr("market"));
    if (eq(entry.attr("get")("trade_use_data"), g.rehb))
        return;
    nb::object capital = self.attr("capital"), trader = self.attr("trader");
    bool is_trade = false, is_dividend = false;
    nb::object positions = self.attr("positions");
    nb::list rights;  // local numbers of the rights purchases queued here
    // A copy of the positions, since the bookings in the loop change the position book.
    nb::list codes = to_list(positions.attr("pos_buy").attr("items")());
    for (nb::handle pair : codes) {
        nb::object code = pair[0], pos = pair[1];
        nb::object D = item(div, code);
        if (D.is_none())
            continue;
        // Calling __eq__ directly keeps the result as the row-by-row comparison, which then
        // selects the rows of this date. No matching row means that the code has no event today.
        nb::object sel = item(D, D.attr("__getitem__")(g.k_date).attr("__eq__")(date));
        if (sel.is_none() || eq(sel.attr("size"), nb::int_(0)))
            continue;
        // If several rows carry the same date, the first one counts.
        nb::object rec = item(sel.attr("iloc"), nb::int_(0));
        double qty = as_double(item(rec, nb::str("qty")), "qty");
        double price = as_double(item(rec, nb::str("price")), "price");
        double dividend = as_double(item(rec, nb::str("dividend")), "dividend");
        double transfer_ = as_double(item(rec, nb::str("transfer")), "transfer");
        double held = as_double(pos.attr("number"), "number");
        // The figures of the rule are per ten shares, and a part of ten earns nothing: 1234 held
        // gives 123, and 9 held gives 0 and skips the code.
        long num = static_cast<long>(held / 10);
        if (num <= 0)
            continue;
        // Remembered before _ex_date resets the cost, because the bonus share record below is
        // booked at the old price.
        nb::object before = pos.attr("price");
        // What the whole tens bring: the cost reset follows what is credited.
        using qt::money::Exact;
        // The log line further down shows num times the dividend, for example 123 * 2.5 = 307.5,
        // whereas the amount credited and used for the cost reset is the one from net_dividend.
        Exact dividend_money = dividend > 0 ? qt::booking::net_dividend(num, qt::money::decimal_of(dividend)) : Exact();
        long long shares = transfer_ > 0 ? qt::booking::ex_date_shares(num, transfer_) : 0;
        // Runs ahead of the transfer and the cash credit, and also when both figures are zero, as
        // for an event that is a rights issue alone.
        positions.attr("_ex_date")(code, qt::bind::money_value(dividend_money), shares);
        is_dividend = true;
        if (dividend > 0)
            write_log(channel("LOG_DIVIEND_DIVIEND"),
                      money_line(date, code, Exact(num) * qt::money::decimal_of(dividend), capital.attr("get_cash")()));
        if (shares > 0) {  // bonus shares of no whole share book nothing either
            self.attr("transfer")(code, date, before, shares);
            write_log(channel("LOG_DIVIEND_TRANSFER"), fmt("%d\t%s\t%d", nb::make_tuple(date, code, shares)));
        }
        // Both the quantity and the price must be positive for a rights issue; otherwise the share
        // count is 0 and the block is skipped.
        long long rights_shares = qty > 0 && price > 0 ? qt::booking::ex_date_shares(num, qty) : 0;
        if (rights_shares > 0) {  // a rights issue of no whole share books nothing
            // Worked out in exact money: 246 shares at 8.5 cost 2091.
            Exact need_cost = Exact(rights_shares) * qt::money::decimal_of(price);
            nb::object cash = capital.attr("get_cash")();
            write_log(channel("LOG_DIVIEND_QTY_COST"), money_line(date, code, need_cost, cash));
            // The comparison is strict, so cash that just equals the cost is not enough. The
            // dividend of this same code is credited further down and does not count yet, while
            // those of codes handled earlier in the loop do.
            if (need_cost < qt::bind::money_arg(capital.attr("get_cash")(), "process_dividend", "cash")) {
                // Queued through the base's builder; filled below with the others.
                nb::object req = super_of(g.trade_stock, self).attr("buy_one")(code, rights_shares, price);
                // The builder can answer None, in which case there is no order to remember. The
                // local number is how the order is found again among the waiting ones.
                if (!req.is_none())
                    rights.append(req.attr("local_no"));
                is_trade = true;
                write_log(channel("LOG_DIVIEND_BUY"), money_line(date, code, need_cost, capital.attr("get_cash")()));
            } else {
                write_log(channel("LOG_DIVIEND_BUY_FAILED"), money_line(date, code, need_cost, cash));
            }
        }
        // Tests the net amount, so a dividend that comes to nothing leaves no cash entry.
        if (dividend_money.sign() > 0) {
            capital.attr("add_cash")(qt::bind::money_value(dividend_money));
            nb::object name = self.attr("get_code_name")(code);
            nb::dict kw;
            kw["date"] = trader.attr("tick_date");
            kw["time"] = nb::int_(0);
            kw["code"] = code;
            kw["name"] = name;
            kw["op_name"] = nb::str("红利入账");
            kw["dir"] = g.buy;
            kw["num"] = nb::int_(0);
            kw["price"] = nb::int_(0);
            // logTran gets a record with no shares and no price, and the credited amount is
            // carried in the margin field.
            kw["margin"] = qt::bind::money_value(dividend_money);
            kw["commission"] = nb::int_(0);
            kw["tran_no"] = nb::str("0");
            kw["trade_code"] = nb::str("");
            self.attr("trans").attr("logTran")(**kw);
        }
    }
    // Done once after the loop, when the share counts and costs of the codes have been changed.
    if (is_dividend)
        positions.attr("update_margin")();
    if (!is_trade)
        return;
    nb::object market = self.attr("market");
    // Without matching, waiting orders are filled at their own price anyway, so the market's whole
    // waiting list is filled and the rights purchases with it.
    if (!deal_brokered_on(trader)) {
        trader.attr("simulate_force_trade")(market);
        return;
    }
    // Matching mode: the strategy's resting orders keep waiting for a price.
    for (nb::handle order : to_list(self.attr("orders").attr("orders_sending")))
        if (qt::kit::contains(rights, order.attr("local_no")))
            trader.attr("simulate_trade_order")(market, order, order.attr("price"), order.attr("date"),
                                                order.attr("order_time"));
}

void build_stock_unit(nb::module_ m) {
    auto a = [](const char *name) { return nb::arg(name).none(); };
    // Needs g.unit_bkt, so build_unit_base has to run first. The class is kept in g for the
    // super() calls in its own methods.
    g.trade_stock =
        ClassDef(m, "TradeStock", nb::make_tuple(g.unit_bkt, import("frame.DealerCore").attr("TradeStockBase")))
            .attr("__doc__", nb::str("股票交易单元"))
            .attr("market", g.stock)
            .attr("config", import("frame.Config").attr("stock"))
            .def("cancel_order", &cancel_order, a("code"), a("dir"), "撤单, 将所有未成交的报单都撤单")
            .def("process_dividend", &process_dividend, a("date"), "分红配股转增")
            .def("transfer", &transfer, a("code"), a("date"), a("price"), a("number"))
            .def(
                "day_begin",
                [](nb::handle self, nb::handle date) {
                    // The base opens the day first; the dividend step after it stamps its records
                    // with the trader's tick_date.
                    super_of(g.trade_stock, self).attr("day_begin")(date);
                    self.attr("process_dividend")(date);
                },
                a("date"))
            .finish();
}

// --- futures and option units -------------------------------------------------------------

nb::object k_day_closes(nb::handle self, nb::handle period) {
    nb::object k_day = nb::getattr(self.attr("dc").attr("stock"), "k_day", nb::none());
    if (k_day.is_none())
        return nb::object();
    nb::object s = item(k_day, self.attr("underlying"));
    if (s.is_none())
        return nb::object();
    return qt::bind::tail_values(s, g.k_close, int_value(period, "period"));
}

void build_market_units(nb::module_ m) {
    auto a = [](const char *name) { return nb::arg(name).none(); };
    // get_code_info answers None for futures, so the name falls back to the code and the trade
    // code of a record is an empty text.
    ClassDef(m, "TradeFuture", nb::make_tuple(g.unit_bkt))
        .attr("__doc__", nb::str("期货交易单元"))
        .attr("market", g.future)
        .attr("config", import("frame.Config").attr("future"))
        .def("get_code_info", [](nb::handle, nb::handle) { return nb::none(); }, a("code"))
        .finish();

    // A static handle, because the captureless lambdas below cannot hold the class themselves.
    // release() at the end leaves the reference in place, so the class stays valid for them.
    static nb::handle option_cls;
    option_cls =
        ClassDef(m, "TradeOption", nb::make_tuple(g.unit_bkt))
            .attr("__doc__", nb::str("期权交易单元"))
            .attr("market", g.option)
            .attr("config", import("frame.Config").attr("option"))
            .def(
                "__init__",
                [](nb::handle self, nb::handle env, nb::handle trader, nb::handle dc, nb::handle capital,
                   nb::handle gateway) {
                    // The unit's common setup comes first, and the underlying is then set up from
                    // env.
                    g.unit_bkt.attr("__init__")(self, env, trader, dc, capital, gateway);
                    qt::bind::init_option_underlying(self, env);
                },
                a("env"), a("trader"), a("dc"), a("capital"), a("gateway"))
            .def(
                "get_last_price",
                [](nb::handle self, nb::handle code) -> nb::object {
                    nb::object price = qt::bind::last_price(self.attr("dc").attr("option").attr("hq"), code, "close");
                    // No quote becomes 0, which trade_open and trade_close read as "no price" and
                    // answer by giving up the fill.
                    return price.is_none() ? nb::object(nb::int_(0)) : price;
                },
                a("code"))
            .def(
                "update_margin",
                [](nb::handle self, nb::handle) {
                    // Before and after are the same value, so day_statist reports no change of
                    // margin to the cash book for options.
                    nb::object margin = self.attr("positions").attr("calc_margin")();
                    return nb::make_tuple(margin, margin);
                },
                a("datetime"))
            .def(
                "get_underlying_volatility",
                [](nb::handle self, nb::handle period) -> nb::object {
                    // Computed on the first request and then kept. The period argument therefore
                    // counts just while no value is stored, and is remembered for the daily update
                    // in day_begin.
                    if (self.attr("underlying_volatility").is_none()) {
                        self.attr("volatility_calc_period") = period;
                        nb::object closes = k_day_closes(self, period);
                        if (!closes.is_valid())
                            return nb::none();
                        self.attr("underlying_volatility") = g.module.attr("Calc").attr("calc_volatility")(closes);
                    }
                    return self.attr("underlying_volatility");
                },
                a("period") = nb::int_(61), "获得标的物波动率")
            .def(
                "day_begin",
                [](nb::handle self, nb::handle date) {
                    super_of(option_cls, self).attr("day_begin")(date);
                    nb::object closes = k_day_closes(self, self.attr("volatility_calc_period"));
                    // Without daily closes the previous day's value stays in use.
                    if (closes.is_valid())
                        self.attr("underlying_volatility") = g.module.attr("Calc").attr("calc_volatility")(closes);
                },
                a("date"))
            .def(
                "get_code_info",
                [](nb::handle self, nb::handle code) {
                    return qt::bind::first_row_of_code(self.attr("dc").attr("option").attr("info"), code);
                },
                a("code"))
            .def(
                "add_temp_hq_datas",
                [](nb::handle self, nb::handle data) { self.attr("dc").attr("option").attr("hq").attr("append")(data); },
                a("data"), "回放record 时生成临时数据")
            .finish()
            .release();
}

}  // namespace

QT_MODULE(ReplayBroker, m) {
    m.doc() = "The backtest trader and its trading units.";
    // Stored first, because functions such as write_log and local_no reach their modules through
    // it. The modules are put on it as attributes and read at call time, so they can be replaced
    // from Python.
    g.module = nb::borrow(m);
    m.attr("os") = import("os");
    m.attr("glob") = import("glob");
    m.attr("time") = import("time");
    m.attr("log") = import("common.log");
    nb::object define = import("common.define");
    m.attr("define") = define;
    for (const char *name : {"MARKET", "DATA_TYPE", "DIR", "ORDER_STATUS", "TRADE_TYPE", "ORDER_TYPE", "LOG_TRADE"})
        m.attr(name) = define.attr(name);
    m.attr("Calc") = import("frame.Calc");
    m.attr("Config") = import("frame.Config");
    nb::object tu = import("frame.TraderUnit");
    g.TraderImp = tu.attr("TraderImp");
    g.TradeUnit = tu.attr("TradeUnit");
    m.attr("TraderImp") = g.TraderImp;
    m.attr("TradeUnit") = g.TradeUnit;
    m.attr("TradeStockBase") = import("frame.DealerCore").attr("TradeStockBase");
    nb::object obj = import("frame.Object");
    g.stTran = obj.attr("stTran");
    g.stSendOrder = obj.attr("stSendOrder");
    g.stOrderStatus = obj.attr("stOrderStatus");
    m.attr("stTran") = g.stTran;
    m.attr("stSendOrder") = g.stSendOrder;
    g.Statistics = import("frame.Statist").attr("Statistics");
    m.attr("Statistics") = g.Statistics;

    nb::object M = define.attr("MARKET"), DT = define.attr("DATA_TYPE"), D = define.attr("DIR");
    nb::object OS = define.attr("ORDER_STATUS"), TT = define.attr("TRADE_TYPE");
    // Enum members are fetched once, before the builders run: these use them as class attributes,
    // as keys of the trader's unit table and as the default order type.
    g.stock = M.attr("stock"), g.future = M.attr("future"), g.option = M.attr("option");
    g.tran = DT.attr("tran"), g.hq = DT.attr("hq"), g.hhq = DT.attr("hhq"), g.rehb = DT.attr("rehb");
    g.buy = D.attr("buy"), g.sell = D.attr("sell"), g.both = D.attr("both");
    g.open = TT.attr("open"), g.close = TT.attr("close");
    g.PENDING = OS.attr("PENDING"), g.TRADED_PART = OS.attr("TRADED_PART"), g.TRADED = OS.attr("TRADED");
    g.CANCELED = OS.attr("CANCELED"), g.REJECTED = OS.attr("REJECTED");
    g.LIMIT = define.attr("ORDER_TYPE").attr("LIMIT");
    // Interned names let attribute and dict lookups succeed on pointer identity in the usual case,
    // which matters for names used with each record.
    auto intern = [](const char *s) { return nb::steal(PyUnicode_InternFromString(s)); };
    g.k_date = intern("date"), g.k_time = intern("time"), g.k_code = intern("code");
    g.k_close = intern("close"), g.k_trade_price = intern("trade_price"), g.k_trade_type = intern("trade_type");
    g.k_deal_brokered = intern("deal_brokered");
    g.k_market = intern("market"), g.k_type = intern("type"), g.k_datas = intern("datas");
    g.a_data = intern("data"), g.a_env = intern("env"), g.a_policy = intern("policy");
    g.a_tick_date = intern("tick_date"), g.a_tick_time = intern("tick_time"), g.a_on_tick = intern("on_tick");
    g.a_on_tick_after = intern("on_tick_after"), g.a_day_begin = intern("day_begin");
    // One string serves two purposes: the key of the switch in env and the name of the trader's
    // method.
    g.a_deal_brokered = g.k_deal_brokered;
    g.a_simulate_force_trade = intern("simulate_force_trade");
    g.a_c = intern("c"), g.a_orders = intern("orders"), g.a_orders_sending = intern("orders_sending");

    // Created before a trader can be constructed, as the constructor adds itself to the set.
    g.brokers = import("weakref").attr("WeakSet")();
    m.def("_wait_saves", &wait_all_saves,
          "Writes the pending saves of every live broker's books, and waits for them (a replay ended by an error).");
    m.def("local_no", &local_no, nb::arg("seq"),
          "The process-wide local number generator shared by every trader: a 13-digit text.");
    // The order matters: the stock and market units derive from the class made in the first step,
    // and the trader reads the finished unit classes from the module.
    build_unit_base(m);
    build_stock_unit(m);
    build_market_units(m);
    build_trader(m);
}

// TradeUnit: a trading unit of one market with its order, position and transaction books.
#include "trader_unit.hpp"

#include "qtbind/number_args.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/money.hpp"

namespace trader_unit {

namespace {

using qt::kit::truthy;
using qt::py::checked;
using qt::py::item;

// Wires the unit in dependency order: the plain collaborators are stored first, then the order and
// position books are built, then the transactions object that needs both. `market` and `config`
// are read through self, so a subclass has to provide them before this runs. Order, Position and
// Transactions are looked up in the module at each construction, not bound once.
void init(nb::handle self, nb::handle env, nb::handle trader, nb::handle dc, nb::handle capital, nb::handle gateway) {
    set_attr(self, QT_NAME("env").ptr(), env);
    set_attr(self, QT_NAME("trader").ptr(), trader);
    set_attr(self, QT_NAME("dc").ptr(), dc);
    set_attr(self, QT_NAME("capital").ptr(), capital);
    set_attr(self, QT_NAME("gateway").ptr(), gateway);
    set_attr(self, QT_NAME("_callback").ptr(), nb::none());
    nb::object orders = call_method(get_attr(g.module, QT_NAME("Order").ptr()), QT_NAME("create_orders_manager").ptr(),
                                    {get_attr(self, QT_NAME("market").ptr()), trader, dc});
    set_attr(self, QT_NAME("orders").ptr(), orders);
    nb::object positions = call_method(get_attr(g.module, QT_NAME("Position").ptr()), QT_NAME("create_position_manager").ptr(),
                                       {get_attr(self, QT_NAME("market").ptr()), dc, get_attr(self, QT_NAME("config").ptr())});
    set_attr(self, QT_NAME("positions").ptr(), positions);
    nb::object cls = get_attr(g.module, QT_NAME("Transactions").ptr());
    // Reads both books back from self, so the transactions object is given the very books the unit
    // uses. This has to come after the two assignments above.
    nb::object trans = cls(get_attr(self, QT_NAME("market").ptr()), get_attr(self, QT_NAME("orders").ptr()),
                           get_attr(self, QT_NAME("positions").ptr()));
    set_attr(self, QT_NAME("trans").ptr(), trans);
}

// Starts the order book, then the positions, then the transactions built on them. The begin and
// end times are accepted but not used here.
void startup(nb::handle self, nb::handle, nb::handle) {
    call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("startup").ptr());
    call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("startup").ptr());
    call_method(get_attr(self, QT_NAME("trans").ptr()), QT_NAME("startup").ptr());
}

// Settles orders before positions and passes the same day to both. The transactions object takes
// no part in this step.
void day_settlement(nb::handle self, nb::handle day) {
    call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("settlement").ptr(), {day});
    call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("settlement").ptr(), {day});
}

// Placeholder that raises, so a unit can place orders only when its subclass defines
// `_send_order`. The order methods reach that definition because they look the name up on self.
void send_order(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {
    qt::kit::raise(PyExc_NotImplementedError, "_send_order belongs to the broker's unit");
}

// self._send_order(trade_type, dir, code, number, price, order_type)
template <bool Open, bool Buy>
nb::object order_of(nb::handle self, nb::handle code, nb::handle number, nb::handle price, nb::handle order_type) {
    // The two template flags become the first two arguments. For example, close_sell is
    // order_of<false, true>, which calls _send_order(close, buy, code, number, price, order_type).
    // The result of that call is returned unchanged.
    return call_method(self, QT_NAME("_send_order").ptr(),
                       {Open ? g.open : g.close, Buy ? g.buy : g.sell, code, number, price, order_type});
}

// The set of open statuses is read through self, so a subclass may replace `_OPEN`, and every
// cancel path that uses this test follows it.
bool is_open(nb::handle self, nb::handle order) {
    return qt::kit::contains(get_attr(self, QT_NAME("_OPEN").ptr()), get_attr(order, QT_NAME("status").ptr()));
}

// Both the code and the status must match. The side is compared only when `dir` is not `both`, so
// `both` accepts orders of either side.
bool wanted(nb::handle self, nb::handle order, nb::handle code, nb::handle dir) {
    return eq(get_attr(order, QT_NAME("code").ptr()), code) &&
           (eq(dir, g.both) || eq(get_attr(order, QT_NAME("dir").ptr()), dir)) && is_open(self, order);
}

// Appends the orders of `source` the cancel is meant for.
void collect(nb::handle self, nb::list &orders, nb::handle source, nb::handle code, nb::handle dir) {
    nb::object it = checked(PyObject_GetIter(source.ptr()));
    // PyIter_Next hands over a new reference, which steal takes without raising the count again.
    while (PyObject *o = PyIter_Next(it.ptr())) {
        nb::object order = nb::steal(o);
        if (wanted(self, order, code, dir))
            orders.append(order);
    }
    // A null from PyIter_Next means either the end or a failure, and only the pending error tells
    // them apart. Without this check, a failed walk would look like a complete one.
    if (PyErr_Occurred())
        throw nb::python_error();
}

// Gathers the matching orders from the sending and pending collections first and cancels them
// afterwards. Cancelling updates the order book, and changing a collection while it is being
// iterated could break the walk.
nb::object cancel_order(nb::handle self, nb::handle code, nb::handle dir) {
    nb::list orders;
    collect(self, orders, get_attr(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_sending").ptr()), code, dir);
    collect(self, orders,
            call_method(get_attr(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_pending").ptr()), QT_NAME("values").ptr()),
            code, dir);
    // Stays False when nothing matched or each cancel was refused. Otherwise it ends as the last
    // truthy answer, so answers of True, False give True.
    nb::object result = nb::bool_(false);
    for (nb::handle order : orders) {
        // Called through self so that a subclass's own `_cancel_order` is used.
        nb::object r = call_method(self, QT_NAME("_cancel_order").ptr(), {order});
        if (truthy(r))
            result = r;
    }
    return result;
}

// Looks for the local number among the orders still being sent, then asks the order book. The
// first match in the sending collection wins, and the book is not asked in that case.
nb::object cancel_order_by_no(nb::handle self, nb::handle local_no) {
    // Copies the collection into a list, so the walk does not depend on the original staying
    // unchanged while Python comparisons run.
    nb::object sending = checked(PySequence_List(get_attr(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_sending").ptr()).ptr()));
    nb::object order;
    for (nb::handle o : nb::borrow<nb::list>(sending)) {
        if (eq(get_attr(o, QT_NAME("local_no").ptr()), local_no)) {
            order = nb::borrow(o);
            break;
        }
    }
    // An object that is not valid means the sending search found nothing. This differs from None,
    // which is the book's answer for an unknown number.
    if (!order.is_valid())
        order = call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("get_order_by_local_id").ptr(), {local_no});
    // The None test must come first, because is_open reads the order's status. An unknown order
    // and one that is no longer open both answer False.
    if (order.is_none() || !is_open(self, order))
        return nb::bool_(false);
    return call_method(self, QT_NAME("_cancel_order").ptr(), {order});
}

nb::object cancel_one(nb::handle self, nb::handle order) {
    nb::object gateway = get_attr(self, QT_NAME("gateway").ptr());
    if (gateway.is_none()) {
        // The status is set before update_one, so the order book already sees the order as
        // cancelled when it files it.
        set_attr(order, QT_NAME("status").ptr(), g.CANCELED);
        call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("update_one").ptr(), {order});
        return nb::bool_(true);
    }
    nb::object order_no = get_attr(order, QT_NAME("order_no").ptr());
    // Returns before a request is built or the book is told, so an order without a number is left
    // exactly as it was.
    if (!truthy(order_no))
        return nb::bool_(false);
    nb::dict kw;
    kw["order_no"] = get_attr(order, QT_NAME("order_no").ptr());
    kw["gateway_name"] = get_attr(self, QT_NAME("market").ptr());
    // Taken before cancel_sent is called below, so the request carries the status the order had
    // before the cancel was recorded.
    kw["status"] = get_attr(order, QT_NAME("status").ptr());
    nb::object req = get_attr(get_attr(g.module, QT_NAME("Object").ptr()), QT_NAME("stCancelOrder").ptr())(**kw);
    // The book is told before the gateway, so an answer that arrives during the gateway call finds
    // the cancel already recorded. A falsy reply from the book stops here, and no request goes
    // out.
    if (!truthy(call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("cancel_sent").ptr(), {order})))
        return nb::bool_(false);
    call_method(get_attr(self, QT_NAME("gateway").ptr()), QT_NAME("cancel_order").ptr(), {req});
    return nb::bool_(true);
}

// self.orders.<name>(args...)
template <const char *Name>
nb::object from_orders1(nb::handle self, nb::handle a) {
    // Forwards to the book method called `Name` and returns its answer as is. The book is fetched
    // from self on each call, so no pointer to it is kept here.
    return call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME(Name).ptr(), {a});
}
template <const char *Name>
nb::object from_orders2(nb::handle self, nb::handle a, nb::handle b) {
    return call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME(Name).ptr(), {a, b});
}

// Returns the first order in the sending collection that fits the code and side, or None. Unlike
// the cancel search, it does not look at the status, so an order outside `_OPEN` can be returned
// too.
nb::object sended_order(nb::handle self, nb::handle code, nb::handle dir) {
    nb::object sending = get_attr(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_sending").ptr());
    nb::object it = checked(PyObject_GetIter(sending.ptr()));
    while (PyObject *o = PyIter_Next(it.ptr())) {
        nb::object order = nb::steal(o);
        if (eq(get_attr(order, QT_NAME("code").ptr()), code) && (eq(dir, g.both) || eq(get_attr(order, QT_NAME("dir").ptr()), dir)))
            return order;
    }
    // Separates a failed iteration from an exhausted one, so an error is not reported as "no such
    // order".
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::none();
}

// The market's `value` is the name of an attribute on `dc`: a value of "abc" would select dc.abc.
// A missing attribute gives None, which the callers handle as having no data.
nb::object container(nb::handle self) {
    nb::object value = get_attr(get_attr(self, QT_NAME("market").ptr()), QT_NAME("value").ptr());
    return get_attr_or_none(get_attr(self, QT_NAME("dc").ptr()), value);
}

// Calls the C++ function directly while self's class still has the `_container` registered here,
// and goes through Python when a subclass replaced it. Callers should use this rather than
// container, or they would bypass an override.
nb::object container_of(nb::handle self) {
    if (is_own(self, QT_NAME("_container").ptr(), g.f_container))
        return container(self);
    return call_method(self, QT_NAME("_container").ptr());
}

// A container without quotes gives None rather than an error. Otherwise the answer is whatever the
// quote collection holds for the code, which may itself be None, so callers test for that.
nb::object code_data(nb::handle self, nb::handle code) {
    nb::object hq = get_attr_or_none(container_of(self), QT_NAME("hq").ptr());
    return hq.is_none() ? hq : item(hq, code);
}

// Fetches the series through self, so a replaced get_code_data also changes the price. A missing
// or empty series gives the integer 0.
nb::object last_price(nb::handle self, nb::handle code) {
    nb::object s = call_method(self, QT_NAME("get_code_data").ptr(), {code});
    if (s.is_none())
        return nb::int_(0);
    Py_ssize_t n = PyObject_Length(s.ptr());
    // PyObject_Length reports failure as -1 with an error set, which has to be raised before the
    // value is used as a length.
    if (n < 0)
        throw nb::python_error();
    if (n == 0)
        return nb::int_(0);
    // Index -1 takes the newest entry, so closes of 10.1, 10.3 give 10.3. The empty case must be
    // ruled out before this, as there would be no last element.
    return qt::bind::price_value(item(item(s, QT_NAME("close").ptr()), nb::int_(-1)));
}

// Narrows the info records step by step: no info collection, no entry for the code, or an entry of
// size zero each give None. Only a non-empty entry reaches the row lookup.
nb::object code_info(nb::handle self, nb::handle code) {
    nb::object info = get_attr_or_none(container_of(self), QT_NAME("info").ptr());
    if (info.is_none())
        return nb::none();
    PyObject *rows_p = PyObject_GetItem(info.ptr(), code.ptr());
    nb::object rows;
    if (rows_p)
        rows = nb::steal(rows_p);
    else if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_KeyError) ||
             PyErr_ExceptionMatches(PyExc_IndexError)) {
        // These three error types are treated as "no record for this code", while others
        // propagate. The pending error must be cleared before more Python calls are made.
        PyErr_Clear();
        rows = nb::none();
    } else
        throw nb::python_error();
    if (rows.is_none())
        return nb::none();
    // getattr(rows, "size", 0)
    nb::object size = nb::int_(0);
    PyObject *v;
    // Returns a negative value only for a real failure. A missing attribute leaves `v` null
    // without an error, so size stays 0 and the record counts as empty.
    if (_PyObject_LookupAttr(rows.ptr(), QT_NAME("size").ptr(), &v) < 0)
        throw nb::python_error();
    if (v)
        size = nb::steal(v);
    if (qt::py::is_zero(size))
        return nb::none();
    // Only the first row is used when several match. The size check above guarantees that there is
    // one.
    nb::object row = item(get_attr(rows, QT_NAME("iloc").ptr()), nb::int_(0));
    nb::object name = call_method(row, QT_NAME("get").ptr(), {QT_NAME("name").ptr()});
    nb::dict answer;
    // Falls back to the code when the name is None or empty, so a returned dict has a usable
    // label.
    qt::py::set_item(answer, QT_NAME("name").ptr(), truthy(name) ? name : nb::borrow(code));
    return answer;
}

// Returns a tuple even for a single book, so callers can loop over the result in the same way for
// one side or two. A `dir` that is neither buy nor sell selects both books, long first.
nb::object books(nb::handle self, nb::handle dir) {
    if (eq(dir, g.buy))
        return nb::make_tuple(get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("pos_buy").ptr()));
    if (eq(dir, g.sell))
        return nb::make_tuple(get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("pos_sel").ptr()));
    return nb::make_tuple(get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("pos_buy").ptr()),
                          get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("pos_sel").ptr()));
}

// Same shortcut as container_of: direct while `_books` is the registered one, through Python when
// a subclass supplies its own books.
nb::object books_of(nb::handle self, nb::handle dir) {
    if (is_own(self, QT_NAME("_books").ptr(), g.f_books))
        return books(self, dir);
    return call_method(self, QT_NAME("_books").ptr(), {dir});
}

template <const char *Name>
nb::object from_positions1(nb::handle self, nb::handle a) {
    // Position-book counterpart of the order forwarders; the book's answer is passed back
    // unchanged.
    return call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME(Name).ptr(), {a});
}
template <const char *Name>
nb::object from_positions2(nb::handle self, nb::handle a, nb::handle b) {
    return call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME(Name).ptr(), {a, b});
}

// Adds the margin of one code over the selected books. With 1200 in the buy book and 800 in the
// sell book, `both` gives 0 + 1200 + 800 = 2000. A code held in neither gives the integer 0.
nb::object pos_margin(nb::handle self, nb::handle code, nb::handle dir) {
    nb::object total = nb::int_(0);
    nb::object it = checked(PyObject_GetIter(books_of(self, dir).ptr()));
    while (PyObject *b = PyIter_Next(it.ptr())) {
        nb::object book = nb::steal(b);
        // The membership test keeps a code that is absent from one book from reaching the item
        // lookup below.
        if (qt::kit::contains(book, code))
            total = checked(PyNumber_Add(total.ptr(), get_attr(item(book, code), QT_NAME("margin").ptr()).ptr()));
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return total;
}

// Kept by the position book: the same cost whatever the book holds.
nb::object total_margin(nb::handle self, nb::handle dir) {
    // Asks the position book directly and does not consult `_books`, so a subclass with other
    // books must replace this getter as well if its total should follow them.
    return call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("total_margin").ptr(), {dir});
}

// f(code, position) for every position of the books of side `dir`, each book
// walked on a copy of its items.
template <typename F> void each_position(nb::handle self, nb::handle dir, F &&f) {
    nb::object it = checked(PyObject_GetIter(books_of(self, dir).ptr()));
    while (PyObject *b = PyIter_Next(it.ptr())) {
        nb::object book = nb::steal(b);
        // The copy lets `f` run Python code that adds or removes positions without disturbing this
        // walk. Such changes are not seen until the next walk.
        nb::object items = checked(PySequence_List(call_method(book, QT_NAME("items").ptr()).ptr()));
        for (nb::handle pair : nb::borrow<nb::list>(items))
            f(item(pair, nb::int_(0)), item(pair, nb::int_(1)));
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

// Kept by the position book while it can follow every change (an exact sum
// either way, so both give the same value).
nb::object pos_profit(nb::handle self, nb::handle dir) {
    // Without quotes there is nothing to value against, so the result is 0.0 before a book is
    // touched.
    nb::object hq = get_attr_or_none(container_of(self), QT_NAME("hq").ptr());
    if (hq.is_none())
        return nb::float_(0.0);
    nb::object positions = get_attr(self, QT_NAME("positions").ptr());
    // The kept total describes the position book's own positions, so it is used only when `_books`
    // has not been replaced. A missing total_profit, or one that answers None, falls through to
    // the full walk below.
    if (is_own(self, QT_NAME("_books").ptr(), g.f_books)) {
        nb::object kept = get_attr_or_none(positions, QT_NAME("total_profit").ptr());
        if (!kept.is_none()) {
            kept = kept(hq, dir);
            if (!kept.is_none())
                return kept;
        }
    }
    qt::money::Exact total;
    nb::object calc = get_attr(positions, QT_NAME("calc_profit").ptr());
    each_position(self, dir, [&](nb::handle code, nb::handle pos) {
        // A position whose series is missing or empty, or whose last price is zero, is skipped and
        // adds nothing. Skipping avoids valuing it as if its price had dropped to zero.
        nb::object s = item(hq, code);
        if (s.is_none())
            return;
        Py_ssize_t n = PyObject_Length(s.ptr());
        if (n < 0)
            throw nb::python_error();
        if (n == 0)
            return;
        nb::object price = qt::bind::price_value(item(item(s, QT_NAME("close").ptr()), nb::int_(-1)));
        if (!truthy(price))
            return;
        nb::object pos_price = get_attr(pos, QT_NAME("price").ptr()), pos_number = get_attr(pos, QT_NAME("number").ptr());
        // The profit is computed for the closing trade, so the side is the opposite of the
        // position's. A long of 10 bought at 100 with a last close of 105 becomes
        // calc_profit(code, 105, 100, 10, sell).
        nb::handle side = eq(get_attr(pos, QT_NAME("dir").ptr()), g.buy) ? g.sell : g.buy;
        total += qt::bind::money_arg(calc(code, price, pos_price, pos_number, side), "get_pos_profit", "profit");
    });
    return qt::bind::money_value(total);
}

// The premium the written options on side `dir` still owe (0 for other
// markets): kept by the position book, summed here over the books self's
// class gives instead.
nb::object pos_premium(nb::handle self, nb::handle dir) {
    if (!eq(get_attr(self, QT_NAME("market").ptr()), g.option))
        return nb::float_(0.0);
    // As with the profit, the kept total is valid only for the registered `_books`; replaced books
    // are summed one position at a time below.
    if (is_own(self, QT_NAME("_books").ptr(), g.f_books))
        return call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("total_premium").ptr(), {dir});
    const char *f = "get_pos_premium";
    nb::object config = get_attr(self, QT_NAME("config").ptr());
    qt::money::Exact total;
    each_position(self, dir, [&](nb::handle code, nb::handle pos) {
        // Only sold positions owe a premium, so bought ones add nothing even when `dir` covers
        // both sides.
        if (!eq(get_attr(pos, QT_NAME("dir").ptr()), g.sell))
            return;
        // The multiplier is asked for per code, since positions in one book may differ in it.
        qt::money::Exact mutil =
            qt::bind::money_arg(call_method(config, QT_NAME("get_mutil").ptr(), {code}), "get_mutil", "result");
        // Uses the price stored on the position, not a quote, so this sum works without market
        // data.
        total += qt::booking::premium_owed(true, qt::bind::money_arg(get_attr(pos, QT_NAME("price").ptr()), f, "price"),
                                           qt::bind::money_arg(get_attr(pos, QT_NAME("number").ptr()), f, "number"),
                                           mutil);
    });
    return qt::bind::money_value(total);
}

nb::object cash(nb::handle self) { return call_method(get_attr(self, QT_NAME("capital").ptr()), QT_NAME("get_cash").ptr()); }

nb::object asset(nb::handle self) {
    // Each part from the book itself, unless self's class replaces its getter.
    auto part = [self](nb::handle name, nb::handle own, auto book, const char *what) {
        // A replaced getter is called without arguments and so uses its own default side, while
        // the direct path passes `both` explicitly. An override should therefore default to both
        // sides to stay comparable.
        nb::object v = is_own(self, name.ptr(), own) ? book() : call_method(self, name.ptr());
        return qt::bind::money_arg(v, "get_asset", what);
    };
    qt::money::Exact cash_now = part(QT_NAME("get_cash"), g.f_get_cash, [self] { return cash(self); }, "cash");
    qt::money::Exact premium = part(QT_NAME("get_pos_premium"), g.f_get_pos_premium,
                          [self] { return pos_premium(self, g.both); }, "premium");
    qt::money::Exact margin = part(QT_NAME("get_total_margin"), g.f_get_total_margin,
                         [self] { return total_margin(self, g.both); }, "margin");
    qt::money::Exact floating = part(QT_NAME("get_pos_profit"), g.f_get_pos_profit,
                           [self] { return pos_profit(self, g.both); }, "floating profit");
    // The four parts stay in exact form until they are combined, and only the final figure is
    // converted to a Python value.
    return qt::bind::money_value(qt::booking::asset(cash_now, premium, margin, floating));
}

// Prefers the position book's combined step and otherwise brackets the update with two margin
// readings. If margin goes from 1000 to 1100, the answer is (1000, 1100). The date argument is not
// used.
nb::object update_margin(nb::handle self, nb::handle) {
    nb::object positions = get_attr(self, QT_NAME("positions").ptr());
    // Looks at the type only, so an attribute set on the instance does not count. The lookup sets
    // no error when the name is absent.
    if (_PyType_Lookup(Py_TYPE(positions.ptr()), QT_NAME("_margins_around_update").ptr()))  // the books' own walk
        return call_method(positions, QT_NAME("_margins_around_update").ptr());
    // Must be read before update_margin, which may change the figure; afterwards the old value
    // could not be recovered.
    nb::object old = call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("calc_margin").ptr());
    nb::object answer = call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("update_margin").ptr());
    // A tuple from update_margin is taken as the finished before and after pair, which makes the
    // second calc_margin unnecessary.
    if (PyTuple_Check(answer.ptr()))
        return answer;
    return nb::make_tuple(old, call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("calc_margin").ptr()));
}

// Named arrays are needed because a string literal cannot be a `const char *` template argument. A
// new forwarder needs its method name added here.
constexpr char k_get_orders[] = "get_orders", k_get_pending_order[] = "get_pending_order",
               k_get_all_pending_orders[] = "get_all_pending_orders", k_get_traded_order[] = "get_traded_order",
               k_get_all_traded_orders[] = "get_all_traded_orders", k_get_canceled_order[] = "get_canceled_order",
               k_get_pos_codes[] = "get_pos_codes", k_get_pos_number[] = "get_pos_number";

}  // namespace

// Builds the Python class and records its own getters for the is_own shortcuts. The order
// constants, sides and base class in `g` must be set before this call, because they are captured
// here as defaults and class attributes.
nb::object make_trade_unit(nb::handle scope) {
    // Lets None be passed for each argument, so the functions themselves decide what None means.
    auto a = [](const char *name) { return nb::arg(name).none(); };
    nb::object limit = g.LIMIT;
    // Several names share one function: buy_one and open_buy both open a long, while sell_one and
    // close_buy both sell to close. Changing one template instantiation therefore affects both
    // names.
    qt::kit::ClassDef def(scope, "TradeUnit", nb::make_tuple(g.TradeUnitBase));
    def.attr("__doc__", nb::str("A trading unit of one market; subclasses set `market` and `config`."))
        .attr("market", nb::none())
        .attr("config", nb::none())
        .attr("_OPEN", nb::make_tuple(g.PENDING, g.TRADED_PART))
        .def("__init__", &init, a("env"), a("trader"), a("dc"), a("capital"), a("gateway"))
        .def_property_ro("callback", [](nb::handle self) { return get_attr(self, QT_NAME("_callback").ptr()); })
        .def("startup", &startup, a("begin_time"), a("end_time"))
        .def("day_begin", [](nb::handle, nb::handle) {}, a("date"))
        .def("day_settlement", &day_settlement, a("settlement_day"))
        .def("stop", [](nb::handle, nb::handle) {}, a("date"))
        .def("_send_order", &send_order, a("trade_type"), a("dir"), a("code"), a("number"), a("price"),
             a("order_type") = limit)
        .def("buy_one", &order_of<true, true>, a("code"), a("number"), a("price"), a("order_type") = limit)
        .def("sell_one", &order_of<false, false>, a("code"), a("number"), a("price"), a("order_type") = limit)
        .def("open_buy", &order_of<true, true>, a("code"), a("number"), a("price"), a("order_type") = limit)
        .def("open_sell", &order_of<true, false>, a("code"), a("number"), a("price"), a("order_type") = limit)
        .def("close_buy", &order_of<false, false>, a("code"), a("number"), a("price"), a("order_type") = limit,
             "Closes a long position: sells to close.")
        .def("close_sell", &order_of<false, true>, a("code"), a("number"), a("price"), a("order_type") = limit,
             "Closes a short position: buys to close.")
        .def("cancel_order", &cancel_order, a("code"), a("dir"),
             "Cancels every open order of the code and side; True when one was cancelled or asked for.")
        .def("cancel_order_by_no", &cancel_order_by_no, a("local_no"))
        .def("_cancel_order", &cancel_one, a("order"),
             "One open order. Without a gateway (a local fill engine) it is cancelled at once.\n"
             "Otherwise the gateway gets an stCancelOrder carrying the order's current status,\n"
             "which the gateway hands back when the cancel never reaches the service, and the\n"
             "order waits as CANCEL_REQ for the service's answer. An order the service has not\n"
             "numbered yet cannot be cancelled there (False).")
        .def("get_orders", &from_orders2<k_get_orders>, a("code"), a("dir") = g.both)
        .def("get_pending_order", &from_orders2<k_get_pending_order>, a("code"), a("dir") = g.both)
        .def("get_all_pending_orders", &from_orders1<k_get_all_pending_orders>, a("dir") = g.buy)
        .def("get_sended_order", &sended_order, a("code"), a("dir") = g.both)
        .def("get_traded_order", &from_orders2<k_get_traded_order>, a("code"), a("dir") = g.both)
        .def("get_all_traded_orders", &from_orders1<k_get_all_traded_orders>, a("dir") = g.buy)
        .def("get_canceled_order", &from_orders2<k_get_canceled_order>, a("code"), a("dir") = g.both)
        .def("_container", &container)
        .def("get_code_data", &code_data, a("code"))
        .def("get_last_price", &last_price, a("code"), "The last close of the code's quote series, 0 when there is none.")
        .def("get_code_info", &code_info, a("code"),
             "{\"name\": ...} from the container's info records of the code, or None.")
        .def("_books", &books, a("dir"))
        .def("get_pos_codes", &from_positions1<k_get_pos_codes>, a("dir") = g.both)
        .def("get_pos_number", &from_positions2<k_get_pos_number>, a("code"), a("dir") = g.both)
        .def("get_pos_margin", &pos_margin, a("code"), a("dir") = g.both)
        .def("get_total_margin", &total_margin, a("dir") = g.both)
        .def("get_pos_profit", &pos_profit, a("dir") = g.both, "Floating profit of the positions with a price; others count 0.")
        .def("get_pos_premium", &pos_premium, a("dir") = g.both)
        .def("get_cash", &cash)
        .def("get_asset", &asset)
        .def("update_margin", &update_margin, a("date"),
             "(margin before, margin after) the revaluation of the position book.");
    nb::object cls = def.finish();
    // The lookup returns a borrowed reference, so borrow takes one of its own to keep the function
    // alive in `g`. It runs on the finished class, once the methods are in place.
    auto own = [&](const char *name) { return nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), nb::str(name).ptr())); };
    // These entries are what is_own compares against. A method called through such a shortcut
    // needs its entry here, and the name must match the registered one.
    g.f_get_cash = own("get_cash");
    g.f_get_pos_premium = own("get_pos_premium");
    g.f_get_total_margin = own("get_total_margin");
    g.f_get_pos_profit = own("get_pos_profit");
    g.f_container = own("_container");
    g.f_books = own("_books");
    return cls;
}

}  // namespace trader_unit

// The live trader and its trading units: order requests recorded in the
// unit's books and handed to the gateway, the gateway's results routed back
// by market, the option unit's prices and underlying volatility, and the
// once-per-run day settlement after the close.
#include "qtbind/kit.hpp"
#include "qtbind/local_no_api.hpp"
#include "qtbind/market_rows.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"
#include "qtbind/unit_parts.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace nb = nanobind;
using qt::kit::ClassDef;
using qt::kit::import;
using qt::py::fmt;
using qt::py::item;
using qt::py::super_of;

namespace {

struct Names {
    nb::object module;
    nb::object stock, future, option;
    nb::object LIMIT, FAILURE, REJECTED, PENDING, TRADED_PART, CANCEL_REQ;
    nb::object stOrder, stOrders, stSendOrder, stTrans;
    nb::object TraderImp, TradeUnit;
    nb::object unit_pub, trade_option;  // classes built here, for super()
    nb::object k_close;
    nb::object monotonic;
};
Names &g = *new Names;

auto a(const char *name) { return nb::arg(name).none(); }

nb::object call_kw(nb::handle callable, const nb::dict &kw) {
    PyObject *r = PyObject_Call(callable.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

void trade_log(nb::handle text) {
    nb::object define = g.module.attr("define");
    g.module.attr("log").attr("WriteLog")(define.attr("LOG_TRADE"), text);
}

// The local clock formatted with `format`, read as an integer.
nb::object clock_int(const char *format) {
    nb::object text = g.module.attr("time").attr("strftime")(format);
    PyObject *v = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

// The wall clock in milliseconds, raised by the process-wide generator above
// every number handed out before; 13-digit text.
nb::str next_local_no() {
    nb::object now = g.module.attr("time").attr("time")();
    double seconds = PyFloat_AsDouble(now.ptr());
    if (seconds == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    double ms = std::nearbyint(seconds * 1000.0);
    if (!std::isfinite(ms) || ms < 0 || ms > 9.0e15)
        qt::kit::raise(PyExc_ValueError, "the wall clock is out of range");
    const qt::bind::LocalNoApi *api = qt::bind::local_no_api();
    if (!api)
        throw nb::python_error();
    return nb::str(std::to_string(api->next(static_cast<std::int64_t>(ms))).c_str());
}

// --- the common live unit ------------------------------------------------------------

nb::object send_order(nb::handle self, nb::handle trade_type, nb::handle dir, nb::handle code, nb::handle number,
                      nb::handle price, nb::handle order_type) {
    nb::dict r = qt::bind::order_fields(self, trade_type, dir, code, number, price, order_type);
    r["name"] = nb::str("___");
    r["date"] = clock_int("%Y%m%d");
    r["time"] = clock_int("%H%M%S");
    r["local_no"] = next_local_no();
    nb::object req = call_kw(g.stSendOrder, r);
    nb::object orders = self.attr("orders");
    orders.attr("send_order")(req);
    try {
        orders.attr("save_record")();  // in the file before the request goes out
    } catch (nb::python_error &e) {
        // Not in the file: the request leaves the book and is never sent.
        nb::list sending = nb::borrow<nb::list>(orders.attr("orders_sending"));
        for (Py_ssize_t i = nb::len(sending); i-- > 0;)
            if (sending[i].attr("local_no").equal(req.attr("local_no"))) {
                if (PySequence_DelItem(sending.ptr(), i) != 0)
                    throw nb::python_error();
                break;
            }
        nb::object err = nb::borrow(e.value()), type = nb::borrow(e.type());
        if (!e.matches(PyExc_OSError) || err.attr("errno").is_none())
            throw;
        // a full disk: the error names the order it did not send
        nb::object text = fmt("%s (order not sent: code[%s] dir[%s] number[%s] price[%s] localID[%s])",
                              nb::make_tuple(err.attr("strerror"), code, dir.attr("value"), number, price,
                                             req.attr("local_no")));
        nb::object again = type(err.attr("errno"), text, err.attr("filename"));
        PyErr_SetObject(type.ptr(), again.ptr());
        throw nb::python_error();
    }
    return req;
}

void ask_gateway(nb::handle self, const char *operation, const char *record) {
    nb::dict r;
    r["gateway_name"] = self.attr("market");
    self.attr("gateway").attr(operation)(call_kw(g.module.attr(record), r));
}

double interval() { return nb::cast<double>(g.module.attr("RESYNC_INTERVAL")); }

double check_interval() { return nb::cast<double>(g.module.attr("CHECK_INTERVAL")); }

double now() { return nb::cast<double>(g.monotonic()); }

// Notes that the service spoke just now of the orders `records` (order updates
// or fills) name.
void heard(nb::handle self, nb::handle records) {
    nb::dict at = nb::borrow<nb::dict>(self.attr("_heard"));
    nb::object t = g.monotonic();
    for (nb::handle r : records) {
        nb::object no = r.attr("order_no");
        if (qt::kit::truthy(no))
            at[no] = t;
    }
}

// Whether the book holds an order not final (PENDING with its number,
// TRADED_PART, CANCEL_REQ) of which the service has said nothing for a check
// interval. An order not heard of yet starts its wait now; orders no longer
// open are forgotten.
bool silent_order(nb::handle self) {
    nb::dict at = nb::borrow<nb::dict>(self.attr("_heard"));
    nb::dict kept;
    nb::object t = g.monotonic();
    double every = check_interval();
    bool silent = false;
    for (auto [no, o] : nb::borrow<nb::dict>(self.attr("orders").attr("orders"))) {
        nb::object status = o.attr("status");
        if (!qt::kit::truthy(no) ||
            !(status.is(g.PENDING) || status.is(g.TRADED_PART) || status.is(g.CANCEL_REQ)))
            continue;
        nb::object since = at.contains(no) ? nb::object(at[no]) : t;
        kept[no] = since;
        silent = silent || nb::cast<double>(t) - nb::cast<double>(since) >= every;
    }
    self.attr("_heard") = kept;
    return silent;
}

// Whether a check query of `kind` ("orders", "trans") may go now, noting it
// when it may: one of each kind per check interval, whatever the units (a
// trader's units share `_checks`) and orders. Every unit's answer reaches
// every unit's book, record by record.
bool may_check(nb::handle self, const char *kind) {
    nb::dict checks = nb::borrow<nb::dict>(self.attr("_checks"));
    nb::str key(kind);
    if (checks.contains(key) && now() - nb::cast<double>(checks[key]) < check_interval())
        return false;
    checks[key] = g.monotonic();
    return true;
}

// Asks the service again for the unit's orders, then its fills.
void resync(nb::handle self) {
    self.attr("_resync_at") = g.monotonic();
    self.attr("_refusal_asked_at") = g.monotonic();
    self.attr("query_orders")();
    self.attr("query_trans")();
}

// Whether a refusal of an order still open at the service may ask for the
// orders now: once per resync interval (a service refusing every cancel of an
// order, cancelled at every tick, would be asked without end).
bool may_ask_refusal(nb::handle self) {
    nb::object at = self.attr("_refusal_asked_at");
    return at.is_none() || now() - nb::cast<double>(at) >= interval();
}

// Whether the book waits for the service: orders of unknown outcome, held
// fills, a query not answered yet (it failed, or an answer cut short left an
// open order of the book unlisted), orders whose cancel came back without
// effect, refusals not asked about yet.
bool unresolved(nb::handle self) {
    return qt::kit::truthy(self.attr("orders").attr("orders_unknown")) ||
           qt::kit::truthy(self.attr("trans").attr("held")) || qt::kit::truthy(self.attr("_unanswered")) ||
           qt::kit::truthy(self.attr("orders").attr("cancels_back")) || qt::kit::truthy(self.attr("_recheck"));
}

// Adds `number` to booked[key].
void add_to(nb::dict &booked, nb::handle key, nb::handle number) {
    nb::object sum = booked.contains(key) ? nb::object(booked[key]) : nb::object(nb::int_(0));
    booked[key] = sum + number;
}

// The numbers of today's orders whose traded number is ahead of the fills
// booked for them (in this run, in today's journal, or held): fills the
// service has made that did not reach the book.
nb::set fills_missing(nb::handle self) {
    nb::object trans = self.attr("trans");
    nb::object today = clock_int("%Y%m%d");
    nb::dict booked;  // order number -> quantity known
    for (auto [no, number] : nb::borrow<nb::dict>(trans.attr("journal_traded")))
        add_to(booked, no, number);
    for (nb::handle tran : nb::borrow<nb::dict>(trans.attr("trans")).values())
        if (!tran.is_none() && tran.attr("date").equal(today))  // an earlier day's order may share the number
            add_to(booked, nb::str(tran.attr("order_no")), tran.attr("number_traded"));
    for (nb::handle tran : nb::borrow<nb::dict>(trans.attr("held")).values())
        add_to(booked, nb::str(tran.attr("order_no")), tran.attr("number_traded"));
    nb::set out;
    for (nb::handle o : nb::borrow<nb::dict>(self.attr("orders").attr("orders")).values()) {
        nb::object no = nb::str(o.attr("order_no"));
        if (!qt::kit::truthy(no) || !o.attr("date").equal(today))
            continue;
        nb::object known = booked.contains(no) ? nb::object(booked[no]) : nb::object(nb::int_(0));
        int ahead = PyObject_RichCompareBool(o.attr("number_traded").ptr(), known.ptr(), Py_GT);
        if (ahead < 0)
            throw nb::python_error();
        if (ahead)
            out.add(no);
    }
    return out;
}

// Whether an order of the book, not TRADED, has more booked than its traded
// number says (an update of it was lost, or a refusal hides it): its state is
// behind the service's.
bool behind_fills(nb::handle self) {
    nb::dict booked;  // (day, order number) -> quantity booked in this run
    for (nb::handle tran : nb::borrow<nb::dict>(self.attr("trans").attr("trans")).values()) {
        if (tran.is_none())
            continue;  // known from the journal
        nb::object no = nb::make_tuple(tran.attr("date"), tran.attr("order_no"));
        nb::object sum = booked.contains(no) ? nb::object(booked[no]) : nb::object(nb::int_(0));
        booked[no] = sum + tran.attr("number_traded");
    }
    if (booked.size() == 0)
        return false;
    nb::object traded_status = g.module.attr("define").attr("ORDER_STATUS").attr("TRADED");
    for (nb::handle o : nb::borrow<nb::dict>(self.attr("orders").attr("orders")).values()) {
        nb::object no = nb::make_tuple(o.attr("date"), o.attr("order_no"));
        if (!booked.contains(no) || o.attr("status").equal(traded_status))
            continue;
        int more = PyObject_RichCompareBool(booked[no].ptr(), o.attr("number_traded").ptr(), Py_GT);
        if (more < 0)
            throw nb::python_error();
        if (more)
            return true;
    }
    return false;
}

// Asks the gateway for the unit's `kind` ("orders", "trans"); the kind waits
// for a whole answer.
void ask_query(nb::handle self, const char *kind, const char *operation, const char *record) {
    if (PySet_Add(nb::object(self.attr("_unanswered")).ptr(), nb::str(kind).ptr()) < 0)
        throw nb::python_error();
    ask_gateway(self, operation, record);
}

// Whether a streamed update holds an order the book does not hold: while a send
// is in flight it may be that order, streamed before the send's reply (the book
// files it only by the reply, so the update is passed over).
bool passed_over(nb::handle orders, nb::handle data) {
    for (nb::handle o : data.attr("datas")) {
        nb::object order_no = o.attr("order_no");
        if (qt::kit::truthy(order_no) && orders.attr("get_order_by_id")(order_no).is_none())
            return true;
    }
    return false;
}

bool whole_answer(nb::handle data) { return qt::kit::truthy(nb::getattr(data, "query_answer", nb::none())); }

// An answer cut short: records the service lists, not its whole list.
bool cut_answer(nb::handle data) {
    return !whole_answer(data) && qt::kit::truthy(nb::getattr(data, "listed", nb::none()));
}

// An event that answers the unit's query of `kind`: a whole answer, or one cut
// short that left nothing of `kind` unresolved (`settled`).
void note_answer(nb::handle self, nb::handle event, const char *kind, bool settled) {
    nb::object data = event.attr("data");
    if ((whole_answer(data) || (cut_answer(data) && settled)) &&
        PySet_Discard(nb::object(self.attr("_unanswered")).ptr(), nb::str(kind).ptr()) < 0)
        throw nb::python_error();
}

// Whether `datas` lists every open order of the book.
bool lists_open_orders(nb::handle orders, nb::handle datas) {
    nb::set listed;
    for (nb::handle o : datas)
        listed.add(nb::str(o.attr("order_no")));
    for (auto [no, order] : nb::borrow<nb::dict>(orders.attr("orders_pending")))
        if (!listed.contains(nb::str(no)))
            return false;
    return true;
}

bool refusal(nb::handle status) { return status.equal(g.FAILURE) || status.equal(g.REJECTED); }

// The numbers of the stored orders that are not refused and that `datas`
// reports refused.
nb::list refused_now(nb::handle orders, nb::handle datas) {
    nb::list out;
    for (nb::handle o : datas) {
        if (!refusal(o.attr("status")))
            continue;
        nb::object stored = orders.attr("get_order_by_id")(o.attr("order_no"));
        if (!stored.is_none() && !refusal(stored.attr("status")))
            out.append(o.attr("order_no"));
    }
    return out;
}

void build_unit_pub(nb::module_ m) {
    g.unit_pub =
        ClassDef(m, "TradeUnitPub", nb::make_tuple(g.TradeUnit), true)
            .attr("__doc__", nb::str("实盘交易单元基类"))
            .attr("market", g.stock)
            .attr("config", nb::none())
            .def(
                "__init__",
                [](nb::handle self, nb::handle env, nb::handle trader, nb::handle dc, nb::handle capital,
                   nb::handle gateway) {
                    g.TradeUnit.attr("__init__")(self, env, trader, dc, capital, gateway);
                    self.attr("trans").attr("live") = true;
                    self.attr("orders").attr("write_sending") = true;
                    self.attr("_resync_at") = g.monotonic();
                    self.attr("_unanswered") = nb::set();
                    self.attr("_refusal_asked_at") = nb::none();
                    self.attr("_recheck") = nb::set();  // orders refused meanwhile, to ask about
                    self.attr("_cancelled_at") = nb::dict();  // order number -> its last cancel sent
                    self.attr("_missing") = nb::set();  // orders whose fills are behind them
                    self.attr("_fills_due") = false;  // fills behind an order found, not asked yet
                    self.attr("_heard") = nb::dict();  // order number -> when the service last spoke of it
                    self.attr("_checks") = nb::dict();  // kind -> its last check query (the trader's units share it)
                },
                a("env"), a("trader"), a("dc"), a("capital"), a("gateway"))
            .def("resync", &resync, "查询委托，再查询成交")
            .def(
                "startup",
                [](nb::handle self, nb::handle begin, nb::handle end) {
                    super_of(g.unit_pub, self).attr("startup")(begin, end);
                    self.attr("query_orders")();
                    self.attr("query_trans")();
                },
                a("begin_time"), a("end_time"))
            .def("query_position", [](nb::handle self) { ask_gateway(self, "query_positions", "stPositionsRequest"); },
                 "查询持仓")
            .def("query_orders",
                 [](nb::handle self) { ask_query(self, "orders", "query_orders", "stOrdersRequest"); }, "查询委托")
            .def("query_trans",
                 [](nb::handle self) { ask_query(self, "trans", "query_trans", "stTransRequest"); }, "查询成交")
            .def(
                "on_update_order",
                [](nb::handle self, nb::handle event) {
                    nb::object orders = self.attr("orders"), data = event.attr("data");
                    std::size_t before = nb::len(nb::object(orders.attr("orders_unknown")));
                    bool answer = qt::kit::truthy(nb::getattr(data, "query_answer", nb::none()));
                    bool sending = !answer && !cut_answer(data) && qt::kit::truthy(orders.attr("orders_sending"));
                    // a refusal of an order the book holds (a refused cancel reported as a
                    // REJECTED update leaves the order open): ask what the service holds
                    nb::list refused = refused_now(orders, data.attr("datas"));
                    heard(self, data.attr("datas"));
                    orders.attr("update_all")(data);
                    nb::object recheck = self.attr("_recheck");
                    if (answer) {
                        orders.attr("refuse_carried")();
                        orders.attr("cancels_back").attr("clear")();  // the service's whole list
                        recheck.attr("clear")();
                    } else if (cut_answer(data)) {  // what it lists only
                        for (nb::handle o : data.attr("datas"))
                            recheck.attr("discard")(o.attr("order_no"));
                    }
                    note_answer(self, event, "orders", lists_open_orders(orders, data.attr("datas")));
                    nb::object trans = self.attr("trans");
                    trans.attr("book_held")();
                    trans.attr("save_record")();
                    bool ask = nb::len(nb::object(orders.attr("orders_unknown"))) > before;
                    nb::list refusals;
                    for (nb::handle no : refused) {
                        nb::object stored = orders.attr("get_order_by_id")(no);
                        if (!stored.is_none() && refusal(stored.attr("status")))
                            refusals.append(no);
                    }
                    if (!ask && nb::len(refusals) > 0 && !may_ask_refusal(self)) {
                        for (nb::handle no : refusals)  // asked about at the next resync
                            recheck.attr("add")(no);
                    } else if (ask || nb::len(refusals) > 0) {
                        resync(self);  // the service may hold the order: ask what it holds
                    } else if (sending && passed_over(orders, data)) {
                        resync(self);  // asked after the sends in flight: their orders as they are now
                    }
                },
                a("event"))
            .def(
                "on_update_order_status",
                [](nb::handle self, nb::handle event) {
                    // A cancel came back without effect (refused: the order may be no longer
                    // open; or no reply): ask the service for the orders at once, or at the
                    // next resync when a refusal asked within the interval.
                    self.attr("orders").attr("update_status")(event.attr("data"));
                    if (may_ask_refusal(self)) {
                        self.attr("_refusal_asked_at") = g.monotonic();
                        self.attr("_resync_at") = g.monotonic();
                        self.attr("query_orders")();
                    }
                },
                a("event"))
            .def(
                "on_update_position",
                [](nb::handle self, nb::handle event) {
                    self.attr("positions").attr("update_all")(event.attr("data"));
                },
                a("event"))
            .def(
                "on_update_transaction",
                [](nb::handle self, nb::handle event) {
                    nb::object held = self.attr("trans").attr("held");
                    nb::object before = nb::steal(PySet_New(held.ptr()));
                    if (!before.is_valid())
                        throw nb::python_error();
                    heard(self, event.attr("data").attr("datas"));
                    self.attr("trans").attr("update_all")(event.attr("data"));
                    note_answer(self, event, "trans", true);  // fills still missing are watched by order
                    for (nb::handle key : held)
                        if (!qt::kit::contains(before, key)) {
                            resync(self);  // a fill it could not place: ask for orders and fills
                            break;
                        }
                },
                a("event"))
            .def("on_timer",
                 [](nb::handle self) {
                     self.attr("orders").attr("on_timer")();
                     nb::object trans = self.attr("trans");
                     if (qt::kit::truthy(nb::getattr(trans, "_save_due", nb::bool_(false)))) {
                         try {  // a position save that failed: again, until the disk takes it
                             trans.attr("save_positions")();
                             trans.attr("book_held")();
                         } catch (nb::python_error &e) {
                             if (!e.matches(PyExc_OSError))
                                 throw;
                         }
                     }
                     // an order found with fills missing asks for the fills at once, or
                     // once the check interval of the last such query has passed
                     nb::set missing = fills_missing(self);
                     bool fresh = false;
                     for (nb::handle no : missing)
                         fresh = fresh || !qt::kit::contains(self.attr("_missing"), no);
                     self.attr("_missing") = missing;
                     bool due = nb::len(missing) > 0 && (fresh || qt::kit::truthy(self.attr("_fills_due")));
                     self.attr("_fills_due") = due;
                     double since = now() - nb::cast<double>(self.attr("_resync_at"));
                     bool asked = false;
                     if (since >= interval() && (unresolved(self) || behind_fills(self) || nb::len(missing) > 0)) {
                         resync(self);
                         self.attr("_fills_due") = false;
                         asked = true;
                     } else if (due && may_check(self, "trans")) {
                         self.attr("_resync_at") = g.monotonic();
                         self.attr("_fills_due") = false;
                         self.attr("query_trans")();
                     }
                     // the open-order check: an open order the service has said nothing of
                     // for a check interval (a lost update, a stream closed or failing)
                     if (silent_order(self) && !asked && may_check(self, "orders"))
                         self.attr("query_orders")();
                 })
            .def(
                "_cancel_order",
                [](nb::handle self, nb::handle order) {
                    // one cancel of an order per resync interval, however often it is asked
                    nb::object no = order.attr("order_no");
                    nb::dict sent = nb::borrow<nb::dict>(self.attr("_cancelled_at"));
                    if (qt::kit::truthy(no) && sent.contains(no) && now() - nb::cast<double>(sent[no]) < interval())
                        return nb::object(nb::bool_(false));
                    nb::object r = g.TradeUnit.attr("_cancel_order")(self, order);
                    if (qt::kit::truthy(no) && qt::kit::truthy(r))
                        sent[no] = g.monotonic();
                    return r;
                },
                a("order"))
            .def("_send_order", &send_order, a("trade_type"), a("dir"), a("code"), a("number"), a("price"),
                 a("order_type"), "报单：生成请求并记入委托簿")
            .finish();
}

// --- stock and futures units ------------------------------------------------------------

// The base builder `builder` on this unit, the request to the gateway, one
// trade line (`line` formats code, number, price, local number).
void place(nb::handle self, const char *builder, const char *line, nb::handle code, nb::handle number,
           nb::handle price, nb::handle order_type) {
    nb::object req = g.TradeUnit.attr(builder)(self, code, number, price, order_type);
    self.attr("gateway").attr("send_order")(req);
    trade_log(fmt(line, nb::make_tuple(code, number, price, req.attr("local_no"))));
}

void build_stock_unit(nb::module_ m) {
    const char *buy = "action[buy] code[%s] number[%s] price[%.3f] localID[%s]";
    const char *sell = "action[sell] code[%s] number[%s] price[%.3f] localID[%s]";
    ClassDef(m, "TradeStock", nb::make_tuple(g.unit_pub, import("frame.DealerCore").attr("TradeStockBase")))
        .attr("__doc__", nb::str("股票交易单元"))
        .attr("market", g.stock)
        .attr("config", import("frame.Config").attr("stock"))
        .def(
            "buy_one",
            [buy](nb::handle self, nb::handle code, nb::handle number, nb::handle price, nb::handle order_type) {
                place(self, "buy_one", buy, code, number, price, order_type);
            },
            a("code"), a("number"), a("price") = nb::int_(0), a("order_type") = g.LIMIT, "买入")
        .def(
            "sell_one",
            [sell](nb::handle self, nb::handle code, nb::handle number, nb::handle price, nb::handle order_type) {
                place(self, "sell_one", sell, code, number, price, order_type);
            },
            a("code"), a("number"), a("price") = nb::int_(0), a("order_type") = g.LIMIT, "卖出")
        .finish();
}

// The trading service has no futures path: a futures order is recorded, then
// refused at once, so it never waits as PENDING for a reply that cannot come.
nb::object future_send_order(nb::handle self, nb::handle trade_type, nb::handle dir, nb::handle code,
                             nb::handle number, nb::handle price, nb::handle order_type) {
    nb::object req = send_order(self, trade_type, dir, code, number, price, order_type);
    nb::dict o;
    o["date"] = req.attr("date");
    o["order_time"] = req.attr("time");
    o["code"] = req.attr("code");
    o["name"] = req.attr("name");
    o["trade_type"] = req.attr("trade_type");
    o["dir"] = req.attr("dir");
    o["price"] = req.attr("price");
    o["number"] = req.attr("number");
    o["local_no"] = req.attr("local_no");
    o["status"] = g.FAILURE;
    nb::list datas;
    datas.append(call_kw(g.stOrder, o));
    nb::dict list;
    list["datas"] = datas;
    list["gateway_name"] = self.attr("market");
    self.attr("orders").attr("update_all")(call_kw(g.stOrders, list));
    trade_log(fmt("action[reject] code[%s] number[%s] price[%.3f] localID[%s] error[no_futures_service]",
                  nb::make_tuple(code, number, price, req.attr("local_no"))));
    return req;
}

void build_future_unit(nb::module_ m) {
    ClassDef(m, "TradeFuture", nb::make_tuple(g.unit_pub))
        .attr("__doc__", nb::str("期货交易单元"))
        .attr("market", g.future)
        .attr("config", import("frame.Config").attr("future"))
        .def("_send_order", &future_send_order, a("trade_type"), a("dir"), a("code"), a("number"), a("price"),
             a("order_type"), "报单：交易服务没有期货通道，记入委托簿后即为失败")
        .finish();
}

// --- the option unit -----------------------------------------------------------------------

// The `close` of the last record of `code` in `collection`; KeyError naming
// the code when there is none.
nb::object last_close(nb::handle collection, nb::handle code) {
    nb::object price = qt::bind::last_price(collection, code, "close");
    if (price.is_none()) {
        PyErr_SetObject(PyExc_KeyError, code.ptr());
        throw nb::python_error();
    }
    return price;
}

// Calc.calc_volatility of the underlying's last `period` day closes.
nb::object underlying_volatility(nb::handle self, nb::handle period) {
    Py_ssize_t count = PyNumber_AsSsize_t(period.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred())
        throw nb::python_error();
    nb::object underlying = self.attr("underlying");
    nb::object series = item(self.attr("dc").attr("stock").attr("k_day"), underlying);
    if (series.is_none()) {  // the message says what is missing: a day begin reports it alone
        nb::object text = fmt("no day bars of the underlying %s in dc.stock.k_day (the stock entry's "
                              "DATA_TYPE.k_day loads \"pre_load\" days before the start)",
                              nb::make_tuple(underlying));
        PyErr_SetObject(PyExc_KeyError, text.ptr());
        throw nb::python_error();
    }
    nb::list closes = qt::bind::tail_values(series, g.k_close, count);
    return g.module.attr("Calc").attr("calc_volatility")(closes);
}

void build_option_unit(nb::module_ m) {
    // The option unit writes each value as its text, the price with all its digits.
    struct Op {
        const char *name, *line, *doc;
    };
    static const Op ops[] = {
        {"open_buy", "action[buy] code[%s] number[%s] price[%s] localID[%s]", "买开"},
        {"open_sell", "action[sell] code[%s] number[%s] price[%s] localID[%s]", "卖开"},
        {"close_buy", "action[sell] code[%s] number[%s] price[%s] localID[%s]", "平多：卖出平仓"},
        {"close_sell", "action[sell] code[%s] number[%s] price[%s] localID[%s]", "平空：买入平仓"},
    };
    ClassDef cls(m, "TradeOption", nb::make_tuple(g.unit_pub));
    cls.attr("__doc__", nb::str("期权交易单元"))
        .attr("market", g.option)
        .attr("config", import("frame.Config").attr("option"))
        .def(
            "__init__",
            [](nb::handle self, nb::handle env, nb::handle trader, nb::handle dc, nb::handle capital,
               nb::handle gateway) {
                super_of(g.trade_option, self).attr("__init__")(env, trader, dc, capital, gateway);
                qt::bind::init_option_underlying(self, env);
            },
            a("env"), a("trader"), a("dc"), a("capital"), a("gateway"))
        .def(
            "startup",
            [](nb::handle self, nb::handle begin, nb::handle end) {
                // its fills are booked at the contracts' quotes: without them no order is sent
                nb::object option = nb::getattr(self.attr("dc"), "option", nb::none());
                if (option.is_none() || nb::getattr(option, "hq", nb::none()).is_none())
                    qt::kit::raise(PyExc_ValueError,
                                   "the option unit books its fills at the option quotes: env[MARKET.option] "
                                   "needs the entry DATA_TYPE.hq (e.g. {DATA_TYPE.hq: {\"max_cache\": 100}}), "
                                   "so that the data center keeps dc.option.hq");
                super_of(g.trade_option, self).attr("startup")(begin, end);
            },
            a("begin_time"), a("end_time"))
        .def(
            "get_last_price",
            [](nb::handle self, nb::handle code) { return last_close(self.attr("dc").attr("option").attr("hq"), code); },
            a("code"), "合约最新价")
        .def("get_code_data", [](nb::handle, nb::handle) {}, a("code"))
        .def(
            "get_underlying_price",
            [](nb::handle self) {
                nb::object underlying = self.attr("underlying");
                nb::dict r;
                r[underlying] = last_close(self.attr("dc").attr("stock").attr("hq"), underlying);
                return r;
            },
            "标的物最新价")
        .def(
            "get_underlying_volatility",
            [](nb::handle self, nb::handle period) {
                if (self.attr("underlying_volatility").is_none()) {
                    self.attr("volatility_calc_period") = period;
                    self.attr("underlying_volatility") = underlying_volatility(self, period);
                }
                return self.attr("underlying_volatility");
            },
            a("period") = nb::int_(61), "获得标的物波动率")
        .def(
            "day_begin",
            [](nb::handle self, nb::handle date) {
                super_of(g.trade_option, self).attr("day_begin")(date);
                self.attr("underlying_volatility") = underlying_volatility(self, self.attr("volatility_calc_period"));
            },
            a("date"));
    for (const Op &op : ops) {
        const Op *p = &op;
        cls.def(
            op.name,
            [p](nb::handle self, nb::handle code, nb::handle number, nb::handle price, nb::handle order_type) {
                place(self, p->name, p->line, code, number, price, order_type);
            },
            a("code"), a("number"), a("price"), a("order_type") = g.LIMIT, op.doc);
    }
    g.trade_option = cls.finish();
}

// --- the trader ------------------------------------------------------------------------------

// Hands a result event to the unit of the market its data names.
void route(nb::handle self, nb::handle event, const char *handler) {
    nb::object unit = item(self.attr("c"), event.attr("data").attr("gateway_name"));
    unit.attr(handler)(event);
}

// Whether a list of orders holds one of `code` and `dir`.
bool waits_for(nb::handle orders, nb::handle code, nb::handle dir) {
    for (nb::handle o : orders)
        if (o.attr("code").equal(code) && o.attr("dir").equal(dir))
            return true;
    return false;
}

// The market of the unit that booked the fill `rec` already (`fill`), else of
// the unit whose book holds the order of `rec` (an order or a fill) by its
// number today with its code and side, else of the unit with an order of its
// code and side still without the service's number (sent, or of unknown
// outcome), which may claim it, else of the unit that settled an order of
// that number, code and side (a fill reported after the settlement; numbers
// start again each day); none when no unit can place it.
nb::object owner_of(nb::handle units, nb::handle rec, bool fill) {
    nb::object order_no = rec.attr("order_no"), code = rec.attr("code"), dir = rec.attr("dir");
    if (fill)
        for (auto [market, unit] : nb::borrow<nb::dict>(units))
            if (qt::kit::truthy(unit.attr("trans").attr("is_booked")(rec)))
                return nb::borrow(market);
    for (auto [market, unit] : nb::borrow<nb::dict>(units)) {
        nb::object order = unit.attr("orders").attr("get_order_by_id")(order_no);
        if (!order.is_none() && order.attr("code").equal(code) && order.attr("dir").equal(dir))
            return nb::borrow(market);
    }
    for (auto [market, unit] : nb::borrow<nb::dict>(units)) {
        nb::object orders = unit.attr("orders");
        if (waits_for(orders.attr("orders_sending"), code, dir) ||
            waits_for(orders.attr("orders_unknown"), code, dir))
            return nb::borrow(market);
    }
    for (auto [market, unit] : nb::borrow<nb::dict>(units)) {
        nb::object settled = nb::getattr(unit.attr("orders"), "orders_settled", nb::none());
        nb::object listed = settled.is_none() ? nb::none() : settled.attr("get")(order_no);
        if (!listed.is_none() && waits_for(listed, code, dir))
            return nb::borrow(market);
    }
    return nb::none();
}

// Order updates and fills are handed out record by record, whichever unit
// they are named for: the service's streams carry no market (they come named
// for the stock unit) and a unit's query answers, whole or cut short, hold
// every market's orders. Each record goes to the unit that can place it; what
// no unit can place goes to the unit named (the stock unit ignores orders it
// did not place) or, without one, to the first unit. An order query's answer goes
// whole to the unit that asked (only the whole list may refuse its carried
// orders); the other units get the records they hold.
void route_updates(nb::handle self, nb::handle event, const char *handler, nb::handle list_type, bool keep_whole) {
    nb::object data = event.attr("data");
    nb::object units = self.attr("c");
    nb::object name = data.attr("gateway_name");
    bool named = qt::kit::contains(units, name);
    bool answer = qt::kit::truthy(nb::getattr(data, "query_answer", nb::none()));
    bool listed = qt::kit::truthy(nb::getattr(data, "listed", nb::none()));
    if ((named && nb::len(units) < 2) || (!named && !name.equal(g.stock))) {  // the latter: KeyError
        route(self, event, handler);
        return;
    }
    if (nb::len(units) == 0)
        return;
    nb::object fallback = name;
    if (!named)
        for (nb::handle market : units) {
            fallback = nb::borrow(market);
            break;
        }
    bool whole = keep_whole && answer && named;
    nb::dict shares;  // market -> its records, in arrival order
    for (nb::handle rec : data.attr("datas")) {
        nb::object owner = owner_of(units, rec, list_type.is(g.stTrans));
        if (owner.is_none())
            owner = fallback;
        if (whole && owner.equal(name))
            continue;
        if (!shares.contains(owner))
            shares[owner] = nb::list();
        nb::list(shares[owner]).append(rec);
    }
    if (whole)
        units[name].attr(handler)(event);
    else if ((answer || listed) && named && !shares.contains(name))
        shares[name] = nb::list();  // the unit that asked learns its answer came
    else if (nb::len(shares) == 0)
        shares[fallback] = nb::list();  // an empty update still reaches a unit
    for (auto [market, records] : shares) {
        nb::dict kw;
        kw["datas"] = records;
        kw["gateway_name"] = market;
        nb::object list = call_kw(list_type, kw);
        if (answer && !whole && market.equal(name))
            list.attr("query_answer") = true;
        if (listed)
            list.attr("listed") = true;  // records of the service's list
        nb::object part = g.module.attr("Event")(event.attr("type"), list);
        units[market].attr(handler)(part);
    }
}

// Whether a unit's book holds orders of the day.
bool holds_orders(nb::handle unit) {
    nb::object orders = unit.attr("orders");
    return qt::kit::truthy(orders.attr("orders")) || qt::kit::truthy(orders.attr("orders_sending"));
}

// The settlement's wait for the service, so that the archive holds its states:
// each unit holding orders asks once for them and, once answered, for the fills
// behind them. True while an answer is awaited and SETTLE_WAIT has not passed
// since the asking; past it, stderr names each query left unanswered and the
// day is settled with the book as it is.
bool settle_waits(nb::handle self, nb::handle units) {
    nb::object at = self.attr("_settle_asked_at");
    if (at.is_none()) {
        self.attr("_settle_asked_at") = g.monotonic();
        bool any = false;
        for (nb::handle unit : units) {
            nb::set asks;
            if (holds_orders(unit)) {
                asks.add(nb::str("orders"));
                unit.attr("query_orders")();
                any = true;
            }
            unit.attr("_settle_asks") = asks;
        }
        return any;
    }
    auto waits_for = [](nb::handle unit, const char *kind) {
        return qt::kit::contains(unit.attr("_settle_asks"), nb::str(kind)) &&
               qt::kit::contains(unit.attr("_unanswered"), nb::str(kind));
    };
    bool waiting = false;
    for (nb::handle unit : units) {
        nb::object asks = unit.attr("_settle_asks");
        if (qt::kit::contains(asks, nb::str("orders")) && !waits_for(unit, "orders") &&
            !qt::kit::contains(asks, nb::str("fills"))) {
            asks.attr("add")("fills");  // looked at once
            if (nb::len(fills_missing(unit)) > 0) {
                asks.attr("add")("trans");
                unit.attr("query_trans")();
            }
        }
        waiting = waiting || waits_for(unit, "orders") || waits_for(unit, "trans");
    }
    if (!waiting)
        return false;
    double wait = nb::cast<double>(g.module.attr("SETTLE_WAIT"));
    if (now() - nb::cast<double>(at) < wait)
        return true;
    for (nb::handle unit : units)
        for (const char *kind : {"orders", "trans"})
            if (waits_for(unit, kind)) {
                nb::object line = fmt("settlement of %s: the trading service did not answer the %s unit's %s query "
                                      "within %g s; the archive holds the book's states",
                                      nb::make_tuple(self.attr("tick_date"), unit.attr("market").attr("value"),
                                                     nb::str(kind[0] == 'o' ? "order" : "fill"), wait));
                trade_log(line);
                PySys_FormatStderr("%U\n", line.ptr());
            }
    return false;
}

void build_trader(nb::module_ m) {
    nb::dict conf;
    conf[g.stock] = m.attr("TradeStock");
    conf[g.future] = m.attr("TradeFuture");
    conf[g.option] = m.attr("TradeOption");
    ClassDef(m, "LiveBroker", nb::make_tuple(g.TraderImp))
        .attr("__doc__", nb::str("实盘交易对象"))
        .attr("_conf", conf)
        .def(
            "__init__",
            [](nb::handle self, nb::handle env, nb::handle mv, nb::handle capital, nb::handle evt,
               nb::handle gateway) {
                g.TraderImp.attr("__init__")(self, env, mv, capital, evt, gateway);
                nb::object define = g.module.attr("define");
                nb::object engine = self.attr("evt_trader");
                engine.attr("register")(define.attr("EVENT_ORDER"), self.attr("on_update_order"));
                engine.attr("register")(define.attr("EVENT_ORDER_STATUS"), self.attr("on_update_order_status"));
                engine.attr("register")(define.attr("EVENT_POSITION"), self.attr("on_update_position"));
                engine.attr("register")(define.attr("EVENT_TRANSACTION"), self.attr("on_update_transaction"));
                self.attr("is_settlemented") = false;
                self.attr("_settle_asked_at") = nb::none();
                nb::dict checks;  // one bound on the check queries of all the units
                for (nb::handle unit : self.attr("c").attr("values")())
                    if (nb::hasattr(unit, "_checks"))
                        unit.attr("_checks") = checks;
            },
            a("env"), a("marketVault"), a("capital"), a("evt_trader"), a("gateway"))
        .def(
            "on_update_order",
            [](nb::handle self, nb::handle event) { route_updates(self, event, "on_update_order", g.stOrders, true); },
            a("event"))
        .def(
            "on_update_order_status",
            [](nb::handle self, nb::handle event) { route(self, event, "on_update_order_status"); }, a("event"))
        .def(
            "on_update_position", [](nb::handle self, nb::handle event) { route(self, event, "on_update_position"); },
            a("event"))
        .def(
            "on_update_transaction",
            [](nb::handle self, nb::handle event) {
                route_updates(self, event, "on_update_transaction", g.stTrans, false);
            },
            a("event"))
        .def("on_timer",
             [](nb::handle self) {
                 nb::object units = nb::steal(PySequence_List(self.attr("c").attr("values")().ptr()));
                 if (!units.is_valid())
                     throw nb::python_error();
                 for (nb::handle unit : units)
                     unit.attr("on_timer")();
                 if (qt::kit::truthy(self.attr("is_settlemented")))
                     return;
                 nb::object late_tick = nb::int_(145500000);
                 int after = PyObject_RichCompareBool(self.attr("_tick_time").ptr(), late_tick.ptr(), Py_GT);
                 if (after < 0)
                     throw nb::python_error();
                 if (!after)
                     return;
                 int closed = PyObject_RichCompareBool(clock_int("%H%M%S").ptr(), nb::int_(151500).ptr(), Py_GE);
                 if (closed < 0)
                     throw nb::python_error();
                 if (!closed || settle_waits(self, units))
                     return;
                 self.attr("is_settlemented") = true;
                 self.attr("on_day")();
             })
        .finish();
}

}  // namespace

QT_MODULE(LiveBroker, m) {
    m.doc() = "The live trader and its trading units.";
    g.module = nb::borrow(m);
    m.attr("time") = import("time");
    g.monotonic = import("time").attr("monotonic");
    // Seconds between two queries of orders and fills while an order's outcome
    // is unknown or a fill waits for its order or position.
    m.attr("RESYNC_INTERVAL") = 5.0;
    // Seconds an open order may go without a word of the service (stream or
    // answer) before the units ask for the orders, and the fills behind them;
    // at most one query of each kind per interval.
    m.attr("CHECK_INTERVAL") = 5.0;
    // Longest wait of the day's settlement for the service's answers.
    m.attr("SETTLE_WAIT") = 30.0;
    m.attr("log") = import("common.log");
    nb::object define = import("common.define");
    m.attr("define") = define;
    for (const char *name : {"DIR", "MARKET", "DATA_TYPE", "TRADE_TYPE", "ORDER_TYPE", "LOG_TRADE"})
        m.attr(name) = define.attr(name);
    m.attr("Calc") = import("frame.Calc");
    m.attr("Config") = import("frame.Config");
    m.attr("TradeStockBase") = import("frame.DealerCore").attr("TradeStockBase");
    nb::object tu = import("frame.TraderUnit");
    g.TraderImp = tu.attr("TraderImp");
    g.TradeUnit = tu.attr("TradeUnit");
    m.attr("TraderImp") = g.TraderImp;
    m.attr("TradeUnit") = g.TradeUnit;
    m.attr("Event") = import("frame.EventEngine").attr("Event");
    nb::object obj = import("frame.Object");
    for (const char *name : {"stSendOrder", "stPositionsRequest", "stOrdersRequest", "stTransRequest"})
        m.attr(name) = obj.attr(name);
    g.stSendOrder = obj.attr("stSendOrder");
    g.stOrder = obj.attr("stOrder");
    g.stOrders = obj.attr("stOrders");
    g.stTrans = obj.attr("stTrans");
    if (!qt::bind::local_no_api())
        throw nb::python_error();

    nb::object M = define.attr("MARKET");
    g.stock = M.attr("stock"), g.future = M.attr("future"), g.option = M.attr("option");
    g.LIMIT = define.attr("ORDER_TYPE").attr("LIMIT");
    g.FAILURE = define.attr("ORDER_STATUS").attr("FAILURE");
    g.REJECTED = define.attr("ORDER_STATUS").attr("REJECTED");
    g.PENDING = define.attr("ORDER_STATUS").attr("PENDING");
    g.TRADED_PART = define.attr("ORDER_STATUS").attr("TRADED_PART");
    g.CANCEL_REQ = define.attr("ORDER_STATUS").attr("CANCEL_REQ");
    g.k_close = nb::steal(PyUnicode_InternFromString("close"));

    build_unit_pub(m);
    build_stock_unit(m);
    build_future_unit(m);
    build_option_unit(m);
    build_trader(m);
}

// The network layer's construction, its one way to call the service
// (`request`, with the timing line) and the unary operations: heartbeat,
// orders, cancels and the position query.
#include "gateway.hpp"
#include "qtcore/local_today.hpp"
#include "qtcore/trade_wire.hpp"

#include <chrono>
#include <cmath>

namespace qt::gateway {

namespace {

using qt::kit::any_arg;

// Gives the message class, not a message: callers call the result to build one, as in
// `pb("JSONRequest")()`.
nb::object pb(const char *message) { return mod("tradeApi_pb2").attr(message); }

// Python's `fmt % values`. Callers wrap even a single value in a tuple, so that a value which is
// itself a tuple is not spread over the placeholders.
nb::object format(const char *fmt, nb::handle values) {
    PyObject *r = PyUnicode_Format(nb::str(fmt).ptr(), values.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

// HOST of trader.conf as (host, port): text "host:port" with a port from 1 to
// 65535 and no white space; a ValueError naming the file and the key otherwise.
nb::tuple service_address() {
    nb::object conf = mod("conf");
    nb::object host = conf.attr("HOST");  // missing: AttributeError
    // Every check below relies on `bad` leaving the function by its exception; none of them has a
    // return of its own.
    auto bad = [&] {
        nb::object path = nb::getattr(conf, "__file__", nb::str("trader.conf"));
        std::string text = text_of(path) + ": key HOST: must be text \"host:port\" (a port from 1 to 65535)";
        qt::kit::raise(PyExc_ValueError, text.c_str());
    };
    if (!PyUnicode_Check(host.ptr()))
        bad();
    std::string target = text_of(host);
    // The last colon separates the port, so the colons inside an IPv6 address stay with the host:
    // "[::1]:7000" splits at index 5.
    std::size_t colon = target.rfind(':');
    // The distance from the colon to the end counts the colon itself, so more than 6 means more
    // than five port digits. "h:65535" gives 7 - 1 = 6 and passes; "h:065535" gives 7 and is
    // refused. This bound also keeps the sum below from overflowing: it can reach 99999 at most.
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size() || target.size() - colon > 6)
        bad();
    long port = 0;
    for (std::size_t i = colon + 1; i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9')
            bad();
        port = port * 10 + (target[i] - '0');
    }
    // The port is known to be digits only by now, so this can only find white space in the host
    // part.
    for (char c : target)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            bad();
    // Five digits still allow 0 and 65536 to 99999, which are refused here.
    if (port < 1 || port > 65535)
        bad();
    std::string name = target.substr(0, colon);
    // "[::1]" becomes "::1". The size test leaves a bare "[]" as it is instead of turning it into
    // an empty name.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);  // an IPv6 address
    return nb::make_tuple(nb::str(name.c_str(), name.size()), port);
}

void say(nb::handle text) {
    nb::object err = qt::kit::import("sys").attr("stderr");
    // Python sets `sys.stderr` to None in a process without a console; the message is then
    // dropped.
    if (err.is_none())
        return;
    err.attr("write")(cat("gateway: ", text, "\n"));
    err.attr("flush")();
}

namespace {

// Sets up what the other methods read from the object: the channel and its stub, the two stream
// flags and the reachability flag. HOST is checked before the channel is made, so a malformed one
// leaves the constructor by ValueError with no channel opened.
void init(nb::handle self, nb::handle evt_trader) {
    self.attr("evt_trader") = evt_trader;
    service_address();  // a malformed HOST is a settings error, not a channel that never connects
    nb::object host = mod("conf").attr("HOST");
    // After an outage the channel tries to connect again every kReconnectMs, not
    // after gRPC's own back-off of up to two minutes.
    nb::list options;
    // The first and the longest back-off get the same value, so the pause between attempts does
    // not grow during a long outage.
    options.append(nb::make_tuple("grpc.initial_reconnect_backoff_ms", kReconnectMs));
    options.append(nb::make_tuple("grpc.max_reconnect_backoff_ms", kReconnectMs));
    // gRPC gets the HOST text unchanged, brackets of an IPv6 address included. The channel
    // connects in the background, so construction succeeds while the service is down and the first
    // call reports it.
    nb::object channel = mod("grpc").attr("insecure_channel")(host, nb::arg("options") = options);
    self.attr("rpc_channel") = channel;
    self.attr("rpc_stub") = mod("tradeApi_pb2_grpc").attr("TradeStub")(channel);
    // Both flags must exist before a stream is opened: `open_stream` reads them without a default.
    self.attr("bHadQueryOrderStream") = false;
    self.attr("bHadQueryTradeStream") = false;
    self.attr("_unreachable") = false;
}

// One line on stderr when the service cannot be reached (a call failed for
// want of a connection), and one when a call is answered again; the details
// stay in the log.
void note_reach(nb::handle self, bool reached) {
    // The flag holds the opposite of `reached`, so being equal to `!reached` means nothing has
    // changed. With the flag false, a call that is answered compares false with false and returns;
    // a first failure compares false with true and goes on.
    if (qt::kit::truthy(nb::getattr(self, "_unreachable", nb::bool_(false))) == !reached)
        return;
    // Stored before the line is written, so a failing stderr does not make the next call announce
    // the same change again.
    self.attr("_unreachable") = nb::bool_(!reached);
    say(reached ? cat("the trading service at ", mod("conf").attr("HOST"), " answers again")
                : cat("the trading service at ", mod("conf").attr("HOST"),
                      " cannot be reached (HOST of conf/trader.conf; details in log/gateway.log)"));
}


// Whether a call's error says no connection to the service could be had.
bool no_connection(nb::handle error) {
    // The plain `RpcError` class has no `code` method, hence the `hasattr` test before the call.
    // Status codes are enum members, so identity is enough to compare them.
    return nb::isinstance(error, mod("grpc").attr("RpcError")) && nb::hasattr(error, "code") &&
           error.attr("code")().is(mod("grpc").attr("StatusCode").attr("UNAVAILABLE"));
}

// The reply, or None after the error line; `error` (when given) receives the
// error the call ended with.
nb::object call_service(nb::handle self, nb::handle callable, nb::handle req_msg,
                        nb::object *error = nullptr) {
    auto start = std::chrono::steady_clock::now();
    try {
        nb::object method = nb::getattr(self.attr("rpc_stub"), callable);
        nb::object timeout = mod("RPC_TIMEOUT");
        // The stub's own type tells a server stream from a unary call. A failed type test returns
        // -1, which counts as unary, and the error it set is cleared below.
        bool stream = PyObject_IsInstance(method.ptr(),
                                          mod("grpc").attr("UnaryStreamMultiCallable").ptr()) == 1;
        PyErr_Clear();
        // A server stream lives as long as the service keeps it; unary calls get the deadline.
        nb::object reply = stream || timeout.is_none() ? method(req_msg)
                                                       : method(req_msg, nb::arg("timeout") = timeout);
        // For a stream this is only the time to open the call, as the replies are read later by
        // the caller.
        std::chrono::duration<double> cost = std::chrono::steady_clock::now() - start;
        write_log(format("Gateway call [%s] cost [%.4fs]", nb::make_tuple(callable, cost.count())));
        // A stream call returns before the service has answered, so it proves nothing about the
        // connection. Errors met while reading the stream are raised in the reader, not here.
        if (!stream)
            note_reach(self, true);
        return reply;
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit are not `Exception` and go on to the caller.
        if (!e.matches(PyExc_Exception))
            throw;
        // Takes a reference of its own, because the caller reads the error after `e` is gone.
        if (error)
            *error = nb::borrow(e.value());
        // Kept apart from the log line below, so that trouble in writing to stderr does not cost
        // the log its entry.
        try {
            if (no_connection(e.value()))
                note_reach(self, false);
        } catch (nb::python_error &) {
            PyErr_Clear();
        }
        try {
            write_log(cat(callable, " request error,rpc cant connect! ", e.value()));
        } catch (nb::python_error &) {
            PyErr_Clear();
        }
    } catch (const std::exception &e) {
        log_error(e);
    }
    return nb::none();
}

// The form Python sees drops the error, so its callers learn of a failure only by the None.
// `send_order` uses `call_service` itself because it must tell a refused order from one in doubt.
nb::object request(nb::handle self, nb::handle callable, nb::handle req_msg) {
    return call_service(self, callable, req_msg);
}

// Looks `request` up on the object, so a replacement set there or in a subclass is used for these
// calls too.
nb::object call(nb::handle self, const char *method, nb::handle message) {
    return self.attr("request")(method, message);
}

// The limit price in ten-thousandths, rounded to the nearest.
nb::object wire_price(nb::handle price) {
    double value = PyFloat_AsDouble(price.ptr());
    // -1.0 is both the error mark and a possible value, so only a pending Python error makes it a
    // failure.
    if (value == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    // A price of 24.2 becomes 242000. No value comes back for NaN or a price out of range, and the
    // two are told apart below to raise different errors.
    auto units = qt::price_to_wire(value);
    if (!units) {
        if (std::isnan(value))
            qt::kit::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        qt::kit::raise(PyExc_OverflowError, "order price out of range");
    }
    return nb::int_(*units);
}

// Python's `float(v)`: number text such as "12.5" is accepted, None raises TypeError.
nb::object to_float(nb::handle v) {
    PyObject *r = PyNumber_Float(v.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Python's `int(v)`: 3.7 becomes 3, but the text "3.7" raises ValueError.
nb::object to_int(nb::handle v) {
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Whether the error a call ended with leaves open whether the service took it.
bool outcome_unknown(nb::handle error) {
    if (!error.is_valid() || !nb::isinstance(error, mod("grpc").attr("RpcError")) ||
        !nb::hasattr(error, "code"))
        return false;  // the call was never made
    nb::object code = error.attr("code")();
    nb::object details = error.attr("details")();
    // The value of a gRPC status code is a pair of number and text; the number is passed on.
    return qt::outcome_unknown(nb::cast<int>(code.attr("value")[0]),
                               details.is_none() ? std::string() : text_of(details));
}

// Sends the order and reports one order record to the trader: PENDING when the service took it or
// may have taken it, FAILURE otherwise. The message is built before the guarded part, so a price
// that cannot be converted raises to the caller with nothing sent and no event made.
void send_order(nb::handle self, nb::handle req) {
    nb::dict fields;
    fields["sCode"] = req.attr("code");
    fields["bsFlat"] = req.attr("dir").attr("value");
    fields["orderType"] = req.attr("order_type").attr("value");
    fields["iOrderPrice"] = wire_price(req.attr("price"));
    fields["lOrderQty"] = req.attr("number");
    nb::object message = call_kw(pb("ReqSentOrder"), fields);

    guarded([&] {
        nb::object error;
        nb::object reply = call_service(self, nb::str("sendOrder"), message, &error);
        // Stays invalid until `pending` fills it; that is how the end of the function recognises a
        // failed order.
        nb::object order;
        nb::dict o;
        o["code"] = req.attr("code");
        o["trade_type"] = req.attr("trade_type");
        o["dir"] = req.attr("dir");
        o["price"] = req.attr("price");
        o["number"] = req.attr("number");
        o["price_traded"] = 0;
        o["number_traded"] = 0;
        o["number_cancel"] = 0;
        o["local_no"] = req.attr("local_no");
        nb::object what = cat("code[", req.attr("code"), "] dir[", req.attr("dir").attr("value"), "] num[",
                              req.attr("number"), "] price[",
                              format("%.02f", nb::make_tuple(req.attr("price"))), "]");
        // Taken by the service (its id), or maybe taken: open without an id until
        // an order of the service is matched to it.
        auto pending = [&](nb::handle order_no) {
            o["name"] = "____";
            o["date"] = qt::local_today();
            o["order_time"] = qt::local_hhmmss();
            o["order_no"] = order_no;
            o["status"] = define("ORDER_STATUS").attr("PENDING");
            order = record("stOrder", o);
        };
        if (!reply.is_none()) {
            // A reply with another type than NORMAL leaves `order` invalid, so a refused order
            // ends as FAILURE below.
            nb::object ret = reply.attr("rspHeader").attr("ret_type");
            write_log(cat("send order error_type[", ret, "] ", what));
            if (ret.equal(member_value("RET_TYPE", "NORMAL")))
                pending(reply.attr("sOrderId"));
        } else if (outcome_unknown(error)) {
            write_log(cat("send order outcome unknown ", what, " local_no[", req.attr("local_no"), "]"));
            pending(nb::str(""));
        }
        if (!order.is_valid()) {
            // Only a call without a connection is told on stderr; a refusal by the service came
            // with a reply and is in the log.
            if (error.is_valid() && no_connection(error))
                say(cat("order refused, the trading service at ", mod("conf").attr("HOST"), " cannot be reached: ",
                        what, " local_no[", req.attr("local_no"), "]"));
            o["name"] = "";
            o["date"] = 0;
            o["order_time"] = 0;
            o["order_no"] = "";
            o["status"] = define("ORDER_STATUS").attr("FAILURE");
            order = record("stOrder", o);
        }
        // A single order still travels as a list record, the same shape `put_records` gives to
        // order replies.
        nb::dict list;
        nb::list datas;
        datas.append(order);
        list["datas"] = datas;
        list["gateway_name"] = req.attr("gateway_name");
        put_to_trader(self, make_event(define("EVENT_ORDER"), record("stOrders", list)));
    });
}

void cancel_order(nb::handle self, nb::handle req) {
    nb::object message = pb("ReqCancelOrder")(nb::arg("sOrderId") = req.attr("order_no"),
                                              nb::arg("sMarket") = str_of(req.attr("market")));
    // A cancel that never reached the service, or that it refused, gives the
    // order back the status it had; the service's next state follows.
    auto withdrawn = [&] {
        nb::dict s;
        s["gateway_name"] = req.attr("gateway_name");
        s["order_no"] = req.attr("order_no");
        // The request must carry the status the order had before the cancel, since that value is
        // what the trader gets back.
        s["status"] = req.attr("status");
        put_to_trader(self, make_event(define("EVENT_ORDER_STATUS"), record("stOrderStatus", s)));
    };
    guarded([&] {
        nb::object reply = call(self, "cancelOrder", message);
        // None stands for any failed call, a passed deadline included.
        if (reply.is_none()) {
            withdrawn();
            return;
        }
        nb::object header = reply.attr("rspHeader");
        nb::object text = cat("cancel order [", req.attr("order_no"), "]");
        bool refused = !header.attr("ret_type").equal(member_value("RET_TYPE", "NORMAL"));
        if (refused)
            text = cat(text, format("err_info [%s]", nb::make_tuple(header.attr("sErrInfo"))));
        write_log(text);
        if (refused)
            withdrawn();
    });
}

// Asks for all positions and sends them as one event. A failed call or an error reply sends no
// event, whereas a normal reply with nothing held sends an empty list.
void query_positions(nb::handle self, nb::handle req) {
    guarded([&] {
        nb::object reply = call(self, "GetPos", pb("JSONRequest")());
        if (reply.is_none())
            return;
        nb::object parsed = qt::kit::import("json").attr("loads")(reply.attr("rsp_string"));
        // Both keys are read, and `res` is measured for the log, before the type is checked, so an
        // error reply must carry a `res` with a length too.
        nb::object err = parsed["err_type"];
        nb::object res = parsed["res"];
        write_log(cat("recv position\terror_type[", err, "] number[", nb::int_(nb::len(res)), "]"));
        if (!err.equal(member_value("RET_TYPE", "NORMAL")))
            return;
        nb::list positions;
        nb::object buy = define("DIR").attr("buy");
        // `res` maps each code to its entry, so the loop walks the codes. A missing key or a value
        // that does not convert leaves the loop by its error, so the trader never gets part of the
        // list.
        for (nb::handle code : res) {
            nb::object entry = res[code];
            nb::dict p;
            p["code"] = code;
            p["name"] = entry["stock_name"];
            p["price"] = to_float(entry["price"]);
            p["number"] = to_int(entry["number"]);
            p["unlimited_sell"] = to_int(entry["unlimited_sell"]);
            p["dir"] = buy;
            p["margin"] = to_float(entry["market_v"]);
            positions.append(record("stPos", p));
        }
        nb::dict list;
        list["datas"] = positions;
        list["gateway_name"] = req.attr("gateway_name");
        put_to_trader(self, make_event(define("EVENT_POSITION"), record("stPositions", list)));
    });
}

void test_send_order(nb::handle self) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    nb::dict f;
    f["gateway_name"] = define("MARKET").attr("stock");
    f["trade_type"] = define("TRADE_TYPE").attr("open");
    f["code"] = "SH.600310";
    f["order_type"] = define("ORDER_TYPE").attr("LIMIT");
    f["dir"] = define("DIR").attr("buy");
    f["price"] = 24.2;
    f["number"] = 100;
    f["name"] = "";
    f["date"] = qt::local_today();
    f["time"] = qt::local_hhmmss();
    // The milliseconds since the epoch serve as the local number, so orders sent in different
    // milliseconds get different ones.
    f["local_no"] = nb::str(std::to_string(ms).c_str());
    f["order_no"] = "";
    self.attr("send_order")(record("stSendOrder", f));
}

void test_cancel_order(nb::handle self) {
    nb::dict f;
    f["order_no"] = "200520_555_1_1_12508892";
    f["market"] = 1;
    f["gateway_name"] = define("MARKET").attr("stock");
    f["status"] = define("ORDER_STATUS").attr("PENDING");
    // If the cancel fails or is refused, the PENDING set above is what goes back to the trader.
    self.attr("cancel_order")(record("stCancelOrder", f));
}

}  // namespace

// Binds the functions above as methods of the class. The name "request" matters beyond Python
// callers, because `call` finds the method by it. The heartbeat drops its reply: its effects are
// the log line and the notice when the service is lost or answers again.
void def_net_calls(qt::kit::ClassDef &cls) {
    cls.def("__init__", &init, nb::arg("evt_trader").none())
        .def("request", &request, nb::arg("callable").none(), nb::arg("req_msg").none() = nb::none(),
             "Calls the stub method named `callable`; the reply, or None after an error line.")
        .def("say_hello",
             [](nb::handle self, nb::handle) { call(self, "sayHello", pb("JSONRequest")()); },
             nb::arg("paramnull").none(), "Heartbeat to the trading service.")
        .def("send_order", &send_order, nb::arg("req").none(),
             "Sends the order; its PENDING order (without an id when the outcome is unknown) or its "
             "FAILURE order goes to the trader.")
        .def("cancel_order", &cancel_order, nb::arg("req").none(),
             "Cancels an order; without a reply, or refused, the request's own status goes back to the trader.")
        .def("query_positions", &query_positions, nb::arg("req").none(),
             "Queries the positions held; a normal reply goes to the trader.");
}

// The checks call `send_order` and `cancel_order` on the object, so the class needs those methods
// from `def_net_calls` as well.
void def_net_checks(qt::kit::ClassDef &cls) {
    cls.def("_test_send_order", &test_send_order, "Sends one real buy order (manual check).")
        .def("_test_cancel_order", &test_cancel_order, "Cancels a fixed order id (manual check).");
}

}  // namespace qt::gateway

// The order gateway: the gateway interface, the empty backtest gateway, the
// live gateway (a command queue on its own event engine, with the heartbeat)
// and its network layer over the trading service; the manual run `main`.
#include "gateway.hpp"
#include "qtbind/module.hpp"
#include "qtcore/local_today.hpp"

#include <chrono>
#include <cmath>

namespace qt::gateway {

// Builds the gateway classes at import and runs the live gateway on two event engines. A public
// call becomes an EVENT_COMMAND event whose data holds an operation of `net` and its request;
// queries go to `evt_query`, everything else to `evt_gateway`, and on_query or on_command then
// calls the operation. The two sides share `_queries` and the counters of sends queued and done,
// which are changed under `_query_lock` once the gateway is built. The counters hold a query back
// until earlier sends and cancels have run. Both engines are created in the constructor but
// started only by startup.
nb::handle g_module;

namespace {

using qt::kit::import;
using qt::kit::any_arg;

// Holds a reference that is never given back, so no destructor touches Python objects when the
// process ends.
nb::handle g_traceback;

// Gives a C++ exception the Python type it stands for: nb::value_error becomes ValueError and
// std::bad_alloc becomes MemoryError, while what has no case here, such as a plain
// std::runtime_error, becomes RuntimeError.
nb::python_error python_error_of(const std::exception &e) {
    PyObject *type = PyExc_RuntimeError;
    if (auto *b = dynamic_cast<const nb::builtin_exception *>(&e)) {
        switch (b->type()) {
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
        }
    } else if (dynamic_cast<const std::bad_alloc *>(&e)) {
        type = PyExc_MemoryError;
    }
    PyErr_SetString(type, e.what());
    // The constructor takes over the error pending in the interpreter, so PyErr_SetString has to
    // run first.
    return nb::python_error();
}

}  // namespace

void write_log(nb::handle text) { mod("log").attr("WriteLog")(define("LOG_GATEWAY"), text); }

std::string text_of(nb::handle value) {
    nb::str s(value);
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!utf8)
        throw nb::python_error();
    // The buffer belongs to `s` and goes with it, hence the copy. Passing the length keeps text
    // after an embedded NUL character.
    return std::string(utf8, static_cast<size_t>(n));
}

void log_error(nb::python_error &e) {
    try {
        // The Python frames that called in, those the error passed through, then the error.
        nb::handle tb_module(g_traceback);
        nb::list lines;
        lines.append(nb::str("Traceback (most recent call last):\n"));
        for (nb::handle line : tb_module.attr("format_stack")())
            lines.append(line);
        nb::object tb = e.traceback();  // none when the error arose in native code
        if (tb.is_valid())
            for (nb::handle line : tb_module.attr("format_tb")(tb))
                lines.append(line);
        for (nb::handle line : tb_module.attr("format_exception_only")(e.type(), e.value()))
            lines.append(line);
        // The formatted pieces end in newlines, so the joined trace would leave a blank end on the
        // log line.
        nb::object trace = nb::str("").attr("join")(lines).attr("rstrip")("\n");
        // For ValueError("bad port") the text starts "bad port-Traceback (most recent call last):"
        // and ends "ValueError: bad port".
        write_log(cat(e.value(), "-", trace));
    } catch (nb::python_error &) {
        PyErr_Clear();  // the line cannot be made; the operation still returns normally
    } catch (const std::exception &) {
    }
}

void log_error(const std::exception &e) {
    nb::python_error pe = python_error_of(e);
    // This error was never raised through Python frames and carries no traceback, so the trace
    // shows just the calling stack and the error itself.
    log_error(pe);
}

nb::object call_kw(nb::handle callable, const nb::dict &kwargs) {
    // PyObject_Call demands a tuple of positional arguments even when there are none.
    nb::object args = nb::steal(PyTuple_New(0));
    if (!args.is_valid())
        throw nb::python_error();
    PyObject *r = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object record(const char *name, const nb::dict &fields) {
    return call_kw(mod("Object").attr(name), fields);
}

nb::object make_event(nb::handle type, nb::handle data) {
    return mod("Event")(nb::arg("type") = type, nb::arg("data") = data);
}

void put_to_trader(nb::handle net, nb::handle event) { net.attr("evt_trader").attr("put_prio")(event); }

namespace {

// --- GateWay ------------------------------------------------------------------

void queue_command(nb::handle self, nb::handle operation, nb::handle argument) {
    // Two items only: on_command reads a third one as the mark of a counted send, so heartbeats
    // and stream requests leave the send counters alone.
    nb::list data;
    data.append(operation);
    data.append(argument);
    self.attr("evt_gateway").attr("put")(mod("Event")(define("EVENT_COMMAND"), data));
}

// --- the query lane ---------------------------------------------------------------
//
// Queries run on their own engine, `evt_query`, so that sends and cancels never
// wait behind one. A query of one kind for one unit is queued at most once:
// asked while queued it is already there; asked while it runs it runs once
// more after it. `_queries` maps (operation, market) to its state.
//
// A query waits for the sends and cancels queued before it starts
// (`_sends_queued`, `_sends_done`), so that its answer never comes before
// their replies: an order the service answers for before its send's reply
// could not be placed yet.
constexpr int kQueued = 1, kRunning = 2, kAgain = 3;

// Holds the gateway's `_query_lock` (threading.Condition: waiting lets the GIL go).
class QueryLock {
public:
    // If acquire raises, the object was never completed and its destructor does not run, so a lock
    // that was not taken is not released.
    explicit QueryLock(nb::handle self) : lock_(self.attr("_query_lock")) { lock_.attr("acquire")(); }
    // May run while another exception unwinds, where a second one would end the process; a failing
    // release is therefore dropped.
    ~QueryLock() {
        try {
            lock_.attr("release")();
        } catch (nb::python_error &) {
        }
    }
    QueryLock(const QueryLock &) = delete;
    QueryLock &operator=(const QueryLock &) = delete;

private:
    nb::object lock_;
};

void ask_query(nb::handle self, const char *name, nb::handle req) {
    nb::object operation = self.attr("net").attr(name);
    // Requests that agree in operation and gateway_name count as the same query, whatever their
    // other fields hold. A request without a gateway_name gets None, which makes one slot per
    // operation.
    nb::object key = nb::make_tuple(name, nb::getattr(req, "gateway_name", nb::none()));
    nb::list data;
    data.append(operation);
    data.append(req);
    data.append(key);
    nb::object event = mod("Event")(define("EVENT_COMMAND"), data);
    QueryLock lock(self);
    nb::dict states = self.attr("_queries");
    if (!states.contains(key)) {
        // State and event are set under one lock. Otherwise the query engine could mark the query
        // running first and have that overwritten with kQueued.
        states[key] = kQueued;
        self.attr("evt_query").attr("put")(event);
    } else if (nb::cast<int>(states[key]) == kRunning) {
        // Asks in the states kQueued and kAgain change nothing, so three asks during one run add a
        // single further run. Only the state is noted, not the new request: the further run uses
        // the event already in hand.
        states[key] = kAgain;
    }
}

// After a query ran: queued again when it was asked meanwhile, else idle.
void query_done(nb::handle self, nb::handle event, nb::handle key) {
    QueryLock lock(self);
    nb::dict states = self.attr("_queries");
    if (states.contains(key) && nb::cast<int>(states[key]) == kAgain) {
        states[key] = kQueued;
        self.attr("evt_query").attr("put")(event);
    } else if (states.contains(key)) {
        // No entry means idle, so the next ask queues the query afresh.
        nb::del(states[key]);
    }
}

// Sends and cancels go to the gateway's engine, counted.
void queue_send(nb::handle self, nb::handle operation, nb::handle req) {
    nb::list data;
    data.append(operation);
    data.append(req);
    data.append(nb::bool_(true));  // counted
    nb::object event = mod("Event")(define("EVENT_COMMAND"), data);
    QueryLock lock(self);
    // Counted under the same lock as the put, so send_done for this event cannot be recorded
    // before the event is counted as queued.
    self.attr("_sends_queued") = self.attr("_sends_queued") + nb::int_(1);
    self.attr("evt_gateway").attr("put")(event);
}

// Must run once for each event queue_send made, whether its operation succeeded or raised; a
// missed call would hold queries back for as long as the gateway's engine is active.
void send_done(nb::handle self) {
    QueryLock lock(self);
    self.attr("_sends_done") = self.attr("_sends_done") + nb::int_(1);
    // Condition demands that the lock be held here. Wakes a query waiting in wait_for_sends.
    self.attr("_query_lock").attr("notify_all")();
}

// Waits until the sends queued so far are done, while the gateway's engine runs.
void wait_for_sends(nb::handle self) {
    QueryLock lock(self);
    // Taken once, so later sends do not prolong the wait: with 5 queued and 3 done it ends at 5
    // done, even if 7 are queued by then.
    nb::object target = self.attr("_sends_queued");
    // The wait gives up the lock, without which send_done could not count. Its limit of 0.1
    // seconds makes the loop look at `active` again even when nobody notifies; once that is false,
    // the query goes ahead although sends are still open.
    while (nb::object(self.attr("_sends_done")) < target &&
           qt::kit::truthy(self.attr("evt_gateway").attr("active")))
        self.attr("_query_lock").attr("wait")(0.1);
}

void on_query(nb::handle self, nb::handle event) {
    nb::object data = event.attr("data");
    nb::object key = data[2];
    // The query still counts as queued while it waits here, so an ask in that time adds no second
    // run.
    wait_for_sends(self);
    {
        QueryLock lock(self);
        nb::dict(self.attr("_queries"))[key] = kRunning;
    }
    // The state has to be settled on failure too. Left at kRunning, the key would turn each later
    // ask into kAgain, and the query would never be queued again.
    try {
        data[0](data[1]);
    } catch (...) {
        query_done(self, event, key);
        throw;
    }
    query_done(self, event, key);
}

void gateway_init(nb::handle self, nb::handle evt_trader) {
    mod("GateWayBase").attr("__init__")(self, evt_trader);
    self.attr("net") = mod("GateWayNet")(evt_trader);
    nb::object engine = mod("EventEngine")();
    self.attr("evt_gateway") = engine;
    engine.attr("register")(define("EVENT_COMMAND"), self.attr("on_command"));
    engine.attr("register")(define("EVENT_TIMER"), self.attr("on_timer"));
    self.attr("time_count") = nb::int_(0);
    self.attr("delayQueue") = nb::list();
    nb::object queries = mod("EventEngine")();
    self.attr("evt_query") = queries;
    queries.attr("register")(define("EVENT_COMMAND"), self.attr("on_query"));
    self.attr("_queries") = nb::dict();
    // Condition brings its own reentrant lock, which QueryLock takes, and the wait and notify
    // calls that the send counters need.
    self.attr("_query_lock") = qt::kit::import("threading").attr("Condition")();
    self.attr("_sends_queued") = nb::int_(0);
    self.attr("_sends_done") = nb::int_(0);
}

void on_command(nb::handle self, nb::handle event) {
    nb::object data = event.attr("data");
    // Only queue_send adds a third item.
    bool counted = nb::len(data) > 2;
    try {
        data[0](data[1]);
    } catch (...) {
        // A failed send is done as well; without this the queries behind it would go on waiting
        // for it.
        if (counted)
            send_done(self);
        throw;
    }
    if (counted)
        send_done(self);
}

void on_timer(nb::handle self, nb::handle event) {
    nb::object count = self.attr("time_count") + nb::int_(1);
    self.attr("time_count") = count;
    // True at ticks 30, 60, 90 and so on. The greeting is queued as a command instead of being
    // called here, so it takes its turn on the gateway's engine.
    if ((count % nb::int_(30)).equal(nb::int_(0)))
        queue_command(self, self.attr("net").attr("say_hello"), nb::dict());
    nb::object engine = self.attr("evt_gateway");
    nb::object queue = self.attr("delayQueue");
    nb::list fired;
    for (nb::handle item : queue) {
        // secsAfter is compared with the ticks counted since construction, not since the item was
        // added: to fire 5 ticks after tick 100 it has to be 105. An item whose tick has already
        // passed fires at the next one.
        if (item.attr("secsAfter") <= count) {
            engine.attr("put")(item.attr("event"));
            fired.append(item);
        }
    }
    if (nb::len(fired) == 0)
        return;
    // Fired items leave by identity: items that compare equal stay queued.
    nb::list kept;
    for (nb::handle item : queue) {
        bool gone = false;
        for (nb::handle f : fired)
            gone = gone || item.is(f);
        if (!gone)
            kept.append(item);
    }
    // Replaces the contents and keeps the list object, so other holders of `delayQueue` see the
    // change.
    queue[nb::slice(nb::none(), nb::none(), nb::none())] = kept;
}

// Chooses the path of a live command: `query` goes through ask_query, at most once per key; `send`
// through queue_send, counted; `other` through queue_command, uncounted.
enum class Lane { query, send, other };
struct Command {
    // Serves both as the method's name on the gateway and as the name looked up on `net`, so the
    // two must agree.
    const char *name;
    const char *doc;
    Lane lane;
};
// Both GateWayBase and GateWay are filled from this table, so a new entry appears in the two at
// once. Its lane matters: a command that changes orders needs Lane::send, or queries will not wait
// for it.
constexpr Command kCommands[] = {
    {"send_order", "Send a new order.", Lane::send},
    {"query_orders", "Query order.", Lane::query},
    {"query_positions", "Query holding positions.", Lane::query},
    {"query_trans", "Query trans.", Lane::query},
    {"cancel_order", "Cancel an existing order.", Lane::send},
    {"query_order_stream", "流式请求报单数据", Lane::other},
    {"query_trade_stream", "流式请求交易数据", Lane::other},
};

// --- manual run ----------------------------------------------------------------

void main_run(nb::handle argv) {
    // With abbreviations off, a shortened "--send" is refused and cannot stand for
    // --send-real-order.
    nb::object parser = import("argparse").attr("ArgumentParser")(
        nb::arg("prog") = "Gateway", nb::arg("allow_abbrev") = false,
        nb::arg("description") =
            "Manual run of the order gateway against the trading service at HOST of "
            "conf/trader.conf: queries the stock orders and fills (which opens both streams), "
            "then runs until interrupted.");
    parser.attr("add_argument")("--send-real-order", nb::arg("action") = "store_true",
                                nb::arg("help") =
                                    "first send one real buy order (600456, 100 shares at 24.2)");
    // With None, argparse reads the arguments of the process.
    nb::object args = parser.attr("parse_args")(argv);

    nb::object engine = mod("EventEngine")();
    engine.attr("start")();
    nb::object gateway = mod("GateWay")(engine);
    gateway.attr("startup")();
    nb::object stock = define("MARKET").attr("stock");
    if (qt::kit::truthy(args.attr("send_real_order"))) {
        using namespace std::chrono;
        // Milliseconds since the epoch, rounded below to a whole number that serves as the order's
        // local_no.
        double ms = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
        nb::dict f;
        f["gateway_name"] = stock;
        f["trade_type"] = define("TRADE_TYPE").attr("open");
        f["order_type"] = define("ORDER_TYPE").attr("LIMIT");
        f["dir"] = define("DIR").attr("buy");
        f["code"] = "600456";
        f["price"] = 24.2;
        f["number"] = 100;
        f["name"] = "";
        f["order_no"] = "";
        f["date"] = nb::int_(qt::local_today());
        f["time"] = nb::int_(qt::local_hhmmss());
        f["local_no"] = nb::str(std::to_string(std::llround(ms)).c_str());
        // Only queues the order. It is counted, so the two queries below wait until its send has
        // run.
        gateway.attr("send_order")(record("stSendOrder", f));
    }
    // Each first query opens its stream: the orders, then the fills.
    nb::dict q;
    q["gateway_name"] = stock;
    gateway.attr("query_orders")(record("stOrdersRequest", q));
    gateway.attr("query_trans")(record("stTransRequest", q));
    import("twisted.internet.reactor").attr("run")();
    // Reached when the reactor's run returns, since that call blocks.
    gateway.attr("stop")();
}

}  // namespace

}  // namespace qt::gateway

using namespace qt::gateway;
using qt::kit::ClassDef;
using qt::kit::import;

QT_MODULE(Gateway, m) {
    m.doc() = "Gateway base: connects the system to each trading interface.";
    // Has to come first: mod(), define() and the logging built on them read everything through
    // this handle.
    g_module = m;
    g_traceback = import("traceback").release();

    m.attr("grpc") = import("grpc");
    m.attr("tradeApi_pb2") = import("api.tradeApi_pb2");
    m.attr("tradeApi_pb2_grpc") = import("api.tradeApi_pb2_grpc");
    m.attr("define") = import("common.define");
    m.attr("Object") = import("frame.Object");
    nb::object events = import("frame.EventEngine");
    m.attr("Event") = events.attr("Event");
    m.attr("EventEngine") = events.attr("EventEngine");
    m.attr("BlotterDecoder") = import("frame.RspTickDecoder.BlotterDecoder");
    m.attr("FillDecoder") = import("frame.RspTickDecoder.FillDecoder");
    m.attr("settings_loader") = import("common.settings_loader");
    m.attr("corekit") = import("common.corekit");
    m.attr("log") = import("common.log");

    // Deadline of every unary call, in seconds (None: no deadline).
    m.attr("RPC_TIMEOUT") = 10.0;
    // Pause before a failed stream is opened again: the first, doubled after
    // each failure without a reply, up to the second.
    m.attr("STREAM_RETRY_PAUSE") = 1.0;
    m.attr("STREAM_RETRY_PAUSE_MAX") = 30.0;

    // Configuration, read once when the module is loaded.
    nb::object base = m.attr("corekit").attr("get_path_dirname")();
    m.attr("baseRoot") = base;
    nb::str sep(import("os").attr("sep"));
    // With a base of "/srv/app" and "/" as separator this loads "/srv/app/conf/trader.conf". An
    // error raised by the loader makes the import fail.
    m.attr("conf") = m.attr("settings_loader").attr("load")(nb::str(base) + sep + nb::str("conf") + sep +
                                                            nb::str("trader.conf"));

    auto req = [] { return nb::arg("req").none(); };

    ClassDef base_cls(m, "GateWayBase");
    base_cls.attr("__doc__", nb::str("The gateway interface: every member accepts its arguments and does nothing."))
        .def("__init__", [](nb::handle, nb::handle) {}, nb::arg("evt_trader").none())
        .def("startup", [](nb::handle) {})
        .def("stop", [](nb::handle) {});
    for (const Command &c : kCommands)
        base_cls.def(c.name, [](nb::handle, nb::handle) {}, req(), c.doc);
    base_cls.def("on_command", [](nb::handle, nb::handle) {}, nb::arg("event").none());
    // The class has to exist before the two gateways below can name it as their base.
    nb::object gateway_base = base_cls.finish();

    // Adds no member of its own, so every command it inherits accepts its argument and does
    // nothing.
    ClassDef(m, "GateWayBkt", nb::make_tuple(gateway_base))
        .attr("__doc__", nb::str("回测系统网关，空对象"))
        .finish();

    nb::object delay = ClassDef(m, "DelayQuery")
                           .attr("__doc__", nb::str("A delayed command: `event` is put on the gateway's "
                                                    "engine once the timer count reaches `secsAfter`."))
                           .finish();
    m.attr("DelayQuery") = import("dataclasses").attr("dataclass")(delay);

    ClassDef live(m, "GateWay", nb::make_tuple(gateway_base));
    live.attr("__doc__", nb::str("实盘网关"))
        .def("__init__", &gateway_init, nb::arg("evt_trader").none())
        .def("startup",
             [](nb::handle self) {
                 // Only this engine gets a timer; it drives on_timer, and with it the heartbeat
                 // and the delayed commands.
                 self.attr("evt_gateway").attr("start")(nb::arg("withTimer") = true);
                 self.attr("evt_query").attr("start")();
             })
        .def("stop", [](nb::handle self) {
            // Stopped before the query engine, because a query held in wait_for_sends is let go
            // once this engine's `active` is false.
            self.attr("evt_gateway").attr("stop")();
            self.attr("evt_query").attr("stop")();
        });
    for (const Command &c : kCommands) {
        // The lambdas keep this pointer by value; it leads to a string literal, so it stays valid
        // after the loop.
        const char *name = c.name;
        if (c.lane == Lane::query)
            live.def(name, [name](nb::handle self, nb::handle r) { ask_query(self, name, r); }, req(), c.doc);
        else if (c.lane == Lane::send)
            live.def(
                name, [name](nb::handle self, nb::handle r) { queue_send(self, self.attr("net").attr(name), r); },
                req(), c.doc);
        else
            live.def(
                name,
                [name](nb::handle self, nb::handle r) {
                    // The operation is looked up on `net` when the command is called, not when it
                    // runs, so a missing one raises in the caller.
                    queue_command(self, self.attr("net").attr(name), r);
                },
                req(), c.doc);
    }
    // These handlers must be members of the class because gateway_init registers them as
    // attributes of `self`.
    live.def("on_timer", &on_timer, nb::arg("event").none())
        .def("on_command", &on_command, nb::arg("event").none(), "由交易层发出指令")
        .def("on_query", &on_query, nb::arg("event").none(),
             "Runs a queued query; asked again meanwhile, it is queued once more.")
        .finish();

    ClassDef net(m, "GateWayNet");
    net.attr("__doc__", nb::str("The gateway network layer: the channel and stub of the trading service."));
    // The three calls add to one unfinished class, so all of them have to come before finish().
    def_net_calls(net);
    def_net_replies(net);
    def_net_checks(net);
    net.finish();

    m.def("service_address", &service_address,
          "HOST of conf/trader.conf as (host, port); ValueError naming the key when it is not \"host:port\".");
    m.def("main", &main_run, nb::arg("argv").none() = nb::none(),
          "Manual run: builds a gateway on a fresh engine, sends one real order only with "
          "--send-real-order, queries the stock orders and fills (opening both streams) and runs "
          "the Twisted reactor.");
}

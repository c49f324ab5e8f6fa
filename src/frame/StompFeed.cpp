// Live market data from a STOMP broker: the receiver (DataReceiver), the broker
// connection with its subscriptions and frame handlers (Listener), and the
// code-slice filter.
//
// The connection runs on the Twisted reactor through the asynchronous stompest
// client. A frame handler decodes the whole message body natively (one block
// per frame, through the TickDecoder API) and puts one tick event on the
// engine's queue; stock five-level quotes go to the option quote trigger.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/tick_api.hpp"

#include <iterator>
#include <string>
#include <utility>

namespace nb = nanobind;
using qt::kit::import;

namespace {

constexpr const char *kVirtualHost = "/";
constexpr const char *kBrokerUri =
    "failover:(tcp://%s:%d,tcp://%s:%d)?randomize=false,priorityBackup=true,"
    "startupMaxReconnectAttempts=1";

// A borrowed handle, set first thing at module init. Because names are looked up through it at
// call time, rebinding a module attribute such as `conf` takes effect on the next call.
nb::handle g_module;  // `conf` and the imported names are read from it per call
const qt::bind::TickApi *g_tick = nullptr;

// One frame handler: what it decodes and where the records go.
struct Handler {
    const char *method;
    const char *decoder;
    const char *market;  // MARKET member; nullptr: the records go to the trigger
    const char *type;    // DATA_TYPE member
    // When set, handle() builds a code filter and the decoder drops records of other sections;
    // otherwise the decoder gets no filter and keeps every record.
    bool filtered;
    // Frames of handlers without this flag are left out of `count`, and so out of the total that
    // stop prints.
    bool counted;
    bool console;        // a decode error is also printed on the console
    // Index of the decoder in the TickDecoder API, resolved from `decoder` at import; -1 means not
    // resolved yet.
    int layout = -1;
    // This and `type_value` are strong references taken at import and held from then on. Both stay
    // null for a handler whose `market` is null.
    PyObject *market_value = nullptr;
    PyObject *type_value = nullptr;
};

// The row number is the template argument K of handler_entry, so each row becomes its own method.
// The table is not const because import fills in the layout and the enum values.
Handler g_handlers[] = {
    {"handleFrame", "parse_quo_tick", "stock", "hq", true, true, true},
    {"handleFrame_tran_sh", "parse_tran_sh_tick", "stock", "tran", true, false, false},
    {"handleFrame_tran_sz", "parse_tran_sz_tick", "stock", "tran", true, false, false},
    {"handleFrame_order", "parse_order_tick", "stock", "order", true, true, false},
    {"handleFrame_index", "parse_index_tick", "stock", "index", false, true, false},
    {"handleFrame_hquo", "parse_hquo_tick", "stock", "hhq", false, true, false},
    {"handleFrame_opt", "parse_opt_tick", "option", "hq", false, true, false},
    {"handleFrame_op_quo_option", "parse_op_quo_option", "option", "hq", false, true, false},
    {"handleFrame_op_quo_stock", "parse_op_quo_stock", nullptr, nullptr, false, true, false},
};

// Subscription names and their handlers, in table order.
const std::pair<const char *, const char *> kSubscriptions[] = {
    {"quo_sh", "handleFrame"},
    {"quo_sz", "handleFrame"},
    {"fund_quo", "handleFrame"},
    {"tran_sh", "handleFrame_tran_sh"},
    {"tran_sz", "handleFrame_tran_sz"},
    {"orders", "handleFrame_order"},
    {"index", "handleFrame_index"},
    {"hquo", "handleFrame_hquo"},
    {"option", "handleFrame_opt"},
    {"op_quo_option", "handleFrame_op_quo_option"},
    {"op_quo_stock", "handleFrame_op_quo_stock"},
};

nb::object conf() { return g_module.attr("conf"); }

// str(value).
nb::object text_of(nb::handle value) {
    PyObject *r = PyObject_Str(value.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Python's `format % args`.
nb::object percent(const char *format, nb::handle args) {
    // `args` should be a tuple, as the callers pass: Python's % operator unpacks a tuple, so a
    // bare value that happened to be one would be spread over the placeholders.
    PyObject *r = PyUnicode_Format(nb::str(format).ptr(), args.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

void write_log(nb::handle text) {
    g_module.attr("log").attr("WriteLog")(g_module.attr("LOG_MQRECEIVER"), text);
}

// The text of an error for one log line: its line breaks become blanks and
// the broker passcode never appears in it.
nb::object error_text(nb::handle error) {
    nb::object text = text_of(error);
    nb::object password = nb::getattr(conf(), "mq_password", nb::none());
    // An empty password has to be skipped: replacing the empty string would put the mask between
    // all characters, turning "ab" into "***a***b***".
    if (PyUnicode_Check(password.ptr()) && PyUnicode_GetLength(password.ptr()) > 0)
        text = text.attr("replace")(password, "***");
    // For example "refused\nby peer" becomes "refused by peer", so one error stays one log line.
    return nb::str(" ").attr("join")(text.attr("splitlines")());
}

// A configured header value stays one header of the frame: CR, LF and NUL are
// refused, naming the key, never the value.
void check_header_value(const std::string &key, nb::handle value) {
    // The check runs on str(value), so a number in the configuration is accepted and tested in its
    // text form.
    nb::object text = text_of(value);
    for (Py_UCS4 c : {Py_UCS4('\r'), Py_UCS4('\n'), Py_UCS4('\0')})
        if (PyUnicode_FindChar(text.ptr(), c, 0, PyUnicode_GetLength(text.ptr()), 1) >= 0)
            throw nb::value_error(
                ("mqReceiver.conf: " + key + " must not hold a line break (CR, LF) or NUL").c_str());
}

void log_connect_error(nb::handle error) {
    // The failing operation is the connection's `run`.
    nb::object line = percent("mqReceiver connect error, func_name[%s]", nb::make_tuple("run"));
    write_log(line + error_text(error));
}

// The current Python error as an object, or rethrown when it is no Exception.
nb::object exception_value(nb::python_error &e) {
    // KeyboardInterrupt, SystemExit and other errors outside Exception must not be turned into a
    // log line or a False result, so they go on to the caller.
    if (!e.matches(PyExc_Exception))
        throw nb::python_error(e);
    return nb::borrow(e.value());
}

nb::object defer_attr(const char *name) { return g_module.attr("defer").attr(name); }

// --- code-slice filter --------------------------------------------------------

nb::object number_op(binaryfunc op, nb::handle a, nb::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Tells whether `code` belongs to section `sec`, by cutting the code positions into equal slices.
// The result is a Python object: the comparison's outcome for a known code, True or None for an
// unknown one. The decoder only tests its truth, so None rejects the record.
nb::object recv_section(nb::handle self, nb::handle code, nb::handle sec) {
    nb::object index = self.attr("codes_idx");
    // A null result means either a missing key or a failed lookup (an unhashable code, say), and
    // only the pending error tells them apart.
    PyObject *pos = PyDict_GetItemWithError(index.ptr(), code.ptr());
    if (!pos) {
        if (PyErr_Occurred())
            throw nb::python_error();
        if (qt::kit::truthy(conf().attr("recv_unmaped_code")))
            return nb::bool_(true);
        return nb::none();
    }
    // The dict lookup gives a borrowed reference, and the configuration reads below can run Python
    // code, so the position is held by its own reference.
    nb::object keep = nb::borrow(pos);
    nb::object n = nb::int_(PyDict_Size(index.ptr()));
    // Slice size is n // section_num + 1. With 10 codes and 3 sections it is 4: positions 0-3 fall
    // in slice 0, 4-7 in slice 1, 8-9 in slice 2. The + 1 keeps the size above zero when there are
    // fewer codes than sections, and keeps the slice numbers of distinct codes below section_num.
    nb::object size = number_op(PyNumber_Add, number_op(PyNumber_FloorDivide, n, conf().attr("section_num")),
                                nb::int_(1));
    nb::object slice = number_op(PyNumber_FloorDivide, keep, size);
    PyObject *eq = PyObject_RichCompare(slice.ptr(), sec.ptr(), Py_EQ);
    if (!eq)
        throw nb::python_error();
    return nb::steal(eq);
}

// --- frame handlers -------------------------------------------------------------

nb::object destination_of(nb::handle frame) {
    // Used for the log line of a broken frame, so a frame without headers gives None instead of a
    // second error.
    nb::object headers = nb::getattr(frame, "headers", nb::none());
    if (headers.is_none())
        return nb::none();
    return headers.attr("get")("destination");
}

// Decodes the body of one MESSAGE frame and delivers its records. A body cut
// short or not decodable ends at the failing record: the records before it are
// delivered and the frame is reported; the connection stays.
void handle(const Handler &h, nb::handle self, nb::handle frame) {
    nb::object checker;
    if (h.filtered) {
        nb::object owner = nb::borrow(self);
        // The lambda owns a reference to the listener and reads `section` anew for each code, so a
        // changed section applies from the next record checked.
        checker = nb::cpp_function(
            [owner](nb::handle code) { return recv_section(owner, code, conf().attr("section")); },
            nb::name("skip_checker"), nb::arg("code").none());
    }
    // Counted before decoding, so a frame whose body turns out to be broken is in the total as
    // well.
    if (h.counted)
        self.attr("count") = number_op(PyNumber_Add, self.attr("count"), nb::int_(1));
    nb::list datas;
    nb::object reader = g_module.attr("stream_reader")(frame.attr("body"));
    // On failure the call returns -1 with a Python error pending, while `datas` keeps the records
    // appended so far. Those go out below just as after a full decode.
    if (g_tick->decode_block(h.layout, reader.ptr(), checker.is_valid() ? checker.ptr() : nullptr,
                             datas.ptr()) < 0) {
        // Constructing python_error takes the pending error out of the interpreter. This has to
        // come before the logging calls, which must not run with an error set.
        nb::python_error e;
        // An error outside Exception is rethrown here, and in that case the records already
        // decoded are not delivered.
        nb::object error = exception_value(e);
        if (h.console)
            qt::kit::print(text_of(error));
        write_log(percent("frame %s cut short: %s",
                          nb::make_tuple(destination_of(frame), error_text(error))));
    }
    if (!h.market) {
        // The trigger attribute is created by set_event_trigger, not by listener_init, so it must
        // be set before such a frame arrives. Without it the lookup raises and handler_entry
        // answers with a failed Deferred.
        self.attr("mq_event_time_rigger").attr("on_stock_quotes")(datas);
        return;
    }
    nb::dict data;
    data["market"] = nb::handle(h.market_value);
    data["type"] = nb::handle(h.type_value);
    // The list may be empty, for instance when the filter rejected all codes; the event is still
    // queued.
    data["datas"] = datas;
    nb::object tick = g_module.attr("Event")(g_module.attr("_tick_event_type"), data);
    self.attr("queue_send").attr("put")(tick);
}

// A handler's deferred result: fired with None, or failed with its error.
template <std::size_t K> nb::object handler_entry(nb::handle self, nb::handle, nb::handle frame) {
    // Python errors from handle(), such as a failing queue put, become a failed Deferred instead
    // of an exception in the caller. Decode errors normally do not get this far, since handle()
    // logs them itself.
    try {
        handle(g_handlers[K], self, frame);
    } catch (nb::python_error &e) {
        nb::object error = exception_value(e);
        nb::object failure = import("twisted.python.failure").attr("Failure")(error);
        return defer_attr("fail")(failure);
    }
    return defer_attr("succeed")(nb::none());
}

template <std::size_t K> void def_handler(qt::kit::ClassDef &cls) {
    cls.def(g_handlers[K].method, &handler_entry<K>, nb::arg("client").none(), nb::arg("frame").none());
}

template <std::size_t... K> void def_handlers(qt::kit::ClassDef &cls, std::index_sequence<K...>) {
    (def_handler<K>(cls), ...);
}

// --- Listener ------------------------------------------------------------------------

void listener_init(nb::handle self, nb::handle queue_send, nb::handle codes, nb::handle active) {
    // Stays None until run() creates the client; listener_stop copes with that state.
    self.attr("client") = nb::none();
    self.attr("queue_send") = queue_send;
    self.attr("count") = nb::int_(0);
    self.attr("active_subscribe") = active;
    nb::dict table;
    // The methods are looked up through `self`, so the table holds callables already bound to this
    // listener, ready for load_subscribe to hand to the client.
    for (const auto &[name, method] : kSubscriptions)
        table[name] = self.attr(method);
    self.attr("subscribe_conf") = table;
    nb::dict index;
    const Py_ssize_t n = PyObject_Length(codes.ptr());
    if (n < 0)
        throw nb::python_error();
    // Maps each code to its position, which recv_section divides into slices. A repeated code
    // keeps its last position: a, b, a gives a=2, b=1 and a dict of size 2.
    for (Py_ssize_t i = 0; i < n; ++i)
        index[codes[nb::int_(i)]] = nb::int_(i);
    self.attr("codes_idx") = index;
    nb::object ts = g_module.attr("timeoutSend");
    self.attr("tsQuo") = ts("quo");
    self.attr("tsord") = ts("order");
    self.attr("tstranz") = ts("tranz");
    self.attr("ccount") = nb::int_(0);
}

// Needs a connected client, so on_connected calls it and not run(). A name must be present both in
// the configured destinations and in the handler table; a missing one raises and ends the loop,
// with the earlier subscriptions already requested.
void load_subscribe(nb::handle self) {
    nb::object destinations = conf().attr("destination");
    nb::object table = self.attr("subscribe_conf");
    nb::object client = self.attr("client");
    nb::object listener_cls = g_module.attr("SubscriptionListener");
    long idx = 0;
    for (nb::handle name : nb::iter(self.attr("active_subscribe"))) {
        nb::object destination = destinations[name];
        nb::object listener = listener_cls(table[name]);
        nb::dict headers;
        // STOMP 1.1 requires an id on each subscription, unique within the connection; the running
        // index gives mqReceiver0, mqReceiver1 and so on.
        headers["id"] = percent("mqReceiver%d", nb::make_tuple(idx));
        client.attr("subscribe")(destination, nb::arg("listener") = listener,
                                 nb::arg("headers") = headers);
        // The result of subscribe is not waited for, so this line records that the subscription
        // was requested, not that the broker confirmed it.
        write_log(percent("订阅 %s", nb::make_tuple(name)));
        ++idx;
    }
}

// Callback of the connect Deferred. Its return value becomes the result that callers of run() see:
// True once the subscriptions are requested, False after a logged error.
nb::object on_connected(nb::handle self) {
    try {
        nb::object client = self.attr("client");
        nb::object id = client.attr("session").attr("id");
        qt::kit::print(nb::make_tuple("activeMQ", nb::str("client session id [") + text_of(id) + nb::str("]")));
        // With two brokers in the URI, the transport's address shows which of them took the
        // connection.
        nb::object address = client.attr("transport").attr("realAddress");
        write_log(nb::str("mqReceiver begin run! {0[0]}:{0[1]}").attr("format")(address));
        // A connection that ends without our disconnect is reported, never silent.
        nb::object lost = nb::cpp_function(
            [](nb::handle failure) {
                write_log(percent("connection lost: %s",
                                  nb::make_tuple(error_text(failure.attr("value")))));
                // Returning None marks the failure as handled; otherwise Twisted would report an
                // unhandled error in the Deferred.
                return nb::none();
            },
            nb::arg("failure").none());
        // Attached before the subscriptions are sent, so a connection lost while subscribing is
        // reported too.
        client.attr("disconnected").attr("addErrback")(lost);
        load_subscribe(self);
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        log_connect_error(exception_value(e));
        return nb::bool_(false);
    }
}

// Failures come by two routes: an exception while the client is being set up, caught below, or a
// failed connect Deferred, taken by `failed`. Both are logged and give a Deferred firing False, so
// a caller has one outcome to check.
nb::object run(nb::handle self) {
    nb::object c = conf();
    nb::object deferred;
    try {
        nb::object uri = percent(kBrokerUri, nb::make_tuple(c.attr("mq_host1"), c.attr("mq_port"),
                                                            c.attr("mq_host_backup"), c.attr("mq_port")));
        nb::object config = g_module.attr("StompConfig")(
            uri, nb::arg("login") = c.attr("mq_user"), nb::arg("passcode") = c.attr("mq_password"),
            nb::arg("version") = "1.1");
        nb::object client = g_module.attr("Stomp")(config);
        // Stored before connecting, because on_connected reads it from the listener and stop()
        // needs it to break off the connection.
        self.attr("client") = client;
        nb::dict headers;
        headers["client-id"] = c.attr("mq_client_id");
        deferred = client.attr("connect")(nb::arg("host") = kVirtualHost, nb::arg("headers") = headers);
    } catch (nb::python_error &e) {
        log_connect_error(exception_value(e));
        return defer_attr("succeed")(false);
    }
    // The callback holds the listener by a strong reference, so it stays alive while the connect
    // is pending.
    nb::object owner = nb::borrow(self);
    nb::object done = nb::cpp_function([owner](nb::handle) { return on_connected(owner); },
                                       nb::arg("result").none());
    nb::object failed = nb::cpp_function(
        [](nb::handle failure) -> nb::object {
            // Failure.check returns the matching class, or None. Returning the failure unchanged
            // keeps an error outside Exception travelling down the Deferred chain.
            if (!qt::kit::truthy(failure.attr("check")(import("builtins").attr("Exception"))))
                return nb::borrow(failure);
            log_connect_error(failure.attr("value"));
            return nb::bool_(false);
        },
        nb::arg("failure").none());
    // addCallbacks pairs the two: `failed` sees errors of the connect only, not those raised in
    // `done`. on_connected therefore logs its own errors, and none is logged twice.
    return deferred.attr("addCallbacks")(done, failed);
}

nb::object listener_stop(nb::handle self) {
    qt::kit::print(nb::make_tuple("Disconnecting. Waiting for RECEIPT frame ..."));
    nb::object deferred;
    try {
        // The receipt header asks the broker to confirm, so the Deferred covers the wait for its
        // RECEIPT frame. If run() was never called the client is None, the attribute lookup
        // raises, and the handler below turns that into an already finished Deferred.
        deferred = self.attr("client").attr("disconnect")(nb::arg("receipt") = "bye");
    } catch (nb::python_error &e) {
        // Called only for its rethrow of errors outside Exception; an ordinary error is dropped,
        // since the connection is being given up anyway.
        exception_value(e);
        deferred = defer_attr("succeed")(nb::none());
    }
    nb::object owner = nb::borrow(self);
    nb::object swallow = nb::cpp_function(
        [](nb::handle failure) -> nb::object {
            if (!qt::kit::truthy(failure.attr("check")(import("builtins").attr("Exception"))))
                return nb::borrow(failure);
            return nb::none();
        },
        nb::arg("failure").none());
    nb::object finish = nb::cpp_function(
        [owner](nb::handle) {
            qt::kit::print("ok");
            qt::kit::print(percent("Received %s frames", nb::make_tuple(owner.attr("count"))));
            return nb::none();
        },
        nb::arg("result").none());
    // The order matters: `swallow` turns a failed disconnect into a None result, so `finish` still
    // runs and prints the count.
    return deferred.attr("addErrback")(swallow).attr("addCallback")(finish);
}

// --- DataReceiver -----------------------------------------------------------------------

void receiver_startup(nb::handle self, nb::handle queue_send, nb::handle codes) {
    // The configuration checks and the building of the new Listener come before the old one is
    // stopped, so an error in either leaves the running connection as it was.
    nb::object c = conf();
    nb::object active = c.attr("SUBSCRIBE_LIST");
    nb::object sections = c.attr("section_num");
    // bool is a subclass of int in Python, so True would otherwise pass as 1. Zero must be refused
    // because recv_section divides by this number. The comparison gives 1 for true and -1 for an
    // error, hence the test against 1.
    if (!PyLong_Check(sections.ptr()) || PyBool_Check(sections.ptr()) ||
        PyObject_RichCompareBool(sections.ptr(), nb::int_(0).ptr(), Py_GT) != 1)
        throw nb::value_error(("mqReceiver.conf: section_num must be a positive integer, not " +
                               nb::cast<std::string>(nb::repr(sections)))
                                  .c_str());
    // the CONNECT frame's headers go out unescaped
    for (const char *key : {"mq_user", "mq_password", "mq_client_id"})
        check_header_value(key, c.attr(key));
    // A new start replaces the connection: the previous one stops delivering.
    nb::object previous = nb::getattr(self, "listener", nb::none());
    nb::object listener = g_module.attr("Listener")(queue_send, codes, active);
    if (!previous.is_none())
        previous.attr("stop")();
    self.attr("listener") = listener;
    self.attr("_active") = true;
    // The result of run() is dropped, so a failed connect shows up in the log but not to the
    // caller, and `_active` stays True.
    listener.attr("run")();
}

// --- timeoutSend ----------------------------------------------------------------------------

nb::object now() { return import("time").attr("time")(); }

void ts_init(nb::handle self, nb::handle name) {
    self.attr("name") = name;
    self.attr("datas") = nb::list();
    self.attr("time_begin") = now();
}

nb::object ts_update(nb::handle self, nb::handle datas) {
    nb::object t = now();
    nb::object elapsed = number_op(PyNumber_Subtract, t, self.attr("time_begin"));
    nb::object held = self.attr("datas");
    const bool due = qt::kit::truthy(elapsed.attr("__ge__")(1)) ||
                     PyObject_Length(held.ptr()) + PyObject_Length(datas.ptr()) > 0;
    held.attr("extend")(datas);
    if (!due)
        return nb::none();
    // The caller receives the old list itself, so a fresh one takes its place; otherwise later
    // updates would extend the list already handed out.
    self.attr("datas") = nb::list();
    // The time read on entry starts the next interval.
    self.attr("time_begin") = t;
    return held;
}

}  // namespace

QT_MODULE(StompFeed, m) {
    m.doc() = "Live market data from a STOMP broker: DataReceiver, Listener, timeoutSend.";
    g_module = m;

    m.attr("defer") = import("twisted.internet.defer");
    // Importing the reactor installs Twisted's default one if none is installed yet, so a program
    // that wants another must install it before importing this module.
    m.attr("reactor") = import("twisted.internet.reactor");
    m.attr("StompConfig") = import("stompest.config").attr("StompConfig");
    nb::object client = import("stompest.asynchronous");
    m.attr("Stomp") = client.attr("Stomp");
    m.attr("SubscriptionListener") = client.attr("SubscriptionListener");
    nb::object mp = import("multiprocessing");
    nb::object base_manager = import("multiprocessing.managers").attr("BaseManager");
    m.attr("settings_loader") = import("common.settings_loader");
    m.attr("log") = import("common.log");
    m.attr("Decorator") = import("common.Decorator");
    m.attr("corekit") = import("common.corekit");
    nb::object define = import("common.define");
    m.attr("define") = define;
    m.attr("TickDecoder") = import("frame.TickDecoder");
    nb::object stream = import("common.stream");
    m.attr("TYPE") = stream.attr("TYPE");
    m.attr("stream_reader") = stream.attr("stream_reader");
    m.attr("Event") = import("frame.EventEngine").attr("Event");
    m.attr("MARKET") = define.attr("MARKET");
    m.attr("DATA_TYPE") = define.attr("DATA_TYPE");
    m.attr("EVENT_TICK") = define.attr("EVENT_TICK");
    m.attr("LOG_MQRECEIVER") = define.attr("LOG_MQRECEIVER");
    m.attr("OptionTickPump") = import("frame.RspTickDecoder.OptionTickPump").attr("OptionTickPump");
    // Computed once at import, so rebinding EVENT_TICK later does not change the type of the
    // events sent.
    m.attr("_tick_event_type") = nb::str(define.attr("EVENT_TICK")) + nb::str("on_tick");

    g_tick = static_cast<const qt::bind::TickApi *>(PyCapsule_Import(qt::bind::kTickApiName, 0));
    if (!g_tick)
        throw nb::python_error();
    // Checked before any function pointer of the table is used, since another version may lay the
    // structure out differently.
    if (g_tick->version != qt::bind::kTickApiVersion)
        throw nb::import_error("frame.TickDecoder: unexpected block API version");
    // Resolves decoder names and enum members now, so a missing one fails the import and not the
    // first frame.
    for (Handler &h : g_handlers) {
        h.layout = g_tick->layout_index(h.decoder);
        if (h.layout < 0)
            throw nb::import_error("frame.TickDecoder lacks a decoder");
        if (h.market) {
            // release() gives up ownership without dropping the reference, which keeps the value
            // alive for the raw pointer in the table.
            h.market_value = nb::object(define.attr("MARKET").attr(h.market)).release().ptr();
            h.type_value = nb::object(define.attr("DATA_TYPE").attr(h.type)).release().ptr();
        }
    }

    nb::str sep(import("os").attr("sep"));
    nb::object path = nb::str(m.attr("corekit").attr("get_path_dirname")()) + sep + nb::str("conf") +
                      sep + nb::str("mqReceiver.conf");
    m.attr("conf") = m.attr("settings_loader").attr("load")(path);

    nb::dict manager_ns;
    // type() would otherwise take the module name from whichever Python frame is running the
    // import.
    manager_ns["__module__"] = m.attr("__name__");
    m.attr("QueueManager") = import("builtins").attr("type")("QueueManager", nb::make_tuple(base_manager), manager_ns);
    m.attr("g_queue") = mp.attr("Queue")();
    m.def("return_data_queue", []() { return g_module.attr("g_queue"); });

    // Lets None be passed for the argument.
    auto any = [](const char *name) { return nb::arg(name).none(); };
    nb::object receiver =
        qt::kit::ClassDef(m, "DataReceiver")
            .attr("__doc__", nb::str("实盘数据中心"))
            .def("__init__",
                 [](nb::handle self) {
                     self.attr("_active") = false;
                     // No `listener` attribute is made here. startup() creates it, so
                     // set_event_trigger and stop must come after startup.
                     self.attr("_thread") = nb::none();
                 })
            .def("startup", &receiver_startup, any("queue_send"), any("codes"),
                 "Connects and subscribes on the reactor; events go to queue_send.")
            .def("set_event_trigger",
                 [](nb::handle self, nb::handle trigger) {
                     // The trigger goes to the current listener only. Each startup builds a new
                     // Listener, so the trigger has to be set again after it.
                     self.attr("listener").attr("set_event_trigger")(trigger);
                 },
                 nb::arg("mq_event_time_rigger").none() = nb::none())
            .def("stop",
                 [](nb::handle self) {
                     self.attr("listener").attr("stop")();
                     self.attr("_active") = false;
                 })
            .def("d_print", [](nb::handle, nb::handle info) { qt::kit::print(info); }, any("info"))
            .finish();
    // The module name is bound to what the decorator returns, replacing the plain class.
    m.attr("DataReceiver") = m.attr("Decorator").attr("singleton")(receiver);

    qt::kit::ClassDef(m, "timeoutSend")
        .def("__init__", &ts_init, any("name"))
        .def("update", &ts_update, any("datas"))
        .finish();

    qt::kit::ClassDef listener(m, "Listener");
    listener.def("__init__", &listener_init, any("queue_send"), any("codes"),
                 nb::arg("active_subscribe").none() = nb::none())
        .def("set_event_trigger",
             [](nb::handle self, nb::handle trigger) { self.attr("mq_event_time_rigger") = trigger; },
             any("mq_event_time_rigger"))
        .def("load_subscribe", &load_subscribe)
        .def("is_recv_section", &recv_section, any("code"), any("sec"))
        .def("run", &run, "Connects and subscribes; a Deferred firing True, or False after a logged failure.")
        .def("stop", &listener_stop, "Disconnects; a Deferred firing None once done.");
    // The sequence spans the whole table, so a new row in g_handlers becomes a method without a
    // change here. To receive frames it also needs an entry in kSubscriptions and a configured
    // destination.
    def_handlers(listener, std::make_index_sequence<std::size(g_handlers)>());
    listener.finish();
}

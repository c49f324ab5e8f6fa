// Order and fill replies: the unary queries, the two server streams read on
// daemon threads (reopened after a failure), the decoder factories and the
// handlers that turn replies into records and events for the trader.
#include "gateway.hpp"
#include "qtcore/local_today.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace qt::gateway {

namespace {

// The two reply kinds differ only in names and texts.
struct Kind {
    const char *query_method;    // unary query of the service
    const char *handler;         // reply handler of the network layer
    const char *stream_op;       // stream operation of the network layer
    const char *flag;            // "stream runs" flag
    const char *called;          // threading.Event of the opening: set once its call is made (or given up)
    const char *thread_name;     // thread body
    const char *stream_method;   // server stream of the service
    const char *decoder;         // decoder factory
    const char *heartbeat_line;  // console line for a reply that is not OK
    const char *recv_line;       // console line for an accepted reply
    const char *ended_line;      // log line when the service ends the stream
    const char *stream_name;     // what the stream carries, for the console
    const char *list_record;     // list record of a reply's records
    const char *event_type;      // event for the trader
    const char *count_line;      // log line of a reply's count
    int id_item;                 // item that names an order or fill (-1: the whole item)
};

const Kind kOrders{"getOrders",         "_deal_rsp_orders",     "query_order_stream",
                   "bHadQueryOrderStream", "_order_stream_called", "parse_order_response", "getOrder_stream",
                   "_get_blotter_decoder", "Heart beat order!",    "recv order info!",
                   "order stream ended by service", "order", "stOrders",
                   "EVENT_ORDER",           "recv orders",          8};
const Kind kTrans{"getTrans",          "_deal_rsp_trans",      "query_trade_stream",
                  "bHadQueryTradeStream", "_trade_stream_called", "parse_trade_response", "getTrans_stream",
                  "_get_fill_decoder",  "Heart beat trans!",    "recv trans info!",
                  "trans stream ended by service", "fill", "stTrans",
                  "EVENT_TRANSACTION",  "recv trans",           -1};

// Test and set of the stream flags is one step.
std::mutex &flag_mutex() {
    static auto *m = new std::mutex();
    return *m;
}

class FlagLock {
public:
    FlagLock() {
        nb::gil_scoped_release release;  // never wait for the lock while holding the GIL
        flag_mutex().lock();
    }
    ~FlagLock() { flag_mutex().unlock(); }
};

double seconds(const char *setting) {
    double v = PyFloat_AsDouble(mod(setting).ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return std::isnan(v) || v < 0 ? 0.0 : v;
}

// --- records ------------------------------------------------------------------

// Unpacks an item tuple of exactly `n` values, with Python's unpacking errors.
nb::tuple unpack(nb::handle item, Py_ssize_t n) {
    nb::tuple t = nb::tuple(nb::borrow(item));
    Py_ssize_t got = nb::len(t);
    if (got > n) {
        std::string m = "too many values to unpack (expected " + std::to_string(n) + ")";
        qt::kit::raise(PyExc_ValueError, m.c_str());
    }
    if (got < n) {
        std::string m = "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                        std::to_string(got) + ")";
        qt::kit::raise(PyExc_ValueError, m.c_str());
    }
    return t;
}

// The DIR member of a buy/sell flag of 0 or 1; DIR.null for any other flag.
nb::object direction(nb::handle flag) {
    nb::object dir = define("DIR");
    if (flag.equal(nb::int_(0)) || flag.equal(nb::int_(1)))
        return dir(flag);
    return dir.attr("null");
}

bool is_buy(nb::handle dir) { return dir.equal(define("DIR").attr("buy")); }

nb::object trade_type(bool buy) { return define("TRADE_TYPE").attr(buy ? "open" : "close"); }

nb::object order_record(nb::handle item, long long today) {
    nb::tuple t = unpack(item, 11);
    nb::object dir = direction(t[4]);
    nb::dict o;
    o["code"] = t[0];
    o["date"] = today;
    o["order_time"] = t[1];
    o["name"] = t[10];
    o["trade_type"] = trade_type(is_buy(dir));
    o["dir"] = dir;
    o["price"] = t[5];
    o["price_traded"] = t[6];
    o["number"] = t[2];
    o["number_traded"] = t[3];
    o["number_cancel"] = t[7];
    o["order_no"] = t[8];
    o["local_no"] = "";
    o["status"] = define("ORDER_STATUS")(t[9]);
    return record("stOrder", o);
}

nb::object tran_record(nb::handle item, long long today) {
    nb::tuple t = unpack(item, 10);
    nb::object dir = direction(t[2]);
    bool buy = is_buy(dir);
    nb::dict o;
    o["market"] = define("MARKET").attr("stock");
    o["code"] = t[0];
    o["date"] = today;
    o["tran_time"] = t[1];
    o["trade_type"] = trade_type(buy);
    o["op_name"] = buy ? "证券买入" : "证券卖出";
    o["dir"] = dir;
    o["price"] = t[3];
    o["number_traded"] = t[4];
    o["order_no"] = t[5];
    o["tran_no"] = t[6];
    o["turnover"] = t[7];
    o["commission"] = t[8];
    o["name"] = t[9];
    return record("stTran", o);
}

// --- reply handlers -------------------------------------------------------------

using Builder = nb::object (*)(nb::handle, long long);

// One reply read: whether it is usable (a header that is not the stream's
// heartbeat), its error type, and with the normal type the records of every
// item that could be built (an item that cannot be built is logged and left out).
struct Page {
    bool usable = false;
    bool normal = false;
    nb::object err;
    nb::list items;    // the items as the decoder gave them
    nb::list records;  // one per item that could be built, with its item's index
    std::vector<Py_ssize_t> built;
};

Page read_page(nb::handle self, nb::handle reply, const char *decoder, Builder build) {
    Page page;
    nb::object dec = self.attr(decoder)(reply);
    if (!qt::kit::truthy(dec.attr("IsOk")()))
        return page;
    page.usable = true;
    page.err = dec.attr("GetErrorType")();
    if (!page.err.equal(member_value("RET_TYPE", "NORMAL")))
        return page;
    page.normal = true;
    long long today = qt::local_today();
    for (nb::handle item : dec.attr("WalkWithRes")()) {
        page.items.append(item);
        guarded([&] {
            page.records.append(build(item, today));
            page.built.push_back(nb::len(page.items) - 1);
        });
    }
    return page;
}

void write_count(const char *line, nb::handle err, Py_ssize_t count) {
    write_log(cat(line, "\terror_type[", err, "] number[", nb::int_(count), "]"));
}

// The list record of `records` as one event on the trader's engine; a query's
// complete answer is marked `query_answer` (the service's whole list), and any
// query's answer, whole or cut short, `listed` (records as the service lists them now).
void put_records(nb::handle self, nb::handle gateway_name, nb::handle records, const char *list_record,
                 const char *event_type, bool answer, bool listed = false) {
    nb::dict f;
    f["datas"] = records;
    f["gateway_name"] = gateway_name;
    nb::object list = record(list_record, f);
    if (answer)
        list.attr("query_answer") = true;
    if (listed)
        list.attr("listed") = true;
    put_to_trader(self, make_event(define(event_type), list));
}

Builder builder_of(const Kind &kind) { return &kind == &kOrders ? &order_record : &tran_record; }

// A usable reply with the normal status becomes one event.
void deal_reply(nb::handle self, nb::handle gateway_name, nb::handle reply, const Kind &kind) {
    guarded([&] {
        Page page = read_page(self, reply, kind.decoder, builder_of(kind));
        if (!page.usable)
            return;
        if (page.normal)
            put_records(self, gateway_name, page.records, kind.list_record, kind.event_type, false);
        write_count(kind.count_line, page.err, page.normal ? nb::len(page.records) : 0);
    });
}

// Pages read for one answer at most: a service that keeps bringing new items
// is cut off there.
constexpr int kMaxPages = 1000;

// The text by which an item counts as seen: item `index` of it, or the whole item.
nb::object item_key(nb::handle item, int index) {
    PyObject *t = PySequence_Tuple(item.ptr());
    if (!t)
        throw nb::python_error();
    nb::object tuple = nb::steal(t);
    if (index >= 0 && index < PyTuple_GET_SIZE(t))
        return nb::str(nb::handle(PyTuple_GET_ITEM(t, index)));
    return nb::str(tuple);
}

// A query's answer, read page by page (iPageNum from 1) while a page brings
// orders (by number) or fills not seen on the pages before it; an empty page or
// one with nothing new ends it, so a service that ignores the page number
// costs one more call. The pages go to the trader as one event, without the
// items repeated on a later page; with `mark`, an answer that reached its end
// is marked as the service's whole list. A page without a reply (the call
// failed or passed its deadline) or refused with an error reply ends the answer
// with what came before it, unmarked: the end is reached only when the page
// before the refused one was short (fewer items than page 1), as a service
// that refuses pages past the end answers.
void read_answer(nb::handle self, nb::handle gateway_name, const Kind &kind, bool mark) {
    Builder build = builder_of(kind);
    nb::set seen_ids, seen_items;
    nb::list records;
    bool any = false, complete = false, short_page = false;
    Py_ssize_t first_size = 0;
    for (int number = 1; number <= kMaxPages; ++number) {
        nb::object message = mod("tradeApi_pb2").attr("ReqQuery")(nb::arg("iPageNum") = number);
        nb::object reply = self.attr("request")(kind.query_method, message);
        Page page = read_page(self, reply, kind.decoder, build);
        if (!page.usable)
            break;
        write_count(kind.count_line, page.err, page.normal ? nb::len(page.records) : 0);
        if (!page.normal) {
            complete = short_page;
            break;
        }
        any = true;
        Py_ssize_t size = nb::len(page.items);
        if (number == 1)
            first_size = size;
        short_page = number > 1 && size < first_size;
        bool fresh = false;
        std::size_t next = 0;  // the next built record of this page
        for (Py_ssize_t i = 0, n = nb::len(page.items); i < n; ++i) {
            nb::handle item = page.items[i];
            nb::object id = item_key(item, kind.id_item), whole = item_key(item, -1);
            if (!seen_ids.contains(id)) {
                seen_ids.add(id);
                fresh = true;
            }
            bool repeated = seen_items.contains(whole);
            seen_items.add(whole);
            if (next < page.built.size() && page.built[next] == i) {
                if (!repeated)
                    records.append(page.records[next]);
                ++next;
            }
        }
        if (!fresh) {
            complete = true;
            break;
        }
        if (number == kMaxPages)
            write_log(cat(kind.query_method, " answer cut off after ", nb::int_(kMaxPages), " pages"));
    }
    if (any)
        put_records(self, gateway_name, records, kind.list_record, kind.event_type, mark && complete, true);
}

// --- queries and streams --------------------------------------------------------

// The stream threads and their open calls. At interpreter exit the calls are
// cancelled, the pauses cut short, and every stream thread has ended before
// the runtime goes away. Guarded by the GIL.
struct Streams {
    bool exiting = false;
    nb::object wake;      // threading.Event, set at exit
    nb::list threads;     // started stream threads; ended ones leave at the next start
    unsigned long starts = 0;  // threads listed so far
    nb::list calls;       // open stream calls
};

Streams &streams() {
    static auto *s = new Streams();  // holds Python objects: never destroyed
    return *s;
}

void forget(nb::list &list, nb::handle item) {
    for (Py_ssize_t i = 0, n = nb::len(list); i < n; ++i)
        if (nb::handle(list[i]).is(item)) {
            PySequence_DelItem(list.ptr(), i);
            return;
        }
}

// A copy of a registry list: other threads change the list whenever the GIL
// is let go, so it is never walked in place across calls into Python.
nb::list copy_of(const nb::list &list) {
    PyObject *copy = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (!copy)
        throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

bool alive(nb::handle thread) { return qt::kit::truthy(thread.attr("is_alive")()); }

// Lists a thread that has started, dropping those that have ended. The list
// is only changed in place, one step at a time: other threads list theirs.
void list_thread(nb::handle thread) {
    Streams &st = streams();
    nb::list ended;
    for (nb::handle t : copy_of(st.threads))
        if (!alive(t))
            ended.append(t);
    for (nb::handle t : ended)
        forget(st.threads, t);
    st.threads.append(thread);
    ++st.starts;
}

// Longest wait at exit for the stream threads to end.
constexpr double kExitWait = 10.0;

// A stream thread still running would run on into finalization: the process
// ends at once instead.
[[noreturn]] void exit_now() {
    try {
        nb::object sys = qt::kit::import("sys");
        sys.attr("stderr").attr("write")("gateway: stream threads still running at exit\n");
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
    } catch (nb::python_error &) {
    }
    std::_Exit(1);
}

// Exit handler: returns once every stream thread has ended (joined, so none
// is left inside the interpreter). A thread not yet listed is being started
// by one that is listed and alive, so the wait goes on until a whole pass
// finds every listed thread ended and none listed meanwhile.
void end_streams() {
    Streams &st = streams();
    st.exiting = true;
    st.wake.attr("set")();
    for (nb::handle call : copy_of(st.calls))
        if (nb::hasattr(call, "cancel"))
            call.attr("cancel")();
    nb::object clock = qt::kit::import("time").attr("monotonic");
    double deadline = nb::cast<double>(clock()) + kExitWait;
    while (true) {
        unsigned long starts = st.starts;
        nb::list running;
        for (nb::handle thread : copy_of(st.threads))
            if (alive(thread))
                running.append(thread);
        if (nb::len(running) == 0 && starts == st.starts)
            return;
        for (nb::handle thread : running) {
            double left = deadline - nb::cast<double>(clock());
            if (left <= 0)
                exit_now();
            thread.attr("join")(left);
        }
    }
}

// Keeps an item in a registry list for the life of a scope.
class Registered {
public:
    Registered(nb::list &list, nb::handle item) : list_(list), item_(nb::borrow(item)) {
        list_.append(item_);
    }
    ~Registered() {
        try {
            forget(list_, item_);
        } catch (nb::python_error &) {
        }
    }
    Registered(const Registered &) = delete;
    Registered &operator=(const Registered &) = delete;

private:
    nb::list &list_;
    nb::object item_;
};

void open_stream(nb::handle self, nb::handle req, const Kind &kind, double pause, bool reopen);

// What the service did while a stream was down is not streamed again: after a
// reopen the orders, then the fills, are asked for once, every page (stream
// replies go to the stock unit, so these do too).
void catch_up(nb::handle self) {
    guarded([&] {
        for (const Kind *k : {&kOrders, &kTrans})
            read_answer(self, define("MARKET").attr("stock"), *k, false);
    });
}

// Waits up to kReadyWait for the channel to connect: a service that came back
// is reached at its next connection attempt, not failed with the error the
// channel kept from the outage. Cut short at exit.
void wait_ready(nb::handle self) {
    nb::object future = mod("grpc").attr("channel_ready_future")(self.attr("rpc_channel"));
    Registered waiting(streams().calls, future);
    try {
        future.attr("result")(nb::arg("timeout") = kReadyWait);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        future.attr("cancel")();  // not ready: the stream call reports the error
    }
}

// Sets an opening's `called` event when its scope ends, however it ends.
class Called {
public:
    explicit Called(nb::object event) : event_(std::move(event)) {}
    ~Called() { set(); }
    void set() {
        if (!event_.is_valid())
            return;
        try {
            event_.attr("set")();
        } catch (nb::python_error &) {
        }
        event_ = nb::object();
    }
    Called(const Called &) = delete;
    Called &operator=(const Called &) = delete;

private:
    nb::object event_;
};

// How a live book follows the service without the stream: by its open-order
// check, when one is loaded.
nb::object followed_by() {
    nb::object broker = qt::kit::import("sys").attr("modules").attr("get")("frame.LiveBroker");
    nb::object every = broker.is_none() ? nb::none() : nb::getattr(broker, "CHECK_INTERVAL", nb::none());
    if (every.is_none())
        return nb::str("");
    PyObject *r = PyUnicode_Format(nb::str(" and the book now follows the service by queries every %g s").ptr(),
                                   nb::make_tuple(every).ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Thread body: reads the stream until the service ends it; after a failure
// the stream is opened again on a fresh thread once the pause has passed.
void read_stream(nb::object self, nb::object req, const Kind &kind, double pause, bool reopen, nb::object called) {
    Streams &st = streams();
    nb::object stream;
    bool replied = false;
    Called opening(std::move(called));
    try {
        wait_ready(self);
        if (st.exiting)
            return;
        stream = self.attr("request")(kind.stream_method, mod("tradeApi_pb2").attr("JSONRequest")());
        opening.set();  // the call is out: a query may read its answer now
        if (st.exiting)
            return;
        Registered open_call(st.calls, stream);
        if (reopen)
            catch_up(self);
        PyObject *it = PyObject_GetIter(stream.ptr());
        if (!it)
            throw nb::python_error();
        nb::object iter = nb::steal(it);
        while (true) {
            PyObject *next = PyIter_Next(iter.ptr());
            if (!next) {
                if (PyErr_Occurred())
                    throw nb::python_error();  // a cancelled call too: handled below
                break;
            }
            nb::object reply = nb::steal(next);
            if (st.exiting)
                return;
            replied = true;
            nb::object dec = self.attr(kind.decoder)(reply);
            if (!qt::kit::truthy(dec.attr("IsOk")())) {
                qt::kit::print(kind.heartbeat_line);
                continue;
            }
            qt::kit::print(kind.recv_line);
            self.attr(kind.handler)(define("MARKET").attr("stock"), reply);
        }
        write_log(kind.ended_line);
        say(cat("the trading service at ", mod("conf").attr("HOST"), " ended the ", kind.stream_name,
                " stream; it stays closed", followed_by(), " (details in log/gateway.log)"));
        return;  // ended by the service: stays closed
    } catch (nb::python_error &e) {
        if (st.exiting)
            return;
        log_error(e);
    } catch (const std::exception &e) {
        if (st.exiting)
            return;
        log_error(e);
    }
    opening.set();  // no call: a query waiting for it reads its answer now
    {
        FlagLock lock;
        nb::setattr(self, kind.flag, nb::bool_(false));
    }
    double most = seconds("STREAM_RETRY_PAUSE_MAX");
    double wait = std::min(replied ? seconds("STREAM_RETRY_PAUSE") : pause, most);
    st.wake.attr("wait")(wait);
    if (st.exiting)
        return;
    guarded([&] { open_stream(self, req, kind, std::min(wait * 2, most), true); });
}

// The thread's whole life: nothing escapes it.
void stream_thread(nb::object self, nb::object req, const Kind &kind, double pause, bool reopen,
                   nb::object called) {
    try {
        read_stream(self, req, kind, pause, reopen, std::move(called));
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("gateway stream thread");
    } catch (const std::exception &) {
    }
}

void open_stream(nb::handle self, nb::handle req, const Kind &kind, double pause, bool reopen) {
    Streams &st = streams();
    if (st.exiting)
        return;
    nb::object called = qt::kit::import("threading").attr("Event")();
    {
        FlagLock lock;  // lets the GIL go: the exit handler may have run meanwhile
        if (st.exiting || qt::kit::truthy(nb::getattr(self, kind.flag)))
            return;
        nb::setattr(self, kind.flag, nb::bool_(true));
        nb::setattr(self, kind.called, called);
    }
    nb::object me = nb::borrow(self), request = nb::borrow(req);
    const Kind *k = &kind;
    nb::object body = qt::kit::function(kind.thread_name, [me, request, k, pause, reopen, called]() {
        stream_thread(me, request, *k, pause, reopen, called);
    });
    nb::object thread;
    try {
        thread = qt::kit::import("threading")
                     .attr("Thread")(nb::arg("target") = body, nb::arg("name") = kind.thread_name,
                                     nb::arg("daemon") = true);
        thread.attr("start")();
    } catch (...) {
        called.attr("set")();
        FlagLock lock;
        nb::setattr(self, kind.flag, nb::bool_(false));  // no thread: the stream is not running
        throw;
    }
    list_thread(thread);
}

// Longest wait of a query for its stream's call to go out: the stream's wait
// for the channel, and a margin.
constexpr double kCalledWait = kReadyWait + 1.0;

// The stream first, then the answer: what the service streams while the
// answer is read is not missed (both pass the same transition table).
void query(nb::handle self, nb::handle req, const Kind &kind) {
    guarded([&] { self.attr(kind.stream_op)(req); });
    guarded([&] {
        nb::object called = nb::getattr(self, kind.called, nb::none());
        if (!called.is_none())
            called.attr("wait")(kCalledWait);
        read_answer(self, req.attr("gateway_name"), kind, true);
    });
}

}  // namespace

void def_net_replies(qt::kit::ClassDef &cls) {
    streams().wake = qt::kit::import("threading").attr("Event")();
    qt::kit::import("atexit").attr("register")(qt::kit::function("end_streams", &end_streams));
    auto req = [] { return nb::arg("req").none(); };
    cls.def("query_orders", [](nb::handle self, nb::handle r) { query(self, r, kOrders); }, req(),
            "Opens the order stream, then queries the orders once.")
        .def("query_trans", [](nb::handle self, nb::handle r) { query(self, r, kTrans); }, req(),
             "Opens the fill stream, then queries the fills once.")
        .def("query_order_stream",
             [](nb::handle self, nb::handle r) {
                 open_stream(self, r, kOrders, seconds("STREAM_RETRY_PAUSE"), false);
             },
             req(), "Opens the order stream on a daemon thread unless it runs or has ended.")
        .def("query_trade_stream",
             [](nb::handle self, nb::handle r) {
                 open_stream(self, r, kTrans, seconds("STREAM_RETRY_PAUSE"), false);
             },
             req(), "Opens the fill stream on a daemon thread unless it runs or has ended.")
        .def("_get_blotter_decoder",
             [](nb::handle, nb::handle rsp) {
                 return mod("BlotterDecoder").attr("OrdersParserProto")(rsp);
             },
             nb::arg("netRsp").none())
        .def("_get_fill_decoder",
             [](nb::handle, nb::handle rsp) {
                 return mod("FillDecoder").attr("TransParserProto")(rsp);
             },
             nb::arg("netRsp").none())
        .def("_deal_rsp_orders",
             [](nb::handle self, nb::handle gateway_name, nb::handle rsp) {
                 deal_reply(self, gateway_name, rsp, kOrders);
             },
             nb::arg("gateway_name").none(), nb::arg("netRsp").none())
        .def("_deal_rsp_trans",
             [](nb::handle self, nb::handle gateway_name, nb::handle rsp) {
                 deal_reply(self, gateway_name, rsp, kTrans);
             },
             nb::arg("gateway_name").none(), nb::arg("netRsp").none());
}

}  // namespace qt::gateway

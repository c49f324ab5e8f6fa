// ReplayHub: the backtest data center. Its clock walks the trading days,
// drives one replay process per data_load entry and dispatches every event
// through the engine's manual_run; the loop itself stays native.
#include "generator.hpp"
#include "process.hpp"
#include "replay.hpp"

#include "qtcore/replay_clock.hpp"

#include <array>

namespace qt::replay {

namespace {

using namespace nb::literals;
using qt::kit::contains;
using qt::kit::truthy;
namespace clk = qt::clock;

// Runs the Python signal handlers that are pending. One that raises, as the default Ctrl-C handler
// does, leaves the clock's body as an exception, which Generator::next rethrows to the caller.
void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// PyLong_AsLongLong answers -1 both for the number -1 and for a failure, so the error state has to
// be asked as well. A value that is no integer or does not fit 64 bits throws.
long long as_long(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// What the clock yields: a Python process's answer as given, or events built
// natively (a native process's batch, the timer, the day end).
struct Batch {
    // Borrowed from `answer` in run_clock, which a later resume overwrites, so a batch has to be
    // used up before the clock moves on. It counts only while `events` is null.
    nb::handle seq;
    const Events *events = nullptr;
};

// A started process and, when it is one of ours, its native side.
struct Driven {
    // Owns the process. `proc` points into this Python object, or is null when the object is not a
    // ReplayProcess and has to be driven through PyIter_Send.
    nb::object obj;
    ReplayProcess *proc;
};

// One resumption (`at` empty: the first). A Python process's answer is left
// in `answer`; a native one's events in `out`.
Outcome resume(Driven &d, const std::optional<Pair> &at, nb::handle date, Events &out,
               nb::object &answer) {
    // One buffer serves every process of the run, so the events of the process before this one
    // have to go first.
    out.clear();
    if (d.proc)
        return d.proc->resume(at, out);
    // A Python generator that has not started yet accepts only None, so the first resumption sends
    // that and the later ones send [date, time].
    nb::object value = nb::none();
    if (at) {
        nb::list pair;
        pair.append(date);
        pair.append(nb::int_(at->time));
        value = pair;
    }
    PyObject *result = nullptr;
    // PYGEN_RETURN means the generator ended and its return value is not used. PYGEN_NEXT, a
    // yielded value, is what reaches the default branch.
    switch (PyIter_Send(d.obj.ptr(), value.ptr(), &result)) {
    case PYGEN_RETURN:
        Py_XDECREF(result);
        return Outcome::Finished;
    case PYGEN_ERROR:
        throw nb::python_error();
    default:
        answer = nb::steal(result);
        // None, an empty list or another falsy answer counts as nothing: no data at the start, no
        // events at a later step.
        if (!truthy(answer))
            return Outcome::None;
        // The first answer only says that there is data, so it becomes True and is never
        // dispatched; later answers are the events themselves.
        return at ? Outcome::Events : Outcome::True;
    }
}

// The days after the first one, then one None as the end mark (add_day).
class DayWalk {
public:
    // `idx` is the day already in use, and next() steps before it reads. With three days and idx 0
    // it gives days[1], days[2], None and then an invalid object.
    DayWalk(nb::object days, long long idx) : days_(std::move(days)), idx_(idx) {}
    // The next day, None for the end mark, an invalid object after it.
    nb::object next() {
        if (marked_)
            return {};
        ++idx_;
        // The lower bound keeps a negative index from counting back from the end of the list as
        // Python indexing would. Such an index ends the walk with None.
        if (idx_ >= 0 && idx_ < (long long) nb::len(days_))
            return days_[nb::int_(idx_)];
        marked_ = true;
        return nb::none();
    }

private:
    nb::object days_;
    long long idx_;
    // Set when None has been given out, so that the end mark comes once and the Python iterator
    // can stop after it.
    bool marked_ = false;
};

// The run: set-up, then day after day (the generator behind read_data).
// A native process's events go to `direct` when the loop has started it.
Generator<Batch> run_clock(nb::object hub, nb::object begin_time, nb::object end_time,
                           Dispatcher *direct) {
    // Nothing from here on runs before the first next(), because the generator starts suspended.
    // The parameters are owned objects as the coroutine frame outlives the read_data call that
    // made it. A falsy answer, such as the None of get_days, ends the run without a batch.
    nb::object gds = hub.attr("get_days")(begin_time, end_time);
    if (!truthy(gds))
        co_return;
    nb::object days = gds[0];
    long long idx_begin = as_long(gds[1]);
    nb::object date = gds[2];

    EventMaker make;
    nb::object period_enum = module.attr("PERIOD");
    // The position in this array is also the position in `procs`, so both have to keep the order
    // d1, m1, s1.
    const std::array<nb::object, 3> periods = {period_enum.attr("d1"), period_enum.attr("m1"),
                                               period_enum.attr("s1")};
    std::array<std::vector<Driven>, 3> procs;  // d1, m1, s1
    Events out;
    out.direct = direct;
    nb::object answer;

    nb::object env = hub.attr("env");
    nb::object market_enum = module.attr("MARKET");
    // This order, and the order of entries within data_load, is the order in which processes of
    // the same period are resumed at each step, and so the order of their events.
    for (const char *name : {"option", "future", "stock"}) {
        nb::object market = market_enum.attr(name);
        if (!contains(env, market))
            continue;
        nb::object loads = env[market]["data_load"];
        Py_ssize_t index = -1;
        for (nb::handle entry : nb::iter(loads)) {
            ++index;
            nb::object get = entry.attr("get");
            nb::object period = get("period"), codes = get("codes"), dtype = get("dtype");
            // Finds the group by comparing with each period in turn. PERIOD.m1 stops at 1 and
            // joins the minute processes, while a value equal to none of them stops at 3 and is
            // reported as an error.
            std::size_t group = 0;
            while (group < periods.size() && !period.equal(periods[group]))
                ++group;
            if (group == periods.size()) {
                nb::str where = nb::str("{}: data_load[{}]").format(market.attr("value"), index);
                nb::str msg = contains(entry, nb::str("period"))
                                  ? nb::str("{} has period {!r}, not PERIOD.d1, m1 or s1").format(where, period)
                                  : nb::str("{} has no 'period' key").format(where);
                PyErr_SetObject(PyExc_KeyError, msg.ptr());
                throw nb::python_error();
            }
            // A missing or empty only_mins becomes an empty list, which in the minute stores lets
            // every time through.
            auto only_mins = [&] {
                nb::object v = get("only_mins");
                return truthy(v) ? v : nb::object(nb::list());
            };
            nb::object obj;
            // The first key found decides the source: an entry with both `path` and `lz4_path` is
            // read as plain files, and one with none of the three path keys goes to the database.
            if (contains(entry, nb::str("path"))) {
                obj = module.attr("FileProcess")(market, period, dtype, get("path"), get("ext"),
                                                 get("mmap"));
            } else if (contains(entry, nb::str("lz4_path"))) {
                // The dates are the hub's attributes, which startup sets, and not this run's own
                // begin_time and end_time. A range passed to read_data alone does not reach the
                // store; the same holds for sim_path below.
                obj = module.attr("Lz4FileProcess")(market, period, dtype, get("lz4_path"),
                                                    hub.attr("begin_time"), hub.attr("end_time"),
                                                    only_mins());
            } else if (contains(entry, nb::str("sim_path"))) {
                obj = module.attr("FutureHQSFileProcess")(market, period, dtype, get("sim_path"),
                                                          hub.attr("begin_time"),
                                                          hub.attr("end_time"), only_mins());
            } else {
                nb::object keys = get("keys");
                if (keys.is_none())
                    keys = module.attr("FieldLayouts").attr("map_keys")(dtype);
                obj = module.attr("DbProcess")(market, period, dtype, keys, get("db_table"));
            }
            // The process is given the first trading day found, which may lie after begin_time.
            Driven d{obj.attr("process_read")(date, end_time, codes), nullptr};
            d.proc = native(d.obj);
            // This first resumption starts the process. Finished ends the whole run before any
            // batch, while None drops just this process and goes on with the next entry.
            Outcome first = resume(d, std::nullopt, date, out, answer);
            if (first == Outcome::Finished)
                co_return;
            if (first == Outcome::None)
                continue;
            // Moving `d` leaves `d.proc` valid, since it points into the Python object and not
            // into the Driven.
            procs[group].push_back(std::move(d));
        }
    }
    // The sending step below is a macro because co_yield and co_return have to stand in the
    // coroutine's own body; in a lambda they would belong to the lambda. A process that finishes
    // at any step ends the run for all the others too.
    auto &day_level = procs[0], &minute_level = procs[1], &second_level = procs[2];

    // Sends the pair to each process of a group; yields the answers.
#define QT_SEND_GROUP(group, time)                                                 \
    for (Driven & d : group) {                                                     \
        Outcome r = resume(d, Pair{day, time}, date, out, answer);                 \
        if (r == Outcome::Finished)                                                \
            co_return;                                                             \
        if (r == Outcome::Events)                                                  \
            co_yield d.proc ? Batch{nb::handle(), &out} : Batch{answer, nullptr};  \
    }

    // Starts from the day already held in `date`, so the first one is not replayed twice.
    DayWalk walk(days, idx_begin);
    // A one-event buffer for the timer and the day end, apart from `out`, which belongs to the
    // processes. The slot is overwritten at each step, so a consumer must not keep the pointer.
    Events own(1);
    for (;;) {
        check_signals();  // a day-level run has no intraday step
        long long day = as_long(date);
        long long t = clk::kDayOpen;
        // One second-level process is enough to make the whole day run in steps of a second.
        // Within a step the order is second-level data, minute-level data, timer, so a timer
        // handler sees the data of its own time already dispatched.
        if (!second_level.empty()) {
            while (t < clk::kDayClose) {
                check_signals();
                QT_SEND_GROUP(second_level, t)
                if (clk::whole_minute(t)) {
                    QT_SEND_GROUP(minute_level, t)
                }
                own[0] = make.timer(date, t);
                co_yield Batch{nb::handle(), &own};
                // Clock times are the digits HHMMSSmmm and not a count, so a second after 93059000
                // comes 93100000; add_sec does that carry and jumps the lunch break.
                t = clk::add_sec(t, 1);
            }
        } else {
            // With neither second nor minute processes this loop is not entered, so a day-level
            // run gets no timer events, only the day poll and the day end.
            while (!minute_level.empty() && t < clk::kDayClose) {
                check_signals();
                QT_SEND_GROUP(minute_level, t)
                own[0] = make.timer(date, t);
                co_yield Batch{nb::handle(), &own};
                t = clk::add_sec(t, 60);
            }
        }
        // Day-level processes are resumed once a day, after the last intraday timer and before the
        // day end.
        QT_SEND_GROUP(day_level, clk::kDayPoll)
        own[0] = make.day_end();
        co_yield Batch{nb::handle(), &own};
        // The walk gives None after the last day, and that ends the run once the last day end has
        // been yielded.
        date = walk.next();
        if (!date.is_valid() || date.is_none())
            co_return;
    }
#undef QT_SEND_GROUP
}

// The object read_data returns: the run, pulled batch by batch.
class ReplayRun {
public:
    ReplayRun(Generator<Batch> gen, std::unique_ptr<Dispatcher> direct)
        : direct_(std::move(direct)), gen_(std::move(gen)) {}

    // Moves to the next batch; false when the run has ended.
    bool advance() {
        // A handler called from inside the running body could ask this same run for its next
        // batch. Resuming a coroutine that is not suspended is undefined, so that is refused with
        // the error a Python generator gives.
        if (running_)
            throw nb::value_error("generator already executing");
        running_ = true;
        bool more;
        try {
            more = gen_.next();
        } catch (...) {
            running_ = false;
            // Drops the body and the processes it holds before the error goes on. The handle is
            // empty afterwards, so a later next() gives StopIteration and not the same error
            // again.
            gen_.reset();
            throw;
        }
        running_ = false;
        if (!more)
            gen_.reset();
        return more;
    }
    // Valid only after advance() has answered true, and only until the next advance() or close().
    const Batch &batch() const { return gen_.value(); }
    Dispatcher &direct() { return *direct_; }

    nb::object next_list() {
        if (!advance())
            throw nb::stop_iteration();
        const Batch &b = batch();
        // A Python process's answer goes out as the very object it yielded; native events are
        // copied into a new list, because their vector is reused at the next step.
        if (!b.events)
            return nb::borrow(b.seq);
        nb::list out;
        for (const nb::object &e : *b.events) {
            hand_out(e);
            out.append(e);
        }
        return out;
    }
    void close() {
        if (running_)
            throw nb::value_error("generator already executing");
        gen_.reset();
    }

private:
    std::unique_ptr<Dispatcher> direct_;  // the one run_clock was given, outliving it
    // Members are destroyed in reverse order, so the suspended body goes before the dispatcher
    // that its `out.direct` points to. Keep this declaration after `direct_`.
    Generator<Batch> gen_;
    bool running_ = false;
};

void dispatch_all(Dispatcher &dispatch, nb::handle batch) {
    for (nb::handle event : nb::iter(batch))
        dispatch(event);
}

// --- ReplayHub ------------------------------------------------------------------

void init(nb::handle self, nb::handle env, nb::handle event_engine) {
    if (!PyDict_Check(env.ptr()))
        throw nb::type_error("env must be a dict");
    // The base class is initialised by an explicit call, as a Python subclass would do it. `db`
    // stays None until get_days first needs it.
    module.attr("MarketVault").attr("__init__")(self, env, event_engine);
    self.attr("db") = nb::none();
}

void startup(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    nb::dict containers = nb::borrow<nb::dict>(self.attr("_market_containers"));
    // Walks a copy of the keys, so a container whose startup changes the dict does not disturb the
    // loop.
    for (nb::handle market : nb::list(containers.keys()))
        containers[market].attr("startup")(begin_time, end_time);
    // Stored after the containers have started. The loop takes its range from these two
    // attributes, so startup has to come before it.
    self.attr("begin_time") = begin_time;
    self.attr("end_time") = end_time;
}

nb::object read_data(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    // On the heap so that the address given to the clock stays the same when the ReplayRun is
    // moved into its Python object. It is not started here, so a caller who iterates the run gets
    // the events in lists.
    auto direct = std::make_unique<Dispatcher>();
    Generator<Batch> gen = run_clock(nb::borrow(self), nb::borrow(begin_time), nb::borrow(end_time),
                                     direct.get());
    return nb::cast(ReplayRun(std::move(gen), std::move(direct)), nb::rv_policy::move);
}

// The backtest brokers' order and position saves still pending, written and
// waited for (none without the broker module).
void wait_broker_saves() {
    // Looks the module up among those already imported and does not import it. Null without an
    // error means it was not loaded, so there are no saves to wait for.
    PyObject *broker = PyImport_GetModule(nb::str("frame.ReplayBroker").ptr());
    if (!broker) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    nb::steal(broker).attr("_wait_saves")();
}

void replay_range(nb::handle self) {
    nb::object begin_time = self.attr("begin_time");
    nb::object end_time = self.attr("end_time");
    // Called through the Python attribute, so a subclass may replace read_data; if it returns
    // something other than a ReplayRun, its batches are simply iterated and dispatched.
    nb::object run = self.attr("read_data")(begin_time, end_time);
    if (!nb::isinstance<ReplayRun>(run)) {
        Dispatcher dispatch;
        dispatch.start(self);
        for (nb::handle batch : nb::iter(run))
            dispatch_all(dispatch, batch);
        return;
    }
    // Our own run: the processes dispatch their events as they make them.
    ReplayRun *r = nb::inst_ptr<ReplayRun>(run);
    Dispatcher &dispatch = r->direct();
    // Has to come before the first advance(), as a native process may emit events as soon as the
    // clock takes a step.
    dispatch.start(self);
    // Puts an empty hub back on every way out, exceptions included, as others may still hold the
    // run. It is declared after `run` and so acts while the dispatcher still exists.
    struct Stop {
        Dispatcher &d;
        ~Stop() { d.start(nb::handle()); }
    } stop{dispatch};
    while (r->advance()) {
        const Batch &b = r->batch();
        if (!b.events) {
            dispatch_all(dispatch, b.seq);
            continue;
        }
        // Only events that were pushed and not emitted arrive here, such as the timer, the day end
        // and the ticks of the minute stores. Emitted ones have already been dispatched during
        // advance().
        for (const nb::object &event : *b.events) {
            hand_out(event);
            dispatch(event);
        }
    }
}

// An error ending the replay (a Ctrl-C between events, one out of a handler)
// passes once the brokers' books are on disk as their journals.
void loop(nb::handle self) { qt::kit::cleanup_on_error([&] { replay_range(self); }, wait_broker_saves); }

long long add_sec(nb::handle, long long dtime, long long period) { return clk::add_sec(dtime, period); }

nb::object get_days(nb::handle self, nb::handle begintime, nb::handle endtime) {
    // The database is created at the first call and kept on the hub for the later ones.
    if (self.attr("db").is_none())
        self.attr("db") = module.attr("corekit").attr("create_database")();
    nb::object days = module.attr("share_queries")
                          .attr("get_trade_day")("database"_a = self.attr("db"),
                                                 "begintime"_a = begintime, "endtime"_a = endtime);
    // The first trading day on or after the begin date.
    long long n = (long long) nb::len(days);
    // With days 3, 5, 8 and a begin of 4 the answer is index 1 and day 5. The comparison is
    // Python's own and can raise, which shows as a negative result.
    for (long long i = 0; i < n; ++i) {
        nb::object day = days[nb::int_(i)];
        int ge = PyObject_RichCompareBool(day.ptr(), begintime.ptr(), Py_GE);
        if (ge < 0)
            throw nb::python_error();
        if (ge)
            return nb::make_tuple(days, i, day);
    }
    // None makes run_clock end at once, so a range without a trading day replays nothing and
    // raises no error.
    qt::kit::print(nb::make_tuple("cant find trading day", begintime));
    return nb::none();
}

void print_status(nb::handle self) {
    nb::dict containers = nb::borrow<nb::dict>(self.attr("_market_containers"));
    for (auto [mk, mc] : containers)
        mc.attr("print_status")();
}

}  // namespace

void add_hub(nb::module_ &m) {
    nb::class_<ReplayRun>(m, "ReplayRun", "A replay run: yields the lists of events of each clock step.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &ReplayRun::next_list)
        .def("close", &ReplayRun::close);
    nb::class_<DayWalk>(m, "DayWalk", "The days after the first one, then None.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](DayWalk &w) {
            nb::object day = w.next();
            if (!day.is_valid())
                throw nb::stop_iteration();
            return day;
        });

    auto any = [](const char *name) { return nb::arg(name).none(); };
    // MarketVault is read from the module here as the base class, so it has to be set on the
    // module before add_hub is called.
    qt::kit::ClassDef(m, "ReplayHub", nb::make_tuple(m.attr("MarketVault")))
        .def("__init__", &init, any("env"), any("event_engine"))
        .def("startup", &startup, any("begin_time"), any("end_time"),
             "Starts every market container for the range and keeps the dates.")
        .def("loop", &loop, "Replays the range, dispatching every event through the engine.")
        .def("read_data", &read_data, any("begin_time"), any("end_time"),
             "The replay run: the lists of events of each clock step.")
        .def("add_sec", &add_sec, nb::arg("dtime"), nb::arg("period"),
             "The clock time `period` seconds on, jumping over the lunch break.")
        .def("add_day",
             [](nb::handle, nb::handle days, long long idx_begin) {
                 return DayWalk(nb::borrow(days), idx_begin);
             },
             nb::arg("days"), nb::arg("idx_begin"))
        .def("get_days", &get_days, any("begintime"), any("endtime"),
             "(days, index of the first day to replay, that day), or None without a trading day.")
        .def("stop", [](nb::handle) {})
        .def("print_status", &print_status)
        .def("debug_print", [](nb::handle, nb::handle info) { qt::kit::print(info); }, any("info"))
        .finish();
}

}  // namespace qt::replay

// Event engine: handlers per event type, a queue with a priority lane, a
// dispatch thread, an optional one-second timer, and synchronous dispatch
// (`manual_run`) for the replay.
#include "qtbind/event_api.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/two_lane_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using qt::kit::import;

namespace {

using Event = qt::event::Event;

// Holds owned references; they are taken and dropped with the GIL held.
class EventQueue {
public:
    ~EventQueue() {
        while (auto item = q_.try_take())
            Py_DECREF(*item);
    }
    void put(nb::handle event) { q_.put(Py_NewRef(event.ptr())); }
    void put_prio(nb::handle event) { q_.put_prio(Py_NewRef(event.ptr())); }

    // Called without the GIL; returns an owned reference or nullptr.
    template <typename Stop> PyObject *take(Stop stop, double timeout) {
        auto item = q_.take(stop, std::chrono::duration<double>(timeout));
        return item ? *item : nullptr;
    }
    void wake() { q_.wake(); }
    size_t size() const { return q_.size(); }

    nb::object get(bool block, nb::handle timeout) {
        PyObject *item = nullptr;
        if (!block) {
            auto taken = q_.try_take();
            item = taken ? *taken : nullptr;
        } else {
            double limit = timeout.is_none() ? -1.0 : nb::cast<double>(timeout);
            if (!timeout.is_none() && !(limit >= 0))
                throw nb::value_error("'timeout' must be a non-negative number");
            if (limit > nb::cast<double>(import("threading").attr("TIMEOUT_MAX"))) {
                PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
                throw nb::python_error();
            }
            nb::gil_scoped_release release;
            item = take([] { return false; }, limit);
        }
        if (!item)
            qt::kit::raise(import("queue").attr("Empty"));
        return nb::steal(item);
    }

private:
    qtcore::TwoLaneQueue<PyObject *> q_;
};

// What an engine and one of its threads share. The threads are detached: a
// thread is never joined, its owner waits for `done` instead.
struct Runner {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread::id id;

    void request_stop() {
        stop = true;
        { std::lock_guard lock(mu); }
        cv.notify_all();
    }
    void finish() {
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
    // Called without the GIL; false when the deadline passed first.
    bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mu);
        if (!deadline) {
            cv.wait(lock, [this] { return done; });
            return true;
        }
        return cv.wait_until(lock, *deadline, [this] { return done; });
    }
    bool finished() {
        std::lock_guard lock(mu);
        return done;
    }
};
using RunnerPtr = std::shared_ptr<Runner>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Reports the pending Python error through sys.excepthook. Plain C API: the
// dispatch thread may be ended inside the hook when the interpreter exits.
void report_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value)
        PyException_SetTraceback(value, tb);
    PyObject *hook = PySys_GetObject("excepthook");
    PyObject *r = hook ? PyObject_CallFunctionObjArgs(hook, type, value ? value : Py_None,
                                                      tb ? tb : Py_None, nullptr)
                       : nullptr;
    if (r)
        Py_DECREF(r);
    else {
        PyErr_Clear();
        PyErr_Display(type, value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

class EventEngine;
std::set<EventEngine *> g_running;  // guarded by the GIL

// Start and stop run with the GIL held, which orders them; the state they
// share with the threads is the runners.
class EventEngine {
public:
    EventEngine() {
        queue_obj_ = nb::type<EventQueue>()();
        queue_ = nb::inst_ptr<EventQueue>(queue_obj_);
        timer_type_ = import("common.define").attr("EVENT_TIMER");
    }
    ~EventEngine() {
        // A running engine is held by its dispatch thread, so none is running here.
        Py_XDECREF(cached_type_);
        Py_XDECREF(cached_handlers_);
    }

    void register_handler(nb::handle type, nb::handle handler) {
        nb::object current = handlers_for(type);
        nb::list updated = current.is_valid() ? nb::list(current) : nb::list();
        if (PySequence_Contains(updated.ptr(), handler.ptr()) == 1)
            return;
        updated.append(handler);
        handlers_[type] = nb::tuple(updated);
        ++generation_;
    }

    void unregister_handler(nb::handle type, nb::handle handler) {
        nb::object current = handlers_for(type);
        if (!current.is_valid())
            return;
        nb::list remaining;
        for (nb::handle h : current)
            if (!h.equal(handler))
                remaining.append(h);
        if (nb::len(remaining) == 0)
            nb::del(handlers_[type]);
        else
            handlers_[type] = nb::tuple(remaining);
        ++generation_;
    }

    void start(bool with_timer) {
        if (worker_)
            return;
        // Threads stopped while in a handler may still be finishing it: the new
        // one waits for every one of them, so events stay one at a time.
        prune_stopping();
        std::vector<RunnerPtr> previous = stopping_workers_;
        RunnerPtr worker = launch(dispatch_main, new DispatchLaunch{{}, this, nb::find(this).release().ptr(),
                                                                    std::move(previous)});
        RunnerPtr timer;
        if (with_timer) {
            try {
                timer = launch(timer_main, new TimerLaunch{{}, queue_, Py_NewRef(queue_obj_.ptr()),
                                                           Py_NewRef(timer_type_.ptr())});
            } catch (...) {
                worker->request_stop();
                queue_->wake();
                stopping_workers_.push_back(std::move(worker));
                throw;
            }
        }
        worker_ = std::move(worker);
        timer_ = std::move(timer);
        g_running.insert(this);
    }

    void stop() {
        request_stop();
        wait_stopped(std::nullopt);
    }

    // Ends dispatching at once; the threads finish in the background.
    void request_stop() {
        if (worker_) {
            worker_->request_stop();
            prune_stopping();
            stopping_workers_.push_back(std::move(worker_));
        }
        if (timer_) {
            timer_->request_stop();
            stopping_timer_ = std::move(timer_);
        }
        queue_->wake();
        g_running.erase(this);
    }

    // Waits for the stopped threads (never for the calling thread itself).
    void wait_stopped(Deadline deadline) {
        std::vector<RunnerPtr> workers;
        for (const RunnerPtr &w : stopping_workers_)
            if (w->id != std::this_thread::get_id())
                workers.push_back(w);
        RunnerPtr timer = stopping_timer_;
        bool timer_ended = false;
        {
            nb::gil_scoped_release release;
            timer_ended = timer && timer->wait(deadline);
            for (const RunnerPtr &w : workers)
                w->wait(deadline);
        }
        if (timer_ended && stopping_timer_ == timer)
            stopping_timer_.reset();
        prune_stopping();
    }

    // Forgets the stopped dispatch threads that have ended.
    void prune_stopping() {
        std::erase_if(stopping_workers_, [](const RunnerPtr &w) { return w->finished(); });
    }

    void put(nb::handle event) { queue_->put(event); }
    void put_prio(nb::handle event) { queue_->put_prio(event); }

    nb::object queue_object() const { return queue_obj_; }
    bool active() const { return worker_ != nullptr; }

    // At interpreter exit: every engine is stopped; a dispatch thread still in
    // a handler after a second is left to end with the process, as a daemon
    // thread is.
    static void stop_all() {
        std::vector<nb::object> engines;  // each kept alive while it is waited for
        for (EventEngine *engine : g_running)
            engines.push_back(nb::find(engine));
        for (auto &obj : engines)
            nb::inst_ptr<EventEngine>(obj)->request_stop();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (auto &obj : engines)
            nb::inst_ptr<EventEngine>(obj)->wait_stopped(deadline);
    }

    static inline PyTypeObject *event_type = nullptr;

    static PyObject *manual_run_raw(PyObject *self, PyObject *event) {
        if (!nb::inst_ready(self)) {
            PyErr_SetString(PyExc_TypeError, "manual_run(): the EventEngine was not initialised");
            return nullptr;
        }
        if (!nb::inst_ptr<EventEngine>(self)->dispatch(event, false))
            return nullptr;
        Py_RETURN_NONE;
    }

private:
    struct DispatchLaunch {
        RunnerPtr runner;
        EventEngine *engine;
        PyObject *self;  // the thread's reference to the engine
        std::vector<RunnerPtr> previous;
    };
    struct TimerLaunch {
        RunnerPtr runner;
        EventQueue *queue;
        PyObject *queue_obj, *type;  // the thread's references
    };

    // Starts a detached thread running `body(launch)`; the launch data is the
    // thread's to free.
    template <typename Launch> static RunnerPtr launch(void (*body)(Launch *), Launch *data) {
        data->runner = std::make_shared<Runner>();
        RunnerPtr runner = data->runner;
        try {
            std::thread thread(body, data);
            runner->id = thread.get_id();
            thread.detach();
        } catch (const std::system_error &) {
            drop(data);
            PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
            throw nb::python_error();
        }
        return runner;
    }
    static void drop(DispatchLaunch *l) {
        Py_DECREF(l->self);
        delete l;
    }
    static void drop(TimerLaunch *l) {
        Py_DECREF(l->queue_obj);
        Py_DECREF(l->type);
        delete l;
    }

    nb::object handlers_for(nb::handle type) {
        PyObject *found = PyDict_GetItemWithError(handlers_.ptr(), type.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        return found ? nb::borrow(found) : nb::object();
    }

    // The handler tuple of a type (borrowed, possibly empty), or nullptr with
    // an error set. The last type's tuple is kept until a registration.
    PyObject *handlers_of(PyObject *type) {
        if (type == cached_type_ && cached_generation_ == generation_)
            return cached_handlers_;
        PyObject *found = PyDict_GetItemWithError(handlers_.ptr(), type);
        if (!found) {
            if (PyErr_Occurred())
                return nullptr;
            found = empty_tuple();
        }
        PyObject *old_type = cached_type_, *old_handlers = cached_handlers_;
        cached_type_ = Py_NewRef(type);
        cached_handlers_ = Py_NewRef(found);
        cached_generation_ = generation_;
        Py_XDECREF(old_type);  // may run code: the cache is consistent already
        Py_XDECREF(old_handlers);
        return found;
    }

    static PyObject *empty_tuple() {
        static PyObject *empty = PyTuple_New(0);
        return empty;
    }

    // Calls the handlers of one event. `report`: each failing handler is
    // reported and the others still run; otherwise the first error stops the
    // event and is left set (false). Plain C API, no destructors on the way.
    bool dispatch(PyObject *event, bool report) {
        PyObject *handlers;
        if (Py_TYPE(event) == event_type && nb::inst_ready(event)) {
            PyObject *type = nb::inst_ptr<Event>(event)->type.ptr();
            Py_INCREF(type);  // the lookup may run code that rebinds the field
            handlers = handlers_of(type);
            Py_DECREF(type);
        } else {
            PyObject *type = PyObject_GetAttrString(event, "type");
            handlers = type ? handlers_of(type) : nullptr;
            Py_XDECREF(type);
        }
        if (!handlers) {
            if (!report)
                return false;
            report_error();
            return true;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(handlers);
        if (n == 0)
            return true;
        Py_INCREF(handlers);  // a handler may register and replace the tuple
        bool ok = true;
        PyObject *args[2] = {nullptr, event};
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *r = PyObject_Vectorcall(PyTuple_GET_ITEM(handlers, i), args + 1,
                                              1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            if (r) {
                Py_DECREF(r);
            } else if (report) {
                report_error();
            } else {
                ok = false;
                break;
            }
        }
        Py_DECREF(handlers);
        return ok;
    }

    // Dispatch thread. Python may end it inside a handler when the interpreter
    // exits (a thread left running then ends as a daemon thread does), so the
    // frames that call Python hold nothing with a destructor.
    static void dispatch_main(DispatchLaunch *l) {
        Runner *runner = l->runner.get();
        // A predecessor's handler may stop this thread and wait for it.
        for (const RunnerPtr &previous : l->previous)
            while (!runner->stop &&
                   !previous->wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) {
            }
        l->previous.clear();
        PyGILState_STATE gil = PyGILState_Ensure();
        EventEngine *engine = l->engine;
        while (!runner->stop) {
            PyObject *event;
            Py_BEGIN_ALLOW_THREADS
            event = engine->queue_->take([runner] { return runner->stop.load(); }, -1.0);
            Py_END_ALLOW_THREADS
            if (!event)
                continue;
            engine->dispatch(event, true);
            Py_DECREF(event);
        }
        Py_DECREF(l->self);  // may free the engine: it is not touched after
        runner->finish();    // its waiter goes on once this thread lets the GIL go
        delete l;
        PyGILState_Release(gil);
    }

    // Timer thread: one EVENT_TIMER event each second until stopped.
    static void timer_main(TimerLaunch *l) {
        Runner *runner = l->runner.get();
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += std::chrono::seconds(1);
            {
                std::unique_lock lock(runner->mu);
                runner->cv.wait_until(lock, next, [runner] { return runner->stop.load(); });
            }
            if (runner->stop)
                break;
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject *data = PyDict_New();
            PyObject *event = data ? PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(event_type),
                                                                  l->type, data, nullptr)
                                   : nullptr;
            if (event)
                l->queue->put(event);
            else
                report_error();
            Py_XDECREF(event);
            Py_XDECREF(data);
            PyGILState_Release(gil);
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        runner->finish();
        drop(l);
        PyGILState_Release(gil);
    }

    nb::object queue_obj_;
    EventQueue *queue_ = nullptr;
    nb::dict handlers_;
    nb::object timer_type_;
    uint64_t generation_ = 0;
    PyObject *cached_type_ = nullptr;
    PyObject *cached_handlers_ = nullptr;
    uint64_t cached_generation_ = 0;
    RunnerPtr worker_, timer_;                    // running
    std::vector<RunnerPtr> stopping_workers_;     // asked to stop, maybe not ended yet
    RunnerPtr stopping_timer_;
};

}  // namespace

QT_MODULE(EventEngine, m) {
    m.doc() = "Event engine: handler registry, prioritised queue, dispatch thread and timer.";
    m.attr("Empty") = import("queue").attr("Empty");

    auto event_cls = nb::class_<Event>(m, "Event", nb::dynamic_attr());
    EventEngine::event_type = reinterpret_cast<PyTypeObject *>(event_cls.ptr());
    event_cls
        .def(nb::init<nb::object, nb::object>(), "type"_a.none() = nb::none(), "data"_a.none() = nb::none())
        .def_rw("type", &Event::type, nb::arg().none())
        .def_rw("data", &Event::data, nb::arg().none())
        .def("__repr__", [](const Event &e) {
            return nb::str("Event(type={!r}, data={!r})").format(e.type, e.data);
        });

    nb::class_<EventQueue>(m, "EventQueue")
        .def(nb::init<>())
        .def("put", [](EventQueue &q, nb::handle e, nb::handle, nb::handle) { q.put(e); },
             "item"_a.none(), "block"_a.none() = true, "timeout"_a.none() = nb::none(),
             "Queues an event.")
        .def("put_prio", &EventQueue::put_prio, nb::arg().none(),
             "Queues an event ahead of those queued by put.")
        .def("get", &EventQueue::get, "block"_a = true, "timeout"_a.none() = nb::none(),
             "Takes the next event; raises Empty when none comes.")
        .def("qsize", &EventQueue::size)
        .def("empty", [](const EventQueue &q) { return q.size() == 0; });

    auto engine_cls = nb::class_<EventEngine>(m, "EventEngine", nb::dynamic_attr());
    engine_cls
        .def(nb::init<>())
        .def("register", &EventEngine::register_handler, "type"_a, "handler"_a,
             "Calls handler with every event of this type.")
        .def("unregister", &EventEngine::unregister_handler, "type"_a, "handler"_a)
        .def("start", &EventEngine::start, "withTimer"_a = false,
             "Starts the dispatch thread, with a one-second EVENT_TIMER when asked.")
        .def("stop", &EventEngine::stop, "Ends dispatching and the timer.")
        .def("put", &EventEngine::put, nb::arg().none(), "Queues an event.")
        .def("put_prio", &EventEngine::put_prio, nb::arg().none(),
             "Queues an event ahead of those queued by put; any thread.")
        .def_prop_ro("_queue", &EventEngine::queue_object)
        .def_prop_ro("active", &EventEngine::active);

    // Per-event entry point of the replay: no argument dispatch.
    static PyMethodDef manual_run_def = {
        "manual_run", (PyCFunction) EventEngine::manual_run_raw, METH_O,
        "manual_run(event, /)\n--\n\nCalls the handlers of the event at once, in the caller's thread."};
    qt::kit::def_raw_method(engine_cls, &manual_run_def);

    // Engines still running when the interpreter exits are stopped before
    // the runtime goes away.
    import("atexit").attr("register")(nb::cpp_function([] { EventEngine::stop_all(); }));
}

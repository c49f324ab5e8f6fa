// Event engine: handlers per event type, a queue with a priority lane, a
// dispatch thread, an optional one-second timer, and synchronous dispatch
// (`manual_run`) for the replay.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/two_lane_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using qt::kit::import;

namespace {

struct Event {
    nb::object type;
    nb::object data;
};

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

class EventEngine;
std::set<EventEngine *> g_running;  // guarded by the GIL

class EventEngine {
public:
    EventEngine() {
        queue_obj_ = nb::type<EventQueue>()();
        queue_ = nb::inst_ptr<EventQueue>(queue_obj_);
        timer_type_ = import("common.define").attr("EVENT_TIMER");
    }
    ~EventEngine() { stop(); }

    void register_handler(nb::handle type, nb::handle handler) {
        nb::object current = handlers_for(type);
        nb::list updated = current.is_valid() ? nb::list(current) : nb::list();
        if (PySequence_Contains(updated.ptr(), handler.ptr()) == 1)
            return;
        updated.append(handler);
        handlers_[type] = nb::tuple(updated);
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
    }

    void start(bool with_timer) {
        if (active_)
            return;
        active_ = true;
        g_running.insert(this);
        // The dispatch thread holds a reference to the engine while it runs.
        worker_ref_ = nb::find(this).release().ptr();
        worker_ = std::thread([this, self = worker_ref_] { run(self); });
        if (with_timer)
            timer_ = std::thread([this] { run_timer(); });
    }

    void stop() {
        if (!active_)
            return;
        active_ = false;
        queue_->wake();
        {
            std::lock_guard lock(timer_mu_);
        }
        timer_cv_.notify_all();
        bool from_handler = worker_.get_id() == std::this_thread::get_id();
        {
            nb::gil_scoped_release release;
            if (timer_.joinable())
                timer_.join();
            if (from_handler)
                worker_.detach();  // ends by itself and drops its own reference
            else if (worker_.joinable())
                worker_.join();
        }
        g_running.erase(this);
        PyObject *ref = std::exchange(worker_ref_, nullptr);
        if (!from_handler)
            Py_XDECREF(ref);  // may free the engine: nothing is touched after
    }

    void put(nb::handle event) { queue_->put(event); }
    void put_prio(nb::handle event) { queue_->put_prio(event); }

    nb::object queue_object() const { return queue_obj_; }
    bool active() const { return active_; }

    static void stop_all() {
        std::set<EventEngine *> running = g_running;
        for (EventEngine *engine : running)
            engine->stop();
    }

private:
    nb::object handlers_for(nb::handle type) {
        PyObject *found = PyDict_GetItemWithError(handlers_.ptr(), type.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        return found ? nb::borrow(found) : nb::object();
    }

    // Dispatches one event; returns false with a Python error set.
    bool dispatch(PyObject *event) {
        PyObject *type;
        if (Py_TYPE(event) == event_type && nb::inst_ready(event)) {
            type = Py_NewRef(nb::inst_ptr<Event>(event)->type.ptr());
        } else {
            type = PyObject_GetAttrString(event, "type");
            if (!type)
                return false;
        }
        PyObject *handlers = PyDict_GetItemWithError(handlers_.ptr(), type);
        Py_DECREF(type);
        if (!handlers)
            return !PyErr_Occurred();
        Py_INCREF(handlers);  // registration may replace the tuple meanwhile
        bool ok = true;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(handlers); i < n && ok; ++i) {
            PyObject *r = PyObject_Vectorcall(PyTuple_GET_ITEM(handlers, i), &event, 1, nullptr);
            ok = r != nullptr;
            Py_XDECREF(r);
        }
        Py_DECREF(handlers);
        return ok;
    }

    void process(nb::handle event) {
        if (!dispatch(event.ptr()))
            throw nb::python_error();
    }

public:
    static inline PyTypeObject *event_type = nullptr;

    static PyObject *manual_run_raw(PyObject *self, PyObject *event) {
        if (!nb::inst_ready(self)) {
            PyErr_SetString(PyExc_TypeError, "manual_run(): the EventEngine was not initialised");
            return nullptr;
        }
        auto *engine = nb::inst_ptr<EventEngine>(self);
        if (!engine->dispatch(event))
            return nullptr;
        Py_RETURN_NONE;
    }

private:

    // Dispatch thread: holds its thread state for its whole life and gives
    // the GIL up only while waiting.
    void run(PyObject *self) {
        nb::gil_scoped_acquire acquire;
        // A thread stopped from its own handler was detached, and the engine
        // may have been started again with a new thread meanwhile.
        auto current = [this] { return worker_.get_id() == std::this_thread::get_id(); };
        while (active_ && current()) {
            PyObject *event;
            {
                nb::gil_scoped_release release;
                event = queue_->take([this] { return !active_.load(); }, -1.0);
            }
            if (!event)
                continue;
            try {
                process(event);
            } catch (nb::python_error &e) {
                report(e);
            }
            Py_DECREF(event);
        }
        if (!current())
            Py_DECREF(self);  // may free the engine: nothing is touched after
    }

    void run_timer() {
        nb::gil_scoped_acquire acquire;
        auto next = std::chrono::steady_clock::now();
        while (active_) {
            next += std::chrono::seconds(1);
            {
                nb::gil_scoped_release release;
                std::unique_lock lock(timer_mu_);
                timer_cv_.wait_until(lock, next, [this] { return !active_.load(); });
            }
            if (!active_)
                break;
            Event ev{timer_type_, nb::dict()};
            queue_->put(nb::cast(std::move(ev), nb::rv_policy::move));
        }
    }

    static void report(nb::python_error &e) {
        try {
            import("sys").attr("excepthook")(e.type(), e.value(), e.traceback());
        } catch (nb::python_error &) {
            PyErr_Clear();
        }
    }

    nb::object queue_obj_;
    EventQueue *queue_ = nullptr;
    nb::dict handlers_;
    nb::object timer_type_;
    PyObject *worker_ref_ = nullptr;
    std::atomic<bool> active_{false};
    std::thread worker_, timer_;
    std::mutex timer_mu_;
    std::condition_variable timer_cv_;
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

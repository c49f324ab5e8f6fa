// The replay process protocol: the Python object around a native process and
// the event constructors.
#include "process.hpp"
#include "qtbind/event_api.hpp"
#include "replay.hpp"

namespace qt::replay {

namespace {

// Python's `date, time = value`.
Pair unpack(nb::handle value) {
    // A list or tuple is used as it is, and any other iterable is first copied into a list. The
    // items read below are borrowed from `seq`.
    nb::object seq = nb::steal(PySequence_Fast(value.ptr(), "cannot unpack the clock pair"));
    if (!seq.is_valid()) {
        // Replaces the error with the wording Python itself uses when unpacking something that
        // cannot be iterated.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        throw nb::python_error();
    }
    if (n > 2)
        throw nb::value_error("too many values to unpack (expected 2)");
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    long long date = PyLong_AsLongLong(items[0]);
    if (date == -1 && PyErr_Occurred())
        throw nb::python_error();
    long long time = PyLong_AsLongLong(items[1]);
    if (time == -1 && PyErr_Occurred())
        throw nb::python_error();
    return {date, time};
}

nb::list to_list(const Events &events) {
    nb::list out;
    for (const nb::object &e : events) {
        hand_out(e);
        out.append(e);
    }
    return out;
}

}  // namespace

Outcome ReplayProcess::resume(const std::optional<Pair> &at, Events &out) {
    // An event emitted from within step() runs handlers at once, and one of them could come back
    // to this same process.
    if (running_)
        throw nb::value_error("generator already executing");
    switch (state_) {
    case State::Finished:
        return Outcome::Finished;
    case State::Dropped:
        // start() had nothing and that was answered with None; this second resumption is the end,
        // like a generator that yields None once and returns.
        finish();
        return Outcome::Finished;
    case State::Created:
        if (at)
            throw nb::type_error("can't send non-None value to a just-started generator");
        break;
    case State::Started:
        break;
    }
    running_ = true;
    try {
        Outcome result;
        if (state_ == State::Created) {
            switch (process_->start()) {
            case Process::Start::Data:
                state_ = State::Started;
                result = Outcome::True;
                break;
            case Process::Start::Nothing:
                state_ = State::Dropped;
                result = Outcome::None;
                break;
            default:
                finish();
                result = Outcome::Finished;
            }
        } else if (!at) {
            // Thrown inside the try block, so sending None to a started process also finishes it,
            // just as the failed unpacking would end a Python generator.
            throw nb::type_error("cannot unpack non-iterable NoneType object");
        } else if (!process_->step(*at, out)) {
            finish();
            result = Outcome::Finished;
        } else {
            // `out` is empty as well when the step emitted its events straight to the dispatcher.
            // None then tells the clock that there is nothing left to yield.
            result = out.empty() ? Outcome::None : Outcome::Events;
        }
        running_ = false;
        return result;
    } catch (...) {
        running_ = false;
        // An error ends the process for good, as it does for a Python generator.
        finish();
        throw;
    }
}

nb::object ReplayProcess::send(nb::handle value) {
    std::optional<Pair> at;
    if (!value.is_none()) {
        // Tested before unpacking, so a process not yet started reports this error even for a
        // malformed pair. While it is running or after its end the value is not looked at, and
        // resume() answers from the state alone.
        if (state_ == State::Created && !running_)
            throw nb::type_error("can't send non-None value to a just-started generator");
        if (state_ == State::Started && !running_) {
            try {
                at = unpack(value);
            } catch (...) {
                // A bad pair counts as an error in the process body and finishes it.
                finish();
                throw;
            }
        }
    }
    Events out;
    switch (resume(at, out)) {
    case Outcome::True:
        return nb::bool_(true);
    case Outcome::None:
        return nb::none();
    case Outcome::Events:
        return to_list(out);
    default:
        throw nb::stop_iteration();
    }
}

void ReplayProcess::close() {
    if (running_)
        throw nb::value_error("generator already executing");
    finish();
}

nb::object wrap(std::unique_ptr<Process> process) {
    return nb::cast(ReplayProcess(std::move(process)), nb::rv_policy::move);
}

// The pointer is borrowed and lasts only as long as `obj`. Null means that the object has to be
// driven as a plain Python generator.
ReplayProcess *native(nb::handle obj) {
    return nb::isinstance<ReplayProcess>(obj) ? nb::inst_ptr<ReplayProcess>(obj) : nullptr;
}

nb::object interned(const char *text) { return nb::steal(PyUnicode_InternFromString(text)); }

namespace {

qt::bind::RecordTemplate data_template(std::initializer_list<const char *> names) {
    // Holds the references that `ptrs` only borrows until the template has been built.
    std::vector<nb::object> keys;
    std::vector<PyObject *> ptrs, nones;
    for (const char *n : names) {
        keys.push_back(interned(n));
        ptrs.push_back(keys.back().ptr());
        nones.push_back(Py_None);
    }
    return qt::bind::RecordTemplate(ptrs, nones);
}

// A data mapping from its template and the values of its keys (borrowed).
nb::object data_of(const qt::bind::RecordTemplate &templ, std::initializer_list<PyObject *> values) {
    // Three slots fit the largest template here, the tick's market, type and datas; a longer one
    // needs a larger array. Values have to come in the order of the template's keys.
    PyObject *own[3];
    std::size_t n = 0;
    for (PyObject *v : values)
        own[n++] = Py_NewRef(v);
    nb::object data = nb::steal(templ.make(own));
    if (!data.is_valid())
        throw nb::python_error();
    return data;
}

}  // namespace

EventMaker::EventMaker()
    : event_(module.attr("Event")),
      tick_(nb::str(module.attr("EVENT_TICK")) + nb::str("on_tick")),
      timer_(module.attr("EVENT_TIMER")),
      day_(nb::str(module.attr("EVENT_TICK")) + nb::str("on_day")),
      own_event_(event_.is(qt::kit::import("frame.EventEngine").attr("Event"))),
      tick_data_(data_template({"market", "type", "datas"})),
      timer_data_(data_template({"date", "time"})) {}

nb::object EventMaker::make(nb::handle type, nb::handle data) const {
    // The direct constructor is used only while the module's Event is the engine's own class; a
    // replacement is called like any Python class.
    if (own_event_)
        return qt::event::make(event_, type, data);
    PyObject *args[] = {type.ptr(), data.ptr()};
    PyObject *e = PyObject_Vectorcall(event_.ptr(), args, 2, nullptr);
    if (!e)
        throw nb::python_error();
    return nb::steal(e);
}

nb::object EventMaker::tick(nb::handle market, nb::handle dtype, nb::handle datas) const {
    nb::object data = data_of(tick_data_, {market.ptr(), dtype.ptr(), datas.ptr()});
    nb::object event = make(tick_, data);
    // Takes the three objects off the cycle collector's list until hand_out puts them back. That
    // has to happen before Python code gets the event, since a cycle through an untracked object
    // is never collected.
    if (own_event_) {
        for (PyObject *o : {event.ptr(), data.ptr(), datas.ptr()})
            if (PyObject_GC_IsTracked(o))
                PyObject_GC_UnTrack(o);
    }
    return event;
}

void hand_out(nb::handle event) {
    PyObject *e = event.ptr();
    // An event that is already tracked was either handed out before or never taken off the list,
    // so calling this twice does no harm.
    if (PyObject_GC_IsTracked(e) || !PyObject_IS_GC(e))
        return;
    PyObject_GC_Track(e);
    PyObject *data = nb::inst_ptr<qt::event::Event>(event)->data.ptr();
    if (!PyDict_CheckExact(data) || PyObject_GC_IsTracked(data))
        return;
    PyObject_GC_Track(data);
    static PyObject *datas_key = PyUnicode_InternFromString("datas");
    PyObject *datas = datas_key ? PyDict_GetItemWithError(data, datas_key) : nullptr;
    if (datas && PyObject_IS_GC(datas) && !PyObject_GC_IsTracked(datas))
        PyObject_GC_Track(datas);
    // A failed lookup of "datas" is dropped here, so no stray Python error is left set for the
    // caller.
    PyErr_Clear();
}

void Dispatcher::operator()(nb::handle event) {
    // Looked up at the first event and then reused, which spares two attribute lookups for each
    // later one.
    if (!manual_run_.is_valid())
        manual_run_ = hub_.attr("event_engine").attr("manual_run");
    PyObject *arg = event.ptr();
    PyObject *r = PyObject_Vectorcall(manual_run_.ptr(), &arg, 1, nullptr);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

void Events::emit(nb::object event) {
    // Without an active dispatcher the event is kept for the batch. Otherwise it is dispatched at
    // once and not stored, so it cannot go out a second time with the batch.
    if (!direct || !direct->active()) {
        push_back(std::move(event));
        return;
    }
    hand_out(event);
    (*direct)(event);
}

nb::object EventMaker::timer(nb::handle date, long long time) const {
    // The temporary int lives to the end of this expression, and data_of takes its own reference
    // before that.
    return make(timer_, data_of(timer_data_, {date.ptr(), nb::int_(time).ptr()}));
}

nb::object EventMaker::day_end() const { return make(day_, nb::dict()); }

void add_protocol(nb::module_ &m) {
    // To Python it behaves like a generator: next() is send(None), which starts the process, and
    // its end shows as StopIteration.
    nb::class_<ReplayProcess>(m, "ReplayProcess",
                              "A replay process: next() answers whether it has data, "
                              "send([date, time]) the events due at that clock step.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](ReplayProcess &p) { return p.send(nb::none()); })
        .def("send", &ReplayProcess::send, nb::arg("value").none())
        .def("close", &ReplayProcess::close);
}

}  // namespace qt::replay

// TraderImp: the trader base, one unit per market, records to the strategy.
#include "trader_unit.hpp"

namespace trader_unit {

namespace {

using qt::kit::truthy;
using qt::py::checked;
using qt::py::item;

// mapping.get(key, default)
nb::object get_or(nb::handle mapping, PyObject *key, nb::handle fallback) {
    // The fallback is evaluated by the caller whether it is needed or not. On a dict, a key stored
    // with the value None gives None, not the fallback.
    return call_method(mapping, QT_NAME("get").ptr(), {key, fallback});
}

void init(nb::handle self, nb::handle env, nb::handle vault, nb::handle capital, nb::handle evt_trader,
          nb::handle gateway) {
    // The plain attributes come first because each unit's constructor below is handed self and may
    // read them.
    set_attr(self, QT_NAME("env").ptr(), env);
    set_attr(self, QT_NAME("dc").ptr(), vault);
    set_attr(self, QT_NAME("capital").ptr(), capital);
    set_attr(self, QT_NAME("evt_trader").ptr(), evt_trader);
    set_attr(self, QT_NAME("gateway").ptr(), gateway);
    set_attr(self, QT_NAME("policy").ptr(), nb::none());
    // 0 stands for no day yet: on_day returns while tick_date is 0, and the first real date
    // differs from it, so new_day sees a new day.
    set_attr(self, QT_NAME("tick_date").ptr(), nb::int_(0));
    set_attr(self, QT_NAME("tick_time").ptr(), nb::int_(0));
    set_attr(self, QT_NAME("settled_date").ptr(), nb::int_(0));
    set_attr(self, QT_NAME("c").ptr(), nb::dict());
    // Taken from the type, so a subclass names its units by its own _conf and one set on the
    // instance is ignored. The base's is empty and builds no unit.
    nb::object conf = get_attr(self.type(), QT_NAME("_conf").ptr());
    nb::object items = call_method(conf, QT_NAME("items").ptr());
    nb::object it = checked(PyObject_GetIter(items.ptr()));
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(p);
        // The tuple accepts any iterable of two as a pair and keeps alive the borrowed market and
        // cls read from it below.
        nb::object seq = checked(PySequence_Tuple(pair.ptr()));
        if (PyTuple_GET_SIZE(seq.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)", PyTuple_GET_SIZE(seq.ptr()));
            throw nb::python_error();
        }
        nb::handle market = PyTuple_GET_ITEM(seq.ptr(), 0), cls = PyTuple_GET_ITEM(seq.ptr(), 1);
        // A market configured on the class but absent from env gets no unit.
        if (qt::kit::contains(env, market)) {
            nb::object unit = cls(env, self, vault, capital, gateway);
            qt::py::set_item(get_attr(self, QT_NAME("c").ptr()), market, unit);
        }
    }
    // PyIter_Next returns null both at the end and on an error; only this check tells them apart.
    if (PyErr_Occurred())
        throw nb::python_error();
    // Done last, when every unit exists. The bound method is looked up on self, so a subclass's
    // override is what gets registered. With None, the timer waits for a call of register.
    if (!evt_trader.is_none())
        call_method(evt_trader, QT_NAME("register").ptr(), {g.EVENT_TIMER, get_attr(self, QT_NAME("on_timer_event").ptr())});
}

void on_tick_event(nb::handle self, nb::handle event) {
    nb::object data = get_attr(event, QT_NAME("data").ptr());
    nb::object market = item(data, QT_NAME("market").ptr()), type = item(data, QT_NAME("type").ptr());
    // Looked up once per event; an override of on_tick is used for all its records.
    nb::object on_tick = get_attr(self, QT_NAME("on_tick").ptr());
    nb::object it = checked(PyObject_GetIter(item(data, QT_NAME("datas").ptr()).ptr()));
    while (PyObject *r = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(r);
        // Set before on_tick so the strategy sees the time of the record it is given. A record
        // without a time keeps the last one: times 100, none, 103 give 100, 100, 103.
        set_attr(self, QT_NAME("tick_time").ptr(), get_or(rec, QT_NAME("time").ptr(), get_attr(self, QT_NAME("tick_time").ptr())));
        on_tick(market, type, rec);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

// date and date != self.tick_date
bool new_day(nb::handle self, nb::handle date) {
    // Different, not later: with tick_date 0 a date of 7 is new, a second 7 is not, and a 5 after
    // it is new again. None or 0 never begins a day.
    return truthy(date) && qt::py::compare(date, get_attr(self, QT_NAME("tick_date").ptr()), Py_NE);
}

void on_timer_event(nb::handle self, nb::handle event) {
    nb::object data = get_attr(event, QT_NAME("data").ptr());
    // An event without data still runs the timer: no date, the time unchanged, and no keywords for
    // the strategy.
    if (!truthy(data))
        data = nb::dict();
    nb::object date = call_method(data, QT_NAME("get").ptr(), {QT_NAME("date").ptr()});
    // Unlike in on_tick, an error from day_begin leaves this handler, so neither the strategy's
    // nor the trader's on_timer runs for this event.
    if (new_day(self, date))
        call_method(self, QT_NAME("day_begin").ptr(), {date});  // a day whose clock runs before (or without) any record
    set_attr(self, QT_NAME("tick_time").ptr(), get_or(data, QT_NAME("time").ptr(), get_attr(self, QT_NAME("tick_time").ptr())));
    nb::object policy = get_attr(self, QT_NAME("policy").ptr());
    if (!policy.is_none()) {
        nb::object on_timer = get_attr(policy, QT_NAME("on_timer").ptr());
        // The data become keyword arguments, so date and time arrive as on_timer(date=...,
        // time=...) and the keys must be strings. The strategy gets a copy, not the event's own
        // dict.
        nb::object kwargs = checked(PyDict_New());
        if (PyDict_Update(kwargs.ptr(), data.ptr()) != 0)
            throw nb::python_error();
        checked(PyObject_Call(on_timer.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    }
    call_method(self, QT_NAME("on_timer").ptr());
}

void on_day(nb::handle self, nb::handle) {
    nb::object date = get_attr(self, QT_NAME("tick_date").ptr());
    // With tick_date 7 and settled_date 0 the day is settled; a second call finds 7 in both and
    // returns.
    if (!truthy(date) || eq(date, get_attr(self, QT_NAME("settled_date").ptr())))
        return;
    // Marked before the work, so a day whose end or settlement raises is not run again by a later
    // on_day for the same date.
    set_attr(self, QT_NAME("settled_date").ptr(), date);
    // The strategy's on_finish runs through day_end before any unit settles, so it still sees the
    // units unsettled.
    call_method(self, QT_NAME("day_end").ptr(), {date});
    nb::object units = call_method(get_attr(self, QT_NAME("c").ptr()), QT_NAME("values").ptr());
    nb::object it = checked(PyObject_GetIter(units.ptr()));
    while (PyObject *u = PyIter_Next(it.ptr())) {
        nb::object unit = nb::steal(u);
        call_method(unit, QT_NAME("day_settlement").ptr(), {date});
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

void register_handlers(nb::handle self, nb::handle engine) {
    // The event type is EVENT_TICK with the handler's name appended, so whoever sends the event
    // must build the same key.
    nb::object tick = checked(PyNumber_Add(g.EVENT_TICK.ptr(), nb::str("on_tick").ptr()));
    call_method(engine, QT_NAME("register").ptr(), {tick, get_attr(self, QT_NAME("on_tick_event").ptr())});
    call_method(engine, QT_NAME("register").ptr(), {g.EVENT_TIMER, get_attr(self, QT_NAME("on_timer_event").ptr())});
    nb::object day = checked(PyNumber_Add(g.EVENT_TICK.ptr(), nb::str("on_day").ptr()));
    call_method(engine, QT_NAME("register").ptr(), {day, get_attr(self, QT_NAME("on_day").ptr())});
}

void day_begin(nb::handle self, nb::handle date) {
    // Set before the units begin: if one raises, the date already counts as begun and the next
    // record does not start it again. An override of day_begin must reach this line, or new_day
    // stays true for every later record of the day.
    set_attr(self, QT_NAME("tick_date").ptr(), date);
    nb::object units = call_method(get_attr(self, QT_NAME("c").ptr()), QT_NAME("values").ptr());
    nb::object it = checked(PyObject_GetIter(units.ptr()));
    while (PyObject *u = PyIter_Next(it.ptr())) {
        nb::object unit = nb::steal(u);
        call_method(unit, QT_NAME("day_begin").ptr(), {date});
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

// sys.excepthook on the error, as `except Exception: sys.excepthook(*sys.exc_info())`
// would call it: the error is the one being handled meanwhile.
void report(const nb::python_error &e) {
    // Looked up at each report, so a hook installed after import is used.
    nb::object hook = qt::kit::import("sys").attr("excepthook");
    nb::object tb = e.traceback();
    qt::kit::while_handling(e, [&] {
        // The null pointer ends the argument list, so a missing traceback has to be passed as
        // None.
        checked(PyObject_CallFunctionObjArgs(hook.ptr(), e.type().ptr(), e.value().ptr(),
                                             tb.is_valid() ? tb.ptr() : Py_None, nullptr));
    });
}

void on_tick(nb::handle self, nb::handle market, nb::handle type, nb::handle data) {
    nb::object date = call_method(data, QT_NAME("get").ptr(), {QT_NAME("date").ptr()});
    // Whichever comes first, a record or a timer event, begins the day; the other then finds
    // tick_date equal and skips this.
    if (new_day(self, date)) {
        // The first record of a live day. A unit whose day begin fails is
        // reported; the records still reach the strategy.
        try {
            call_method(self, QT_NAME("day_begin").ptr(), {date});
        } catch (nb::python_error &e) {
            // KeyboardInterrupt and SystemExit are not Exceptions and must still stop the program.
            if (!e.matches(PyExc_Exception))
                throw;
            report(e);
        }
    }
    nb::object policy = get_attr(self, QT_NAME("policy").ptr());
    if (!policy.is_none())
        call_method(policy, QT_NAME("on_tick").ptr(), {market, type, data});
    // Runs without a strategy too, but not when the strategy's on_tick raises.
    call_method(self, QT_NAME("on_tick_after").ptr(), {market, type, data});
}

void day_end(nb::handle self, nb::handle date) {
    nb::object policy = get_attr(self, QT_NAME("policy").ptr());
    if (!policy.is_none())
        call_method(policy, QT_NAME("on_finish").ptr(), {date});
}

}  // namespace

nb::object make_trader(nb::handle scope) {
    // Lets None through for every argument, which init relies on for evt_trader.
    auto a = [](const char *name) { return nb::arg(name).none(); };
    // The functions above call one another by name on self, so a subclass can override each step.
    // on_tick_after and on_timer are empty hooks for that purpose, and attach(None) detaches the
    // strategy.
    return qt::kit::ClassDef(scope, "TraderImp")
        .attr("__doc__", nb::str("The trader base: one unit per market, records to the strategy."))
        .attr("_conf", nb::dict())
        .def("__init__", &init, a("env"), a("marketVault"), a("capital"), a("evt_trader"), a("gateway"))
        .def_property_ro("_tick_time", [](nb::handle self) { return get_attr(self, QT_NAME("tick_time").ptr()); })
        .def("attach", [](nb::handle self, nb::handle policy) { set_attr(self, QT_NAME("policy").ptr(), policy); },
             a("policy"), "The strategy that receives records, timer events and day ends.")
        .def("on_tick_event", &on_tick_event, a("event"))
        .def("on_timer_event", &on_timer_event, a("event"))
        .def("on_day", &on_day, a("event") = nb::none(),
             "End of a trading day: the trader's day end, then every unit settles.\n"
             "A day that was never begun (no record, no timer) is not settled again.")
        .def("register", &register_handlers, a("engine"))
        .def("day_begin", &day_begin, a("date"))
        .def("on_tick", &on_tick, a("market"), a("type"), a("data"))
        .def("on_tick_after", [](nb::handle, nb::handle, nb::handle, nb::handle) {}, a("market"), a("type"), a("data"))
        .def("on_timer", [](nb::handle) {})
        .def("day_end", &day_end, a("date"))
        .finish();
}

}  // namespace trader_unit

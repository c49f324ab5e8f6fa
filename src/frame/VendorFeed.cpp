// Live stock quotes from the vendor receiver package (package.TavoReceiver),
// polled on a thread of their own and put on the engine's queue as hhq tick
// events, one event per non-empty poll.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <chrono>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Handed unchanged to the vendor's Init when a DataReceiver is constructed.
constexpr const char *kVendorCodes = "SZ.300601.zw,SZ.300601.zc";
constexpr long kReadCount = 100;
// In seconds, since it goes to time.sleep.
constexpr double kPollSleep = 0.01;
// Splits a 17-digit stamp into date and time: 20240315093000123 divided by this gives 20240315,
// with 93000123 left over.
constexpr long long kStampDivisor = 1000000000;  // YYYYMMDD | HHMMSSmmm
// Counted in records, not in polls.
constexpr long kDebugEvery = 10;

nb::handle g_module;
// Interned once; the polling loop touches Python through the C API only.
PyObject *s_ReadData, *s_TavoReceiver, *s_helpers, *s_code_add_prefix, *s_DEBUG, *s_put,
    *s_print_data, *s_Event, *s_tick_type, *s_market, *s_type, *s_datas, *s_WriteError;
// Slot i names the value in slot i of build_record's values array, so the two orders must change
// together.
PyObject *g_keys[7];  // record keys in order
// Owned references, filled once at module init and kept for the life of the process; the polling
// thread reads them without checking for null.
PyObject *g_stock, *g_hhq, *g_divisor, *g_read_count, *g_sleep_time, *g_sleep;

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

// Returns a new reference, or null with an error set. Because the module is asked each time,
// rebinding an attribute such as DEBUG takes effect at the next poll.
PyObject *module_attr(PyObject *name) { return PyObject_GetAttr(g_module.ptr(), name); }

// One tick record from a vendor row; null with an error set when the row cannot be read.
PyObject *build_record(PyObject *row) {
    // Every pointer starts as null and is declared before the first goto: the cleanup can then
    // release a half-built state, and no jump crosses an initialisation.
    PyObject *items[6] = {};
    PyObject *record = nullptr, *code = nullptr, *stamp = nullptr, *parts = nullptr;
    PyObject *helpers = nullptr, *prefix = nullptr;
    // A row with fewer than six items fails here with the sequence's own error; items beyond the
    // sixth are ignored.
    for (int i = 0; i < 6; ++i)
        if (!(items[i] = PySequence_GetItem(row, i)))
            goto done;
    if (!(helpers = module_attr(s_helpers)) || !(prefix = PyObject_GetAttr(helpers, s_code_add_prefix)) ||
        !(code = PyObject_CallOneArg(prefix, items[0])))
        goto done;
    // PyNumber_Index accepts integer types only, so a stamp given as a float or a string makes the
    // row unreadable instead of being rounded or parsed.
    if (!(stamp = PyNumber_Index(items[1])) || !(parts = PyNumber_Divmod(stamp, g_divisor)))
        goto done;
    if (!(record = PyDict_New()))
        goto done;
    {
        // These are borrowed pointers; the dict takes its own references, which lets the cleanup
        // release everything. The time is a plain integer, so 09:30:00.123 is stored as 93000123
        // without its leading zero.
        PyObject *values[7] = {code, PyTuple_GET_ITEM(parts, 0), PyTuple_GET_ITEM(parts, 1),
                               items[2], items[3], items[4], items[5]};
        for (int i = 0; i < 7; ++i)
            if (PyDict_SetItem(record, g_keys[i], values[i]) < 0) {
                // Null is the failure signal to poll, and the error from PyDict_SetItem stays
                // pending for the report.
                Py_CLEAR(record);
                break;
            }
    }
done:
    for (PyObject *item : items)
        Py_XDECREF(item);
    Py_XDECREF(helpers);
    Py_XDECREF(prefix);
    Py_XDECREF(code);
    Py_XDECREF(stamp);
    Py_XDECREF(parts);
    return record;
}

// Writes the pending error on the system log, at most one line a second; the
// errors in between are counted in the next line.
struct ErrorReport {
    // Has a meaning only once `any` is true, so the first error is written at once.
    std::chrono::steady_clock::time_point last{};
    bool any = false;
    long suppressed = 0;

    // Call it only with an error pending. The fetch takes that error over and leaves none set,
    // which is what lets the callers carry on. With errors at 0.0, 0.3, 0.6 and 1.2 seconds, the
    // first is written, the next two are counted, and the fourth is written with "2 more".
    void operator()(const char *what) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        const auto now = std::chrono::steady_clock::now();
        if (any && now - last < std::chrono::seconds(1)) {
            ++suppressed;
        } else {
            // From here each step runs only if the one before gave a result, so any failure ends
            // with r null.
            PyObject *text = value ? PyObject_Str(value) : nullptr;
            const char *type_name = type ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "error";
            PyObject *line =
                text ? PyUnicode_FromFormat("VendorFeed %s skipped (%ld more since the last report): %s: %U",
                                            what, suppressed, type_name, text)
                     : nullptr;
            PyObject *log = line ? PyImport_ImportModule("common.log") : nullptr;
            PyObject *r = log ? PyObject_CallMethodOneArg(log, s_WriteError, line) : nullptr;
            // A failure of the logging itself is dropped, as a leftover error would be mistaken
            // for one of the next poll.
            if (!r)
                PyErr_Clear();
            Py_XDECREF(r);
            Py_XDECREF(log);
            Py_XDECREF(line);
            Py_XDECREF(text);
            // The one-second window restarts even when the write failed, so a broken log is not
            // tried again for each error.
            any = true;
            last = now;
            suppressed = 0;
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
};

// One poll: the rows of ReadData become one event; false with an error set
// when the poll itself failed (rows that cannot be read are reported and left out).
bool poll(PyObject *receiver, PyObject *queue, long &debug_count, ErrorReport &report) {
    PyObject *vendor = module_attr(s_TavoReceiver);
    PyObject *rows = vendor ? PyObject_CallMethodOneArg(vendor, s_ReadData, g_read_count) : nullptr;
    Py_XDECREF(vendor);
    // Any iterable will do. None is not one: it raises TypeError and fails the poll.
    PyObject *it = rows ? PyObject_GetIter(rows) : nullptr;
    Py_XDECREF(rows);
    if (!it)
        return false;
    PyObject *datas = PyList_New(0);
    if (!datas) {
        Py_DECREF(it);
        return false;
    }
    PyObject *row;
    while ((row = PyIter_Next(it))) {
        PyObject *record = build_record(row);
        Py_DECREF(row);
        if (!record) {
            // This also clears the error, so a skipped row does not look like a failed iteration
            // after the loop.
            report("row");
            continue;
        }
        const int r = PyList_Append(datas, record);
        Py_DECREF(record);
        if (r < 0)
            break;
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on an error, and a failed append leaves the
    // loop too; only the pending error tells these from a normal end. Records gathered so far are
    // then dropped with the list.
    if (PyErr_Occurred()) {
        Py_DECREF(datas);
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(datas);
    bool ok = true;
    if (n > 0) {
        PyObject *data = PyDict_New();
        PyObject *event_cls = module_attr(s_Event);
        PyObject *event = nullptr;
        // The && chain stops at the first failure and leaves event null with the error set, so
        // nothing is queued half filled.
        if (data && event_cls && PyDict_SetItem(data, s_market, g_stock) == 0 &&
            PyDict_SetItem(data, s_type, g_hhq) == 0 && PyDict_SetItem(data, s_datas, datas) == 0)
            event = PyObject_CallFunctionObjArgs(event_cls, s_tick_type, data, nullptr);
        PyObject *r = event ? PyObject_CallMethodOneArg(queue, s_put, event) : nullptr;
        ok = r != nullptr;
        Py_XDECREF(r);
        Py_XDECREF(event);
        Py_XDECREF(event_cls);
        Py_XDECREF(data);
        if (ok) {
            PyObject *debug = module_attr(s_DEBUG);
            // Minus one stands for a failed lookup as well as a failed truth test. The event is
            // already on the queue by now, so a false result from here on only gets the error
            // reported.
            const int on = debug ? PyObject_IsTrue(debug) : -1;
            Py_XDECREF(debug);
            if (on < 0) {
                ok = false;
            } else if (on) {
                // With polls of 4 records the count runs 4, 8, 12: the third poll prints its last
                // record, and the count restarts at 0, not at 2.
                debug_count += static_cast<long>(n);
                if (debug_count >= kDebugEvery) {
                    debug_count = 0;
                    PyObject *pr = PyObject_CallMethodOneArg(receiver, s_print_data,
                                                             PyList_GET_ITEM(datas, n - 1));
                    ok = pr != nullptr;
                    Py_XDECREF(pr);
                }
            }
        }
    }
    Py_DECREF(datas);
    return ok;
}

// The polling thread's target. It has no exit: Python ends it with the
// process (a daemon thread), possibly inside a call, so its frames hold
// nothing with a destructor and catch nothing.
PyObject *read_loop(PyObject *state, PyObject *) {
    // Borrowed from the state tuple, which the function object holds as its self for as long as
    // the thread runs it.
    PyObject *receiver = PyTuple_GET_ITEM(state, 0);
    PyObject *queue = PyTuple_GET_ITEM(state, 1);
    long debug_count = 0;
    ErrorReport report;
    for (;;) {
        if (!poll(receiver, queue, debug_count, report))
            report("poll");
        // Also reached after a failed poll, so a failing vendor is retried at the same pace.
        // time.sleep releases the GIL, which gives other Python threads their turn.
        PyObject *r = PyObject_CallOneArg(g_sleep, g_sleep_time);
        if (!r)
            report("sleep");
        Py_XDECREF(r);
    }
}

// Must have static storage, because the function object keeps a pointer to it.
PyMethodDef g_read_def = {"read", read_loop, METH_NOARGS,
                          "Polls the vendor package every 10 ms and queues its rows."};

void startup(nb::handle self, nb::handle queue_send, nb::handle) {
    // Comes before the thread exists, so that no ReadData call can precede Start.
    g_module.attr("TavoReceiver").attr("Start")();
    nb::object state = nb::make_tuple(self, queue_send);
    nb::object target = nb::steal(PyCFunction_NewEx(&g_read_def, state.ptr(), nullptr));
    if (!target.is_valid())
        throw nb::python_error();
    nb::object thread = g_module.attr("threading").attr("Thread")(
        nb::arg("target") = target, nb::arg("name") = "VendorFeed.read", nb::arg("daemon") = true);
    thread.attr("start")();
    self.attr("_thread") = thread;
}

void d_print(nb::handle, nb::handle info) {
    qt::kit::print(info);
    g_module.attr("TavoReceiver").attr("Print")(info);
}

void print_data(nb::handle self, nb::handle data) {
    nb::object date = data["date"];
    nb::object instant = nb::steal(PyObject_Str(date.ptr()));
    if (!instant.is_valid())
        throw nb::python_error();
    // Puts back the zeros lost when the stamp was split: date 20240315 and time 93000123 give
    // "20240315093000123" again.
    instant = instant + nb::str("%09d").attr("__mod__")(data["time"]);
    nb::object corekit = g_module.attr("corekit");
    nb::object delay = corekit.attr("calc_time_diff")(instant);
    nb::object now = g_module.attr("datetime").attr("datetime").attr("now")();
    nb::object line = nb::str("行情时间[%s]本机时间[%s]股票id[%s]与本机时间间隔[%s]")
                          .attr("__mod__")(nb::make_tuple(corekit.attr("format_datetime")(instant), now,
                                                          data["code"], delay));
    // Called through the instance, so a d_print replaced in Python is honoured.
    self.attr("d_print")(line);
}

}  // namespace

QT_MODULE(VendorFeed, m) {
    m.doc() = "Live stock quotes polled from the vendor receiver package.";
    // Set before anything else, since the functions above find their collaborators as attributes
    // of this module.
    g_module = m;

    nb::object package = import("package");
    qt::kit::print(nb::make_tuple("--------------", package));
    nb::object vendor = import("package.TavoReceiver");
    m.attr("TavoReceiver") = vendor;
    qt::kit::print(nb::make_tuple("--------------", vendor.attr("__file__")));
    m.attr("time") = import("time");
    m.attr("datetime") = import("datetime");
    m.attr("threading") = import("threading");
    m.attr("Event") = import("frame.EventEngine").attr("Event");
    m.attr("settings_loader") = import("common.settings_loader");
    m.attr("log") = import("common.log");
    nb::object define = import("common.define");
    m.attr("define") = define;
    m.attr("Decorator") = import("common.Decorator");
    m.attr("corekit") = import("common.corekit");
    m.attr("MARKET") = define.attr("MARKET");
    m.attr("DATA_TYPE") = define.attr("DATA_TYPE");
    m.attr("EVENT_TICK") = define.attr("EVENT_TICK");
    m.attr("helpers") = import("dezadAridu.helpers");
    // Read when a receiver is constructed, for the vendor's Init, and again after each queued
    // event, for the sample print. A later change therefore reaches only the printing.
    m.attr("DEBUG") = false;

    s_ReadData = intern("ReadData");
    s_TavoReceiver = intern("TavoReceiver");
    s_helpers = intern("helpers");
    s_code_add_prefix = intern("code_add_prefix");
    s_DEBUG = intern("DEBUG");
    s_put = intern("put");
    s_print_data = intern("print_data");
    s_Event = intern("Event");
    s_market = intern("market");
    s_type = intern("type");
    s_datas = intern("datas");
    s_WriteError = intern("WriteError");
    // Code comes from row item 0, date and time from item 1, and the last four keys from items 2
    // to 5.
    const char *keys[] = {"code", "date", "time", "trade_price", "order_book", "trade_volume",
                          "withdraw_volume"};
    for (int i = 0; i < 7; ++i)
        g_keys[i] = intern(keys[i]);
    // Built once, so changing EVENT_TICK in common.define afterwards does not alter the type of
    // the queued events.
    s_tick_type = (nb::str(define.attr("EVENT_TICK")) + nb::str("on_tick")).release().ptr();
    g_stock = nb::object(define.attr("MARKET").attr("stock")).release().ptr();
    g_hhq = nb::object(define.attr("DATA_TYPE").attr("hhq")).release().ptr();
    g_divisor = nb::int_(kStampDivisor).release().ptr();
    g_read_count = nb::int_(kReadCount).release().ptr();
    g_sleep_time = nb::float_(kPollSleep).release().ptr();
    g_sleep = nb::object(import("time").attr("sleep")).release().ptr();

    auto any = [](const char *name) { return nb::arg(name).none(); };
    nb::object cls =
        qt::kit::ClassDef(m, "DataReceiver")
            .attr("__doc__", nb::str("实盘数据中心"))
            .def("__init__",
                 [](nb::handle self) {
                     self.attr("_thread") = nb::none();
                     nb::object today = g_module.attr("time").attr("strftime")("%Y%m%d");
                     g_module.attr("TavoReceiver").attr("Init")(import("builtins").attr("int")(today), kVendorCodes,
                                                                g_module.attr("DEBUG"));
                 })
            .def("startup", &startup, any("queue_send"), any("codes"),
                 "Starts the vendor package and a polling thread putting events on queue_send.")
            .def("stop", [](nb::handle) {})
            .def("d_print", &d_print, any("info"))
            .def("print_data", &print_data, any("data"))
            .def("set_event_trigger",
                 [](nb::handle self, nb::handle trigger) { self.attr("mq_event_time_rigger") = trigger; },
                 nb::arg("mq_event_time_rigger").none() = nb::none())
            .finish();
    // Replaces the plain class under this name with whatever the singleton decorator returns for
    // it.
    m.attr("DataReceiver") = m.attr("Decorator").attr("singleton")(cls);
}

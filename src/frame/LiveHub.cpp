// Data centers: the base MarketVault (one market container per market of the
// environment, tick events routed into them) and the live LiveHub.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <string>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Routes market data to one container per market and runs the live start-up. Construction builds a
// container for each market found in env and keeps it both in the _market_containers dict and as
// an attribute of the data center. Start-up picks the receiver class from trader.conf, starts the
// containers, then starts the receiver on the engine's queue with the stock codes. Tick events
// later reach ref_user_data, which hands their records to the container of their market. LiveHub
// adds an option tick trigger, started after the base start-up and then given to the receiver.
nb::handle g_module;  // containers, receivers and constants are read from it per call
PyObject *s_data, *s_datas, *s_type, *s_market, *s_containers, *s_ref_user_data;

// The market-data receiver modules, by the name trader.conf gives.
const std::pair<const char *, const char *> kReceivers[] = {
    {"StompFeed", "frame.StompFeed"},
    {"VendorFeed", "frame.VendorFeed"},
};

using qt::kit::contains;

void init(nb::handle self, nb::handle env, nb::handle event_engine) {
    if (!env.is_none() && !PyDict_Check(env.ptr()))
        throw nb::type_error("env must be a dict");
    self.attr("env") = env;
    self.attr("event_engine") = event_engine;
    nb::dict containers;
    self.attr("_market_containers") = containers;
    self.attr("server") = nb::none();
    nb::object market = g_module.attr("MARKET");
    const std::pair<const char *, const char *> table[] = {
        {"stock", "EquityBin"}, {"option", "OptionContainer"}, {"future", "FurtureContainer"}};
    // All container classes are looked up before one is built, so a missing class raises before a
    // container constructor runs. With an env that holds just MARKET.stock, the list gets one row
    // and one EquityBin is built.
    nb::list rows;
    for (const auto &[member, cls] : table) {
        nb::object key = market.attr(member);
        if (contains(env, key))
            rows.append(nb::make_tuple(key, g_module.attr("VenueHolder").attr(cls)));
    }
    for (nb::handle row : rows) {
        nb::object key = row[0];
        nb::object container = row[1](env[key]);
        // The attribute name is the member's value, not the member name used in the table; startup
        // and live code reach the stock container this way, as self.stock.
        nb::setattr(self, key.attr("value"), container);
        containers[key] = container;
    }
}

nb::object get_item(nb::handle self, nb::handle index) {
    // The lookup returns a borrowed reference. Null without an error set means the market is
    // absent and gives None; an unhashable index sets an error, which is raised.
    PyObject *c = PyDict_GetItemWithError(self.attr("_market_containers").ptr(), index.ptr());
    if (!c && PyErr_Occurred())
        throw nb::python_error();
    return c ? nb::borrow(c) : nb::none();
}

// The receiver class named by DataReceiver of trader.conf; only that module is imported.
nb::object receiver_class(nb::handle name) {
    // A name that is not a str matches no row and falls through to the error below.
    for (const auto &[key, module] : kReceivers)
        if (PyUnicode_Check(name.ptr()) && nb::str(name).equal(nb::str(key)))
            return import(module).attr("DataReceiver");
    // repr keeps the kind of value visible: a None setting shows as None, the text None shows in
    // quotes.
    std::string text = nb::cast<std::string>(nb::repr(name));
    throw nb::value_error(("trader.conf: unknown DataReceiver " + text +
                           " (expected \"StompFeed\" or \"VendorFeed\")").c_str());
}

void startup(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    nb::str base(g_module.attr("corekit").attr("get_path_dirname")());
    nb::str sep(import("os").attr("sep"));
    nb::object path = base + sep + nb::str("conf") + sep + nb::str("trader.conf");
    nb::object conf = g_module.attr("settings_loader").attr("load")(path);
    nb::object name = conf.attr("DataReceiver");
    nb::object cls;
    // Catches the value_error for an unknown name. A failed import throws nb::python_error, which
    // is not a builtin_exception, and passes straight through.
    try {
        cls = receiver_class(name);
    } catch (nb::builtin_exception &) {
        self.attr("stock").attr("info");  // a data center without stocks fails here first
        throw;
    }
    // The codes are read after the containers have loaded the stock list.
    nb::object info = self.attr("stock").attr("info");
    nb::object receiver = cls();
    self.attr("receiver") = receiver;
    // Containers start before the receiver gets the queue, so they are ready when its first events
    // arrive. If one raises, self.receiver is already set but has not been started.
    for (auto [market, container] : nb::borrow<nb::dict>(self.attr("_market_containers")))
        container.attr("startup")(begin_time, end_time);
    // Called on the info object fetched before the containers started, so the stock container has
    // to fill that object in place for its codes to show up here.
    nb::object codes = info.attr("codes")();
    receiver.attr("startup")(self.attr("event_engine").attr("_queue"), codes);
}

// Per tick event: the records go to the container of the event's market.
void ref_user_data(nb::handle self, nb::handle event, nb::handle on_tick) {
    // Takes ownership of a new reference and turns a null result into the pending Python
    // exception; do not pass it a borrowed reference.
    auto get = [](PyObject *o) {
        if (!o)
            throw nb::python_error();
        return nb::steal(o);
    };
    nb::object data = get(PyObject_GetAttr(event.ptr(), s_data));
    nb::object datas = get(PyObject_GetItem(data.ptr(), s_datas));
    nb::object type = get(PyObject_GetItem(data.ptr(), s_type));
    nb::object market = get(PyObject_GetItem(data.ptr(), s_market));
    nb::object containers = get(PyObject_GetAttr(self.ptr(), s_containers));
    // A market without a container raises KeyError here, unlike get_item, which answers None.
    nb::object container = get(PyObject_GetItem(containers.ptr(), market.ptr()));
    // The container comes first because the vectorcall treats args[0] as self; the count of 4
    // includes it. The offset flag lets the callee overwrite args[0] for a while, which this local
    // array allows.
    PyObject *args[] = {container.ptr(), type.ptr(), datas.ptr(), on_tick.ptr()};
    get(PyObject_VectorcallMethod(s_ref_user_data, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  nullptr));
}

void print_status(nb::handle self) {
    for (auto [market, container] : nb::borrow<nb::dict>(self.attr("_market_containers")))
        container.attr("print_status")();
}

void debug_print(nb::handle self, nb::handle info) {
    // startup sets this attribute, so a call before it raises AttributeError unless a subclass has
    // set a receiver itself.
    nb::object receiver = self.attr("receiver");
    if (nb::hasattr(receiver, "d_print"))
        receiver.attr("d_print")(info);
}

void live_init(nb::handle self, nb::handle env, nb::handle event_engine) {
    init(self, env, event_engine);
    self.attr("mq_event_trigger") = g_module.attr("OptionTickPump")();
}

void live_startup(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    // Has to run first: it creates the self.receiver used below. The trigger is started before the
    // receiver gets it, so the receiver is never handed an idle one.
    startup(self, begin_time, end_time);
    nb::object trigger = self.attr("mq_event_trigger");
    trigger.attr("start")(self.attr("event_engine"));
    self.attr("receiver").attr("set_event_trigger")(trigger);
}

}  // namespace

QT_MODULE(LiveHub, m) {
    m.doc() = "Data centers: the base MarketVault and the live LiveHub.";
    g_module = m;
    // These interned names are created once and never released, so ref_user_data builds no strings
    // per event.
    s_data = PyUnicode_InternFromString("data");
    s_datas = PyUnicode_InternFromString("datas");
    s_type = PyUnicode_InternFromString("type");
    s_market = PyUnicode_InternFromString("market");
    s_containers = PyUnicode_InternFromString("_market_containers");
    s_ref_user_data = PyUnicode_InternFromString("ref_user_data");

    m.attr("settings_loader") = import("common.settings_loader");
    m.attr("corekit") = import("common.corekit");
    m.attr("MARKET") = import("common.define").attr("MARKET");
    m.attr("VenueHolder") = import("frame.VenueHolder");
    m.attr("OptionTickPump") =
        import("frame.RspTickDecoder.OptionTickPump").attr("OptionTickPump");

    auto none = [](const char *name) { return nb::arg(name).none(); };
    nb::object vault =
        qt::kit::ClassDef(m, "MarketVault")
            .def("__init__", &init, none("env"), none("event_engine"))
            .def("__getitem__", &get_item, qt::kit::any_arg())
            .def("startup", &startup, none("begin_time"), none("end_time"),
                 "Live start-up: binds the receiver of trader.conf, starts the containers, "
                 "then the receiver on the engine's queue.")
            .def("loop", [](nb::handle) {})
            .def("stop", [](nb::handle) {})
            .def("ref_user_data", &ref_user_data, none("event"), none("on_tick"),
                 "Stores the records of a tick event in the container of its market.")
            .def("print_status", &print_status)
            .def("debug_print", &debug_print, none("info"))
            .finish();

    // Takes the finished vault as its base, so lookup, tick routing and printing are inherited;
    // just construction and start-up are replaced, and both call the base functions directly.
    qt::kit::ClassDef(m, "LiveHub", nb::make_tuple(vault))
        .def("__init__", &live_init, none("env"), none("event_engine"))
        .def("startup", &live_startup, none("begin_time"), none("end_time"),
             "The base start-up, then the option quote trigger started and handed to the receiver.")
        .finish();
}

// The script entry: the example environment, the engine and a data center
// started for a fixed range, then the Twisted reactor's loop.
#include "replay.hpp"

namespace qt::replay {

namespace {

using namespace nb::literals;
using qt::kit::import;

// Counts and prints one stored record.
void count_record(nb::handle data) {
    // The counter is a module attribute, not a C++ variable, so main_entry must have set it before
    // the first record arrives.
    module.attr("count") = module.attr("count") + nb::int_(1);
    qt::kit::print(data);
}

// The engine's tick handler: the event's records go to the data center.
void on_tick(nb::handle event) {
    nb::object callback = nb::cpp_function(&count_record, nb::name("on_tick"), nb::arg("data").none());
    // The data center is looked up on the module at each event, so main_entry has to store it
    // there before the engine delivers a tick.
    module.attr("dc").attr("ref_user_data")(event, callback);
}

// Builds a dict keyed by market constant. The stock entry lists two sources under "data_load",
// while the option entry is flat and describes a single one.
nb::dict example_market(nb::handle data_path) {
    nb::object market = module.attr("MARKET"), dtype = module.attr("DATA_TYPE"),
               period = module.attr("PERIOD");
    nb::dict k_day;
    k_day["pre_load"] = 60;
    nb::dict files;
    files["dtype"] = dtype.attr("hq");
    files["period"] = period.attr("s1");
    files["path"] = data_path;
    files["codes"] = nb::list();
    // FileProcess raises ValueError for a ".csv" extension without a dtype, so the two keys belong
    // together. An explicit extension also replaces its per-market extension table.
    files["ext"] = ".csv";
    files["mmap"] = true;
    nb::dict bars;
    bars["dtype"] = dtype.attr("k_day");
    bars["period"] = period.attr("d1");
    nb::list codes;
    codes.append("SZ.300331");
    codes.append("SH.600588");
    bars["codes"] = codes;
    bars["db_table"] = "tdx_day_data";
    nb::list loads;
    loads.append(files);
    loads.append(bars);
    nb::dict stock;
    stock[dtype.attr("k_day")] = k_day;
    stock["k_day_calc"] = true;
    stock["data_load"] = loads;
    nb::dict option;
    option["dtype"] = dtype.attr("hq");
    option["data_period"] = period.attr("m1");
    // With data_path "/data" this gives "/data/option", a directory below the tree that the stock
    // files entry names.
    option["data_path"] = import("os.path").attr("join")(data_path, "option");
    nb::dict env;
    env[market.attr("stock")] = stock;
    env[market.attr("option")] = option;
    return env;
}

void main_entry(nb::handle argv) {
    nb::object parser = import("argparse").attr("ArgumentParser")(
        "prog"_a = "replay_hub.py",
        "description"_a = "Starts a backtest data center over the example environment and "
                          "runs the Twisted reactor until stopped.");
    parser.attr("add_argument")("data_path", "help"_a = "top directory of the replay tree");
    // With argv None, argparse reads the process's own command line. A bad argument or --help
    // raises SystemExit here, before any engine exists.
    nb::object data_path = parser.attr("parse_args")(argv).attr("data_path");

    nb::object log = module.attr("log");
    log.attr("set_log_mode")("a");
    log.attr("set_log_rotating")(true);
    log.attr("set_log_time_prifix")(true);

    nb::dict market = example_market(data_path);
    module.attr("market") = market;
    nb::object evt_trader = module.attr("EventEngine")();
    module.attr("evt_trader") = evt_trader;
    nb::object dc = module.attr("ReplayHub")(market, evt_trader);
    module.attr("dc") = dc;
    module.attr("count") = 0;
    nb::object handler = nb::cpp_function(&on_tick, nb::name("on_tick"), nb::arg("event").none());
    module.attr("on_tick") = handler;
    // The key is the text of EVENT_TICK followed by "on_tick". Registering before start() means
    // the handler is in place when the engine begins to run.
    evt_trader.attr("register")(nb::str(module.attr("EVENT_TICK")) + nb::str("on_tick"), handler);
    import("twisted.internet.reactor");
    // Importing the submodule first installs Twisted's default reactor and binds it on the
    // package, which this attribute lookup relies on.
    nb::object reactor = import("twisted.internet").attr("reactor");
    module.attr("reactor") = reactor;
    evt_trader.attr("start")();
    // Dates are yyyymmdd integers: 20180102 is 2 January 2018, which DirDay::is splits into 2018,
    // 1 and 2.
    dc.attr("startup")("begin_time"_a = 20180102, "end_time"_a = 20180403);
    // Blocks until the reactor stops, so all setup has to come before it.
    reactor.attr("run")();
}

}  // namespace

void add_entry(nb::module_ &m) {
    m.def("main", &main_entry, nb::arg("argv").none() = nb::none(),
          "Script entry (replay_hub.py DATA_PATH): starts a data center over the example "
          "environment and runs the Twisted reactor until the process is stopped.");
}

}  // namespace qt::replay

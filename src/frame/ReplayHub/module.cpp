// frame.ReplayHub: the backtest data center, its replay processes and the
// module's script entry.
#include "replay.hpp"

#include "qtbind/module.hpp"

namespace qt::replay {
// A handle without a reference of its own, set first in the module's set-up. The clock and the
// event maker read their classes and enums through it when they run.
nb::handle module;
}

namespace nb = nanobind;
using qt::kit::import;

QT_MODULE(ReplayHub, m) {
    m.doc() = "Backtest data center: the replay clock, the replay processes and the script entry.";
    qt::replay::module = m;
    nb::object define = import("common.define");
    // These names become attributes of this module, and native code looks them up there at run
    // time. Replacing one on the module, for example Event, therefore changes what event makers
    // built afterwards use.
    for (const char *name : {"MARKET", "DATA_TYPE", "PERIOD", "EVENT_TICK", "EVENT_TIMER"})
        m.attr(name) = define.attr(name);
    nb::object engine = import("frame.EventEngine");
    m.attr("Event") = engine.attr("Event");
    m.attr("EventEngine") = engine.attr("EventEngine");
    m.attr("MarketVault") = import("frame.LiveHub").attr("MarketVault");
    m.attr("FieldLayouts") = import("frame.FieldLayouts");
    m.attr("share_queries") = import("frame.share_queries");
    m.attr("corekit") = import("common.corekit");
    m.attr("log") = import("common.log");
    m.attr("iterater") = import("common.db").attr("iterater");
    m.attr("helpers") = import("dezadAridu.helpers");
    m.attr("stream") = import("common.stream");
    m.attr("TickDecoder") = import("frame.TickDecoder");
    m.attr("PaperQuoteServer") = import("frame.RedUD.PaperQuoteServer").attr("PaperQuoteServer");
    m.attr("sl") = import("package.stock_load.stock_load");

    // The registrations come after the attributes above because add_hub already reads MarketVault
    // from the module.
    qt::replay::add_protocol(m);
    qt::replay::add_hub(m);
    qt::replay::add_db(m);
    qt::replay::add_readers(m);
    qt::replay::add_files(m);
    qt::replay::add_minute_stores(m);
    qt::replay::add_entry(m);
}

// Option and stock quote trigger: latest stock quotes of the live receiver,
// today's option contracts and ticks from the quote client, the 50 ETF quote.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/local_today.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Collects quotes from a live receiver, a quote client and an HTTP price, and passes them on in
// two ways. Stock records and the locally built 50 ETF quote replace the object's `datas`, where
// others can read them; option ticks skip `datas` and go to the event engine as one event per
// contract. `start` has to come before the option quotes are requested, because it is what sets
// `evt_engine`.
nb::handle g_module;  // ETFPrice, Event and the constants are read from it per call

const char *const kQuoteClient = "package.py_hq_client.py_hq_client";

nb::object quote_client() { return import(kQuoteClient); }

void init(nb::handle self) {
    self.attr("datas") = nb::none();
    self.attr("bUpdated") = false;
}

// The handler is looked up on `self`, so a subclass that overrides on_trigger_time_event gets its
// own version registered; the one bound below does nothing.
void start(nb::handle self, nb::handle engine) {
    self.attr("evt_engine") = engine;
    engine.attr("register")(g_module.attr("EVENT_TIMER"), self.attr("on_trigger_time_event"));
}

nb::object get_today_opt_infos(nb::handle yyyymmdd) {
    return quote_client().attr("hq_client_get_day_opt_info")(yyyymmdd);
}

// Replaces the previous message's records rather than adding to them, and keeps the caller's own
// object, so later changes to it show here.
void on_stock_quotes(nb::handle self, nb::handle datas) {
    self.attr("datas") = datas;
    self.attr("bUpdated") = true;
}

// One quote record; open, high and low repeat the price.
nb::dict quote(nb::handle code, nb::handle date, nb::handle time, nb::handle price,
               nb::handle volume) {
    nb::dict q;
    q["code"] = code;
    q["date"] = date;
    q["time"] = time;
    for (const char *k : {"close", "open", "high", "low"})
        q[k] = price;
    q["volume"] = volume;
    return q;
}

void on_stock_local_quotes(nb::handle self, nb::handle yyyymmdd, nb::handle time) {
    // A blocking HTTP request. It runs before anything is stored, so when it raises, `datas` still
    // holds the earlier records.
    nb::object price = g_module.attr("ETFPrice").attr("Get")();
    nb::list datas;
    datas.append(quote(nb::str("SH.510050"), yyyymmdd, time, price, nb::int_(100)));
    self.attr("datas") = datas;
}

void recv_today_option_quotes(nb::handle self) {
    nb::object client = quote_client();
    nb::int_ date(qt::local_today());
    nb::object infos = client.attr("hq_client_get_day_opt_info")(date);
    // No contracts, whether None or an empty result, ends the call without an event.
    if (infos.is_none() || !nb::bool_(infos))
        return;
    nb::object code_add_prefix = import("dezadAridu.helpers").attr("code_add_prefix");
    nb::object fetch = client.attr("hq_client_fetch");
    nb::object tick_kind = client.attr("BAR_TYPE").attr("Tick");
    nb::object sh = client.attr("MARKET_TYPE").attr("ShangHai");
    nb::object opt = client.attr("HQ_TYPE").attr("Option");
    nb::object code_info = client.attr("CodeInfo"), time_pos = client.attr("TimePos");
    // Times are hhMMSSsss integers: 93000000 is 09:30:00.000 and 150000000 is 15:00:00.000.
    nb::object first = time_pos(date, 93000000), last = time_pos(date, 150000000);
    nb::object event_type = g_module.attr("EVENT_TICK") + nb::str("on_tick");
    nb::object engine = self.attr("evt_engine");
    nb::object market = g_module.attr("MARKET").attr("option");
    nb::object hq = g_module.attr("DATA_TYPE").attr("hq");
    nb::object int_t = import("builtins").attr("int");
    for (nb::handle info : infos) {
        nb::object code = info.attr("code");
        nb::object ticks = fetch(tick_kind, code_info(sh, opt, code), first, last);
        // A contract without ticks is reported and passed over, so it does not keep the remaining
        // contracts from being queued.
        if (nb::len(ticks) == 0) {
            qt::kit::print(nb::str("can not find new opt {} price.").format(code));
            continue;
        }
        // Only the first tick returned for the session is used; the later ones are dropped.
        nb::object t = ticks[0];
        nb::object tpos = t.attr("tpos");
        nb::list datas;
        datas.append(quote(code_add_prefix(t.attr("cinfo").attr("code")), tpos.attr("date"),
                           tpos.attr("time"), t.attr("close"), int_t(t.attr("volume"))));
        // The dict and its list are made anew for each contract, since a queued event still refers
        // to them while the loop goes on.
        nb::dict data;
        data["market"] = market;
        data["type"] = hq;
        data["datas"] = datas;
        engine.attr("put_prio")(g_module.attr("Event")(event_type, data));
    }
}

}  // namespace

QT_MODULE(OptionTickPump, m) {
    m.doc() = "Option quote trigger: stock quotes of the live receiver, today's option ticks.";
    g_module = m;
    m.attr("ETFPrice") = import("frame.RspTickDecoder.FundQuoteFetch");
    m.attr("Event") = import("frame.EventEngine").attr("Event");
    nb::object define = import("common.define");
    for (const char *name : {"MARKET", "DATA_TYPE", "EVENT_TICK", "EVENT_TIMER"})
        m.attr(name) = define.attr(name);

    // Python callers use the names in these strings, including the spelling
    // `recv_today_optiion_quotes`, which differs from the C++ function's name.
    qt::kit::ClassDef(m, "OptionTickPump")
        .def("__init__", &init)
        .def("start", &start, nb::arg("evt_engine"),
             "Keeps the engine and registers the timer handler on it.")
        .def("on_trigger_time_event", [](nb::handle, nb::handle) {}, nb::arg("event"))
        .def_static("get_today_opt_infos", &get_today_opt_infos, nb::arg("yyyymmdd"),
                    "Today's option contracts of the quote client, unchanged.")
        .def("on_stock_quotes", &on_stock_quotes, nb::arg("datas"),
             "Keeps the stock quote records of one message.")
        .def("_on_stock_local_quotes", &on_stock_local_quotes, nb::arg("yyyymmdd"),
             nb::arg("hhMMSSsss"), "Keeps a local 50 ETF quote from the fund quote.")
        .def("recv_today_optiion_quotes", &recv_today_option_quotes,
             "Queues one option quote event per contract with ticks today.")
        .finish();
}

// Shared constants: enumerations, event types, log channels and switches.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <nanobind/stl/pair.h>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// enum.Enum(name, [(member, value), ...]) placed in the module.
template <typename V>
void make_enum(nb::module_ &m, const char *name,
               std::initializer_list<std::pair<const char *, V>> members) {
    nb::list items;
    for (const auto &[member, value] : members)
        items.append(nb::make_tuple(member, value));
    nb::object e = import("enum").attr("Enum")(name, items, nb::arg("module") = m.attr("__name__"));
    // Members are singletons compared by identity: hash them by identity, and
    // read name and value without a Python-level descriptor (members key the
    // books and the unit table, and name log lines, on every fill).
    e.attr("__hash__") = import("builtins").attr("object").attr("__hash__");
    nb::object property = import("builtins").attr("property"), getter = import("operator").attr("attrgetter");
    e.attr("name") = property(getter("_name_"), nb::none(), nb::none(), nb::str("The member's name."));
    e.attr("value") = property(getter("_value_"), nb::none(), nb::none(), nb::str("The member's value."));
    m.attr(name) = e;
}

}  // namespace

QT_MODULE(define, m) {
    m.doc() = "Shared constants: enumerations, event types, log channels and switches.";

    make_enum<const char *>(m, "MARKET", {{"stock", "stock"}, {"option", "option"}, {"future", "future"}});
    make_enum<const char *>(m, "DATA_TYPE",
                            {{"hq", "hq"}, {"hhq", "hhq"}, {"order", "order"}, {"tran", "tran"},
                             {"index", "index"}, {"info", "info"}, {"div", "div"},
                             {"k_min", "k_min"}, {"k_day", "k_day"}, {"rehb", "rehb"}});
    // Integer values are those the trading service speaks.
    make_enum<int>(m, "DIR", {{"buy", 0}, {"sell", 1}, {"both", 2}, {"null", 3}});
    make_enum<int>(m, "ORDER_STATUS",
                   {{"PENDING", 0}, {"TRADED_PART", 1}, {"TRADED", 2}, {"CANCEL_REQ", 3},
                    {"CANCELED", 4}, {"FAILURE", 5}, {"REJECTED", 6}});
    make_enum<int>(m, "TRADE_TYPE", {{"open", 0}, {"close", 1}});
    make_enum<int>(m, "ORDER_TYPE", {{"LIMIT", 0}});
    make_enum<int>(m, "RET_TYPE", {{"NORMAL", 0}, {"ERR_IGNORE", 1}});
    make_enum<const char *>(m, "PERIOD", {{"s1", "s1"}, {"m1", "m1"}, {"d1", "d1"}});

    // Event types.
    m.attr("EVENT_TICK") = "eTick.";
    m.attr("EVENT_TIMER") = "eTimer";
    m.attr("EVENT_COMMAND") = "eCommand";
    m.attr("EVENT_ORDER") = "eOrder";
    m.attr("EVENT_ORDER_STATUS") = "eOrderStatus";
    m.attr("EVENT_POSITION") = "ePosition";
    m.attr("EVENT_TRANSACTION") = "eTransaction";

    // Log channels.
    const std::pair<const char *, const char *> channels[] = {
        {"LOG_DATA", "data"},
        {"LOG_MQRECEIVER", "mq_receiver"},
        {"LOG_GATEWAY", "gateway"},
        {"LOG_TRADE", "trade"},
        {"LOG_TRADE_ERROR", "trade_error"},
        {"LOG_POSITION", "position"},
        {"LOG_CLOSE_PROFIT", "close_profit"},
        {"LOG_TRANSECTION", "transection"},
        {"LOG_DAY_NET_VALUE", "day_net_value"},
        {"LOG_POSITION_CHANGE", "position_change"},
        {"LOG_SUMMARY_REPORT", "summary_report"},
        {"LOG_DIVIEND_DIVIEND", "dividend_dividend"},
        {"LOG_DIVIEND_TRANSFER", "dividend_transfer"},
        {"LOG_DIVIEND_QTY_COST", "dividend_qty_cost"},
        {"LOG_DIVIEND_BUY", "dividend_buy"},
        {"LOG_DIVIEND_BUY_FAILED", "dividend_buy_failed"},
    };
    nb::dict switches;
    for (const auto &[name, channel] : channels) {
        m.attr(name) = channel;
        switches[channel] = true;
    }
    // Channel switches: a channel present with a false value writes nothing.
    m.attr("g_log_switch") = switches;

    // Settings.
    m.attr("USE_MARKETVAULT") = "mysql";
    m.attr("USE_REFERENDUM_PRICE") = false;
    // Flat per-code lists are indexed by the numeric six-digit stock code.
    m.attr("MAX_STOCK_CODE") = 1000000;

    // enum(**kw): an object with one attribute per keyword.
    m.def("enum", [](nb::kwargs kw) {
        nb::dict ns;
        for (auto [k, v] : kw)
            ns[k] = v;
        return import("builtins").attr("type")("enum", nb::make_tuple(), ns);
    });
}

// Position books of the trading units: stocks, futures and options.
#include "position.hpp"

#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

QT_MODULE(Position, m) {
    m.doc() = "Position books for stocks, futures and options, and the factory.";
    nb::object define = import("common.define");
    position::Names &g = position::g;
    // The shared names are filled before any class is built, because the book functions compare
    // directions and markets against them.
    g.DIR = define.attr("DIR");
    g.buy = g.DIR.attr("buy");
    g.sell = g.DIR.attr("sell");
    g.both = g.DIR.attr("both");
    g.MARKET = define.attr("MARKET");
    g.future = g.MARKET.attr("future");
    g.option = g.MARKET.attr("option");
    g.LOG_POSITION = define.attr("LOG_POSITION");
    g.LOG_TRADE_ERROR = define.attr("LOG_TRADE_ERROR");
    g.stPos = import("frame.Object").attr("stPos");
    g.log = import("common.log");
    m.attr("DIR") = g.DIR;
    m.attr("MARKET") = g.MARKET;
    m.attr("stPos") = g.stPos;

    // The order follows inheritance: Record is the base for Positions, which in turn is the base
    // for the futures and option books.
    nb::object record = import("frame.Record").attr("Record");
    nb::object positions = position::make_positions(m, record);
    position::make_market_books(m, positions);

    m.def(
        "create_position_manager",
        [m](nb::handle market, nb::handle dc, nb::handle config) {
            // The table is built on each call from the module's current attributes, so a class
            // replaced on the module is picked up by the next call.
            nb::dict table;
            table[g.MARKET.attr("stock")] = m.attr("Positions");
            table[g.MARKET.attr("future")] = m.attr("Positions");
            table[g.option] = m.attr("PositionsOpt");
            // A market that is not in the table, None included, raises KeyError.
            nb::object cls = table[market];
            // The constructor takes config first, unlike this function, whose own order is market,
            // dc, config.
            return cls(config, market, dc);
        },
        nb::arg("market").none(), nb::arg("dc").none(), nb::arg("config").none(),
        "The book of a market, not yet started: Positions for stocks and futures, PositionsOpt for options.");
}

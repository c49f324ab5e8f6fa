// Position books: shared names of the module's sources.
#pragma once

#include <string>

#include "qtbind/kit.hpp"

namespace position {

namespace nb = nanobind;

// Members and classes read by every book, bound when the module loads.
struct Names {
    nb::object DIR, buy, sell, both;
    std::string buy_text, sell_text, both_text;  // str(member.value)
    nb::object MARKET, future, option;
    nb::object stPos;
    nb::object log;  // common.log
    nb::object LOG_POSITION, LOG_TRADE_ERROR;
};
extern Names g;

bool equals(nb::handle a, nb::handle b);

// Builds PositionsBase and Positions on `record_base`; returns Positions.
nb::object make_positions(nb::handle scope, nb::handle record_base);

// Builds PositionsFuture and PositionsOpt on `positions`.
void make_market_books(nb::handle scope, nb::handle positions);

}  // namespace position

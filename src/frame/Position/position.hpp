// Position books: shared names of the module's sources.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "qtbind/kit.hpp"
#include "qtcore/exact_sum.hpp"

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

// The margin and the premium owed (written options) of a book's positions, by
// side, kept exactly as the book's methods change them: a read costs the same
// whatever the book holds. A book dict changed or replaced by other code is
// summed again at the next read.
class Totals {
public:
    static Totals &of(nb::handle self);
    // After the book changed book[code] (`buy`: the long book), the dict's
    // version having been `before`.
    void noted(nb::handle self, const nb::dict &book, bool buy, nb::handle code, std::uint64_t before);
    // After the book changed its records in place: summed again now (at the
    // next read when a record does not read as a number).
    void refresh(nb::handle self);
    // Side sums: 0 long, 1 short, 2 both.
    double margin(nb::handle self, int side) { return current(self).margin_[side].value(); }
    double premium(nb::handle self, int side) { return current(self).premium_[side].value(); }

private:
    struct Part {
        double margin, premium;
    };
    struct Side {
        nb::object dict;  // held: its address stays that dict's
        std::uint64_t version = 0;
        std::unordered_map<std::string, Part> parts;
    };
    Totals &current(nb::handle self);
    void rebuild(nb::handle self);
    Part part_of(nb::handle self, nb::handle code, nb::handle rec);
    void put(int side, bool add, const Part &p);  // or take away

    Side sides_[2];
    qt::books::ExactSum margin_[3], premium_[3];
    bool valid_ = false;
};

// Builds PositionsBase and Positions on `record_base`; returns Positions.
nb::object make_positions(nb::handle scope, nb::handle record_base);

// Builds PositionsFuture and PositionsOpt on `positions`.
void make_market_books(nb::handle scope, nb::handle positions);

}  // namespace position

// Position books: shared names of the module's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qtbind/code_watch.hpp"
#include "qtbind/kit.hpp"
#include "qtcore/money.hpp"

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
    // After the book's own update_margin set every margin of a stock book,
    // nothing else changing the books: `margins` by side (0 long), each code
    // and its new margin, summed without reading the records again.
    void revalued(nb::handle self, const std::vector<std::pair<nb::handle, qt::money::Exact>> (&margins)[2]);
    // Side sums: 0 long, 1 short, 2 both.
    qt::money::Exact margin(nb::handle self, int side) { return current(self).margin_[side]; }
    qt::money::Exact premium(nb::handle self, int side) { return current(self).premium_[side]; }
    // The floating profit of side `side` at the last close of each code's
    // series in the quote shelf `hq` (codes without a price count 0), kept
    // as the book and the shelf change: the terms of the codes either names
    // are worked out again at the read. None when a series of hq is of a type
    // whose appends the shelf cannot see.
    std::optional<qt::money::Exact> profit(nb::handle self, nb::handle hq, int side);

private:
    struct Part {
        qt::money::Exact margin, premium;
    };
    struct Side {
        nb::object dict;  // held: its address stays that dict's
        std::uint64_t version = 0;
        std::unordered_map<std::string, Part> parts;
    };
    // The floating profit's terms, by side and code, and the shelf they read.
    struct Floating {
        nb::object hq, watch;  // the shelf, the capsule of its watch
        std::unordered_map<std::string, qt::money::Exact> terms[2];
        qt::money::Exact sum[3];
        std::unordered_set<std::string> stale;  // codes the book changed
        bool all = true;
    };
    Totals &current(nb::handle self);
    void rebuild(nb::handle self);
    // False when hq[code] is a series the watch cannot follow.
    bool reprice(nb::handle self, nb::handle hq, const qt::bind::CodeWatch &watch, int side, nb::handle code,
                 const std::string &key);
    static bool option_book(nb::handle self);
    // The part of `rec` given its margin; `option`: an option book's.
    Part part_of(nb::handle self, nb::handle code, nb::handle rec, qt::money::Exact margin, bool option);
    void put(int side, bool add, const Part &p);  // or take away

    Side sides_[2];
    qt::money::Exact margin_[3], premium_[3];
    bool valid_ = false;
    Floating floating_;
};

// The cost and margin of the position `rec` filed under `code`, exactly (the
// book keeps them beside the record's floats).
qt::money::Exact cost_of(nb::handle rec, const char *fn);
qt::money::Exact margin_of(nb::handle rec, const char *fn);
void set_cost(nb::handle rec, const qt::money::Exact &cost);
void set_margin(nb::handle rec, const qt::money::Exact &margin);

// Builds PositionsBase and Positions on `record_base`; returns Positions.
nb::object make_positions(nb::handle scope, nb::handle record_base);

// Builds PositionsFuture and PositionsOpt on `positions`.
void make_market_books(nb::handle scope, nb::handle positions);

}  // namespace position

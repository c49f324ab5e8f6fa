// The relative change of each stock's close over a look-back period, shared by
// the momentum and swing rankings.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace qt::bind {

// Where the computation reads: the research data center, the stock-database
// connection and the modules a ranking imported (`define`, `corekit`,
// `share_queries`, `league_table`).
struct CloseChangeSource {
    nanobind::handle vault, database, define, corekit, share_queries, league_table;
};

// A group mapping stock code -> rank_obj carrying `attr` = the change of the
// stock's close from `interval_day` calendar days before its trading day near
// `dt` (absolute value with `absolute`). Both closes are adjusted and in
// currency units: the data center's close / 100 against the batch query's
// `ex_close`; a stock whose earlier close is missing or 0 is left out.
// USE_REFERENDUM_PRICE of `define` is true while closes are read and false on
// every way out; errors propagate. `limit_codes` is passed to the data center's
// get_stock_datas when given.
nanobind::dict close_change_group(const CloseChangeSource &src, nanobind::handle dt,
                                  nanobind::handle interval_day, std::optional<nanobind::handle> limit_codes,
                                  const char *attr, bool absolute);

// The date's group held by `self.<groups_attr>` (a league_table.rank_group
// made on first use), computed by close_change_group from the ranking's
// `marketVault`, `database` and `interval_day` when it is missing or empty.
// `module` is the ranking's module with its imports; `absolute` is read as a
// truth value only when the group is computed.
nanobind::object ranked_change_group(nanobind::handle self, const char *groups_attr, nanobind::handle module,
                                     nanobind::handle dt, std::optional<nanobind::handle> limit_codes,
                                     const char *attr, nanobind::handle absolute);

}  // namespace qt::bind

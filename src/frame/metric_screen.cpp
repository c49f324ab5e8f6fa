// Multi-factor screen: conditions grouped into runs, checks applied per stock
// and date, computed price factors cached per date.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"
#include "qtbind/sql_args.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace nb = nanobind;
using qt::kit::contains;
using qt::kit::truthy;
using qt::py::checked;
using qt::py::compare;
using qt::py::item;
using qt::py::set_item;
using qt::py::to_double;

namespace {

// Screens a list of stock ids for one date and returns those that survive its groups of
// conditions. filter records the date, then feeds each group's survivors to the next group. A
// condition's method name picks a check from methodSets, and checks on factors get their numbers
// from factor_value, which uses either a computed factor or a field of the stock's record.
// Recorded dates are the history behind price changes and series checks, so they must be added in
// the order they are to be compared. startup has to run before filter, because it supplies the
// database and data center that the checks read.
nb::handle g_module;  // this module: corekit, log, share_queries, league_table are read per call

// Spells out the name Python gives a double-underscore member of class_metric_screen:
// PRIVATE("init_variable") is "_class_metric_screen__init_variable". It works by joining adjacent
// literals, so the argument must be a string literal.
#define PRIVATE(name) "_class_metric_screen__" name

nb::object mod(const char *name) { return g_module.attr(name); }

bool has(nb::handle mapping, const char *key) { return contains(mapping, nb::str(key)); }

nb::object py_float(double v) { return checked(PyFloat_FromDouble(v)); }

// mapping.get(key) for a dict or any mapping.
nb::object value_or_none(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        // The lookup returns a borrowed reference, and NULL both for an absent key and for a
        // failed hash or comparison. Only the pending error tells the two apart, so it is tested
        // before None is returned.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return v ? nb::borrow(v) : nb::none();
    }
    return contains(mapping, key) ? item(mapping, key) : nb::none();
}

// A condition that forms a group of its own.
bool marked(nb::handle condition) {
    return has(condition, "one_to_many") && truthy(item(condition, "one_to_many"));
}

// Report date of a screened date: the period end before January 1st of its year.
nb::object report_date(nb::handle datetime) {
    // Dates are integers in yyyymmdd form: 20230615 // 10000 * 10000 + 101 gives 20230101. Every
    // date of a year therefore shares one report date.
    nb::object jan1 = nb::borrow(datetime).floor_div(nb::int_(10000)) * nb::int_(10000) + nb::int_(101);
    return mod("corekit").attr("get_pre_date_nearby")(jan1);
}

// ---- construction and grouping ----

nb::list condition_divid(nb::handle, nb::handle conditions) {
    nb::list groups;
    // Index that the current run of ordinary conditions has, or will have, in groups. When it
    // equals the number of groups, no run is open and the next ordinary condition must start one.
    // For A, B, M, C with M marked, the result is [[A, B], [M], [C]].
    size_t open = 0;
    Py_ssize_t count = PyObject_Length(conditions.ptr());
    if (count < 0)
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object condition = item(conditions, nb::int_(i));
        if (marked(condition)) {
            nb::list group;
            group.append(condition);
            groups.append(group);
            // Moving the index past the marked group closes the run before it, so a later ordinary
            // condition can't join a group that is screened earlier.
            open = nb::len(groups);
        } else {
            if (nb::len(groups) == open)
                groups.append(nb::list());
            groups[open].attr("append")(condition);
        }
    }
    return groups;
}

void init_variable(nb::handle self, nb::handle conditions) {
    self.attr("conditions") = self.attr("condition_divid")(conditions);
}

// Factors calculated on demand instead of read from a record. factor_value calls them all with
// (stock_ids, stock_id, datetime, record), so a new entry must accept those four arguments. The
// momentum_rank factor is the signed price change, price_fluctuate_ratio its absolute value.
const std::pair<const char *, const char *> kExtraFactors[] = {
    {"total_market_val", PRIVATE("get_total_market_val")},
    {"price_fluctuate_ratio", PRIVATE("get_price_fluctuate_ratio")},
    {"momentum_rank", PRIVATE("get_price_growth_ratio")},
    {"history_volatility", PRIVATE("get_history_volatility")},
};

// Maps a condition's "method" text to the member that carries it out. The drivers call whichever
// they find with (stock_ids, stock_id, datetime, record, condition), so the entries share that
// signature even where a check ignores some of it.
const std::pair<const char *, const char *> kChecks[] = {
    {"single_factor", PRIVATE("analyse_single_factor")},
    {"factor_ranking", PRIVATE("analyse_factor_ranking")},
    {"filter_listing_date", PRIVATE("filter_listing_date")},
    {"filter_industry", PRIVATE("filter_industry")},
    {"find_industry", PRIVATE("find_industry")},
    {"continuous_compare", PRIVATE("analyse_continuous_compare")},
    {"continuous_each_other_compare", PRIVATE("analyse_continuous_each_other_compare")},
};

void init(nb::handle self, nb::handle conditions) {
    self.attr("obj_multi_factor_datas") = mod("share_queries").attr("class_mutil_actors_datas")();
    self.attr("datetimes") = nb::list();
    self.attr("ex_stock_datas") = nb::dict();
    self.attr("listing_dates") = nb::none();
    self.attr("industrys") = nb::none();
    self.attr("factor_ranking_groups") = nb::dict();
    self.attr("temporary_memory") = nb::dict();
    nb::dict extra, checks;
    // Stores methods already bound to this object, so callers pass no self. A name in either table
    // that the class doesn't define fails here, at construction, and not in the middle of a
    // screen.
    for (const auto &[name, method] : kExtraFactors)
        extra[name] = nb::getattr(self, method);
    for (const auto &[name, method] : kChecks)
        checks[name] = nb::getattr(self, method);
    self.attr("extra_factors") = extra;
    self.attr("methodSets") = checks;
    self.attr(PRIVATE("init_variable"))(conditions);

    // Number of recorded dates filter needs before it screens. The two price-change factors
    // compare with the previous recorded date, so one condition using either raises the minimum to
    // 2. The time span of a series condition isn't counted here; factor_list checks that itself.
    int needed = 1;
    nb::str fluctuate("price_fluctuate_ratio"), growth("momentum_rank");
    for (nb::handle condition : conditions) {
        if (!has(condition, "factor"))
            continue;
        nb::object factor = item(condition, "factor");
        if (compare(factor, fluctuate, Py_EQ) || compare(factor, growth, Py_EQ)) {
            needed = 2;
            break;
        }
    }
    self.attr("mini_datetimes_length") = nb::int_(needed);
}

void startup(nb::handle self, nb::handle database, nb::handle marketvault) {
    self.attr("marketVault") = marketvault;
    self.attr("database") = database;
    self.attr("obj_multi_factor_datas").attr("startup")(self.attr("database"));
}

// ---- factor value, ranking, single factor, industries ----

nb::object factor_value(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                        nb::handle record, nb::handle factor_name) {
    // A stock without a record has no value for any factor, not even for one calculated from
    // prices alone.
    if (!truthy(record))
        return nb::none();
    // Computed factors are looked up first, so they win over a record field of the same name.
    nb::object extra = self.attr("extra_factors");
    if (contains(extra, factor_name))
        return item(extra, factor_name)(stock_ids, stock_id, datetime, record);
    if (contains(record, factor_name))
        return item(record, factor_name);
    return nb::none();
}

bool belong_industry(nb::handle self, nb::handle stock_id, nb::handle belong) {
    // Decodes the industry name from UTF-8 bytes. A str argument raises TypeError, since Python
    // refuses to decode text that is already decoded.
    nb::object name = checked(PyUnicode_FromEncodedObject(belong.ptr(), "utf-8", "strict"));
    nb::object table = self.attr("industrys");
    // The industry table is queried on first use and then kept on the object. An empty result
    // counts as not loaded, so the query is repeated on the next call.
    if (!truthy(table)) {
        table = mod("share_queries").attr("query_all_stock_industry")(self.attr("database"));
        self.attr("industrys") = table;
    }
    return compare(name, item(table, stock_id), Py_EQ);
}

bool filter_industry(nb::handle self, nb::handle, nb::handle stock_id, nb::handle, nb::handle,
                     nb::handle condition) {
    // The opposite of find_industry: stocks of the named industry are dropped and the others pass.
    return !belong_industry(self, stock_id, item(condition, "industry"));
}

bool find_industry(nb::handle self, nb::handle, nb::handle stock_id, nb::handle, nb::handle,
                   nb::handle condition) {
    return belong_industry(self, stock_id, item(condition, "industry"));
}

bool single_factor(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                   nb::handle record, nb::handle condition) {
    nb::object factor = item(condition, "factor");
    nb::object threshold = item(condition, "value");
    nb::object is_greater = item(condition, "isGreater");
    // Stocks of the limit_industry pass at once, without their factor being looked at, so the
    // threshold binds only stocks outside it.
    if (has(condition, "limit_industry") && belong_industry(self, stock_id, item(condition, "limit_industry")))
        return true;
    nb::object value = factor_value(self, stock_ids, stock_id, datetime, record, factor);
    if (value.is_none())
        return false;
    // Both directions are strict, so a value equal to the threshold fails either way. isGreater is
    // compared with True and False instead of being tested for truth, so a value equal to neither,
    // such as None, lets no stock through.
    if (compare(is_greater, Py_True, Py_EQ) && compare(value, threshold, Py_GT))
        return true;
    if (compare(is_greater, Py_False, Py_EQ) && compare(value, threshold, Py_LT))
        return true;
    return false;
}

// The ranking of `factor` on `datetime`, built over the listed stocks (each
// valued with its own record of the date's report date) unless stored.
nb::object factor_ranking_of(nb::handle self, nb::handle stock_ids, nb::handle datetime, nb::handle factor) {
    nb::object groups = self.attr("factor_ranking_groups");
    // One ranking object is kept per factor, and it holds a separate group for each date.
    if (!contains(groups, factor))
        set_item(groups, factor, mod("league_table").attr("rank_group")());
    nb::object ranking = item(groups, factor);
    nb::object group = ranking.attr("get_group")(datetime);
    // A stored group is reused as it stands, so it reflects the stock_ids of the call that built
    // it. An empty group counts as missing and is built again.
    if (!group.is_none() && truthy(group))
        return ranking;

    nb::object query_date = report_date(datetime);
    nb::object get = self.attr("obj_multi_factor_datas").attr("get");
    nb::object rank_obj = mod("league_table").attr("rank_obj");
    nb::dict objs;
    for (nb::handle stock : stock_ids) {
        nb::object record = get(stock, query_date);
        if (!truthy(record))
            continue;
        // The value is taken on the screened date but with the record of its report date. Stocks
        // lacking a record or a value stay out of the ranking, and so don't count in the group
        // volume.
        nb::object value = factor_value(self, stock_ids, stock, datetime, record, factor);
        if (value.is_none())
            continue;
        nb::object obj = rank_obj();
        obj.attr("id") = stock;
        obj.attr("append")(factor, value);
        objs[stock] = obj;
    }
    ranking.attr("set_rank_type")(factor, true);
    ranking.attr("append")(datetime, objs);
    return ranking;
}

bool factor_ranking(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                    nb::handle, nb::handle condition) {
    nb::object factor = item(condition, "factor");
    nb::object range = item(condition, "range");
    nb::object ranking = factor_ranking_of(self, stock_ids, datetime, factor);
    nb::object rank = ranking.attr("get_ranking")(datetime, stock_id, factor);
    if (rank.is_none())
        return false;
    // Rounds the number of ranked stocks down to a multiple of ten, and ranks beyond that are
    // rejected. With 437 ranked, volume is 430, so rank 433 fails. With fewer than ten ranked,
    // volume is 0 and a positive rank is rejected before the division.
    nb::object volume = ranking.attr("get_group_volume")(datetime).floor_div(nb::int_(10)) * nb::int_(10);
    if (compare(rank, volume, Py_GT))
        return false;
    nb::object fraction = checked(PyNumber_TrueDivide(rank.ptr(), volume.ptr()));
    // The range excludes its lower end and includes its upper end, so adjoining ranges don't
    // overlap. With volume 430, rank 43 gives 0.1, which passes (0, 0.1] and fails (0.1, 0.2].
    return compare(fraction, item(range, nb::int_(0)), Py_GT) && compare(fraction, item(range, nb::int_(1)), Py_LE);
}

// ---- computed factors ----

nb::object memory_slot(nb::handle self, nb::handle datetime, nb::handle factor_name) {
    // Returns the live dictionary at temporary_memory[datetime][factor_name], creating both levels
    // when absent. What a caller writes into it is thereby cached, until filter removes the date's
    // entry.
    nb::object memory = self.attr("temporary_memory");
    if (!contains(memory, datetime))
        set_item(memory, datetime, nb::dict());
    nb::object entry = item(memory, datetime);
    if (!contains(entry, factor_name))
        set_item(entry, factor_name, nb::dict());
    return item(entry, factor_name);
}

// The recorded date just before the last occurrence of `datetime`; None when
// it is the first recorded date or not recorded.
nb::object previous_date(nb::handle self, nb::handle datetime) {
    nb::object dates = self.attr("datetimes");
    // Searches from the end because the date asked for isn't necessarily the newest: factor_list
    // also values factors on earlier recorded dates.
    for (Py_ssize_t i = Py_ssize_t(nb::len(dates)) - 1; i >= 0; --i) {
        if (compare(item(dates, nb::int_(i)), datetime, Py_EQ))
            return i > 0 ? item(dates, nb::int_(i - 1)) : nb::none();
    }
    return nb::none();
}

// Calculates the price change since the previous recorded date for all of stock_ids in one pass,
// then answers for the one stock. Later calls for the same date read the stored slot. Absolute and
// signed ratios have separate slots, so a screen using both never mixes them.
nb::object fluctuate_ratio(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                           nb::handle, nb::handle absolute) {
    bool abs_value = truthy(absolute);
    nb::str slot_name(abs_value ? "price_fluctuate_ratio" : "price_growth_ratio");
    nb::object memory = self.attr("temporary_memory");
    // The mere presence of the slot means the pass has been done, even if it is empty or lacks
    // this stock. The lookup therefore must not create the slot, which is why memory_slot is
    // called only afterwards.
    if (contains(memory, datetime)) {
        nb::object entry = item(memory, datetime);
        if (contains(entry, slot_name))
            return value_or_none(item(entry, slot_name), stock_id);
    }
    // Created before the previous date is known, so a date with no predecessor keeps an empty slot
    // and later calls return None without searching again.
    nb::object slot = memory_slot(self, datetime, slot_name);
    nb::object previous = previous_date(self, datetime);
    if (previous.is_none())
        return nb::none();

    nb::object corekit = mod("corekit");
    nb::object days = corekit.attr("get_days_interval")(datetime, previous);
    nb::object back = -days;
    // The tolerance around the earlier day is a tenth of the interval: for dates 30 days apart,
    // each stock is looked up 30 days before its own row's day with a window of 3.0 on both sides.
    nb::object window = checked(PyNumber_TrueDivide(days.ptr(), nb::int_(10).ptr()));
    nb::object offset = corekit.attr("get_offset_datetime");
    nb::object vault = self.attr("marketVault");
    nb::object nearest = vault.attr("get_nearest_day_for_id");
    nb::object peek = vault.attr("peek");
    nb::object write = mod("log").attr("WriteLog");
    nb::str channel("fluctuate_ratio"), line("%s\t%d\t%.2f\t%d\t%.2f\t%.5f");

    nb::object current = vault.attr("get_stock_datas")(datetime, 0, 0, stock_ids);
    for (nb::handle pair : current.attr("items")()) {
        nb::object stock = item(pair, nb::int_(0)), record = item(pair, nb::int_(1));
        nb::object day = item(record, "datetime");
        nb::object pre_day = nearest(stock, offset(day, back), window, window);
        if (!truthy(pre_day))
            continue;
        nb::object pre_close = peek(stock, pre_day);
        // An earlier close of 0 can't be divided by, so the stock gets no entry and its factor
        // reads as None.
        if (pre_close.is_none() || compare(pre_close, nb::int_(0), Py_EQ))
            continue;
        nb::object close = item(record, "close");
        double c = to_double(close), p = to_double(pre_close);
        // A negative earlier close would flip the sign of c / p - 1, so the form is reversed to
        // keep a rise positive: from -10 to -5 gives 1 - 0.5 = 0.5. For positive prices, 1000 to
        // 1100 gives 0.1.
        double ratio = p < 0 ? 1.0 - c / p : c / p - 1.0;
        write(channel, checked(PyUnicode_Format(
                           line.ptr(), nb::make_tuple(stock, day, close, pre_day, pre_close, ratio).ptr())));
        set_item(slot, stock, py_float(abs_value ? std::fabs(ratio) : ratio));
    }
    return value_or_none(slot, stock_id);
}

nb::object growth_ratio(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                        nb::handle record) {
    // Passing False selects the signed ratio; the bound default for absolute is true.
    return fluctuate_ratio(self, stock_ids, stock_id, datetime, record, Py_False);
}

// Market value from the record's total_capital and the date's close, in units of 100,000,000 of
// the currency. A total_capital of 2,000,000,000 becomes 20, a close of 1250 becomes 12.5, and the
// result is 250.
nb::object total_market_val(nb::handle self, nb::handle, nb::handle stock_id, nb::handle datetime,
                            nb::handle record) {
    if (!truthy(record))
        return nb::none();
    nb::object tables = self.attr("ex_stock_datas");
    // Loads the whole date's prices once, with no list of ids, so the table serves any later
    // stock. It lives in ex_stock_datas, which filter doesn't clear.
    if (!contains(tables, datetime))
        set_item(tables, datetime, self.attr("marketVault").attr("get_stock_datas")(datetime, 15, 15));
    nb::object day = value_or_none(item(tables, datetime), stock_id);
    if (day.is_none())
        return nb::none();
    nb::object close = item(day, "close");
    if (close.is_none())
        return nb::none();
    // closes are hundredths of the currency unit
    nb::object capital = checked(PyNumber_TrueDivide(item(record, "total_capital").ptr(), nb::int_(100000000).ptr()));
    nb::object price = checked(PyNumber_TrueDivide(close.ptr(), nb::int_(100).ptr()));
    return capital * price;
}

nb::object history_volatility(nb::handle self, nb::handle, nb::handle stock_id, nb::handle datetime,
                              nb::handle) {
    nb::object slot = memory_slot(self, datetime, nb::str("history_volatility"));
    if (contains(slot, stock_id))
        return item(slot, stock_id);
    // One query fills the slot for all stocks. If it holds anything, a stock that isn't there had
    // no usable prices, and the query isn't repeated for it.
    if (truthy(slot))
        return nb::none();
    nb::object corekit = mod("corekit");
    nb::object offset = corekit.attr("get_offset_datetime");
    // The span starts 365 days back and ends the day before, so the screened date's own close has
    // no influence on the value.
    nb::object first = offset(datetime, -365), last = offset(datetime, -1);
    nb::object rows = mod("share_queries").attr("query_all_stock_close")(self.attr("database"), first, last);
    nb::object deviation = corekit.attr("get_standard_deviation");
    nb::str day_key("datetime"), close_key("close");

    std::vector<std::pair<double, double>> bars;
    for (nb::handle stock : rows) {
        nb::object days = item(rows, stock);
        bars.clear();
        for (nb::handle day : days) {
            nb::object bar = item(days, day);
            bars.emplace_back(to_double(item(bar, day_key)), to_double(item(bar, close_key)));
        }
        // Log returns are taken between neighbouring bars, so the bars must be in date order
        // whatever order the rows came in.
        std::stable_sort(bars.begin(), bars.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        nb::list returns;
        bool valid = true;
        for (size_t i = 0; i < bars.size(); ++i) {
            // A logarithm needs a positive ratio, so a single close of zero or less excludes the
            // stock altogether. Dropping just that bar would join two days that aren't neighbours.
            if (bars[i].second <= 0) {
                valid = false;
                break;
            }
            if (i > 0)
                returns.append(py_float(std::log(bars[i].second / bars[i - 1].second)));
        }
        if (!valid)
            continue;
        double sd = to_double(deviation(returns));
        // Scales the deviation of the single-day returns to the whole period by the square root of
        // the number of bars, which is one more than the number of returns. With 244 bars and a
        // deviation of 0.02, the value is 0.02 * sqrt(244), about 0.312.
        set_item(slot, stock, py_float(sd * std::sqrt(double(nb::len(returns) + 1))));
    }
    return value_or_none(slot, stock_id);
}

// ---- series comparisons and listing date ----

nb::object factor_list(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                       nb::handle record, nb::handle condition) {
    nb::object factor = item(condition, "factor");
    nb::object time = item(condition, "time");
    nb::object dates = self.attr("datetimes");
    // The series has "time" values including the screened date's own. With fewer dates recorded
    // there is no series, and both checks that use it then reject the stock.
    if (compare(nb::int_(nb::len(dates)), time, Py_LT))
        return nb::none();
    nb::object passes_obj = time - nb::int_(1);
    Py_ssize_t passes = PyNumber_AsSsize_t(passes_obj.ptr(), PyExc_OverflowError);
    // A result of -1 is also valid, since a time of 0 gives it, so the pending error decides
    // whether the conversion failed.
    if (passes == -1 && PyErr_Occurred())
        throw nb::python_error();
    nb::object get = self.attr("obj_multi_factor_datas").attr("get");
    nb::list series;
    for (Py_ssize_t i = 0; i < passes; ++i) {
        // Negative indexes count from the newest date. With time 3, i = 0 and 1 read positions -3
        // and -2, and the supplied date follows as the last value. This relies on datetime being
        // the newest recorded date, as it is when filter runs.
        nb::object day = item(dates, nb::int_(i) - time);
        // Each earlier date uses the record of its own report date, so a series crossing a new
        // year changes records on the way. One missing record or value voids the whole series,
        // because a gap would make neighbours of values that aren't.
        nb::object earlier = get(stock_id, report_date(day));
        if (!truthy(earlier))
            return nb::none();
        nb::object value = factor_value(self, stock_ids, stock_id, day, earlier, factor);
        if (value.is_none())
            return nb::none();
        series.append(value);
    }
    nb::object value = factor_value(self, stock_ids, stock_id, datetime, record, factor);
    if (value.is_none())
        return nb::none();
    series.append(value);
    return series;
}

// Threshold and direction shared by the two series checks.
struct SeriesCondition {
    nb::object threshold;
    bool greater;
};

SeriesCondition read_series_condition(nb::handle condition) {
    item(condition, "time");
    item(condition, "factor");
    nb::object threshold = item(condition, "value");
    // Here isGreater is tested for truth, unlike in single_factor, so None or 0 means the
    // less-than direction.
    return {threshold, truthy(item(condition, "isGreater"))};
}

bool continuous_compare(nb::handle self, nb::handle stock_ids, nb::handle stock_id, nb::handle datetime,
                        nb::handle record, nb::handle condition) {
    SeriesCondition c = read_series_condition(condition);
    nb::object series = factor_list(self, stock_ids, stock_id, datetime, record, condition);
    if (series.is_none() || !truthy(series))
        return false;
    for (nb::handle v : series) {
        // Rejects on the opposite strict comparison, so a value equal to the threshold passes in
        // either direction. One value on the wrong side is enough to reject the stock.
        if (c.greater ? compare(v, c.threshold, Py_LT) : compare(v, c.threshold, Py_GT))
            return false;
    }
    return true;
}

// Tests the relative change between neighbouring values of the series. With isGreater and a
// threshold of 0.05, 100, 110, 132 passes with 0.1 and 0.2, while 100, 110, 112 fails on about
// 0.018. A series of one value has no pair to test and passes.
bool continuous_each_other_compare(nb::handle self, nb::handle stock_ids, nb::handle stock_id,
                                   nb::handle datetime, nb::handle record, nb::handle condition) {
    SeriesCondition c = read_series_condition(condition);
    nb::object series = factor_list(self, stock_ids, stock_id, datetime, record, condition);
    if (series.is_none() || !truthy(series))
        return false;
    nb::object previous = nb::none();
    for (nb::handle v : series) {
        // Skips the first value, which has no predecessor, and a predecessor of zero, which can't
        // be a divisor. Such a pair doesn't count against the stock.
        if (!previous.is_none() && truthy(previous)) {
            nb::object base = py_float(to_double(previous));
            nb::object rate = checked(PyNumber_TrueDivide((nb::borrow(v) - previous).ptr(), base.ptr()));
            if (c.greater ? compare(rate, c.threshold, Py_LT) : compare(rate, c.threshold, Py_GT))
                return false;
        }
        previous = nb::borrow(v);
    }
    return true;
}

bool filter_listing_date(nb::handle self, nb::handle, nb::handle stock_id, nb::handle datetime, nb::handle,
                         nb::handle condition) {
    nb::object table = self.attr("listing_dates");
    // Loaded on first use and kept on the object, like the industry table; an empty table is
    // queried again.
    if (!truthy(table)) {
        table = mod("share_queries").attr("get_listing_dates")(self.attr("database"));
        self.attr("listing_dates") = table;
    }
    // A stock without a known listing date is rejected in both directions.
    if (!contains(table, stock_id))
        return false;
    nb::object listing = item(table, stock_id);
    nb::object years = item(condition, "year");
    nb::object direction = item(condition, "isGreater");
    nb::object days = mod("corekit").attr("get_days_interval")(listing, datetime);
    nb::object limit = years * nb::int_(365);
    // The direction names what is removed: True drops stocks listed for longer than the limit,
    // False those listed for less. With year 1 the limit is 365 days, so 400 days fails under True
    // and 200 under False, while exactly 365 passes both.
    if (compare(direction, Py_True, Py_EQ) && compare(days, limit, Py_GT))
        return false;
    if (compare(direction, Py_False, Py_EQ) && compare(days, limit, Py_LT))
        return false;
    return true;
}

// ---- drivers ----

nb::list one_metric_screen_many_stocks(nb::handle self, nb::handle stock_ids, nb::handle datetime,
                                       nb::handle query_date, nb::handle condition) {
    nb::list passed;
    nb::object get = self.attr("obj_multi_factor_datas").attr("get");
    nb::object checks = self.attr("methodSets");
    for (nb::handle stock : stock_ids) {
        // A missing record isn't filtered out here. The check receives it as it is and decides, so
        // checks that don't need a record still work.
        nb::object record = get(stock, query_date);
        nb::object check = item(checks, item(condition, "method"));
        if (truthy(check(stock_ids, stock, datetime, record, condition)))
            passed.append(stock);
    }
    return passed;
}

// Keeps the stocks that pass all conditions of the group. Each check receives the list the group
// started with, not one narrowed by the conditions before it, so order within a group doesn't
// change which ids a ranking is built over.
nb::list many_factors_filter_one_stocks(nb::handle self, nb::handle stock_ids, nb::handle datetime,
                                        nb::handle query_date, nb::handle conditions) {
    nb::list passed;
    nb::object get = self.attr("obj_multi_factor_datas").attr("get");
    nb::object checks = self.attr("methodSets");
    for (nb::handle stock : stock_ids) {
        nb::object record = get(stock, query_date);
        bool keep = true;
        for (nb::handle condition : conditions) {
            nb::object check = item(checks, item(condition, "method"));
            if (!truthy(check(stock_ids, stock, datetime, record, condition))) {
                keep = false;
                // Stops at the first failure, so placing cheap conditions first saves work, and a
                // later condition's tables aren't loaded on behalf of a stock already dropped.
                break;
            }
        }
        if (keep)
            passed.append(stock);
    }
    return passed;
}

// Gives later screens their history: the date counts towards mini_datetimes_length and can serve
// as the previous date or as part of a series.
void append_date(nb::handle self, nb::handle datetime) { self.attr("datetimes").attr("append")(datetime); }

nb::object filter(nb::handle self, nb::handle stock_ids, nb::handle datetime) {
    // Runs before the date is recorded, so an exception raised here leaves the list of dates
    // unchanged.
    qt::bind::refuse_text_codes(stock_ids, "stock_ids");
    nb::object dates = self.attr("datetimes");
    // Recorded before screening, since previous_date and factor_list look for the screened date in
    // this list. It stays recorded even when the call returns early, which is how the next call
    // comes to have a predecessor.
    dates.attr("append")(datetime);
    if (compare(nb::int_(nb::len(dates)), self.attr("mini_datetimes_length"), Py_LT))
        return nb::list();
    nb::object query_date = report_date(datetime);
    // With no conditions the loop never runs and the caller's own stock_ids object is returned.
    nb::object ids = nb::borrow(stock_ids);
    for (nb::handle group : self.attr("conditions")) {
        // The first condition is enough to tell the kind of group, as a marked one is always
        // alone. Groups are created only to receive a condition, so there is always a first.
        nb::object first = item(group, nb::int_(0));
        if (marked(first))
            ids = self.attr(PRIVATE("one_metric_screen_many_stocks"))(ids, datetime, query_date, first);
        else
            ids = self.attr(PRIVATE("many_factors_filter_one_stocks"))(ids, datetime, query_date, group);
    }
    nb::object memory = self.attr("temporary_memory");
    // The date's computed factors are dropped once the screen is done, so they don't pile up over
    // a long run of dates. Rankings and the tables in ex_stock_datas are kept.
    if (contains(memory, datetime) && PyObject_DelItem(memory.ptr(), datetime.ptr()) != 0)
        throw nb::python_error();
    return ids;
}

auto a(const char *name) { return nb::arg(name).none(); }

}  // namespace

QT_MODULE(metric_screen, m) {
    using qt::kit::import;
    m.doc() = "Multi-factor screen over the stock research data center.";
    // Must be set before any method runs, since mod reads through it. The handle owns no reference
    // and relies on the module staying alive.
    g_module = m;
    m.attr("math") = import("math");
    m.attr("corekit") = import("common.corekit");
    m.attr("log") = import("common.log");
    qt::kit::star_import(m, import("common.define"));
    m.attr("market_vault") = import("frame.market_vault");
    m.attr("league_table") = import("frame.league_table");
    m.attr("share_queries") = import("frame.share_queries");

    // The names given here must match those in kExtraFactors and kChecks, which init resolves on
    // the new object. The same holds for the drivers that filter calls by name.
    qt::kit::ClassDef(m, "class_metric_screen")
        .def("__init__", &init, a("fileter_conditions"))
        .def("startup", &startup, a("database"), a("marketvault"),
             "Keeps the data center and the connection and starts the record source.")
        .def(PRIVATE("init_variable"), &init_variable, a("fileter_conditions"))
        .def("condition_divid", &condition_divid, a("filter_conditions"),
             "The condition groups: runs of conditions, each one_to_many condition alone.")
        .def(PRIVATE("get_factor_value"), &factor_value, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("factor_name"))
        .def(PRIVATE("analyse_factor_ranking"), &factor_ranking, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("condition"))
        .def(PRIVATE("belong_industry"), &belong_industry, a("stock_id"), a("belong_industry"))
        .def(PRIVATE("filter_industry"), &filter_industry, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("condition"))
        .def(PRIVATE("find_industry"), &find_industry, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("condition"))
        .def(PRIVATE("analyse_single_factor"), &single_factor, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("condition"))
        .def(PRIVATE("get_price_fluctuate_ratio"), &fluctuate_ratio, a("stock_ids"), a("stock_id"),
             a("datetime"), a("m_actor_data"), a("absolute") = true)
        .def(PRIVATE("get_price_growth_ratio"), &growth_ratio, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"))
        .def(PRIVATE("get_total_market_val"), &total_market_val, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"))
        .def(PRIVATE("get_factor_list"), &factor_list, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("condition"))
        .def(PRIVATE("analyse_continuous_compare"), &continuous_compare, a("stock_ids"), a("stock_id"),
             a("datetime"), a("m_actor_data"), a("condition"))
        .def(PRIVATE("analyse_continuous_each_other_compare"), &continuous_each_other_compare, a("stock_ids"),
             a("stock_id"), a("datetime"), a("m_actor_data"), a("condition"))
        .def(PRIVATE("filter_listing_date"), &filter_listing_date, a("stock_ids"), a("stock_id"), a("datetime"),
             a("m_actor_data"), a("condition"))
        .def(PRIVATE("get_from_temporary_memory"), &memory_slot, a("datetime"), a("factor_name"))
        .def(PRIVATE("get_history_volatility"), &history_volatility, a("stock_ids"), a("stock_id"),
             a("datetime"), a("m_actor_data"))
        .def(PRIVATE("one_metric_screen_many_stocks"), &one_metric_screen_many_stocks, a("stock_ids"),
             a("datetime"), a("query_date"), a("condition"))
        .def(PRIVATE("many_factors_filter_one_stocks"), &many_factors_filter_one_stocks, a("stock_ids"),
             a("datetime"), a("query_date"), a("conditions"))
        .def("append_date", &append_date, a("datetime"), "Records a date without screening it.")
        .def("filter", &filter, a("stock_ids"), a("datetime"),
             "The stock ids that pass every condition group on the date, in input order.")
        .finish();
}

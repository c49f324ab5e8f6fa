// Statistics: a trading unit's running totals, per-day values, benchmark
// index figures and report lines; also published as a native API.
#include "statist.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/number_args.hpp"
#include "qtbind/statist_api.hpp"
#include "qtcore/money.hpp"
#include "qtcore/statistics.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <unordered_map>

namespace statist {

namespace {

namespace stats = qt::stats;
using qt::bind::StatKey;
using qt::kit::import;

// The order must follow StatKey, because s_keys is filled from this table and indexed by the
// enum's integer value.
constexpr const char *kKeyNames[] = {"dividend", "fee",   "close_profit", "open_times", "close_times",
                                     "slippage", "asset", "profit",       "margin",     "net_value"};
// Keys with a running total that starts at 0. dividend, fee and slippage are also in kDayKeys, so
// they have both a total and per-day values, kept separately.
constexpr const char *kAddupKeys[] = {"dividend", "fee", "close_profit", "open_times", "close_times", "slippage"};
constexpr const char *kDayKeys[] = {"asset", "profit", "margin", "dividend", "fee", "slippage", "net_value"};
// Each row holds the attribute for the closes, the attribute for the highest net value so far, and
// the code passed to the query. The row order fixes the order of the index columns in the report.
constexpr const char *kIndexes[][3] = {{"sh000001", "max_sh000001", "SH.000001"},
                                       {"sh000300", "max_sh000300", "SH.000300"},
                                       {"sh000016", "max_sh000016", "SH.000016"}};

// Filled once by add_statistics and kept for the life of the process, so the API functions can use
// the entries without taking references.
PyObject *s_keys[std::size(kKeyNames)];  // interned key texts, by StatKey
nb::handle g_makers;                     // (kind, key) -> generated function

// Takes ownership of a new reference from a C API call and turns a null result into the C++ form
// of the pending Python error. Not for calls that return borrowed references.
nb::object get(PyObject *r) {
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object item(nb::handle container, nb::handle key) { return get(PyObject_GetItem(container.ptr(), key.ptr())); }

// mapping.get(key, fallback)
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // The direct lookup is kept to exact dicts; a subclass or another mapping goes through its own
    // `get`, which it may have overridden.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        // Null alone means only that the key is absent; a failing hash or comparison also leaves
        // an error set, and that must not be mistaken for the fallback.
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v ? v : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

// ---- keys and values ----------------------------------------------------------

// The day key of a date (itself) or a minute date-time (YYMMDD); 0 or less (the
// date of a run that replayed no day) is a ValueError saying so; other values
// get the error of corekit.get_datetime_type.
nb::object day_key(nb::handle dt) {
    // Plain integers are settled here without calling into corekit. A positive integer that
    // stats::day_key does not recognise falls through to the general path below.
    if (auto v = qt::bind::exact_int(dt)) {
        if (auto key = stats::day_key(*v))
            return nb::int_(*key);
        if (*v <= 0) {
            PyErr_Format(PyExc_ValueError,
                         "no report day %lld: a day is a date YYYYMMDD or a minute date-time YYYYMMDDhhmm "
                         "(a run that replayed no trading day has none)",
                         static_cast<long long>(*v));
            throw nb::python_error();
        }
    }
    nb::object kind = self.attr("corekit").attr("get_datetime_type")(dt);
    if (!kind.equal(nb::str("minutes")))
        return nb::borrow(dt);
    // A minute date-time loses hhmm and then the century: 202403151030 / 10000 = 20240315.103, the
    // remainder by 1000000 is 240315.103, and the integer part is the key 240315.
    nb::object q = get(PyNumber_TrueDivide(dt.ptr(), nb::int_(10000).ptr()));
    nb::object r = get(PyNumber_Remainder(q.ptr(), nb::int_(1000000).ptr()));
    return get(PyNumber_Long(r.ptr()));
}

// A float: a plain one or an `Amount` (a money total, a book's amount).
bool plain_float(PyObject *v) { return PyFloat_CheckExact(v) || qt::bind::amount_of(v); }

bool plain_number(PyObject *v) { return plain_float(v) || PyLong_CheckExact(v); }

// A money total or day value: an amount handed out (qt::bind::money_value)
// keeps its exact amount in the dicts, a float computed by the caller is read
// as its shortest decimal.
void addup(nb::handle obj, nb::handle key, nb::handle v) {
    nb::object totals = obj.attr("total_data");
    // A key without a total raises KeyError here; totals are created by init and not on first use.
    nb::object held = item(totals, key);
    nb::object sum;
    // One float is enough to choose money arithmetic, so the initial int 0 plus a fee becomes a
    // money value. Two ints take the other branch, which keeps counts such as open_times integers.
    if (plain_number(held.ptr()) && plain_number(v.ptr()) && (plain_float(held.ptr()) || plain_float(v.ptr()))) {
        sum = qt::bind::money_value(qt::bind::money_arg(held, "addup", "total") + qt::bind::money_arg(v, "addup", "v"));
    } else {
        sum = get(PyNumber_InPlaceAdd(held.ptr(), v.ptr()));
    }
    // The sum is written back because adding to a number yields a new object and leaves the stored
    // one unchanged.
    if (PyObject_SetItem(totals.ptr(), key.ptr(), sum.ptr()) != 0)
        throw nb::python_error();
}

// An unknown key yields None here, whereas get_day raises KeyError for an unknown key and gives 0
// for a day without a value.
nb::object get_total(nb::handle obj, nb::handle key) { return get_or(obj.attr("total_data"), key, Py_None); }

// The first value recorded for a day stays; later calls for the same day and key change nothing.
// Minute date-times of one day share one key, so they compete for the same entry.
void record_day(nb::handle obj, nb::handle key, nb::handle dt, nb::handle v) {
    nb::object day = day_key(dt);
    nb::object values = item(obj.attr("day_data"), key);
    if (PyDict_CheckExact(values.ptr())) {
        // The call returns a borrowed reference, which is why it is not passed through get(); null
        // means failure, not an absent day.
        if (!PyDict_SetDefault(values.ptr(), day.ptr(), v.ptr()))
            throw nb::python_error();
    } else {
        values.attr("setdefault")(day, v);
    }
}

// Runs `dt` through the same day_key as record_day, so a value stored under a minute date-time is
// found again from any minute of that day.
nb::object get_day(nb::handle obj, nb::handle key, nb::handle dt) {
    nb::object day = day_key(dt);
    return get_or(item(obj.attr("day_data"), key), day, nb::int_(0));
}

// The generated per-key function `<kind><key>`, its last parameter `k`
// defaulting to the key; made once per name.
nb::object maker(const char *kind, nb::handle key) {
    nb::object id = nb::make_tuple(kind, key);
    // The lookup gives a borrowed reference, so the function is returned with a reference of its
    // own while the cache keeps the original.
    if (PyObject *f = PyDict_GetItemWithError(g_makers.ptr(), id.ptr()))
        return nb::borrow(f);
    if (PyErr_Occurred())
        throw nb::python_error();
    std::string name = std::string(kind) + nb::cast<std::string>(nb::str(key));
    auto any = [](const char *n) { return nb::arg(n).none(); };
    // Storing the key as a default value lets one lambda per kind serve all keys: addup_fee(self,
    // v) runs addup with k = "fee". A caller can still pass another k.
    auto k = nb::arg("k").none() = nb::borrow(key);
    std::string what(kind);
    nb::object f;
    // The kinds are told apart by exact text, and whatever is not one of the first three becomes a
    // get_day_ function, so a new kind needs its own branch before the last one.
    if (what == "addup_")
        f = nb::cpp_function([](nb::handle s, nb::handle v, nb::handle k) { addup(s, k, v); }, nb::name(name.c_str()),
                             any("self"), any("v"), k);
    else if (what == "get_")
        f = nb::cpp_function([](nb::handle s, nb::handle k) { return get_total(s, k); }, nb::name(name.c_str()),
                             any("self"), k);
    else if (what == "record_day_")
        f = nb::cpp_function([](nb::handle s, nb::handle dt, nb::handle v, nb::handle k) { record_day(s, k, dt, v); },
                             nb::name(name.c_str()), any("self"), any("dt"), any("v"), k);
    else
        f = nb::cpp_function([](nb::handle s, nb::handle dt, nb::handle k) { return get_day(s, k, dt); },
                             nb::name(name.c_str()), any("self"), any("dt"), k);
    if (PyDict_SetItem(g_makers.ptr(), id.ptr(), f.ptr()) != 0)
        throw nb::python_error();
    return f;
}

// ---- construction and start-up --------------------------------------------------

void init(nb::handle obj, nb::handle market) {
    obj.attr("market") = market;
    nb::object define = self.attr("define");
    obj.attr("LOG_DAY_NET_VALUE") = channel_name(market, define.attr("LOG_DAY_NET_VALUE"));
    obj.attr("LOG_POSITION_CHANGE") = channel_name(market, define.attr("LOG_POSITION_CHANGE"));
    nb::object cls = obj.attr("__class__");
    // Read from the class on each construction, so a subclass that replaces the lists gets
    // matching dicts and methods. The names carry Python's private-name prefix for class
    // Statistics.
    nb::list addup_keys(cls.attr("_Statistics__data_addup_attr"));
    nb::list day_keys(cls.attr("_Statistics__data_day_attr"));
    nb::dict totals, days;
    for (nb::handle key : addup_keys)
        totals[key] = 0;
    // Every key needs a dict of its own; a shared one would mix the values of different keys under
    // the same day.
    for (nb::handle key : day_keys)
        days[key] = nb::dict();
    obj.attr("total_data") = totals;
    obj.attr("day_data") = days;
    // Lies far below an ordinary net value, so the first reported day sets the peak and shows no
    // drawdown from an earlier one.
    obj.attr("max_net_value") = -100;
    obj.attr("section_netvalue") = self.attr("SectionNetValue")(market);
    // The generated functions are shared by all instances; MethodType ties each to this object as
    // an instance attribute. The object and its methods then refer to each other, so it is not
    // freed by reference counting alone.
    nb::object method_type = self.attr("types").attr("MethodType");
    auto bind = [&](const char *kind, nb::handle key) {
        nb::object f = maker(kind, key);
        nb::setattr(obj, f.attr("__name__"), method_type(f, obj));
    };
    // For "fee" this yields addup_fee and get_fee, and the day loop yields record_day_fee and
    // get_day_fee; the get_day_ prefix keeps the two getters apart.
    for (nb::handle key : addup_keys) {
        bind("addup_", key);
        bind("get_", key);
    }
    for (nb::handle key : day_keys) {
        bind("record_day_", key);
        bind("get_day_", key);
    }
}

// Called through an instance, and lru_cache wrappers bind like methods, so `cls` is then that
// Statistics object and the closes are set on it, hiding the class defaults. Repeating the last
// call with equal arguments skips the queries.
void init_index_data(nb::handle cls, nb::handle market, nb::handle begin_time, nb::handle end_time) {
    // For other markets the index attributes keep their None default, which is harmless to the
    // report because print_day_data asks for index figures only for stock.
    if (!market.equal(self.attr("MARKET").attr("stock")))
        return;
    nb::object database = self.attr("corekit").attr("create_database")();
    nb::object query = self.attr("share_queries").attr("query_index_data");
    for (const auto &index : kIndexes)
        nb::setattr(cls, index[0], query(database, begin_time, end_time, index[2]));
}

void startup(nb::handle obj, nb::handle begin_time, nb::handle end_time) {
    // Zero marks that no day has been reported. The first print_day_data puts its own day here, so
    // index values are relative to that day and not to the `begin_time` argument, which only
    // bounds the index query.
    obj.attr("begin_time") = 0;
    obj.attr("end_time") = end_time;
    obj.attr("_Statistics__init_index_data")(obj.attr("market"), begin_time, end_time);
    obj.attr("print_head")();
    // Opened now, so that a run which never reaches `stop` leaves no earlier run's summary.
    self.attr("log").attr("open_channel")(obj.attr("section_netvalue").attr("LOG_SUMMARY_REPORT"));
}

// ---- index figures ----------------------------------------------------------------

double index_net_value(nb::handle idx_dict, nb::handle begin_time, nb::handle datetime) {
    nb::int_ zero(0);
    // A day without a close counts as 0, not as the last known close. `idx_dict` must offer `get`;
    // the class default None does not, so for stock startup has to load the closes first.
    nb::object close = get_or(idx_dict, datetime, zero);
    nb::object base = get_or(idx_dict, begin_time, zero);
    // A missing base close and a stored 0 are treated alike, and neither close is converted to a
    // float in that case.
    if (base.equal(zero))
        return stats::index_net_value(0.0, 0.0);
    return stats::index_net_value(float_value(close), float_value(base));
}

// Works in three passes: net values, peaks, then drawdowns. It also updates the stored peaks, so
// it should be called in day order; the one-entry cache spares a repeated call for the same day.
nb::tuple calc_index_data(nb::handle cls, nb::handle begin_time, nb::handle datetime) {
    double value[3], drawdown[3];
    for (int i = 0; i < 3; ++i)
        value[i] = index_net_value(cls.attr(kIndexes[i][0]), begin_time, datetime);
    // Peaks are raised before the drawdowns are taken, so an index at a new high is compared with
    // itself and not with an older, lower peak.
    for (int i = 0; i < 3; ++i) {
        nb::float_ v(value[i]);
        if (v > cls.attr(kIndexes[i][1]))
            nb::setattr(cls, kIndexes[i][1], v);
    }
    for (int i = 0; i < 3; ++i)
        drawdown[i] = stats::drawdown(value[i], float_value(cls.attr(kIndexes[i][1])));
    // The three values come first and the three drawdowns after them, both in kIndexes order;
    // print_day_data relies on these positions.
    return nb::make_tuple(value[0], value[1], value[2], drawdown[0], drawdown[1], drawdown[2]);
}

// ---- reports ----------------------------------------------------------------------

enum Market { stock, future, option };

// Compares with the members of MARKET as they are at the time of the call. The result also indexes
// the header table in print_head, so the enum order matters there.
Market market_of(nb::handle obj) {
    nb::object market = obj.attr("market");
    nb::object members = self.attr("MARKET");
    for (auto [name, kind] : {std::pair{"stock", stock}, {"future", future}, {"option", option}})
        if (market.equal(members.attr(name)))
            return kind;
    // The unknown market itself becomes the KeyError's argument, as in a failed dict lookup.
    PyErr_SetObject(PyExc_KeyError, market.ptr());
    throw nb::python_error();
}

void print_head(nb::handle obj) {
    Market market = market_of(obj);
    if (market == stock)
        write_log(obj.attr("LOG_POSITION_CHANGE"),
                  nb::str("成交时间\t证券代码\t证券名称\t业务名称\t持有天数\t行业\t成交数量\t成交价格\t发生金额\t"
                          "收益率\t收益\t手续费\t可用资金"));
    // The columns must match the lines of print_day_data: 14 for stock, as in kStockLine, and 8
    // otherwise, as in kUnitLine. The six extra stock columns are the index values and drawdowns.
    write_log(obj.attr("LOG_DAY_NET_VALUE"),
              nb::str(market == stock ? "日期\t净值\t回撤\t上证指数\t上证回撤\t沪深300\t沪深300回撤\t上证50\t"
                                        "上证50回撤\t资产\t利润\t保证金\t手续费\t滑点损失"
                                      : "日期\t净值\t回撤\t资产\t利润\t保证金\t手续费\t滑点损失"));
    // Indexed by Market, so the rows must stay in the order stock, future, option.
    const char *transactions[] = {
        "成交日期\t成交时间\t证券代码\t证券名称\t操作\t方向\t成交数量\t成交均价\t成交金额\t佣金\t成交编号\t股东账号",
        "成交日期\t成交时间\t合约代码\t合约名称\t操作\t方向\t成交数量\t成交均价\t保证金\t佣金\t成交编号",
        "成交日期\t证券名称\t成交编号\t成交时间\t方向\t成交均价\t成交数量\t保证金\t是否\t佣金\t成交日期"};
    write_log(channel_name(obj.attr("market"), self.attr("LOG_TRANSECTION")), nb::str(transactions[market]));
    write_log(self.attr("define").attr("LOG_CLOSE_PROFIT"),
              nb::str("日期\t利润\t保证金\t现金\t持仓浮盈\t资产\t手续费\t滑点损失"));
}

// Ratios are printed with four decimals, while the date and the five money columns use a plain {}
// because the money has already been brought to cents.
constexpr const char *kStockLine =
    "{}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{}\t{}\t{}\t{}\t{}";
constexpr const char *kUnitLine = "{}\t{:.4f}\t{:.4f}\t{}\t{}\t{}\t{}\t{}";

// Needs all six values recorded for the day beforehand. It moves the peak and the month/year
// tracker forward, so it should run once per day, in order.
void print_day_data(nb::handle obj, nb::handle datetime) {
    if (obj.attr("begin_time").equal(nb::int_(0)))
        obj.attr("begin_time") = datetime;
    nb::object day_data = obj.attr("day_data");
    constexpr StatKey order[] = {StatKey::net_value, StatKey::asset, StatKey::profit,
                                 StatKey::margin,    StatKey::fee,   StatKey::slippage};
    nb::object v[6];
    // Looks up `datetime` as given, without day_key, so it must be the key under which record_day
    // stored the values. A missing value raises KeyError before the peak changes or a line is
    // written.
    for (int i = 0; i < 6; ++i)
        v[i] = item(item(day_data, s_keys[int(order[i])]), datetime);
    nb::object peak = obj.attr("max_net_value");
    // The peak is raised before the drawdown is computed, so a day at a new high is measured
    // against its own value.
    if (v[0] > peak) {
        obj.attr("max_net_value") = v[0];
        peak = v[0];
    }
    nb::float_ drawdown(stats::drawdown(float_value(v[0]), float_value(peak)));
    // Starts at 1 because v[0] is the net value, a ratio that must not be rounded to cents.
    for (int i = 1; i < 6; ++i)  // the money columns, to the cent
        v[i] = qt::bind::cents(v[i], "print_day_data", nb::str(s_keys[int(order[i])]).c_str());
    nb::object line;
    if (market_of(obj) == stock) {
        // Called by attribute, so a replacement may return any sequence; it is made a tuple and
        // its length checked before the unchecked item access below.
        nb::object figures = get(PySequence_Tuple(
            obj.attr("_Statistics__calc_index_data")(obj.attr("begin_time"), datetime).ptr()));
        if (PyTuple_GET_SIZE(figures.ptr()) != 6)
            throw nb::value_error("the index figures are six values");
        nb::object f[6];
        for (int i = 0; i < 6; ++i)
            f[i] = nb::borrow(PyTuple_GET_ITEM(figures.ptr(), i));
        // The figures are regrouped so that each index value is followed by its drawdown: 0 and 3,
        // 1 and 4, 2 and 5.
        line = nb::str(kStockLine).attr("format")(datetime, v[0], drawdown, f[0], f[3], f[1], f[4], f[2], f[5],
                                                  v[1], v[2], v[3], v[4], v[5]);
    } else {
        line = nb::str(kUnitLine).attr("format")(datetime, v[0], drawdown, v[1], v[2], v[3], v[4], v[5]);
    }
    write_log(obj.attr("LOG_DAY_NET_VALUE"), line);
    // Passes on the recorded net value, not the four-decimal text of the line, so the month and
    // year returns carry no rounding from the report.
    obj.attr("section_netvalue").attr("update")(datetime, v[0]);
}

// The day must have a recorded net value, or KeyError is raised. print_day_data should have run
// for it first, since that is what closes earlier months and years in the tracker.
void stop(nb::handle obj, nb::handle datetime) {
    nb::object net_value = item(item(obj.attr("day_data"), s_keys[int(StatKey::net_value)]), datetime);
    obj.attr("section_netvalue").attr("stop")(datetime, net_value);
}

// ---- calculators ------------------------------------------------------------------

double calc_yield(nb::handle, nb::handle end_data, nb::handle last_data, nb::handle years) {
    // The operands are read as floats for the computation; the original objects are needed again
    // below to choose the error text.
    double end = float_value(end_data), last = float_value(last_data), span = float_value(years);
    stats::Checked r = stats::yearly_rate(end, last, span);
    switch (r.error) {
    case stats::MathError::none:
        return r.value;
    case stats::MathError::zero_division:
        // Follows Python's own wording: dividing two ints by zero says "division by zero", while a
        // float operand gives "float division by zero".
        if (last == 0.0 && PyLong_Check(end_data.ptr()) && PyLong_Check(last_data.ptr()))
            qt::kit::raise(PyExc_ZeroDivisionError, "division by zero");
        qt::kit::raise(PyExc_ZeroDivisionError, "float division by zero");
    case stats::MathError::domain:
        qt::kit::raise(PyExc_ValueError, "math domain error");
    case stats::MathError::range:
        qt::kit::raise(PyExc_OverflowError, "math range error");
    }
    return r.value;
}

nb::object get_interval_year(nb::handle, nb::handle beg_time, nb::handle end_time) {
    // An end time of 0, None or another false value means there is no interval, and the answer is
    // None, not 0.
    if (!qt::kit::truthy(end_time))
        return nb::none();
    auto b = qt::bind::small_int(beg_time), e = qt::bind::small_int(end_time);
    if (b && e)
        return nb::float_(stats::interval_years(*b, *e));
    // Any other number: the same arithmetic with Python's operators.
    auto ym = [](nb::handle date) {
        nb::object year = nb::borrow(date).floor_div(nb::int_(10000));
        nb::object month = (nb::borrow(date) % nb::int_(10000)).floor_div(nb::int_(100));
        return std::pair{year, month};
    };
    // From 20230115 to 20240301 the pairs are (2023, 1) and (2024, 3), so 12 * 1 + 2 + 1 = 15
    // months, or 1.25 years. The day of the month plays no part.
    auto [by, bm] = ym(beg_time);
    auto [ey, em] = ym(end_time);
    nb::object months = nb::int_(12) * (ey - by) + (em - bm) + nb::int_(1);
    return get(PyNumber_TrueDivide(months.ptr(), nb::float_(12.0).ptr()));
}

// ---- native API ---------------------------------------------------------------------

template <typename F> int guarded(F &&body) {
    try {
        body();
        return 0;
    } catch (nb::python_error &e) {
        // Puts the original Python exception back as the pending one, keeping its type and
        // traceback for the caller.
        e.restore();
    } catch (nb::builtin_exception &e) {
        nb::handle type;
        switch (e.type()) {
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        default: type = PyExc_TypeError; break;
        }
        PyErr_SetString(type.ptr(), e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// Returns a new reference that the caller must release, or null with a Python error set. `out` is
// assigned only after `f` has succeeded.
PyObject *api_result(nb::object (*f)(nb::handle, nb::handle, nb::handle), PyObject *obj, StatKey key,
                     PyObject *dt) {
    PyObject *out = nullptr;
    guarded([&] { out = f(obj, s_keys[int(key)], dt).release().ptr(); });
    return out;
}

// The entries are positional and must follow the member order of StatistApi. They call the
// functions above directly, so an addup_fee or print_day_data replaced on an object or subclass is
// not seen by API users.
qt::bind::StatistApi api = {
    qt::bind::kStatistApiVersion,
    [](PyObject *obj, StatKey key, PyObject *v) { return guarded([&] { addup(obj, s_keys[int(key)], v); }); },
    [](PyObject *obj, StatKey key) {
        PyObject *out = nullptr;
        guarded([&] { out = get_total(obj, s_keys[int(key)]).release().ptr(); });
        return out;
    },
    [](PyObject *obj, StatKey key, PyObject *dt, PyObject *v) {
        return guarded([&] { record_day(obj, s_keys[int(key)], dt, v); });
    },
    [](PyObject *obj, StatKey key, PyObject *dt) { return api_result(&get_day, obj, key, dt); },
    [](PyObject *obj, PyObject *datetime) { return guarded([&] { print_day_data(obj, datetime); }); },
    [](PyObject *obj, PyObject *datetime) { return guarded([&] { stop(obj, datetime); }); },
};

}  // namespace

void add_statistics(nb::module_ &m) {
    // Must run before the API is published, since its functions index s_keys without checking that
    // the entries are filled.
    for (size_t i = 0; i < std::size(kKeyNames); ++i)
        s_keys[i] = PyUnicode_InternFromString(kKeyNames[i]);
    // The reference is released on purpose: the cache lives as long as the process and is not
    // destroyed by a static destructor after the interpreter has gone.
    g_makers = nb::dict().release();

    nb::list addup_keys, day_keys;
    for (const char *key : kAddupKeys)
        addup_keys.append(nb::str(key));
    for (const char *key : kDayKeys)
        day_keys.append(nb::str(key));
    // One entry is enough for repeated calls with the same arguments. The cache keeps its last
    // arguments alive, including the Statistics object, and needs them to be hashable.
    nb::object memo = m.attr("lru_cache")(nb::arg("maxsize") = 1);
    auto any = [](const char *name) { return nb::arg(name).none(); };

    qt::kit::ClassDef cls(m, "Statistics");
    cls.attr("__doc__", nb::str("统计类"))
        .attr("_Statistics__data_addup_attr", addup_keys)
        .attr("_Statistics__data_day_attr", day_keys);
    // Class-level defaults: no closes, and a peak of 0 that the first positive index value
    // exceeds. Values set later through an instance leave these untouched.
    for (const auto &index : kIndexes) {
        cls.attr(index[0], nb::none());
        cls.attr(index[1], nb::int_(0));
    }
    cls.attr("_Statistics__init_index_data",
             memo(qt::kit::function("__init_index_data", &init_index_data, any("cls"), any("market"),
                                    any("begin_time"), any("end_time"))))
        .attr("_Statistics__calc_index_data",
              memo(qt::kit::function("__calc_index_data", &calc_index_data, any("cls"), any("begin_time"),
                                     any("datetime"))))
        .def("__init__", &init, any("market"))
        .def("startup", &startup, any("begin_time"), any("end_time"),
             "Loads the stock market's index closes, writes the report headers and opens the summary "
             "channel (in log mode \"w\" an earlier run's summary is gone at once).")
        .def("on_finish", [](nb::handle) {})
        .def("print_head", &print_head, "Writes the header line of each report channel.")
        .def("print_day_data", &print_day_data, any("datetime"),
             "Writes the day's net-value line and passes the net value to the month/year tracker.")
        .def("stop", &stop, any("datetime"), "Writes the month and year summary.")
        .def("calc_index_net_value",
             [](nb::handle, nb::handle idx, nb::handle b, nb::handle d) { return index_net_value(idx, b, d); },
             any("idx_dict"), any("begin_time"), any("datetime"),
             "The close on `datetime` over the close on `begin_time`; 1e-6 without a base close.")
        .def("calc_yield", &calc_yield, any("end_data"), any("last_data"), any("years"),
             "Yearly growth rate from last_data to end_data over `years` years.")
        .def("get_interval_year", &get_interval_year, any("beg_time"), any("end_time"),
             "Calendar months from beg_time to end_time, both counted, in years.");
    cls.finish();
    // The capsule points at the static table, so nothing has to be freed. Importers must ask for
    // it by the same name, which Python checks before handing out the pointer.
    m.attr("_C_API") = nb::capsule(&api, qt::bind::kStatistApiName);
}

}  // namespace statist

// Day-bar indicators of one stock on one date: moving averages, the day's
// change, the smoothed average, true range and its average, volume average.
// The walks run over calendar positions; prices come from the price hooks.
#include "vault.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace market_vault {

namespace {

// Computes per-stock indicators by walking calendar positions and asking the price hooks for each
// day's values, passing over days whose price or volume is empty or zero. get_ma and get_tma start
// from window_of, which checks the listing date and fixes where the backward walk ends, and they
// recompute on each call. get_atr and get_weighted_ma keep state on the Python object instead: the
// first request seeds it by a backward walk, and later dates move it forward day by day. Too
// little history gives None.
constexpr int64_t kListingCutoff = 20010601;

// A date as an integer; dates of the calendar and of the caches are ints.
int64_t date_value(nb::handle v) {
    // Plain ints take the short way; other values go through Python's int().
    if (auto d = exact_int(v))
        return *d;
    nb::object whole = checked(PyNumber_Long(v.ptr()));
    long long x = PyLong_AsLongLong(whole.ptr());
    // -1 is also a valid result, so the error flag has to be asked as well.
    if (x == -1 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}

// The listing date of the stock, or None.
nb::object listing_of(nb::handle self, nb::handle stock_id) {
    return self.attr("listing_dates").attr("get")(stock_id);
}

// Position where a backward walk stops (never reached): that of the listing
// day from the cut-off on, else 0.
Py_ssize_t stop_position(nb::handle days, nb::handle listed) {
    // The walks run while i > stop, so the listing day's own bar is left out: listed at position
    // 100 and asked at 104, at most four days are visited.
    if (nb::int_(kListingCutoff) <= listed)
        return position(days, listed);
    return 0;
}

// Listing checks of get_ma and get_tma; the listing date when they pass.
std::optional<nb::object> listed_by(nb::handle self, nb::handle stock_id, nb::handle day) {
    nb::object listed = listing_of(self, stock_id);
    // Tested before the comparison below, which None would make raise. An empty result means the
    // notice has already been printed.
    if (listed.is_none()) {
        notice("[Notice] stock_id[%s] listing_date is None", nb::make_tuple(stock_id));
        return std::nullopt;
    }
    if (day < listed) {
        notice("[Notice] stock_id[%s] listing_date[%s] is greater than cur_date[%s]",
               nb::make_tuple(stock_id, listed, day));
        return std::nullopt;
    }
    return listed;
}

void not_enough(nb::handle stock_id, nb::handle listed, nb::handle day, nb::handle n) {
    notice("[Notice] stock_id[%s] from listing_date[%s] to cur_date[%s] not satisfied with %s "
           "trade_days",
           nb::make_tuple(stock_id, listed, day, n));
}

// The stock's ex-rights records with an ex-date on or before `last`, ascending.
struct ExDays {
    std::vector<std::pair<int64_t, nb::object>> records;
    // Tells a stock without records from one not asked yet, so the dividends are fetched at most
    // once per request.
    bool loaded = false;

    void load(nb::handle self, nb::handle stock_id, int64_t last) {
        loaded = true;
        nb::object all = dividends_of(self, stock_id);
        if (all.is_none())
            return;
        for (auto [k, record] : nb::borrow<nb::dict>(all)) {
            int64_t day = date_value(k);
            // Ex-dates after the requested date are left out, since the closes are to be expressed
            // in that date's terms.
            if (day <= last)
                records.emplace_back(day, nb::borrow(record));
        }
        // convert feeds each result into the next record, so the order matters. Only dates are
        // compared, not the Python records.
        std::sort(records.begin(), records.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    // A close of `day` converted through every ex-date after it.
    double convert(double close, int64_t day) const {
        // The test is strict because a close on the ex-date is already in the new terms. With
        // ex-dates 20200310 and 20200610, a close of 20200309 goes through both and one of
        // 20200310 only through the second.
        for (const auto &[ex, record] : records)
            if (ex > day)
                close = pre_price_hundredths(close, record);
        return close;
    }
};

// The trading days a moving window walks back over: from the position of
// `datetime` down to, not including, `stop` (the listing day's).
struct Window {
    nb::object days, listed;
    Py_ssize_t from, stop;
};

std::optional<Window> window_of(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    nb::object days = calendar(self);
    Py_ssize_t from = position(days, datetime);
    auto listed = listed_by(self, stock_id, datetime);
    if (!listed)
        return std::nullopt;
    Py_ssize_t stop = stop_position(days, *listed);
    // The stop is worked out before this line because `days` and `listed` are moved from here.
    return Window{std::move(days), std::move(*listed), from, stop};
}

nb::object get_ma(nb::handle self, nb::handle datetime, nb::handle stock_id, nb::handle count) {
    auto w = window_of(self, stock_id, datetime);
    if (!w)
        return nb::none();
    const nb::object &days = w->days;
    Py_ssize_t p = w->from, stop = w->stop;
    double n = float_value(count), sum = 0;
    int64_t last = date_value(datetime);
    ExDays ex;
    long counted = 0;
    for (Py_ssize_t i = p; i > stop; --i) {
        nb::object day = day_at(days, i);
        nb::object close = hook(self, Hook::close, stock_id, day);
        // A day without a close does not count, so the walk reaches further back: for N = 3,
        // closes 1000, 1010, 0, 1020 give 3030 / 3 = 1010.
        if (!qt::kit::truthy(close))
            continue;
        double value = float_value(close);
        // The date's own close needs no conversion, as no record kept has a later ex-date. The
        // records are loaded only when an older close turns up, so N = 1 does not ask for them.
        if (i != p) {
            if (!ex.loaded)
                ex.load(self, stock_id, last);
            value = ex.convert(value, date_value(day));
        }
        sum += value;
        // An exact comparison: a count of 0 or one with a fraction is not met, and the walk ends
        // in the notice and None.
        if (++counted == n)
            return py_float(sum / n);
    }
    not_enough(stock_id, w->listed, datetime, count);
    return nb::none();
}

nb::object get_tma(nb::handle self, nb::handle datetime, nb::handle stock_id, nb::handle count) {
    auto w = window_of(self, stock_id, datetime);
    if (!w)
        return nb::none();
    const nb::object &days = w->days;
    Py_ssize_t p = w->from, stop = w->stop;
    double n = float_value(count), sum = 0;
    nb::object largest, smallest;
    long counted = 0;
    for (Py_ssize_t i = p; i > stop; --i) {
        nb::object volume = hook(self, Hook::volume, stock_id, day_at(days, i));
        if (!qt::kit::truthy(volume))
            continue;
        // Volumes are added as they are, with no ex-rights conversion.
        sum += float_value(volume);
        // The first volume fills both extremes. They stay the hook's own objects, while the mean
        // is a new float.
        if (!largest.is_valid() || volume > largest)
            largest = volume;
        if (!smallest.is_valid() || volume < smallest)
            smallest = volume;
        if (++counted == n)
            return nb::make_tuple(py_float(sum / n), largest, smallest);
    }
    return nb::none();
}

nb::object get_surge(nb::handle self, nb::handle stock, nb::handle datetime) {
    nb::object days = self.attr("get_trade_days")();
    // The fresh calendar also replaces the one held on the object.
    self.attr("trade_days") = days;
    Py_ssize_t p = position(days, datetime);
    // On the first calendar day there is no earlier position, so the search starts from the day
    // itself.
    Py_ssize_t q = std::max<Py_ssize_t>(p - 1, 0);
    nb::object close = hook(self, Hook::close, stock, datetime);
    if (!qt::kit::truthy(close))
        return nb::none();
    nb::object previous = nearest_price(self, stock, day_at(days, q))[0];
    // Without an earlier close the change is measured from the day's own open.
    if (!qt::kit::truthy(previous))
        previous = hook(self, Hook::open, stock, datetime);
    // A close of 1100 after 1000 gives 100 / 1000 * 100 = 10 percent.
    return (close - previous) / previous * nb::int_(100);
}

nb::object true_range(nb::handle self, nb::handle datetime, nb::handle stock_id) {
    nb::object listed = listing_of(self, stock_id);
    if (listed.is_none()) {
        notice("[Notice] stock_id[%s] listing_date is None", nb::make_tuple(stock_id));
        return nb::none();
    }
    nb::object high = hook(self, Hook::high, stock_id, datetime);
    if (!qt::kit::truthy(high)) {
        notice("[Notice] stock_id[%s] datetime[%s] suspended", nb::make_tuple(stock_id, datetime));
        return nb::none();
    }
    nb::object low = hook(self, Hook::low, stock_id, datetime);
    nb::object range = high - low;
    // The listing day has no previous close to compare with, so high minus low is the whole
    // answer.
    if (datetime.equal(listed))
        return range;
    nb::object previous = previous_close(self, stock_id, datetime);
    nb::object best = range;
    // The gap from the previous close counts too: high 1050, low 1020, previous 1000 give 30, 50
    // and 20, so the result is 50.
    for (nb::object other : {nb::object(checked(PyNumber_Absolute((previous - high).ptr()))),
                             nb::object(checked(PyNumber_Absolute((previous - low).ptr())))})
        if (other > best)
            best = other;
    return best;
}

// Divides by `n`, not by the number of values, so callers must pass a list that is exactly `n`
// long.
nb::object mean_of(nb::handle values, nb::handle n) {
    nb::object total = nb::int_(0);
    for (nb::handle v : values)
        total = total + nb::borrow(v);
    return checked(PyNumber_TrueDivide(total.ptr(), n.ptr()));
}

nb::object get_atr(nb::handle self, nb::handle datetime, nb::handle stock_id, nb::handle count) {
    nb::object listed = self.attr("listing_dates")[stock_id];
    nb::object days = calendar(self);
    Py_ssize_t stop = stop_position(days, listed);
    if (!nb::hasattr(self, "ATR"))
        self.attr("ATR") = nb::dict();
    nb::object atr = self.attr("ATR");
    if (!qt::kit::contains(atr, count))
        atr[count] = nb::dict();
    // State is nested as window length, then stock, then a record of the last date and its list of
    // ranges.
    nb::object of_n = atr[count];
    double n = float_value(count);

    if (!qt::kit::contains(of_n, stock_id)) {
        Py_ssize_t p = position(days, datetime);
        std::vector<nb::object> ranges;  // newest first
        for (Py_ssize_t i = p; i > stop; --i) {
            nb::object day = day_at(days, i);
            if (!qt::kit::truthy(hook(self, Hook::close, stock_id, day)))
                continue;
            nb::object tr = true_range(self, day, stock_id);
            // A range of zero is passed over like a missing one and takes no place in the window.
            if (!qt::kit::truthy(tr))
                continue;
            ranges.push_back(tr);
            if ((double) ranges.size() == n) {
                nb::list window;
                // Turned round to oldest first, because moving forward appends at the end and
                // drops index 0.
                for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
                    window.append(*it);
                nb::dict record;
                record["datetime"] = datetime;
                record["atr_list"] = window;
                // Stored only when the window is full; after a short history the next request
                // walks back again.
                of_n[stock_id] = record;
                return mean_of(window, count);
            }
        }
        not_enough(stock_id, listed, datetime, count);
        return nb::none();
    }

    nb::object record = of_n[stock_id];
    nb::object last = record["datetime"];
    nb::object window = record["atr_list"];
    if (last.equal(datetime))
        return mean_of(window, count);
    // The window moves forward only and the ranges it dropped are gone, so a date before the
    // stored one gets None.
    if (!(last < datetime)) {
        qt::kit::print("get_ATR error");
        return nb::none();
    }
    Py_ssize_t from = position(days, last) + 1, to = position(days, datetime);
    for (Py_ssize_t i = from; i <= to; ++i) {
        nb::object day = day_at(days, i);
        if (!qt::kit::truthy(hook(self, Hook::close, stock_id, day)))
            continue;
        nb::object tr = true_range(self, day, stock_id);
        if (!qt::kit::truthy(tr))
            continue;
        // One in, one out keeps the length at N. With N = 3, the window 10, 20, 30 and a new range
        // of 40 become 20, 30, 40, mean 30.
        window.attr("append")(tr);
        if (PySequence_DelItem(window.ptr(), 0) < 0)
            throw nb::python_error();
    }
    // The date advances even when no range was added, so the next request starts after the days
    // already examined.
    record["datetime"] = datetime;
    return mean_of(window, count);
}

// The smoothed average seeded at a date: the moving average moved one step
// towards the nearest close.
std::optional<double> seed_weighted(nb::handle self, nb::handle datetime, nb::handle stock_id,
                                    nb::handle count) {
    nb::object ma = get_ma(self, datetime, stock_id, count);
    if (!qt::kit::truthy(ma))
        return std::nullopt;
    nb::object close = nearest_price(self, stock_id, datetime)[0];
    if (!qt::kit::truthy(close))
        return std::nullopt;
    double n = float_value(count);
    // With N = 5, an average of 1000 and a close of 1100 this gives 800 + 220 = 1020.
    return float_value(ma) * (n - 1) / n + float_value(close) / n;
}

nb::object get_weighted_ma(nb::handle self, nb::handle datetime, nb::handle stock_id,
                           nb::handle count) {
    nb::object cache = self.attr("weighted_ma");
    if (!qt::kit::contains(cache, stock_id)) {
        auto w = seed_weighted(self, datetime, stock_id, count);
        // Nothing is cached on failure, so a later request tries to seed again.
        if (!w)
            return nb::none();
        nb::dict entry;
        entry[datetime] = py_float(*w);
        cache[stock_id] = entry;
    }
    nb::object entry = cache[stock_id];
    if (qt::kit::contains(entry, datetime))
        return entry[datetime];
    // Listing the mapping gives its keys, the dates; the first one is the point to move forward
    // from.
    nb::list dates = nb::borrow<nb::list>(checked(PySequence_List(entry.ptr())));
    if (dates.size() > 1)
        notice("Notice stock_id[%s]datetime[%s] weighted_ma keys[%s] greater than 1 ",
               nb::make_tuple(stock_id, datetime, dates.size()));
    nb::object first = dates[0];
    if (datetime < first) {
        // an earlier date: answered as a first request, the cache left alone
        auto w = seed_weighted(self, datetime, stock_id, count);
        return w ? py_float(*w) : nb::none();
    }
    double w = float_value(entry[first]), n = float_value(count);
    nb::object days = calendar(self);
    Py_ssize_t from = position(days, first) + 1, to = position(days, datetime);
    nb::object zero = nb::int_(0);
    for (Py_ssize_t i = from; i <= to; ++i) {
        nb::object day = day_at(days, i);
        nb::object open = hook(self, Hook::open, stock_id, day);
        nb::object close = hook(self, Hook::close, stock_id, day);
        // A day without a trade leaves the average unchanged.
        if (open.equal(zero) || !qt::kit::truthy(close))
            continue;
        nb::object record = dividend_on(self, stock_id, day);
        // The running average is converted before the day's close is mixed in, so that both are in
        // the terms after the ex-date.
        if (qt::kit::truthy(record))
            w = pre_price_hundredths(w, record);
        w = w * (n - 1) / n + float_value(close) / n;
    }
    entry[datetime] = py_float(w);
    // The new value is stored first, then the old date dropped. The two keys differ, since a date
    // already present returned above.
    if (PyObject_DelItem(entry.ptr(), first.ptr()) < 0)
        throw nb::python_error();
    return entry[datetime];
}

}  // namespace

void add_indicators(qt::kit::ClassDef &cls) {
    // Names in arg() follow the order of the C++ parameters after self. The functions here call
    // each other directly, so overriding get_ma or get_TR in Python does not change
    // get_weighted_ma or get_ATR.
    cls.def("get_ma", &get_ma, arg("datetime"), arg("stock_id"), arg("trade_day_cnt") = 5,
            "Mean of the last N closes up to the date, earlier closes taken through the ex-rights days.")
        .def("get_surge", &get_surge, arg("stock"), arg("datetime"),
             "The day's change against the previous close, in percent.")
        .def("get_weighted_ma", &get_weighted_ma, arg("datetime"), arg("stock_id"),
             arg("ma_type") = 5, "Smoothed average, kept per stock and moved forward.")
        .def("get_TR", &true_range, arg("datetime"), arg("stock_id"), "The day's true range.")
        .def("get_ATR", &get_atr, arg("datetime"), arg("stock_id"), arg("trade_day_cnt"),
             "Mean of the last N non-zero true ranges, kept per window length and stock.")
        .def("get_tma", &get_tma, arg("datetime"), arg("stock_id"), arg("ma_type") = 5,
             "(mean, largest, smallest) of the last N volumes.");
}

}  // namespace market_vault

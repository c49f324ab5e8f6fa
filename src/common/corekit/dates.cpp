// Date and time helpers on integer dates, minute date-times and times of day.
//
// Plain ints that are well-formed take the native path; anything else runs
// the same steps through Python (dateutil, datetime), which also gives the
// errors callers expect.
#include "corekit.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/fastcall.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/py_ops.hpp"
#include "qtcore/dates.hpp"

#include <nanobind/stl/string.h>

#include <datetime.h>

#include <cstring>
#include <ctime>
#include <string>

namespace nb = nanobind;
namespace dates = qt::dates;
using qt::bind::exact_int;
using qt::bind::PyNum;
using qt::bind::small_int;
using qt::kit::import;
using qt::py::short_int;

namespace corekit {

namespace {

// Tells the input forms apart by number of digits alone: 20240105 is a day, 202401050930 is
// minutes and the nine-digit 143000500 is a tick.
enum class Kind { day, minutes, tick };
const char *kind_name(Kind k) { return k == Kind::day ? "day" : k == Kind::minutes ? "minutes" : "tick"; }

nb::object timedelta() { return import("datetime").attr("timedelta"); }
// Read from the module's attribute at each call, so module setup must have stored `dtime` before a
// helper that uses it runs.
nb::object dtime() { return self.attr("dtime"); }

// An empty result lets the caller raise the KeyError, because each path in datetime_kind has its
// own key object to report.
std::optional<Kind> kind_of_digits(int64_t digits) {
    switch (digits) {
    case 8: return Kind::day;
    case 12: return Kind::minutes;
    case 9: return Kind::tick;
    default: return std::nullopt;
    }
}

// int(math.log10(value)) + 1 looked up in {8: day, 12: minutes, 9: tick}.
Kind datetime_kind(nb::handle value) {
    // Zero and negative ints are kept out of the digit count and go on to math.log10, which raises
    // ValueError for them.
    if (auto v = exact_int(value); v && *v > 0) {
        int digits = dates::digit_count(*v);
        if (auto k = kind_of_digits(digits))
            return *k;
        // The KeyError carries the digit count, as the Python path below does: a ten-digit value
        // gives KeyError(10).
        nb::int_ key(digits);
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw nb::python_error();
    }
    // Truncating the logarithm and adding 1 gives the digit count: log10 of 20240105 is about 7.3,
    // which becomes 7 and then 8.
    nb::object digits = nb::steal(PyNumber_Long(import("math").attr("log10")(value).ptr()));
    if (!digits.is_valid())
        throw nb::python_error();
    digits = digits + nb::int_(1);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(digits.ptr(), &overflow);
    if (!overflow)
        if (auto k = kind_of_digits(n))
            return *k;
    PyErr_SetObject(PyExc_KeyError, digits.ptr());
    throw nb::python_error();
}

// Uses Python equality, so a plain number equal to an enum value works too. A value that equals
// neither quarter nor halfyear, None included, selects the month ends instead of raising.
std::span<const int> table_for(nb::handle date_type) {
    nb::object kinds = self.attr("TRADE_DATE_TYPE");
    if (date_type.equal(kinds.attr("quarter")))
        return dates::kQuarterEnds;
    if (date_type.equal(kinds.attr("halfyear")))
        return dates::kHalfYearEnds;
    return dates::kMonthEnds;
}

// The same search runs on native ints or on Python numbers wrapped in PyNum, so a value that
// small_int declines is compared and computed with its own operators and its errors reach the
// caller.
nb::object pre_date(nb::handle date, nb::handle date_type) {
    auto table = table_for(date_type);
    if (auto v = small_int(date))
        return nb::int_(dates::previous_period_end(*v, table));
    return dates::previous_period_end(PyNum{nb::borrow(date)}, table).obj;
}

nb::object next_date(nb::handle date, nb::handle date_type) {
    auto table = table_for(date_type);
    if (auto v = small_int(date))
        return nb::int_(dates::next_period_end(*v, table));
    return dates::next_period_end(PyNum{nb::borrow(date)}, table).obj;
}

// Both branches append through a callback, so the list keeps the order in which the search reports
// its dates. When the search returns false, the error text takes out[0], which relies on at least
// one date having been reported by then.
nb::list last_year_report_dates(nb::handle date) {
    nb::list out;
    bool found;
    if (auto v = small_int(date))
        found = dates::last_four_quarter_ends(*v, [&](int64_t d) { out.append(nb::int_(d)); });
    else
        found = dates::last_four_quarter_ends(PyNum{nb::borrow(date)},
                                              [&](const PyNum &d) { out.append(d.obj); });
    if (!found)
        throw nb::value_error(nb::str("{} is not a quarter end").format(out[0]).c_str());
    return out;
}

// Tries native arithmetic first when both arguments are plain ints. If that gives no result, the
// Python steps start again from the original arguments, so they either compute the value or raise
// the error.
nb::object offset_datetime(nb::handle dt, nb::handle offset) {
    if (auto v = exact_int(dt)) {
        if (auto n = exact_int(offset)) {
            // The size of the number picks the unit: 20240131 is below 100,000,000 and moves by
            // days, while 202401310930 is above it and moves by minutes.
            std::optional<int64_t> r = *v < 100'000'000 ? dates::shift_date(*v, *n)
                                                          : dates::shift_minute(*v, *n);
            if (r)
                return nb::int_(*r);
        }
    }
    // Parsing comes before the digit check, so a value that dateutil rejects raises the parser's
    // error and not a KeyError.
    nb::object when = self.attr("parse")(nb::str(dt));
    Kind kind = datetime_kind(dt);
    const char *pattern;
    if (kind == Kind::minutes) {
        when = when + timedelta()(nb::arg("minutes") = offset);
        pattern = "%Y%m%d%H%M";
    } else if (kind == Kind::day) {
        // timedelta also takes fractions, and the pattern then drops the time of day: 20240105
        // with an offset of 1.5 reaches noon on the 6th and gives 20240106.
        when = when + timedelta()(nb::arg("days") = offset);
        pattern = "%Y%m%d";
    } else {
        // A nine-digit value that gets this far is reported by a printed message and a None
        // result, not by an exception, so callers have to allow for None.
        qt::kit::print("获取时间类型异常");
        return nb::none();
    }
    nb::object r = nb::steal(PyNumber_Long(when.attr("strftime")(pattern).ptr()));
    if (!r.is_valid())
        throw nb::python_error();
    return r;
}

// Both dates become day numbers first, so month lengths and leap years need no handling here, and
// swapping the arguments gives the same result.
int64_t days_interval(nb::handle a, nb::handle b) {
    int64_t x = qt::bind::day_number(a);
    int64_t y = qt::bind::day_number(b);
    return x > y ? x - y : y - x;
}

// An int for which the native lookup gives no week day falls through to date_of, as other types
// do. isoweekday counts Monday as 1 and Sunday as 7.
nb::object week_day(nb::handle date) {
    if (auto v = exact_int(date))
        if (auto w = dates::week_day(*v))
            return nb::int_(*w);
    return qt::bind::date_of(date).attr("isoweekday")();
}

bool is_trade_local_time(nb::handle now_time) {
    nb::object mmdd = now_time % nb::int_(10000);  // a number is expected
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_wday runs from Sunday 0 to Saturday 6, unlike the 1 to 7 of week_day. The day is that of
    // the process's local time zone.
    return local.tm_wday != 0 && local.tm_wday != 6;
}

// Stock and option share the hours without a night session, and future adds the night session. An
// unknown market gives false instead of an error.
bool is_trading_time(nb::handle hhmm, nb::handle market) {
    nb::object markets = self.attr("MARKET");
    bool night;
    if (market.equal(markets.attr("stock")) || market.equal(markets.attr("option")))
        night = false;
    else if (market.equal(markets.attr("future")))
        night = true;
    else
        return false;
    if (auto v = exact_int(hhmm))
        return dates::in_trading_hours(*v, night);
    return dates::in_trading_hours(PyNum{nb::borrow(hhmm)}, night);
}

// Chunks include both ends, so each one stops a day before the next begins. From 20240101 to
// 20240110 with delta 4 the interval is 9 and count is 2, which gives 0101 to 0104, 0105 to 0108
// and 0109 to 0110.
nb::list datetime_range(nb::handle beg, nb::handle end, nb::handle delta) {
    nb::int_ interval(days_interval(beg, end));
    nb::list out;
    // A span no longer than one delta is returned as a single pair holding the caller's own
    // objects. This test also comes before the division, where a delta of 0 raises
    // ZeroDivisionError.
    if (interval <= delta) {
        out.append(nb::make_tuple(beg, end));
        return out;
    }
    nb::object count = interval.floor_div(delta);
    nb::object one = nb::int_(1);
    // One more than the quotient is needed to reach the end date: an interval of 9 with delta 3
    // has quotient 3, and the fourth chunk holds the last day.
    for (nb::handle n : import("builtins").attr("range")(count + one)) {
        nb::object first = offset_datetime(beg, delta * n);
        nb::object last = offset_datetime(beg, delta * (n + one) - one);
        // The final chunk may run past the end, as 20240112 does in the example above, so its last
        // date is cut back to `end`.
        out.append(nb::make_tuple(first, last < end ? last : nb::borrow(end)));
    }
    return out;
}

// The kind is checked first, so a number with an unsupported digit count raises KeyError before it
// is read. Ticks skip the native reading and are left to datetime.strptime.
nb::object strptime(nb::handle value) {
    Kind kind = datetime_kind(value);
    if (kind != Kind::tick)
        if (auto v = exact_int(value))
            if (auto t = dates::read_minute_form(*v)) {
                // This C call works through the API pointer that add_dates loads, so it depends on
                // that import having succeeded.
                PyObject *r = PyDateTime_FromDateAndTime(int(t->year), int(t->month), int(t->day),
                                                         int(t->hour), int(t->minute), 0, 0);
                if (!r)
                    throw nb::python_error();
                return nb::steal(r);
            }
    nb::object v = nb::borrow(value);
    // Appends midnight so that one pattern serves both forms: 20240105 becomes 202401050000.
    if (kind == Kind::day)
        v = v * nb::int_(10000);
    // PyNumber_Index refuses floats, so 20240105.0 raises TypeError here although math.log10
    // accepted it.
    nb::object whole = nb::steal(PyNumber_Index(v.ptr()));
    if (!whole.is_valid())
        throw nb::python_error();
    return dtime().attr("strptime")(nb::str(whole), "%Y%m%d%H%M");
}

// A date-time with fraction written as digits, from an int or a text.
std::optional<dates::DateTime> fraction_form(nb::handle value) {
    if (auto v = exact_int(value); v && *v >= 0)
        return dates::read_fraction_form(std::to_string(*v));
    // The UTF-8 buffer belongs to the text object, so the view is read at once and not kept.
    // Subclasses of str fail the exact check and take the Python path.
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t size = 0;
        const char *s = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!s)
            throw nb::python_error();
        return dates::read_fraction_form(std::string_view(s, size_t(size)));
    }
    return std::nullopt;
}

// Uses local wall-clock time because the digit forms carry no time zone. The result is on the same
// scale as DateTime::micros and can be subtracted from it directly.
int64_t now_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    localtime_r(&ts.tv_sec, &local);
    // struct tm counts years from 1900 and months from 0. A leap second may show as 60, so it is
    // held at 59 to stay an ordinary time.
    dates::DateTime t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min,         std::min(local.tm_sec, 59), ts.tv_nsec / 1000};
    return t.micros();
}

// Below 2**53 a microsecond count converts to double exactly, so the division is the single
// rounding step: 1500000 gives 1.5. Larger counts use Python's int division, which rounds the true
// quotient once.
nb::object seconds_of_micros(int64_t us) {
    constexpr int64_t exact = int64_t(1) << 53;
    if (us > -exact && us < exact)
        return nb::float_(double(us) / 1e6);
    return nb::int_(us) / nb::int_(1'000'000);
}

nb::object calc_time_diff(nb::handle beg, nb::handle end) {
    if (auto b = fraction_form(beg)) {
        int given = PyObject_IsTrue(end.ptr());
        if (given < 0)
            throw nb::python_error();
        // A false `end`, such as None, 0 or an empty text, means now.
        if (!given)
            return seconds_of_micros(now_micros() - b->micros());
        // If `end` cannot be read natively, the reading of `beg` is dropped too and both go
        // through strptime, so the two sides are treated alike.
        if (auto e = fraction_form(end))
            return seconds_of_micros(e->micros() - b->micros());
    }
    // %f takes one to six digits and fills up on the right, so a trailing 500 means half a second,
    // or 500000 microseconds.
    const char *pattern = "%Y%m%d%H%M%S%f";
    nb::object first = dtime().attr("strptime")(nb::str(beg), pattern);
    int given = PyObject_IsTrue(end.ptr());
    if (given < 0)
        throw nb::python_error();
    nb::object last = given ? dtime().attr("strptime")(nb::str(end), pattern) : dtime().attr("now")();
    return (last - first).attr("total_seconds")();
}

// Microseconds of timedelta(**kw) when every keyword is a known one with a
// plain int value of moderate size.
std::optional<int64_t> span_micros(nb::kwargs kw) {
    static const std::pair<const char *, int64_t> units[] = {
        {"weeks", 7 * dates::kMicrosPerDay}, {"days", dates::kMicrosPerDay},
        {"hours", 3'600'000'000},            {"minutes", 60'000'000},
        {"seconds", 1'000'000},              {"milliseconds", 1'000},
        {"microseconds", 1}};
    int64_t total = 0;
    for (auto [key, value] : kw) {
        auto n = small_int(value);
        // An empty result is not an error. It sends gen_new_time to timedelta, which handles
        // fractions and large values and raises for keywords it does not know.
        if (!n || *n < -1'000'000'000 || *n > 1'000'000'000 || !PyUnicode_Check(key.ptr()))
            return std::nullopt;
        const char *name = PyUnicode_AsUTF8(key.ptr());
        if (!name)
            throw nb::python_error();
        int64_t unit = 0;
        for (auto [u, micros] : units)
            if (std::strcmp(u, name) == 0)
                unit = micros;
        if (!unit)
            return std::nullopt;
        int64_t micros;
        // The limit on each value does not rule out overflow: 1,000,000,000 weeks is about 6e20
        // microseconds, beyond the 64-bit range. Both the product and the running total are
        // therefore checked.
        if (__builtin_mul_overflow(*n, unit, &micros) || __builtin_add_overflow(total, micros, &total))
            return std::nullopt;  // far beyond any time of day: Python's overflow
    }
    return total;
}

nb::object gen_new_time(nb::handle beg, nb::kwargs kw) {
    if (auto v = exact_int(beg))
        if (auto span = span_micros(kw))
            if (auto r = dates::shift_time_of_day(*v, *span))
                return nb::int_(*r);
    // An int loses the leading zero of a morning hour, so it is padded to nine digits: 93000500
    // becomes 093000500 and %H reads 09.
    nb::object text = PyLong_Check(beg.ptr()) ? nb::str("%09d") % beg : nb::borrow(beg);
    nb::object t = dtime().attr("strptime")(text, "%H%M%S%f");
    // strptime supplies a default date and the output leaves it out, so a shift wraps at midnight:
    // 235959000 plus two seconds gives 000001000, returned as the int 1000.
    t = t + timedelta()(**kw);
    nb::object s = t.attr("strftime")("%H%M%S%f");
    // strftime writes six fraction digits. Dropping the last three returns to milliseconds, so
    // 093000500000 becomes 093000500.
    nb::object millis = s[nb::slice(nb::none(), nb::int_(-3), nb::none())];
    nb::object r = nb::steal(PyNumber_Long(millis.ptr()));
    if (!r.is_valid())
        throw nb::python_error();
    return r;
}

// When no quarter is found the function prints a message and returns None, so callers must be
// ready for None.
nb::object get_quarter(nb::handle date) {
    std::optional<int> q = small_int(date) ? dates::quarter_of(*small_int(date))
                                           : dates::quarter_of(PyNum{nb::borrow(date)});
    if (q)
        return nb::int_(*q);
    qt::kit::print("get_quarter err");
    return nb::none();
}

// "2024-01-05" becomes 2024 * 10000 + 1 * 100 + 5 = 20240105. The placeholder "--" gives 0, a text
// without exactly three parts gives None, and a part that is not a number raises ValueError.
nb::object make_date(nb::handle text) {
    if (text.equal(nb::str("--")))
        return nb::int_(0);
    nb::object parts = text.attr("split")("-");
    if (nb::len(parts) != 3)
        return nb::none();
    auto to_int = [](nb::handle part) {
        nb::object v = nb::steal(PyNumber_Long(part.ptr()));
        if (!v.is_valid())
            throw nb::python_error();
        return v;
    };
    nb::object year = to_int(parts[0]), month = to_int(parts[1]), day = to_int(parts[2]);
    return year * nb::int_(10000) + month * nb::int_(100) + day;
}

// Raw entries of the two helpers called per bar: plain ints take the native
// path without any argument conversion.
const char *const kOffsetNames[] = {"dt", "offset"};

// The order must match the way the entry reads argv: a_dt in slot 0 and b_dt in slot 1.
const char *const kIntervalNames[] = {"a_dt", "b_dt"};

// Int objects of frequent results, kept for the life of the process (ints
// are immutable) in two static arrays, so each result is one slot of a dense
// table rather than a pointer to a heap object: day counts up to about 45
// years, and the dates of the years 1970 to 2059 by day number. The tables
// hold one reference to every object, so none is ever freed.
constexpr std::size_t kDayCounts = 16384, kDates = 32768;
// The index is the value itself: slot 365 holds the int 365.
PyLongObject g_day_counts[kDayCounts];
// Slot i holds the YYYYMMDD int of day kDatesBase + i, so slot 0 is 19700101.
PyLongObject g_dates[kDates];
const int64_t kDatesBase = dates::ordinal(1970, 1, 1);
const int64_t kLastDay = dates::ordinal(dates::kMaxYear, 12, 31);

// An int below 2**30 (one digit) in a static slot.
void set_static_int(PyLongObject &o, uint32_t value) {
    // The whole value goes into one digit. With 15-bit digits a date such as 20240105 would not
    // fit, so such a build must stop here.
    static_assert(PyLong_SHIFT == 30);
    Py_SET_TYPE(&o, &PyLong_Type);
    // The count of 1 is the table's own reference. Code that hands out a slot must add another, or
    // the caller's release would bring the static object to zero.
    Py_SET_REFCNT(&o, 1);
    // CPython marks zero by a size of 0, so the first slot of g_day_counts needs a different size
    // from the rest.
    Py_SET_SIZE(&o, value ? 1 : 0);
    o.ob_digit[0] = static_cast<digit>(value);
}

// Must finish before the entries can return a slot. It must not run again once slots are in use,
// because it sets each reference count back to 1.
void fill_tables() {
    for (std::size_t i = 0; i < kDayCounts; ++i)
        set_static_int(g_day_counts[i], static_cast<uint32_t>(i));
    for (std::size_t i = 0; i < kDates; ++i) {
        const dates::Ymd d = dates::from_ordinal(kDatesBase + static_cast<int64_t>(i));
        set_static_int(g_dates[i], static_cast<uint32_t>((d.year * 100 + d.month) * 100 + d.day));
    }
}

// Returns a new reference on both paths, so callers treat a table slot and a fresh int alike. A
// count of 16383 is the last one served from the table.
PyObject *day_count(long long n) {
    if (n >= 0 && static_cast<std::size_t>(n) < kDayCounts)
        return Py_NewRef(reinterpret_cast<PyObject *>(&g_day_counts[n]));
    return PyLong_FromLongLong(n);
}

// The date of day number `n` as an int.
PyObject *date_of_day(int64_t n) {
    const int64_t i = n - kDatesBase;
    if (i >= 0 && static_cast<std::size_t>(i) < kDates)
        return Py_NewRef(reinterpret_cast<PyObject *>(&g_dates[i]));
    const dates::Ymd d = dates::from_ordinal(n);
    return PyLong_FromLongLong((d.year * 100 + d.month) * 100 + d.day);
}

// Returns a new reference, or null when an error is set. The usual call with two positional
// arguments skips the keyword parser.
PyObject *offset_datetime_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    PyObject *argv[2];
    if (nargs == 2 && !kwnames) {
        argv[0] = args[0];
        argv[1] = args[1];
    } else if (!qt::fastcall::parse({"get_offset_datetime", kOffsetNames, 2, 2}, args, nargs,
                                    kwnames, argv)) {
        return nullptr;
    }
    long long v, n;
    if (short_int(argv[0], v) && short_int(argv[1], n)) {
        // The shortcut needs eight digits, a real date and a result between day 1 and kLastDay.
        // The limits on n keep the sum far from overflow. For 20240131 and 1 the table gives
        // 20240201. Cases it declines are tried again by shift_date.
        if (v < 100'000'000) {
            // shift_date, with the result taken from the table
            if (v >= 10'000'000 && n > -4'000'000 && n < 4'000'000)
                if (auto day = dates::date_ordinal(v))
                    if (*day + n >= 1 && *day + n <= kLastDay)
                        return date_of_day(*day + n);
            if (auto r = dates::shift_date(v, n))
                return PyLong_FromLongLong(*r);
        } else if (auto r = dates::shift_minute(v, n)) {
            return PyLong_FromLongLong(*r);
        }
    }
    // offset_datetime can throw, and a C++ exception must not escape into the interpreter that
    // called this entry, so the call runs inside guard.
    return qt::fastcall::guard([&] { return offset_datetime(argv[0], argv[1]).release().ptr(); });
}

PyObject *days_interval_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    PyObject *argv[2];
    if (nargs == 2 && !kwnames) {
        argv[0] = args[0];
        argv[1] = args[1];
    } else if (!qt::fastcall::parse({"get_days_interval", kIntervalNames, 2, 2}, args, nargs,
                                    kwnames, argv)) {
        return nullptr;
    }
    long long a, b;
    // Both values must be real dates to be subtracted here. If either is not, the general path
    // takes both original arguments and produces the result or the error.
    if (short_int(argv[0], a) && short_int(argv[1], b))
        if (auto x = dates::date_ordinal(a))
            if (auto y = dates::date_ordinal(b))
                return day_count(*x > *y ? *x - *y : *y - *x);
    return qt::fastcall::guard(
        [&] { return PyLong_FromLongLong(days_interval(argv[0], argv[1])); });
}

// The flags must agree with the entry's four-parameter signature, because the casts hide its type
// from the compiler. The definition is static since the function object keeps a pointer to it.
PyMethodDef offset_datetime_def = {
    "get_offset_datetime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(offset_datetime_entry)),
    METH_FASTCALL | METH_KEYWORDS, "A date shifted by days or a minute date-time by minutes."};
PyMethodDef days_interval_def = {
    "get_days_interval", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(days_interval_entry)),
    METH_FASTCALL | METH_KEYWORDS, "Whole days between two dates, never negative."};

}  // namespace

// TRADE_DATE_TYPE must already be on the module, because its quarter value is read here as a
// default argument.
void add_dates(nb::module_ &m) {
    PyDateTime_IMPORT;
    // The import macro returns nothing. A null pointer is the sign that it failed, with the Python
    // error already set.
    if (!PyDateTimeAPI)
        throw nb::python_error();
    // Comes before the entries are registered, so no call can meet an unfilled slot.
    fill_tables();
    auto any = qt::kit::any_arg;
    nb::object quarter = m.attr("TRADE_DATE_TYPE").attr("quarter");

    m.def("make_date", &make_date, any(), "YYYYMMDD of a year-month-day text.");
    m.def("get_pre_date_nearby", &pre_date, nb::arg("datetime").none(),
          nb::arg("date_type").none() = quarter, "The latest period end strictly before the date.");
    m.def("get_next_date_nearby", &next_date, nb::arg("datetime").none(),
          nb::arg("date_type").none() = quarter, "The earliest period end strictly after the date.");
    m.def("get_last_year_finance_report_date", &last_year_report_dates, any(),
          "The four quarter ends before the date, newest first.");
    qt::fastcall::def_function(m, &offset_datetime_def);
    qt::fastcall::def_function(m, &days_interval_def);
    m.def("get_week_day", &week_day, any(), "Week day of a date, Monday 1 to Sunday 7.");
    m.def("is_trade_local_time", &is_trade_local_time, any(), "False on Saturday and Sunday.");
    m.def("is_trading_time", &is_trading_time, nb::arg("hhmm").none(), nb::arg("market").none(),
          "True inside the market's trading hours.");
    m.def("gen_datetime_range", &datetime_range, nb::arg("beg").none(), nb::arg("end").none(),
          nb::arg("delta").none(), "(begin, end) pairs covering beg to end in chunks of delta days.");
    m.def("get_datetime_type", [](nb::handle v) { return kind_name(datetime_kind(v)); }, any(),
          "\"day\", \"minutes\" or \"tick\" by the number of digits.");
    m.def("strptime", &strptime, any(), "A date or minute date-time as a datetime.");
    m.def("calc_time_diff", &calc_time_diff, nb::arg("beg").none(), nb::arg("end").none() = nb::none(),
          "Seconds from beg to end (or now).");
    m.def("gen_new_time", &gen_new_time, nb::arg("beg").none(), nb::arg("kw"),
          "A time of day HHMMSSmmm shifted by a time span.");
    m.def("get_quarter", &get_quarter, any(), "Quarter 1 to 4 of a date.");
}

}  // namespace corekit

// SectionNetValue: closes calendar months and years on the daily net value and
// writes the summary report at the end of the run.
#include "statist.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/kit.hpp"
#include "qtcore/dates.hpp"
#include "qtcore/statistics.hpp"

namespace statist {

namespace {

namespace dates = qt::dates;
namespace stats = qt::stats;

// Uses Python equality, so an int 0 and a float 0.0 both count as the "not started" mark that init
// stores.
bool is_zero(nb::handle v) { return v.equal(nb::int_(0)); }

// A closed period: (key, closing net value / opening net value).
nb::object period(int64_t key, nb::handle closing, nb::handle opening) {
    return nb::make_tuple(key, float_value(closing) / float_value(opening));
}

// The zeros mean that no day has been seen yet; update replaces them on its first call. The net
// values start at 1, so the first month and the first year are measured against 1 and not against
// the first day's value.
void init(nb::handle obj, nb::handle market) {
    obj.attr("begig_date") = 0;
    obj.attr("last_month") = 0;
    obj.attr("last_year") = 0;
    obj.attr("last_day_net_value") = 1;
    obj.attr("last_month_net_value") = 1;
    obj.attr("last_year_net_value") = 1;
    obj.attr("month_value") = nb::list();
    obj.attr("year_value") = nb::list();
    obj.attr("LOG_SUMMARY_REPORT") = channel_name(market, self.attr("define").attr("LOG_SUMMARY_REPORT"));
}

// Once `key` (a month or year) differs from the one in `last`, that period is
// closed on the last day's net value into `periods` and `key` begins.
void close_period(nb::handle obj, int64_t key, const char *last, const char *opening, const char *periods) {
    int64_t last_key = whole(obj.attr(last));
    if (last_key == key)
        return;
    // Fetched once and used twice: it closes the old period and becomes the opening value of the
    // new one. The append must run before `opening` is overwritten, or the ratio would come out as
    // 1.
    nb::object last_day = obj.attr("last_day_net_value");
    obj.attr(periods).attr("append")(period(last_key, last_day, obj.attr(opening)));
    obj.attr(last) = key;
    obj.attr(opening) = last_day;
}

// Expects days in ascending order. A period is closed only when a day of another one arrives, so
// the newest month and year stay open until stop.
void update(nb::handle obj, nb::handle date, nb::handle net_value) {
    int64_t d = whole(date);
    // For 20240315 the month key is 202403 and the year key is 2024.
    int64_t month = dates::floor_div(d, 100), year = dates::floor_div(d, 10000);
    if (is_zero(obj.attr("begig_date")))
        obj.attr("begig_date") = date;
    // Seeding the keys with the current period makes close_period a no-op on the first day;
    // otherwise a period with key 0 would be appended.
    if (is_zero(obj.attr("last_month")))
        obj.attr("last_month") = month;
    if (is_zero(obj.attr("last_year")))
        obj.attr("last_year") = year;
    // Both closings read last_day_net_value, which must still be the previous day's value, so it
    // is replaced only after them.
    close_period(obj, month, "last_month", "last_month_net_value", "month_value");
    close_period(obj, year, "last_year", "last_year_net_value", "year_value");
    obj.attr("last_day_net_value") = net_value;
}

void write_periods(nb::handle channel, const char *title, nb::handle periods) {
    write_log(channel, nb::str(title));
    for (nb::handle pair : periods) {
        double pct = stats::percent_return(float_value(pair[1]));
        // The 3 given to unsigned_zero matches the three decimals of the format; change them
        // together.
        write_log(channel, percent_format("%d\t%0.3f%%", nb::make_tuple(pair[0], stats::unsigned_zero(pct, 3))));
    }
}

// Closes the open periods without resetting any state, so it belongs once at the end of a run,
// after update has seen the last day. A second call would append both periods again.
void stop(nb::handle obj, nb::handle date, nb::handle net_value) {
    int64_t d = whole(date);
    int64_t month = dates::floor_div(d, 100), year = dates::floor_div(d, 10000);
    // If the previous month closed at 1.10 and the run ends at 1.21, this month is stored as 1.21
    // / 1.10 = 1.1.
    obj.attr("month_value").attr("append")(period(month, net_value, obj.attr("last_month_net_value")));
    obj.attr("year_value").attr("append")(period(year, net_value, obj.attr("last_year_net_value")));

    nb::object channel = obj.attr("LOG_SUMMARY_REPORT");
    write_periods(channel, "月度净值", obj.attr("month_value"));
    write_periods(channel, "年度净值", obj.attr("year_value"));

    int64_t first = qt::bind::day_number(obj.attr("begig_date"));
    int64_t last = qt::bind::day_number(date);
    // The distance is taken without sign, and the first day is not counted: a run that begins and
    // ends on the same day gives 0 days.
    int64_t days = first > last ? first - last : last - first;
    stats::Annual a = stats::annualise(float_value(net_value), days);
    write_log(channel, percent_format("共 %d 天， 共 %.5f 年，年化收益：%0.2f%%",
                                      nb::make_tuple(days, a.years, stats::unsigned_zero(a.annual_return * 100, 2))));
}

}  // namespace

void add_section(nb::module_ &m) {
    auto arg = [](const char *name) { return nb::arg(name).none(); };
    qt::kit::ClassDef(m, "SectionNetValue")
        .attr("__doc__", nb::str("Month and year returns of one unit's daily net value."))
        .def("__init__", &init, arg("market"))
        .def("update", &update, arg("date"), arg("net_value"),
             "Closes the open month and year when `date` lies in a later one.")
        .def("stop", &stop, arg("date"), arg("net_value"),
             "Closes the open month and year with the final net value and writes the summary.")
        .finish();
}

}  // namespace statist

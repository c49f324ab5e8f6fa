// The dividend cache and its queries, the dividend yield, restored prices and
// the day's rate of change.
#include "vault.hpp"

#include "qtbind/dividend_prices.hpp"
#include "qtbind/sql_args.hpp"

#include <algorithm>
#include <vector>

namespace market_vault {

namespace {

// Fetches only the ids not yet cached, in one query, and does not touch the database when nothing
// is left to fetch.
void load_dividend(nb::handle self, nb::handle stocks_id) {
    // Comes before the loop, because iterating over a plain string would yield its single
    // characters as ids.
    qt::bind::refuse_text_codes(stocks_id, "stocks_id");
    nb::object cached = self.attr("dividends");
    nb::list wanted;
    for (nb::handle id : stocks_id)
        if (!qt::kit::contains(cached, id))
            wanted.append(id);
    if (wanted.size() == 0)
        return;
    nb::object loaded = queries("get_stock_dividend_allotment_all")(self.attr("database"), wanted);
    // Builds a new dict instead of extending the cached one, so a reference taken earlier does not
    // see the new stocks. Whoever needs them must read the attribute again, as dividends_of does.
    // The loaded entries go in last and win over equal keys.
    nb::dict merged;
    merged.update(cached);
    merged.update(loaded);
    self.attr("dividends") = merged;
}

nb::object query_dividend_by_reg_date(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    nb::object records = dividends_of(self, stock_id);
    if (records.is_none())
        return nb::none();
    // The records are keyed by ex-date, so a registration date needs a scan over the values; the
    // first match is returned.
    for (nb::handle record : records.attr("values")())
        if (nb::object(record["reg_date"]).equal(datetime))
            return nb::borrow(record);
    return nb::none();
}

// (ex-date, record) pairs of the window begtime < k <= endtime, sorted.
nb::list dividends_between(nb::handle self, nb::handle stock_id, nb::handle begtime,
                           nb::handle endtime, bool reverse) {
    nb::list pairs;
    nb::object records = dividends_of(self, stock_id);
    if (records.is_none())
        return pairs;
    for (auto [k, record] : nb::borrow<nb::dict>(records))
        if (begtime < k && k <= endtime)
            pairs.append(nb::make_tuple(k, record));
    // Sorts on the date alone, so the records themselves need not be comparable.
    nb::object first = qt::kit::import("operator").attr("itemgetter")(0);
    pairs.attr("sort")(nb::arg("key") = first, nb::arg("reverse") = reverse);
    return pairs;
}

nb::dict query_dividends(nb::handle self, nb::handle stock_id, nb::handle begtime,
                         nb::handle endtime, nb::handle reverse) {
    nb::dict out;
    // The value's type depends on the outcome: an empty dict when the window holds no dividend, a
    // list of (ex-date, record) pairs otherwise.
    out[stock_id] = nb::dict();
    nb::list pairs = dividends_between(self, stock_id, begtime, endtime, qt::kit::truthy(reverse));
    if (pairs.size() > 0)
        out[stock_id] = pairs;
    return out;
}

nb::list divs_by_announcement(nb::handle self, nb::handle stock_id, nb::handle beg_time,
                              nb::handle end_time) {
    nb::list out;
    nb::object records = dividends_of(self, stock_id);
    if (records.is_none())
        return out;
    for (nb::handle record : records.attr("values")()) {
        nb::object day = record["announcement_date"];
        // Both ends are inclusive here, unlike dividends_between, which leaves out its start. The
        // pairs come in the records' own order, unsorted.
        if (beg_time <= day && day <= end_time)
            out.append(nb::make_tuple(day, record["dividend"]));
    }
    return out;
}

nb::object get_dyr(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    // Same month and day one year earlier: 20200315 gives 2019 * 10000 + 315 = 20190315. For
    // 20200229 the result 20190229 is no real date, but it is only compared as a number.
    nb::object start = (datetime.floor_div(nb::int_(10000)) - nb::int_(1)) * nb::int_(10000) +
                       datetime % nb::int_(10000);
    nb::object total = nb::int_(0);
    for (nb::handle pair : divs_by_announcement(self, stock_id, start, datetime)) {
        // Each payment is weighted with the capital on its own announcement day, not with today's;
        // payments without a capital figure are left out.
        nb::object capital = self.attr("get_capital")(pair[0], stock_id);
        if (qt::kit::truthy(capital))
            total = total + nb::object(pair[1]) * capital;
    }
    nb::object close = nearest_price(self, stock_id, datetime)[0];
    nb::object capital = self.attr("get_capital")(datetime, stock_id);
    // Guards the division below, where a zero close or capital would make the divisor zero; the
    // answer is then 0, not None.
    if (!qt::kit::truthy(capital) || !qt::kit::truthy(close))
        return nb::int_(0);
    // The close is held in hundredths. With a close of 2000, a capital of 1000 and a total of
    // 5000, value is 20 * 1000 = 20000 and the result is 0.25.
    nb::object value = close / nb::int_(100) * capital;
    return total / value;
}

nb::object get_dividend_price(nb::handle self, nb::handle stock_id, nb::handle near_report_date,
                              nb::handle datetime) {
    nb::tuple found = nearest_price(self, stock_id, datetime);
    dividends_of(self, stock_id);
    nb::object price = found[0];
    if (!qt::kit::truthy(price))
        return nb::none();
    // Newest first, each record is applied to the price left by the one before, stepping back
    // towards the report date. The window ends at found[1], the day the price belongs to, so
    // ex-dates after that day are not applied. Without any record the price is returned unchanged.
    for (nb::handle pair : dividends_between(self, stock_id, near_report_date, found[1], true))
        price = py_float(re_price_hundredths(price, pair[1]));
    return price;
}

nb::object query_rate(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    nb::object close = hook(self, Hook::close, stock_id, datetime);
    if (!qt::kit::truthy(close))
        return nb::none();
    // Raises if `datetime` is not in the calendar or is its first day. For a close of 1100 and an
    // adjusted previous close of 1000 the rate is 0.1.
    nb::object pre_close = previous_close(self, stock_id, datetime);
    return (close - pre_close) / pre_close;
}

}  // namespace

// Loads the stock on first access and returns None if the query had nothing for it. Such a stock
// stays out of the cache, so each later call queries again.
nb::object dividends_of(nb::handle self, nb::handle stock_id) {
    if (!qt::kit::contains(self.attr("dividends"), stock_id))
        load_dividend(self, nb::make_tuple(stock_id));
    // Read again on purpose: load_dividend replaces the dict, so one fetched before the load would
    // lack the new stock.
    nb::object cached = self.attr("dividends");
    if (!qt::kit::contains(cached, stock_id))
        return nb::none();
    return cached[stock_id];
}

// None covers both a stock without records and a day that is no ex-date.
nb::object dividend_on(nb::handle self, nb::handle stock_id, nb::handle day) {
    nb::object records = dividends_of(self, stock_id);
    if (records.is_none())
        return nb::none();
    return records.attr("get")(day);
}

nb::object previous_close(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    nb::object days = calendar(self);
    // On the first calendar day the index becomes -1, which day_at rejects with IndexError.
    nb::object previous = day_at(days, position(days, datetime) - 1);
    nb::object close = nearest_price(self, stock_id, previous)[0];
    // Looks up the day itself, not the previous one: when `datetime` is an ex-date, the earlier
    // close has to be adjusted to be comparable with that day's prices.
    nb::object record = dividend_on(self, stock_id, datetime);
    if (qt::kit::truthy(record))
        close = py_float(pre_price_hundredths(close, record));
    return close;
}

// Prices here are in hundredths while the shared formula takes whole units, hence the conversion
// both ways: 1050 goes in as 10.5, and a result of 10.0 comes back as 1000.
double pre_price_hundredths(double price, nb::handle record) {
    return qt::bind::dividend_pre_price(price / 100, record) * 100;
}

double pre_price_hundredths(nb::handle price, nb::handle record) {
    return pre_price_hundredths(float_value(price), record);
}

double re_price_hundredths(nb::handle price, nb::handle record) {
    return qt::bind::dividend_re_price(float_value(price) / 100, record) * 100;
}

// get_dynamic_pe calls get_dividend_price through the Python attribute with positional arguments,
// so its name and argument order matter beyond outside callers.
void add_dividends(qt::kit::ClassDef &cls) {
    cls.def("get_DYR", &get_dyr, arg("stock_id"), arg("datetime"),
            "Dividend yield of the year up to the date (cash per ten shares against the close).")
        .def("get_divs_by_announcement_date", &divs_by_announcement, arg("stock_id"),
             arg("beg_time"), arg("end_time"))
        .def("query_rate", &query_rate, arg("stock_id"), arg("datetime"),
             "The day's change against the previous close, adjusted for an ex-rights day.")
        .def("query_dividend", &dividend_on, arg("stock_id"), arg("datetime"))
        .def("query_dividend_by_reg_date", &query_dividend_by_reg_date, arg("stock_id"),
             arg("datetime"))
        .def("query_dividends", &query_dividends, arg("stock_id"), arg("begtime"),
             arg("endtime"), arg("reverse") = false)
        .def("load_dividend", &load_dividend, arg("stocks_id"))
        .def("get_dividend_price", &get_dividend_price, arg("stock_id"), arg("near_report_date"),
             arg("datetime"), "The nearest close restored through the ex-rights days since the report.");
}

}  // namespace market_vault

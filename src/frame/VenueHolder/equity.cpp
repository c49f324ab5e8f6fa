// EquityBin: the stock container with its loaders and the day bars built from quotes.
#include "venue.hpp"

#include "qtcore/local_today.hpp"

#include <chrono>
#include <string>

namespace venue {

namespace {

using qt::kit::import;


// Python's own ordering, so ints and floats mix; values that cannot be compared throw.
bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

void write_sys(nb::handle text) { module.attr("log").attr("WriteLog")("sys", text); }

// Whole seconds, cut off rather than rounded: 1.9 seconds is logged as 1.
long long seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

nb::object base_class() { return module.attr("VenueHolder"); }

// Members and names read per tick event.
nb::handle g_hq, g_k_day, g_calc;

void init(nb::handle self, nb::handle env) {
    nb::object k_day = data_type("k_day"), div = data_type("div");
    nb::object get = env.attr("get");
    // Must come before the base initialiser, which reads the environment. Asking for day bars
    // forces dividends on: {k_day: {...}, div: None} becomes div: {}, so the base no longer
    // removes div. The caller's own environment is changed by this.
    if (truthy(get(k_day)) && get(div).is_none())
        env[div] = nb::dict();
    base_class().attr("__init__")(self, env);
    self.attr("day_bar") = nb::dict();
}

// Keeps the running day bar of each code; a record of another date than its
// code's bar pushes that bar into k_day and opens a new one.
void build_day_bars(nb::handle self, nb::handle datas) {
    nb::dict bars = nb::borrow<nb::dict>(self.attr("day_bar"));
    nb::object k_day = nb::steal(PyObject_GetItem(self.attr("containers").ptr(), g_k_day.ptr()));
    if (!k_day.is_valid())
        throw nb::python_error();
    nb::object st_bar = module.attr("stBarData");
    nb::object stock = module.attr("MARKET").attr("stock");
    for (nb::handle rec : datas) {
        nb::object code = rec["code"], date = rec["date"];
        // Null without an error means a code not seen before; null with an error, such as an
        // unhashable code, is thrown.
        PyObject *found = PyDict_GetItemWithError(bars.ptr(), code.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        // Holds a reference of its own, as the dict entry may be replaced below while the old bar
        // is still in use.
        nb::object bar = nb::borrow(found);
        // Any differing date closes the bar, not just a later one. After quotes dated 20240314,
        // the first one dated 20240315 pushes the bar of the 14th; the bar of the 15th stays in
        // day_bar until yet another date arrives for that code.
        if (!found || !bar.attr("date").equal(date)) {
            if (found) {
                nb::dict k;
                k["code"] = bar.attr("code");
                k["time"] = bar.attr("time");
                k["date"] = bar.attr("date");
                k["close"] = bar.attr("close_price");
                k["open"] = bar.attr("open_price");
                k["high"] = bar.attr("high_price");
                k["low"] = bar.attr("low_price");
                k["period"] = "day";
                nb::list one;
                one.append(k);
                // The data set takes a list of records, hence the list of one. None fills the
                // place where store_records passes on_tick.
                k_day.attr("update")(one, nb::none());
            }
            bar = st_bar(nb::arg("gateway_name") = stock, nb::arg("code") = code,
                         nb::arg("date") = date, nb::arg("time") = rec["time"],
                         nb::arg("open_price") = rec["open"], nb::arg("high_price") = rec["high"],
                         nb::arg("low_price") = rec["low"], nb::arg("close_price") = rec["close"]);
            bars[code] = bar;
        } else {
            // Bar 10.5 high and 10.1 low, record 10.8 and 10.2: the high moves to 10.8 and the low
            // stays.
            nb::object high = rec["high"], low = rec["low"];
            if (less(bar.attr("high_price"), high))
                bar.attr("high_price") = high;
            if (less(low, bar.attr("low_price")))
                bar.attr("low_price") = low;
        }
        // Runs for new and running bars alike, so the close is that of the latest record.
        bar.attr("close_price") = rec["close"];
    }
}

void ref_user_data(nb::handle self, nb::handle type, nb::handle datas, nb::handle on_tick) {
    nb::object env = self.attr("market_env");
    // The key is tested before it is read, since indexing a missing one would raise. The k_day
    // test matters because build_day_bars looks that data set up without a fallback.
    if (contains(env, g_calc) && truthy(env[g_calc]) && type.equal(g_hq) && contains(env, g_k_day))
        build_day_bars(self, datas);
    // Stored after the bars are built, so a day that has just ended is already in k_day when the
    // new quotes reach their own data set.
    store_records(self, type, datas, on_tick);
}

// The record of one stock line: its first word as the code, then the rest of
// the line after the next run of white space as the name (names may hold
// blanks). White space before the code is not part of it.
nb::object stock_line(nb::handle line, nb::handle re_split) {
    // One split at most, so "600000 Some Long Name" gives "600000" and "Some Long Name". A blank
    // line or a lone code gives a single piece and yields None.
    nb::object pieces = re_split(line.attr("strip")(), nb::arg("maxsplit") = 1);
    if (nb::len(pieces) < 2)
        return nb::none();
    nb::dict rec;
    rec["code"] = pieces[0];
    rec["name"] = pieces[1];
    return rec;
}

void load_info_from_file(nb::handle self, nb::handle container, nb::handle, nb::handle) {
    // Stays true unless the file carries a current date, so a missing, empty or unreadable file
    // leads to a fetch.
    bool refresh = true;
    nb::list codes;
    long long today = qt::local_today();
    nb::object base = module.attr("corekit").attr("get_path_dirname")();
    write_sys(nb::str("baseRoot:") + nb::str(base));
    nb::object path = nb::str(base) + nb::str("/rec/codes.txt");
    bool exists = truthy(import("os.path").attr("exists")(path));
    write_sys((exists ? nb::str("codeFile exists ") : nb::str("codeFile not exists ")) + path);

    // A missing file (a fresh clone has none) is no failure: the line above says so.
    if (exists) try {
        nb::object text = qt::kit::read_text(path, "utf-8");
        if (nb::len(text) > 0) {
            nb::list lines = nb::list(text.attr("split")("\n"));
            // The first line is the date on which the list was written. If it is not a number, the
            // outer handler logs the error and no line of the file is used.
            nb::object date = import("builtins").attr("int")(lines[0]);
            // With 20240315 in the file, the list is current on the 15th and due for refresh on
            // the 16th.
            if (!less(date, nb::int_(today)))
                refresh = false;
            nb::object re_split = import("re").attr("compile")("\\s+").attr("split");
            for (size_t i = 1; i < lines.size(); ++i) {
                // A line that fails costs only itself. Exceptions outside Exception, such as
                // KeyboardInterrupt, pass through both handlers.
                try {
                    nb::object rec = stock_line(lines[i], re_split);
                    if (!rec.is_none())
                        codes.append(rec);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception))
                        throw;
                }
            }
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        nb::object value = nb::borrow(e.value());
        // The formatter is given only the exception, so the traceback has to be attached to it
        // first.
        if (e.traceback().is_valid())
            PyException_SetTraceback(value.ptr(), e.traceback().ptr());
        nb::object lines = import("traceback").attr("format_exception")(value);
        write_sys(nb::str("").attr("join")(lines));
    }

    write_sys(nb::str("load codes {}").format(codes.size()));
    if (refresh) {
        nb::object fresh = helpers().attr("get_codes_from_web")();
        // An empty answer keeps the codes read from the old file and leaves that file as it was.
        if (nb::len(fresh) > 0) {
            codes = nb::list(fresh);
            // Opening truncates the file but does not create the rec directory, which must exist.
            nb::object f = import("builtins").attr("open")(path, "w", nb::arg("encoding") = "utf-8");
            try {
                // The date line first, then code, tab, name: the layout the reading part above
                // expects, so both must change together.
                f.attr("write")(nb::str("{}\n").format(today));
                for (nb::handle r : codes)
                    f.attr("write")(nb::str("{}\t{}\n").format(nb::str(r["code"]), nb::str(r["name"])));
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        }
    }
    write_sys(nb::str("reQuery codes [{}] {} ").format(nb::bool_(refresh), codes.size()));
    if (codes.size() > 0) {
        auto t0 = std::chrono::steady_clock::now();
        nb::object append = container.attr("append");
        for (nb::handle r : codes)
            append(r);
        print_loaded(nb::str("marketvault load {} stock infos, use {}s")
                         .format(codes.size(), seconds_since(t0)));
    }
}

void load_div_from_file(nb::handle self, nb::handle container, nb::handle begin_time,
                        nb::handle end_time) {
    // Both ends of the date range are included. The order by date, then id, decides which row of a
    // day comes first below.
    nb::list rows = query_rows(
        "SELECT `id`, `date`, `type`, `dividend`, `price`, `transfer`, `qty`, `preFlow`, "
        "`preTotal`, `flow`, `total`, `announcement_date`, `reg_date` "
        "FROM std_stock_dividend_allotment "
        "WHERE (`type` = 1 OR `type` = 11) AND `date` >= %s AND `date` <= %s "
        "ORDER BY `date`, `id`",
        nb::make_tuple(begin_time, end_time));
    nb::object to_int = import("builtins").attr("int"), to_float = import("builtins").attr("float");
    nb::dict by_code;  // code -> date -> record, in order of first row
    for (nb::handle row : rows) {
        // The indexes follow the column order of the SELECT: 3 to 6 are dividend, price, transfer
        // and qty, and 12 is reg_date. Inserting a column before these shifts them.
        nb::object code = row[0];
        nb::object date = to_int(row[1]);
        long long type = nb::cast<long long>(to_int(row[2]));
        if (type != 1 && type != 11)
            continue;
        nb::object dividend = to_float(row[3]), price = to_float(row[4]);
        nb::object transfer = to_float(row[5]), qty = to_float(row[6]);
        nb::object reg = row[12];
        // A null or empty registration date becomes 0.
        nb::object reg_date = truthy(reg) ? to_int(reg) : nb::int_(0);
        if (!by_code.contains(code))
            by_code[code] = nb::dict();
        // Refers to the dict inside by_code, not to a copy, so the writes below land there.
        nb::dict dates = nb::borrow<nb::dict>(by_code[code]);
        // Rows of one code and date merge into one record by adding the four amounts: a dividend
        // of 0.5 and a transfer of 0.2 in two rows give one record with both. The registration
        // date is that of the first row.
        if (dates.contains(date)) {
            nb::object rec = dates[date];
            rec["dividend"] = rec["dividend"] + dividend;
            rec["price"] = rec["price"] + price;
            rec["transfer"] = rec["transfer"] + transfer;
            rec["qty"] = rec["qty"] + qty;
        } else {
            nb::dict rec;
            rec["code"] = code;
            rec["dividend"] = dividend;
            rec["transfer"] = transfer;
            rec["qty"] = qty;
            rec["price"] = price;
            rec["reg_date"] = reg_date;
            rec["date"] = date;
            dates[date] = rec;
        }
    }
    size_t count = 0;
    nb::object append = container.attr("append");
    // Records go in code by code, with dates ascending inside each code, not in date order
    // overall.
    for (auto [code, dates] : by_code)
        for (auto [date, rec] : nb::borrow<nb::dict>(dates)) {
            append(rec);
            ++count;
        }
    print_loaded(nb::str("marketvault load {} div datas").format(count));
}

void load_div_data(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    nb::object div = data_type("div");
    // The attribute self.div used below exists only when the environment left dividends selected.
    if (!contains(self.attr("containers"), div))
        return;
    nb::object days = self.attr("market_env").attr("get")("div_preload");
    // Only a missing or None setting means 30; a 0 is kept.
    if (days.is_none())
        days = nb::int_(30);
    // One day more than asked for: 30 days give an offset of -31 from begin_time.
    nb::object start = module.attr("corekit").attr("get_offset_datetime")(
        begin_time, -days - nb::int_(1));
    self.attr("load_div_from_file")(self.attr("div"), start, end_time);
}

void load_k_data(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    nb::object env = self.attr("market_env");
    nb::object k_day = data_type("k_day");
    // Unlike the dividends, day bars are loaded only when the environment names them.
    if (!contains(env, k_day))
        return;
    // The environment's k_day value must be a dict here, and pre_load, where given, a number.
    nb::object days = env[k_day].attr("get")("pre_load", 30);
    nb::object start = module.attr("corekit").attr("get_offset_datetime")(
        begin_time, -days - nb::int_(1));
    nb::list params;
    params.append(start);
    params.append(begin_time);
    // The start is included and begin_time is not, so bars dated begin_time are left out of the
    // preload.
    std::string sql = "SELECT `code`, `time`, `open`, `high`, `low`, `close` FROM tdx_day_data "
                      "WHERE `time` >= %s AND `time` < %s";
    nb::object codes = env.attr("get")("codes");
    // Anything but a non-empty list means no filter, and the bars of all codes in the window are
    // read.
    if (PyList_Check(codes.ptr()) && nb::len(codes) > 0) {
        nb::object prefix = helpers().attr("code_add_prefix");
        sql += " AND `code` IN (";
        for (size_t i = 0; i < nb::len(codes); ++i) {
            // Three codes give "%s, %s, %s". The codes themselves travel in params, after the two
            // dates and in the same order as the placeholders.
            sql += i ? ", %s" : "%s";
            params.append(prefix(codes[i]));
        }
        sql += ")";
    }
    sql += " ORDER BY `time` DESC";
    nb::list rows = query_rows(sql.c_str(), params);

    auto t0 = std::chrono::steady_clock::now();
    nb::object to_int = import("builtins").attr("int"), to_float = import("builtins").attr("float");
    nb::list bars;
    // Walks the newest-first result backwards to get the oldest bar first. The test comes before
    // the decrement, so three rows visit 2, 1, 0 and an empty result visits none, although the
    // index is unsigned.
    for (size_t i = rows.size(); i-- > 0;) {
        nb::object row = rows[i];
        nb::dict bar;
        bar["code"] = row[0];
        bar["date"] = to_int(row[1]);
        bar["open"] = to_float(row[2]);
        bar["high"] = to_float(row[3]);
        bar["low"] = to_float(row[4]);
        bar["close"] = to_float(row[5]);
        bars.append(bar);
    }
    // Python's sort is stable, so bars of one date keep the order they were read in.
    bars.attr("sort")(nb::arg("key") = import("operator").attr("itemgetter")("date"));
    self.attr("k_day").attr("update")(bars, nb::none());
    // The clock was started after the query, so the time covers only converting and storing the
    // rows.
    print_loaded(nb::str("marketvault load {} k_day preload datas use {}s")
                     .format(rows.size(), seconds_since(t0)));
}

}  // namespace

// Needs the base class already registered, and fills the three handles that the per-event code
// reads before any instance can exist.
void add_equity(nb::module_ &m, nb::handle base) {
    g_hq = data_type("hq").release();
    g_k_day = data_type("k_day").release();
    g_calc = nb::str("k_day_calc").release();
    struct Row {
        const char *member, *keys, *data_class;
        int max_cache;
    };
    // A size of -1 leaves max_cache out of the entry. No row names types, so each data set here
    // uses FieldLayouts.dtype.
    const Row rows[] = {
        {"hq", "keys_stock_hq", "DictArrayRing", 100},
        {"hhq", "keys_stock_hhq", "DictArrayRing", 1000},
        {"order", "keys_stock_order", "DictArrayRing", 1000},
        {"tran", "keys_stock_tran", "DictArrayRing", 1000},
        {"index", "keys_index", "DictArrayRing", 1000},
        {"k_min", "keys_K", "DictArrayRing", 1000},
        {"k_day", "keys_K", "DictArrayRing", 250},
        {"rehb", "keys_rehb", "DictArrayRing", 250},
        {"info", "keys_stock_info", "DictArray", -1},
        {"div", "keys_div", "DictArray", -1},
    };
    nb::dict table;
    for (const Row &r : rows)
        table[data_type(r.member)] = conf_entry(r.keys, r.data_class, nullptr, r.max_cache);
    nb::dict market;
    market["market"] = module.attr("MARKET").attr("stock");

    // Replaces the constructor and ref_user_data and inherits the rest, startup included. That
    // finds the underscored loaders below by name; the load_..._from_file methods lack the marker
    // and run only when those call them.
    qt::kit::ClassDef(m, "EquityBin", nb::make_tuple(base))
        .attr("__doc__", nb::str("股票市场数据集合容器"))
        .attr("_conf", market)
        .attr("_container_conf", table)
        .def("__init__", &init, nb::arg("market_env"))
        .def("ref_user_data", &ref_user_data, nb::arg("type").none(), nb::arg("datas").none(),
             nb::arg("on_tick").none(),
             "Stores the records of one tick event; with k_day_calc, builds day bars from quotes.")
        .def("load_info_from_file", &load_info_from_file, nb::arg("container"),
             nb::arg("begin_time").none(), nb::arg("end_time").none(),
             "Loads the stock list from rec/codes.txt, refreshed from the stock-list source.")
        .def("load_div_from_file", &load_div_from_file, nb::arg("container"),
             nb::arg("begin_time").none(), nb::arg("end_time").none(),
             "Loads the dividend records of the days from begin_time to end_time.")
        .def("_load_div_data", &load_div_data, nb::arg("begin_time").none(),
             nb::arg("end_time").none())
        .def("_load_info", [](nb::handle self, nb::handle b, nb::handle e) {
            // Goes through the instance, so a subclass can replace the file loader and still be
            // started the same way.
            self.attr("load_info_from_file")(self.attr("info"), b, e);
        }, nb::arg("begin_time").none(), nb::arg("end_time").none())
        .def("_load_k_data", &load_k_data, nb::arg("begin_time").none(),
             nb::arg("end_time").none())
        .finish();
}

}  // namespace venue

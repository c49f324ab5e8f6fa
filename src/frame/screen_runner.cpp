// Yearly selection policy over the multi-factor records and its calendar gate.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"

namespace nb = nanobind;
using qt::kit::contains;
using qt::kit::truthy;
using qt::py::checked;
using qt::py::compare;
using qt::py::item;
using qt::py::set_item;
using qt::py::to_double;

namespace {

// Picks stocks when a calendar window opens, at most once a year for each window, by ranking
// yearly financial records, and exposes the policy and its gate as Python classes. startup puts
// the record source, the gate and an empty store of results on the Python object, so it has to run
// before process. process asks the gate first, then adds price ratios to the records, drops those
// with a non-positive ranked value, ranks the rest and returns them with the held stocks that fail
// the same test. Apart from the module handle below, state lives in attributes of the Python
// objects.
nb::handle g_module;  // this module: share_queries, league_table, metric_screen, corekit, log

// The name is looked up on the module at each call, so a class or submodule replaced from Python
// takes effect at its next use. g_module must be set before the first call.
nb::object mod(const char *name) { return g_module.attr(name); }

auto a(const char *name) { return nb::arg(name).none(); }

// ---- time_hittest ----

void hittest_init(nb::handle self) {
    // time_unit and hit_flag are parallel lists: entry i of hit_flag says whether window i of
    // time_unit has fired in reset_year. add_timerange therefore appends to both, and their
    // lengths must stay equal.
    self.attr("time_unit") = nb::list();
    self.attr("hit_flag") = nb::list();
    self.attr("reset_year") = nb::int_(0);
}

void add_timerange(nb::handle self, nb::handle time_begin, nb::handle time_end) {
    self.attr("time_unit").attr("append")(mod("share_queries").attr("class_time_range")(time_begin, time_end));
    self.attr("hit_flag").attr("append")(false);
}

// Splits a YYYYMMDD number into year and month-day: 20240430 gives 2024 and 430, which lies in the
// window 428 to 512. Asking changes state, because a hit marks its window: with that single
// window, the same date asked twice gives true and then false.
bool hit_test(nb::handle self, nb::handle datetime) {
    nb::object divided = checked(PyNumber_TrueDivide(datetime.ptr(), nb::int_(10000).ptr()));
    nb::object year = checked(PyNumber_Long(divided.ptr()));
    nb::object mmdd = checked(PyNumber_Remainder(datetime.ptr(), nb::int_(10000).ptr()));
    nb::object flags = self.attr("hit_flag");
    // A differing year, earlier as well as later, clears the flags, so a replay that starts again
    // from an older year finds its windows unfired. The initial reset_year of 0 makes the first
    // call take this branch.
    if (compare(year, self.attr("reset_year"), Py_NE)) {
        self.attr("reset_year") = year;
        for (size_t i = 0, n = nb::len(flags); i < n; ++i)
            set_item(flags, nb::int_(i), Py_False);
    }
    nb::object windows = self.attr("time_unit");
    for (size_t i = 0, n = nb::len(windows); i < n; ++i) {
        nb::int_ at(i);
        // The flag is tested before the window, so a fired window is not asked again that year.
        // The scan stops at the first hit, which leaves a second overlapping window to fire on a
        // later call.
        if (!truthy(item(flags, at)) && truthy(item(windows, at).attr("hit_test")(mmdd))) {
            set_item(flags, at, Py_True);
            return true;
        }
    }
    return false;
}

// ---- class_policy_sel_mutil_actor ----

void policy_init(nb::handle self) {
    // create_rank_obj and process iterate actors, so set_mutil_actor has to replace this None
    // before either of them runs.
    self.attr("actors") = nb::none();
    self.attr("batch") = nb::int_(0);
    self.attr("batch_number") = nb::int_(10);
    self.attr("extra_metric_screen") = nb::none();
}

void startup(nb::handle self) {
    nb::object source = mod("share_queries").attr("class_mutil_actors_datas")();
    self.attr("stock_m_actor_datas") = source;
    source.attr("startup")(self.attr("database"));
    nb::object gate = mod("time_hittest")();
    self.attr("time_hittest") = gate;
    gate.attr("add_timerange")(428, 512);
    // A fresh dict on each startup drops the selections stored by an earlier run.
    self.attr("m_actor_datas") = nb::dict();
    nb::object screen = self.attr("extra_metric_screen");
    if (!screen.is_none())
        screen.attr("startup")(self.attr("database"), self.attr("marketvault"));
}

// Copies the id and the value of each factor named in actors from the record. When PE, PB, cur_PE
// or cur_PB is ranked, fill_extra_data must have added it to the record first.
nb::object create_rank_obj(nb::handle self, nb::handle actor_data) {
    nb::object obj = mod("league_table").attr("rank_obj")();
    obj.attr("id") = item(actor_data, "id");
    for (nb::handle name : self.attr("actors"))
        obj.attr("append")(name, item(actor_data, name));
    return obj;
}

// A ratio of a price in hundredths to a per-share figure in currency units.
nb::object per_share_ratio(nb::handle price, double figure) {
    // A price of 1250 and a figure of 0.5 give 12.5 / 0.5 = 25. The figure must not be zero;
    // fill_extra_data tests that before it calls.
    return nb::float_(to_double(price) / 100.0 / figure);
}

// Adds PE, PB, cur_PE and cur_PB to a record, from the close nearest the
// report date and the close nearest the day.
void fill_extra_data(nb::handle self, nb::handle data, nb::handle datetime, nb::handle query_date) {
    nb::object nearest = self.attr("marketvault").attr("get_nearest_price");
    nb::object report_price = item(nearest(item(data, "id"), query_date), nb::int_(0));
    nb::object cur_price = item(nearest(item(data, "id"), datetime), nb::int_(0));
    // A ratio stays 0 when its per-share figure is zero or its price is None. record_fails rejects
    // 0 for a ranked ratio, so 0 also stands for a ratio that could not be computed. A negative
    // EPS gives a negative PE, which is rejected the same way.
    nb::object pe = nb::int_(0), pb = nb::int_(0), cur_pe = nb::int_(0), cur_pb = nb::int_(0);
    nb::object eps = item(data, "EPS");
    if (compare(eps, nb::int_(0), Py_NE)) {
        double figure = to_double(eps);
        if (!cur_price.is_none())
            cur_pe = per_share_ratio(cur_price, figure);
        if (!report_price.is_none())
            pe = per_share_ratio(report_price, figure);
    }
    nb::object navps = item(data, "NAVPS");
    if (compare(navps, nb::int_(0), Py_NE)) {
        double figure = to_double(navps);
        if (!cur_price.is_none())
            cur_pb = per_share_ratio(cur_price, figure);
        if (!report_price.is_none())
            pb = per_share_ratio(report_price, figure);
    }
    // The four keys are written into the record passed in, not into a copy, and are set on every
    // path, so the later reads by record_fails and create_rank_obj find them.
    set_item(data, nb::str("PE"), pe);
    set_item(data, nb::str("PB"), pb);
    set_item(data, nb::str("cur_PE"), cur_pe);
    set_item(data, nb::str("cur_PB"), cur_pb);
}

// True when a ranked ratio or return of the record is not positive.
bool record_fails(nb::handle self, nb::handle data) {
    nb::object actors = self.attr("actors");
    for (const char *name : {"PE", "PB", "cur_PE", "cur_PB", "ROIC", "ROA"}) {
        nb::str key(name);
        // Only factors present in actors can reject a record: a negative PE does no harm when the
        // ranking uses ROIC alone.
        if (contains(actors, key) && compare(item(data, key), nb::int_(0), Py_LE))
            return true;
    }
    return false;
}

nb::object process(nb::handle self, nb::handle datetime, nb::handle stock_positions) {
    // The pair of None values tells the caller that this is not a selection day, which differs
    // from a selection day with an empty sell list.
    if (!truthy(self.attr("time_hittest").attr("hit_test")(datetime)))
        return nb::make_tuple(nb::none(), nb::none());
    nb::list held;
    if (!stock_positions.is_none() && truthy(stock_positions))
        for (nb::handle id : stock_positions.attr("keys")())
            held.append(id);
    // For 20240430 the year is 2024, and 20240101 goes to get_pre_date_nearby. Its result is the
    // date under which all records are looked up.
    nb::object year = nb::borrow(datetime).floor_div(nb::int_(10000));
    nb::object query_date =
        mod("corekit").attr("get_pre_date_nearby")(year * nb::int_(10000) + nb::int_(101));

    nb::object stored = self.attr("m_actor_datas");
    nb::object key = nb::make_tuple(datetime, query_date);
    if (contains(stored, key))
        return item(stored, key);

    nb::object source = self.attr("stock_m_actor_datas");
    nb::list sell;
    for (nb::handle id : held) {
        nb::object record = source.attr("get")(id, query_date);
        // A held stock without a record for query_date is skipped, so it does not reach the sell
        // list.
        if (!truthy(record))
            continue;
        fill_extra_data(self, record, datetime, query_date);
        if (record_fails(self, record))
            sell.append(id);
    }

    nb::dict candidates;
    nb::object records = source.attr("get_by_date")(query_date);
    // Without records the error is logged and the method goes on: the ranking then runs over an
    // empty dict, and the sell list built above is still returned.
    if (!truthy(records)) {
        nb::object text = checked(PyUnicode_Format(nb::str("mutil actor data query failed by %d").ptr(),
                                                   nb::make_tuple(query_date).ptr()));
        mod("log").attr("WriteLog")("mutil_actor_error", text);
    } else {
        // Taken from the object rather than called directly, so an override in a Python subclass
        // is used.
        nb::object create = self.attr("create_rank_obj");
        for (nb::handle record : records) {
            fill_extra_data(self, record, datetime, query_date);
            if (record_fails(self, record))
                continue;
            candidates[item(record, "id")] = create(record);
        }
    }

    nb::object ranking = mod("league_table").attr("rank_group")();
    nb::object actors = self.attr("actors");
    for (nb::handle name : actors)
        ranking.attr("set_rank_type")(name, item(actors, name));
    ranking.attr("append")(datetime, candidates);
    // With the defaults from policy_init this asks for slice 0 of 10; set_batch changes both
    // numbers.
    nb::object result = ranking.attr("get_front")(datetime, self.attr("batch_number"), self.attr("batch"));

    nb::object pair = nb::make_tuple(result, sell);
    set_item(stored, key, pair);
    return pair;
}

}  // namespace

QT_MODULE(screen_runner, m) {
    using qt::kit::import;
    m.doc() = "Yearly multi-factor selection policy.";
    // Set before the classes are registered, because their methods reach the module through mod.
    g_module = m;
    m.attr("share_queries") = import("frame.share_queries");
    m.attr("league_table") = import("frame.league_table");
    m.attr("metric_screen") = import("frame.metric_screen");
    // Has to come before the policy class below: its base ScreenRunnerBase is read from m, and no
    // other line here puts that name there.
    qt::kit::star_import(m, import("frame.MainEngine"));
    m.attr("g_max_sell_pe") = nb::int_(50);

    qt::kit::ClassDef(m, "time_hittest")
        .def("__init__", &hittest_init)
        .def("add_timerange", &add_timerange, a("time_begin"), a("time_end"),
             "Adds a month-day window (MMDD, both ends included).")
        .def("hit_test", &hit_test, a("datetime"),
             "True when the day is the first of its year inside a window not yet fired that year.")
        .finish();

    qt::kit::ClassDef(m, "class_policy_sel_mutil_actor", nb::make_tuple(m.attr("ScreenRunnerBase")))
        .def("__init__", &policy_init)
        .def("set_mutil_actor", [](nb::handle self, nb::handle actors) { self.attr("actors") = actors; },
             a("actors"), "Factor name -> sort_reverse flag of the ranking.")
        .def("set_extra_filter_conditions",
             [](nb::handle self, nb::handle conditions) {
                 self.attr("extra_metric_screen") = mod("metric_screen").attr("class_metric_screen")(conditions);
             },
             a("extra_filter_conditions"), "An extra multi-factor screen over these conditions.")
        .def("set_batch",
             [](nb::handle self, nb::handle batch_num, nb::handle batch) {
                 self.attr("batch_number") = batch_num;
                 self.attr("batch") = batch;
             },
             a("batch_num"), a("batch"), "Cut the ranking into batch_num slices and take slice batch.")
        .def("startup", &startup, "Record source, calendar gate 0428-0512, empty store of selections.")
        .def("create_rank_obj", &create_rank_obj, a("actor_data"),
             "A ranking candidate of the record with the factors of actors.")
        .def("process", &process, a("datetime"), a("stock_positions"),
             "(stocks to hold, held stocks to sell) on the year's selection day, else (None, None).")
        .finish();
}

// Replay over minute stores: Lz4FileProcess walks the days of the lz4 minute
// store, FutureHQSFileProcess drives the simulated futures quote server's clock.
#include "process.hpp"
#include "replay.hpp"

#include "qtbind/paper_quote_api.hpp"
#include "qtcore/dates.hpp"

namespace qt::replay {

namespace {

using qt::kit::truthy;

// Filled by add_minute_stores before the classes are registered; SimReplay::step uses it without a
// null check.
const qt::paper_quote::Api *g_quotes = nullptr;

long long as_long(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// HHMM minutes as clock times HHMMSSmmm.
nb::list clock_minutes(nb::handle only_mins) {
    // 930 becomes 93000000, which is 09:30:00.000. None gives an empty list, and so no
    // restriction.
    nb::list out;
    if (!only_mins.is_none())
        for (nb::handle hhmm : nb::iter(only_mins))
            out.append(hhmm * nb::int_(100000));
    return out;
}

// `only_mins` lets the time through (an empty list lets every time through).
bool let_through(nb::handle only_mins, long long time) {
    if (nb::len(only_mins) == 0)
        return true;
    // The match is exact to the millisecond: an entry 930 lets 93000000 through but not 93001000.
    return qt::kit::contains(only_mins, nb::int_(time));
}

// --- Lz4FileProcess ---------------------------------------------------------------------

struct Lz4Process {
    // `infos` is the list handed to GetDay on every load, and it holds the records of the day in
    // `lastDate`.
    nb::object market, period, dtype, sl, infos, only_mins, path;
    // The 0 lies before every real date, so the first step loads a day. `lastUseIndex` is where
    // the next step begins to scan `infos`.
    long long lastDate = 0, lastUseIndex = 0;
    bool bFetchAll = false;

    // Loads until the day held is not before the one asked for. With store days 3 and 6 and the
    // clock at 4 it loads 6 and keeps it: steps on 4 and 5 find no match, and the records go out
    // once the clock reaches 6.
    void prepare_data(long long date_send) {
        while (!bFetchAll && lastDate < date_send) {
            if (truthy(sl.attr("IsOver")())) {
                bFetchAll = true;
                break;
            }
            nb::object got = sl.attr("GetDay")(infos);
            // A load that brought nothing is tried again; the loop then ends through IsOver and
            // not through this test.
            if (!truthy(got) || nb::len(infos) == 0)
                continue;
            // The date of the first record stands for the whole list. A new date sends the scan
            // back to the start.
            long long date = as_long(infos[0]["date"]);
            if (date != lastDate) {
                lastDate = date;
                lastUseIndex = 0;
            }
        }
    }
};

class Lz4Replay : public Process {
public:
    explicit Lz4Replay(nb::object self) : self_(std::move(self)), p_(*nb::inst_ptr<Lz4Process>(self_)) {}

    Start start() override {
        // The path is looked at when the run starts the process, not when the object is built.
        // Data is then answered without asking the store whether it holds any records.
        check_source_dir(p_.market, p_.path, "lz4_path");
        return Start::Data;
    }

    bool step(Pair at, Events &out) override {
        // Comes before the filter, so the store keeps up with the clock's date even at times that
        // only_mins holds back. A date missing from the store leaves a later one in `lastDate`,
        // and the step then delivers nothing.
        p_.prepare_data(at.date);
        if (!let_through(p_.only_mins, at.time) || p_.lastDate != at.date)
            return true;
        // Stays invalid until a record matches, so a step without records makes neither a list nor
        // an event.
        nb::list delivered = nb::steal<nb::list>(nullptr);
        nb::object prefix;
        Py_ssize_t n = PyList_Check(p_.infos.ptr()) ? PyList_GET_SIZE(p_.infos.ptr())
                                                    : (Py_ssize_t) nb::len(p_.infos);
        // Relies on the records being in rising order of time and on the clock only moving forward
        // within a day: the scan ends at the first later record and never goes back.
        for (Py_ssize_t i = p_.lastUseIndex; i < n; ++i) {
            nb::object rec = p_.infos[nb::int_(i)];
            nb::object tv = nb::steal(PyObject_GetItem(rec.ptr(), time_.ptr()));
            if (!tv.is_valid())
                throw nb::python_error();
            long long t = as_long(tv);
            // Keeps the record being looked at, not the one after it. With times 93000000,
            // 93000000 and 93100000, the step at 93000000 delivers the first two and stops at
            // index 2, where the next step takes up again.
            p_.lastUseIndex = i;
            if (t < at.time)
                continue;
            if (t > at.time)
                break;
            if (!prefix.is_valid())
                prefix = module.attr("helpers").attr("code_add_prefix");
            nb::object code = nb::steal(PyObject_GetItem(rec.ptr(), code_.ptr()));
            if (!code.is_valid())
                throw nb::python_error();
            // Changes the record itself, so the copy held in `infos` carries the prefixed code
            // from then on as well.
            if (PyObject_SetItem(rec.ptr(), code_.ptr(), prefix(code).ptr()) < 0)
                throw nb::python_error();
            if (!delivered.is_valid())
                delivered = nb::list();
            delivered.append(rec);
        }
        // All records of one time travel in a single tick event. It is pushed and not emitted, so
        // it reaches the engine through the batch the clock yields.
        if (delivered.is_valid())
            out.push_back(make_.tick(p_.market, p_.dtype, delivered));
        return true;
    }

private:
    // Keeps the Python object alive for as long as `p_` refers into it. It has to be declared
    // first, because `p_` is initialised from it.
    nb::object self_;
    Lz4Process &p_;
    EventMaker make_;
    nb::object time_ = interned("time"), code_ = interned("code");
};

// --- FutureHQSFileProcess ------------------------------------------------------------------

struct SimProcess {
    nb::object market, period, dtype, sim, only_mins;
};

class SimReplay : public Process {
public:
    explicit SimReplay(nb::object self) : self_(std::move(self)), p_(*nb::inst_ptr<SimProcess>(self_)) {}

    Start start() override { return Start::Data; }

    bool step(Pair at, Events &out) override {
        // The server takes a six-digit date and a time in minutes: 20300105 becomes 300105, and
        // 93000000 becomes 930.
        long long yymmdd = qt::dates::floor_mod(at.date, 1000000);
        // Set before the filter, so the server's clock moves at every step, including those at
        // which no heartbeat goes out.
        if (g_quotes->set_date_time(p_.sim.ptr(), yymmdd, qt::dates::floor_div(at.time, 100000)) < 0)
            throw nb::python_error();
        if (!let_through(p_.only_mins, at.time))
            return true;
        // The heartbeat has the shape of a market record, with the code "SIM", the clock's date
        // and time, and zeros for prices, volume and period.
        nb::dict beat;
        nb::object zero = nb::float_(0.0);
        const std::pair<const nb::object *, nb::object> fields[] = {
            {&code_, sim_},         {&time_, nb::int_(at.time)}, {&date_, nb::int_(at.date)},
            {&close_, zero},        {&open_, zero},              {&high_, zero},
            {&low_, zero},          {&volume_, nb::int_(0)},     {&period_, zero},
        };
        for (const auto &[key, value] : fields)
            if (PyDict_SetItem(beat.ptr(), key->ptr(), value.ptr()) < 0)
                throw nb::python_error();
        nb::list datas;
        datas.append(beat);
        out.push_back(make_.tick(p_.market, p_.dtype, datas));
        return true;
    }

private:
    nb::object self_;
    SimProcess &p_;
    EventMaker make_;
    nb::object sim_ = interned("SIM"), code_ = interned("code"), time_ = interned("time"),
               date_ = interned("date"), close_ = interned("close"), open_ = interned("open"),
               high_ = interned("high"), low_ = interned("low"), volume_ = interned("volume"),
               period_ = interned("period");
};

}  // namespace

void add_minute_stores(nb::module_ &m) {
    // A failed import leaves the Python error set, and throwing it here makes the import of the
    // whole module fail.
    g_quotes = qt::paper_quote::import_api();
    if (!g_quotes)
        throw nb::python_error();
    auto any = [](const char *name) { return nb::arg(name).none(); };

    nb::class_<Lz4Process>(m, "Lz4FileProcess", nb::dynamic_attr(),
                           "Replays the minute records of an lz4 minute store at their exact times.")
        .def(
            "__init__",
            [](Lz4Process *t, nb::handle market, nb::handle period, nb::handle dtype, nb::handle path,
               nb::handle begin, nb::handle end, nb::handle only_mins) {
                // The store is opened for the range here, so GetDay can be called from the first
                // step on.
                nb::object sl = module.attr("sl").attr("StockLoad")();
                sl.attr("SetPath")(path);
                sl.attr("BeginLoad")(begin, end);
                // nanobind passes raw storage to __init__, so the object is built in place. The
                // values follow the order in which the members are declared; `lastDate`,
                // `lastUseIndex` and `bFetchAll` keep their defaults.
                new (t) Lz4Process{nb::borrow(market), nb::borrow(period), nb::borrow(dtype), sl,
                                   nb::list(), clock_minutes(only_mins), nb::borrow(path)};
            },
            any("market"), any("period"), any("dtype"), any("path"), any("begin"), any("end"),
            any("only_mins"))
        .def_rw("market", &Lz4Process::market, nb::arg().none())
        .def_rw("period", &Lz4Process::period, nb::arg().none())
        .def_rw("dtype", &Lz4Process::dtype, nb::arg().none())
        .def_ro("sl", &Lz4Process::sl)
        .def_ro("infos", &Lz4Process::infos)
        .def_ro("only_mins", &Lz4Process::only_mins)
        .def_rw("lastDate", &Lz4Process::lastDate)
        .def_rw("lastUseIndex", &Lz4Process::lastUseIndex)
        .def_rw("bFetchAll", &Lz4Process::bFetchAll)
        .def(
            "prepare_data",
            [](Lz4Process &p, long long date_send, nb::handle) { p.prepare_data(date_send); },
            nb::arg("date_send"), any("time_send") = nb::none(),
            "Loads store days until the day held is not before date_send or the store runs out.")
        .def(
            "process_read",
            [](nb::handle self, nb::handle, nb::handle, nb::handle) {
                // The position in the store lives in the Lz4Process and not in the replay, so two
                // processes read from the same object would move each other on.
                return wrap(std::make_unique<Lz4Replay>(nb::borrow(self)));
            },
            any("begin_time") = 0, any("end_time") = 0, any("codes") = nb::none(),
            "The replay process: the records whose time equals the clock's, on their date.");

    nb::class_<SimProcess>(m, "FutureHQSFileProcess", nb::dynamic_attr(),
                           "Drives a PaperQuoteServer's clock with the replay clock; hands out "
                           "heartbeats.")
        .def(
            "__init__",
            [](SimProcess *t, nb::handle market, nb::handle period, nb::handle dtype, nb::handle path,
               nb::handle begin, nb::handle end, nb::handle only_mins) {
                nb::object cls = module.attr("PaperQuoteServer");
                nb::object sim = cls(path);
                sim.attr("Prepare")(begin, end);
                // Puts the server on its class as `inst`, so the one built last replaces any
                // before it there.
                cls.attr("inst") = sim;
                new (t) SimProcess{nb::borrow(market), nb::borrow(period), nb::borrow(dtype), sim,
                                   clock_minutes(only_mins)};
            },
            any("market"), any("period"), any("dtype"), any("path"), any("begin"), any("end"),
            any("only_mins"))
        .def_rw("market", &SimProcess::market, nb::arg().none())
        .def_rw("period", &SimProcess::period, nb::arg().none())
        .def_rw("dtype", &SimProcess::dtype, nb::arg().none())
        .def_ro("sim", &SimProcess::sim)
        .def_ro("only_mins", &SimProcess::only_mins)
        .def(
            "process_read",
            [](nb::handle self, nb::handle, nb::handle, nb::handle) {
                return wrap(std::make_unique<SimReplay>(nb::borrow(self)));
            },
            any("begin_time") = 0, any("end_time") = 0, any("codes") = nb::none(),
            "The replay process: sets the server's clock at every step, heartbeats at only_mins.");
}

}  // namespace qt::replay

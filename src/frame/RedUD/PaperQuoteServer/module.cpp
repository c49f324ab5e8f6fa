// PaperQuoteServer: futures day and minute bars served as of a simulated
// date and minute, with a built-in trading calendar, caches and a minute clock.
#include "qtbind/paper_quote_api.hpp"
#include "server.hpp"

#include "qtbind/module.hpp"
#include "qtcore/futures_bars.hpp"

#include <array>
#include <new>
#include <string>
#include <vector>

namespace pqs {

namespace {

using qt::kit::import;
using qt::kit::print;

nb::handle g_module;
nb::handle g_days;  // the calendar tuple, shared by every server
Keys g_keys;

// Product letters -> minute-bar table.
constexpr std::array<std::pair<const char *, const char *>, 5> kTables{{
    {"hq_shfe_k1", "wr au ag al cu zn pb ru bu hc rb fu sp ni sn ss"},
    {"hq_czce_k1", "ER JR PM RI RO RS WH WS WT SF SM AP CJ UR PK CF SR RM MA TA CY SA FG ZC OI PF"},
    {"hq_dce_k1", "bb fb jd lh j p a b i m y jm c l pp v cs eg rr eb pg"},
    {"hq_cffex_k1", "IF IC IH IO TF T TS"},
    {"hq_ine_k1", "sc nr lu bc"},
}};

// Cuts each product string at its spaces, so "sc nr lu bc" becomes four keys that share one table
// name. The keys keep their letter case, because min_hq looks up the product letters of a contract
// code here as they are.
nb::dict code_table() {
    nb::dict table;
    for (const auto &[name, products] : kTables) {
        std::string_view rest = products;
        while (!rest.empty()) {
            // With no space left, p is npos: substr(0, npos) then takes the whole remainder as the
            // last product, and rest becomes empty, which ends the loop. Adding 1 to npos would
            // wrap to 0 and start over, hence the test below.
            size_t p = rest.find(' ');
            std::string_view product = rest.substr(0, p);
            table[nb::str(product.data(), product.size())] = nb::str(name);
            rest = p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);
        }
    }
    return table;
}

// --- the two links ----------------------------------------------------------

constexpr const char *kDatabase = "stock_realtime";

// conf/paper_quote.conf under the base directory, read afresh; None when missing.
nb::object read_settings() {
    nb::object os_path = import("os.path");
    nb::object base = import("corekit").attr("get_path_dirname")();
    nb::object path = os_path.attr("join")(base, "conf", "paper_quote.conf");
    // A missing file is no error here: None travels through setting(), where it makes each name
    // count as missing, and make_link then reports it.
    if (!qt::kit::truthy(os_path.attr("isfile")(path)))
        return nb::none();
    nb::object loader = import("common.settings_loader");
    nb::object cache = loader.attr("modules");
    // The loader keeps loaded files in its modules mapping. The entry is dropped before the load
    // so that the file is read again, and after it so that no later user of the loader picks up
    // this copy. The None default keeps pop from raising when there is no entry.
    cache.attr("pop")("paper_quote.conf", nb::none());
    nb::object settings = loader.attr("load")(path);
    cache.attr("pop")("paper_quote.conf", nb::none());
    return settings;
}

nb::object setting(nb::handle settings, const std::string &name) {
    // An invalid object means "not set" and differs from a setting whose value is None, which is
    // returned as a valid object. Callers test it with is_valid().
    if (settings.is_none() || !nb::hasattr(settings, name.c_str()))
        return nb::object();
    return settings.attr(name.c_str());
}

// A link built from the `prefix` settings; a missing file or setting is
// reported like a failed connect and leaves a link without connection.
nb::object make_link(nb::handle settings, const std::string &prefix, int default_port) {
    nb::object host = setting(settings, prefix + "host"), user = setting(settings, prefix + "user"),
               passwd = setting(settings, prefix + "passwd"), port = setting(settings, prefix + "port");
    // The port is the one setting with a default, so it is not among the names checked as missing
    // below.
    if (!port.is_valid())
        port = nb::int_(default_port);
    nb::object link_class = import("frame.RedUD.DB").attr("DB");
    // Names the first absent setting in the order host, user, passwd; a null pointer means that
    // the link can be built.
    const char *missing = !host.is_valid() ? "host" : !user.is_valid() ? "user" : !passwd.is_valid() ? "passwd" : nullptr;
    if (!missing)
        return link_class(host, user, passwd, kDatabase, "", "utf8", port);
    nb::object reason = settings.is_none()
                            ? nb::object(nb::str("missing conf/paper_quote.conf"))
                            : nb::object(nb::str("missing setting {}{} in conf/paper_quote.conf")
                                             .format(nb::str(prefix.c_str()), nb::str(missing)));
    print(nb::str("Error: cant connect db names {} from host {} {}")
              .format(kDatabase, host.is_valid() ? host : nb::none(), reason));
    // __new__ without __init__ gives an instance of the link class that has not tried to connect.
    // The attributes set below stand in for what was passed to the constructor; host and user are
    // None where the setting is absent, and the password is left out even if it was found.
    nb::object link = link_class.attr("__new__")(link_class);
    nb::setattr(link, "host", host.is_valid() ? host : nb::none());
    nb::setattr(link, "user", user.is_valid() ? user : nb::none());
    nb::setattr(link, "passwd", nb::none());
    nb::setattr(link, "db", nb::str(kDatabase));
    nb::setattr(link, "table_name", nb::str(""));
    nb::setattr(link, "charset", nb::str("utf8"));
    nb::setattr(link, "port", port);
    return link;
}

// Sets up the full state of a server: links, callback lists, stores and clock. The settings are
// read once and used for both links. An unusable link does not stop construction, since make_link
// still returns an object for it.
void init_server(nb::handle self, nb::handle data_dir) {
    nb::object settings = read_settings();
    nb::setattr(self, "db", make_link(settings, "db_", 3306));
    nb::setattr(self, "db2", make_link(settings, "db2_", 3308));
    nb::setattr(self, "data_dir", data_dir);
    nb::setattr(self, "day_begin_cbs", nb::list());
    nb::setattr(self, "day_end_cbs", nb::list());
    nb::setattr(self, "min_cbs", nb::list());
    nb::setattr(self, "day_min_cbs", nb::dict());
    // begin and end are eight-digit dates like the calendar entries, while now_yymmdd holds six
    // digits. start() compares the former with the calendar and cuts the latter out of it.
    nb::setattr(self, "begin", nb::int_(20150101));
    nb::setattr(self, "end", nb::int_(20211231));
    // The three stores start empty. The queries expect an entry to be a sequence of records, their
    // time stamps and a last index, in this order.
    nb::setattr(self, "day_hqs", nb::dict());
    nb::setattr(self, "day_main_contract_hqs", nb::dict());
    nb::setattr(self, "min_main_contract_hqs", nb::dict());
    // Each server gets a reference to the same tuple. Being immutable, it cannot be changed
    // through one server for another.
    nb::setattr(self, "days", g_days);
    nb::setattr(self, "custome_code_table", code_table());
    nb::setattr(self, "now_yymmdd", nb::int_(0));
    nb::setattr(self, "now_hhmm", nb::int_(0));
    nb::setattr(self, "start", nb::bool_(false));
    nb::setattr(self, "bLoadDayHQ", nb::bool_(false));
    nb::setattr(self, "bLoadMainContractDayHQ", nb::bool_(false));
}

// Stores both values as given, without conversion or range check. A value that is not an integer
// therefore raises later, when a query passes it to to_ll.
void set_date_time(nb::handle self, nb::handle yymmdd, nb::handle hhmm) {
    nb::setattr(self, "now_yymmdd", yymmdd);
    nb::setattr(self, "now_hhmm", hhmm);
}

// Registers cb under each minute in mins. Minutes are integers such as 905, the form in which
// start() looks them up. A minute listed twice gets the callback twice, and callbacks of one
// minute run in the order of registration.
void add_day_min_callback(nb::handle self, nb::handle mins, nb::handle cb) {
    nb::object minutes = checked(PySequence_List(mins.ptr()));  // a non-iterable registers nothing
    nb::object table = self.attr("day_min_cbs");
    for (nb::handle minute : minutes) {
        if (!qt::kit::contains(table, minute))
            table[minute] = nb::list();
        table[minute].attr("append")(cb);
    }
}

// An empty result of the calendar rule means that the code has no digits to take a delivery month
// from; it becomes a ValueError that shows the code in repr form.
nb::object last_trade_day(nb::handle code) {
    auto day = qt::futures::last_trade_day(utf8(code, "contract code"));
    if (!day) {
        PyErr_SetObject(PyExc_ValueError, percent("contract code %r holds no digit", code).ptr());
        throw nb::python_error();
    }
    return nb::int_(*day);
}

// --- the minute clock -------------------------------------------------------

// Calls every callback of `list` by position up to its current length.
void run_callbacks(nb::handle self, nb::handle list, nb::handle hhmm) {
    // The length is asked again on each round, so a callback appended by a running callback is
    // still called in the same pass.
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t size = PySequence_Size(list.ptr());
        if (size < 0)
            throw nb::python_error();
        if (i >= size)
            break;
        // The owned reference keeps the callback alive during its call even if it removes itself
        // from the list.
        nb::object cb = checked(PySequence_GetItem(list.ptr(), i));
        // The date is read from the server for each call, whereas the minute is the one passed in
        // by the clock loop.
        cb(self.attr("now_yymmdd"), hhmm);
    }
}

// Runs the whole simulation on the calling thread: load the data, then walk the calendar days and
// their minutes, setting the clock before any callback so that queries made inside one see the
// bars up to that moment.
void start(nb::handle self) {
    // Goes through the Python attribute, so a subclass can replace Prepare. It runs before the
    // first callback because the day stores start out empty.
    self.attr("Prepare")(self.attr("begin"), self.attr("end"));
    print("sim start");
    nb::setattr(self, "start", nb::bool_(true));
    // The 900 minutes from 900 to 2359 are built once as Python integers and shared by all days. h
    // * 100 + m gives 959 and then 1000, so the values are clock readings and not a running count.
    std::vector<nb::object> minutes;  // 900 .. 2359
    for (int h = 9; h <= 23; ++h)
        for (int m = 0; m < 60; ++m)
            minutes.push_back(nb::int_(h * 100 + m));
    nb::object days = self.attr("days");
    // The loop walks a copy of the calendar, so replacing or changing days from a callback does
    // not disturb it.
    for (nb::handle day : checked(PySequence_List(days.ptr()))) {
        long long d = to_ll(day);
        // begin and end are read again for each day, so a callback that moves end changes how far
        // the run goes. Both bounds are inclusive.
        if (d < to_ll(self.attr("begin")) || d > to_ll(self.attr("end")))
            continue;
        // Drops the century: 20150105 becomes 150105, the six-digit form that the queries compare
        // with the bar stamps.
        nb::setattr(self, "now_yymmdd", nb::int_(d % 1000000));
        bool day_begun = false, day_ended = false;
        for (const nb::object &minute : minutes) {
            long long hhmm = nb::cast<long long>(minute);
            nb::setattr(self, "now_hhmm", minute);
            // Fires at the first minute, 900, after the date and time are set and before the
            // minute callbacks of that minute.
            if (!day_begun) {
                run_callbacks(self, self.attr("day_begin_cbs"), minute);
                day_begun = true;
            }
            // These callbacks come before the session tests below, so one registered for 1200 or
            // 1800 runs although no bar callback does at that time. The table is fetched each
            // minute, which lets callbacks registered during the run take effect.
            nb::object table = self.attr("day_min_cbs");
            if (qt::kit::contains(table, minute))
                run_callbacks(self, table[minute], minute);
            // The bounds are strict: 1016 to 1029 and 1131 to 1329 are skipped, while 1015, 1030,
            // 1130 and 1330 still reach the bar callbacks.
            if ((1015 < hhmm && hhmm < 1030) || (1130 < hhmm && hhmm < 1330))
                continue;
            // The day-end callbacks run once, at 1501, after the bar callbacks of 1500. The
            // minutes from 2100 on then belong to the evening session, which runs after day end
            // but under the same now_yymmdd.
            if (1500 < hhmm && hhmm < 2100) {
                if (!day_ended) {
                    run_callbacks(self, self.attr("day_end_cbs"), minute);
                    day_ended = true;
                }
                continue;
            }
            // The last minute with bar callbacks is 2300.
            if (hhmm > 2300)
                continue;
            run_callbacks(self, self.attr("min_cbs"), minute);
        }
    }
    nb::setattr(self, "start", nb::bool_(false));
    print("sim end");
}

// --- native interface -------------------------------------------------------

template <typename F> auto guarded(F &&body) -> decltype(body()) {
    // C++ exceptions must not cross into callers that use the plain function table, so they are
    // turned into a pending Python error here.
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &) {
        PyErr_SetString(PyExc_RuntimeError, "quote server: internal error");
    }
    // The value-initialised result is a null pointer for the queries, which goes with the Python
    // error set above.
    return {};
}

PyObject *api_query(nb::object (*query)(nb::handle, nb::handle, Py_ssize_t), PyObject *server,
                    PyObject *key, Py_ssize_t num) {
    // The arguments are borrowed from the caller; release() hands the result over as a new
    // reference that the caller must drop.
    return guarded([&]() -> PyObject * { return query(server, key, num).release().ptr(); });
}

// The entries are positional, so their order has to match the fields of Api. Captureless lambdas
// convert to the plain function pointers the table needs.
const qt::paper_quote::Api kApi = {
    qt::paper_quote::kApiVersion,
    [](PyObject *server, long long yymmdd, long long hhmm) -> int {
        // Not done with guarded(), whose failure value for an int would be 0, and 0 is the success
        // answer here.
        try {
            set_date_time(server, nb::int_(yymmdd), nb::int_(hhmm));
            return 0;
        } catch (nb::python_error &e) {
            e.restore();
            return -1;
        }
    },
    [](PyObject *s, PyObject *k, Py_ssize_t n) { return api_query(&day_hq, s, k, n); },
    [](PyObject *s, PyObject *k, Py_ssize_t n) { return api_query(&main_contract_day_hq, s, k, n); },
    [](PyObject *s, PyObject *k, Py_ssize_t n) { return api_query(&main_contract_min_hq, s, k, n); },
    [](PyObject *s, PyObject *k, Py_ssize_t n) { return api_query(&min_hq, s, k, n); },
    [](PyObject *s, PyObject *day, PyObject *code) {
        return guarded([&]() -> PyObject * { return main_contract(s, day, code).release().ptr(); });
    },
};

}  // namespace

// --- shared helpers -----------------------------------------------------------

const Keys &keys() { return g_keys; }

// The order follows the fields of Keys, since the aggregate is filled by position. The references
// are kept for the life of the process. It has to run before the first query, as the pointers are
// null until then.
void init_keys() {
    g_keys = {PyUnicode_InternFromString("time"),  PyUnicode_InternFromString("open"),
              PyUnicode_InternFromString("high"),  PyUnicode_InternFromString("low"),
              PyUnicode_InternFromString("close"), PyUnicode_InternFromString("volume")};
}

nb::object walk_in_file() { return g_module.attr("walk_in_file"); }

long long to_ll(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    // -1 is both a legal value and the error mark of the C API, so the pending error decides. A
    // non-integer or a value beyond 64 bits ends up as a Python exception.
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

nb::str percent(const char *fmt, nb::handle arg) {
    // The one-element tuple makes a tuple argument print as a single value; passed bare, it would
    // be unpacked over the format.
    nb::object args = nb::make_tuple(arg);
    return nb::borrow<nb::str>(checked(PyUnicode_Format(nb::str(fmt).ptr(), args.ptr())));
}

// The code becomes part of a cache file path. Separators and the two dot names would lead to
// another directory, and a NUL cannot stand in a path. Dots inside a longer name pass, because "."
// and ".." are refused as whole names.
void check_product(nb::handle tp) {
    std::string_view v = utf8(tp, "product code");
    if (v == "." || v == ".." || v.find('/') != v.npos || v.find('\\') != v.npos ||
        v.find('\0') != v.npos) {
        PyErr_SetObject(PyExc_ValueError, percent("invalid product code %r", tp).ptr());
        throw nb::python_error();
    }
}

}  // namespace pqs

QT_MODULE(PaperQuoteServer, m) {
    using namespace pqs;
    namespace nb = nanobind;
    m.doc() = "Simulated futures quotes: bars as of a simulated minute, calendar, caches, clock.";
    // A borrowed handle, set before the attributes below because walk_in_file() reads them through
    // it on each call.
    g_module = m;
    init_keys();
    m.attr("DB") = import("frame.RedUD.DB").attr("DB");
    m.attr("walk_in_file") = import("frame.RedUD.inc.walk_in_file");

    const auto &days = qt::futures::trading_days();
    nb::list day_list;
    for (auto d : days)
        day_list.append(nb::int_(d));
    // release() gives up ownership so that the tuple outlives this function; the handle then stays
    // valid for servers created later.
    g_days = nb::tuple(day_list).release();

    // Shared by the four bar queries. Unlike the other arguments it has no none(), so None is
    // refused for num before the query runs.
    auto num = nb::arg("num");
    qt::kit::ClassDef(m, "PaperQuoteServer")
        .attr("inst", nb::none())
        .def("__init__", &init_server, nb::arg("data_dir"))
        .def("Prepare", &prepare, nb::arg("begin").none(), nb::arg("end").none())
        .def("SetDateTime", &set_date_time, nb::arg("yymmdd").none(), nb::arg("hhmm").none())
        .def("GetNowDate", [](nb::handle self) { return self.attr("now_yymmdd"); })
        .def("GetNowTime", [](nb::handle self) { return self.attr("now_hhmm"); })
        .def("GetMainContract", &main_contract, nb::arg("yymmdd").none(), nb::arg("code").none())
        .def("Start", &start)
        .def("AddDayBeginCallback",
             [](nb::handle self, nb::handle cb) { self.attr("day_begin_cbs").attr("append")(cb); },
             nb::arg("cb").none())
        .def("AddDayEndCallback",
             [](nb::handle self, nb::handle cb) { self.attr("day_end_cbs").attr("append")(cb); },
             nb::arg("cb").none())
        .def("AddMinCallback",
             [](nb::handle self, nb::handle cb) { self.attr("min_cbs").attr("append")(cb); },
             nb::arg("cb").none())
        .def("AddDayMinCallback", &add_day_min_callback, nb::arg("mins").none(), nb::arg("cb").none())
        .def("GetMinHQ", &min_hq, nb::arg("code").none(), num)
        .def("GetDayHQ", &day_hq, nb::arg("code").none(), num)
        .def("GetMainContractMinHQ", &main_contract_min_hq, nb::arg("tp").none(), num)
        .def("GetMainContractDayHQ", &main_contract_day_hq, nb::arg("tp").none(), num)
        .def("_PreloadDayHQ",
             [](nb::handle self, nb::handle dir) { load_day_text(self, dir, "bLoadDayHQ", "day_hqs"); },
             nb::arg("load_dir").none())
        .def("_PreloadMainContractDayHQ",
             [](nb::handle self, nb::handle dir) {
                 load_day_text(self, dir, "bLoadMainContractDayHQ", "day_main_contract_hqs");
             },
             nb::arg("load_dir").none())
        .def("_PreloadMainContractMinHQ", &load_minute_text, nb::arg("load_dir").none(),
             nb::arg("tp").none())
        .def("GetLastTradeDay", [](nb::handle, nb::handle code) { return last_trade_day(code); },
             nb::arg("code").none())
        .def("PickleDayHQDump", &dump_caches)
        .def("_PreloadDayHQFromPickleFile",
             [](nb::handle self, nb::handle dir) { load_day_cache(self, dir, "day_hqs"); },
             nb::arg("load_dir").none())
        .def("_PreloadMainContractDayHQFromPickleFile",
             [](nb::handle self, nb::handle dir) { load_day_cache(self, dir, "day_main_contract_hqs"); },
             nb::arg("load_dir").none())
        .def("_PreloadMainContractMinHQFromPickleFile", &load_minute_cache, nb::arg("load_dir").none(),
             nb::arg("tp").none())
        .finish();

    // The capsule stores the bare address of kApi, which has static storage, so no destructor is
    // needed. Native users must ask for the same capsule name to get the pointer.
    m.attr("_C_API") = nb::capsule(&kApi, qt::paper_quote::kApiName);
}

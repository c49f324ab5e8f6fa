// Momentum ranking: the stocks of a date ranked by the growth of their close
// over a look-back period and laid over G_RANKING ranking points.
#include "qtbind/close_change.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"

#include <cstdint>

namespace nb = nanobind;
using qt::kit::import;
using qt::py::checked;
using qt::py::fmt;

namespace {

// Ranks a date's stocks by growth of the close and spreads them over 100 points, point 1 holding
// the best. Both public methods go through ranked_ids, which has the date's group computed if
// necessary and reads the ordered ids back from growth_groups. They share one rule of division: n
// / 100 ids per point, with the remainder handed out one each to the first points.
nb::handle g_module;
// The calculations use this constant; the module's G_RANKING is a copy of it, so assigning to that
// attribute changes nothing here.
constexpr std::int64_t kPoints = 100;

void write_log(nb::handle text) { g_module.attr("log").attr("WriteLog")("RPS_ranking", text); }

std::int64_t as_int(nb::handle v) {
    // Accepts integers and objects with __index__; a float raises TypeError instead of being cut
    // off.
    nb::object i = checked(PyNumber_Index(v.ptr()));
    long long x = PyLong_AsLongLong(i.ptr());
    if (x == -1 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}

void init(nb::handle self, nb::handle database, nb::handle vault, nb::handle interval_day) {
    self.attr("database") = database;
    self.attr("marketVault") = vault;
    self.attr("interval_day") = interval_day;
    self.attr("growth_groups") = nb::none();
}

// The date's group (stock id -> rank_obj), computed when it is missing or empty.
nb::object growth_ranking(nb::handle self, nb::handle dt) {
    return qt::bind::ranked_change_group(self, "growth_groups", g_module, dt, std::nullopt, "growth", Py_False);
}

// Every ranked id of the date, best first; None when there is none.
nb::object ranked_ids(nb::handle self, nb::handle dt) {
    // Called for its effect on growth_groups, which init leaves as None, so it must come before
    // the read below.
    growth_ranking(self, dt);
    nb::object ids = self.attr("growth_groups").attr("get_front")(dt, 1, 0);
    if (ids.is_none() || !qt::kit::truthy(ids))
        return nb::none();
    return ids;
}

void print_rps_ranking(nb::handle self, nb::handle dt) {
    nb::object ids = ranked_ids(self, dt);
    if (ids.is_none())
        return;
    const std::int64_t n = static_cast<std::int64_t>(nb::len(ids));
    // With 250 ids, value is 2 and remainder 50: points 1 to 50 take three ids each, points 51 to
    // 100 two each.
    const std::int64_t value = n / kPoints, remainder = n % kPoints;
    write_log(fmt("[%d] %d", nb::make_tuple(dt, n)));
    std::int64_t ranking = 0;
    for (std::int64_t index = 0; index < n; ++index) {
        // ranking still holds the previous id's point here, hence <= remainder: with 250 ids,
        // index 150 moves from point 50 to 51. With fewer than 100 ids value is 0, each id gets
        // its own point, and the value > 0 test prevents a modulo by zero.
        if ((ranking <= remainder && index % (value + 1) == 0) ||
            (ranking > remainder && value > 0 && (index - remainder * (value + 1)) % value == 0))
            ++ranking;
        write_log(fmt("ranking[%d]\t%s", nb::make_tuple(ranking, ids[index])));
    }
}

nb::object get_ranking_stocks(nb::handle self, nb::handle dt, nb::handle beg_ranking, nb::handle end_ranking) {
    nb::object ids = ranked_ids(self, dt);
    if (ids.is_none())
        return nb::none();
    const std::int64_t n = static_cast<std::int64_t>(nb::len(ids));
    const std::int64_t value = n / kPoints, remainder = n % kPoints;
    const std::int64_t beg = as_int(beg_ranking), end = as_int(end_ranking);
    // Starts as if all points up to the bound had the extra id; bounds beyond remainder are
    // corrected below. With 250 ids, points 51 to 60 give 150 and 150 + 10 * 2 = 170, so 20 ids.
    // Points count from 1.
    std::int64_t beg_index = (beg - 1) * (value + 1), end_index = end * (value + 1);
    if (remainder < beg)
        beg_index = remainder * (value + 1) + (beg - remainder - 1) * value;
    if (remainder < end)
        end_index = remainder * (value + 1) + (end - remainder) * value;
    // Python slicing cuts an end index beyond the list back to its length, so an end_ranking above
    // 100 yields the ids up to the last.
    nb::object slice = checked(PySlice_New(nb::int_(beg_index).ptr(), nb::int_(end_index).ptr(), nullptr));
    return nb::make_tuple(checked(PyObject_GetItem(ids.ptr(), slice.ptr())), n);
}

}  // namespace

QT_MODULE(momentum_rank, m) {
    m.doc() = "Momentum ranking: growth of the close over a look-back period, laid over 100 points.";
    // write_log reaches the log module through this handle, so it is set before the methods can be
    // called.
    g_module = m;
    m.attr("define") = import("common.define");
    m.attr("log") = import("common.log");
    m.attr("share_queries") = import("frame.share_queries");
    m.attr("league_table") = import("frame.league_table");
    m.attr("corekit") = import("corekit");
    m.attr("G_RANKING") = kPoints;
    auto a = [](const char *name) { return nb::arg(name).none(); };
    qt::kit::ClassDef(m, "class_momentum_rank")
        .def("__init__", &init, a("database"), a("marketVault"), a("interval_day"))
        .def("print_RPS_ranking", &print_rps_ranking, a("datetime"),
             "Writes the date's ranking points to the channel \"RPS_ranking\".")
        .def("get_ranking_stocks", &get_ranking_stocks, a("datetime"), a("beg_ranking"), a("end_ranking"),
             "(ids of points beg_ranking..end_ranking best first, number ranked), or None.")
        .def("_class_momentum_rank__growth_ranking", &growth_ranking, a("dt"),
             "The date's group (stock id -> rank_obj), computed when needed.")
        .finish();
}

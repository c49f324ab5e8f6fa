// Swing ranking: the stocks of a date ranked by the change of their close over
// a look-back period (or its absolute value), largest first.
#include "qtbind/close_change.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/py_ops.hpp"

namespace nb = nanobind;
using qt::kit::import;
using qt::py::checked;

namespace {

// Ranks a date's stocks by the change of their close and answers two questions from the ranking:
// which codes lie in a given band of it, and how far down one stock stands. Both public queries
// first call fluctuate_ranking, which makes sure the date's group exists in `fluctuate_groups`,
// and then read that shared store. The computation is left to ranked_change_group, which receives
// the instance and the name of the attribute holding the store.
nb::handle g_module;

void init(nb::handle self, nb::handle database, nb::handle vault, nb::handle interval_day, nb::handle absolute) {
    self.attr("database") = database;
    self.attr("marketVault") = vault;
    // No store exists yet; a ranking has to run before the query methods can read this attribute.
    self.attr("fluctuate_groups") = nb::none();
    self.attr("interval_day") = interval_day;
    self.attr("absolute") = absolute;
}

// The date's group (code -> rank_obj), computed when it is missing or empty.
nb::object fluctuate_ranking(nb::handle self, nb::handle dt, nb::handle limit_codes) {
    return qt::bind::ranked_change_group(self, "fluctuate_groups", g_module, dt, limit_codes, "fluctuate",
                                         self.attr("absolute"));
}

// round() of length x ratio, as the interpreter rounds (half to even).
nb::object position(nb::handle length, nb::handle ratio) {
    nb::object product = checked(PyNumber_Multiply(length.ptr(), ratio.ptr()));
    // With one argument round() gives an int for a float, which a slice bound needs.
    return import("builtins").attr("round")(product);
}

nb::object get_fluctuate_ranking(nb::handle self, nb::handle dt, nb::handle beg_ratio, nb::handle end_ratio,
                                 nb::handle limit_codes) {
    // Called for its effect on the store; the returned group is not needed here.
    fluctuate_ranking(self, dt, limit_codes);
    nb::object ids = self.attr("fluctuate_groups").attr("get_front")(dt, 1, 0);
    if (ids.is_none() || !qt::kit::truthy(ids))
        return nb::none();
    nb::object length = nb::int_(nb::len(ids));
    // The end is exclusive, so bands that share a ratio neither overlap nor leave a gap. With 10
    // codes, 0.25 and 0.5 give 2.5 and 5.0, rounded to 2 and 5: the third to fifth codes.
    nb::object slice = checked(PySlice_New(position(length, beg_ratio).ptr(), position(length, end_ratio).ptr(), nullptr));
    return checked(PyObject_GetItem(ids.ptr(), slice.ptr()));
}

nb::object get_fluctuate_ratio(nb::handle self, nb::handle stock_id, nb::handle dt, nb::handle limit_codes) {
    fluctuate_ranking(self, dt, limit_codes);
    nb::object groups = self.attr("fluctuate_groups");
    nb::object ranking = groups.attr("get_ranking")(dt, stock_id, "fluctuate");
    // A stock without a rank on the date gives None, before the division could fail on it.
    if (ranking.is_none())
        return nb::none();
    nb::object volume = groups.attr("get_group_volume")(dt);
    // True division keeps the fraction for integers: rank 5 among 200 gives 0.025.
    return checked(PyNumber_TrueDivide(ranking.ptr(), volume.ptr()));
}

}  // namespace

QT_MODULE(swing_rank, m) {
    m.doc() = "Swing ranking: change of the close over a look-back period, largest first.";
    g_module = m;
    m.attr("math") = import("math");
    m.attr("corekit") = import("common.corekit");
    m.attr("define") = import("common.define");
    m.attr("league_table") = import("frame.league_table");
    m.attr("share_queries") = import("frame.share_queries");
    auto a = [](const char *name) { return nb::arg(name).none(); };
    // The last method's name is the form Python gives to a private `__fluctuate_ranking` of this
    // class, so a call written inside a Python class of the same name resolves to it.
    qt::kit::ClassDef(m, "class_swing_rank")
        .def("__init__", &init, a("database"), a("marketVault"), a("interval_day"), a("absolute") = false)
        .def("get_fluctuate_ranking", &get_fluctuate_ranking, a("datetime"), a("beg_ratio"), a("end_ratio"),
             a("limit_codes") = nb::none(),
             "Codes from round(n*beg_ratio) to round(n*end_ratio) of the date's ranking, largest change first; "
             "None when nothing is ranked.")
        .def("get_fluctuate_ratio", &get_fluctuate_ratio, a("stock_id"), a("datetime"),
             a("limit_codes") = nb::none(), "The stock's rank / number ranked, or None.")
        .def("_class_swing_rank__fluctuate_ranking", &fluctuate_ranking, a("dt"), a("limit_codes"),
             "The date's group (code -> rank_obj), computed when needed.")
        .finish();
}

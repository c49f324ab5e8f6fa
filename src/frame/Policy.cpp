// The abstract base of trading strategies.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;

// Builds the Python class that strategies derive from. Its constructor files the collaborators it
// is handed on the instance, and the event hooks have empty bodies, so what a strategy does on a
// tick, a timer or the end of a run comes from its overrides.
QT_MODULE(Policy, m) {
    m.doc() = "PolicyTradeBase, the abstract base of trading strategies.";
    m.attr("abc") = qt::kit::import("abc");
    auto any = [](const char *name) { return nb::arg(name).none(); };
    qt::kit::ClassDef(m, "PolicyTradeBase", nb::tuple(), true)
        .attr("__doc__", nb::str("Base of strategies: keeps the trader, the data center and the cash book."))
        .attr("__metaclass__", m.attr("abc").attr("ABCMeta"))
        .def_abstract(
            "__init__",
            [](nb::handle self, nb::handle trader, nb::handle marketvault, nb::handle capital, nb::kwargs) {
                // Kept under the shorter name `dc`. A subclass with its own constructor has these
                // attributes once it calls this one.
                self.attr("dc") = marketvault;
                self.attr("trader") = trader;
                self.attr("capital") = capital;
            },
            any("trader"), any("marketvault"), any("capital"), nb::arg("kwargs"))
        .def_abstract("on_tick", [](nb::handle, nb::handle, nb::handle, nb::handle) {}, any("market"), any("type"),
                      any("data"))
        .def_abstract("on_timer", [](nb::handle, nb::kwargs) {}, nb::arg("kwargs"))
        .def_abstract("on_finish", [](nb::handle, nb::handle) {}, any("datetime"))
        .def_abstract("startup", [](nb::handle) {})
        .finish();
}

// Abstract observer pattern: subjects share one class-level list of observers.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::ClassDef;

// Defines two Python base classes that cooperate through attribute lookups rather than C++ types.
// attach and detach edit the list reached through self, and notify walks that list and calls
// update on each entry.
QT_MODULE(Observer, m) {
    m.doc() = "Abstract bases Subject and Observer.";

    ClassDef subject(m, "Subject", nb::tuple(), true);
    // One list for the class and every subclass that does not define its own.
    subject.attr("observers", nb::list());
    subject.def_abstract(
        "attach", [](nb::handle self, nb::handle observer) { self.attr("observers").attr("append")(observer); },
        qt::kit::any_arg());
    // Python's list.remove drops the first equal entry and raises ValueError if there is none, so
    // an observer attached twice needs two detach calls.
    subject.def_abstract(
        "detach", [](nb::handle self, nb::handle observer) { self.attr("observers").attr("remove")(observer); },
        qt::kit::any_arg());
    subject.def_abstract(
        "notify",
        [](nb::handle self, nb::handle kind, nb::handle data) {
            // Observers are told in the order they were attached. An exception from one update
            // ends the loop, so later observers are not told.
            for (nb::handle observer : self.attr("observers"))
                observer.attr("update")(kind, data);
        },
        nb::arg("sFieldLayouts").none(), nb::arg("data").none());
    subject.finish();

    ClassDef observer(m, "Observer", nb::tuple(), true);
    observer.def("__init__", [](nb::handle) {});
    observer.def_abstract("update", [](nb::handle, nb::handle, nb::handle) {},
                          nb::arg("sFieldLayouts").none(), nb::arg("data").none());
    observer.finish();
}

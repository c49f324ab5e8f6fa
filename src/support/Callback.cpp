// Ordered callback lists and the day-begin / day-end pair.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::ClassDef;
using qt::kit::import;
using qt::kit::method;

QT_MODULE(Callback, m) {
    m.doc() = "CallbackFunc lists and the Callback pair of day-begin and day-end lists.";

    ClassDef funcs(m, "CallbackFunc");
    funcs.def("__init__", [](nb::handle self) { nb::setattr(self, "funcs", nb::list()); });
    // Python assigns the result of += back to its target, so self must be returned or the list
    // object would be lost.
    funcs.def(
        "__iadd__",
        [](nb::handle self, nb::handle func) {
            self.attr("funcs").attr("append")(func);
            return nb::borrow(self);
        },
        qt::kit::any_arg());
    // Runs the functions in the order they were added, with keyword arguments alone. Results are
    // dropped, a function added twice runs twice, and the first exception stops the rest and
    // reaches the caller.
    funcs.def("call", [](nb::handle self, nb::kwargs kargs) {
        for (nb::handle func : self.attr("funcs")) {
            nb::object r = nb::steal(PyObject_Call(func.ptr(), nb::tuple().ptr(), kargs.ptr()));
            if (!r.is_valid())
                throw nb::python_error();
        }
    });
    nb::object callback_func = funcs.finish();

    ClassDef callback(m, "Callback");
    // Two separate lists for each instance, so functions added to one pair don't show up in
    // another.
    callback.def("__init__", [callback_func](nb::handle self) {
        nb::setattr(self, "_day_begin", callback_func());
        nb::setattr(self, "_day_end", callback_func());
    });
    nb::object property = import("builtins").attr("property");
    for (const char *name : {"day_begin", "day_end"}) {
        std::string slot = std::string("_") + name;
        // The setter is what makes cb.day_begin += f work: Python reads the list, adds f to it and
        // stores the same object back in _day_begin. slot is captured by value because it ends
        // with this loop pass.
        callback.attr(name, property(
            method(name, [slot](nb::handle self) { return self.attr(slot.c_str()); }),
            method(name, [slot](nb::handle self, nb::handle value) { nb::setattr(self, slot.c_str(), value); },
                   qt::kit::any_arg())));
    }
    callback.finish();
}

#include "qtbind/held_interrupt.hpp"

#include "qtbind/kit.hpp"

#include <utility>

namespace qt::bind {

namespace nb = nanobind;
using qt::kit::import;

HeldInterrupt::HeldInterrupt() {
    nb::object threading = import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")()))
        return;
    nb::object signal = import("signal");
    nb::object previous = signal.attr("getsignal")(signal.attr("SIGINT"));
    if (previous.is_none())  // a handler set outside Python cannot be put back
        return;
    held_ = nb::list();
    nb::object hold = held_.attr("append");
    signal.attr("signal")(signal.attr("SIGINT"),
                          nb::cpp_function([hold](nb::handle number, nb::handle) { hold(number); }));
    signal_ = signal;
    previous_ = previous;
}

HeldInterrupt::~HeldInterrupt() {
    if (!signal_.is_valid())
        return;
    nb::error_scope scope;  // an error on its way stays as it is
    try {
        put_back();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("restoring the SIGINT handler");
    }
}

void HeldInterrupt::release() {
    if (!signal_.is_valid())
        return;
    put_back();
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

void HeldInterrupt::put_back() {
    nb::object signal = std::exchange(signal_, nb::object());
    signal.attr("signal")(signal.attr("SIGINT"), previous_);
    if (nb::len(held_) != 0)
        PyErr_SetInterrupt();  // reaches the handler put back at the next check
}

}  // namespace qt::bind

// Shared parts of the gateway module: module state, log lines, the guard
// that turns any failure into the gateway's exception line, records and events.
#pragma once

#include "qtbind/kit.hpp"

#include <exception>
#include <string>
#include <utility>

namespace qt::gateway {

namespace nb = nanobind;

// The module; its attributes (imported modules, settings) are read per call.
extern nb::handle g_module;

inline nb::object mod(const char *name) { return g_module.attr(name); }
inline nb::object define(const char *name) { return mod("define").attr(name); }
inline nb::object member_value(const char *enumeration, const char *member) {
    return define(enumeration).attr(member).attr("value");
}

// Longest time between two connection attempts of the channel to the service,
// and the wait of a stream opening for the channel to come up.
constexpr int kReconnectMs = 1000;
constexpr double kReadyWait = 1.5;

// One line on LOG_GATEWAY.
void write_log(nb::handle text);
inline void write_log(const std::string &text) { write_log(nb::str(text.c_str(), text.size())); }

// str(value). Accessors (obj.attr(...), obj[...]) must pass through here:
// nb::str(accessor) would wrap the value unconverted.
inline nb::object str_of(nb::handle value) { return nb::str(value); }

// The texts of the pieces joined: C strings as they are, objects by str().
inline nb::object piece(const char *text) { return nb::str(text); }
inline nb::object piece(nb::handle value) { return nb::str(value); }
template <typename... Parts> nb::object cat(const Parts &...parts) {
    nb::list list;
    (list.append(piece(parts)), ...);
    return nb::str("").attr("join")(list);
}

// str(value) as UTF-8.
std::string text_of(nb::handle value);

// One line on stderr, where the strategy's author sees it (the details stay in
// the log): "gateway: " and `text`.
void say(nb::handle text);

// The exception line: the error's text, "-", then its formatted trace.
void log_error(nb::python_error &e);
// Same for a C++ exception, first turned into the Python error it stands for.
void log_error(const std::exception &e);

// Runs f; any failure is written as the exception line and swallowed
// (KeyboardInterrupt, SystemExit and the like pass).
template <typename F> void guarded(F &&f) {
    try {
        f();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_error(e);
    } catch (const std::exception &e) {
        log_error(e);
    }
}

// callable(**kwargs).
nb::object call_kw(nb::handle callable, const nb::dict &kwargs);
// A record of frame.Object built from keywords.
nb::object record(const char *name, const nb::dict &fields);

// Event(type=..., data=...) of frame.EventEngine.
nb::object make_event(nb::handle type, nb::handle data);

// Puts an event with priority on the trader's engine of the network layer.
void put_to_trader(nb::handle net, nb::handle event);

// HOST of trader.conf as (host, port); a ValueError naming the key when malformed.
nb::tuple service_address();

// GateWayNet members, by the file that holds them.
void def_net_calls(qt::kit::ClassDef &cls);    // construction, request, unary calls
void def_net_replies(qt::kit::ClassDef &cls);  // order and fill queries, streams, reply handlers
void def_net_checks(qt::kit::ClassDef &cls);   // the two manual checks

}  // namespace qt::gateway

// The layout of frame.EventEngine.Event, so that other modules build events
// without calling the class: `make(cls, type, data)` with the class object
// imported from frame.EventEngine.
#pragma once

#include <nanobind/nanobind.h>

#include <new>

namespace qt::event {

struct Event {
    nanobind::object type;
    nanobind::object data;
};

// A new instance of `cls` (exactly frame.EventEngine.Event) holding type and data.
inline nanobind::object make(nanobind::handle cls, nanobind::handle type, nanobind::handle data) {
    nanobind::object e = nanobind::inst_alloc(cls);
    new (nanobind::inst_ptr<Event>(e)) Event{nanobind::borrow(type), nanobind::borrow(data)};
    nanobind::inst_mark_ready(e);
    return e;
}

}  // namespace qt::event

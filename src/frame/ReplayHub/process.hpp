// Replay process protocol: what every replay process of this module speaks.
//
// Python face. `process_read(begin_time, end_time, codes)` of a process class
// returns a `ReplayProcess`, a generator-like object:
//   next(p) / p.send(None)   first resumption: True (data to replay) or None
//                            (nothing: the clock drops it); StopIteration when
//                            the process finishes at once
//   p.send([date, time])     the events due at that clock step as a list, or
//                            None; StopIteration once the process has finished
//                            (a finished process ends the whole run)
//   p.close()                finishes it and releases what it holds
// States: created -> started -> finished, or created -> dropped, where the
// next resumption finishes it. Sending anything but None to a created process
// is a TypeError, a pair that is not two integers fails the process at the
// unpacking, resuming it from inside its own step is a ValueError, and any
// error raised by a step finishes the process and propagates.
//
// C++ face. A process kind derives from qt::replay::Process and its class's
// `process_read` returns qt::replay::wrap(std::make_unique<Kind>(...)):
//
//     struct Kind : qt::replay::Process {
//         Start start() override;                    // first resumption
//         bool step(Pair at, Events &out) override;  // one clock pair
//     };
//
// Nothing runs before the first resumption: do the preparing in start(), not
// in the constructor. step() appends the events due at `at` to `out` (empty
// `out` answers None) and returns false to finish instead of answering. The
// clock (hub.cpp) drives ReplayProcess objects natively, without a Python call
// per step, and any other object through its `send`. EventMaker builds the
// tick events with the module's `Event` class.
//
// A new process kind: its class (a qt::kit::ClassDef) is registered by an
// add_* function of replay.hpp called from module.cpp. The clock reads the
// class by name from the module at each run (`FileProcess`, `Lz4FileProcess`,
// `FutureHQSFileProcess`, `DbProcess`) and builds it with the arguments that
// run_clock in hub.cpp passes; qt::clock::add_sec (qtcore/replay_clock.hpp)
// is the clock step for processes that step a clock of their own.
#pragma once

#include "qtbind/kit.hpp"
#include "qtbind/record_template.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace qt::replay {

namespace nb = nanobind;

// The clock pair: a trading day YYYYMMDD and a time of day HHMMSSmmm.
struct Pair {
    long long date;
    long long time;
};

// Dispatches events through the engine's manual_run (looked up at the first
// event) while the clock's own loop has it started.
class Dispatcher {
public:
    // `hub` is borrowed from the loop; an invalid one stops it.
    void start(nb::handle hub) {
        hub_ = hub;
        manual_run_ = nb::object();
    }
    bool active() const { return hub_.is_valid(); }
    void operator()(nb::handle event);

private:
    nb::handle hub_;
    nb::object manual_run_;
};

// The events of one resumption, in order. A process hands each one to emit:
// with an active `direct` it is dispatched at once, while it is still in
// cache, instead of being kept for the caller.
class Events : public std::vector<nb::object> {
public:
    using std::vector<nb::object>::vector;
    void emit(nb::object event);
    Dispatcher *direct = nullptr;
};

class Process {
public:
    enum class Start { Data, Nothing, Finished };
    virtual ~Process() = default;
    virtual Start start() = 0;
    virtual bool step(Pair at, Events &out) = 0;
};

// What one resumption gave.
enum class Outcome { True, None, Events, Finished };

// The Python object around a native process (class `ReplayProcess`).
class ReplayProcess {
public:
    explicit ReplayProcess(std::unique_ptr<Process> process) : process_(std::move(process)) {}

    // One resumption: `at` empty is a resumption with None. Events land in
    // `out`, which the caller clears.
    Outcome resume(const std::optional<Pair> &at, Events &out);
    // Python's send(value) and next(): the answer, StopIteration when finished.
    nb::object send(nb::handle value);
    void close();

private:
    enum class State { Created, Started, Dropped, Finished };
    void finish() {
        state_ = State::Finished;
        process_.reset();
    }

    std::unique_ptr<Process> process_;
    State state_ = State::Created;
    bool running_ = false;
};

// A clock step builds a batch of tick events before any is dispatched: the
// collector would scan the whole batch, again and again, as it grows. While
// only the replay holds them they cannot be part of a cycle, so they are built
// untracked; hand_out gives an event back to the collector (with its data and
// record list) before any other code sees it.
void hand_out(nb::handle event);

// Hands a native process to Python as a ReplayProcess.
nb::object wrap(std::unique_ptr<Process> process);

// The process behind `obj`, or nullptr when it is not a ReplayProcess.
ReplayProcess *native(nb::handle obj);

// Builds the replay's events; reads `Event`, `EVENT_TICK` and `EVENT_TIMER`
// from the module when constructed (once per run or per process).
class EventMaker {
public:
    EventMaker();
    // EVENT_TICK + "on_tick" with {"market", "type", "datas"}; `datas` is a new
    // list that only the caller holds. A tick event of the engine's own class
    // comes out held back from the collector, with its data and list (see
    // hand_out).
    nb::object tick(nb::handle market, nb::handle dtype, nb::handle datas) const;
    // EVENT_TIMER with {"date", "time"}.
    nb::object timer(nb::handle date, long long time) const;
    // EVENT_TICK + "on_day" with an empty mapping.
    nb::object day_end() const;

private:
    nb::object make(nb::handle type, nb::handle data) const;
    nb::object event_, tick_, timer_, day_;
    bool own_event_;  // event_ is frame.EventEngine.Event: built without a call
    qt::bind::RecordTemplate tick_data_, timer_data_;  // {"market", "type", "datas"}, {"date", "time"}
};

}  // namespace qt::replay

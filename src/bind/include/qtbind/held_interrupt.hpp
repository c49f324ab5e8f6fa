// A SIGINT held back while MySQL Connector/Python's C extension runs.
//
// The connector calls back into Python (str(), conversions) without checking
// for errors, and any such call may run signal handlers: a KeyboardInterrupt
// raised there crashes the process. On the main thread a HeldInterrupt swaps
// the SIGINT handler for one that only notes the signal; release() puts the
// handler back and raises what was held. Unwound without release(), it puts the
// handler back only: the error on its way is what the caller sees.
#pragma once

#include <nanobind/nanobind.h>

namespace qt::bind {

class HeldInterrupt {
public:
    HeldInterrupt();
    HeldInterrupt(const HeldInterrupt &) = delete;
    HeldInterrupt &operator=(const HeldInterrupt &) = delete;
    ~HeldInterrupt();
    // Puts the handler back; a SIGINT held meanwhile is raised now.
    void release();

private:
    void put_back(bool raise_held);

    nanobind::object signal_, previous_;
    nanobind::list held_ = nanobind::steal<nanobind::list>(nullptr);
};

}  // namespace qt::bind

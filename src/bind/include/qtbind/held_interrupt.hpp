// A SIGINT held back while MySQL Connector/Python's C extension runs.
//
// The connector calls back into Python (str(), conversions) without checking
// for errors, and any such call may run signal handlers: a KeyboardInterrupt
// raised there crashes the process. On the main thread a HeldInterrupt swaps
// the SIGINT handler for one that only notes the signal; release() puts the
// handler back and raises what was held. Unwound without release(), it puts the
// handler back and leaves the error on its way as it is; a SIGINT held meanwhile
// reaches that handler at the next check, so no Ctrl-C is lost.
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
    void put_back();

    nanobind::object signal_, previous_;
    nanobind::list held_ = nanobind::steal<nanobind::list>(nullptr);
};

}  // namespace qt::bind

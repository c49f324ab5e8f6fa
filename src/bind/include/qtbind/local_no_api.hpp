// The process-wide local-number generator of order requests, shared by the
// backtest and the live traders.
//
// frame.DealerCore publishes one LocalNoApi in its capsule attribute `_C_API`.
// `next` takes a candidate number and hands out max(candidate, last + 1),
// where last is the number handed out before in this process, so every
// number is greater than the one before it whichever trader asked.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qt::bind {

inline constexpr const char *kLocalNoApiName = "frame.DealerCore._C_API";
inline constexpr unsigned kLocalNoApiVersion = 1;

struct LocalNoApi {
    unsigned version;
    std::int64_t (*next)(std::int64_t candidate);
};

// The generator, imported once per calling module (nullptr with an exception set).
inline const LocalNoApi *local_no_api() {
    static const LocalNoApi *api = nullptr;
    if (!api)
        api = static_cast<const LocalNoApi *>(PyCapsule_Import(kLocalNoApiName, 0));
    return api;
}

}  // namespace qt::bind

// Native entry into the per-unit statistics of frame.Statist for other
// modules (the backtest broker calls it per fill and per day settlement).
//
// frame.Statist publishes one StatistApi in its capsule attribute `_C_API`.
// Each call acts on a Statistics object exactly as its Python method of the
// same name does; 0 (or a new reference) on success, -1 (or nullptr) with a
// Python exception set on failure.
#pragma once

#include <Python.h>

namespace qt::bind {

inline constexpr const char *kStatistApiName = "frame.Statist._C_API";
inline constexpr unsigned kStatistApiVersion = 1;

// The keys of a Statistics object. The first six are accumulated
// (addup_/get_), dividend, fee, slippage and the last four are per day
// (record_day_/get_day_).
enum class StatKey : int { dividend, fee, close_profit, open_times, close_times, slippage,
                           asset, profit, margin, net_value };

struct StatistApi {
    unsigned version;
    // addup_<key>(value)
    int (*addup)(PyObject *statist, StatKey key, PyObject *value);
    // get_<key>()
    PyObject *(*get_total)(PyObject *statist, StatKey key);
    // record_day_<key>(dt, value)
    int (*record_day)(PyObject *statist, StatKey key, PyObject *dt, PyObject *value);
    // get_day_<key>(dt)
    PyObject *(*get_day)(PyObject *statist, StatKey key, PyObject *dt);
    // print_day_data(datetime): the daily line and the month/year tracker
    int (*print_day_data)(PyObject *statist, PyObject *datetime);
    // stop(datetime): the summary report
    int (*stop)(PyObject *statist, PyObject *datetime);
};

}  // namespace qt::bind

// Native entry into frame.RedUD.PaperQuoteServer for other modules.
//
// The module publishes one Api in its capsule attribute `_C_API`. A replay
// process drives a server's clock and may query it without method dispatch;
// every function takes the server object (a PaperQuoteServer instance).
#pragma once

#include <Python.h>

namespace qt::paper_quote {

inline constexpr const char *kApiName = "frame.RedUD.PaperQuoteServer._C_API";
inline constexpr unsigned kApiVersion = 1;

struct Api {
    unsigned version;
    // SetDateTime(yymmdd, hhmm); 0, or -1 with an exception set.
    int (*set_date_time)(PyObject *server, long long yymmdd, long long hhmm);
    // The bar queries: a new list, or nullptr with an exception set.
    PyObject *(*get_day_hq)(PyObject *server, PyObject *code, Py_ssize_t num);
    PyObject *(*get_main_contract_day_hq)(PyObject *server, PyObject *tp, Py_ssize_t num);
    PyObject *(*get_main_contract_min_hq)(PyObject *server, PyObject *tp, Py_ssize_t num);
    PyObject *(*get_min_hq)(PyObject *server, PyObject *code, Py_ssize_t num);
    // The main contract's code, None when none qualifies; nullptr on error.
    PyObject *(*get_main_contract)(PyObject *server, PyObject *yymmdd, PyObject *code);
};

// The module's Api (imports the module); nullptr with an exception set.
inline const Api *import_api() {
    auto *api = static_cast<const Api *>(PyCapsule_Import(kApiName, 0));
    if (api && api->version != kApiVersion) {
        PyErr_SetString(PyExc_ImportError,
                        "frame.RedUD.PaperQuoteServer: native interface version mismatch");
        return nullptr;
    }
    return api;
}

}  // namespace qt::paper_quote

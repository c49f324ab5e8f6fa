// Shared pieces of the quote server module.
#pragma once

#include "qtbind/kit.hpp"
#include "qtbind/number_args.hpp"

#include <string_view>

namespace pqs {

namespace nb = nanobind;

// Interned record keys.
struct Keys {
    PyObject *time, *open, *high, *low, *close, *volume;
};
const Keys &keys();
void init_keys();

// The `walk_in_file` module the loaders use (the module attribute, read per call).
nb::object walk_in_file();

// A new reference from the C API, or the pending Python error.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

long long to_ll(nb::handle value);
// `fmt % (arg,)`.
nb::str percent(const char *fmt, nb::handle arg);
// ValueError naming `tp` unless it is a plain product code usable in a file name.
void check_product(nb::handle tp);
using qt::bind::utf8;

// Bar queries.
nb::object day_hq(nb::handle self, nb::handle code, Py_ssize_t num);
nb::object main_contract_day_hq(nb::handle self, nb::handle tp, Py_ssize_t num);
nb::object main_contract_min_hq(nb::handle self, nb::handle tp, Py_ssize_t num);
nb::object min_hq(nb::handle self, nb::handle code, Py_ssize_t num);
nb::object main_contract(nb::handle self, nb::handle yymmdd, nb::handle code);

// Loaders and caches.
void load_day_text(nb::handle self, nb::handle load_dir, const char *flag, const char *store);
void load_minute_text(nb::handle self, nb::handle load_dir, nb::handle tp);
void load_day_cache(nb::handle self, nb::handle load_dir, const char *store);
void load_minute_cache(nb::handle self, nb::handle load_dir, nb::handle tp);
void dump_caches(nb::handle self);
void prepare(nb::handle self, nb::handle begin, nb::handle end);

// Cache files: one store entry each.
void write_entry(nb::handle path, nb::handle entry);
nb::object read_entry(nb::handle path);

}  // namespace pqs

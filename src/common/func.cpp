// Small helpers for low-level modules that must not import corekit.
#include "qtbind/general_helpers.hpp"
#include "qtbind/module.hpp"

QT_MODULE(func, m) {
    m.doc() = "General helpers: atoi, format_traceback, gen_path, format_datetime, range_step.";
    qt::bind::add_general_helpers(m);
}

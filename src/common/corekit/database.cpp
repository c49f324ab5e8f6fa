// The stock-database connection of the common runtime.
#include "corekit.hpp"

#include "qtbind/kit.hpp"

#include <string>

namespace nb = nanobind;

namespace corekit {

namespace {

// The keys a connection is built from and the type of each; `charset` may be
// left out, `table` is set here.
struct SettingKey {
    const char *name;
    PyTypeObject *type;
    bool required;
};
const SettingKey kKeys[] = {
    {"host", &PyUnicode_Type, true},    {"port", &PyLong_Type, true},
    {"user", &PyUnicode_Type, true},    {"passwd", &PyUnicode_Type, true},
    {"db", &PyUnicode_Type, true},      {"charset", &PyUnicode_Type, false},
    {"table", nullptr, false},
};

[[noreturn]] void bad_setting(PyObject *type, const std::string &where, nb::handle key,
                              const char *rule) {
    std::string text = where + " key " + nb::cast<std::string>(nb::repr(key)) + ": " + rule;
    qt::kit::raise(type, text.c_str());
}

// KeyError for a missing key, TypeError for a key of the wrong type or one a
// connection does not take; each names `where` (file and name, or the
// argument) and the key, never a value.
void check_settings(nb::handle settings, const std::string &where) {
    for (nb::handle key : settings) {
        bool known = false;
        for (const SettingKey &k : kKeys)
            known = known || (PyUnicode_Check(key.ptr()) && nb::str(key).equal(nb::str(k.name)));
        if (!known)
            bad_setting(PyExc_TypeError, where, key, "is not a connection setting");
    }
    for (const SettingKey &k : kKeys) {
        nb::str key(k.name);
        if (!qt::kit::contains(settings, key)) {
            if (k.required)
                bad_setting(PyExc_KeyError, where, key, "is missing");
            continue;
        }
        nb::object value = settings[key];
        if (k.type && (!PyObject_TypeCheck(value.ptr(), k.type) || PyBool_Check(value.ptr())))
            bad_setting(PyExc_TypeError, where, key,
                        k.type == &PyLong_Type ? "must be an integer" : "must be text");
    }
}

nb::object create_database(nb::handle info, nb::handle table) {
    nb::object settings = nb::borrow(info);
    std::string where = "create_database: info";
    if (!nb::bool_(settings)) {
        settings = self.attr("get_db_info")();
        where = "conf/db.conf: db_info";
    }
    if (!nb::hasattr(settings, "keys")) {
        std::string text = where + " must be a mapping, not " + Py_TYPE(settings.ptr())->tp_name;
        qt::kit::raise(PyExc_TypeError, text.c_str());
    }
    settings["table"] = table;
    check_settings(settings, where);
    nb::object host = settings["host"], port = settings["port"];
    nb::object db = settings["db"], user = settings["user"];
    nb::object line = nb::str("connect {}:{} {} {}").format(host, port, db, user);
    qt::kit::print(line);
    return self.attr("db").attr("create")(settings);
}

}  // namespace

void add_database(nb::module_ &m) {
    m.def("create_database", &create_database, nb::arg("info").none() = nb::none(),
          nb::arg("table").none() = "",
          "A new stock-database connection from `info` (default: db_info of conf/db.conf), "
          "bound to `table`.");
}

}  // namespace corekit

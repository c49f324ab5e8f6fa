// The stock-database connection of the common runtime.
#include "corekit.hpp"

#include "qtbind/kit.hpp"

namespace nb = nanobind;

namespace corekit {

namespace {

nb::object create_database(nb::handle info, nb::handle table) {
    nb::object settings = nb::borrow(info);
    if (!nb::bool_(settings))
        settings = self.attr("get_db_info")();
    settings["table"] = table;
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

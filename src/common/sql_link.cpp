// Stock-database connections over MySQL Connector/Python.
#include "qtbind/held_interrupt.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // this module: `log`, `mysql` and `_TIMEOUT` are read from it per call

void connect(nb::handle self) {
    try {
        nb::object connector = g_module.attr("mysql").attr("connector");
        qt::bind::HeldInterrupt held;  // the connector's connect and its first statement
        nb::object conn = connector.attr("connect")(
            nb::arg("host") = self.attr("host"), nb::arg("port") = self.attr("port"),
            nb::arg("user") = self.attr("user"), nb::arg("password") = self.attr("passwd"),
            nb::arg("database") = self.attr("db"), nb::arg("charset") = self.attr("charset"),
            nb::arg("connection_timeout") = g_module.attr("_TIMEOUT"),
            nb::arg("read_timeout") = g_module.attr("_TIMEOUT"),
            // one statement per call: stacked statements are refused by the server
            nb::arg("client_flags") = nb::make_tuple(-nb::int_(connector.attr("constants")
                                                                  .attr("ClientFlag")
                                                                  .attr("MULTI_STATEMENTS"))));
        self.attr("conn") = conn;
        nb::object cursor = conn.attr("cursor")();
        self.attr("cursor") = cursor;
        cursor.attr("execute")("SET NAMES %s", nb::make_tuple(self.attr("charset")));
        held.release();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        nb::str text = nb::str("Error: cant connect db names {} from host {} {}")
                           .format(self.attr("db"), self.attr("host"), nb::str(e.value()));
        g_module.attr("log").attr("WriteError")(text);
    }
}

nb::object create(nb::handle info) {
    nb::dict kwargs = nb::borrow<nb::dict>(import("builtins").attr("dict")(info));
    return g_module.attr("DB_mysql_connector")(**kwargs);
}

}  // namespace

QT_MODULE(sql_link, m) {
    m.doc() = "Stock-database connections over MySQL Connector/Python.";
    g_module = m;
    m.attr("log") = import("common.log");
    nb::object base = import("common.db").attr("DB");
    m.attr("DB") = base;
    import("mysql.connector");
    m.attr("mysql") = import("mysql");
    // Seconds a connect, and each read of a reply, may take before the link gives up.
    m.attr("_TIMEOUT") = 10;

    qt::kit::ClassDef(m, "DB_mysql_connector", nb::make_tuple(base))
        .def("_connect", &connect)
        .finish();
    m.def("create", &create, qt::kit::any_arg(),
          "A new connection built with the keys of the mapping as keyword arguments.");
}

// Trader and trading-unit bases with the transaction book, shared by the
// backtest and the live broker.
#include "trader_unit.hpp"

#include "qtbind/module.hpp"

namespace trader_unit {

// Held through a reference to a heap object, so no static destructor drops Python references at
// process exit, when the interpreter may already be gone.
Names &g = *new Names;

nb::object get_attr(nb::handle o, PyObject *name) { return qt::py::checked(PyObject_GetAttr(o.ptr(), name)); }

void set_attr(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0)
        throw nb::python_error();
}

nb::object get_attr_or_none(nb::handle o, nb::handle name) {
    PyObject *v;
    // A missing attribute gives 0 with v null and no error set; a negative result is any other
    // error raised by the lookup and is passed on.
    if (_PyObject_LookupAttr(o.ptr(), name.ptr(), &v) < 0)
        throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

nb::object call_method(nb::handle o, PyObject *name, std::initializer_list<nb::handle> args) {
    // Room for o and at most seven arguments. The array holds borrowed pointers, so the caller's
    // objects must outlive the call, as temporaries in the argument list do.
    PyObject *argv[8];
    std::size_t n = 0;
    argv[n++] = o.ptr();
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    // The offset flag lets the callee overwrite argv[0] for a while, which is fine for a local
    // array. n counts o as well.
    return qt::py::checked(PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object call_method_kw(nb::handle o, PyObject *name, std::initializer_list<nb::handle> args,
                          nb::handle kwnames, std::initializer_list<nb::handle> kwargs) {
    PyObject *argv[20];
    std::size_t n = 0;
    argv[n++] = o.ptr();
    for (nb::handle a : args)
        argv[n++] = a.ptr();
    // Only o and the positional arguments are counted; the keyword values follow them in argv.
    // With four positional and three keyword values this is 5, argv holds 8, and kwnames must be a
    // tuple of three names in the order of kwargs.
    std::size_t positional = n;
    for (nb::handle a : kwargs)
        argv[n++] = a.ptr();
    return qt::py::checked(
        PyObject_VectorcallMethod(name, argv, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

bool eq(nb::handle a, nb::handle b) { return qt::py::compare(a, b, Py_EQ); }

}  // namespace trader_unit

using qt::kit::import;
using namespace trader_unit;

QT_MODULE(TraderUnit, m) {
    m.doc() = "Trader and trading-unit bases with the transaction book, shared by the backtest and the live broker.";
    g.module = nb::borrow(m);
    nb::object define = import("common.define");
    g.log = import("common.log");
    g.os = import("os");
    nb::object DIR = define.attr("DIR"), TRADE_TYPE = define.attr("TRADE_TYPE");
    nb::object ORDER_STATUS = define.attr("ORDER_STATUS"), ORDER_TYPE = define.attr("ORDER_TYPE");
    // The members are bound once here, so rebinding a name in common.define after import does not
    // reach the native code.
    g.buy = DIR.attr("buy");
    g.sell = DIR.attr("sell");
    g.both = DIR.attr("both");
    g.open = TRADE_TYPE.attr("open");
    g.close = TRADE_TYPE.attr("close");
    g.future = define.attr("MARKET").attr("future");
    g.option = define.attr("MARKET").attr("option");
    g.LIMIT = ORDER_TYPE.attr("LIMIT");
    g.PENDING = ORDER_STATUS.attr("PENDING");
    g.TRADED_PART = ORDER_STATUS.attr("TRADED_PART");
    g.CANCELED = ORDER_STATUS.attr("CANCELED");
    g.LOG_TRANSECTION = define.attr("LOG_TRANSECTION");
    g.EVENT_TIMER = define.attr("EVENT_TIMER");
    g.EVENT_TICK = define.attr("EVENT_TICK");
    // Needed before make_transactions, which takes g.Record as the base class of Transactions.
    g.Record = import("frame.Record").attr("Record");
    g.TradeUnitBase = import("frame.DealerCore").attr("TradeUnitBase");

    // More than a re-export: the transaction book reads define and Object back through g.module
    // when it logs a failure or replays a fill, so these names must stay on the module.
    m.attr("define") = define;
    m.attr("log") = g.log;
    m.attr("DIR") = DIR;
    m.attr("ORDER_STATUS") = ORDER_STATUS;
    m.attr("ORDER_TYPE") = ORDER_TYPE;
    m.attr("TRADE_TYPE") = TRADE_TYPE;
    m.attr("Object") = import("frame.Object");
    m.attr("Order") = import("frame.Order");
    m.attr("Position") = import("frame.Position");
    m.attr("Record") = g.Record;
    m.attr("TradeUnitBase") = g.TradeUnitBase;

    make_transactions(m);
    make_trade_unit(m);
    make_trader(m);
}

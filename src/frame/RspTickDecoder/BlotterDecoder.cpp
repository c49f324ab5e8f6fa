// Decoders of the trading service's order replies: the protobuf reply and a
// variant carrying its orders as JSON text.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/reply_decoder.hpp"
#include "qtbind/walk.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Borrowed handle set when the module is initialised. `RET_TYPE` and `json` are looked up through
// it on each use, so rebinding either attribute on the module affects later calls.
nb::handle g_module;

// Takes over the new reference a PyNumber_* call returns. Null means that call has set a Python
// error, which is rethrown here, so never pass a borrowed reference.
nb::object number(PyObject *v) {
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

// One order object of the JSON reply as a 10-value tuple; keys in tuple order.
nb::object json_order(nb::handle order) {
    auto key = [&](const char *k) { return order[k]; };
    // PyNumber_Long takes numbers and integer text: "12" gives 12 and 12.7 gives 12, but "12.7"
    // raises ValueError. A missing key raises KeyError.
    nb::object order_time = number(PyNumber_Long(key("order_time").ptr()));
    nb::object s_vol = number(PyNumber_Long(key("s_vol").ptr()));
    nb::object t_vol = number(PyNumber_Long(key("t_vol").ptr()));
    nb::object flag = number(PyNumber_Long(key("b_s_flat").ptr()));
    nb::object price = number(PyNumber_Float(key("s_price").ptr()));
    nb::object cs_vol = number(PyNumber_Long(key("cs_vol").ptr()));
    nb::object order_no = number(PyNumber_Long(key("order_no").ptr()));
    nb::object status = key("status");
    nb::object name = key("name");
    // The constant 0 at index 5 holds the place `fMatchedPrice` has in the protobuf field list,
    // once that list's leading `sStkCode` is left out.
    return nb::make_tuple(order_time, s_vol, t_vol, flag, price, nb::int_(0), cs_vol, order_no,
                          status, name);
}

nb::object ignore_value() { return g_module.attr("RET_TYPE").attr("ERR_IGNORE").attr("value"); }

}  // namespace

QT_MODULE(BlotterDecoder, m) {
    m.doc() = "Decoders of the trading service's order replies (getOrders and the order stream).";
    g_module = m;
    m.attr("RET_TYPE") = import("common.define").attr("RET_TYPE");
    m.attr("json") = import("json");

    qt::bind::def_proto_decoder(
        m, "OrdersParserProto", "orderItem",
        {"sStkCode", "lOrderTime", "lOrderQty", "lMatchedQty", "bsFlat", "fOrderPrice",
         "fMatchedPrice", "lWithdrawnQty", "sOrderId", "statusInfo", "sStkName"},
        "One order reply: its items as 11-value tuples.");

    qt::kit::ClassDef(m, "OrderParserJson")
        .attr("__doc__", nb::str("An order reply whose `rsp_string` holds the orders as JSON."))
        .def("__init__",
             [](nb::handle self, nb::handle res) {
                 // Parsed once here, so malformed text raises from the constructor. The text
                 // `null` gives None, which `IsOk` reports as False.
                 self.attr("res") = g_module.attr("json").attr("loads")(res.attr("rsp_string"));
             },
             qt::kit::any_arg())
        .def("IsOk",
             [](nb::handle self) {
                 nb::object res = self.attr("res");
                 // The None test must come first, since indexing None would raise TypeError.
                 return !res.is_none() && !res["err_type"].equal(ignore_value());
             },
             "True when the reply is usable: not null and not the keep-alive error type.")
        .def("GetErrorType", [](nb::handle self) { return self.attr("res")["err_type"]; },
             "The reply's error type `err_type`.")
        .def("WalkWithRes",
             [](nb::handle self) {
                 // An owning reference for the lambda to capture, as a bare handle would not keep
                 // the parser alive during the walk.
                 nb::object me = nb::borrow(self);
                 // With `res` as {"A": [x, y]} the walk gives ("A", [x, y]), whose list
                 // `WalkWithCode` accepts.
                 return qt::kit::lazy_walk([me] { return me.attr("res")["res"].attr("items")(); },
                                           [](nb::handle pair) { return nb::borrow(pair); });
             },
             "(code, list of order objects) for each code of the reply, in text order.")
        .def("WalkWithCode",
             [](nb::handle, nb::handle dlist) {
                 nb::object orders = nb::borrow(dlist);
                 return qt::kit::lazy_walk([orders] { return orders; }, &json_order);
             },
             qt::kit::any_arg(), "One code's order objects, each as a 10-value tuple.")
        .finish();
}

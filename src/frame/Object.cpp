// Trading records: keyword-built, every field defaulted, mutable afterwards.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;
using qt::kit::record_class;

// Builds the trading record classes when the module is imported, each from a list of field names
// with defaults handed to record_class. The enumeration members and the empty and zero values are
// fetched once from common.define and reused across the lists. The position class is then extended
// with a computed id.
QT_MODULE(Object, m) {
    m.doc() = "Trading records of orders, fills and positions.";
    nb::object define = import("common.define");
    nb::object DIR = define.attr("DIR"), TRADE_TYPE = define.attr("TRADE_TYPE");
    nb::object ORDER_TYPE = define.attr("ORDER_TYPE"), ORDER_STATUS = define.attr("ORDER_STATUS");
    // Integer and float zeros are kept apart so that a default has its field's type: an unset
    // number prints as 0, an unset price as 0.0.
    nb::object none = nb::none(), text = nb::str(""), zero = nb::int_(0), fzero = nb::float_(0.0);
    nb::object dir_null = DIR.attr("null"), open = TRADE_TYPE.attr("open");
    nb::object limit = ORDER_TYPE.attr("LIMIT"), pending = ORDER_STATUS.attr("PENDING");

    record_class(m, "stSendOrder",
                 {{"gateway_name", none}, {"code", text}, {"trade_type", open},
                  {"order_type", limit}, {"dir", dir_null}, {"price", fzero}, {"number", zero},
                  {"name", text}, {"date", zero}, {"time", zero}, {"local_no", text},
                  {"order_no", text}});
    // The order book builds this class by keyword and writes these 14 fields in this same order to
    // its record lines, so a renamed field must be changed there too.
    record_class(m, "stOrder",
                 {{"date", zero}, {"order_time", zero}, {"code", text}, {"name", text},
                  {"trade_type", open}, {"dir", dir_null}, {"price", fzero},
                  {"price_traded", fzero}, {"number", zero}, {"number_traded", zero},
                  {"number_cancel", zero}, {"order_no", text}, {"local_no", text},
                  {"status", pending}});
    // The list is created inside the loop, so the three classes do not share one default list
    // object.
    for (const char *name : {"stOrders", "stPositions", "stTrans"})
        record_class(m, name, {{"datas", nb::list()}, {"gateway_name", none}});
    record_class(m, "stOrderStatus",
                 {{"gateway_name", none}, {"order_no", text}, {"status", pending}});
    // Starts as CANCEL_REQ, where the other records with a status start as PENDING.
    record_class(m, "stCancelOrder",
                 {{"order_no", text}, {"market", zero}, {"gateway_name", none},
                  {"status", ORDER_STATUS.attr("CANCEL_REQ")}});
    for (const char *name : {"stOrdersRequest", "stTransRequest", "stPositionsRequest"})
        record_class(m, name, {{"gateway_name", none}});
    // The class is kept in a variable because id is added below. That property has no setter and
    // reads code at each access: after code changes from "A" to "B", id gives "B".
    nb::object pos = record_class(
        m, "stPos",
        {{"code", text}, {"name", text}, {"price", fzero}, {"number", zero},
         {"unlimited_sell", zero}, {"dir", dir_null}, {"margin", fzero},
         {"datetime_open", zero}, {"datetime_last", zero}, {"day_counter", zero}});
    // A position is matched to its market data by `id`, the security code.
    pos.attr("id") = import("builtins").attr("property")(
        qt::kit::method("id", [](nb::handle self) { return self.attr("code"); }));
    record_class(m, "stTran",
                 {{"market", none}, {"code", text}, {"date", zero}, {"tran_time", zero},
                  {"dir", dir_null}, {"trade_type", open}, {"price", fzero},
                  {"number_traded", zero}, {"order_no", text}, {"tran_no", text},
                  {"turnover", fzero}, {"name", text}, {"op_name", text},
                  {"commission", fzero}, {"trade_code", text}});
    // A price left out reads 0.0, so it cannot be told from a real zero.
    record_class(m, "stBarData",
                 {{"gateway_name", none}, {"code", text}, {"date", zero}, {"time", zero},
                  {"open_price", fzero}, {"high_price", fzero}, {"low_price", fzero},
                  {"close_price", fzero}});
}

// Decoder of the trading service's fill replies.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/reply_decoder.hpp"

// Registers one decoder class for fill replies and hands the shared builder its ten field names;
// callers that unpack the ten-value tuples depend on how many names stand here.
QT_MODULE(FillDecoder, m) {
    m.doc() = "Decoder of the trading service's fill replies (getTrans and the fill stream).";
    m.attr("RET_TYPE") = qt::kit::import("common.define").attr("RET_TYPE");
    qt::bind::def_proto_decoder(
        m, "TransParserProto", "transItem",
        {"sStkCode", "sMatchedTime", "bsFlat", "fMatchedPrice", "lMatchedQty", "sOrderId",
         "sMatchedSn", "fMatchedAmt", "fTotalCommission", "sStkName"},
        "One fill reply: its items as 10-value tuples.");
}

// The abstract trader and trading-unit interfaces. Contracts only: every member
// is abstract and its own body does nothing.
#include "qtbind/kit.hpp"
#include "qtbind/local_no_api.hpp"
#include "qtbind/module.hpp"

#include <algorithm>
#include <cstdint>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Defines the abstract Python classes DealerCore, TradeUnitBase and TradeStockBase, and hands out
// increasing local numbers to other native modules through a capsule. The empty functions are
// bodies shared by the abstract members; the digit is the number of arguments after self, so each
// member must use the one that fits its argument list. The number counter is process-wide state,
// kept apart from the classes.
void none0(nb::handle) {}
void none1(nb::handle, nb::handle) {}
void none2(nb::handle, nb::handle, nb::handle) {}
void none4(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}

// An abstract read-only property.
void abstract_property(qt::kit::ClassDef &cls, const char *name) {
    // A Python property takes its abstract state from its getter, so the method is marked abstract
    // before it is wrapped.
    cls.attr(name, import("builtins").attr("property")(
                       qt::kit::abstract(qt::kit::method(name, &none0))));
}

// Local numbers: always greater than the last one handed out in the process.
// Callers hold the GIL, which serialises them.
std::int64_t g_last_local_no = 0;

std::int64_t next_local_no(std::int64_t candidate) {
    // The candidate is used only if it is above the last number. After 100, a candidate of 500
    // returns 500, while 50 or 100 returns 101, so callers must use the returned value and not
    // their candidate.
    g_last_local_no = std::max(candidate, g_last_local_no + 1);
    return g_last_local_no;
}

// Lives at namespace scope because the capsule stores just its address; the table must stay valid
// as long as an importer may call through it.
const qt::bind::LocalNoApi g_local_no_api{qt::bind::kLocalNoApiVersion, next_local_no};

}  // namespace

QT_MODULE(DealerCore, m) {
    m.doc() = "The abstract trader and trading-unit interfaces.";
    // A consumer has to ask for the pointer under this same capsule name, or Python refuses to
    // hand it out.
    m.attr("_C_API") = nb::capsule(const_cast<qt::bind::LocalNoApi *>(&g_local_no_api), qt::bind::kLocalNoApiName);
    nb::object define = import("common.define");
    // These enum members are fetched once at import and become the default argument values below.
    nb::object both = define.attr("DIR").attr("both"), buy = define.attr("DIR").attr("buy");
    nb::object limit = define.attr("ORDER_TYPE").attr("LIMIT");
    auto a = [](const char *name) { return nb::arg(name).none(); };

    qt::kit::ClassDef trader(m, "DealerCore", nb::tuple(), true);
    trader.attr("__doc__", nb::str("交易对象基类，里面分别有股票、期权、期货三个交易器"));
    for (const char *name : {"stock", "option", "future"})
        abstract_property(trader, name);
    trader.finish();

    // Kept as a named object because abstract_property needs a reference to the class under
    // construction before the chained definitions and finish.
    qt::kit::ClassDef unit(m, "TradeUnitBase", nb::tuple(), true);
    abstract_property(unit, "callback");
    // An argument with a default still counts when choosing the body: get_pos_number takes code
    // and dir, so it uses none2. The nb::sig text is only the displayed signature and must be kept
    // in step with the arguments by hand. Position queries default to DIR.both, while the two that
    // list all pending or all traded orders default to DIR.buy.
    unit.def_abstract("get_last_price", &none1, a("code"),
                      nb::sig("def get_last_price(self, code: str)"), "获得最新的tick收盘价格")
        .def_abstract("get_code_data", &none1, a("code"), "获得数据集")
        .def_abstract("get_code_info", &none1, a("code"), "获得数据信息")
        .def_abstract("get_pos_codes", &none1, a("dir") = both,
                      nb::sig("def get_pos_codes(self, dir=DIR.both) -> list"),
                      "获得持仓的合约ID集合")
        .def_abstract("get_pos_profit", &none1, a("dir") = both,
                      nb::sig("def get_pos_profit(self, dir=DIR.both) -> float"),
                      "获得总仓位的浮盈")
        .def_abstract("get_pos_premium", &none1, a("dir") = both,
                      nb::sig("def get_pos_premium(self, dir=DIR.both) -> float"),
                      "获得总仓位的权利金(期权)")
        .def_abstract("get_pos_number", &none2, a("code"), a("dir") = both,
                      nb::sig("def get_pos_number(self, code: str, dir=DIR.both) -> int"),
                      "获得某合约持仓数量")
        .def_abstract("get_pos_margin", &none2, a("code"), a("dir") = both,
                      nb::sig("def get_pos_margin(self, code: str, dir=DIR.both) -> float"),
                      "获取单个品种资产")
        .def_abstract("get_total_margin", &none1, a("dir") = both,
                      nb::sig("def get_total_margin(self, dir=DIR.both) -> float"),
                      "获取总保证金")
        .def_abstract("get_cash", &none0, nb::sig("def get_cash(self) -> float"),
                      "获得账户可用资金")
        .def_abstract("get_asset", &none0, nb::sig("def get_asset(self) -> float"), "获取总资产")
        .def_abstract("get_orders", &none2, a("code"), a("dir"),
                      nb::sig("def get_orders(self, code: str, dir: DIR) -> list"), "获取订单")
        .def_abstract("get_pending_order", &none2, a("code"), a("dir"),
                      nb::sig("def get_pending_order(self, code: str, dir: DIR) -> stOrder"),
                      "获得待成交订单")
        .def_abstract("get_all_pending_orders", &none1, a("dir") = buy,
                      nb::sig("def get_all_pending_orders(self, dir=DIR.buy) -> list"),
                      "获得所有待成交订单")
        .def_abstract("get_sended_order", &none2, a("code"), a("dir"),
                      nb::sig("def get_sended_order(self, code: str, dir: DIR) -> stOrder"),
                      "获得已发出订单，包括待成交、已成交")
        .def_abstract("get_traded_order", &none2, a("code"), a("dir"),
                      nb::sig("def get_traded_order(self, code, dir) -> stOrder"), "获得已成交订单")
        .def_abstract("get_all_traded_orders", &none1, a("dir") = buy,
                      nb::sig("def get_all_traded_orders(self, dir=DIR.buy) -> list"),
                      "获得所有已成交订单")
        .def_abstract("get_canceled_order", &none2, a("code"), a("dir"),
                      nb::sig("def get_canceled_order(self, code: str, dir: DIR) -> stOrder"),
                      "获得已经撤单得报单")
        .def_abstract("cancel_order", &none2, a("code"), a("dir"),
                      nb::sig("def cancel_order(self, code: str, dir: DIR)"), "取消订单")
        .def_abstract("cancel_order_by_no", &none1, a("local_no"), "取消订单")
        .finish();

    // Both members take four arguments after self, hence none4; leaving out order_type gives a
    // LIMIT order type.
    qt::kit::ClassDef(m, "TradeStockBase", nb::tuple(), true)
        .def_abstract("buy_one", &none4, a("code"), a("number"), a("price"),
                      a("order_type") = limit)
        .def_abstract("sell_one", &none4, a("code"), a("number"), a("price"),
                      a("order_type") = limit)
        .finish();
}

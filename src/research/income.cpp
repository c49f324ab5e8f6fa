// The income-statement figures of one security for one report date.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/statement_record.hpp"

namespace nb = nanobind;

namespace {

// The row order is the order in which main lists the fields, and the same rows define the record
// type.
const std::vector<qt::kit::StatementField> kFields = {
    {"reportDate", false},
    {"symbol", true},
    {"totalProfit", false},
    {"financialExpense", false},
    {"netProfit", false},
    {"npParentCompanyOwners", false},
};

}  // namespace

QT_MODULE(income, m) {
    m.doc() = "Income-statement record.";
    nb::object cls = qt::kit::statement_record(m, "Income", kFields);
    // The class is captured by reference count, not looked up again, so the listing and the name
    // printed after it belong to the same type even if Income is rebound.
    m.def("main",
          [cls] {
              qt::kit::print_statement_fields(cls, kFields);
              qt::kit::print(cls.attr("__name__"));
          },
          "Prints the record's fields with their setters and getters, in field order, then "
          "the record type's name.");
}

// The balance-sheet figures of one security for one report date.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/statement_record.hpp"

namespace nb = nanobind;

namespace {

// One table serves both the record type and the listing that main prints, so the two agree on
// names and order. Adding, removing or moving a row changes both at once.
const std::vector<qt::kit::StatementField> kFields = {
    {"reportDate", false},
    {"symbol", true},
    {"totalCurrentAssets", false},
    {"totalCurrentLiability", false},
    {"fixedAssets", false},
    {"equitiesParentCompanyOwners", false},
    {"totalLiability", false},
    {"accountsPayable", false},
    {"advanceReceipts", false},
    {"salariesPayable", false},
    {"taxesPayable", false},
    {"otherPayable", false},
    {"otherCurrentLiability", false},
    {"totalNonCurrentLiability", false},
    {"longTermLoan", false},
    {"bondsPayable", false},
    {"totalAssets", false},
    {"cashEquivalents", false},
};

}  // namespace

QT_MODULE(balance, m) {
    m.doc() = "Balance-sheet record.";
    // The lambda below copies this reference, so main keeps printing this very class even if a
    // script rebinds the module's Balance name.
    nb::object cls = qt::kit::statement_record(m, "Balance", kFields);
    m.def("main", [cls] { qt::kit::print_statement_fields(cls, kFields); },
          "Prints the record's fields with their setters and getters, in field order.");
}

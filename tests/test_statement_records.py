"""The balance-sheet and income-statement records: accessor table, defaults, values."""
import pytest

import balance
import income
from conftest import run_python

BALANCE = ["reportDate", "symbol", "totalCurrentAssets", "totalCurrentLiability", "fixedAssets",
           "equitiesParentCompanyOwners", "totalLiability", "accountsPayable", "advanceReceipts",
           "salariesPayable", "taxesPayable", "otherPayable", "otherCurrentLiability",
           "totalNonCurrentLiability", "longTermLoan", "bondsPayable", "totalAssets",
           "cashEquivalents"]
INCOME = ["reportDate", "symbol", "totalProfit", "financialExpense", "netProfit",
          "npParentCompanyOwners"]
TABLE = [(balance.Balance, f) for f in BALANCE] + [(income.Income, f) for f in INCOME]


def names(field):
    cap = field[0].upper() + field[1:]
    return "Set" + cap, "Get" + cap


def test_accessors_declared_in_field_order():
    for cls, fields in [(balance.Balance, BALANCE), (income.Income, INCOME)]:
        declared = [k for k in vars(cls) if k.startswith(("Set", "Get"))]
        assert declared == [n for f in fields for n in names(f)]
    assert names("npParentCompanyOwners") == ("SetNpParentCompanyOwners", "GetNpParentCompanyOwners")


@pytest.mark.parametrize("cls, field", TABLE)
def test_accessor(cls, field):
    setter, getter = names(field)
    record, other = cls(), cls()
    default = "" if field == "symbol" else 0
    assert getattr(record, getter)() == default and type(getattr(record, getter)()) is type(default)
    assert getattr(record, field) == default
    for value in [-12.75, 0, 3, "", "SH.600000"]:
        assert getattr(record, setter)(**{field: value}) is None
        assert getattr(record, getter)() is value and getattr(record, field) is value
    setattr(record, field, 1.25)
    assert getattr(record, getter)() == 1.25
    rest = [f for f in (BALANCE if cls is balance.Balance else INCOME) if f != field]
    assert all(getattr(record, f) == ("" if f == "symbol" else 0) for f in rest)
    assert getattr(other, field) == default


@pytest.mark.parametrize("module, last", [("balance", "GetCashEquivalents() -> 0"),
                                          ("income", "Income")])
def test_main_prints_the_field_list(module, last):
    r = run_python("import %s; %s.main()" % (module, module))
    lines = r.stdout.splitlines()
    assert lines[0] == "" and lines[1] == "reportDate\tSetReportDate(reportDate)\tGetReportDate() -> 0"
    assert lines[-1].endswith(last), r.stderr

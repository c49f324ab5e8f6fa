from types import SimpleNamespace

import pytest

from common.define import DIR, MARKET
from frame import Capital
from frame import FieldLayouts as F
from frame import SeriesShelf as S
from frame.Capital import CapitalManager, CapitalPolicy


class Settings:
    """Per-code account settings: the four queries the cash book asks."""

    def __init__(self, mutil=1, fee=(0.0003, 0), slippage=0.001, margin_rate=1):
        self.mutil, self.fee, self.slippage, self.margin_rate = mutil, fee, slippage, margin_rate
        self.asked = []

    def get_open_fee(self, code):
        self.asked.append(("fee", code))
        return self.fee

    def get_mutil(self, code):
        self.asked.append(("mutil", code))
        return self.mutil

    def get_slippage(self, code):
        self.asked.append(("slippage", code))
        return self.slippage

    def get_margin_rate(self, code):
        self.asked.append(("margin_rate", code))
        return self.margin_rate


FUT = dict(mutil=10, fee=(0.0001, 0), slippage=1, margin_rate=0.1)


def book(cash=100000, policy=CapitalPolicy.null_allocated):
    return CapitalManager(cash, policy)


@pytest.fixture
def dc():
    """A data center with one call contract on 510050, quoted at 3.0."""
    info = S.DataArray(F.keys_option_info, F.Option_info_types)
    info.append({"code": "10000001", "call_or_put": "call", "exercise_price": 3.1, "underlying": "510050"})
    info.append({"code": "10000009", "call_or_put": "put", "exercise_price": 3.1, "underlying": "510999"})
    hq = S.DictArrayRing(F.keys_stock_hq, F.dtype, 10)
    hq.update([{"code": "510050", "close": 2.9}, {"code": "510050", "close": 3.0}], None)
    return SimpleNamespace(option=SimpleNamespace(info=info), stock=SimpleNamespace(hq=hq))


@pytest.mark.parametrize("member,cls", [
    (CapitalPolicy.null_allocated, Capital._ImpPolicyNull),
    (CapitalPolicy.total_allocated, Capital._ImpPolicyTotalAllocated),
    (CapitalPolicy.demand_allocated, Capital._ImpPolicyDemandAllocated),
    (CapitalPolicy.fixed_allocated, Capital._ImpPolicyFixedAllocated),
])
def test_construction_builds_the_members_policy(member, cls):
    cm = book(100000, member)
    assert type(cm.policy) is cls and isinstance(cm.policy, Capital.CapitalPolicyBase)
    assert cm.get_cash() == cm.get_init_money() == 100000


def test_policies_and_base():
    assert [m.name for m in CapitalPolicy] == ["null_allocated", "total_allocated", "demand_allocated", "fixed_allocated"]
    with pytest.raises(TypeError):
        Capital.CapitalPolicyBase()
    with pytest.raises(TypeError, match="policy"):
        CapitalManager(1000, "total_allocated")
    total, demand = Capital._ImpPolicyTotalAllocated(), Capital._ImpPolicyDemandAllocated()
    fixed = Capital._ImpPolicyFixedAllocated()
    assert Capital._ImpPolicyNull().get_per_capital(100000, current_count=3) == 0
    assert total.get_per_capital(100000, current_count=3) == 100000 / 3
    assert total.get_per_capital(100000, current_count=0.0) == 0
    assert demand.get_per_capital(100000, max_stocks=5) == 20000
    assert demand.get_per_capital(100000, max_stocks=0, other=1) == 0
    assert fixed.get_per_capital(100000, amount=30000) == 30000
    assert fixed.get_per_capital(100000, amount=150000) == 100000
    assert fixed.get_per_capital(100000, amount=100000) == 100000
    with pytest.raises(KeyError, match="max_stocks"):
        demand.get_per_capital(100000, current_count=1)


def test_stock_and_futures_opens_and_closes():
    cm = book()
    number, margin, fee, slip = cm.trade_open(Settings(), None, MARKET.stock, "600000", DIR.buy, 10, 1000)
    assert (number, margin, slip) == (1000, 10000, 10) and fee == pytest.approx(3)
    assert cm.get_cash() == 100000
    fut = Settings(**FUT)
    assert cm.trade_open(fut, None, MARKET.future, "IF", DIR.buy, 4000, 2) == (2, 8000, 8, 10)
    cm.add_cash(8008 - cm.get_cash())
    assert cm.trade_open(fut, None, MARKET.future, "IF", DIR.buy, 4000, 2) == (2, 8000, 8, 10)
    cm.add_cash(-0.01)
    assert cm.trade_open(fut, None, MARKET.future, "IF", DIR.buy, 4000, 2) is None
    assert cm.get_cash() == pytest.approx(8007.99)
    assert cm.trade_close(fut, MARKET.future, "IF", 4000, 2) == (80000, 8, 10)
    capital, fee, slip = cm.trade_close(Settings(), MARKET.stock, "600000", 11, 1000)
    assert (capital, slip) == (11000, 11) and fee == pytest.approx(3.3)


def test_sizing_by_policy():
    s = Settings()
    cm = book(policy=CapitalPolicy.total_allocated)
    number, margin, fee, slip = cm.trade_open(s, None, MARKET.stock, "600000", DIR.buy, 10, current_count=4)
    assert number == pytest.approx(2496.7542195146316, rel=1e-15)
    assert number * 10 + fee + slip == pytest.approx(25000)
    assert [q for q, _ in s.asked] == ["fee", "mutil", "slippage", "margin_rate"]
    assert cm.trade_open(s, None, MARKET.stock, "600000", DIR.buy, 10, current_count=0) == (0, 0, 0, 0)
    with pytest.raises(KeyError, match="current_count"):
        cm.trade_open(s, None, MARKET.stock, "600000", DIR.buy, 10, max_stocks=4)
    null = book()
    assert null.trade_open(s, None, MARKET.stock, "600000", DIR.buy, 10, 500, current_count=4)[0] == 500
    with pytest.raises(TypeError, match="number"):
        null.trade_open(s, None, MARKET.stock, "600000", DIR.buy, 10, current_count=4)
    fixed = book(policy=CapitalPolicy.fixed_allocated)
    with pytest.raises(ZeroDivisionError):
        fixed.trade_open(Settings(fee=(0.0003, 0)), None, MARKET.stock, "x", DIR.buy, 0, amount=100)


@pytest.mark.parametrize("number", [None, 0])
def test_open_precondition_is_an_assertion(number):
    s = Settings()
    with pytest.raises(AssertionError):
        book().trade_open(s, None, MARKET.stock, "600000", DIR.buy, 10, number)
    assert s.asked == []


@pytest.mark.parametrize("flags,outcome", [((), "AssertionError"), (("-O",), "TypeError")])
def test_precondition_only_with_assertions(flags, outcome):
    # Without assertions a stock open with no number fails on the missing number.
    import subprocess
    from conftest import PYTHON
    code = ("from frame.Capital import *; from common.define import *\n"
            "class S:\n"
            "    get_open_fee = lambda s, c: (0.0003, 0)\n"
            "    get_mutil = get_slippage = get_margin_rate = lambda s, c: 1\n"
            "try:\n"
            "    CapitalManager(1000, CapitalPolicy.null_allocated).trade_open(S(), None, MARKET.stock, 'a', DIR.buy, 10)\n"
            "except Exception as e:\n"
            "    print(type(e).__name__)\n")
    out = subprocess.run([str(PYTHON), *flags, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == outcome, out.stderr


def test_option_open_sell_and_buy(dc):
    fee = (0, 5)
    cm = book(10000)
    assert cm.option_open(DIR.sell, 0.1, 10000, fee, 0, 2, 3.0, 3.1, "call") == pytest.approx((2, 7200, 10, 0))
    assert cm.get_cash() == pytest.approx(4790)
    poor = book(5000)
    assert poor.option_open(DIR.sell, 0.1, 10000, fee, 0, 2, 3.0, 3.1, "call") is None
    assert poor.get_cash() == 5000
    buyer = book(10000)
    assert buyer.option_open(DIR.buy, 0.1, 10000, fee, 0, 2, 3.0, 3.1, "call") == pytest.approx((2, 2000, 10, 0))
    assert buyer.get_cash() == pytest.approx(7990)
    # Through trade_open: contract and underlying from the data center, sizing ignored.
    s = Settings(mutil=10000, fee=fee, slippage=0)
    cm = book(10000, CapitalPolicy.total_allocated)
    got = cm.trade_open(s, dc, MARKET.option, "10000001", DIR.sell, 0.1, 2, current_count=9)
    assert got == pytest.approx((2, 7200, 10, 0), rel=1e-6)
    assert cm.get_cash() == pytest.approx(4790, rel=1e-6)
    for code, missing in (("10000404", "10000404"), ("10000009", "510999")):
        with pytest.raises(KeyError, match=missing):
            cm.trade_open(s, dc, MARKET.option, code, DIR.sell, 0.1, 2)


def test_cash_moves():
    cm = book(100000)
    cm.update_margin(8000, 8500)
    assert cm.get_cash() == 99500
    cm.add_cash(-10013)
    assert cm.get_cash() == 89487
    cm.option_close(DIR.sell, MARKET.option, 0.1, 2, 10000, 10, 0, None, 1)
    assert cm.get_cash() == pytest.approx(89487 + 2000 - 11)
    cm.option_close(DIR.buy, MARKET.option, 0.1, 2, 10000, 10, 7200, None, 1)
    assert cm.get_cash() == pytest.approx(89487 + 2000 - 11 - 2000 + 7200 - 11)
    with pytest.raises(TypeError, match="money"):
        cm.add_cash("10")
    assert cm.get_init_money() == 100000

"""Account settings of the trading units (stand-in for the outside package).

One settings object per market; the cash book and the position books ask it
for the fee, the contract multiplier, the slippage and the margin rate of a
code.
"""


class MarketConfig:
    def __init__(self, fee_rate, fee_per_unit, mutil, slippage, margin_rate, overrides=None):
        self.fee_rate = fee_rate
        self.fee_per_unit = fee_per_unit
        self.mutil = mutil
        self.slippage = slippage
        self.margin_rate = margin_rate
        # code (or product prefix) -> dict of the four values above
        self.overrides = dict(overrides or {})

    def _value(self, code, name):
        for key, values in self.overrides.items():
            if code == key or (isinstance(code, str) and code.startswith(key)):
                if name in values:
                    return values[name]
        return getattr(self, name)

    def get_open_fee(self, code):
        """(rate on the turnover, amount per unit)"""
        return self._value(code, "fee_rate"), self._value(code, "fee_per_unit")

    def get_mutil(self, code):
        return self._value(code, "mutil")

    def get_slippage(self, code):
        return self._value(code, "slippage")

    def get_margin_rate(self, code):
        return self._value(code, "margin_rate")


# Stocks: commission 0.03 % of the turnover, slippage 0.01 % of it, paid in full.
stock = MarketConfig(0.0003, 0, 1, 0.0001, 1)
# Futures: 0.01 % commission, one price unit of slippage per contract, 10 % margin.
future = MarketConfig(0.0001, 0, 10, 1, 0.1, {"IF": {"mutil": 300}, "sc": {"mutil": 1000}})
# 50 ETF options: 2.0 per contract, 10000 shares a contract.
option = MarketConfig(0, 2.0, 10000, 0, 1)

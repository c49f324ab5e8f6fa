"""Selection-policy base of the main engine (stand-in for the outside module).

A driver puts the stock-database connection and the research data center on a
policy object (`database`, `marketvault`), calls `startup()` once and then
`process(day, stock_positions)` for each day it handles; `process` answers a
pair (stocks to hold, held stocks to sell), or (None, None) on a day without a
selection. A star import of this module also gives `corekit` and `log`.
"""
from common import corekit, log


class ScreenRunnerBase:
    database = None
    marketvault = None

    def startup(self):
        pass

    def process(self, datetime, stock_positions):
        return None, None

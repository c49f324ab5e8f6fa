"""Main programs of the research tools.

    bin/python examples/research_tools.py constituents   # members of 000905 and 000300, shared count
    bin/python examples/research_tools.py apriori        # first level of the demonstration data
    bin/python examples/research_tools.py balance        # the record's fields and accessors
    bin/python examples/research_tools.py income

Needs: nothing for `apriori`, `balance` and `income`. `constituents` needs an
index-constituents service (gRPC `constituents.constituents`, src/common/constituents.proto)
at HOST:PORT of the module `constituents` (127.0.0.1:50052); none comes with this project.
The client retries every 3 s for as long as the service is unreachable, so without one the
example stops at once with status 2.
"""
import importlib
import sys

import usage

TOOLS = ("constituents", "apriori", "balance", "income")

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in TOOLS:
        usage.fail(__doc__, "give one of " + ", ".join(TOOLS))
    tool = importlib.import_module(sys.argv[1])
    if sys.argv[1] == "constituents":
        usage.require("index-constituents service", tool.HOST, tool.PORT, __doc__)
    tool.main()

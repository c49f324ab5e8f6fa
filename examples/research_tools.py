"""Main programs of the research tools.

    bin/python examples/research_tools.py constituents   # members of 000905 and 000300, shared count
    bin/python examples/research_tools.py apriori        # first level of the demonstration data
    bin/python examples/research_tools.py balance        # the record's fields and accessors
    bin/python examples/research_tools.py income
"""
import importlib
import sys

TOOLS = ("constituents", "apriori", "balance", "income")

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in TOOLS:
        sys.exit(__doc__)
    importlib.import_module(sys.argv[1]).main()

"""Runs the backtest data center's script entry (frame.ReplayHub.main).

    bin/python examples/replay_hub.py DATA_PATH

DATA_PATH: the top directory of a replay tree of `.csv` minute-bar files, one
directory per day (`bin/python tests/fixtures/tick_tree/generate.py DIR` writes
one in DIR/csv).
Needs: the stock database of app/conf/db.conf (`demo`, loaded by `make demo`).
Shows: the data center starting for 2018-01-02 .. 2018-04-03 over the example
environment (that tree and the day bars of SZ.300331 and SH.600588 in
`tdx_day_data`): its load lines on the console and in log/sys.log. The entry
only starts the data center and then waits in the Twisted reactor until
Ctrl-C; it replays nothing, so no record is counted or printed. A whole replay
with trading is examples/demo.py.
"""
import sys

from frame.ReplayHub import main

if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        raise SystemExit(2)
    main()

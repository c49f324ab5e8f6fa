"""Runs the backtest data center's script entry:

    bin/python examples/replay_hub.py DATA_PATH

It starts a ReplayHub over the example environment (a tick-file tree under
DATA_PATH and the day bars of `tdx_day_data`) for 2018-01-02 .. 2018-04-03,
counts and prints the records of the tick events its engine receives, and
waits in the Twisted reactor until stopped (Ctrl-C).
"""
from frame.ReplayHub import main

if __name__ == "__main__":
    main()

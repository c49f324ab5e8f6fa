"""Manual run of the order gateway against the trading service at HOST of conf/trader.conf.

    bin/python examples/gateway_manual.py                     # query the stock orders, then wait
    bin/python examples/gateway_manual.py --send-real-order   # first send one real buy order

Runs until interrupted (Ctrl-C); the gateway log goes to examples/log/gateway.log.
"""
import sys

from frame import Gateway

if __name__ == "__main__":
    Gateway.main(sys.argv[1:])

"""Manual run of the order gateway against a trading service.

    bin/python examples/gateway_manual.py                     # query the stock orders, then wait
    bin/python examples/gateway_manual.py --send-real-order   # first send one real buy order

Needs: a trading service (gRPC `api.Trade`, src/api/tradeApi.proto) listening at HOST of
app/conf/trader.conf (127.0.0.1:50051 as shipped): point HOST at your broker's service, or
start the scripted one of the tests on that port first,
    bin/python tests/fixtures/exchange_service.py --port 50051   # prints "port 50051"
(without --port it prints the port it picked, and HOST must name that one).
Without one the example stops at once with status 2.
Shows: the gateway's replies in examples/log/gateway.log (the order query, the order and fill
streams, a heartbeat every 30 s); runs until interrupted (Ctrl-C).
"""
import sys

import usage
from frame import Gateway

if __name__ == "__main__":
    try:
        host, port = Gateway.service_address()
    except ValueError as e:  # HOST is not "host:port"
        usage.fail(__doc__, e)
    usage.require("trading service (HOST of app/conf/trader.conf)", host, port, __doc__)
    Gateway.main(sys.argv[1:])

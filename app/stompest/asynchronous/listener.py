"""Message listeners of the asynchronous client."""
from twisted.internet import defer

from stompest.protocol import StompSpec


class SubscriptionListener:
    """Calls `handler(client, frame)` for every MESSAGE of one subscription.

    The handler may return a Deferred. With `ack` the client acknowledges the
    message afterwards when the subscription's ack mode asks for it. A handler
    that fails makes the client send the frame to `errorDestination` when one
    is given; otherwise the client disconnects with that failure as the reason.
    """

    def __init__(self, handler, ack=True, errorDestination=None):
        self._handler = handler
        self._ack = ack
        self._errorDestination = errorDestination

    def onMessage(self, client, frame, ackMode):
        d = defer.maybeDeferred(self._handler, client, frame)
        d.addCallbacks(lambda _: self._done(client, frame, ackMode),
                       lambda failure: self._failed(client, frame, ackMode, failure))
        return d

    def _done(self, client, frame, ackMode):
        if self._ack and ackMode != StompSpec.ACK_AUTO and client.connected:
            client.ack(frame)

    def _failed(self, client, frame, ackMode, failure):
        if self._errorDestination is None:
            client.disconnect(failure=failure)
            return None
        headers = {k: v for k, v in frame.headers.items() if k != StompSpec.MESSAGE_ID_HEADER}
        client.send(self._errorDestination, frame.body, headers)
        self._done(client, frame, ackMode)
        return None

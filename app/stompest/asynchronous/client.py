"""The asynchronous STOMP client on the Twisted reactor.

    client = Stomp(StompConfig("failover:(tcp://h1:61613,tcp://h2:61613)?...", login=..., passcode=...))
    yield client.connect(host="/", headers={"client-id": "x"})
    client.subscribe("/topic/a", headers={"id": "s0"}, listener=SubscriptionListener(handler))
    client.disconnected.addErrback(on_lost)     # the connection ended without a disconnect
    yield client.disconnect(receipt="bye")

Brokers are tried in the order of the failover URI's transport; every wait has a
deadline. Heart-beats are not supported. Error texts never carry the login or
the passcode.
"""
from twisted.internet import defer, protocol, reactor, task
from twisted.internet.endpoints import TCP4ClientEndpoint, connectProtocol

from stompest.error import (StompCancelledError, StompConnectionError, StompConnectTimeout,
                            StompProtocolError)
from stompest.protocol import (StompFailoverTransport, StompFrame, StompParser, StompSession,
                               StompSpec)


_shutting_down = []


def _on_shutdown():
    _shutting_down.append(True)


# Connections closed by the reactor's shutdown end as if disconnected.
reactor.addSystemEventTrigger("before", "shutdown", _on_shutdown)


class _StompProtocol(protocol.Protocol):
    def __init__(self, client, version):
        self._client = client
        self._parser = StompParser(version)

    def send(self, frame):
        self.transport.write(bytes(frame))

    def dataReceived(self, data):
        try:
            self._parser.add(data)
            while self._parser.canRead():
                frame = self._parser.get()
                if isinstance(frame, StompFrame):  # heart-beats are dropped
                    self._client._onFrame(frame)
        except Exception as e:
            self._client._abort(e)

    def connectionLost(self, reason=protocol.connectionDone):
        self._client._onConnectionLost(reason)


def _quiet(d):
    """A Deferred whose failure nobody may collect is not reported as unhandled."""
    d.addErrback(lambda _: None)
    return d


def _text(failure_or_error):
    value = getattr(failure_or_error, "value", failure_or_error)
    return "%s: %s" % (type(value).__name__, value) if str(value) else type(value).__name__


class Stomp:
    """Asynchronous STOMP client for one broker connection at a time."""

    def __init__(self, config, connectTimeout=10.0, connectedTimeout=10.0, disconnectTimeout=10.0):
        self._config = config
        self._connectTimeout = connectTimeout
        self._connectedTimeout = connectedTimeout
        self._disconnectTimeout = disconnectTimeout
        self.session = StompSession(config.version, config.check)
        self._protocol = None
        self._connecting = None      # fires when CONNECTED arrives
        self._cancelled = False      # disconnect asked while connecting
        self._disconnecting = False
        self._reason = None          # failure a disconnect was asked with
        self._disconnected = None
        self._receipts = {}
        self._listeners = {}

    # --- state -----------------------------------------------------------

    @property
    def connected(self):
        return self._protocol is not None and self.session.state == StompSession.CONNECTED

    @property
    def transport(self):
        """The TCP transport of the connection (its `realAddress` is the broker reached)."""
        if self._protocol is None:
            raise StompConnectionError("Not connected")
        return self._protocol.transport

    @property
    def disconnected(self):
        """Fires with None when the connection ends after `disconnect`, fails with
        the reason when it is lost or a listener failed."""
        if self._disconnected is None:
            raise StompConnectionError("Not connected")
        return self._disconnected

    # --- commands --------------------------------------------------------

    @defer.inlineCallbacks
    def connect(self, headers=None, versions=None, host=None, heartBeats=None):
        if heartBeats:
            raise StompProtocolError("heart-beats are not supported by this client")
        if self._protocol is not None or self._connecting is not None:
            raise StompConnectionError("Already connected")
        self._cancelled = False
        self._connecting = defer.Deferred()
        try:
            proto = yield self._connectTcp()
            self._protocol = proto
            self._disconnecting, self._reason = False, None
            self._disconnected = defer.Deferred()
            proto.send(self.session.connect(self._config.login, self._config.passcode,
                                            headers, versions, host, heartBeats))
            timer = reactor.callLater(self._connectedTimeout, self._connectedTimedOut)
            try:
                yield self._connecting
            finally:
                if timer.active():
                    timer.cancel()
        except Exception:
            self._connecting = None
            self._disconnected = None
            if self._protocol is not None:
                self._protocol.transport.abortConnection()
            raise
        self._connecting = None
        return self

    @defer.inlineCallbacks
    def _connectTcp(self):
        errors = []
        try:
            for broker, delay in StompFailoverTransport(self._config.uri):
                if delay:
                    yield task.deferLater(reactor, delay, lambda: None)
                if self._cancelled:
                    raise StompCancelledError("connect cancelled")
                if broker["protocol"] != "tcp":
                    raise StompConnectionError("unsupported transport %s" % broker["protocol"])
                endpoint = TCP4ClientEndpoint(reactor, broker["host"], broker["port"],
                                              timeout=self._connectTimeout)
                try:
                    proto = yield connectProtocol(endpoint, _StompProtocol(self, self.session.version))
                except Exception as e:
                    errors.append("%s:%s %s" % (broker["host"], broker["port"], _text(e)))
                    continue
                if self._cancelled:
                    proto.transport.abortConnection()
                    raise StompCancelledError("connect cancelled")
                return proto
        except StompConnectTimeout as e:
            raise StompConnectionError("%s [%s]" % (e, "; ".join(errors)))

    def _connectedTimedOut(self):
        if self._connecting is not None and not self._connecting.called:
            self._connecting.errback(StompConnectionError(
                "no CONNECTED frame within %s s" % self._connectedTimeout))

    def subscribe(self, destination, headers=None, receipt=None, listener=None):
        """Subscribes; MESSAGE frames of the subscription go to `listener.onMessage`."""
        self._check()
        frame, token = self.session.subscribe(destination, headers, receipt, listener)
        ackMode = (headers or {}).get(StompSpec.ACK_HEADER, StompSpec.ACK_AUTO)
        self._listeners[token] = (listener, ackMode)
        if receipt:
            _quiet(self._expect(receipt))
        self._protocol.send(frame)
        return token

    def send(self, destination, body=b"", headers=None, receipt=None):
        """Sends a message; the result fires when the broker's receipt arrives (at once without one)."""
        self._check()
        frame = self.session.send(destination, body, headers, receipt)
        if body:
            frame.setContentLength()  # binary bodies may hold NUL bytes
        waiter = self._expect(receipt)
        self._protocol.send(frame)
        return waiter if waiter is not None else defer.succeed(None)

    def ack(self, frame):
        self._check()
        self._protocol.send(self.session.ack(frame))

    @defer.inlineCallbacks
    def disconnect(self, receipt=None, failure=None, timeout=None):
        """Ends the connection (with a DISCONNECT frame when connected); fires once it is closed."""
        if self._protocol is None:
            if self._connecting is not None:
                self._cancelled = True
                return None
            raise StompConnectionError("Not connected")
        ended = self._disconnected
        if not self._disconnecting:
            self._disconnecting, self._reason = True, failure
            if self.session.state == StompSession.CONNECTED:
                waiter = self._expect(receipt) if receipt else None
                self._protocol.send(self.session.disconnect(receipt))
                if waiter is not None:
                    try:
                        yield _deadline(waiter, timeout or self._disconnectTimeout)
                    except Exception:
                        pass
            if self._protocol is not None:
                self._protocol.transport.loseConnection()
        yield _deadline(_chain(ended), timeout or self._disconnectTimeout)
        return None

    # --- incoming frames -------------------------------------------------

    def _check(self):
        if not self.connected:
            raise StompConnectionError("Not connected")

    def _expect(self, receipt):
        if not receipt:
            return None
        waiter = self._receipts[receipt] = defer.Deferred()
        return waiter

    def _onFrame(self, frame):
        command = frame.command
        if command == StompSpec.CONNECTED:
            self.session.connected(frame)
            if self._connecting is not None and not self._connecting.called:
                self._connecting.callback(None)
        elif command == StompSpec.MESSAGE:
            token = self.session.message(frame)
            listener, ackMode = self._listeners[token]
            if listener is not None:
                _quiet(listener.onMessage(self, frame, ackMode))
        elif command == StompSpec.RECEIPT:
            waiter = self._receipts.pop(self.session.receipt(frame), None)
            if waiter is not None:
                waiter.callback(None)
        elif command == StompSpec.ERROR:
            error = StompProtocolError("broker error: %s %s" % (
                frame.headers.get("message", ""),
                frame.body.decode("utf-8", "replace").strip()))
            if self._connecting is not None and not self._connecting.called:
                self._connecting.errback(error)
            else:
                self._abort(error)
        else:
            self._abort(StompProtocolError("unexpected frame %s" % command))

    def _abort(self, error):
        if self._protocol is None:
            return
        if not self._disconnecting:
            self._disconnecting, self._reason = True, error
        self._protocol.transport.abortConnection()

    def _onConnectionLost(self, reason):
        self._protocol = None
        self.session.close(flush=True)
        self._listeners = {}
        receipts, self._receipts = self._receipts, {}
        for waiter in receipts.values():
            waiter.errback(StompConnectionError("connection closed"))
        if self._connecting is not None and not self._connecting.called:
            self._connecting.errback(StompConnectionError(
                "connection closed before CONNECTED: %s" % _text(reason)))
        ended = self._disconnected
        if ended is None or ended.called:
            return
        if (self._disconnecting or _shutting_down) and self._reason is None:
            ended.callback(None)
        else:
            ended.errback(self._reason if self._reason is not None else reason)


def _chain(d):
    """A Deferred that fires (with None, failures swallowed) when `d` has fired."""
    out = defer.Deferred()

    def done(result):
        if not out.called:
            out.callback(None)
        return result

    d.addBoth(done)
    return out


def _deadline(d, seconds):
    return d.addTimeout(seconds, reactor)

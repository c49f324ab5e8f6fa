"""Stand-in for stompest's Twisted client: the asynchronous `Stomp` client and
`SubscriptionListener`, built on the protocol layer of the installed stompest
(frames, parser, session, failover URIs)."""
from stompest.asynchronous.client import Stomp
from stompest.asynchronous.listener import SubscriptionListener

__all__ = ["Stomp", "SubscriptionListener"]

"""frame.Policy: the abstract strategy base."""
import abc

import pytest

from common import define
from frame import Policy
from frame.Policy import PolicyTradeBase

MEMBERS = {"__init__", "on_tick", "on_timer", "on_finish", "startup"}


class Strategy(PolicyTradeBase):
    def __init__(self, trader, marketvault, capital, **kwargs):
        super().__init__(trader, marketvault, capital, **kwargs)

    def on_tick(self, market, type, data):
        return super().on_tick(market, type, data)

    def on_timer(self, **kwargs):
        return super().on_timer(**kwargs)

    def on_finish(self, datetime):
        return super().on_finish(datetime)

    def startup(self):
        return super().startup()


def test_class_shape():
    assert type(PolicyTradeBase) is abc.ABCMeta
    assert PolicyTradeBase.__bases__ == (object,)
    assert PolicyTradeBase.__metaclass__ is abc.ABCMeta
    assert PolicyTradeBase.__abstractmethods__ == frozenset(MEMBERS)
    assert Policy.abc is abc


@pytest.mark.parametrize("missing", sorted(MEMBERS))
def test_every_member_is_mandatory(missing):
    body = {name: getattr(Strategy, name) for name in MEMBERS if name != missing}
    partial = type("Partial", (PolicyTradeBase,), body)
    with pytest.raises(TypeError, match=missing):
        partial(1, 2, 3)


def test_base_cannot_be_built():
    with pytest.raises(TypeError, match="abstract"):
        PolicyTradeBase(1, 2, 3)


def test_init_keeps_the_three_objects_and_ignores_extra_keywords():
    trader, vault, capital = object(), object(), object()
    s = Strategy(trader, vault, capital, fast_period=5)
    assert s.trader is trader and s.dc is vault and s.capital is capital
    assert not hasattr(s, "fast_period") and not hasattr(s, "kwargs")
    t = Strategy(capital=capital, marketvault=vault, trader=trader)
    assert (t.trader, t.dc, t.capital) == (trader, vault, capital)
    with pytest.raises(TypeError):
        Strategy(trader, vault)


def test_base_members_do_nothing():
    s = Strategy(None, None, None)
    before = dict(vars(s))
    assert s.on_tick(define.MARKET.stock, define.DATA_TYPE.hq, {"datas": []}) is None
    assert s.on_tick(market=None, type=None, data=None) is None
    assert s.on_timer(date=20200102, time=93000000) is None
    assert s.on_timer() is None
    assert s.on_finish(20200102) is None and s.on_finish(datetime=1) is None
    assert s.startup() is None
    assert vars(s) == before


@pytest.mark.parametrize("call", [
    lambda b, s: b.on_timer(s, 1),
    lambda b, s: b.on_tick(s, 1, 2),
    lambda b, s: b.on_tick(s, 1, 2, 3, 4),
    lambda b, s: b.on_tick(s, 1, 2, 3, extra=4),
    lambda b, s: b.on_finish(s),
    lambda b, s: b.on_finish(s, 1, when=2),
    lambda b, s: b.startup(s, 1),
    lambda b, s: b.startup(s, now=1),
])
def test_wrong_arguments_raise_type_error(call):
    s = Strategy(None, None, None)
    with pytest.raises(TypeError):
        call(PolicyTradeBase, s)

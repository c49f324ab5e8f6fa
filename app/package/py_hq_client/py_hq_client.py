"""Stand-in for the outside quote client: today's option contracts and their ticks.

The vendor client is not on this machine. This layer answers the calls the
framework makes from an in-memory store that a feeder (or a test) fills with
set_day_opt_info and add_ticks.
"""
import enum
from dataclasses import dataclass, field


class BAR_TYPE(enum.IntEnum):
    Tick = 0
    Min1 = 1
    Day = 2


class MARKET_TYPE(enum.IntEnum):
    ShangHai = 0
    ShenZhen = 1


class HQ_TYPE(enum.IntEnum):
    Stock = 0
    Index = 1
    Option = 2


@dataclass
class CodeInfo:
    market: MARKET_TYPE = MARKET_TYPE.ShangHai
    hq_type: HQ_TYPE = HQ_TYPE.Stock
    code: str = ""


@dataclass(order=True)
class TimePos:
    date: int = 0  # YYYYMMDD
    time: int = 0  # HHMMSSmmm


@dataclass
class OptInfo:
    """One option contract of a day; texts the vendor sends as UTF-8 bytes stay bytes."""
    code: str = ""
    nick_name: bytes = b""
    cop: int = 0  # 0 call, 1 put
    contract_unit: int = 10000
    exercise_date: int = 0
    exercise_price: float = 0.0
    trade_code: bytes = b""


@dataclass
class Tick:
    cinfo: CodeInfo = field(default_factory=CodeInfo)
    tpos: TimePos = field(default_factory=TimePos)
    close: float = 0.0
    volume: float = 0


_day_opt_info = {}  # yyyymmdd -> [OptInfo]
_ticks = {}  # (market, hq_type, code) -> [Tick], time ordered


def set_day_opt_info(yyyymmdd, infos):
    """Sets the option contracts of a day."""
    _day_opt_info[int(yyyymmdd)] = list(infos)


def add_ticks(ticks):
    """Adds tick records, each filed under its cinfo."""
    for t in ticks:
        key = (t.cinfo.market, t.cinfo.hq_type, t.cinfo.code)
        lst = _ticks.setdefault(key, [])
        lst.append(t)
        lst.sort(key=lambda x: x.tpos)


def clear():
    """Forgets every stored contract and tick."""
    _day_opt_info.clear()
    _ticks.clear()


def hq_client_get_day_opt_info(yyyymmdd):
    """The option contracts of the day (a list, possibly empty)."""
    return list(_day_opt_info.get(int(yyyymmdd), ()))


def hq_client_fetch(bar_type, cinfo, tpos_begin, tpos_end):
    """The records of one security between two moments, both included."""
    if bar_type != BAR_TYPE.Tick:
        return []
    lst = _ticks.get((cinfo.market, cinfo.hq_type, cinfo.code), ())
    return [t for t in lst if tpos_begin <= t.tpos <= tpos_end]

import queue
import time

import pytest

from common.define import DATA_TYPE, EVENT_TICK, EVENT_TIMER, MARKET
from fixtures.quote_http import QuoteServer
from frame.EventEngine import Event, EventEngine
from frame.RspTickDecoder import FundQuoteFetch
from frame.RspTickDecoder.OptionTickPump import OptionTickPump
from package.py_hq_client import py_hq_client as hq


def today():
    return int(time.strftime("%Y%m%d"))


@pytest.fixture
def client():
    hq.clear()
    yield hq
    hq.clear()


def contract(code):
    return hq.OptInfo(code=code, nick_name="50ETF购3月3500".encode("utf-8"), cop=0,
                      contract_unit=10000, exercise_date=20210324, exercise_price=3.5,
                      trade_code=b"510050C2103M03500")


def tick(code, date, t, close, volume):
    return hq.Tick(cinfo=hq.CodeInfo(hq.MARKET_TYPE.ShangHai, hq.HQ_TYPE.Option, code),
                   tpos=hq.TimePos(date, t), close=close, volume=volume)


def queued(engine):
    out = []
    while True:
        try:
            out.append(engine._queue.get(block=False))
        except queue.Empty:
            return out


def test_fresh_trigger():
    p = OptionTickPump()
    assert p.datas is None and p.bUpdated is False and not hasattr(p, "evt_engine")


def test_start_registers_a_timer_handler_that_changes_nothing():
    engine = EventEngine()
    p = OptionTickPump()
    p.start(engine)
    assert p.evt_engine is engine
    p.on_stock_quotes([{"code": "SH.510050"}])
    before = (p.datas, p.bUpdated)
    engine.manual_run(Event(EVENT_TIMER))
    assert (p.datas, p.bUpdated) == before


def test_stock_quotes_keep_the_latest_batch():
    p = OptionTickPump()
    first, second = [{"code": "SH.510050", "close": 1.0}], [{"code": "SH.510050", "close": 2.0}]
    p.on_stock_quotes(first)
    p.on_stock_quotes(second)
    assert p.datas is second and p.bUpdated is True


def test_today_contracts_pass_through(client):
    infos = [contract("10002345"), contract("10002346")]
    client.set_day_opt_info(20210315, infos)
    assert OptionTickPump.get_today_opt_infos(20210315) == infos
    assert OptionTickPump.get_today_opt_infos(20210316) == []


def test_today_option_ticks_become_priority_events(client, capsys):
    d = today()
    client.set_day_opt_info(d, [contract("10002345"), contract("10002346"), contract("10002347")])
    client.add_ticks([
        tick("10002345", d, 93100000, 0.25, 12.9),
        tick("10002345", d, 93000500, 0.2412, 3.7),  # the first in time is taken
        tick("10002346", d, 92500000, 0.5, 1),  # before 09:30: outside the window
        tick("10002347", d, 150000000, 0.0871, 5),
    ])
    engine = EventEngine()
    p = OptionTickPump()
    p.start(engine)
    engine.put(Event("other"))
    p.recv_today_optiion_quotes()
    events = queued(engine)
    assert [e.type for e in events] == [EVENT_TICK + "on_tick"] * 2 + ["other"]
    assert [e.data["datas"] for e in events[:2]] == [
        [{"code": "SH.10002345", "date": d, "time": 93000500, "close": 0.2412, "open": 0.2412,
          "high": 0.2412, "low": 0.2412, "volume": 3}],
        [{"code": "SH.10002347", "date": d, "time": 150000000, "close": 0.0871, "open": 0.0871,
          "high": 0.0871, "low": 0.0871, "volume": 5}],
    ]
    assert all(e.data["market"] is MARKET.option and e.data["type"] is DATA_TYPE.hq
               for e in events[:2])
    assert capsys.readouterr().out == "can not find new opt 10002346 price.\n"


def test_no_contracts_today_queues_nothing(client, capsys):
    engine = EventEngine()
    p = OptionTickPump()
    p.start(engine)
    p.recv_today_optiion_quotes()
    assert queued(engine) == [] and capsys.readouterr().out == ""


def test_local_fund_quote(monkeypatch):
    server = QuoteServer()
    try:
        monkeypatch.setattr(FundQuoteFetch, "HOST", server.host)
        server.body = 'var hq_str_sh510050="50ETF,2.9,2.8,2.953,3";'
        p = OptionTickPump()
        p._on_stock_local_quotes(20210315, 93000000)
        assert p.datas == [{"code": "SH.510050", "date": 20210315, "time": 93000000,
                            "close": 2.953, "open": 2.953, "high": 2.953, "low": 2.953,
                            "volume": 100}]
        assert p.bUpdated is False
    finally:
        server.close()

import time

import pytest

from fixtures.quote_http import QuoteServer, RawServer
from frame.RspTickDecoder import FundQuoteFetch


@pytest.fixture
def quote_server(monkeypatch):
    server = QuoteServer()
    monkeypatch.setattr(FundQuoteFetch, "HOST", server.host)
    yield server
    server.close()


def values(n):
    return ",".join(["50ETF", "2.9", "2.8", "3.5"] + [str(i) for i in range(4, n)])


@pytest.mark.parametrize("body, expected", [
    ('var hq_str_sh510050="a,1,2,3.5,4";\n', 3.5),
    ('var hq_str_sh510050="%s";\n' % values(40), 3.5),
    ('var hq_str_sh510050="%s";\n' % values(33), 3.5),
    ('a,1,2,3.5,4X', 3.5),  # no quote: from the first up to the last character
])
def test_get_reads_the_latest_price(quote_server, body, expected):
    quote_server.body = body
    assert FundQuoteFetch.Get() == expected
    assert quote_server.paths == ["/list=sh510050"]


def test_every_call_asks_again(quote_server):
    quote_server.body = '"a,1,2,3.5"'
    FundQuoteFetch.Get()
    quote_server.body = '"a,1,2,4.25"'
    assert FundQuoteFetch.Get() == 4.25
    assert len(quote_server.paths) == 2


def test_error_status_with_a_quote_is_read(quote_server):
    quote_server.status = 500
    quote_server.body = 'x="a,1,2,2.75"'
    assert FundQuoteFetch.Get() == 2.75


@pytest.mark.parametrize("body, error", [
    ('x="a,1,2";', KeyError),  # three values
    ('x="a,1,2,3.5', KeyError),  # a single quote: empty cut
    ('', KeyError),
    ('x="a,1,2,,4";', ValueError),  # fourth value empty
])
def test_get_failures(quote_server, body, error):
    quote_server.body = body
    with pytest.raises(error):
        FundQuoteFetch.Get()


def test_unreachable_service_raises_the_client_error(monkeypatch):
    import httpx
    server = QuoteServer()
    host = server.host
    server.close()
    monkeypatch.setattr(FundQuoteFetch, "HOST", host)
    with pytest.raises(httpx.HTTPError):
        FundQuoteFetch.Get()


def test_field_list():
    assert len(FundQuoteFetch.field_list) == 33
    assert FundQuoteFetch.field_list[3] == "最近成交价"
    assert FundQuoteFetch.field_list[-1] == "停牌状态"


def _reply(body, length=None):
    head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
    if length is not None:
        head += "Content-Length: %d\r\n" % length
    return (head + "Connection: close\r\n\r\n").encode() + body


@pytest.fixture
def raw_server(monkeypatch):
    servers = []

    def start(reply, **kw):
        server = RawServer(reply, **kw)
        servers.append(server)
        monkeypatch.setattr(FundQuoteFetch, "HOST", server.host)
        return server
    yield start
    for server in servers:
        server.close()


@pytest.mark.parametrize("head_at_once", [True, False])
def test_trickling_reply_is_cut_at_the_deadline(raw_server, monkeypatch, head_at_once):
    import httpx
    monkeypatch.setattr(FundQuoteFetch, "_DEADLINE", 1.0)
    body = b'x="a,1,2,3.5"' + b" " * 100
    reply = _reply(body, length=len(body))
    # a byte every 50 ms: no single read waits long, the whole takes 6 s or more
    raw_server(reply, chunk=1, pace=0.05, first=len(reply) - len(body) if head_at_once else 0)
    start = time.monotonic()
    with pytest.raises(httpx.TimeoutException):
        FundQuoteFetch.Get()
    assert time.monotonic() - start < 3


@pytest.mark.parametrize("length", [None, 5_000_000])
def test_oversized_reply_is_refused(raw_server, length):
    body = b'x="a,1,2,3.5,' + b"9" * 5_000_000 + b'"'
    raw_server(_reply(body, length=length and len(body)), chunk=65536)
    with pytest.raises(ValueError, match="larger than 16384 bytes"):
        FundQuoteFetch.Get()


def test_slow_but_timely_reply_is_read(raw_server):
    raw_server(_reply(b'x="a,1,2,3.25"', length=14), chunk=8, pace=0.01)
    assert FundQuoteFetch.Get() == 3.25

"""web.browser_tab: links, decoding, fetches with retry, pictures, proxy file.

Full URLs are always plain http on port 80, so the tests' site server is also
an HTTP proxy: it listens on an ephemeral loopback port named in HTTP_PROXY
and answers absolute-form requests for any host by path.
"""
import errno
import gzip
import re
import socket
import textwrap
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest

from conftest import run_python

from common import log, web

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} "
GBK_PAGE = '<html><head><meta http-equiv="Content-Type" content="text/html; charset=GBK">' \
           '</head><body>龙之歌 第二季</body></html>'
UTF8_TEXT = "你好世界，这是一个测试页面。" * 4
PICTURE = bytes(range(256)) * 8
EMPTY_FILE_MSG = "▶ 代理文件(_proxy.txt)为空，不使用代理. 格式：{'http': 'http://127.0.0.1:8087'}"


class Site(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, n):
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        block, sent = b"x" * (1 << 20), 0
        try:
            while sent < n:
                part = block[:n - sent]
                self.wfile.write(part)
                sent += len(part)
        except OSError:
            pass
        self.close_connection = True
        self.server.sent = sent
        self.server.streamed.set()

    def drip(self, head, n):
        """n bytes one a second: of the status line and headers with `head`, else of the body."""
        body = b"x" * n
        lead = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n
        slow, fast = (lead, body) if head else (body, lead)
        try:
            if not head:
                self.wfile.write(fast)
            for i in range(len(slow)):
                self.wfile.write(slow[i:i + 1])
                self.wfile.flush()
                time.sleep(1)
            if head:
                self.wfile.write(fast)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        url = urlsplit(self.path)
        self.server.seen.append({"url": self.path, "host": url.hostname, "path": url.path,
                                 "query": url.query, "headers": dict(self.headers)})
        route = url.path
        if route == "/gbk":
            self.send(200, GBK_PAGE.encode("gbk"))
        elif route == "/plain":
            self.send(200, UTF8_TEXT.encode("utf-8"))
        elif route == "/gzip":
            self.send(200, gzip.compress(UTF8_TEXT.encode("utf-8")), [("Content-Encoding", "gzip")])
        elif route == "/redirect":
            self.send(302, b"", [("Location", "/gbk")])
        elif route == "/hop":
            self.send(302, b"", [("Location", "http://two.test/gbk")])
        elif route in ("/drip", "/drip-head"):  # ?<n>: n bytes, one a second
            self.drip(route == "/drip-head", int(url.query))
        elif route == "/big":  # ?<n>: n bytes, written until the reader goes away
            self.stream(int(url.query))
        elif route == "/missing":
            self.send(404, b"<html>not here</html>")
        elif route == "/empty":
            self.send(200, b"")
        elif route == "/pic.jpg":
            self.send(200, PICTURE, [("Content-Type", "image/jpeg")])
        elif route == "/drop.jpg":  # promises the whole picture, sends a tenth of it
            self.send_response(200)
            self.send_header("Content-Length", str(len(PICTURE)))
            self.end_headers()
            self.wfile.write(PICTURE[:len(PICTURE) // 10])
            self.wfile.flush()
            self.close_connection = True
        elif route == "/binary":
            self.send(200, b"\x00\x01\x02")
        elif route == "/cookie":
            self.send(200, b"set", [("Set-Cookie", "sid=abc; Path=/")])
        else:
            self.send(200, ("page %s" % route).encode())


@pytest.fixture(scope="module")
def server():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Site)
    srv.daemon_threads = True
    srv.seen = []
    th = threading.Thread(target=srv.serve_forever, daemon=True)
    th.start()
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def site(server, in_tmp, monkeypatch):
    """Scratch working directory with log/, the proxy env naming the server,
    a fresh system log and empty shared headers."""
    proxy = "http://127.0.0.1:%d" % server.server_address[1]
    for name in ("HTTP_PROXY", "http_proxy"):
        monkeypatch.setenv(name, proxy)
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "")
    (in_tmp / "log").mkdir()
    log.close_all()
    log.set_log_mode("w")
    web.browser_tab.headers.clear()
    server.seen.clear()
    server.proxy = proxy
    server.streamed = threading.Event()
    yield server
    log.close_all()
    web.browser_tab.headers.clear()


def sys_lines(path="log/sys.log"):
    """System log lines with the time prefix of WriteError removed."""
    log.close_all()
    try:
        with open(path, encoding="utf-8") as f:
            return [re.sub("^" + STAMP, "", line) for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def tab(host="site.test"):
    t = web.browser_tab()
    t.Connect(host)
    return t


# --- module constants and the tab's fields ----------------------------------

def test_module_constants_and_defaults():
    assert web.fetch_deadline == 120
    assert web.http_prefix == "http://"
    assert list(web.http_headers) == ["Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language",
                                      "Cache-Control", "Connection", "Pragma", "User-Agent"]
    assert web.http_headers["Accept-Encoding"] == "gzip,deflate,sdch"
    t = web.browser_tab()
    assert (t.site_base, t.session, t.http, t.proxy_loaded, t.proxy_str) == ("", None, None, False, None)


def test_headers_are_one_shared_mapping(site):
    a, b = web.browser_tab(), web.browser_tab()
    a.set_base("one.test")
    assert b.headers is a.headers is web.browser_tab.headers
    assert b.headers == {"Host": "one.test"}
    assert (a.get_base(), b.get_base()) == ("one.test", "")


# --- full URLs ------------------------------------------------------------------

@pytest.mark.parametrize("base, url, full, host", [
    ("site.test", "//cdn.test/a/b.jpg?x=1#frag", "http://cdn.test/a/b.jpg?x=1", "cdn.test"),
    ("site.test", "https://cdn.test:8443/p?q=2", "http://cdn.test/p?q=2", "cdn.test"),
    ("site.test", "http://user:pw@cdn.test/p", "http://cdn.test/p", "cdn.test"),
    ("site.test", "/chapter/3?page=2", "http://site.test/chapter/3?page=2", "site.test"),
    ("", "/chapter/3", "http:///chapter/3", ""),
    ("site.test", "img/1.jpg", "http://img/1.jpg", "img"),
    ("site.test", "cdn.test", "http://cdn.test", "cdn.test"),
    ("site.test", "http://cdn.test/", "http://cdn.test/", "cdn.test"),
    ("site.test", "http://cdn.test/p?", "http://cdn.test/p", "cdn.test"),
    ("site.test:81", "/x", "http://site.test:81/x", "site.test:81"),
])
def test_full_url(base, url, full, host):
    t = web.browser_tab()
    t.site_base = base
    hosts = []
    assert t._get_full_url(url, hosts.append) == full
    assert t._get_full_url(url) == full
    assert hosts == [host]


# --- decoding -------------------------------------------------------------------

@pytest.mark.parametrize("body, text", [
    (GBK_PAGE.encode("gbk"), GBK_PAGE),
    # the declaration may stand in a later tag and on another line
    ('<meta name="x">\n<p>\n<META content="text/html; CharSet=\'gb2312\'">二'.encode("gb2312"),
     '<meta name="x">\n<p>\n<META content="text/html; CharSet=\'gb2312\'">二'),
    # fewer than three characters: the detector decides
    (('<meta charset="x">' + UTF8_TEXT).encode("utf-8"), '<meta charset="x">' + UTF8_TEXT),
    (UTF8_TEXT.encode("utf-8"), UTF8_TEXT),
    (memoryview(UTF8_TEXT.encode("utf-8")), UTF8_TEXT),
    (bytearray(GBK_PAGE.encode("gbk")), GBK_PAGE),
    # the codec lookup ignores punctuation: "utf-8;" names UTF-8
    ('<meta content="text/html; charset=utf-8;">二'.encode("utf-8"), '<meta content="text/html; charset=utf-8;">二'),
    # bytes the named set cannot decode are dropped
    (b'<meta charset="utf-8">a\xffb', '<meta charset="utf-8">ab'),
])
def test_decode_text(body, text):
    assert web.browser_tab()._decode(body) == text


@pytest.mark.parametrize("body", [b"<meta charset=unicode>abc", b"<META CHARSET='UniCode'/>\xff\x00"])
def test_decode_unicode_declaration_returns_the_bytes(body):
    assert web.browser_tab()._decode(body) == body


@pytest.mark.parametrize("body, error, message", [
    # the ";" stays in the name
    (b'<meta content="text/html; charset=bogus;">x', LookupError, "bogus;"),
    (b'<meta charset="no-such-set">x', LookupError, "no-such-set"),
    (b"\x00\x01\x02", UnicodeError, "编码不可读"),
])
def test_decode_errors(body, error, message):
    with pytest.raises(error, match=message):
        web.browser_tab()._decode(body)


def test_decode_empty_body_is_returned_unchanged():
    assert web.browser_tab()._decode(b"") == b""


# --- pages ----------------------------------------------------------------------

@pytest.mark.parametrize("path, text", [("/gbk", GBK_PAGE), ("/plain", UTF8_TEXT), ("/gzip", UTF8_TEXT),
                                        ("/redirect", GBK_PAGE)])
def test_page_fetch_decodes(site, path, text):
    t = tab()
    assert t.get_web_contents("http://pages.test" + path) == text
    assert sys_lines() == []


def test_page_fetch_moves_the_tab_and_sends_host_and_referer(site):
    t = tab("site.test")
    assert t.get_web_contents("//other.test/chapter?id=7") == "page /chapter"
    assert t.get_base() == "other.test"
    req = site.seen[-1]
    assert (req["host"], req["path"], req["query"]) == ("other.test", "/chapter", "id=7")
    assert req["headers"]["Host"] == "other.test"
    assert req["headers"]["Referer"] == "http://other.test"
    # a partial link goes to the current host
    t.get_web_contents("/next")
    assert site.seen[-1]["host"] == "other.test"
    assert web.browser_tab.headers == {"Host": "other.test", "Referer": "http://other.test"}


def test_redirect_to_another_host_sends_that_host(site):
    assert tab("one.test").get_web_contents("/hop") == GBK_PAGE
    hop, page = site.seen[-2:]
    assert (hop["host"], hop["headers"]["Host"]) == ("one.test", "one.test")
    assert (page["host"], page["path"], page["headers"]["Host"]) == ("two.test", "/gbk", "two.test")


@pytest.mark.parametrize("path, first", [("/missing", "空内容"), ("/empty", "空内容")])
def test_failed_page_gives_three_error_lines(site, path, first):
    assert tab().get_web_contents(path) == ""
    assert sys_lines() == [first + ".重试", first, "空内容"]
    assert len(site.seen) == 2


def test_unreachable_server_and_missing_session(site, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = "http://127.0.0.1:%d" % s.getsockname()[1]
    monkeypatch.setenv("HTTP_PROXY", dead)
    monkeypatch.setenv("http_proxy", dead)
    assert tab().get_web_contents("/x") == ""
    lines = sys_lines()
    assert len(lines) == 3 and lines[0].endswith(".重试") and lines[2] == "空内容"
    assert "Connection refused" in lines[1] or "Max retries" in lines[1]
    log.close_all()
    t = web.browser_tab()  # no Connect: no session
    assert t.get_web_contents("http://site.test/x") == ""
    assert sys_lines() == ["no session: Connect was not called.重试",
                           "no session: Connect was not called", "空内容"]


def test_undecodable_page_raises(site):
    with pytest.raises(UnicodeError, match="编码不可读"):
        tab().get_web_contents("/binary")
    assert sys_lines() == []


def test_connect_starts_a_fresh_session(site):
    t = tab()
    t.get_web_contents("/cookie")
    t.get_web_contents("/a")
    assert site.seen[-1]["headers"].get("Cookie") == "sid=abc"
    t.Connect("site.test")
    t.get_web_contents("/b")
    assert "Cookie" not in site.seen[-1]["headers"]


# --- pictures -------------------------------------------------------------------

def test_picture_saved_whole(site, in_tmp):
    t = tab("site.test")
    target = in_tmp / "p1.jpg"
    assert t.get_picture("/chapter/1", "//img.test/pic.jpg", str(target)) is True
    assert target.read_bytes() == PICTURE
    assert sorted(p.name for p in in_tmp.iterdir()) == ["log", "p1.jpg"]
    req = site.seen[-1]
    assert req["host"] == "img.test"
    assert req["headers"]["Host"] == "img.test"
    # the partial page link is completed against the picture's host
    assert req["headers"]["Referer"] == "http://img.test/chapter/1"
    assert t.get_base() == "img.test"
    assert sys_lines() == [" - 保存:%s" % target]


def test_picture_of_exactly_the_cap_is_saved(site, in_tmp):
    target = in_tmp / "big.jpg"
    assert tab().get_picture("/c", "/big?%d" % web.body_cap, str(target)) is True
    assert target.stat().st_size == web.body_cap == 64 << 20


@pytest.mark.parametrize("fetch, failed", [
    (lambda t, path, target: t.get_web_contents(path), ""),
    (lambda t, path, target: t.get_picture("/c", path, str(target)), False),
], ids=["page", "picture"])
def test_a_body_past_the_cap_is_not_read_on(site, in_tmp, fetch, failed):
    path = "/big?%d" % (1 << 30)
    assert fetch(tab(), path, in_tmp / "big.jpg") == failed
    assert site.streamed.wait(10) and site.sent < web.body_cap + (32 << 20)
    assert len(site.seen) == 1  # not tried again
    assert sorted(p.name for p in in_tmp.iterdir()) == ["log"]
    lines = sys_lines()
    assert lines[0] == "内容超过 67108864 字节上限，停止读取:http://site.test%s" % path
    assert lines[1:] == ([] if failed == "" else ["失败无法下载:http://site.test%s" % path])


@pytest.mark.parametrize("fetch, failed", [
    (lambda t, path, target: t.get_web_contents(path), ""),
    (lambda t, path, target: t.get_picture("/c", path, str(target)), False),
], ids=["page", "picture"])
@pytest.mark.parametrize("path", ["/drip?20", "/drip-head?3"])
@pytest.mark.parametrize("timer", ["timer", "timer-late"])
def test_a_fetch_ends_at_its_deadline(site, in_tmp, monkeypatch, fetch, failed, path, timer):
    """A server sending a byte a second never trips the per-read time-out; the
    fetch's deadline ends it all the same, and it is not tried again. On a busy
    machine the deadline's timer may run after the read's own time-out (the time
    left) has ended the read: that is the deadline too."""
    monkeypatch.setattr(web, "fetch_deadline", 0.5)
    if timer == "timer-late":
        monkeypatch.setattr(threading, "Timer", LateTimer)
    assert fetch(tab(), path, in_tmp / "slow.jpg") == failed
    assert len(site.seen) == 1
    assert sorted(p.name for p in in_tmp.iterdir()) == ["log"]
    lines = sys_lines()
    assert lines[0] == "超过 0.5 秒期限，停止读取:http://site.test%s" % path
    assert lines[1:] == ([] if failed == "" else ["失败无法下载:http://site.test%s" % path])
    with pytest.raises(web.DeadlinePassed):
        tab()._request_requests("http://site.test" + path)
    assert issubclass(web.DeadlinePassed, TimeoutError) and web.fetch_deadline == 0.5


class LateTimer:
    """A deadline timer that has not run yet when the fetch ends."""

    def __init__(self, interval, function):
        self.daemon = False

    def start(self):
        pass

    def cancel(self):
        pass


class Trickle(BaseHTTPRequestHandler):
    """A body a byte every 0.05 s until the client goes away (a minute at most):
    HTTP/1.0 without a length, HTTP/1.1 closing or keeping its connection."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        kind = urlsplit(self.path).path.strip("/")
        self.protocol_version = "HTTP/1.0" if kind == "http10" else "HTTP/1.1"
        self.send_response(200)
        if kind != "http10":
            self.send_header("Content-Length", "100000")
        if kind == "close":
            self.send_header("Connection", "close")
        self.end_headers()
        self.server.started.set()
        try:
            for _ in range(1200):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.05)
            self.server.ended = "whole body sent"
        except OSError:
            self.server.ended = "client went away"
        self.close_connection = True
        self.server.done.set()


@pytest.mark.parametrize("kind", ["http10", "close", "keep-alive"])
def test_the_deadline_ends_a_trickling_body_whatever_the_connection(site, in_tmp, monkeypatch, kind):
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
    srv.daemon_threads = True
    srv.started, srv.done, srv.ended = threading.Event(), threading.Event(), None
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        for name in ("HTTP_PROXY", "http_proxy"):
            monkeypatch.setenv(name, "http://127.0.0.1:%d" % srv.server_address[1])
        monkeypatch.setattr(web, "fetch_deadline", 1)
        assert tab().get_web_contents("/" + kind) == ""
        assert srv.started.is_set() and srv.done.wait(30)
        assert srv.ended == "client went away"
        assert sys_lines() == ["超过 1 秒期限，停止读取:http://site.test/" + kind]
    finally:
        srv.shutdown()
        srv.server_close()


@pytest.mark.parametrize("content", [b"", b"old"])
def test_present_picture_is_not_fetched(site, in_tmp, content):
    target = in_tmp / "p1.jpg"
    target.write_bytes(content)
    assert tab().get_picture("/c", "/pic.jpg", str(target)) is True
    assert site.seen == []
    assert target.read_bytes() == content
    assert sys_lines() == [" - 已有:%s" % target]


def test_stale_part_file_is_replaced(site, in_tmp):
    (in_tmp / ".p1.jpg.part").write_bytes(b"half")
    assert tab().get_picture("/c", "/pic.jpg", str(in_tmp / "p1.jpg")) is True
    assert (in_tmp / "p1.jpg").read_bytes() == PICTURE
    assert not (in_tmp / ".p1.jpg.part").exists()


@pytest.mark.parametrize("path", ["/drop.jpg", "/missing"])
def test_failed_picture_leaves_no_file(site, in_tmp, path):
    target = in_tmp / "p1.jpg"
    assert tab().get_picture("/c", path, str(target)) is False
    assert sorted(p.name for p in in_tmp.iterdir()) == ["log"]
    lines = sys_lines()
    assert len(lines) == 4
    assert lines[0].endswith(".重试") and lines[2] == "空内容"
    assert lines[3] == "失败无法下载:http://site.test%s" % path
    if path == "/drop.jpg":
        assert "IncompleteRead" in lines[1] or "Connection broken" in lines[1]


def test_picture_into_missing_directory_raises(site, in_tmp):
    with pytest.raises(FileNotFoundError):
        tab().get_picture("/c", "/pic.jpg", str(in_tmp / "nodir" / "p1.jpg"))
    assert sorted(p.name for p in in_tmp.iterdir()) == ["log"]


def test_write_failure_removes_the_part_file(site, in_tmp):
    # A file size limit below the picture's size: the write fails part-way.
    code = textwrap.dedent("""
        import errno, os, resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        from common import web
        t = web.browser_tab()
        t.Connect("site.test")
        try:
            t.get_picture("/c", "/pic.jpg", "p1.jpg")
        except OSError as e:
            print("error", errno.errorcode[e.errno])
        print(sorted(os.listdir(".")))
    """)
    r = run_python(code, cwd=in_tmp)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["error EFBIG", "['log']"]


# --- proxy file -----------------------------------------------------------------

def test_proxy_file_read_once_per_object(site, in_tmp):
    t = web.browser_tab()
    assert t._get_proxy() is None
    assert t.proxy_loaded is True
    (in_tmp / "_proxy.txt").write_text("{'http': 'http://127.0.0.1:9'}", encoding="utf-8")
    assert t._get_proxy() is None
    assert web.browser_tab()._get_proxy() == {"http": "http://127.0.0.1:9"}
    assert sys_lines() == [EMPTY_FILE_MSG, "▶ 全部使用代理 : {'http': 'http://127.0.0.1:9'}"]


@pytest.mark.parametrize("text, proxies, logged", [
    ("{'http': 'http://u:secret@127.0.0.1:9'}", {"http": "http://u:secret@127.0.0.1:9"},
     "{'http': 'http://u:***@127.0.0.1:9'}"),
    ('{\n  "http" :\t"http://10.0.0.1:8080",\n  \'https\': "http://a:b:c@h:1/p@x"\n}\n',
     {"http": "http://10.0.0.1:8080", "https": "http://a:b:c@h:1/p@x"},
     '{\n  "http" :\t"http://10.0.0.1:8080",\n  \'https\': "http://a:***@h:1/p@x"\n}\n'),
    ("{'http': 'user@host:1'}", {"http": "user@host:1"}, "{'http': 'user@host:1'}"),
    ("{}", {}, "{}"),
])
def test_proxy_file_mapping(site, in_tmp, text, proxies, logged):
    (in_tmp / "_proxy.txt").write_text(text, encoding="utf-8")
    t = web.browser_tab()
    assert t._get_proxy() == proxies
    assert t.proxy_str == proxies
    log.close_all()
    assert (in_tmp / "log" / "sys.log").read_text(encoding="utf-8") == "▶ 全部使用代理 : " + logged + "\n"


@pytest.mark.parametrize("text", [
    "", " ", "{'http': __import__('os').getcwd()}", "{'http': 'a' 'b'}", "{'http': 'a',}",
    "{'http' 'a'}", "{'http': 'a\\nb'}", "{'http': 'a\"}", "{'http': 'a'} x", "['http', 'a']",
    b"{'http': '\xff'}",
])
def test_broken_proxy_file_means_no_proxy(site, in_tmp, text):
    path = in_tmp / "_proxy.txt"
    path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    t = web.browser_tab()
    assert t._get_proxy() is None
    assert t.proxy_str is None
    assert sys_lines() == [EMPTY_FILE_MSG]


def test_request_v1_goes_through_the_proxy_file(site, in_tmp, monkeypatch):
    for name in ("HTTP_PROXY", "http_proxy"):
        monkeypatch.delenv(name)
    (in_tmp / "_proxy.txt").write_text("{'http': '%s'}" % site.proxy, encoding="utf-8")
    t = web.browser_tab()
    assert t._request_v1("http://v1.test/gbk") == GBK_PAGE.encode("gbk")
    assert site.seen[-1]["host"] == "v1.test"


def test_request_v3_needs_a_pool(site):
    import urllib3
    t = web.browser_tab()
    with pytest.raises(TypeError, match="http"):
        t._request_v3("http://v3.test/x")
    t.http = urllib3.ProxyManager(site.proxy)
    assert t._request_v3("http://v3.test/x") == b"page /x"


def test_subclass_hooks_and_non_text_full_url(site):
    class Tab(web.browser_tab):
        def _get_full_url(this, url, func_set_host=None):
            return url.encode() if url.startswith("/bytes") else super()._get_full_url(url, func_set_host)

    t = Tab()
    t.Connect("site.test")
    assert t.get_web_contents("/bytes") == ""
    assert t.get_web_contents("/gbk") == GBK_PAGE
    assert sys_lines() == ["连接不是纯字符串形式：b'/bytes'"]

// Page and picture fetcher of the manga tool: one browser tab on one site.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtcore/proxy_file.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace nb = nanobind;
using qt::kit::import;

namespace {

constexpr const char *kProxyFile = "_proxy.txt";
constexpr const char *kNoProxy =
    "代理文件(_proxy.txt)为空，不使用代理. 格式：{'http': 'http://127.0.0.1:8087'}";
// request() adds the retry suffix to the log text of every attempt but the last, so a higher count
// needs no change there.
constexpr int kAttempts = 2;
// Upper limit for the time-out of a single connect or read. request_once lowers it to the time
// left before the deadline when that is shorter.
constexpr int kTimeout = 30;
// A page or picture body no real site reaches; reading stops past it.
constexpr Py_ssize_t kBodyCap = Py_ssize_t(64) << 20;
constexpr Py_ssize_t kChunk = Py_ssize_t(1) << 20;
// Seconds a whole fetch (both attempts) may take by default: `web.fetch_deadline`.
constexpr int kFetchDeadline = 120;

// Handles do not own what they point to. Module init releases its references to the imported
// objects into this struct, so they stay alive for the process and no destructor touches Python
// after the interpreter has shut down.
struct Globals {
    nb::handle module, requests, parse_url, meta_charset, too_large, deadline_passed, http_adapter,
        monotonic;
} g;

// `fmt % args` with Python's %-formatting.
nb::str format(const char *fmt, nb::handle arg1, nb::handle arg2 = nb::handle()) {
    // The arguments are wrapped in a tuple even when there is one, because % would otherwise
    // unpack a tuple passed as the value.
    nb::object args = arg2 ? nb::make_tuple(arg1, arg2) : nb::make_tuple(arg1);
    PyObject *s = PyUnicode_Format(nb::str(fmt).ptr(), args.ptr());
    if (!s)
        throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// The system log, looked up per call.
void log_line(const char *op, nb::handle text) { g.module.attr("log").attr(op)(text); }

nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

// ---- links and headers ----

void set_base(nb::handle self, nb::handle host) {
    // This changes the headers dict in place. The dict is a class attribute, so tabs without a
    // dict of their own share the Host entry, while site_base below is set on this object alone.
    self.attr("headers")["Host"] = host;
    self.attr("site_base") = host;
}

void connect(nb::handle self, nb::handle website) {
    self.attr("set_base")(website);
    nb::object session = g.requests.attr("Session")();
    // Both prefixes are mounted because a redirect can lead to https even though full_url builds
    // http links. Mounting on the same prefixes replaces the session's default adapters, whose
    // connections would not be watched by the deadline.
    nb::object adapter_cls = g.module.attr("_DeadlineAdapter");
    for (const char *prefix : {"http://", "https://"})
        session.attr("mount")(prefix, adapter_cls());
    self.attr("session") = session;
}

// "http://" + host + path + "?" + query; the link's scheme, user, port and
// fragment are dropped, a link without host takes the tab's.
nb::object full_url(nb::handle self, nb::handle url, nb::handle func_set_host) {
    nb::object parts = g.parse_url(url);
    nb::object host = parts.attr("host");
    if (host.is_none() || !qt::kit::truthy(host))
        host = self.attr("get_base")();
    nb::object out = nb::str("http://") + nb::str(host);
    nb::object path = parts.attr("path");
    if (!path.is_none() && qt::kit::truthy(path))
        out = out + path;
    nb::object query = parts.attr("query");
    if (!query.is_none() && qt::kit::truthy(query))
        out = out + nb::str("?") + query;
    // Runs for the tab's own host as well as a new one. With set_base as the callback, a link to
    // another host moves the tab there, and later links without a host resolve against it.
    if (!func_set_host.is_none())
        func_set_host(host);
    return out;
}

// ---- the fetch deadline ----
//
// Per-read time-outs do not end a server that sends a byte now and then, so
// each fetch has a deadline: a timer thread shuts the attempt's sockets down
// when it passes, which ends any read in progress. The sockets are learnt as
// the session's adapter takes a connection from its pool or connects it;
// the socket itself is kept, as a response that closes its connection takes
// the socket over and leaves the connection without one.

// One attempt in progress on a thread.
struct Watch {
    // Strong references, so the timer thread can still use the socket objects after the connection
    // has let go of them.
    std::vector<nb::object> socks;  // the sockets the attempt reads
    bool fired = false;
    bool done = false;
};

// A plain pointer to the Watch that request_once owns. Its Guard puts the previous value back
// before that Watch can go away, which also makes nested fetches on one thread work.
thread_local Watch *t_watch = nullptr;    // the attempt of this thread
thread_local double t_deadline = 0;       // _request's deadline for its attempts; 0: none

// The monotonic clock keeps deadlines right when the system time is changed.
double now() { return nb::cast<double>(g.monotonic()); }

// Notes the connection's socket, if any, for the attempt of this thread.
void note_sock(nb::handle conn) {
    if (!t_watch)
        return;
    // A new connection has no socket until it connects, so nothing is noted for it here;
    // noted_connect adds the socket afterwards.
    nb::object sock = nb::getattr(conn, "sock", nb::none());
    if (!sock.is_none())
        t_watch->socks.push_back(sock);
}

// conn.connect, noting the new socket.
void noted_connect(nb::handle conn) {
    // Calls the class's function, because the instance's own `connect` is this hook and calling
    // that would recurse.
    conn.type().attr("connect")(conn);
    note_sock(conn);
}

// pool._get_conn, noting the connection's socket now and as it connects.
nb::object noted_conn(nb::handle pool, nb::args args, nb::kwargs kwargs) {
    nb::object conn = pool.type().attr("_get_conn")(pool, *args, **kwargs);
    // Pooled connections come back for later requests, so the marker keeps the hook from being
    // installed again.
    if (!nb::hasattr(conn, "_noted_connect")) {
        nb::object bound = import("types").attr("MethodType")(g.module.attr("_noted_connect"), conn);
        conn.attr("connect") = bound;
        conn.attr("_noted_connect") = true;
    }
    // A reused connection that is still open does not call connect again, so its socket has to be
    // noted now.
    note_sock(conn);
    return conn;
}

// The adapter's pool for a request, its connections noted for the deadline.
nb::object pool_for(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // Goes to HTTPAdapter directly, since the same method looked up on self is this override.
    nb::object pool = g.http_adapter.attr("get_connection_with_tls_context")(self, *args, **kwargs);
    // The adapter keeps its pools and returns the same one for later requests to a host, hence the
    // marker. The hook must be in place before the pool is returned, as the request takes its
    // connection right after.
    if (!nb::hasattr(pool, "_noted_conn")) {
        nb::object hook = g.module.attr("_noted_conn");
        nb::object bound = import("types").attr("MethodType")(hook, pool);
        pool.attr("_get_conn") = bound;
        pool.attr("_noted_conn") = true;
    }
    return pool;
}

// Ends the reads of the watched attempt, unless it is over. A socket closed
// meanwhile raises OSError (its descriptor is gone, never another's).
void fire(const std::shared_ptr<Watch> &watch) {
    // Cancelling a timer does not stop a callback that has already started, so an attempt that has
    // ended is recognised by this flag.
    if (watch->done)
        return;
    // Set before the first shutdown: the reading thread may wake during that call and must already
    // see why its read ended.
    watch->fired = true;
    nb::object how = import("socket").attr("SHUT_RDWR");
    for (const nb::object &sock : watch->socks) {
        try {
            sock.attr("shutdown")(how);
        } catch (nb::python_error &e) {
            // A socket that is already closed or disconnected is passed over so that the remaining
            // ones are still shut down.
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
}

[[noreturn]] void raise_deadline(nb::handle url) {
    PyErr_SetObject(g.deadline_passed.ptr(),
                    format("超过 %s 秒期限，停止读取:%s", g.module.attr("fetch_deadline"), url).ptr());
    throw nb::python_error();
}

// ---- fetching ----

// The shared headers without Host: the session sends the host of each URL it
// requests, a redirect's target included.
nb::dict request_headers(nb::handle self) {
    // A fresh dict, so dropping Host does not alter the shared headers. Names are compared in
    // lower case, which also catches "HOST".
    nb::dict headers;
    for (nb::handle item : self.attr("headers").attr("items")()) {
        nb::object name = item[0];
        if (!nb::str(name).attr("lower")().equal(nb::str("host")))
            headers[name] = item[1];
    }
    return headers;
}

// The body, read in chunks; BodyTooLarge once it passes kBodyCap.
nb::object read_capped(nb::handle r, nb::handle url) {
    nb::list chunks;
    Py_ssize_t total = 0;
    for (nb::handle chunk : r.attr("iter_content")(kChunk)) {
        total += nb::len(chunk);
        // Checked before the chunk is kept. A body of exactly 67108864 bytes passes and one byte
        // more raises. iter_content yields decompressed data, so the cap bounds the unpacked size,
        // not the bytes on the wire.
        if (total > kBodyCap) {
            PyErr_SetObject(g.too_large.ptr(),
                            format("内容超过 %d 字节上限，停止读取:%s", nb::int_(kBodyCap), url).ptr());
            throw nb::python_error();
        }
        chunks.append(chunk);
    }
    return nb::bytes("").attr("join")(chunks);
}

nb::object request_once(nb::handle self, nb::handle url) {
    nb::object session = self.attr("session");
    if (session.is_none()) {
        PyErr_SetString(PyExc_ConnectionError, "no session: Connect was not called");
        throw nb::python_error();
    }
    // Under request() both attempts share the deadline it has set; a direct call gets a full
    // fetch_deadline of its own.
    double deadline = t_deadline > 0 ? t_deadline
                                     : now() + nb::cast<double>(g.module.attr("fetch_deadline"));
    double left = deadline - now();
    // A second attempt can begin with no time left. It ends here, before a timer or a request is
    // started.
    if (left <= 0)
        raise_deadline(url);
    // Shared with the timer's callback, which may still run after this function has returned.
    auto watch = std::make_shared<Watch>();
    nb::object timer = import("threading").attr("Timer")(
        left, nb::cpp_function([watch]() { fire(watch); }));
    // A daemon thread, so a timer still pending does not hold up the interpreter's exit.
    timer.attr("daemon") = true;
    struct Guard {
        Watch *outer = t_watch;
        std::shared_ptr<Watch> &watch;
        nb::handle timer;
        ~Guard() {
            // Marked before the cancel, so a callback that starts in between finds the attempt
            // over and touches no socket.
            watch->done = true;
            t_watch = outer;
            // A destructor must not throw, so the C call is used and a failure is reported as
            // unraisable.
            PyObject *r = PyObject_CallMethod(timer.ptr(), "cancel", nullptr);  // sets an event only
            if (r)
                Py_DECREF(r);
            else
                PyErr_WriteUnraisable(timer.ptr());
        }
    } guard{t_watch, watch, timer};
    // Set after the guard has saved the outer watch and before the timer starts. If start()
    // raises, the guard still restores the outer watch.
    t_watch = watch.get();
    timer.attr("start")();
    nb::object body;
    try {
        // With stream=True, get returns once the headers are in, and the body is left to
        // read_capped, which can stop early. The time-out applies to single waits, not to the
        // whole transfer, which is why the timer is needed too.
        nb::object r = session.attr("get")(url, nb::arg("headers") = request_headers(self),
                                           nb::arg("timeout") = std::min<double>(kTimeout, left),
                                           nb::arg("stream") = true);
        try {
            // For a status other than 200 the body is not read; request() treats the empty result
            // as a failed attempt.
            body = r.attr("status_code").equal(nb::int_(200)) ? read_capped(r, url) : empty_bytes();
        } catch (nb::python_error &) {
            // Closing on failure gives up the connection instead of leaving an unread body on it.
            r.attr("close")();
            throw;
        }
        r.attr("close")();
    } catch (nb::python_error &e) {
        // the read ended by the deadline: the timer's shutdown, or the read's own
        // time-out (the time left) when a busy machine runs the timer late
        if ((watch->fired || now() >= deadline) && e.matches(PyExc_Exception))
            raise_deadline(url);
        throw;
    }
    // A shutdown can look like a normal end of the body to the reader, so a result obtained after
    // the timer fired may be cut short and is not returned.
    if (watch->fired)
        raise_deadline(url);
    return body;
}

// Two attempts; each failure logged, the first with ".重试".
nb::object request(nb::handle self, nb::handle url) {
    // Restores the previous deadline on every way out, so a later direct call of _request_requests
    // does not inherit a stale one.
    struct Deadline {
        double outer = t_deadline;
        ~Deadline() { t_deadline = outer; }
    } scope;
    // One deadline covers both attempts. With the default 120 seconds, a first attempt that takes
    // 100 leaves 20 for the second, whose time-out becomes min(30, 20) = 20.
    t_deadline = now() + nb::cast<double>(g.module.attr("fetch_deadline"));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        nb::str why("空内容");
        try {
            // Called through the attribute, so a subclass or an object can substitute another
            // fetch method. An empty body counts as a failure and keeps the default text in `why`.
            nb::object body = self.attr("_request_requests")(url);
            if (qt::kit::truthy(body))
                return body;
        } catch (nb::python_error &e) {
            if (e.matches(g.too_large) || e.matches(g.deadline_passed)) {  // not tried again
                log_line("WriteError", nb::str(e.value()));
                return empty_bytes();
            }
            // KeyboardInterrupt and SystemExit are not Exception subclasses and must leave the
            // loop, not count as a failed attempt.
            if (!e.matches(PyExc_Exception))
                throw;
            why = nb::str(e.value());
        }
        if (attempt < kAttempts - 1)
            why = nb::str(why + nb::str(".重试"));
        log_line("WriteError", why);
    }
    // Logged in addition to the line of each attempt, so two failed attempts leave three lines.
    log_line("WriteError", nb::str("空内容"));
    return empty_bytes();
}

nb::object request_v1(nb::handle self, nb::handle url) {
    nb::object proxies = self.attr("_get_proxy")();
    nb::object urllib = import("urllib.request");
    // Without a mapping, the opener's default handler takes proxies from the environment. An empty
    // mapping counts as none and gets the same treatment.
    nb::object opener = qt::kit::truthy(proxies) ? urllib.attr("build_opener")(urllib.attr("ProxyHandler")(proxies))
                                                 : urllib.attr("build_opener")();
    nb::object r = opener.attr("open")(url, nb::arg("timeout") = kTimeout);
    try {
        nb::object body = r.attr("read")();
        r.attr("close")();
        return body;
    } catch (...) {
        r.attr("close")();
        throw;
    }
}

nb::object request_v3(nb::handle self, nb::handle url) {
    nb::object http = self.attr("http");
    if (http.is_none())
        throw nb::type_error("no connection pool: set `http` before _request_v3");
    return http.attr("request")("GET", url).attr("data");
}

// ---- decoding ----

nb::object decode(nb::handle, nb::handle c) {
    if (nb::len(c) == 0)
        return nb::borrow(c);
    // Latin-1 maps each byte to one character, so the pattern can search a body in an unknown
    // encoding. This text serves the search only; the result is decoded from the bytes.
    nb::object latin = nb::steal(PyUnicode_FromEncodedObject(c.ptr(), "latin-1", "strict"));
    if (!latin.is_valid())
        throw nb::python_error();
    nb::object name = nb::str("");
    nb::object found = g.meta_charset.attr("search")(latin);
    if (!found.is_none())
        name = found.attr("group")(1);
    // A declared name under three characters counts as no declaration and leads to detection;
    // "gbk" with three is accepted.
    if (nb::len(name) < 3) {
        name = import("chardet").attr("detect")(import("builtins").attr("bytes")(c))["encoding"];
        if (name.is_none()) {
            PyErr_SetString(PyExc_UnicodeError, "编码不可读");
            throw nb::python_error();
        }
    }
    // "unicode" does not name a Python codec, so the body is returned undecoded, as bytes.
    if (name.attr("lower")().equal(nb::str("unicode")))
        return nb::borrow(c);
    // Bytes that do not fit the character set are dropped, but a name Python does not know still
    // raises LookupError.
    return import("builtins").attr("str")(c, name, "ignore");
}

// ---- pages and pictures ----

nb::object get_web_contents(nb::handle self, nb::handle url) {
    // set_base runs inside this call, so the Referer built below already names the host of the
    // requested page.
    nb::object full = self.attr("_get_full_url")(url, self.attr("set_base"));
    if (!PyUnicode_Check(full.ptr())) {
        log_line("WriteError", format("连接不是纯字符串形式：%s", full));
        return nb::str("");
    }
    self.attr("headers")["Referer"] = self.attr("_get_full_url")(self.attr("get_base")());
    nb::object body = self.attr("_request")(full);
    if (!qt::kit::truthy(body))
        return nb::str("");
    return self.attr("_decode")(body);
}

[[noreturn]] void raise_os_error(int err, const std::string &path) {
    // PyErr_SetFromErrno takes the code from errno, which later calls may have changed since the
    // failure. Python picks the subclass from it, such as FileNotFoundError for ENOENT.
    errno = err;
    nb::object name = nb::steal(PyUnicode_DecodeFSDefault(path.c_str()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// Writes `body` to ".<name>.part" beside `path` and renames it into place;
// on any failure the part file is removed and the error raised.
void save_whole(nb::handle path_obj, nb::handle body) {
    nb::object encoded = nb::steal(PyOS_FSPath(path_obj.ptr()));
    if (!encoded.is_valid())
        throw nb::python_error();
    PyObject *raw = nullptr;
    // Encodes the path for the file system and refuses an embedded null character, which would cut
    // the C string short.
    if (!PyUnicode_FSConverter(encoded.ptr(), &raw))
        throw nb::python_error();
    std::string path(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw));
    Py_DECREF(raw);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // For "pics/001.jpg" this gives "pics/.001.jpg.part", and for a bare "001.jpg" it gives
    // ".001.jpg.part". Staying in the same directory keeps the rename within one file system,
    // where it can replace the target in one step.
    std::string part = dir + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".part";

    Py_buffer view;
    // The buffer is held until after the writing, so the bytes stay in place while other Python
    // threads run.
    if (PyObject_GetBuffer(body.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    int err = 0;
    std::string failed = part;
    // No Python call may happen in this block, so failures are carried out in `err` and `failed`
    // and raised once the interpreter lock is held again.
    Py_BEGIN_ALLOW_THREADS
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
    } else {
        const char *p = static_cast<const char *>(view.buf);
        Py_ssize_t left = view.len;
        // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
        while (left > 0) {
            ssize_t n = ::write(fd, p, static_cast<size_t>(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            p += n;
            left -= n;
        }
        // Some write errors surface only at close. An earlier error is kept, and either one
        // prevents the rename, so a partial file does not replace the target.
        if (::close(fd) != 0 && err == 0)
            err = errno;
        if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) {
            err = errno;
            failed = path;
        }
        // The code is already saved in `err`, so a failing unlink cannot disturb it. When open
        // failed there is nothing to remove.
        if (err != 0)
            ::unlink(part.c_str());
    }
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&view);
    if (err != 0)
        raise_os_error(err, failed);
}

bool is_file(nb::handle path) {
    return qt::kit::truthy(import("os.path").attr("isfile")(path));
}

bool get_picture(nb::handle self, nb::handle url_from, nb::handle url_pic, nb::handle file_save_to) {
    // An existing file ends the call before the links are resolved, so the tab's host and headers
    // stay unchanged.
    if (is_file(file_save_to)) {
        log_line("WriteDetail", format("已有:%s", file_save_to));
        return true;
    }
    nb::object full = self.attr("_get_full_url")(url_pic, self.attr("set_base"));
    // Built without the callback, so the tab stays on the picture's host, which the line above has
    // just set.
    self.attr("headers")["Referer"] = self.attr("_get_full_url")(url_from);
    nb::object body = self.attr("_request")(full);
    if (!qt::kit::truthy(body)) {
        log_line("WriteError", format("失败无法下载:%s", full));
        return false;
    }
    // A failed write raises OSError to the caller; false is returned for a failed fetch or a file
    // that is absent afterwards.
    save_whole(file_save_to, body);
    if (!is_file(file_save_to)) {
        log_line("WriteDetail", format("失败无法保存:%s <- %s", file_save_to, full));
        return false;
    }
    log_line("WriteDetail", format("保存:%s", file_save_to));
    return true;
}

// ---- proxy file ----

nb::object get_proxy(nb::handle self) {
    if (qt::kit::truthy(self.attr("proxy_loaded")))
        return self.attr("proxy_str");
    // Set before the file is read, so a missing or unreadable file is tried and logged once per
    // object, not on each call.
    self.attr("proxy_loaded") = true;
    std::optional<qt::web::ProxyFile> parsed;
    bool empty = false;
    try {
        nb::object data = qt::kit::read_bytes(nb::str(kProxyFile));
        nb::object text = nb::steal(PyUnicode_FromEncodedObject(data.ptr(), "utf-8", "strict"));
        if (!text.is_valid())
            throw nb::python_error();
        std::string s = nb::cast<std::string>(text);
        empty = s.empty();
        if (!empty)
            parsed = qt::web::parse_proxy_file(s);
    } catch (nb::python_error &e) {
        // A missing file or one that is not UTF-8 leaves `parsed` empty and means no proxy; other
        // errors go to the caller.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeError))
            throw;
    }
    // Reached for an empty file, a failed read and a text the parser gave no result for. An empty
    // file leaves proxy_str at its present value; the other cases set it to None.
    if (!parsed) {
        if (!empty)
            self.attr("proxy_str") = nb::none();
        log_line("WriteEntry", nb::str(kNoProxy));
        return self.attr("proxy_str");
    }
    nb::dict proxies;
    for (const auto &[scheme, url] : parsed->entries)
        proxies[nb::str(scheme.c_str(), scheme.size())] = nb::str(url.c_str(), url.size());
    self.attr("proxy_str") = proxies;
    // The log receives the parser's masked text, while the mapping returned is built from its
    // entries.
    log_line("WriteEntry", format("全部使用代理 : %s", nb::str(parsed->masked.c_str(), parsed->masked.size())));
    return proxies;
}

}  // namespace

QT_MODULE(web, m) {
    m.doc() = "Page and picture fetcher of the manga tool.";
    g.module = m;
    m.attr("log") = import("common.log");
    m.attr("func") = import("common.func");
    g.requests = nb::object(import("requests")).release();
    g.parse_url = nb::object(import("urllib3.util").attr("parse_url")).release();
    // Group 1 is the character set name, ended by a quote, space, slash or ">". The s flag lets
    // the match run across line breaks within the tag.
    g.meta_charset =
        nb::object(import("re").attr("compile")(R"((?uims)<meta.+?charset=[ '"]*(.+?)[ '"\/>])")).release();

    g.too_large = PyErr_NewExceptionWithDoc("common.web.BodyTooLarge",
                                            "A page or picture body past the fetcher's cap.", PyExc_ValueError,
                                            nullptr);
    if (!g.too_large)
        throw nb::python_error();
    m.attr("BodyTooLarge") = g.too_large;
    // For reading only: read_capped uses the constant, so assigning to body_cap does not move the
    // limit. fetch_deadline below is looked up per fetch and can be changed.
    m.attr("body_cap") = kBodyCap;
    g.deadline_passed = PyErr_NewExceptionWithDoc("common.web.DeadlinePassed",
                                                  "A fetch that passed `fetch_deadline`.", PyExc_TimeoutError,
                                                  nullptr);
    if (!g.deadline_passed)
        throw nb::python_error();
    m.attr("DeadlinePassed") = g.deadline_passed;
    // Seconds a fetch may take, both attempts together; read per fetch.
    m.attr("fetch_deadline") = kFetchDeadline;
    g.monotonic = nb::object(import("time").attr("monotonic")).release();
    g.http_adapter = nb::object(import("requests.adapters").attr("HTTPAdapter")).release();
    // The two hooks are module attributes because the code that installs them looks them up here
    // and binds them with MethodType to one pool or connection.
    m.def("_noted_conn", &noted_conn, "pool._get_conn that notes the connection's socket for the fetch deadline.");
    m.def("_noted_connect", &noted_connect, "conn.connect that notes the new socket for the fetch deadline.");
    // Must come after g.http_adapter is set, as that class is its base.
    qt::kit::ClassDef(m, "_DeadlineAdapter", nb::make_tuple(g.http_adapter))
        .def("get_connection_with_tls_context", &pool_for,
             "The pool of the request, its connections watched by the fetch deadline.")
        .finish();

    m.attr("http_prefix") = "http://";
    nb::dict headers;
    headers["Accept"] = "*/*";
    headers["Accept-Charset"] = "ISO-8859-1,utf-8;q=0.7,*;q=0.3";
    headers["Accept-Encoding"] = "gzip,deflate,sdch";
    headers["Accept-Language"] = "en-US,en;q=0.8,zh;q=0.6";
    headers["Cache-Control"] = "no-cache";
    headers["Connection"] = "keep-alive";
    headers["Pragma"] = "no-cache";
    headers["User-Agent"] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_7_5) AppleWebKit/537.11 (KHTML, like Gecko) "
                            "Chrome/23.0.1271.64 Safari/537.11";
    m.attr("http_headers") = headers;

    auto arg = [](const char *name) { return nb::arg(name).none(); };
    // These attributes are class-level defaults. Assigning on a tab hides the default for that
    // tab, but changes made inside the headers dict show in the other tabs that use it.
    qt::kit::ClassDef(m, "browser_tab")
        .attr("site_base", nb::str(""))
        .attr("headers", nb::dict())
        .attr("session", nb::none())
        .attr("http", nb::none())
        .attr("proxy_loaded", nb::bool_(false))
        .attr("proxy_str", nb::none())
        .def("Connect", &connect, arg("website"), "Makes the site current and starts a fresh HTTP session.")
        .def("get_web_contents", &get_web_contents, arg("url"), "The page of a link as text; \"\" when its fetch failed.")
        .def("get_picture", &get_picture, arg("url_from"), arg("url_pic"), arg("file_save_to"),
             "Saves the picture unless the file exists; true when the file is there afterwards.")
        .def("get_base", [](nb::handle self) { return self.attr("site_base"); })
        .def("set_base", &set_base, arg("host"), "Sets the shared Host header and the tab's site.")
        .def("_get_full_url", &full_url, arg("url"), arg("func_set_host") = nb::none(),
             "The plain http URL of a full or partial link.")
        .def("_request", &request, arg("url"), "Body bytes of the first of two attempts that gives any; b\"\" when none.")
        .def("_request_requests", &request_once, arg("url"), "One GET through the session; b\"\" unless status 200.")
        .def("_request_v1", &request_v1, arg("url"), "One fetch through the URL opener and the proxy file's setting.")
        .def("_request_v3", &request_v3, arg("url"), "One GET through the `http` connection pool.")
        .def("_decode", &decode, arg("c"), "Body bytes as text in the declared or detected character set.")
        .def("_get_proxy", &get_proxy, "The proxy mapping of _proxy.txt (read once per object), or None.")
        .finish();
}

// Latest trade price of the 50 ETF from the public HTTP quote service.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // `httpx`, `HOST`, `field_list`, `_DEADLINE`, `_MAX_BODY` are read per call

const char *const kFields[] = {
    "证券简称", "今日开盘价", "昨日收盘价", "最近成交价", "最高成交价", "最低成交价",
    "买入价",   "卖出价",     "成交数量",   "成交金额",   "买数量一",   "买价位一",
    "买数量二", "买价位二",   "买数量三",   "买价位三",   "买数量四",   "买价位四",
    "买数量五", "买价位五",   "卖数量一",   "卖价位一",   "卖数量二",   "卖价位二",
    "卖数量三", "卖价位三",   "卖数量四",   "卖价位四",   "卖数量五",   "卖价位五",
    "行情日期", "行情时间",   "停牌状态"};

// The text between the first and the last double quote (a missing quote
// counts as position -1, as str.find reports it).
nb::object quoted_part(nb::handle text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    Py_ssize_t first = PyUnicode_FindChar(text.ptr(), '"', 0, n, 1);
    Py_ssize_t last = PyUnicode_FindChar(text.ptr(), '"', 0, n, -1);
    if (first == -2 || last == -2)
        throw nb::python_error();
    Py_ssize_t begin = first + 1, end = last < 0 ? n + last : last;
    if (end < begin)
        end = begin;
    return nb::steal(PyUnicode_Substring(text.ptr(), begin, end));
}

// Cuts the request's connection once the deadline passes: a peer that
// trickles its reply cannot hold a call beyond it. The socket is watched
// through a duplicate descriptor, so a closed and reused number is never hit.
class Deadline {
public:
    explicit Deadline(double seconds)
        : until_(std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds))) {
        thread_ = std::thread([this] { watch(); });
    }
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The connection's socket, once it is open.
    void watch_socket(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0 || fd < 0)
            return;
        fd_ = ::dup(fd);
        if (fired_ && fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    bool fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_until(lock, until_, [this] { return done_; }))
            return;
        fired_ = true;
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }

    std::chrono::steady_clock::time_point until_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false, fired_ = false;
    int fd_ = -1;
    std::thread thread_;
};

[[noreturn]] void raise_timeout(nb::handle httpx, double seconds) {
    nb::object error = httpx.attr("ReadTimeout")(
        nb::str("the quote reply did not complete within {} s").format(seconds));
    PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_too_large(Py_ssize_t limit) {
    PyErr_Format(PyExc_ValueError, "the quote reply is larger than %zd bytes", limit);
    throw nb::python_error();
}

// The reply's text, read within the deadline and the size limit.
nb::object fetch_text(nb::handle url) {
    nb::object httpx = g_module.attr("httpx");
    double seconds = nb::cast<double>(g_module.attr("_DEADLINE"));
    Py_ssize_t limit = nb::cast<Py_ssize_t>(g_module.attr("_MAX_BODY"));
    Deadline deadline(seconds);
    nb::object on_trace = nb::cpp_function([&deadline](nb::str name, nb::dict info) {
        if (name.equal(nb::str("connection.connect_tcp.complete")))
            deadline.watch_socket(nb::cast<int>(
                info["return_value"].attr("get_extra_info")("socket").attr("fileno")()));
    });
    nb::dict extensions;
    extensions["trace"] = on_trace;
    nb::object client = httpx.attr("Client")(nb::arg("timeout") = seconds);
    nb::bytearray body;
    nb::object encoding;
    try {
        nb::object request = client.attr("build_request")("GET", url,
                                                          nb::arg("extensions") = extensions);
        nb::object response = client.attr("send")(request, nb::arg("stream") = true);
        try {
            nb::object length = response.attr("headers").attr("get")("content-length");
            if (!length.is_none() && qt::kit::truthy(length.attr("isdigit")()) &&
                PyObject_RichCompareBool(nb::int_(length).ptr(), nb::int_(limit).ptr(), Py_GT) == 1)
                raise_too_large(limit);
            for (nb::handle chunk : response.attr("iter_bytes")()) {
                body.attr("extend")(chunk);
                if ((Py_ssize_t) body.size() > limit)
                    raise_too_large(limit);
            }
            encoding = response.attr("encoding");
        } catch (...) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
    } catch (nb::python_error &e) {
        client.attr("close")();
        if (deadline.fired() && e.matches(httpx.attr("HTTPError")))
            raise_timeout(httpx, seconds);
        throw;
    }
    client.attr("close")();
    if (deadline.fired())
        raise_timeout(httpx, seconds);
    if (encoding.is_none())
        encoding = nb::str("utf-8");
    return nb::bytes(body.c_str(), body.size()).attr("decode")(encoding, "replace");
}

nb::object get() {
    nb::object url = nb::str("http://{}/list=sh510050").format(g_module.attr("HOST"));
    nb::object text = fetch_text(url);
    nb::object values = quoted_part(text).attr("split")(",");
    nb::dict quote;
    nb::object names = g_module.attr("field_list");
    size_t n = std::min(nb::len(names), nb::len(values));
    for (size_t i = 0; i < n; ++i)
        quote[names[i]] = values[i];
    return import("builtins").attr("float")(quote["最近成交价"]);
}

}  // namespace

QT_MODULE(FundQuoteFetch, m) {
    m.doc() = "Latest trade price of the Shanghai 50 ETF from the public HTTP quote service.";
    g_module = m;
    m.attr("httpx") = import("httpx");
    // Address of the quote service (host[:port]); the request is plain HTTP.
    m.attr("HOST") = "hq.sinajs.cn";
    // Seconds one Get may take in all, and the largest reply it reads (a quote is under 1 KB).
    m.attr("_DEADLINE") = 10.0;
    m.attr("_MAX_BODY") = 16384;
    nb::list fields;
    for (const char *f : kFields)
        fields.append(f);
    m.attr("field_list") = fields;
    m.def("Get", &get, "The latest trade price (最近成交价) as a float; one request per call, "
          "at most 10 s and 16 KiB of reply.");
}

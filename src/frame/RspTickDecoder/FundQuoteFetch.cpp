// Latest trade price of the 50 ETF from the public HTTP quote service.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // `httpx`, `HOST` and `field_list` are read from it per call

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

nb::object get() {
    nb::object url = nb::str("http://{}/list=sh510050").format(g_module.attr("HOST"));
    nb::object text = g_module.attr("httpx").attr("get")(url).attr("text");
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
    nb::list fields;
    for (const char *f : kFields)
        fields.append(f);
    m.attr("field_list") = fields;
    m.def("Get", &get, "The latest trade price (最近成交价) as a float; one request per call.");
}

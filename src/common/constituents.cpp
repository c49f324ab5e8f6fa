// Client of the index-constituents service: the member symbols of a stock
// index on a date, fetched over a plaintext gRPC channel opened per attempt.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Asks the service for an index's symbols and retries for as long as it is unreachable.
// get_index_symbols loops over attempt, which opens a channel, sends a JSON request, decodes the
// reply and closes the channel; unavailable decides whether a failure is worth another round.
// Libraries and settings are read as attributes of this module at each use, so start-up must set
// them first, and a changed HOST, PORT or RPC_TIMEOUT applies from the next attempt.
nb::handle g_module;

nb::object mod(const char *name) { return g_module.attr(name); }

// Closes the attempt's channel on every path; a failure of the close itself
// never hides the attempt's own outcome.
struct ChannelGuard {
    nb::object channel;
    ~ChannelGuard() {
        if (!channel.is_valid())
            return;
        PyObject *type, *value, *tb;
        // A pending Python error is set aside first, because the close call must not run with one
        // set and PyErr_Clear would erase it.
        PyErr_Fetch(&type, &value, &tb);
        // Called through the C API, which reports failure by a null result; a C++ exception
        // leaving a destructor would end the process.
        PyObject *r = PyObject_CallMethod(channel.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

// "host:port" from the settings as they stand now.
nb::object target() {
    // Accepts integers and integer-like objects only; a port given as text or float raises
    // TypeError here rather than producing an odd target.
    PyObject *port = PyNumber_Index(mod("PORT").ptr());
    if (!port)
        throw nb::python_error();
    nb::object p = nb::steal(port);
    return nb::str("{}:{}").attr("format")(nb::str(mod("HOST")), p);
}

// One attempt; a gRPC failure propagates.
nb::object attempt(nb::handle dateTime, nb::handle indexID) {
    nb::object pb = mod("constituents_pb2");
    // The guard takes the channel at once, so an exception in any later step still closes it.
    ChannelGuard guard{mod("grpc").attr("insecure_channel")(target())};
    nb::object stub = mod("constituents_pb2_grpc").attr("constituentsStub")(guard.channel);
    qt::kit::print("=====【rpc】 getSymbols==========");

    nb::dict body;
    body["indexID"] = indexID;
    body["dateTime"] = dateTime;
    // The defaults give {"indexID": "000905", "dateTime": 20180501}, sent as text in the single
    // field sReq.
    nb::object text = mod("json").attr("dumps")(body);
    nb::object request = pb.attr("JSONRequest")(nb::arg("sReq") = text);

    nb::object timeout = mod("RPC_TIMEOUT");
    nb::object call = stub.attr("getSymbols");
    // With RPC_TIMEOUT set to None the argument is left out and the call has no deadline.
    nb::object reply = timeout.is_none() ? call(request) : call(request, nb::arg("timeout") = timeout);

    nb::object data = mod("json").attr("loads")(mod("MessageToJson")(reply));
    // The JSON conversion omits empty repeated fields, so a reply without symbols has no such key.
    nb::object symbols = data.attr("get")("symbol", nb::list());
    // The header is consulted only when no symbols came. SUCCESS then returns the empty list;
    // another ret_type raises RuntimeError, which is not retried.
    if (!qt::kit::truthy(symbols)) {
        nb::object header = reply.attr("rspHeader");
        nb::object ret = header.attr("ret_type");
        if (!ret.equal(pb.attr("SUCCESS")))
            qt::kit::raise(PyExc_RuntimeError, nb::str(header.attr("sErrInfo")).c_str());
    }
    return symbols;
}

// Only the UNAVAILABLE status qualifies, so an exceeded deadline reaches the caller.
bool unavailable(nb::python_error &e) {
    nb::object rpc_error = mod("grpc").attr("RpcError");
    if (!e.matches(rpc_error))
        return false;
    nb::handle value = e.value();
    // The RpcError base class defines no code method, so its presence is tested before the call.
    if (!nb::hasattr(value, "code"))
        return false;
    return value.attr("code")().is(mod("grpc").attr("StatusCode").attr("UNAVAILABLE"));
}

// There is no cap on the number of rounds. The pause lies outside the try block, so an interrupt
// raised during it leaves the loop.
nb::object get_index_symbols(nb::handle dateTime, nb::handle indexID) {
    for (;;) {
        try {
            return attempt(dateTime, indexID);
        } catch (nb::python_error &e) {
            if (!unavailable(e))
                throw;
        }
        // time.sleep answers Ctrl-C at once.
        mod("time").attr("sleep")(3);
    }
}

void main_run() {
    nb::object a = get_index_symbols(nb::int_(20180501), nb::str("000905"));
    qt::kit::print(a);
    nb::object b = get_index_symbols(nb::int_(20180501), nb::str("000300"));
    qt::kit::print(b);
    // Sets drop repeats, so the count is of distinct symbols: [A, B, B] and [B, C] share 1.
    nb::object common = import("builtins").attr("set")(a).attr("intersection")(b);
    qt::kit::print(nb::len(common));
}

}  // namespace

QT_MODULE(constituents, m) {
    m.doc() = "Client of the index-constituents service (gRPC, constituents.proto).";
    // Must be set before any function runs, as mod() reads everything through it.
    g_module = m;
    import("sys").attr("path").attr("append")("./");

    m.attr("grpc") = import("grpc");
    m.attr("constituents_pb2") = import("common.constituents_pb2");
    m.attr("constituents_pb2_grpc") = import("common.constituents_pb2_grpc");
    m.attr("MessageToJson") = import("google.protobuf.json_format").attr("MessageToJson");
    m.attr("json") = import("json");
    nb::object better_exceptions = import("better_exceptions");
    m.attr("better_exceptions") = better_exceptions;
    m.attr("time") = import("time");
    // The hook prints local variables of every frame of an uncaught failure,
    // secrets included: only on request.
    nb::object flag = import("os").attr("environ").attr("get")("BETTER_EXCEPTIONS");
    if (!flag.is_none() && nb::str(flag).equal(nb::str("1")))
        better_exceptions.attr("hook")();

    m.attr("HOST") = "127.0.0.1";
    m.attr("PORT") = 50052;
    // Deadline of one attempt, in seconds.
    m.attr("RPC_TIMEOUT") = 30.0;

    // The defaults apply only when an argument is omitted; an explicit None is sent as null in the
    // JSON.
    m.def("getIndexSymbols", &get_index_symbols, nb::arg("dateTime").none() = nb::int_(20180501),
          nb::arg("indexID").none() = nb::str("000905"),
          "The member symbols of index `indexID` on `dateTime` (yyyymmdd), in the reply's order. "
          "Retries every 3 s while the service is unavailable.");
    m.def("main", &main_run,
          "Prints the members of 000905 and 000300 on the default date and how many they share.");
}

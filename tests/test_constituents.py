"""The index-constituents messages and client against a test service on loopback."""
import json
import signal
import subprocess
import threading
import time

import grpc
import pytest
from google.protobuf import descriptor_pool, symbol_database
from google.protobuf.json_format import MessageToJson

import constituents
from common import constituents_pb2 as pb
from conftest import PYTHON, run_python
from fixtures.constituents_service import ConstituentsService, cs_service, free_port  # noqa: F401

LINE = "=====【rpc】 getSymbols=========="


# --- messages --------------------------------------------------------------------

def test_one_module_object_registered_once():
    import constituents_pb2
    assert constituents_pb2 is pb
    assert pb.DESCRIPTOR.name == "constituents.proto" and pb.DESCRIPTOR.package == "constituents"
    pool = descriptor_pool.Default()
    assert pool.FindFileByName("constituents.proto") is pb.DESCRIPTOR
    assert symbol_database.Default().GetSymbol("constituents.Symbols") is pb.Symbols
    assert pb.Symbols.__module__ == "common.constituents_pb2"


def test_bare_name_first_in_a_fresh_interpreter():
    r = run_python("import constituents_pb2, common.constituents_pb2 as c, constituents\n"
                   "assert constituents_pb2 is c and constituents.constituents_pb2 is c\n"
                   "from common import constituents_pb2_grpc as g\n"
                   "assert g.common_dot_constituents__pb2 is c\nprint('ok')")
    assert r.stdout == "ok\n", r.stderr


def test_schema():
    assert [m.name for m in pb.DESCRIPTOR.message_types_by_name.values()] == [
        "RspHeader", "JSONRequest", "JSONResponse", "Symbols"]
    header = pb._SYMBOLS.fields_by_name["rspHeader"]
    assert header.message_type is pb._RSPHEADER
    assert pb._RSPHEADER.fields_by_name["ret_type"].enum_type is pb._RET_TYPE
    assert pb._SYMBOLS.fields_by_name["symbol"].is_repeated and not header.is_repeated
    assert [(m.name, m.input_type.name, m.output_type.name) for m in pb._CONSTITUENTS.methods] == [
        ("sayHello", "JSONRequest", "JSONResponse"), ("getSymbols", "JSONRequest", "Symbols")]
    assert pb._CONSTITUENTS.full_name == "constituents.constituents"


@pytest.mark.parametrize("name, number", [("SUCCESS", 0), ("ERR_NORMAL", 1),
                                          ("ERR_SERIOUS", 2), ("ERR_IGNORE", 3)])
def test_ret_type_both_ways(name, number):
    assert pb.RET_TYPE.Value(name) == number == getattr(pb, name)
    assert pb.RET_TYPE.Name(number) == name


def test_wire_and_json_defaults():
    assert pb.JSONRequest(sReq="").SerializeToString() == b""
    header = pb.Symbols.FromString(pb.Symbols(symbol=["a"]).SerializeToString()).rspHeader
    assert header.ret_type == pb.SUCCESS and header.sErrInfo == ""
    assert "symbol" not in json.loads(MessageToJson(pb.Symbols(rspHeader=pb.RspHeader(ret_type=1))))
    again = pb.JSONResponse.FromString(
        pb.JSONResponse(rspHeader=pb.RspHeader(ret_type=3, sErrInfo="e"), sRsp="x").SerializeToString())
    assert (again.rspHeader.ret_type, again.rspHeader.sErrInfo, again.sRsp) == (3, "e", "x")


# --- request and reply --------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, '{"indexID": "000905", "dateTime": 20180501}'),
    ((), {"indexID": "000300"}, '{"indexID": "000300", "dateTime": 20180501}'),
    ((20200102, "399006"), {}, '{"indexID": "399006", "dateTime": 20200102}'),
    ((20200102,), {"indexID": "指数"}, '{"indexID": "\\u6307\\u6570", "dateTime": 20200102}'),
])
def test_request_text(cs_service, capsys, args, kwargs, text):
    assert constituents.getIndexSymbols(*args, **kwargs) == []
    assert [r.sReq for r in cs_service.requests] == [text]
    assert capsys.readouterr().out == LINE + "\n"


@pytest.mark.parametrize("reply, result", [
    (pb.Symbols(symbol=["600000", "000001", "600000"]), ["600000", "000001", "600000"]),
    (pb.Symbols(rspHeader=pb.RspHeader(ret_type=pb.ERR_NORMAL, sErrInfo="late"),
                symbol=["SH.600588"]), ["SH.600588"]),
    (pb.Symbols(), []),
    (pb.Symbols(rspHeader=pb.RspHeader(ret_type=pb.SUCCESS, sErrInfo="ignored")), []),
    (pb.Symbols(rspHeader=pb.RspHeader(ret_type=pb.ERR_SERIOUS, sErrInfo="no such index")),
     RuntimeError("no such index")),
    (pb.Symbols(rspHeader=pb.RspHeader(ret_type=pb.ERR_IGNORE)), RuntimeError("")),
])
def test_reply_mapping(cs_service, reply, result):
    cs_service.reply = reply
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as err:
            constituents.getIndexSymbols()
        assert str(err.value) == str(result)
    else:
        assert constituents.getIndexSymbols() == result


@pytest.mark.parametrize("status", [grpc.StatusCode.INTERNAL, grpc.StatusCode.UNIMPLEMENTED,
                                    grpc.StatusCode.PERMISSION_DENIED])
def test_other_status_raises_at_once(cs_service, capsys, status):
    cs_service.reply = status
    with pytest.raises(grpc.RpcError) as err:
        constituents.getIndexSymbols()
    assert err.value.code() == status
    assert len(cs_service.requests) == 1 and capsys.readouterr().out == LINE + "\n"


def test_silent_service_hits_the_deadline(cs_service, monkeypatch):
    monkeypatch.setattr(constituents, "RPC_TIMEOUT", 0.3)
    cs_service.gate = threading.Event()
    start = time.monotonic()
    with pytest.raises(grpc.RpcError) as err:
        constituents.getIndexSymbols()
    assert err.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    assert time.monotonic() - start < 5 and len(cs_service.requests) == 1


def test_default_settings():
    assert constituents.PORT == 50052 and constituents.RPC_TIMEOUT == 30.0
    assert isinstance(constituents.HOST, str)


# --- retry ----------------------------------------------------------------------------

def test_unavailable_then_up_retries_after_three_seconds(monkeypatch, capsys):
    port = free_port()
    monkeypatch.setattr(constituents, "HOST", "127.0.0.1")
    monkeypatch.setattr(constituents, "PORT", port)
    started = []

    def later():
        time.sleep(1.0)
        svc = ConstituentsService(port)
        svc.reply = pb.Symbols(symbol=["600519"])
        started.append(svc)

    threading.Thread(target=later).start()
    start = time.monotonic()
    try:
        assert constituents.getIndexSymbols(20190102, "000016") == ["600519"]
        elapsed = time.monotonic() - start
    finally:
        for svc in started:
            svc.close()
    assert capsys.readouterr().out == (LINE + "\n") * 2
    assert 3.0 <= elapsed < 8.0
    assert [r.sReq for r in started[0].requests] == ['{"indexID": "000016", "dateTime": 20190102}']


def test_settings_are_read_at_every_attempt(cs_service, monkeypatch, capsys):
    monkeypatch.setattr(constituents, "PORT", free_port())
    cs_service.reply = pb.Symbols(symbol=["x"])

    def repoint():
        time.sleep(0.5)
        constituents.PORT = cs_service.port

    threading.Thread(target=repoint).start()
    assert constituents.getIndexSymbols() == ["x"]
    assert capsys.readouterr().out == (LINE + "\n") * 2


def test_ctrl_c_during_the_pause_ends_the_call_at_once():
    code = ("import constituents\nconstituents.PORT = %d\n"
            "try:\n    constituents.getIndexSymbols()\n"
            "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n" % free_port())
    proc = subprocess.Popen([str(PYTHON), "-u", "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == LINE + "\n"
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        assert time.monotonic() - sent < 2.5  # the pause had 2.8 s to go
    finally:
        proc.kill()
    assert out == "interrupted\n", err


# --- start-up ---------------------------------------------------------------------------

@pytest.mark.parametrize("flag, hooked", [(None, False), ("0", False), ("1", True)])
def test_traceback_hook_only_on_request(flag, hooked):
    setenv = "" if flag is None else "os.environ['BETTER_EXCEPTIONS'] = %r\n" % flag
    r = run_python("import os, sys\n" + setenv +
                   "import better_exceptions, constituents\n"
                   "print(sys.excepthook is better_exceptions.excepthook, sys.path[-1])",
                   env={k: v for k, v in __import__("os").environ.items() if k != "BETTER_EXCEPTIONS"})
    assert r.stdout == "%s ./\n" % hooked, r.stderr

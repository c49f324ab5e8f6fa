import json

import pytest

from api import tradeApi_pb2 as pb
from common.define import RET_TYPE
from frame.RspTickDecoder.BlotterDecoder import OrderParserJson, OrdersParserProto
from frame.RspTickDecoder.FillDecoder import TransParserProto

NORMAL, IGNORE = RET_TYPE.NORMAL.value, RET_TYPE.ERR_IGNORE.value


def header(ret_type):
    return pb.RspHeader(ret_type=ret_type)


ORDER = dict(sStkCode="SH.600000", lOrderTime=93001, lOrderQty=300, lMatchedQty=100, bsFlat=1,
             fOrderPrice=10.5, fMatchedPrice=10.25, lWithdrawnQty=200, sOrderId="A1",
             statusInfo=4, sStkName="浦发银行")
ORDER_TUPLE = ("SH.600000", 93001, 300, 100, 1, 10.5, 10.25, 200, "A1", 4, "浦发银行")
TRAN = dict(sStkCode="SZ.000001", sMatchedTime="093002", bsFlat=0, fMatchedPrice=12.5,
            lMatchedQty=100, sOrderId="B7", sMatchedSn="S9", fMatchedAmt=1250.0,
            fTotalCommission=5.0, sStkName="平安银行")
TRAN_TUPLE = ("SZ.000001", "093002", 0, 12.5, 100, "B7", "S9", 1250.0, 5.0, "平安银行")


# --- protobuf replies ---------------------------------------------------------

@pytest.mark.parametrize("cls, reply, ok", [
    (OrdersParserProto, None, False),
    (OrdersParserProto, pb.RspOrders(), True),  # unset header reads 0, the normal value
    (OrdersParserProto, pb.RspOrders(rspHeader=header(NORMAL)), True),
    (OrdersParserProto, pb.RspOrders(rspHeader=header(IGNORE), orderItem=[pb.OrderItem()]), False),
    (OrdersParserProto, pb.RspOrders(rspHeader=header(5)), True),  # failures are usable
    (OrdersParserProto, pb.ReqQuery(), False),  # a message type without a header
    (OrdersParserProto, object(), False),
    (TransParserProto, None, False),
    (TransParserProto, pb.RspTrans(rspHeader=header(IGNORE)), False),
    (TransParserProto, pb.RspTrans(rspHeader=header(7)), True),
    (TransParserProto, pb.JSONReply(), True),  # any reply type with a header
])
def test_is_ok(cls, reply, ok):
    decoder = cls(reply)
    assert decoder.res is reply
    assert decoder.IsOk() is ok


def test_error_type_is_the_header_value():
    assert OrdersParserProto(pb.RspOrders()).GetErrorType() == 0
    assert TransParserProto(pb.RspTrans(rspHeader=header(5))).GetErrorType() == 5
    with pytest.raises(AttributeError):
        OrdersParserProto(pb.ReqQuery()).GetErrorType()


@pytest.mark.parametrize("cls, reply, expected", [
    (OrdersParserProto, pb.RspOrders(orderItem=[pb.OrderItem(**ORDER), pb.OrderItem(sStkCode="X")]),
     [ORDER_TUPLE, ("X", 0, 0, 0, 0, 0.0, 0.0, 0, "", 0, "")]),
    (OrdersParserProto, pb.RspOrders(rspHeader=header(5)), []),
    (TransParserProto, pb.RspTrans(transItem=[pb.TransItem(**TRAN)]), [TRAN_TUPLE]),
    (TransParserProto, pb.RspTrans(), []),
])
def test_walk_yields_item_tuples_in_order_each_time(cls, reply, expected):
    decoder = cls(reply)
    assert list(decoder.WalkWithRes()) == expected
    assert list(decoder.WalkWithRes()) == expected  # every walk starts at the first item


def test_walk_is_a_lazy_iterator():
    reply = pb.RspOrders(orderItem=[pb.OrderItem(sStkCode="A")])
    walk = OrdersParserProto(reply).WalkWithRes()
    assert iter(walk) is walk
    reply.orderItem.add(sStkCode="B")  # read when asked for, not when the walk was made
    assert next(walk)[0] == "A"
    reply.orderItem.add(sStkCode="C")
    assert [t[0] for t in walk] == ["B", "C"]
    with pytest.raises(StopIteration):
        next(walk)


def test_walk_over_another_reply_type_fails_at_its_first_step():
    walk = OrdersParserProto(pb.RspTrans(transItem=[pb.TransItem()])).WalkWithRes()
    with pytest.raises(AttributeError):
        next(walk)


# --- JSON order replies -------------------------------------------------------

def json_reply(value):
    return pb.JSONReply(rsp_string=json.dumps(value))


JSON_ORDER = {"order_time": 93001.9, "s_vol": "300", "t_vol": 100, "b_s_flat": "1",
              "s_price": "10.5", "cs_vol": 0, "order_no": "12508892", "status": 2, "name": "浦发银行"}


def test_json_reply_walks_codes_then_orders():
    decoder = OrderParserJson(json_reply(
        {"err_type": NORMAL, "res": {"SH.600000": [JSON_ORDER, dict(JSON_ORDER, s_price=9)],
                                     "SZ.000001": []}}))
    assert decoder.IsOk() and decoder.GetErrorType() == NORMAL
    pairs = list(decoder.WalkWithRes())
    assert [code for code, _ in pairs] == ["SH.600000", "SZ.000001"]
    tuples = list(decoder.WalkWithCode(pairs[0][1]))
    assert tuples == [(93001, 300, 100, 1, 10.5, 0, 0, 12508892, 2, "浦发银行"),
                      (93001, 300, 100, 1, 9.0, 0, 0, 12508892, 2, "浦发银行")]
    assert isinstance(tuples[0][4], float) and isinstance(tuples[0][5], int)
    assert list(decoder.WalkWithCode([])) == []


@pytest.mark.parametrize("text, ok", [("null", False),
                                      ('{"err_type": 1, "res": {}}', False),
                                      ('{"err_type": 0, "res": {}}', True),
                                      ('{"err_type": 6, "res": {}}', True)])
def test_json_is_ok(text, ok):
    assert OrderParserJson(pb.JSONReply(rsp_string=text)).IsOk() is ok


def test_json_failures():
    with pytest.raises(ValueError):
        OrderParserJson(pb.JSONReply(rsp_string="{not json"))
    with pytest.raises(KeyError):
        OrderParserJson(json_reply({"res": {}})).IsOk()
    walk = OrderParserJson(json_reply({"err_type": 0})).WalkWithCode(
        [JSON_ORDER, dict(JSON_ORDER, s_vol="12.5")])
    assert next(walk)[1] == 300  # handed out before the bad item is reached
    with pytest.raises(ValueError):
        next(walk)

import os
import signal
import sys
import time

import pytest

from conftest import run_python

from common import define, log
from common.define import DIR, MARKET, ORDER_STATUS as S, TRADE_TYPE
from frame.LiveHub import MarketVault
from frame.Object import stOrder, stOrders, stOrderStatus, stSendOrder
from frame.Order import OptionOrders, Orders, create_orders_manager
from frame.Record import Record


def today():
    return int(time.strftime("%Y%m%d"))


@pytest.fixture
def trade_log(in_tmp, monkeypatch):
    """Log files in the scratch directory; returns a reader of the LOG_TRADE lines."""
    monkeypatch.setattr(sys, "argv", [str(in_tmp / "main.py")])
    log.close_all()
    log.set_log_time_prifix(False)
    monkeypatch.setitem(define.g_log_switch, define.LOG_TRADE, True)

    def lines():
        path = in_tmp / "log" / f"{define.LOG_TRADE}.log"
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []

    yield lines
    log.close_all()


@pytest.fixture
def book(trade_log):
    return Orders(MARKET.stock, "trader", "dc")


def order(no="N1", local="L1", status=S.PENDING, code="SH.600000", dir=DIR.buy, **kw):
    fields = dict(date=today(), order_time=93000000, code=code, name="浦发银行", dir=dir,
                  trade_type=TRADE_TYPE.open, price=10.5, number=100, order_no=no,
                  local_no=local, status=status)
    fields.update(kw)
    return stOrder(**fields)


def request(local="L1", **kw):
    fields = dict(code="SH.600000", date=today(), time=93000000, name="浦发银行", dir=DIR.buy,
                  trade_type=TRADE_TYPE.open, price=10.5, number=100, order_no="", local_no=local)
    fields.update(kw)
    return stSendOrder(**fields)


def file_lines(b):
    with open(b.file_path, encoding="utf-8") as f:
        return [line.split("\t") for line in f.read().splitlines()]


# --- construction ----------------------------------------------------------------------

@pytest.mark.parametrize("market, cls", [(MARKET.stock, Orders), (MARKET.future, Orders),
                                         (MARKET.option, OptionOrders)])
def test_factory(in_tmp, market, cls):
    b = create_orders_manager(market, "trader", "dc")
    assert type(b) is cls and isinstance(b, Record)
    assert b.file_path == os.path.join("rec", f"{market.value}_order.rec")
    assert (b.market, b.trader, b.dc) == (market, "trader", "dc")
    assert b.orders == {} and b.orders_pending == {} and b.local_orders_no == {}
    assert b.orders_sending == [] and b.orders_unknown == [] and b.cancel_reqs == {}
    assert list(in_tmp.iterdir()) == []  # nothing read or written yet


def test_record_defaults_mean_no_local_number():
    assert stOrder().local_no == "" and stSendOrder().local_no == ""


# --- sending ---------------------------------------------------------------------------

def test_send_order_builds_a_pending_order(book):
    req = request(price=10.25, order_no="X9", order_type=define.ORDER_TYPE.LIMIT)
    book.send_order(req)
    (o,) = book.orders_sending
    assert (o.code, o.date, o.order_time, o.name, o.dir, o.trade_type) == (
        req.code, req.date, req.time, req.name, req.dir, req.trade_type)
    assert (o.price, o.price_traded, o.number, o.number_traded, o.number_cancel) == (
        10.25, 0, 100, 0, 0)
    assert (o.order_no, o.local_no, o.status) == ("X9", "L1", S.PENDING)
    assert book.orders == {}


def test_sending_order_is_written_after_its_first_update(book):
    book.send_order(request())
    book.save_record()
    assert file_lines(book) == []
    sent = book.orders_sending[0]
    sent.order_no = "N1"
    book.update_one(sent)
    assert book.orders_sending == [] and book.orders["N1"] is sent
    book.save_record()
    assert [line[11:] for line in file_lines(book)] == [["N1", "L1", "0"]]


def test_one_update_removes_one_sending_order(book):
    book.send_order(request(code="A"))
    book.send_order(request(code="B"))
    book.update_one(order(local="L1"))
    assert [o.code for o in book.orders_sending] == ["B"]


@pytest.mark.parametrize("status, text", [(S.FAILURE, "order_failure"),
                                          (S.REJECTED, "order_rejected")])
def test_a_refused_request_is_logged_and_leaves_nothing(book, trade_log, status, text):
    book.send_order(request())
    book.register_cancel_req("L1", lambda o: pytest.fail("called"))
    book.update_one(order(no="", status=status, price=10.1, number=300))
    assert book.orders_sending == [] and book.orders == {} and book.orders_pending == {}
    assert "L1" in book.cancel_reqs
    assert trade_log()[-1].endswith(f"error[{text}] code[SH.600000] number[300] price[10.1]")


@pytest.mark.parametrize("status, text", [(S.FAILURE, "order_failure"),
                                          (S.REJECTED, "order_rejected")])
@pytest.mark.parametrize("held, traded", [(S.PENDING, 0), (S.TRADED_PART, 100), (S.TRADED, 300)])
def test_the_service_refusing_a_placed_order_ends_it_if_open(book, trade_log, status, text, held, traded):
    stored = order(status=held, number_traded=traded)
    book.update_one(stored)
    book.register_cancel_req("L1", lambda o: pytest.fail("called"))
    book.update_one(order(status=status, price=10.1, number=300))
    final = held is S.TRADED
    assert book.orders["N1"].status == (held if final else status)
    assert book.orders["N1"].number_traded == traded and book.orders_pending == {}
    assert "L1" in book.cancel_reqs
    assert trade_log()[-1].endswith(f"error[{text}] code[SH.600000] number[300] price[10.1]")


@pytest.mark.parametrize("second, answer", [(S.FAILURE, False), (S.REJECTED, True)],
                         ids=["a-failure-streamed", "a-rejection-answered"])
def test_a_refusal_row_with_more_traded_raises_the_traded_number(book, trade_log, second, answer):
    """REJECTED 0 stored (a refused cancel reported as a REJECTED update), then a refusal row
    that says 300 traded: the book holds 300 traded, as the service."""
    book.update_one(order())
    book.update_one(order(status=S.REJECTED))
    rows = stOrders(datas=[order(status=second, number_traded=300, price_traded=10.5)])
    if answer:
        rows.query_answer = True
    book.update_all(rows)
    assert (book.orders["N1"].status, book.orders["N1"].number_traded) == (second, 300)
    book.update_all(stOrders(datas=[order(status=S.REJECTED, number_traded=100)]))  # fewer: never lowers it
    assert book.orders["N1"].number_traded == 300


@pytest.mark.parametrize("price, text", [(10.0, "10.0"), (0.1 + 0.2, "0.30000000000000004"),
                                         (1e22, "1e+22"), (7, "7")])
def test_log_prices_as_python_writes_them(book, trade_log, price, text):
    book.update_one(order(status=S.FAILURE, price=price))
    assert trade_log()[-1].endswith(f"price[{text}]")


# --- sends of unknown outcome ------------------------------------------------------------

def unknown_sends(book, *requests):
    """Sends whose outcome the gateway could not learn: open, without a service number."""
    for req in requests:
        book.send_order(req)
        book.update_one(order(no="", local=req.local_no, code=req.code, dir=req.dir, price=req.price,
                              number=req.number))
    return list(book.orders_unknown)


def test_unknown_outcome_keeps_the_order_open_among_those_sent(book, trade_log):
    (sent,) = unknown_sends(book, request())
    book.update_one(order(no="", local="L1"))  # told twice: listed once
    assert book.orders_unknown == [sent] and book.orders_sending == [sent]
    assert sent.status is S.PENDING and sent.order_no == ""
    assert book.orders == {} and book.orders_pending == {} and book.local_orders_no == {}
    assert book.get_pending_order("SH.600000", DIR.buy) is sent
    book.update_one(order(no="", local="L9"))  # nothing sent under that number
    assert book.orders_unknown == [sent] and book.orders == {} and trade_log() == []


@pytest.mark.parametrize("service, claimed", [
    (dict(), "L1"),
    (dict(price=10.50000001), "L1"),        # the same price in ten-thousandths
    (dict(price=10.5001), None),
    (dict(number=200), None),
    (dict(code="SZ.000001"), None),
    (dict(dir=DIR.sell), None),
])
def test_service_order_is_matched_by_code_side_price_and_quantity(book, service, claimed):
    unknown_sends(book, request("L1"))
    book.update_one(order(no="S1", local="", **service))
    if claimed:
        assert book.orders["S1"].local_no == claimed and book.orders_unknown == []
        assert book.orders_sending == [] and book.get_order_by_local_id(claimed) is book.orders["S1"]
    else:
        assert "S1" not in book.orders and len(book.orders_unknown) == 1


def test_oldest_unknown_send_is_matched_first_and_known_orders_are_not_matched(book, trade_log):
    unknown_sends(book, request("L1"), request("L2"), request("L3"))
    book.update_one(order(no="S0", local="L0"))
    book.update_one(order(no="S0", local="", status=S.TRADED))  # an order already known
    assert [o.local_no for o in book.orders_unknown] == ["L1", "L2", "L3"]
    book.update_one(order(no="S2", local="", status=S.FAILURE))
    book.update_one(order(no="S1", local=""))
    assert [o.local_no for o in book.orders_unknown] == ["L3"]
    assert "S2" not in book.orders and book.orders["S1"].local_no == "L2"
    assert trade_log() == ["error[order_failure] code[SH.600000] number[100] price[10.5]"]
    book.settlement(20200102)
    assert book.orders_unknown == []


# --- the update state machine ---------------------------------------------------------

P, TP, T, CR, C = S.PENDING, S.TRADED_PART, S.TRADED, S.CANCEL_REQ, S.CANCELED


@pytest.mark.parametrize("stored, update, status, pending", [
    (None, P, P, True),
    (None, TP, TP, True),
    (None, T, T, False),
    (None, C, C, False),
    (None, CR, CR, False),
    (P, TP, TP, True),
    (P, T, T, False),
    (P, C, C, False),
    (P, CR, CR, False),
    (TP, T, T, False),
    ("sent", TP, CR, True),  # a cancel request in flight or accepted outlives later open states
    ("sent", P, CR, True),
    ("sent", C, C, False),
    ("sent", T, T, False),
    (CR, TP, TP, True),  # one read from the file: the service's next state wins
    (CR, P, P, True),
    (CR, C, C, False),
    (CR, T, T, False),
])
def test_update_transitions(book, stored, update, status, pending):
    if stored == "sent":
        book.update_one(order(status=P))
        assert book.cancel_sent(book.orders["N1"]) is True
    elif stored is not None:
        book.update_one(order(status=stored))
    new = order(status=update, number_traded=50)
    book.update_one(new)
    assert book.orders == {"N1": new} and new.status == status
    assert book.local_orders_no == {"N1": new}
    assert (book.orders_pending == {"N1": new}) is pending
    assert ("N1" in book.orders_pending) is pending


@pytest.mark.parametrize("stored, stored_traded, update, update_traded", [
    (T, 50, P, 50),
    (T, 50, TP, 50),
    (C, 50, TP, 50),
    (TP, 50, P, 0),
    (TP, 50, TP, 40),
    (T, 50, T, 40),
])
def test_older_updates_never_replace_newer_ones(book, stored, stored_traded, update, update_traded):
    """A stale stream update or a late query answer: an earlier state or fewer traded."""
    first = order(status=stored, number_traded=stored_traded)
    book.update_one(first)
    book.update_one(order(status=update, number_traded=update_traded))
    assert book.orders == {"N1": first} and (first.status, first.number_traded) == (stored, stored_traded)
    assert ("N1" in book.orders_pending) is (stored is TP)


@pytest.mark.parametrize("stored, sent, update_traded, status, traded", [
    (TP, False, 0, C, 50),  # a service that reports only the cancelled rest
    (TP, True, 0, C, 50),
    (TP, False, 20, T, 50),
    (C, False, 80, C, 80),  # the same final state with more traded: its own fill price
])
def test_a_final_state_is_taken_whatever_traded_number_it_carries(book, stored, sent, update_traded, status,
                                                                   traded):
    book.update_one(order(status=stored, number_traded=50, price_traded=10.5))
    if sent:
        book.cancel_sent(book.orders["N1"])
    book.update_one(order(status=status, number_traded=update_traded))
    got = book.orders["N1"]
    assert (got.status, got.number_traded) == (status, traded)
    assert got.price_traded == (10.5 if traded == 50 else 0.0)
    assert book.orders_pending == {} and book.cancels_out == set()
    assert book.get_pending_order("SH.600000", DIR.buy) is None


@pytest.mark.parametrize("stored_local, update_local, kept", [
    ("L1", "", "L1"),
    ("L1", "L2", "L1"),
    ("", "L2", "L2"),
])
def test_stored_local_number_wins(book, stored_local, update_local, kept):
    if stored_local:
        book.update_one(order(local=stored_local))
    new = order(local=update_local)
    book.update_one(new)
    assert new.local_no == kept and book.orders["N1"] is new


def test_foreign_order_is_ignored(book):
    book.update_one(order(local=""))
    assert book.orders == {} and book.orders_pending == {} and book.local_orders_no == {}
    assert not book.is_local_order("N1")


def test_order_of_keys_is_first_entry(book):
    for no in ("N1", "N2", "N3"):
        book.update_one(order(no=no, local=no))
    book.update_one(order(no="N1", local="N1", status=T))
    assert list(book.orders) == ["N1", "N2", "N3"]


def test_update_status(book):
    stored = order()
    book.update_one(stored)
    book.update_status(stOrderStatus(order_no="N1", status=S.CANCELED))
    assert stored.status == S.CANCELED and book.orders_pending == {"N1": stored}
    done = order(no="N2", local="L2", status=T)
    book.update_one(done)
    book.update_status(stOrderStatus(order_no="N2", status=S.CANCEL_REQ))
    assert done.status == T and "N2" not in book.orders_pending  # a late answer: the order moved on
    part = order(no="N3", local="L3", status=CR, number_traded=10)
    book.update_one(part)
    book.update_status(stOrderStatus(order_no="N3", status=P))  # its status when the cancel was asked
    assert part.status == TP
    book.update_status(stOrderStatus(order_no="N9", status=S.CANCELED))
    assert list(book.orders) == ["N1", "N2", "N3"]


def test_update_all_applies_in_order_then_saves(book):
    book.update_all(stOrders(datas=[order(status=P), order(status=T), order(no="N2", local="L2")]))
    assert book.orders["N1"].status == T and list(book.orders_pending) == ["N2"]
    assert [line[11:] for line in file_lines(book)] == [["N1", "L1", "2"], ["N2", "L2", "0"]]


def test_on_timer_does_nothing(book):
    book.update_one(order())
    assert book.on_timer() is None and list(book.orders) == ["N1"]


# --- cancel callbacks ------------------------------------------------------------------

def test_cancel_callback_fires_once(book, trade_log):
    calls = []
    book.register_cancel_req("L1", lambda o: calls.append(("first", o)))
    book.register_cancel_req("L1", lambda o: calls.append(("second", o)))
    book.update_one(order(status=S.REJECTED))
    assert calls == []
    first = order(status=P)
    book.update_one(first)
    book.update_one(order(status=T))
    assert calls == [("second", first)] and book.cancel_reqs == {}
    assert trade_log()[-1].endswith("action[prepare_cancel3] code[SH.600000] local_no[L1] "
                                    "order_no[N1] status[pop & cancel_reqs]")


def test_failing_callback_stays_registered(book):
    book.update_one(order(status=P))

    def boom(o):
        raise RuntimeError("callback failed")

    book.register_cancel_req("L1", boom)
    with pytest.raises(RuntimeError, match="callback failed"):
        book.update_one(order(status=T))
    assert "L1" in book.cancel_reqs
    assert book.orders["N1"].status == P and "N1" in book.orders_pending  # steps after it not done


# --- lines and reload ------------------------------------------------------------------

@pytest.mark.parametrize("fields, written", [
    (dict(price=10.1236, price_traded=0), {7: "10.124", 8: "0.000"}),
    (dict(price=2.5, price_traded=2.4996), {7: "2.500", 8: "2.500"}),
    (dict(name=""), {4: "____"}),
    (dict(name=" 浦发 银行 "), {4: "浦发银行"}),
    (dict(name="浦发\u3000银\t行\xa0"), {4: "浦发银行"}),
    (dict(name="   "), {4: "____"}),
    (dict(code="SH 600000\n"), {3: "SH600000"}),
    (dict(order_no="N 1", local_no="L\t1"), {12: "N\\u00201", 13: "L\\u00091"}),
])
def test_line_fields(book, fields, written):
    new = order(**fields)
    book.update_one(new)
    book.save_record()
    (line,) = file_lines(book)
    assert len(line) == 14
    for n, text in written.items():
        assert line[n - 1] == text
    reloaded = Orders(MARKET.stock, None, None)
    reloaded.startup()
    (back,) = reloaded.orders.values()
    assert back.price == float(line[6]) and back.name == line[3]


@pytest.mark.parametrize("no", ["B 1", "a\\b", "x\u3000y\n", "\\u0020", "\\\\ \\", "N-1"])
def test_ids_keep_their_exact_text_through_save_and_reload(book, no):
    book.update_one(order(no=no, local="L " + no))
    book.save_record()
    (line,) = file_lines(book)
    assert len(line) == 14
    reloaded = Orders(MARKET.stock, None, None)
    reloaded.startup()
    (back,) = reloaded.orders.values()
    assert (back.order_no, back.local_no) == (no, "L " + no) and list(reloaded.orders) == [no]


def test_fields_of_older_files_load_as_written(book):
    """Files written before the escapes: a backslash that starts no escape stays as it is."""
    fields = [str(today()), "93000000", "SH.600000", "x", "0", "0", "10.500", "0.000", "100", "0", "0",
              "C:\\N1", "L\\u00zz", "0"]
    os.makedirs("rec", exist_ok=True)
    with open(book.file_path, "w", encoding="utf-8") as f:
        f.write("\t".join(fields) + "\n")
    book.startup()
    (back,) = book.orders.values()
    assert (back.order_no, back.local_no) == ("C:\\N1", "L\\u00zz")


def test_reload_after_restart(in_tmp):
    """A book written by one process is taken back by a new one: today's lines only."""
    day = today()
    script = f"""
import os
from common.define import DIR, MARKET, ORDER_STATUS as S, TRADE_TYPE
from frame.Object import stOrder
from frame.Order import create_orders_manager
b = create_orders_manager(MARKET.stock, None, None)
rows = [("P", S.PENDING, {day}), ("T", S.TRADED, {day}), ("C", S.CANCELED, {day}),
        ("R", S.CANCEL_REQ, {day}), ("TP", S.TRADED_PART, {day}), ("Y", S.PENDING, 20000101)]
for no, status, date in rows:
    b.update_one(stOrder(date=date, order_time=93000123, code="SZ.000001", name="平安 银行",
                         trade_type=TRADE_TYPE.close, dir=DIR.sell, price=12.345678,
                         price_traded=12.3, number=200, number_traded=100, number_cancel=100,
                         order_no=no, local_no="L" + no, status=status))
b.save_record()
"""
    proc = run_python(script, cwd=in_tmp)
    assert proc.returncode == 0, proc.stderr
    b = Orders(MARKET.stock, None, None)
    b.startup()
    assert list(b.orders) == ["P", "T", "C", "R", "TP"]
    assert list(b.orders_pending) == ["P", "TP"]
    assert list(b.local_orders_no) == ["P", "T", "C", "R", "TP"]
    o = b.orders["P"]
    assert (o.date, o.order_time, o.code, o.name, o.trade_type, o.dir) == (
        day, 93000123, "SZ.000001", "平安银行", TRADE_TYPE.close, DIR.sell)
    assert (o.price, o.price_traded, o.number, o.number_traded, o.number_cancel) == (
        12.346, 12.3, 200, 100, 100)
    assert (o.order_no, o.local_no, o.status) == ("P", "LP", S.PENDING)
    assert b.orders["R"].status == S.CANCEL_REQ
    assert b.get_order_by_local_id("LT") is b.orders["T"]


def test_reload_line_lengths(in_tmp):
    (in_tmp / "rec").mkdir()
    good = f"{today()}\t1\tA\t____\t0\t0\t1.000\t0.000\t1\t0\t0\tN1\tL1\t0"
    with open("rec/stock_order.rec", "w") as f:
        f.write(good + "\textra\tfields\n" + good.replace("N1", "N2") + "\n")
    b = Orders(MARKET.stock, None, None)
    b.startup()
    assert list(b.orders) == ["N1", "N2"] and b.orders["N1"].name == "____"
    with open("rec/stock_order.rec", "w") as f:
        f.write(good + "\n" + good.rsplit("\t", 1)[0].replace("N1", "N2") + "\n")
    b = Orders(MARKET.stock, None, None)
    with pytest.raises(ValueError, match=r"^rec/stock_order\.rec:2: an order line has 14 fields, this one 13$"):
        b.startup()
    assert list(b.orders) == ["N1"]


@pytest.mark.parametrize("field, value, error", [(0, "2020-01-02", ValueError),
                                                 (6, "x", ValueError),
                                                 (13, "9", ValueError)])
def test_reload_bad_field(in_tmp, field, value, error):
    (in_tmp / "rec").mkdir()
    line = f"{today()}\t1\tA\t____\t0\t0\t1.000\t0.000\t1\t0\t0\tN1\tL1\t0".split("\t")
    good = "\t".join(line)
    line[field] = value
    with open("rec/stock_order.rec", "w") as f:
        f.write(good + "\r\n\r\n" + "\t".join(line) + "\n")
    with pytest.raises(error) as raised:
        Orders(MARKET.stock, None, None).startup()
    assert str(raised.value).startswith(os.path.join("rec", "stock_order.rec") + ":3: ")


# --- queries ---------------------------------------------------------------------------

@pytest.fixture
def filled(book):
    """A book with orders of several states; the sending one is first in the list."""
    book.send_order(request(local="S1", code="A"))
    for no, code, dir, status in [("1", "A", DIR.buy, CR), ("2", "A", DIR.buy, P),
                                  ("3", "A", DIR.buy, CR), ("4", "A", DIR.sell, T),
                                  ("5", "B", DIR.buy, T), ("6", "B", DIR.buy, C),
                                  ("7", "B", DIR.buy, T), ("8", "C", DIR.buy, TP),
                                  ("9", "D", DIR.buy, CR), ("10", "D", DIR.buy, CR)]:
        book.update_one(order(no=no, local="L" + no, code=code, dir=dir, status=status))
    return book


def test_get_pending_order(filled):
    b = filled
    assert b.get_pending_order("A", DIR.buy) is b.orders_sending[0]
    b.orders_sending.clear()
    assert b.get_pending_order("A", DIR.buy) is b.orders["2"]  # open wins over cancel-requested
    assert b.get_pending_order("D", DIR.buy) is b.orders["10"]  # the last cancel request
    assert b.get_pending_order("C", DIR.buy) is b.orders["8"]
    assert b.get_pending_order("B", DIR.buy) is None
    assert b.get_pending_order("A", DIR.sell) is None
    assert b.get_pending_order("A", DIR.both) is None


def test_cancel_loop_over_pending_orders(filled):
    """The backtest unit's cancelling loop: cancel what get_pending_order hands out."""
    b = filled
    b.orders_sending.clear()
    while (o := b.get_pending_order("A", DIR.buy)) is not None and o.status in (P, TP):
        o.status = C
        b.update_one(o)
    assert o is b.orders["3"] and b.orders["2"].status == C and "2" not in b.orders_pending


def test_get_all_pending_orders(filled):
    b = filled
    assert [o.order_no or o.local_no for o in b.get_all_pending_orders()] == [
        "S1", "1", "2", "3", "8", "9", "10"]
    assert b.get_all_pending_orders(DIR.sell) == []
    assert b.get_all_pending_orders(DIR.both) == []


def test_traded_queries(filled):
    b = filled
    assert b.get_traded_order("B", DIR.buy) is b.orders["5"]
    assert b.get_traded_order("C", DIR.buy) is None  # TRADED_PART is not traded
    assert [o.order_no for o in b.get_all_traded_orders()] == ["5", "7"]
    assert [o.order_no for o in b.get_all_traded_orders(DIR.sell)] == ["4"]


def test_get_canceled_order(filled):
    b = filled
    assert b.get_canceled_order("A", DIR.buy) is b.orders["1"]
    assert b.get_canceled_order("B", DIR.buy) is b.orders["6"]
    assert b.get_canceled_order("C", DIR.buy) is None
    assert b.get_canceled_order(None, DIR.buy) is None
    with pytest.raises(TypeError, match="code"):
        b.get_canceled_order(600000, DIR.buy)


def test_get_orders(filled):
    b = filled
    assert [o.order_no or o.local_no for o in b.get_orders("A", DIR.buy)] == ["S1", "1", "2", "3"]
    assert [o.order_no for o in b.get_orders("B", DIR.buy)] == ["5", "6", "7"]
    assert b.get_orders("Z", DIR.buy) == []


def test_number_lookups(filled):
    b = filled
    assert b.get_order_by_id("5") is b.orders["5"]
    assert b.get_order_by_id("S1") is None and b.get_order_by_id("") is None
    assert b.get_order_by_local_id("L8") is b.orders["8"]
    assert b.get_order_by_local_id("S1") is None
    assert all(b.is_local_order(no) for no in b.orders) and not b.is_local_order("S1")


# --- settlement ------------------------------------------------------------------------

def test_settlement_archives_and_empties(filled, in_tmp):
    b = filled
    b.save_record()
    saved = (in_tmp / "rec" / "stock_order.rec").read_text()
    b.register_cancel_req("L2", lambda o: pytest.fail("called"))
    b.update_one(order(no="11", local="L11"))  # after the last save: not archived
    b.settlement(20200102)
    assert (in_tmp / "rec" / "stock_order_20200102.rec").read_text() == saved
    assert not (in_tmp / "rec" / "stock_order.rec").exists()
    assert (b.orders, b.orders_pending, b.local_orders_no, b.orders_sending, b.cancel_reqs) == (
        {}, {}, {}, [], {})
    assert not b.is_local_order("2")
    assert b.file_path == os.path.join("rec", "stock_order.rec")


def test_second_settlement_of_a_day_keeps_both_archives(book, in_tmp):
    for n in range(3):
        book.update_one(order(no=f"N{n}", local=f"L{n}"))
        book.save_record()
        book.settlement(20200102)
    rec = in_tmp / "rec"
    assert sorted(os.listdir(rec)) == ["stock_order_20200102.rec", "stock_order_20200102_1.rec",
                                       "stock_order_20200102_2.rec"]
    assert (rec / "stock_order_20200102_2.rec").read_text().split("\t")[11] == "N2"


@pytest.mark.parametrize("day", ["20200102", None, float("nan")])
def test_settlement_failures_are_ignored(book, in_tmp, day):
    book.update_one(order())
    book.save_record()
    book.settlement(day)
    assert book.orders == {} and os.listdir(in_tmp / "rec") == ["stock_order.rec"]


def test_settlement_without_file(book, in_tmp):
    book.update_one(order())
    book.settlement(20200102)
    assert book.orders == {} and not (in_tmp / "rec").exists()


def test_settlement_day_as_percent_d_writes_it(book, in_tmp):
    book.update_one(order())
    book.save_record()
    book.settlement(20200102.7)
    assert os.listdir(in_tmp / "rec") == ["stock_order_20200102.rec"]


def ctrl_c():
    """Ctrl-C at this very point: the handler runs before raise_signal returns."""
    signal.raise_signal(signal.SIGINT)


def settle_with_ctrl_c_at(book, day, k):
    """book.settlement(day) with a real SIGINT raised at the k-th Python call made
    inside it: (whether one was raised, whether KeyboardInterrupt came out)."""
    method, seen, inside = book.settlement, [0], [False]

    def profile(frame, event, arg):
        if inside[0] and event in ("call", "c_call"):
            seen[0] += 1
            if seen[0] == k:
                ctrl_c()
    interrupted = False
    sys.setprofile(profile)
    try:
        inside[0] = True
        method(day)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        inside[0] = False
        sys.setprofile(None)
    return seen[0] >= k, interrupted


@pytest.mark.parametrize("defer", [False, True])
def test_ctrl_c_anywhere_in_settlement_reaches_the_caller(trade_log, in_tmp, defer):
    """A Ctrl-C at every Python call settlement makes, one run each: the interrupt
    reaches the caller, and the day is either left as it was or archived whole
    with the book emptied."""
    handler = signal.getsignal(signal.SIGINT)
    k = 0
    while True:
        k += 1
        os.makedirs(f"{k}/rec")
        os.chdir(str(k))
        book = Orders(MARKET.stock, None, None)
        book.defer_saves = defer
        for n in range(3):
            book.update_one(order(no=f"N{n}", local=f"L{n}"))
            book.save_record()
        raised, interrupted = settle_with_ctrl_c_at(book, 20200102, k)
        book.wait_saves()
        assert interrupted == raised and signal.getsignal(signal.SIGINT) is handler, k
        files = sorted(os.listdir("rec"))
        if files == ["stock_order.rec"]:  # interrupted before anything changed
            assert list(book.orders) == ["N0", "N1", "N2"], k
        else:
            assert files == ["stock_order_20200102.rec"] and book.orders == {}, k
            with open("rec/stock_order_20200102.rec", encoding="utf-8") as f:
                assert [line.split("\t")[11] for line in f.read().splitlines()] == ["N0", "N1", "N2"], k
        os.chdir("..")
        if not raised:
            break
    assert k > 5  # settlement calls into Python at several points


class Stuck(Orders):
    """A book whose reset fails once armed."""
    armed = False

    @property
    def cancel_reqs(self):
        return self.__dict__["cancel_reqs"]

    @cancel_reqs.setter
    def cancel_reqs(self, value):
        if self.armed:
            ctrl_c()
            raise RuntimeError("stuck")
        self.__dict__["cancel_reqs"] = value


def test_ctrl_c_in_a_failing_settlement_still_reaches_the_caller(trade_log):
    book = Stuck(MARKET.stock, None, None)
    book.armed = True
    with pytest.raises(KeyboardInterrupt) as raised:
        try:
            book.settlement(20200102)
        except RuntimeError:
            for _ in range(3):  # the held Ctrl-C comes at the next check
                pass
    assert isinstance(raised.value.__context__, RuntimeError)


def test_uncaught_ctrl_c_in_settlement_leaves_the_day_archived(tmp_path):
    """A deferred book interrupted in its settlement: the process ends by SIGINT
    and the writer has archived the day's last save first."""
    code = """if 1:
        import signal, time
        from common.define import DIR, MARKET, ORDER_STATUS, TRADE_TYPE
        from frame.Object import stOrder
        from frame.Order import Orders
        class CtrlCMarket:
            @property
            def value(self):
                signal.raise_signal(signal.SIGINT)
                return "stock"
        book = Orders(MARKET.stock, None, None)
        book.defer_saves = True
        for n in range(200):
            book.update_one(stOrder(date=int(time.strftime("%Y%m%d")), order_time=93000000, code="SZ.%06d" % n,
                                    name="x", dir=DIR.buy, trade_type=TRADE_TYPE.open, price=1.5, number=100,
                                    order_no="N%d" % n, local_no="L%d" % n, status=ORDER_STATUS.PENDING))
            book.save_record()
        book.market = CtrlCMarket()
        book.settlement(20200102)
        print("not interrupted")
    """
    done = run_python(code, cwd=tmp_path)
    assert done.returncode == -signal.SIGINT, done.stdout + done.stderr
    assert sorted(os.listdir(tmp_path / "rec")) == ["stock_order_20200102.rec"]
    assert (tmp_path / "rec" / "stock_order_20200102.rec").read_text().count("\n") == 200


# --- the option book -------------------------------------------------------------------

@pytest.fixture
def option_book(trade_log):
    dc = MarketVault({MARKET.option: {}}, None)
    for code, cop in [("SH.10000001", "call"), ("SH.10000002", "put")]:
        dc.option.info.append({"code": code, "name": code, "call_or_put": cop})
    return create_orders_manager(MARKET.option, "trader", dc)


def test_option_lines(option_book, trade_log, in_tmp):
    b = option_book
    b.update_one(order(no="1", local="L1", code="SH.10000001", price=2.5, price_traded=0))
    b.update_one(order(no="2", local="L2", code="SH.10000009", name=""))
    b.update_one(order(no="3", local="L3", code="SH.10000002", name="50ETF 沽3月"))
    b.save_record()
    lines = file_lines(b)
    assert [len(line) for line in lines] == [15, 15, 15]
    assert lines[0][6:8] == ["2.5000", "0.0000"] and lines[0][14] == "call"
    assert lines[1][3] == "____" and lines[1][14] == "____"  # no contract info: still written
    assert lines[2][3] == "50ETF沽3月" and lines[2][14] == "put"
    assert trade_log()[-1].endswith("order option write rec error, cant find code[SH.10000009] info")
    reloaded = create_orders_manager(MARKET.option, None, b.dc)
    reloaded.startup()
    assert list(reloaded.orders) == ["1", "2", "3"]
    assert reloaded.orders["1"].price == 2.5


def test_option_save_without_option_container_fails(option_book):
    b = option_book
    b.update_one(order())
    b.save_record()
    before = open(b.file_path).read()
    b.dc = MarketVault({MARKET.stock: {}}, None)
    b.update_one(order(no="N2", local="L2"))
    with pytest.raises(AttributeError):
        b.save_record()
    assert open(b.file_path).read() == before


def test_option_settlement(option_book, in_tmp):
    option_book.update_one(order(code="SH.10000001"))
    option_book.save_record()
    option_book.settlement(20200102)
    assert os.listdir(in_tmp / "rec") == ["option_order_20200102.rec"]
    assert option_book.orders == {}


# --- subclassing -----------------------------------------------------------------------

def test_python_subclass_overrides_hooks(book):
    seen = []

    class Watched(Orders):
        def update_one(self, order):
            seen.append(order.order_no)
            super().update_one(order)

    b = Watched(MARKET.stock, None, None)
    b.update_all(stOrders(datas=[order(no="N1"), order(no="N2", local="L2")]))
    b2 = Watched(MARKET.stock, None, None)
    b2.startup()
    assert seen == ["N1", "N2", "N1", "N2"] and list(b2.orders) == ["N1", "N2"]


def test_books_on_two_threads_each_apply_their_own_source(trade_log):
    """An order query's answer overturns a refusal, a stream update does not. Book A applies
    an answer while book B, on another thread, applies stream updates between A's call and
    A's update: each book's update_one (a Python override) sees its own call's source."""
    import threading
    a_inside, b_inside, a_done = threading.Event(), threading.Event(), threading.Event()

    armed = False

    class Paced(Orders):
        def update_one(self, order):
            if self is book_a and armed:
                a_inside.set()
                assert b_inside.wait(10)  # B's stream update is being applied meanwhile
            elif self is book_b:
                b_inside.set()
                assert a_done.wait(10)
            super().update_one(order)

    book_a, book_b = Paced(MARKET.stock, None, None), Paced(MARKET.stock, None, None)
    book_a.update_one(order(no="N1", local="L1"))
    book_a.update_one(order(no="N1", local="L1", status=S.REJECTED))  # a refusal of the open order
    assert book_a.orders["N1"].status is S.REJECTED
    errors, armed = [], True

    def stream_updates():
        try:
            assert a_inside.wait(10)
            book_b.update_all(stOrders(datas=[order(no="M1", local="K1")]))
        except BaseException as e:  # noqa: B902 - reported by the main thread
            errors.append(e)
    other = threading.Thread(target=stream_updates)
    other.start()
    answer = stOrders(datas=[order(no="N1", local="L1")])
    answer.query_answer = True
    book_a.update_all(answer)
    a_done.set()
    other.join(10)
    assert errors == [] and not other.is_alive()
    assert book_a.orders["N1"].status is S.PENDING  # the answer overturned the refusal
    assert book_b.orders["M1"].status is S.PENDING


def test_start_up_archives_the_lines_of_days_never_settled(book, in_tmp):
    """Lines of earlier days in the order file (their days were never settled) go to each
    day's archive before the first save drops them; lines an archive of the day holds
    already are not written again (a start-up killed after archiving, a settlement), the
    others go to the next free name. Their orders are then the settled orders of their day."""
    day, before = 20200102, 20200101
    for no, date in (("N1", day), ("N2", day), ("N0", before), ("N3", today())):
        book.update_one(order(no=no, local="L" + no, date=date))
    book.save_record()
    rec = in_tmp / "rec"
    lines = (rec / "stock_order.rec").read_text(encoding="utf-8").splitlines(keepends=True)
    (rec / ("stock_order_%d.rec" % day)).write_text(lines[0], encoding="utf-8")  # N1 archived already
    for _ in range(2):  # the second start finds everything archived
        b = Orders(MARKET.stock, None, None)
        b.startup()
        assert sorted(os.listdir(rec)) == ["stock_order.rec", "stock_order_20200101.rec",
                                           "stock_order_20200102.rec", "stock_order_20200102_1.rec"]
        assert (rec / "stock_order_20200102_1.rec").read_text(encoding="utf-8") == lines[1]
        assert (rec / "stock_order_20200101.rec").read_text(encoding="utf-8") == lines[2]
        assert list(b.orders) == ["N3"]
        assert {no: [o.date for o in days] for no, days in b.orders_settled.items()} == {"N1": [day], "N2": [day]}
    b.save_record()
    assert [line[11] for line in file_lines(b)] == ["N3"]
    b = Orders(MARKET.stock, None, None)
    b.startup()
    assert sorted(b.orders_settled) == ["N1", "N2"] and list(b.orders) == ["N3"]


def test_settled_orders_of_one_number_are_kept_for_each_day(book, in_tmp):
    """Order numbers start again each day: the settled orders of a number are listed newest day first."""
    book.update_one(order(no="N1", local="L1", date=20200102, code="A"))
    book.save_record()
    book.settlement(20200102)
    book.update_one(order(no="N1", local="L2", code="B"))
    book.save_record()
    book.settlement(today())
    assert [o.code for o in book.orders_settled["N1"]] == ["B", "A"]
    again = Orders(MARKET.stock, None, None)
    again.startup()
    assert [o.code for o in again.orders_settled["N1"]] == ["B", "A"]


def test_settled_orders_of_the_two_newest_days_are_kept(book, in_tmp):
    """A book that settles day after day (a long backtest, a live session over days) keeps the
    settled orders of the two newest days, as a start-up loads them; older ones are let go."""
    days = (20200102, 20200103, 20200106, 20200107)
    for n, day in enumerate(days):
        book.update_one(order(no="N1", local="L%d" % n, date=day, code="C%d" % n))
        if n % 2 == 0:  # a number of one day only
            book.update_one(order(no="D%d" % n, local="M%d" % n, date=day, code="C%d" % n))
        book.save_record()
        book.settlement(day)
        kept = days[max(0, n - 1):n + 1]
        assert [o.date for o in book.orders_settled["N1"]] == list(reversed(kept))
        assert sorted(no for no in book.orders_settled if no != "N1") == \
            ["D%d" % i for i in range(max(0, n - 1), n + 1) if i % 2 == 0]

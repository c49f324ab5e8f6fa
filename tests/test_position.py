import os
from fractions import Fraction
from types import SimpleNamespace

import pytest

from common import log
from common.define import DIR, MARKET
from frame import FieldLayouts as F
from frame import Position as P
from frame import SeriesShelf as S
from frame.Object import stPos, stPositions


class Settings:
    def __init__(self, mutil=1, margin_rate=1):
        self.mutil, self.margin_rate, self.asked = mutil, margin_rate, 0

    def get_mutil(self, code):
        self.asked += 1
        if isinstance(self.mutil, Exception):
            raise self.mutil
        return self.mutil

    def get_margin_rate(self, code):
        return self.margin_rate


@pytest.fixture
def trade_errors(monkeypatch):
    lines = []
    monkeypatch.setattr(log, "WriteLog", lambda channel, text: lines.append((channel, text)))
    return lines


def stock_book(mutil=1, market=MARKET.stock, cls=P.Positions, dc=None):
    return cls(Settings(mutil), market, dc)


def text(market="stock"):
    with open(f"rec/{market}_postion.rec", encoding="utf-8") as f:
        return f.read()


def lines(market="stock"):
    return [line.split("\t") for line in text(market).splitlines()]


# --- opening, closing, the record file -------------------------------------------

def test_open_add_close_worked_example(in_tmp):
    b = stock_book()
    assert b.file_path == "rec/stock_postion.rec" and b.pos_buy == {} and b.pos_sel == {}
    b.add_position(20100301, "600000", 10, 200, margin=2000, name="浦发 银行")
    b.add_position(20100302, "600000", 12, 200, margin=2400, unlimited_sell=50, name="other")
    p = b.get_pos_by_id("600000")
    assert (p.number, p.price, p.margin, p.unlimited_sell) == (400, 11, 4400, 50)
    assert (p.datetime_open, p.datetime_last, p.name, p.dir) == (20100301, 20100302, "浦发 银行", DIR.buy)
    assert lines() == [["600000", "浦发银行", "20100301", "0", "11.00", "400", "50", "4400.00", "20100302"]]
    assert b.remove_position(20100303, "600000", 12.5, 100, DIR.sell) == (1100, 100, 150)
    assert (p.number, p.price, p.margin, p.unlimited_sell) == (300, 11, 3300, 50)
    assert lines()[0][5] == "300"
    assert b.remove_position(20100304, "600000", 10, None) == (3300, 300, -300)
    assert b.count() == 0 and text() == ""


@pytest.mark.parametrize("open_dir,book,close_dir", [
    (DIR.buy, "pos_buy", DIR.sell), (DIR.buy, "pos_buy", DIR.both),
    (DIR.sell, "pos_sel", DIR.buy), (DIR.both, "pos_sel", DIR.buy),
])
def test_sides(in_tmp, open_dir, book, close_dir):
    b = stock_book()
    b.add_position(1, "a", 20, 100, dir=open_dir)
    assert list(getattr(b, book)) == ["a"] and getattr(b, book)["a"].dir is open_dir
    if open_dir is DIR.both:  # no side is the other of "both": the close fails, nothing changes
        with pytest.raises(ValueError):
            b.remove_position(2, "a", 18, dir=close_dir)
        assert b.get_pos_by_id("a", DIR.sell).number == 100
        return
    profit = b.remove_position(2, "a", 18, dir=close_dir)[2]
    assert profit == (-200 if open_dir is DIR.buy else 200)


@pytest.mark.parametrize("number,closed", [(None, 400), (0, 400), (1000, 400), (100, 100)])
def test_close_quantity(in_tmp, number, closed):
    b = stock_book()
    b.add_position(1, "a", 10, 400, margin=4000, unlimited_sell=400)
    release, got, profit = b.remove_position(2, "a", 10, number)
    assert (release, got) == (closed * 10, closed)
    p = b.get_pos_by_id("a")
    assert (p is None) == (closed == 400)
    if p:
        assert (p.unlimited_sell, p.price) == (400, 10)


def test_remove_absent_code(in_tmp, trade_errors):
    b = stock_book()
    b.add_position(1, "a", 10, 100)
    before = text()
    assert b.remove_position(1, "zz", 10) is None
    assert b.remove_position(1, "a", 10, dir=DIR.buy) is None
    assert trade_errors == [("trade_error", "remove_position code[zz] not exist"),
                            ("trade_error", "remove_position code[a] not exist")]
    assert text() == before


def test_writer_and_reload(in_tmp):
    b = stock_book()
    b.add_position(1, "s1", 3, 100, dir=DIR.sell)
    b.add_position(2, "l1", 11.2345, 100, margin=1123.456, name="")
    b.add_position(3, "o1", 0.0523, 10, name="a\tb\u3000c  d")
    b.add_position(4, "l2", 1, 1, name="   ")
    rows = lines()
    assert [r[0] for r in rows] == ["l1", "o1", "l2", "s1"]
    assert rows[0] == ["l1", "____", "2", "0", "11.2345", "100", "0", "1123.456", "2"]
    assert rows[1][1] == "abcd" and rows[2][1] == "____" and all(len(r) == 9 for r in rows)
    b.settlement(20100301)
    again = stock_book()
    again.startup()
    for side in ("pos_buy", "pos_sel"):
        old, new = getattr(b, side), getattr(again, side)
        assert list(old) == list(new)
        for code in old:
            o, n = old[code], new[code]
            assert (n.code, n.dir, n.number, n.unlimited_sell, n.datetime_open, n.datetime_last) == \
                   (o.code, o.dir, o.number, o.unlimited_sell, o.datetime_open, o.datetime_last)
            assert n.price == o.price and n.margin == o.margin and n.day_counter == 0
    assert again.get_pos_by_id("o1").price == 0.0523 and again.get_pos_by_id("l1").name == "____"


def reloaded(b):
    again = type(b)(b.config, b.market, b.dc)
    again.startup()
    return again


# Costs reload as they were held: an option bought at 0.1235 (multiplier 10,000) and
# 1,000 shares at 10.00 with 200 rights shares at 5.00 (11,000 / 1,200), each sold
# after the reload at the hand-computed profit.
@pytest.mark.parametrize("market,opens,cost,text,sale,profit", [
    (MARKET.option, [("C1", 0.1235, 10)], 0.1235, "0.1235", (0.13, 10), 650.0),
    (MARKET.stock, [("C1", 10.0, 1000), ("C1", 5.0, 200)], 11000 / 1200, "9.166666666666666", (10.0, 1200),
     1000.0),
])
def test_costs_reload_as_held(in_tmp, market, opens, cost, text, sale, profit):
    b = P.create_position_manager(market, option_dc(), Settings(10000 if market is MARKET.option else 1))
    for code, price, number in opens:
        b.add_position(1, code, price, number, margin=price * number)
    assert b.get_pos_by_id("C1").price == cost and lines(market.value)[0][4] == text
    assert [r[4] for r in b.on_write_rec_line()] == [text]
    again = reloaded(b)
    assert again.get_pos_by_id("C1").price == cost
    release, closed, got = again.remove_position(2, "C1", sale[0], sale[1], DIR.sell)
    assert closed == sale[1] and round(got, 2) == profit


# Ties on costs averaged from several opens, for every market and side: the cost
# is the double nearest the exact average, and the close profit and the floating
# profit of the rest at the same price are the doubles nearest the hand arithmetic
# on that average (so they print half up), in the book that took the opens and in
# one reloaded from its record (the 600ths have no short decimal).
@pytest.mark.parametrize("market,side,opens,close,profit,floating", [
    (MARKET.stock, DIR.buy, [(8.03, 100), (8.04, 100)], (8.00, 1), "-0.035", "-6.965"),
    (MARKET.stock, DIR.buy, [(8.05, 500), (8.06, 500)], (8.10, 333), "14.985", "30.015"),
    (MARKET.stock, DIR.buy, [(6.395, 100), (6.396, 100)], (6.353, 150), "-6.375", "-2.125"),
    (MARKET.stock, DIR.buy, [(8.03, 1), (8.04, 2), (8.04, 3)], (8.04, 3), "0.005", "0.005"),
    (MARKET.future, DIR.buy, [(3604.051, 13), (3604.052, 13)], (3604.052, 13), "0.065", "0.065"),
    (MARKET.future, DIR.sell, [(3604.051, 1), (3604.052, 5)], (3604.051, 3), "0.025", "0.025"),
    (MARKET.option, DIR.buy, [(0.1237, 1), (0.1238, 599)], (0.1236, 3), "-5.995", "-1193.005"),
    (MARKET.option, DIR.sell, [(0.1237, 1), (0.1238, 599)], (0.1236, 3), "5.995", "1193.005"),
], ids=["stock", "stock-333", "etf", "stock-sixths", "futures-long", "futures-short-sixths",
        "option-bought-600ths", "option-written-600ths"])
def test_averaged_cost_ties(in_tmp, market, side, opens, close, profit, floating):
    mutil = {MARKET.stock: 1, MARKET.future: 10, MARKET.option: 10000}[market]
    b = P.create_position_manager(market, option_dc(), Settings(mutil))
    for price, number in opens:
        b.add_position(1, "C1", price, number, dir=side)
    cost = sum(Fraction(str(price)) * number for price, number in opens) / sum(n for _, n in opens)
    closing = DIR.sell if side is DIR.buy else DIR.buy
    price, number = close
    for book in (b, reloaded(b)):
        assert book.get_pos_by_id("C1", side).price == float(cost)
        got = book.remove_position(2, "C1", price, number, closing)[2]
        rest = book.get_pos_by_id("C1", side)
        if market is MARKET.option:
            left = book.option_calc_profit("C1", price, rest.price, rest.number, side, None)
        else:
            left = book.calc_profit("C1", price, rest.price, rest.number, closing)
        assert (got, left) == (float(profit), float(floating))


def test_two_decimal_records_still_load(in_tmp):
    (in_tmp / "rec").mkdir()
    old = "a\t____\t1\t0\t9.17\t1200\t0\t11000.00\t1\ns\t____\t1\t1\t3.00\t100\t0\t300.00\t1\n"
    (in_tmp / "rec" / "stock_postion.rec").write_text(old, encoding="utf-8")
    b = stock_book()
    b.startup()
    a, s = b.get_pos_by_id("a"), b.get_pos_by_id("s", DIR.sell)
    assert (a.price, a.number, a.margin, s.price, s.number) == (9.17, 1200, 11000.0, 3.0, 100)
    assert text() == old  # saved once after the load, as it was


@pytest.mark.parametrize("code", ["51 0050", "", "510050 ", " 510050", "51\u30000050", "51\t0050"])
def test_codes_that_would_not_reload_are_refused(in_tmp, code):
    b = stock_book()
    b.add_position(1, "a", 10, 100)
    with pytest.raises(ValueError, match="'code'"):
        b.add_position(2, code, 10, 100)
    with pytest.raises(ValueError, match="'code'"):
        b.update_position(stPos(code=code, dir=DIR.buy, number=1, price=1.0))
    b.add_position(3, "z", 10, 100)
    again = stock_book()
    again.startup()
    assert list(again.pos_buy) == list(b.pos_buy) == ["a", "z"]


def test_load_merges_and_survives_saves(in_tmp):
    import os
    os.mkdir("rec")
    rows = ["a\tA\t1\t0\t10.00\t100\t100\t1000.00\t1", "", "  ", "a\tA\t2\t0\t12.00\t300\t0\t3600.00\t2"]
    rows += [f"c{i}\tN\t{i}\t1\t1.00\t1\t1\t1.00\t{i}" for i in range(500)]
    with open("rec/stock_postion.rec", "w", newline="\r\n") as f:
        f.write("\n".join(rows) + "\n")
    b = stock_book()
    saves = []
    b.save_record = lambda: (saves.append(1), P.Positions.save_record(b))
    b.startup()
    a = b.get_pos_by_id("a")
    assert (a.number, a.price, a.margin, a.datetime_last) == (400, 11.5, 4600, 2)
    assert len(b.pos_sel) == 500 and saves == [1]
    assert lines()[0] == ["a", "A", "1", "0", "11.50", "400", "100", "4600.00", "2"] and len(lines()) == 501


@pytest.mark.parametrize("bad", ["b\tB\t1\t0\t1.00\t12.5\t0\t1.00\t1", "b\tB\t1\t7\t1.00\t1\t0\t1.00\t1",
                                 "b\tB\t1\t0\t1.00\t1\t0\t1.00"])
def test_bad_line_leaves_the_file(in_tmp, bad):
    import os
    os.mkdir("rec")
    content = "a\tA\t1\t0\t10.00\t100\t0\t1000.00\t1\n" + bad + "\nc\tC\t1\t0\t1.00\t1\t0\t1.00\t1\n"
    with open("rec/stock_postion.rec", "w") as f:
        f.write(content)
    b = stock_book()
    with pytest.raises(ValueError) as raised:
        b.startup()
    assert str(raised.value).startswith(os.path.join("rec", "stock_postion.rec") + ":2: ")
    assert list(b.pos_buy) == ["a"] and text() == content
    b.add_position(5, "d", 1, 1)  # saves go on after a failed load
    assert [r[0] for r in lines()] == ["a", "d"]


@pytest.mark.parametrize("bad_line", [None, 51])
def test_load_record_never_writes(in_tmp, bad_line):
    """83 stored positions, two of them on one code; with a bad price on line 51 the
    load stops there, and either way the file stays byte for byte as it was."""
    os.mkdir("rec")
    rows = ["c%02d\tC\t1\t0\t%d.00\t100\t0\t100.00\t1" % (i, 1 + i) for i in range(82)]
    rows.append(rows[0])
    if bad_line:
        rows[bad_line - 1] = rows[bad_line - 1].replace("\t%d.00\t" % bad_line, "\t1,5\t")
    content = "\n".join(rows) + "\n"
    with open("rec/stock_postion.rec", "w") as f:
        f.write(content)
    b = stock_book()
    if bad_line:
        with pytest.raises(ValueError):
            b.load_record()
    else:
        b.load_record()
    assert text() == content and os.listdir("rec") == ["stock_postion.rec"]
    assert b.count() == (bad_line or 83) - 1


def test_files_and_failures(in_tmp, tmp_path):
    b = stock_book()
    b.startup()
    assert not (in_tmp / "rec").exists()
    b.add_position(1, "a", 10, 100)
    before = text()
    b.get_pos_by_id("a").price = "bad"
    with pytest.raises(TypeError):
        b.add_position(1, "b", 10, 100)
    assert text() == before and not [p for p in (in_tmp / "rec").iterdir() if p.name != "stock_postion.rec"]
    (in_tmp / "rec" / "stock_postion.rec").write_bytes(b"a\tA\xff\n")
    with pytest.raises(UnicodeDecodeError):
        stock_book().startup()
    other = tmp_path / "elsewhere"
    other.mkdir()
    (in_tmp / "rec" / "stock_postion.rec").unlink()
    (in_tmp / "rec").rmdir()
    c = stock_book()
    c.file_path = str(other / "x.rec")
    c.add_position(1, "a", 10, 100)
    assert (in_tmp / "rec").is_dir() and (other / "x.rec").read_text().startswith("a\t")
    c.file_path = str(tmp_path / "missing" / "x.rec")
    with pytest.raises(FileNotFoundError):
        c.add_position(1, "a", 10, 100)


@pytest.mark.parametrize("call,arg", [
    (lambda b: b.add_position(1, 600000, 10, 100), "'code'"),
    (lambda b: b.add_position(1, "a", "10", 100), "'price'"),
    (lambda b: b.add_position(1, "a", 10, 100, margin=None), "'margin'"),
    (lambda b: b.add_position(1, "a", 10, 100, name=5), "'name'"),
    (lambda b: b.remove_position(1, b"a", 10), "'code'"),
    (lambda b: b.get_pos_number(1), "'code'"),
    (lambda b: b.get_pos_unlimited_sell(1.5), "'code'"),
])
def test_argument_types(in_tmp, call, arg):
    b = stock_book()
    with pytest.raises(TypeError, match=arg):
        call(b)
    assert b.count() == 0 and not (in_tmp / "rec").exists()


# --- zero quantities and failing valuations --------------------------------------

def test_zero_quantities(in_tmp):
    b = stock_book()
    b.add_position(1, "a", 10, 0, margin=50)
    b.add_position(2, "a", 12, 0)
    assert b.get_pos_by_id("a").price == 10
    b.config.mutil = RuntimeError("not asked")
    assert b.remove_position(3, "a", 11) == (50, 0, 0.0) and b.count() == 0
    b.add_position(4, "b", 10, 0)
    b.add_position(5, "b", 12, 100)
    assert b.get_pos_by_id("b").price == 12


def test_failing_profit_changes_nothing(in_tmp):
    b = stock_book()
    b.add_position(1, "a", 10, 100, margin=1000)
    before = text()
    b.config.mutil = LookupError("no multiplier")
    with pytest.raises(LookupError):
        b.remove_position(2, "a", 11, 50)
    p = b.get_pos_by_id("a")
    assert (p.number, p.margin) == (100, 1000) and text() == before


# --- queries, margins, report, settlement ----------------------------------------

def test_queries(in_tmp):
    b = stock_book()
    b.add_position(1, "a", 10, 100, margin=1000, unlimited_sell=100)
    b.add_position(1, "a", 12, 100, margin=1200, dir=DIR.sell, unlimited_sell=30)
    b.add_position(1, "c", 5, 10, margin=50, dir=DIR.sell)
    assert b.is_hold_position("a") and not b.is_hold_position("c")
    assert b.is_hold_position("c", DIR.both) and b.is_hold_position("c", DIR.sell)
    assert sorted(b.get_pos_codes()) == ["a", "c"] and b.get_pos_codes(DIR.sell) == ["a", "c"]
    assert b.get_pos_codes(DIR.buy) == ["a"] and b.count() == 3
    assert b.get_pos_number("a") == 200 and b.get_pos_number("a", DIR.null) == 0
    assert b.get_pos_number("a", DIR.sell) == 100 and b.get_pos_number(None) == 0
    assert b.get_pos_unlimited_sell("a") == 130 and b.get_pos_unlimited_sell("a", DIR.buy) == 100
    assert b.calc_one_margin("a") == 2200 and b.calc_margin() == 2250 and b.calc_margin(DIR.sell) == 1250
    assert stock_book().calc_margin() == 0
    assert b.get_day_counter_by_id("a") == 0 and b.get_day_counter_by_id("zz") is None
    b.get_pos_by_id("a").price = 10.5
    assert b.calc_one_profit("a", 13) == pytest.approx(250 - 100)


# The margin is written as it reads back (a restart revalues from the same margin);
# a file of margins at the cent still loads.
@pytest.mark.parametrize("margin,text", [
    (37500 * 11.98 * 0.0003, "134.77499999999998"), (3500.0, "3500.00"), (11000 / 3, "3666.6666666666665"),
    (4365.5999999999985, "4365.5999999999985"),
])
def test_record_margin_reads_back_as_held(in_tmp, margin, text):
    b = stock_book()
    b.add_position(1, "a", 11.98, 37500, margin=margin)
    assert lines()[0][7] == text
    assert [r[7] for r in b.on_write_rec_line()] == [text]
    assert reloaded(b).pos_buy["a"].margin == margin


def test_record_margin_at_the_cent_loads(in_tmp):
    b = stock_book()
    b.add_position(1, "a", 11.98, 100, margin=1123.456)
    older = text().replace("\t1123.456\t", "\t1123.46\t")
    with open("rec/stock_postion.rec", "w", encoding="utf-8") as f:
        f.write(older)
    assert reloaded(b).pos_buy["a"].margin == 1123.46


@pytest.mark.parametrize("price,profit,deficit", [(11, 200, 0), (13, 200, 100), (9, 200, 100)])
def test_profit_and_deficit(in_tmp, price, profit, deficit):
    b = stock_book()
    b.add_position(1, "a", 10, 100)
    b.add_position(1, "a", 12, 100, dir=DIR.sell)
    assert b.calc_one_profit("a", price) == profit and b.calc_one_deficit("a", price) == deficit
    asked = b.config.asked
    assert b.calc_one_profit("zz", 1) == 0 and b.calc_one_deficit("zz", 1) == 0 and b.config.asked == asked


@pytest.mark.parametrize("mutil", [1, 10])
def test_calc_profit_sides(in_tmp, mutil):
    b = stock_book(mutil)
    assert b.calc_profit("a", 11, 10, 100, DIR.sell) == 100 * mutil
    assert b.calc_profit("a", 11, 10, 100, DIR.buy) == -100 * mutil


def test_plain_margin_update_and_update_position(in_tmp):
    b = stock_book()
    b.add_position(1, "a", 12.5, 300, margin=1)
    before = text()
    assert b.update_margin() is None
    assert b.get_pos_by_id("a").margin == 3750 and text() == before
    rec = stPos(code="a", dir=DIR.sell, number=5, price=1.0)
    b.update_position(rec)
    assert b.get_pos_by_id("a", DIR.sell) is rec and text() == before


def test_plain_futures_book_margin_keeps_multiplier_and_rate(in_tmp):
    """One IF lot bought at 3,800.0 (multiplier 300, margin 10 %) keeps 114,000.00 of margin
    when the plain book revalues it at its cost; stocks keep price x number."""
    b = P.Positions(Settings(300, 0.1), MARKET.future, None)
    b.add_position(1, "IF1903", 3800.0, 1, margin=114000.0)
    b.add_position(1, "IF1906", 3900.0, 2, margin=234000.0, dir=DIR.sell)
    b.update_margin()
    assert (b.pos_buy["IF1903"].margin, b.pos_sel["IF1906"].margin) == (114000.0, 234000.0)
    s = P.Positions(Settings(300, 0.1), MARKET.stock, None)
    s.add_position(1, "a", 12.5, 300, margin=1)
    s.update_margin()
    assert s.pos_buy["a"].margin == 3750


def test_update_all(in_tmp):
    class Counting(P.Positions):
        saves = 0

        def save_record(self):
            Counting.saves += 1
            super().save_record()

    b = Counting(Settings(), MARKET.stock, None)
    b.add_position(1, "old", 1, 1)
    before, Counting.saves = text(), 0
    b.update_all(stPositions(datas=[]))
    assert b.count() == 0 and text() == before and Counting.saves == 0
    report = [stPos(code="a", price=10, number=100, margin=1000, dir=DIR.buy, datetime_open=5,
                    unlimited_sell=100, name="A", datetime_last=7),
              stPos(code="a", price=12, number=300, margin=3600, dir=DIR.buy, datetime_open=6),
              stPos(code="s", price=3, number=10, margin=30, dir=DIR.sell, datetime_open=8)]
    b.update_all(stPositions(datas=report))
    a = b.get_pos_by_id("a")
    assert (a.price, a.number, a.unlimited_sell, a.name, a.datetime_open, a.datetime_last) == (11.5, 400, 100, "A", 5, 6)
    assert a is not report[0] and Counting.saves == 1 and [r[0] for r in lines()] == ["a", "s"]
    with pytest.raises(TypeError):
        b.update_all(stPositions(datas=[report[2], stPos(code=1, dir=DIR.buy)]))
    assert list(b.pos_sel) == ["s"] and [r[0] for r in lines()] == ["s"]


def test_settlement(in_tmp):
    b = stock_book()
    b.add_position(1, "a", 10, 100)
    b.add_position(1, "b", 10, 50, dir=DIR.sell, unlimited_sell=5)
    for day in (1, 2):
        (in_tmp / "rec" / "stock_postion.rec").write_text("")
        b.settlement(20100300 + day)
        assert [(r[0], r[6]) for r in lines()] == [("a", "100"), ("b", "50")]
    assert b.get_day_counter_by_id("a") == 2 and b.get_day_counter_by_id("b", DIR.sell) == 2


# --- class tree and factory --------------------------------------------------------

def test_class_tree_and_factory(in_tmp):
    assert P.Positions.__doc__ == "合并式仓位管理器"
    assert P.PositionsFuture.__doc__ == "期货仓位" and P.PositionsOpt.__doc__ == "期权仓位"
    assert P.Positions.__mro__[1] is P.PositionsBase
    with pytest.raises(TypeError):
        P.PositionsBase("rec/x.rec")

    class Partial(P.PositionsBase):
        def startup(self):
            pass

    with pytest.raises(TypeError):
        Partial("rec/x.rec")
    dc, cfg = object(), Settings()
    assert type(P.create_position_manager(MARKET.stock, dc, cfg)) is P.Positions
    assert type(P.create_position_manager(MARKET.future, dc, cfg)) is P.Positions
    opt = P.create_position_manager(market=MARKET.option, dc=dc, config=cfg)
    assert type(opt) is P.PositionsOpt and (opt.config, opt.market, opt.dc) == (cfg, MARKET.option, dc)
    assert opt.file_path == "rec/option_postion.rec" and opt.count() == 0
    with pytest.raises(KeyError):
        P.create_position_manager("stock", dc, cfg)
    fut = P.PositionsFuture(cfg, MARKET.future, dc)
    assert fut.update_margin() == (0, 0)


# --- futures and option books ------------------------------------------------------

def option_dc():
    info = S.DataArray(F.keys_option_info, F.Option_info_types)
    info.append({"code": "C1", "call_or_put": "call", "exercise_price": 3.1, "underlying": "510050"})
    info.append({"code": "P1", "call_or_put": "put", "exercise_price": 3.1, "underlying": "510050"})
    info.append({"code": "NOQ", "call_or_put": "call", "exercise_price": 3.1, "underlying": "510050"})
    info.append({"code": "NOU", "call_or_put": "call", "exercise_price": 3.1, "underlying": "999999"})
    hq = S.DictArray(F.keys_option_hq, F.Option_hq_types)
    hq.update([{"code": c, "close": 0.5} for c in ("C1", "P1", "NOU", "NOINFO")] +
              [{"code": "C1", "close": 0.1}, {"code": "P1", "close": 0.2}], None)
    stock = S.DictArrayRing(F.keys_stock_hq, F.dtype, 5)
    stock.update([{"code": "510050", "close": 3.0}], None)
    return SimpleNamespace(option=SimpleNamespace(hq=hq, info=info), stock=SimpleNamespace(hq=stock))


def test_futures_margin_revaluation(in_tmp):
    hq = S.DictArrayRing(F.keys_K, F.Future_hq_types, 100)
    hq.update([{"code": "IF1", "close": 3900.0}, {"code": "IF1", "close": 4000.0}], None)
    b = P.PositionsFuture(Settings(300, 0.1), MARKET.future, SimpleNamespace(future=SimpleNamespace(hq=hq)))
    b.add_position(1, "IF1", 3950, 2, margin=100)
    b.add_position(1, "IF1", 4100, 1, margin=200, dir=DIR.sell)
    b.add_position(1, "NOHQ", 1, 1, margin=7)
    before = text("future")
    assert b.update_margin() == (307, 4000 * 2 * 300 * 0.1 + 4000 * 300 * 0.1 + 7)
    assert b.calc_one_margin("IF1", DIR.buy) == 240000 and text("future") == before
    assert P.PositionsFuture(Settings(), MARKET.future, None).update_margin() == (0, 0)


def test_option_valuations(in_tmp):
    b = P.PositionsOpt(Settings(10000), MARKET.option, option_dc())
    assert b.option_calc_profit("C1", 0.75, 0.5, 2, DIR.buy, "call") == 5000
    assert b.option_calc_profit("C1", 0.75, 0.5, 2, DIR.sell, None) == -5000
    assert b.option_calc_profit("C1", 0.75, 0.5, 2, DIR.both, None) == 0
    assert b.option_calc_premium("C1", 0.75, 0.5, 2, DIR.buy, None) == 0
    assert b.option_calc_premium("C1", 0.75, 0.5, 2, DIR.sell, None) == -10000
    assert b.option_calc_premium("C1", 9.0, 0.5, 2, DIR.sell, None) == -10000
    asked = b.config.asked
    b.option_calc_profit("C1", 1, 1, 1, DIR.null, None)
    assert b.config.asked == asked + 1
    assert b.option_calc_one_profit("C1", 0.6, "call") == 0
    b.add_position(1, "C1", 0.5, 2)
    b.add_position(1, "C1", 0.7, 1, dir=DIR.sell)
    assert b.option_calc_one_profit("C1", 0.6, "call") == pytest.approx(2000 + 1000)
    assert b.option_calc_one_premium("C1", 0.6, "call") == pytest.approx(-7000)


def test_option_cop_lookup(in_tmp):
    dc = option_dc()
    b = P.PositionsOpt(Settings(), MARKET.option, dc)
    assert b.option_get_code_cop("C1") == "call" and b.option_get_code_cop("P1") == "put"
    assert b.option_get_code_cop("NOQ") is None and b.option_get_code_cop("NOINFO") is None
    assert P.PositionsOpt(Settings(), MARKET.stock, None).option_get_code_cop("C1") is None
    with pytest.raises(AttributeError):
        P.PositionsOpt(Settings(), MARKET.option, SimpleNamespace()).option_get_code_cop("C1")


def test_option_close_and_margin_revaluation(in_tmp):
    b = P.create_position_manager(MARKET.option, option_dc(), Settings(10000))
    b.add_position(1, "C1", 0.05, 2, margin=1000)
    b.add_position(1, "C1", 0.05, 2, margin=7200, dir=DIR.sell)
    b.add_position(1, "P1", 0.2, 1, margin=1, dir=DIR.sell)
    b.pos_sel["P1"].dir = DIR.buy  # the short book is revalued with the seller's rule whatever dir says
    b.add_position(1, "NOU", 0.2, 1, margin=11, dir=DIR.sell)
    b.add_position(1, "NOQ", 0.2, 1, margin=13)
    before = text("option")
    old, new = b.update_margin()
    assert old == 1000 + 7200 + 1 + 11 + 13
    c1_long, c1_short, p1 = b.pos_buy["C1"].margin, b.pos_sel["C1"].margin, b.pos_sel["P1"].margin
    assert c1_long == pytest.approx(0.1 * 10000 * 2, rel=1e-6)
    assert c1_short == pytest.approx(3600 * 2, rel=1e-6) and p1 == pytest.approx(5600, rel=1e-6)
    assert new == pytest.approx(c1_long + c1_short + p1 + 11 + 13) and text("option") == before
    release, closed, profit = b.remove_position(2, "C1", 0.03, 1, DIR.buy)
    assert (closed, profit) == (1, pytest.approx(200)) and release == pytest.approx(c1_short / 2)

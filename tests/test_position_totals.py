"""The margin, premium and floating-profit totals a unit reads (get_total_margin, get_pos_premium,
get_pos_profit, get_asset) are kept by the position book as fills and quotes change them; after
every step they equal a full walk of the books: the exact sum of the amounts the records' margins
stand for, of the premiums the written options owe and of the profits at the last closes."""
import math
from fractions import Fraction

import numpy as np
import pytest

from common.define import DIR, MARKET as M
from frame import ArrayManager, Position
from test_replay_broker import DAY, OPT, broker, make_dc, run  # noqa: F401 (a fixture)

SIDES = (DIR.buy, DIR.sell, DIR.both)


def amount(x):
    """The amount a float of the books stands for: the decimal it prints as, unless that takes 15
    or more digits and a fraction of a small denominator rounds to it (a margin 2/3 of 35,389)."""
    x = float(x)
    decimal = Fraction(repr(x))
    if len(repr(abs(x)).replace(".", "").lstrip("0").split("e")[0]) < 15:
        return decimal
    near = Fraction(x).limit_denominator(int(math.sqrt(1 / math.ulp(x))))
    return near if float(near) == x else decimal


def total(values):
    """The exact sum of the amounts, as the float nearest it."""
    return float(sum((amount(v) for v in values), Fraction(0)))


def walk(unit, dir):
    """(margin, premium owed) of side dir, summed over every record."""
    books = {DIR.buy: [unit.positions.pos_buy], DIR.sell: [unit.positions.pos_sel],
             DIR.both: [unit.positions.pos_buy, unit.positions.pos_sel]}[dir]
    recs = [(code, p) for b in books for code, p in b.items()]
    margin = total(p.margin for _, p in recs)
    premium = float(sum((-amount(p.price) * p.number * amount(unit.config.get_mutil(code))
                         for code, p in recs if p.dir == DIR.sell), Fraction(0))) if unit.market == M.option else 0.0
    return margin, premium


def floating(unit, dir, positions=None):
    """The floating profit of side dir: every record with a last close, exactly summed."""
    positions = positions or unit.positions
    hq = unit._container().hq
    books = {DIR.buy: [positions.pos_buy], DIR.sell: [positions.pos_sel],
             DIR.both: [positions.pos_buy, positions.pos_sel]}[dir]
    terms = []
    for b in books:
        for code, p in b.items():
            s = hq[code]
            if s is None or not len(s) or not s["close"][-1]:
                continue
            close = s["close"][-1]
            close = float(str(close)) if isinstance(close, np.float32) else close  # as stored: its decimal
            other = DIR.sell if p.dir == DIR.buy else DIR.buy
            terms.append(positions.calc_profit(code, close, p.price, p.number, other))
    return total(terms)


def check(unit):
    for dir in SIDES:
        margin, premium = walk(unit, dir)
        assert ((repr(unit.get_total_margin(dir)), repr(unit.get_pos_premium(dir)), repr(unit.get_pos_profit(dir)))
                == (repr(margin), repr(premium), repr(floating(unit, dir))))
    margin, premium = walk(unit, DIR.both)
    assert repr(unit.get_asset()) == repr(total((unit.get_cash(), premium, margin, floating(unit, DIR.both))))


def fill(tr, unit, send, *args):
    send(*args)
    tr.simulate_force_trade(unit.market)
    check(unit)


def reload_matches(unit):
    """The book's file read back into a new book gives the same totals as a walk of it."""
    unit.positions.wait_saves()
    again = Position.create_position_manager(unit.market, unit.dc, unit.config)
    again.startup()
    for dir in SIDES:
        books = {DIR.buy: [again.pos_buy], DIR.sell: [again.pos_sel], DIR.both: [again.pos_buy, again.pos_sel]}[dir]
        assert again.total_margin(dir) == total(p.margin for b in books for p in b.values())
        assert repr(again.total_profit(unit._container().hq, dir)) == repr(floating(unit, dir, again))
    assert len(again.pos_buy) + len(again.pos_sel) == unit.positions.count()


def test_stock_fills_settlements_and_ex_dates(run, use_stock_db):
    dc = make_dc(div=True)
    a, b, c = "SH.600000", "SZ.000001", "SZ.000002"
    dc.stock.div.append(dict(code=a, date=DAY + 1, dividend=1.23, transfer=3.0, qty=2.0, price=5.01))
    tr = broker(dc, cash=10000000)
    unit = tr.c[M.stock]
    unit.startup(DAY, DAY + 1)
    check(unit)
    for code, number, price in ((a, 1000, 10.01), (b, 300, 3.07), (c, 700, 0.13), (b, 200, 3.11)):
        fill(tr, unit, unit.buy_one, code, number, price)
    for code, close in ((a, 10.37), (b, 3.01), (c, 0.15)):  # the floating profit's prices
        dc.stock.hq.append({"code": code, "date": DAY, "close": close})
    check(unit)
    fill(tr, unit, unit.sell_one, a, 300, 10.5)
    unit.day_settlement(DAY)  # margins revalued at price x number
    check(unit)
    tr.day_begin(DAY + 1)  # dividend, bonus shares and rights shares of a
    assert unit.positions.pos_buy[a].number == 700 + 210 + 140
    check(unit)
    fill(tr, unit, unit.sell_one, b, 500, 3.2)  # closes b whole
    fill(tr, unit, unit.sell_one, a, 50, 9.8)
    dc.stock.hq.append({"code": a, "date": DAY + 1, "close": 9.9})
    check(unit)
    reload_matches(unit)
    unit.day_settlement(DAY + 1)
    check(unit)


def test_futures_long_and_short(run, use_stock_db):
    dc = make_dc()
    tr = broker(dc, markets=(M.future,), cash=10000000)
    unit = tr.c[M.future]
    unit.startup(DAY, DAY)
    fill(tr, unit, unit.open_buy, "rb1905", 3, 3500.1)
    fill(tr, unit, unit.open_sell, "rb1905", 2, 3510.3)
    fill(tr, unit, unit.open_sell, "cu1905", 1, 48010.7)
    fill(tr, unit, unit.open_buy, "rb1905", 1, 3499.9)
    for code, close in (("rb1905", 3520.3), ("cu1905", 47990.1)):
        dc.future.hq.append({"code": code, "date": DAY, "close": close})
    check(unit)
    fill(tr, unit, unit.close_buy, "rb1905", 2, 3521.0)  # part of the long
    fill(tr, unit, unit.close_sell, "cu1905", 1, 47980.0)  # the whole short
    unit.day_settlement(DAY)  # margins from the last closes
    check(unit)
    fill(tr, unit, unit.close_sell, "rb1905", 1, 3515.5)
    reload_matches(unit)


def test_options_bought_and_written(run, use_stock_db):
    dc = make_dc()
    other = "10001602"
    for code, cop, strike in ((OPT, "call", 2.5), (other, "put", 2.7)):
        dc.option.info.append({"code": code, "name": code, "call_or_put": cop, "exercise_price": strike,
                               "underlying": "510050"})
    dc.stock.hq.append({"code": "510050", "close": 2.6})
    tr = broker(dc, cash=10000000, env={M.option: {"underlying": "SH.510050"}})
    unit = tr.c[M.option]
    unit.startup(DAY, DAY)
    fill(tr, unit, unit.open_buy, OPT, 3, 0.1234)
    fill(tr, unit, unit.open_sell, other, 5, 0.0567)
    fill(tr, unit, unit.open_sell, OPT, 2, 0.1301)
    fill(tr, unit, unit.open_sell, other, 1, 0.0571)
    for code, close in ((OPT, 0.1298), (other, 0.0601)):
        dc.option.hq.append({"code": code, "date": DAY, "close": close})
    check(unit)
    assert unit.get_pos_premium() < 0 and unit.get_pos_premium(DIR.buy) == 0
    fill(tr, unit, unit.close_sell, other, 2, 0.0555)  # buys back part of a written one
    fill(tr, unit, unit.close_buy, OPT, 3, 0.13)  # sells the bought one whole
    unit.day_settlement(DAY)
    check(unit)
    fill(tr, unit, unit.close_sell, OPT, 2, 0.12)
    reload_matches(unit)


def test_margins_are_summed_exactly(run):
    """0.1 + 0.2 + 0.3 summed left to right is 0.6000000000000001: the total is the exact sum."""
    tr = broker()
    unit = tr.c[M.stock]
    for i, margin in enumerate((0.1, 0.2, 0.3)):
        unit.positions.add_position(DAY, "SZ.00000%d" % i, 1.0, 1, margin=margin)
    assert unit.get_total_margin() == 0.6 and unit.get_asset() == unit.get_cash() + 0.6


@pytest.mark.parametrize("change", [
    lambda book: book.pos_buy.pop("SZ.000001"),
    lambda book: book.pos_buy.__setitem__("SZ.000009", Position.stPos(code="SZ.000009", dir=DIR.buy, margin=7.5)),
    lambda book: setattr(book, "pos_buy", {}),
    lambda book: book.update_position(Position.stPos(code="SZ.000001", dir=DIR.buy, price=2.0, number=5, margin=10.25)),
    lambda book: book.update_all(type("Report", (), {"datas": []})()),
], ids=["taken out", "put in", "book replaced", "record replaced", "report"])
def test_changes_by_other_code_are_counted(run, change):
    tr = broker()
    unit = tr.c[M.stock]
    for i in range(3):
        unit.positions.add_position(DAY, "SZ.00000%d" % i, 1.0, 1, margin=1.5 * (i + 1))
    check(unit)
    change(unit.positions)
    check(unit)


HELD = (("SZ.000001", 8.031, 1, DIR.buy), ("SZ.000001", 8.032, 2, DIR.buy),  # an average of 24.095 / 3
        ("SZ.000002", 5.6275, 1032, DIR.buy), ("SZ.000003", 3.3, 100, DIR.sell))


class OtherRecord(Position.stPos):
    pass


@pytest.mark.parametrize("change", [
    lambda book: None,
    lambda book: setattr(book.pos_buy["SZ.000002"], "margin", 3),
    lambda book: book.pos_buy.__setitem__("SZ.000009", OtherRecord(code="SZ.000009", dir=DIR.buy, price=2.5, number=4,
                                                                  margin=10.0)),
    lambda book: setattr(book, "calc_margin", lambda dir=DIR.both: type(book).calc_margin(book, dir)),
    lambda book: setattr(book, "pos_buy", {code: Position.stPos(code=code, dir=DIR.buy, price=2.5, number=4, margin=10.0)
                                           for code in ("SZ.000002", "SZ.000007")}),
], ids=["plain", "an int margin", "a record of another class", "calc_margin of the book", "a new long book"])
def test_day_revaluation_reads_the_margins_around_the_update(run, change):
    """The unit's update_margin answers what calc_margin reads before and after the book's update_margin: from one
    walk of a plain book, from the three calls otherwise; the kept totals follow either way."""
    unit = broker().c[M.stock]
    twin = Position.create_position_manager(M.stock, None, unit.config)
    twin.file_path = "rec/twin.rec"
    for book in (unit.positions, twin):
        for code, price, number, dir in HELD:
            book.add_position(DAY, code, price, number, dir=dir)
        change(book)
    before = twin.calc_margin()
    twin.update_margin()
    assert repr(unit.update_margin(DAY)) == repr((before, twin.calc_margin()))
    check(unit)


def replace_series(hq, code):
    """A series of the shelf's class put in by hand, its last close 1.5."""
    series = hq._AM_CLASS_(keys=hq.keys, types=hq.types, init_size=hq.size)
    series.append({"code": code, "date": DAY, "close": 1.5})
    hq.datas[code] = series


def new_shelf(unit):
    hq = type(unit.dc.stock.hq)(unit.dc.stock.hq.keys, unit.dc.stock.hq.types, 10)
    hq.append({"code": "SZ.000001", "date": DAY, "close": 1.21})
    unit.dc.stock.hq = hq


def reload(unit):
    unit.positions.wait_saves()
    unit.positions.pos_buy, unit.positions.pos_sel = {}, {}
    unit.positions.load_record()


def three_held():
    """A stock unit holding 1 of three codes at 1.0, quoted at 1.1, 1.2 and 1.3."""
    unit = broker().c[M.stock]
    for i, close in enumerate((1.1, 1.2, 1.3)):
        unit.positions.add_position(DAY, "SZ.00000%d" % i, 1.0, 1)
        unit.dc.stock.hq.append({"code": "SZ.00000%d" % i, "date": DAY, "close": close})
    return unit


@pytest.mark.parametrize("change", [
    lambda unit: unit.dc.stock.hq.append({"code": "SZ.000001", "date": DAY, "close": 1.43}),
    lambda unit: unit.dc.stock.hq.update([{"code": "SZ.000002", "date": DAY, "close": 1.07},
                                          {"code": "SZ.000003", "date": DAY, "close": 1.91}], None),
    lambda unit: unit.dc.stock.hq["SZ.000000"].append({"code": "SZ.000000", "date": DAY, "close": 1.29}),
    lambda unit: unit.dc.stock.hq["SZ.000000"].update({"code": "SZ.000000", "date": DAY, "close": 0.0}),
    lambda unit: replace_series(unit.dc.stock.hq, "SZ.000002"),
    lambda unit: unit.dc.stock.hq.datas.pop("SZ.000001"),
    lambda unit: setattr(unit.dc.stock.hq, "datas", {}),
    new_shelf,
    lambda unit: unit.positions.add_position(DAY, "SZ.000001", 1.13, 300),
    lambda unit: unit.positions.remove_position(DAY, "SZ.000000", 1.2, 100, DIR.sell),
    lambda unit: unit.positions.add_position(DAY, "SZ.000003", 1.0, 100),
    lambda unit: unit.positions.pos_buy.pop("SZ.000002"),
    lambda unit: setattr(unit.positions.pos_buy["SZ.000001"], "price", 0.91) or unit.positions.update_margin(),
    lambda unit: unit.positions.settlement(DAY),
    reload,
    lambda unit: setattr(unit.positions, "calc_profit", lambda code, price, pos_price, number, dir: 1.25),
], ids=["shelf append", "tick path", "series append", "series update", "series put in", "series taken out",
        "series replaced", "shelf replaced", "bought more", "sold whole", "bought new", "book changed",
        "ex-date cost", "settlement", "reload", "calc_profit replaced"])
def test_floating_profit_follows_quotes_and_books(run, change):
    """Left to right, the three profits 0.1, 0.2 and 0.3 (of 1.1, 1.2, 1.3 on 1 held at 1.0) sum to
    0.6000000000000001; the exact sum is 0.6."""
    unit = three_held()
    check(unit)
    assert unit.get_pos_profit() == unit.positions.total_profit(unit.dc.stock.hq) == 0.6
    change(unit)
    check(unit)
    unit.dc.stock.hq.append({"code": "SZ.000002", "date": DAY, "close": 1.77})
    check(unit)


def test_floating_profit_without_a_watchable_shelf(run):
    """A quote shelf that cannot tell which codes changed is walked whole at every read."""
    tr = broker()
    unit = tr.c[M.stock]
    shelf, unit.dc.stock.hq = unit.dc.stock.hq, {}
    for i, close in enumerate((1.1, 1.2, 1.3)):
        unit.positions.add_position(DAY, "SZ.00000%d" % i, 1.0, 1)
        unit.dc.stock.hq["SZ.00000%d" % i] = series = ArrayManager.ArrayManager(shelf.keys, shelf.types)
        series.append({"code": "SZ.00000%d" % i, "close": close})
    assert unit.positions.total_profit(unit.dc.stock.hq) is None
    assert unit.get_pos_profit() == 0.6
    unit.dc.stock.hq["SZ.000001"].append({"code": "SZ.000001", "close": 1.0})
    check(unit)


class Closes:
    """A series of another type: its closes change without the shelf knowing."""

    def __init__(self, *closes):
        self.closes = list(closes)

    def __len__(self):
        return len(self.closes)

    def __getitem__(self, field):
        return self.closes


def test_floating_profit_with_a_series_of_another_type(run):
    unit = three_held()
    check(unit)
    unit.dc.stock.hq.datas["SZ.000001"] = series = Closes(1.5)
    check(unit)
    series.closes.append(1.9)
    check(unit)
    assert unit.positions.total_profit(unit.dc.stock.hq) is None

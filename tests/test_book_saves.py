"""The order and position books write their record files from their records:
the same bytes as the generic save from their line hooks, field by field; the
transaction journal appends whole lines."""
import enum
import errno
import math
import os
import stat
from fractions import Fraction

import pytest

from common.define import DIR, MARKET, ORDER_STATUS, TRADE_TYPE
from frame import Config, Order, Position
from frame.Object import stOrder
from frame.Record import Record


class Code(str):
    def __str__(self):
        return "C" + super().__str__()


class Level(enum.IntEnum):
    one = 1


def written(book, generic):
    (Record.save_record if generic else type(book).save_record)(book)
    with open(book.file_path, encoding="utf-8") as f:
        return f.read()


POSITION_CASES = [
    dict(code="SZ.000001", name="平安 银行", price=10.125, number=100, margin=1012.5),
    dict(code="SH.600000", name="", price=-0.0, number=2 ** 70, margin=0.005),
    dict(code=Code("SH.600001"), name=None, price=1e17, number=True, margin=2.675),
    dict(code="SH.600002", name=Level.one, price=float("nan"), number=Level.one, margin=float("inf")),
]


def test_position_book_writes_what_its_hook_gives(in_tmp):
    book = Position.create_position_manager(MARKET.stock, None, Config.stock)
    for k, case in enumerate(POSITION_CASES):
        book.add_position(20190102, case["code"], 1.0, 100, dir=DIR.buy if k % 2 else DIR.sell, name="x")
        pos = (book.pos_buy if k % 2 else book.pos_sel)[case["code"]]
        for key, value in case.items():
            setattr(pos, key, value)
    direct = written(book, False)
    assert direct == written(book, True)
    assert "平安银行" in direct and "____" in direct and "C" + "SH.600001" in direct and "nan" in direct
    assert str(2 ** 70) in direct and "\t-0.00\t" in direct and "\tTrue\t" in direct


def test_order_book_writes_what_its_hook_gives(in_tmp):
    book = Order.create_orders_manager(MARKET.stock, None, None)
    for i, (name, price, number) in enumerate([("a b", 10.0005, 100), ("", -1.5, 2 ** 64), (None, 2.675, Level.one)]):
        o = stOrder(date=20190102, order_time=93000000 + i, code="SZ.%06d" % i, name=name,
                    trade_type=TRADE_TYPE.open, dir=DIR.buy, price=price, number=number,
                    order_no="10000000000%02d" % i, local_no=" ", status=ORDER_STATUS.PENDING)
        book.orders[o.order_no] = o
    direct = written(book, False)
    assert direct == written(book, True)
    assert direct.count("\n") == 3 and "\tab\t" in direct and str(2 ** 64) in direct


@pytest.mark.parametrize("make", [
    lambda: Position.create_position_manager(MARKET.stock, None, Config.stock),
    lambda: Order.create_orders_manager(MARKET.stock, None, None),
])
def test_a_subclass_hook_is_still_used(in_tmp, make):
    book = make()
    cls = type("Own", (type(book),), {"on_write_rec_line": lambda self: [("own", 1, 2.5)]})
    book.__class__ = cls
    assert written(book, False) == "own\t1\t2.5\n"


def test_a_bad_price_fails_before_the_file_changes(in_tmp):
    book = Position.create_position_manager(MARKET.stock, None, Config.stock)
    book.add_position(20190102, "SZ.000001", 1.0, 100, dir=DIR.buy, name="x")
    before = written(book, False)
    book.pos_buy["SZ.000001"].price = "cheap"
    with pytest.raises(TypeError):
        book.save_record()
    with open(book.file_path, encoding="utf-8") as f:
        assert f.read() == before


class Label:
    """A field whose text changes while it stays the same object."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def _position_book():
    book = Position.create_position_manager(MARKET.stock, None, Config.stock)
    for code in ("SZ.000001", "SZ.000002"):
        book.add_position(20190102, code, 1.0, 100, dir=DIR.buy, name="x")
    return book, lambda: book.pos_buy["SZ.000002"]


def _order_book():
    book = Order.create_orders_manager(MARKET.stock, None, None)
    for i in range(2):
        o = stOrder(date=20190102, order_time=93000000 + i, code="SZ.%06d" % i, name="x", trade_type=TRADE_TYPE.open,
                    dir=DIR.buy, price=10.0, number=100, order_no="1000%d" % i, local_no="2000%d" % i,
                    status=ORDER_STATUS.PENDING)
        book.orders[o.order_no] = o
    return book, lambda: book.orders["10001"]


@pytest.mark.parametrize("make", [_position_book, _order_book])
@pytest.mark.parametrize("field, values", [
    ("number", [300, 2 ** 70]),
    ("price", [10.5, 7]),
    ("name", ["y", "a\x1fb\x0bc", "a b", "", Label("a")]),
    ("dir", [DIR.sell, Level.one]),
])
def test_each_save_writes_the_records_as_they_are_then(in_tmp, make, field, values):
    book, record = make()
    for value in values:
        written(book, False)
        setattr(record(), field, value)
        assert written(book, False) == written(book, True)
    if isinstance(values[-1], Label):  # the same object with another text
        values[-1].text = "b"
        assert "\tb\t" in written(book, False)


@pytest.mark.parametrize("make", [_position_book, _order_book])
def test_fields_through_the_records_type(in_tmp, make):
    book, record = make()
    written(book, False)
    rec = record()
    rec.__class__ = type("Priced", (type(rec),), {"__slots__": (), "price": property(lambda self: 99.5)})
    direct = written(book, False)
    assert direct == written(book, True) and "\t99.50" in direct
    rec.__class__ = type(rec).__base__
    del rec.number
    with pytest.raises(AttributeError, match="number"):
        book.save_record()


def _set_in_a_loop(rec):
    for n in range(1, 60):  # repeated stores: the interpreter's specialised attribute store
        rec.number = n


def _replace_dict(rec, **changes):
    old = vars(rec)
    rec.__dict__ = dict(old, **changes)
    old["price"] = 77.0  # the dropped dict changes afterwards


@pytest.mark.parametrize("make", [_position_book, _order_book])
@pytest.mark.parametrize("change", [
    lambda rec: setattr(rec, "price", 12.5),
    _set_in_a_loop,
    lambda rec: vars(rec).__setitem__("number", 7),
    lambda rec: vars(rec).update(price=3.25, name="x y"),
    lambda rec: _replace_dict(rec, number=5),
    _replace_dict,
    lambda rec: setattr(rec, "price", float(repr(rec.price))),  # an equal float
    lambda rec: setattr(rec, "price", -0.0),
    lambda rec: setattr(rec, "number", float(rec.number)),
    lambda rec: setattr(rec, "number", True),
    lambda rec: setattr(rec, "name", "".join(["x", ""])),  # an equal text
    lambda rec: setattr(rec, "name", ["x"]),
    lambda rec: vars(rec).__setitem__("note", 1),  # not a field
], ids=["attribute", "attribute in a loop", "dict item", "dict update", "dict replaced",
        "dict replaced, same values", "equal float", "negative zero", "int to equal float", "int to bool",
        "equal text", "list", "not a field"])
def test_changes_between_saves(in_tmp, make, change):
    book, record = make()
    record().price = 0.0
    written(book, False)
    change(record())
    for _ in range(2):  # after the change, then with nothing changed
        assert written(book, False) == written(book, True)


def test_a_field_put_on_the_class_between_saves(in_tmp, monkeypatch):
    book, record = _position_book()
    record().margin = 1.0
    written(book, False)
    book.calc_margin()
    with monkeypatch.context() as patch:  # undoes the property alone, not the working directory
        patch.setattr(type(record()), "margin", property(lambda self: 2.25), raising=False)
        assert written(book, False).count("\t2.25\t") == 2 and book.calc_margin() == 4.5
    assert written(book, False) == written(book, True) and book.calc_margin() == 1.0


class DoubledMargin(Position.stPos):
    margin = property(lambda self: self.kept * 2, lambda self, value: setattr(self, "kept", value))


@pytest.mark.parametrize("cls", [Position.stPos, DoubledMargin])
@pytest.mark.parametrize("margins", [
    [], [1.5, 2], [1, 2], [-0.0], [0.1, 0.2, 0.3], [1e16, 1, 1.0], [2 ** 62, 2 ** 62, 1.5], [1, 2 ** 63],
    [2 ** 70, 0.5], [-2 ** 63, -1], [True, 1.5], [Fraction(1, 3), 1.0, 2], [1.0, Fraction(1, 3)],
    [float("nan"), 1], [float("inf"), -1e308],
])
def test_calc_margin_sums_the_amounts(in_tmp, margins, cls):
    """Floats and ints add exactly, a float as the decimal it prints as (0.1 + 0.2 + 0.3 is 0.6):
    a float when any is one, an int otherwise; Python's + from the first other value on."""
    book = Position.create_position_manager(MARKET.stock, None, Config.stock)
    for i, margin in enumerate(margins):
        p = cls(code=f"c{i}", dir=DIR.buy if i % 2 else DIR.sell, margin=margin)
        (book.pos_buy if i % 2 else book.pos_sel)[p.code] = p
    values = [p.margin for p in [*book.pos_buy.values(), *book.pos_sel.values()]]
    exact, floats, total = Fraction(0), False, None
    for v in values:
        if total is None and type(v) in (int, float) and (type(v) is float or -2 ** 63 <= exact + v < 2 ** 63):
            if type(v) is float and not math.isfinite(v):
                total = float(exact) + v
                continue
            exact += Fraction(repr(v)) if type(v) is float else v
            floats = floats or type(v) is float
            continue
        if total is None:
            total = float(exact) if floats else int(exact)
        total = total + v
    expected = total if total is not None else (float(exact) if floats else int(exact))
    got = book.calc_margin()
    assert (type(got), repr(got)) == (type(expected), repr(expected))


class PlainRecord(Record):
    def on_load_rec_line(self, arrays):
        pass

    def on_write_rec_line(self):
        return [("a", 1)]


@pytest.mark.parametrize("make", [_position_book, _order_book, lambda: (PlainRecord("rec/plain.rec"), None)])
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
def test_a_save_keeps_the_files_mode(in_tmp, make, mode):
    book, _ = make()
    book.save_record()
    os.chmod(book.file_path, mode)
    book.save_record()
    assert stat.S_IMODE(os.stat(book.file_path).st_mode) == mode


# --- the transaction journal: appended whole lines ----------------------------------

TRAN = """if 1:
    from common.define import DIR, MARKET, TRADE_TYPE
    from frame.Object import stTran
    from frame.TraderUnit import Transactions

    def tran(n):
        return stTran(market=MARKET.stock, code="SZ.000001", name="x", date=20240105, tran_time=101501,
                      dir=DIR.buy, trade_type=TRADE_TYPE.open, price=0.3, number_traded=100, order_no="O%d" % n,
                      tran_no="T%d" % n, turnover=30.0, commission=5.0, trade_code="SZ.000001")

    def save(journal, *numbers):
        journal._unsaved.extend(tran(n) for n in numbers)
        journal.save_record()
"""


def journal_keys():
    from frame.TraderUnit import Transactions
    journal = Transactions(MARKET.stock, None, None)
    journal.load_record()
    return [serial for _, serial in journal.trans]


def test_a_failed_append_leaves_the_journal_as_it_was(in_tmp):
    """Under a file-size limit the append fails part-way: the file keeps its whole
    lines, the error names it, and the next save writes the fill whole."""
    from conftest import run_python
    done = run_python(TRAN + """
    import os, resource
    journal = Transactions(MARKET.stock, None, None)
    save(journal, 1, 2)
    before = open(journal.file_path, "rb").read()
    hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 40, hard))
    try:
        save(journal, 3)
    except OSError as e:
        print(e.errno, e.filename, str(e))
    assert open(journal.file_path, "rb").read() == before
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
    journal.save_record()
    """, cwd=in_tmp)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(" ", 2)[:2] == [str(errno.EFBIG), os.path.join("rec", "stock_tran.rec")]
    assert "stock_tran.rec" in done.stdout.split(" ", 2)[2]
    lines = (in_tmp / "rec" / "stock_tran.rec").read_text().splitlines()
    assert [len(line.split("\t")) for line in lines] == [14, 14, 14]
    assert journal_keys() == ["T1", "T2", "T3"]


def test_an_append_does_not_glue_onto_a_partial_line(in_tmp):
    """A journal ending in part of a line (a write cut short): the next save drops
    the fragment, so every line reads back under its own fill's key."""
    os.mkdir("rec")
    namespace = {}
    exec(TRAN, namespace)
    from frame.TraderUnit import Transactions
    journal = Transactions(MARKET.stock, None, None)
    namespace["save"](journal, 1, 2)
    whole = open(journal.file_path, "rb").read()
    with open(journal.file_path, "ab") as f:
        f.write(b"20240105\t101501\tSZ.000001\tx\t____\t0\t0\t0.3")
    namespace["save"](journal, 3)
    lines = open(journal.file_path, "rb").read()
    assert lines.startswith(whole) and lines.count(b"\n") == 3
    assert [len(line.split(b"\t")) for line in lines.splitlines()] == [14, 14, 14]
    assert journal_keys() == ["T1", "T2", "T3"]


def fill(n):
    from frame.Object import stTran
    return stTran(market=MARKET.stock, code="SZ.000001", name="平安银行", date=20240105, tran_time=101501,
                  dir=DIR.buy, trade_type=TRADE_TYPE.open, price=0.3, number_traded=100, order_no="O%d" % n,
                  tran_no="T%d" % n, turnover=30.0, commission=5.0, trade_code="SZ.000001")


def journal_of(positions=None):
    from frame.TraderUnit import Transactions
    return Transactions(MARKET.stock, None, positions)


@pytest.mark.parametrize("cut", [
    lambda line: line[:-1], lambda line: line[:-4], lambda line: line[:line.index("银".encode()) + 1],
], ids=["its line end", "inside the last field", "inside a character"])
def test_a_journal_line_without_its_end_is_no_booked_fill(logs, cut):
    """The last fill's line cut short (a power loss, a copy cut short) is not a booked fill:
    the service's report of it books it once, and the journal holds it in one whole line."""
    journal = journal_of()
    journal._unsaved.extend(fill(n) for n in (1, 2, 3))
    journal.save_record()
    lines = open(journal.file_path, "rb").read().splitlines(keepends=True)
    with open(journal.file_path, "wb") as f:
        f.write(b"".join(lines[:2]) + cut(lines[2]))
    positions = Position.create_position_manager(MARKET.stock, None, Config.stock)
    again = journal_of(positions)
    again.startup()
    assert [serial for _, serial in again.trans] == ["T1", "T2"]
    assert again.update_one(fill(3), check_order=False) is True
    assert again.update_one(fill(3), check_order=False) is False
    again.save_record()
    assert open(journal.file_path, "rb").read() == b"".join(lines)
    assert positions.get_pos_number("SZ.000001") == 100


@pytest.mark.parametrize("end", [b"\r", b"\r\n"], ids=["CR", "CR LF"])
def test_a_journal_with_other_line_ends_keeps_its_fills(logs, end):
    """A journal whose lines end in CR or CR LF (saved by another editor) loads every
    fill: one reported again is not booked twice, and the next append keeps them all."""
    journal = journal_of()
    journal._unsaved.extend(fill(n) for n in (1, 2, 3))
    journal.save_record()
    text = b"".join(line + end for line in open(journal.file_path, "rb").read().splitlines())
    with open(journal.file_path, "wb") as f:
        f.write(text)
    positions = Position.create_position_manager(MARKET.stock, None, Config.stock)
    again = journal_of(positions)
    again.startup()
    assert [serial for _, serial in again.trans] == ["T1", "T2", "T3"]
    assert again.update_one(fill(3), check_order=False) is False
    assert again.update_one(fill(4), check_order=False) is True
    again.save_record()
    after = open(journal.file_path, "rb").read()
    assert after.startswith(text) and after.count(b"\t") == 4 * 13
    assert journal_keys() == ["T1", "T2", "T3", "T4"]
    assert positions.get_pos_number("SZ.000001") == 100


def test_a_short_journal_line_is_an_error_naming_it(in_tmp):
    journal = journal_of()
    journal._unsaved.append(fill(1))
    journal.save_record()
    with open(journal.file_path, "a", encoding="utf-8") as f:
        f.write("20240105\t101501\tSZ.000001\n")
    with pytest.raises(ValueError, match=r"^rec/stock_tran\.rec:2: a journal line has 13 fields or more, this one 3$"):
        journal_of().startup()


@pytest.mark.parametrize("make", [_position_book, _order_book], ids=["positions", "orders"])
@pytest.mark.parametrize("cut", [1, 3], ids=["its line end", "inside the last field"])
def test_a_book_file_cut_short_is_an_error_naming_its_last_line(in_tmp, make, cut):
    """Order and position files are written whole and end with a line end: one without
    it was cut short, and its last line may hold a cut field (20190102 read as 2019010)."""
    book, _ = make()
    book.save_record()
    with open(book.file_path, "rb") as f:
        whole = f.read()
    with open(book.file_path, "wb") as f:
        f.write(whole[:-cut])
    again = (Position.create_position_manager(MARKET.stock, None, Config.stock) if make is _position_book
             else Order.create_orders_manager(MARKET.stock, None, None))
    with pytest.raises(ValueError, match=r"^rec/stock_\w+\.rec:2: the last line has no line end \(the file was "
                                         r"cut short\)$"):
        again.startup()
    with open(book.file_path, "rb") as f:
        assert f.read() == whole[:-cut]


# Backslashes in every field read back as written: the loader reads "\\" and "\uXXXX" in
# every field, so the writers escape every backslash (an older file's lone one stays).
@pytest.mark.parametrize("text", ["A\\\\B\\u0020C", "C:\\dir", "\\", "\\u3000x", "plain"])
def test_backslashes_reload_as_written(in_tmp, text):
    import time
    today = int(time.strftime("%Y%m%d"))
    orders = Order.create_orders_manager(MARKET.stock, None, None)
    orders.update_one(stOrder(date=today, order_time=93000000, code="SZ." + text, name=text,
                              trade_type=TRADE_TYPE.open, dir=DIR.buy, price=10.0, number=100, order_no="N" + text,
                              local_no="L" + text, status=ORDER_STATUS.PENDING))
    orders.save_record()
    positions = Position.create_position_manager(MARKET.stock, None, Config.stock)
    positions.add_position(20190102, "SZ." + text, 1.0, 100, dir=DIR.buy, name=text)
    journal = journal_of()
    tran = fill(1)
    tran.order_no, tran.tran_no, tran.name = "O" + text, "T" + text, text
    journal._unsaved.append(tran)
    journal.save_record()

    orders = Order.create_orders_manager(MARKET.stock, None, None)
    orders.startup()
    (order,) = orders.orders.values()
    assert (order.code, order.name, order.order_no, order.local_no) == ("SZ." + text, text, "N" + text, "L" + text)
    positions = Position.create_position_manager(MARKET.stock, None, Config.stock)
    positions.startup()
    assert [(p.code, p.name) for p in positions.pos_buy.values()] == [("SZ." + text, text)]
    journal = journal_of()
    journal.startup()
    assert list(journal.trans) == [("O" + text, "T" + text)]
    with open(journal.file_path, encoding="utf-8") as f:
        assert f.read().split("\t")[3] == text.replace("\\", "\\\\")

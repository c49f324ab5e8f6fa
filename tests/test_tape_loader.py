import pytest

from common.define import DIR
from frame.RspTickDecoder import TapeLoader
from frame.RspTickDecoder.TapeLoader import TapeLoader as Reader


def line(date, time, direction="买", turnover="1000.0", code="10002345", no="77",
         price="0.1234", qty="10", commission="5.0", end="\n"):
    return "\t".join([date, code, no, time, direction, price, qty, turnover, "x", commission, end])


@pytest.fixture
def tape(tmp_path):
    def write(*parts):
        p = tmp_path / "fills.txt"
        p.write_bytes(b"".join(x if isinstance(x, bytes) else x.encode("utf-8") for x in parts))
        return str(p)
    return write


def test_trade_lines_become_records(tape, capsys):
    path = tape(
        "成交日期\t证券代码\t成交编号\n",  # heading: fewer fields
        line("2021-03-15", "09:30:05", end="\r\n"),
        line("2021-3-15", " 9:31:00", direction="卖", turnover=" -250.5 ", qty=" 3"),
        line("2021-03-16", "10:00:00", direction="").encode("gbk"),
        line("2021-03-16", "10:00:01", direction="买入").encode("gbk"),
        line("2021-03-16", "10:00:02")[:-1] + "\textra\n",  # 12 fields
        "a\tb\tc\td\te\tf\tg\th\ti\tj\n",  # 10 fields
        "\n",
    )
    r = Reader(path)
    assert r.nowIndex == 0
    got = [(x.date, x.time, x.trade_code, x.tran_no, x.dir, x.price, x.number, x.turnover,
            x.commission) for x in r.arrRecord]
    assert got == [
        (20210315, 93005000, "10002345", "77", DIR.buy, 0.1234, 10, 1000.0, 5.0),
        (20210315, 93100000, "10002345", "77", DIR.sell, 0.1234, 3, -250.5, 5.0),
        (20210316, 100000000, "10002345", "77", DIR.sell, 0.1234, 10, 1000.0, 5.0),
        (20210316, 100001000, "10002345", "77", DIR.sell, 0.1234, 10, 1000.0, 5.0),
    ]
    assert capsys.readouterr().out == ""


def test_gbk_line_reads_like_utf8(tape):
    text = line("2021-03-15", "09:30:05", code="沪深")
    a = Reader(tape(text.encode("utf-8"))).arrRecord
    b = Reader(tape(text.encode("gbk"))).arrRecord
    assert a == b and a[0].trade_code == "沪深" and a[0].dir == DIR.buy


def test_undecodable_line_is_skipped_and_reported(tape, capsys):
    path = tape(line("2021-03-15", "09:30:05"), b"\xff\xfe\t\x80\n", line("2021-03-15", "09:30:06"))
    r = Reader(path)
    assert [x.time for x in r.arrRecord] == [93005000, 93006000]
    out = capsys.readouterr().out
    assert "line[2]" in out and path in out


def test_convert_byte_to_string():
    assert Reader.ConvertByteToString("买".encode("utf-8")) == "买"
    assert Reader.ConvertByteToString("买".encode("gbk")) == "买"
    assert Reader.ConvertByteToString(b"\xff\xfe") is False
    assert Reader().ConvertByteToString(b"ab") == "ab"


@pytest.mark.parametrize("bad", [
    line("2021-03", "09:30:05"),
    line("2021-03-15-1", "09:30:05"),
    line("2021-03-15", "09:30"),
    line("2021-03-15", "09:30:05", price="abc"),
    line("2021-03-15", "09:30:05", qty="1.5"),
    line("2021-03-15", "09:30:05", turnover=""),
    line("2021-03-15", "09:30:05", commission="+-1"),
])
def test_bad_field_ends_the_load_keeping_earlier_records(tape, bad):
    r = Reader()
    path = tape(line("2021-03-14", "09:30:05"), "\n", bad, line("2021-03-16", "09:30:05"))
    with pytest.raises(ValueError) as raised:
        r.SetRecordFile(path)
    assert str(raised.value).startswith(path + ":3: invalid ")  # the file and the line
    assert [x.date for x in r.arrRecord] == [20210314]


def test_missing_file(tmp_path):
    r = Reader()
    with pytest.raises(FileNotFoundError):
        r.SetRecordFile(str(tmp_path / "none.txt"))
    assert r.arrRecord == []


def test_second_file_appends(tape, tmp_path):
    r = Reader(tape(line("2021-03-15", "09:30:05")))
    r.NextRecordByDateTime(20210315, 93005000)
    other = tmp_path / "more.txt"
    other.write_text(line("2021-03-16", "09:30:05"), encoding="utf-8")
    r.SetRecordFile(str(other))
    assert [x.date for x in r.arrRecord] == [20210315, 20210316] and r.nowIndex == 1


def test_next_record_by_date_time(tape):
    r = Reader(tape(line("2021-03-15", "09:30:05"), line("2021-03-15", "09:30:05", no="78"),
                    line("2021-03-15", "10:00:00"), line("2021-03-17", "09:30:00")))
    assert r.NextRecordByDateTime(20210315, 93004999) is None and r.nowIndex == 0
    assert r.NextRecordByDateTime(20210315, 93005000).tran_no == "77"
    assert r.NextRecordByDateTime(20210315, 93005000).tran_no == "78"
    assert r.NextRecordByDateTime(20210315, 93005000) is None and r.nowIndex == 2
    # an earlier date than the next record's: no move
    assert r.NextRecordByDateTime(20210314, 150000000) is None and r.nowIndex == 2
    # a later date passes over the rest of the 15th for good
    assert r.NextRecordByDateTime(20210316, 93000000) is None and r.nowIndex == 3
    assert r.NextRecordByDateTime(20210317, 93000000).date == 20210317
    assert r.NextRecordByDateTime(20210318, 0) is None and r.nowIndex == 4
    assert r.NextRecordByDateTime(20210319, 0) is None


def test_later_date_than_all_records_passes_to_the_end(tape):
    r = Reader(tape(line("2021-03-15", "09:30:05"), line("2021-03-16", "09:30:05")))
    assert r.NextRecordByDateTime(20210401, 0) is None and r.nowIndex == 2
    assert r.NextRecordByDateTime(20210315, 150000000) is None


@pytest.mark.parametrize("turnovers, peak", [
    ([], "0"),
    (["100", "-300", "50", "20"], "100.0"),  # cash floors at 0, then climbs to 70
    (["-10", "30.5", "-5", "40"], "65.5"),
])
def test_count_max_position_cash(tape, capsys, turnovers, peak):
    r = Reader(tape(*[line("2021-03-15", "09:30:05", turnover=t) for t in turnovers]))
    r.NextRecordByDateTime(20210315, 93005000)  # the cursor plays no part
    r.CountMaxPositionCash()
    assert capsys.readouterr().out == peak + "\n"


def test_trade_code_map():
    TapeLoader.AddTradeCode("T_MAP_1", "SH.10000001")
    TapeLoader.AddTradeCode("T_MAP_1", "SH.10000002")
    assert TapeLoader.GetTradeCode("T_MAP_1") == "SH.10000002"
    assert TapeLoader.mapTradeCode["T_MAP_1"] == "SH.10000002"
    assert TapeLoader.GetTradeCode("T_MAP_unknown") is None
    with pytest.raises(TypeError):
        TapeLoader.AddTradeCode("T_MAP_2", 10000003)
    with pytest.raises(TypeError):
        TapeLoader.AddTradeCode(b"T_MAP_2", "x")
    with pytest.raises(TypeError):
        TapeLoader.GetTradeCode(1)
    assert "T_MAP_2" not in TapeLoader.mapTradeCode


def test_cursor_and_records_set_by_the_caller_do_not_crash(tape):
    from conftest import run_python
    path = tape(line("2021-03-15", "09:30:05"))
    code = f"""
from frame.RspTickDecoder.TapeLoader import TapeLoader
r = TapeLoader({path!r})
r.nowIndex = -5
try:
    r.NextRecordByDateTime(20210315, 93005000)
except IndexError:
    print("index error")
r.nowIndex = 0
r.arrRecord = tuple(r.arrRecord)
print(r.NextRecordByDateTime(20210315, 93005000).tran_no, r.nowIndex)
"""
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["index error", "77 1"]


@pytest.mark.parametrize("date, time, want_date, want_time", [
    ("9223372036854775-1-1", "09:30:05", 92233720368547750101, 93005000),  # beyond 64 bits
    ("2021-03-15", "9223372036854775:0:0", 20210315, 92233720368547750000000),
    ("2021-03-15", "0:0:9223372036854776", 20210315, 9223372036854776000),
    ("２０２１-０３-１５", "09:30:05", 20210315, 93005000),  # full-width digits
    ("2_021-3-15", "\u300009:30:05", 20210315, 93005000),  # underscores, wide blank
])
def test_dates_and_times_convert_as_python_int_does(tape, date, time, want_date, want_time):
    r = Reader(tape(line(date, time)))
    assert [(x.date, x.time) for x in r.arrRecord] == [(want_date, want_time)]


@pytest.mark.parametrize("field, text, want", [
    ("price", "1e400", float("inf")), ("price", "-1e-400", -0.0), ("price", "1_000.5", 1000.5),
    ("price", "inf", float("inf")), ("price", "１.５", 1.5), ("turnover", " 2_5 ", 25.0),
    ("commission", "Infinity", float("inf")), ("qty", "1_000", 1000), ("qty", "３", 3),
    ("qty", str(10**30), 10**30),
])
def test_numbers_convert_as_python_does(tape, field, text, want):
    r = Reader(tape(line("2021-03-15", "09:30:05", **{field: text})))
    got = r.arrRecord[0]
    assert getattr(got, {"qty": "number"}.get(field, field)) == want
    assert type(getattr(got, {"qty": "number"}.get(field, field))) is type(want)


@pytest.mark.parametrize("field, text", [
    ("price", "nan(1)"), ("price", "1__0"), ("qty", "1e3"), ("qty", "_1"), ("price", "0x10"),
])
def test_spellings_python_refuses_are_bad_fields(tape, field, text):
    r = Reader()
    path = tape(line("2021-03-15", "09:30:05", **{field: text}))
    with pytest.raises(ValueError) as raised:
        r.SetRecordFile(path)
    assert str(raised.value).startswith(path + ":1: invalid ")
    assert r.arrRecord == []


@pytest.mark.parametrize("index, error", [("0", TypeError), (0.0, TypeError), (None, TypeError)])
def test_cursor_of_a_wrong_type_is_a_type_error(tape, index, error):
    r = Reader(tape(line("2021-03-15", "09:30:05")))
    r.nowIndex = index
    with pytest.raises(error) as info:
        r.NextRecordByDateTime(20210315, 93005000)
    assert "std::" not in str(info.value)


def test_cursor_beyond_the_machine_range(tape):
    r = Reader(tape(line("2021-03-15", "09:30:05")))
    r.nowIndex = 10**30  # past the end, as a list length comparison says
    assert r.NextRecordByDateTime(20210315, 93005000) is None and r.nowIndex == 10**30
    r.nowIndex = -10**30
    with pytest.raises(IndexError):
        r.NextRecordByDateTime(20210315, 93005000)


def test_peak_cash_of_foreign_turnovers(tape, capsys):
    r = Reader(tape(line("2021-03-15", "09:30:05")))
    r.arrRecord[0].turnover = "12"
    with pytest.raises(TypeError):
        r.CountMaxPositionCash()
    r.arrRecord[0].turnover = 10**400
    with pytest.raises(OverflowError):
        r.CountMaxPositionCash()

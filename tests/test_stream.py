import mmap
import struct

import pytest

from common.stream import TYPE, stream_reader, stream_writer
from conftest import run_python

T = TYPE


def test_type_members():
    assert [(m.name, m.value) for m in TYPE] == [
        ("PACK_TYPE_BYTE", 1), ("PACK_TYPE_SHORT", 2), ("PACK_TYPE_INT", 3), ("PACK_TYPE_LONG", 4),
        ("PACK_TYPE_FLOAT", 5), ("PACK_TYPE_DOUBLE", 6), ("PACK_TYPE_STRING", 7), ("PACK_TYPE_BYTES", 8)]
    assert T.PACK_TYPE_INT != 3


def test_bare_and_dotted_imports_are_one_module():
    import common.stream
    import stream
    assert stream is common.stream


@pytest.mark.parametrize("kind, data, value, moved", [
    (T.PACK_TYPE_BYTE, b"\xff", 255, 1),
    (T.PACK_TYPE_SHORT, b"\x01\x02", 513, 2),
    (T.PACK_TYPE_INT, b"\xff" * 4, 4294967295, 4),
    (T.PACK_TYPE_LONG, b"\xff" * 8, -1, 8),
    (T.PACK_TYPE_LONG, struct.pack("<q", 20201231145959999), 20201231145959999, 8),
    (T.PACK_TYPE_FLOAT, struct.pack("<f", 0.1), struct.unpack("<f", struct.pack("<f", 0.1))[0], 4),
    (T.PACK_TYPE_DOUBLE, struct.pack("<d", 0.1), 0.1, 8),
    (T.PACK_TYPE_BYTES, b"\x03\x00abcd", b"abc", 5),
    (T.PACK_TYPE_BYTES, b"\x00\x00", b"", 2),
])
def test_read_kinds(kind, data, value, moved):
    r = stream_reader(data)
    got = r.read(kind)
    assert got == value and type(got) is type(value)
    assert r.index == moved


def test_read_sequence_and_end():
    r = stream_reader(bytes([1, 2, 3, 4]))
    assert not r.isEnd()
    assert r.read(T.PACK_TYPE_SHORT) == 513
    assert r.read(T.PACK_TYPE_SHORT) == 1027
    assert r.isEnd()


def test_float_is_widened_not_rounded():
    v = stream_reader(struct.pack("<f", 0.1)).read(T.PACK_TYPE_FLOAT)
    assert v != 0.1 and repr(v).startswith("0.100000001490116")


def test_string_keeps_zero_bytes_and_length_zero():
    r = stream_reader(b"AB" + b"\0" * 6)
    assert r.read(T.PACK_TYPE_STRING, 8) == b"AB\0\0\0\0\0\0" and r.index == 8
    assert r.read(T.PACK_TYPE_STRING) == b"" and r.index == 8
    r = stream_reader(b"")
    assert r.isEnd() and r.read(T.PACK_TYPE_STRING, 0) == b""
    with pytest.raises(struct.error):
        stream_reader(b"abc").read(T.PACK_TYPE_STRING, -1)
    assert stream_reader(b"\x01\0\0\0").read(T.PACK_TYPE_INT, -1) == 1  # length ignored


def test_bytes_then_byte():
    r = stream_reader(bytes([3, 0, 0x61, 0x62, 0x63, 0x64]))
    assert r.read(T.PACK_TYPE_BYTES) == b"abc" and r.index == 5
    assert r.read(T.PACK_TYPE_BYTE) == 100


@pytest.mark.parametrize("kind", [3, None, "PACK_TYPE_INT", 7.0])
def test_not_a_member_reads_nothing(kind):
    r = stream_reader(b"\x01\x02\x03\x04")
    assert r.read(kind) is None
    assert r.index == 0


@pytest.mark.parametrize("kind, data, index_after", [
    (T.PACK_TYPE_BYTE, b"", 0),
    (T.PACK_TYPE_SHORT, b"\x01", 0),
    (T.PACK_TYPE_INT, b"\x01\x02\x03", 0),
    (T.PACK_TYPE_LONG, b"\x00" * 7, 0),
    (T.PACK_TYPE_FLOAT, b"\x00" * 3, 0),
    (T.PACK_TYPE_DOUBLE, b"\x00" * 7, 0),
    (T.PACK_TYPE_BYTES, b"\x05", 0),
    (T.PACK_TYPE_BYTES, b"\x05\x00abcd", 2),  # value missing: cursor after the length
])
def test_short_read_raises_struct_error(kind, data, index_after):
    r = stream_reader(data)
    with pytest.raises(struct.error):
        r.read(kind)
    assert r.index == index_after


def test_string_short_read():
    r = stream_reader(b"abc")
    with pytest.raises(struct.error):
        r.read(T.PACK_TYPE_STRING, 4)
    assert r.index == 0


def test_skip_has_no_bound_and_read_fails_after():
    r = stream_reader(bytes(10))
    r.skip(100)
    assert r.index == 100 and r.isEnd()
    with pytest.raises(struct.error):
        r.read(T.PACK_TYPE_BYTE)
    assert r.index == 100


def test_negative_cursor_fails_cleanly():
    r = stream_reader(b"\x01\x02\x03\x04")
    r.index = -2
    assert not r.isEnd()
    with pytest.raises(struct.error):
        r.read(T.PACK_TYPE_BYTE)
    assert r.index == -2


@pytest.mark.parametrize("start, size, index", [
    (0, -2, 0), (3, -5, 0), (3, -2, 1), (-4, -1, -4), (-4, 1, -3), (0, 2**70, 2**63 - 1),
    (5, -2**70, 0), (2**63 - 10, 100, 2**63 - 1), (7, True, 8),
])
def test_skip_never_fails_nor_goes_before_zero(start, size, index):
    r = stream_reader(bytes(10))
    r.index = start
    r.skip(size)
    assert r.index == index
    assert r.isEnd() == (index >= 10)


def test_keyword_arguments():
    r = stream_reader(data=b"\x01\x02\x03\x04\x05")
    r.skip(size=1)
    assert r.read(type=T.PACK_TYPE_BYTE) == 2 and r.read(T.PACK_TYPE_STRING, length=2) == b"\x03\x04"
    w = stream_writer(size=23)
    w.append8(value=1)
    w.append16(value=2)
    w.append32(value=3)
    w.append64(value=4)
    w.appendDouble(value=0.5)
    w.appendBytes(value=b"ab", length=0)
    assert bytes(w.data) == struct.pack("<BHIqd", 1, 2, 3, 4, 0.5) and w.pos == 23


@pytest.mark.parametrize("make", [bytes, bytearray, lambda b: memoryview(b)])
def test_any_contiguous_buffer(make):
    r = stream_reader(make(struct.pack("<Id", 7, 2.5)))
    assert r.read(T.PACK_TYPE_INT) == 7 and r.read(T.PACK_TYPE_DOUBLE) == 2.5


def test_reader_keeps_data_and_rejects_text():
    data = b"xyz"
    assert stream_reader(data).data is data
    with pytest.raises(TypeError):
        stream_reader("text")


def test_mapped_file_stays_closable(tmp_path):
    path = tmp_path / "ticks.bin"
    path.write_bytes(struct.pack("<II", 1, 2))
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    r = stream_reader(m)
    assert r.read(T.PACK_TYPE_INT) == 1
    assert not r.isEnd()
    m.close()  # no export is held between calls
    with pytest.raises(ValueError):
        r.read(T.PACK_TYPE_INT)


def test_writer_appends_and_fit():
    w = stream_writer(4)
    assert w.data == bytearray(4) and w.pos == 0
    w.append16(1)
    w.append16(2)
    assert bytes(w.data) == b"\x01\x00\x02\x00" and w.pos == 4
    with pytest.raises(struct.error):
        w.append8(1)
    assert w.pos == 4 and bytes(w.data) == b"\x01\x00\x02\x00"


@pytest.mark.parametrize("method, value", [
    ("append8", 256), ("append8", -1), ("append16", 65536), ("append32", -1),
    ("append32", 2 ** 32), ("append64", 2 ** 63), ("append64", -2 ** 63 - 1),
])
def test_writer_range_errors_leave_state(method, value):
    w = stream_writer(8)
    with pytest.raises(struct.error):
        getattr(w, method)(value)
    assert w.pos == 0 and w.data == bytearray(8)


def test_writer_conversions():
    w = stream_writer(8 + 4 + 8 + 8)
    w.append64(-2.9)           # int(): truncated toward zero
    w.append32(True)
    w.appendDouble(3)
    w.append64(2 ** 63 - 1)
    assert struct.unpack("<qIdq", bytes(w.data)) == (-2, 1, 3.0, 2 ** 63 - 1)
    with pytest.raises(TypeError):
        stream_writer(8).append32(None)


def test_writer_bytes_pad_cut_and_type():
    w = stream_writer(5)
    w.appendBytes(b"ab", 4)
    w.appendBytes(b"ab", 1)
    assert bytes(w.data) == b"ab\0\0a" and w.pos == 5
    w = stream_writer(4)
    with pytest.raises(struct.error):
        w.appendBytes("ab", 2)
    with pytest.raises(struct.error):
        w.appendBytes(b"ab", 5)
    with pytest.raises(struct.error):
        w.appendBytes(b"ab", -1)
    assert w.pos == 0 and w.data == bytearray(4)


def test_writer_round_trip_through_reader():
    w = stream_writer(1 + 2 + 4 + 8 + 8 + 6)
    w.append8(200)
    w.append16(65535)
    w.append32(4294967295)
    w.append64(-5)
    w.appendDouble(-0.5)
    w.appendBytes(b"abc", 6)
    r = stream_reader(bytes(w.data))
    got = [r.read(T.PACK_TYPE_BYTE), r.read(T.PACK_TYPE_SHORT), r.read(T.PACK_TYPE_INT),
           r.read(T.PACK_TYPE_LONG), r.read(T.PACK_TYPE_DOUBLE), r.read(T.PACK_TYPE_STRING, 6)]
    assert got == [200, 65535, 4294967295, -5, -0.5, b"abc\0\0\0"] and r.isEnd()


def test_writer_size():
    assert stream_writer(0).data == bytearray()
    with pytest.raises(ValueError):
        stream_writer(-1)
    with pytest.raises(OverflowError):
        stream_writer(2**70)


def test_writer_out_of_memory_is_one_clean_error():
    out = run_python(
        "from common.stream import stream_writer\n"
        "try:\n"
        "    stream_writer(2**40)\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    assert out.returncode == 0 and out.stdout.strip() == "MemoryError" and out.stderr == "", out

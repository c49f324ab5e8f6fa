"""title_compare: numerals, runs by Unicode category, title similarity."""
import random
import re
import sys
import unicodedata

import pytest

from common import title_compare as tc


def test_numeral_table():
    assert tc.text_nums[0] == ("10", "X", "十", "拾")
    assert tc.text_nums[-1] == ("1", "I", "一", "壹")
    assert [g[0] for g in tc.text_nums] == [str(v) for v in range(10, 0, -1)]
    assert [g[1] for g in tc.text_nums] == ["X", "IX", "VIII", "VII", "VI", "V", "IV", "III", "II", "I"]
    assert "".join(g[3] for g in tc.text_nums) == "拾玖捌柒陆伍肆叁贰壹"
    assert list(tc.text_nums) == list(tc.text_nums)  # walkable again


@pytest.mark.parametrize("text, expected", [
    ("5", True), ("V", True), ("十", True), ("拾", True), ("10", True), ("IX", True),
    ("0", False), ("v", False), ("a", False), ("", False), ("XI", False),
    (5, False), (None, False), (b"5", False),
])
def test_is_number(text, expected):
    assert tc.IsNumber(text) is expected


@pytest.mark.parametrize("text, expected", [
    ("龙之歌二", "龙之歌2"), ("第十", "第10"), ("III", "3"), ("VIII", "8"), ("heroii", "hero2"),
    ("IV", "I5"), ("IX", "I10"), ("XII", "X2"), ("max", "ma10"), ("十一话", "十一话"), ("", ""),
    ("卷贰", "卷2"), ("ab V\n", "ab 5\n"), ("abV\n\n", "abV\n\n"), ("ı", "1"), ("İ", "1"),
])
def test_translate_numbers(text, expected):
    assert tc.TranslateNumbers(text) == expected


def reference_translate(text):
    for group in tc.text_nums:
        for form in group[1:]:
            text = re.sub("(?ui)%s$" % form, group[0], text)
    return text


def test_translate_numbers_matches_python_re():
    rng = random.Random(7)
    alphabet = "IiVvXxİıKk十拾九二贰一壹 a\n0"
    for _ in range(4000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 7)))
        assert tc.TranslateNumbers(text) == reference_translate(text), repr(text)


def split(e=(), c=(), n=()):
    return {"E": list(e), "C": list(c), "N": list(n)}


@pytest.mark.parametrize("title, expected", [
    ("abc中文def", split(e=["abc", "def"], c=["中文"])),
    ("2012龙歌", split(n=["2012"], c=["龙歌"])),
    ("龙之歌 第2季", split(c=["龙之歌第2季"])),
    ("abc十", split(e=["abc"], c=["10"])),
    ("abc2", split(e=["abc2"])),
    ("abc 2", split(e=["abc2"])),
    ("BIG SKY", split()),
    ("Hero II", split(e=["ero2"])),
    ("", split()),
    # kana and Hangul are Lo; Lm, Lt, Mn and symbols belong to no run
    ("ナルト나루토", split(c=["ナルト나루토"])),
    ("aʰbǅc\u0301d★e", split(e=["abcde"])),
    # Nl and No are numbers; a Chinese numeral after a number run joins it
    ("Ⅻ½", split(n=["Ⅻ½"])),
    ("3三", split(n=["33"])),
    # a Roman numeral right at the start keeps its own category (Lu): no run
    ("V龙", split(c=["龙"])),
    ("龙V", split(c=["龙5"])),
])
def test_split_by_catagory(title, expected):
    got = tc.split_by_catagory(title)
    assert got == expected
    assert list(got) == ["E", "C", "N"]


def test_split_classes_follow_unicodedata():
    # One code point alone: its category decides (numerals start no other run).
    for cp in range(0, sys.maxunicode + 1, 3):
        ch = chr(cp)
        cat = unicodedata.category(ch)
        want = "N" if cat[0] == "N" else {"Ll": "E", "Lo": "C"}.get(cat)
        got = [k for k, runs in tc.split_by_catagory(ch).items() if runs]
        assert got == ([want] if want else []), (hex(cp), cat)


@pytest.mark.parametrize("a, b, same", [
    (["x", "y"], ["y", "x", "x"], True), ([], [], True), (["x"], [], False), (["x"], ["y"], False),
    (("x",), ["x"], True),
])
def test_list_is_same(a, b, same):
    assert tc.list_is_same(a, b) is same


@pytest.mark.parametrize("a, b, similar", [
    ("龙之歌二", "龙之歌2", True),
    ("abc中def", "def中abc", True),
    ("龙之歌 blue sky", "龙之歌", True),
    ("龙之歌 blue sky", "龙之歌 hero", False),
    ("blue sky", "sky blue", False),
    ("2012", "2012", False),
    ("龙之歌贰", "龙之歌II", True),
    ("One Piece", "one piece", False),  # capitals belong to no run: "neiece" against "onepiece"
    ("one piece", "onepiece", True),
])
def test_is_manga_name_similar(a, b, similar):
    assert tc.is_manga_name_similar(a, b) is similar
    assert tc.is_manga_name_similar(b, a) is similar


@pytest.mark.parametrize("call", [
    lambda: tc.TranslateNumbers(5), lambda: tc.split_by_catagory(None), lambda: tc.split_by_catagory(b"ab"),
    lambda: tc.is_manga_name_similar("a", None), lambda: tc.list_is_same(["a"], "a"),
    lambda: tc.list_is_same(["a", 1], ["a"]),
])
def test_non_text_is_rejected(call):
    with pytest.raises(TypeError):
        call()

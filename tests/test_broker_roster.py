"""support.broker_roster: ACCOUNT_INFO read from conf/broker_roster.conf, checked record by
record; errors name the account and the key, never a value. Each case runs in a fresh
interpreter whose base directory is a scratch folder."""
import json

import pytest

from conftest import run_python

SECRET = "864209"
FILE = "ValueError: conf/broker_roster.conf: "


def record(number, name=None, **changes):
    r = {} if name is None else {"Account_Name": name}
    r.update({"IP": "10.0.0.8", "Port": 7708, "Version": "6.47", "YybID": 12, "AccountNo": number,
              "TradeAccount": number, "JyPassword": SECRET, "TxPassword": ""})
    r.update(changes)
    return r


def load(tmp_path, text):
    """(returncode, ACCOUNT_INFO as JSON or the error line the user sees last, stderr) of a
    fresh import."""
    if text is not None:
        (tmp_path / "conf").mkdir()
        (tmp_path / "conf" / "broker_roster.conf").write_text(text, encoding="utf-8")
    p = run_python(f"""
import json, corekit
corekit.get_path_dirname = lambda: {str(tmp_path)!r}
from support import broker_roster
print(json.dumps(broker_roster.ACCOUNT_INFO))
""", cwd=tmp_path)
    lines = p.stderr.splitlines() or [""]
    return p.returncode, p.stdout.strip() or lines[-1], p.stderr


def table(*records):
    return "ACCOUNT_INFO = %r\n" % {r["AccountNo"]: r for r in records}


def test_no_file_and_no_key_give_no_accounts(tmp_path):
    assert load(tmp_path, None)[:2] == (0, "{}")
    assert load(tmp_path, "OTHER = 1\n")[:2] == (0, "{}")


def test_records_in_the_layout_order(tmp_path):
    named = record("123456789012", name="张三", TxPassword="135790")
    # written with its keys in another order: read back in the layout's order
    shuffled = dict(reversed(list(record("12345678").items())))
    rc, out, err = load(tmp_path, table(named, shuffled))
    assert rc == 0, err
    info = json.loads(out)
    assert list(info) == ["123456789012", "12345678"]
    assert list(info["123456789012"]) == ["Account_Name", "IP", "Port", "Version", "YybID", "AccountNo",
                                          "TradeAccount", "JyPassword", "TxPassword"]
    assert list(info["12345678"]) == ["IP", "Port", "Version", "YybID", "AccountNo", "TradeAccount",
                                      "JyPassword", "TxPassword"]
    assert info["12345678"]["TxPassword"] == "" and info["123456789012"]["Port"] == 7708


@pytest.mark.parametrize("changes,key", [
    ({"AccountNo": "87654321"}, "AccountNo"),
    ({"TradeAccount": "87654321"}, "TradeAccount"),
    ({"JyPassword": "86420"}, "JyPassword"),
    ({"JyPassword": 864209}, "JyPassword"),
    ({"TxPassword": "86420x"}, "TxPassword"),
    ({"Port": "7708"}, "Port"),
    ({"Port": 70000}, "Port"),
    ({"YybID": 12.0}, "YybID"),
    ({"IP": "10.0.0.256"}, "IP"),
    ({"Version": "6"}, "Version"),
    ({"Secret": SECRET}, "Secret"),
    ({"JyPassword": None}, "JyPassword"),
])
def test_a_bad_record_names_account_and_key_not_the_value(tmp_path, changes, key):
    good = record("11112222")
    bad = record("12345678", **changes)
    rc, out, err = load(tmp_path, "ACCOUNT_INFO = %r\n" % {"11112222": good, "12345678": bad})
    assert rc != 0
    assert out.startswith(FILE + "ACCOUNT_INFO account 12345678 key %s" % key)
    assert SECRET not in err


def test_a_missing_key_and_a_differing_branch(tmp_path):
    rec = record("12345678")
    del rec["TxPassword"]
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir(), second.mkdir()
    assert load(first, table(rec))[1].startswith(FILE + "ACCOUNT_INFO account 12345678 key TxPassword")
    out = load(second, table(record("11112222"), record("12345678", YybID=13)))[1]
    assert out.startswith(FILE + "ACCOUNT_INFO account 12345678 key YybID: must be the same")


@pytest.mark.parametrize("text, told", [
    ("x = 1\nACCOUNT_INFO = {'1': {'JyPassword': '%s'\n" % SECRET, "line 2, key 1: invalid syntax"),
    ("ACCOUNT_INFO = {'1': {\n  'JyPassword': '%s,\n  'TxPassword': ''}}\n" % SECRET,
     "line 2, key JyPassword: invalid syntax"),
    ("ACCOUNT_INFO = {'1': {\n  'JyPassword': x%s}}\n" % SECRET,
     "line 2, key JyPassword: a name that is not defined (text must be quoted)"),
    (("ACCOUNT_INFO = {'1': {\n  'JyPassword': '%s\xe9'}}\n" % SECRET).encode("latin-1"),
     "UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 46-46: "
     "conf/broker_roster.conf: line 2, key JyPassword: invalid continuation byte"),
])
def test_a_broken_file_tells_the_line_and_key(tmp_path, text, told):
    if isinstance(text, bytes):
        (tmp_path / "conf").mkdir()
        (tmp_path / "conf" / "broker_roster.conf").write_bytes(text)
        text = None
    rc, out, err = load(tmp_path, text)
    assert rc != 0 and out == (told if told.startswith("Unicode") else FILE + told)
    assert SECRET not in err

"""Ranking candidates and groups: stable ranks in both directions, front slices,
rank ranges, the "rank" channel line and the failure cases."""
import math
import sys

import pytest

from common import define, log
from conftest import run_python
from frame import league_table as lt

NAN = float("nan")


@pytest.fixture
def logs(in_tmp, monkeypatch):
    """Log files land in the scratch directory."""
    monkeypatch.setattr(sys, "argv", [str(in_tmp / "main.py")])
    log.close_all()
    switches = dict(define.g_log_switch)
    yield in_tmp
    log.close_all()
    define.g_log_switch.clear()
    define.g_log_switch.update(switches)


def rank_lines(path):
    f = path / "log" / "rank.log"
    return f.read_text(encoding="utf-8").splitlines() if f.exists() else []


def candidates(**columns):
    """ids in keyword order -> rank_obj with the attributes given per id."""
    objs = {}
    for cid, attrs in columns.items():
        o = lt.rank_obj()
        o.id = cid
        for name, value in attrs.items():
            o.append(name, value)
        objs[cid] = o
    return objs


def ranked(values, reverse, name="v"):
    g = lt.rank_group()
    g.set_rank_type(name, reverse)
    objs = candidates(**{f"c{i}": {name: v} for i, v in enumerate(values)})
    g.append(1, objs)
    return [o.get_rank(name) for o in objs.values()]


# --- ranking a group ------------------------------------------------------------

@pytest.mark.parametrize("values, reverse, ranks", [
    ([5, 3, 5], False, [2, 1, 3]),
    ([5, 3, 5], True, [1, 3, 2]),               # ties keep mapping order: not the reverse
    ([1.5, 1, 1.5, 2, 1], False, [3, 1, 4, 5, 2]),
    ([1.5, 1, 1.5, 2, 1], True, [2, 4, 3, 1, 5]),
    ([0.0, -0.0, -1], False, [2, 3, 1]),        # -0.0 equals 0.0
    ([NAN, 2, NAN, 1], False, [3, 2, 4, 1]),    # NaN after every number ...
    ([NAN, 2, NAN, 1], True, [3, 1, 4, 2]),     # ... in both directions
    ([math.inf, -math.inf, NAN, 0], True, [1, 3, 4, 2]),
    ([2**70, 1, 2**70 + 1, 0.5], False, [3, 2, 4, 1]),  # ints beyond float precision
    ([2**70, 1, 2**70 + 1, 0.5], True, [2, 3, 1, 4]),
    (["b", "a", "b"], False, [2, 1, 3]),        # any ordered values
    ([True, 0, 0.5], False, [3, 1, 2]),
], ids=lambda v: repr(v) if not isinstance(v, list) else None)
def test_ranking_table(values, reverse, ranks):
    assert ranked(values, reverse) == ranks


def test_large_group_matches_python_sort():
    import random
    rng = random.Random(3)
    values = [rng.choice([NAN, rng.randint(-20, 20), rng.randint(-20, 20) / 4]) for _ in range(3000)]
    for reverse in (False, True):
        numbers = [i for i, v in enumerate(values) if not math.isnan(v)]
        order = sorted(numbers, key=lambda i: values[i], reverse=reverse)
        order += [i for i, v in enumerate(values) if math.isnan(v)]
        expect = [0] * len(values)
        for rank, i in enumerate(order, 1):
            expect[i] = rank
        assert ranked(values, reverse) == expect


def test_each_ranked_attribute_and_only_those():
    g = lt.rank_group()
    g.set_rank_type("roe", True)
    g.set_rank_type("pe", False)
    g.set_rank_type("absent", False)
    objs = candidates(a={"roe": 17, "pe": 7, "size": 3}, b={"roe": 12, "pe": 5, "size": 1},
                      c={"roe": 20, "pe": 9, "size": 2})
    g.append(20200102, objs)
    assert {k: o.attr_rank for k, o in objs.items()} == {
        "a": {"roe": 2, "pe": 2, "size": 999999},
        "b": {"roe": 3, "pe": 1, "size": 999999},
        "c": {"roe": 1, "pe": 3, "size": 999999}}
    assert objs["a"].total_rank() == 1000003
    assert g.get_group(20200102) is objs


def test_rank_types_apply_at_append_only():
    g = lt.rank_group()
    objs = candidates(a={"v": 2}, b={"v": 1})
    g.append(1, objs)
    assert [o.get_rank("v") for o in objs.values()] == [999999, 999999]
    g.set_rank_type("v", False)                    # later declaration: stored ranks stay
    assert objs["a"].get_rank("v") == 999999
    g.append(2, objs)
    assert [o.get_rank("v") for o in objs.values()] == [2, 1]
    g.remove_rank_type("v")
    g.remove_rank_type("never")                    # nothing happens
    objs["a"].append("v", 0)                       # placeholder again until ranked
    g.append(3, objs)
    assert objs["a"].get_rank("v") == 999999 and objs["a"].get_attrs("v") == 0


@pytest.mark.parametrize("bad, error", [({"other": 1}, KeyError), ({"v": "x"}, TypeError)])
def test_failed_ranking_stores_nothing(bad, error):
    g = lt.rank_group()
    g.set_rank_type("v", False)
    objs = candidates(a={"v": 1}, b=bad)
    with pytest.raises(error):
        g.append(7, objs)
    assert g.get_group(7) is None


def test_empty_group_stored_unranked():
    g = lt.rank_group()
    g.set_rank_type("v", False)
    empty = {}
    assert g._calc_rank(empty) is empty
    assert g._calc_rank(candidates(a={"v": 1})) is None
    g.append(5, empty)
    assert g.get_group(5) is empty
    assert g.get_group_volume(5) == 0 and g.get_ranking(5, "a", "v") is None
    assert g.get_ids_for_range(5, "v", 1, 3) is None


def test_replace_and_remove_groups():
    g = lt.rank_group()
    first, second = candidates(a={}), candidates(b={}, c={})
    g.append(1, first)
    g.append(1, second)
    assert g.get_group(1) is second and g.get_group_volume(1) == 2
    g.remove_group(9)
    g.remove_group(1)
    assert g.get_group(1) is None and g.get_group_volume(1) == 0 and g.objs == {}


def test_python_candidates_use_their_methods():
    class Mine:
        def __init__(self, cid, v):
            self.id, self.attrs, self.attr_rank = cid, {"v": v}, {"v": 999999}

        def set_rank(self, name, rank):
            self.attr_rank[name] = rank

        def get_rank(self, name):
            return self.attr_rank[name]

        def total_rank(self):
            return sum(self.attr_rank.values())

    g = lt.rank_group()
    g.set_rank_type("v", True)
    objs = {c: Mine(c, v) for c, v in [("x", 1), ("y", 3), ("z", 2)]}
    g.append(1, objs)
    assert g.get_front(1, 1, 0) == ["y", "z", "x"]
    assert g.get_ids_for_range(1, "v", 1, 2) == ["y", "z"]


# --- queries --------------------------------------------------------------------

@pytest.fixture
def ten(logs):
    g = lt.rank_group()
    g.set_rank_type("v", False)
    objs = candidates(**{f"s{i}": {"v": 10 - i} for i in range(10)})
    g.append(20200102, objs)
    return g


@pytest.mark.parametrize("index, ids", [
    (0, ["s9", "s8", "s7"]), (1, ["s6", "s5", "s4"]), (2, ["s3", "s2", "s1"]), (3, ["s0"]), (4, [])])
def test_front_slices(ten, index, ids):
    assert ten.get_front(20200102, 3, index) == ids


def test_front_logs_each_call_for_stored_groups(ten, logs):
    assert ten.get_front(20200102, 1, 0) == [f"s{i}" for i in range(9, -1, -1)]
    assert ten.get_front(20200103, 1, 0) is None          # not stored: no line
    ten.append("empty", {})
    assert ten.get_front("empty", 1, 0) == []
    assert ten.get_front(20200102, 20, 0) == []           # more slices than candidates
    with pytest.raises(ZeroDivisionError):
        ten.get_front(20200102, 0, 0)
    assert rank_lines(logs) == ["20200102", "empty", "20200102", "20200102"]


def test_front_orders_by_total_with_stable_ties(logs):
    g = lt.rank_group()
    g.set_rank_type("a", False)
    g.set_rank_type("b", False)
    objs = candidates(p={"a": 1, "b": 3}, q={"a": 2, "b": 2}, r={"a": 3, "b": 1}, s={"a": 0, "b": 0})
    g.append(1, objs)
    assert [o.total_rank() for o in objs.values()] == [6, 6, 6, 2]
    assert g.get_front(1, 1, 0) == ["s", "p", "q", "r"]


def test_ids_for_range_and_ranking(ten):
    assert ten.get_ids_for_range(20200102, "v", 2, 4) == ["s6", "s7", "s8"]   # group order
    assert ten.get_ids_for_range(20200102, "v", 20, 30) == []
    assert ten.get_ids_for_range(20200103, "v", 1, 4) is None
    assert ten.get_ranking(20200102, "s9", "v") == 1
    assert ten.get_ranking(20200102, "nobody", "v") is None
    with pytest.raises(KeyError):
        ten.get_ranking(20200102, "s9", "missing")
    with pytest.raises(KeyError):
        ten.get_ids_for_range(20200102, "missing", 1, 2)
    assert ten.get_group_volume(20200102) == 10


# --- candidates -----------------------------------------------------------------

def test_candidate_text_and_accessors():
    o = lt.rank_obj()
    assert (o.id, o.attrs, o.attr_rank, o.total_rank()) == (0, {}, {}, 0)
    o.id = "000001"
    o.append("roe", 17)
    o.append("pe", 7)
    o.set_rank("roe", 1)
    o.set_rank("pe", 3)
    assert str(o) == "id[000001] rank[4] roe[17.00/1] pe[7.00/3] "
    assert "%s" % o == str(o)
    o.set_rank("extra", 2)                  # a rank without a value
    assert o.total_rank() == 6 and o.get_attrs("pe") == 7
    with pytest.raises(KeyError):
        o.get_attrs("extra")
    with pytest.raises(KeyError):
        o.get_rank("nothing")
    o.append("name", "text")
    with pytest.raises(TypeError):
        str(o)
    with pytest.raises(TypeError):
        o.append("x")


def test_cycles_are_collected():
    r = run_python(
        "import gc, weakref\n"
        "from frame import league_table as lt\n"
        "g = lt.rank_group(); o = lt.rank_obj(); o.id = o; o.append('g', g)\n"
        "g.append(1, {'o': o}); g.objs[2] = g\n"
        "class Probe: pass\n"
        "p = Probe(); o.attrs['p'] = p; w = weakref.ref(p)\n"
        "del g, o, p; gc.collect(); print(w() is None)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


def test_front_follows_every_change_after_ranking(logs):
    import random
    rng = random.Random(5)
    g = lt.rank_group()
    g.set_rank_type("a", False)
    g.set_rank_type("b", True)
    objs = candidates(**{f"s{i}": {"a": rng.randint(0, 40), "b": rng.random()} for i in range(600)})
    g.append(1, objs)

    def expect():
        return sorted(objs, key=lambda k: objs[k].total_rank())

    assert g.get_front(1, 1, 0) == expect()
    objs["s5"].set_rank("a", -10**6)                 # a rank changed by hand
    assert g.get_front(1, 1, 0)[0] == "s5" == expect()[0]
    del objs["s5"]                                    # the stored mapping changed
    assert g.get_front(1, 1, 0) == expect() and len(expect()) == 599
    other = {k: objs[k] for k in ["s7", "s8"]}        # shared candidates ranked elsewhere
    g.append(2, other)
    assert objs["s7"].total_rank() <= 4
    assert g.get_front(1, 1, 0) == expect()
    objs["s9"].attr_rank = {"a": -1}                  # a candidate's mapping replaced
    assert g.get_front(1, 1, 0) == expect()
    objs["s9"].id = "renamed"
    assert g.get_front(1, 1, 0)[0] == "renamed"
    objs["s10"].set_rank("b", 2.5)                    # a total that is no int
    assert g.get_front(1, 1, 0) == [objs[k].id for k in expect()]
    objs["s11"].set_rank("a", 2**70)                  # a total beyond 64 bits
    objs["s10"].set_rank("b", 1)
    assert g.get_front(1, 1, 0)[-1] == "s11" and g.get_front(1, 1, 0) == [objs[k].id for k in expect()]


def test_front_of_a_group_holding_one_candidate_twice(logs):
    g = lt.rank_group()
    g.set_rank_type("v", False)
    objs = candidates(b={"v": 2}, c={"v": 1})
    o = lt.rank_obj()
    o.id = "o"
    o.append("v", 2)
    objs = {"x": o, **objs, "y": o}                  # x ranks 2, then y 4: o keeps 4
    g.append(1, objs)
    assert o.get_rank("v") == 4
    expect = [objs[k].id for k in sorted(objs, key=lambda k: objs[k].total_rank())]
    assert g.get_front(1, 1, 0) == expect == ["c", "b", "o", "o"]

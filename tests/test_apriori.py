"""Frequent item-set mining: the worked example, the level rules and a generated
data set against the same algorithm in plain Python."""
import gc
import random
import sys
from pathlib import Path

import pytest

import apriori as ap
from conftest import run_python

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import apriori_reference as ref  # noqa: E402

F = frozenset


def demo():
    return ap.loadDataSet()


def test_demonstration_data():
    assert demo() == [[1, 3, 4], [2, 3, 5], [1, 2, 3, 5], [2, 3, 5]]
    assert ap.createC1(demo()) == [F({1}), F({2}), F({3}), F({4}), F({5})]


def test_worked_example():
    L, support = ap.apriori(demo())
    assert L == [[F({5}), F({2}), F({3}), F({1})],
                 [F({2, 3}), F({3, 5}), F({2, 5}), F({1, 3})],
                 [F({2, 3, 5})], []]
    assert list(support.items()) == [
        (F({1}), 0.5), (F({3}), 1.0), (F({4}), 0.25), (F({2}), 0.75), (F({5}), 0.75),
        (F({1, 3}), 0.5), (F({2, 5}), 0.75), (F({3, 5}), 0.75), (F({2, 3}), 0.75),
        (F({1, 5}), 0.25), (F({1, 2}), 0.25), (F({2, 3, 5}), 0.75)]


@pytest.mark.parametrize("min_support, sizes", [(0, [5, 8, 5, 1, 0]), (1, [1, 0]),
                                                (1.5, [0]), (0.75, [3, 3, 1, 0])])
def test_level_sizes_by_minimum_support(min_support, sizes):
    L, support = ap.apriori(demo(), min_support)
    assert [len(level) for level in L] == sizes
    assert len(support) >= 5  # the 1-item supports are always there


def test_empty_data_set():
    assert ap.apriori([]) == ([[]], {})
    assert ap.scanD([], ap.createC1(demo()), 0.5) == ([], {})


def test_main_program_first_level():
    r = run_python("import apriori; apriori.main()")
    assert r.stdout.splitlines() == [
        "频繁项集L： [frozenset({5}), frozenset({2}), frozenset({3}), frozenset({1})]",
        "所有候选项集的支持度信息： {frozenset({1}): 0.5, frozenset({3}): 1.0, frozenset({4}): 0.25, "
        "frozenset({2}): 0.75, frozenset({5}): 0.75}"], r.stderr


def test_scan_counts_an_item_once_and_skips_uncounted_candidates():
    D = [{1, 2}, {2, 3}]
    kept, support = ap.scanD(D, [F({9}), F({2}), F({1, 3}), F({3})], 0.5)
    assert kept == [F({3}), F({2})]
    assert list(support.items()) == [(F({2}), 1.0), (F({3}), 0.5)]
    L, s = ap.apriori([[7, 7, 7], [7, 8]], 0.5)
    assert s[F({7})] == 1.0 and L[0] == [F({8}), F({7})]


def test_scan_repeated_candidate_counts_per_occurrence():
    # The count mapping adds 1 per candidate occurrence, as a plain loop does.
    D = [{1, 2}, {1}]
    args = (D, [F({1}), F({2}), F({1})], 0.0)
    assert ap.scanD(*args) == ref.scan_d(*args)
    assert ap.scanD(*args)[1][F({1})] == 2.0


@pytest.mark.parametrize("Lk, k, out", [
    ([F({1}), F({2}), F({3})], 2, [F({1, 2}), F({1, 3}), F({2, 3})]),
    ([F({1, 2}), F({1, 3}), F({2, 3}), F({1, 4})], 3, [F({1, 2, 3}), F({1, 2, 4}), F({1, 3, 4})]),
    ([F({2, 3}), F({3, 5}), F({2, 5}), F({1, 3})], 3, [F({2, 3, 5})]),
    ([], 2, []),
    ([F({"b", "c"}), F({"a", "b"}), F({"b", "d"})], 3, [F({"b", "c", "d"})]),
])
def test_join(Lk, k, out):
    assert ap.aprioriGen(Lk, k) == out


@pytest.mark.parametrize("k, error", [(1, ValueError), (0, ValueError), (-3, ValueError),
                                      (2.5, TypeError)])
def test_join_rejects_bad_k(k, error):
    with pytest.raises(error):
        ap.aprioriGen([F({1}), F({2})], k)


@pytest.mark.parametrize("seed, min_support", [(1, 0.05), (2, 0.1), (3, 0.0)])
def test_generated_data_matches_plain_python(seed, min_support):
    rng = random.Random(seed)
    items = list(range(30))
    weights = [1 / (i + 1) for i in items]
    data = [rng.choices(items, weights, k=rng.randint(1, 8)) for _ in range(300)]
    if min_support == 0.0:
        data = data[:40]
    ours, peer = ap.apriori(data, min_support), ref.apriori(data, min_support)
    assert ours[0] == peer[0]
    assert list(ours[1].items()) == list(peer[1].items())
    D = list(map(set, data))
    C = ref.apriori_gen(peer[0][1], 3)
    assert ap.scanD(D, C, min_support) == ref.scan_d(D, C, min_support)
    assert ap.aprioriGen(peer[0][1], 3) == C


def test_text_items():
    data = [["milk", "bread"], ["bread", "beer"], ["milk", "bread", "beer"]]
    assert ap.apriori(data, 0.6) == ref.apriori(data, 0.6)


def test_bad_input_is_a_python_error():
    with pytest.raises(TypeError):
        ap.apriori([[[1]]])       # unhashable item
    with pytest.raises(TypeError):
        ap.apriori([[1, "a"]])    # items without an order
    with pytest.raises(TypeError):
        ap.apriori(5)


def test_items_that_change_the_data_while_hashed():
    data = [[0, 1], [1, 2]]

    class Sneaky(int):
        def __hash__(self):
            for tx in data:
                tx.clear()
            data.clear()
            return int.__hash__(self)

    data[0].append(Sneaky(5))
    L, support = ap.apriori(data, 0.5)  # no crash; what was read before the change counts
    assert isinstance(L, list) and isinstance(support, dict)


def baskets_around(n, seed):
    """n baskets of 0 to 6 items drawn from 12 (empty baskets, repeated items);
    the last one holds a set first met there."""
    rng = random.Random(seed)
    data = [rng.choices(range(12), k=rng.randint(0, 6)) for _ in range(n)]
    data[-1] = [11, 10, 10, 9]
    return data


@pytest.mark.parametrize("n, min_support", [
    (1, 0.5), (63, 0.1), (64, 0.1), (64, 4 / 64), (65, 0.1), (65, 2 / 65), (129, 0.05), (130, 0.0),
    (100, -1.0), (100, float("nan")),
])
def test_counting_across_transaction_words_matches_plain_python(n, min_support):
    data = baskets_around(n, seed=n)
    ours, peer = ap.apriori(data, min_support), ref.apriori(data, min_support)
    assert ours[0] == peer[0]
    assert list(ours[1].items()) == list(peer[1].items())


def test_equal_items_of_other_types_and_large_numbers_match_plain_python():
    data = [[True, 2 ** 40, -3], [1, 2 ** 20, 2 ** 40], [1.0, 2 ** 20 - 1, -3, 2 ** 40],
            [2 ** 20, 2 ** 20 - 1, 1], [], [-3, 2 ** 40, 1]]
    ours, peer = ap.apriori(data, 0.3), ref.apriori(data, 0.3)
    assert ours[0] == peer[0]
    assert list(ours[1].items()) == list(peer[1].items())
    assert ours[1][F({1, 2 ** 40})] == 4 / 6


def test_item_sets_of_plain_items_are_left_to_reference_counting():
    class Tag(int):  # its instances may hold references (a __dict__)
        pass

    tag = Tag(7)
    L, support = ap.apriori([[1, 3, 2.5], [1, 3], [tag, 1]], 0.3)
    plain = [s for s in support if tag not in s]
    assert plain and not any(gc.is_tracked(s) for s in plain)
    assert all(gc.is_tracked(s) for s in support if tag in s)

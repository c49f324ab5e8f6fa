"""Times league_table: ranking a group of 4,000 candidates on 5 attributes and
taking its ten front slices, against the same ranking written in Python with
`sorted` per attribute (same values, same ties, same results checked). The
"rank" log channel is switched off for both sides, so only the ranking counts.

    bin/python bench/bench_league_table.py [--repeats N] [--size N]
"""
import argparse
import random
import time

from common import define
from frame import league_table as lt

ATTRS = [("growth", True), ("pe", False), ("roe", True), ("market_value", False), ("volume", True)]


class PyRankObj:
    def __init__(self):
        self.id = 0
        self.attrs = {}
        self.attr_rank = {}

    def append(self, name, value):
        self.attrs[name] = value
        self.attr_rank[name] = 999999

    def set_rank(self, name, rank):
        self.attr_rank[name] = rank

    def total_rank(self):
        return sum(self.attr_rank.values(), 0)


class PyRankGroup:
    def __init__(self):
        self.objs = {}
        self.rank_type = {}

    def set_rank_type(self, name, sort_reverse):
        self.rank_type[name] = sort_reverse

    def append(self, group, objs):
        if objs:
            names = [n for n in self.rank_type if any(n in o.attrs for o in objs.values())]
            for name in names:
                ordered = sorted(objs.values(), key=lambda o: o.attrs[name], reverse=self.rank_type[name])
                for rank, o in enumerate(ordered, 1):
                    o.set_rank(name, rank)
        self.objs[group] = objs

    def get_front(self, group, slice_num, index):
        objs = self.objs.get(group)
        if objs is None:
            return None
        ordered = sorted(objs.values(), key=lambda o: o.total_rank())
        size = len(ordered) // slice_num
        return [o.id for o in ordered[index * size:index * size + size]]


def candidates(cls, size):
    rng = random.Random(7)
    objs = {}
    for i in range(size):
        o = cls()
        o.id = "SH.%06d" % i
        for name, _ in ATTRS:
            o.append(name, round(rng.uniform(-50, 50), 1))  # one decimal: many ties
        objs[o.id] = o
    return objs


def run(group_cls, obj_cls, size):
    objs = candidates(obj_cls, size)
    g = group_cls()
    for name, reverse in ATTRS:
        g.set_rank_type(name, reverse)
    start = time.perf_counter()
    g.append(20200102, objs)
    fronts = [g.get_front(20200102, 10, i) for i in range(10)]
    elapsed = time.perf_counter() - start
    return elapsed, fronts, {k: dict(o.attr_rank) for k, o in objs.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--size", type=int, default=4000)
    args = ap.parse_args()
    define.g_log_switch["rank"] = False

    ours, peer = [], []
    for _ in range(args.repeats):
        t, fronts, ranks = run(lt.rank_group, lt.rank_obj, args.size)
        ours.append(t)
        t, py_fronts, py_ranks = run(PyRankGroup, PyRankObj, args.size)
        peer.append(t)
        assert fronts == py_fronts and ranks == py_ranks, "rankings differ"
    a, b = min(ours), min(peer)
    print(f"rank {args.size} candidates x {len(ATTRS)} attributes + 10 front slices, best of {args.repeats}:")
    print(f"  league_table {a * 1e3:8.3f} ms")
    print(f"  Python sorted {b * 1e3:7.3f} ms")
    print(f"  ratio {b / a:.1f}x")


if __name__ == "__main__":
    main()

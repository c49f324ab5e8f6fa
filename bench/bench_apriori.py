"""Times `apriori.apriori` against the same algorithm in pure Python
(bench/apriori_reference.py) on 10,000 generated baskets of 10 to 20 items drawn
with a skewed (Zipf-like) distribution from 200 items, minimum support 0.02.
Both must give identical item sets, supports and orders."""
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import apriori  # noqa: E402
import apriori_reference as ref  # noqa: E402

BASKETS = 10_000
ITEMS = 200
MIN_SUPPORT = 0.02


def baskets(seed=20181):
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(ITEMS)]
    items = list(range(ITEMS))
    return [rng.choices(items, weights, k=rng.randint(10, 20)) for _ in range(BASKETS)]


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    data = baskets()
    ours_t, ours = best(lambda: apriori.apriori(data, MIN_SUPPORT), 5)
    peer_t, peer = best(lambda: ref.apriori(data, MIN_SUPPORT), 1)
    same = ours[0] == peer[0] and list(ours[1].items()) == list(peer[1].items())
    levels = [len(level) for level in ours[0]]
    print("apriori: %d baskets, %d items, min support %.2f: levels %s, %d supports"
          % (BASKETS, ITEMS, MIN_SUPPORT, levels, len(ours[1])))
    print("  ours   %8.1f ms (best of 5)" % (ours_t * 1e3))
    print("  Python %8.1f ms" % (peer_t * 1e3))
    print("  ratio  %8.1fx  identical results: %s" % (peer_t / ours_t, same))
    if not same:
        sys.exit("results differ")


if __name__ == "__main__":
    main()

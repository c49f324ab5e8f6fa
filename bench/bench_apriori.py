"""Times `apriori.apriori` against the same algorithm in pure Python
(bench/apriori_reference.py) on 10,000 generated baskets of 10 to 20 items drawn
with a skewed (Zipf-like) distribution from 200 items, minimum support 0.02.
Both must give identical item sets, supports and orders.

Then against mlxtend's `apriori` on three such sets (2,000 baskets of 50 items at
support 0.05, 10,000 of 200 at 0.02, 20,000 of 300 at 0.03), mlxtend timed on its
prepared one-hot frame; both must find the same frequent sets and supports."""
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


PEER_SETS = ((2_000, 50, 0.05), (10_000, 200, 0.02), (20_000, 300, 0.03))


def baskets(n=BASKETS, n_items=ITEMS, seed=20181):
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) ** 0.8 for rank in range(n_items)]
    items = list(range(n_items))
    return [rng.choices(items, weights, k=rng.randint(10, 20)) for _ in range(n)]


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
    against_mlxtend()


def against_mlxtend():
    import pandas as pd
    from mlxtend.frequent_patterns import apriori as mlxtend_apriori
    from mlxtend.preprocessing import TransactionEncoder

    print("apriori against mlxtend %s (its one-hot frame prepared)" % mlxtend_version())
    for n, n_items, min_support in PEER_SETS:
        data = baskets(n, n_items)
        encoder = TransactionEncoder()
        frame = pd.DataFrame(encoder.fit(data).transform(data), columns=encoder.columns_)
        ours_t, ours = best(lambda: apriori.apriori(data, min_support), 5)
        peer_t, peer = best(lambda: mlxtend_apriori(frame, min_support=min_support), 3)
        frequent = {s: ours[1][s] for level in ours[0] for s in level}
        found = dict(zip(peer["itemsets"], peer["support"].astype(float)))
        same = frequent == found
        print("  %6d baskets x %3d items at %.2f: ours %7.1f ms, mlxtend %7.1f ms, "
              "ratio %5.1fx  same sets and supports: %s"
              % (n, n_items, min_support, ours_t * 1e3, peer_t * 1e3, peer_t / ours_t, same))
        if not same:
            sys.exit("results differ from mlxtend")


def mlxtend_version():
    import mlxtend
    return mlxtend.__version__


if __name__ == "__main__":
    main()

"""Apriori in pure Python, step for step as the `apriori` module mines: the peer of
bench_apriori.py and the reference its tests compare against."""


def create_c1(data_set):
    c1 = []
    for transaction in data_set:
        for item in transaction:
            if [item] not in c1:
                c1.append([item])
    c1.sort()
    return list(map(frozenset, c1))


def scan_d(D, Ck, min_support):
    counts = {}
    for tid in D:
        for can in Ck:
            if can.issubset(tid):
                counts[can] = counts.get(can, 0) + 1
    n = float(len(D))
    kept, support = [], {}
    for key in counts:
        s = counts[key] / n
        if s >= min_support:
            kept.insert(0, key)
        support[key] = s
    return kept, support


def apriori_gen(Lk, k):
    out = []
    for i in range(len(Lk)):
        for j in range(i + 1, len(Lk)):
            if sorted(Lk[i])[:k - 2] == sorted(Lk[j])[:k - 2]:
                out.append(Lk[i] | Lk[j])
    return out


def apriori(data_set, min_support=0.5):
    c1 = create_c1(data_set)
    D = list(map(set, data_set))
    L1, support = scan_d(D, c1, min_support)
    L = [L1]
    k = 2
    while len(L[k - 2]) > 0:
        Ck = apriori_gen(L[k - 2], k)
        Lk, sup_k = scan_d(D, Ck, min_support)
        support.update(sup_k)
        L.append(Lk)
        k += 1
    return L, support

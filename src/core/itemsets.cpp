#include "qtcore/itemsets.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace qt::itemsets {

namespace {

// Candidate indices grouped by a key, each group in candidate order.
struct Groups {
    std::vector<std::size_t> start;  // group g: members[start[g] .. start[g + 1])
    std::vector<std::size_t> members;

    template <typename KeyOf>
    void build(std::size_t n_groups, const std::vector<std::size_t> &cands, KeyOf &&key_of) {
        start.assign(n_groups + 1, 0);
        for (std::size_t c : cands)
            ++start[key_of(c) + 1];
        for (std::size_t g = 0; g < n_groups; ++g)
            start[g + 1] += start[g];
        members.resize(cands.size());
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t c : cands)
            members[fill[key_of(c)]++] = c;
    }
    std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
};

std::uint64_t pair_key(Id a, Id b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

}  // namespace

Counts count(const SetList &transactions, const SetList &candidates,
             const std::vector<std::uint64_t> &weight, std::size_t n_items) {
    const std::size_t nc = candidates.size();
    Counts out;
    out.count.assign(nc, 0);

    // Empty candidates are in every transaction; single items are looked up by
    // their item; longer candidates by their two smallest items, or, when a
    // transaction has too many pairs, found among the candidates of its items.
    std::vector<std::size_t> empty, singles, longer;
    for (std::size_t c = 0; c < nc; ++c) {
        std::size_t n = candidates.length(c);
        (n == 0 ? empty : n == 1 ? singles : longer).push_back(c);
    }
    Groups by_item, by_first, by_pair;
    by_item.build(n_items, singles, [&](std::size_t c) { return candidates.begin(c)[0]; });
    by_first.build(n_items, longer, [&](std::size_t c) { return candidates.begin(c)[0]; });
    std::unordered_map<std::uint64_t, std::size_t> pair_group;
    {
        std::vector<std::size_t> group_of(nc);
        for (std::size_t c : longer) {
            const Id *items = candidates.begin(c);
            auto [it, added] = pair_group.try_emplace(pair_key(items[0], items[1]), pair_group.size());
            group_of[c] = it->second;
        }
        by_pair.build(pair_group.size(), longer, [&](std::size_t c) { return group_of[c]; });
    }

    std::vector<std::uint32_t> mark(n_items, 0);
    std::vector<std::size_t> fresh;
    const std::size_t nt = transactions.size();
    for (std::size_t t = 0; t < nt; ++t) {
        const auto stamp = static_cast<std::uint32_t>(t + 1);
        const Id *tx = transactions.begin(t);
        const std::size_t len = transactions.length(t);
        for (std::size_t i = 0; i < len; ++i)
            mark[tx[i]] = stamp;
        fresh.clear();
        auto hit = [&](std::size_t c) {
            if (out.count[c] == 0)
                fresh.push_back(c);
            out.count[c] += weight[c];
        };
        // Candidates whose items from `from` on are all in the transaction.
        auto check = [&](const Groups &g, std::size_t group, std::size_t from) {
            for (std::size_t b = g.start[group]; b < g.start[group + 1]; ++b) {
                const std::size_t c = g.members[b];
                const Id *items = candidates.begin(c);
                const std::size_t n = candidates.length(c);
                std::size_t j = from;
                while (j < n && mark[items[j]] == stamp)
                    ++j;
                if (j == n)
                    hit(c);
            }
        };
        for (std::size_t c : empty)
            hit(c);
        std::size_t by_first_work = 0;
        for (std::size_t i = 0; i < len; ++i) {
            by_first_work += by_first.size(tx[i]);
            for (std::size_t b = by_item.start[tx[i]]; b < by_item.start[tx[i] + 1]; ++b)
                hit(by_item.members[b]);
        }
        if (len * (len - 1) / 2 < by_first_work) {
            for (std::size_t i = 0; i + 1 < len; ++i)
                for (std::size_t j = i + 1; j < len; ++j) {
                    auto it = pair_group.find(pair_key(tx[i], tx[j]));
                    if (it != pair_group.end())
                        check(by_pair, it->second, 2);
                }
        } else {
            for (std::size_t i = 0; i < len; ++i)
                check(by_first, tx[i], 1);
        }
        std::sort(fresh.begin(), fresh.end());
        out.order.insert(out.order.end(), fresh.begin(), fresh.end());
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> join_pairs(const SetList &level, std::size_t k) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    const std::size_t m = level.size();
    const std::size_t p = k - 2;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t li = std::min(p, level.length(i));
        const Id *a = level.begin(i);
        for (std::size_t j = i + 1; j < m; ++j) {
            if (std::min(p, level.length(j)) != li)
                continue;
            if (li == 0 || std::memcmp(a, level.begin(j), li * sizeof(Id)) == 0)
                pairs.emplace_back(i, j);
        }
    }
    return pairs;
}

void merge_union(const Id *a, std::size_t na, const Id *b, std::size_t nb, std::vector<Id> &out) {
    out.clear();
    std::set_union(a, a + na, b, b + nb, std::back_inserter(out));
}

}  // namespace qt::itemsets

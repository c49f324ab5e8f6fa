/*
 * Counts the transactions that hold each candidate item set, and grows frequent sets level by
 * level. count() walks the transactions and looks candidates up by item or by pair. mine() reads
 * them only to count single items and to fill one bitset of transactions per kept item; a longer
 * set's count then comes from ANDing the bitsets of two shorter sets, which join_pairs() picks and
 * merge_union() merges. Both routes order candidates by first transaction, then by index. Items
 * must be below n_items, distinct and ascending within a set or transaction, since pair keys,
 * grouping and unions rely on it.
 */
#include "qtcore/itemsets.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace qt::itemsets {

namespace {

// Candidate indices grouped by a key, each group in candidate order.
struct Groups {
    std::vector<std::size_t> start;  // group g: members[start[g] .. start[g + 1])
    std::vector<std::size_t> members;

    // A stable counting sort: sizes are tallied one place ahead, then summed into start offsets.
    // Candidates 5, 7, 9 with keys 1, 0, 1 give start {0, 1, 3} and members {7, 5, 9}. Keys must
    // be below n_groups.
    template <typename KeyOf>
    void build(std::size_t n_groups, const std::vector<std::size_t> &cands, KeyOf &&key_of) {
        start.assign(n_groups + 1, 0);
        for (std::size_t c : cands)
            ++start[key_of(c) + 1];
        for (std::size_t g = 0; g < n_groups; ++g)
            start[g + 1] += start[g];
        members.resize(cands.size());
        // Write positions are a copy, because start must still hold the group bounds afterwards.
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t c : cands)
            members[fill[key_of(c)]++] = c;
    }
    std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
};

// The key depends on order: (1, 2) and (2, 1) differ, so both sides must pass the smaller item
// first.
std::uint64_t pair_key(Id a, Id b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

using Word = std::uint64_t;
constexpr std::size_t kBits = 64;
constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// out = a & b over `words` words; the number of bits set in out.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint64_t and_count(const Word *a, const Word *b, Word *out, std::size_t words) {
    std::uint64_t n = 0;
    for (std::size_t w = 0; w < words; ++w) {
        out[w] = a[w] & b[w];
        n += static_cast<std::uint64_t>(std::popcount(out[w]));
    }
    return n;
}

// The lowest bit set (a bitset with a bit set).
std::size_t first_bit(const Word *bits) {
    std::size_t w = 0;
    // There is no bound here, so an all-zero bitset would run off the end; mine() calls this only
    // after a nonzero count. If word 0 is empty and word 1 is 8, the result is 64 + 3 = 67.
    while (!bits[w])
        ++w;
    return w * kBits + static_cast<std::size_t>(std::countr_zero(bits[w]));
}

// counts.order from each candidate's first transaction (kNever: not counted),
// by transaction, then by candidate index.
void order_by_first(const std::vector<std::size_t> &first, std::size_t n_tx, Counts &counts) {
    // Another counting sort, advancing the offsets in place. With three transactions, first = {2,
    // kNever, 0, 2} gives the order {2, 0, 3}.
    std::vector<std::size_t> start(n_tx + 1, 0);
    for (std::size_t f : first)
        if (f != kNever)
            ++start[f + 1];
    for (std::size_t t = 0; t < n_tx; ++t)
        start[t + 1] += start[t];
    counts.order.resize(start[n_tx]);
    for (std::size_t c = 0; c < first.size(); ++c)
        if (first[c] != kNever)
            counts.order[start[first[c]]++] = c;
}

// The level of counted candidates: `first` holds each one's first transaction
// (kNever: not counted).
Level counted(const SetList &candidates, const std::vector<std::uint64_t> &count,
              const std::vector<std::size_t> &first, std::size_t n, double min_support,
              Counts &scratch) {
    // scratch.order maps a position in the level back to its candidate index; mine() needs that
    // mapping after the call to find bitsets.
    order_by_first(first, n, scratch);
    Level level;
    level.count.reserve(scratch.order.size());
    for (std::size_t c : scratch.order) {
        level.sets.add(candidates.begin(c), candidates.length(c));
        level.count.push_back(count[c]);
    }
    // Kept positions are listed from last to first, which also sets the order in which the next
    // level's sets are joined.
    for (std::size_t p = level.count.size(); p-- > 0;)
        if (is_kept(level.count[p], n, min_support))
            level.kept.push_back(p);
    return level;
}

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
            // The size is read before the insertion, so new pairs are numbered 0, 1, 2 and so on,
            // and a repeated pair keeps its first number.
            auto [it, added] = pair_group.try_emplace(pair_key(items[0], items[1]), pair_group.size());
            group_of[c] = it->second;
        }
        by_pair.build(pair_group.size(), longer, [&](std::size_t c) { return group_of[c]; });
    }

    std::vector<std::uint32_t> mark(n_items, 0);
    std::vector<std::size_t> fresh;
    const std::size_t nt = transactions.size();
    for (std::size_t t = 0; t < nt; ++t) {
        // A stamp per transaction saves clearing mark each time; it starts at 1 because 0 means
        // the item was never seen.
        const auto stamp = static_cast<std::uint32_t>(t + 1);
        const Id *tx = transactions.begin(t);
        const std::size_t len = transactions.length(t);
        for (std::size_t i = 0; i < len; ++i)
            mark[tx[i]] = stamp;
        fresh.clear();
        auto hit = [&](std::size_t c) {
            // A zero count stands for a candidate not met before, so weights must be nonzero for
            // it to enter the order just once.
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
                // The items before `from` were already matched by the lookup: two for a pair, one
                // for a first item.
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
        // Takes the route with fewer steps. Four items make 6 pairs: with 10 candidates under
        // their first items the pairs are looked up, with 5 the candidates are scanned.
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
        // Hits arrive in lookup order, which depends on the route taken; sorting makes the result
        // independent of it.
        std::sort(fresh.begin(), fresh.end());
        out.order.insert(out.order.end(), fresh.begin(), fresh.end());
    }
    return out;
}

std::vector<Level> mine(const SetList &transactions, std::size_t n_items, double min_support) {
    // Rounded up to whole words: 130 transactions take 3.
    const std::size_t n = transactions.size(), words = (n + kBits - 1) / kBits;
    std::vector<Level> levels;
    Counts order;  // the last level's order of first counting: its candidate at each place
    {
        SetList items;
        std::vector<std::uint64_t> count(n_items, 0);
        std::vector<std::size_t> first(n_items, kNever);
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t i = 0; i < transactions.length(t); ++i) {
                const Id id = transactions.begin(t)[i];
                if (count[id]++ == 0)
                    first[id] = t;
            }
        // Every id is added, even unused ones, so that a candidate's index equals its id in count
        // and first.
        for (std::size_t i = 0; i < n_items; ++i) {
            const Id id = static_cast<Id>(i);
            items.add(&id, 1);
        }
        levels.push_back(counted(items, count, first, n, min_support, order));
    }
    // The transactions holding each kept set of the last level, in kept order.
    std::vector<Word> bits(levels[0].kept.size() * words, 0);
    {
        // Maps an item to its row in bits; items that were not kept have no row and are skipped
        // below.
        std::vector<std::size_t> place(n_items, kNever);
        for (std::size_t p = 0; p < levels[0].kept.size(); ++p)
            place[levels[0].sets.begin(levels[0].kept[p])[0]] = p;
        // Transaction 70 sets bit 6 of word 1 in the item's row.
        for (std::size_t t = 0; t < n; ++t)
            for (std::size_t i = 0; i < transactions.length(t); ++i)
                if (const std::size_t p = place[transactions.begin(t)[i]]; p != kNever)
                    bits[p * words + t / kBits] |= Word{1} << (t % kBits);
    }
    std::vector<Id> merged;
    // Stops after a level with nothing kept, and that level stays in the result.
    for (std::size_t k = 2; !levels.back().kept.empty(); ++k) {
        SetList level;
        for (std::size_t p : levels.back().kept)
            level.add(levels.back().sets.begin(p), levels.back().sets.length(p));
        // The indices in pairs refer to the kept order, which is also the row order of bits.
        const auto pairs = join_pairs(level, k);
        SetList candidates;
        std::vector<std::uint64_t> count(pairs.size(), 0);
        std::vector<std::size_t> first(pairs.size(), kNever);
        // The bitsets of the candidates kept, in candidate order (`slot`).
        std::vector<Word> found;
        std::vector<std::size_t> slot(pairs.size(), kNever);
        std::size_t n_found = 0;
        for (std::size_t c = 0; c < pairs.size(); ++c) {
            const auto [i, j] = pairs[c];
            merge_union(level.begin(i), level.length(i), level.begin(j), level.length(j), merged);
            candidates.add(merged.data(), merged.size());
            // Room for one more bitset. A candidate that is not kept leaves n_found alone, so the
            // next one overwrites its row. The pointer is taken after the resize, which may move
            // the storage.
            found.resize((n_found + 1) * words);
            Word *out = found.data() + n_found * words;
            count[c] = and_count(bits.data() + i * words, bits.data() + j * words, out, words);
            if (count[c] == 0)
                continue;
            // Bits follow transaction order, so the lowest one is the first transaction holding
            // the set.
            first[c] = first_bit(out);
            if (is_kept(count[c], n, min_support))
                slot[c] = n_found++;
        }
        levels.push_back(counted(candidates, count, first, n, min_support, order));
        const std::vector<std::size_t> &kept = levels.back().kept;
        // The old rows can go now that each candidate is counted. New rows follow the kept order:
        // position to candidate through order, then candidate to row through slot. Kept sets have
        // a slot because counted() applies the same test.
        bits.resize(kept.size() * words);
        for (std::size_t p = 0; p < kept.size(); ++p)
            std::memcpy(bits.data() + p * words, found.data() + slot[order.order[kept[p]]] * words,
                        words * sizeof(Word));
    }
    return levels;
}

std::vector<std::pair<std::size_t, std::size_t>> join_pairs(const SetList &level, std::size_t k) {
    // Sets grouped by their smallest k - 2 items; a set pairs with the later
    // sets of its group.
    const std::size_t m = level.size();
    // k must be at least 2. At k = 2 the shared head is empty, so all sets fall into one group and
    // each pairs with every later one.
    const std::size_t p = k - 2;
    auto head = [&](std::size_t i) { return std::min(p, level.length(i)); };
    auto hash = [&](std::size_t i) {
        std::size_t h = head(i);
        for (std::size_t x = 0; x < head(i); ++x)
            h = h * 1000003u ^ level.begin(i)[x];
        return h;
    };
    auto same = [&](std::size_t i, std::size_t j) {
        return head(i) == head(j) && std::memcmp(level.begin(i), level.begin(j), head(i) * sizeof(Id)) == 0;
    };
    // The keys are set indices, but hashing and equality look at the heads, so finding i finds the
    // first set with the same head.
    std::unordered_map<std::size_t, std::size_t, decltype(hash), decltype(same)> group_of(m, hash, same);
    std::vector<std::size_t> group(m);
    for (std::size_t i = 0; i < m; ++i)
        group[i] = group_of.try_emplace(i, group_of.size()).first->second;
    Groups members;
    std::vector<std::size_t> all(m);
    for (std::size_t i = 0; i < m; ++i)
        all[i] = i;
    members.build(group_of.size(), all, [&](std::size_t i) { return group[i]; });
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<std::size_t> next(members.start.begin(), members.start.end() - 1);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t g = group[i];
        // Members are visited in ascending order, so the increment steps past set i itself. A
        // group {0, 2, 3} yields (0, 2), (0, 3) and (2, 3), and no pair comes twice.
        for (std::size_t b = ++next[g]; b < members.start[g + 1]; ++b)
            pairs.emplace_back(i, members.members[b]);
    }
    return pairs;
}

// Both inputs must be sorted; shared items appear once, so {1, 2} and {1, 3} give {1, 2, 3}. The
// inputs must not point into out, which is cleared first.
void merge_union(const Id *a, std::size_t na, const Id *b, std::size_t nb, std::vector<Id> &out) {
    out.clear();
    std::set_union(a, a + na, b, b + nb, std::back_inserter(out));
}

}  // namespace qt::itemsets

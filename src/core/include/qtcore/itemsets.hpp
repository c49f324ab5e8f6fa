// Apriori's level work over item ids: counting candidates in transactions and
// joining the kept sets of one level into the candidates of the next.
//
// An item set is a run of distinct ids in ascending order; ids follow the
// items' own ascending order, so the smallest ids are the smallest items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qt::itemsets {

using Id = std::uint32_t;

// Item sets stored back to back: set i is items[start[i] .. start[i + 1]).
struct SetList {
    std::vector<Id> items;
    std::vector<std::size_t> start{0};

    std::size_t size() const { return start.size() - 1; }
    const Id *begin(std::size_t i) const { return items.data() + start[i]; }
    std::size_t length(std::size_t i) const { return start[i + 1] - start[i]; }
    void add(const Id *first, std::size_t n) {
        items.insert(items.end(), first, first + n);
        start.push_back(items.size());
    }
};

// Counts of one scan. `order` lists the candidates counted at least once in
// the order of their first counting: by transaction, then by candidate index.
struct Counts {
    std::vector<std::uint64_t> count;
    std::vector<std::size_t> order;
};

// Counts each candidate in every transaction holding all its items; a
// candidate adds `weight[c]` per such transaction. Ids are below `n_items`.
Counts count(const SetList &transactions, const SetList &candidates,
             const std::vector<std::uint64_t> &weight, std::size_t n_items);

// Whether a set counted `count` times in `n` transactions has the support
// (count / n) to be kept.
inline bool is_kept(std::uint64_t count, std::size_t n, double min_support) {
    return static_cast<double>(count) / static_cast<double>(n) >= min_support;
}

// One level of a whole mining: the candidates counted at least once, in the
// order of their first counting, their counts, and the kept ones (places in
// `sets`, in the reverse order of first counting).
struct Level {
    SetList sets;
    std::vector<std::uint64_t> count;
    std::vector<std::size_t> kept;
};

// Apriori over the transactions from the single items 0 .. n_items - 1 on:
// each level's candidates are the joined kept sets of the level before, until
// a level keeps none. Gives what `count` and `join_pairs` give level by level,
// counting with one bitset over the transactions per kept set.
std::vector<Level> mine(const SetList &transactions, std::size_t n_items, double min_support);

// Pairs (i, j), i < j, of sets whose smallest k - 2 items (all of a shorter
// set) are equal, in pair order; their unions are the candidates of k items.
// `k` must be at least 2.
std::vector<std::pair<std::size_t, std::size_t>> join_pairs(const SetList &level, std::size_t k);

// The union of two item sets, ascending.
void merge_union(const Id *a, std::size_t na, const Id *b, std::size_t nb, std::vector<Id> &out);

}  // namespace qt::itemsets

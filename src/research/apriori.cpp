// Frequent item sets by the Apriori method. Items become dense ids in their
// ascending order; counting and joining run natively over the ids, and Python
// item sets (frozensets) are made only for what the results show.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/record_template.hpp"
#include "qtcore/itemsets.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace nb = nanobind;
using qt::itemsets::Id;
using qt::itemsets::SetList;

namespace {

// Items met so far and their ids. Exact ints of small values are found again
// by value, without hashing, once the mapping has given their id.
struct Items {
    nb::dict id_of;
    std::vector<nb::object> item;
    std::vector<bool> tracked;  // a set holding the item is tracked by the collector
    std::vector<Id> small_id;   // at value v: the id of the exact int v plus 1, or 0

    // The id of `value`, adding it when new (`add`), or -1.
    long long find(nb::handle value, bool add) {
        if (!PyLong_CheckExact(value.ptr()))
            return lookup(value, add);
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
        if (overflow || v < 0 || v >= kSmall)
            return lookup(value, add);
        const auto at = static_cast<std::size_t>(v);
        if (at < small_id.size() && small_id[at])
            return small_id[at] - 1;
        const long long id = lookup(value, add);
        if (id >= 0) {
            if (at >= small_id.size())
                small_id.resize(at + 1, 0);
            small_id[at] = static_cast<Id>(id + 1);
        }
        return id;
    }

    // Renumbers the items in ascending order (Python's `<`); the new id of
    // each former one.
    std::vector<Id> sort() {
        nb::list all;
        for (const nb::object &v : item)
            all.append(v);
        nb::object ordered = nb::module_::import_("builtins").attr("sorted")(all);
        nb::dict former = id_of;
        id_of = nb::dict();
        item.clear();
        tracked.clear();
        small_id.clear();
        std::vector<Id> renumbered(nb::len(former));
        for (nb::handle v : ordered) {
            const auto id = static_cast<Id>(find(v, true));
            renumbered[nb::cast<std::size_t>(former[v])] = id;
        }
        return renumbered;
    }

private:
    static constexpr long kSmall = 1 << 20;

    long long lookup(nb::handle value, bool add) {
        PyObject *found = PyDict_GetItemWithError(id_of.ptr(), value.ptr());
        if (found)
            return PyLong_AsLongLong(found);
        if (PyErr_Occurred())
            throw nb::python_error();
        if (!add)
            return -1;
        if (item.size() >= std::numeric_limits<Id>::max() - 1)
            qt::kit::raise(PyExc_OverflowError, "too many distinct items");
        auto id = static_cast<long long>(item.size());
        id_of[value] = nb::int_(id);
        item.push_back(nb::borrow(value));
        tracked.push_back(qt::bind::needs_tracking(value.ptr()));
        return id;
    }
};

// Iterates the elements of an iterable.
template <typename F> void each(nb::handle iterable, F &&f) {
    nb::object seq = nb::steal(PySequence_Fast(iterable.ptr(), "expected an iterable"));
    if (!seq.is_valid())
        throw nb::python_error();
    // An item's __hash__ or __eq__ may change a list while it is walked.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        f(item);
    }
}

// The ids of a set's items, ascending and distinct; false when an item is unknown
// (and `add` is off).
bool to_ids(nb::handle set, Items &items, bool add, std::vector<Id> &ids) {
    ids.clear();
    bool known = true;
    each(set, [&](nb::handle v) {
        long long id = items.find(v, add);
        if (id < 0)
            known = false;
        else
            ids.push_back(static_cast<Id>(id));
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return known;
}

// The distinct items of a data set, ascending.
Items distinct_items(nb::handle dataSet) {
    Items items;
    each(dataSet, [&](nb::handle tx) { each(tx, [&](nb::handle v) { items.find(v, true); }); });
    items.sort();
    return items;
}

SetList transactions_of(nb::handle D, Items &items, bool add) {
    SetList out;
    std::vector<Id> ids;
    each(D, [&](nb::handle tx) {
        to_ids(tx, items, add, ids);
        out.add(ids.data(), ids.size());
    });
    return out;
}

// The transactions of a data set and their items, in one reading.
SetList all_transactions(nb::handle dataSet, Items &items) {
    SetList tx = transactions_of(dataSet, items, true);
    const std::vector<Id> renumbered = items.sort();
    for (Id &id : tx.items)
        id = renumbered[id];
    for (std::size_t t = 0; t < tx.size(); ++t)
        std::sort(tx.items.begin() + static_cast<std::ptrdiff_t>(tx.start[t]),
                  tx.items.begin() + static_cast<std::ptrdiff_t>(tx.start[t + 1]));
    return tx;
}

double number(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// A set of atomic items (numbers, text) cannot be part of a cycle: the
// collector need not track it.
nb::object frozenset_of(const Id *ids, std::size_t n, const Items &items) {
    nb::object s = nb::steal(PyFrozenSet_New(nullptr));
    if (!s.is_valid())
        throw nb::python_error();
    bool tracked = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (PySet_Add(s.ptr(), items.item[ids[i]].ptr()) < 0)
            throw nb::python_error();
        tracked = tracked || items.tracked[ids[i]];
    }
    if (!tracked)
        PyObject_GC_UnTrack(s.ptr());
    return s;
}

// The kept list of one scan (reverse order of first counting, support >=
// minSupport) from its `m` counted candidates in the order of first counting;
// their support entries go to `support` in that order.
template <typename Count, typename Key>
nb::list finish_scan(std::size_t m, Count &&count, Key &&key, std::size_t n, double min_support,
                     nb::dict &support) {
    const double total = static_cast<double>(n);
    std::vector<nb::object> keys;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t c = count(i);
        nb::object k = key(i);
        if (qt::itemsets::is_kept(c, n, min_support))
            keys.push_back(k);
        if (PyDict_SetItem(support.ptr(), k.ptr(), nb::float_(static_cast<double>(c) / total).ptr()) < 0)
            throw nb::python_error();
    }
    nb::list kept = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    if (!kept.is_valid())
        throw nb::python_error();
    for (std::size_t i = 0; i < keys.size(); ++i)
        PyList_SET_ITEM(kept.ptr(), static_cast<Py_ssize_t>(i), keys[keys.size() - 1 - i].release().ptr());
    return kept;
}

nb::object load_data_set() {
    auto row = [](std::initializer_list<int> v) {
        nb::list l;
        for (int x : v)
            l.append(nb::int_(x));
        return l;
    };
    nb::list data;
    data.append(row({1, 3, 4}));
    data.append(row({2, 3, 5}));
    data.append(row({1, 2, 3, 5}));
    data.append(row({2, 3, 5}));
    return data;
}

nb::list create_c1(nb::handle dataSet) {
    Items items = distinct_items(dataSet);
    nb::list out;
    for (std::size_t i = 0; i < items.item.size(); ++i) {
        Id id = static_cast<Id>(i);
        out.append(frozenset_of(&id, 1, items));
    }
    return out;
}

nb::tuple scan_d(nb::handle D, nb::handle Ck, nb::handle minSupport) {
    double min_support = number(minSupport);
    Items items;
    SetList tx = transactions_of(D, items, true);

    // Equal candidates share one count; each occurrence adds to it.
    nb::dict unique;
    std::vector<nb::object> key_of;
    std::vector<long long> slot;  // unique key -> candidate index, -1: never counted
    SetList candidates;
    std::vector<std::uint64_t> weight;
    std::vector<std::size_t> candidate_key;
    std::vector<Id> ids;
    each(Ck, [&](nb::handle cand) {
        PyObject *found = PyDict_GetItemWithError(unique.ptr(), cand.ptr());
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        if (found) {
            long long s = slot[PyLong_AsSize_t(found)];
            if (s >= 0)
                ++weight[static_cast<std::size_t>(s)];
            return;
        }
        unique[cand] = nb::int_(key_of.size());
        key_of.push_back(nb::borrow(cand));
        if (!to_ids(cand, items, false, ids)) {
            slot.push_back(-1);
            return;
        }
        slot.push_back(static_cast<long long>(candidates.size()));
        candidate_key.push_back(key_of.size() - 1);
        candidates.add(ids.data(), ids.size());
        weight.push_back(1);
    });

    qt::itemsets::Counts counts;
    {
        nb::gil_scoped_release unlocked;
        counts = qt::itemsets::count(tx, candidates, weight, items.item.size());
    }
    nb::dict support;
    nb::list kept = finish_scan(
        counts.order.size(), [&](std::size_t i) { return counts.count[counts.order[i]]; },
        [&](std::size_t i) { return key_of[candidate_key[counts.order[i]]]; }, tx.size(), min_support,
        support);
    return nb::make_tuple(kept, support);
}

nb::list apriori_gen(nb::handle Lk, nb::handle k_arg) {
    PyObject *index = PyNumber_Index(k_arg.ptr());
    if (!index)
        throw nb::python_error();
    long long k = PyLong_AsLongLong(nb::steal(index).ptr());
    if (k == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw nb::python_error();
        PyErr_Clear();
        k = std::numeric_limits<long long>::max();
    }
    if (k < 2)
        qt::kit::raise(PyExc_ValueError, "aprioriGen needs k >= 2");

    std::vector<nb::object> sets;
    each(Lk, [&](nb::handle s) { sets.push_back(nb::borrow(s)); });
    Items items;
    for (const nb::object &s : sets)
        each(s, [&](nb::handle v) { items.find(v, true); });
    items.sort();
    SetList level;
    std::vector<Id> ids;
    for (const nb::object &s : sets) {
        to_ids(s, items, false, ids);
        level.add(ids.data(), ids.size());
    }
    auto pairs = qt::itemsets::join_pairs(level, static_cast<std::size_t>(std::min<long long>(
                                                     k, std::numeric_limits<int>::max())));
    nb::list out;
    for (auto [i, j] : pairs) {
        PyObject *u = PyNumber_Or(sets[i].ptr(), sets[j].ptr());
        if (!u)
            throw nb::python_error();
        out.append(nb::steal(u));
    }
    return out;
}

nb::tuple apriori(nb::handle dataSet, nb::handle minSupport) {
    double min_support = number(minSupport);
    Items items;
    SetList tx = all_transactions(dataSet, items);
    std::vector<qt::itemsets::Level> levels;
    {
        nb::gil_scoped_release unlocked;
        levels = qt::itemsets::mine(tx, items.item.size(), min_support);
    }
    nb::list L;
    nb::dict support;
    for (const qt::itemsets::Level &level : levels) {
        const SetList &sets = level.sets;
        L.append(finish_scan(
            sets.size(), [&](std::size_t i) { return level.count[i]; },
            [&](std::size_t i) { return frozenset_of(sets.begin(i), sets.length(i), items); }, tx.size(),
            min_support, support));
    }
    return nb::make_tuple(L, support);
}

void main_run() {
    nb::object data = load_data_set();
    nb::list c1 = create_c1(data);
    nb::list D;
    nb::object set_type = nb::module_::import_("builtins").attr("set");
    for (nb::handle tx : data)
        D.append(set_type(tx));
    nb::tuple r = scan_d(D, c1, nb::float_(0.5));
    qt::kit::print("频繁项集L：", r[0]);
    qt::kit::print("所有候选项集的支持度信息：", r[1]);
}

}  // namespace

QT_MODULE(apriori, m) {
    m.doc() = "Frequent item sets of a list of transactions by the Apriori method.";
    m.def("loadDataSet", &load_data_set, "The demonstration data set of four transactions.");
    m.def("createC1", &create_c1, nb::arg("dataSet"),
          "The candidate 1-item sets of the data set, in ascending item order.");
    m.def("scanD", &scan_d, nb::arg("D"), nb::arg("Ck"), nb::arg("minSupport"),
          "(kept list, support mapping) of the candidates Ck in the scanned data set D.");
    m.def("aprioriGen", &apriori_gen, nb::arg("Lk"), nb::arg("k"),
          "The candidates of k items joined from the sets of Lk (k >= 2).");
    m.def("apriori", &apriori, nb::arg("dataSet"), nb::arg("minSupport") = nb::float_(0.5),
          "(L, supportData): the kept item sets level by level and the supports of all levels.");
    m.def("main", &main_run, "Demonstrates the first level on the demonstration data set.");
}

// Ranking candidates (rank_obj) and groups of them ranked per attribute
// (rank_group). A group is ranked attribute by attribute: the values are
// gathered once, ordered natively with a stable sort and the ranks written back.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/record_template.hpp"
#include "qtcore/rank_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace {

nb::handle g_module;
PyTypeObject *g_obj_type = nullptr;  // rank_obj
// `append` of rank_obj stores this for an attribute not ranked yet. It counts in the total like
// any rank, and the lowest total comes first, so such candidates sink to the back: ranks 2 and
// 999999 add up to 1000001.
constexpr long kUnranked = 999999;
nb::handle g_unranked;  // the placeholder rank, one shared int

// Takes ownership of a new reference. A function that returns a borrowed one must not be wrapped
// in it, or the object would be released once too often.
nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// The ints 1..n; ranks are immutable ints, so one object per value serves
// every ranking of the process.
const std::vector<nb::object> &rank_numbers(std::size_t n) {
    // Index 0 holds the int 1, so a zero-based position indexes its rank directly. The vector only
    // grows. It is never destroyed, so no Python object is released during static destruction,
    // when the interpreter may be gone.
    static auto *numbers = new std::vector<nb::object>();  // lives as long as the process
    while (numbers->size() < n)
        numbers->push_back(checked(PyLong_FromSize_t(numbers->size() + 1)));
    return *numbers;
}

[[noreturn]] void key_error(nb::handle key) {
    // The key is wrapped in a tuple because a bare tuple key would be taken as the argument list
    // of the exception and show up unpacked.
    PyObject *args = PyTuple_Pack(1, key.ptr());
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
    throw nb::python_error();
}

// mapping[key]; KeyError when missing.
nb::object item(nb::handle mapping, nb::handle key) {
    // Dict subclasses take this branch as well, so their `__missing__` is not consulted and an
    // absent key raises KeyError. Other mappings go through their own `__getitem__`.
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            throw nb::python_error();
        key_error(key);
    }
    return checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void set_item(nb::handle mapping, nb::handle key, nb::handle value) {
    int r = PyDict_Check(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                                        : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (r != 0)
        throw nb::python_error();
}

// The mapping's values, in its order, as a new list.
nb::list values_of(nb::handle mapping) {
    // The list is a snapshot that owns its elements, so callers can run Python code while walking
    // it even if the mapping changes meanwhile.
    if (PyDict_Check(mapping.ptr()))
        return nb::steal<nb::list>(checked(PyDict_Values(mapping.ptr())).release());
    return nb::list(mapping.attr("values")());
}

nb::list items_of(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr()))
        return nb::steal<nb::list>(checked(PyDict_Items(mapping.ptr())).release());
    return nb::list(mapping.attr("items")());
}

// A number that compares in double precision exactly as the interpreter
// compares it (floats, and ints of at most 53 bits).
std::optional<double> exact_double(PyObject *v) {
    // Float subclasses count as floats here and bools as ints, so True becomes 1.0. Anything else
    // yields nothing, which sends the whole attribute to generic_order.
    if (PyFloat_Check(v))
        return PyFloat_AS_DOUBLE(v);
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred())
            throw nb::python_error();
        // Beyond 2^53 neighbouring ints share a double: 9007199254740993 would become
        // 9007199254740992 and tie with it, although Python orders the two. The bound itself is
        // still exact.
        if (overflow || x > (1LL << 53) || x < -(1LL << 53))
            return std::nullopt;
        return static_cast<double>(x);
    }
    return std::nullopt;
}

std::optional<std::int64_t> exact_int(PyObject *v) {
    if (!PyLong_Check(v))
        return std::nullopt;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is both a legal value and the error return, so the error indicator decides. An int
    // outside 64 bits sets `overflow` instead and raises nothing.
    if (x == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        return std::nullopt;
    return x;
}

bool is_nan(PyObject *v) { return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

// Positions sorted by the interpreter's ordering of `values` (stable; float
// NaN after every other value in both directions). Comparison errors propagate.
std::vector<std::uint32_t> generic_order(const std::vector<nb::object> &values, bool descending) {
    std::vector<std::uint32_t> order(values.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    // Once a comparison has raised, Python must not be called again with the error pending. The
    // flag makes all later pairs compare as equal, so the sort runs to its end and the error is
    // thrown afterwards.
    bool failed = false;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (failed)
            return false;
        PyObject *x = values[a].ptr(), *y = values[b].ptr();
        // Testing x first makes two NaNs equal and keeps a NaN from coming before anything.
        // Without these two tests NaN would equal every number, which breaks the strict weak
        // ordering that the sort requires.
        if (is_nan(x))
            return false;
        if (is_nan(y))
            return true;
        // Descending order swaps the operands instead of reversing the result, so ties keep their
        // original order: 5, 7, 5 gives positions 1, 0, 2.
        int r = descending ? PyObject_RichCompareBool(y, x, Py_LT) : PyObject_RichCompareBool(x, y, Py_LT);
        if (r < 0) {
            failed = true;
            return false;
        }
        return r == 1;
    });
    if (failed)
        throw nb::python_error();
    return order;
}

// The entries of an exact text-keyed dict, read once for several look-ups of
// keys by identity (ranked names are usually the very key objects, in the
// same order); `hint` is the entry tried first.
class Entries {
public:
    // When text_entries gives no table, `e_` stays null, slot finds nothing and callers fall back
    // to the dict API. The entries are borrowed, so the dict must outlive this object and must not
    // be resized while it is in use.
    explicit Entries(PyObject *dict) { e_ = qt::bind::text_entries(dict, count_); }

    // Keys are compared by identity only, so null means "not found this way" and not "absent": an
    // equal key held by another object may still be there. The returned pointer leads into the
    // dict's own table, and writing through it replaces the value without any reference counting.
    PyObject **slot(PyObject *name, std::size_t hint) const {
        if (!e_)
            return nullptr;
        if (static_cast<Py_ssize_t>(hint) < count_ && e_[hint].key == name)
            return &const_cast<qt::bind::TextEntry &>(e_[hint]).value;
        for (Py_ssize_t j = 0; j < count_; ++j)
            if (e_[j].key == name)
                return &const_cast<qt::bind::TextEntry &>(e_[j]).value;
        return nullptr;
    }

private:
    const qt::bind::TextEntry *e_ = nullptr;
    Py_ssize_t count_ = 0;
};

// --- rank_obj -----------------------------------------------------------------

struct RankObj {
    nb::object id;
    nb::dict attrs;
    // rank_obj's append writes both dicts under the same name. Ranking then rewrites only the
    // entries here whose attribute has a rank type, and the others keep what they had.
    nb::dict attr_rank;
};

// Instances of rank_obj itself are read through their fields; anything else
// (subclasses, other candidates) through its attributes and methods.
RankObj *exact_obj(nb::handle o) {
    // A subclass may override `total_rank`, `get_rank` or `set_rank`, and reading its fields
    // directly would bypass that. Hence the exact type comparison instead of an isinstance check.
    return Py_TYPE(o.ptr()) == g_obj_type ? nb::inst_ptr<RankObj>(o) : nullptr;
}

// Groups are walked candidate by candidate; each step fetches ahead the
// candidate, then its mapping, then the mapping's table, so the chain of
// loads of later candidates overlaps the work on the current one.
template <typename MapOf>
void fetch_ahead(PyObject *const *items, std::size_t n, std::size_t i, MapOf map_of) {
    // Every stage dereferences what an earlier one requested: the object at distance 8, its dict
    // at 4, the dict's table at 2. This affects speed only, and the bounds tests keep the
    // look-ahead inside the list near its end.
    if (i + 8 < n)
        __builtin_prefetch(items[i + 8]);
    if (i + 4 < n)
        if (PyObject *d = map_of(items[i + 4]))
            __builtin_prefetch(d);
    if (i + 2 < n)
        if (PyObject *d = map_of(items[i + 2]); d && PyDict_CheckExact(d)) {
            const char *keys = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(d)->ma_keys);
            __builtin_prefetch(keys);
            __builtin_prefetch(keys + 64);
            __builtin_prefetch(keys + 128);
        }
}

// Returns a borrowed pointer, or null for anything but a plain rank_obj. fetch_ahead then skips
// the candidate, and holds_for sees a mismatch.
PyObject *ranks_of(PyObject *o) {
    RankObj *f = exact_obj(o);
    return f ? f->attr_rank.ptr() : nullptr;
}

PyObject *attrs_of(PyObject *o) {
    RankObj *f = exact_obj(o);
    return f ? f->attrs.ptr() : nullptr;
}

std::optional<std::int64_t> sum_long(nb::handle ranks);

// Sum of the ranks of an exact dict of ints when it fits in int64.
std::optional<std::int64_t> int_sum(nb::handle ranks) {
    // Subclasses of dict are refused, since they may define their own `values`. sum_ranks then
    // adds them up through that method.
    if (!PyDict_CheckExact(ranks.ptr()))
        return std::nullopt;
    std::int64_t total = 0;
    Py_ssize_t count = 0;
    if (const qt::bind::TextEntry *e = qt::bind::text_entries(ranks.ptr(), count)) {
        for (Py_ssize_t j = 0; j < count; ++j) {
            PyObject *value = e[j].value;
            // Py_SIZE of an int carries the sign and the number of digits: 0 for zero, 1 for 5, -1
            // for -5. Multiplying it by the single digit therefore restores the signed value. The
            // 2 given to anything that is not an exact int forces the exit to sum_long, which
            // rejects it.
            Py_ssize_t size = PyLong_CheckExact(value) ? Py_SIZE(value) : 2;
            if (size < -1 || size > 1)
                return sum_long(ranks);
            // One digit at most (below 2^30): read it directly; a dict never
            // holds enough of them to leave int64.
            total += size * static_cast<std::int64_t>(reinterpret_cast<PyLongObject *>(value)->ob_digit[0]);
        }
        return total;
    }
    return sum_long(ranks);
}

// int_sum over any exact dict, through the dict API.
std::optional<std::int64_t> sum_long(nb::handle ranks) {
    std::int64_t total = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Keys and values are borrowed. Nothing in the loop runs Python code, so the dict cannot
    // change under the iteration.
    while (PyDict_Next(ranks.ptr(), &pos, &key, &value)) {
        if (!PyLong_CheckExact(value))
            return std::nullopt;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
        // Either a single rank or the running total may leave int64. In both cases the caller gets
        // nothing and adds again with Python ints.
        if (overflow || __builtin_add_overflow(total, x, &total))
            return std::nullopt;
    }
    return total;
}

// Sum of the ranks from the integer 0, in the interpreter's arithmetic.
nb::object sum_ranks(nb::handle ranks) {
    if (auto total = int_sum(ranks))
        return checked(PyLong_FromLongLong(*total));
    // Reached when a rank is not a plain int, when the total leaves int64, or when the mapping is
    // a dict subclass. The sum starts over from 0, and an unsuitable rank raises from the
    // addition.
    nb::object sum = nb::int_(0);
    for (nb::handle v : values_of(ranks))
        sum = checked(PyNumber_Add(sum.ptr(), v.ptr()));
    return sum;
}

nb::object obj_total(nb::handle o) {
    if (RankObj *r = exact_obj(o))
        return sum_ranks(r->attr_rank);
    return o.attr("total_rank")();
}

nb::object obj_rank(nb::handle o, nb::handle name) {
    if (RankObj *r = exact_obj(o))
        return item(r->attr_rank, name);
    return o.attr("get_rank")(name);
}

nb::object obj_text(nb::handle self) {
    RankObj &r = *nb::inst_ptr<RankObj>(self);
    nb::list parts;
    // For id 7 with one attribute "pe" of value 12.5 and rank 3 the text is "id[7] rank[3]
    // pe[12.50/3] ", trailing blank included. The first number is the sum over all of `attr_rank`.
    parts.append(checked(PyUnicode_Format(nb::str("id[%s] rank[%d] ").ptr(),
                                          nb::make_tuple(r.id, sum_ranks(r.attr_rank)).ptr())));
    nb::str piece("%s[%.2f/%d] ");
    for (nb::handle pair : items_of(r.attrs)) {
        // An attribute present in `attrs` but without a rank raises KeyError here, as can happen
        // when the dicts were filled directly instead of through append.
        nb::object name = pair[0];
        parts.append(checked(PyUnicode_Format(
            piece.ptr(), nb::make_tuple(name, pair[1], obj_rank(self, name)).ptr())));
    }
    return nb::str("").attr("join")(parts);
}

int obj_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, so it has to be reported to the
    // collector as well.
    Py_VISIT(Py_TYPE(self));
    // The collector may visit the object between its allocation and `__init__`, when the fields
    // are still raw memory.
    if (!nb::inst_ready(self))
        return 0;
    RankObj *r = nb::inst_ptr<RankObj>(self);
    Py_VISIT(r->id.ptr());
    Py_VISIT(r->attrs.ptr());
    Py_VISIT(r->attr_rank.ptr());
    return 0;
}

// Cycles are broken by swapping in None and empty dicts instead of nulls, so code that reaches the
// object during collection still finds usable fields.
int obj_clear(PyObject *self) {
    RankObj *r = nb::inst_ptr<RankObj>(self);
    r->id = nb::none();
    r->attrs = nb::dict();
    r->attr_rank = nb::dict();
    return 0;
}

PyType_Slot obj_slots[] = {{Py_tp_traverse, (void *) obj_traverse},
                           {Py_tp_clear, (void *) obj_clear},
                           {0, nullptr}};

// --- rank_group ---------------------------------------------------------------

// Counts rankings: ranks are written into attr_rank dicts in place, which
// leaves the dicts' versions as they were.
std::uint64_t g_rankings = 0;

// The order by total rank that get_front last computed, with what it was read
// from: the group mapping and every candidate's attr_rank dict, each with its
// dict version (globally unique, changed by every modification). While none
// of them changed and no ranking ran since, the order still holds and is reused.
struct FrontOrder {
    PyObject *objs = nullptr;  // compared only, never read
    std::uint64_t objs_version = 0, rankings = 0;
    // Owning references: they keep the candidates alive, so holds_for can look through the list
    // even after the group mapping has dropped some of them.
    nb::list candidates;
    // One pair per candidate, in the order of `candidates`. The dict pointers are not owned and
    // serve for comparison only.
    std::vector<std::pair<PyObject *, std::uint64_t>> ranks;
    std::vector<std::uint32_t> order;

    static std::uint64_t version(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

    // The cheap tests come first, and the walk over the group runs only when they pass. An order
    // stored without `objs` never matches, so it serves just the call that computed it.
    bool holds_for(PyObject *mapping) const {
        if (!candidates.is_valid() || mapping != objs || !PyDict_CheckExact(mapping) ||
            version(mapping) != objs_version || rankings != g_rankings)
            return false;
        PyObject *const *items = reinterpret_cast<PyListObject *>(candidates.ptr())->ob_item;
        const std::size_t n = ranks.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 8 < n)
                __builtin_prefetch(items[i + 8]);
            if (i + 4 < n)
                if (PyObject *d = ranks_of(items[i + 4]))
                    __builtin_prefetch(d);
            PyObject *d = ranks_of(items[i]);
            // The pointer comparison has to come first: a stored pointer is never null, so a null
            // `d` leaves here before its version would be read.
            if (d != ranks[i].first || version(d) != ranks[i].second)
                return false;
        }
        return true;
    }

    void clear() {
        candidates.reset();
        ranks.clear();
        order.clear();
        objs = nullptr;
    }
};

// `objs` maps a group key to its mapping of candidates, and `rank_type` maps an attribute name to
// true for largest first. There is one `front` for all groups, so alternating get_front calls
// between two groups recompute the order each time.
struct RankGroup {
    nb::dict objs;
    nb::dict rank_type;
    FrontOrder front;
};

// One candidate of a group being ranked.
struct Member {
    // Owned, because comparisons and `set_rank` methods can run Python code that removes the
    // candidate from its mapping.
    nb::object obj;
    nb::object attrs;  // its `attrs` mapping
    RankObj *fields;   // set for rank_obj instances
};

// Ranks every attribute that has a rank type and that some candidate carries,
// once per attribute over the whole group.
void rank_members(RankGroup &g, nb::handle objs) {
    // Works in phases: snapshot the candidates, pick the attributes, gather all values, sort each
    // attribute, then write the ranks. Writing starts only after all reading and sorting has
    // succeeded, so a missing value or a failed comparison leaves every rank as it was.
    nb::list candidates = values_of(objs);
    const std::size_t n = candidates.size();
    std::vector<Member> members;
    members.reserve(n);
    for (nb::handle o : candidates) {
        RankObj *f = exact_obj(o);
        members.push_back({nb::borrow(o), f ? nb::object(f->attrs) : o.attr("attrs"), f});
    }

    // The ranked attributes: a rank type and carried by some candidate.
    std::vector<std::pair<nb::object, bool>> names;
    for (nb::handle pair : items_of(g.rank_type)) {
        nb::object name = pair[0];
        bool descending = qt::kit::truthy(pair[1]);
        // One carrier is enough to have the attribute ranked. After that every candidate must have
        // it, or the gathering below raises KeyError.
        for (const Member &m : members)
            if (qt::kit::contains(m.attrs, name)) {
                names.emplace_back(name, descending);
                break;
            }
    }
    const std::size_t k = names.size();
    if (k == 0)
        return;

    // Gather candidate by candidate (each one's mapping is read once while hot).
    std::vector<PyObject *> values(k * n);  // borrowed from the candidates' mappings
    // Laid out by attribute: the entry of attribute a and candidate i is at a * n + i. With 3
    // candidates, attribute 1 of candidate 2 is at 5. Each attribute is thus one contiguous run
    // that can be handed to the sort as a span.
    std::vector<double> numbers(k * n);
    // Goes false at the first value without an exact double, and then the whole attribute is
    // sorted by Python comparison, since the two orderings cannot be mixed within one sort.
    std::vector<bool> numeric(k, true);
    std::vector<nb::object> keep;  // values a mapping other than a dict made
    PyObject *const *items = reinterpret_cast<PyListObject *>(candidates.ptr())->ob_item;
    for (std::size_t i = 0; i < n; ++i) {
        fetch_ahead(items, n, i, attrs_of);
        PyObject *attrs = members[i].attrs.ptr();
        const bool plain = PyDict_CheckExact(attrs);
        Entries entries(plain ? attrs : nullptr);
        for (std::size_t a = 0; a < k; ++a) {
            PyObject *v;
            if (plain) {
                // The attribute's index is the hint: it hits at once when the candidate received
                // its attributes in the order in which the rank types were set.
                PyObject **found = entries.slot(names[a].first.ptr(), a);
                v = found ? *found : PyDict_GetItemWithError(attrs, names[a].first.ptr());
                if (!v) {
                    if (PyErr_Occurred())
                        throw nb::python_error();
                    key_error(names[a].first);
                }
            } else {
                // item returns a new reference, and `values` stores bare pointers. `keep` owns the
                // object until the function ends; when the vector grows, only the handles move and
                // not the objects.
                keep.push_back(item(attrs, names[a].first));
                v = keep.back().ptr();
            }
            values[a * n + i] = v;
            if (numeric[a]) {
                auto x = exact_double(v);
                if (x)
                    numbers[a * n + i] = *x;
                else
                    numeric[a] = false;
            }
        }
    }
    // Python comparisons may run code: hold the values of such attributes.
    std::vector<std::vector<nb::object>> held(k);
    for (std::size_t a = 0; a < k; ++a)
        if (!numeric[a])
            for (std::size_t i = 0; i < n; ++i)
                held[a].push_back(nb::borrow(values[a * n + i]));

    std::vector<std::uint32_t> rank_at(k * n);  // position in the attribute's order
    for (std::size_t a = 0; a < k; ++a) {
        std::vector<std::uint32_t> order =
            numeric[a] ? qt::rank::stable_order(std::span<const double>(numbers.data() + a * n, n), names[a].second)
                       : generic_order(held[a], names[a].second);
        // Inverts the order into a position per candidate. Values 10, 30, 20 with largest first
        // give the order 1, 2, 0, so the candidates get positions 2, 0, 1 and ranks 3, 1, 2. Equal
        // values receive consecutive ranks in group order, not a shared one.
        for (std::size_t pos = 0; pos < n; ++pos)
            rank_at[a * n + order[pos]] = static_cast<std::uint32_t>(pos);
    }

    const std::vector<nb::object> &ranks = rank_numbers(n);
    // While each candidate's ranks are at hand, their totals are summed too:
    // they give get_front its order without reading the group again.
    std::vector<std::int64_t> totals(n);
    std::vector<std::pair<PyObject *, std::uint64_t>> read_from;
    // Only an exact dict has a version that can be compared later, so no other mapping can have
    // its order reused.
    bool reusable = PyDict_CheckExact(objs.ptr());
    // Raised before the first write, so an order stored earlier is already invalid if a later
    // write throws halfway.
    ++g_rankings;
    std::vector<nb::object> replaced;
    for (std::size_t i = 0; i < n; ++i) {
        fetch_ahead(items, n, i, ranks_of);
        const Member &m = members[i];
        PyObject *target = m.fields ? m.fields->attr_rank.ptr() : nullptr;
        if (target && PyDict_CheckExact(target)) {
            // In place where the key is there; earlier values are released once
            // the entries are no longer used.
            Entries entries(target);
            replaced.clear();
            bool whole = true;
            for (std::size_t a = 0; a < k && whole; ++a) {
                PyObject **found = entries.slot(names[a].first.ptr(), a);
                if (found) {
                    // The dict's reference to the old value moves into `replaced`, and the entry
                    // receives a new reference to the rank. The counts stay balanced without
                    // calling the dict API.
                    replaced.push_back(nb::steal(*found));
                    *found = Py_NewRef(ranks[rank_at[a * n + i]].ptr());
                } else {
                    whole = false;
                }
            }
            replaced.clear();
            // Some key was not found by identity: it is new to this dict, or an equal key held by
            // another object. All k ranks are set through the dict API then; repeating those
            // already written stores the same value again.
            if (!whole)
                for (std::size_t a = 0; a < k; ++a)
                    set_item(target, names[a].first, ranks[rank_at[a * n + i]]);
        } else {
            // Reached for candidates that are not plain rank_obj instances, or whose `attr_rank`
            // is a dict subclass. The former get each rank through their own `set_rank`, which may
            // run arbitrary code.
            for (std::size_t a = 0; a < k; ++a) {
                nb::handle rank = ranks[rank_at[a * n + i]];
                if (m.fields)
                    set_item(m.fields->attr_rank, names[a].first, rank);
                else
                    m.obj.attr("set_rank")(names[a].first, rank);
            }
        }
        if (!reusable)
            continue;
        PyObject *ranked = m.fields ? m.fields->attr_rank.ptr() : nullptr;
        std::optional<std::int64_t> total;
        // The total covers every rank in the dict, including attributes that have no rank type now
        // and placeholders left by append, exactly as order_by_total would count them.
        if (ranked && PyDict_CheckExact(ranked) && (total = int_sum(ranked))) {
            totals[i] = *total;
            read_from.emplace_back(ranked, FrontOrder::version(ranked));
        } else {
            reusable = false;
        }
    }
    if (reusable && n > 1) {
        // An object stored under two keys holds the ranks of its last write:
        // its totals are read again once every write is done.
        std::vector<PyObject *> dicts(n);
        for (std::size_t i = 0; i < n; ++i)
            dicts[i] = read_from[i].first;
        // Sorting the pointers brings equal ones together, so one pass over neighbours finds a
        // dict that occurs twice. Without a duplicate the totals read during the writes are
        // already final.
        std::sort(dicts.begin(), dicts.end());
        if (std::adjacent_find(dicts.begin(), dicts.end()) != dicts.end())
            for (std::size_t i = 0; i < n; ++i) {
                // If one object stands under two keys, the total read at its first occurrence
                // dates from before the second write. Reading all of them again gives both
                // positions the final sum and version.
                auto total = int_sum(read_from[i].first);
                if (!total) {
                    reusable = false;
                    break;
                }
                totals[i] = *total;
                read_from[i].second = FrontOrder::version(read_from[i].first);
            }
    }
    if (reusable) {
        // Runs only when every candidate yielded an integer total and a dict version. Otherwise
        // the former order is left in place, and the raised ranking counter keeps it from being
        // matched.
        g.front.clear();
        g.front.order = qt::rank::stable_order(totals);
        g.front.candidates = candidates;
        g.front.ranks = std::move(read_from);
        g.front.objs = objs.ptr();
        g.front.objs_version = FrontOrder::version(objs.ptr());
        g.front.rankings = g_rankings;
    }
}

nb::object calc_rank(RankGroup &g, nb::handle objs) {
    Py_ssize_t size = PyObject_Length(objs.ptr());
    if (size < 0)
        throw nb::python_error();
    // An empty mapping is handed back as it is and nothing is ranked. `append` ignores this result
    // and stores the empty group all the same.
    if (size == 0)
        return nb::borrow(objs);
    rank_members(g, objs);
    return nb::none();
}

// The stored group, or nothing.
std::optional<nb::object> stored(const RankGroup &g, nb::handle group) {
    PyObject *v = PyDict_GetItemWithError(g.objs.ptr(), group.ptr());
    if (v)
        return nb::borrow(v);
    // Null without an error means the group is not stored; an unhashable group key ends in the
    // exception instead.
    if (PyErr_Occurred())
        throw nb::python_error();
    return std::nullopt;
}

// The stored group when it holds candidates.
std::optional<nb::object> filled(const RankGroup &g, nb::handle group) {
    auto objs = stored(g, group);
    if (!objs || !qt::kit::truthy(*objs))
        return std::nullopt;
    return objs;
}

// The group's candidates in the order of their total rank (stable).
void order_by_total(RankGroup &g, nb::handle objs) {
    if (g.front.holds_for(objs.ptr()))
        return;
    // Cleared before anything is computed, so an exception below leaves no half-filled order that
    // could match later.
    g.front.clear();
    nb::list candidates = values_of(objs);
    const std::size_t n = candidates.size();
    std::vector<std::int64_t> totals(n);
    std::vector<std::pair<PyObject *, std::uint64_t>> ranks;  // what the totals were read from
    bool reusable = PyDict_CheckExact(objs.ptr());
    std::vector<nb::object> slow;  // Python totals once one leaves int64
    PyObject *const *items = reinterpret_cast<PyListObject *>(candidates.ptr())->ob_item;
    for (std::size_t i = 0; i < n; ++i) {
        fetch_ahead(items, n, i, ranks_of);
        std::optional<std::int64_t> x;
        // Once `slow` is in use every further total is needed as a Python object, so the native
        // sum is skipped from then on.
        RankObj *f = slow.empty() ? exact_obj(candidates[i]) : nullptr;
        if (f && (x = int_sum(f->attr_rank))) {
            totals[i] = *x;
            if (reusable)
                ranks.emplace_back(f->attr_rank.ptr(), FrontOrder::version(f->attr_rank.ptr()));
            continue;
        }
        // A total obtained by a method call may depend on anything, and no dict version would show
        // a change. The order is therefore good for this call only.
        reusable = false;
        nb::object total = obj_total(candidates[i]);
        x = slow.empty() ? exact_int(total.ptr()) : std::nullopt;
        if (x) {
            totals[i] = *x;
            continue;
        }
        // The first total that is no 64-bit int switches the whole group to Python comparison.
        // Those already summed are converted first, so slow[j] still belongs to candidate j: if
        // candidate 2 is the first such case, two ints go in ahead of its own total.
        if (slow.empty()) {
            slow.reserve(n);
            for (std::size_t j = 0; j < i; ++j)
                slow.push_back(checked(PyLong_FromLongLong(totals[j])));
        }
        slow.push_back(total);
    }
    // Both branches sort ascending and stably: the lowest total comes first, and equal totals keep
    // the group's order.
    g.front.order = slow.empty() ? qt::rank::stable_order(totals) : generic_order(slow, false);
    g.front.candidates = candidates;
    // Without these fields `objs` stays null after the clear, so the next call computes again. The
    // order and the candidates are set either way, because get_front reads them right after this.
    if (reusable) {
        g.front.ranks = std::move(ranks);
        g.front.objs = objs.ptr();
        g.front.objs_version = FrontOrder::version(objs.ptr());
        g.front.rankings = g_rankings;
    }
}

nb::object get_front(RankGroup &g, nb::handle group, nb::handle slice_num, nb::handle index) {
    auto objs = stored(g, group);
    if (!objs)
        return nb::none();
    g_module.attr("log").attr("WriteLog")("rank", nb::str(group));

    order_by_total(g, *objs);
    // The list reference and the order are copied out of the cache, because the arithmetic and the
    // `id` look-ups below can run Python code that ranks again and replaces the cache.
    nb::list candidates = g.front.candidates;
    const std::vector<std::uint32_t> order = g.front.order;
    const std::size_t n = order.size();
    nb::object count = checked(PyLong_FromSize_t(n));
    // With 10 candidates and a `slice_num` of 3 the size is 3, so index 1 covers positions 3 to 5.
    // The arithmetic is Python's own: a `slice_num` of 0 raises ZeroDivisionError.
    nb::object size = checked(PyNumber_FloorDivide(count.ptr(), slice_num.ptr()));
    nb::object begin = checked(PyNumber_Multiply(index.ptr(), size.ptr()));
    nb::object end = checked(PyNumber_Add(begin.ptr(), size.ptr()));
    nb::object slice = checked(PySlice_New(begin.ptr(), end.ptr(), nullptr));
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0)
        throw nb::python_error();
    // Cuts the bounds to the group as list slicing does. In the example above index 3 asks for 9
    // to 12 and gets position 9 alone, and index 4 gives an empty list.
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
    nb::list ids;
    for (Py_ssize_t pos = start; pos < stop; ++pos) {
        nb::handle o = candidates[order[pos]];
        RankObj *f = exact_obj(o);
        ids.append(f ? f->id : o.attr("id"));
    }
    return ids;
}

nb::object get_ranking(const RankGroup &g, nb::handle group, nb::handle id, nb::handle name) {
    auto objs = filled(g, group);
    if (!objs)
        return nb::none();
    // An unknown id gives None like an unknown or empty group, but an attribute without a rank
    // raises KeyError from the look-up below for a plain rank_obj.
    if (!qt::kit::contains(*objs, id))
        return nb::none();
    return obj_rank(item(*objs, id), name);
}

bool within(nb::handle rank, nb::handle low, nb::handle high, std::optional<std::int64_t> lo,
            std::optional<std::int64_t> hi) {
    // Both bounds are inclusive. The native comparison needs all three numbers to be 64-bit ints;
    // a float bound, for example, goes through Python's comparison below, where values that cannot
    // be compared raise.
    if (lo && hi)
        if (auto r = exact_int(rank.ptr()))
            return *r >= *lo && *r <= *hi;
    int below = PyObject_RichCompareBool(rank.ptr(), low.ptr(), Py_LT);
    if (below < 0)
        throw nb::python_error();
    if (below)
        return false;
    int above = PyObject_RichCompareBool(rank.ptr(), high.ptr(), Py_GT);
    if (above < 0)
        throw nb::python_error();
    return !above;
}

nb::object get_ids_for_range(const RankGroup &g, nb::handle group, nb::handle name, nb::handle beg,
                             nb::handle end) {
    auto objs = filled(g, group);
    if (!objs)
        return nb::none();
    // The bounds are converted once here instead of once per candidate.
    auto lo = exact_int(beg.ptr()), hi = exact_int(end.ptr());
    nb::list ids;
    // Walks a snapshot of the items, so a candidate's own `get_rank` may change the mapping
    // without disturbing the loop. The keys collected are those of the mapping, not the
    // candidates' `id` fields.
    for (nb::handle pair : items_of(*objs)) {
        nb::object rank = obj_rank(pair[1], name);
        if (within(rank, beg, end, lo, hi))
            ids.append(pair[0]);
    }
    return ids;
}

int group_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    RankGroup *g = nb::inst_ptr<RankGroup>(self);
    Py_VISIT(g->objs.ptr());
    Py_VISIT(g->rank_type.ptr());
    // The cached list owns its candidates and can be part of a cycle, so it has to be reported.
    // After a clear it is null, which Py_VISIT skips. The bare pointers in the cache own nothing
    // and are left out.
    Py_VISIT(g->front.candidates.ptr());
    return 0;
}

// Drops the cached order along with the two dicts, since its candidate list would otherwise keep
// the cycle alive.
int group_clear(PyObject *self) {
    RankGroup *g = nb::inst_ptr<RankGroup>(self);
    g->objs = nb::dict();
    g->rank_type = nb::dict();
    g->front.clear();
    return 0;
}

PyType_Slot group_slots[] = {{Py_tp_traverse, (void *) group_traverse},
                             {Py_tp_clear, (void *) group_clear},
                             {0, nullptr}};

}  // namespace

QT_MODULE(league_table, m) {
    m.doc() = "Ranking candidates and groups of candidates ranked per attribute.";
    g_module = m;
    m.attr("log") = qt::kit::import("common.log");
    // Released from its handle on purpose: the global keeps this one reference for the life of the
    // process, and the dicts that use it add their own.
    g_unranked = nb::int_(kUnranked).release();
    auto a = [](const char *name) { return nb::arg(name).none(); };

    nb::class_<RankObj> obj(m, "rank_obj", nb::type_slots(obj_slots));
    obj.def("__init__", [](RankObj *self) { new (self) RankObj{nb::int_(0), nb::dict(), nb::dict()}; })
        .def_rw("id", &RankObj::id, nb::arg("value").none())
        .def_rw("attrs", &RankObj::attrs)
        .def_rw("attr_rank", &RankObj::attr_rank)
        .def("append",
             [](RankObj &r, nb::handle name, nb::handle value) {
                 set_item(r.attrs, name, value);
                 // Replacing a value also discards its old rank, so the candidate carries the
                 // placeholder until its group is ranked again.
                 set_item(r.attr_rank, name, g_unranked);
             },
             a("name"), a("value"), "Adds or replaces an attribute value; its rank becomes 999999.")
        .def("set_rank", [](RankObj &r, nb::handle name, nb::handle rank) { set_item(r.attr_rank, name, rank); },
             a("name"), a("rank"), "Sets the rank of an attribute.")
        .def("get_rank", [](RankObj &r, nb::handle name) { return item(r.attr_rank, name); }, a("name"),
             "The rank of an attribute; KeyError when it has none.")
        .def("get_attrs", [](RankObj &r, nb::handle name) { return item(r.attrs, name); }, a("name"),
             "The value of an attribute; KeyError when it has none.")
        .def("total_rank", [](RankObj &r) { return sum_ranks(r.attr_rank); },
             "Sum of the ranks of every attribute.")
        .def("__str__", [](nb::handle self) { return obj_text(self); });
    // exact_obj compares against this pointer, so it has to be set before any candidate is ranked
    // or read.
    g_obj_type = reinterpret_cast<PyTypeObject *>(obj.ptr());

    nb::class_<RankGroup>(m, "rank_group", nb::type_slots(group_slots))
        .def("__init__", [](RankGroup *self) { new (self) RankGroup{nb::dict(), nb::dict()}; })
        .def_rw("objs", &RankGroup::objs)
        .def_rw("rank_type", &RankGroup::rank_type)
        .def("set_rank_type",
             [](RankGroup &g, nb::handle name, nb::handle sort_reverse) { set_item(g.rank_type, name, sort_reverse); },
             a("name"), a("sort_reverse"), "Ranks the attribute in later groups (true: largest first).")
        .def("remove_rank_type",
             [](RankGroup &g, nb::handle name) {
                 // The test makes removing an unknown name a no-op instead of a KeyError. Ranks
                 // the candidates already hold for the attribute stay in their `attr_rank` and go
                 // on counting in their totals.
                 if (qt::kit::contains(g.rank_type, name))
                     g.rank_type.attr("pop")(name);
             },
             a("name"), "Stops ranking the attribute in later groups.")
        .def("append",
             [](RankGroup &g, nb::handle group, nb::handle objs) {
                 // Frees the candidates of the previous order before ranking, which may fill the
                 // cache again for the new group. Storing comes last, so if the ranking raises,
                 // the group already stored under this key is kept.
                 g.front.clear();
                 calc_rank(g, objs);
                 set_item(g.objs, group, objs);
             },
             a("group"), a("objs"), "Ranks the group mapping (id -> rank_obj) and stores it under `group`.")
        .def("remove_group",
             [](RankGroup &g, nb::handle group) {
                 // Otherwise the cached list could keep the removed group's candidates alive until
                 // the next ranking or get_front call.
                 g.front.clear();
                 if (qt::kit::contains(g.objs, group))
                     g.objs.attr("pop")(group);
             },
             a("group"), "Removes a stored group.")
        .def("_calc_rank", &calc_rank, a("objs"), "Ranks a group mapping; the mapping when empty, else None.")
        .def("get_front", &get_front, a("group"), a("slice_num"), a("index"),
             "Ids of slice `index` of `slice_num` of the group, best total rank first; None when not stored.")
        .def("get_group",
             [](RankGroup &g, nb::handle group) -> nb::object {
                 // The caller receives the live mapping. Adding or removing candidates in an exact
                 // dict changes its version, so get_front sorts again by total, but the ranks
                 // themselves stay as they are until the group is ranked anew.
                 auto objs = stored(g, group);
                 return objs ? *objs : nb::none();
             },
             a("group"), "The stored group mapping itself, or None.")
        .def("get_ranking", &get_ranking, a("group"), a("id"), a("ranking_name"),
             "A candidate's rank for an attribute, or None.")
        .def("get_group_volume",
             [](RankGroup &g, nb::handle group) -> Py_ssize_t {
                 auto objs = stored(g, group);
                 if (!objs)
                     return 0;
                 Py_ssize_t n = PyObject_Length(objs->ptr());
                 if (n < 0)
                     throw nb::python_error();
                 return n;
             },
             a("group"), "Number of candidates of the group; 0 when not stored.")
        .def("get_ids_for_range", &get_ids_for_range, a("group"), a("ranking_name"), a("beg_range"),
             a("end_range"), "Group keys whose rank lies in [beg_range, end_range], in group order; None for an "
                             "empty or missing group.");
}

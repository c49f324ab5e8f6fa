// Ranking candidates (rank_obj) and groups of them ranked per attribute
// (rank_group). A group is ranked attribute by attribute: the values are
// gathered once, ordered natively with a stable sort and the ranks written back.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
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
constexpr long kUnranked = 999999;

nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

[[noreturn]] void key_error(nb::handle key) {
    PyObject *args = PyTuple_Pack(1, key.ptr());
    if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
    }
    throw nb::python_error();
}

// mapping[key]; KeyError when missing.
nb::object item(nb::handle mapping, nb::handle key) {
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
    if (PyFloat_Check(v))
        return PyFloat_AS_DOUBLE(v);
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred())
            throw nb::python_error();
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
    bool failed = false;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (failed)
            return false;
        PyObject *x = values[a].ptr(), *y = values[b].ptr();
        if (is_nan(x))
            return false;
        if (is_nan(y))
            return true;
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

// --- rank_obj -----------------------------------------------------------------

struct RankObj {
    nb::object id;
    nb::dict attrs;
    nb::dict attr_rank;
};

// Instances of rank_obj itself are read through their fields; anything else
// (subclasses, other candidates) through its attributes and methods.
RankObj *exact_obj(nb::handle o) {
    return Py_TYPE(o.ptr()) == g_obj_type ? nb::inst_ptr<RankObj>(o) : nullptr;
}

// Sum of the ranks from the integer 0, in the interpreter's arithmetic.
nb::object sum_ranks(nb::handle ranks) {
    std::int64_t total = 0;
    nb::object slow;  // the Python sum once a value leaves int64
    for (nb::handle v : values_of(ranks)) {
        if (!slow.is_valid()) {
            auto x = exact_int(v.ptr());
            if (x && !__builtin_add_overflow(total, *x, &total))
                continue;
            slow = checked(PyLong_FromLongLong(total));
        }
        slow = checked(PyNumber_Add(slow.ptr(), v.ptr()));
    }
    return slow.is_valid() ? slow : checked(PyLong_FromLongLong(total));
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
    parts.append(checked(PyUnicode_Format(nb::str("id[%s] rank[%d] ").ptr(),
                                          nb::make_tuple(r.id, sum_ranks(r.attr_rank)).ptr())));
    nb::str piece("%s[%.2f/%d] ");
    for (nb::handle pair : items_of(r.attrs)) {
        nb::object name = pair[0];
        parts.append(checked(PyUnicode_Format(
            piece.ptr(), nb::make_tuple(name, pair[1], obj_rank(self, name)).ptr())));
    }
    return nb::str("").attr("join")(parts);
}

int obj_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    RankObj *r = nb::inst_ptr<RankObj>(self);
    Py_VISIT(r->id.ptr());
    Py_VISIT(r->attrs.ptr());
    Py_VISIT(r->attr_rank.ptr());
    return 0;
}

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

struct RankGroup {
    nb::dict objs;
    nb::dict rank_type;
};

// One candidate of a group being ranked.
struct Member {
    nb::object obj;
    nb::object attrs;  // its `attrs` mapping
    RankObj *fields;   // set for rank_obj instances
};

// Ranks every attribute that has a rank type and that some candidate carries,
// once per attribute over the whole group.
void rank_members(const RankGroup &g, nb::handle objs) {
    nb::list candidates = values_of(objs);
    const std::size_t n = candidates.size();
    std::vector<Member> members;
    members.reserve(n);
    for (nb::handle o : candidates) {
        RankObj *f = exact_obj(o);
        members.push_back({nb::borrow(o), f ? nb::object(f->attrs) : o.attr("attrs"), f});
    }

    std::vector<nb::object> ranks;  // 1..n, made once for every attribute
    for (nb::handle pair : items_of(g.rank_type)) {
        nb::object name = pair[0];
        bool descending = qt::kit::truthy(pair[1]);
        bool carried = false;
        for (const Member &m : members)
            if ((carried = qt::kit::contains(m.attrs, name)))
                break;
        if (!carried)
            continue;

        std::vector<nb::object> values(n);
        std::vector<double> numbers(n);
        bool numeric = true;
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = item(members[i].attrs, name);
            if (numeric) {
                auto x = exact_double(values[i].ptr());
                if (x)
                    numbers[i] = *x;
                else
                    numeric = false;
            }
        }
        std::vector<std::uint32_t> order =
            numeric ? qt::rank::stable_order(numbers, descending) : generic_order(values, descending);

        if (ranks.empty()) {
            ranks.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                ranks.push_back(checked(PyLong_FromSize_t(i + 1)));
        }
        for (std::size_t pos = 0; pos < n; ++pos) {
            const Member &m = members[order[pos]];
            if (m.fields)
                set_item(m.fields->attr_rank, name, ranks[pos]);
            else
                m.obj.attr("set_rank")(name, ranks[pos]);
        }
    }
}

nb::object calc_rank(const RankGroup &g, nb::handle objs) {
    Py_ssize_t size = PyObject_Length(objs.ptr());
    if (size < 0)
        throw nb::python_error();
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

nb::object get_front(const RankGroup &g, nb::handle group, nb::handle slice_num, nb::handle index) {
    auto objs = stored(g, group);
    if (!objs)
        return nb::none();
    g_module.attr("log").attr("WriteLog")("rank", nb::str(group));

    nb::list candidates = values_of(*objs);
    const std::size_t n = candidates.size();
    std::vector<std::int64_t> totals(n);
    std::vector<nb::object> slow;  // Python totals once one leaves int64
    for (std::size_t i = 0; i < n; ++i) {
        nb::object total = obj_total(candidates[i]);
        auto x = slow.empty() ? exact_int(total.ptr()) : std::nullopt;
        if (x) {
            totals[i] = *x;
            continue;
        }
        if (slow.empty()) {
            slow.reserve(n);
            for (std::size_t j = 0; j < i; ++j)
                slow.push_back(checked(PyLong_FromLongLong(totals[j])));
        }
        slow.push_back(total);
    }
    std::vector<std::uint32_t> order =
        slow.empty() ? qt::rank::stable_order(totals) : generic_order(slow, false);

    nb::object count = checked(PyLong_FromSize_t(n));
    nb::object size = checked(PyNumber_FloorDivide(count.ptr(), slice_num.ptr()));
    nb::object begin = checked(PyNumber_Multiply(index.ptr(), size.ptr()));
    nb::object end = checked(PyNumber_Add(begin.ptr(), size.ptr()));
    nb::object slice = checked(PySlice_New(begin.ptr(), end.ptr(), nullptr));
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0)
        throw nb::python_error();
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
    if (!qt::kit::contains(*objs, id))
        return nb::none();
    return obj_rank(item(*objs, id), name);
}

bool within(nb::handle rank, nb::handle low, nb::handle high, std::optional<std::int64_t> lo,
            std::optional<std::int64_t> hi) {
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
    auto lo = exact_int(beg.ptr()), hi = exact_int(end.ptr());
    nb::list ids;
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
    return 0;
}

int group_clear(PyObject *self) {
    RankGroup *g = nb::inst_ptr<RankGroup>(self);
    g->objs = nb::dict();
    g->rank_type = nb::dict();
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
    auto a = [](const char *name) { return nb::arg(name).none(); };

    nb::class_<RankObj> obj(m, "rank_obj", nb::type_slots(obj_slots));
    obj.def("__init__", [](RankObj *self) { new (self) RankObj{nb::int_(0), nb::dict(), nb::dict()}; })
        .def_rw("id", &RankObj::id, nb::arg("value").none())
        .def_rw("attrs", &RankObj::attrs)
        .def_rw("attr_rank", &RankObj::attr_rank)
        .def("append",
             [](RankObj &r, nb::handle name, nb::handle value) {
                 set_item(r.attrs, name, value);
                 set_item(r.attr_rank, name, nb::int_(kUnranked));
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
                 if (qt::kit::contains(g.rank_type, name))
                     g.rank_type.attr("pop")(name);
             },
             a("name"), "Stops ranking the attribute in later groups.")
        .def("append",
             [](RankGroup &g, nb::handle group, nb::handle objs) {
                 calc_rank(g, objs);
                 set_item(g.objs, group, objs);
             },
             a("group"), a("objs"), "Ranks the group mapping (id -> rank_obj) and stores it under `group`.")
        .def("remove_group",
             [](RankGroup &g, nb::handle group) {
                 if (qt::kit::contains(g.objs, group))
                     g.objs.attr("pop")(group);
             },
             a("group"), "Removes a stored group.")
        .def("_calc_rank", &calc_rank, a("objs"), "Ranks a group mapping; the mapping when empty, else None.")
        .def("get_front", &get_front, a("group"), a("slice_num"), a("index"),
             "Ids of slice `index` of `slice_num` of the group, best total rank first; None when not stored.")
        .def("get_group",
             [](RankGroup &g, nb::handle group) -> nb::object {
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

// Bounded per-stock lists of bar records, oldest first.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

#include <optional>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Read at call time, so an `indicatrix` attribute replaced from Python takes effect on the next
// indicator call.
nb::handle g_module;  // this module; its `indicatrix` attribute computes the indicators

// `dic` maps a stock id to a plain Python list that push creates on first use. The accessors hand
// out that list itself, so a caller who changes it changes what is stored. `capacity` stays a
// Python object and is compared by Python's rules.
struct StockList {
    nb::object capacity;
    nb::dict dic;

    // The stock's list, or None.
    nb::object datas(nb::handle stock_id) const {
        // The result is a borrowed reference. Null means either a missing key or a failed look-up,
        // such as an unhashable id, and only the error indicator tells the two apart.
        PyObject *list = PyDict_GetItemWithError(dic.ptr(), stock_id.ptr());
        if (!list && PyErr_Occurred())
            throw nb::python_error();
        return list ? nb::borrow(list) : nb::none();
    }

    // The stock's list when it holds entries.
    std::optional<nb::object> filled(nb::handle stock_id) const {
        nb::object list = datas(stock_id);
        // Missing and emptied lists are treated alike, so callers may index the newest entry
        // without a further check.
        if (list.is_none() || !nb::bool_(list))
            return std::nullopt;
        return list;
    }

    // Appends first and then drops the oldest entry if the list has grown past `capacity`. With
    // capacity 3 and three entries, the list grows to 4, entry 0 goes and 3 remain. One call drops
    // at most one entry.
    void push(nb::handle stock_id, nb::handle data) {
        nb::object list = datas(stock_id);
        if (list.is_none()) {
            list = nb::list();
            dic[stock_id] = list;
        }
        if (PyList_Append(list.ptr(), data.ptr()) != 0)
            throw nb::python_error();
        nb::int_ size(nb::len(list));
        if (size > capacity && PySequence_DelItem(list.ptr(), 0) != 0)
            throw nb::python_error();
    }

    nb::object newest(nb::handle stock_id, const char *key) const {
        auto list = filled(stock_id);
        if (!list)
            return nb::none();
        // Entries are kept oldest first, so index -1 is the newest. An entry without `key` raises
        // the error of its own look-up.
        return (*list)[nb::int_(-1)][key];
    }

    // Passes the whole list on and leaves the choice of the last `number` bars, and the check that
    // there are enough, to the indicator function.
    nb::object indicator(nb::handle stock_id, nb::handle number, const char *name) const {
        auto list = filled(stock_id);
        if (!list)
            return nb::none();
        return g_module.attr("indicatrix").attr(name)(*list, number);
    }
};

}  // namespace

QT_MODULE(equity_bin, m) {
    m.doc() = "Bounded in-memory lists of bars per stock.";
    g_module = m;
    m.attr("indicatrix") = import("frame.indicatrix");

    auto any = [](const char *name) { return nb::arg(name).none(); };
    // Instances accept extra Python attributes. push is bound a second time under the name Python
    // gives to a private `__push` of this class, so calls written that way inside the class
    // resolve too.
    nb::class_<StockList>(m, "class_stock_list", nb::dynamic_attr())
        .def("__init__",
             [](StockList *self, nb::handle capacity) {
                 // nanobind has already allocated the instance, so the fields are constructed in
                 // place instead of being assigned to raw memory.
                 new (self) StockList{nb::borrow(capacity), nb::dict()};
             },
             any("capacity"))
        .def_rw("capacity", &StockList::capacity, nb::arg("value").none())
        .def_rw("dic", &StockList::dic)
        .def("push", &StockList::push, any("stock_id"), any("data"), "Adds an entry to the stock's list.")
        .def("_class_stock_list__push", &StockList::push, any("stock_id"), any("data"))
        .def("count",
             [](const StockList &s, nb::handle id) {
                 nb::object list = s.datas(id);
                 // An unknown stock counts as 0 here, whereas get_volume_by_id answers None for it
                 // and for an empty list.
                 return list.is_none() ? size_t(0) : nb::len(list);
             },
             any("stock_id"), "Entries stored for the stock.")
        .def("get_stock_datas", &StockList::datas, any("stock_id"), "The stock's list itself, or None.")
        .def("get_stock_price", [](const StockList &s, nb::handle id) { return s.newest(id, "close"); },
             any("stock_id"), "`close` of the newest entry.")
        .def("get_stock_datetime",
             [](const StockList &s, nb::handle id) { return s.newest(id, "datetime"); }, any("stock_id"),
             "`datetime` of the newest entry.")
        .def("get_all_stock_id", [](const StockList &s) { return nb::list(s.dic.keys()); },
             "Stock ids in the order of their first push.")
        .def("get_stock_num", [](const StockList &s) { return nb::len(s.dic); }, "Number of stocks.")
        .def("get_volume_by_id",
             [](const StockList &s, nb::handle id) -> nb::object {
                 auto list = s.filled(id);
                 return list ? nb::object(nb::int_(nb::len(*list))) : nb::none();
             },
             any("stock_id"), "Entries stored for the stock; None when there are none.")
        .def("get_ma",
             [](const StockList &s, nb::handle id, nb::handle number) {
                 return s.indicator(id, number, "get_ma");
             },
             any("stock_id"), any("number"), "Moving average over the stock's list.")
        .def("get_atr",
             [](const StockList &s, nb::handle id, nb::handle number) {
                 return s.indicator(id, number, "atr");
             },
             any("stock_id"), any("number"), "Average true range over the stock's list.");
}

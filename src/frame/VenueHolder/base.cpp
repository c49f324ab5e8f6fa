// VenueHolder: data sets chosen from the class table by the market environment.
#include "venue.hpp"

namespace venue {

// Filled by add_base, which must run before the first store_records call.
static PyObject *s_containers, *s_update;  // interned names of the per-event path

namespace {

using qt::kit::import;



// Selects the class table's entry for `member` once, as a copy of its own, so
// that settings of one environment never reach the shared class table.
void select(nb::dict &selection, nb::handle table, nb::handle member) {
    // The first selection wins: a member named both in data_load and as a key of the environment
    // keeps its one copy, along with a max_cache already set on it.
    if (contains(selection, member))
        return;
    // The copy is shallow, which is enough because init only replaces the max_cache value. A
    // member absent from the table raises KeyError.
    PyObject *copy = PyDict_Copy(nb::object(table[member]).ptr());
    if (!copy)
        throw nb::python_error();
    selection[member] = nb::steal(copy);
}

// Gathers the wanted entries first and builds the data sets afterwards, so each is created once
// with its final size. The info entry is selected unconditionally, so a class that is to be
// instantiated needs it in its _container_conf.
void init(nb::handle self, nb::handle env) {
    self.attr("market_env") = env;
    self.attr("containers") = nb::dict();
    nb::object table = self.attr("_container_conf");
    nb::dict selection;
    nb::object info = data_type("info"), div = data_type("div");
    select(selection, table, info);
    if (contains(env, nb::str("data_load"))) {
        for (nb::handle entry : env["data_load"]) {
            nb::object dtype = entry.attr("get")("dtype");
            // Entries with an unknown dtype, or with none, are passed over.
            if (contains(table, dtype))
                select(selection, table, dtype);
        }
    }
    nb::object keys = nb::list(env);
    for (nb::handle key : keys) {
        // The environment also carries plain settings, such as codes or div_preload, which have no
        // entry in the table.
        if (!contains(table, key))
            continue;
        select(selection, table, key);
        nb::object value = env[key];
        // Only max_cache can be overridden. A value of {"max_cache": 500} for hq turns a table
        // size of 100 into 500 for this instance; None or an empty dict keeps the 100.
        if (!value.is_none() && truthy(value) && contains(value, nb::str("max_cache")))
            selection[key]["max_cache"] = value["max_cache"];
    }
    if (contains(table, div)) {
        select(selection, table, div);
        // Dividends are on by default where the table has them. Only an explicit None in the
        // environment removes them; a missing key does not.
        if (contains(env, div) && env[div].is_none())
            PyDict_DelItem(selection.ptr(), div.ptr());
    }
    nb::object containers = self.attr("containers");
    nb::object dtype_table = module.attr("FieldLayouts").attr("dtype");
    for (auto [member, entry] : selection) {
        nb::dict e = nb::borrow<nb::dict>(entry);
        // An entry without max_cache passes 0 as its size.
        nb::object size = e.contains("max_cache") ? e["max_cache"] : nb::int_(0);
        nb::object types = e.contains("types") ? e["types"] : dtype_table;
        nb::object data_set = e["data_class"](e["keys"], types, size);
        // The same object is reachable as an attribute, under the member's value, and through
        // self[member].
        nb::setattr(self, member.attr("value"), data_set);
        containers[member] = data_set;
    }
}

nb::object get_item(nb::handle self, nb::handle key) { return self.attr("containers")[key]; }

void print_status(nb::handle self) {
    for (auto [member, data_set] : nb::borrow<nb::dict>(self.attr("containers")))
        qt::kit::print(nb::make_tuple(member.attr("value"), data_set));
}

void startup(nb::handle self, nb::handle begin_time, nb::handle end_time) {
    nb::list names = nb::list(import("builtins").attr("dir")(self));
    names.sort();
    nb::str marker("_load_");
    for (nb::handle name : names) {
        // Any attribute with this marker in its name is called, inherited ones included, so a new
        // loader needs only a matching name and the two time arguments. EquityBin's run as
        // _load_div_data, _load_info, _load_k_data.
        if (contains(name, marker))
            nb::getattr(self, name)(begin_time, end_time);
    }
}

}  // namespace

// Per tick event: the data set of `type` takes the records.
void store_records(nb::handle self, nb::handle type, nb::handle datas, nb::handle on_tick) {
    nb::object containers = nb::steal(PyObject_GetAttr(self.ptr(), s_containers));
    if (!containers.is_valid())
        throw nb::python_error();
    // A type that was not selected for this environment raises KeyError to the caller.
    nb::object data_set = nb::steal(PyObject_GetItem(containers.ptr(), type.ptr()));
    if (!data_set.is_valid())
        throw nb::python_error();
    PyObject *args[] = {data_set.ptr(), datas.ptr(), on_tick.ptr()};
    // The count of 3 includes the data set itself as args[0]. The offset flag permits the callee
    // to overwrite that slot for a moment, which is fine for a local array.
    PyObject *r = PyObject_VectorcallMethod(s_update, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            nullptr);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

// One class-table entry; `types` and `max_cache` only where the table has them.
nb::dict conf_entry(const char *keys, const char *data_class, const char *types, int max_cache) {
    nb::dict e;
    e["keys"] = module.attr("FieldLayouts").attr(keys);
    e["data_class"] = module.attr("SeriesShelf").attr(data_class);
    if (types)
        e["types"] = module.attr("FieldLayouts").attr(types);
    // Zero is stored as a real setting; only a negative value leaves the key out.
    if (max_cache >= 0)
        e["max_cache"] = max_cache;
    return e;
}

// VenueHolder has to be registered before FurtureContainer, which looks it up on the module as its
// base.
void add_base(nb::module_ &m) {
    s_containers = PyUnicode_InternFromString("containers");
    s_update = PyUnicode_InternFromString("update");

    qt::kit::ClassDef(m, "VenueHolder")
        .attr("__doc__", nb::str("市场容器基类\n\n    由LiveHub创建\n"
                                 "    按照配置，生成该市场的数据集合SeriesShelf()对象\n"
                                 "    实现数据集合的EVENT_DATA 事件注册\n\n    "))
        .attr("_conf", nb::dict())
        .attr("_container_conf", nb::dict())
        .def("__init__", &init, nb::arg("market_env"))
        .def("__getitem__", &get_item, qt::kit::any_arg())
        .def("ref_user_data", &store_records, nb::arg("type").none(), nb::arg("datas").none(),
             nb::arg("on_tick").none(), "Stores the records of one tick event in the data set of `type`.")
        .def("print_status", &print_status, "Prints one line per data set.")
        .def("startup", &startup, nb::arg("begin_time").none() = 0, nb::arg("end_time").none() = 0,
             "Runs the container's loaders in sorted name order.")
        .finish();

    nb::dict futures;
    futures[data_type("hq")] = conf_entry("keys_K", "DictArrayRing", "Future_hq_types", 100);
    // No types and no size here, so init falls back to FieldLayouts.dtype and 0.
    futures[data_type("info")] = conf_entry("keys_stock_info", "DictArray", nullptr, -1);
    nb::dict market;
    market["market"] = module.attr("MARKET").attr("future");
    qt::kit::ClassDef(m, "FurtureContainer", nb::make_tuple(m.attr("VenueHolder")))
        .attr("__doc__", nb::str("期货市场容器"))
        .attr("_conf", market)
        .attr("_container_conf", futures)
        .finish();
}

}  // namespace venue

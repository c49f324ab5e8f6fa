// Per-code series collections: one series per instrument code, made by the
// first record of the code, of the class that `_AM_CLASS_` names.
#include "qtbind/code_watch.hpp"
#include "qtbind/fastcall.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/series_api.hpp"

#include <vector>

namespace nb = nanobind;
using qt::kit::any_arg;
using qt::kit::ClassDef;
using qt::kit::import;

namespace {

// Sorts incoming records into one series per code and creates a series when its code first
// appears. The same template code serves two layouts: DictSlots looks series up in a mapping,
// FlatSlots in a list indexed by the integer code. Each record passes through store_record, which
// finds or makes the series, notes the code for readers and then stores. Readers of a DictArray
// can hold a watch, a capsule that gathers the codes stored since it was made. `series_api` is set
// at module load and gives direct access to the two built-in series classes.
const qt::bind::SeriesApi *series_api = nullptr;

// Call only with a Python error already set; the exception takes that error over.
[[noreturn]] void raise() { throw nb::python_error(); }

// An interned str kept for the life of the process.
nb::handle interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        raise();
    return s;
}

nb::object get_item(nb::handle obj, nb::handle key) {
    PyObject *v = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!v)
        raise();
    return nb::steal(v);
}

// The key string is made once and reused, as this runs for every record. A record can be any
// object that answers `record["code"]`.
nb::object record_code(nb::handle record) {
    static nb::handle code = interned("code");
    return get_item(record, code);
}

// The class is read through `self`, so the Ring variants below change only `_AM_CLASS_` and share
// everything else.
nb::object new_series(nb::handle self) {
    return self.attr("_AM_CLASS_")(nb::arg("keys") = self.attr("keys"),
                                   nb::arg("types") = self.attr("types"),
                                   nb::arg("init_size") = self.attr("size"));
}

// Adds `record` to `series`: with the callback through `update`, else `append`.
void store_in(nb::handle series, nb::handle record, nb::handle on_tick, bool update) {
    PyTypeObject *tp = Py_TYPE(series.ptr());
    // Only the exact classes take the direct path; a subclass goes through its Python methods, so
    // its overrides still count. `on_tick` is not used here, since update_all calls it after the
    // store.
    if (series_api && (tp == series_api->plain || tp == series_api->ring)) {
        if (series_api->append(series.ptr(), record.ptr()) < 0)
            raise();
        return;
    }
    if (update)
        series.attr("update")(record, on_tick);
    else
        series.attr("append")(record);
}

nb::object datas_of(nb::handle self) {
    static nb::handle name = interned("datas");
    PyObject *v = PyObject_GetAttr(self.ptr(), name.ptr());
    if (!v)
        raise();
    return nb::steal(v);
}

using qt::bind::CodeWatch;

// The watches readers hold on a DictArray (its `_watchers` capsule).
struct Watchers {
    // The capsule owns the watch and deletes it when its last reference goes, so the raw pointer
    // is good only as long as the capsule beside it is held.
    std::vector<std::pair<nb::object, CodeWatch *>> held;  // capsule, its watch
};
constexpr const char *kWatchersName = "qt.ShelfWatchers";

nb::handle watchers_name() {
    static nb::handle name = interned("_watchers");
    return name;
}

// Gives null while `_watchers` is still the class default None, that is, before the first `_watch`
// call. The pointer belongs to the capsule on the object and must not be deleted by the caller.
Watchers *watchers_of(nb::handle self) {
    PyObject *v = PyObject_GetAttr(self.ptr(), watchers_name().ptr());
    if (!v)
        raise();
    nb::object held = nb::steal(v);
    return PyCapsule_IsValid(v, kWatchersName) ? static_cast<Watchers *>(PyCapsule_GetPointer(v, kWatchersName))
                                               : nullptr;
}

// A new watch of the DictArray's codes; a reader keeps the capsule while it reads.
nb::object watch(nb::handle self) {
    Watchers &w = qt::kit::attached<Watchers>(self, watchers_name().ptr(), kWatchersName, [] { return new Watchers; });
    auto *one = new CodeWatch;
    one->direct = series_api->direct_appends;
    one->plain = series_api->plain;
    one->ring = series_api->ring;
    nb::object capsule = nb::steal(PyCapsule_New(one, qt::bind::kCodeWatchName, [](PyObject *c) {
        delete static_cast<CodeWatch *>(PyCapsule_GetPointer(c, qt::bind::kCodeWatchName));
    }));
    // Without a capsule no destructor will run, so the watch has to be freed here.
    if (!capsule.is_valid()) {
        delete one;
        raise();
    }
    // The list keeps one reference and the reader gets another; `noted` relies on this to see that
    // a reader has gone.
    w.held.emplace_back(capsule, one);
    return capsule;
}

// Slots of a DictArray: its mapping `datas`, keyed by code.
struct DictSlots {
    // Read once and held, so a whole update batch works on the mapping it started with, even if
    // the callback assigns another one to `datas`.
    nb::object datas;
    Watchers *watchers;
    // Filled by `set` and used by the next `noted`, which can then tell this code's own insertion
    // from a change made elsewhere.
    std::uint64_t set_before = 0;  // the mapping's version before the last set
    bool was_set = false;
    explicit DictSlots(nb::handle self) : datas(datas_of(self)), watchers(watchers_of(self)) {}

    // Notes the code of a record about to be stored in every watch still held.
    void noted(nb::handle code) {
        // Taken and cleared at once, so the insertion counts for this record only and not for the
        // next.
        bool set = was_set;
        was_set = false;
        if (!watchers)
            return;
        auto &held = watchers->held;
        Py_ssize_t n = 0;
        // Also null for a str that UTF-8 cannot express, such as a lone surrogate. The error is
        // dropped because the watches are told through `all` instead.
        const char *text = PyUnicode_Check(code.ptr()) ? PyUnicode_AsUTF8AndSize(code.ptr(), &n) : nullptr;
        if (!text)
            PyErr_Clear();  // a code the readers cannot name: they take every code again
        // The index moves on only for a watch that is kept; after an erase the next entry already
        // stands at `i`.
        for (std::size_t i = 0; i < held.size();) {
            if (Py_REFCNT(held[i].first.ptr()) == 1) {  // its reader let it go
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            CodeWatch &w = *held[i++].second;
            if (text)
                w.codes.emplace(text, static_cast<std::size_t>(n));
            else
                w.all = true;
            // A new series changes the mapping's version. A watch that was up to date just before
            // is moved along: if the insertion took the version from 7 to 12, a watch at 7 goes to
            // 12. A watch at any other version keeps it, so its reader can still see that the
            // mapping changed in some other way.
            if (set && w.datas == datas.ptr() && PyDict_CheckExact(datas.ptr()) && w.datas_version == set_before)
                w.datas_version = CodeWatch::version(datas.ptr());
        }
    }

    nb::object key(nb::handle code) { return nb::borrow(code); }
    // Returns an invalid object for a missing key, which store_record takes as the sign to create
    // the series.
    nb::object get(nb::handle key) {
        if (PyDict_CheckExact(datas.ptr())) {
            PyObject *v = PyDict_GetItemWithError(datas.ptr(), key.ptr());
            if (!v && PyErr_Occurred())
                raise();
            return nb::borrow(v);
        }
        // Other mappings go through their own `__getitem__`. Only a KeyError means the key is
        // missing; any other error is raised.
        PyObject *v = PyObject_GetItem(datas.ptr(), key.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                raise();
            PyErr_Clear();
        }
        return nb::steal(v);
    }
    void set(nb::handle key, nb::handle series) {
        // The version has to be read before the store, because the store changes it. It is read
        // for exact dicts only.
        was_set = PyDict_CheckExact(datas.ptr());
        if (was_set)
            set_before = CodeWatch::version(datas.ptr());
        if (PyObject_SetItem(datas.ptr(), key.ptr(), series.ptr()) < 0)
            raise();
    }
};

// Slots of a FlatArray: its list `datas`, indexed by the integer code.
struct FlatSlots {
    nb::object datas;
    explicit FlatSlots(nb::handle self) : datas(datas_of(self)) {}

    nb::object key(nb::handle code) {
        // Accepts integers and objects that act as an index; a float or a str raises TypeError.
        PyObject *i = PyNumber_Index(code.ptr());
        if (!i)
            raise();
        return nb::steal(i);
    }
    nb::object get(nb::handle key) {
        // Plain list indexing: a code past the end raises IndexError, and a negative one counts
        // from the end. None marks a slot without a series.
        nb::object v = get_item(datas, key);
        return v.is_none() ? nb::object() : v;
    }
    void set(nb::handle key, nb::handle series) {
        if (PyObject_SetItem(datas.ptr(), key.ptr(), series.ptr()) < 0)
            raise();
    }
    // Flat collections have no watches; the empty method lets store_record serve both layouts.
    void noted(nb::handle) {}
};

template <typename Slots>
void store_record(nb::handle self, Slots &slots, nb::handle record, nb::handle on_tick,
                  bool update) {
    nb::object key = slots.key(record_code(record));
    nb::object series = slots.get(key);
    if (!series.is_valid()) {
        series = new_series(self);
        // Must come before `noted`, which compares the mapping's version from before this
        // insertion with the one after it.
        slots.set(key, series);
    }
    // Done before the store, so a code is noted even when storing its record then fails.
    slots.noted(key);
    store_in(series, record, on_tick, update);
}

template <typename Slots> void update_all(nb::handle self, nb::handle datas, nb::handle on_tick) {
    Slots slots(self);
    // Tested once per batch: None or another false value means no callback. A failing truth test
    // returns -1, which the error check below catches.
    const bool call = PyObject_IsTrue(on_tick.ptr()) == 1;
    if (PyErr_Occurred())
        raise();
    auto one = [&](nb::handle record) {
        // The record is stored first, so the callback already finds it in its series.
        store_record(self, slots, record, on_tick, true);
        if (call)
            on_tick(record);
    };
    // The loop takes its own reference to each record, so the record survives if the callback
    // removes it from the list. Records the callback appends are handled in the same call.
    if (PyList_CheckExact(datas.ptr())) {
        // The callback may change the list: read its length every time.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(datas.ptr()); ++i)
            one(nb::borrow(PyList_GET_ITEM(datas.ptr(), i)));
    } else {
        for (nb::handle record : datas)
            one(record);
    }
}

// `update` without argument dispatch: the live feed calls it per tick event.
const char *const kUpdateNames[] = {"datas", "on_tick"};

template <typename Slots>
PyObject *update_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (!qt::fastcall::parse({"update", kUpdateNames, 2, 2}, args, nargs, kwnames, argv))
        return nullptr;
    // The interpreter calls this function directly through a C pointer, and a C++ exception must
    // not pass through such a call; hence the guard around the body.
    return qt::fastcall::guard([&]() -> PyObject * {
        update_all<Slots>(self, argv[0], argv[1]);
        Py_RETURN_NONE;
    });
}

// Python keeps a pointer to this definition instead of copying it, so it has to live as long as
// the class. The flags must match the signature of update_entry.
PyMethodDef dict_update_def = {
    "update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(update_entry<DictSlots>)),
    METH_FASTCALL | METH_KEYWORDS, "Stores every record in its code's series, then passes it to on_tick."};
PyMethodDef flat_update_def = {
    "update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(update_entry<FlatSlots>)),
    METH_FASTCALL | METH_KEYWORDS,
    "Stores every record in the slot of its code, then passes it to on_tick."};

// Passes no callback and `update` false, so a series outside the direct path gets `append`.
template <typename Slots> void append_one(nb::handle self, nb::handle record) {
    Slots slots(self);
    store_record(self, slots, record, nb::none(), false);
}

// `keys`, `types` and `size` are only kept here; new_series reads them for each new code, so a
// later change affects only series made after it.
void init_collection(nb::handle self, nb::handle keys, nb::handle types, nb::handle init_size,
                     nb::handle datas) {
    nb::setattr(self, "keys", keys);
    nb::setattr(self, "types", types);
    nb::setattr(self, "size", init_size);
    nb::setattr(self, "datas", datas);
}

}  // namespace

QT_MODULE(SeriesShelf, m) {
    m.doc() = "Collections of market-data series, one series per instrument code.";
    nb::object define = import("common.define");
    nb::object AM = import("frame.ArrayManager");
    m.attr("define") = define;
    m.attr("AM") = AM;
    series_api = static_cast<const qt::bind::SeriesApi *>(
        PyCapsule_Import(qt::bind::kSeriesApiName, 0));
    if (!series_api)
        raise();
    // Checked before any use, since calling through a table with another layout would be undefined
    // behaviour.
    if (series_api->version != qt::bind::kSeriesApiVersion)
        throw nb::import_error("frame.ArrayManager: series interface version mismatch");

    nb::handle mod = m;
    ClassDef dict_array(m, "DictArray");
    // The None default for `_watchers` lets watchers_of read the attribute on an object that
    // nobody has watched.
    dict_array.attr("_AM_CLASS_", AM.attr("ArrayManager"))
        .attr("_watchers", nb::none())
        .def(
            "__init__",
            [](nb::handle self, nb::handle keys, nb::handle types, nb::handle init_size) {
                init_collection(self, keys, types, init_size, nb::dict());
            },
            nb::arg("keys").none(), nb::arg("types").none(), nb::arg("init_size").none() = 0)
        .def("append", &append_one<DictSlots>, any_arg(), "Stores one record in its code's series.")
        .def(
            "__getitem__",
            [](nb::handle self, nb::handle index) {
                // Reading never creates a series: an unknown code gives None.
                DictSlots slots(self);
                nb::object series = slots.get(index);
                return series.is_valid() ? series : nb::none();
            },
            any_arg())
        .def(
            "codes",
            [](nb::handle self) {
                // Listing a mapping gives its keys, which here are the codes.
                PyObject *codes = PySequence_List(self.attr("datas").ptr());
                if (!codes)
                    raise();
                return nb::steal(codes);
            },
            "The codes held, in order of their first record.")
        .def("_watch", &watch,
             "A capsule in which every record stored from now on notes its code, for a reader that keeps it.")
        .def(
            "iter", [](nb::handle self) { return nb::iter(self.attr("datas").attr("items")()); },
            "Pairs of code and series, in order of first record.");
    nb::object DictArray = dict_array.finish();
    // Added once the class is finished, as it needs the class object; DictArrayRing inherits it.
    qt::kit::def_raw_method(DictArray, &dict_update_def);

    ClassDef(m, "DictArrayRing", nb::make_tuple(DictArray))
        .attr("_AM_CLASS_", AM.attr("ArrayManagerRing"))
        .finish();

    ClassDef flat_array(m, "FlatArray");
    flat_array.attr("_AM_CLASS_", AM.attr("ArrayManager"))
        .def(
            "__init__",
            [mod](nb::handle self, nb::handle keys, nb::handle types, nb::handle init_size) {
                nb::list one;
                one.append(nb::none());
                // Repeating a list with a single None gives one empty slot per possible code. With
                // MAX_STOCK_CODE = N, codes 0 to N - 1 have a slot. The constant is read each time
                // an object is made.
                nb::object slots = nb::steal(PySequence_Repeat(
                    one.ptr(),
                    nb::cast<Py_ssize_t>(mod.attr("define").attr("MAX_STOCK_CODE"))));
                if (!slots.is_valid())
                    raise();
                init_collection(self, keys, types, init_size, slots);
            },
            nb::arg("keys").none(), nb::arg("types").none(), nb::arg("init_size").none() = 0)
        .def("append", &append_one<FlatSlots>, any_arg(), "Stores one record in the slot of its code.")
        .def(
            "__getitem__",
            [](nb::handle self, nb::handle index) {
                // Wider than the key used for storing: "12" and 12.0 both become 12 here, while
                // storing under them raises TypeError. A slot without a series gives None.
                nb::object position = nb::steal(PyNumber_Long(index.ptr()));
                if (!position.is_valid())
                    raise();
                return get_item(self.attr("datas"), position);
            },
            any_arg())
        .def(
            "codes",
            [](nb::handle self) {
                nb::list codes;
                nb::object datas = self.attr("datas");
                nb::str code("code");
                // Slot numbers are not returned; each code is read back from the first entry of
                // the series' `code` column.
                for (nb::handle series : datas)
                    if (!series.is_none())
                        codes.append(series[code][nb::int_(0)]);
                return codes;
            },
            "The first code of every slot that holds a series, in slot order.");
    nb::object FlatArray = flat_array.finish();
    qt::kit::def_raw_method(FlatArray, &flat_update_def);

    ClassDef(m, "FlatArrayRing", nb::make_tuple(FlatArray))
        .attr("_AM_CLASS_", AM.attr("ArrayManagerRing"))
        .finish();

    // Adds nothing to ArrayManager but a class name of its own.
    ClassDef(m, "DataArray", nb::make_tuple(AM.attr("ArrayManager"))).finish();
}

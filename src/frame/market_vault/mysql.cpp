// The MySQL back-end Mysql: the per-stock, per-year day-bar cache, the price
// queries over it, capital in force, the limit-up test and block look-ups.
#include "vault.hpp"

#include "qtbind/dividend_prices.hpp"
#include "qtbind/fastcall.hpp"
#include "qtbind/py_ops.hpp"
#include "qtbind/record_template.hpp"
#include "qtbind/sql_args.hpp"
#include "qtbind/sql_rows.hpp"
#include "qtcore/ex_rights.hpp"
#include "qtcore/mysql_link.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace market_vault {

namespace {

PyObject *key(const char *text) { return PyUnicode_InternFromString(text); }

struct Keys {
    PyObject *datas = key("datas"), *load_day = key("load_day"), *load_year = key("load_year"),
             *load_year_num = key("load_year_num"), *beg = key("beg"), *end = key("end"),
             *link = key("_Mysql__bars_link"), *datetime = key("datetime"), *open = key("open"),
             *high = key("high"), *low = key("low"), *close = key("close"),
             *ex_close = key("ex_close"), *volume = key("volume"),
             *referendum = key("USE_REFERENDUM_PRICE"), *define = key("define");
};
const Keys &keys() {
    static Keys k;
    return k;
}

nb::object get_attr(nb::handle o, PyObject *name) {
    return checked(PyObject_GetAttr(o.ptr(), name));
}
void set_attr(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0)
        throw nb::python_error();
}
// d.get(k) as a borrowed reference, nullptr when absent (any mapping).
nb::object lookup(nb::handle mapping, nb::handle k) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
        if (!v && PyErr_Occurred())
            throw nb::python_error();
        return nb::borrow(v);
    }
    PyObject *v = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw nb::python_error();
        PyErr_Clear();
    }
    return nb::steal(v);
}
void store(nb::handle mapping, nb::handle k, nb::handle v) {
    if (PyObject_SetItem(mapping.ptr(), k.ptr(), v.ptr()) < 0)
        throw nb::python_error();
}
int64_t as_int64(nb::handle v) {
    long long x;
    if (qt::py::short_int(v.ptr(), x))
        return x;
    nb::object i = checked(PyNumber_Long(v.ptr()));
    x = PyLong_AsLongLong(i.ptr());
    if (x == -1 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}
// date // 10000, with Python's semantics for whatever the date is.
int64_t year_of(nb::handle datetime) {
    if (auto d = exact_int(datetime))
        return *d >= 0 ? *d / 10000 : -((-*d + 9999) / 10000);
    return as_int64(datetime.floor_div(nb::int_(10000)));
}

// ---- native reads ----

// The object's own native connection for day bars: opened by the first read
// (again by the read after one that lost it), one statement at a time
// whichever thread asks.
struct BarsLink {
    qt::sql::LinkSettings settings;
    std::mutex busy;
    bool tried = false;
    std::unique_ptr<qt::sql::Link> link;
    size_t last_rows = 0;  // rows of the previous read

    // A failed read; a connection the client gave up on is dropped. Called
    // holding `busy`.
    void failed(const qt::sql::LinkError &e) {
        if (e.client_side()) {
            link.reset();
            tried = false;
        }
    }
};

constexpr const char *kCapsule = "market_vault.bars_link";

void close_link(PyObject *capsule) {
    delete static_cast<BarsLink *>(PyCapsule_GetPointer(capsule, kCapsule));
}

// The capsule of the object's BarsLink, made on first use from the settings of
// its stock-database connection; an invalid object when the bars are read
// through share_queries instead (no client library, a connection object
// without settings or without a live driver connection, a refused connect).
nb::object bars_link(nb::handle self) {
    const Keys &k = keys();
    nb::object held = nb::steal(PyObject_GetAttr(self.ptr(), k.link));
    if (!held.is_valid())
        PyErr_Clear();
    else if (PyCapsule_IsValid(held.ptr(), kCapsule))
        return held;
    else
        return nb::object();
    set_attr(self, k.link, Py_False);
    if (!qt::sql::Link::available())
        return nb::object();
    std::optional<qt::sql::LinkSettings> settings = qt::bind::link_settings(self.attr("database"));
    if (!settings)
        return nb::object();
    auto owner = std::make_unique<BarsLink>();
    owner->settings = std::move(*settings);
    nb::object capsule = checked(PyCapsule_New(owner.get(), kCapsule, close_link));
    owner.release();
    set_attr(self, k.link, capsule);
    return capsule;
}

nb::object value_of(const qt::sql::Link::Rows &rows, size_t i) {
    if (rows.null(i))
        return nb::none();
    std::string_view t = rows.at(i);
    switch (rows.kind(i)) {
    case qt::sql::ColumnKind::integer: {
        long long x = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
        if (ec == std::errc() && end == t.data() + t.size())
            return checked(PyLong_FromLongLong(x));
        return checked(PyLong_FromString(std::string(t).c_str(), nullptr, 10));
    }
    case qt::sql::ColumnKind::real: {
        double x = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
        if (ec == std::errc() && end == t.data() + t.size())
            return py_float(x);
        return checked(PyFloat_FromString(nb::str(t.data(), t.size()).ptr()));
    }
    case qt::sql::ColumnKind::decimal:
        return self_module.attr("Decimal")(nb::str(t.data(), t.size()));
    default:
        return checked(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace"));
    }
}

// Shared int objects for the records: prices in hundredths below 2^18 and the
// dates YYYYMMDD of 1900..2100 each come from one static object, so the cache
// holds few distinct ints and its keys and closes are found in the processor's
// cache. Each slot is made on first use and never released.
constexpr long long kSharedSmall = 1 << 18, kFirstYear = 1900, kYears = 201;
PyLongObject g_smalls[kSharedSmall], g_dates[kYears * 372];

PyObject *shared_int(long long v) {
    static_assert(PyLong_SHIFT == 30);
    PyLongObject *at = nullptr;
    if (v < 257) {
        return PyLong_FromLongLong(v);  // the interpreter's own small ints below 257
    } else if (v < kSharedSmall) {
        at = &g_smalls[v];
    } else {
        const long long y = v / 10000 - kFirstYear, m = v / 100 % 100, d = v % 100;
        if (y >= 0 && y < kYears && m >= 1 && m <= 12 && d >= 1 && d <= 31)
            at = &g_dates[y * 372 + (m - 1) * 31 + d - 1];
    }
    if (!at)
        return PyLong_FromLongLong(v);
    PyObject *o = reinterpret_cast<PyObject *>(at);
    if (!Py_TYPE(o)) {
        Py_SET_TYPE(o, &PyLong_Type);
        Py_SET_REFCNT(o, 1);
        Py_SET_SIZE(o, 1);
        at->ob_digit[0] = static_cast<digit>(v);
    }
    return Py_NewRef(o);
}

// A whole integer column of the current row as a new int, else null (no error set).
// Only plain digits here: signs and long numbers go the general way.
PyObject *whole_value(const qt::sql::Link::Rows &rows, size_t i) {
    if (rows.null(i) || rows.kind(i) != qt::sql::ColumnKind::integer)
        return nullptr;
    std::string_view t = rows.at(i);
    if (t.empty() || t.size() > 18)
        return nullptr;
    long long x = 0;
    for (char c : t) {
        const unsigned digit = static_cast<unsigned char>(c) - '0';
        if (digit > 9)
            return nullptr;
        x = x * 10 + digit;
    }
    return shared_int(x);
}

// The day record's keys in order, values None.
const qt::bind::RecordTemplate &day_template() {
    const Keys &k = keys();
    static const qt::bind::RecordTemplate templ(
        {k.datetime, k.open, k.high, k.low, k.close, k.ex_close, k.volume},
        std::vector<PyObject *>(7, Py_None));
    return templ;
}

// Up to `n` empty day records, made while the server runs a read; fewer when
// memory runs out (the error is dropped: the rows then make their own).
std::vector<nb::object> spare_records(size_t n) {
    std::vector<nb::object> out;
    qt::kit::GcPause no_gc;
    try {
        out.reserve(n);
        while (out.size() < n) {
            PyObject *record = day_template().copy();
            if (!record) {
                PyErr_Clear();
                break;
            }
            out.push_back(nb::steal(record));
        }
    } catch (const std::bad_alloc &) {
    }
    return out;
}

// The day records of the rows, as code -> date -> record (empty without
// rows); the empty records of `spare` are filled first, in their order.
nb::object records_of(qt::sql::Link::Rows &rows, nb::handle code, std::vector<nb::object> &spare) {
    if (rows.columns() != 7) {
        PyErr_SetString(PyExc_RuntimeError, "tdx_day_data read gave no day-bar columns");
        throw nb::python_error();
    }
    const qt::bind::RecordTemplate &templ = day_template();
    nb::object of_stock = checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(rows.count())));
    qt::kit::GcPause no_gc;
    for (size_t n = 0; rows.next(); ++n) {
        nb::object record = n < spare.size() ? std::move(spare[n]) : checked(templ.copy()), values[7];
        for (size_t i = 0; i < 7; ++i) {
            if (PyObject *v = whole_value(rows, i))
                values[i] = nb::steal(v);
            else if (PyErr_Occurred())
                throw nb::python_error();
            else
                values[i] = value_of(rows, i);
        }
        PyObject *filled[7];
        for (size_t i = 0; i < 7; ++i)
            filled[i] = values[i].release().ptr();
        if (templ.fill(record.ptr(), filled) < 0)
            throw nb::python_error();
        store(of_stock, filled[0], record);  // the date, held by the record
    }
    nb::dict out;
    if (PyDict_GET_SIZE(of_stock.ptr()) > 0)
        out[code] = of_stock;
    return out;
}

// Day records of one stock in [beg, end], as code -> date -> record.
nb::object read_section(nb::handle self, nb::handle code, int64_t beg, int64_t end) {
    if (nb::object capsule = bars_link(self); capsule.is_valid()) {
        auto *owner = static_cast<BarsLink *>(PyCapsule_GetPointer(capsule.ptr(), kCapsule));
        std::string text = qt::bind::sql_text(code, "stock_id");
        std::optional<qt::sql::Link::Rows> rows;
        std::optional<qt::sql::LinkError> failed;
        bool linked, sent = false;
        std::unique_lock<std::mutex> one(owner->busy, std::defer_lock);
        {
            nb::gil_scoped_release unlocked;
            one.lock();
            if (!owner->tried) {
                owner->tried = true;
                try {
                    owner->link = std::make_unique<qt::sql::Link>(owner->settings);
                    owner->link->query("SET autocommit=1");  // each read sees the latest rows
                } catch (const qt::sql::LinkError &) {
                    owner->link.reset();
                }
            }
            linked = owner->link != nullptr;
            if (linked) {
                try {
                    owner->link->send(
                        "SELECT `time`, `open`, `high`, `low`, `close`, `close2`, `volume` "
                        "FROM `tdx_day_data` WHERE `time` >= " + std::to_string(beg) +
                        " AND `time` <= " + std::to_string(end) +
                        " AND `code` = " + owner->link->quote(text));
                    sent = true;
                } catch (const qt::sql::LinkError &e) {
                    failed = e;
                    owner->failed(e);
                }
            }
            if (!sent)
                one.unlock();
        }
        // the records' memory is made ready while the server runs the statement
        std::vector<nb::object> spare;
        if (sent) {
            spare = spare_records(owner->last_rows);
            nb::gil_scoped_release unlocked;
            try {
                rows.emplace(owner->link->receive());
                owner->last_rows = rows->count();
            } catch (const qt::sql::LinkError &e) {
                failed = e;
                owner->failed(e);
            }
            one.unlock();
        }
        if (failed)
            qt::bind::raise_link_error(*failed);
        if (linked)
            return records_of(*rows, code, spare);
        set_attr(self, keys().link, Py_False);
    }
    nb::list codes;
    codes.append(code);
    return queries("query_all_stock_close")(self.attr("database"), beg, end, codes);
}

// ---- the day-bar cache ----

struct Section {
    int64_t beg, end;
    enum { whole, after, before } grows;
};

// The section still to read so that the stock's span covers the year of `y`.
std::optional<Section> missing_section(nb::handle span, int64_t y) {
    int64_t beg = y * 10000 + 101, end = y * 10000 + 1231;
    if (!span.is_valid())
        return Section{beg, end, Section::whole};
    const Keys &k = keys();
    nb::object sb = checked(PyObject_GetItem(span.ptr(), k.beg));
    nb::object se = checked(PyObject_GetItem(span.ptr(), k.end));
    int64_t span_beg = as_int64(sb), span_end = as_int64(se);
    if (span_beg <= beg && span_end >= end)
        return std::nullopt;
    if (beg > span_end)
        return Section{span_end, end, Section::after};
    return Section{beg, span_beg, Section::before};
}

nb::list get_query_datetime_section(nb::handle self, nb::handle datetime, nb::handle stock_id) {
    nb::object span = lookup(get_attr(self, keys().load_day), stock_id);
    nb::list out;
    if (auto s = missing_section(span, year_of(datetime)))
        out.append(nb::make_tuple(s->beg, s->end));
    return out;
}

void load_data_one(nb::handle self, nb::handle datetime, nb::handle stock_id) {
    const Keys &k = keys();
    int64_t y = year_of(datetime);
    nb::object load_year = get_attr(self, k.load_year);
    if (load_year.is_none() || as_int64(load_year) < y) {
        set_attr(self, k.load_year, nb::int_(y));
        nb::object count = get_attr(self, k.load_year_num) + nb::int_(1);
        set_attr(self, k.load_year_num, count);
        if (as_int64(count) % 2 == 0) {
            get_attr(self, k.datas).attr("clear")();
            set_attr(self, k.datas, nb::dict());
            get_attr(self, k.load_day).attr("clear")();
            set_attr(self, k.load_year, nb::none());
        }
    }
    nb::object load_day = get_attr(self, k.load_day);
    nb::object span = lookup(load_day, stock_id);
    std::optional<Section> s = missing_section(span, y);
    if (!s)
        return;
    nb::object read = read_section(self, stock_id, s->beg, s->end);
    nb::object entry = lookup(read, stock_id);
    if (entry.is_valid()) {
        nb::object datas = get_attr(self, k.datas);
        nb::object cached = lookup(datas, stock_id);
        if (cached.is_valid())
            cached.attr("update")(entry);
        else
            store(datas, stock_id, entry);
    }
    // the span grows only once the rows are in
    switch (s->grows) {
    case Section::whole: {
        nb::dict fresh;
        fresh[k.beg] = checked(shared_int(s->beg));
        fresh[k.end] = checked(shared_int(s->end));
        store(load_day, stock_id, fresh);
        break;
    }
    case Section::after:
        store(span, nb::handle(k.end), checked(shared_int(s->end)));
        break;
    case Section::before:
        store(span, nb::handle(k.beg), checked(shared_int(s->beg)));
        break;
    }
}

void load_data(nb::handle self, nb::handle datetime, nb::handle stock_ids) {
    if (stock_ids.is_none() || !qt::kit::truthy(stock_ids))
        return;
    qt::bind::refuse_text_codes(stock_ids, "stock_ids");
    for (nb::handle code : stock_ids)
        load_data_one(self, datetime, code);
}

// ---- the look-up of a covered year ----

// The object's own __dict__ when plain reads of it give the cache attributes:
// generic attribute access and no class attribute of those names (checked once
// per class version); else null.
PyObject *state_dict(PyObject *self) {
    static PyTypeObject *plain = nullptr;
    static unsigned int plain_version = 0;
    PyTypeObject *t = Py_TYPE(self);
    if (t != plain || t->tp_version_tag != plain_version ||
        !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) {
        const Keys &k = keys();
        if (t->tp_getattro != PyObject_GenericGetAttr)
            return nullptr;
        for (PyObject *name : {k.datas, k.load_day, k.load_year})
            if (_PyType_Lookup(t, name))
                return nullptr;
        if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG))
            return nullptr;
        plain = t;
        plain_version = t->tp_version_tag;
    }
    PyObject **dict = _PyObject_GetDictPtr(self);
    return dict && *dict && PyDict_CheckExact(*dict) ? *dict : nullptr;
}

// d[key] of an exact dict; invalid when absent or not a dict (an error of the
// look-up is cleared: the general path meets it again). A reference is held,
// since a key's __eq__ may change the mappings.
nb::object dict_item(nb::handle d, PyObject *key) {
    if (!d.is_valid() || !PyDict_CheckExact(d.ptr()))
        return nb::object();
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key);
    if (!v)
        PyErr_Clear();
    return nb::borrow(v);
}

// A short int held under `key` of the mapping, else nothing.
std::optional<long long> int_item(nb::handle d, PyObject *key) {
    long long v;
    nb::object o = dict_item(d, key);
    if (o.is_valid() && qt::py::short_int(o.ptr(), v))
        return v;
    return std::nullopt;
}

// The cached record of a stock whose span covers the year of the date, with
// no year advance due: the case where the loader does nothing. Invalid when
// the loader may have work, when anything is not a plain dict or int, and
// when the cache has no such record: the general path decides.
nb::object covered_record(PyObject *self, PyObject *stock_id, PyObject *datetime) {
    const Keys &k = keys();
    long long day;
    if (!qt::py::short_int(datetime, day) || day < 0)
        return nb::object();
    const long long year = day / 10000;
    nb::object state = nb::borrow(state_dict(self));
    std::optional<long long> load_year = int_item(state, k.load_year);
    if (!load_year || *load_year < year)
        return nb::object();
    nb::object span = dict_item(dict_item(state, k.load_day), stock_id);
    std::optional<long long> beg = int_item(span, k.beg);
    std::optional<long long> end = beg ? int_item(span, k.end) : std::nullopt;
    if (!end || *beg > year * 10000 + 101 || *end < year * 10000 + 1231)
        return nb::object();
    nb::object of_stock = dict_item(dict_item(state, k.datas), stock_id);
    // the date as the cache's own key object: found by identity
    nb::object key = nb::steal(shared_int(day));
    if (!key.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    return dict_item(of_stock, key.ptr());
}

// The cached record, or an invalid object.
nb::object cached_record(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    nb::object entry = lookup(get_attr(self, keys().datas), stock_id);
    if (!entry.is_valid())
        return entry;
    return lookup(entry, datetime);
}

nb::object query_raw(nb::handle self, nb::handle stock_id, nb::handle datetime) {
    if (nb::object record = covered_record(self.ptr(), stock_id.ptr(), datetime.ptr()); record.is_valid())
        return record;
    load_data_one(self, datetime, stock_id);
    nb::object record = cached_record(self, stock_id, datetime);
    if (record.is_valid())
        return record;
    nb::object text = checked(PyUnicode_Format(
        nb::str("stock [%s] datetime data missing, datetime[%s]").ptr(),
        nb::make_tuple(stock_id, datetime).ptr()));
    nb::object define = self_module.attr("define");
    self_module.attr("log").attr("WriteLog")(define.attr("LOG_DATA"), text);
    return nb::none();
}

// ---- field rules ----

nb::object field(nb::handle day_data, PyObject *name) {
    if (day_data.is_none())
        return nb::none();
    return checked(PyObject_GetItem(day_data.ptr(), name));
}

// module.name: from the module's dict when it holds the name, else getattr.
nb::object module_attr(nb::handle module, PyObject *name) {
    if (PyModule_CheckExact(module.ptr()))
        if (nb::object v = dict_item(PyModule_GetDict(module.ptr()), name); v.is_valid())
            return v;
    return get_attr(module, name);
}

nb::object get_close(nb::handle day_data) {
    if (day_data.is_none())
        return nb::none();
    const Keys &k = keys();
    nb::object flag = module_attr(module_attr(self_module, k.define), k.referendum);
    if (qt::kit::truthy(flag))
        return field(day_data, k.ex_close);
    return checked(PyNumber_Float(field(day_data, k.close).ptr()));
}

nb::object get_turnover(nb::handle day_data) {
    if (day_data.is_none())
        return nb::none();
    nb::object open = field(day_data, keys().open), close = get_close(day_data),
               volume = field(day_data, keys().volume);
    return volume * (open + close) * py_float(0.5) * nb::int_(100);
}

nb::object get_open(nb::handle d) { return field(d, keys().open); }
nb::object get_low(nb::handle d) { return field(d, keys().low); }
nb::object get_high(nb::handle d) { return field(d, keys().high); }
nb::object get_volume(nb::handle d) { return field(d, keys().volume); }

// The six price queries: the field rule over query_raw. Each is a raw method
// entry (called once per stock and day in research loops).
struct Query {
    const char *name;
    nb::object (*rule)(nb::handle);
    const char *doc;
};
constexpr Query kQueries[] = {
    {"query", &get_close,
     "query($self, stock_id, datetime)\n--\n\n"
     "The close (the adjusted close under USE_REFERENDUM_PRICE), or None."},
    {"query_open", &get_open, "query_open($self, stock_id, datetime)\n--\n\n"},
    {"query_low", &get_low, "query_low($self, stock_id, datetime)\n--\n\n"},
    {"query_high", &get_high, "query_high($self, stock_id, datetime)\n--\n\n"},
    {"query_volume", &get_volume, "query_volume($self, stock_id, datetime)\n--\n\n"},
    {"query_turnover", &get_turnover,
     "query_turnover($self, stock_id, datetime)\n--\n\nvolume * (open + close) * 0.5 * 100, or None."},
};
constexpr size_t kQueryCount = std::size(kQueries);
const char *const kQueryArgs[] = {"stock_id", "datetime"};

template <size_t I>
PyObject *query_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (nargs == 2 && !kwnames) {
        argv[0] = args[0];
        argv[1] = args[1];
    } else if (!qt::fastcall::parse({kQueries[I].name, kQueryArgs, 2, 2}, args, nargs, kwnames,
                                    argv)) {
        return nullptr;
    }
    return qt::fastcall::guard(
        [&] { return kQueries[I].rule(query_raw(self, argv[0], argv[1])).release().ptr(); });
}

template <size_t... I> std::array<PyMethodDef, kQueryCount> query_defs(std::index_sequence<I...>) {
    return {PyMethodDef{kQueries[I].name,
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&query_entry<I>)),
                        METH_FASTCALL | METH_KEYWORDS, kQueries[I].doc}...};
}

nb::object peek(nb::handle self, nb::handle stock_id, nb::handle datetime, nb::handle b_load) {
    if (qt::kit::truthy(b_load))
        load_data_one(self, datetime, stock_id);
    nb::object record = cached_record(self, stock_id, datetime);
    if (!record.is_valid())
        return nb::none();
    return get_close(record);
}

// ---- capital ----

void load_capital_report_data(nb::handle self, nb::handle stock_id) {
    nb::object data = self.attr("capital_report_data");
    if (qt::kit::contains(data, stock_id))
        return;
    nb::object result = queries("get_capital_report_data")(self.attr("database"), stock_id);
    if (qt::kit::truthy(result))
        store(data, stock_id, result[stock_id]);
}

nb::object get_capital(nb::handle self, nb::handle datetime, nb::handle stock_id,
                       nb::handle factor_name) {
    load_capital_report_data(self, stock_id);
    nb::object keys_map = self.attr("capital_report_keys");
    if (!qt::kit::contains(keys_map, stock_id)) {
        nb::object dates = queries("get_capital_report_dates")(self.attr("database"), stock_id);
        if (!qt::kit::truthy(dates))
            return nb::none();
        store(keys_map, stock_id, dates);
    }
    nb::object dates = keys_map[stock_id];
    Py_ssize_t cnt = PySequence_Size(dates.ptr());
    if (cnt < 0)
        throw nb::python_error();
    Py_ssize_t left = 0, right = cnt - 1, mid_left = 0;
    while (left <= right) {
        Py_ssize_t mid = (left + right) / 2;
        nb::object day = checked(PyNumber_Long(nb::object(dates[mid]).ptr()));
        int le = PyObject_RichCompareBool(day.ptr(), datetime.ptr(), Py_LE);
        if (le < 0)
            throw nb::python_error();
        if (le) {
            left = mid + 1;
            mid_left = mid;
        } else {
            right = mid - 1;
        }
    }
    nb::object record =
        nb::object(self.attr("capital_report_data")[stock_id])[nb::object(dates[mid_left])];
    nb::object value;
    if (factor_name.equal(nb::str("unlimited_sell_shares")) &&
        !qt::kit::truthy(record["unlimited_sell_shares"]))
        value = record["A_shares"];
    else
        value = record[factor_name];
    nb::object whole = checked(PyNumber_Long(value.ptr()));
    return checked(PyNumber_TrueDivide(whole.ptr(), nb::int_(10000).ptr()));
}

// ---- limit-up ----

nb::object is_limit_up(nb::handle self, nb::handle stock_id, nb::handle trade_day) {
    nb::object close = hook(self, Hook::close, stock_id, trade_day);
    if (!qt::kit::truthy(close))
        return nb::none();
    nb::object days = calendar(self);
    Py_ssize_t at = position(days, trade_day);
    nb::object pre_close, pre_day;
    if (at > 0) {
        nb::tuple found = nearest_price(self, stock_id, day_at(days, at - 1));
        pre_close = found[0];
        pre_day = found[1];
    }
    // no earlier calendar day, or no earlier close: a new listing
    if (!pre_day.is_valid() || !qt::kit::truthy(pre_day)) {
        qt::kit::print(nb::str("stock_id[{}]trade_day[{}]可能是上市新股").format(stock_id, trade_day));
        return nb::borrow(Py_True);
    }
    // in currency: the ex-rights price, x1.1, cents half-even; then whole hundredths
    double pre = float_value(pre_close) / 100;
    nb::object dividend = self.attr("query_dividend_by_reg_date")(stock_id, pre_day);
    if (qt::kit::truthy(dividend))
        pre = qt::bind::dividend_pre_price(pre, dividend);
    std::optional<double> limit = qt::ex_rights::round_cents_half_even(pre * 1.1);
    if (!limit || std::isnan(*limit)) {
        PyErr_Format(PyExc_ValueError, "no limit-up price for the previous close %R",
                     pre_close.ptr());
        throw nb::python_error();
    }
    double limit_hundredths = static_cast<double>(std::llround(*limit * 100));
    if (float_value(close) >= limit_hundredths)
        return nb::borrow(Py_True);
    return nb::none();
}

// ---- blocks ----

nb::list column(nb::handle frame, const char *name) {
    return nb::borrow<nb::list>(frame[name].attr("tolist")());
}

nb::list get_block_ids(nb::handle self, nb::handle code) {
    nb::object frame = self.attr("block_stk");
    nb::list stocks = column(frame, "stock_id"), blocks = column(frame, "block_id");
    nb::list out;
    for (size_t i = 0; i < stocks.size(); ++i)
        if (stocks[i].equal(code))
            out.append(blocks[i]);
    return out;
}

nb::object get_block_name(nb::handle self, nb::handle block_id) {
    nb::object frame = self.attr("block_msg");
    nb::list ids = column(frame, "block_id"), names = column(frame, "block_name");
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i].equal(block_id))
            return names[i];
    PyErr_Format(PyExc_IndexError, "no block %R in block_msg", block_id.ptr());
    throw nb::python_error();
}

}  // namespace

void add_mysql(qt::kit::ClassDef &cls) {
    cls.attr("pattern", nb::str("Mysql"))
        .attr("capital_report_keys", nb::dict())
        .attr("capital_report_data", nb::dict())
        .def("load_data", &load_data, arg("datetime"), arg("stock_ids"),
             "Reads the year of the date for each code that lacks it.")
        .def("_Mysql__get_query_datetime_section", &get_query_datetime_section, arg("datetime"),
             arg("stock_id"))
        .def("_Mysql__load_data", &load_data_one, arg("datetime"), arg("stock_id"))
        .def("query_raw", &query_raw, arg("stock_id"), arg("datetime"),
             "The cached day record itself, or None.")
        .def("peek", &peek, arg("stock_id"), arg("datetime"), arg("bLoad") = true,
             "The close from the cache, silently None when absent.");
    for (auto [name, rule] : {std::pair{"_Mysql__get_close", &get_close},
                              {"_Mysql__get_open", &get_open},
                              {"_Mysql__get_low", &get_low},
                              {"_Mysql__get_high", &get_high},
                              {"_Mysql__get_volume", &get_volume},
                              {"_Mysql__get_turnover", &get_turnover}})
        cls.def(name, [rule](nb::handle, nb::handle day_data) { return rule(day_data); },
                arg("day_data"));
    cls.def("_Mysql__load_capital_report_data", &load_capital_report_data, arg("stock_id"))
        .def("get_capital", &get_capital, arg("datetime"), arg("stock_id"),
             arg("factor_name") = "total_capital",
             "The capital figure / 10000 of the report in force on the date, or None.")
        .def("is_limit_up", &is_limit_up, arg("stock_id"), arg("trade_day"),
             "True when the close reached the limit-up price, else None.")
        .def("get_block_ids", &get_block_ids, arg("code"))
        .def("get_block_name", &get_block_name, arg("block_id"));
}

void add_mysql_queries(nb::handle cls) {
    static std::array<PyMethodDef, kQueryCount> defs = query_defs(std::make_index_sequence<kQueryCount>());
    for (PyMethodDef &def : defs)
        qt::kit::def_raw_method(cls, &def);
}

}  // namespace market_vault

// Order books: Orders (orders sent, their updates and states, queries and the
// day's record file) and OptionOrders (15-field lines with the contract type).
// The books keep stOrder records in their Python containers; the per-order
// work (updates, walks, line building) is done here.
#include "qtbind/held_interrupt.hpp"
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/os_paths.hpp"
#include "qtbind/record_fields.hpp"
#include "qtcore/local_today.hpp"
#include "qtcore/order_flow.hpp"
#include "qtcore/record_file.hpp"
#include "qtcore/trade_wire.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <vector>

namespace nb = nanobind;
using qt::kit::import;

namespace {

nb::handle g_module;  // classes, enumerations, log and channel are read from it per call

// Interned attribute names.
PyObject *s_date, *s_order_time, *s_code, *s_name, *s_trade_type, *s_dir, *s_price,
    *s_price_traded, *s_number, *s_number_traded, *s_number_cancel, *s_order_no, *s_local_no,
    *s_status, *s_value, *s_time, *s_orders, *s_orders_pending, *s_local_orders_no,
    *s_orders_sending, *s_orders_unknown, *s_orders_carried, *s_cancel_reqs, *s_cancels_out, *s_orders_settled, *s_settled_days, *s_datas, *s_update_one, *s_save_record, *s_empty, *s_append, *s_values;

// Order states (enumeration members live as long as the interpreter).
PyObject *PENDING, *TRADED_PART, *TRADED, *CANCEL_REQ, *CANCELED, *FAILURE, *REJECTED;

nb::object checked(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

nb::object get(nb::handle o, PyObject *name) { return checked(PyObject_GetAttr(o.ptr(), name)); }

void set(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0)
        throw nb::python_error();
}

bool eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool is_open(nb::handle status) { return eq(status, PENDING) || eq(status, TRADED_PART); }

// mapping.get(key) as a new reference, or an invalid object.
nb::object lookup(nb::handle mapping, nb::handle key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(r);
}

void store(nb::handle mapping, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// Removes `key` when present.
void discard(nb::handle mapping, nb::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            throw nb::python_error();
        PyErr_Clear();
    }
}

// Calls f(record) for every record of a list or of a mapping's values, in
// order, until f returns true.
template <typename F> void walk(nb::handle container, bool mapping, F &&f) {
    nb::object values = mapping ? checked(PyObject_CallMethodNoArgs(container.ptr(), s_values))
                                : nb::borrow(container);
    nb::object it = checked(PyObject_GetIter(values.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(item);
        if (f(rec))
            return;
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

bool matches(nb::handle order, nb::handle code, nb::handle dir) {
    return eq(get(order, s_code), code) && eq(get(order, s_dir), dir);
}

// The pieces' text forms joined without separators (a float as repr writes it).
nb::str join(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle p : pieces)
        parts.append(checked(PyObject_Str(p.ptr())));
    return nb::steal<nb::str>(checked(PyUnicode_Join(s_empty, parts.ptr())).release());
}

void write_trade_log(nb::handle text) {
    g_module.attr("log").attr("WriteLog")(g_module.attr("LOG_TRADE"), text);
}

// --- record lines --------------------------------------------------------------

nb::object str_of(nb::handle value) { return checked(PyObject_Str(value.ptr())); }

// Fields 1 to 14 of an order's line.
nb::list order_line(nb::handle o, int decimals) {
    nb::list line;
    line.append(str_of(get(o, s_date)));
    line.append(str_of(get(o, s_order_time)));
    line.append(qt::kit::record_text_field(get(o, s_code)));
    line.append(qt::kit::record_text_field(get(o, s_name)));
    line.append(str_of(get(get(o, s_trade_type), s_value)));
    line.append(str_of(get(get(o, s_dir), s_value)));
    line.append(qt::kit::record_price_field(get(o, s_price), decimals));
    line.append(qt::kit::record_price_field(get(o, s_price_traded), decimals));
    line.append(str_of(get(o, s_number)));
    line.append(str_of(get(o, s_number_traded)));
    line.append(str_of(get(o, s_number_cancel)));
    line.append(qt::kit::record_id_field(get(o, s_order_no)));
    line.append(qt::kit::record_id_field(get(o, s_local_no)));
    line.append(str_of(get(get(o, s_status), s_value)));
    return line;
}

// The orders written without an order number: those of unknown outcome, or
// every order still waiting for its send's answer when the book writes them
// (`write_sending`, set by the live units: a process killed meanwhile still
// knows them after a restart).
nb::object unanswered(nb::handle self) {
    static PyObject *s_write_sending = PyUnicode_InternFromString("write_sending");
    return get(self, qt::kit::truthy(get(self, s_write_sending)) ? s_orders_sending : s_orders_unknown);
}

nb::list write_lines(nb::handle self) {
    nb::list lines;
    auto add = [&](nb::handle o) {
        lines.append(order_line(o, 3));
        return false;
    };
    walk(get(self, s_orders), true, add);
    walk(unanswered(self), false, add);
    return lines;
}

// The file is written from the orders directly while the book's line hook is
// write_lines (what Record.save_record would write from its items).
nb::handle g_record;      // Record
nb::handle g_write_hook;  // Orders.on_write_rec_line as the class holds it
PyObject *s_on_write_rec_line, *s_file_path, *s_defer_saves;

double price_of(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// The value texts of the DIR, TRADE_TYPE and ORDER_STATUS members, looked up
// by identity (an enumeration member's value never changes).
std::vector<std::pair<PyObject *, std::string>> g_member_texts;

const std::string *member_text(PyObject *member) {
    for (const auto &[m, text] : g_member_texts)
        if (m == member)
            return &text;
    return nullptr;
}

void append_member_value(std::string &out, nb::handle member) {
    if (const std::string *text = member_text(member.ptr()))
        out += *text;
    else
        qt::kit::append_record_text(out, get(member, s_value));
}

// The fields of an order's line, in line order.
PyObject **line_fields() {
    static PyObject *names[] = {s_date,   s_order_time,    s_code,          s_name,     s_trade_type,
                                s_dir,    s_price,         s_price_traded,  s_number,   s_number_traded,
                                s_number_cancel, s_order_no, s_local_no, s_status};
    return names;
}
constexpr std::size_t kLineFields = 14;

// Two sections: the orders by number, then the unanswered ones (an empty order
// number) by local number.
qt::kit::BookLines &lines_of(nb::handle self) { return qt::kit::BookLines::of(self, 2); }

nb::handle g_no_unknown;  // an empty dict that never changes: the usual second section

nb::object unknown_section(nb::handle self) {
    nb::object unknown = unanswered(self);
    if (!qt::kit::truthy(unknown))
        return nb::borrow(g_no_unknown);
    nb::dict section;
    walk(unknown, false, [&](nb::handle o) {
        store(section, get(o, s_local_no), o);
        return false;
    });
    return section;
}

const qt::kit::BookLines::Layout &layout() {
    static qt::kit::BookLines::Layout layout{
        nullptr, line_fields(), kLineFields, [](std::string &out, PyObject *const *f) {
            auto text = [&](PyObject *v) {
                qt::kit::append_record_text(out, v);
                out += '\t';
            };
            auto name = [&](PyObject *v) {
                qt::kit::append_record_name(out, v);
                out += '\t';
            };
            auto id = [&](PyObject *v) {
                qt::kit::append_record_id(out, v);
                out += '\t';
            };
            auto member = [&](PyObject *v) {
                append_member_value(out, v);
                out += '\t';
            };
            text(f[0]);
            text(f[1]);
            name(f[2]);
            name(f[3]);
            member(f[4]);
            member(f[5]);
            qt::kit::append_record_price(out, price_of(f[6]), 3);
            out += '\t';
            qt::kit::append_record_price(out, price_of(f[7]), 3);
            out += '\t';
            text(f[8]);
            text(f[9]);
            text(f[10]);
            id(f[11]);
            id(f[12]);
            append_member_value(out, f[13]);
            out += '\n';
            bool fixed = true;
            for (std::size_t i = 0; i < kLineFields && fixed; ++i)
                fixed = qt::kit::BookLines::fixed(f[i]) || member_text(f[i]);
            return fixed;
        }};
    nb::object order_type = g_module.attr("stOrder");  // read per save: the module's class may be replaced
    layout.type = PyType_Check(order_type.ptr()) ? (PyTypeObject *) order_type.ptr() : nullptr;
    return layout;
}

// Whether the book writes its lines itself (its line hook is write_lines).
bool own_lines(nb::handle self) {
    return _PyType_Lookup(Py_TYPE(self.ptr()), s_on_write_rec_line) == g_write_hook.ptr();
}

void save_orders(nb::handle self) {
    if (!own_lines(self)) {
        g_record.attr("save_record")(self);
        return;
    }
    nb::object orders = get(self, s_orders), unknown = unknown_section(self);
    nb::handle books[] = {orders, unknown};
    lines_of(self).save(get(self, s_file_path), books, layout(), qt::kit::truthy(get(self, s_defer_saves)));
}

// The contract type of `code` from the option information table; "____" (and
// a LOG_TRADE line, once per code and book) when the table has no row for it.
nb::object call_or_put(nb::handle self, nb::handle info, nb::handle code) {
    nb::object column = checked(PyObject_GetItem(info.ptr(), s_code));
    nb::object mask = checked(PyObject_RichCompare(column.ptr(), code.ptr(), Py_EQ));
    nb::object rows = checked(PyObject_GetItem(info.ptr(), mask.ptr()));
    if (rows.is_none() || eq(rows.attr("size"), nb::int_(0))) {
        static PyObject *s_unlisted = PyUnicode_InternFromString("codes_unlisted");
        nb::object told = get(self, s_unlisted);
        if (!qt::kit::contains(told, code)) {
            write_trade_log(join({nb::str("order option write rec error, cant find code["), code,
                                  nb::str("] info")}));
            if (PySet_Add(told.ptr(), code.ptr()) < 0)
                throw nb::python_error();
        }
        return nb::str(qt::recfile::kEmptyField.data());
    }
    return qt::kit::record_text_field(rows["call_or_put"][0]);
}

nb::list write_option_lines(nb::handle self) {
    nb::object info = self.attr("dc").attr("option").attr("info");
    nb::list lines;
    auto add = [&](nb::handle o) {
        nb::list line = order_line(o, 4);
        line.append(call_or_put(self, info, get(o, s_code)));
        lines.append(line);
        return false;
    };
    walk(get(self, s_orders), true, add);
    walk(unanswered(self), false, add);
    return lines;
}

nb::object create_order_from_array(nb::handle, nb::handle array) {
    nb::object seq = checked(PySequence_Fast(array.ptr(), "an order line must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n < 14) {
        std::string msg = "an order line has 14 fields, this one " + std::to_string(n);
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        throw nb::python_error();
    }
    auto field = [&](int i) { return nb::handle(PySequence_Fast_GET_ITEM(seq.ptr(), i)); };
    auto as_int = [&](int i) { return checked(PyNumber_Long(field(i).ptr())); };
    auto as_float = [&](int i) { return checked(PyNumber_Float(field(i).ptr())); };
    auto member = [&](const char *enumeration, int i) { return g_module.attr(enumeration)(as_int(i)); };
    nb::dict kw;
    kw["date"] = as_int(0);
    kw["order_time"] = as_int(1);
    kw["code"] = field(2);
    kw["name"] = field(3);
    kw["trade_type"] = member("TRADE_TYPE", 4);
    kw["dir"] = member("DIR", 5);
    kw["price"] = as_float(6);
    kw["price_traded"] = as_float(7);
    kw["number"] = as_int(8);
    kw["number_traded"] = as_int(9);
    kw["number_cancel"] = as_int(10);
    kw["order_no"] = field(11);
    kw["local_no"] = field(12);
    kw["status"] = member("ORDER_STATUS", 13);
    return g_module.attr("stOrder")(**kw);
}

nb::object find_local(nb::handle list, nb::handle local_no);

namespace flow = qt::orderflow;

// Where the updates that update_one applies to a book come from, set for the
// length of the call that hands them over (update_all, a load): the service (a
// stream update, a send reply), its answer to an order query, or the book's own
// file, with the day whose lines a load takes back (0: today). Kept per book, so
// that a Python update_one between the two, and books on other threads, never
// see another call's source. Read and changed with the GIL held.
struct Origin {
    flow::Source source = flow::Source::service;
    long long day = 0;
};

std::unordered_map<PyObject *, Origin> &origins() {
    static auto *table = new std::unordered_map<PyObject *, Origin>;
    return *table;
}

Origin origin_of(nb::handle book) {
    auto &table = origins();
    auto it = table.find(book.ptr());
    return it == table.end() ? Origin{} : it->second;
}

struct Applying {
    PyObject *book;
    std::optional<Origin> saved;
    Applying(nb::handle self, flow::Source source, long long day = 0) : book(self.ptr()) {
        auto &table = origins();
        if (auto it = table.find(book); it != table.end())
            saved = it->second;
        table[book] = {source, day};
    }
    ~Applying() {
        if (saved)
            origins()[book] = *saved;
        else
            origins().erase(book);
    }
    Applying(const Applying &) = delete;
    Applying &operator=(const Applying &) = delete;
};

void on_load_rec_line(nb::handle self, nb::handle array) {
    nb::object order = self.attr("_create_order_from_array")(array);
    const long long load_day = origin_of(self).day;
    nb::object day = nb::int_(load_day ? load_day : (long long) qt::local_today());
    if (!eq(get(order, s_date), day))
        return;
    nb::str no_number(qt::recfile::kEmptyField.data(), qt::recfile::kEmptyField.size());
    if (eq(get(order, s_order_no), no_number) && !eq(get(order, s_local_no), s_empty) &&
        is_open(get(order, s_status))) {
        // sent before the restart, its outcome unknown: matched like one sent now
        set(order, s_order_no, s_empty);
        if (!find_local(get(self, s_orders_unknown), get(order, s_local_no)).is_valid()) {
            checked(PyObject_CallMethodOneArg(get(self, s_orders_sending).ptr(), s_append, order.ptr()));
            checked(PyObject_CallMethodOneArg(get(self, s_orders_unknown).ptr(), s_append, order.ptr()));
            checked(PyObject_CallMethodOneArg(get(self, s_orders_carried).ptr(), s_append, order.ptr()));
        }
        return;
    }
    Applying from_file(self, flow::Source::file, load_day);
    checked(PyObject_CallMethodOneArg(self.ptr(), s_update_one, order.ptr()));
}

// --- updates ---------------------------------------------------------------------

// Removes and returns the first item of `list` that `wanted` accepts; an
// invalid object when there is none.
template <typename P> nb::object take_first(nb::handle list, P &&wanted) {
    Py_ssize_t n = PySequence_Size(list.ptr());
    if (n < 0)
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = checked(PySequence_GetItem(list.ptr(), i));
        if (wanted(item)) {
            if (PySequence_DelItem(list.ptr(), i) != 0)
                throw nb::python_error();
            return item;
        }
    }
    return nb::object();
}

// The order of `list` with that local number, or an invalid object.
nb::object find_local(nb::handle list, nb::handle local_no) {
    nb::object found;
    walk(list, false, [&](nb::handle o) {
        if (eq(get(o, s_local_no), local_no))
            found = nb::borrow(o);
        return found.is_valid();
    });
    return found;
}

// A send whose outcome is not known: the order stays open among those sent.
void keep_unknown(nb::handle self, nb::handle local_no) {
    nb::object sent = find_local(get(self, s_orders_sending), local_no);
    nb::object unknown = get(self, s_orders_unknown);
    if (sent.is_valid() && !find_local(unknown, local_no).is_valid())
        checked(PyObject_CallMethodOneArg(unknown.ptr(), s_append, sent.ptr()));
}

bool same_price(nb::handle a, nb::handle b) {
    auto units = [](nb::handle v) { return qt::price_to_wire(price_of(v)); };
    auto x = units(a), y = units(b);
    return x && y && *x == *y;
}

// The service's orders carry a side but no trade type: an order of ours keeps
// both as it was sent.
void keep_request(nb::handle sent, nb::handle update) {
    set(update, s_trade_type, get(sent, s_trade_type));
    set(update, s_dir, get(sent, s_dir));
}

// The local number of the oldest send of unknown outcome that the service's
// order matches (code, side, price and quantity); it leaves the unknown list.
// The empty text when none matches.
nb::object claim_unknown(nb::handle self, nb::handle order) {
    nb::object sent = take_first(get(self, s_orders_unknown), [&](nb::handle o) {
        return matches(o, get(order, s_code), get(order, s_dir)) && eq(get(o, s_number), get(order, s_number)) &&
               same_price(get(o, s_price), get(order, s_price));
    });
    if (!sent.is_valid())
        return nb::borrow(s_empty);
    keep_request(sent, order);
    return get(sent, s_local_no);
}

flow::Status status_of(nb::handle member) {
    int value = nb::cast<int>(get(member, s_value));
    if (!flow::known(value))
        qt::kit::raise(PyExc_ValueError, "unknown order status");
    return static_cast<flow::Status>(value);
}

PyObject *member_of(flow::Status s) {
    PyObject *members[] = {PENDING, TRADED_PART, TRADED, CANCEL_REQ, CANCELED, FAILURE, REJECTED};
    return members[static_cast<int>(s)];
}

long long traded_of(nb::handle order) {
    nb::object n = checked(PyNumber_Long(get(order, s_number_traded).ptr()));
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// The order as the transition table sees it.
flow::State state_of(nb::handle self, nb::handle order) {
    int out = PySet_Contains(get(self, s_cancels_out).ptr(), get(order, s_order_no).ptr());
    if (out < 0)
        throw nb::python_error();
    return {status_of(get(order, s_status)), traded_of(order), out == 1};
}

void note_cancel(nb::handle self, nb::handle order_no, bool out) {
    nb::object cancels = get(self, s_cancels_out);
    if ((out ? PySet_Add(cancels.ptr(), order_no.ptr()) : PySet_Discard(cancels.ptr(), order_no.ptr())) < 0)
        throw nb::python_error();
}

// Orders whose cancel came back without effect (refused, or no reply): no
// cancel of them goes out again before the service speaks of them.
nb::object cancels_back(nb::handle self) {
    static PyObject *name = PyUnicode_InternFromString("cancels_back");
    return get(self, name);
}

bool stays_pending(const flow::State &s) {
    return flow::is_open(s.status) || (s.status == flow::Status::cancel_req && s.cancel_out);
}

void update_one(nb::handle self, nb::handle order) {
    nb::object local_no = get(order, s_local_no);
    nb::object order_no = get(order, s_order_no);
    if (eq(order_no, s_empty) && !eq(local_no, s_empty) && is_open(get(order, s_status))) {
        keep_unknown(self, local_no);  // open, yet without the service's id
        return;
    }
    if (eq(local_no, s_empty) && !eq(order_no, s_empty) && !lookup(get(self, s_orders), order_no).is_valid()) {
        local_no = claim_unknown(self, order);
        if (!eq(local_no, s_empty))
            set(order, s_local_no, local_no);
    }
    nb::object sent =
        take_first(get(self, s_orders_sending), [&](nb::handle o) { return eq(get(o, s_local_no), local_no); });
    if (sent.is_valid() && !sent.is(order))
        keep_request(sent, order);

    nb::object status = get(order, s_status);
    bool failure = eq(status, FAILURE);
    bool refused = failure || eq(status, REJECTED);
    const flow::Source source = origin_of(self).source;
    if (refused && source != flow::Source::file)
        write_trade_log(join({nb::str(failure ? "error[order_failure] code[" : "error[order_rejected] code["),
                              get(order, s_code), nb::str("] number["), get(order, s_number),
                              nb::str("] price["), get(order, s_price), nb::str("]")}));

    nb::object orders = get(self, s_orders);
    nb::object stored = lookup(orders, order_no);
    if (PySet_Discard(cancels_back(self).ptr(), order_no.ptr()) < 0)  // the service speaks of it
        throw nb::python_error();
    flow::State next{status_of(status), traded_of(order), false};
    if (refused && (stored.is(order) || (!stored.is_valid() && !flow::step(nullptr, source, next.status, next.traded).take)))
        return;  // a refused request leaves nothing in the book
    if (stored.is_valid() && !stored.is(order)) {
        flow::State held = state_of(self, stored);
        flow::Step step = flow::step(&held, source, next.status, next.traded);
        if (!step.take)
            return;  // a stale stream update or a late query answer
        next = step.next;
        set(order, s_status, member_of(next.status));
        if (next.traded != traded_of(order)) {  // the traded number never falls
            set(order, s_number_traded, get(stored, s_number_traded));
            set(order, s_price_traded, get(stored, s_price_traded));
        }
        nb::object stored_local = get(stored, s_local_no);
        if (!eq(stored_local, s_empty)) {
            set(order, s_local_no, stored_local);
            local_no = stored_local;
            keep_request(stored, order);
        }
    } else if (stored.is_valid()) {
        next = state_of(self, order);
    }
    if (eq(local_no, s_empty))
        return;  // not placed by this unit
    store(get(self, s_local_orders_no), order_no, order);

    nb::object cancel_reqs = get(self, s_cancel_reqs);
    if (nb::object callback = lookup(cancel_reqs, local_no); callback.is_valid() && !refused) {
        write_trade_log(join({nb::str("action[prepare_cancel3] code["), get(order, s_code),
                              nb::str("] local_no["), local_no, nb::str("] order_no["), order_no,
                              nb::str("] status[pop & cancel_reqs]")}));
        checked(PyObject_CallOneArg(callback.ptr(), order.ptr()));
        discard(cancel_reqs, local_no);
    }

    note_cancel(self, order_no, next.cancel_out);
    nb::object pending = get(self, s_orders_pending);
    if (stays_pending(next))
        store(pending, order_no, order);
    else
        discard(pending, order_no);
    std::uint64_t before = PyDict_CheckExact(orders.ptr()) ? qt::kit::BookLines::version(orders.ptr()) : 0;
    store(orders, order_no, order);
    if (before)
        lines_of(self).noted_set(orders, before, order_no, order);
}

void update_all(nb::handle self, nb::handle ord_list) {
    bool answer = qt::kit::truthy(nb::getattr(ord_list, "query_answer", nb::none())) ||
                  qt::kit::truthy(nb::getattr(ord_list, "listed", nb::none()));
    Applying source(self, answer ? flow::Source::answer : flow::Source::service);
    walk(get(ord_list, s_datas), false, [&](nb::handle o) {
        checked(PyObject_CallMethodOneArg(self.ptr(), s_update_one, o.ptr()));
        return false;
    });
    checked(PyObject_CallMethodNoArgs(self.ptr(), s_save_record));
}

// Called with the service's whole order list: the orders carried over a
// restart as of unknown outcome that it did not settle never reached the
// service (their process is gone), so they leave the book as refused and the
// strategy may send them again.
void refuse_carried(nb::handle self) {
    nb::object carried = get(self, s_orders_carried);
    set(self, s_orders_carried, nb::list());
    bool any = false;
    for (nb::handle o : nb::borrow<nb::list>(carried)) {
        nb::object local_no = get(o, s_local_no);
        auto same = [&](nb::handle u) { return eq(get(u, s_local_no), local_no); };
        if (!take_first(get(self, s_orders_unknown), same).is_valid())
            continue;  // matched to a service order meanwhile
        set(o, s_status, nb::borrow(FAILURE));
        checked(PyObject_CallMethodOneArg(self.ptr(), s_update_one, o.ptr()));
        any = true;
    }
    if (any)
        checked(PyObject_CallMethodNoArgs(self.ptr(), s_save_record));
}

void update_status(nb::handle self, nb::handle os) {
    nb::object order_no = get(os, s_order_no);
    nb::object rec = lookup(get(self, s_orders_pending), order_no);
    if (!rec.is_valid())
        rec = lookup(get(self, s_orders), order_no);
    if (!rec.is_valid())
        return;
    flow::State held = state_of(self, rec);
    flow::Status back = status_of(get(os, s_status));
    if (flow::is_open(back) && PySet_Add(cancels_back(self).ptr(), order_no.ptr()) < 0)
        throw nb::python_error();  // a cancel handed back: the service must speak of the order first
    flow::Step step = flow::step(&held, flow::Source::status, back, 0);
    if (!step.take)
        return;  // a late answer: the order has moved on
    set(rec, s_status, member_of(step.next.status));
    note_cancel(self, order_no, step.next.cancel_out);
}

// A cancel request of this process for a stored order: CANCEL_REQ until the
// service answers. False when the order is not open.
bool cancel_sent(nb::handle self, nb::handle order) {
    int back = PySet_Contains(cancels_back(self).ptr(), get(order, s_order_no).ptr());
    if (back < 0)
        throw nb::python_error();
    if (back)
        return false;
    flow::State held = state_of(self, order);
    flow::Step step = flow::step(&held, flow::Source::cancel, flow::Status::cancel_req, 0);
    if (!step.take)
        return false;
    set(order, s_status, member_of(step.next.status));
    note_cancel(self, get(order, s_order_no), true);
    return true;
}

void send_order(nb::handle self, nb::handle req) {
    nb::dict kw;
    store(kw, s_code, get(req, s_code));
    store(kw, s_date, get(req, s_date));
    store(kw, s_order_time, get(req, s_time));
    store(kw, s_name, get(req, s_name));
    store(kw, s_dir, get(req, s_dir));
    store(kw, s_trade_type, get(req, s_trade_type));
    store(kw, s_price, get(req, s_price));
    store(kw, s_price_traded, nb::float_(0.0));
    store(kw, s_number, get(req, s_number));
    store(kw, s_number_traded, nb::int_(0));
    store(kw, s_number_cancel, nb::int_(0));
    store(kw, s_order_no, get(req, s_order_no));
    store(kw, s_local_no, get(req, s_local_no));
    store(kw, s_status, PENDING);
    nb::object order = g_module.attr("stOrder")(**kw);
    checked(PyObject_CallMethodOneArg(get(self, s_orders_sending).ptr(), s_append, order.ptr()));
}

// --- queries ---------------------------------------------------------------------

nb::list get_orders(nb::handle self, nb::handle code, nb::handle dir) {
    nb::list out;
    auto take = [&](nb::handle o) {
        if (matches(o, code, dir))
            out.append(o);
        return false;
    };
    walk(get(self, s_orders_sending), false, take);
    walk(get(self, s_orders), true, take);
    return out;
}

nb::object get_pending_order(nb::handle self, nb::handle code, nb::handle dir) {
    nb::object found = nb::none();
    walk(get(self, s_orders_sending), false, [&](nb::handle o) {
        if (matches(o, code, dir) && is_open(get(o, s_status))) {
            found = nb::borrow(o);
            return true;
        }
        return false;
    });
    if (!found.is_none())
        return found;
    nb::object cancel_requested = nb::none();
    walk(get(self, s_orders), true, [&](nb::handle o) {
        if (!matches(o, code, dir))
            return false;
        nb::object status = get(o, s_status);
        if (is_open(status)) {
            found = nb::borrow(o);
            return true;
        }
        if (eq(status, CANCEL_REQ))
            cancel_requested = nb::borrow(o);
        return false;
    });
    return found.is_none() ? cancel_requested : found;
}

nb::list get_all_pending_orders(nb::handle self, nb::handle dir) {
    nb::list out;
    walk(get(self, s_orders_sending), false, [&](nb::handle o) {
        if (eq(get(o, s_dir), dir) && is_open(get(o, s_status)))
            out.append(o);
        return false;
    });
    walk(get(self, s_orders), true, [&](nb::handle o) {
        if (eq(get(o, s_dir), dir)) {
            nb::object status = get(o, s_status);
            if (is_open(status) || eq(status, CANCEL_REQ))
                out.append(o);
        }
        return false;
    });
    return out;
}

// The first order of `orders` with that code and side whose status `wanted` accepts.
template <typename P>
nb::object first_in_orders(nb::handle self, nb::handle code, nb::handle dir, P &&wanted) {
    nb::object found = nb::none();
    walk(get(self, s_orders), true, [&](nb::handle o) {
        if (matches(o, code, dir) && wanted(get(o, s_status))) {
            found = nb::borrow(o);
            return true;
        }
        return false;
    });
    return found;
}

nb::object get_traded_order(nb::handle self, nb::handle code, nb::handle dir) {
    return first_in_orders(self, code, dir, [](nb::handle s) { return eq(s, TRADED); });
}

nb::list get_all_traded_orders(nb::handle self, nb::handle dir) {
    nb::list out;
    walk(get(self, s_orders), true, [&](nb::handle o) {
        if (eq(get(o, s_dir), dir) && eq(get(o, s_status), TRADED))
            out.append(o);
        return false;
    });
    return out;
}

nb::object get_canceled_order(nb::handle self, nb::handle code, nb::handle dir) {
    if (!qt::kit::is_text_or_none(code))
        throw nb::type_error(("argument 'code' must be str or None, not " +
                              std::string(Py_TYPE(code.ptr())->tp_name)).c_str());
    if (code.is_none())
        return nb::none();
    return first_in_orders(self, code, dir,
                           [](nb::handle s) { return eq(s, CANCELED) || eq(s, CANCEL_REQ); });
}

nb::object get_order_by_id(nb::handle self, nb::handle order_no) {
    nb::object rec = lookup(get(self, s_orders), order_no);
    return rec.is_valid() ? rec : nb::none();
}

nb::object get_order_by_local_id(nb::handle self, nb::handle local_no) {
    nb::object found = nb::none();
    walk(get(self, s_local_orders_no), true, [&](nb::handle o) {
        if (eq(get(o, s_local_no), local_no)) {
            found = nb::borrow(o);
            return true;
        }
        return false;
    });
    return found;
}

// --- settlement ------------------------------------------------------------------

// The day as "%d" writes it.
nb::object day_text(nb::handle day) {
    if (PyUnicode_Check(day.ptr()) || !PyNumber_Check(day.ptr()))
        throw nb::type_error("settlement_day must be a number");
    return str_of(checked(PyNumber_Long(day.ptr())));
}

void reset(nb::handle self) {
    set(self, s_orders, nb::dict());
    set(self, s_orders_pending, nb::dict());
    set(self, s_local_orders_no, nb::dict());
    set(self, s_orders_sending, nb::list());
    set(self, s_orders_unknown, nb::list());
    set(self, s_orders_carried, nb::list());
    set(self, s_cancel_reqs, nb::dict());
    set(self, s_cancels_out, nb::set());
    self.attr("cancels_back") = nb::set();
}

// Files a settled day's orders (number -> order) in orders_settled: each
// number maps to the settled orders of that number, the newest day first
// (numbers start again each day). The two newest days filed are kept, as a
// start-up loads them: a fill reported after a settlement is of one of them.
void file_settled(nb::handle self, nb::handle day_orders) {
    nb::object settled = get(self, s_orders_settled);
    for (auto [no, order] : nb::borrow<nb::dict>(day_orders)) {
        nb::object earlier = lookup(settled, no);
        nb::list days;
        days.append(order);
        if (earlier.is_valid())
            for (nb::handle o : earlier)
                days.append(o);
        store(settled, no, days);
    }
    nb::object filed = get(self, s_settled_days);
    nb::borrow<nb::list>(filed).append(day_orders);
    while (nb::len(filed) > 2) {
        nb::object oldest = checked(PySequence_GetItem(filed.ptr(), 0));
        if (PySequence_DelItem(filed.ptr(), 0) != 0)
            throw nb::python_error();
        for (auto [no, order] : nb::borrow<nb::dict>(oldest)) {
            nb::object listed = lookup(settled, no);
            if (!listed.is_valid() || !PyList_Check(listed.ptr()))
                continue;
            nb::list kept;
            for (nb::handle o : listed)
                if (!o.is(order))
                    kept.append(o);
            if (nb::len(kept))
                store(settled, no, kept);
            else if (PyObject_DelItem(settled.ptr(), no.ptr()) != 0)
                throw nb::python_error();
        }
    }
}

// A settled order whose booked fills come to `traded` (a fill listed after the
// settlement): its traded number rises to it, and its status follows as a
// service update of that traded number would move it (TRADED once all is
// traded). Its archive keeps the line of its day; the journal holds the fills.
void fill_settled(nb::handle, nb::handle order, nb::handle traded) {
    nb::object n = checked(PyNumber_Long(traded.ptr()));
    long long more = PyLong_AsLongLong(n.ptr());
    if (more == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (more <= traded_of(order))
        return;
    nb::object number = checked(PyNumber_Long(get(order, s_number).ptr()));
    long long whole = PyLong_AsLongLong(number.ptr());
    if (whole == -1 && PyErr_Occurred())
        throw nb::python_error();
    flow::State held{status_of(get(order, s_status)), traded_of(order), false};
    flow::Step step = flow::step(&held, flow::Source::service,
                                 more >= whole ? flow::Status::traded : flow::Status::traded_part, more);
    if (step.take)
        set(order, s_status, member_of(step.next.status));
    set(order, s_number_traded, n);
}

// Archives the day's file (never over an earlier archive) and empties the book.
// A failed move is ignored; with deferred saves the writer moves the file after
// the day's last save, and a failed write is raised here. A Ctrl-C meanwhile is
// raised once the day is archived and the book emptied.
void settlement(nb::handle self, nb::handle settlement_day) {
    qt::bind::HeldInterrupt held;
    qt::kit::BookLines &lines = lines_of(self);
    nb::object path = get(self, s_file_path);
    nb::object orders = get(self, s_orders), unknown = unknown_section(self);
    nb::handle books[] = {orders, unknown};
    const bool deferred = own_lines(self) && qt::kit::truthy(get(self, s_defer_saves));  // else saved as asked
    if (deferred)
        lines.hand_over(path, books, layout());
    else
        lines.wait(path, books, layout());
    try {
        nb::object stem = g_module.attr("os").attr("path").attr("join")(
            "rec", join({get(self.attr("market"), s_value), nb::str("_order_"), day_text(settlement_day)}));
        std::string from = qt::kit::fs_path(path);
        std::string to = qt::kit::fs_path(stem);
        if (deferred) {
            lines.move_after(from, to, ".rec");
        } else {
            nb::gil_scoped_release release;
            qt::recfile::move_to_free_name(from, to, ".rec");
        }
    } catch (const nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    } catch (const nb::builtin_exception &) {
    } catch (const std::system_error &) {
    }
    reset(self);
    file_settled(self, orders);  // a fill reported after the settlement finds its order there
    held.release();
}

// A line of a record file as a save writes it: its fields joined by TAB, then LF.
std::string line_text(const qt::recfile::Line &line) {
    std::string out;
    for (std::size_t i = 0; i < line.fields.size(); ++i) {
        if (i)
            out += '\t';
        out += line.fields[i];
    }
    out += '\n';
    return out;
}

// The day of a line (its first field, YYYYMMDD digits), or 0.
long long line_day(const qt::recfile::Line &line) {
    std::string_view date = line.fields.front();
    if (date.empty() || date.size() > 8 || date.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    return std::stoll(std::string(date));
}

// Orders of an earlier day in the order file: that day was never settled (the
// process stopped before). Each such day's lines go to its archive, as its
// settlement would have moved them, before the first save drops them from the
// file. Lines an archive of that day holds already (a start-up killed after
// this step, a settlement) are not written again; the others go to the next
// free archive name. A kill at any point leaves them in the file or archived.
void archive_unsettled(nb::handle self) {
    nb::object path_obj = get(self, s_file_path);
    std::string path = qt::kit::fs_path(path_obj);
    std::string head = "rec/" + nb::cast<std::string>(str_of(get(self.attr("market"), s_value))) + "_order_";
    const long long today = qt::local_today();
    std::optional<std::system_error> error;
    std::string failed = path;
    {
        nb::gil_scoped_release release;
        try {
            namespace rf = qt::recfile;
            std::optional<std::string> text = rf::read_whole(path);
            auto lines = text ? rf::split_lines(rf::whole_lines(*text)) : std::nullopt;
            std::map<long long, std::vector<std::string>> days;
            if (lines)  // else the load reports the file
                for (const rf::Line &line : *lines)
                    if (long long day = line_day(line); day && day < today)
                        days[day].push_back(line_text(line));
            for (const auto &[day, day_lines] : days) {
                std::string stem = head + std::to_string(day);
                std::set<std::string> archived;
                for (unsigned n = 0;; ++n) {
                    failed = n ? stem + "_" + std::to_string(n) + ".rec" : stem + ".rec";
                    std::optional<std::string> old = rf::read_whole(failed);
                    if (!old)
                        break;
                    if (auto held = rf::split_lines(*old))
                        for (const rf::Line &line : *held)
                            archived.insert(line_text(line));
                }
                std::string missing;
                for (const std::string &line : day_lines)
                    if (!archived.count(line))
                        missing += line;
                if (missing.empty())
                    continue;
                failed = stem + ".rec";
                rf::AtomicFile(failed).commit_free(missing, stem, ".rec");
            }
        } catch (const std::system_error &e) {
            error = e;
        }
    }
    if (error)
        qt::kit::raise_os_error(*error, nb::str(failed.c_str()));
}

// The orders of the archives of today and of the last day settled before it,
// read as that day's file would be, into orders_settled, for the fills reported
// after the settlement (made before the close, listed by the service that day
// or the next).
void load_settled(nb::handle self) {
    nb::dict settled;
    nb::object market = self.attr("market");
    nb::object os = g_module.attr("os");
    nb::object prefix = join({get(market, s_value), nb::str("_order_")});
    const long long today = qt::local_today();
    long long last = 0;  // the last day archived before today
    nb::object names = nb::list();
    if (qt::kit::truthy(os.attr("path").attr("isdir")("rec")))
        names = os.attr("listdir")("rec");
    std::string head = nb::cast<std::string>(prefix);
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr()))
            continue;
        std::string n = nb::cast<std::string>(name);
        if (n.size() < head.size() + 8 || n.compare(0, head.size(), head) != 0)
            continue;
        std::string digits = n.substr(head.size(), 8);
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        long long day = std::stoll(digits);
        if (day < today && day > last)
            last = day;
    }
    set(self, s_orders_settled, settled);
    set(self, s_settled_days, nb::list());
    for (long long day : {last, today}) {  // today's filed last: first in each list
        if (!day)
            continue;
        nb::dict day_orders;  // a later archive of the day wins
        nb::object stem = os.attr("path").attr("join")("rec", join({prefix, nb::int_(day)}));
        for (int n = 0;; ++n) {
            nb::object path = n ? join({stem, nb::str("_"), nb::int_(n), nb::str(".rec")}) : join({stem, nb::str(".rec")});
            if (!qt::kit::truthy(os.attr("path").attr("isfile")(path)))
                break;
            nb::object reader = g_module.attr("Orders")(market, self.attr("trader"), self.attr("dc"));
            set(reader, s_file_path, path);
            {
                Applying archived(reader, flow::Source::file, day);
                reader.attr("load_record")();
            }
            checked(PyObject_CallMethodOneArg(day_orders.ptr(), nb::str("update").ptr(), get(reader, s_orders).ptr()));
        }
        file_settled(self, day_orders);
    }
}

// --- construction ------------------------------------------------------------------

void init(nb::handle self, nb::handle market, nb::handle trader, nb::handle dc) {
    nb::object name = join({get(market, s_value), nb::str("_order.rec")});
    nb::object path = g_module.attr("os").attr("path").attr("join")("rec", name);
    g_module.attr("Record").attr("__init__")(self, path);
    self.attr("market") = market;
    self.attr("trader") = trader;
    self.attr("dc") = dc;
    reset(self);
    set(self, s_orders_settled, nb::dict());
    set(self, s_settled_days, nb::list());  // the day books filed in orders_settled, oldest first
    self.attr("codes_unlisted") = nb::set();  // option codes the information lacked, logged once each
}

nb::object create_orders_manager(nb::handle market, nb::handle trader, nb::handle dc) {
    const char *cls = eq(market, g_module.attr("MARKET").attr("option")) ? "OptionOrders" : "Orders";
    return g_module.attr(cls)(market, trader, dc);
}

PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

}  // namespace

QT_MODULE(Order, m) {
    m.doc() = "Order books of the trading units and their record files.";
    g_module = m;
    s_date = intern("date"), s_order_time = intern("order_time"), s_code = intern("code");
    s_name = intern("name"), s_trade_type = intern("trade_type"), s_dir = intern("dir");
    s_price = intern("price"), s_price_traded = intern("price_traded"), s_number = intern("number");
    s_number_traded = intern("number_traded"), s_number_cancel = intern("number_cancel");
    s_order_no = intern("order_no"), s_local_no = intern("local_no"), s_status = intern("status");
    s_value = intern("value"), s_time = intern("time"), s_orders = intern("orders");
    s_orders_pending = intern("orders_pending"), s_local_orders_no = intern("local_orders_no");
    s_orders_sending = intern("orders_sending"), s_orders_unknown = intern("orders_unknown");
    s_orders_carried = intern("orders_carried");
    s_cancel_reqs = intern("cancel_reqs"), s_cancels_out = intern("cancels_out");
    s_orders_settled = intern("orders_settled");
    s_settled_days = intern("_settled_days");
    s_datas = intern("datas"), s_update_one = intern("update_one");
    s_save_record = intern("save_record"), s_empty = intern(""), s_append = intern("append"), s_values = intern("values");
    s_on_write_rec_line = intern("on_write_rec_line"), s_file_path = intern("file_path");
    s_defer_saves = intern("defer_saves");

    nb::object define = import("common.define");
    m.attr("os") = import("os");
    m.attr("log") = import("common.log");
    m.attr("Record") = import("frame.Record").attr("Record");
    m.attr("stOrder") = import("frame.Object").attr("stOrder");
    for (const char *name : {"MARKET", "DIR", "ORDER_STATUS", "TRADE_TYPE", "LOG_TRADE"})
        m.attr(name) = define.attr(name);
    for (const char *name : {"DIR", "TRADE_TYPE", "ORDER_STATUS"})
        for (nb::handle member : define.attr(name)) {
            std::string text;
            qt::kit::append_record_text(text, get(member, s_value));
            g_member_texts.emplace_back(member.ptr(), std::move(text));  // kept alive by its enumeration
        }
    nb::object st = define.attr("ORDER_STATUS");
    PENDING = nb::object(st.attr("PENDING")).release().ptr();
    TRADED_PART = nb::object(st.attr("TRADED_PART")).release().ptr();
    TRADED = nb::object(st.attr("TRADED")).release().ptr();
    CANCEL_REQ = nb::object(st.attr("CANCEL_REQ")).release().ptr();
    CANCELED = nb::object(st.attr("CANCELED")).release().ptr();
    FAILURE = nb::object(st.attr("FAILURE")).release().ptr();
    REJECTED = nb::object(st.attr("REJECTED")).release().ptr();

    auto a = [](const char *name) { return nb::arg(name).none(); };
    nb::object buy = define.attr("DIR").attr("buy");
    nb::object orders =
        qt::kit::ClassDef(m, "Orders", nb::make_tuple(m.attr("Record")))
            .def("__init__", &init, a("market"), a("trader"), a("dc"))
            .def("on_load_rec_line", &on_load_rec_line, a("array"),
                 "Takes back one line of the record file when it is dated today.")
            .def("on_write_rec_line", &write_lines, "The 14-field line of every order.")
            .def("startup",
                 [](nb::handle self) {
                     archive_unsettled(self);
                     checked(PyObject_CallMethodNoArgs(self.ptr(), nb::str("load_record").ptr()));
                     load_settled(self);
                 },
                 "Archives the lines of earlier days of the file under their day, takes back today's lines, and "
                 "the orders of the archives of today and of the last day before into orders_settled.")
            .def("save_record", &save_orders, "Rewrites the file whole from the orders.")
            .def("wait_saves",
                 [](nb::handle self) {
                     nb::object orders = get(self, s_orders), unknown = unknown_section(self);
                     nb::handle books[] = {orders, unknown};
                     lines_of(self).wait(get(self, s_file_path), books, layout());
                 },
                 "Returns once the file holds the last save (deferred saves).")
            .def("_create_order_from_array", &create_order_from_array, a("array"))
            .def("update_one", &update_one, a("order"), "Applies one order update.")
            .def("refuse_carried", &refuse_carried,
                 "After the service's whole order list: refuses the orders of unknown outcome carried over a "
                 "restart that it did not hold.")
            .def("update_all", &update_all, a("ordList"),
                 "Applies every update of an order list, then saves the book.")
            .def("update_status", &update_status, a("os"), "Sets the status of a stored order.")
            .def("send_order", &send_order, a("req"),
                 "Keeps a new order request as a PENDING order until its first update.")
            .def("is_local_order",
                 [](nb::handle self, nb::handle order_no) {
                     return qt::kit::contains(get(self, s_local_orders_no), order_no);
                 },
                 a("order_no"))
            .def("register_cancel_req",
                 [](nb::handle self, nb::handle local_no, nb::handle func) {
                     store(get(self, s_cancel_reqs), local_no, func);
                 },
                 a("local_no"), a("func"),
                 "Calls func with the next update of the order with that local number.")
            .def("cancel_sent", &cancel_sent, a("order"),
                 "Marks a stored open order CANCEL_REQ for a cancel request sent now; False when it is not open, "
                 "or when its last cancel came back without effect and the service has not spoken of it since.")
            .def("on_timer", [](nb::handle) {})
            .attr("write_sending", nb::bool_(false))
            .attr("torn_last_line", nb::str("raise"))  // written whole: a last line without its end was cut
            .def("get_orders", &get_orders, a("code"), a("dir"))
            .def("get_pending_order", &get_pending_order, a("code"), a("dir"))
            .def("get_all_pending_orders", &get_all_pending_orders, a("dir") = buy)
            .def("get_traded_order", &get_traded_order, a("code"), a("dir"))
            .def("get_all_traded_orders", &get_all_traded_orders, a("dir") = buy)
            .def("get_canceled_order", &get_canceled_order, a("code"), a("dir"))
            .def("get_order_by_id", &get_order_by_id, a("order_no"))
            .def("get_order_by_local_id", &get_order_by_local_id, a("local_no"))
            .def("fill_settled", &fill_settled, a("order"), a("traded"),
                 "Raises a settled order's traded number to `traded` (its booked fills) and moves its status on.")
            .def("settlement", &settlement, a("settlement_day"),
                 "Moves the day's record file to its dated archive and empties the book.")
            .finish();
    g_record = nb::object(m.attr("Record")).release();
    g_no_unknown = nb::dict().release();
    PyObject *hook = PyDict_GetItem(((PyTypeObject *) orders.ptr())->tp_dict, s_on_write_rec_line);
    if (!hook)
        qt::kit::raise(PyExc_RuntimeError, "Orders has no on_write_rec_line");
    g_write_hook = nb::borrow(hook).release();

    qt::kit::ClassDef(m, "OptionOrders", nb::make_tuple(orders))
        .def("on_write_rec_line", &write_option_lines,
             "The 15-field line of every order, with the contract type from the option information.")
        .finish();

    m.def("create_orders_manager", &create_orders_manager, a("market"), a("trader"), a("dc"),
          "The order book for a market: OptionOrders for options, Orders otherwise.");
}

// The plain position book: long and short positions per code, opened at the
// weighted average price, closed with the released margin and the profit.
#include "position.hpp"

#include "qtbind/number_args.hpp"
#include "qtbind/record_fields.hpp"
#include "qtcore/book_math.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/number_text.hpp"
#include "qtcore/record_file.hpp"

namespace position {

namespace bk = qt::books;
using qt::bind::money_arg;
using qt::bind::real_arg;
using Exact = qt::money::Exact;
using qt::bind::text_arg;

// Keeps position records in two Python dicts, one per side, and builds the classes that open,
// close, revalue, query and store them. Amounts are worked out as Exact and go back to the records
// as Python values. A trade takes the dict's version, changes the record, tells the line cache and
// the kept totals, then asks for a save, which is only counted while a load or a report is
// applied. Totals are used while the dict and its version still match, and are summed again
// otherwise. make_positions must run first: it fills the interned names and class handles used
// throughout.
Names g;

// Python's == as a bool. Identical objects count as equal without calling __eq__, and a comparison
// that raises becomes a C++ exception instead of reading as "not equal".
bool equals(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

namespace {

// Set by make_positions from a released reference, so the class stays alive although a bare handle
// owns nothing.
nb::handle g_base;       // PositionsBase

// Interned attribute names.
struct LineNames {
    // make_positions fills this struct by position, so the order of the members must match the
    // initialiser there.
    PyObject *code, *name, *datetime_open, *dir, *value, *price, *number, *unlimited_sell, *margin, *datetime_last;
} s_line;
struct BookNames {
    // held_saves names the attribute `_held_saves`: missing, None or negative means that saves go
    // out at once; zero or more means that they are held back, and the number is how many were
    // asked for so far.
    PyObject *pos_buy, *pos_sel, *day_counter, *held_saves, *save_record;
} s_book;

// PyObject_GetAttr hands over a new reference, so the result is stolen; borrowing it would leak
// one reference per read.
nb::object attr_of(nb::handle o, PyObject *name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name);
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

void set_attr(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0)
        throw nb::python_error();
}

// getattr(p, name) for a field of the records: read from the instance dict
// of a record of exactly the position class while the class gives the name
// from there (qt::kit::dict_fields, looked at again when the class changes).
class Field {
public:
    explicit Field(PyObject *name) : name_(name) {}

    nb::object of(nb::handle p) {
        auto *type = (PyTypeObject *) g.stPos.ptr();
        // Restricted to the exact class, since a subclass may define its own lookup for the name.
        if (Py_TYPE(p.ptr()) == type && plain(type)) {
            nb::object dict = qt::kit::instance_dict(p);
            // The dict gives a borrowed reference, made owned here. Null means either a missing
            // key or an error, hence the check of the error state before falling back to the
            // ordinary lookup.
            if (PyObject *v = PyDict_GetItemWithError(dict.ptr(), name_))
                return nb::borrow(v);
            if (PyErr_Occurred())
                throw nb::python_error();
        }
        return attr_of(p, name_);  // also the error of a missing field
    }

private:
    // 0 stands for "no valid tag": nothing learnt about the class may be kept under it.
    static unsigned int tag_of(PyTypeObject *type) {
        return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    }
    bool plain(PyTypeObject *type) {
        // A stored tag of 0 never counts as a match, so the class is examined again on each call
        // until it has a valid tag. After that the stored answer holds for as long as the tag
        // stays the same.
        if (tag_ == 0 || tag_of(type) != tag_) {
            plain_ = qt::kit::dict_fields(type, &name_, 1);
            tag_ = tag_of(type);  // any change of the class gives it a new tag
        }
        return plain_;
    }

    PyObject *name_;
    unsigned int tag_ = 0;
    bool plain_ = false;
};

// Calls through the instance, so that a subclass which replaces save_record has its own version
// run.
void save_record(nb::handle self) {
    nb::object r = nb::steal(PyObject_CallMethodNoArgs(self.ptr(), s_book.save_record));
    if (!r.is_valid())
        throw nb::python_error();
}

// Read from the instance each time, because the dict may have been replaced, as update_all does.
// The type is checked since the callers pass the result to PyDict functions, which need a real
// dict.
nb::dict book(nb::handle self, bool buy) {
    nb::object d = attr_of(self, buy ? s_book.pos_buy : s_book.pos_sel);
    if (!PyDict_Check(d.ptr()))
        qt::kit::raise(PyExc_TypeError, buy ? "pos_buy must be a dict" : "pos_sel must be a dict");
    return nb::borrow<nb::dict>(d);
}

// The records of a book, in its order, as a new list: walks that call back
// into Python stay safe when the book changes meanwhile.
nb::list records(nb::handle self, bool buy) {
    nb::object values = nb::steal(PyDict_Values(book(self, buy).ptr()));
    if (!values.is_valid())
        throw nb::python_error();
    return nb::borrow<nb::list>(values);
}

// The record of `code` in the book, or an invalid object.
nb::object find(const nb::dict &b, nb::handle code) {
    // Null without an error set just means that the code is not held. The borrowed record is
    // turned into an owned one, so it outlives a later removal from the dict.
    PyObject *p = PyDict_GetItemWithError(b.ptr(), code.ptr());
    if (!p && PyErr_Occurred())
        throw nb::python_error();
    return p ? nb::borrow(p) : nb::object();
}

// Adds by Python's own rules, so int counts stay ints of unlimited size and other number types
// keep their behaviour.
nb::object add(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

double num(nb::handle v, const char *func, const char *name) { return real_arg(v, func, name); }

}  // namespace

// A position's cost and margin are its record's `price` and `margin`: an
// amount the book set there is an `Amount` when its float alone would not read
// back as it (qt::bind::money_value), so a record carries its exact amounts.
Exact cost_of(nb::handle rec, const char *fn) {
    // Built at the first call, which must come after make_positions has interned the names: a
    // Field made earlier would keep a null name for good.
    static Field price(s_line.price);
    return money_arg(price.of(rec), fn, "price");
}

Exact margin_of(nb::handle rec, const char *fn) {
    static Field margin(s_line.margin);
    return money_arg(margin.of(rec), fn, "margin");
}

void set_cost(nb::handle rec, const Exact &cost) { set_attr(rec, s_line.price, qt::bind::money_value(cost)); }

void set_margin(nb::handle rec, const Exact &margin) { set_attr(rec, s_line.margin, qt::bind::money_value(margin)); }

namespace {

// Saves, or while a load or a report is applied, counts the save for later.
void save(nb::handle self) {
    // Zero already means "held", which is why the test is >= 0 and not > 0. Three add_position
    // calls during a load take the counter from 0 to 3 and leave the file alone.
    nb::object held = nb::getattr(self, nb::handle(s_book.held_saves), nb::none());
    if (!held.is_none() && nb::cast<long>(held) >= 0) {
        set_attr(self, s_book.held_saves, nb::int_(nb::cast<long>(held) + 1));
        return;
    }
    save_record(self);
}

// Runs f with saves held back (counted). Unless they are held already, the
// book then saves once if any was asked for and `save_after` holds, also when
// f fails part-way if `save_on_error` holds.
template <typename F> void holding_saves(nb::handle self, bool save_after, bool save_on_error, F &&f) {
    nb::object held = nb::getattr(self, nb::handle(s_book.held_saves), nb::none());
    // Held by an outer call already: just run f and let the outer call decide about the save.
    // startup() relies on this. It holds the saves, the load_record() it reaches lands here, and
    // the lines loaded are counted for startup's single save, although load_record on its own
    // would drop them.
    if (!held.is_none() && nb::cast<long>(held) >= 0) {
        f();
        return;
    }
    self.attr("_held_saves") = nb::int_(0);
    auto release = [&] {
        long asked = nb::cast<long>(self.attr("_held_saves"));
        // Back to -1 before the caller writes, so later requests go out directly and are not
        // counted.
        self.attr("_held_saves") = nb::int_(-1);
        return asked > 0;
    };
    try {
        f();
    } catch (...) {
        // release() has to stand first in the condition: it also resets the counter, and && would
        // skip it if one of the flags before it were false. The exception goes on to the caller
        // after the save.
        if (release() && save_after && save_on_error)
            self.attr("save_record")();
        throw;
    }
    if (release() && save_after)
        self.attr("save_record")();
}

// --- lines --------------------------------------------------------------------

nb::object line_name(nb::handle name) { return qt::kit::record_text_field(name); }

// A price or margin as it reads back: two decimals at least, as many more as the value has.
std::string price_text(nb::handle v, const char *field) {
    return qt::text::price_text(num(v, "on_write_rec_line", field), 2);
}

// The file is written from the records directly while the book's line hook
// is write_lines (what Record.save_record would write from its items).
nb::handle g_record;      // Record
nb::handle g_write_hook;  // Positions.on_write_rec_line as the class holds it
nb::handle g_calc_profit;  // Positions.calc_profit as the class holds it
PyObject *s_write_hook;
// Whether the book's saves are left to the background writer.
bool deferred(nb::handle self) {
    static PyObject *name = PyUnicode_InternFromString("defer_saves");
    return qt::kit::truthy(attr_of(self, name));
}

qt::kit::BookLines &lines_of(nb::handle self) { return qt::kit::BookLines::of(self, 2); }

// Describes one line of the record file: the fields to read and the function that turns them into
// text. The indexes f[0] to f[8] follow `names`, and load_line reads the same positions back, so a
// field that is added or moved must change here, in write_lines and in load_line together.
const qt::kit::BookLines::Layout &layout() {
    static PyObject *names[] = {s_line.code,   s_line.name,           s_line.datetime_open,
                                s_line.dir,    s_line.price,          s_line.number,
                                s_line.unlimited_sell, s_line.margin, s_line.datetime_last};
    constexpr std::size_t n = std::size(names);
    // Built at the first use; from then on it keeps the position class and the names as they were
    // at that moment.
    static const qt::kit::BookLines::Layout layout{
        (PyTypeObject *) g.stPos.ptr(), names, n, [](std::string &content, PyObject *const *f) {
            auto text = [&](PyObject *v, char end) {
                qt::kit::append_record_text(content, v);
                content += end;
            };
            auto price = [&](PyObject *v, const char *field, char end) {
                content += price_text(v, field);
                content += end;
            };
            qt::kit::append_record_id(content, f[0]);  // the key it reloads under
            content += '\t';
            qt::kit::append_record_name(content, f[1]);
            content += '\t';
            text(f[2], '\t');
            nb::handle dir = f[3];
            // Compared by identity with the known direction members, which allows the text
            // prepared in make_positions to be used. A direction that is some other object has its
            // `value` read instead.
            bool member = dir.is(g.buy) || dir.is(g.sell) || dir.is(g.both);
            if (member)
                content += dir.is(g.buy) ? g.buy_text : dir.is(g.sell) ? g.sell_text : g.both_text;
            else
                qt::kit::append_record_text(content, attr_of(dir, s_line.value));
            content += '\t';
            price(f[4], "price", '\t');
            text(f[5], '\t');
            text(f[6], '\t');
            price(f[7], "margin", '\t');  // as it reads back: a restart revalues from the same margin
            text(f[8], '\n');
            // Reports whether the text of the line is settled: a known direction member counts as
            // fixed, the other fields are judged by BookLines::fixed, and a single field that is
            // not fixed makes the whole line not fixed.
            bool fixed = true;
            for (std::size_t i = 0; i < n && fixed; ++i)
                fixed = (i == 3 && member) || qt::kit::BookLines::fixed(f[i]);
            return fixed;
        }};
    return layout;
}

void save_books(nb::handle self) {
    // Looked up on the type, so a subclass with its own on_write_rec_line gives another object
    // than g_write_hook. The save then goes through Record.save_record instead of the direct
    // writer below, which would bypass the replacement.
    PyObject *hook = _PyType_Lookup(Py_TYPE(self.ptr()), s_write_hook);
    if (hook != g_write_hook.ptr()) {
        g_record.attr("save_record")(self);
        return;
    }
    nb::object buy = book(self, true), sell = book(self, false);
    // The handles own nothing; `buy` and `sell` keep the dicts alive while the array is in use.
    // The long book comes first, and settle_saves passes the books in the same order.
    nb::handle books[] = {buy, sell};
    lines_of(self).save(self.attr("file_path"), books, layout(), deferred(self));
}

// The last save handed to the writer (and a failed write raised); with
// `wait`, returns once the file holds it.
void settle_saves(nb::handle self, bool wait) {
    nb::object buy = book(self, true), sell = book(self, false);
    nb::handle books[] = {buy, sell};
    if (wait)
        lines_of(self).wait(self.attr("file_path"), books, layout());
    else
        lines_of(self).hand_over(self.attr("file_path"), books, layout());
}

// The same fields as layout() writes, as Python tuples, long book first. The walk goes over the
// copies made by records(), because reading the attributes may run Python code.
nb::list write_lines(nb::handle self) {
    nb::list out;
    for (bool buy : {true, false})
        for (nb::handle p : records(self, buy))
            out.append(nb::make_tuple(qt::kit::record_id_field(p.attr("code")), line_name(p.attr("name")),
                                      p.attr("datetime_open"), p.attr("dir").attr("value"),
                                      nb::str(price_text(p.attr("price"), "price").c_str()),
                                      p.attr("number"), p.attr("unlimited_sell"),
                                      nb::str(price_text(p.attr("margin"), "margin").c_str()),
                                      p.attr("datetime_last")));
    return out;
}

// Converts as Python's int() does: spaces around the digits are accepted, while a text such as
// "10.5" raises ValueError.
nb::object to_int(nb::handle text) {
    PyObject *r = PyNumber_Long(text.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Expects text, as the fields of a line are; passing a float object raises TypeError.
nb::object to_float(nb::handle text) {
    PyObject *r = PyFloat_FromString(text.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

void load_line(nb::handle self, nb::handle arrays) {
    Py_ssize_t n = PyObject_Length(arrays.ptr());
    if (n < 0)
        throw nb::python_error();
    // Fewer fields raise an error that gives the number found; fields beyond the ninth are
    // ignored.
    if (n < 9) {
        PyErr_Format(PyExc_ValueError, "a position line has 9 fields, this one %zd", n);
        throw nb::python_error();
    }
    auto f = [&](int i) { return arrays[nb::int_(i)]; };
    nb::kwargs kw;
    kw["code"] = f(0);
    kw["name"] = f(1);
    kw["datetime"] = to_int(f(2));
    kw["dir"] = g.DIR(to_int(f(3)));
    kw["price"] = to_float(f(4));
    kw["number"] = to_int(f(5));
    kw["unlimited_sell"] = to_int(f(6));
    kw["margin"] = to_float(f(7));
    kw["datetime_last"] = to_int(f(8));
    // Goes through the instance, so an add_position replaced by a subclass sees the loaded lines
    // too.
    nb::object r = nb::steal(PyObject_Call(self.attr("add_position").ptr(), nb::tuple().ptr(), kw.ptr()));
    if (!r.is_valid())
        throw nb::python_error();
    // A new position takes its cost and margin as the file wrote them: an
    // average written with all its digits is the fraction it stands for.
    nb::object dir = kw["dir"], code = kw["code"];
    // Looked up again because add_position does not hand the record back. A subclass may have
    // filed nothing under this code, so finding none is no error.
    nb::object p = find(book(self, equals(dir, g.buy)), code);
    if (!p.is_valid())
        return;
    // Replaces a float by its exact amount only while the record still holds this line's own
    // number. If a line before it had the same code, the price is an average by now: 10 at 10.0
    // and then 10 at 12.0 leave 11.0, which differs from 12.0 and stays. The sign bit tells 0.0
    // from -0.0, which compare equal.
    for (auto [field, amount] : {std::pair{s_line.price, 0}, std::pair{s_line.margin, 1}}) {
        nb::object loaded = kw[amount == 0 ? "price" : "margin"], held = attr_of(p, field);
        double x = PyFloat_AsDouble(loaded.ptr());
        if (!PyFloat_Check(held.ptr()) || PyFloat_AS_DOUBLE(held.ptr()) != x ||
            std::signbit(PyFloat_AS_DOUBLE(held.ptr())) != std::signbit(x))
            continue;  // averaged with a line before it
        Exact exact = qt::money::stored(x);
        if (amount == 0)
            set_cost(p, exact);
        else
            set_margin(p, exact);
    }
}

// --- opening and closing --------------------------------------------------------

// A code is the key a position reloads under: refused unless its line field
// reads back as the same text (not empty, no white space).
void code_arg(nb::handle code, const char *fn) {
    std::string what = std::string(fn) + "() argument 'code'";
    std::string_view text = qt::bind::utf8(code, what.c_str());
    if (text.empty() || qt::recfile::clean_field(text) != text) {
        PyErr_Format(PyExc_ValueError, "%s must be a non-empty code without white space, not %R", what.c_str(),
                     code.ptr());
        throw nb::python_error();
    }
}

void add_position(nb::handle self, nb::handle datetime, nb::handle code, nb::handle price, nb::handle number,
                  nb::handle margin, nb::handle dir, nb::handle unlimited_sell, nb::handle datetime_last,
                  nb::handle name) {
    const char *fn = "add_position";
    code_arg(code, fn);
    text_arg(name, fn, "name");
    // The amounts are read before the book is touched, so an argument that is not a number raises
    // with nothing changed. `count` is read even for a new position, whose record takes `number`
    // as it came.
    Exact px = money_arg(price, fn, "price"), mg = money_arg(margin, fn, "margin");
    Exact count = money_arg(number, fn, "number");
    // 0, the default, means that no separate time was given, and the time of the trade is used. A
    // loaded line passes the time it was saved with.
    nb::handle last = equals(datetime_last, nb::int_(0)) ? datetime : datetime_last;
    // Whatever is not equal to buy goes to the short book, `both` included.
    bool buy = equals(dir, g.buy);
    nb::dict b = book(self, buy);
    // Taken before anything changes. noted() carries the kept totals forward only if they were
    // built from exactly this version; reading it after the insertion below would not match them,
    // and each new position would cost a full rebuild.
    std::uint64_t before = qt::kit::BookLines::version(b.ptr());
    nb::object p = find(b, code);
    if (p.is_valid()) {
        nb::object held = attr_of(p, s_line.number);
        nb::object total = add(held, number);
        // Weighted by the counts: 100 held at 10 plus 100 at 13 give (1000 + 1300) / 200 = 11.5.
        Exact avg = bk::average_price(money_arg(held, fn, "number"), cost_of(p, fn), count, px,
                                      money_arg(total, fn, "number"));
        Exact new_margin = margin_of(p, fn) + mg;
        nb::object sellable = add(attr_of(p, s_line.unlimited_sell), unlimited_sell);
        // The new values were all worked out above, so an addition or a conversion that fails
        // leaves the record as it was instead of half updated.
        set_attr(p, s_line.number, total);
        set_cost(p, avg);
        set_margin(p, new_margin);
        set_attr(p, s_line.unlimited_sell, sellable);
        set_attr(p, s_line.datetime_last, last);
        // The record was changed in place and the dict still holds the same object under the code,
        // so the line cache and the totals have to be told about it.
        lines_of(self).noted_change(b, code);
        Totals::of(self).noted(self, b, buy, code, before);
    } else {
        nb::kwargs kw;
        kw["code"] = code;
        kw["number"] = number;
        kw["price"] = qt::bind::money_value(px);
        kw["margin"] = qt::bind::money_value(mg);
        kw["unlimited_sell"] = unlimited_sell;
        kw["datetime_open"] = datetime;
        kw["dir"] = dir;
        kw["name"] = nb::str(name);
        kw["datetime_last"] = last;
        nb::object rec = nb::steal(PyObject_Call(g.stPos.ptr(), nb::tuple().ptr(), kw.ptr()));
        if (!rec.is_valid())
            throw nb::python_error();
        b[code] = rec;
        lines_of(self).noted_set(b, before, code, rec);
        Totals::of(self).noted(self, b, buy, code, before);
    }
    // Comes last, so the file is written from the finished book. While a load or a report is
    // applied, this just raises the counter.
    save(self);
}

// Puts the object itself into the book, replacing a record already there without averaging. A
// caller who has changed a held record directly can pass it again here: the totals then swap the
// old amounts of the code for the present ones. No save is asked for.
void update_position(nb::handle self, nb::handle pos) {
    nb::object code = pos.attr("code");
    code_arg(code, "update_position");
    bool buy = equals(pos.attr("dir"), g.buy);
    nb::dict b = book(self, buy);
    std::uint64_t before = qt::kit::BookLines::version(b.ptr());
    b[code] = pos;
    Totals::of(self).noted(self, b, buy, code, before);
}

nb::object remove_position(nb::handle self, nb::handle datetime, nb::handle code, nb::handle price,
                           nb::handle number, nb::handle dir, nb::handle name) {
    const char *fn = "remove_position";
    text_arg(code, fn, "code");
    num(price, fn, "price");
    text_arg(name, fn, "name");
    // `dir` is the side of the closing trade, not of the position: a sell closes from the long
    // book and a buy from the short one. The default, `both`, looks in the long book.
    bool buy = !equals(dir, g.buy);
    nb::dict b = book(self, buy);
    std::uint64_t before = qt::kit::BookLines::version(b.ptr());
    nb::object p = find(b, code);
    // Closing a code that is not held is logged and answered with None; the book stays as it is
    // and no save is asked for.
    if (!p.is_valid()) {
        nb::object text = nb::str("remove_position code[") + nb::str(code) + nb::str("] not exist");
        g.log.attr("WriteLog")(g.LOG_TRADE_ERROR, text);
        return nb::none();
    }
    nb::object held = attr_of(p, s_line.number);
    // None, zero or more than is held closes the whole position. With 300 held, a request for 500
    // closes 300, and the returned tuple says 300.
    nb::object closed = nb::borrow(number);
    if (closed.is_none() || equals(closed, nb::int_(0)) ||
        PyObject_RichCompareBool(closed.ptr(), held.ptr(), Py_GT) == 1)
        closed = held;
    // A failed comparison gives -1, which the condition above treats like "not greater"; the error
    // it left behind is raised here, before the record is changed.
    if (PyErr_Occurred())
        throw nb::python_error();
    Exact held_n = money_arg(held, fn, "number"), margin = margin_of(p, fn);
    Exact cost = cost_of(p, fn);
    Exact release = bk::released_margin(money_arg(closed, fn, "number"), held_n, margin);
    nb::object pos_price = qt::bind::money_value(cost);
    nb::object profit;
    // A record with nothing in it earns nothing, so no profit method is called. If `number` was
    // left out, the difference below is zero as well and the record is removed.
    if (held_n.sign() == 0) {
        profit = nb::float_(0.0);
    } else if (equals(self.attr("market"), g.option)) {
        nb::object cop = self.attr("option_get_code_cop")(code);
        profit = self.attr("option_calc_profit")(code, price, pos_price, closed, p.attr("dir"), cop);
    } else {
        // The closing side is the other one, taken as 1 minus the stored value: 0 gives 1 and 1
        // gives 0. It is then calc_profit's `dir`, where a sell closes a long position.
        nb::object other = g.DIR(nb::int_(1) - p.attr("dir").attr("value"));
        profit = self.attr("calc_profit")(code, price, pos_price, closed, other);
    }
    // Subtracted by Python, so the count keeps its number type.
    PyObject *rest = PyNumber_Subtract(held.ptr(), closed.ptr());
    if (!rest)
        throw nb::python_error();
    nb::object left = nb::steal(rest);
    set_attr(p, s_line.number, left);
    // An exact subtraction: the margin left and the margin released add up to what was held
    // before.
    set_margin(p, margin - release);
    lines_of(self).noted_change(b, code);
    if (equals(left, nb::int_(0))) {
        // Removing the record is a second change, this time of the dict itself, so the line cache
        // is given the version from just before it.
        std::uint64_t held_version = qt::kit::BookLines::version(b.ptr());
        nb::del(b[code]);
        lines_of(self).noted_del(b, held_version, code);
    }
    // Runs after the possible removal. noted() looks the code up again: a record still there has
    // its new amounts put in, and a removed one just has its old amounts taken out.
    Totals::of(self).noted(self, b, buy, code, before);
    save(self);
    return nb::make_tuple(qt::bind::money_value(release), closed, profit);
}

// An ex-date of the long position of `code`: its cost less the dividend
// credited, spread over its shares and the bonus shares (credited apart).
void ex_date(nb::handle self, nb::handle code, nb::handle dividend_credited, nb::handle bonus_shares) {
    // Touches the long book alone, and a code not held there is passed over in silence. The number
    // held stays as it is: the bonus shares count only in the new cost. No save is asked for here.
    const char *fn = "_ex_date";
    nb::dict b = book(self, true);
    std::uint64_t before = qt::kit::BookLines::version(b.ptr());
    nb::object p = find(b, code);
    if (!p.is_valid())
        return;
    Exact held = money_arg(attr_of(p, s_line.number), fn, "number");
    set_cost(p, qt::booking::ex_date_cost(cost_of(p, fn), held, money_arg(dividend_credited, fn, "dividend"),
                                          money_arg(bonus_shares, fn, "bonus_shares")));
    lines_of(self).noted_change(b, code);
    Totals::of(self).noted(self, b, true, code, before);
}

// Asked of the config at each call. The answer goes through money_arg, so a config returning
// something that is not a number raises an error that names get_mutil.
Exact mutil_of(nb::handle self, nb::handle code) {
    return money_arg(self.attr("config").attr("get_mutil")(code), "get_mutil", "result");
}

// Shared by calc_profit and the kept floating totals, so both arrive at the same amount for a
// position. `sell_closes` is true when a long position is being closed.
Exact profit_of(nb::handle self, nb::handle code, const Exact &price, const Exact &pos_price, const Exact &number,
                bool sell_closes) {
    return bk::close_profit(sell_closes, price, pos_price, number, mutil_of(self, code));
}

// Any `dir` other than sell is taken as closing a short position. With a multiplier of 1, 100 held
// at 10 and closed at 12 give 200 for a sell and -200 otherwise.
nb::object calc_profit(nb::handle self, nb::handle code, nb::handle price, nb::handle pos_price, nb::handle number,
                       nb::handle dir) {
    const char *fn = "calc_profit";
    Exact px = money_arg(price, fn, "price"), pp = money_arg(pos_price, fn, "pos_price");
    Exact n = money_arg(number, fn, "number");
    return qt::bind::money_value(profit_of(self, code, px, pp, n, equals(dir, g.sell)));
}

// --- queries --------------------------------------------------------------------

// Both-aware selection: (long book takes part, short book takes part).
std::pair<bool, bool> both_aware(nb::handle dir) {
    bool both = equals(dir, g.both);
    // A value that is none of the three directions selects neither book, so the sums built on it
    // come out as 0.
    return {both || equals(dir, g.buy), both || equals(dir, g.sell)};
}

// The sum 0 + v1 + v2 + ... of a field: exact on the amounts while every value
// is a float or an int within long long (a float when any is one, an int
// otherwise), by Python from the first other value on.
class Sum {
public:
    // Once Python has taken over the adding it keeps it: add_plain is not tried again, as its own
    // sums are no longer the current ones.
    void add(nb::handle v) {
        if (!total_.is_valid() && add_plain(v.ptr()))
            return;
        // The refused value is not part of the sum yet. What was gathered so far becomes a Python
        // object first, and the value is added to that.
        if (!total_.is_valid())
            total_ = result();
        // Qualified because the member function named add hides the free one.
        total_ = position::add(total_, v);
    }
    // A float face known to read as `x`: its amount without reading it again.
    void add_face(nb::handle face, const Exact &x) {
        if (total_.is_valid())
            return add(face);
        if (!is_float_)
            amount_ = Exact(i_);
        amount_ += x;
        is_float_ = true;
    }
    nb::object result() const {
        if (total_.is_valid())
            return total_;
        if (is_float_)
            return qt::bind::money_value(amount_);
        // No float was met, so the sum stays an int; with nothing added at all the result is the
        // int 0, not 0.0.
        PyObject *r = PyLong_FromLongLong(i_);
        if (!r)
            throw nb::python_error();
        return nb::steal(r);
    }

private:
    bool add_plain(PyObject *v) {
        // An amount carried by the object is preferred to its float, which may not read back as
        // the same amount. Other float subclasses fall through to Python, as they may define their
        // own addition.
        const Exact *held = qt::bind::amount_of(v);
        if (held || PyFloat_CheckExact(v)) {
            // The first float moves the int sum over: after 2 and 3, i_ is 5, and adding 0.5
            // starts amount_ at 5 and leaves 5.5. From then on ints are added to amount_ as well.
            if (!is_float_)
                amount_ = Exact(i_);
            amount_ += held ? *held : qt::money::decimal_of(PyFloat_AS_DOUBLE(v));
            is_float_ = true;
            return true;
        }
        // Exact ints only; a bool or another int subclass is left to Python.
        if (!PyLong_CheckExact(v))
            return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow)
            return false;
        if (is_float_) {
            amount_ += Exact(x);
            return true;
        }
        long long sum;
        // Refused before i_ is touched, so the sum so far is intact when Python's unlimited ints
        // take over.
        if (__builtin_add_overflow(i_, x, &sum))
            return false;
        i_ = sum;
        return true;
    }

    nb::object total_;  // the sum once Python adds
    bool is_float_ = false;
    long long i_ = 0;
    Exact amount_;
};

// Adds the two sides, with no netting: 300 long and 100 short give 400 for `both`. A side that
// does not hold the code adds nothing, and if neither holds it the result is the int 0.
nb::object field_sum(nb::handle self, nb::handle code, nb::handle dir, PyObject *field) {
    auto [buy, sel] = both_aware(dir);
    Sum total;
    for (auto [take, side] : {std::pair{buy, true}, std::pair{sel, false}}) {
        if (!take)
            continue;
        nb::object p = find(book(self, side), code);
        if (!p.is_valid())
            continue;
        total.add(attr_of(p, field));
    }
    return total.result();
}

// Asks the instance's calc_profit, so a subclass's formula counts. With losses_only, each side's
// loss is added as a positive number and gains are left out: -50 on the long side and 80 on the
// short side give 50, where the plain sum is 30.
nb::object one_profit(nb::handle self, nb::handle code, nb::handle price, bool losses_only) {
    nb::object total = nb::int_(0);
    for (bool side : {true, false}) {
        nb::object p = find(book(self, side), code);
        if (!p.is_valid())
            continue;
        nb::object other = g.DIR(nb::int_(1) - p.attr("dir").attr("value"));
        nb::object pos_price = qt::bind::money_value(cost_of(p, "calc_one_profit"));
        nb::object profit = self.attr("calc_profit")(code, price, pos_price, p.attr("number"), other);
        if (!losses_only) {
            total = add(total, profit);
        } else if (PyObject_RichCompareBool(profit.ptr(), nb::int_(0).ptr(), Py_LT) == 1) {
            total = add(total, nb::steal(PyNumber_Negative(profit.ptr())));
        } else if (PyErr_Occurred()) {
            // A comparison that failed ends up here as "not less than zero"; its error is raised
            // instead of being taken for a gain.
            throw nb::python_error();
        }
    }
    return total;
}

// For `both`, the long codes come first and then the short codes that are not among them, so a
// code held on both sides is listed once. Otherwise buy lists the long book and any other value
// the short one.
nb::list pos_codes(nb::handle self, nb::handle dir) {
    nb::list out;
    if (equals(dir, g.both)) {
        nb::dict buy = book(self, true);
        for (auto [code, p] : buy)
            out.append(code);
        for (auto [code, p] : book(self, false))
            if (!find(buy, code).is_valid())
                out.append(code);
    } else {
        for (auto [code, p] : book(self, equals(dir, g.buy)))
            out.append(code);
    }
    return out;
}

// The side of the kept totals: 0 long, 1 short, 2 both; -1 another value.
int total_side(nb::handle dir) {
    return equals(dir, g.both) ? 2 : equals(dir, g.buy) ? 0 : equals(dir, g.sell) ? 1 : -1;
}

// Walks the records as they stand at each call, whereas total_margin reads the kept sums.
nb::object calc_margin(nb::handle self, nb::handle dir) {
    auto [buy, sel] = both_aware(dir);
    static Field margin(s_line.margin);
    Sum total;
    for (auto [take, side] : {std::pair{buy, true}, std::pair{sel, false}})
        if (take)
            for (nb::handle p : records(self, side))
                total.add(margin.of(p));
    return total.result();
}

// Margins at the held cost: price x number, for futures times the
// multiplier and the margin rate of the code as well. With `before` and
// `after` (a stock book of plain records: no Python code runs in the walk),
// also the sums calc_margin gives before and after, and the kept totals from
// the margins set.
void revalue(nb::handle self, Sum *before = nullptr, Sum *after = nullptr) {
    static Field number_field(s_line.number), code_field(s_line.code), margin_field(s_line.margin);
    const char *fn = "update_margin";
    bool future = equals(self.attr("market"), g.future);
    // Read for futures alone; other markets need no multiplier or margin rate here.
    nb::object config = future ? nb::object(self.attr("config")) : nb::object();
    // Kept outside the loop on purpose: these lists hold the keys that `set` refers to by bare
    // handles, and revalued() reads those after the loop has ended.
    nb::object items[2];
    std::vector<std::pair<nb::handle, Exact>> set[2];  // by book: its codes, their margins
    for (int side : {0, 1}) {
        items[side] = nb::steal(PyDict_Items(book(self, side == 0).ptr()));
        if (!items[side].is_valid())
            throw nb::python_error();
        for (nb::handle pair : nb::borrow<nb::list>(items[side])) {
            nb::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), p = PyTuple_GET_ITEM(pair.ptr(), 1);
            Exact number = money_arg(number_field.of(p), fn, "number");
            // Both stay 1 outside futures, leaving price x number: 200 at 15 give 3000. For
            // futures, 2 at 4000 with a multiplier of 10 and a rate of 0.1 give 8000.
            Exact mutil(1), rate(1);
            if (future) {
                nb::object code = code_field.of(p);
                mutil = money_arg(config.attr("get_mutil")(code), "get_mutil", "result");
                rate = money_arg(config.attr("get_margin_rate")(code), "get_margin_rate", "result");
            }
            // Read before the new margin is set, since `before` has to sum the margins as they
            // were.
            nb::object old = margin_field.of(p);
            Exact margin = qt::booking::position_margin(cost_of(p, fn), number, mutil, rate);
            // A face that reads as the margin already (the day's usual case) is
            // what money_value would make of it: kept, and summed as the margin.
            const Exact *held = qt::bind::amount_of(old.ptr());
            bool kept = held ? *held == margin
                             : PyFloat_CheckExact(old.ptr()) && qt::money::reads_as(PyFloat_AS_DOUBLE(old.ptr()), margin);
            nb::object face = kept ? old : qt::bind::money_value(margin);
            if (before) {
                if (kept)
                    before->add_face(old, margin);
                else
                    before->add(old);
            }
            if (!kept)
                set_attr(p, s_line.margin, face);
            if (after) {
                after->add_face(face, margin);
                // The margin is moved away here, so this must stay its last use in the loop.
                set[side].emplace_back(key, std::move(margin));
            }
        }
    }
    // revalued() takes over the margins just computed and sets the premiums to zero, which fits
    // because `after` comes from a caller that turns option books away. Without `after` the market
    // may be any, so the totals are summed from the records again.
    if (after)
        Totals::of(self).revalued(self, set);
    else
        Totals::of(self).refresh(self);
}

void update_margin(nb::handle self) { revalue(self); }

// Compared with what the class holds at the time of the call; a replaced method switches the
// single walk off.
nb::handle g_calc_margin, g_update_margin;  // as Positions holds them

// update_margin() between two calc_margin() calls: (before, after), or what
// update_margin answers when a tuple. One walk when the book's class keeps
// both methods, holds neither futures nor options and every record is a plain
// position record (no Python code runs in the walk).
nb::object margins_around_update(nb::handle self) {
    static PyObject *calc = PyUnicode_InternFromString("calc_margin"), *update = PyUnicode_InternFromString("update_margin");
    auto *type = (PyTypeObject *) g.stPos.ptr();
    // A position class with its own attribute setter would run Python code when a margin is
    // written, so the generic setter is required, along with a margin that is read straight from
    // the instance dict.
    bool one_walk = qt::kit::is_own(self, calc, g_calc_margin) && qt::kit::is_own(self, update, g_update_margin) &&
                    type->tp_setattro == PyObject_GenericSetAttr && qt::kit::dict_fields(type, &s_line.margin, 1);
    if (one_walk) {
        nb::object market = self.attr("market");
        // Futures would call the config's Python methods during the walk, and options owe
        // premiums, which revalued() sets to zero.
        one_walk = !equals(market, g.future) && !equals(market, g.option);
    }
    for (bool side : {true, false}) {
        nb::dict b = book(self, side);
        Py_ssize_t pos = 0;
        PyObject *code, *rec;
        // PyDict_Next gives borrowed references and needs the dict to stay unchanged meanwhile;
        // the body compares types and runs no Python code. The first record of another class ends
        // the check.
        while (one_walk && PyDict_Next(b.ptr(), &pos, &code, &rec))
            one_walk = Py_TYPE(rec) == type;
    }
    // The long way, through the instance's own methods, so that replacements are honoured. A tuple
    // from update_margin is taken as the complete answer, and calc_margin is not called a second
    // time.
    if (!one_walk) {
        nb::object old = self.attr(calc)();
        nb::object answer = self.attr(update)();
        if (PyTuple_Check(answer.ptr()))
            return answer;
        return nb::make_tuple(old, self.attr(calc)());
    }
    Sum before, after;
    revalue(self, &before, &after);
    return nb::make_tuple(before.result(), after.result());
}

void update_all(nb::handle self, nb::handle poslist) {
    // New dicts instead of emptying the old ones: code still holding an old book keeps its
    // contents, and the totals notice the other dict and are summed again.
    self.attr("pos_buy") = nb::dict();
    self.attr("pos_sel") = nb::dict();
    // Saves once even if an entry fails, so the file then matches the entries applied up to that
    // point, provided at least one save was asked for.
    holding_saves(self, true, true, [&] {
        for (nb::handle p : poslist.attr("datas")) {
            nb::kwargs kw;
            // add_position takes the opening time as `datetime`; the other fields go by the same
            // name in the report and in the call.
            kw["datetime"] = p.attr("datetime_open");
            for (const char *field : {"code", "price", "number", "margin", "dir", "unlimited_sell",
                                      "datetime_last", "name"})
                kw[field] = p.attr(field);
            nb::object r = nb::steal(PyObject_Call(self.attr("add_position").ptr(), nb::tuple().ptr(), kw.ptr()));
            if (!r.is_valid())
                throw nb::python_error();
        }
    });
}

void settlement(nb::handle self, nb::handle settlement_day) {
    static Field number(s_line.number), day_counter(s_book.day_counter);
    nb::object one = nb::int_(1);
    for (bool side : {true, false})
        for (nb::handle p : records(self, side)) {
            // What was bought during the day becomes sellable: a record with 500 held and 200
            // sellable shows 500 for both after the roll.
            set_attr(p, s_line.unlimited_sell, number.of(p));
            set_attr(p, s_book.day_counter, add(day_counter.of(p), one));
        }
    save_record(self);
    // Deferred saves may still be waiting at this point; the day's save is handed on now, without
    // waiting until the file holds it.
    settle_saves(self, false);
}

void startup(nb::handle self) {
    // No save on error: a load that breaks off part-way would otherwise overwrite the file with
    // just the lines read up to then.
    holding_saves(self, true, false, [&] { g_base.attr("startup")(self); });
}

// Loading never writes the file: the saves of the lines taken are dropped.
void load_record(nb::handle self) {
    holding_saves(self, false, false, [&] { g_record.attr("load_record")(self); });
}

}  // namespace

// --- kept totals -------------------------------------------------------------------

Totals &Totals::of(nb::handle self) {
    static PyObject *name = PyUnicode_InternFromString("_totals");
    // One Totals per book, attached to the instance under `_totals` and made at the first use.
    return qt::kit::attached<Totals>(self, name, "qt.PositionTotals", [] { return new Totals; });
}

bool Totals::option_book(nb::handle self) { return equals(self.attr("market"), g.option); }

// The amounts one record adds to the totals. The premium stays zero except for a short record in
// an option book. `option` is passed in, so that rebuild reads the market once and not for each
// record.
Totals::Part Totals::part_of(nb::handle self, nb::handle code, nb::handle rec, Exact margin, bool option) {
    const char *fn = "total_margin";
    Part p{std::move(margin), Exact()};
    if (option && equals(attr_of(rec, s_line.dir), g.sell))
        p.premium = qt::booking::premium_owed(true, cost_of(rec, fn),
                                              money_arg(attr_of(rec, s_line.number), fn, "number"),
                                              mutil_of(self, code));
    return p;
}

void Totals::put(int side, bool add, const Part &p) {
    // A premium that is not exact is applied even when its sign reads as zero.
    bool premium = !p.premium.exact() || p.premium.sign() != 0;  // none outside written options
    // Slot 2 holds both sides together, so each change goes to the side's own slot and to this
    // one; that keeps margin_[2] equal to margin_[0] + margin_[1].
    for (int i : {side, 2}) {
        if (add) {
            margin_[i] += p.margin;
            if (premium)
                premium_[i] += p.premium;
        } else {
            margin_[i] -= p.margin;
            if (premium)
                premium_[i] -= p.premium;
        }
    }
}

// Brings the totals up to date for one code without walking the book: the old part of the code
// comes out, the part of the record as it now stands goes in. This needs totals that matched the
// dict just before the change. If they were invalid, or belong to another dict or version, they
// are marked invalid and the next read sums everything.
void Totals::noted(nb::handle self, const nb::dict &b, bool buy, nb::handle code, std::uint64_t before) {
    Side &s = sides_[buy ? 0 : 1];
    int side = buy ? 0 : 1;
    if (!valid_ || !s.dict.is(b) || s.version != before) {
        valid_ = false;
        return;
    }
    // The change to the book has been made already, so a fault met here must not reach the caller
    // as a failed trade.
    try {
        std::string key(qt::bind::utf8(code, "code"));
        auto it = s.parts.find(key);
        if (it != s.parts.end()) {
            put(side, false, it->second);
            s.parts.erase(it);
        }
        nb::object rec = find(b, code);
        if (rec.is_valid()) {
            Part p = part_of(self, code, rec, margin_of(rec, "total_margin"), option_book(self));
            put(side, true, p);
            s.parts.emplace(key, p);
        }
        // The key is moved, so this has to follow its other uses. It makes profit() price just
        // this code again.
        floating_.stale.insert(std::move(key));
    } catch (nb::python_error &) {
        valid_ = false;  // summed again, and the fault raised, at the next read
        return;
    }
    // Set after success alone: the totals now stand for the dict including the insertion or
    // removal just made.
    s.version = qt::kit::BookLines::version(b.ptr());
}

void Totals::rebuild(nb::handle self) {
    // Invalid until the last line, so an exception on the way cannot leave half a sum in use. The
    // floating terms were built on the former book and are marked for a full pass too.
    valid_ = false;
    floating_.all = true;
    for (int i = 0; i < 3; ++i) {
        margin_[i] = Exact();
        premium_[i] = Exact();
    }
    bool option = option_book(self);
    for (int side : {0, 1}) {
        Side &s = sides_[side];
        auto held = std::move(s.parts);  // its nodes are taken again by their codes
        s.parts.clear();
        nb::dict b = book(self, side == 0);
        s.dict = b;
        nb::object items = nb::steal(PyDict_Items(b.ptr()));
        if (!items.is_valid())
            throw nb::python_error();
        for (nb::handle pair : nb::borrow<nb::list>(items)) {
            nb::handle code = PyTuple_GET_ITEM(pair.ptr(), 0), rec = PyTuple_GET_ITEM(pair.ptr(), 1);
            Part p = part_of(self, code, rec, margin_of(rec, "total_margin"), option);
            margin_[side] += p.margin;  // both sides' sums added once at the end
            premium_[side] += p.premium;
            std::string key(qt::bind::utf8(code, "code"));
            if (auto it = held.find(key); it != held.end()) {
                // Reuses the node with its key and replaces the amounts. Codes that are no longer
                // held stay behind in `held` and go away with it.
                auto node = held.extract(it);
                node.mapped() = p;
                s.parts.insert(std::move(node));
            } else {
                s.parts[std::move(key)] = p;
            }
        }
        s.version = qt::kit::BookLines::version(b.ptr());
    }
    margin_[2] = margin_[0] + margin_[1];
    premium_[2] = premium_[0] + premium_[1];
    valid_ = true;
}

// Takes margins already computed for both books instead of reading the records again. Each premium
// is set to zero, so this must not be called for an option book.
void Totals::revalued(nb::handle self, const std::vector<std::pair<nb::handle, Exact>> (&margins)[2]) {
    valid_ = false;
    floating_.all = true;
    try {
        for (int side : {0, 1}) {
            Side &s = sides_[side];
            margin_[side] = Exact();
            premium_[side] = Exact();
            // The codes held before (a day without trades): their parts set in place.
            bool same = s.parts.size() == margins[side].size();
            for (auto m = margins[side].begin(); same && m != margins[side].end(); ++m) {
                auto it = s.parts.find(std::string(qt::bind::utf8(m->first, "code")));
                same = it != s.parts.end();
                if (same) {
                    it->second = Part{m->second, Exact()};
                    margin_[side] += m->second;
                }
            }
            if (!same) {
                // A code was missing, perhaps after some parts had been set, so the sum starts
                // from zero and the parts are put together again.
                margin_[side] = Exact();
                auto held = std::move(s.parts);
                s.parts.clear();
                for (const auto &[code, margin] : margins[side]) {
                    margin_[side] += margin;
                    std::string key(qt::bind::utf8(code, "code"));
                    if (auto it = held.find(key); it != held.end()) {
                        auto node = held.extract(it);
                        node.mapped() = Part{margin, Exact()};
                        s.parts.insert(std::move(node));
                    } else {
                        s.parts[std::move(key)] = Part{margin, Exact()};
                    }
                }
            }
            nb::dict b = book(self, side == 0);
            s.dict = b;
            s.version = qt::kit::BookLines::version(b.ptr());
        }
    } catch (nb::python_error &) {
        return;  // summed again, and the fault raised, at the next read
    }
    margin_[2] = margin_[0] + margin_[1];
    premium_[2] = Exact();
    valid_ = true;
}

void Totals::refresh(nb::handle self) {
    // Called after the margins have been set; a record the totals cannot read does not make that
    // call fail, and the error appears when the totals are next read.
    try {
        rebuild(self);
    } catch (nb::python_error &) {
        valid_ = false;
    }
}

// Every read passes through here. Identity catches a book replaced by another dict, as update_all
// does; the version catches Python code that changed the dict directly. Errors of the rebuild go
// to the caller.
Totals &Totals::current(nb::handle self) {
    bool ok = valid_;
    for (int side : {0, 1}) {
        if (!ok)
            break;
        nb::dict b = book(self, side == 0);
        ok = sides_[side].dict.is(b) && sides_[side].version == qt::kit::BookLines::version(b.ptr());
    }
    if (!ok)
        rebuild(self);
    return *this;
}

// The term of book[code] (`side` 0: the long book) at the last close of
// hq[code]: what the unit's walk of the books adds for it.
bool Totals::reprice(nb::handle self, nb::handle hq, const qt::bind::CodeWatch &watch, int side, nb::handle code,
                     const std::string &key) {
    Floating &f = floating_;
    // The old term comes out first, so each early `return true` below leaves the code adding
    // nothing: no longer held, no series, an empty series, or a last close of zero.
    auto it = f.terms[side].find(key);
    if (it != f.terms[side].end()) {
        for (int i : {side, 2})
            f.sum[i] -= it->second;
        f.terms[side].erase(it);
    }
    nb::object rec = find(book(self, side == 0), code);
    if (!rec.is_valid())
        return true;
    nb::object s = nb::steal(PyObject_GetItem(hq.ptr(), code.ptr()));
    if (!s.is_valid())
        throw nb::python_error();
    if (s.is_none())
        return true;
    // False means that changes of this series cannot be followed, so a kept sum could go out of
    // date unnoticed. profit() then gives no result instead of a doubtful one.
    if (!watch.followed(s.ptr()))
        return false;
    Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0)
        throw nb::python_error();
    if (n == 0)
        return true;
    nb::object price = qt::bind::price_value(s[nb::str("close")][nb::int_(-1)]);
    // Python's own truth test, so a zero of any number type counts as "no price yet"; -1 reports
    // an error.
    int zero = PyObject_Not(price.ptr());
    if (zero < 0)
        throw nb::python_error();
    if (zero)
        return true;
    // The side that would close the position. It is picked from the two members in `g`, so
    // identity is enough further down. A short record of 100 at 12 with a last close of 10 and a
    // multiplier of 1 adds 200 to slots 1 and 2.
    nb::handle other = equals(attr_of(rec, s_line.dir), g.buy) ? g.sell : g.buy;
    const char *fn = "total_profit";
    Exact term = profit_of(self, code, money_arg(price, fn, "price"), cost_of(rec, fn),
                           money_arg(attr_of(rec, s_line.number), fn, "number"), other.is(g.sell));
    for (int i : {side, 2})
        f.sum[i] += term;
    f.terms[side].emplace(key, term);
    return true;
}

std::optional<Exact> Totals::profit(nb::handle self, nb::handle hq, int side) {
    // Called for its effect: a book that was changed behind the totals is summed again, which also
    // sets f.all, so no term of the old book is used below.
    current(self);
    Floating &f = floating_;
    // The shelf is held by an owned reference, so another shelf cannot turn up at the same address
    // and pass for it. It is stored after _watch() has answered; if that raises, the next call
    // tries again.
    if (!f.hq.is(hq)) {
        f.watch = hq.attr("_watch")();
        f.hq = nb::borrow(hq);
        f.all = true;
    }
    auto *watch = static_cast<qt::bind::CodeWatch *>(PyCapsule_GetPointer(f.watch.ptr(), qt::bind::kCodeWatchName));
    if (!watch)
        throw nb::python_error();
    nb::object datas = hq.attr("datas");
    if (watch->take_all(datas.ptr()))
        f.all = true;
    else {
        // The codes whose quotes changed join those noted() marked for a trade. The watch's own
        // list is then emptied, so the next read sees newer changes alone.
        f.stale.insert(watch->codes.begin(), watch->codes.end());
        watch->codes.clear();
    }
    try {
        if (f.all) {
            // Sums and terms are emptied together: a term left over would be subtracted by
            // reprice() from a sum that no longer contains it. The full pass covers the stale
            // codes as well.
            for (int i = 0; i < 3; ++i)
                f.sum[i] = Exact();
            f.stale.clear();
            for (int s : {0, 1}) {
                f.terms[s].clear();
                nb::object items = nb::steal(PyDict_Items(book(self, s == 0).ptr()));
                if (!items.is_valid())
                    throw nb::python_error();
                for (nb::handle pair : nb::borrow<nb::list>(items)) {
                    nb::handle code = PyTuple_GET_ITEM(pair.ptr(), 0);
                    if (!reprice(self, hq, *watch, s, code, std::string(qt::bind::utf8(code, "code"))))
                        return std::nullopt;  // f.all stays: looked at again at the next read
                }
            }
            // Reached after both books were priced without a break; an early return or an
            // exception leaves the full pass due.
            f.all = false;
        } else {
            while (!f.stale.empty()) {
                // Each code is taken out before it is priced, so no iterator stays open while
                // pricing runs Python code that might mark further codes.
                auto node = f.stale.extract(f.stale.begin());
                nb::str code(node.value().data(), node.value().size());
                // A stale code does not say which side changed, so both books are tried; a side
                // without the code adds nothing.
                for (int s : {0, 1})
                    if (!reprice(self, hq, *watch, s, code, node.value())) {
                        f.all = true;
                        return std::nullopt;
                    }
            }
        }
    } catch (...) {
        f.all = true;  // worked out again, and the fault raised again, at the next read
        throw;
    }
    return f.sum[side];
}

// Builds PositionsBase and Positions and fills the globals the rest relies on. The direction
// members in `g` must be set already, since their texts and the argument defaults are taken from
// them. The order matters: the base class before the class derived from it, and the method handles
// after finish(), when the methods exist.
nb::object make_positions(nb::handle scope, nb::handle record_base) {
    using qt::kit::ClassDef;
    auto a = [](const char *name) { return nb::arg(name).none(); };
    using H = nb::handle;
    // Bodies for the abstract methods: they take self and the arguments named below and answer
    // None. The number of handles must match the list of argument names.
    auto add_body = [](H, H, H, H, H, H, H, H, H, H) { return nb::none(); };
    auto remove_body = [](H, H, H, H, H, H) { return nb::none(); };
    nb::object base =
        ClassDef(scope, "PositionsBase", nb::make_tuple(record_base), true)
            .def("__init__",
                 [record_base = nb::borrow(record_base)](nb::handle self, nb::handle file_path) {
                     record_base.attr("__init__")(self, file_path);
                 },
                 a("file_path"))
            .attr("torn_last_line", nb::str("raise"))  // written whole: a last line without its end was cut
            .def_abstract("startup", [](nb::handle self) { self.attr("load_record")(); }, "Loads the record file.")
            .def_abstract("add_position", add_body, a("code"), a("datetime"), a("dir"), a("price"), a("number"),
                          a("unlimited_sell"), a("margin"), a("datetime_last"), a("name"))
            .def_abstract("remove_position", remove_body, a("code"), a("price"), a("number"), a("dir"), a("name"))
            .def_abstract(
                "get_pos_number", [](nb::handle, nb::handle, nb::handle) { return nb::none(); }, a("code"),
                a("dir") = nb::object(g.buy))
            .finish();
    // Released on purpose: a global owning object would drop its reference at program exit, when
    // the interpreter may already be gone.
    g_base = base.release();
    g_record = nb::borrow(record_base).release();
    s_write_hook = PyUnicode_InternFromString("on_write_rec_line");
    s_line = {PyUnicode_InternFromString("code"),          PyUnicode_InternFromString("name"),
              PyUnicode_InternFromString("datetime_open"), PyUnicode_InternFromString("dir"),
              PyUnicode_InternFromString("value"),         PyUnicode_InternFromString("price"),
              PyUnicode_InternFromString("number"),        PyUnicode_InternFromString("unlimited_sell"),
              PyUnicode_InternFromString("margin"),        PyUnicode_InternFromString("datetime_last")};
    s_book = {PyUnicode_InternFromString("pos_buy"), PyUnicode_InternFromString("pos_sel"),
              PyUnicode_InternFromString("day_counter"), PyUnicode_InternFromString("_held_saves"),
              PyUnicode_InternFromString("save_record")};
    auto value_text = [](nb::handle member) {
        std::string out;
        qt::kit::append_record_text(out, member.attr("value"));
        return out;
    };
    // The texts layout() appends for these members, produced by the same function that writes
    // other values, so both ways give the same line.
    g.buy_text = value_text(g.buy), g.sell_text = value_text(g.sell), g.both_text = value_text(g.both);

    nb::object buy = g.buy, both = g.both;
    nb::object cls =
        ClassDef(scope, "Positions", nb::make_tuple(nb::handle(g_base)))
            .attr("__doc__", nb::str("合并式仓位管理器"))
            .def("__init__",
                 [](nb::handle self, nb::handle config, nb::handle market, nb::handle dc) {
                     // Named after the market's value, so each market has its own file. The
                     // spelling is part of the path: changing it would leave existing records
                     // unread.
                     nb::str path = nb::str("rec/{}_postion.rec").format(market.attr("value"));
                     g_base.attr("__init__")(self, path);
                     self.attr("config") = config;
                     self.attr("pos_buy") = nb::dict();
                     self.attr("pos_sel") = nb::dict();
                     self.attr("market") = market;
                     self.attr("dc") = dc;
                 },
                 a("config"), a("market"), a("dc"))
            .def("load_record", &load_record, "Loads the record file; the file is not written.")
            .def("startup", &startup, "Loads the record file; the book is saved once, after the load.")
            .def("on_load_rec_line", &load_line, a("arrays"))
            .def("on_write_rec_line", &write_lines)
            .def("save_record", &save_books, "Rewrites the file whole from the books.")
            .def("wait_saves", [](nb::handle self) { settle_saves(self, true); },
                 "Returns once the file holds the last save (deferred saves).")
            .def("log",
                 [](nb::handle self, nb::handle content) {
                     nb::str channel = nb::str("{}_{}").format(self.attr("market").attr("value"), g.LOG_POSITION);
                     g.log.attr("WriteLog")(channel, content);
                 },
                 a("content"))
            .def("add_position", &add_position, a("datetime"), a("code"), a("price"), a("number"),
                 a("margin") = 0.0, a("dir") = buy, a("unlimited_sell") = 0, a("datetime_last") = 0,
                 a("name") = "", "Opens a position or adds to it at the weighted average price; saves.")
            .def("update_position", &update_position, a("pos"), "Files the record under its code and side.")
            .def("remove_position", &remove_position, a("datetime"), a("code"), a("price"),
                 a("number") = nb::none(), a("dir") = both, a("name") = "",
                 "Closes all or part of a position: (released margin, number closed, profit), or None.")
            .def("_ex_date", &ex_date, a("code"), a("dividend"), a("bonus_shares"),
                 "Ex-date of the long position: cost less the dividend credited, over the shares and bonus shares.")
            .def("is_hold_position",
                 [](nb::handle self, nb::handle code, nb::handle dir) {
                     // Looks in one book: the long one for buy, the short one for any other value,
                     // `both` included. The two lookups by code below choose the same way.
                     return find(book(self, equals(dir, g.buy)), code).is_valid();
                 },
                 a("code"), a("dir") = buy)
            .def("get_pos_codes", &pos_codes, a("dir") = both)
            .def("get_pos_by_id",
                 [](nb::handle self, nb::handle code, nb::handle dir) -> nb::object {
                     nb::object p = find(book(self, equals(dir, g.buy)), code);
                     return p.is_valid() ? p : nb::none();
                 },
                 a("code"), a("dir") = buy)
            .def("get_day_counter_by_id",
                 [](nb::handle self, nb::handle code, nb::handle dir) -> nb::object {
                     nb::object p = find(book(self, equals(dir, g.buy)), code);
                     return p.is_valid() ? nb::object(p.attr("day_counter")) : nb::none();
                 },
                 a("code"), a("dir") = buy)
            .def("get_pos_number",
                 [](nb::handle self, nb::handle code, nb::handle dir) {
                     // A code that is not text raises here instead of reading as "not held".
                     text_arg(code, "get_pos_number", "code");
                     return field_sum(self, code, dir, s_line.number);
                 },
                 a("code"), a("dir") = both)
            .def("get_pos_unlimited_sell",
                 [](nb::handle self, nb::handle code, nb::handle dir) {
                     text_arg(code, "get_pos_unlimited_sell", "code");
                     return field_sum(self, code, dir, s_line.unlimited_sell);
                 },
                 a("code"), a("dir") = both)
            .def("calc_profit", &calc_profit, a("code"), a("price"), a("pos_price"), a("number"), a("dir"),
                 "Profit of closing by a trade on side dir (sell closes a long position).")
            .def("calc_one_margin",
                 [](nb::handle self, nb::handle code, nb::handle dir) { return field_sum(self, code, dir, s_line.margin); },
                 a("code"), a("dir") = both)
            .def("calc_margin", &calc_margin, a("dir") = both)
            .def("total_margin",
                 [](nb::handle self, nb::handle dir) {
                     int side = total_side(dir);
                     // A direction that is none of the three gives 0.0 and does not touch the
                     // totals.
                     return side < 0 ? nb::object(nb::float_(0.0))
                                     : qt::bind::money_value(Totals::of(self).margin(self, side));
                 },
                 a("dir") = both,
                 "Sum of the margins of side dir, kept exactly as the book's methods change the positions.")
            .def("total_premium",
                 [](nb::handle self, nb::handle dir) {
                     int side = total_side(dir);
                     return side < 0 ? nb::object(nb::float_(0.0))
                                     : qt::bind::money_value(Totals::of(self).premium(self, side));
                 },
                 a("dir") = both,
                 "Sum of the premium the written options of side dir owe (0 outside the option market), kept "
                 "likewise.")
            .def("total_profit",
                 [](nb::handle self, nb::handle hq, nb::handle dir) -> nb::object {
                     int side = total_side(dir);
                     if (side < 0 || !qt::kit::is_own(self, QT_NAME("calc_profit").ptr(), g_calc_profit) ||
                         !nb::hasattr(hq, "_watch"))
                         return nb::none();
                     std::optional<Exact> kept = Totals::of(self).profit(self, hq, side);
                     return kept ? nb::object(qt::bind::money_value(*kept)) : nb::none();
                 },
                 a("hq"), a("dir") = both,
                 "Sum of the floating profit of side dir at the last close of each code's series in the "
                 "quote shelf hq, kept exactly as the book and the shelf change; None when the class "
                 "replaces calc_profit or hq cannot tell which codes changed (no _watch, or a series of a type "
                 "other than ArrayManager or ArrayManagerRing).")
            .def("calc_one_profit",
                 [](nb::handle self, nb::handle code, nb::handle price) { return one_profit(self, code, price, false); },
                 a("code"), a("price"))
            .def("calc_one_deficit",
                 [](nb::handle self, nb::handle code, nb::handle price) { return one_profit(self, code, price, true); },
                 a("code"), a("price"))
            .def("update_margin", &update_margin,
                 "Margin of every position set to price x number (futures: x multiplier x margin rate).")
            .def("_margins_around_update", &margins_around_update,
                 "update_margin() between two calc_margin() calls: (margin before, margin after), or "
                 "update_margin()'s own answer when a tuple.")
            .def("count", [](nb::handle self) { return nb::len(book(self, true)) + nb::len(book(self, false)); })
            .def("update_all", &update_all, a("poslist"),
                 "Replaces the book by a position report; saved once (an empty report writes nothing).")
            .def("settlement", &settlement, a("settlement_day"),
                 "Day roll: every held quantity sellable, one more day counted; saves.")
            .finish();
    // Read from the class's own dict, so the function found is the one defined above and not one
    // inherited. save_books compares against it to choose between the direct writer and
    // Record.save_record.
    PyObject *hook = PyDict_GetItem(((PyTypeObject *) cls.ptr())->tp_dict, s_write_hook);
    if (!hook)
        qt::kit::raise(PyExc_RuntimeError, "Positions has no on_write_rec_line");
    g_write_hook = nb::borrow(hook).release();
    // _PyType_Lookup gives a borrowed reference; borrowing and then releasing adds one that is
    // never given back, so the function can be compared for as long as the process runs.
    g_calc_profit = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("calc_profit").ptr())).release();
    g_calc_margin = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("calc_margin").ptr())).release();
    g_update_margin = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("update_margin").ptr())).release();
    return cls;
}

}  // namespace position

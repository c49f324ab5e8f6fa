// Transactions: the transaction book of one unit and its journal rec/<market>_tran.rec.
#include "trader_unit.hpp"

#include "qtbind/number_args.hpp"
#include "qtbind/os_paths.hpp"
#include "qtbind/record_fields.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/fd_io.hpp"
#include "qtcore/local_today.hpp"
#include "qtcore/record_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace trader_unit {

namespace {

using qt::kit::truthy;
using qt::py::checked;
using qt::py::fmt;

// format % args with a format string made once
nb::object format(PyObject *format, nb::handle args) { return checked(PyUnicode_Format(format, args.ptr())); }

nb::object text_or_blank(nb::handle tran, PyObject *name) {
    nb::object v = get_attr(tran, name);
    return truthy(v) ? v : nb::borrow(QT_NAME("____").ptr());
}

// Prices with the decimals they have: an option's four, three else.
PyObject *price_format(bool option) { return option ? QT_NAME("%.4f").ptr() : QT_NAME("%.3f").ptr(); }

nb::object fields(nb::handle tran) {
    nb::object date = get_attr(tran, QT_NAME("date").ptr());
    nb::object time = get_attr(tran, QT_NAME("tran_time").ptr());
    nb::object code = get_attr(tran, QT_NAME("code").ptr());
    nb::object name = text_or_blank(tran, QT_NAME("name").ptr());
    nb::object op_name = text_or_blank(tran, QT_NAME("op_name").ptr());
    nb::object dir = get_attr(get_attr(tran, QT_NAME("dir").ptr()), QT_NAME("value").ptr());
    nb::object trade_type = get_attr(get_attr(tran, QT_NAME("trade_type").ptr()), QT_NAME("value").ptr());
    bool option = eq(get_attr(tran, QT_NAME("market").ptr()), g.option);
    nb::object price = format(price_format(option), get_attr(tran, QT_NAME("price").ptr()));
    nb::object number = get_attr(tran, QT_NAME("number_traded").ptr());
    nb::object turnover = qt::bind::cents(get_attr(tran, QT_NAME("turnover").ptr()), "_fields", "turnover");
    nb::object commission = qt::bind::cents(get_attr(tran, QT_NAME("commission").ptr()), "_fields", "commission");
    nb::object order_no = text_or_blank(tran, QT_NAME("order_no").ptr());
    nb::object tran_no = text_or_blank(tran, QT_NAME("tran_no").ptr());
    nb::object trade_code = text_or_blank(tran, QT_NAME("trade_code").ptr());
    return nb::make_tuple(date, time, code, name, op_name, dir, trade_type, price, number, turnover, commission,
                          order_no, tran_no, trade_code);
}

// self._fields(tran), natively when the class's own staticmethod is in place.
nb::object fields_of(nb::handle self, nb::handle tran) {
    if (is_own(self, QT_NAME("_fields").ptr(), g.f_fields))
        return fields(tran);
    return call_method(self, QT_NAME("_fields").ptr(), {tran});
}

void init(nb::handle self, nb::handle market, nb::handle orders, nb::handle positions) {
    nb::object value = get_attr(market, QT_NAME("value").ptr());
    nb::object file = g.os.attr("path").attr("join")(nb::str("rec"), fmt("%s_tran.rec", value));
    g.Record.attr("__init__")(self, file);
    set_attr(self, QT_NAME("market").ptr(), market);
    set_attr(self, QT_NAME("orders").ptr(), orders);
    set_attr(self, QT_NAME("positions").ptr(), positions);
    set_attr(self, QT_NAME("trans").ptr(), nb::dict());
    set_attr(self, QT_NAME("_unsaved").ptr(), nb::list());
    set_attr(self, QT_NAME("held").ptr(), nb::dict());
    set_attr(self, QT_NAME("journal_traded").ptr(), nb::dict());
    set_attr(self, QT_NAME("_booked").ptr(), nb::dict());
    set_attr(self, QT_NAME("_refused").ptr(), nb::set());
    set_attr(self, QT_NAME("_last_line").ptr(), nb::none());
    set_attr(self, QT_NAME("_save_due").ptr(), nb::bool_(false));
    set_attr(self, QT_NAME("channel").ptr(), fmt("%s_%s", nb::make_tuple(get_attr(market, QT_NAME("value").ptr()), g.LOG_TRANSECTION)));
}

// A field of a journal line as the fill held it: the empty marker is "".
nb::object line_text(nb::handle arrays, int i) {
    nb::object v = qt::py::item(arrays, nb::int_(i));
    return eq(v, QT_NAME("____")) ? nb::object(nb::str("")) : v;
}

// The identity of a booked fill: its order number and serial; in a live book
// also its day (order numbers and serials start again each day), and a fill
// without a serial is told by its content (code, time, side, price, quantity).
nb::object key_of(nb::handle day, nb::handle order_no, nb::handle tran_no, nb::handle code, nb::handle time,
                  nb::handle dir, nb::handle price, nb::handle number) {
    if (!day.is_valid())
        return nb::make_tuple(order_no, tran_no);
    if (PyUnicode_GET_LENGTH(tran_no.ptr()) > 0)
        return nb::make_tuple(day, order_no, tran_no);
    return nb::make_tuple(day, order_no, tran_no, code, time, dir, price, number);
}

nb::object str_attr(nb::handle o, nb::handle name) { return checked(PyObject_Str(get_attr(o, name.ptr()).ptr())); }

// Whether the key (order number, serial) of a book that is not live has a serial.
bool has_serial(nb::handle key) { return PyUnicode_GET_LENGTH(qt::py::item(key, nb::int_(1)).ptr()) > 0; }

// A fill's price in its key: with the decimals of the book's market, as its
// journal line writes it.
nb::object key_price(nb::handle self, nb::handle price) {
    return format(price_format(eq(get_attr(self, QT_NAME("market").ptr()), g.option)), nb::make_tuple(price));
}

// The price text of a journal line in a key; a text that is no number as it is.
nb::object line_price(nb::handle self, nb::handle text) {
    PyObject *value = PyFloat_FromString(text.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::borrow(text);
    }
    return key_price(self, nb::steal(value));
}

// The fill's key, of the day `day` (text) in a live book; without it the fill's own date.
nb::object fill_key(nb::handle self, nb::handle tran, nb::handle day = nb::handle()) {
    nb::object order_no = str_attr(tran, QT_NAME("order_no")), tran_no = str_attr(tran, QT_NAME("tran_no"));
    if (!truthy(get_attr(self, QT_NAME("live").ptr())))
        return key_of(nb::handle(), order_no, tran_no, nb::handle(), nb::handle(), nb::handle(), nb::handle(),
                      nb::handle());
    nb::object date = day.is_valid() ? nb::borrow(day) : str_attr(tran, QT_NAME("date"));
    if (PyUnicode_GET_LENGTH(tran_no.ptr()) > 0)
        return key_of(date, order_no, tran_no, nb::handle(), nb::handle(), nb::handle(), nb::handle(), nb::handle());
    nb::object dir = str_attr(get_attr(tran, QT_NAME("dir").ptr()), QT_NAME("value"));
    return key_of(date, order_no, tran_no, str_attr(tran, QT_NAME("code")), str_attr(tran, QT_NAME("tran_time")),
                  dir, key_price(self, get_attr(tran, QT_NAME("price").ptr())),
                  str_attr(tran, QT_NAME("number_traded")));
}

// A journal line of today adds its quantity to what its order has booked
// (journal_traded: order number -> quantity).
void count_today(nb::handle self, nb::handle arrays) {
    nb::object today = checked(PyUnicode_FromFormat("%lld", static_cast<long long>(qt::local_today())));
    if (!eq(line_text(arrays, 0), today))
        return;
    PyObject *number = PyNumber_Long(line_text(arrays, 8).ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object quantity = nb::steal(number);
    nb::object counts = get_attr(self, QT_NAME("journal_traded").ptr());
    nb::object order_no = line_text(arrays, 11);
    nb::object sum = call_method(counts, QT_NAME("get").ptr(), {order_no, nb::int_(0)});
    qt::py::set_item(counts, order_no, checked(PyNumber_Add(sum.ptr(), quantity.ptr())));
}

// What a live book knows of a booked fill besides its key: code, time, side,
// price (as the journal writes it) and quantity, as texts.
nb::object content_of(nb::handle self, nb::handle tran) {
    return nb::make_tuple(str_attr(tran, QT_NAME("code")), str_attr(tran, QT_NAME("tran_time")),
                          str_attr(get_attr(tran, QT_NAME("dir").ptr()), QT_NAME("value")),
                          key_price(self, get_attr(tran, QT_NAME("price").ptr())),
                          str_attr(tran, QT_NAME("number_traded")));
}

// Whether two contents are of one fill: the same code, side, price and
// quantity, and the same time where both have one.
bool same_content(nb::handle a, nb::handle b) {
    for (int i : {0, 2, 3, 4})
        if (!eq(qt::py::item(a, nb::int_(i)), qt::py::item(b, nb::int_(i))))
            return false;
    nb::object x = qt::py::item(a, nb::int_(1)), y = qt::py::item(b, nb::int_(1));
    return !truthy(x) || !truthy(y) || eq(x, y);
}

void on_load_rec_line(nb::handle self, nb::handle arrays) {
    Py_ssize_t n = PyObject_Length(arrays.ptr());
    if (n < 0)
        throw nb::python_error();
    if (n < 13) {
        PyErr_Format(PyExc_ValueError, "a journal line has 13 fields or more, this one %zd", n);
        throw nb::python_error();
    }
    bool live = truthy(get_attr(self, QT_NAME("live").ptr()));
    nb::object key = live ? key_of(line_text(arrays, 0), line_text(arrays, 11), line_text(arrays, 12),
                                   line_text(arrays, 2), line_text(arrays, 1), line_text(arrays, 5),
                                   line_price(self, line_text(arrays, 7)), line_text(arrays, 8))
                          : key_of(nb::handle(), line_text(arrays, 11), line_text(arrays, 12), nb::handle(),
                                   nb::handle(), nb::handle(), nb::handle(), nb::handle());
    if (live || has_serial(key)) {  // elsewhere a fill without a serial is not told apart
        nb::object trans = get_attr(self, QT_NAME("trans").ptr());
        bool fresh = !qt::kit::contains(trans, key);
        call_method(trans, QT_NAME("setdefault").ptr(), {key, nb::none()});
        if (live && fresh)
            count_today(self, arrays);
    }
    if (live)
        qt::py::set_item(get_attr(self, QT_NAME("_booked").ptr()), key,
                         nb::make_tuple(line_text(arrays, 2), line_text(arrays, 1), line_text(arrays, 5),
                                        line_price(self, line_text(arrays, 7)), line_text(arrays, 8)));
    set_attr(self, QT_NAME("_last_line").ptr(), arrays);
}

nb::object on_write_rec_line(nb::handle self) {
    nb::list out;
    nb::object values = call_method(get_attr(self, QT_NAME("trans").ptr()), QT_NAME("values").ptr());
    nb::object it = checked(PyObject_GetIter(values.ptr()));
    while (PyObject *tran = PyIter_Next(it.ptr())) {
        nb::object ref = nb::steal(tran);
        if (tran != Py_None)
            out.append(fields_of(self, ref));
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return checked(PyObject_GetIter(out.ptr()));
}

// One journal line: the fields' texts joined by tabs, each escaped so that
// the line reads back field for field, white space and all.
nb::object journal_line(nb::handle values) {
    nb::object seq = checked(PySequence_Fast(values.ptr(), "fields must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    nb::object texts = checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(texts.ptr(), i, qt::kit::record_id_field(items[i]).release().ptr());
    return checked(PyUnicode_Join(QT_NAME("\t").ptr(), texts.ptr()));
}

// Appends the lines `data` to the file, creating it; errno on failure. The file
// ends with a whole line: a failed write leaves it as it was, and a partial line
// left by an earlier one is dropped.
int append_file(const std::string &path, const char *data, std::size_t size) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int error = qt::fdio::append_lines(fd, data, size);
    ::close(fd);
    return error;
}

// Appends `text` (lines ending in LF) to the journal, making its folder when missing.
void append_journal(nb::handle self, nb::handle text) {
    nb::object data = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    nb::object path_obj = get_attr(self, QT_NAME("file_path").ptr());
    std::string path = qt::kit::fs_path(path_obj);
    const char *bytes = PyBytes_AS_STRING(data.ptr());
    std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    int error;
    {
        nb::gil_scoped_release release;
        error = append_file(path, bytes, size);
    }
    if (error == ENOENT) {
        nb::object dir = g.os.attr("path").attr("dirname")(path_obj);
        if (!truthy(dir))
            dir = nb::str(".");
        g.os.attr("makedirs")(dir, nb::arg("exist_ok") = true);
        nb::gil_scoped_release release;
        error = append_file(path, bytes, size);
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_obj.ptr());
        throw nb::python_error();
    }
}

void save_record(nb::handle self) {
    nb::object unsaved = get_attr(self, QT_NAME("_unsaved").ptr());
    if (!truthy(unsaved))
        return;
    nb::list lines;
    nb::object it = checked(PyObject_GetIter(unsaved.ptr()));
    while (PyObject *tran = PyIter_Next(it.ptr())) {
        nb::object ref = nb::steal(tran);
        lines.append(journal_line(fields_of(self, ref)));
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object text = checked(PyUnicode_Join(QT_NAME("\n").ptr(), lines.ptr()));
    append_journal(self, checked(PyUnicode_Concat(text.ptr(), QT_NAME("\n").ptr())));
    call_method(unsaved, QT_NAME("clear").ptr());
}

// A date or time of day for the log line: a number as "%d" writes it, any
// other value (the trading service sends fill times as text) as its text.
nb::object day_or_time(nb::handle v) {
    if (PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr()))
        return checked(PyObject_Str(checked(PyNumber_Long(v.ptr())).ptr()));
    return checked(PyObject_Str(v.ptr()));
}

void log_tran(nb::handle self, nb::handle date, nb::handle time, nb::handle code, nb::handle name,
              nb::handle op_name, nb::handle dir, nb::handle num, nb::handle price, nb::handle margin,
              nb::handle commission, nb::handle tran_no, nb::handle trade_code) {
    nb::object write = get_attr(g.log, QT_NAME("WriteLog").ptr());
    nb::object channel = get_attr(self, QT_NAME("channel").ptr());
    nb::object market = get_attr(self, QT_NAME("market").ptr());
    nb::object dir_name = get_attr(dir, QT_NAME("name").ptr());
    nb::object day = day_or_time(date), at = day_or_time(time);
    bool option = eq(market, g.option);
    nb::object price_text = format(price_format(option), nb::make_tuple(price));
    nb::object money = qt::bind::cents(margin, "logTran", "margin");
    nb::object fee = qt::bind::cents(commission, "logTran", "commission");
    // the columns of the market's header (Statistics.print_head)
    nb::object line;
    if (option)
        line = format(QT_NAME("%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s").ptr(),
                      nb::make_tuple(day, name, tran_no, at, dir_name, price_text, num, money, op_name, fee, day));
    else if (eq(market, g.future))
        line = format(QT_NAME("%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s").ptr(),
                      nb::make_tuple(day, at, code, name, op_name, dir_name, num, price_text, money, fee, tran_no));
    else
        line = format(QT_NAME("%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s").ptr(),
                      nb::make_tuple(day, at, code, name, op_name, dir_name, num, price_text, money, fee, tran_no,
                                     trade_code));
    write(channel, line);
}

// The written option a closing fill buys back (its price is gone once the
// fill is booked), or an invalid object.
nb::object written_position(nb::handle self, nb::handle tran) {
    if (!eq(get_attr(self, QT_NAME("market").ptr()), g.option) || !eq(get_attr(tran, QT_NAME("dir").ptr()), g.buy))
        return nb::object();
    nb::object book = get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("pos_sel").ptr());
    nb::object pos = call_method(book, QT_NAME("get").ptr(), {get_attr(tran, QT_NAME("code").ptr())});
    if (pos.is_none() || !eq(get_attr(pos, QT_NAME("dir").ptr()), g.sell))
        return nb::object();
    return pos;
}

// Removes `key` from the held fills when there.
void discard_held(nb::handle held, nb::handle key) {
    call_method(held, QT_NAME("pop").ptr(), {key, nb::none()});
}

[[noreturn]] void refuse(nb::handle reason) {
    PyErr_SetObject(PyExc_ValueError, reason.ptr());
    throw nb::python_error();
}

// Refuses a fill that cannot be booked: a price that is not a finite number,
// a quantity of 0 or less, a side that is neither buy nor sell.
void check_fill(nb::handle tran) {
    nb::object price = get_attr(tran, QT_NAME("price").ptr());
    double p = PyFloat_AsDouble(price.ptr());
    if (p == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    if (!std::isfinite(p))
        refuse(fmt("price %r is not a finite number", nb::make_tuple(price)));
    nb::object number = get_attr(tran, QT_NAME("number_traded").ptr());
    double n = PyFloat_AsDouble(number.ptr());
    if (n == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    if (!(n > 0))
        refuse(fmt("quantity %r is not above 0", nb::make_tuple(number)));
    nb::object dir = get_attr(tran, QT_NAME("dir").ptr());
    if (!eq(dir, g.buy) && !eq(dir, g.sell))
        refuse(fmt("side %r is neither buy nor sell", nb::make_tuple(dir)));
}

// The side of the position a fill changes: its own when it opens, the other
// one when it closes.
nb::object held_side(nb::handle tran) {
    nb::object dir = get_attr(tran, QT_NAME("dir").ptr());
    if (eq(get_attr(tran, QT_NAME("trade_type").ptr()), g.open))
        return dir;
    return eq(dir, g.buy) ? g.sell : g.buy;
}

// The quantity the position book holds of the fill's code on that side.
double held_number(nb::handle self, nb::handle code, nb::handle side) {
    nb::object n = call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("get_pos_number").ptr(), {code, side});
    if (n.is_none())
        return 0.0;
    double v = PyFloat_AsDouble(n.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// Books a fill into the position book and logs it (the journal holds it already
// in a live book). Opening: True; closing: the closing answer; no position: False.
nb::object apply(nb::handle self, nb::handle tran, bool checking) {
    nb::object result;
    if (eq(get_attr(tran, QT_NAME("trade_type").ptr()), g.open)) {
        nb::object held = nb::none();
        if (eq(get_attr(tran, QT_NAME("dir").ptr()), g.buy)) {
            nb::object book = get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("pos_buy").ptr());
            held = call_method(book, QT_NAME("get").ptr(), {get_attr(tran, QT_NAME("code").ptr())});
        }
        if (!checking && !held.is_none()) {
            // Bonus shares: more shares at the cost already reset.
            nb::object number = get_attr(held, QT_NAME("number").ptr());
            number = checked(PyNumber_InPlaceAdd(number.ptr(), get_attr(tran, QT_NAME("number_traded").ptr()).ptr()));
            set_attr(held, QT_NAME("number").ptr(), number);
            call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("save_record").ptr());
        } else {
            static nb::handle kw = nb::make_tuple("margin", "dir", "name").release();
            call_method_kw(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("add_position").ptr(),
                           {get_attr(tran, QT_NAME("date").ptr()), get_attr(tran, QT_NAME("code").ptr()),
                            get_attr(tran, QT_NAME("price").ptr()), get_attr(tran, QT_NAME("number_traded").ptr())},
                           kw,
                           {get_attr(tran, QT_NAME("turnover").ptr()), get_attr(tran, QT_NAME("dir").ptr()),
                            get_attr(tran, QT_NAME("name").ptr())});
        }
        result = nb::bool_(true);
    } else {
        qt::money::Exact premium;  // owed by the written contracts the fill closes
        nb::object held = written_position(self, tran);
        static nb::handle kw = nb::make_tuple("dir", "name").release();
        nb::object closed = call_method_kw(
            get_attr(self, QT_NAME("positions").ptr()), QT_NAME("remove_position").ptr(),
            {get_attr(tran, QT_NAME("date").ptr()), get_attr(tran, QT_NAME("code").ptr()), get_attr(tran, QT_NAME("price").ptr()),
             get_attr(tran, QT_NAME("number_traded").ptr())},
            kw, {get_attr(tran, QT_NAME("dir").ptr()), get_attr(tran, QT_NAME("name").ptr())});
        if (closed.is_none())
            return nb::bool_(false);
        if (held.is_valid()) {
            const char *f = "update_one";
            nb::object code = get_attr(tran, QT_NAME("code").ptr());
            nb::object config = get_attr(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("config").ptr());
            premium = qt::booking::premium_owed(
                true, qt::bind::money_arg(get_attr(held, QT_NAME("price").ptr()), f, "price"),
                qt::bind::money_arg(qt::py::item(closed, nb::int_(1)), f, "number"),
                qt::bind::money_arg(call_method(config, QT_NAME("get_mutil").ptr(), {code}), "get_mutil", "result"));
        }
        nb::dict answer;
        qt::py::set_item(answer, QT_NAME("release_capital").ptr(), qt::py::item(closed, nb::int_(0)));
        qt::py::set_item(answer, QT_NAME("profit").ptr(), qt::py::item(closed, nb::int_(2)));
        qt::py::set_item(answer, QT_NAME("premium").ptr(), qt::bind::money_value(premium));
        result = answer;
    }
    nb::object date = get_attr(tran, QT_NAME("date").ptr()), time = get_attr(tran, QT_NAME("tran_time").ptr()),
               code = get_attr(tran, QT_NAME("code").ptr()), name = get_attr(tran, QT_NAME("name").ptr()),
               op_name = get_attr(tran, QT_NAME("op_name").ptr()), dir = get_attr(tran, QT_NAME("dir").ptr()),
               num = get_attr(tran, QT_NAME("number_traded").ptr()), price = get_attr(tran, QT_NAME("price").ptr()),
               margin = get_attr(tran, QT_NAME("turnover").ptr()), commission = get_attr(tran, QT_NAME("commission").ptr()),
               tran_no = get_attr(tran, QT_NAME("tran_no").ptr()), trade_code = get_attr(tran, QT_NAME("trade_code").ptr());
    if (is_own(self, QT_NAME("logTran").ptr(), g.f_logTran)) {
        log_tran(self, date, time, code, name, op_name, dir, num, price, margin, commission, tran_no, trade_code);
    } else {
        static nb::handle kw = nb::make_tuple("date", "time", "code", "name", "op_name", "dir", "num", "price",
                                              "margin", "commission", "tran_no", "trade_code").release();
        call_method_kw(self, QT_NAME("logTran").ptr(), {}, kw,
                       {date, time, code, name, op_name, dir, num, price, margin, commission, tran_no, trade_code});
    }
    return result;
}

// A live book writes a fill's journal line before it changes the position book,
// with two more fields: the exact price and the quantity held on the fill's side
// before it (what start-up compares to tell whether the position book has it).
// Returns the line as written.
nb::object write_ahead(nb::handle self, nb::handle tran, double before) {
    nb::object fields = checked(PySequence_List(fields_of(self, tran).ptr()));
    nb::object price = checked(PyNumber_Float(get_attr(tran, QT_NAME("price").ptr()).ptr()));
    if (PyList_Append(fields.ptr(), checked(PyObject_Repr(price.ptr())).ptr()) != 0)
        throw nb::python_error();
    nb::object held = checked(PyLong_FromDouble(before));
    if (PyList_Append(fields.ptr(), held.ptr()) != 0)
        throw nb::python_error();
    nb::object line = journal_line(fields);
    nb::object text = checked(PyUnicode_Concat(line.ptr(), QT_NAME("\n").ptr()));
    append_journal(self, text);
    return text;
}

// Takes `text`, the journal's last line, off the journal again (a fill whose
// booking failed); the journal is left alone when it ends otherwise. Without
// `text`: the last line, whatever it holds.
void take_back(nb::handle self, nb::handle text) {
    nb::object path_obj = get_attr(self, QT_NAME("file_path").ptr());
    std::string path = qt::kit::fs_path(path_obj);
    std::string line;
    if (!text.is_none()) {
        nb::object data = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
        line.assign(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
    }
    int error = 0;
    {
        nb::gil_scoped_release release;
        int fd;
        do
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error = errno;
        } else {
            off_t size = ::lseek(fd, 0, SEEK_END);
            if (line.empty() && size > 0) {  // the last whole line, as the loader reads lines
                std::string data(static_cast<std::size_t>(size), '\0');
                if (::pread(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) {
                    std::string_view whole = qt::recfile::whole_lines(data);
                    auto lines = qt::recfile::split_lines(whole);
                    if (lines && !lines->empty())  // with a partial line after it, if any
                        line = data.substr(lines->back().start);
                }
            }
            off_t n = static_cast<off_t>(line.size());
            std::string tail(line.size(), '\0');
            if (n > 0 && size >= n && ::pread(fd, tail.data(), tail.size(), size - n) == n && tail == line &&
                ::ftruncate(fd, size - n) != 0)
                error = errno;
            ::close(fd);
        }
    }
    if (error) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_obj.ptr());
        throw nb::python_error();
    }
}

bool same_side(nb::handle order, nb::handle tran) {
    return eq(get_attr(order, QT_NAME("code").ptr()), get_attr(tran, QT_NAME("code").ptr())) &&
           eq(get_attr(order, QT_NAME("dir").ptr()), get_attr(tran, QT_NAME("dir").ptr()));
}

// Whether `orders` (a list) holds an order of the fill's code and side.
bool waits_for(nb::handle orders, nb::handle tran) {
    for (nb::handle o : orders)
        if (same_side(o, tran))
            return true;
    return false;
}

// The day of an order as a key names it.
nb::object day_of(nb::handle order) { return str_attr(order, QT_NAME("date")); }

// Whether the fill is booked already under `key`: the key is known, and (a
// live book) what was booked under it has the fill's content. Numbers and
// serials start again each day, so a fill of today may have the key a fill of
// a settled order's day has.
bool booked_under(nb::handle self, nb::handle tran, nb::handle key) {
    if (!qt::kit::contains(get_attr(self, QT_NAME("trans").ptr()), key))
        return false;
    nb::object booked = call_method(get_attr(self, QT_NAME("_booked").ptr()), QT_NAME("get").ptr(), {key});
    return booked.is_none() || same_content(booked, content_of(self, tran));
}

// The settled orders of the fill's number, code and side, newest day first.
std::vector<nb::object> settled_of(nb::handle self, nb::handle tran) {
    std::vector<nb::object> out;
    nb::object by_day = get_attr_or_none(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_settled"));
    nb::object listed = by_day.is_none() ? nb::none()
                                         : call_method(by_day, QT_NAME("get").ptr(), {get_attr(tran, QT_NAME("order_no").ptr())});
    if (!listed.is_none())
        for (nb::handle o : listed)
            if (same_side(o, tran))
                out.push_back(nb::borrow(o));
    return out;
}

// The quantity booked under the day and number of the order `o`, of its code
// and side.
double booked_for(nb::handle self, nb::handle o) {
    nb::object day = day_of(o), no = str_attr(o, QT_NAME("order_no")), code = str_attr(o, QT_NAME("code"));
    nb::object dir = str_attr(get_attr(o, QT_NAME("dir").ptr()), QT_NAME("value"));
    double sum = 0.0;
    for (auto [key, content] : nb::borrow<nb::dict>(get_attr(self, QT_NAME("_booked").ptr()))) {
        if (!eq(qt::py::item(key, nb::int_(0)), day) || !eq(qt::py::item(key, nb::int_(1)), no) ||
            !eq(qt::py::item(content, nb::int_(0)), code) || !eq(qt::py::item(content, nb::int_(2)), dir))
            continue;
        double n = PyFloat_AsDouble(checked(PyNumber_Float(qt::py::item(content, nb::int_(4)).ptr())).ptr());
        if (n == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        sum += n;
    }
    return sum;
}

// Whether the fill fits in what the order `o` has left untraded by the fills
// booked for it (an order never trades more than its number).
bool fits(nb::handle self, nb::handle o, nb::handle tran) {
    double number = PyFloat_AsDouble(get_attr(o, QT_NAME("number").ptr()).ptr());
    double more = PyFloat_AsDouble(get_attr(tran, QT_NAME("number_traded").ptr()).ptr());
    if ((number == -1.0 || more == -1.0) && PyErr_Occurred())
        throw nb::python_error();
    return booked_for(self, o) + more <= number;
}

// The order a fill belongs to, None when unknown (yet). Not live: the book's
// order of that number. Live, order numbers and fill serials are unique within
// their trading day only: a fill booked already against a settled order (its
// key of that order's day, with the same content) is that fill; else today's
// order of that number, code and side takes it when the fill is booked for it
// already or fits in what its booked fills leave of its number (under a serial
// of today no other fill has); a fill it cannot take is of an earlier day and
// waits while no settled order takes it. Without today's order, while a send
// of today of the fill's code and side is unanswered, it may be that send's
// order (streamed before the reply) and waits. A settled order takes it as a
// fill of that order's day (`*settled` true): the newest of that number, code
// and side whose day has no other fill under the fill's serial, and that the
// fill does not take past its number.
nb::object order_of_fill(nb::handle self, nb::handle tran, bool *settled) {
    *settled = false;
    nb::object orders = get_attr(self, QT_NAME("orders").ptr());
    nb::object order = call_method(orders, QT_NAME("get_order_by_id").ptr(), {get_attr(tran, QT_NAME("order_no").ptr())});
    if (!truthy(get_attr(self, QT_NAME("live").ptr())))
        return order;
    nb::object earlier = nb::none();
    nb::object trans = get_attr(self, QT_NAME("trans").ptr());
    for (const nb::object &o : settled_of(self, tran)) {
        nb::object key = fill_key(self, tran, day_of(o));
        if (booked_under(self, tran, key)) {
            *settled = true;
            return o;
        }
        if (earlier.is_none() && !qt::kit::contains(trans, key) && fits(self, o, tran))
            earlier = o;  // a fill with that serial of its day is another fill
    }
    if (!order.is_none() && same_side(order, tran)) {
        nb::object key = fill_key(self, tran, day_of(order));
        if (booked_under(self, tran, key) || (!qt::kit::contains(trans, key) && fits(self, order, tran)))
            return order;
    } else if (waits_for(get_attr(orders, QT_NAME("orders_sending").ptr()), tran) ||
               waits_for(get_attr(orders, QT_NAME("orders_unknown").ptr()), tran)) {
        return nb::none();
    }
    if (earlier.is_none())
        return nb::none();
    *settled = true;
    return earlier;
}

void log_failure(nb::handle self, nb::handle tran, nb::python_error &e, const char *what);

// Saves the position book again when a save failed after a fill changed it.
void save_positions(nb::handle self) {
    if (!truthy(get_attr_or_none(self, QT_NAME("_save_due"))))
        return;
    call_method(get_attr(self, QT_NAME("positions").ptr()), QT_NAME("save_record").ptr());
    set_attr(self, QT_NAME("_save_due").ptr(), nb::bool_(false));
}

// Whether the fill is booked already by this book: today's, or one of a
// settled order's day (`frame.LiveBroker` routes it back here).
bool is_booked(nb::handle self, nb::handle tran) {
    if (!truthy(get_attr(self, QT_NAME("live").ptr())))
        return qt::kit::contains(get_attr(self, QT_NAME("trans").ptr()), fill_key(self, tran));
    if (booked_under(self, tran, fill_key(self, tran)))
        return true;
    for (const nb::object &o : settled_of(self, tran))
        if (booked_under(self, tran, fill_key(self, tran, day_of(o))))
            return true;
    return false;
}

// A settled order's traded number follows the fills booked for it: the sum of
// the quantities booked under its day and number, of its code and side, when
// that is more than it holds (`Orders.fill_settled`).
void follow_settled(nb::handle self, const std::vector<nb::object> &settled) {
    if (settled.empty())
        return;
    auto item = [](nb::handle t, int i) { return qt::py::item(t, nb::int_(i)); };
    nb::dict sums;  // (day, number, code, side) -> quantity booked
    for (auto [key, content] : nb::borrow<nb::dict>(get_attr(self, QT_NAME("_booked").ptr()))) {
        nb::object at = nb::make_tuple(item(key, 0), item(key, 1), item(content, 0), item(content, 2));
        nb::object n = checked(PyNumber_Float(item(content, 4).ptr()));
        nb::object sum = call_method(sums, QT_NAME("get").ptr(), {at, nb::float_(0.0)});
        qt::py::set_item(sums, at, checked(PyNumber_Add(sum.ptr(), n.ptr())));
    }
    nb::object orders = get_attr(self, QT_NAME("orders").ptr());
    for (const nb::object &o : settled) {
        nb::object at = nb::make_tuple(day_of(o), str_attr(o, QT_NAME("order_no")), str_attr(o, QT_NAME("code")),
                                       str_attr(get_attr(o, QT_NAME("dir").ptr()), QT_NAME("value")));
        nb::object sum = call_method(sums, QT_NAME("get").ptr(), {at});
        if (!sum.is_none())
            call_method(orders, QT_NAME("fill_settled").ptr(), {o, checked(PyNumber_Long(
                checked(PyObject_CallMethod(sum.ptr(), "__round__", nullptr)).ptr()))});
    }
}

// At start-up: every settled order's traded number as its booked fills say
// (a kill may have come between a fill's journal line and anything after it).
void follow_all_settled(nb::handle self) {
    nb::object by_day = get_attr_or_none(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_settled"));
    if (by_day.is_none())
        return;
    std::vector<nb::object> all;
    for (nb::handle listed : nb::borrow<nb::dict>(by_day).values())
        for (nb::handle o : listed)
            all.push_back(nb::borrow(o));
    follow_settled(self, all);
}

nb::object update_one(nb::handle self, nb::handle tran, nb::handle check_order) {
    check_fill(tran);
    bool checking = truthy(check_order);
    bool live = truthy(get_attr(self, QT_NAME("live").ptr()));
    nb::object market = get_attr(self, QT_NAME("market").ptr());
    if (!market.is_none())
        set_attr(tran, QT_NAME("market").ptr(), market);
    nb::object reported = live ? fill_key(self, tran) : nb::object();  // what it is held under
    bool settled = false;
    nb::object order = checking ? order_of_fill(self, tran, &settled) : nb::none();
    if (!order.is_none()) {  // the service's fill knows its side, not whether it opens or closes
        set_attr(tran, QT_NAME("trade_type").ptr(), get_attr(order, QT_NAME("trade_type").ptr()));
        set_attr(tran, QT_NAME("dir").ptr(), get_attr(order, QT_NAME("dir").ptr()));
        if (settled)  // made on its order's day, whenever reported
            set_attr(tran, QT_NAME("date").ptr(), get_attr(order, QT_NAME("date").ptr()));
    }
    nb::object key = fill_key(self, tran);
    nb::object trans = get_attr(self, QT_NAME("trans").ptr());
    nb::object held = get_attr(self, QT_NAME("held").ptr());
    if (qt::kit::contains(trans, key)) {
        if (live)
            discard_held(held, reported);
        return nb::bool_(false);
    }
    if (checking && order.is_none()) {
        if (live)  // booked once its order is known
            qt::py::set_item(held, key, tran);
        return nb::bool_(false);
    }
    if (live) {
        nb::object code = get_attr(tran, QT_NAME("code").ptr());
        double before = held_number(self, code, held_side(tran));
        double number = PyFloat_AsDouble(get_attr(tran, QT_NAME("number_traded").ptr()).ptr());
        if (!eq(get_attr(tran, QT_NAME("trade_type").ptr()), g.open) && before < number) {
            qt::py::set_item(held, key, tran);  // its opening fill is not booked yet
            return nb::bool_(false);
        }
        nb::object line;
        try {
            // the position file first holds the fills booked before: only the
            // journal's last line may be missing from it
            save_positions(self);
            line = write_ahead(self, tran, before);
        } catch (nb::python_error &) {
            qt::py::set_item(held, key, tran);  // booked once the files can be written
            throw;
        }
        nb::object booked = get_attr(self, QT_NAME("_booked").ptr());
        qt::py::set_item(trans, key, tran);
        qt::py::set_item(booked, key, content_of(self, tran));
        discard_held(held, key);
        discard_held(held, reported);
        try {
            nb::object result = apply(self, tran, checking);
            if (settled)
                follow_settled(self, {order});
            return result;
        } catch (nb::python_error &e) {
            // Not booked while the position holds what it held before: the fill leaves
            // the journal and waits among the held ones (a kill before that books it
            // at the next start, as the journal's last line).
            if (held_number(self, code, held_side(tran)) == before) {
                take_back(self, line);
                call_method(trans, QT_NAME("pop").ptr(), {key, nb::none()});
                call_method(booked, QT_NAME("pop").ptr(), {key, nb::none()});
                qt::py::set_item(held, key, tran);
                throw;
            }
            if (!e.matches(PyExc_Exception))
                throw;
            // Booked in memory, its position save failed: saved again before the
            // next fill and on the unit's timer.
            set_attr(self, QT_NAME("_save_due").ptr(), nb::bool_(true));
            log_failure(self, tran, e, "position_not_saved");
            return nb::bool_(true);
        }
    }
    nb::object result = apply(self, tran, checking);
    if (!truthy(result) && !PyDict_Check(result.ptr()))
        return result;
    if (has_serial(key))
        qt::py::set_item(trans, key, tran);
    call_method(get_attr(self, QT_NAME("_unsaved").ptr()), QT_NAME("append").ptr(), {tran});
    return result;
}

// The trade log line of a fill that could not be booked (or saved: `what`),
// with the error in one line; a fill refused for the same reason before is not
// logged again.
void log_failure(nb::handle self, nb::handle tran, nb::python_error &e, const char *what) {
    auto field = [&](const char *name) { return get_attr_or_none(tran, nb::str(name)); };
    nb::object reason = fmt("%s: %s", nb::make_tuple(e.type().attr("__name__"), e.value()));
    reason = reason.attr("replace")("\n", " ");
    nb::object line = fmt("error[%s] code[%s] order_no[%s] tran_no[%s] reason[%s]",
                          nb::make_tuple(what, field("code"), field("order_no"), field("tran_no"), reason));
    nb::object refused = get_attr(self, QT_NAME("_refused").ptr());
    if (qt::kit::contains(refused, line))
        return;
    call_method(refused, QT_NAME("add").ptr(), {line});
    g.log.attr("WriteLog")(g.module.attr("define").attr("LOG_TRADE"), line);
    PySys_FormatStderr("%U\n", line.ptr());  // where the strategy's author sees it
}

// update_one(tran); a failure is logged and the caller goes on with the next fill.
nb::object try_one(nb::handle self, nb::handle tran) {
    try {
        return call_method(self, QT_NAME("update_one").ptr(), {tran});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_failure(self, tran, e, "tran_not_booked");
        return nb::bool_(false);
    }
}

// Books the held fills that can be booked now, oldest first, until a pass books none.
void book_held(nb::handle self) {
    nb::object held = get_attr(self, QT_NAME("held").ptr());
    bool booked = true;
    while (booked && truthy(held)) {
        booked = false;
        nb::object waiting = checked(PySequence_List(call_method(held, QT_NAME("items").ptr()).ptr()));
        for (nb::handle pair : waiting) {
            nb::object key = qt::py::item(pair, nb::int_(0)), tran = qt::py::item(pair, nb::int_(1));
            discard_held(held, key);
            nb::object r = try_one(self, tran);
            booked = booked || truthy(r) || PyDict_Check(r.ptr());
        }
    }
}

void update_all(nb::handle self, nb::handle trans) {
    nb::object source = nb::borrow(trans);
    PyObject *datas;
    if (_PyObject_LookupAttr(trans.ptr(), QT_NAME("datas").ptr(), &datas) < 0)
        throw nb::python_error();
    if (datas)
        source = nb::steal(datas);
    nb::object it = checked(PyObject_GetIter(source.ptr()));
    while (PyObject *tran = PyIter_Next(it.ptr())) {
        nb::object ref = nb::steal(tran);
        try_one(self, ref);  // the fills after a refused one are still booked
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    book_held(self);  // a fill of this reply may be what a held one waited for
    call_method(self, QT_NAME("save_record").ptr());
}

// Whether a settled order of that number is of the day `date` (its fills may be
// booked the day after).
bool settled_on(nb::handle self, nb::handle order_no, nb::handle date) {
    nb::object by_day = get_attr_or_none(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("orders_settled"));
    nb::object listed = by_day.is_none() ? nb::none() : call_method(by_day, QT_NAME("get").ptr(), {order_no});
    if (!listed.is_none())
        for (nb::handle o : listed)
            if (eq(get_attr(o, QT_NAME("date").ptr()), date))
                return true;
    return false;
}

// After a crash between the journal line of a fill and the save of the position
// book, the book lacks that fill: the last line, when dated today, is booked again
// when the position of its code and side still holds what it held before that fill.
void replay_last(nb::handle self) {
    nb::object line = get_attr(self, QT_NAME("_last_line").ptr());
    if (line.is_none() || PyObject_Length(line.ptr()) < 16)
        return;
    auto f = [&](int i) { return line_text(line, i); };
    auto as_int = [&](int i) { return checked(PyNumber_Long(f(i).ptr())); };
    auto as_float = [&](int i) { return checked(PyNumber_Float(f(i).ptr())); };
    if (!eq(as_int(0), nb::int_((long long) qt::local_today())) && !settled_on(self, f(11), as_int(0)))
        return;  // a day's last fill was saved by the end of that day (or of the next, for a settled order)
    nb::object define = g.module.attr("define");
    nb::dict kw;
    kw["market"] = get_attr(self, QT_NAME("market").ptr());
    kw["date"] = as_int(0);
    kw["tran_time"] = f(1);
    kw["code"] = f(2);
    kw["name"] = f(3);
    kw["op_name"] = f(4);
    kw["dir"] = define.attr("DIR")(as_int(5));
    kw["trade_type"] = define.attr("TRADE_TYPE")(as_int(6));
    kw["price"] = as_float(14);
    kw["number_traded"] = as_int(8);
    kw["turnover"] = as_float(9);
    kw["commission"] = as_float(10);
    kw["order_no"] = f(11);
    kw["tran_no"] = f(12);
    kw["trade_code"] = f(13);
    nb::object tran = g.module.attr("Object").attr("stTran")(**kw);
    double before = PyFloat_AsDouble(as_float(15).ptr());
    if (held_number(self, kw["code"], held_side(tran)) != before)
        return;
    try {
        apply(self, tran, true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        if (held_number(self, kw["code"], held_side(tran)) != before) {  // booked, not saved
            set_attr(self, QT_NAME("_save_due").ptr(), nb::bool_(true));
            log_failure(self, tran, e, "position_not_saved");
            return;
        }
        take_back(self, nb::none());  // not booked: the service brings it again
        call_method(get_attr(self, QT_NAME("trans").ptr()), QT_NAME("pop").ptr(), {fill_key(self, tran), nb::none()});
        call_method(get_attr(self, QT_NAME("_booked").ptr()), QT_NAME("pop").ptr(), {fill_key(self, tran), nb::none()});
        log_failure(self, tran, e, "tran_not_booked");
    }
}

void startup(nb::handle self) {
    call_method(self, QT_NAME("load_record").ptr());
    if (truthy(get_attr(self, QT_NAME("live").ptr()))) {
        replay_last(self);
        follow_all_settled(self);
    }
    set_attr(self, QT_NAME("_last_line").ptr(), nb::none());
}

}  // namespace

nb::object make_transactions(nb::handle scope) {
    auto a = [](const char *name) { return nb::arg(name).none(); };
    nb::object cls =
        qt::kit::ClassDef(scope, "Transactions", nb::make_tuple(g.Record))
            .attr("__doc__", nb::str("The transaction book of one unit."))
            .def("__init__", &init, a("market"), a("orders"), a("positions"))
            .def("on_load_rec_line", &on_load_rec_line, a("arrays"))
            .def("on_write_rec_line", &on_write_rec_line)
            .def_static("_fields", &fields, a("tran"))
            .def("save_record", &save_record, "Appends the fills booked since the last save, one write for all of them.")
            .def("update_one", &update_one, a("tran"), a("check_order") = true,
                 "Books one fill. Opening: True. Closing: {\"release_capital\", \"profit\", \"premium\"}\n"
                 "(premium: what the written options closed owed, 0 or less).\n"
                 "A fill booked already, of a foreign order or without a position: False (a live book\n"
                 "holds it until its order and position are known). A fill with a price that is not\n"
                 "finite, a quantity of 0 or less or an unknown side: ValueError.")
            .def("update_all", &update_all, a("trans"),
                 "A list of fills reported by the trading service (an stTrans or a list).")
            .def("is_booked", &is_booked, a("tran"),
                 "Whether the fill is booked already (a live book: today's, or one of a settled order's day).")
            .def("book_held", &book_held, "Books the held fills whose order and position are known now.")
            .def("save_positions", &save_positions,
                 "Saves the position book when a save failed after a fill was booked (OSError while it fails).")
            .def("startup", &startup,
                 "Loads the journal; a live book then books the last fill again when the position book lacks it.")
            .attr("live", nb::bool_(false))
            .attr("torn_last_line", nb::str("skip"))
            .def("logTran", &log_tran, a("date"), a("time"), a("code"), a("name"), a("op_name"), a("dir"), a("num"),
                 a("price"), a("margin"), a("commission"), a("tran_no"), a("trade_code"))
            .finish();
    g.f_logTran = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("logTran").ptr()));
    g.f_fields = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("_fields").ptr()));
    return cls;
}

}  // namespace trader_unit

// Transactions: the transaction book of one unit and its journal rec/<market>_tran.rec.
#include "trader_unit.hpp"

#include "qtbind/number_args.hpp"
#include "qtbind/os_paths.hpp"
#include "qtcore/booking.hpp"
#include "qtcore/fd_io.hpp"

#include <cerrno>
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
    set_attr(self, QT_NAME("channel").ptr(), fmt("%s_%s", nb::make_tuple(get_attr(market, QT_NAME("value").ptr()), g.LOG_TRANSECTION)));
}

void on_load_rec_line(nb::handle self, nb::handle arrays) {
    if (PyObject_Length(arrays.ptr()) >= 13) {
        nb::object key = qt::py::item(arrays, nb::int_(12));
        call_method(get_attr(self, QT_NAME("trans").ptr()), QT_NAME("setdefault").ptr(), {key, nb::none()});
    } else if (PyErr_Occurred())
        throw nb::python_error();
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

// The text without its white space, at which a record line splits.
nb::object without_space(nb::object text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) {
            nb::object parts = checked(PyUnicode_Split(text.ptr(), nullptr, -1));
            return checked(PyUnicode_Join(QT_NAME("").ptr(), parts.ptr()));
        }
    return text;
}

// One journal line: the fields' texts joined by tabs, white space inside a
// field (a tab, a newline, the space of a fill time) dropped.
nb::object journal_line(nb::handle values) {
    nb::object seq = checked(PySequence_Fast(values.ptr(), "fields must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    nb::object texts = checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(texts.ptr(), i, without_space(checked(PyObject_Str(items[i]))).release().ptr());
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
    text = checked(PyUnicode_Concat(text.ptr(), QT_NAME("\n").ptr()));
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

nb::object update_one(nb::handle self, nb::handle tran, nb::handle check_order) {
    nb::object key = checked(PyObject_Str(get_attr(tran, QT_NAME("tran_no").ptr()).ptr()));
    bool has_key = PyUnicode_GET_LENGTH(key.ptr()) > 0;
    if (has_key && qt::kit::contains(get_attr(self, QT_NAME("trans").ptr()), key))
        return nb::bool_(false);
    bool checking = truthy(check_order);
    if (checking) {
        nb::object order = call_method(get_attr(self, QT_NAME("orders").ptr()), QT_NAME("get_order_by_id").ptr(),
                                       {get_attr(tran, QT_NAME("order_no").ptr())});
        if (order.is_none())
            return nb::bool_(false);
    }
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
        double premium = 0.0;  // owed by the written contracts the fill closes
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
                true, qt::bind::real_arg(get_attr(held, QT_NAME("price").ptr()), f, "price"),
                qt::bind::real_arg(qt::py::item(closed, nb::int_(1)), f, "number"),
                qt::bind::real_arg(call_method(config, QT_NAME("get_mutil").ptr(), {code}), "get_mutil", "result"));
        }
        nb::dict answer;
        qt::py::set_item(answer, QT_NAME("release_capital").ptr(), qt::py::item(closed, nb::int_(0)));
        qt::py::set_item(answer, QT_NAME("profit").ptr(), qt::py::item(closed, nb::int_(2)));
        qt::py::set_item(answer, QT_NAME("premium").ptr(), nb::float_(premium));
        result = answer;
    }
    if (has_key)
        qt::py::set_item(get_attr(self, QT_NAME("trans").ptr()), key, tran);
    call_method(get_attr(self, QT_NAME("_unsaved").ptr()), QT_NAME("append").ptr(), {tran});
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

// The trade log line of a fill that could not be booked, with the error in one line.
void log_not_booked(nb::handle tran, nb::python_error &e) {
    auto field = [&](const char *name) { return get_attr_or_none(tran, nb::str(name)); };
    nb::object reason = fmt("%s: %s", nb::make_tuple(e.type().attr("__name__"), e.value()));
    reason = reason.attr("replace")("\n", " ");
    nb::object line = fmt("error[tran_not_booked] code[%s] order_no[%s] tran_no[%s] reason[%s]",
                          nb::make_tuple(field("code"), field("order_no"), field("tran_no"), reason));
    g.log.attr("WriteLog")(g.module.attr("define").attr("LOG_TRADE"), line);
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
        try {
            call_method(self, QT_NAME("update_one").ptr(), {ref});
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            log_not_booked(ref, e);  // the fills after it are still booked
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    call_method(self, QT_NAME("save_record").ptr());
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
                 "A fill booked already, of a foreign order or without a position: False.")
            .def("update_all", &update_all, a("trans"),
                 "A list of fills reported by the trading service (an stTrans or a list).")
            .def("logTran", &log_tran, a("date"), a("time"), a("code"), a("name"), a("op_name"), a("dir"), a("num"),
                 a("price"), a("margin"), a("commission"), a("tran_no"), a("trade_code"))
            .finish();
    g.f_logTran = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("logTran").ptr()));
    g.f_fields = nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), QT_NAME("_fields").ptr()));
    return cls;
}

}  // namespace trader_unit

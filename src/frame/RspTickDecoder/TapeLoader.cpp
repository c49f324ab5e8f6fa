// Recorded fill files and the process-wide map from exchange trade codes to codes.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/os_paths.hpp"
#include "qtcore/tape_lines.hpp"

#include <string_view>

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Loads recorded fills into `arrRecord` and replays them by date and time through the cursor
// `nowIndex`. Each line goes to the native parser first; a line it refuses is converted again by
// Python's own rules, and an error is raised only when both refuse it. Replay moves forward only
// and nothing here sorts, so files have to be loaded in time order. The trade-code map is separate
// from the loaders and shared by the whole process.
nb::handle g_module;  // `mapTradeCode`, `stRecord` and `DIR` are read from it per call

nb::object trade_map() { return g_module.attr("mapTradeCode"); }

void require_text(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr()))
        throw nb::type_error((std::string(name) + " must be str").c_str());
}

// Both arguments are checked before the write, so a wrong type leaves the map unchanged.
// Registering a trade code again replaces its code.
void add_trade_code(nb::handle trade_code, nb::handle code) {
    require_text(trade_code, "trade_code");
    require_text(code, "code");
    trade_map()[trade_code] = code;
}

nb::object get_trade_code(nb::handle trade_code) {
    require_text(trade_code, "trade_code");
    // The lookup gives null both for a missing key and for a failure; only the error flag tells
    // them apart. A found value is a borrowed reference, so the return below takes its own.
    PyObject *v = PyDict_GetItemWithError(trade_map().ptr(), trade_code.ptr());
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
}

// UTF-8 first, then GBK; False when neither decodes the line.
nb::object convert_byte_to_string(nb::handle line) {
    // The order matters: UTF-8 rejects most GBK text, while GBK accepts many UTF-8 byte sequences
    // and would turn them into wrong characters.
    try {
        return line.attr("decode")("utf-8");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError))
            throw;
    }
    try {
        return line.attr("decode")("gbk");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError))
            throw;
    }
    return nb::bool_(false);
}

// ---- the same conversions through Python's int() and float(), for the
// spellings and sizes the native parser leaves (1_000, full-width digits,
// 1e400, numbers beyond 64 bits) ----

nb::str text_of(std::string_view s) {
    return nb::steal<nb::str>(nb::detail::raise_if_null(
        PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t) s.size(), "strict")));
}

nb::object py_int(std::string_view s) {
    return nb::steal(nb::detail::raise_if_null(PyLong_FromUnicodeObject(text_of(s).ptr(), 10)));
}

nb::object py_float(std::string_view s) {
    return nb::steal(nb::detail::raise_if_null(PyFloat_FromString(text_of(s).ptr())));
}

// (a * 10000 + b * 100 + c) * scale of a field of exactly three integers; an
// invalid object for any other count.
nb::object py_joined(std::string_view field, char sep, long scale) {
    // With '-' and scale 1, "2024-03-05" gives 2024 * 10000 + 3 * 100 + 5 = 20240305. With ':' and
    // scale 1000, "09:31:05" gives 93105 * 1000 = 93105000.
    std::string_view piece[3];
    std::string_view rest = field;
    for (int i = 0; i < 3; ++i) {
        size_t p = rest.find(sep);
        // The first two pieces must be followed by a separator and the third must not: "1-2" stops
        // at i = 1, "1-2-3-4" at i = 2.
        if ((i < 2) != (p != std::string_view::npos))
            return nb::object();
        piece[i] = rest.substr(0, p);
        if (p != std::string_view::npos)
            rest.remove_prefix(p + 1);
    }
    // Computed on Python integers, so large pieces cannot overflow.
    nb::object v = py_int(piece[0]) * nb::int_(10000) + py_int(piece[1]) * nb::int_(100) +
                   py_int(piece[2]);
    return v * nb::int_(scale);
}

// The record of a trade line the native parser refused, converted as Python
// converts; an invalid object when Python refuses it too.
nb::object slow_record(std::string_view text, nb::handle st_record, nb::handle buy, nb::handle sell) {
    using namespace qt::tape;
    // Dereferenced without a check, so the text must be a line that splits into trade fields; the
    // one caller passes only lines for which parse_trade_line threw BadField.
    const TradeFields f = *trade_fields(text);
    try {
        nb::object date = py_joined(f[kDate], '-', 1), time = py_joined(f[kTime], ':', 1000);
        if (!date.is_valid() || !time.is_valid())
            return nb::object();
        return st_record(
            nb::arg("date") = date, nb::arg("time") = time,
            nb::arg("trade_code") = text_of(f[kTradeCode]), nb::arg("tran_no") = text_of(f[kTranNo]),
            nb::arg("dir") = is_buy(f[kDir]) ? buy : sell, nb::arg("price") = py_float(f[kPrice]),
            nb::arg("number") = py_int(f[kNumber]), nb::arg("turnover") = py_float(f[kTurnover]),
            nb::arg("commission") = py_float(f[kCommission]));
    } catch (nb::python_error &e) {
        // A ValueError means Python cannot read the number either, which the caller reports with
        // the line number. Other errors are passed on as they are.
        if (!e.matches(PyExc_ValueError))
            throw;
    }
    return nb::object();
}

// An empty path makes an empty loader. Any other value, None included, goes to SetRecordFile.
void init(nb::handle self, nb::handle path) {
    self.attr("arrRecord") = nb::list();
    self.attr("nowIndex") = 0;
    if (!(PyUnicode_Check(path.ptr()) && PyUnicode_GetLength(path.ptr()) == 0))
        self.attr("SetRecordFile")(path);
}

// Adds to the records already held and leaves `nowIndex` alone, so several files can be loaded in
// turn. If a line raises, the records before it stay in the list.
void set_record_file(nb::handle self, nb::handle path) {
    nb::object data = qt::kit::read_bytes(path);

    nb::object append = self.attr("arrRecord").attr("append");
    nb::object st_record = g_module.attr("stRecord");
    nb::object dir = g_module.attr("DIR");
    nb::object buy = dir.attr("buy"), sell = dir.attr("sell");
    // The line views below point into this bytes object, which therefore has to live until the
    // loop ends.
    nb::bytes raw = nb::borrow<nb::bytes>(data);
    std::string_view all(raw.c_str(), raw.size());
    size_t number = 0;
    for (std::string_view bytes : qt::tape::split_lines(all)) {
        // Counted before any line is skipped, so messages give the line's true position in the
        // file, starting at 1.
        ++number;
        // Owns the converted text that `text` may view, so it is declared outside the `if` and
        // lasts for the whole pass.
        std::string gbk_text;
        std::string_view text = bytes;
        if (!qt::tape::valid_utf8(bytes)) {
            nb::object decoded = convert_byte_to_string(nb::bytes(bytes.data(), bytes.size()));
            if (!PyUnicode_Check(decoded.ptr())) {
                qt::kit::print(nb::str("TapeLoader skip line[{}] file[{}]: neither UTF-8 nor GBK")
                                   .format(number, path));
                continue;
            }
            gbk_text = nb::cast<std::string>(decoded);
            text = gbk_text;
        }
        std::optional<qt::tape::TradeLine> t;
        try {
            t = qt::tape::parse_trade_line(text);
        } catch (const qt::tape::BadField &e) {
            nb::object record = slow_record(text, st_record, buy, sell);
            if (!record.is_valid())
                qt::kit::raise_line_error(PyExc_ValueError, path, number, e.what());
            append(record);
            continue;
        }
        // An empty result is a line that holds no trade; it is passed over silently.
        if (!t)
            continue;
        append(st_record(
            nb::arg("date") = t->date, nb::arg("time") = t->time,
            nb::arg("trade_code") = t->trade_code, nb::arg("tran_no") = t->tran_no,
            nb::arg("dir") = t->buy ? buy : sell, nb::arg("price") = t->price,
            nb::arg("number") = t->number, nb::arg("turnover") = t->turnover,
            nb::arg("commission") = t->commission));
    }
}

// Adds up the turnovers, never letting the sum fall below zero, and keeps its highest value.
// Turnovers 100, -150, 80, 50 give sums 100, 0, 80, 130, so 130 is printed. Without a positive sum
// it prints the integer 0, not 0.0.
void count_max_position_cash(nb::handle self) {
    double cash = 0, peak = 0;
    bool raised = false;
    for (nb::handle r : self.attr("arrRecord")) {
        double turnover = PyFloat_AsDouble(r.attr("turnover").ptr());
        // -1.0 is also a possible turnover, so the error flag has to confirm a failure.
        if (turnover == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        cash += turnover;
        if (cash < 0)
            cash = 0;
        if (cash > peak) {
            peak = cash;
            raised = true;
        }
    }
    qt::kit::print(raised ? nb::object(nb::float_(peak)) : nb::object(nb::int_(0)));
}

// Hands out at most one record per call, so a caller repeats the call until it gets None. With
// records at 93000000 and 93105000 on one date, asking for 93100000 returns the first, then None,
// and the cursor waits on the second.
nb::object next_record(nb::handle self, nb::handle date, nb::handle time) {
    // Both are the caller's to set: checked sequence access only.
    nb::object records = self.attr("arrRecord");
    // An index as a list takes it; one beyond the machine's range counts as
    // past either end.
    nb::object index = self.attr("nowIndex");
    if (!PyIndex_Check(index.ptr())) {
        PyErr_Format(PyExc_TypeError, "nowIndex must be an integer, not %s",
                     Py_TYPE(index.ptr())->tp_name);
        throw nb::python_error();
    }
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (i == -1 && PyErr_Occurred())
        throw nb::python_error();
    Py_ssize_t n = (Py_ssize_t) nb::len(records);
    if (i >= n)
        return nb::none();
    nb::object r = records[i];
    auto before = [](nb::handle a, nb::handle b) { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT); };
    while (true) {
        int lt = before(r.attr("date"), date);
        if (lt < 0)
            throw nb::python_error();
        if (!lt)
            break;
        // Records of earlier dates are passed for good: the cursor is saved at each step, and a
        // later call with an older date does not go back.
        self.attr("nowIndex") = ++i;
        if (i >= n)
            return nb::none();
        r = records[i];
    }
    // The next record belongs to a later date; the cursor stays on it for a later call.
    if (!r.attr("date").equal(date))
        return nb::none();
    int early = before(time, r.attr("time"));
    if (early < 0)
        throw nb::python_error();
    if (early)
        return nb::none();
    // Only a record that is handed out moves the cursor on here; one that is not yet due is kept.
    self.attr("nowIndex") = i + 1;
    return r;
}

}  // namespace

QT_MODULE(TapeLoader, m) {
    m.doc() = "Recorded fill files read in time order, and the trade-code map.";
    g_module = m;
    m.attr("DIR") = import("common.define").attr("DIR");
    m.attr("mapTradeCode") = nb::dict();

    nb::object builtins = import("builtins");
    nb::object str_t = builtins.attr("str"), int_t = builtins.attr("int");
    nb::object float_t = builtins.attr("float"), any_t = import("typing").attr("Any");
    nb::list fields;
    // The order of this list is the order of the dataclass's positional arguments; the loader
    // itself passes them by name.
    for (auto [name, type] : {std::pair{"date", int_t}, {"time", int_t}, {"trade_code", str_t},
                              {"tran_no", str_t}, {"dir", any_t}, {"price", float_t},
                              {"number", int_t}, {"turnover", float_t}, {"commission", float_t}})
        fields.append(nb::make_tuple(name, type));
    nb::object st_record = import("dataclasses").attr("make_dataclass")("stRecord", fields);
    // Pickle finds a class by module and name, so the class has to name the module that holds it.
    st_record.attr("__module__") = m.attr("__name__");
    m.attr("stRecord") = st_record;

    m.def("AddTradeCode", &add_trade_code, nb::arg("trade_code"), nb::arg("code"),
          "Registers the code of an exchange trade code.");
    m.def("GetTradeCode", &get_trade_code, nb::arg().none(),
          "The code registered for a trade code, or None.");

    qt::kit::ClassDef(m, "TapeLoader")
        .def("__init__", &init, nb::arg("filePath") = "")
        .def_static("ConvertByteToString", &convert_byte_to_string, nb::arg(),
                    "The line's bytes as UTF-8 text, else GBK text, else False.")
        .def("SetRecordFile", &set_record_file, nb::arg("filePath"),
             "Appends the trade lines of a recorded fill file.")
        .def("CountMaxPositionCash", &count_max_position_cash,
             "Prints the peak of the running cash of all records.")
        .def("NextRecordByDateTime", &next_record, nb::arg("date"), nb::arg("time"),
             "The next record due at date and time, or None.")
        .finish();
}

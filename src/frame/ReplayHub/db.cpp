// Database replay: DbReader walks a table's rows of a date range in batches
// of days (natively when it can, the next batch read while the current one is
// used), DbProcess releases them by date as tick events.
#include "process.hpp"
#include "replay.hpp"

#include "qtbind/date_values.hpp"
#include "qtbind/field_types.hpp"
#include "qtbind/record_template.hpp"
#include "qtbind/sql_args.hpp"
#include "qtbind/sql_rows.hpp"
#include "qtcore/mysql_link.hpp"
#include "qtcore/quiet_thread.hpp"

#include <nanobind/stl/string.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qt::replay {

namespace {

using namespace nb::literals;
using qt::kit::truthy;

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// One batch's statement: the text after WHERE, with a %s marker for each
// value of `params`.
struct Statement {
    std::string condition;
    nb::list params;
};

// A statement value written into SQL text: an int's digits or a quoted text.
struct Literal {
    bool text;
    std::string value;
};

// The batches read through the native client on a worker thread: each one is
// sent while the rows of the one before are being used. Opened from the
// settings of the Python connection; the same statements, the same rows.
class NativeReads {
public:
    NativeReads(qt::sql::LinkSettings settings, std::string select)
        : job_(std::make_shared<Job>(std::move(settings), std::move(select))) {}
    NativeReads(const NativeReads &) = delete;
    NativeReads &operator=(const NativeReads &) = delete;
    ~NativeReads() { wait(); }

    // Starts reading the statement's rows; false when its values are not
    // plain ints and texts or no thread can be started (the Python
    // connection reads it then).
    bool start(const Statement &st) {
        std::vector<Literal> values;
        for (nb::handle v : st.params) {
            if (PyLong_CheckExact(v.ptr())) {
                // Digits without str(), which may run signal handlers: an
                // interrupt is never taken for a value the client cannot write.
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                if (overflow)
                    return false;
                values.push_back({false, std::to_string(x)});
            } else if (PyUnicode_CheckExact(v.ptr())) {
                Py_ssize_t n = 0;
                const char *text = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
                if (!text) {
                    PyErr_Clear();
                    return false;
                }
                values.push_back({true, std::string(text, static_cast<size_t>(n))});
            } else {
                return false;
            }
        }
        try {
            // The worker holds the job: what it reads and writes is never
            // freed under it, whatever unwinds on the Python side.
            worker_ = qt::threads::quiet_thread(
                [job = job_, condition = st.condition, values = std::move(values)] {
                    job->run(condition, values);
                });
        } catch (const std::system_error &) {  // no thread to be had
            return false;
        }
        return true;
    }

    // The rows of the read started last (waited for with the GIL released);
    // nothing when none was started or the client could not connect. A
    // statement's error is raised as the connector raises it.
    std::optional<qt::sql::Link::Rows> take() {
        if (!worker_.joinable())
            return std::nullopt;
        wait();
        if (auto failure = std::exchange(job_->failure, nullptr)) {
            try {
                std::rethrow_exception(failure);
            } catch (const qt::sql::LinkError &e) {
                qt::bind::raise_link_error(e);
            }
        }
        return std::exchange(job_->rows, std::nullopt);
    }

private:
    // What the worker uses: the connection, the rows it reads, its failure.
    // Touched by the worker only while it runs, by the caller only once joined.
    struct Job {
        Job(qt::sql::LinkSettings settings, std::string select)
            : settings(std::move(settings)), select(std::move(select)) {}

        void run(const std::string &condition, const std::vector<Literal> &values) noexcept {
            try {
                read(condition, values);
            } catch (...) {
                failure = std::current_exception();
            }
        }

        // Connects at the first read (a refused connect leaves no rows), then
        // runs the statement.
        void read(const std::string &condition, const std::vector<Literal> &values) {
            if (!tried) {
                tried = true;
                try {
                    link = std::make_unique<qt::sql::Link>(settings);
                    link->query("SET autocommit=1");  // each batch sees the latest rows
                } catch (const qt::sql::LinkError &) {
                    link.reset();
                }
            }
            if (!link)
                return;
            std::string sql = select;
            size_t next = 0, from = 0;
            for (size_t at; (at = condition.find("%s", from)) != std::string::npos; from = at + 2) {
                sql.append(condition, from, at - from);
                const Literal &v = values.at(next++);
                sql += v.text ? link->quote(v.value) : v.value;
            }
            sql.append(condition, from, std::string::npos);
            rows.emplace(link->query(sql));
        }

        qt::sql::LinkSettings settings;
        std::string select;  // "SELECT * FROM `table` WHERE "
        std::unique_ptr<qt::sql::Link> link;
        bool tried = false;
        std::optional<qt::sql::Link::Rows> rows;
        std::exception_ptr failure;
    };

    // Joins the worker, with the GIL released when this thread holds it.
    void wait() {
        if (!worker_.joinable())
            return;
        if (PyGILState_Check()) {
            nb::gil_scoped_release unlocked;
            worker_.join();
        } else {
            worker_.join();
        }
    }

    std::shared_ptr<Job> job_;
    std::thread worker_;
};

// The native reads of a DbReader's connection when it is the connector's
// own (its rows then are those the native client gives), else null.
std::unique_ptr<NativeReads> native_reads(nb::handle link) {
    if (!qt::sql::Link::available() ||
        !module.attr("iterater").is(qt::kit::import("common.db").attr("iterater")) ||
        !link.type().is(qt::kit::import("common.sql_link").attr("DB_mysql_connector")))
        return nullptr;
    nb::object cext = qt::kit::import("sys").attr("modules").attr("get")("mysql.connector.connection_cext");
    if (cext.is_none() || !link.attr("conn").type().is(cext.attr("CMySQLConnection")))
        return nullptr;
    nb::object table = link.attr("table_name"), charset = link.attr("charset");
    if (!PyUnicode_CheckExact(table.ptr()) || nb::len(table) == 0 || !qt::bind::utf8_charset(charset))
        return nullptr;
    std::optional<qt::sql::LinkSettings> settings = qt::bind::link_settings(link);
    if (!settings)
        return nullptr;
    std::string select =
        "SELECT * FROM " + qt::bind::sql_table(table, "table_name") + " WHERE ";
    return std::make_unique<NativeReads>(std::move(*settings), std::move(select));
}

// The values of native rows as the connector makes them; not usable when a
// column needs the connector's own conversion.
class RowValues {
public:
    explicit RowValues(const qt::sql::Link::Rows &rows) {
        for (size_t i = 0; i < rows.columns(); ++i) {
            const qt::sql::Column &c = rows.column(i);
            std::optional<qt::bind::RawConv> conv = qt::bind::raw_conversion(c.type, c.flags, c.charsetnr);
            if (!conv) {
                plan_.clear();
                usable_ = false;
                return;
            }
            plan_.push_back(*conv);
        }
    }
    bool usable() const { return usable_; }

    // Column i of the current row as a new reference; null with an exception
    // set, an IndexError past the last column.
    PyObject *value(const qt::sql::Link::Rows &rows, size_t i) const {
        if (i >= plan_.size()) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return nullptr;
        }
        if (rows.null(i))
            return Py_NewRef(Py_None);
        std::string_view t = rows.at(i);
        Py_ssize_t n = static_cast<Py_ssize_t>(t.size());
        switch (plan_[i]) {
        case qt::bind::RawConv::integer:
            return qt::bind::int_from_text(t.data(), n);
        case qt::bind::RawConv::text:
            return PyUnicode_DecodeUTF8(t.data(), n, "strict");
        default:
            return PyBytes_FromStringAndSize(t.data(), n);
        }
    }

    // Column i of the current row as float() makes it of its int, when it is
    // an integer column of at most 15 digits (a double holds it exactly);
    // null otherwise, no exception set.
    PyObject *real(const qt::sql::Link::Rows &rows, size_t i) const {
        if (i >= plan_.size() || plan_[i] != qt::bind::RawConv::integer || rows.null(i))
            return nullptr;
        std::string_view t = rows.at(i);
        size_t at = !t.empty() && t[0] == '-' ? 1 : 0;
        if (t.size() == at || t.size() - at > 15)
            return nullptr;
        long long x = 0;
        for (size_t k = at; k < t.size(); ++k) {
            unsigned digit = static_cast<unsigned char>(t[k]) - '0';
            if (digit > 9)
                return nullptr;
            x = x * 10 + digit;
        }
        return PyFloat_FromDouble(static_cast<double>(at ? -x : x));
    }

    // The current row.
    nb::object tuple(const qt::sql::Link::Rows &rows) const {
        nb::object out = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(plan_.size())));
        if (!out.is_valid())
            throw nb::python_error();
        for (size_t i = 0; i < plan_.size(); ++i) {
            PyObject *v = value(rows, i);
            if (!v)
                throw nb::python_error();
            PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
        }
        return out;
    }

private:
    std::vector<qt::bind::RawConv> plan_;
    bool usable_ = true;
};

// The rows of a date range, one query per batch of days, each issued when the
// previous batch is used up (DbReader.get_rec); read natively, each batch
// while the one before is used, when the connection allows.
class TimeQuery {
public:
    TimeQuery(nb::object link, nb::object begin, nb::object end, std::string code_condition,
              nb::list codes, nb::object batch_days)
        : link_(std::move(link)), q_(std::move(begin)), end_(std::move(end)),
          code_condition_(std::move(code_condition)), codes_(std::move(codes)),
          batch_days_(std::move(batch_days)) {
        // One day asked for: one batch holding it.
        single_ = compare(q_, end_, Py_EQ);
        native_ = native_reads(link_);
    }

    // One row: the current one of the native rows, or a row object; neither
    // once the range is read.
    struct Row {
        const qt::sql::Link::Rows *native = nullptr;
        const RowValues *values = nullptr;
        nb::object obj;
    };

    Row next() {
        for (;;) {
            if (native_rows_) {
                if (native_rows_->next())
                    return {&*native_rows_, &*values_, {}};
                native_rows_.reset();
            }
            if (rows_.is_valid()) {
                PyObject *row = PyIter_Next(rows_.ptr());
                if (row)
                    return {nullptr, nullptr, nb::steal(row)};
                if (PyErr_Occurred())
                    throw nb::python_error();
                rows_ = nb::object();
            }
            if (!open_batch())
                return {};
        }
    }

    // The next row as an object; an invalid object once the range is read.
    nb::object next_row() {
        Row row = next();
        return row.native ? row.values->tuple(*row.native) : row.obj;
    }

private:
    bool open_batch() {
        if (!native_) {
            std::optional<Statement> st = next_statement();
            if (!st)
                return false;
            rows_ = nb::iter(module.attr("iterater")(link_, st->condition, st->params));
            return true;
        }
        if (!ahead_) {
            ahead_ = next_statement();
            if (!ahead_)
                return false;
            native_->start(*ahead_);
        }
        std::optional<qt::sql::Link::Rows> rows = native_->take();
        Statement current = std::move(*ahead_);
        ahead_.reset();
        if (rows) {
            values_.emplace(*rows);
            if (values_->usable()) {
                native_rows_.emplace(std::move(*rows));
                ahead_ = next_statement();
                if (ahead_)
                    native_->start(*ahead_);
                return true;
            }
        }
        // No native link, or columns the connector converts itself: the
        // Python connection reads this batch and the rest.
        native_.reset();
        rows_ = nb::iter(module.attr("iterater")(link_, current.condition, current.params));
        return true;
    }

    // The statement of the next batch; nothing once the range is covered.
    std::optional<Statement> next_statement() {
        if (done_)
            return std::nullopt;
        nb::object upper = end_;
        const char *op = "<=";
        if (single_) {
            done_ = true;
        } else {
            if (!compare(q_, end_, Py_LT)) {
                done_ = true;
                return std::nullopt;
            }
            nb::object next = module.attr("corekit").attr("get_offset_datetime")(q_, batch_days_);
            if (!compare(next, end_, Py_GE)) {
                upper = next;
                op = "<";
            }
        }
        Statement st{code_condition_ + "`time`>=%s AND `time`" + op + "%s ORDER BY `time`", nb::list()};
        for (nb::handle code : codes_)
            st.params.append(code);
        st.params.append(q_);
        st.params.append(upper);
        q_ = upper;
        return st;
    }

    nb::object link_, q_, end_;
    std::string code_condition_;
    nb::list codes_;
    nb::object batch_days_;
    nb::object rows_;
    bool single_ = false, done_ = false;
    std::unique_ptr<NativeReads> native_;
    std::optional<Statement> ahead_;  // the statement the native reads are on
    std::optional<qt::sql::Link::Rows> native_rows_;
    std::optional<RowValues> values_;
};

// A cursor over the table: `data` is the current record, None at the end.
class DbReader {
public:
    DbReader(nb::object keys, nb::object begin_time, nb::object end_time, nb::object table_name,
             nb::object codes, nb::object batch_number)
        : keys(std::move(keys)) {
        if (!compare(batch_number, nb::int_(0), Py_GT))
            throw nb::value_error("batch_number must be a positive number of days");
        std::string condition;
        nb::list prefixed;
        if (!codes.is_none() && truthy(codes)) {
            qt::bind::refuse_text_codes(codes, "codes");
            nb::object add_prefix = module.attr("helpers").attr("code_add_prefix");
            for (nb::handle code : nb::iter(codes))
                prefixed.append(add_prefix(code));
            if (prefixed.size() == 1) {
                condition = "`code`=%s AND ";
            } else {
                condition = "`code` IN (%s";
                for (size_t i = 1; i < prefixed.size(); ++i)
                    condition += ",%s";
                condition += ") AND ";
            }
        }
        nb::object link = module.attr("corekit").attr("create_database")("table"_a = table_name);
        get_rec = nb::cast(TimeQuery(link, std::move(begin_time), std::move(end_time),
                                     std::move(condition), prefixed, std::move(batch_number)),
                           nb::rv_policy::move);
        step();
    }

    void step() {
        TimeQuery::Row row = nb::inst_ptr<TimeQuery>(get_rec)->next();
        if (!row.native && (!row.obj.is_valid() || !truthy(row.obj))) {
            data = nb::none();
            return;
        }
        data = record(row);
    }

    bool is_end() const { return data.is_none(); }

    nb::object keys;
    nb::object get_rec;
    nb::object data = nb::none();

private:
    // The row's columns from the second on, named by `keys`, each converted
    // by its field type (natively when the converter is FieldLayouts' own).
    nb::object record(const TimeQuery::Row &row) {
        if (!typed_)
            type_fields();
        const size_t n = names_.size();
        Values values(scratch_);
        for (size_t i = 0; i < n; ++i) {
            if (row.native && !kinds_.empty() && kinds_[i] == qt::bind::FieldKind::real) {
                if (PyObject *v = row.values->real(*row.native, i + 1)) {
                    values.put(v);
                    continue;
                }
                if (PyErr_Occurred())
                    throw nb::python_error();
            }
            nb::object value = nb::steal(row.native ? row.values->value(*row.native, i + 1)
                                                    : PySequence_GetItem(row.obj.ptr(), (Py_ssize_t) i + 1));
            if (!value.is_valid())
                throw nb::python_error();
            if (!kinds_.empty()) {
                values.put(qt::bind::convert_field(kinds_[i], value).release().ptr());
            } else {
                PyObject *args[] = {types_[i].ptr(), value.ptr()};
                PyObject *converted = PyObject_Vectorcall(convert_.ptr(), args, 2, nullptr);
                if (!converted)
                    throw nb::python_error();
                values.put(converted);
            }
        }
        if (templ_.ready())
            return nb::steal(nb::detail::raise_if_null(templ_.make(values.release())));
        nb::dict out;
        for (size_t i = 0; i < n; ++i)
            out[names_[i]] = nb::handle(scratch_[i]);
        return out;
    }

    // The converted values of one record, held in `slots` (new references,
    // released unless handed over).
    class Values {
    public:
        explicit Values(std::vector<PyObject *> &slots) : slots_(slots) { slots_.clear(); }
        ~Values() {
            for (size_t i = given_; i < slots_.size(); ++i)
                Py_DECREF(slots_[i]);
        }
        void put(PyObject *v) { slots_.push_back(v); }
        // Hands every value over (a stealing call takes them).
        PyObject *const *release() {
            given_ = slots_.size();
            return slots_.data();
        }

    private:
        std::vector<PyObject *> &slots_;
        size_t given_ = 0;
    };

    // The names and column types of the keys, read at the first record; the
    // records come from a template when the keys are distinct texts.
    void type_fields() {
        nb::object layouts = module.attr("FieldLayouts");
        nb::object table = layouts.attr("dtype");
        convert_ = layouts.attr("convert_type");
        for (nb::handle name : nb::iter(keys)) {
            names_.push_back(nb::borrow(name));
            types_.push_back(table[name]);
        }
        if (convert_.is(qt::kit::import("frame.FieldLayouts").attr("convert_type"))) {
            qt::bind::FieldTypes kinds;
            for (const nb::object &type : types_)
                kinds_.push_back(kinds.kind(type));
        }
        std::vector<PyObject *> ptrs, nones;
        nb::set seen;
        for (const nb::object &name : names_) {
            if (!PyUnicode_CheckExact(name.ptr()) || seen.contains(name))
                break;
            seen.add(name);
            ptrs.push_back(name.ptr());
            nones.push_back(Py_None);
        }
        if (!names_.empty() && ptrs.size() == names_.size())
            templ_ = qt::bind::RecordTemplate(ptrs, nones);
        typed_ = true;
    }

    bool typed_ = false;
    nb::object convert_;
    std::vector<nb::object> names_, types_;
    std::vector<qt::bind::FieldKind> kinds_;  // when convert_ is FieldLayouts' own
    qt::bind::RecordTemplate templ_;
    std::vector<PyObject *> scratch_;  // a record's values while it is made
};

// The replay process: every record dated on or before the pair's date goes
// out in one event. Once the rows are used up it answers None until the run
// ends.
class DbReplay : public Process {
public:
    DbReplay(nb::object market, nb::object dtype, nb::object keys, nb::object table,
             nb::object begin, nb::object end, nb::object codes)
        : market_(std::move(market)), dtype_(std::move(dtype)), keys_(std::move(keys)),
          table_(std::move(table)), begin_(std::move(begin)), end_(std::move(end)),
          codes_(std::move(codes)) {}

    Start start() override {
        reader_ = std::make_unique<DbReader>(keys_, begin_, end_, table_, codes_, nb::int_(30));
        return Start::Data;
    }

    bool step(Pair at, Events &out) override {
        if (!reader_)
            return true;
        nb::list released = nb::steal<nb::list>(nullptr);  // made at the first record due
        while (!reader_->is_end() && truthy(reader_->data) && due(reader_->data, at.date)) {
            if (!released.is_valid())
                released = nb::list();
            released.append(reader_->data);
            reader_->step();
        }
        if (released.is_valid())
            out.push_back(make_.tick(market_, dtype_, released));
        if (reader_->is_end())
            reader_.reset();  // closes the link
        return true;
    }

private:
    // The record's "date" is on or before the clock's date.
    bool due(nb::handle data, long long date) const {
        nb::object value = nb::steal(PyObject_GetItem(data.ptr(), date_key_.ptr()));
        if (!value.is_valid())
            throw nb::python_error();
        if (auto v = qt::bind::exact_int(value))
            return *v <= date;
        return compare(value, nb::int_(date), Py_LE);
    }

    nb::object date_key_ = interned("date");
    EventMaker make_;
    nb::object market_, dtype_, keys_, table_, begin_, end_, codes_;
    std::unique_ptr<DbReader> reader_;
};

// Table names become identifiers only when made of letters, digits and '_'.
bool plain_identifier(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    Py_ssize_t n = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!text)
        throw nb::python_error();
    if (n == 0)
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void db_process_init(nb::handle self, nb::handle market, nb::handle period, nb::handle dtype,
                     nb::handle keys, nb::handle table_name) {
    if (!plain_identifier(table_name)) {
        nb::object name = nb::hasattr(market, "value") ? market.attr("value") : nb::borrow(market);
        nb::str msg = nb::str("{}: db_table must be a table name of letters, digits and "
                              "underscores, not {!r}")
                          .format(name, table_name);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    self.attr("market") = market;
    self.attr("period") = period;
    self.attr("dtype") = dtype;
    self.attr("keys") = keys;
    self.attr("table_name") = table_name;
}

nb::object db_process_read(nb::handle self, nb::handle begin_time, nb::handle end_time,
                           nb::handle codes) {
    return wrap(std::make_unique<DbReplay>(self.attr("market"), self.attr("dtype"),
                                           self.attr("keys"), self.attr("table_name"),
                                           nb::borrow(begin_time), nb::borrow(end_time),
                                           nb::borrow(codes)));
}

}  // namespace

void add_db(nb::module_ &m) {
    nb::class_<TimeQuery>(m, "TimeQuery", "The rows of a date range, read in batches of days.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](TimeQuery &q) {
            nb::object row = q.next_row();
            if (!row.is_valid())
                throw nb::stop_iteration();
            return row;
        });

    auto any = [](const char *name) { return nb::arg(name).none(); };
    nb::class_<DbReader>(m, "DbReader", nb::dynamic_attr(),
                         "A cursor over a table's rows of a date range; `data` is the current "
                         "record, None at the end.")
        .def(nb::init<nb::object, nb::object, nb::object, nb::object, nb::object, nb::object>(),
             any("keys"), any("begin_time"), any("end_time"), any("table_name"), any("codes"),
             any("batch_number"))
        .def("step", &DbReader::step, "Moves to the next record.")
        .def("is_end", &DbReader::is_end)
        .def_ro("keys", &DbReader::keys)
        .def_ro("get_rec", &DbReader::get_rec)
        .def_rw("data", &DbReader::data, nb::arg().none());

    qt::kit::ClassDef(m, "DbProcess")
        .def("__init__", &db_process_init, any("market"), any("period"), any("dtype"), any("keys"),
             any("table_name"))
        .def("process_read", &db_process_read, any("begin_time") = 0, any("end_time") = 0,
             any("codes") = nb::none(),
             "The replay process over the table from begin_time to end_time.")
        .finish();
}

}  // namespace qt::replay

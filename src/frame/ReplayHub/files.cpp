// File replay: FileProcess walks a tree of day directories and hands out the
// due records of every data file at each clock step, one event per file.
#include "process.hpp"
#include "readers.hpp"
#include "replay.hpp"

#include "qtbind/os_paths.hpp"
#include "qtcore/replay_clock.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>

namespace qt::replay {

namespace {

using qt::kit::truthy;

struct FileProcess {
    nb::object market, period, dtype, path, use_mmap, exts, tobj, testEndTime;
};

FileProcess &fp_of(nb::handle self) { return *nb::inst_ptr<FileProcess>(self); }

nb::object str_of(const std::string &fs) {
    return nb::steal(PyUnicode_DecodeFSDefaultAndSize(fs.data(), (Py_ssize_t) fs.size()));
}

std::string join(const std::string &dir, const std::string &name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

[[noreturn]] void raise_errno(int error, const std::string &path) {
    errno = error;
    nb::object name = str_of(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// What lies below a directory, as full paths: directories (symlinked ones are
// not walked), regular files (or links to one, or entries that cannot be
// looked at: opening them says why) and everything else (FIFOs, devices,
// sockets), which a data file must not be. A directory below `top` that
// cannot be read raises naming it: its data would be missing without a word;
// a `top` that is no directory has nothing below it.
struct Walk {
    std::vector<std::string> *dirs = nullptr, *files = nullptr, *others = nullptr;

    void operator()(const std::string &dir, bool top = true) const {
        DIR *d = ::opendir(dir.c_str());
        if (!d) {
            if (top && (errno == ENOENT || errno == ENOTDIR))
                return;
            raise_errno(errno, dir);
        }
        std::vector<std::string> below;
        for (;;) {
            errno = 0;
            dirent *e = ::readdir(d);
            if (!e) {
                int error = errno;
                ::closedir(d);
                if (error)
                    raise_errno(error, dir);
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string full = join(dir, name);
            unsigned char type = e->d_type;
            struct stat st{};
            if (type == DT_UNKNOWN && ::lstat(full.c_str(), &st) == 0)
                type = IFTODT(st.st_mode);
            if (type == DT_LNK) {
                if (::stat(full.c_str(), &st) != 0)
                    type = DT_REG;
                else if (S_ISDIR(st.st_mode))
                    continue;  // a symlinked directory is neither walked nor a data file
                else
                    type = IFTODT(st.st_mode);
            }
            if (type == DT_DIR) {
                below.push_back(full);
                if (dirs)
                    dirs->push_back(std::move(full));
            } else if (type == DT_REG || type == DT_UNKNOWN) {
                if (files)
                    files->push_back(std::move(full));
            } else if (others) {
                others->push_back(std::move(full));
            }
        }
        for (const std::string &sub : below)
            (*this)(sub, false);
    }
};

bool digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(const std::string &p, std::size_t at) { return (p[at] - '0') * 10 + (p[at + 1] - '0'); }

// The day a day directory holds; year 0 when its path names none.
struct DirDay {
    int year, month, day;
    bool is(long long yyyymmdd) const {
        return month == yyyymmdd / 100 % 100 && day == yyyymmdd % 100 &&
               (year == 0 || year == yyyymmdd / 10000);
    }
};

// A year 20nn made of the four characters from `at`.
int year_at(const std::string &p, std::size_t at) {
    if (p.compare(at, 2, "20") != 0 || !digit(p[at + 2]) || !digit(p[at + 3]))
        return 0;
    return 2000 + two_digits(p, at + 2);
}

// The day of a day directory: its path ends in a month 01-12 and a day 01-31,
// optionally joined by one '-'. The year is the 20nn just before them (joined
// by backslashes or one '-'), else a parent directory named 20nn.
std::optional<DirDay> dir_day(const std::string &p) {
    std::size_t n = p.size();
    if (n < 4 || !digit(p[n - 1]) || !digit(p[n - 2]))
        return std::nullopt;
    int day = two_digits(p, n - 2);
    if (day < 1 || day > 31)
        return std::nullopt;
    std::size_t m = n - 2;
    if (p[m - 1] == '-')
        --m;
    if (m < 2 || !digit(p[m - 1]) || !digit(p[m - 2]))
        return std::nullopt;
    int month = two_digits(p, m - 2);
    if (month < 1 || month > 12)
        return std::nullopt;
    std::size_t s = m - 2, y = s;  // s: where the month starts
    if (y > 0 && p[y - 1] == '-') {
        --y;
    } else {
        while (y > 0 && p[y - 1] == '\\')
            --y;
    }
    int year = y >= 4 ? year_at(p, y - 4) : 0;
    if (year == 0 && s >= 5 && p[s - 1] == '/' && (s == 5 || p[s - 6] == '/'))
        year = year_at(p, s - 5);
    return DirDay{year, month, day};
}

bool has_path(nb::handle path) { return !path.is_none() && truthy(path); }

nb::list get_date_dirs(nb::handle, nb::handle data_path) {
    nb::list out;
    if (!has_path(data_path))
        return out;
    std::vector<std::string> dirs;
    Walk{&dirs}(qt::kit::fs_path(data_path));
    std::vector<std::string> days;
    for (std::string &d : dirs)
        if (dir_day(d))
            days.push_back(std::move(d));
    std::sort(days.begin(), days.end());
    for (const std::string &d : days)
        out.append(str_of(d));
    return out;
}

std::vector<std::string> ext_list(nb::handle self) {
    std::vector<std::string> exts;
    nb::object e = fp_of(self).exts;
    if (!e.is_none())
        for (nb::handle x : nb::iter(e))
            exts.push_back(nb::str(x).c_str());
    return exts;
}

nb::list get_data_files(nb::handle self, nb::handle dir) {
    nb::list out;
    if (!has_path(dir))
        return out;
    std::vector<std::string> exts = ext_list(self), files, others, kept;
    Walk{nullptr, &files, &others}(qt::kit::fs_path(dir));
    auto replayed = [&](const std::string &f) {
        return std::find(exts.begin(), exts.end(), extension_of(f)) != exts.end();
    };
    for (std::string &f : files)
        if (replayed(f))
            kept.push_back(std::move(f));
    std::sort(kept.begin(), kept.end());
    // Opening a FIFO would wait for a writer: named and passed over.
    std::sort(others.begin(), others.end());
    for (const std::string &f : others)
        if (replayed(f))
            qt::kit::print(nb::str("{}: not a regular file, skipped").format(str_of(f)));
    for (const std::string &f : kept)
        out.append(str_of(f));
    return out;
}

nb::tuple create_file_handle(nb::handle, nb::handle file_path, nb::handle use_mmap, nb::handle access) {
    nb::object os = qt::kit::import("os");
    nb::object size = os.attr("path").attr("getsize")(file_path);
    nb::object file = qt::kit::import("builtins").attr("open")(file_path, "rb");
    // An empty file cannot be mapped: it is read as the plain file.
    if (!truthy(use_mmap) || !truthy(size))
        return nb::make_tuple(file, size, nb::none());
    nb::object mmap = qt::kit::import("mmap");
    try {
        nb::object acc = access.is_none() ? nb::object(mmap.attr("ACCESS_READ")) : nb::borrow(access);
        nb::object handle = mmap.attr("mmap")(file.attr("fileno")(), size, nb::arg("access") = acc);
        return nb::make_tuple(handle, size, file.attr("close"));
    } catch (...) {
        file.attr("close")();
        throw;
    }
}

nb::object tick_obj_class(nb::handle self, nb::handle ext) {
    nb::object table = nb::handle((PyObject *) Py_TYPE(self.ptr())).attr("_ext_reader");
    return table.attr("get")(ext);
}

nb::object get_tick_obj(nb::handle self, nb::handle file_path) {
    FileProcess &fp = fp_of(self);
    PyObject *cached = PyDict_GetItemWithError(fp.tobj.ptr(), file_path.ptr());
    if (cached)
        return nb::borrow(cached);
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object cls = tick_obj_class(self, nb::str(extension_of(nb::str(file_path).c_str()).c_str()));
    if (cls.is_none())
        return nb::none();
    nb::object handle = open_mapped(file_path);
    long long size = (long long) nb::inst_ptr<MappedFile>(handle)->size();
    nb::object reader;
    try {
        reader = cls(file_path, handle, size, nb::none());
    } catch (...) {
        nb::inst_ptr<MappedFile>(handle)->close();
        throw;
    }
    fp.tobj[file_path] = reader;
    return reader;
}

void release_tick_obj(nb::handle self, nb::handle files) {
    nb::object tobj = fp_of(self).tobj;
    for (nb::handle f : nb::iter(files)) {
        nb::object reader = tobj.attr("pop")(f, nb::none());
        if (!reader.is_none())
            reader.attr("close")();
    }
}

void close_tick_obj(nb::handle self) {
    nb::object tobj = fp_of(self).tobj;
    nb::list readers = nb::list(tobj.attr("values")());
    tobj.attr("clear")();
    for (nb::handle r : readers)
        r.attr("close")();
}

// Records collected for one event: held strongly (a reader may drop its own
// reference on stepping), handed over as a list of the exact size.
class Records {
public:
    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { clear(); }

    void add(PyObject *record) { held_.push_back(Py_NewRef(record)); }
    bool empty() const { return held_.empty(); }
    void clear() {
        for (PyObject *r : held_)
            Py_DECREF(r);
        held_.clear();
    }
    nb::object list() {
        PyObject *l = PyList_New(static_cast<Py_ssize_t>(held_.size()));
        if (!l)
            throw nb::python_error();
        for (std::size_t k = 0; k < held_.size(); ++k)
            PyList_SET_ITEM(l, static_cast<Py_ssize_t>(k), held_[k]);
        held_.clear();
        return nb::steal(l);
    }

private:
    std::vector<PyObject *> held_;
};

// One data file of the day being replayed.
struct Slot {
    nb::object path;
    nb::object reader;           // invalid until the file's first step
    FileReader *native = nullptr;
    nb::object type;             // "type" of its events
    Ahead ahead;                 // what its next visit reads first
};

// When a file's waiting record falls due: at a clock pair with date >= date
// and time >= time. A file without a waiting record the clock can judge
// unread is due at every pair.
struct Gate {
    long long date = LLONG_MIN, time = LLONG_MIN;
    bool due(Pair at) const { return at.date >= date && at.time >= time; }
};

// Always inlined: as a function of its own, GCC finds it free of effects and
// drops its calls.
[[gnu::always_inline]] inline void prefetch(const Ahead &a) {
    const char *o = static_cast<const char *>(a.object);
    for (std::size_t k = 0; k < a.object_bytes; k += 64)
        __builtin_prefetch(o + k);
    if (a.data_bytes) {
        for (std::uintptr_t k = a.data & ~std::uintptr_t{63}; k < a.data + a.data_bytes; k += 64)
            __builtin_prefetch(reinterpret_cast<const void *>(k));
    }
    for (const void *p : a.at)
        if (p)
            __builtin_prefetch(p);
}

class FileReplay : public Process {
public:
    FileReplay(nb::object self, long long begin_time)
        : self_(std::move(self)), fp_(fp_of(self_)), begin_time_(begin_time) {}

    Start start() override {
        check_source_dir(fp_.market, fp_.path, "path");
        return fp_.exts.is_none() ? Start::Nothing : Start::Data;
    }

    bool step(Pair at, Events &out) override {
        if (!found_) {
            find_dirs();
            if (date_test_)
                open_dirs(dirs_);
        }
        if (!date_test_ && at.date != date_)
            open_day(at.date);
        if (!slots_.empty()) {
            clock_step(at, out);
        } else if (!exhausted_) {
            // The day's files ran out: wait for a pair of another day.
            exhausted_ = true;
            close_tick_obj(self_);
            fp_.testEndTime = nb::int_(at.time);
        }
        return true;
    }

    ~FileReplay() override {
        if (!slots_.empty() && Py_IsInitialized()) {
            try {
                close_tick_obj(self_);
            } catch (nb::python_error &e) {
                e.restore();
                PyErr_WriteUnraisable(self_.ptr());
            }
        }
    }

private:
    // The day directories, each with its day; without any, the path itself,
    // whose records' dates are then compared with the clock's.
    void find_dirs() {
        found_ = true;
        for (nb::handle d : get_date_dirs(self_, fp_.path)) {
            dirs_.push_back(nb::borrow(d));
            days_.push_back(*dir_day(qt::kit::fs_path(d)));
        }
        date_test_ = dirs_.empty();
        if (date_test_)
            dirs_.push_back(fp_.path);
    }

    // A new clock day: the files of its directories (none when it has no directory).
    void open_day(long long date) {
        date_ = date;
        if (!slots_.empty()) {
            slots_.clear();
            gates_.clear();
            close_tick_obj(self_);
        }
        fp_.testEndTime = nb::int_(0);
        std::vector<nb::object> today;
        for (std::size_t i = 0; i < dirs_.size(); ++i)
            if (days_[i].is(date))
                today.push_back(dirs_[i]);
        open_dirs(today);
    }

    void open_dirs(const std::vector<nb::object> &dirs) {
        for (const nb::object &dir : dirs) {
            qt::kit::print(nb::make_tuple("begin date ", dir));
            for (nb::handle f : get_data_files(self_, dir)) {
                slots_.push_back(Slot{nb::borrow(f), {}, nullptr, {}, {}});
                gates_.push_back(Gate{});
            }
        }
        exhausted_ = false;
    }

    // Opens a slot's reader; false when its extension has no reader class.
    bool open(Slot &s) {
        s.reader = get_tick_obj(self_, s.path);
        if (s.reader.is_none())
            return false;
        s.native = native_reader(s.reader);
        s.type = fp_.dtype.is_none() ? nb::object(s.reader.attr("_type")) : fp_.dtype;
        return true;
    }

    // The due records of one file (into due_); true when it has ended.
    bool take(Slot &s, Pair at) {
        if (s.native)
            return take_native(s, at);
        for (;;) {
            nb::object data = s.reader.attr("read")();
            if (data.is_none() || !truthy(data))
                break;
            Current cur{data.ptr(), 0, false, 0};
            nb::object time = data["time"];
            cur.time = PyLong_AsLongLong(time.ptr());
            if (cur.time == -1 && PyErr_Occurred())
                throw nb::python_error();
            if (date_test_ && qt::kit::contains(data, nb::str("date"))) {
                cur.has_date = true;
                cur.date = nb::cast<long long>(data["date"]);
            }
            int verdict = judge(cur, at);
            if (verdict == kWait)
                break;
            if (verdict == kTake)
                due_.add(data.ptr());
            s.reader.attr("step")();
            if (truthy(s.reader.attr("is_end")()))
                break;
        }
        return truthy(s.reader.attr("is_end")());
    }

    bool take_native(Slot &s, Pair at) {
        FileReader &r = *s.native;
        nb::handle self = s.reader;
        for (;;) {
            const Current *cur = r.peek(self);
            if (!cur)
                break;
            int verdict = judge(*cur, at);
            if (verdict == kWait)
                return false;  // a record is held: not ended
            if (verdict == kTake)
                due_.add(r.record(self));
            r.advance(self);
            if (r.ended(self))
                return true;
        }
        return r.ended(self);
    }

    static constexpr int kTake = 0, kSkip = 1, kWait = 2;

    int judge(const Current &cur, Pair at) const {
        if (date_test_ && cur.has_date) {
            if (cur.date < begin_time_)
                return kSkip;
            if (cur.date > at.date)
                return kWait;
        }
        return cur.time > at.time ? kWait : kTake;
    }

    // The gate of a file just visited, from its waiting record.
    Gate gate_of(const Slot &s) const {
        const Current *held = s.native ? s.native->current() : nullptr;
        if (!held)
            return Gate{};
        if (date_test_ && held->has_date) {
            if (held->date < begin_time_)
                return Gate{};  // skipped at the next visit
            return Gate{held->date, held->time};
        }
        return Gate{LLONG_MIN, held->time};
    }

    // The open files' due records. Only the gates are read to find the due
    // files, and each due file's reader and data are prefetched while the
    // file before it is visited, so that a record costs the same whether a
    // day has hundreds of files or thousands. Files that end leave the slots
    // (the rest keep their order) and are released together.
    void clock_step(Pair at, Events &out) {
        due_at_.clear();
        for (std::size_t i = 0; i < gates_.size(); ++i)
            if (gates_[i].due(at))
                due_at_.push_back(i);
        std::vector<std::size_t> ended;
        std::size_t j = 0;
        try {
            for (; j < due_at_.size(); ++j) {
                if (j + 1 < due_at_.size())
                    prefetch(slots_[due_at_[j + 1]].ahead);
                std::size_t i = due_at_[j];
                Slot &s = slots_[i];
                bool done;
                if (!s.reader.is_valid() && !open(s)) {
                    done = true;
                } else {
                    due_.clear();
                    done = take(s, at);
                    if (!due_.empty())
                        out.emit(make_.tick(fp_.market, s.type, due_.list()));
                }
                if (done) {
                    ended.push_back(i);
                } else {
                    gates_[i] = gate_of(s);
                    if (s.native)
                        s.ahead = s.native->ahead();
                }
            }
        } catch (...) {
            gates_[due_at_[j]] = Gate{};
            drop(ended);  // the files not yet visited stay, in order
            throw;
        }
        if (!ended.empty()) {
            nb::list paths;
            for (std::size_t i : ended)
                paths.append(slots_[i].path);
            drop(ended);
            release_tick_obj(self_, paths);
        }
    }

    // Removes the slots at `at` (ascending), keeping the others' order.
    void drop(const std::vector<std::size_t> &at) {
        if (at.empty())
            return;
        std::size_t keep = 0, k = 0;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (k < at.size() && at[k] == i) {
                ++k;
                continue;
            }
            if (keep != i) {
                slots_[keep] = std::move(slots_[i]);
                gates_[keep] = gates_[i];
            }
            ++keep;
        }
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(keep), slots_.end());
        gates_.resize(keep);
    }

    nb::object self_;
    FileProcess &fp_;
    long long begin_time_;
    EventMaker make_;
    bool found_ = false, date_test_ = false, exhausted_ = false;
    std::vector<nb::object> dirs_;
    std::vector<DirDay> days_;  // of dirs_, with day directories
    long long date_ = 0;        // the clock day whose files are open
    std::vector<Slot> slots_;
    std::vector<Gate> gates_;          // of slots_
    std::vector<std::size_t> due_at_;  // the slots due at this step
    Records due_;  // the due records of the file being visited
};

long long int_arg(nb::handle v) {
    long long x = PyLong_AsLongLong(v.ptr());
    if (x == -1 && PyErr_Occurred())
        throw nb::python_error();
    return x;
}

}  // namespace

void check_source_dir(nb::handle market, nb::handle path, const char *key) {
    struct stat st{};
    int error = 0;
    if (!has_path(path) || ::stat(qt::kit::fs_path(path).c_str(), &st) != 0)
        error = ENOENT;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    if (!error)
        return;
    nb::object name = nb::hasattr(market, "value") ? market.attr("value") : nb::borrow(market);
    nb::str what = nb::str("{}: data_load {} {}").format(
        name, key, error == ENOENT ? "does not exist" : "is not a directory");
    PyObject *type = error == ENOENT ? PyExc_FileNotFoundError : PyExc_NotADirectoryError;
    PyErr_SetObject(type, nb::make_tuple(nb::int_(error), what, path).ptr());
    throw nb::python_error();
}

void add_files(nb::module_ &m) {
    nb::object market = m.attr("MARKET"), period = m.attr("PERIOD");
    auto any = [](const char *name) { return nb::arg(name).none(); };
    nb::class_<FileProcess> cls(m, "FileProcess", nb::dynamic_attr(),
                                "Replays a tree of day directories of recorded data files.");
    cls.def(
           "__init__",
           [](FileProcess *t, nb::handle market, nb::handle period, nb::handle dtype, nb::handle path,
              nb::handle file_ext, nb::handle use_mmap) {
               bool no_dtype = dtype.is_none() || !truthy(dtype);
               if (!file_ext.is_none() && truthy(file_ext) && no_dtype &&
                   nb::str(file_ext).equal(nb::str(".csv")))
                   throw nb::value_error("a .csv entry needs a dtype: its reader has no data type");
               // The entry's own extension, else the table's list for the market and period.
               nb::object exts = nb::none();
               if (!file_ext.is_none() && truthy(file_ext)) {
                   nb::list one;
                   one.append(file_ext);
                   exts = one;
               } else {
                   nb::object table = module.attr("FileProcess").attr("_file_ext");
                   nb::object periods = table.attr("get")(market);
                   if (!periods.is_none())
                       exts = periods.attr("get")(period);
               }
               new (t) FileProcess{nb::borrow(market), nb::borrow(period), nb::borrow(dtype),
                                   nb::borrow(path),   nb::borrow(use_mmap), exts,
                                   nb::dict(),         nb::int_(0)};
           },
           any("market"), any("period"), any("dtype"), any("path"), any("file_ext"), any("use_mmap"))
        .def_rw("market", &FileProcess::market, nb::arg().none())
        .def_rw("period", &FileProcess::period, nb::arg().none())
        .def_rw("dtype", &FileProcess::dtype, nb::arg().none())
        .def_rw("path", &FileProcess::path, nb::arg().none())
        .def_rw("use_mmap", &FileProcess::use_mmap, nb::arg().none())
        .def_rw("exts", &FileProcess::exts, nb::arg().none())
        .def_ro("tobj", &FileProcess::tobj)
        .def_rw("testEndTime", &FileProcess::testEndTime, nb::arg().none())
        .def("get_date_dirs", &get_date_dirs, any("data_path"),
             "The day directories below data_path, sorted by full path.")
        .def("get_data_files", &get_data_files, any("dir"),
             "The files below dir whose extension is replayed, sorted by full path.")
        .def("create_file_handle", &create_file_handle, any("file_path"), any("use_mmap"),
             any("access") = nb::none(), "(handle, size, release) of a file opened for binary reading.")
        .def("tick_obj_class", &tick_obj_class, any("ext"))
        .def("get_tick_obj", &get_tick_obj, any("file_path"),
             "The open reader of the file (created at the first call), None without a reader class.")
        .def("release_tick_obj", &release_tick_obj, any("files"))
        .def("close_tick_obj", &close_tick_obj)
        .def(
            "process_read",
            [](nb::handle self, nb::handle begin_time, nb::handle, nb::handle) {
                return wrap(std::make_unique<FileReplay>(nb::borrow(self), int_arg(begin_time)));
            },
            any("begin_time") = 0, any("end_time") = 0, any("codes") = nb::none(),
            "The replay process over the tree from the first replayed day begin_time.")
        .def(
            "add_sec",
            [](nb::handle, long long dtime, long long period) { return qt::clock::add_sec(dtime, period); },
            nb::arg("dtime"), nb::arg("period"));

    nb::dict file_ext;
    auto exts = [](std::initializer_list<const char *> names) {
        nb::list l;
        for (const char *n : names)
            l.append(n);
        return l;
    };
    nb::dict stock, future, option;
    stock[period.attr("s1")] = exts({".order", ".tran", ".quo", ".idx"});
    stock[period.attr("m1")] = exts({".min"});
    future[period.attr("m1")] = exts({".fut"});
    future[period.attr("d1")] = exts({".fut"});
    option[period.attr("m1")] = exts({".min"});
    file_ext[market.attr("stock")] = stock;
    file_ext[market.attr("future")] = future;
    file_ext[market.attr("option")] = option;
    cls.attr("_file_ext") = file_ext;

    nb::dict readers;
    const std::pair<const char *, const char *> table[] = {
        {".opt", "OptTickReader"},    {".min", "OptTickReaderV15"},  {".quo", "HqTickReader"},
        {".hquo", "HhqTickReader"},   {".order", "OrderTickReader"}, {".tran", "TranSZTickReader"},
        {".shtran", "TranSHTickReader"}, {".idx", "IndexTickReader"}, {".fut", "FutureMinReader"},
        {".csv", "MinutesTxt2Reader"},
    };
    for (auto [ext, name] : table)
        readers[ext] = m.attr(name);
    cls.attr("_ext_reader") = readers;
}

}  // namespace qt::replay

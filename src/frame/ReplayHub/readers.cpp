// Readers of recorded data files: the tick-file container (fixed-size blocks
// after an optional "QXRW" header) and the two text minute-bar formats.
#include "readers.hpp"
#include "replay.hpp"

#include "qtbind/os_paths.hpp"
#include "qtbind/record_template.hpp"
#include "qtbind/tick_api.hpp"
#include "qtcore/number_text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace qt::replay {

namespace {

using namespace nb::literals;

const qt::bind::TickApi *g_tick_api = nullptr;
PyObject *g_stream_reader = nullptr;  // common.stream.stream_reader

[[noreturn]] void raise_errno(int error, nb::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

struct Keys {
    nb::object code = interned("code"), date = interned("date"), time = interned("time"),
               open = interned("open"), high = interned("high"), low = interned("low"),
               close = interned("close"), volume = interned("volume");
};
const Keys &keys() {
    static const Keys *k = new Keys();  // lives as long as the interpreter's interned strings
    return *k;
}

long long as_long(PyObject *value) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// The value of the text `key` among a text-keyed dict's entries, looked for
// where it sat last time first; nullptr when the dict lacks it.
PyObject *entry_value(const qt::bind::TextEntry *e, Py_ssize_t n, PyObject *key, Py_ssize_t &slot) {
    if (slot >= 0 && slot < n && e[slot].key == key)
        return e[slot].value;
    const Py_hash_t hash = PyObject_Hash(key);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (e[i].key == key || (PyObject_Hash(e[i].key) == hash && PyUnicode_Compare(e[i].key, key) == 0)) {
            slot = i;
            return e[i].value;
        }
    return nullptr;
}

// Fills the clock fields of `cur` from a record mapping ("time" required).
void clock_fields(Current &cur, PyObject *record, ClockSlots &slots) {
    const Keys &k = keys();
    Py_ssize_t n = 0;
    if (const qt::bind::TextEntry *e = qt::bind::text_entries(record, n)) {
        if (PyObject *time = entry_value(e, n, k.time.ptr(), slots.time)) {
            PyObject *date = entry_value(e, n, k.date.ptr(), slots.date);
            cur.time = as_long(time);
            cur.has_date = date != nullptr;
            if (date)
                cur.date = as_long(date);
            return;
        }
    }
    PyObject *time = PyDict_Check(record) ? PyDict_GetItemWithError(record, k.time.ptr()) : nullptr;
    if (!time) {
        if (PyErr_Occurred())
            throw nb::python_error();
        nb::object t = nb::steal(PyObject_GetItem(record, k.time.ptr()));
        if (!t.is_valid())
            throw nb::python_error();
        cur.time = as_long(t.ptr());
    } else {
        cur.time = as_long(time);
    }
    cur.has_date = false;
    PyObject *date = PyDict_Check(record) ? PyDict_GetItemWithError(record, k.date.ptr()) : nullptr;
    if (date) {
        cur.has_date = true;
        cur.date = as_long(date);
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
}

// Python's text[a:b] on a view.
std::string_view slice(std::string_view s, std::size_t a, std::size_t b = std::string_view::npos) {
    if (a >= s.size())
        return {};
    return s.substr(a, b == std::string_view::npos ? b : (b > a ? b - a : 0));
}

}  // namespace

// --- MappedFile ---------------------------------------------------------------------

namespace {

pid_t g_pid = ::getpid();  // renewed in a forked child
bool g_piped = false;      // process_vm_readv is refused or unreliable: copy through a pipe

// A staged copy holds kStage bytes, and up to kCarry more before them: the
// head of a record or line that the copy before held only in part.
constexpr std::size_t kStage = 8192, kCarry = 512, kPage = 4096;

// This thread's pipe for piped copies; a forked child makes its own.
struct CopyPipe {
    int r = -1, w = -1;
    ~CopyPipe() { drop(); }
    void drop() {
        if (r >= 0)
            ::close(r), ::close(w);
        r = w = -1;
    }
};
thread_local CopyPipe t_pipe;

// Copies n bytes of a mapping by writing them to a pipe and reading them
// back: the kernel's read of a page the file no longer backs fails with
// EFAULT, never a signal. One page a write, so that a failing page costs
// no bytes of the page before it.
std::size_t pipe_copy(void *out, const unsigned char *from, std::size_t n, nb::handle path) {
    if (t_pipe.r < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            raise_errno(errno, path);
        t_pipe.r = fds[0];
        t_pipe.w = fds[1];
    }
    auto *o = static_cast<unsigned char *>(out);
    std::size_t done = 0;
    while (done < n) {
        auto addr = reinterpret_cast<std::uintptr_t>(from + done);
        std::size_t k = std::min(n - done, kPage - addr % kPage);
        ssize_t w = ::write(t_pipe.w, from + done, k);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EFAULT)
                break;
            raise_errno(errno, path);
        }
        for (ssize_t got = 0; got < w;) {
            ssize_t r = ::read(t_pipe.r, o + done + got, static_cast<std::size_t>(w - got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                raise_errno(r < 0 ? errno : EIO, path);
            got += r;
        }
        done += static_cast<std::size_t>(w);
    }
    return done;
}

// Copies n bytes of a mapping through the kernel: where the file no longer
// backs a page the count falls short instead of the process taking SIGBUS.
// Where process_vm_readv is refused (seccomp, some sandboxes) or fails on
// bytes a pipe copy reads, the pipe copy is used from then on.
std::size_t kernel_copy(void *out, const unsigned char *from, std::size_t n, nb::handle path) {
    if (!g_piped) {
        iovec local{out, n}, remote{const_cast<unsigned char *>(from), n};
        ssize_t got = ::process_vm_readv(g_pid, &local, 1, &remote, 1, 0);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        int err = errno;
        if (err != EFAULT && err != ENOSYS && err != EPERM)
            raise_errno(err, path);
        std::size_t piped = pipe_copy(out, from, n, path);
        if (err == EFAULT && piped == 0)
            return 0;  // the first page is not backed
        g_piped = true;
        return piped;
    }
    return pipe_copy(out, from, n, path);
}

}  // namespace

MappedFile::MappedFile(nb::handle path) : path_(nb::borrow(path)), fs_path_(qt::kit::fs_path(path)) {
    // Not blocking: a FIFO named like a data file would wait for a writer.
    int fd = ::open(fs_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        raise_errno(errno, path);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        raise_errno(e, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            raise_errno(EISDIR, path);
        PyErr_SetObject(PyExc_OSError, nb::make_tuple(ENODEV, "not a regular file", path).ptr());
        throw nb::python_error();
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    mapped_ = size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
        void *m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            raise_errno(e, path);
        }
        data_ = static_cast<const unsigned char *>(m);
    }
    ::close(fd);
}

MappedFile::~MappedFile() { close(); }

void MappedFile::close() {
    if (data_)
        ::munmap(const_cast<unsigned char *>(data_), mapped_);
    data_ = nullptr;
    stage_.reset();
    stage_len_ = 0;
    closed_ = true;
}

void MappedFile::check_open() const {
    if (closed_)
        throw nb::value_error("mapped file is closed");
}

// Stages the bytes from `at` up to a page end (at least `need` of them where
// the file holds them), with one byte past it: a file cut inside that page
// no longer backs the next one. The page that holds the new end reads as
// zeros past it, so a short copy, or a stage that reaches the end, asks the
// file for its size. False when nothing is left at `at`.
bool MappedFile::stage(std::size_t at, std::size_t need) {
    check_open();
    stage_len_ = 0;
    if (at >= size_)
        return false;
    std::size_t cap = std::max(std::min(kStage + kCarry, mapped_), need);
    if (cap + 1 > stage_cap_) {
        stage_.reset(new unsigned char[cap + 1]);
        stage_cap_ = cap + 1;
    }
    std::size_t end = at + cap, page_end = end / kPage * kPage;
    if (end < size_ && page_end > at && page_end >= at + need)
        end = page_end;
    end = std::min(end, size_);
    std::size_t want = end - at + (end < size_ ? 1 : 0);
    std::size_t got = kernel_copy(stage_.get(), data_ + at, want, path_);
    stage_at_ = at;
    stage_len_ = std::min(got, end - at);
    if (got < want || end == mapped_) {
        std::size_t readable = at + stage_len_;
        struct stat st{};
        if (::stat(fs_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
            static_cast<std::size_t>(st.st_size) < readable)
            readable = static_cast<std::size_t>(st.st_size);
        if (readable < size_)
            shrank(readable);
    }
    return stage_len_ > 0;
}

void MappedFile::shrank(std::size_t readable) {
    size_ = readable;
    stage_len_ = readable > stage_at_ ? std::min(stage_len_, readable - stage_at_) : 0;
    qt::kit::print(nb::str("{}: the file shrank from {} to {} bytes while it was read; the rest is ignored")
                       .format(path_, mapped_, readable));
}

// The bytes from `at` on are not what they were: they are ignored.
void MappedFile::changed(std::size_t at) {
    size_ = std::min(size_, at);
    stage_len_ = 0;
    qt::kit::print(nb::str("{}: the file changed while it was read; the rest is ignored").format(path_));
}

std::size_t MappedFile::copy(std::size_t at, void *out, std::size_t n) {
    auto *o = static_cast<unsigned char *>(out);
    std::size_t done = 0;
    while (done < n && at + done < size_) {
        std::size_t i = at + done;
        if (!staged(i) && !stage(i))
            break;
        std::size_t k = std::min(n - done, stage_at_ + stage_len_ - i);
        std::memcpy(o + done, stage_.get() + (i - stage_at_), k);
        done += k;
    }
    // Bytes staged before the file shrank are not handed out past its end.
    return std::min(done, size_ > at ? size_ - at : 0);
}

std::size_t MappedFile::copy_units(std::size_t at, void *out, std::size_t n, std::size_t unit) {
    check_open();
    if (at >= size_ || unit == 0)
        return 0;
    std::size_t first = std::min(unit, size_ - at);
    if (!(staged(at) && stage_at_ + stage_len_ - at >= first) && !stage(at, unit))
        return 0;
    std::size_t k = std::min({n, stage_at_ + stage_len_ - at, size_ > at ? size_ - at : 0});
    k -= k % unit;
    std::memcpy(out, stage_.get() + (at - stage_at_), k);
    return k;
}

nb::bytes MappedFile::bytes(std::size_t at, std::size_t n, std::size_t unit) {
    check_open();
    std::size_t k = at < size_ ? std::min(n, size_ - at) : 0;
    PyObject *b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(k));
    if (!b)
        throw nb::python_error();
    nb::bytes out = nb::steal<nb::bytes>(b);
    std::size_t got = unit ? copy_units(at, PyBytes_AS_STRING(b), k, unit) : copy(at, PyBytes_AS_STRING(b), k);
    if (got == k)
        return out;
    return nb::bytes(PyBytes_AS_STRING(b), got);
}

std::size_t MappedFile::staged_line(std::size_t at) const {
    if (at - stage_at_ >= stage_len_)
        return 0;
    const unsigned char *p = stage_.get() + (at - stage_at_);
    std::size_t n = stage_at_ + stage_len_ - at;
    if (const void *lf = std::memchr(p, '\n', n))
        return at + (static_cast<const unsigned char *>(lf) - p) + 1;
    return stage_at_ + stage_len_ == size_ ? size_ : 0;
}

// Stages the line from `at` whole, from the start of the line given before
// it where the old copy holds that: the bytes both copies hold must agree,
// else the file's bytes changed and the rest is ignored. A line longer than
// a copy grows it. The line's end, 0 when none is left.
std::size_t MappedFile::restage_line(std::size_t at) {
    std::size_t from = last_line_ < at && last_line_ - stage_at_ < stage_len_ ? last_line_ : at;
    if (from - stage_at_ < stage_len_)
        kept_.assign(reinterpret_cast<const char *>(stage_.get()) + (from - stage_at_),
                     stage_at_ + stage_len_ - from);
    else
        kept_.clear();
    for (std::size_t need = 0;; need = 2 * stage_len_) {
        if (!stage(from, need))
            return 0;
        if (std::memcmp(kept_.data(), stage_.get(), std::min(kept_.size(), stage_len_)) != 0) {
            changed(at);
            return 0;
        }
        if (at >= size_)
            return 0;
        if (std::size_t end = staged_line(at))
            return end;
    }
}

// The line from `at`, its '\n' included, as one staged copy holds it, and
// the position after it. After a cut, a last line without its '\n' is torn:
// it is not given and the bytes from it on are ignored.
std::size_t MappedFile::line(std::size_t at, std::string &out) {
    check_open();
    out.clear();
    at = std::min(at, size_);
    if (at >= size_)
        return at;
    std::size_t end = staged_line(at);
    if (!end && !(end = restage_line(at)))
        return std::min(at, size_);
    const char *p = reinterpret_cast<const char *>(stage_.get()) + (at - stage_at_);
    if (size_ < mapped_ && p[end - at - 1] != '\n') {
        size_ = at;
        stage_len_ = 0;
        return at;
    }
    out.assign(p, end - at);
    last_line_ = at;
    return end;
}

// --- FileReader ---------------------------------------------------------------------

FileReader::FileReader(nb::handle file_name_, nb::handle mfile_, nb::handle size_,
                       nb::handle release_callback_)
    : file_name(nb::borrow(file_name_)), mfile(nb::borrow(mfile_)),
      release_callback(nb::borrow(release_callback_)) {
    // The code: the final component, cut at its first '.'.
    std::string name = nb::str(file_name).c_str();
    std::size_t slash = name.find_last_of("/\\");
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    fname = nb::str(last.substr(0, last.find('.')).c_str());
    size = as_long(size_.ptr());
    if (nb::isinstance<MappedFile>(mfile))
        map_ = nb::inst_ptr<MappedFile>(mfile);
}

FileReader::~FileReader() {
    if (closed_)
        return;
    try {
        close();
    } catch (nb::python_error &e) {
        e.restore();
        PyErr_WriteUnraisable(mfile.ptr());
    }
}

void FileReader::close() {
    if (closed_)
        return;
    closed_ = true;
    if (map_)
        map_->close();
    else
        mfile.attr("close")();
    if (!release_callback.is_none())
        release_callback();
}

nb::bytes FileReader::source_read(std::size_t n, std::size_t unit) {
    if (map_) {
        nb::bytes out = map_->bytes(map_->pos, n, unit);
        map_->pos += out.size();
        return out;
    }
    nb::object b = mfile.attr("read")(n);
    return nb::isinstance<nb::bytes>(b) ? nb::borrow<nb::bytes>(b)
                                        : nb::steal<nb::bytes>(PyBytes_FromObject(b.ptr()));
}

std::string FileReader::source_readline() {
    if (map_) {
        std::string line;
        map_->pos = map_->line(map_->pos, line);
        return line;
    }
    nb::object b = mfile.attr("readline")();
    nb::object bytes = nb::steal(PyBytes_FromObject(b.ptr()));
    if (!bytes.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

void FileReader::source_seek0() {
    if (map_) {
        map_->check_open();
        map_->pos = 0;
    } else {
        mfile.attr("seek")(0);
    }
}

long long FileReader::source_tell() {
    if (map_) {
        map_->check_open();
        return static_cast<long long>(map_->pos);
    }
    return as_long(mfile.attr("tell")().ptr());
}

namespace {

// A line of `file_name` without its end ("\n" or "\r\n"); the text must be
// UTF-8 (the decoding error names the file).
std::string normalised(std::string line, nb::handle file_name) {
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    for (unsigned char c : line) {
        if (c >= 0x80) {
            nb::object check = nb::steal(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t) line.size(), nullptr));
            if (check.is_valid())
                break;
            nb::python_error error;
            nb::object reason = nb::steal(PyUnicodeDecodeError_GetReason(error.value().ptr()));
            if (!reason.is_valid())
                throw nb::python_error();
            nb::str named = nb::str("{} in {}").format(reason, file_name);
            if (PyUnicodeDecodeError_SetReason(error.value().ptr(), named.c_str()) < 0)
                throw nb::python_error();
            throw error;
        }
    }
    return line;
}

}  // namespace

void FileReader::step_line() {
    std::string raw = source_readline();
    line_ = normalised(raw, file_name);
    // Blank lines are passed over; an empty read is the end whatever `size` says.
    while (line_.empty() && !raw.empty() && source_tell() < size) {
        raw = source_readline();
        line_ = normalised(raw, file_name);
    }
    held_ = true;
}

nb::object FileReader::read_line() {
    if (!held_)
        step_line();
    return nb::str(line_.data(), line_.size());
}

bool FileReader::lines_ended() { return source_tell() >= end_at() && (!held_ || line_.empty()); }

nb::object FileReader::data() {
    return held_ ? nb::object(nb::str(line_.data(), line_.size())) : nb::none();
}

const Current *FileReader::peek(nb::handle) { return nullptr; }
void FileReader::advance(nb::handle) { step_line(); }
bool FileReader::ended(nb::handle) { return lines_ended(); }

namespace {

// --- text minute bars -------------------------------------------------------------------

class MinutesReader : public FileReader {
public:
    MinutesReader(bool csv, nb::handle a, nb::handle b, nb::handle c, nb::handle d)
        : FileReader(a, b, c, d), csv_(csv) {}

    // A new record of the current bar (stepping over zero-volume rows of the
    // comma form), or an empty mapping at the end.
    nb::object next_bar() {
        for (;;) {
            if (!held_)
                step_line();
            if (line_.empty())
                return nb::dict();
            nb::object bar = csv_ ? comma_bar() : tab_bar();
            if (bar.is_valid())
                return bar;
            step_line();
        }
    }

    const Current *peek(nb::handle) override {
        if (!cached_) {
            nb::object bar = next_bar();
            if (PyDict_GET_SIZE(bar.ptr()) == 0)
                return nullptr;
            record_ = bar;
            cur_.record = record_.ptr();
            clock_fields(cur_, cur_.record, clock_slots_);
            cached_ = true;
        }
        return &cur_;
    }
    void advance(nb::handle) override {
        cached_ = false;
        record_ = nb::object();
        step_line();
    }
    bool ended(nb::handle) override { return lines_ended(); }

private:
    [[noreturn]] void bad(const char *what) const {
        nb::str msg = nb::str("{}: {} in minute bar line {!r}")
                          .format(file_name, what, nb::str(line_.data(), line_.size()));
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
    long long integer(std::string_view text) const {
        auto v = qt::text::read_int(text);
        if (!v)
            bad("bad integer");
        return *v;
    }
    double real(std::string_view text) const {
        auto v = qt::text::read_real(text);
        if (!v)
            bad("bad number");
        return *v;
    }
    static void put(nb::dict &d, const nb::object &key, nb::object value) {
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }
    void prices(nb::dict &d, const std::vector<std::string_view> &f, std::size_t first) const {
        const Keys &k = keys();
        put(d, k.open, nb::float_(real(f[first])));
        put(d, k.high, nb::float_(real(f[first + 1])));
        put(d, k.low, nb::float_(real(f[first + 2])));
        put(d, k.close, nb::float_(real(f[first + 3])));
    }

    nb::object tab_bar() const {
        std::vector<std::string_view> f = qt::text::split(line_, '\t');
        if (f.size() < 6)
            bad("too few fields");
        std::string_view stamp = f[0];
        std::string date = std::string(slice(stamp, 0, 4)) + std::string(slice(stamp, 5, 7)) +
                           std::string(slice(stamp, 8, 10));
        std::string hhmm = std::string(slice(stamp, 11, 13)) + std::string(slice(stamp, 14, 17));
        const Keys &k = keys();
        nb::dict d;
        put(d, k.code, fname);
        put(d, k.date, nb::int_(integer(date)));
        put(d, k.time, nb::int_(integer(hhmm) * 100000));
        prices(d, f, 1);
        put(d, k.volume, nb::float_(real(f[5])));
        return d;
    }

    // Invalid object for a zero-volume row.
    nb::object comma_bar() const {
        std::vector<std::string_view> f = qt::text::split(line_, ',');
        if (f.size() < 7)
            bad("too few fields");
        double volume = real(f[6]);
        if (!std::isfinite(volume))
            bad("bad volume");
        if (std::trunc(volume) == 0)
            return {};
        const Keys &k = keys();
        nb::dict d;
        put(d, k.code, nb::int_(integer(slice(f[0], 0, 6))));
        put(d, k.date, nb::int_(integer(slice(f[1], 0, 8))));
        put(d, k.time, nb::int_(integer(slice(f[1], 8)) * 100000));
        prices(d, f, 2);
        put(d, k.volume, nb::float_(volume));
        return d;
    }

    bool csv_;
    nb::object record_;
};

struct MinutesTxtReader : MinutesReader {
    MinutesTxtReader(nb::handle a, nb::handle b, nb::handle c, nb::handle d)
        : MinutesReader(false, a, b, c, d) {}
};
struct FutureMinReader : MinutesTxtReader {
    using MinutesTxtReader::MinutesTxtReader;
};
struct MinutesTxt2Reader : MinutesReader {
    MinutesTxt2Reader(nb::handle a, nb::handle b, nb::handle c, nb::handle d)
        : MinutesReader(true, a, b, c, d) {}
};

// --- tick files -----------------------------------------------------------------------

struct TickKind {
    const char *cls, *decoder, *market, *type;
    std::size_t block;
};
constexpr TickKind kTickKinds[] = {
    {"OptTickReader", "parse_opt_tick", "option", "hq", 56},
    {"OptTickReaderV15", "parse_opt_tickV15", "option", "hq", 48},
    {"HqTickReader", "parse_quo_tick", "stock", "hq", 232},
    {"HhqTickReader", "parse_hquo_tick", "stock", "hhq", 44},
    {"OrderTickReader", "parse_order_tick", "stock", "order", 44},
    {"TranSZTickReader", "parse_tran_sz_tick", "stock", "tran", 58},
    {"TranSHTickReader", "parse_tran_sh_tick", "stock", "tran", 46},
    {"IndexTickReader", "parse_index_tick", "stock", "index", 64},
};
constexpr std::size_t kTickCount = std::size(kTickKinds);
std::array<PyTypeObject *, kTickCount> g_tick_types{};
std::array<int, kTickCount> g_layouts{};
std::vector<PyTypeObject *> g_native_types;  // every reader type the process reads natively

class BinReader : public FileReader {
public:
    BinReader(int kind, nb::handle a, nb::handle b, nb::handle c, nb::handle d)
        : FileReader(a, b, c, d), kind_(kind) {
        nb::bytes head = source_read(6);
        const char *h = head.c_str();
        std::size_t n = head.size();
        if (n >= 4 && std::memcmp(h, "QXRW", 4) == 0) {
            max_ver = n > 4 ? static_cast<signed char>(h[4]) : 0;
            min_ver = n > 5 ? static_cast<signed char>(h[5]) : 0;
            pos = 6;
        } else {
            source_seek0();
        }
    }

    ~BinReader() override { Py_XDECREF(code_.text); }

    long long pos = 0;
    int max_ver = 1, min_ver = 1;

    // The waiting record's block, then the next one, whose clock is read
    // once the waiting record is taken: in the window, else in the staged copy.
    Ahead ahead() const override {
        const auto *self = reinterpret_cast<const unsigned char *>(this);
        Ahead a{this, static_cast<std::size_t>(window_ - self), 0, 0, {map_, code_.text}};
        if (map_ && fast_ && !map_->closed() && pos >= 0) {
            std::size_t at = static_cast<std::size_t>(pos);
            a.data = reinterpret_cast<std::uintptr_t>(in_window(at) ? window_ + (at - window_at_)
                                                                    : map_->staged(at));
            a.data_bytes = a.data ? 2 * block_ : 0;
        }
        return a;
    }

    nb::object data() override {
        if (cached_ && !cur_.record)
            record(nb::handle());
        return data_;
    }

    nb::object read(nb::handle self) {
        if (!data_.is_none())
            return data_;
        ready(self);
        if (!whole_block_left()) {
            report_tail();
            return nb::none();
        }
        if (fast_ && map_) {
            map_->check_open();
            data_ = from_map();
            if (cached_)  // peek read only the clock
                cur_.record = data_.ptr();
            return data_;
        }
        nb::bytes b = source_read(block_, block_);
        if (b.size() < block_) {
            report_tail();
            return nb::none();
        }
        nb::object s = nb::steal(PyObject_CallOneArg(g_stream_reader, b.ptr()));
        if (!s.is_valid())
            throw nb::python_error();
        data_ = self.attr("parse_block")(s);
        return data_;
    }

    void step(nb::handle self) {
        ready(self);
        pos += static_cast<long long>(block_);
        data_ = nb::none();
        cached_ = false;
    }

    bool is_end(nb::handle self) {
        ready(self);
        if (block_ == 0)
            return pos == size;
        if (whole_block_left())
            return false;
        report_tail();
        return true;
    }

    const Current *peek(nb::handle self) override {
        if (!cached_ && !peek_clock(self)) {
            nb::object rec = read(self);
            if (rec.is_none())
                return nullptr;
            cur_.record = rec.ptr();
            clock_fields(cur_, cur_.record, clock_slots_);
            cached_ = true;
        }
        return &cur_;
    }
    PyObject *record(nb::handle) override {
        if (!cur_.record) {
            map_->check_open();
            data_ = from_map();
            cur_.record = data_.ptr();
        }
        return cur_.record;
    }
    void advance(nb::handle self) override { step(self); }
    bool ended(nb::handle self) override { return is_end(self); }

private:
    // Fills cur_ with the clock of the block at `pos`, its record left to be
    // built when it is taken (in cache then, not held while it waits); false
    // when the clock cannot be read without the record.
    bool peek_clock(nb::handle self) {
        if (!data_.is_none())
            return false;
        ready(self);
        if (!fast_ || !map_ || !whole_block_left())
            return false;
        map_->check_open();
        const unsigned char *block = block_at();
        long long date = 0, time = 0;
        int got = block ? g_tick_api->clock_of(g_layouts[kind_], block, block_, &date, &time) : 0;
        if (!got)
            return false;
        cur_ = Current{nullptr, time, got == 2, date};
        cached_ = true;
        return true;
    }

    // The block at `pos`, nullptr when the file is shorter than `size` says.
    // Blocks are read from a copy of the file's next bytes kept in the
    // reader, so that a file's records cost one page of its staged copy a
    // window rather than one each: a replay visits thousands of files in
    // turn, and a page of each would outgrow the address translation cache.
    // The copy holds whole blocks of one staged copy of the file.
    const unsigned char *block_at() {
        std::size_t avail = static_cast<std::size_t>(std::max(0LL, end_at()));
        std::size_t at = static_cast<std::size_t>(pos);
        if (avail < at || avail - at < block_)
            return nullptr;
        if (!in_window(at)) {
            window_len_ = map_->copy_units(at, window_, std::min(kWindow, avail - at), block_);
            window_at_ = at;
            if (window_len_ < block_) {  // the file shrank
                window_len_ = 0;
                return nullptr;
            }
        }
        return window_ + (at - window_at_);
    }

    bool in_window(std::size_t at) const {
        return window_len_ && at >= window_at_ && at - window_at_ <= window_len_ - block_;
    }

    void ready(nb::handle self) {
        if (ready_)
            return;
        nb::object b = nb::handle((PyObject *) Py_TYPE(self.ptr())).attr("_block_size_");
        long long block = as_long(b.ptr());
        if (block < 0)
            throw nb::value_error("_block_size_ must not be negative");
        block_ = static_cast<std::size_t>(block);
        fast_ = kind_ >= 0 && Py_TYPE(self.ptr()) == g_tick_types[kind_] && block_ == kTickKinds[kind_].block;
        ready_ = true;
    }

    bool whole_block_left() const {
        return block_ > 0 && pos >= 0 && end_at() - pos >= static_cast<long long>(block_);
    }

    void report_tail() {
        long long rest = end_at() - pos;
        if (tail_reported_ || block_ == 0 || rest <= 0)
            return;
        tail_reported_ = true;
        qt::kit::print(nb::str("{}: {} trailing bytes ignored").format(file_name, rest));
    }

    // The record of the block at `pos`, decoded natively from the window
    // when it is needed, so that it is still in cache when it is judged and
    // handed out; None when the file is shorter than `size` says.
    nb::object from_map() {
        const unsigned char *block = block_at();
        if (!block)
            return nb::none();
        PyObject *record = g_tick_api->decode_record(g_layouts[kind_], block, block_, &code_);
        if (!record)
            throw nb::python_error();
        return nb::steal(record);
    }

    static constexpr std::size_t kWindow = 512;
    static_assert(std::ranges::all_of(kTickKinds, [](const TickKind &k) { return k.block <= kWindow; }),
                  "a block the replay decodes natively must fit in the window");

    int kind_;
    qt::bind::CodeText code_{0, nullptr};  // the code text of the last record built
    bool ready_ = false, fast_ = false, tail_reported_ = false;
    std::size_t block_ = 0;
    nb::object data_ = nb::none();
    std::size_t window_at_ = 0, window_len_ = 0;  // what window_ holds of the mapping
    unsigned char window_[kWindow];               // last: prefetched only where it is read
};

template <int K> struct TickReader : BinReader {
    TickReader(nb::handle a, nb::handle b, nb::handle c, nb::handle d) : BinReader(K, a, b, c, d) {}
};

PyObject *g_abstract_read = nullptr;  // FileReader.read

template <class T, class Cls> void def_init(Cls &cls) {
    cls.def(
        "__init__",
        [](T *t, nb::handle file_name, nb::handle mfile, nb::handle size, nb::handle release_callback) {
            new (t) T(file_name, mfile, size, release_callback);
        },
        nb::arg("file_name").none(), nb::arg("mfile").none(), nb::arg("size").none(),
        nb::arg("release_callback").none() = nb::none());
}

template <class T, class Base>
auto def_minutes(nb::module_ &m, const char *name, nb::handle market, nb::handle type) {
    nb::class_<T, Base> cls(m, name);
    def_init<T>(cls);
    cls.attr("_market") = market;
    cls.attr("_type") = type;
    g_native_types.push_back((PyTypeObject *) cls.ptr());
    return cls;
}

template <int K> void def_tick(nb::module_ &m, nb::handle market_enum, nb::handle type_enum) {
    const TickKind &kind = kTickKinds[K];
    nb::class_<TickReader<K>, BinReader> cls(m, kind.cls);
    def_init<TickReader<K>>(cls);
    cls.attr("_market") = market_enum.attr(kind.market);
    cls.attr("_type") = type_enum.attr(kind.type);
    cls.attr("_block_size_") = kind.block;
    const char *decoder = kind.decoder;
    cls.def(
        "parse_block",
        [decoder](nb::handle, nb::handle s) { return module.attr("TickDecoder").attr(decoder)(s); },
        nb::arg("s").none(), "One record decoded from the block at the reader's cursor.");
    g_tick_types[K] = (PyTypeObject *) cls.ptr();
    g_layouts[K] = g_tick_api->layout_index(decoder);
    if (g_layouts[K] < 0)
        throw std::runtime_error("TickDecoder lacks a decoder");
    g_native_types.push_back(g_tick_types[K]);
}

template <int... K>
void def_ticks(nb::module_ &m, nb::handle market_enum, nb::handle type_enum, std::integer_sequence<int, K...>) {
    (def_tick<K>(m, market_enum, type_enum), ...);
}

}  // namespace

FileReader *native_reader(nb::handle obj) {
    PyTypeObject *t = Py_TYPE(obj.ptr());
    for (PyTypeObject *n : g_native_types)
        if (n == t)
            return nb::inst_ptr<FileReader>(obj);
    return nullptr;
}

std::string extension_of(std::string_view path) {
    std::size_t slash = path.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t lead = last.find_first_not_of('.');
    if (lead == std::string_view::npos)
        return {};
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot < lead)
        return {};
    return std::string(last.substr(dot));
}

nb::object open_mapped(nb::handle path) {
    return nb::cast(new MappedFile(path), nb::rv_policy::take_ownership);
}

void add_readers(nb::module_ &m) {
    ::pthread_atfork(nullptr, nullptr, [] {
        g_pid = ::getpid();
        t_pipe.drop();  // the parent's: a copy of both through one pipe would mix them
    });
    auto *api = static_cast<const qt::bind::TickApi *>(PyCapsule_Import(qt::bind::kTickApiName, 0));
    if (!api)
        throw nb::python_error();
    if (api->version != qt::bind::kTickApiVersion)
        throw nb::import_error("frame.TickDecoder: native interface version mismatch");
    g_tick_api = api;
    g_stream_reader = nb::object(m.attr("stream").attr("stream_reader")).release().ptr();
    nb::object market = m.attr("MARKET"), dtype = m.attr("DATA_TYPE");

    m.def(
        "file_extension",
        [](nb::handle path) {
            nb::str text = nb::str(path);
            return extension_of(text.c_str());
        },
        nb::arg("path").none(), "The extension of the path's final component, dot included.");

    nb::class_<MappedFile>(m, "MappedFile",
                           "A whole file mapped read-only (its descriptor closed at once).")
        .def(nb::init<nb::handle>(), nb::arg("path"))
        .def(
            "read",
            [](MappedFile &f, Py_ssize_t n) {
                f.check_open();
                std::size_t at = std::min(f.pos, f.size());
                nb::bytes out = f.bytes(at, n < 0 ? f.size() - at : static_cast<std::size_t>(n));
                f.pos = at + out.size();
                return out;
            },
            nb::arg("n") = -1)
        .def("readline",
             [](MappedFile &f) {
                 std::string line;
                 f.pos = f.line(f.pos, line);
                 return nb::bytes(line.data(), line.size());
             })
        .def(
            "seek",
            [](MappedFile &f, long long offset, int whence) {
                f.check_open();
                long long base = whence == 0 ? 0 : whence == 1 ? (long long) f.pos : (long long) f.size();
                if (whence < 0 || whence > 2 || base + offset < 0)
                    throw nb::value_error("seek out of range");
                f.pos = static_cast<std::size_t>(base + offset);
                return f.pos;
            },
            nb::arg("offset"), nb::arg("whence") = 0)
        .def("tell", [](MappedFile &f) {
            f.check_open();
            return f.pos;
        })
        .def("size", &MappedFile::size)
        .def("__len__", &MappedFile::size)
        .def_prop_ro("closed", &MappedFile::closed)
        .def("close", &MappedFile::close);

    nb::class_<FileReader> file_reader(m, "FileReader",
                                       "A reader of one recorded data file (abstract: `read`).");
    file_reader
        .def(
            "__init__",
            [](nb::pointer_and_handle<FileReader> self, nb::handle file_name, nb::handle mfile,
               nb::handle size, nb::handle release_callback) {
                // `read` is abstract: a class that does not override it cannot be instantiated.
                nb::handle type((PyObject *) Py_TYPE(self.h.ptr()));
                if (nb::object(type.attr("read")).ptr() == g_abstract_read) {
                    nb::str msg = nb::str("Can't instantiate abstract class {} with abstract method read")
                                      .format(type.attr("__name__"));
                    PyErr_SetObject(PyExc_TypeError, msg.ptr());
                    throw nb::python_error();
                }
                new (self.p) FileReader(file_name, mfile, size, release_callback);
            },
            nb::arg("file_name").none(), nb::arg("mfile").none(), nb::arg("size").none(),
            nb::arg("release_callback").none() = nb::none())
        .def("read", [](FileReader &r) { return r.read_line(); },
             "The current line, the next one loaded first when none is held.")
        .def("step", [](nb::handle self) { nb::inst_ptr<FileReader>(self)->advance(self); },
             "Moves to the next record.")
        .def("is_end", [](nb::handle self) { return nb::inst_ptr<FileReader>(self)->ended(self); },
             "True when no record is left.")
        .def("parse_block", [](nb::handle, nb::handle) { return nb::none(); }, nb::arg("s").none())
        .def("close", &FileReader::close, "Closes the byte source, then calls release_callback.")
        .def_ro("file_name", &FileReader::file_name)
        .def_ro("fname", &FileReader::fname)
        .def_ro("mfile", &FileReader::mfile)
        .def_ro("size", &FileReader::size)
        .def_ro("release_callback", &FileReader::release_callback)
        .def_prop_ro("data", [](FileReader &r) { return r.data(); });
    file_reader.attr("_block_size_") = 0;
    g_abstract_read = nb::object(file_reader.attr("read")).release().ptr();

    nb::class_<BinReader, FileReader> bin(m, "BinReader", "A reader of a tick file, one record per block.");
    bin.def(
           "__init__",
           [](BinReader *t, nb::handle a, nb::handle b, nb::handle c, nb::handle d) {
               new (t) BinReader(-1, a, b, c, d);
           },
           nb::arg("file_name").none(), nb::arg("mfile").none(), nb::arg("size").none(),
           nb::arg("release_callback").none() = nb::none())
        .def("read", [](nb::handle self) { return nb::inst_ptr<BinReader>(self)->read(self); },
             "The current record, decoded at the first call after a step; None when none is left.")
        .def("step", [](nb::handle self) { nb::inst_ptr<BinReader>(self)->step(self); })
        .def("is_end", [](nb::handle self) { return nb::inst_ptr<BinReader>(self)->is_end(self); })
        .def_ro("pos", &BinReader::pos)
        .def_ro("max_ver", &BinReader::max_ver)
        .def_ro("min_ver", &BinReader::min_ver);
    bin.attr("_block_size_") = 0;

    auto minutes_read = [](nb::handle self) {
        return static_cast<MinutesReader *>(nb::inst_ptr<FileReader>(self))->next_bar();
    };
    def_minutes<MinutesTxtReader, FileReader>(m, "MinutesTxtReader", nb::none(), nb::none())
        .def("read", minutes_read, "The current TAB-separated minute bar; {} at the end.");
    def_minutes<FutureMinReader, MinutesTxtReader>(m, "FutureMinReader", market.attr("future"),
                                                   dtype.attr("hq"));
    def_minutes<MinutesTxt2Reader, FileReader>(m, "MinutesTxt2Reader", nb::none(), nb::none())
        .def("read", minutes_read,
             "The current comma-separated minute bar (zero-volume rows passed over); {} at the end.");

    def_ticks(m, market, dtype, std::make_integer_sequence<int, (int) kTickCount>());
}

}  // namespace qt::replay

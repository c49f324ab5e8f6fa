/*
 * Reads and writes text records whose fields are separated by white space and whose lines end in
 * LF, CR or CRLF. On the way out, clean_field, name_field or escape_field strips or encodes the
 * white space inside a value, append_line joins the fields, and AtomicFile writes the text to a
 * temporary file beside the target and renames it into place. On the way in, read_whole fetches
 * the bytes and split_lines checks the UTF-8 and cuts out the fields, which unescape_field can
 * turn back. System errors that stop a read or a save are thrown as std::system_error.
 */
#include "qtcore/record_file.hpp"

#include "qtcore/fd_io.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>

namespace qt::recfile {

namespace {

[[noreturn]] void fail(int err, const std::string &what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Decodes one code point at `p`; false on a malformed sequence.
// Appends the UTF-8 form of a code point below U+10000.
void append_utf8(std::string &out, char32_t c) {
    // Used by unescape_field, which passes white space characters alone. U+00A0 becomes C2 A0 and
    // U+3000 becomes E3 80 80.
    if (c < 0x80) {
        out += (char) c;
    } else if (c < 0x800) {
        out += (char) (0xC0 | (c >> 6));
        out += (char) (0x80 | (c & 0x3F));
    } else {
        out += (char) (0xE0 | (c >> 12));
        out += (char) (0x80 | ((c >> 6) & 0x3F));
        out += (char) (0x80 | (c & 0x3F));
    }
}

// Needs p < end, as the first byte is read unchecked. On failure p and out keep their values, so
// the caller decides how far to skip. E3 80 80 gives cp 0x3, then 0xC0, then 0x3000.
bool next_code_point(const unsigned char *&p, const unsigned char *end, char32_t &out) {
    unsigned char b = *p;
    if (b < 0x80) {
        out = b;
        ++p;
        return true;
    }
    int len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall
    // through to the final false, like stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;  // overlong
        else if (b == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;  // overlong
        else if (b == 0xF4)
            hi = 0x8F;  // past U+10FFFF
    } else {
        return false;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is never read past
    // end.
    if (end - p < len)
        return false;
    for (int i = 1; i < len; ++i) {
        unsigned char c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    p += len;
    out = cp;
    return true;
}

// The process id for temporary names, read once and again in a forked child.
pid_t process_id() {
    static std::atomic<pid_t> pid{0};
    // The child handler zeroes the cached value, so the next call asks again. A child that kept
    // its parent's pid would put it in its temporary names, and once the parent was gone
    // remove_dead_temps in another process could delete files still in use.
    static const bool hooked = [] {
        pthread_atfork(nullptr, nullptr, [] { pid.store(0); });
        return true;
    }();
    (void) hooked;
    // Relaxed order is enough: threads that both see 0 store the same number, and no other data
    // hangs on it.
    pid_t p = pid.load(std::memory_order_relaxed);
    if (p == 0) {
        p = ::getpid();
        pid.store(p, std::memory_order_relaxed);
    }
    return p;
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d", so the result can be opened as
// a directory in each case.
std::string dir_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// lstat does not follow links, so a dangling symbolic link counts as a name that is taken.
bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The field separator test shared by the writers and split_lines. Both sides must agree: a
// character that split_lines treats as a separator but the writers let through would break one
// field into two.
bool is_space(char32_t c) {
    if (c <= 0x20)
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Rewrites a UTF-8 field code point by code point: f(out, c, bytes) appends
// what stands for c; kEmptyField when nothing is left.
template <typename F> std::string map_field(std::string_view utf8, F &&f) {
    // The size is a first guess; escaping can make the result longer, as one space turns into six
    // characters.
    std::string out;
    out.reserve(utf8.size());
    auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    auto *end = p + utf8.size();
    while (p < end) {
        auto *start = p;
        char32_t c;
        // next_code_point leaves p alone on failure, so p is moved by one byte here. Zero is
        // neither white space nor a backslash, so the callbacks below copy the byte unchanged.
        if (!next_code_point(p, end, c))
            c = 0, p = start + 1;  // not reached for valid input; keep the byte
        f(out, c, std::string_view(reinterpret_cast<const char *>(start), p - start));
    }
    // split_lines cannot see an empty field between two separators, so a placeholder keeps the
    // later fields in their columns.
    if (out.empty())
        out = kEmptyField;
    return out;
}

}  // namespace

std::string clean_field(std::string_view utf8) {
    return map_field(utf8, [](std::string &out, char32_t c, std::string_view bytes) {
        if (!is_space(c))
            out += bytes;
    });
}

// Drops white space like clean_field but doubles backslashes, so unescape_field gives back the
// name without its white space.
std::string name_field(std::string_view utf8) {
    return map_field(utf8, [](std::string &out, char32_t c, std::string_view bytes) {
        if (c == '\\')
            out += "\\\\";
        else if (!is_space(c))
            out += bytes;
    });
}

std::string escape_field(std::string_view utf8) {
    return map_field(utf8, [](std::string &out, char32_t c, std::string_view bytes) {
        static const char hex[] = "0123456789ABCDEF";
        if (c == '\\') {
            out += "\\\\";
        } else if (is_space(c)) {  // every white space character is below U+10000
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[(c >> shift) & 0xF];
        } else {
            out += bytes;
        }
    });
}

// Undoes escape_field in one pass from left to right. Sequences that escape_field does not produce
// are kept as written: \n stays two characters, and so does a lone backslash at the end.
std::string unescape_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9')
            return h - '0';
        if (h >= 'A' && h <= 'F')
            return h - 'A' + 10;
        if (h >= 'a' && h <= 'f')
            return h - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\' || i + 1 >= field.size()) {
            out += field[i];
        } else if (field[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (field[i + 1] == 'u' && i + 6 <= field.size()) {
            char32_t c = 0;
            bool ok = true;
            for (std::size_t k = i + 2; k < i + 6 && ok; ++k) {
                int v = hex(field[k]);
                ok = v >= 0;
                c = (c << 4) | (char32_t) (ok ? v : 0);
            }
            if (ok && is_space(c)) {
                append_utf8(out, c);
                // Five more characters are consumed here and the loop's own ++i takes the sixth.
                i += 5;
            } else {
                out += field[i];
            }
        } else {
            out += field[i];
        }
    }
    return out;
}

std::optional<std::vector<Line>> split_lines(std::string_view text, std::size_t *bad_line) {
    std::vector<Line> lines;
    Line line;
    line.number = 1;
    auto *base = reinterpret_cast<const unsigned char *>(text.data());
    auto *p = base, *end = base + text.size();
    const unsigned char *field = nullptr;  // start of the field being read
    bool after_cr = false;                 // an LF right after a CR ends no line of its own
    auto close_field = [&](const unsigned char *at) {
        if (field)
            line.fields.emplace_back(text.data() + (field - base), at - field);
        field = nullptr;
    };
    while (p < end) {
        auto *start = p;
        char32_t c;
        if (!next_code_point(p, end, c)) {
            if (bad_line)
                *bad_line = line.number;
            return std::nullopt;
        }
        if (c == '\n' || c == '\r') {
            close_field(start);
            if (c == '\n' && after_cr) {
                after_cr = false;
                line.start = static_cast<std::size_t>(p - base);
                continue;
            }
            std::size_t next = line.number + 1;
            // Stays false for a last line without a terminator, which lets a caller tell a
            // possibly half-written line from a finished one.
            line.ended = true;
            if (!line.fields.empty())
                lines.push_back(std::move(line));
            line = Line{next, {}, false, static_cast<std::size_t>(p - base)};
            after_cr = c == '\r';
            continue;
        }
        after_cr = false;
        // LF and CR were dealt with above. Other characters that Unicode counts as line breaks,
        // such as U+0085 and U+2028, separate fields here and do not end a line.
        if (is_space(c)) {
            close_field(start);
        } else if (!field) {
            field = start;
        }
    }
    // The text may end inside a field, with no separator to close it.
    close_field(end);
    if (!line.fields.empty())
        lines.push_back(std::move(line));
    return lines;
}

// Cuts off an unfinished last line: "a\nb" gives "a\n", and text without a terminator gives an
// empty view.
std::string_view whole_lines(std::string_view text) {
    std::size_t end = text.find_last_of("\r\n");
    return text.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// Writes the fields as they are. They must already be free of white space and not empty, or
// split_lines will find different columns.
void append_line(std::string &out, const std::vector<std::string> &fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += '\t';
        out += fields[i];
    }
    out += '\n';
}

std::optional<std::string> read_whole(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a path that runs through something that is not a directory, is a
        // normal answer and not an error.
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        fail(errno, path);
    }
    std::string data;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // close may overwrite errno, so the cause is saved first.
            int err = errno;
            ::close(fd);
            fail(err, path);
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Creates one level; a missing parent throws. An existing directory is accepted, also through a
// symbolic link, since stat follows it.
void ensure_dir(const std::string &name) {
    if (::mkdir(name.c_str(), 0777) == 0)
        return;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    fail(err, name);
}

namespace {

// The pid of a temporary name's middle "<pid>.<n>" as written (decimal, no
// sign, no leading zero); 0 when it is not of that form.
pid_t temp_pid(std::string_view mid) {
    auto number = [](std::string_view t) {
        if (t.empty() || (t[0] == '0' && t.size() > 1))
            return false;
        for (char c : t)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    auto dot = mid.find('.');
    // The part after the first dot must be a number as well, so "12.3.4" is refused.
    if (dot == std::string_view::npos || !number(mid.substr(0, dot)) || !number(mid.substr(dot + 1)))
        return 0;
    long long pid = 0;
    auto [end, ec] = std::from_chars(mid.data(), mid.data() + dot, pid);
    // from_chars reports a number too long for long long through ec, and the upper bound keeps the
    // cast to pid_t from changing the value.
    if (ec != std::errc() || pid < 1 || pid > INT_MAX)
        return 0;
    return static_cast<pid_t>(pid);
}

// Removes the temporary files ".<base>.<pid>.<n>.tmp" in `dir` of processes
// that no longer exist (a save killed mid-way), once per directory and record
// in a process. A pid that is running, or that this process may not signal,
// keeps its files.
void remove_dead_temps(const std::string &dir, const std::string &base) {
    static std::mutex *mutex = [] {
        pthread_atfork(nullptr, nullptr, [] { mutex = new std::mutex; });  // a lock held at fork stays held
        return new std::mutex;
    }();
    // Keyed by device and inode, so two spellings of the same directory count as one.
    static std::set<std::tuple<dev_t, ino_t, std::string>> done;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return;
    {
        std::lock_guard lock(*mutex);
        if (!done.emplace(st.st_dev, st.st_ino, base).second)
            return;
    }
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    const std::string head = "." + base + ".";
    const pid_t self = process_id();
    while (const dirent *entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        // The 4 is the length of ".tmp", and the strict bound demands at least one character
        // between. With base "a.txt", ".a.txt.123.0.tmp" has 16 characters and a 7 character head,
        // which leaves "123.0".
        if (name.size() <= head.size() + 4 || !name.starts_with(head) || !name.ends_with(".tmp"))
            continue;
        pid_t pid = temp_pid(name.substr(head.size(), name.size() - head.size() - 4));
        // Signal 0 tests for the process without sending anything. ESRCH alone proves that it is
        // gone; EPERM means that it runs under another user.
        if (pid == 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

}  // namespace

// Opens the temporary file in the target's own directory, because rename cannot cross file
// systems. The target is not touched until commit. The shared counter gives threads of one process
// different names.
AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    static std::atomic<unsigned> counter{0};
    std::string dir = dir_of(path_);
    auto slash = path_.rfind('/');
    std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A name left by a killed process with the same pid is skipped (O_EXCL).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        tmp_ = dir + "/." + base + "." + std::to_string(process_id()) + "." +
               std::to_string(counter++) + ".tmp";
        fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            remove_dead_temps(dir, base);
            return;
        }
        // EEXIST moves on to the next counter value; other errors, such as a missing directory,
        // would fail again with any name.
        if (errno != EEXIST)
            fail(errno, path_);
    }
    fail(EEXIST, path_);
}

AtomicFile::~AtomicFile() { discard(); }

// Safe to repeat, as both members are reset once handled. It is the way out for failed commits and
// for objects destroyed without a commit, and does nothing after a successful one.
void AtomicFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tmp_.empty()) {
        ::unlink(tmp_.c_str());
        tmp_.clear();
    }
}

// Good for one call: afterwards the descriptor is closed, whether the save worked or not. A reader
// of the path sees either the old content or the new, since rename swaps the name in one step.
void AtomicFile::commit(std::string_view content) {
    if (int err = fdio::write_all(fd_, content.data(), content.size())) {
        discard();
        fail(err, path_);
    }
    struct stat old;
    // A replaced file keeps its permission bits. A new one has those that open gave it under the
    // umask.
    if (::stat(path_.c_str(), &old) == 0 && ::fchmod(fd_, old.st_mode & 07777) != 0) {
        int err = errno;
        discard();
        fail(err, path_);
    }
    int rc = ::close(fd_);
    // Cleared before the result is looked at, so that discard does not close the number a second
    // time.
    fd_ = -1;
    if (rc != 0 || ::rename(tmp_.c_str(), path_.c_str()) != 0) {
        int err = errno;
        discard();
        fail(err, path_);
    }
    // The name now belongs to the finished file; clearing it keeps the destructor from unlinking
    // anything.
    tmp_.clear();
}

// Saves under the first free name instead of replacing path_, which here places the temporary file
// and labels errors. Returns the name used, or an empty string if the temporary file had vanished
// before the move.
std::string AtomicFile::commit_free(std::string_view content, const std::string &stem, const std::string &ext) {
    if (int err = fdio::write_all(fd_, content.data(), content.size())) {
        discard();
        fail(err, path_);
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        int err = errno;
        discard();
        fail(err, path_);
    }
    try {
        std::string to = move_to_free_name(tmp_, stem, ext);
        tmp_.clear();
        return to;
    } catch (...) {
        discard();
        throw;
    }
}

// Tries stem + ext, then stem_1 + ext, stem_2 + ext and so on, so "out" and ".txt" give out.txt,
// then out_1.txt. The stem must carry its directory. An empty result means that the source is
// gone.
std::string move_to_free_name(const std::string &from, const std::string &stem,
                              const std::string &ext) {
    for (unsigned n = 0;; ++n) {
        std::string to = n == 0 ? stem + ext : stem + "_" + std::to_string(n) + ext;
        // The kernel checks and renames in one step, so two processes cannot both take the same
        // name.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        int err = errno;
        if (err == EEXIST)
            continue;
        // ENOENT can also mean that the target's directory is missing. That case still has its
        // source and is thrown below.
        if (err == ENOENT && !exists(from))
            return {};
        if (err != EINVAL && err != ENOSYS)
            fail(err, from);
        // A file system without no-replace renames: check, then rename.
        if (exists(to))
            continue;
        if (::rename(from.c_str(), to.c_str()) != 0)
            fail(errno, from);
        return to;
    }
}

}  // namespace qt::recfile

/*
 * Appends lines to a log file shared between threads and processes, and diverts them to a fallback
 * file when that fails. write_line() holds the mutex throughout, reopens the file if it was
 * closed, takes an flock, writes and unlocks. Failures to reopen, lock or write become timestamped
 * records holding the error and the line.
 */
#include "qtcore/log_file.hpp"

#include "qtcore/fd_io.hpp"
#include "qtcore/fs_tree.hpp"
#include "qtcore/record_file.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qt::logfile {

// A relative name, so the file lands in the current working directory.
const char *const kFallbackFile = "log_error.txt";

// Returns -1 for a malformed mode and -2 for a well-formed binary one; letters may come in any
// order, so "+a" equals "a+".
int open_flags(std::string_view mode) {
    int rwax = 0, plus = 0, text = 0, binary = 0, base = 0;
    for (char c : mode) {
        switch (c) {
        case 'r': case 'w': case 'a': case 'x':
            ++rwax;
            base = c;
            break;
        case '+': ++plus; break;
        case 't': ++text; break;
        case 'b': ++binary; break;
        default: return -1;
        }
    }
    if (rwax != 1 || plus > 1 || text > 1 || binary > 1 || (text && binary))
        return -1;
    if (binary)
        return -2;
    int flags = O_CLOEXEC;
    switch (base) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    case 'x': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL; break;
    }
    return flags;
}

namespace {

// Fills from the right with leading zeros: 7 in width 2 gives "07". Digits beyond the width are
// dropped.
void put_digits(char *out, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

// Writes exactly 27 bytes with no terminator: 19 of date and time, a dot, six of microseconds,
// then sep.
void format_local_time(char *out, char sep) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The date and time of day change once a second; keep them per thread.
    thread_local time_t cached_sec = -1;
    thread_local char head[19];
    if (ts.tv_sec != cached_sec) {
        tm t{};
        localtime_r(&ts.tv_sec, &t);
        put_digits(head, t.tm_year + 1900L, 4);
        head[4] = '-';
        put_digits(head + 5, t.tm_mon + 1, 2);
        head[7] = '-';
        put_digits(head + 8, t.tm_mday, 2);
        head[10] = ' ';
        put_digits(head + 11, t.tm_hour, 2);
        head[13] = ':';
        put_digits(head + 14, t.tm_min, 2);
        head[16] = ':';
        put_digits(head + 17, t.tm_sec, 2);
        cached_sec = ts.tv_sec;
    }
    std::memcpy(out, head, sizeof head);
    out[19] = '.';
    put_digits(out + 20, ts.tv_nsec / 1000, 6);
    out[26] = sep;
}

std::string errno_text(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

int append_error_record(std::string_view error, std::string_view line) {
    std::string record(kTimeTextSize, ' ');
    format_local_time(record.data(), ' ');
    record += ' ';
    record += error;
    record += ',';
    record += line;
    record += '\n';
    int fd = ::open(kFallbackFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int err = fdio::write_all(fd, record.data(), record.size());
    ::close(fd);
    return err;
}

// Returns 0 or an error number; the path and flags are stored only on success, for reopen_locked()
// to use.
int LogFile::open(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
        // the file's own folder is made on first use (not its parents)
        std::string dir = fstree::split(path).first;
        if (dir.empty())
            return ENOENT;
        try {
            recfile::ensure_dir(dir);
        } catch (const std::system_error &e) {
            return e.code().value();
        }
        fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0)
        return errno;
    fd_ = fd;
    path_ = path;
    flags_ = flags;
    return 0;
}

// Opens a closed file again, appending: its lines so far stay.
int LogFile::reopen_locked() {
    // O_TRUNC would wipe the earlier lines, and O_EXCL would fail because the file already exists.
    int fd = ::open(path_.c_str(), (flags_ & ~(O_TRUNC | O_EXCL)) | O_APPEND, 0666);
    if (fd < 0)
        return errno;
    fd_ = fd;
    return 0;
}

LogFile::~LogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The path is kept, so a later write_line() opens the file again.
void LogFile::close() {
    std::lock_guard<std::mutex> guard(mu_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Returns 0 when the line reached the log or the fallback file; nonzero means the fallback failed
// too.
int LogFile::write_line(std::string_view line) {
    // flock does not exclude threads sharing this descriptor: the mutex does.
    std::lock_guard<std::mutex> guard(mu_);
    std::string_view text = line;
    // The record adds its own newline, so one is removed from the copy; the log gets the line as
    // passed.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (fd_ < 0) {
        if (path_.empty())
            return append_error_record("I/O operation on closed file.", text);
        if (int err = reopen_locked())
            return append_error_record(errno_text(err), text);
    }

    bool locked = false;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        // Polls every 10 ms with no limit, still holding the mutex, so other threads wait as well.
        if (err == EWOULDBLOCK) {  // held by another holder: wait for it
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
            continue;
        }
        // The line is recorded in the fallback and then still written to the log, so it can appear
        // in both.
        if (int rc = append_error_record(errno_text(err), text))
            return rc;
        break;  // write without the lock
    }

    int rc = 0;
    if (int err = fdio::write_or_cut(fd_, line.data(), line.size()))
        rc = append_error_record(errno_text(err), text);

    if (locked) {
        while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
        }
    }
    return rc;
}

}  // namespace qt::logfile

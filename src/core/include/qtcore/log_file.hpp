// Line-oriented log file: every line is written whole under an in-process
// mutex and an exclusive flock on the file, so threads and processes that
// share the file take turns line by line.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace qt::logfile {

// Open flags for a Python-style text mode ("w", "a", "r+", "x", ...);
// -1 when the mode is not one a text file can be opened with.
int open_flags(std::string_view mode);

// Local time "YYYY-mm-dd HH:MM:SS.ffffff" followed by `sep`; writes 27 bytes.
constexpr std::size_t kTimeTextSize = 27;
void format_local_time(char *out, char sep);

// Appends "<time> <error>,<line>\n" to the fallback file in the working
// directory. Returns 0 or the errno of the failed append.
int append_error_record(std::string_view error, std::string_view line);

// Text of an errno as Python shows an OSError: "[Errno 9] Bad file descriptor".
std::string errno_text(int err);

extern const char *const kFallbackFile;  // "log_error.txt"

class LogFile {
public:
    // Opens `path` with open(2) flags, making its folder when that is missing
    // (a creating mode; the folder's parent must exist); returns 0 or the
    // errno of the failure.
    int open(const std::string &path, int flags);
    ~LogFile();

    bool closed() const { return fd_ < 0; }
    int fileno() const { return fd_; }

    // Closes the file once every writer has left it.
    void close();

    // Writes `line` (which ends with its line feed) as one write: waits for
    // the file lock in 10 ms steps while another holder has it. A closed file
    // is opened again for appending first. A failure to lock for any other
    // reason, to reopen or to write, is recorded in the fallback file and the
    // call goes on; the part of a line a failed write left at the end of the
    // file is cut off again. Returns 0, or the errno of a failed record.
    int write_line(std::string_view line);

private:
    int reopen_locked();

    std::mutex mu_;
    int fd_ = -1;
    std::string path_;
    int flags_ = 0;
};

}  // namespace qt::logfile

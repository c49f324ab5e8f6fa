/*
 * Writes to file descriptors so that a failure leaves little partial data behind. append_lines
 * first cuts off an unfinished last line, then hands over to write_or_cut, which runs write_all
 * and tries to truncate what a failed write left. Errors come back as errno values with 0 for
 * success, and interrupted reads, writes and truncations are retried.
 */
#include "qtcore/fd_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qt::fdio {

namespace {

int truncate_to(int fd, off_t size) {
    while (::ftruncate(fd, size) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

// The size of the file without the partial line it ends with (lines end at LF
// or CR); -1 on failure.
off_t whole_lines_size(int fd, off_t size) {
    char buf[4096];
    off_t end = size;
    while (end > 0) {
        std::size_t n = end < (off_t) sizeof buf ? (std::size_t) end : sizeof buf;
        ssize_t got = ::pread(fd, buf, n, end - (off_t) n);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if ((std::size_t) got != n) {
            errno = EIO;
            return -1;
        }
        // Scans backwards from the end of the block: for "ab", LF, "cd" the match is at i = 3,
        // giving 5 - 5 + 3 = 3. A file without a line end yields 0, so append_lines empties it.
        for (std::size_t i = n; i > 0; --i)
            if (buf[i - 1] == '\n' || buf[i - 1] == '\r')
                return end - (off_t) n + (off_t) i;
        end -= (off_t) n;
    }
    return 0;
}

}  // namespace

int write_all(int fd, const char *data, std::size_t size, std::size_t *written) {
    std::size_t done = 0;
    int err = 0;
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        data += n;
        done += static_cast<std::size_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    if (written)
        *written = done;
    return err;
}

int write_or_cut(int fd, const char *data, std::size_t size) {
    std::size_t written = 0;
    int err = write_all(fd, data, size, &written);
    if (!err || !written)
        return err;
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != end)
        return err;  // not at the end of a regular file: nothing can be undone
    // If 30 of 50 bytes reached the end of a 100-byte file, end is 130 and the cut goes back to
    // 100.
    off_t start = end - static_cast<off_t>(written);
    if (truncate_to(fd, start) == 0)
        ::lseek(fd, start, SEEK_SET);
    return err;
}

int append_lines(int fd, const char *data, std::size_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        off_t whole = whole_lines_size(fd, st.st_size);
        if (whole < 0)
            return errno;
        if (whole != st.st_size)
            if (int err = truncate_to(fd, whole))
                return err;
    }
    // Nothing here seeks, so the descriptor itself has to write at the end of the file, as with
    // O_APPEND.
    return write_or_cut(fd, data, size);
}

}  // namespace qt::fdio

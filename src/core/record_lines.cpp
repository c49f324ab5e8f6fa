/*
 * Helpers for white space separated record text: read_file loads it, split_records cuts it into
 * lines and fields, and save_atomic replaces a file through a temporary one. Decoding is lenient
 * and assumes valid UTF-8. The fields are views into the caller's text, which must outlive them.
 * File errors are thrown as FileError with the errno and the path.
 */
#include "qtcore/record_lines.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qt::record_lines {

namespace {

// Decodes one UTF-8 sequence at s[i] (valid input assumed); advances i.
char32_t next_char(std::string_view s, std::size_t &i) {
    // The length comes from the first byte alone. A sequence cut off at the end can leave i past
    // s.size(); the callers' loops stop there and substr clamps the length.
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Adds one entry for a line that has fields and none for a blank one. Runs of white space act as
// one separator, so empty fields do not arise.
void fields_of(std::string_view line, std::vector<std::vector<std::string_view>> &out) {
    std::vector<std::string_view> fields;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < line.size()) {
        std::size_t at = i;
        if (is_space(next_char(line, i))) {
            if (start != std::string_view::npos)
                fields.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos)
        fields.push_back(line.substr(start));
    if (!fields.empty())
        out.push_back(std::move(fields));
}

}  // namespace

bool is_space(char32_t c) {
    if (c <= 0x20)
        return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// A path that does not exist gives nullopt. Any other failure throws, including one from open
// after stat has succeeded.
std::optional<std::string> read_file(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw FileError(errno, path);
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(errno, path);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            throw FileError(e, path);
        }
        if (got == 0)
            break;
        data.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

// Lines end at LF, CR or CRLF. Scanning single bytes is sound because every byte of a multi-byte
// UTF-8 sequence is 0x80 or above. Blank lines leave no entry, so an index in the result is not a
// line number.
std::vector<std::vector<std::string_view>> split_records(std::string_view text) {
    std::vector<std::vector<std::string_view>> out;
    std::size_t begin = 0;
    // Runs one step past the last byte so that a final line without a terminator is handed over
    // too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
            fields_of(text.substr(begin, i - begin), out);
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
                ++i;
            begin = i + 1;
        }
    }
    return out;
}

// Fixed-point text with the given number of decimals. NaN is handled apart because printf may
// print a sign with it.
std::string fixed_text(double x, int places) {
    if (std::isnan(x))
        return "nan";
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", places, x);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    // The text did not fit, and n is its full length without the terminator. For n = 600 the
    // string gets 601 characters for the second call and is then cut back to 600.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", places, x);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Unlike the fields_of path this joins what is left: "a b" gives "ab", and text of white space
// alone gives an empty string.
std::string without_spaces(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        if (!is_space(next_char(text, i)))
            out.append(text.substr(at, i - at));
    }
    return out;
}

// Creates the last path component; a missing parent throws.
void ensure_dir(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw FileError(errno, dir);
}

void save_atomic(const std::string &path, std::string_view data) {
    // A fresh name beside the file; O_EXCL keeps two writers apart and the
    // mode follows the umask like any new file.
    static std::atomic<unsigned> serial{0};
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || tries > 100))
            throw FileError(errno, path);
    }
    // Takes the error as an argument because close and unlink may change errno. Removes the
    // temporary file, so a failed save leaves the old file as it was.
    auto fail = [&](int e) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        throw FileError(e, path);
    };
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        // write may take fewer bytes than asked: after 4 of 10 the next call starts at offset 4
        // with 6 left.
        done += static_cast<std::size_t>(put);
    }
    int rc = ::close(fd);
    // Keeps the fail lambda from closing the descriptor again.
    fd = -1;
    if (rc != 0)
        fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail(errno);
}

}  // namespace qt::record_lines

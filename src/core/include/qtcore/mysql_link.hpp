// A native MySQL/MariaDB client connection over the system's client library
// (libmariadb, loaded at run time), for bulk reads that should not pay for a
// Python driver's per-row work. Text protocol: every value arrives as text
// with its column kind.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qt::sql {

// A failed connect or statement: the server's (or client's) error number,
// SQL state and message.
struct LinkError : std::runtime_error {
    LinkError(unsigned code, std::string state, const std::string &message)
        : std::runtime_error(message), code(code), state(std::move(state)) {}
    // An error of the client library itself (2000..2999): no answer, a lost
    // or broken connection; the connection is no longer of use.
    bool client_side() const { return code >= 2000 && code < 3000; }
    unsigned code;
    std::string state;
};

struct LinkSettings {
    std::string host, user, password, database, charset;
    unsigned port = 3306;
    unsigned connect_timeout = 10;  // seconds
    unsigned io_timeout = 600;      // seconds, per read or write
};

// How a column's text converts.
enum class ColumnKind { integer, real, decimal, text };

// A column as the server describes it: field type, flags, character set number.
struct Column {
    int type;
    unsigned flags, charsetnr;
};

class Link {
public:
    // True when the client library can be loaded.
    static bool available();

    // Connects (TCP); throws LinkError.
    explicit Link(const LinkSettings &settings);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // `text` as a quoted SQL string literal in the connection's character set.
    std::string quote(std::string_view text) const;

    // All rows of one statement, stored client-side.
    class Rows {
    public:
        ~Rows();
        Rows(Rows &&other) noexcept;
        Rows(const Rows &) = delete;
        size_t columns() const { return kinds_.size(); }
        // Number of rows stored.
        size_t count() const;
        ColumnKind kind(size_t i) const { return kinds_[i]; }
        const Column &column(size_t i) const { return columns_[i]; }
        // Advances to the next row; false after the last.
        bool next();
        // The current row's value; null() for SQL NULL.
        bool null(size_t i) const { return row_[i] == nullptr; }
        std::string_view at(size_t i) const { return {row_[i], lengths_[i]}; }

    private:
        friend class Link;
        explicit Rows(void *result);
        void *result_;
        std::vector<ColumnKind> kinds_;
        std::vector<Column> columns_;
        char **row_ = nullptr;
        unsigned long *lengths_ = nullptr;
    };

    // Runs one statement and stores its rows; throws LinkError.
    Rows query(const std::string &sql);
    // The same in two steps, so that the caller may work while the server
    // runs the statement: send() one statement, then receive() its rows
    // before anything else goes over the connection. Throw LinkError.
    void send(const std::string &sql);
    Rows receive();

private:
    [[noreturn]] void fail() const;
    void *handle_;
};

}  // namespace qt::sql

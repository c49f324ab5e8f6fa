// Native client connection over libmariadb's C API, resolved with dlopen so
// that nothing links against it at build time.
#include "qtcore/mysql_link.hpp"

#include <dlfcn.h>

#include <mutex>

namespace qt::sql {

namespace {

// The leading part of the client library's column description.
struct Field {
    // The library fills this struct and the code reads it through a pointer, so the order and
    // types of the members must match the library's own layout up to `type`. Members after that
    // can be left out, since no Field is created or copied here.
    char *name, *org_name, *table, *org_table, *db, *catalog, *def;
    unsigned long length, max_length;
    unsigned int name_length, org_name_length, table_length, org_table_length, db_length,
        catalog_length, def_length, flags, decimals, charsetnr;
    int type;
};

// These numbers go to mysql_options as plain ints, so they must equal the values of the library's
// own option enum.
enum Option { kConnectTimeout = 0, kCharsetName = 7, kProtocol = 9, kReadTimeout = 11, kWriteTimeout = 12 };
constexpr unsigned kProtocolTcp = 1;

// Filled once by api() and only read afterwards. The pointers may be called only when `loaded` is
// true, because a failed lookup leaves the ones after it null.
struct Api {
    void *(*init)(void *);
    int (*options)(void *, int, const void *);
    void *(*real_connect)(void *, const char *, const char *, const char *, const char *, unsigned,
                          const char *, unsigned long);
    int (*real_query)(void *, const char *, unsigned long);
    int (*send_query)(void *, const char *, unsigned long);  // optional, with read_query_result
    char (*read_query_result)(void *);
    void *(*store_result)(void *);
    unsigned (*num_fields)(void *);
    unsigned long long (*num_rows)(void *);
    Field *(*fetch_field_direct)(void *, unsigned);
    char **(*fetch_row)(void *);
    unsigned long *(*fetch_lengths)(void *);
    void (*free_result)(void *);
    unsigned (*err_no)(void *);
    const char *(*error)(void *);
    const char *(*sqlstate)(void *);
    unsigned long (*escape)(void *, char *, const char *, unsigned long);
    void (*close)(void *);
    bool loaded = false;
};

// Writes `fn` even when the symbol is missing, so a failed lookup leaves it null instead of unset.
template <typename T> bool bind(void *lib, T &fn, const char *name) {
    fn = reinterpret_cast<T>(dlsym(lib, name));
    return fn != nullptr;
}

// Loads the library on the first call, with call_once holding back other threads until the table
// is complete. A failed load is final too, since the lambda returns normally and is not run again.
// The library is never closed, which keeps the pointers valid until the process ends.
const Api &api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        void *lib = nullptr;
        // The first name that opens is the one used, even if a required symbol then proves
        // missing. RTLD_NOW makes unresolved symbols fail here and not at a later call.
        for (const char *name : {"libmariadb.so.3", "libmariadb.so", "libmysqlclient.so.21"})
            if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)))
                break;
        if (!lib)
            return;
        a.loaded = bind(lib, a.init, "mysql_init") && bind(lib, a.options, "mysql_options") &&
                   bind(lib, a.real_connect, "mysql_real_connect") &&
                   bind(lib, a.real_query, "mysql_real_query") &&
                   bind(lib, a.store_result, "mysql_store_result") &&
                   bind(lib, a.num_fields, "mysql_num_fields") &&
                   bind(lib, a.num_rows, "mysql_num_rows") &&
                   bind(lib, a.fetch_field_direct, "mysql_fetch_field_direct") &&
                   bind(lib, a.fetch_row, "mysql_fetch_row") &&
                   bind(lib, a.fetch_lengths, "mysql_fetch_lengths") &&
                   bind(lib, a.free_result, "mysql_free_result") &&
                   bind(lib, a.err_no, "mysql_errno") && bind(lib, a.error, "mysql_error") &&
                   bind(lib, a.sqlstate, "mysql_sqlstate") &&
                   bind(lib, a.escape, "mysql_real_escape_string") &&
                   bind(lib, a.close, "mysql_close");
        // The two calls work only as a pair, so a null send_query stands for the absence of either
        // and switches both send() and receive() to the blocking path.
        if (!bind(lib, a.send_query, "mysql_send_query") ||
            !bind(lib, a.read_query_result, "mysql_read_query_result"))
            a.send_query = nullptr;
    });
    return a;
}

// Maps the protocol's column type numbers. Whatever is not listed, such as dates, strings and
// blobs, is handled as text.
ColumnKind kind_of(int type) {
    switch (type) {
    case 1: case 2: case 3: case 8: case 9: case 13:  // tiny, short, long, longlong, int24, year
        return ColumnKind::integer;
    case 4: case 5:  // float, double
        return ColumnKind::real;
    case 0: case 246:  // decimal, newdecimal
        return ColumnKind::decimal;
    default:
        return ColumnKind::text;
    }
}

}  // namespace

bool Link::available() { return api().loaded; }

// A constructor that throws gets no destructor call, so the failure path after mysql_init has to
// close the handle itself.
Link::Link(const LinkSettings &s) : handle_(nullptr) {
    const Api &a = api();
    if (!a.loaded)
        throw LinkError(2000, "HY000", "the MySQL client library is not available");
    handle_ = a.init(nullptr);
    if (!handle_)
        throw LinkError(2008, "HY000", "out of memory for a MySQL connection");
    // Options take effect at connect time, so they must all be set before real_connect.
    a.options(handle_, kConnectTimeout, &s.connect_timeout);
    a.options(handle_, kReadTimeout, &s.io_timeout);
    a.options(handle_, kWriteTimeout, &s.io_timeout);
    // Without this, the client library would use a Unix socket for the host "localhost".
    a.options(handle_, kProtocol, &kProtocolTcp);
    if (!s.charset.empty())
        a.options(handle_, kCharsetName, s.charset.c_str());
    if (!a.real_connect(handle_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                        s.database.empty() ? nullptr : s.database.c_str(), s.port, nullptr, 0)) {
        // The error is read before the close because its code and text live in the handle.
        LinkError error(a.err_no(handle_), a.sqlstate(handle_), a.error(handle_));
        a.close(handle_);
        handle_ = nullptr;
        throw error;
    }
}

Link::~Link() {
    if (handle_)
        api().close(handle_);
}

// Reports the handle's last error, so call it straight after the failing call, before another
// library call replaces that error.
void Link::fail() const {
    const Api &a = api();
    throw LinkError(a.err_no(handle_), a.sqlstate(handle_), a.error(handle_));
}

// Escaping can double each byte, and two quotes and the library's terminating null come on top,
// hence 2n + 3. For a'b the buffer has 9 bytes, escape returns 4, the closing quote overwrites the
// null at index 5 and the result is cut to 6.
std::string Link::quote(std::string_view text) const {
    std::string out(text.size() * 2 + 3, '\0');
    out[0] = '\'';
    unsigned long n = api().escape(handle_, out.data() + 1, text.data(), text.size());
    if (n == static_cast<unsigned long>(-1))
        fail();
    out[n + 1] = '\'';
    out.resize(n + 2);
    return out;
}

Link::Rows Link::query(const std::string &sql) {
    send(sql);
    return receive();
}

// With send_query this returns once the statement is written, and receive() must collect the
// answer before the next send. With real_query the wait for the server happens here.
void Link::send(const std::string &sql) {
    const Api &a = api();
    if ((a.send_query ? a.send_query : a.real_query)(handle_, sql.data(), sql.size()) != 0)
        fail();
}

Link::Rows Link::receive() {
    const Api &a = api();
    if (a.send_query && a.read_query_result(handle_) != 0)
        fail();
    void *result = a.store_result(handle_);
    // A null result is normal for a statement that yields no columns, such as an UPDATE. Only the
    // error number tells that from a failure.
    if (!result && a.err_no(handle_) != 0)
        fail();
    return Rows(result);
}

// Takes ownership of the result. A null one gives an object with no columns and no rows.
Link::Rows::Rows(void *result) : result_(result) {
    if (!result_)
        return;
    const Api &a = api();
    unsigned n = a.num_fields(result_);
    kinds_.reserve(n);
    columns_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        const Field *f = a.fetch_field_direct(result_, i);
        kinds_.push_back(kind_of(f->type));
        columns_.push_back({f->type, f->flags, f->charsetnr});
    }
}

// The row and length pointers refer to memory of the result, not of the Rows object, so they
// survive the move. Clearing the source keeps the result from being freed twice.
Link::Rows::Rows(Rows &&other) noexcept
    : result_(other.result_), kinds_(std::move(other.kinds_)), columns_(std::move(other.columns_)),
      row_(other.row_),
      lengths_(other.lengths_) {
    other.result_ = nullptr;
}

Link::Rows::~Rows() {
    if (result_)
        api().free_result(result_);
}

size_t Link::Rows::count() const {
    return result_ ? static_cast<size_t>(api().num_rows(result_)) : 0;
}

bool Link::Rows::next() {
    if (!result_)
        return false;
    const Api &a = api();
    row_ = a.fetch_row(result_);
    if (!row_)
        return false;
    // Lengths belong to the row just fetched, so they are asked for after it. They are needed
    // because a value may contain null bytes.
    lengths_ = a.fetch_lengths(result_);
    return true;
}

}  // namespace qt::sql

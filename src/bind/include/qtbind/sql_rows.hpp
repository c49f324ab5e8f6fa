// Rows of the stock database as Python values, read either through the
// MySQL connector's extension with raw values or natively (qtcore's Link):
// integer and UTF-8 text columns become the values the connector makes.
#pragma once

#include "qtcore/mysql_link.hpp"

#include <nanobind/nanobind.h>

#include <optional>

namespace qt::bind {

namespace nb = nanobind;

// How a column's raw value becomes Python: bytes kept, int, or str.
enum class RawConv : char { keep, integer, text };

// The conversion of a column of that MySQL field type, flags and character
// set number; nothing when the connector's own conversion is needed.
std::optional<RawConv> raw_conversion(long type, long flags, long charsetnr);

// The integer written in the `n` bytes of `text` as a new int;
// null with an exception set when it is not one.
PyObject *int_from_text(const char *text, Py_ssize_t n);

// The character set names whose text columns are decoded as UTF-8.
bool utf8_charset(nb::handle name);

// The native client's settings of a stock-database connection object (host,
// port, user, passwd, db, charset), when it has all of them and a live
// driver connection (`conn`).
std::optional<qt::sql::LinkSettings> link_settings(nb::handle database);

// The connector's exception for a native client's error.
[[noreturn]] void raise_link_error(const qt::sql::LinkError &e);

// ConnectionError naming the database and host of a connection object whose
// connect failed.
[[noreturn]] void raise_not_connected(nb::handle database);

// Holds the statement lock of a connection object (`_busy`, made by common.db's
// DB) for a scope, so that threads sharing the object take turns; the wait
// releases the GIL. An object without one is not locked.
class LinkHold {
public:
    explicit LinkHold(nb::handle database);
    ~LinkHold();
    LinkHold(const LinkHold &) = delete;
    LinkHold &operator=(const LinkHold &) = delete;

private:
    nb::object lock_;
};

}  // namespace qt::bind

// SQL identifiers written into statement text (table names taken from callers).
#pragma once

#include <string>
#include <string_view>

namespace qt::sql {

// `name` enclosed in back-quotes, each back-quote inside it doubled.
inline std::string quote_identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    for (char c : name) {
        if (c == '`')
            out += '`';
        out += c;
    }
    out += '`';
    return out;
}

// False when the server cannot take `name` as an identifier: it holds a NUL.
inline bool identifier_fits(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// True when `name` holds only ASCII letters, digits and underscores (the
// empty name included): safe to write unquoted or inside square brackets.
inline bool is_plain_identifier(std::string_view name) {
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace qt::sql

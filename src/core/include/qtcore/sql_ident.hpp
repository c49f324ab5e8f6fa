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

}  // namespace qt::sql

/*
 * Parses a braced list of quoted key and value pairs and rebuilds the same text with the passwords
 * in its values masked. A cursor walks the input once, noting where each value lies, and those
 * positions then drive the rebuilding. Input that departs from the format gives nullopt, never a
 * partial result.
 */
#include "qtcore/proxy_file.hpp"

namespace qt::web {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `pos` only moves forward. Even peek() advances it over white space, though not over the
// character it tests.
struct Reader {
    std::string_view text;
    size_t pos = 0;

    void skip_space() {
        while (pos < text.size() && is_space(text[pos]))
            ++pos;
    }
    bool take(char c) {
        skip_space();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        skip_space();
        return pos < text.size() && text[pos] == c;
    }
    // A quoted text: its content's offset and length.
    std::optional<std::pair<size_t, size_t>> quoted() {
        skip_space();
        if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"'))
            return std::nullopt;
        char quote = text[pos++];
        size_t start = pos;
        for (; pos < text.size(); ++pos) {
            char c = text[pos];
            if (c == quote) {
                ++pos;
                return std::make_pair(start, pos - 1 - start);
            }
            // Refusing escapes means the content is exactly the bytes between the quotes, so
            // offsets are enough to copy or replace it.
            if (c == '\\' || c == '\n' || c == '\r')
                return std::nullopt;
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<ProxyFile> parse_proxy_file(std::string_view text) {
    Reader r{text};
    ProxyFile out;
    std::vector<std::pair<size_t, size_t>> values;
    if (!r.take('{'))
        return std::nullopt;
    if (!r.take('}')) {
        while (true) {
            auto key = r.quoted();
            if (!key || !r.take(':'))
                return std::nullopt;
            auto value = r.quoted();
            if (!value)
                return std::nullopt;
            out.entries.emplace_back(std::string(text.substr(key->first, key->second)),
                                     std::string(text.substr(value->first, value->second)));
            values.push_back(*value);
            if (r.take('}'))
                break;
            // A comma must be followed by another pair, so a trailing comma is refused.
            if (!r.take(',') || r.peek('}'))
                return std::nullopt;
        }
    }
    r.skip_space();
    if (r.pos != text.size())
        return std::nullopt;
    size_t copied = 0;
    // Values were stored in text order and do not overlap, so copying the gap before each one
    // keeps spacing, quotes and keys unchanged.
    for (const auto &[start, len] : values) {
        out.masked.append(text.substr(copied, start - copied));
        out.masked += mask_password(text.substr(start, len));
        copied = start + len;
    }
    out.masked.append(text.substr(copied));
    return out;
}

std::string mask_password(std::string_view url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos)
        end = url.size();
    // The last @ ends the login, so a password that contains one is replaced whole.
    size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    at += start;
    size_t colon = url.substr(start, at - start).find(':');
    // A login without a colon, or with nothing after it, has no password to replace and is
    // returned unchanged.
    if (colon == std::string_view::npos || start + colon + 1 == at)
        return std::string(url);
    colon += start;
    std::string out(url.substr(0, colon + 1));
    out += "***";
    out.append(url.substr(at));
    return out;
}

}  // namespace qt::web

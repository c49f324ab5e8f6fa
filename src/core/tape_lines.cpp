/*
 * Cuts tape text into lines and turns a tab-separated trade line into typed fields. split_lines
 * and trade_fields only hand out views into the caller's buffer, so that buffer must outlive them;
 * parse_trade_line then converts the fields one by one. A wrong number of fields gives an empty
 * optional, while a field that cannot be converted throws BadField. valid_utf8 stands apart:
 * parse_trade_line does not call it.
 */
#include "qtcore/tape_lines.hpp"
#include "qtcore/number_text.hpp"

#include <array>
#include <charconv>

namespace qt::tape {

namespace {

[[noreturn]] void bad(const char *what, std::string_view text) {
    throw BadField(std::string("invalid ") + what + "[" + std::string(text) + "]");
}

std::int64_t to_int(std::string_view field) {
    auto v = qt::text::read_int(field);
    if (!v)
        bad("integer", field);
    return *v;
}

// Plain decimal spellings only: any other text Python's float() may still
// take ("inf", "1_0", non-ASCII digits) is left to the caller.
bool plain_decimal(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return false;
    return true;
}

// The character screen runs on the trimmed text, but the error quotes the field as it came. An
// empty field passes the screen and is judged by read_real.
double to_float(std::string_view field) {
    if (!plain_decimal(qt::text::trim(field)))
        bad("number", field);
    auto v = qt::text::read_real(field);
    if (!v)
        bad("number", field);
    return *v;
}

// Exactly three integers joined by `sep`.
std::array<std::int64_t, 3> three(std::string_view field, char sep, const char *what) {
    std::array<std::int64_t, 3> out{};
    std::string_view rest = field;
    for (int i = 0; i < 3; ++i) {
        size_t p = rest.find(sep);
        // The first two parts must be followed by a separator and the third must not, so "2024-01"
        // fails at i = 1 and "1-2-3-4" at i = 2.
        if ((i < 2) != (p != std::string_view::npos))
            bad(what, field);
        out[i] = to_int(rest.substr(0, p));
        if (p != std::string_view::npos)
            rest.remove_prefix(p + 1);
    }
    return out;
}

// (a * 10000 + b * 100 + c) * scale, refused when it leaves 64 bits.
std::int64_t join3(const std::array<std::int64_t, 3> &v, std::int64_t scale, const char *what,
                   std::string_view field) {
    // 2024, 1, 2 at scale 1 gives 20240102; 9, 30, 5 at scale 1000 gives 93005000, a time with
    // milliseconds.
    std::int64_t r = 0, t = 0;
    if (__builtin_mul_overflow(v[0], 10000, &r) || __builtin_mul_overflow(v[1], 100, &t) ||
        __builtin_add_overflow(r, t, &r) || __builtin_add_overflow(r, v[2], &r) ||
        __builtin_mul_overflow(r, scale, &r))
        bad(what, field);
    return r;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view data) {
    std::vector<std::string_view> lines;
    while (!data.empty()) {
        size_t p = data.find('\n');
        // The line feed stays with its line, and a last line without one is still returned.
        size_t n = p == std::string_view::npos ? data.size() : p + 1;
        lines.push_back(data.substr(0, n));
        data.remove_prefix(n);
    }
    return lines;
}

bool valid_utf8(std::string_view bytes) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        // Bounds for the second byte only. E0 and F0 raise the lower one to shut out overlong
        // forms, ED lowers the upper one to shut out surrogates, and F4 stops at U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else
            return false;
        // The length test comes first, so the second byte is read only when the whole sequence
        // fits.
        if (i + len > n || s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        i += len;
    }
    return true;
}

std::optional<TradeFields> trade_fields(std::string_view line) {
    TradeFields f;
    size_t count = 0;
    std::string_view rest = line;
    while (true) {
        size_t p = rest.find('\t');
        // Tested before the store, so an extra field ends the parse instead of writing past the
        // array.
        if (count == f.size())
            return std::nullopt;
        f[count++] = rest.substr(0, p);
        if (p == std::string_view::npos)
            break;
        rest.remove_prefix(p + 1);
    }
    if (count != f.size())
        return std::nullopt;
    return f;
}

bool is_buy(std::string_view field) { return field == "\xe4\xb9\xb0"; }  // 买

std::optional<TradeLine> parse_trade_line(std::string_view line) {
    std::optional<TradeFields> fields = trade_fields(line);
    if (!fields)
        return std::nullopt;
    const TradeFields &f = *fields;
    TradeLine t;
    t.date = join3(three(f[kDate], '-', "date"), 1, "date", f[kDate]);
    t.trade_code = std::string(f[kTradeCode]);
    t.tran_no = std::string(f[kTranNo]);
    t.time = join3(three(f[kTime], ':', "time"), 1000, "time", f[kTime]);
    t.buy = is_buy(f[kDir]);
    t.price = to_float(f[kPrice]);
    t.number = to_int(f[kNumber]);
    t.turnover = to_float(f[kTurnover]);
    t.commission = to_float(f[kCommission]);
    return t;
}

}  // namespace qt::tape

/*
 * Splits titles into runs of characters by category and compares two titles by these runs. split
 * sends code points to the e, c or n list, lets numerals join the run before them, and then passes
 * the runs through translate_numbers, so that a closing II and a closing 2 end up the same.
 * similar compares the resulting sets.
 */
#include "qtcore/title_match.hpp"

#include <algorithm>

namespace qt::titles {

// The first entry of a group replaces the others. Order matters: VIII must be tried before III, II
// and I, or it would end as VII1.
const std::array<NumeralGroup, 10> kNumerals = {{
    {U"10", U"X", U"十", U"拾"},
    {U"9", U"IX", U"九", U"玖"},
    {U"8", U"VIII", U"八", U"捌"},
    {U"7", U"VII", U"七", U"柒"},
    {U"6", U"VI", U"六", U"陆"},
    {U"5", U"V", U"五", U"伍"},
    {U"4", U"IV", U"四", U"肆"},
    {U"3", U"III", U"三", U"叁"},
    {U"2", U"II", U"二", U"贰"},
    {U"1", U"I", U"一", U"壹"},
}};

bool is_number(std::u32string_view s) {
    for (const NumeralGroup &g : kNumerals)
        for (std::u32string_view form : g)
            if (s == form)
                return true;
    return false;
}

namespace {

// Caseless equality of a text code point with a pattern code point, as
// Python's re compares under IGNORECASE with Unicode rules (the forms hold
// only I, V, X and caseless ideographs).
bool caseless_equal(char32_t t, char32_t p) {
    if (t == p)
        return true;
    switch (p) {
    case U'I':
        return t == U'i' || t == 0x130 || t == 0x131;
    case U'V':
        return t == U'v';
    case U'X':
        return t == U'x';
    default:
        return false;
    }
}

}  // namespace

std::u32string translate_numbers(std::u32string s) {
    for (const NumeralGroup &g : kNumerals) {
        for (size_t k = 1; k < g.size(); ++k) {
            std::u32string_view form = g[k];
            // "$" matches at the end or before a final line feed.
            size_t end = s.size();
            if (end > 0 && s[end - 1] == U'\n')
                --end;
            if (form.size() > end)
                continue;
            size_t start = end - form.size();
            bool match = true;
            for (size_t i = 0; i < form.size() && match; ++i)
                match = caseless_equal(s[start + i], form[i]);
            // The new ending is a digit, which no later form matches, so at most one replacement
            // is made.
            if (match)
                s.replace(start, form.size(), g[0]);
        }
    }
    return s;
}

Split split(std::u32string_view title, CategoryOf category) {
    // Either a category class or, for a numeral joining a run, the run's class.
    enum Kind { none, cls_e, cls_c, cls_n };
    Split out;
    Kind last = none;
    for (char32_t cp : title) {
        Cat cat = category(cp);
        Kind cls = none;
        bool keep = true;
        // A numeral goes by its own category only before any run exists, or when it is an
        // other_letter after an e run. Otherwise it joins the last run whatever its class: 2 after
        // "abc" gives "abc2".
        if (is_number(std::u32string_view(&cp, 1)))
            keep = (last == cls_e && cat == Cat::other_letter) || last == none;
        if (keep) {
            switch (cat) {
            case Cat::number: cls = cls_n; break;
            case Cat::lower: cls = cls_e; break;
            case Cat::other_letter: cls = cls_c; break;
            default: continue;  // no run: the last class stays
            }
        } else {
            cls = last;
        }
        std::vector<std::u32string> &runs = cls == cls_e ? out.e : cls == cls_c ? out.c : out.n;
        // cls equals last only once a run is open, because a numeral that comes first is kept and
        // a kept character without a class has already continued. So back() does not meet an empty
        // list.
        if (cls == last)
            runs.back() += cp;
        else
            runs.emplace_back(1, cp);
        last = cls;
    }
    for (auto *runs : {&out.e, &out.c, &out.n})
        for (std::u32string &run : *runs)
            run = translate_numbers(std::move(run));
    return out;
}

bool same_set(const std::vector<std::u32string> &a, const std::vector<std::u32string> &b) {
    // Order and repeats do not count: {a, a, b} equals {b, a}.
    auto covered = [](const std::vector<std::u32string> &x, const std::vector<std::u32string> &y) {
        return std::all_of(x.begin(), x.end(), [&](const std::u32string &s) {
            return std::find(y.begin(), y.end(), s) != y.end();
        });
    };
    return covered(a, b) && covered(b, a);
}

bool similar(const Split &a, const Split &b) {
    // A class counts only if both titles have it, and n runs are not looked at. A title with c and
    // e runs against one with only c runs is judged on c alone.
    bool c_made = !a.c.empty() && !b.c.empty();
    bool e_made = !a.e.empty() && !b.e.empty();
    if (c_made && e_made)
        return same_set(a.c, b.c) && same_set(a.e, b.e);
    if (c_made)
        return same_set(a.c, b.c);
    if (e_made)
        return same_set(a.e, b.e);
    return false;
}

}  // namespace qt::titles

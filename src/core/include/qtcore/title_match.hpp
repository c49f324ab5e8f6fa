// Title similarity of the manga tool: numeral endings, runs by character
// class, and the comparison of two titles' runs as sets.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qt::titles {

// What the split needs of a code point's Unicode general category.
enum class Cat : unsigned char { other, lower, other_letter, number };  // Ll, Lo, N*

// Looks up the category class of a code point.
using CategoryOf = Cat (*)(char32_t);

// One numeral group: Arabic, Roman, Chinese, Chinese financial.
using NumeralGroup = std::array<std::u32string_view, 4>;
// The ten groups, value 10 first.
extern const std::array<NumeralGroup, 10> kNumerals;

// True when `s` equals one of the forty forms (case counts).
bool is_number(std::u32string_view s);

// `s` with a trailing numeral (at the end, or before one final line feed)
// written in Arabic digits, trying the non-Arabic forms of every group in
// table order, each on the result of the last, Latin letters caseless.
std::u32string translate_numbers(std::u32string s);

// Runs of a title: lowercase Latin ("E"), other letters ("C"), numbers ("N").
struct Split {
    std::vector<std::u32string> e, c, n;
};

Split split(std::u32string_view title, CategoryOf category);

// True when both lists hold the same set of texts.
bool same_set(const std::vector<std::u32string> &a, const std::vector<std::u32string> &b);

// Same work: the "C" runs and the "E" runs compared as sets, each only when
// both titles have some; false when neither comparison is made.
bool similar(const Split &a, const Split &b);

}  // namespace qt::titles

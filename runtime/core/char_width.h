// Display width of a code point in a fixed-width terminal: 0, 1 or 2
// columns, in a plain form and in a form for East Asian contexts, where
// characters of ambiguous width take two columns.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::unicode {

// True when [code_point] lies in one of the inclusive ranges held by the
// [word_count] words at [words] as (first, last) pairs, sorted and disjoint.
bool in_ranges(uint32_t code_point, const uint32_t* words, size_t word_count);

// 0 for U+0000, 1 for the other C0 and C1 controls, 0 for combining marks,
// Hangul Jamo vowels and finals and a few format characters, 2 for East
// Asian wide and fullwidth characters, 1 for everything else (code points
// beyond U+10FFFF included).
int char_width(uint32_t code_point);

// 2 for East Asian ambiguous characters (private use included), else
// char_width.
int char_width_cjk(uint32_t code_point);

}  // namespace kiv::unicode

// Case mapping of single code points, for case-insensitive comparison,
// search and hashing and for the uppercase and lowercase natives.
//
// The mapping is Unicode 11.0's, one code point to one: a character maps to
// the first code point of its full case mapping (so U+00DF goes up to
// U+0053 and U+FB00 to U+0046); characters added later map to themselves.
// Code points up to U+FFFF cost one table read in maps that
// init_case_folding() builds once at start-up; the few cased characters of
// the supplementary planes are found in short sorted lists.
#pragma once

#include <cstdint>

namespace kiv::unicode {

// Fills the two maps of U+0000-U+FFFF from the case pairs. Until it runs,
// every code point up to U+FFFF maps to itself.
void init_case_folding();

// The upper-case mapping of [code_point] when [upper], else the lower-case
// one; a code point without one is answered unchanged.
uint32_t fold(uint32_t code_point, bool upper);
inline uint32_t to_upper(uint32_t code_point) { return fold(code_point, true); }
inline uint32_t to_lower(uint32_t code_point) { return fold(code_point, false); }

// The upper-case mapping when it differs from [code_point], else the
// lower-case one.
uint32_t flip(uint32_t code_point);

// Case-insensitive comparison of two code points: both are folded to upper
// case and compared by value. Answers <0, 0 or >0.
inline int32_t compare_ignoring_case(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  uint32_t fa = to_upper(a);
  uint32_t fb = to_upper(b);
  return fa < fb ? -1 : fa > fb ? 1 : 0;
}
inline bool same_ignoring_case(uint32_t a, uint32_t b) { return compare_ignoring_case(a, b) == 0; }

}  // namespace kiv::unicode

#include "runtime/core/char_width.h"

#include <iterator>

#include "runtime/core/unicode_tables.inc"

namespace kiv::unicode {

bool in_ranges(uint32_t code_point, const uint32_t* words, size_t word_count) {
  if (word_count < 2 || code_point < words[0] || code_point > words[word_count - 1]) return false;
  // Binary search for the last pair whose first word is at most the code point.
  size_t low = 0;
  size_t high = word_count / 2;  // pairs [low, high) may hold it
  while (high - low > 1) {
    size_t mid = (low + high) / 2;
    if (words[2 * mid] <= code_point) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return code_point >= words[2 * low] && code_point <= words[2 * low + 1];
}

int char_width(uint32_t code_point) {
  if (code_point == 0) return 0;
  if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return 1;
  if (in_ranges(code_point, tables::kZeroWidthRanges, std::size(tables::kZeroWidthRanges))) return 0;
  if (in_ranges(code_point, tables::kWideRanges, std::size(tables::kWideRanges))) return 2;
  return 1;
}

int char_width_cjk(uint32_t code_point) {
  if (in_ranges(code_point, tables::kAmbiguousRanges, std::size(tables::kAmbiguousRanges))) return 2;
  return char_width(code_point);
}

}  // namespace kiv::unicode

// Terminal column widths of code points, plain and East Asian.
#include <gtest/gtest.h>

#include <iterator>

#include "runtime/core/char_width.h"
#include "runtime/core/unicode_tables.inc"

namespace uni = kiv::unicode;

// Each case is checked under both width functions. Control characters such as tab, newline, DEL
// and NEL count 1 column rather than 0, while NUL counts 0. Every code point past 0x10FFFD, up to
// 0xFFFFFFFF, counts 1 under both.
TEST(CharWidth, KnownWidths) {
  struct Case {
    const char* name;
    uint32_t code_point;
    int width;
    // Width under char_width_cjk. Ambiguous code points such as 0x00A1, and private use, take 2
    // here and 1 in width. A zero-width mark stays 0 even when it is ambiguous, as 0x0300 shows.
    int cjk;
  } cases[] = {
      {"NUL", 0x0000, 0, 0},
      {"tab", 0x0009, 1, 1},
      {"newline", 0x000A, 1, 1},
      {"DEL", 0x007F, 1, 1},
      {"NEL", 0x0085, 1, 1},
      {"A", 0x0041, 1, 1},
      {"inverted exclamation: ambiguous", 0x00A1, 1, 2},
      {"soft hyphen", 0x00AD, 1, 2},
      {"combining acute", 0x0301, 0, 0},
      {"combining grave, ambiguous too", 0x0300, 0, 0},
      {"enclosing circle", 0x20DD, 0, 0},
      {"Arabic number sign", 0x0600, 0, 0},
      {"Arabic letter mark", 0x061C, 0, 0},
      {"Hangul choseong", 0x1100, 2, 2},
      {"Hangul jungseong filler", 0x1160, 0, 0},
      {"Hangul jongseong last", 0x11FF, 0, 0},
      {"zero width space", 0x200B, 1, 1},
      {"byte-order mark", 0xFEFF, 1, 1},
      {"CJK ideograph", 0x4E00, 2, 2},
      {"ideographic space", 0x3000, 2, 2},
      {"fullwidth exclamation", 0xFF01, 2, 2},
      {"halfwidth katakana", 0xFF71, 1, 1},
      {"replacement character", 0xFFFD, 1, 2},
      {"skin tone modifier", 0x1F3FB, 2, 2},
      {"heart hands (14.0)", 0x1FAF6, 2, 2},
      {"pushing hand (15.0)", 0x1FAF7, 1, 1},
      {"plane 2 start", 0x20000, 2, 2},
      {"plane 2 unassigned", 0x2FFFD, 2, 2},
      {"plane 2 noncharacter", 0x2FFFE, 1, 1},
      {"plane 3", 0x3FFFD, 2, 2},
      {"variation selector 17", 0xE0100, 0, 0},
      {"private use plane 15", 0xF0000, 1, 2},
      {"last private use", 0x10FFFD, 1, 2},
      {"past private use", 0x10FFFE, 1, 1},
      {"beyond Unicode", 0x110000, 1, 1},
      {"far beyond", 0xFFFFFFFF, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uni::char_width(c.code_point), c.width) << c.name;
    EXPECT_EQ(uni::char_width_cjk(c.code_point), c.cjk) << c.name;
  }
}

TEST(InRanges, BoundariesOfASmallTable) {
  // Flat pairs of inclusive bounds: 10..12, 20..20 (a single point) and 30..40.
  const uint32_t table[] = {10, 12, 20, 20, 30, 40};
  struct Case {
    uint32_t code_point;
    bool in;
  } cases[] = {{0, false}, {9, false}, {10, true}, {11, true}, {12, true}, {13, false}, {19, false},
               {20, true}, {21, false}, {29, false}, {30, true}, {40, true}, {41, false}};
  // The count passed is in words, not pairs: std::size gives 6 here.
  for (const Case& c : cases) EXPECT_EQ(uni::in_ranges(c.code_point, table, std::size(table)), c.in) << c.code_point;
  // A count of 0 matches nothing. A count of 2 covers only the first pair, so 11 is inside and 20,
  // in the second pair, is not.
  EXPECT_FALSE(uni::in_ranges(10, table, 0));
  EXPECT_TRUE(uni::in_ranges(11, table, 2));
  EXPECT_FALSE(uni::in_ranges(20, table, 2));
}

TEST(InRanges, GeneratedTablesAreSortedAndDisjoint) {
  namespace t = kiv::unicode::tables;
  // Accepts an even word count in which each pair has low <= high and each low lies strictly above
  // the previous pair's high. The ranges are therefore sorted and never overlap, though pairs that
  // merely touch still pass.
  auto well_formed = [](const uint32_t* words, size_t n) {
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
      if (words[i] > words[i + 1]) return false;
      if (i > 0 && words[i] <= words[i - 1]) return false;
    }
    return true;
  };
  EXPECT_TRUE(well_formed(t::kZeroWidthRanges, std::size(t::kZeroWidthRanges)));
  EXPECT_TRUE(well_formed(t::kWideRanges, std::size(t::kWideRanges)));
  EXPECT_TRUE(well_formed(t::kAmbiguousRanges, std::size(t::kAmbiguousRanges)));
}

// Case mapping of single code points: Unicode 11.0's one-to-one mapping
// (first code point of the full mapping), nothing newer, both planes.
#include <gtest/gtest.h>

#include <iterator>

#include "runtime/core/case_folding.h"
#include "runtime/core/unicode_tables.inc"

namespace uni = kiv::unicode;

namespace {

// Registering the environment globally makes init_case_folding run once before the first test of
// the program, whichever tests a filter picks, so every fold, to_upper, to_lower and flip call
// below finds its tables ready.
class CaseFoldingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { uni::init_case_folding(); }
};
// The pointer is kept only so that the registration runs during static initialization; googletest
// takes ownership of the environment object.
const auto* const case_environment = ::testing::AddGlobalTestEnvironment(new CaseFoldingEnvironment);

}  // namespace

// Each row is checked four ways: fold with true must agree with to_upper, and fold with false with
// to_lower, so the two entry points cannot drift apart. Where the full mapping has several code
// points, only the first is kept; for example, sharp s uppercases to S S, so the expected value is
// 0x53. The last rows probe the edges of the supplementary list: 0x1E943 is its last pair, 0x1E944
// lies just past it, 0x10000 lies below its first pair and 0x10500 falls in a gap.
TEST(Fold, UpperAndLowerMappings) {
  struct Case {
    const char* name;
    uint32_t code_point;
    uint32_t upper;
    uint32_t lower;
  } cases[] = {
      {"NUL", 0x0000, 0x0000, 0x0000},
      {"digit", '7', '7', '7'},
      {"ascii lower", 'a', 'A', 'a'},
      {"ascii upper", 'Z', 'Z', 'z'},
      {"y with diaeresis leaves Latin-1", 0x00FF, 0x0178, 0x00FF},
      {"micro sign", 0x00B5, 0x039C, 0x00B5},
      {"sharp s: first of SS", 0x00DF, 0x0053, 0x00DF},
      {"capital sharp s", 0x1E9E, 0x1E9E, 0x00DF},
      {"dotless i", 0x0131, 0x0049, 0x0131},
      {"I with dot: first of i + dot", 0x0130, 0x0130, 0x0069},
      {"titlecase Dz", 0x01C5, 0x01C4, 0x01C6},
      {"n preceded by apostrophe", 0x0149, 0x02BC, 0x0149},
      {"ff ligature", 0xFB00, 0x0046, 0xFB00},
      {"alpha with ypogegrammeni", 0x1FB3, 0x0391, 0x1FB3},
      {"alpha with prosgegrammeni", 0x1FBC, 0x0391, 0x1FB3},
      {"Georgian Mtavruli (11.0)", 0x10D0, 0x1C90, 0x10D0},
      {"fullwidth z", 0xFF5A, 0xFF3A, 0xFF5A},
      {"uncased CJK", 0x4E00, 0x4E00, 0x4E00},
      {"Deseret", 0x10428, 0x10400, 0x10428},
      {"Deseret capital", 0x10400, 0x10400, 0x10428},
      {"Medefaidrin (11.0)", 0x16E40, 0x16E40, 0x16E60},
      {"Adlam first small", 0x1E922, 0x1E900, 0x1E922},
      {"Adlam last small", 0x1E943, 0x1E921, 0x1E943},
      {"Adlam last capital", 0x1E921, 0x1E921, 0x1E943},
      {"past the last pair", 0x1E944, 0x1E944, 0x1E944},
      {"below the first pair", 0x10000, 0x10000, 0x10000},
      {"between pairs", 0x10500, 0x10500, 0x10500},
      {"beyond Unicode", 0x110000, 0x110000, 0x110000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uni::fold(c.code_point, true), c.upper) << c.name;
    EXPECT_EQ(uni::to_upper(c.code_point), c.upper) << c.name;
    EXPECT_EQ(uni::fold(c.code_point, false), c.lower) << c.name;
    EXPECT_EQ(uni::to_lower(c.code_point), c.lower) << c.name;
  }
}

// Every row must come back unchanged from both directions, including older characters whose
// partner appeared later.
TEST(Fold, NothingNewerThanUnicode11) {
  // Characters added later, and older characters whose case partner was
  // added later, map to themselves.
  struct Case {
    const char* name;
    uint32_t code_point;
  } cases[] = {
      {"glottal a (12.0)", 0xA7BA},
      {"glottal A (12.0)", 0xA7BB},
      {"c with palatal hook, partner A7C4 is 12.0", 0xA794},
      {"z with palatal hook, partner A7C6 is 12.0", 0x1D8E},
      {"Vithkuqi (14.0)", 0x10570},
      {"Vithkuqi small (14.0)", 0x10597},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uni::to_upper(c.code_point), c.code_point) << c.name;
    EXPECT_EQ(uni::to_lower(c.code_point), c.code_point) << c.name;
  }
}

TEST(Fold, PairListsAreSortedAndCoverUnicode11) {
  namespace t = kiv::unicode::tables;
  // The check uses >=, so a repeated from value fails just as a descending one does; each list
  // must be strictly ascending.
  auto sorted = [](const auto& pairs) {
    for (size_t i = 1; i < std::size(pairs); i++)
      if (pairs[i - 1].from >= pairs[i].from) return false;
    return true;
  };
  EXPECT_TRUE(sorted(t::kUpperPairsBmp));
  EXPECT_TRUE(sorted(t::kLowerPairsBmp));
  EXPECT_TRUE(sorted(t::kUpperPairsSupplementary));
  EXPECT_TRUE(sorted(t::kLowerPairsSupplementary));
  // Unicode 11.0 has exactly these many cased characters in each list.
  EXPECT_EQ(std::size(t::kUpperPairsBmp), 1250u);
  EXPECT_EQ(std::size(t::kLowerPairsBmp), 1158u);
  EXPECT_EQ(std::size(t::kUpperPairsSupplementary), 225u);
  EXPECT_EQ(std::size(t::kLowerPairsSupplementary), 225u);
  // The first uppercase pair starts at 'a' (0x61), and the last supplementary one at 0x1E943, the
  // Adlam last small letter tested above.
  EXPECT_EQ(t::kUpperPairsBmp[0].from, 0x61);
  EXPECT_EQ(t::kUpperPairsSupplementary[224].from, 0x1E943);
}

// The rows follow the rule in the test name. 0x01C5 has a distinct uppercase, 0x01C4, so it goes
// up. 0x01C4 has none, so it goes down to 0x01C6. Sharp s goes up to 0x53 even though lowercasing
// that does not lead back to it.
TEST(Flip, UpperWhenThereIsOneElseLower) {
  struct Case {
    uint32_t code_point;
    uint32_t flipped;
  } cases[] = {{'a', 'A'}, {'A', 'a'}, {'1', '1'}, {0x01C5, 0x01C4}, {0x01C4, 0x01C6},
               {0x00DF, 0x0053}, {0x10400, 0x10428}, {0x1E922, 0x1E900}, {0x4E00, 0x4E00}};
  for (const Case& c : cases) EXPECT_EQ(uni::flip(c.code_point), c.flipped) << c.code_point;
}

// Folding to uppercase first explains the '_' row: 'a' becomes 'A' (0x41), and '_' (0x5F) is
// larger, so '_' sorts after it.
TEST(CompareIgnoringCase, FoldsBothSidesToUpperCase) {
  struct Case {
    uint32_t a;
    uint32_t b;
    int sign;
  } cases[] = {
      {'a', 'A', 0},
      {'a', 'b', -1},
      {'B', 'a', 1},
      {0x00DF, 's', 0},         // both fold to S
      {0x0131, 'i', 0},         // dotless i and i both fold to I
      {0x00E9, 0x00C9, 0},
      {'_', 'a', 1},            // '_' sorts after the upper-case letters
      {0x10428, 0x10400, 0},
      {0xA7BB, 0xA7BA, 1},      // no 11.0 pair: compared as they are
  };
  for (const Case& c : cases) {
    int32_t r = uni::compare_ignoring_case(c.a, c.b);
    // The result may have any magnitude, so only its sign is compared, reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(uni::same_ignoring_case(c.a, c.b), c.sign == 0) << c.a << " " << c.b;
  }
}

// The text natives: print and prin through the value hooks and the print
// work block, URL escapes, base-N text, letter case, new-line markers and
// local file paths.
#include <string>

#include "runtime/datatypes/file.h"
#include "runtime/evaluator/natives_support.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

// Adds two readers that check results below the level of mold: the raw bytes of a binary! and the
// new-line flags of a block's cells.
class NativesTextTest : public kiv::testing::ValueNativesTest {
 protected:
  // The bytes of a binary! from its head, as text.
  static std::string bytes_of(const Cell& binary) {
    memory::SeriesBuffer* b = memory::buffer_of(series_node(binary));
    // Binary units are single bytes, so head and tail work as byte offsets. For example, a head of
    // 1 and a tail of 4 yields the three bytes that start at the second byte.
    return std::string(reinterpret_cast<const char*>(b->data()) + series_head(binary), b->tail - series_head(binary));
  }
  // The new-line markers of a block's cells from its head, as "1" and "0".
  static std::string markers(const Cell& block) {
    std::string out;
    // The length counts from the head, while cell_at takes an index into the whole series, so the
    // head is added to each step.
    for (int32_t i = 0; i < block::length(block); ++i)
      out += new_line_before(*block::cell_at(block, series_head(block) + i)) ? '1' : '0';
    return out;
  }
};

}  // namespace

// Every case must return unset, add exactly one chunk of output, leave the new-line flag matching
// whether the text ended in a line break, and hand the shared print work block back empty.
TEST_F(NativesTextTest, PrintAndPrin) {
  struct Case {
    const char* source;
    const char* output;
    bool line_end;
  } cases[] = {
      {"print [1 + 1 \"a\"]", "2 a\n", true},
      {"print \"abc\"", "abc\n", true},
      {"print 12", "12\n", true},
      {"print [[1 2] 3]", "1 2 3\n", true},
      {"print []", "\n", true},
      {"prin \"a\"", "a", false},
      {"prin [1 2]", "1 2", false},
  };
  for (const auto& c : cases) {
    // The capture is cleared per case so the size check counts only this source's output.
    printed().clear();
    EXPECT_EQ(type_of(*eval(c.source)), T_unset) << c.source;
    ASSERT_EQ(printed().size(), 1u) << c.source;
    EXPECT_EQ(printed()[0], c.output) << c.source;
    EXPECT_EQ(natives::last_lf, c.line_end) << c.source;
    EXPECT_EQ(natives::print_block_used(), 0) << c.source;
  }
}

// The inner print runs while the outer one reduces its block, so its line is recorded first. The
// middle of the outer line depends on what the inner print returned, so only its first and last
// characters are checked.
TEST_F(NativesTextTest, NestedPrintSharesTheWorkBlock) {
  eval("print [1 print [2 3] 4]");
  ASSERT_EQ(printed().size(), 2u);
  EXPECT_EQ(printed()[0], "2 3\n");
  EXPECT_EQ(printed()[1].substr(0, 1), "1");
  EXPECT_EQ(printed()[1].substr(printed()[1].size() - 2), "4\n");
  EXPECT_EQ(natives::print_block_used(), 0);
}

// The failing word stops the reduce before anything is written. The work block must still be
// released, or the following print would find it in use.
TEST_F(NativesTextTest, ErrorInPrintedBlockRestoresTheWorkBlock) {
  EXPECT_EQ(eval_error("print [1 2 no-such-word-pr]"), Err::script_no_value);
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(natives::print_block_used(), 0);
  eval("print [5]");
  EXPECT_EQ(printed().back(), "5\n");
}

// The result is always a string!. A plain string escapes "/", a file! keeps it, and a url! passes
// through untouched. Non-ASCII text is escaped as its UTF-8 bytes. In dehex, a "%" that lacks two
// hex digits after it stays literal.
TEST_F(NativesTextTest, UrlEscapes) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"enhex \"a b/c\"", "\"a%20b%2Fc\""},
      {"enhex %\"a b/c\"", "\"a%20b/c\""},
      {"enhex \"-._~\"", "\"-._~\""},
      {"enhex \"é\"", "\"%C3%A9\""},
      {"enhex http://x.org/?a=1&b", "\"http://x.org/?a=1&b\""},
      {"enhex <a;b c>", "\"a%3Bb%20c\""},
      {"dehex \"%41%42\"", "\"AB\""},
      {"dehex \"%C3%A9!\"", "\"é!\""},
      {"dehex \"100%\"", "\"100%\""},
      {"dehex %abc", "\"abc\""},
  };
  for (const auto& c : cases) {
    Cell* r = eval(c.source);
    EXPECT_EQ(type_of(*r), T_string) << c.source;
    EXPECT_EQ(mold(*r), c.result) << c.source;
  }
}

// Base 64 is the default, and its "==" padding is accepted. In base 2, spaces between digits are
// skipped. In the Base58 alphabet "1" is digit zero and each leading "1" becomes a zero byte, so
// "112" yields 00 00 01.
TEST_F(NativesTextTest, Debase) {
  struct Case {
    const char* source;
    std::string bytes;
  } cases[] = {
      {"debase \"QUJD\"", "ABC"},
      {"debase \"QUJDRA==\"", "ABCD"},
      {"debase \"\"", ""},
      {"debase/base \"48656C6C6F20576F\" 16", "Hello Wo"},
      {"debase/base \"0100 0001\" 2", "A"},
      {"debase/base \"112\" 58", std::string("\0\0\1", 3)},
      {"debase/base \"QUJD\" 64", "ABC"},
  };
  for (const auto& c : cases) {
    Cell* r = eval(c.source);
    ASSERT_EQ(type_of(*r), T_binary) << c.source;
    EXPECT_EQ(bytes_of(*r), c.bytes) << c.source;
  }
  // Bad digits give none rather than an error, while an unsupported base such as 10 raises
  // invalid_arg.
  EXPECT_EQ(type_of(*eval("debase \"QU*D\"")), T_none);
  EXPECT_EQ(type_of(*eval("debase/base \"4G\" 16")), T_none);
  EXPECT_EQ(eval_error("debase/base \"41\" 10"), Err::script_invalid_arg);
}

// Strings are encoded through their UTF-8 bytes, so "Hé" becomes 48 C3 A9. The round trips turn
// hex 00FF into the bytes 00 FF, whose base 64 form is "AP8=".
TEST_F(NativesTextTest, Enbase) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"enbase \"ABCD\"", "\"QUJDRA==\""},
      {"enbase \"\"", "\"\""},
      {"enbase debase \"\"", "\"\""},
      {"enbase/base \"Hé\" 16", "\"48C3A9\""},
      {"enbase/base \"A\" 2", "\"01000001\""},
      {"enbase/base debase/base \"000001\" 16 58", "\"112\""},
      {"enbase/base debase/base \"00FF\" 16 64", "\"AP8=\""},
  };
  for (const auto& c : cases) {
    Cell* r = eval(c.source);
    EXPECT_EQ(type_of(*r), T_string) << c.source;
    EXPECT_EQ(mold(*r), c.result) << c.source;
  }
  EXPECT_EQ(eval_error("enbase/base \"A\" 7"), Err::script_invalid_arg);
}

// Char! values are changed too, and a file! keeps its type. The /part count is clamped and
// truncated: -1 changes nothing, 100 stops at the tail, and 2.7 acts as 2.
TEST_F(NativesTextTest, LetterCase) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"uppercase \"abc\"", "\"ABC\""},
      {"lowercase \"ÀBC\"", "\"àbc\""},
      {"uppercase #\"a\"", "#\"A\""},
      {"lowercase #\"Σ\"", "#\"σ\""},
      {"uppercase/part \"abcdef\" 3", "\"ABCdef\""},
      {"uppercase/part \"abc\" -1", "\"abc\""},
      {"uppercase/part \"abc\" 100", "\"ABC\""},
      {"uppercase/part \"abcdef\" 2.7", "\"ABcdef\""},
      {"uppercase next \"abc\"", "\"BC\""},
      {"uppercase %a/b", "%A/B"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;

  // The result is the argument itself, changed in place, up to a position
  // of the same series.
  eval("s-case: \"abcdef\" uppercase/part s-case at s-case 3");
  // "at s-case 3" sits on the third character, so only the two characters before it are changed.
  EXPECT_EQ(eval_mold("s-case"), "\"ABcdef\"");
  EXPECT_EQ(eval_mold("same? s-case uppercase s-case"), "true");
  EXPECT_EQ(eval_error("uppercase/part \"abc\" \"xyz\""), Err::script_invalid_refine_arg);

  // U+00FF maps up to U+0178, which needs wider units.
  Cell* s = eval("uppercase \"aÿ\"");
  EXPECT_EQ(memory::buffer_of(series_node(*s))->unit(), 2u);
  EXPECT_EQ(string::char_at(*s, 1), 0x178u);
}

// The cases run in order on one block, each starting from the flags the previous case left. /skip
// sets every skip-th cell from the position to the value and the rest to its opposite. For
// example, the last case starts at the second cell of 1000 and writes 1, 0, 1 to the three cells
// from there, giving 1101.
TEST_F(NativesTextTest, NewLineMarkers) {
  eval("b-nl: [1 2 3 4]");
  struct Case {
    const char* source;
    const char* markers;
  } cases[] = {
      {"new-line/skip b-nl true 2", "1010"},
      {"new-line/skip b-nl false 2", "0101"},
      {"new-line/all b-nl true", "1111"},
      {"new-line/all b-nl false", "0000"},
      {"new-line next b-nl true", "0100"},
      {"new-line b-nl true", "1100"},
      {"new-line next b-nl false", "1000"},
      {"new-line tail b-nl true", "1000"},
      {"new-line/all/skip next b-nl true 2", "1101"},
  };
  for (const auto& c : cases) {
    eval(c.source);
    EXPECT_EQ(markers(*eval("b-nl")), c.markers) << c.source;
  }
  EXPECT_EQ(eval_mold("new-line? b-nl"), "true");
  EXPECT_EQ(eval_mold("new-line? next b-nl"), "true");
  EXPECT_EQ(eval_mold("new-line? at b-nl 3"), "false");
  EXPECT_EQ(eval_mold("new-line? tail b-nl"), "false");
  // new-line returns its argument position, not the block head.
  EXPECT_EQ(eval_mold("same? next b-nl new-line next b-nl true"), "true");
  EXPECT_EQ(eval_error("new-line/skip b-nl true 0"), Err::script_out_of_range);
}

// Relative and absolute paths pass through unchanged. /full joins the current directory to the
// path with no separator added, which shows that the directory text ends in one.
TEST_F(NativesTextTest, ToLocalFile) {
  EXPECT_EQ(eval_mold("to-local-file %a/b"), "\"a/b\"");
  EXPECT_EQ(eval_mold("to-local-file \"/x/y\""), "\"/x/y\"");
  Cell* dir = file::get_current_dir();
  std::string cwd = string::to_utf8(*dir);
  std::string full = string::to_utf8(*eval("to-local-file/full %a"));
  EXPECT_EQ(full, cwd + "a");
  EXPECT_EQ(string::to_utf8(*eval("to-local-file/full %/abs")), "/abs");
}

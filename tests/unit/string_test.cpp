// string!: unit widening, the buffer routines, mold's escapes and delimiter
// choice, form and mold limits, comparison, conversions and loading.
#include "runtime/datatypes/string.h"

#include <string>

#include "runtime/core/case_folding.h"
#include "runtime/core/datatype.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using kiv::cells::make_integer;

namespace {

class StringTest : public kiv::testing::RuntimeTest {
 protected:
  // Loads the case folding tables after the base setup, before any test compares or sorts without
  // /case.
  void SetUp() override {
    RuntimeTest::SetUp();
    unicode::init_case_folding();
  }
};

// A new string on the data stack holding [text], each code point appended
// at the tail (so the unit follows the append rule).
Cell* str(std::u32string_view text) {
  // 16 is only the starting room; longer text grows the buffer.
  Cell* s = string::push_new(16);
  for (char32_t c : text) string::append_char(s, c);
  return s;
}

std::u32string chars(const Cell& s) {
  std::u32string out;
  // Reads from the head, since char_at and length count from it. A head of 10 on "abc" gives
  // length 0.
  for (uint32_t i = 0, n = string::length(s); i < n; ++i) out += static_cast<char32_t>(string::char_at(s, i));
  return out;
}

// Bytes per character in the buffer behind s: 1, 2 or 4 in these tests.
uint32_t unit_of(const Cell& s) { return memory::buffer_of(series_node(s))->unit(); }

std::string utf8(std::u32string_view text) {
  // The temporary string stays on the data stack.
  Cell* s = str(text);
  return string::to_utf8(*s);
}

}  // namespace

// ---- Registration ------------------------------------------------------------

TEST_F(StringTest, RegistrationOwnsTheTextActionsAndInheritsNavigation) {
  // Five actions have string!'s own handlers, the next twenty use series!'s slot unchanged, and
  // the last nine have none.
  for (int a : {A_make, A_to, A_form, A_mold, A_compare}) EXPECT_NE(datatype::action_slot(T_string, a), nullptr) << a;
  for (int a : {A_random, A_reflect, A_at, A_back, A_clear, A_copy, A_head, A_head_q, A_index_q, A_length_q, A_move,
                A_next, A_pick, A_poke, A_remove, A_reverse, A_skip, A_tail, A_tail_q, A_modify})
    EXPECT_EQ(datatype::action_slot(T_string, a), datatype::action_slot(T_series, a)) << a;
  for (int a : {A_set_path, A_add, A_negate, A_and_t, A_put, A_create, A_open, A_read, A_write})
    EXPECT_EQ(datatype::action_slot(T_string, a), nullptr) << a;
  EXPECT_STREQ(datatype::type_name(T_string), "string!");
}

// ---- Storage -----------------------------------------------------------------

TEST_F(StringTest, UnitsWidenByTheAppendAndWriteThresholds) {
  // Append widens above 0x7F (é, 0xE9, gives unit 2). Poke, write and insert keep unit 1 up to
  // 0xFF and widen only from 0x100. All go to unit 4 from 0x10000, while 0xFFFF still fits unit 2.
  enum Op { kAppend, kPoke, kInsert, kWrite };
  struct Case {
    Op op;
    std::u32string start;
    char32_t cp;
    uint32_t unit;
    std::u32string result;
  } cases[] = {
      {kAppend, U"ab", U'c', 1, U"abc"},
      {kAppend, U"ab", 0x7F, 1, U"ab\x7F"},
      {kAppend, U"ab", 0xE9, 2, U"ab\xE9"},
      {kAppend, U"ab", 0x20AC, 2, U"ab\x20AC"},
      {kAppend, U"ab", 0x1F600, 4, U"ab\U0001F600"},
      {kAppend, U"\x20AC", 0xFFFF, 2, U"\x20AC\xFFFF"},
      {kAppend, U"\x20AC", 0x10000, 4, U"\x20AC\U00010000"},
      {kPoke, U"ab", 0xE9, 1, U"a\xE9"},
      {kPoke, U"ab", 0x100, 2, U"a\x100"},
      {kPoke, U"ab", 0x1F600, 4, U"a\U0001F600"},
      {kWrite, U"ab", 0xFF, 1, U"a\xFF"},
      {kWrite, U"ab", 0x20AC, 2, U"a\x20AC"},
      {kInsert, U"ab", 0xE9, 1, U"a\xE9" U"b"},
      {kInsert, U"ab", 0x10FFFF, 4, U"a\U0010FFFF" U"b"},
  };
  for (const auto& c : cases) {
    Cell* s = str(c.start);
    memory::Node node = series_node(*s);
    switch (c.op) {
      // Poke and write replace the character at index 1; insert puts the new one before it.
      case kAppend: string::append_char(node, c.cp); break;
      case kPoke: string::poke_char(node, 1, c.cp); break;
      case kWrite: string::write_char(node, 1, c.cp); break;
      case kInsert: string::insert_char(node, 1, c.cp); break;
    }
    EXPECT_EQ(unit_of(*s), c.unit) << "op " << c.op << " cp " << std::hex << uint32_t(c.cp);
    EXPECT_EQ(chars(*s), c.result) << "op " << c.op << " cp " << std::hex << uint32_t(c.cp);
  }
}

// Removing and truncating leave the unit at 4 even when only "a" is left. reset, given head 1,
// empties the buffer, narrows it to 1 and puts the head at 0.
TEST_F(StringTest, OnlyResetNarrowsABuffer) {
  Cell* s = str(U"a\U0001F600");
  string::append_char(s, 'b');
  // Dropping index 1 removes the emoji and leaves "ab"; truncating to 1 then leaves "a".
  string::remove_chars(s, 1, 1);
  string::truncate(*s, 1);
  EXPECT_EQ(unit_of(*s), 4u);
  EXPECT_EQ(chars(*s), U"a");
  s->data1 = 1;
  string::reset(s);
  EXPECT_EQ(unit_of(*s), 1u);
  EXPECT_EQ(string::length(*s), 0u);
  EXPECT_EQ(series_head(*s), 0);
}

TEST_F(StringTest, PokePastTheTailGrowsAndFillsTheGap) {
  Cell* s = str(U"ab");
  // Index 40 on a two-character string grows it to 41, with the gap at 2 to 39 filled with zeros.
  string::poke_char(series_node(*s), 40, 'z');
  ASSERT_EQ(string::length(*s), 41u);
  EXPECT_EQ(string::char_at(*s, 2), 0u);
  EXPECT_EQ(string::char_at(*s, 39), 0u);
  EXPECT_EQ(string::char_at(*s, 40), uint32_t('z'));
}

TEST_F(StringTest, HeadPastTheTailReadsAsEmptyAndClampsOnRequest) {
  Cell* s = str(U"abc");
  // Head 10 is past the tail 3, so every read sees an empty string; only clamp_head moves the
  // head, and it answers the tail.
  s->data1 = 10;
  EXPECT_EQ(string::length(*s), 0u);
  EXPECT_TRUE(string::at_tail(*s));
  EXPECT_EQ(string::to_utf8(*s), "");
  EXPECT_EQ(string::clamp_head(s), 3);
  EXPECT_EQ(series_head(*s), 3);
}

TEST_F(StringTest, ReadingRoutines) {
  Cell* s = str(U"xaBcB");
  // With head 1 the view is "aBcB", and find_char answers offsets from the head: 'B' at 1, and 'x'
  // before the head is not found (-1). match_c_string is a case-sensitive prefix test that fails
  // when the C string is longer than the view. total_length and char_at_index ignore the head.
  s->data1 = 1;
  EXPECT_EQ(string::find_char(*s, 'B'), 1);
  EXPECT_EQ(string::find_char(*s, 'x'), -1);
  EXPECT_TRUE(string::match_c_string(*s, "aBc"));
  EXPECT_FALSE(string::match_c_string(*s, "abc"));
  EXPECT_FALSE(string::match_c_string(*s, "aBcBz"));
  EXPECT_EQ(string::total_length(*s), 5u);
  EXPECT_EQ(string::char_at_index(*s, 0), uint32_t('x'));

  // contains_char looks at offsets 0, step, 2 * step and so on from the head. With step 2 it sees
  // 'a' and 'c', so 'c' is found but case-sensitive 'B', at offsets 1 and 3, is not; step 3 sees
  // 'a' and then 'B'.
  struct Case {
    char32_t cp;
    uint32_t step;
    bool case_sensitive;
    bool found;
  } cases[] = {
      {'b', 1, false, true},  {'b', 1, true, false}, {'c', 2, false, true},
      {'B', 2, true, false},  {'a', 3, true, true},  {'z', 1, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string::contains_char(*s, c.cp, c.step, c.case_sensitive), c.found)
        << char(c.cp) << " step " << c.step;
}

TEST_F(StringTest, RemoveAndInsertMoveTheRest) {
  Cell* s = str(U"abcdef");
  // Removes "bc" from index 1. Later, a count past the end stops at the tail, an index past the
  // tail removes nothing, and inserting at 99 puts the character at the tail.
  string::remove_chars(s, 1, 2);
  EXPECT_EQ(chars(*s), U"adef");
  string::remove_chars(s, 3, 10);
  EXPECT_EQ(chars(*s), U"ade");
  string::remove_chars(s, 5, 1);
  EXPECT_EQ(chars(*s), U"ade");
  string::insert_char(series_node(*s), 0, '>');
  string::insert_char(series_node(*s), 99, '<');
  EXPECT_EQ(chars(*s), U">ade<");
}

TEST_F(StringTest, ConcatenateWidensTargetOrSource) {
  // A narrower source is widened in place unless the caller keeps it.
  Cell* target = str(U"\x20AC");
  Cell* source = str(U"abc");
  // Arguments as used here: target, source, limit, offset, keep, mode. A limit of -1 copies the
  // whole source.
  string::concatenate(target, source, -1, 0, false, string::ConcatMode::kAppend);
  EXPECT_EQ(unit_of(*source), 2u);
  EXPECT_EQ(chars(*source), U"abc");
  EXPECT_EQ(chars(*target), U"\x20AC" U"abc");

  Cell* kept = str(U"xy");
  // Limit 1 copies only 'x'.
  string::concatenate(target, kept, 1, 0, true, string::ConcatMode::kAppend);
  EXPECT_EQ(unit_of(*kept), 1u);
  EXPECT_EQ(chars(*target), U"\x20AC" U"abcx");

  // A narrower target is widened to the source's unit.
  Cell* narrow = str(U"ab");
  // The source holds one unit-4 character, so the unit-1 target becomes unit 4 and keeps "ab".
  string::concatenate(narrow, str(U"\U0001F600"), -1, 0, true, string::ConcatMode::kAppend);
  EXPECT_EQ(unit_of(*narrow), 4u);
  EXPECT_EQ(chars(*narrow), U"ab\U0001F600");
}

TEST_F(StringTest, ConcatenateModes) {
  // Append writes at the tail whatever the head: head 2 with limit 2 still gives "abcdXY". Insert
  // writes at head plus offset, so 1 + 2 = 3 puts the text before "d". Overwrite writes from the
  // head and extends past the tail when the source runs over, giving "ab" + "XYZ".
  struct Case {
    string::ConcatMode mode;
    int32_t head, offset, limit;
    std::u32string result;
  } cases[] = {
      {string::ConcatMode::kAppend, 0, 0, -1, U"abcdXYZ"},
      {string::ConcatMode::kAppend, 2, 0, 2, U"abcdXY"},
      {string::ConcatMode::kInsert, 1, 0, -1, U"aXYZbcd"},
      {string::ConcatMode::kInsert, 1, 2, -1, U"abcXYZd"},
      {string::ConcatMode::kOverwrite, 1, 0, 2, U"aXYd"},
      {string::ConcatMode::kOverwrite, 2, 0, -1, U"abXYZ"},
  };
  for (const auto& c : cases) {
    Cell* target = str(U"abcd");
    // data1 sets the head for the call and is reset to 0 afterwards, so chars reads the whole
    // buffer.
    target->data1 = static_cast<uint32_t>(c.head);
    string::concatenate(target, str(U"XYZ"), c.limit, c.offset, true, c.mode);
    target->data1 = 0;
    EXPECT_EQ(chars(*target), c.result) << int(c.mode) << " head " << c.head;
  }
}

TEST_F(StringTest, ConcatenateAStringWithItself) {
  Cell* s = str(U"abc");
  // Both ends are the same cell. Inserting at head 0 and then appending each double the text,
  // which needs the source read as it was before the write.
  string::concatenate(s, s, -1, 0, true, string::ConcatMode::kInsert);
  EXPECT_EQ(chars(*s), U"abcabc");
  string::concatenate(s, s, -1, 0, true, string::ConcatMode::kAppend);
  EXPECT_EQ(chars(*s), U"abcabcabcabc");
}

TEST_F(StringTest, LongStringsGrowAndKeepTheirText) {
  // 100000 unit-1 characters, then one € widens the whole buffer to unit 2. concatenate(s, s) with
  // its default arguments appends the string to itself, giving 2 * 100001 = 200002 characters.
  constexpr uint32_t kCount = 100000;
  Cell* s = string::push_new(0);
  for (uint32_t i = 0; i < kCount; ++i) string::append_char(s, 'a' + i % 26);
  ASSERT_EQ(string::length(*s), kCount);
  string::append_char(s, 0x20AC);
  string::concatenate(s, s);
  ASSERT_EQ(string::length(*s), 2 * (kCount + 1));
  EXPECT_EQ(unit_of(*s), 2u);
  // Index i and index 100001 + i hold the same letter, 'a' + i % 26, while index 100000 holds the
  // €.
  for (uint32_t i : {0u, 25u, 26u, 99999u}) {
    EXPECT_EQ(string::char_at(*s, i), 'a' + i % 26);
    EXPECT_EQ(string::char_at(*s, kCount + 1 + i), 'a' + i % 26);
  }
  EXPECT_EQ(string::char_at(*s, kCount), 0x20ACu);
  Cell* copy = str(chars(*s));
  EXPECT_EQ(string::compare_core(s, copy, kEqual, false), 0);
  // 200002 characters is past 50, so mold picks braces; a limit of 3 counts the opening brace and
  // leaves "ab".
  EXPECT_EQ(mold(*s, false, 3), "{ab");
}

TEST_F(StringTest, MoveCharsBetweenAndWithinBuffers) {
  Cell* from = str(U"abcd");
  Cell* to = str(U"xy");
  to->data1 = 1;
  // Takes two characters from from's head and inserts them at to's head 1.
  string::move_chars(from, to, 2);
  to->data1 = 0;
  EXPECT_EQ(chars(*from), U"cd");
  EXPECT_EQ(chars(*to), U"xaby");

  // Within one buffer: "cd" from the head of "ab|cd" goes to the start.
  Cell* text = str(U"abcd");
  // A copy of the cell with head 2 is the source and the original cell at head 0 the target, so
  // "cd" goes before "ab".
  Cell source = *text;
  source.data1 = 2;
  string::move_chars(&source, text, 2);
  EXPECT_EQ(chars(*text), U"cdab");
}

TEST_F(StringTest, RotateBlocksLeavesTheGap) {
  // Block A then block B become B, the gap, then A.
  struct Case {
    std::string a, b;
    uint32_t gap;
  } cases[] = {
      {"abc", "XY", 0},
      {"a", "XYZ", 0},
      {"abc", "XY", 2},
      {"ab", "X", 3},
  };
  for (const auto& c : cases) {
    // Laid out as a, then b, then gap filler. After the call b starts the buffer and a ends it;
    // the gap's bytes are not checked.
    std::string buffer = c.a + c.b + std::string(c.gap, '_');
    string::rotate_blocks(reinterpret_cast<uint8_t*>(buffer.data()), static_cast<uint32_t>(c.a.size()),
                          static_cast<uint32_t>(c.b.size()), c.gap);
    EXPECT_EQ(buffer.substr(0, c.b.size()), c.b) << c.a << c.b;
    EXPECT_EQ(buffer.substr(c.b.size() + c.gap), c.a) << c.a << c.b;
  }
  // A block longer than the scratch area.
  std::string big(200000, 'a');
  big += "Z";
  string::rotate_blocks(reinterpret_cast<uint8_t*>(big.data()), 200000, 1, 0);
  EXPECT_EQ(big.front(), 'Z');
  EXPECT_EQ(big.substr(1), std::string(200000, 'a'));
}

TEST_F(StringTest, ConvertUnits) {
  Cell* s = str(U"abcd");
  Cell* target = string::push_new(4);
  // Copies characters 1 up to 3 of "abcd" ("bc") into the target at unit 4.
  string::convert_units(series_node(*s), series_node(*target), 0, 4, 1, 0, 3, false);
  EXPECT_EQ(unit_of(*target), 4u);
  EXPECT_EQ(chars(*target), U"bc");
  // No target: the source's node gets a new buffer of the wider unit.
  string::convert_units(series_node(*s), 0, 64, 2, 0, 0, 0, false);
  EXPECT_EQ(unit_of(*s), 2u);
  EXPECT_GE(memory::buffer_of(series_node(*s))->size, 64u);
  EXPECT_EQ(chars(*s), U"abcd");
}

// ---- Text routines -----------------------------------------------------------

TEST_F(StringTest, HexText) {
  // With trim, leading zeros go but at least two digits stay (0 gives "00"), and an odd count is
  // kept (0x105 gives "105"). Without trim all eight digits show. Negatives print their 32-bit
  // two's complement, so -2 is FFFFFFFE and -1 has no zeros to trim.
  struct Case {
    int32_t value;
    bool trim;
    const char* text;
  } cases[] = {
      {0x1E, true, "1E"}, {0, true, "00"},          {0x20AC, true, "20AC"}, {0x105, true, "105"},
      {-2, false, "FFFFFFFE"}, {0x1E, false, "0000001E"}, {-1, true, "FFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_STREQ(string::int_to_hex(c.value, c.trim), c.text) << c.value;
  // byte_to_hex always gives two upper-case digits.
  EXPECT_STREQ(string::byte_to_hex(0x0F), "0F");
  EXPECT_STREQ(string::byte_to_hex(0xA5), "A5");
}

TEST_F(StringTest, ScanFloat) {
  struct Case {
    std::u32string text;
    double value;
    // unread counts the characters left after the number: "x" in "-2.25x", and the € and "1" in
    // "42€1".
    uint32_t unread;
  } cases[] = {
      {U"1.5e3", 1500.0, 0},
      {U"-2.25x", -2.25, 1},
      {U"42\x20AC" U"1", 42.0, 2},
  };
  for (const auto& c : cases) {
    Cell* s = str(c.text);
    // 99 is overwritten in every case, so a value left unwritten would not match.
    uint32_t unread = 99;
    double v = string::scan_float(string::head_pointer(s), string::length(*s), unit_of(*s), &unread);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(unread, c.unread);
  }
}

// ---- Text forms ------------------------------------------------------------

TEST_F(StringTest, MoldEscapesAndDelimiters) {
  // A '"' in the text, or three line feeds, switches to braces, inside which '"' is written bare.
  // '^' doubles. Tab, LF, CR, ESC and DEL have short escapes (^-, ^/, ^M, ^[, ^~), NUL is ^@, and
  // 0x1E and 0x85 use ^(hex). Tab stays ^- inside braces. Non-ASCII is written as UTF-8 unless all
  // is set, which uses ^(hex).
  struct Case {
    std::u32string text;
    bool all;
    std::string molded;
  } cases[] = {
      {U"abc", false, "\"abc\""},
      {U"", false, "\"\""},
      {U"a\"b", false, "{a\"b}"},
      {U"a^b", false, "\"a^^b\""},
      {U"a^\"", false, "{a^^\"}"},
      {U"a\nb\nc", false, "\"a^/b^/c\""},
      {U"a\nb\nc\nd", false, "{a^/b^/c^/d}"},
      {U"\t\x85", false, "\"^-^(85)\""},
      {U"\r\x1B\x7F", false, "\"^M^[^~\""},
      {std::u32string(1, U'\0') + U"\x01\x1A\x1C\x1D\x1F", false, "\"^@^A^Z^\\^]^_\""},
      {U"\x1E", false, "\"^(1E)\""},
      {U"\xE9\x20AC", false, "\"\xC3\xA9\xE2\x82\xAC\""},
      {U"\xE9\x20AC", true, "\"^(E9)^(20AC)\""},
      {U"\U0001F600", true, "\"^(1F600)\""},
      // Braces: a closing brace first, then an unmatched opening one.
      {U"}{\"", false, "{^}^{\"}"},
      // A matched pair is kept; the extra closing brace is escaped.
      {U"{a}}\"", false, "{{a}^}\"}"},
      // After the first unmatched brace every opening brace is escaped.
      {U"{ {}\"", false, "{^{ ^{^}\"}"},
      {U"{{x}}\"", false, "{{{x}}\"}"},
      {U"{\t}\"", false, "{{^-}\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mold(*str(c.text), c.all), c.molded) << utf8(c.text);
}

TEST_F(StringTest, MoldSwitchesToBracesAtFiftyCharactersOrThreeLines) {
  // 49 characters keep quotes and 50 switch to braces; two line feeds keep quotes and three
  // switch.
  struct Case {
    std::u32string text;
    char open;
  } cases[] = {
      {std::u32string(49, U'x'), '"'},
      {std::u32string(50, U'x'), '{'},
      {U"a\nb\n", '"'},
      {U"\n\n\n", '{'},
  };
  for (const auto& c : cases) EXPECT_EQ(mold(*str(c.text))[0], c.open) << c.text.size();
}

TEST_F(StringTest, MoldAndFormPartLimits) {
  // /part cuts the result; the delimiter choice still sees the whole length.
  EXPECT_EQ(mold(*str(U"abcdef"), false, 4), "\"abc");
  EXPECT_EQ(mold(*str(std::u32string(60, U'x')), false, 3), "{xx");
  // form has no delimiter: part 4 gives four characters and 0 gives none.
  EXPECT_EQ(form(*str(U"abcdef"), 4), "abcd");
  EXPECT_EQ(form(*str(U"abcdef"), 0), "");

  // Called directly: the range stops at the limit, quotes and line feeds
  // beyond it do not count, and the answer is the limit less the range
  // less the two delimiters.
  Cell* value = str(U"aaaaaa\"");
  Cell* buffer = string::push_new(16);
  Cell part = make_integer(5);
  // The 7-character value cut at 5 leaves "aaaaa". The quote at index 6 is not seen, so quotes are
  // used, and the answer is 5 - 5 - 2 = -2.
  EXPECT_EQ(string::mold(value, buffer, false, false, false, &part, 5, 0), -2);
  EXPECT_EQ(string::to_utf8(*buffer), "\"aaaaa\"");

  // form answers the limit less the whole length, whatever it appended.
  Cell* formed = string::push_new(16);
  Cell three = make_integer(3);
  // The value has 7 characters. Part 3 appends "aaa" but answers 10 - 7 = 3. Without part the
  // whole text is appended to the same buffer, and the answer is 100 - 7 = 93.
  EXPECT_EQ(string::form(value, formed, &three, 10), 3);
  EXPECT_EQ(string::to_utf8(*formed), "aaa");
  EXPECT_EQ(string::form(value, formed, nullptr, 100), 93);
  EXPECT_EQ(string::to_utf8(*formed), "aaaaaaaaa\"");

  Cell negative = make_integer(-1);
  Cell* empty = string::push_new(16);
  // A part of -1 gives an empty range: only the two quotes are written, and the answer is -1 - 0 -
  // 2 = -3.
  EXPECT_EQ(string::mold(value, empty, false, false, false, &negative, -1, 0), -3);
  EXPECT_EQ(string::to_utf8(*empty), "\"\"");
}

TEST_F(StringTest, FormKeepsTheTextAndCharacterEscapesFollowTheirFlags) {
  // form writes the text as it is: '"', '^', the line feed and é (as UTF-8) all stay unescaped.
  EXPECT_EQ(form(*str(U"a\"^\n\xE9")), "a\"^\n\xC3\xA9");
  // The arguments are buffer, code point, controls, all. controls escapes the line feed, '"' and
  // '^'. 0x1E and 0x90 get ^(hex) with neither flag, 0xA0 needs all, and 0x7F and '_' stay
  // literal.
  struct Case {
    char32_t cp;
    bool controls, all;
    std::string text;
  } cases[] = {
      {'\n', true, false, "^/"}, {'\n', false, false, "\n"}, {0x1E, false, false, "^(1E)"},
      {0x90, false, false, "^(90)"}, {0xA0, false, true, "^(A0)"}, {0x7F, false, false, "\x7F"},
      {'"', true, false, "^\""}, {'^', true, false, "^^"}, {'_', true, false, "_"},
  };
  for (const auto& c : cases) {
    Cell* b = string::push_new(4);
    string::append_escaped_char(b, c.cp, c.controls, c.all);
    EXPECT_EQ(string::to_utf8(*b), c.text) << std::hex << uint32_t(c.cp);
  }
}

// ---- Comparison --------------------------------------------------------------

TEST_F(StringTest, CompareCodes) {
  // kEqual and kNotEqual both answer 0 for "abc" and "ABC", while kStrictEqual answers 1. kLesser
  // and the sort codes answer -1 or 1. kSort folds case, putting 'a' before 'B'. kCaseSort
  // compares code points, putting 'a' (0x61) after 'B' (0x42). Folding covers é and É, ς and σ
  // against Σ, Cyrillic, and U+10428 against U+10400. Order is by code point, so é (0xE9) is after
  // f (0x66).
  struct Case {
    std::u32string a, b;
    int op;
    int32_t result;
  } cases[] = {
      {U"abc", U"ABC", kEqual, 0},
      {U"abc", U"ABC", kNotEqual, 0},
      {U"abc", U"ABC", kStrictEqual, 1},
      {U"abc", U"abd", kLesser, -1},
      {U"abd", U"abc", kLesser, 1},
      {U"abc", U"abcd", kLesser, -1},
      {U"abc", U"abcd", kEqual, 1},
      {U"abcd", U"abc", kSort, 1},
      {U"", U"a", kLesser, -1},
      {U"a", U"", kLesser, 1},
      {U"", U"", kEqual, 0},
      {U"a", U"B", kSort, -1},
      {U"a", U"B", kCaseSort, 1},
      {U"B", U"a", kCaseSort, -1},
      {U"\xE9t\xE9", U"\xC9T\xC9", kEqual, 0},
      {U"\xE9t\xE9", U"\xC9T\xC9", kStrictEqual, 1},
      {U"\x3C3\x3C2", U"\x3A3\x3A3", kEqual, 0},
      {U"\x3C3", U"\x3A3", kEqual, 0},
      {U"\x434\x430", U"\x414\x410", kFindEqual, 0},
      {U"\x10428", U"\x10400", kEqual, 0},
      {U"\xE9", U"f", kLesser, 1},
      {U"abc", U"ABC\U0001F600", kLesser, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string::compare_core(str(c.a), str(c.b), c.op, false), c.result)
        << utf8(c.a) << " vs " << utf8(c.b) << " op " << c.op;
}

TEST_F(StringTest, CompareMixedUnitsAndPrefixes) {
  // The same characters in a unit-1 and a unit-4 buffer.
  Cell* narrow = str(U"abc");
  Cell* wide = str(U"\U0001F600ABC");
  // Head 1 skips the emoji, so wide reads "ABC" while its buffer stays unit 4.
  wide->data1 = 1;
  EXPECT_EQ(string::compare_core(narrow, wide, kEqual, false), 0);
  EXPECT_EQ(string::compare_core(narrow, wide, kStrictEqual, false), 1);

  // With the last argument true, kFindEqual answers 0 when the pattern matches the start of the
  // input ("ABC" in "abcdef"). It answers 1 when the input is shorter than the pattern or the
  // pattern is empty, and -1 on a mismatched character. kEqual with the empty pattern answers 0.
  struct Case {
    std::u32string input, pattern;
    int op;
    int32_t result;
  } cases[] = {
      {U"abcdef", U"ABC", kFindEqual, 0}, {U"abcdef", U"ABC", kStrictEqual, 1},
      {U"ab", U"abc", kFindEqual, 1},     {U"abc", U"", kFindEqual, 1},
      {U"abc", U"", kEqual, 0},           {U"abc", U"abd", kFindEqual, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string::compare_core(str(c.input), str(c.pattern), c.op, true), c.result)
        << utf8(c.input) << " / " << utf8(c.pattern);
}

TEST_F(StringTest, SameIsIdentityOfBufferAndHead) {
  Cell* a = str(U"abc");
  Cell* b = str(U"abc");
  // A copy of the cell shares buffer and head, so kSame answers 0. Equal text in another buffer,
  // or the same buffer at head 1, answers -1.
  Cell alias = *a;
  EXPECT_EQ(string::compare_core(a, &alias, kSame, false), 0);
  EXPECT_EQ(string::compare_core(a, b, kSame, false), -1);
  alias.data1 = 1;
  EXPECT_EQ(string::compare_core(a, &alias, kSame, false), -1);
}

TEST_F(StringTest, CompareAcrossTheStringFamily) {
  Cell* s = str(U"abc");
  Cell file = *str(U"ABC");
  cells::set_type(file, T_file);
  Cell* f = stack::push(file);
  // file! and string! compare by case-folded text under kEqual and kNotEqual. Ordering across the
  // two types, and any comparison with an integer!, answers kNotComparable.
  EXPECT_EQ(string::compare(s, f, kEqual), 0);
  EXPECT_EQ(string::compare(s, f, kNotEqual), 0);
  EXPECT_EQ(string::compare(s, f, kLesser), kNotComparable);
  Cell one = make_integer(1);
  EXPECT_EQ(string::compare(s, &one, kEqual), kNotComparable);
  // actions::compare gives a logic answer: "abc" is below "ABD" once folded.
  EXPECT_TRUE(actions::compare(s, str(U"ABD"), kLesser));

  // A symbol! reads its cached string from its start.
  Cell symbol{T_symbol, static_cast<uint32_t>(-1), series_node(*str(U"Word")), 0};
  EXPECT_EQ(string::compare_core(&symbol, str(U"word"), kEqual, false), 0);
  // The symbol reads "Word". It equals "word" once folded, and "wore" is above it because 'e'
  // follows 'd'.
  EXPECT_EQ(string::compare_core(str(U"wore"), &symbol, kLesser, false), 1);
}

// ---- Parse matching ----------------------------------------------------------

TEST_F(StringTest, MatchRoutines) {
  Cell* input = str(U"<b>c");
  Cell tag = *str(U"B");
  cells::set_type(tag, T_tag);
  // The tag matches the input's "<b>" including its delimiters, case-folded under kEqual. "bc"
  // fails because the input has "<b>" before the c.
  EXPECT_TRUE(string::match_tag(input, &tag, kEqual));
  EXPECT_TRUE(string::match_value(input, &tag, kEqual));
  EXPECT_FALSE(string::match_value(input, &tag, kStrictEqual));
  Cell long_tag = *str(U"bc");
  cells::set_type(long_tag, T_tag);
  EXPECT_FALSE(string::match_tag(input, &long_tag, kEqual));

  Cell* text = str(U"Hello");
  Cell lower_h{T_char_, 0, 'h', 0};
  // A char! or a string! prefix is matched at the input's head: "h" and "HEL" match "Hello" only
  // when case is folded, and an integer! does not match.
  EXPECT_TRUE(string::match_value(text, &lower_h, kEqual));
  EXPECT_FALSE(string::match_value(text, &lower_h, kStrictEqual));
  EXPECT_TRUE(string::match_value(text, str(U"HEL"), kEqual));
  EXPECT_FALSE(string::match_value(text, str(U"HEL"), kStrictEqual));
  Cell one = make_integer(1);
  EXPECT_FALSE(string::match_value(text, &one, kEqual));
}

TEST_F(StringTest, CharInBitset) {
  // Two bytes: bits for code points 0-15, the most significant bit first.
  memory::Node node = memory::alloc_bytes(2);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  b->data()[0] = 0x40;  // code point 1
  b->data()[1] = 0x01;  // code point 15
  b->tail = 2;
  Cell bitset;
  set_series(bitset, T_bitset, node, 0, 0);
  stack::push(bitset);
  // Code points past the 16 bits count as absent, and the complement flag makes them present.
  struct Case {
    char32_t cp;
    bool complemented, in;
  } cases[] = {
      {1, false, true}, {0, false, false}, {15, false, true}, {14, false, false},
      {16, false, false}, {16, true, true}, {0x20AC, true, true}, {1, true, true},
  };
  for (const auto& c : cases) {
    memory::SeriesBuffer* buf = memory::buffer_of(node);
    // The flag is set or cleared in every case, so each case sees only its own setting on the
    // shared buffer.
    buf->flags = c.complemented ? buf->flags | memory::kFlagComplement : buf->flags & ~memory::kFlagComplement;
    EXPECT_EQ(string::char_in_bitset(str(std::u32string(1, c.cp)), &bitset), c.in) << uint32_t(c.cp);
  }
}

// ---- make and to -------------------------------------------------------------

TEST_F(StringTest, ToStringOfScalars) {
  // to string! forms the value; a datatype! comes out as its name, "integer".
  struct Case {
    Cell spec;
    const char* text;
  } cases[] = {
      {make_integer(42), "42"},
      {make_integer(-7), "-7"},
      {cells::make_logic(true), "true"},
      {cells::make_logic(false), "false"},
      {cells::make_datatype(T_integer), "integer"},
  };
  for (const auto& c : cases) {
    Cell* proto = stack::push(cells::make_datatype(T_string));
    Cell* spec = stack::push(c.spec);
    Cell* r = actions::to(proto, spec);
    EXPECT_TRUE(has_type(*r, T_string));
    EXPECT_EQ(string::to_utf8(*r), c.text);
  }
  Cell* proto = stack::push(cells::make_datatype(T_string));
  Cell* none = stack::push(cells::none_value);
  // none as the spec for a file! raises script_bad_to_arg.
  EXPECT_EQ(error_of([&] { string::to_action(proto, none, T_file); }), Err::script_bad_to_arg);
}

TEST_F(StringTest, ToStringOfSeries) {
  // Another string: a copy from its head, in the requested type.
  Cell* source = str(U"xy\x20AC");
  // From head 1 the copy is "y€", in a new node of the requested file! type with data3 0.
  source->data1 = 1;
  Cell* proto = stack::push(cells::make_datatype(T_file));
  Cell* r = string::to_action(proto, source, T_file);
  EXPECT_TRUE(has_type(*r, T_file));
  EXPECT_NE(series_node(*r), series_node(*source));
  EXPECT_EQ(chars(*r), U"y\x20AC");
  EXPECT_EQ(r->data3, 0u);

  // A block: every element formed, nothing between them.
  memory::Node cells_node = memory::alloc_cells(3);
  memory::SeriesBuffer* b = memory::buffer_of(cells_node);
  Cell* items = reinterpret_cast<Cell*>(b->data());
  items[0] = make_integer(1);
  items[1] = *str(U"two");
  items[2] = make_integer(3);
  // tail is the byte count of the three cells.
  b->tail = 3 * sizeof(Cell);
  Cell block;
  set_series(block, T_block, cells_node, 0, 0);
  Cell* spec = stack::push(block);
  r = actions::to(stack::push(cells::make_datatype(T_string)), spec);
  EXPECT_EQ(string::to_utf8(*r), "1two3");

  // A binary: its bytes from the head as UTF-8.
  memory::Node bytes = memory::alloc_bytes(8);
  b = memory::buffer_of(bytes);
  const char text[] = "=a\xC3\xA9";
  std::memcpy(b->data(), text, 4);
  b->tail = 4;
  Cell binary;
  // Head 1 skips "="; "a" and the two bytes C3 A9 read as "aé", which fits unit 1.
  set_series(binary, T_binary, bytes, 1, 0);
  spec = stack::push(binary);
  r = actions::to(stack::push(cells::make_datatype(T_string)), spec);
  EXPECT_EQ(chars(*r), U"a\xE9");
  EXPECT_EQ(unit_of(*r), 1u);

  // A sequence cut short at the end raises, naming the bytes left.
  memory::buffer_of(bytes)->tail = 3;
  EXPECT_EQ(error_of([&] { actions::to(stack::push(cells::make_datatype(T_string)), spec); }),
            Err::access_invalid_utf8);
}

TEST_F(StringTest, MakeGivesAnEmptyStringOfTheRequestedType) {
  // An integer! asks for at least that much room, 0 still gets at least 16, and a float! is
  // truncated (40.9 to 40).
  struct Case {
    TypeId type;
    Cell spec;
    uint32_t least_size;
  } cases[] = {
      {T_string, make_integer(10), 10},
      {T_file, make_integer(0), 16},
      {T_string, cells::make_float(40.9), 40},
  };
  for (const auto& c : cases) {
    Cell* proto = stack::push(cells::make_datatype(c.type));
    Cell* r = string::make_action(proto, stack::push(c.spec), c.type);
    EXPECT_TRUE(has_type(*r, c.type));
    EXPECT_EQ(string::length(*r), 0u);
    EXPECT_GE(memory::buffer_of(series_node(*r))->size, c.least_size);
  }
  Cell* proto = stack::push(cells::make_datatype(T_string));
  Cell* negative = stack::push(make_integer(-1));
  EXPECT_EQ(error_of([&] { actions::make(proto, negative); }), Err::script_out_of_range);
  // Any other spec converts as `to` does.
  Cell* r = actions::make(stack::push(cells::make_datatype(T_string)), stack::push(cells::make_logic(true)));
  EXPECT_EQ(string::to_utf8(*r), "true");
}

// ---- Loading and exporting -----------------------------------------------

TEST_F(StringTest, LoadPicksTheNarrowestUnit) {
  // The unit is the narrowest that holds every character: é (0xE9) fits 1, € needs 2 and the emoji
  // 4. UTF-16 input follows the same rule, and the surrogate pair gives 4.
  struct Case {
    std::string bytes;
    int encoding;
    uint32_t unit;
    std::u32string text;
  } cases[] = {
      {"abc\xC3\xA9", string::kEncodingUtf8, 1, U"abc\xE9"},
      {"abc\xE2\x82\xAC", string::kEncodingUtf8, 2, U"abc\x20AC"},
      {"a\xF0\x9F\x98\x80", string::kEncodingUtf8, 4, U"a\U0001F600"},
      {std::string("a\0\xE9\0", 4), string::kEncodingUtf16le, 1, U"a\xE9"},
      {std::string("a\0\xAC\x20", 4), string::kEncodingUtf16le, 2, U"a\x20AC"},
      {std::string("a\0\x3D\xD8\x00\xDE", 6), string::kEncodingUtf16le, 4, U"a\U0001F600"},
  };
  for (const auto& c : cases) {
    Cell* s = string::load(unicode::bytes_at(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()), c.encoding);
    EXPECT_TRUE(has_type(*s, T_string));
    EXPECT_EQ(unit_of(*s), c.unit);
    EXPECT_EQ(chars(*s), c.text);
    // A freshly loaded string has data3 0, with no conversion node yet.
    EXPECT_EQ(s->data3, 0u);
  }
}

TEST_F(StringTest, LoadErrorsAreRaisedNotFatal) {
  const char bad[] = "a\xFF";
  // The byte 0xFF cannot appear in UTF-8, so load raises access_invalid_utf8.
  EXPECT_EQ(error_of([&] { string::load(unicode::bytes_at(bad), 2, string::kEncodingUtf8); }),
            Err::access_invalid_utf8);
  // An encoding the loader does not know raises instead of ending the
  // process.
  EXPECT_EQ(error_of([&] { string::load(unicode::bytes_at("abc"), 3, 5); }), Err::script_invalid_arg);
  // load_utf8_checked raises on a sequence cut short at the end and accepts the complete
  // three-byte €.
  EXPECT_EQ(error_of([&] { string::load_utf8_checked(unicode::bytes_at("ab\xE2\x82"), 4); }),
            Err::access_invalid_utf8);
  Cell* ok = string::load_utf8_checked(unicode::bytes_at("ab\xE2\x82\xAC"), 5);
  EXPECT_EQ(chars(*ok), U"ab\x20AC");
}

TEST_F(StringTest, LoadInBlockAppendsACell) {
  // Room for one cell; the second load grows the block to two, each a string! in call order.
  memory::Node node = memory::alloc_cells(1);
  Cell block;
  set_series(block, T_block, node, 0, 0);
  Cell* b = stack::push(block);
  string::load_in_block(unicode::bytes_at("one"), 3, b, string::kEncodingUtf8);
  string::load_in_block(unicode::bytes_at("two"), 3, b, string::kEncodingUtf8);
  memory::SeriesBuffer* buffer = memory::buffer_of(node);
  ASSERT_EQ(buffer->used(), 2 * sizeof(Cell));
  const Cell* items = reinterpret_cast<const Cell*>(buffer->data());
  EXPECT_EQ(string::to_utf8(items[0]), "one");
  EXPECT_EQ(string::to_utf8(items[1]), "two");
}

TEST_F(StringTest, ExportsReuseTheConversionBuffer) {
  Cell* s = str(U"a\nb\x20AC");
  int32_t n = -1;
  // utf8_of writes the byte count into n: 'a', LF and 'b' plus € as three bytes make 6.
  EXPECT_STREQ(string::utf8_of(s, n), "a\nb\xE2\x82\xAC");
  EXPECT_EQ(n, 6);
  memory::Node conversion = s->data3;
  EXPECT_NE(conversion, 0u);
  // utf16_of turns LF into CR LF and reuses the conversion node that utf8_of stored in data3.
  const char16_t* wide = string::utf16_of(s);
  EXPECT_EQ(std::u16string(wide), u"a\r\nb\x20AC");
  EXPECT_EQ(s->data3, conversion);
}

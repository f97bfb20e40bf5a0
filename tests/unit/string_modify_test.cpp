// string!'s modifying actions: append, insert and change with /part,
// /only, /dup and widening; take; trim; sort with each refinement and a
// comparator function; swap; the set operations; and the order of the
// ownership reports.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/ownership.h"
#include "runtime/evaluator/interpreter.h"
#include "tests/unit/string_action_fixture.h"

using namespace kiv;
using kiv::cells::make_integer;

namespace {

// Adds a small table language (Kind, Value, make_value) for the value argument of append, insert
// and change, plus a utf8 helper so that failed checks print readable text.
class StringModifyTest : public kiv::testing::StringActionTest {
 protected:
  // Runs after every test of this fixture and of StringSortTest. It puts the ownership hook back
  // to none and the comparator hook back to interp::call_with before the base teardown, so
  // record_check or fake_call installed by one test never reaches the next.
  void TearDown() override {
    ownership::set_check_hook(nullptr);
    string::hooks.call_comparator = interp::call_with;
    StringActionTest::TearDown();
  }

  // The value kinds of the append/insert/change tables.
  enum Kind { kStr, kChar, kTag, kInts, kInt };
  // Only the field that matches kind is read: text for kStr, kChar and kTag, numbers for kInts and
  // kInt. numbers defaults to empty, so text cases can leave it out of the brace list.
  struct Value {
    Kind kind;
    std::u32string text;               // kStr, kChar, kTag
    std::vector<int32_t> numbers = {};  // kInts, kInt
  };
  // Pushes the described value onto the data stack and answers its slot. kChar uses only the first
  // code point of text, and kInt only the first number. kInts builds a block with room for four
  // and appends a copy of each integer in order. The final nullptr is reached only for a kind
  // outside the five listed.
  static Cell* make_value(const Value& v) {
    switch (v.kind) {
      case kStr: return str(v.text);
      case kChar: return stack::push(char_::make(v.text[0]));
      // Same text as kStr, but typed tag! and with head 0.
      case kTag: return str(v.text, 0, T_tag);
      case kInt: return stack::push(make_integer(v.numbers[0]));
      case kInts: {
        Cell* b = block::push_new(4);
        for (int32_t n : v.numbers) block::append_copy(b, make_integer(n));
        return b;
      }
    }
    return nullptr;
  }

  // Builds a temporary string cell and pops it again, so the stack depth is as it was; the tests
  // compare these UTF-8 strings so a mismatch prints readable text.
  static std::string utf8(const std::u32string& s) {
    Cell* c = str(s);
    std::string out = string::to_utf8(*c);
    stack::pop(1);
    return out;
  }
};

// ---- append, insert, change ------------------------------------------------------

TEST_F(StringModifyTest, Append) {
  // part -1 means no /part, and unit is the expected bytes per character of the result's buffer.
  // On a block, /part without /only counts elements: {12, 34} with part 1 gives "12". With /only
  // it counts formed characters: part 3 gives "123", and the integer 42 with part 1 gives "4". A
  // tag with part 3 keeps three characters of "<abc>", giving "<ab".
  struct Case {
    std::u32string start;
    Value value;
    int32_t part;
    bool only;
    int32_t dup;
    std::u32string expected;
    uint32_t unit;
  } cases[] = {
      {U"ab", {kChar, U"c"}, -1, false, 1, U"abc", 1},
      {U"ab", {kChar, U"\u00E9"}, -1, false, 1, U"ab\u00E9", 2},
      {U"ab", {kChar, U"\U0001F600"}, -1, false, 1, U"ab\U0001F600", 4},
      {U"a", {kStr, U"xy"}, -1, false, 3, U"axyxyxy", 1},
      {U"a", {kStr, U"x\u20ACy"}, -1, false, 2, U"ax\u20ACyx\u20ACy", 2},
      {U"\u20AC", {kStr, U"ab"}, -1, false, 1, U"\u20ACab", 2},
      {U"a", {kStr, U"xyz"}, 2, false, 1, U"axy", 1},
      {U"a", {kStr, U"xyz"}, 9, false, 1, U"axyz", 1},
      {U"x", {kTag, U"abc"}, 3, false, 1, U"x<ab", 1},
      {U"x", {kTag, U"abc"}, -1, false, 1, U"x<abc>", 1},
      {U"x", {kInts, U"", {1, 2, 3}}, -1, false, 1, U"x123", 1},
      {U"x", {kInts, U"", {12, 34}}, 1, false, 1, U"x12", 1},
      {U"x", {kInts, U"", {12, 34}}, 3, true, 1, U"x123", 1},
      {U"x", {kInts, U"", {12, 34}}, -1, false, 2, U"x12341234", 1},
      {U"x", {kInt, U"", {42}}, 1, false, 1, U"x42", 1},
      {U"x", {kInt, U"", {42}}, 1, true, 1, U"x4", 1},
      {U"x", {kInt, U"", {-7}}, -1, false, 3, U"x-7-7-7", 1},
  };
  // Every start has its head at 1, yet each result is expected at head 0. The unit check shows
  // that one wider character widens the whole buffer: 1 to 2 for é, and 1 to 4 for the emoji.
  for (const auto& c : cases) {
    Cell* s = str(c.start, 1);
    Cell* v = make_value(c.value);
    // The last argument asks for ownership reports; the "append unreported" case in the ownership
    // test passes false and sees none.
    Cell* r = string::append(s, v, c.part, c.only, c.dup, true);
    EXPECT_EQ(utf8(all_chars(*r)), utf8(c.expected)) << utf8(c.start) << " part " << c.part;
    EXPECT_EQ(unit_of(*r), c.unit) << utf8(c.expected);
    EXPECT_EQ(series_head(*r), 0) << utf8(c.expected);
  }
}

// Appending nothing leaves the head where it was (1 here) instead of moving it to 0 as a real
// append does. Nothing is added by an empty value with dup 1, by "cd" with dup 0, or by part 0
// below.
TEST_F(StringModifyTest, AppendThatAddsNothingKeepsTheHead) {
  for (int32_t dup : {1, 0}) {
    Cell* s = str(U"ab", 1);
    Cell* v = str(dup ? U"" : U"cd");
    Cell* r = string::append(s, v, -1, false, dup, true);
    EXPECT_EQ(all_chars(*r), U"ab");
    EXPECT_EQ(series_head(*r), 1);
  }
  Cell* s = str(U"ab", 1);
  string::append(s, str(U"cd"), 0, false, 1, true);
  EXPECT_EQ(all_chars(*s), U"ab");
}

TEST_F(StringModifyTest, Insert) {
  // index is the insert point plus the length inserted. "abc" at 1 with "XY" answers 1 + 2 = 3,
  // and "x" with dup 3 answers 1 + 3 = 4. part 0 inserts nothing and leaves the head at 1. A head
  // past the tail, such as 9 on "ab", inserts at the tail and answers 3.
  struct Case {
    std::u32string start;
    int32_t head;
    Value value;
    int32_t part;
    bool only;
    int32_t dup;
    std::u32string expected;
    int32_t index;  // the head of the answer
    uint32_t unit;
  } cases[] = {
      {U"abc", 0, {kStr, U"XY"}, -1, false, 1, U"XYabc", 2, 1},
      {U"abc", 1, {kStr, U"XY"}, -1, false, 1, U"aXYbc", 3, 1},
      {U"abc", 1, {kStr, U"XYZ"}, 2, false, 1, U"aXYbc", 3, 1},
      {U"abc", 1, {kStr, U"XYZ"}, 0, false, 1, U"abc", 1, 1},
      {U"ab", 1, {kStr, U"x"}, -1, false, 3, U"axxxb", 4, 1},
      {U"ab", 1, {kChar, U"\u00E9"}, -1, false, 2, U"a\u00E9\u00E9b", 3, 2},
      {U"ab", 0, {kStr, U"\U0001F600"}, -1, false, 1, U"\U0001F600ab", 1, 4},
      {U"x", 0, {kInts, U"", {12, 34}}, 3, false, 1, U"123x", 3, 1},
      {U"x", 0, {kInts, U"", {12, 34}}, 3, true, 1, U"123x", 3, 1},
      {U"x", 0, {kInts, U"", {12, 34}}, -1, false, 2, U"12341234x", 8, 1},
      {U"ab", 1, {kTag, U"cd"}, 3, false, 1, U"a<cdb", 4, 1},
      {U"ab", 1, {kTag, U"cd"}, -1, false, 1, U"a<cd>b", 5, 1},
      // At the tail an insert appends and answers the new tail.
      {U"ab", 2, {kStr, U"cd"}, -1, false, 2, U"abcdcd", 6, 1},
      {U"ab", 9, {kChar, U"c"}, -1, false, 1, U"abc", 3, 1},
  };
  for (const auto& c : cases) {
    Cell* s = str(c.start, c.head);
    Cell* v = make_value(c.value);
    Cell* r = string::insert(s, v, c.part, c.only, c.dup, false);
    EXPECT_EQ(utf8(all_chars(*r)), utf8(c.expected)) << utf8(c.start) << " at " << c.head;
    EXPECT_EQ(series_head(*r), c.index) << utf8(c.expected);
    EXPECT_EQ(unit_of(*r), c.unit) << utf8(c.expected);
  }
}

TEST_F(StringModifyTest, Change) {
  // part -1 replaces as many characters as the value writes; a count removes that many, 0 removes
  // none and 99 removes the rest. index is the head plus the text written. "abcdef" at 1 with "XY"
  // dup 2 writes "XYXY" over "bcde", giving "aXYXYf" at 1 + 4 = 5. The integer 7 with dup 2 and
  // part 3 writes "77" over "bcd", giving "a77ef" at 3.
  struct Case {
    std::u32string start;
    int32_t head;
    Value value;
    int32_t part;
    int32_t dup;
    std::u32string expected;
    int32_t index;
  } cases[] = {
      {U"abcdef", 0, {kStr, U"XY"}, -1, 1, U"XYcdef", 2},
      {U"abcdef", 0, {kStr, U"XY"}, 4, 1, U"XYef", 2},
      {U"abcdef", 0, {kStr, U"XY"}, 0, 1, U"XYabcdef", 2},
      {U"abcdef", 4, {kStr, U"XYZ"}, -1, 1, U"abcdXYZ", 7},
      {U"abcdef", 1, {kStr, U"XY"}, -1, 2, U"aXYXYf", 5},
      {U"abcdef", 1, {kStr, U"XY"}, 99, 1, U"aXY", 3},
      {U"abc", 0, {kTag, U"x"}, 1, 1, U"<x>bc", 3},
      {U"abc", 0, {kChar, U"\u0416"}, -1, 1, U"\u0416bc", 1},
      {U"abcdef", 1, {kInts, U"", {1, 2}}, -1, 1, U"a12def", 3},
      {U"abcdef", 1, {kInt, U"", {7}}, 3, 2, U"a77ef", 3},
      // At the tail the value is appended and the head follows the tail.
      {U"ab", 2, {kStr, U"cd"}, 1, 1, U"abcd", 4},
  };
  for (const auto& c : cases) {
    Cell* s = str(c.start, c.head);
    Cell* v = make_value(c.value);
    Cell* r = string::change(s, v, c.part, false, c.dup);
    EXPECT_EQ(utf8(all_chars(*r)), utf8(c.expected)) << utf8(c.start) << " at " << c.head;
    EXPECT_EQ(series_head(*r), c.index) << utf8(c.expected);
  }
}

// Each value is a second cell on the same buffer, so source and target overlap; every result shows
// the source read as it was before the write.
TEST_F(StringModifyTest, WritingAStringIntoItself) {
  Cell* s = str(U"abc");
  // Copies the cell, not the text: same shares s's buffer and head.
  Cell* same = stack::push(*s);
  string::append(s, same, -1, false, 1, true);
  EXPECT_EQ(all_chars(*s), U"abcabc");

  s = str(U"abc", 1);
  same = stack::push(*s);
  // data1 holds the head index that series_head reads. The source starts at 0 while s stays at 1,
  // so "abc" goes in after "a": a + abc + bc.
  same->data1 = 0;
  string::insert(s, same, -1, false, 1, false);
  EXPECT_EQ(all_chars(*s), U"aabcbc");

  s = str(U"abcdef", 1);
  same = stack::push(*s);
  // Source head 3 reads "def"; part 1 replaces the single "b" at s's head 1, giving a + def +
  // cdef.
  same->data1 = 3;
  string::change(s, same, 1, false, 1);
  EXPECT_EQ(all_chars(*s), U"adefcdef");
}

// 0x7FFFFFFF copies of three characters need more than 2^32 characters. append raises
// internal_no_memory, and the check after it shows s untouched.
TEST_F(StringModifyTest, OversizedDupRaisesNoMemory) {
  Cell* s = str(U"ab");
  Cell* v = str(U"xyz");
  EXPECT_EQ(error_of([&] { string::append(s, v, -1, false, 0x7FFFFFFF, true); }), Err::internal_no_memory);
  EXPECT_EQ(all_chars(*s), U"ab");
}

// ---- take and trim -------------------------------------------------------------

TEST_F(StringModifyTest, Take) {
  // Each take gets a pushed copy of s's cell, so what it removes shows through s.
  Cell* s = str(U"abc");
  // Without /part and with the last flag false, the first character comes back as a char! cell
  // with its code point in data2.
  Cell r = *string::take(stack::push(*s), nullptr, false, false);
  EXPECT_EQ(r.header, uint32_t(T_char_));
  EXPECT_EQ(r.data2, uint32_t('a'));
  EXPECT_EQ(all_chars(*s), U"bc");

  // With the last flag true, take works from the tail: 'c' goes and "b" is left.
  r = *string::take(stack::push(*s), nullptr, false, true);
  EXPECT_EQ(r.data2, uint32_t('c'));
  EXPECT_EQ(all_chars(*s), U"b");

  // With a part of 1 the answer is a new string! holding "b" instead of a char!. That empties s,
  // so the next plain take answers none.
  Cell* one = stack::push(make_integer(1));
  Cell* taken = string::take(stack::push(*s), one, false, false);
  EXPECT_EQ(type_of(*taken), T_string);
  EXPECT_EQ(chars(*taken), U"b");
  EXPECT_TRUE(has_type(*string::take(stack::push(*s), nullptr, false, false), T_none));

  // On a binary! the taken byte comes back as an integer!, 7.
  Cell* bin = binary({7, 8});
  r = *string::take(stack::push(*bin), nullptr, false, false);
  EXPECT_EQ(r.header, uint32_t(T_integer));
  EXPECT_EQ(r.data2, 7u);
}

TEST_F(StringModifyTest, Trim) {
  enum : unsigned { kHead = 1, kTail = 2, kLines = 4, kAll = 8 };
  // With no flags, each line loses its leading and trailing blanks (tab and U+3000 included) while
  // inner runs and line feeds stay. kHead and kTail touch only the ends of the whole text. kLines
  // joins the lines with single spaces. kAll drops every blank, CR and LF included, but keeps
  // U+00A0. A with string removes each of its characters wherever they stand.
  struct Case {
    std::u32string start;
    unsigned flags;
    std::u32string with;  // a string given to /with when not empty
    std::u32string expected;
  } cases[] = {
      {U"  a  b  \n  c  \n", 0, U"", U"a  b\nc\n"},
      {U"  a  b  \n  c  ", 0, U"", U"a  b\nc"},
      {U"\t a \u3000", 0, U"", U"a"},
      {U"  a  b  \n  c  \n", kHead, U"", U"a  b  \n  c  \n"},
      {U"  a  b  \n  c  \n", kTail, U"", U"  a  b  \n  c"},
      {U"  a  b  \n  c  \n", kHead | kTail, U"", U"a  b  \n  c"},
      {U"  a  b  \n  c  \n", kLines, U"", U"a b c"},
      {U" a \t\r\n b\u00A0", kAll, U"", U"ab\u00A0"},
      {U"a-b-c", 0, U"-", U"abc"},
      {U"a-b+c", 0, U"+-", U"abc"},
      {U"   ", 0, U"", U""},
  };
  for (const auto& c : cases) {
    Cell* s = str(c.start);
    Cell* with = c.with.empty() ? nullptr : str(c.with);
    // The fourth flag stays false here; the next test shows that setting it raises
    // internal_not_done.
    string::trim(s, c.flags & kHead, c.flags & kTail, false, c.flags & kLines, c.flags & kAll, with);
    EXPECT_EQ(utf8(all_chars(*s)), utf8(c.expected)) << utf8(c.start) << " flags " << c.flags;
  }
}

TEST_F(StringModifyTest, TrimKeepsTheTextBeforeTheHead) {
  // With head 1, only the text from the head is trimmed. The first space stays and the later
  // spaces go, giving " xy" with the head still at 1.
  Cell* s = str(U"  x  y  ", 1);
  string::trim(s, false, false, false, false, false, stack::push(char_::make(' ')));
  EXPECT_EQ(all_chars(*s), U" xy");
  EXPECT_EQ(series_head(*s), 1);
  // The fourth flag raises internal_not_done, and a /with made by ints raises script_invalid_arg.
  EXPECT_EQ(error_of([&] { string::trim(str(U"a"), false, false, true, false, false, nullptr); }),
            Err::internal_not_done);
  EXPECT_EQ(error_of([&] { string::trim(str(U"a"), false, false, false, false, false, ints({1})); }),
            Err::script_invalid_arg);
}

// ---- sort ------------------------------------------------------------------------

class StringSortTest : public StringModifyTest {
 protected:
  // The defaults mean the refinement is absent: skip 0 means no /skip, compare 0 means no integer
  // comparator, and part 0x7FFFFFFF means no /part.
  struct Options {
    bool case_sensitive = false;
    int32_t skip = 0;
    int32_t compare = 0;  // an integer! comparator when not 0
    int32_t part = 0x7FFFFFFF;
    bool all = false;
    bool reverse = false;
    bool stable = false;
  };
  // Pushes an integer! only for the refinements in use and passes null for the rest. A nonzero
  // compare replaces any comparator passed in, so a call never carries both.
  static Cell* sort(Cell* s, const Options& o, Cell* comparator = nullptr) {
    Cell* skip = o.skip ? stack::push(make_integer(o.skip)) : nullptr;
    if (o.compare) comparator = stack::push(make_integer(o.compare));
    Cell* part = o.part != 0x7FFFFFFF ? stack::push(make_integer(o.part)) : nullptr;
    return string::sort(s, o.case_sensitive, skip, comparator, part, o.all, o.reverse, o.stable);
  }
};

TEST_F(StringSortTest, Refinements) {
  // expected is read from index 0 whatever the head. Default sorting folds case ("dCbA" gives
  // "AbCd"), while /case orders by code point, capitals first. With /skip 2, two-character records
  // sort by their first character unless /compare names the offset (2 sorts by the digit) or /all
  // compares whole records; "a2a1" without /all ties and stays. /part 2 sorts two characters from
  // the head. A negative part sorts those before the head and moves the head back: "dcba" at 2
  // with -2 sorts "dc" and answers 0.
  struct Case {
    std::u32string start;
    int32_t head;
    Options options;
    std::u32string expected;  // the whole buffer
    int32_t index;
  } cases[] = {
      {U"dCbA", 0, {}, U"AbCd", 0},
      {U"dCbA", 0, {.case_sensitive = true}, U"ACbd", 0},
      {U"dCbA", 0, {.reverse = true}, U"dCbA", 0},
      {U"aCbD", 0, {.case_sensitive = true, .reverse = true}, U"baDC", 0},
      {U"b2a1", 0, {.skip = 2}, U"a1b2", 0},
      {U"b1a2", 0, {.skip = 2, .compare = 2}, U"b1a2", 0},
      {U"a2b1", 0, {.skip = 2, .compare = 2}, U"b1a2", 0},
      {U"a2a1", 0, {.skip = 2, .all = true}, U"a1a2", 0},
      {U"a2a1", 0, {.skip = 2}, U"a2a1", 0},
      {U"dcba", 0, {.part = 2}, U"cdba", 0},
      {U"dcba", 1, {.part = 2}, U"dbca", 1},
      {U"dcba", 2, {.part = -2}, U"cdba", 0},
      {U"dcba", 1, {.part = -2}, U"dcba", 0},
      {U"xdcba", 1, {}, U"xabcd", 1},
      {U"", 0, {.skip = 5}, U"", 0},
      // Folding is the same whatever the unit: the underscore sorts after
      // the letters.
      {U"_ba", 0, {}, U"ab_", 0},
      {U"_ba\u0416", 0, {}, U"ab_\u0416", 0},
      {U"\u00E9E\u00C9e", 0, {.stable = true}, U"Ee\u00E9\u00C9", 0},
  };
  // On "dcba" at head 1, a part of -2 reaches one character back, so the text is unchanged but the
  // head still moves to 0. '_' (0x5F) lies above 'A'–'Z' (0x41–0x5A) and below 'a'–'z'
  // (0x61–0x7A), so its place after the letters matches comparing capital forms.
  for (const auto& c : cases) {
    Cell* s = str(c.start, c.head);
    Cell* r = sort(s, c.options);
    EXPECT_EQ(utf8(all_chars(*r)), utf8(c.expected)) << utf8(c.start);
    EXPECT_EQ(series_head(*r), c.index) << utf8(c.start);
  }
}

TEST_F(StringSortTest, BinariesAndVectorsSortByValue) {
  // Bytes have no case.
  Cell* bin = binary({'b', 'A', 'a', 'B'});
  // Sorting is by byte value: 'A' 0x41, 'B' 0x42, 'a' 0x61, 'b' 0x62.
  sort(bin, {});
  EXPECT_EQ(all_chars(*bin), U"ABab");

  // Signed integers, and floats with NaN last.
  const int32_t numbers[] = {5, -3, 0, -40000};
  // Four elements of four bytes, compared as signed numbers, so -40000 comes first.
  Cell* ints = vector(numbers, 4, 4, T_integer);
  sort(ints, {});
  int32_t sorted_ints[4];
  // Reads the sorted elements straight from the buffer's bytes.
  std::memcpy(sorted_ints, memory::buffer_of(series_node(*ints))->data(), sizeof sorted_ints);
  EXPECT_EQ(std::vector<int32_t>(sorted_ints, sorted_ints + 4), (std::vector<int32_t>{-40000, -3, 0, 5}));

  const double floats[] = {2.5, std::nan(""), -1.0, 0.5, std::nan(""), -7.25};
  Cell* fv = vector(floats, 6, 8, T_float_);
  // With /reverse both NaNs end at the front, followed by the numbers in descending order.
  sort(fv, {.reverse = true});
  double sorted[6];
  std::memcpy(sorted, memory::buffer_of(series_node(*fv))->data(), sizeof sorted);
  EXPECT_TRUE(std::isnan(sorted[0]) && std::isnan(sorted[1]));
  EXPECT_EQ(std::vector<double>(sorted + 2, sorted + 6), (std::vector<double>{2.5, 0.5, -1.0, -7.25}));
}

TEST_F(StringSortTest, StableKeepsTheOrderOfEqualRecords) {
  // Many records whose compared character ties: /stable (with or without
  // /case) keeps their order; the digits show it.
  std::u32string text;
  std::u32string expected_b;
  std::u32string expected_a;
  for (int i = 0; i < 60; ++i) {
    // (i * 7) % 3 equals i % 3, so every third record (i = 0, 3, 6 ...) has key 'a': 20 'a'
    // records and 40 'b' records. The digit i % 10 repeats, so only a kept order can produce
    // expected_a + expected_b.
    char32_t key = (i * 7) % 3 == 0 ? U'a' : U'b';
    char32_t digit = U'0' + i % 10;
    text += key;
    text += digit;
    (key == U'a' ? expected_a : expected_b) += std::u32string{key, digit};
  }
  // With and without /case, /skip 2 compares only the key character.
  for (bool case_sensitive : {false, true}) {
    Cell* s = str(text);
    sort(s, {.case_sensitive = case_sensitive, .skip = 2, .stable = true});
    EXPECT_EQ(all_chars(*s), expected_a + expected_b) << case_sensitive;
  }
}

TEST_F(StringSortTest, Errors) {
  // On "dcba" (4 characters), /skip 3 and /skip 5 both raise while 2 works, and a negative skip
  // raises too. /all or an integer comparator without /skip, or both together, are bad
  // refinements. With /skip 2, an integer comparator of 3 or -1 is out of range. Every failure
  // leaves the text unchanged.
  struct Case {
    Options options;
    Err error;
  } cases[] = {
      {{.skip = 3}, Err::script_invalid_refine_arg},
      {{.skip = 5}, Err::script_invalid_refine_arg},
      {{.skip = -1}, Err::script_invalid_refine_arg},
      {{.all = true}, Err::script_bad_refines},
      {{.compare = 1}, Err::script_bad_refines},
      {{.skip = 2, .compare = 1, .all = true}, Err::script_bad_refines},
      {{.skip = 2, .compare = 3}, Err::script_out_of_range},
      {{.skip = 2, .compare = -1}, Err::script_out_of_range},
  };
  for (const auto& c : cases) {
    Cell* s = str(U"dcba");
    EXPECT_EQ(error_of([&] { sort(s, c.options); }), c.error) << c.options.skip << " " << c.options.compare;
    EXPECT_EQ(all_chars(*s), U"dcba");
  }
  Cell* s = str(U"dcba");
  // A string! given as the comparator raises script_invalid_refine_arg.
  EXPECT_EQ(error_of([&] { sort(s, {}, str(U"x")); }), Err::script_invalid_refine_arg);
  Cell* other = str(U"dcba");
  // A /part given as a string on another buffer also raises script_invalid_refine_arg.
  EXPECT_EQ(error_of([&] { string::sort(s, false, nullptr, nullptr, other, false, false, false); }),
            Err::script_invalid_refine_arg);
}

// A stand-in for the interpreter's call of a comparator function. The test
// chooses what the "function" answers.
enum class Answer { kLess, kDifference, kFloatDifference, kRecordLess, kFailAfter, kExitAfter };
// Read on each call of fake_call to choose its answer; each test sets it before sorting.
Answer g_answer;
// Counts fake_call's calls. kFailAfter and kExitAfter act from the sixth call on, so tests set it
// to 0 first.
int g_calls;
// Filled only under kDifference, with the two code points of each call, first argument first.
std::vector<std::pair<uint32_t, uint32_t>> g_args;

// Has the call_comparator hook's shape. It expects exactly two arguments and writes the answer
// into out, returning true, or returns false for a non-local exit. Under kRecordLess x and y are
// string! records; the other answers read data2, a char!'s code point.
bool fake_call(const Cell&, const Cell* args, int count, Cell* out) {
  EXPECT_EQ(count, 2);
  const Cell& x = args[0];
  const Cell& y = args[1];
  ++g_calls;
  switch (g_answer) {
    case Answer::kLess: *out = cells::make_logic(x.data2 < y.data2); break;
    case Answer::kDifference:
      g_args.emplace_back(x.data2, y.data2);
      *out = make_integer(static_cast<int32_t>(x.data2) - static_cast<int32_t>(y.data2));
      break;
    case Answer::kFloatDifference:
      *out = cells::make_float(static_cast<double>(x.data2) - static_cast<double>(y.data2));
      break;
    case Answer::kRecordLess:
      // Two string! records: compared by their second character.
      *out = cells::make_logic(string::char_at(x, 1) < string::char_at(y, 1));
      break;
    case Answer::kFailAfter:
    case Answer::kExitAfter:
      // From the sixth call, kExitAfter returns false and kFailAfter raises script_invalid_arg
      // instead of answering.
      if (g_calls > 5) {
        if (g_answer == Answer::kExitAfter) return false;
        fire(Err::script_invalid_arg, x);
      }
      *out = cells::make_logic(x.data2 < y.data2);
      break;
  }
  return true;
}

TEST_F(StringSortTest, ComparatorFunction) {
  string::hooks.call_comparator = fake_call;
  // Only the type of this function! cell matters here; fake_call never reads it.
  Cell* fn = stack::push(Cell{T_function, 0, 0, 0});
  // kDifference answers x - y with x the later element, so the pair ('b', 'a') gives 1 and the
  // sort ends descending. kRecordLess with /skip 2 /all orders "a3b1c2" by digit: b1 c2 a3. kLess
  // with plain /skip 2 orders the records by their first character.
  struct Case {
    Answer answer;
    Options options;
    std::u32string start;
    std::u32string expected;
  } cases[] = {
      // true puts the function's first argument first.
      {Answer::kLess, {}, U"dbca", U"abcd"},
      {Answer::kLess, {.reverse = true}, U"dbca", U"dcba"},
      {Answer::kLess, {.stable = true}, U"dbca", U"abcd"},
      // An integer or float keeps its sign as the comparator's answer for
      // the pair (second argument, first argument), as for blocks.
      {Answer::kDifference, {}, U"dbca", U"dcba"},
      {Answer::kFloatDifference, {}, U"dbca", U"dcba"},
      {Answer::kFloatDifference, {.reverse = true}, U"dbca", U"abcd"},
      {Answer::kRecordLess, {.skip = 2, .all = true}, U"a3b1c2", U"b1c2a3"},
      {Answer::kLess, {.skip = 2}, U"c1a2b3", U"a2b3c1"},
  };
  for (const auto& c : cases) {
    g_answer = c.answer;
    Cell* s = str(c.start);
    sort(s, c.options, fn);
    EXPECT_EQ(all_chars(*s), c.expected) << utf8(c.start) << " answer " << int(c.answer);
  }

  // The later element of the pair is passed first.
  g_answer = Answer::kDifference;
  // Clears the record so that g_args[0] is this sort's first call.
  g_args.clear();
  sort(str(U"ab"), {}, fn);
  ASSERT_FALSE(g_args.empty());
  EXPECT_EQ(g_args[0], std::make_pair(uint32_t('b'), uint32_t('a')));
}

TEST_F(StringSortTest, AComparatorErrorOrExitLeavesTheTextAsItWas) {
  string::hooks.call_comparator = fake_call;
  Cell* fn = stack::push(Cell{T_function, 0, 0, 0});
  std::u32string text;
  // 80 characters. 37 leaves 11 modulo 26, which shares no factor with 26, so the letters cycle
  // through the alphabet out of order and sorting needs more than five comparisons.
  for (int i = 0; i < 80; ++i) text += static_cast<char32_t>(U'a' + (i * 37) % 26);
  for (bool stable : {false, true}) {
    g_answer = Answer::kFailAfter;
    g_calls = 0;
    Cell* s = str(text);
    // The raised error comes out of sort, and the text is exactly as before for both the stable
    // and the unstable path.
    EXPECT_EQ(error_of([&] { sort(s, {.stable = stable}, fn); }), Err::script_invalid_arg);
    EXPECT_EQ(all_chars(*s), text);

    // A non-local exit out of the function stops the sort the same way.
    g_answer = Answer::kExitAfter;
    g_calls = 0;
    uint32_t depth = stack::frame_depth();
    // After the exit, sort answers s with its text unchanged, and the frame depth shows no frame
    // left open.
    EXPECT_EQ(sort(s, {.stable = stable}, fn), s);
    EXPECT_EQ(all_chars(*s), text);
    EXPECT_EQ(stack::frame_depth(), depth);
  }
}

// ---- swap ---------------------------------------------------------------------------

TEST_F(StringModifyTest, Swap) {
  Cell* a = str(U"abc");
  Cell* b = str(U"xyz", 1);
  // swap exchanges the characters at the two heads: 'a' at head 0 of a and 'y' at head 1 of b. It
  // answers its first argument.
  EXPECT_EQ(string::swap(a, b), a);
  EXPECT_EQ(all_chars(*a), U"ybc");
  EXPECT_EQ(all_chars(*b), U"xaz");

  // A wider character widens the target.
  Cell* w = str(U"\u0416");
  // Ж (U+0416) needs two bytes, so a's buffer goes from unit 1 to 2.
  string::swap(a, w);
  EXPECT_EQ(all_chars(*a), U"\u0416bc");
  EXPECT_EQ(unit_of(*a), 2u);

  // Within one buffer.
  Cell* s = str(U"abcd");
  // A second cell on the same buffer with head 3 swaps 'a' and 'd'.
  Cell* t = stack::push(*s);
  t->data1 = 3;
  string::swap(s, t);
  EXPECT_EQ(all_chars(*s), U"dbca");

  // At a tail nothing changes.
  Cell* end = str(U"q", 1);
  // Head 1 on "q" is the tail, so there is nothing to swap and a stays as it was.
  string::swap(a, end);
  EXPECT_EQ(all_chars(*a), U"\u0416bc");

  // An ints value as the second argument, or a binary! as the first, raises script_invalid_arg.
  EXPECT_EQ(error_of([&] { string::swap(a, ints({1})); }), Err::script_invalid_arg);
  EXPECT_EQ(error_of([&] { string::swap(binary({1}), a); }), Err::script_invalid_arg);
}

// ---- Set operations -------------------------------------------------------------------

TEST_F(StringModifyTest, SetOperations) {
  // Without /case, Ж and ж (or a and A) count as one, and unique keeps the first of each. Union
  // keeps the first operand's order, then adds the second's new characters; intersect keeps those
  // in both; exclude drops those found in the second; difference keeps those in only one ("abc"
  // and "bcd" give "ad"). With skip 2, records match by first character: "a3" is dropped from the
  // union because "a1" is there, and of "a1b2c3" only "c3" shares a key with "1b" and "c4".
  struct Case {
    int op;
    std::u32string first;
    std::u32string second;
    bool case_sensitive;
    int32_t skip;
    std::u32string expected;
  } cases[] = {
      {string::kSetUnique, U"aAbB", U"", false, 0, U"ab"},
      {string::kSetUnique, U"aAbB", U"", true, 0, U"aAbB"},
      {string::kSetUnique, U"\u0416\u0436x", U"", false, 0, U"\u0416x"},
      {string::kSetUnion, U"abca", U"bcd", false, 0, U"abcd"},
      {string::kSetUnion, U"ab", U"B\u20AC", true, 0, U"abB\u20AC"},
      {string::kSetIntersect, U"abc", U"BCd", false, 0, U"bc"},
      {string::kSetIntersect, U"abc", U"BCd", true, 0, U""},
      {string::kSetExclude, U"abcab", U"b", false, 0, U"ac"},
      {string::kSetDifference, U"abc", U"bcd", false, 0, U"ad"},
      {string::kSetUnique, U"a1a2b1", U"", false, 2, U"a1b1"},
      {string::kSetUnion, U"a1", U"b2a3", false, 2, U"a1b2"},
      {string::kSetIntersect, U"a1b2c3", U"1bc4", false, 2, U"c3"},
  };
  for (const auto& c : cases) {
    // set_operation takes no series arguments; it works on the values pushed just after this frame
    // opens, plus the skip when given.
    stack::NativeFrame frame;
    Cell* first = str(c.first, 0, T_file);
    str(c.second);
    Cell* skip = c.skip ? stack::push(make_integer(c.skip)) : nullptr;
    Cell* r = string::set_operation(c.case_sensitive, skip, c.op);
    // The answer is written into the first operand's slot, which keeps its file! type and head 0.
    EXPECT_EQ(r, first);
    EXPECT_EQ(type_of(*r), T_file);
    EXPECT_EQ(series_head(*r), 0);
    EXPECT_EQ(utf8(all_chars(*r)), utf8(c.expected)) << c.op << " " << utf8(c.first) << " " << utf8(c.second);
    // Closes this case's frame before the next case pushes its own values.
    frame.close();
    stack::pop(1);
  }
  stack::NativeFrame frame;
  str(U"ab");
  str(U"cd");
  // A skip of 0 raises script_invalid_refine_arg.
  Cell* zero = stack::push(make_integer(0));
  EXPECT_EQ(error_of([&] { string::set_operation(false, zero, string::kSetUnion); }),
            Err::script_invalid_refine_arg);
}

// ---- Ownership reports ---------------------------------------------------------------

struct Reported {
  // One hook call: its event, index and part. The defaulted operator== compares all three, so
  // vectors of reports compare directly.
  ownership::Event event;
  int32_t index;
  int32_t part;
  bool operator==(const Reported&) const = default;
};
// Reports in the order they arrive, cleared before each action.
std::vector<Reported> g_reports;
// What record_check answers; false means the report is not delivered.
bool g_notify;

// Installed as the ownership check hook: records every call and answers g_notify.
bool record_check(const Cell*, ownership::Event event, const Cell*, int32_t index, int32_t part) {
  g_reports.push_back({event, index, part});
  return g_notify;
}

TEST_F(StringModifyTest, OwnershipReportsComeBeforeAndAfterTheChange) {
  using E = ownership::Event;
  ownership::set_check_hook(record_check);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<Reported> notified;
  };
  // index is where the change lands and part how much it covers. Append at head 1 with part 1
  // reports the tail 2 and 1, while a whole append reports part -1. Sort and trim at head 1 on
  // three characters report the 2 left. Swap reports each side, then each side's completion. The
  // trim/auto case raises after its first report, so nothing completes.
  std::vector<Case> cases = {
      {"append", [&] { string::append(str(U"ab", 1), str(U"cd"), 1, false, 1, true); },
       {{E::append, 2, 1}, {E::appended, 2, 1}}},
      {"append unreported", [&] { string::append(str(U"ab"), str(U"cd"), -1, false, 1, false); }, {}},
      {"append nothing", [&] { string::append(str(U"ab"), str(U""), -1, false, 1, true); }, {{E::append, 2, -1}}},
      {"insert", [&] { string::insert(str(U"ab", 1), str(U"cd"), -1, false, 1, false); },
       {{E::insert, 1, -1}, {E::inserted, 1, -1}}},
      {"change", [&] { string::change(str(U"abc", 1), str(U"X"), 2, false, 1); },
       {{E::change, 1, 2}, {E::changed, 1, 2}}},
      {"sort", [&] { string::sort(str(U"cba", 1), false, nullptr, nullptr, nullptr, false, false, false); },
       {{E::sort, 1, 2}, {E::sorted, 1, 2}}},
      {"swap", [&] { string::swap(str(U"ab"), str(U"cd", 1)); },
       {{E::swap, 0, 1}, {E::swap, 1, 1}, {E::swaped, 0, 1}, {E::swaped, 1, 1}}},
      {"trim", [&] { string::trim(str(U" a ", 1), false, false, false, false, true, nullptr); },
       {{E::trim, 1, 2}, {E::trimmed, 1, 2}}},
      {"trim/auto", [&] { string::trim(str(U"a"), false, false, true, false, false, nullptr); }, {{E::trim, 0, 1}}},
  };
  for (auto& c : cases) {
    for (bool notify : {true, false}) {
      g_notify = notify;
      g_reports.clear();
      // error_of lets the trim/auto action raise without ending the loop.
      error_of(c.act);
      std::vector<Reported> expected = c.notified;
      if (!notify) {
        // Without a delivered report, no completed event follows.
        std::erase_if(expected, [](const Reported& r) {
          return r.event == E::appended || r.event == E::inserted || r.event == E::changed || r.event == E::sorted ||
                 r.event == E::swaped || r.event == E::trimmed;
        });
      }
      EXPECT_EQ(g_reports, expected) << c.name << " notify " << notify;
    }
  }
}

}  // namespace

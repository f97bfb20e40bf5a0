// string!'s searching actions: find with each refinement and value kind,
// select, and eval-path.
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/core/word.h"
#include "tests/unit/string_action_fixture.h"

using namespace kiv;
using kiv::cells::make_integer;

namespace {

// The wrappers below feed string::find and string::select their long positional argument lists, so
// each table case can name its refinements as bits of one flags value instead of a dozen bools and
// cells.
class StringFindTest : public kiv::testing::StringActionTest {
 protected:
  // Refinements of find, as flags.
  enum : unsigned { kCase = 1, kSame = 2, kLast = 4, kReverse = 8, kTail = 16, kMatch = 32 };

  // Runs find on [s] and answers the head of the result, or -1 for none.
  static int32_t find_at(Cell* s, Cell* value, unsigned flags, int32_t part = -1, int32_t skip = 0) {
    // A negative part or a zero skip passes null for that argument; otherwise the number is pushed
    // as an integer cell, so /part 0 and /part 99 both reach find as real values.
    Cell* part_cell = part >= 0 ? stack::push(make_integer(part)) : nullptr;
    Cell* skip_cell = skip ? stack::push(make_integer(skip)) : nullptr;
    // Read before the call so the check below compares the result against the type the series had
    // going in: a hit in a tag must come back as a tag.
    TypeId type = type_of(*s);
    // Each masked flag converts to bool, so kLast's value 4 arrives as true.
    Cell* r = string::find(s, value, part_cell, false, flags & kCase, flags & kSame, false, nullptr, skip_cell,
                           flags & kLast, flags & kReverse, flags & kTail, flags & kMatch);
    if (has_type(*r, T_none)) return -1;
    EXPECT_EQ(type_of(*r), type);
    // The head counts from the start of the buffer, not from s's head: in "abcabc" with head 6,
    // /reverse for "b" answers 4.
    return series_head(*r);
  }

  // Copied out of the returned pointer so callers compare header and data2 of a plain Cell.
  static Cell select(Cell* s, Cell* value) {
    return *string::select(s, value, nullptr, false, false, false, false, nullptr, nullptr, false, false);
  }
};

TEST_F(StringFindTest, FindRefinementsOnText) {
  struct Case {
    std::u32string text;
    int32_t head;
    std::u32string pattern;  // a single character is looked for as a char!
    unsigned flags;
    int32_t part;
    int32_t skip;
    int32_t expected;
  } cases[] = {
      {U"abcABC", 0, U"Cx", 0, -1, 0, -1},
      {U"abcABC", 0, U"C", 0, -1, 0, 2},
      {U"abcABC", 0, U"C", kCase, -1, 0, 5},
      {U"abcABC", 0, U"C", kLast, -1, 0, 5},
      {U"abcABC", 0, U"bc", kLast, -1, 0, 4},
      {U"abcABC", 0, U"bc", kSame, -1, 0, 1},
      {U"abcABC", 0, U"BC", kSame, -1, 0, 4},
      {U"abc", 0, U"b", kTail, -1, 0, 2},
      {U"abc", 0, U"bc", kTail, -1, 0, 3},
      {U"abc", 1, U"a", 0, -1, 0, -1},
      // /reverse scans backward from just before the head; at the tail it
      // covers the whole string. With /match it finds nothing.
      {U"abcabc", 6, U"b", kReverse, -1, 0, 4},
      {U"abcabc", 6, U"ab", kReverse, -1, 0, 3},
      {U"abcabc", 4, U"b", kReverse, -1, 0, 1},
      {U"abcabc", 0, U"a", kReverse, -1, 0, -1},
      {U"abcabc", 6, U"c", kReverse | kMatch, -1, 0, -1},
      {U"abcabc", 6, U"b", kReverse | kTail, -1, 0, 5},
      // /part limits the range: forward from the head, backward below it.
      {U"abcdef", 0, U"d", 0, 3, 0, -1},
      {U"abcdef", 0, U"d", 0, 4, 0, 3},
      {U"abcdef", 0, U"cd", 0, 3, 0, -1},
      {U"abcdef", 0, U"a", 0, 0, 0, -1},
      {U"abcdef", 0, U"f", 0, 99, 0, 5},
      {U"abab", 0, U"a", kLast, 3, 0, 2},
      {U"abcabc", 5, U"a", kReverse, 2, 0, 3},
      {U"abcabc", 5, U"a", kReverse, 1, 0, -1},
      // /skip moves by whole records; the pattern may span records.
      {U"a1b2c1", 0, U"1", 0, -1, 2, -1},
      {U"a1b2c1", 0, U"c", 0, -1, 2, 4},
      {U"a1b2c1", 0, U"1b", 0, -1, 2, -1},
      {U"a1b2c1", 0, U"b2c", 0, -1, 2, 2},
      // /match compares at the head only.
      {U"abc", 0, U"ab", kMatch, -1, 0, 0},
      {U"abc", 0, U"bc", kMatch, -1, 0, -1},
      {U"abc", 0, U"ab", kMatch | kTail, -1, 0, 2},
      {U"abcab", 0, U"ab", kMatch | kLast, -1, 0, 3},
      {U"abcab", 0, U"bc", kMatch | kLast, -1, 0, -1},
      // Folding covers letters beyond ASCII, in any unit width.
      {U"x\u00C9y", 0, U"\u00E9", 0, -1, 0, 1},
      {U"x\u0416\u00E9", 0, U"\u0436\u00C9", 0, -1, 0, 1},
      {U"x\u0416\u00E9", 0, U"\u0436\u00C9", kCase, -1, 0, -1},
      // A pattern longer than what is left does not match.
      {U"ab", 0, U"abc", 0, -1, 0, -1},
      {U"ab", 0, U"", 0, -1, 0, -1},
  };
  // Worked rows: without /case, "C" in "abcABC" matches the "c" at 2, with it only the "C" at 5;
  // with /skip 2 on "a1b2c1" only starts 0, 2 and 4 are tried, so "1" at 1 and 5 is never found
  // while "b2c" starting at 2 is.
  for (const auto& c : cases) {
    Cell* s = str(c.text, c.head);
    // A one-character pattern becomes a char!, so the empty pattern in the last row goes in as an
    // empty string and finds nothing.
    Cell* v = c.pattern.size() == 1 ? stack::push(char_::make(c.pattern[0])) : str(c.pattern);
    EXPECT_EQ(find_at(s, v, c.flags, c.part, c.skip), c.expected)
        << std::string(c.text.begin(), c.text.end()) << " / " << std::string(c.pattern.begin(), c.pattern.end())
        << " flags " << c.flags << " part " << c.part << " skip " << c.skip;
  }
}

TEST_F(StringFindTest, FindValueKinds) {
  // A tag is looked for with its brackets, a word by its spelling, other
  // values by their form.
  EXPECT_EQ(find_at(str(U"a<b>c"), str(U"b", 0, T_tag), 0), 1);
  // As a file! the "b" is looked for by its bare spelling and found inside the brackets at 2,
  // while the tag above needs "<b>" and so matches at 1.
  EXPECT_EQ(find_at(str(U"a<b>c"), str(U"b", 0, T_file), 0), 2);
  Cell* word = stack::push(word::load("Cd"));
  // The word's spelling "Cd" matches "cd" at 2 unless /case is set.
  EXPECT_EQ(find_at(str(U"abcd"), word, 0), 2);
  EXPECT_EQ(find_at(str(U"abcd"), word, kCase), -1);
  // The integer is looked for as its text "12", found at 1; with /tail the answer is just past it,
  // at 3.
  EXPECT_EQ(find_at(str(U"a12b"), stack::push(make_integer(12)), 0), 1);
  EXPECT_EQ(find_at(str(U"a12b"), stack::push(make_integer(12)), kTail), 3);

  // A bitset matches single characters; beyond its bits it answers its
  // complement flag.
  Cell* bits = stack::push(cells::none_value);
  memory::Node node = memory::alloc_bytes(16);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  std::memset(b->data(), 0, 16);
  // Bits run from the high bit of each byte: 'c' is 99, so byte 99 >> 3 = 12 gets bit 0x80 >> 3 =
  // 0x10.
  b->data()['c' >> 3] |= 0x80 >> ('c' & 7);
  b->tail = 16;
  set_series(*bits, T_bitset, node, 0, 0);
  // The "C" at 2 is not in the set and is passed over, so the match is the "c" at 3.
  EXPECT_EQ(find_at(str(U"abCc"), bits, 0), 3);
  // U+0416 lies beyond the 128 bits of the 16 bytes and, without the complement flag, does not
  // match.
  EXPECT_EQ(find_at(str(U"ab\u0416"), bits, 0), -1);
  memory::buffer_of(node)->flags |= memory::kFlagComplement;
  // With the complement flag set on the buffer, the same out-of-range character now matches.
  EXPECT_EQ(find_at(str(U"ab\u0416"), bits, 0), 2);
}

TEST_F(StringFindTest, FindInBinaryComparesBytesExactly) {
  Cell* bin = binary({'a', 'B', 3, 'b', 200});
  auto at = [&](Cell* value, unsigned flags = 0) {
    // Each search gets a fresh copy of the binary cell pushed on the stack, so the bin cell itself
    // is never handed to find.
    Cell* s = stack::push(*bin);
    return find_at(s, value, flags);
  };
  EXPECT_EQ(at(stack::push(make_integer(3))), 2);
  // The float 200.0 matches the byte 200 at 4; NaN equals no byte.
  EXPECT_EQ(at(stack::push(cells::make_float(200.0))), 4);
  EXPECT_EQ(at(stack::push(cells::make_float(std::nan("")))), -1);
  // Bytes compare exactly: 'b' skips the 'B' at 1 and matches at 3.
  EXPECT_EQ(at(stack::push(char_::make('b'))), 3);
  EXPECT_EQ(at(str(U"b")), 3);
  EXPECT_EQ(at(binary({3, 'b'})), 2);
  // A binary! is looked for only in a binary!.
  EXPECT_EQ(error_of([&] { find_at(str(U"ab"), binary({'a'}), 0); }), Err::script_invalid_arg);
}

TEST_F(StringFindTest, FindAndSelectInVectorsCompareNumbers) {
  const double floats[] = {1.5, std::nan(""), -2.0, 7.0};
  Cell* f = vector(floats, 4, 8, T_float_);
  // The integer -2 matches the double -2.0 at index 2, compared as numbers, not as bytes.
  Cell* r = string::find(stack::push(*f), stack::push(make_integer(-2)), nullptr, false, false, false, false, nullptr,
                         nullptr, false, false, false, false);
  EXPECT_EQ(series_head(*r), 2);
  // select answers the element after the match, 7.0, keeping the vector's element type.
  Cell sel = *string::select(stack::push(*f), stack::push(cells::make_float(-2.0)), nullptr, false, false, false,
                             false, nullptr, nullptr, false, false);
  EXPECT_EQ(type_of(sel), T_float_);
  EXPECT_EQ(cell_float(sel), 7.0);
  // The NaN stored at index 1 does not match a NaN value, so the answer is none.
  EXPECT_TRUE(has_type(*string::find(stack::push(*f), stack::push(cells::make_float(std::nan(""))), nullptr, false,
                                     false, false, false, nullptr, nullptr, false, false, false, false),
                       T_none));

  const int32_t numbers[] = {4, -9, 12};
  Cell* i = vector(numbers, 3, 4, T_integer);
  // Matching 4 at index 0 answers the next element, -9, whose bits sit in data2.
  sel = *string::select(stack::push(*i), stack::push(make_integer(4)), nullptr, false, false, false, false, nullptr,
                        nullptr, false, false);
  EXPECT_EQ(type_of(sel), T_integer);
  EXPECT_EQ(static_cast<int32_t>(sel.data2), -9);
}

TEST_F(StringFindTest, FindErrors) {
  Cell* v = stack::push(char_::make('a'));
  // A /skip of -1 is rejected as out of range.
  EXPECT_EQ(error_of([&] { find_at(str(U"abc"), v, 0, -1, -1); }), Err::script_out_of_range);
  EXPECT_EQ(error_of([&] {
              // Setting this refinement argument is answered with internal_not_done.
              string::find(str(U"abc"), v, nullptr, false, false, false, true, nullptr, nullptr, false, false, false,
                           false);
            }),
            Err::internal_not_done);
  EXPECT_EQ(error_of([&] {
              string::find(str(U"abc"), v, nullptr, false, false, false, false, v, nullptr, false, false, false,
                           false);
            }),
            Err::internal_not_done);
  // A /part series must be the same series.
  Cell* other = str(U"abc", 1);
  // other is a different string than the one searched, so it is refused as the /part limit.
  EXPECT_EQ(error_of([&] {
              string::find(str(U"abc"), v, other, false, false, false, false, nullptr, nullptr, false, false, false,
                           false);
            }),
            Err::script_invalid_refine_arg);
  // An empty string answers none before any refinement is looked at.
  EXPECT_EQ(find_at(str(U""), v, 0, -1, -1), -1);
}

TEST_F(StringFindTest, FindPartAsAPosition) {
  Cell* s = str(U"abcdef");
  // A copy of the string whose head marks where /part ends: at 3 the "d" at index 3 lies outside,
  // at 4 it is found.
  Cell* end = stack::push(*s);
  end->data1 = 3;
  Cell* v = stack::push(char_::make('d'));
  EXPECT_TRUE(has_type(*string::find(stack::push(*s), v, end, false, false, false, false, nullptr, nullptr, false,
                                     false, false, false),
                       T_none));
  end->data1 = 4;
  Cell* r = string::find(stack::push(*s), v, end, false, false, false, false, nullptr, nullptr, false, false, false,
                         false);
  EXPECT_EQ(series_head(*r), 3);
}

TEST_F(StringFindTest, SelectAnswersTheElementAfterTheMatch) {
  struct Case {
    Cell* series;
    Cell* value;
    Cell expected;
  } cases[] = {
      {str(U"abc"), str(U"A"), char_::make('b')},
      {str(U"abc"), str(U"ab"), char_::make('c')},
      {str(U"abc"), str(U"c"), cells::none_value},
      {str(U"abc"), str(U"x"), cells::none_value},
      {str(U"a<b>c"), str(U"b", 0, T_tag), char_::make('c')},
      {str(U"a\u20ACb"), stack::push(char_::make(0x20AC)), char_::make('b')},
      {binary({1, 2, 3}), stack::push(make_integer(2)), make_integer(3)},
      {str(U"x12y"), stack::push(make_integer(12)), char_::make('y')},
  };
  // Only header and data2 are compared; for "A" the match is the "a" at 0 regardless of case, so
  // the answer is the 'b' after it, and a match at the last character answers none.
  for (auto& c : cases) {
    Cell r = select(c.series, c.value);
    EXPECT_EQ(r.header, c.expected.header) << mold(*c.value);
    EXPECT_EQ(r.data2, c.expected.data2) << mold(*c.value);
  }
}

TEST_F(StringFindTest, EvalPath) {
  Cell* s = str(U"abc");
  Cell* path = stack::push(cells::none_value);

  // An integer picks and pokes.
  Cell* two = stack::push(make_integer(2));
  // The integer 2 picks the second character, 'b'.
  Cell* got = string::eval_path(s, two, nullptr, path, nullptr, nullptr, 0, false, true, true, false);
  EXPECT_EQ(got->data2, uint32_t('b'));
  Cell* z = stack::push(char_::make('z'));
  // Passing z as the value pokes it at the same position.
  string::eval_path(s, two, z, path, nullptr, nullptr, 0, false, false, true, false);
  EXPECT_EQ(chars(*s), U"azc");

  // Another value selects, or sets the character after its match.
  Cell* a = str(U"A");
  // "A" matches the 'a' regardless of case and answers the character after it, now 'z'.
  got = string::eval_path(s, a, nullptr, path, nullptr, nullptr, 0, false, true, true, false);
  EXPECT_EQ(got->data2, uint32_t('z'));
  Cell* x = stack::push(char_::make('X'));
  // Setting through a match replaces the character after it and answers the new value, leaving the
  // head at 0.
  EXPECT_EQ(string::eval_path(s, a, x, path, nullptr, nullptr, 0, false, false, true, false)->data2, uint32_t('X'));
  EXPECT_EQ(chars(*s), U"aXc");
  EXPECT_EQ(series_head(*s), 0);

  Cell* missing = str(U"q");
  // Setting after a value that is not found raises script_bad_path_set.
  EXPECT_EQ(error_of([&] { string::eval_path(s, missing, x, path, nullptr, nullptr, 0, false, false, true, false); }),
            Err::script_bad_path_set);
  Cell* word = stack::push(word::load("a"));
  // A word is not accepted as a path step on a string.
  EXPECT_EQ(error_of([&] { string::eval_path(s, word, nullptr, path, nullptr, nullptr, 0, false, true, true, false); }),
            Err::script_invalid_path);
}

TEST_F(StringFindTest, RegisteredForTheStringFamily) {
  for (int a : {A_eval_path, A_append, A_change, A_find, A_insert, A_select, A_sort, A_swap, A_take, A_trim})
    EXPECT_NE(datatype::action_slot(T_string, a), nullptr) << a;
  // find's slot holds the address of string::find itself.
  EXPECT_EQ(datatype::action_slot(T_string, A_find), reinterpret_cast<void*>(&string::find));
}

}  // namespace

// char!: conversions with their range and UTF-8 checks, the caret escapes
// of mold, exact comparison, and arithmetic confined to the code-point
// range.
#include "runtime/datatypes/char.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/datatypes/integer.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using namespace kiv::testing;
using kiv::cells::make_float;
using kiv::cells::make_integer;

namespace {

class CharTest : public kiv::testing::RuntimeTest {};

// A char! cell holding the code point as it stands.
Cell ch(uint32_t cp) { return char_::make(cp); }

// A binary! holding [bytes], its head at [head].
Cell binary(std::vector<uint8_t> bytes, int32_t head = 0) {
  memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes.size()));
  memory::SeriesBuffer* b = memory::buffer_of(node);
  // An empty vector skips the copy, so no null data pointer reaches memcpy; tail still equals
  // head.
  if (!bytes.empty()) std::memcpy(b->head_ptr(), bytes.data(), bytes.size());
  b->tail = b->head + static_cast<uint32_t>(bytes.size());
  Cell c;
  set_series(c, T_binary, node, head);
  // The cell is pushed on the data stack, and a copy is returned for use in the case tables.
  return *stack::push(c);
}

}  // namespace

// Three groups are checked. The text, comparison, arithmetic and bitwise actions have char!'s own
// slots. random, absolute, even? and odd? share integer!'s exact slot. negate, power, round,
// complement, path evaluation and pick have none at all.
TEST_F(CharTest, RegistrationOwnsTextAndMathAndInheritsIntegerBasics) {
  for (int a : {A_make, A_to, A_form, A_mold, A_compare, A_add, A_divide, A_multiply, A_remainder, A_subtract,
                A_and_t, A_or_t, A_xor_t})
    EXPECT_NE(datatype::action_slot(T_char_, a), nullptr) << datatype::action_name(a);
  for (int a : {A_random, A_absolute, A_even_q, A_odd_q})
    EXPECT_EQ(datatype::action_slot(T_char_, a), datatype::action_slot(T_integer, a)) << datatype::action_name(a);
  for (int a : {A_negate, A_power, A_round, A_complement, A_eval_path, A_pick})
    EXPECT_EQ(datatype::action_slot(T_char_, a), nullptr) << datatype::action_name(a);
}

TEST_F(CharTest, ConversionsGiveTheCodePoint) {
  struct Case {
    const char* what;
    Cell spec;
    uint32_t cp;
  } cases[] = {
      {"integer 65", make_integer(65), 'A'},
      {"integer 0", make_integer(0), 0},
      {"integer 1114111", make_integer(0x10FFFF), 0x10FFFF},
      {"char", ch(0x20AC), 0x20AC},
      {"float 65.9 truncates", make_float(65.9), 'A'},
      {"float 0.9 truncates", make_float(0.9), 0},
      {"string", make_text("abc"), 'a'},
      {"string wide", make_text("\xE2\x82\xAC!"), 0x20AC},
      {"binary ASCII", binary({'A', 'B'}), 'A'},
      {"binary two bytes", binary({0xC3, 0xA9}), 0xE9},
      {"binary four bytes", binary({0xF0, 0x9F, 0x98, 0x80}), 0x1F600},
      {"binary from its head", binary({'x', 0xC3, 0xA9}, 1), 0xE9},
  };
  for (const auto& c : cases) {
    // Each spec goes through both conversions, false and then true, and both must give the same
    // code point.
    for (bool make : {false, true}) {
      Cell r = converted(T_char_, c.spec, make);
      EXPECT_EQ(type_of(r), T_char_) << c.what;
      EXPECT_EQ(char_::get(r), c.cp) << c.what;
    }
  }
}

TEST_F(CharTest, ConversionErrors) {
  Cell string_at_tail = make_text("a");
  // Moving data1 to 1 leaves the one-character string at its tail, with nothing left to read.
  string_at_tail.data1 = 1;
  struct Case {
    const char* what;
    Cell spec;
    Err err;
  } cases[] = {
      {"integer above the range", make_integer(0x110000), Err::script_out_of_range},
      {"negative integer", make_integer(-1), Err::script_out_of_range},
      {"float above the range", make_float(1114112.0), Err::script_out_of_range},
      {"huge float", make_float(1e20), Err::script_out_of_range},
      {"negative float", make_float(-1.0), Err::script_out_of_range},
      {"NaN", make_float(std::numeric_limits<double>::quiet_NaN()), Err::script_out_of_range},
      {"empty string", make_text(""), Err::script_bad_to_arg},
      {"string at its tail", string_at_tail, Err::script_bad_to_arg},
      {"logic", cells::make_logic(true), Err::script_bad_to_arg},
      {"none", cells::none_value, Err::script_bad_to_arg},
      {"continuation byte first", binary({0x80}), Err::access_invalid_utf8},
      {"broken sequence", binary({0xC3, 0x41}), Err::access_invalid_utf8},
      // A binary shorter than the sequence its first byte announces, or
      // empty, is refused instead of being read past its end.
      {"empty binary", binary({}), Err::access_invalid_utf8},
      {"binary at its tail", binary({'a'}, 1), Err::access_invalid_utf8},
      {"two-byte lead alone", binary({0xC3}), Err::access_invalid_utf8},
      {"four-byte sequence cut short", binary({0xF0, 0x9F, 0x98}), Err::access_invalid_utf8},
  };
  // Integers and floats outside 0 to 0x10FFFF, including NaN, report out of range. Empty or
  // unsuitable values report a bad argument. A binary that is not a whole UTF-8 sequence reports
  // invalid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { converted(T_char_, c.spec); }), c.err) << c.what;
}

TEST_F(CharTest, MoldEscapesAndForm) {
  struct Case {
    uint32_t cp;
    const char* mold;
    const char* mold_all;
  } cases[] = {
      {'a', "#\"a\"", "#\"a\""},
      {' ', "#\" \"", "#\" \""},
      {0x09, "#\"^-\"", "#\"^-\""},
      {0x0A, "#\"^/\"", "#\"^/\""},
      {0x00, "#\"^@\"", "#\"^@\""},
      {0x1B, "#\"^[\"", "#\"^[\""},
      {0x1E, "#\"^(1E)\"", "#\"^(1E)\""},
      {0x1F, "#\"^_\"", "#\"^_\""},
      {0x7F, "#\"^~\"", "#\"^~\""},
      {0x85, "#\"^(85)\"", "#\"^(85)\""},
      {'"', "#\"^\"\"", "#\"^\"\""},
      {'^', "#\"^^\"", "#\"^^\""},
      {0xE9, "#\"\xC3\xA9\"", "#\"^(E9)\""},
      {0x20AC, "#\"\xE2\x82\xAC\"", "#\"^(20AC)\""},
  };
  // Control characters with a short caret form use it, for example tab as ^- and 0x1F as ^_. Those
  // without one, like 0x1E and 0x85, use ^(hex). The second flag also writes every non-ASCII
  // character as ^(hex), so 0xE9 becomes ^(E9) instead of its UTF-8 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(mold(ch(c.cp)), c.mold) << c.cp;
    EXPECT_EQ(mold(ch(c.cp), true), c.mold_all) << c.cp;
  }
  EXPECT_EQ(form(ch('a')), "a");
  EXPECT_EQ(form(ch(0x20AC)), "\xE2\x82\xAC");
  // The answer counts four characters whatever the escape's length.
  Cell* buffer = string::push_new(8);
  Cell value = ch(0x20AC);
  // Starting from a limit of 100, the action answers 96, which is 100 less the four characters #,
  // quote, euro sign and quote.
  EXPECT_EQ(datatype::action<A_mold>(T_char_)(&value, buffer, false, true, false, nullptr, 100, 0), 96);
}

// A zero result means equal. Case counts, so 'a' against 'A' is nonzero. Under kEqual an integer
// compares by value, but kStrictEqual and kFindEqual set it apart. Ordering results are signed:
// 'A' (65) against 'a' (97) gives -1. Text and floats give kNotComparable.
TEST_F(CharTest, CompareIsExact) {
  struct Case {
    Cell a, b;
    int op;
    int32_t expected;
  } cases[] = {
      {ch('a'), ch('A'), kEqual, 1},
      {ch('a'), ch('a'), kStrictEqual, 0},
      {ch('a'), make_integer(97), kEqual, 0},
      {ch('a'), make_integer(97), kStrictEqual, 1},
      {ch('a'), make_integer(97), kFindEqual, 1},
      {ch('A'), ch('a'), kSort, -1},
      {ch('a'), ch('A'), kLesser, 1},
      {ch('a'), make_integer(98), kLesser, -1},
      {ch(0x10FFFF), make_integer(-1), kGreater, 1},
      {ch('a'), make_text("a"), kEqual, kNotComparable},
      {ch('a'), make_float(97.0), kEqual, kNotComparable},
  };
  for (auto& c : cases)
    EXPECT_EQ(datatype::action<A_compare>(T_char_)(&c.a, &c.b, c.op), c.expected) << c.a.data2 << " op " << c.op;
}

TEST_F(CharTest, ArithmeticStaysInTheCodePointRange) {
  struct Case {
    int action;
    Cell right;
    uint32_t expected;
  } cases[] = {
      {A_add, make_integer(1), 'b'},
      {A_subtract, make_integer(97), 0},
      {A_multiply, make_integer(2), 194},
      {A_divide, make_integer(2), 48},  // 97 / 2 truncates: no float
      {A_remainder, make_integer(10), 7},
      {A_add, ch(1), 'b'},
      {A_add, make_float(1.9), 'b'},
      {A_add, make_float(-1.9), '`'},
      {A_and_t, make_integer(0x5F), 'A'},
      {A_or_t, make_integer(0x20), 'a'},
      {A_xor_t, make_integer(0x20), 'A'},
      {A_add, make_integer(0x10FFFF - 'a'), 0x10FFFF},
  };
  // The left operand is always 'a' (97). So 97*2 = 194, 97/2 = 48, 97 mod 10 = 7, and 0x61&0x5F =
  // 'A'. A float of 1.9 truncates to 1, giving 'b', and -1.9 truncates to -1, giving '`' (96). The
  // last row reaches 0x10FFFF exactly.
  for (const auto& c : cases) {
    Cell r = run(c.action, ch('a'), c.right);
    EXPECT_EQ(type_of(r), T_char_) << datatype::action_name(c.action);
    EXPECT_EQ(char_::get(r), c.expected) << datatype::action_name(c.action) << " " << c.right.data2;
  }
}

TEST_F(CharTest, ArithmeticErrors) {
  struct Case {
    const char* what;
    int action;
    Cell right;
    Err err;
  } cases[] = {
      {"below 0", A_subtract, make_integer(98), Err::math_overflow},
      {"above the range", A_add, make_integer(0x10FFFF), Err::math_overflow},
      {"32-bit overflow", A_add, make_integer(2147483647), Err::math_overflow},
      {"product overflow", A_multiply, make_integer(100000000), Err::math_overflow},
      // A float no 32-bit integer holds is refused before truncation.
      {"huge float", A_add, make_float(1e20), Err::math_overflow},
      {"NaN", A_add, make_float(std::numeric_limits<double>::quiet_NaN()), Err::math_overflow},
      {"infinity", A_multiply, make_float(std::numeric_limits<double>::infinity()), Err::math_overflow},
      {"divide by zero", A_divide, make_integer(0), Err::math_zero_divide},
      {"remainder by zero", A_remainder, make_float(0.5), Err::math_zero_divide},
      {"string operand", A_add, make_text("x"), Err::script_invalid_type},
      {"percent operand", A_add, Cell{T_percent, 0, 0, 0}, Err::script_invalid_type},
  };
  // 97-98 = -1 falls below zero. 97 plus 2147483647 and 97*100000000 both exceed 32 bits. A
  // remainder by 0.5 counts as a zero divide. Percent and string operands are refused by type.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { run(c.action, ch('a'), c.right); }), c.err) << c.what;
}

TEST_F(CharTest, InheritedIntegerActionsKeepTheType) {
  Cell b = ch('b'), a = ch('a');
  // 'b' is 98 and 'a' is 97, so even? and odd? hold on the code point.
  EXPECT_TRUE(datatype::action<A_even_q>(T_char_)(&b));
  EXPECT_TRUE(datatype::action<A_odd_q>(T_char_)(&a));
  Cell r = run(A_absolute, ch('a'));
  EXPECT_EQ(type_of(r), T_char_);
  EXPECT_EQ(char_::get(r), 'a');
  Cell d = ch('d');
  // 'd' is 100, and random keeps char! with a result from 1 to 100. The value is reset before each
  // of the 20 draws, so every draw starts from the same bound.
  for (int i = 0; i < 20; ++i) {
    d = ch('d');
    datatype::action<A_random>(T_char_)(&d, false, false, false);
    ASSERT_EQ(type_of(d), T_char_);
    EXPECT_GE(char_::get(d), 1u);
    EXPECT_LE(char_::get(d), 100u);
  }
}

TEST_F(CharTest, Constructors) {
  Cell* pushed = char_::push(0x41);
  EXPECT_EQ(type_of(*pushed), T_char_);
  EXPECT_EQ(char_::get(*pushed), 0x41u);
  Cell* block = stack::push_cell();
  // The block is given room for exactly one cell, so after add_to_block its used bytes must equal
  // one cell's size.
  set_series(*block, T_block, memory::alloc_cells(1), 0);
  Cell* added = char_::add_to_block(block, 0x20AC);
  EXPECT_EQ(type_of(*added), T_char_);
  EXPECT_EQ(memory::buffer_of(series_node(*block))->used(), sizeof(Cell));
}

// The set operation natives: operand checks, the dispatch to blocks,
// strings and typesets with /case and /skip, the types without the
// operation, and complement?.
#include "runtime/evaluator/natives_support.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

using NativesSetsTest = kiv::testing::ValueNativesTest;

}  // namespace

TEST_F(NativesSetsTest, BlocksAndStrings) {
  // String sets ignore case unless /case is given. unique keeps the first spelling, so "aAbB"
  // gives "ab". /skip treats the series as records of that size matched on their first value: [a 1
  // a 2 b 3] keeps [a 1 b 3]. In "aXAyBz" the records are aX, Ay and Bz, and only Ay matches "A"
  // by case.
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"union [a b c] [c d]", "[a b c d]"},
      {"intersect [a b c] [c b d]", "[b c]"},
      {"exclude [a b c] [b]", "[a c]"},
      {"difference [a b c] [c d]", "[a b d]"},
      {"unique [a b a c b]", "[a b c]"},
      {"union \"abc\" \"cde\"", "\"abcde\""},
      {"intersect \"abc\" \"BCD\"", "\"bc\""},
      {"intersect/case \"abc\" \"BCD\"", "\"\""},
      {"unique \"aAbB\"", "\"ab\""},
      {"unique/case \"aAbB\"", "\"aAbB\""},
      {"unique/skip [a 1 a 2 b 3] 2", "[a 1 b 3]"},
      {"union/skip [a 1] [a 2 b 3] 2", "[a 1 b 3]"},
      {"exclude/case/skip \"aXAyBz\" \"A\" 2", "\"aXBz\""},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
}

TEST_F(NativesSetsTest, BlockAndHashMix) {
  // A block with a hash! is accepted in both orders; the result keeps the
  // first operand's type.
  eval("hash-sets: make hash! [b c]");
  EXPECT_EQ(type_of(*eval("union [a b] hash-sets")), T_block);
  EXPECT_EQ(type_of(*eval("union hash-sets [a b]")), T_hash);
  EXPECT_EQ(eval_mold("intersect [a b] hash-sets"), "[b]");
}

TEST_F(NativesSetsTest, OperandErrors) {
  // Operands from different families, such as string with block or block with datatype, fail with
  // expect-val. A /skip size of zero or below fails with invalid-refine-arg.
  struct Case {
    const char* source;
    Err error;
  } cases[] = {
      {"union \"abc\" [a]", Err::script_expect_val},
      {"exclude [a] \"a\"", Err::script_expect_val},
      {"intersect [a] integer!", Err::script_expect_val},
      {"union %a %b", Err::script_expect_arg},            // refused by the argument types
      {"unique/skip [a b] 0", Err::script_invalid_refine_arg},
      {"union/skip [a b] [c] -1", Err::script_invalid_refine_arg},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

TEST_F(NativesSetsTest, Typesets) {
  // Results mold in the order shown. union accepts a single datatype as its second operand, but a
  // block is refused.
  eval("ts-a: make typeset! [integer! string! block!] ts-b: make typeset! [string! char!]");
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"exclude ts-a ts-b", "make typeset! [block! integer!]"},
      {"intersect ts-a ts-b", "make typeset! [string!]"},
      {"union ts-b integer!", "make typeset! [string! char! integer!]"},
      {"difference ts-a ts-b", "make typeset! [block! char! integer!]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  EXPECT_EQ(eval_error("union ts-a [a]"), Err::script_expect_val);
}

TEST_F(NativesSetsTest, TypesWithoutTheOperation) {
  // Dates take only difference, which date! supplies through its hook.
  Cell date{T_date, 0, 0, 0};
  set_global("d-sets", date);
  EXPECT_EQ(eval_error("union d-sets d-sets"), Err::script_expect_arg);
  EXPECT_EQ(eval_error("intersect d-sets d-sets"), Err::script_expect_arg);
  // difference of two dates is the time between them (date! installs it).
  EXPECT_NE(natives::type_hooks.date_difference, nullptr);
  natives::type_hooks.date_difference = nullptr;
}

TEST_F(NativesSetsTest, Bitsets) {
  // complement? tells whether a bitset has been complemented. Bitset union and intersect are
  // checked with equal?. unique is not offered for bitsets, and a block operand is expect-val.
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"complement? make bitset! \"abc\"", "false"},
      {"complement? complement make bitset! \"abc\"", "true"},
      {"equal? union make bitset! \"ab\" make bitset! \"bc\" make bitset! \"abc\"", "true"},
      {"equal? intersect make bitset! \"ab\" make bitset! \"bc\" make bitset! \"b\"", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  EXPECT_EQ(eval_error("complement? [a]"), Err::script_expect_arg);
  EXPECT_EQ(eval_error("union make bitset! \"a\" [a]"), Err::script_expect_val);
  EXPECT_EQ(eval_error("unique make bitset! \"a\""), Err::script_expect_arg);
}

// The comparison, logic and sign natives: the comparisons through the
// compare action, identity, not, max and min with their composite
// pairings, and the number tests.
#include <cmath>
#include <cstring>

#include "runtime/evaluator/natives_support.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

class NativesCompareTest : public kiv::testing::ValueNativesTest {
 protected:
  // Copies the 32-bit pattern into a float with memcpy rather than a pointer cast, which is the
  // way the language allows bits to be reinterpreted; bits_of goes the other way and is used to
  // build point cells.
  static float f32(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  static uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  }
  // A money! cell: sign, and the low digit byte (the fraction's last two
  // of 22 packed decimal digits) as the only non-zero digits.
  static Cell money(bool negative, uint8_t last_digits) {
    // Sets only the type and, for a negative amount, bit 14 of the header; every data word starts
    // at zero before the digit byte is written.
    Cell c{T_money | (negative ? 1u << 14 : 0u), 0, 0, 0};
    reinterpret_cast<uint8_t*>(&c)[15] = last_digits;
    return c;
  }
  // Evaluates the source and expects a logic! result, reading its truth from data1; a non-logic
  // result fails the expectation but still returns a value.
  static bool logic_of(const char* source) {
    Cell r = *eval(source);
    EXPECT_EQ(type_of(r), T_logic) << source;
    return r.data1 != 0;
  }
};

}  // namespace

TEST_F(NativesCompareTest, Comparisons) {
  // equal? ignores letter case and strict-equal? does not; values of different types are unequal
  // without raising an error, and two unset values are equal.
  struct Case {
    const char* source;
    bool answer;
  } cases[] = {
      {"equal? \"abc\" \"ABC\"", true},
      {"strict-equal? \"abc\" \"ABC\"", false},
      {"strict-equal? \"abc\" \"abc\"", true},
      {"equal? 1 \"1\"", false},
      {"not-equal? 1 \"1\"", true},
      {"not-equal? 1 1", false},
      {"lesser? 1 2", true},
      {"lesser? 2 1", false},
      {"greater? 2 1", true},
      {"lesser-or-equal? 2 2", true},
      {"greater-or-equal? 1 2", false},
      {"greater-or-equal? \"b\" \"A\"", true},
      {"equal? () ()", true},
  };
  for (const auto& c : cases) EXPECT_EQ(logic_of(c.source), c.answer) << c.source;
  // Values that cannot be ordered are an error; their equality is false.
  EXPECT_EQ(eval_error("lesser? 1 \"1\""), Err::script_invalid_compare);
  EXPECT_EQ(eval_error("greater-or-equal? [a] 1"), Err::script_invalid_compare);
}

TEST_F(NativesCompareTest, SameIsIdentity) {
  // Two equal strings made separately, and a NaN, are bound so that identity can be checked apart
  // from equality.
  eval("s-same: \"abc\" t-same: \"abc\" n-same: square-root -1");
  // Two series values are the same only when they share both the series and the index, so next
  // s-same on both sides passes while s-same against its next does not.
  struct Case {
    const char* source;
    bool answer;
  } cases[] = {
      {"same? s-same t-same", false},    // equal strings made separately
      {"same? s-same s-same", true},
      {"same? s-same next s-same", false},
      {"same? next s-same next s-same", true},
      {"same? 1 1", true},
      {"same? 1 2", false},
      {"same? #\"a\" #\"a\"", true},
      {"same? 1 #\"^A\"", false},        // different datatypes
      {"same? n-same n-same", true},     // NaN: the same bits
      {"same? none none", true},
      {"same? 'abc 'abc", true},
      {"same? 'abc 'ABC", false},
      {"same? integer! integer!", true},
      {"same? true false", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logic_of(c.source), c.answer) << c.source;
}

TEST_F(NativesCompareTest, Not) {
  // Only none and false count as false; zero, unset and the empty string all pass.
  struct Case {
    const char* source;
    bool answer;
  } cases[] = {
      {"not none", true}, {"not false", true}, {"not true", false},
      {"not 0", false},   {"not ()", false},   {"not \"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logic_of(c.source), c.answer) << c.source;
}

TEST_F(NativesCompareTest, MaxMinOfScalarsAndSeries) {
  // Series compare element by element and strings ignore case, so min "abc" "ABD" keeps "abc"
  // because abc sorts before abd.
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"max 1 2", "2"},
      {"min 1 2", "1"},
      {"max -5 -7", "-5"},
      {"max #\"a\" #\"b\"", "#\"b\""},
      {"max \"abc\" \"abd\"", "\"abd\""},
      {"min \"abc\" \"ABD\"", "\"abc\""},
      {"max [1 2] [1 3]", "[1 3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  // Values that cannot be ordered raise the same error that lesser? raises for them.
  EXPECT_EQ(eval_error("max 1 \"a\""), Err::script_invalid_compare);
}

TEST_F(NativesCompareTest, MaxMinWithFloats) {
  // The integer and the float compare by value and the winner keeps its own type, so 2.5 comes
  // back as a float!.
  Cell* r = eval("max 1 2.5");
  ASSERT_EQ(type_of(*r), T_float_);
  EXPECT_EQ(cell_float(*r), 2.5);
  // Equal values: max keeps the first, min takes the second.
  EXPECT_EQ(type_of(*eval("max 2 2.0")), T_integer);
  EXPECT_EQ(type_of(*eval("min 2 2.0")), T_float_);
  // A NaN wins on either side.
  EXPECT_TRUE(std::isnan(cell_float(*eval("max 1.0 square-root -1"))));
  EXPECT_TRUE(std::isnan(cell_float(*eval("max square-root -1 1.0"))));
  EXPECT_TRUE(std::isnan(cell_float(*eval("min 3 square-root -1"))));
}

TEST_F(NativesCompareTest, MaxMinWithPairs) {
  // A number is compared with each component of the pair: max 1x5 3 gives max(1, 3) and max(5, 3),
  // that is 3x5, and min 3 1x5 gives 1x3; -2.9 becomes -2, so min 1x5 -2.9 gives -2x-2.
  struct Case {
    const char* source;
    int32_t x, y;
  } cases[] = {
      {"max 1x5 3", 3, 5},
      {"min 3 1x5", 1, 3},   // the number comes second after the swap
      {"max 1x5 3x2", 3, 5},
      {"min 1x5 3x2", 1, 2},
      {"max 1x5 2.9", 2, 5},  // a float in range is truncated
      {"min 1x5 -2.9", -2, -2},
  };
  for (const auto& c : cases) {
    Cell r = *eval(c.source);
    ASSERT_EQ(type_of(r), T_pair) << c.source;
    EXPECT_EQ(static_cast<int32_t>(r.data2), c.x) << c.source;
    EXPECT_EQ(static_cast<int32_t>(r.data3), c.y) << c.source;
  }
  // A float no integer holds turns the pair into a point.
  Cell r = *eval("max 1x5 1e20");
  ASSERT_EQ(type_of(r), T_point2d);
  EXPECT_EQ(f32(r.data1), 1e20f);
  EXPECT_EQ(f32(r.data2), 1e20f);
}

TEST_F(NativesCompareTest, MaxMinWithPoints) {
  set_global("p-mm", Cell{T_point2d, bits_of(1.5f), bits_of(-2.0f), 0});
  set_global("q-mm", Cell{T_point3d, bits_of(1.0f), bits_of(5.0f), bits_of(-1.0f)});
  // p-mm is 1.5 by -2.0, so max with 1 gives 1.5 and 1.0; min with 1x-5 gives 1.0 and -5.0; max of
  // 2 with the point 1, 5, -1 gives 2, 5, 2.
  Cell r = *eval("max p-mm 1");
  ASSERT_EQ(type_of(r), T_point2d);
  EXPECT_EQ(f32(r.data1), 1.5f);
  EXPECT_EQ(f32(r.data2), 1.0f);
  r = *eval("min p-mm 1x-5");
  ASSERT_EQ(type_of(r), T_point2d);
  EXPECT_EQ(f32(r.data1), 1.0f);
  EXPECT_EQ(f32(r.data2), -5.0f);
  r = *eval("max 2 q-mm");
  ASSERT_EQ(type_of(r), T_point3d);
  EXPECT_EQ(f32(r.data1), 2.0f);
  EXPECT_EQ(f32(r.data2), 5.0f);
  EXPECT_EQ(f32(r.data3), 2.0f);
  // A NaN component of the second value is taken.
  r = *eval("min p-mm square-root -1");
  EXPECT_TRUE(std::isnan(f32(r.data1)));
}

TEST_F(NativesCompareTest, MaxMinWithTuples) {
  // Each tuple byte is compared with the number and clamped to 0 through 255, so 300 gives
  // 255.255.255 and -4 gives 0.0.0; two tuples compare byte by byte, so 1.5.3 and 4.2.1 give 4.5.3
  // under max and 1.2.1 under min.
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"max 1.2.3 2", "2.2.3"},
      {"min 1.2.3 2", "1.2.2"},
      {"max 1.2.3 300", "255.255.255"},
      {"min 1.2.3 -4", "0.0.0"},
      {"max 1.2.3 2.9", "2.2.3"},
      {"max 1.5.3 4.2.1", "4.5.3"},
      {"min 1.5.3 4.2.1", "1.2.1"},
  };
  for (const auto& c : cases) {
    Cell r = *eval(c.source);
    ASSERT_EQ(type_of(r), T_tuple) << c.source;
    std::string text;
    // Rebuilds the dotted text by hand: the bytes start right after the 4-byte header word, and
    // their count is the 4 bits of the header starting at bit 19.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r) + 4;
    for (uint32_t i = 0, n = (r.header >> 19) & 0xF; i < n; ++i)
      text += (i ? "." : "") + std::to_string(bytes[i]);
    EXPECT_EQ(text, c.result) << c.source;
  }
  // A pair grows into a point when the number does not fit, but a tuple has no wider form, so the
  // number is refused.
  EXPECT_EQ(eval_error("max 1.2.3 1e20"), Err::script_type_limit);
}

TEST_F(NativesCompareTest, SignTests) {
  set_global("nan-st", cells::make_float(std::nan("")));
  set_global("neg-zero-st", cells::make_float(-0.0));
  set_global("debt-st", money(true, 0x25));
  set_global("credit-st", money(false, 0x01));
  set_global("nothing-st", money(true, 0));
  // Each value's sign also decides negative? and positive?; -0.0 and NaN give 0, a time takes the
  // sign of its duration, and a money! with its sign bit set but no non-zero digit gives 0.
  struct Case {
    const char* value;
    int sign;
  } cases[] = {
      {"5", 1},           {"-5", -1},          {"0", 0},        {"2.5", 1},          {"-0.5", -1},
      {"neg-zero-st", 0}, {"nan-st", 0},       {"-1:00", -1},   {"0:00:01", 1},      {"debt-st", -1},
      {"credit-st", 1},   {"nothing-st", 0},
  };
  for (const auto& c : cases) {
    std::string v = c.value;
    Cell s = *eval("sign? " + v);
    ASSERT_EQ(type_of(s), T_integer) << v;
    EXPECT_EQ(static_cast<int32_t>(s.data2), c.sign) << v;
    EXPECT_EQ(logic_of(("negative? " + v).c_str()), c.sign < 0) << v;
    EXPECT_EQ(logic_of(("positive? " + v).c_str()), c.sign > 0) << v;
  }
  // A string is refused as an argument instead of being given a sign.
  EXPECT_EQ(eval_error("sign? \"1\""), Err::script_expect_arg);
}

TEST_F(NativesCompareTest, ZeroAndNaNTests) {
  set_global("nan-zt", cells::make_float(std::nan("")));
  set_global("neg-zero-zt", cells::make_float(-0.0));
  set_global("origin-zt", Cell{T_point2d, bits_of(0.0f), bits_of(-0.0f), 0});
  set_global("point-zt", Cell{T_point3d, 0, 0, bits_of(1.0f)});
  set_global("money-zt", money(true, 0));
  // -0.0 counts as zero and NaN does not; the null char, 0x0, 0:00 and an all-zero tuple are zero,
  // as are a point with a -0.0 component and a negative money! with no digits, while a 3D point
  // whose third component alone is non-zero is not.
  struct Case {
    const char* value;
    bool zero;
  } cases[] = {
      {"0", true},          {"1", false},           {"0.0", true},       {"neg-zero-zt", true},
      {"nan-zt", false},    {"#\"^@\"", true},      {"#\"a\"", false},   {"0x0", true},
      {"0x1", false},       {"0:00", true},         {"0.0.0", true},     {"0.0.1", false},
      {"origin-zt", true},  {"point-zt", false},    {"money-zt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logic_of(("zero? " + std::string(c.value)).c_str()), c.zero) << c.value;

  EXPECT_TRUE(logic_of("NaN? nan-zt"));
  EXPECT_FALSE(logic_of("NaN? 1.0"));
  // NaN? on an integer answers false instead of raising an error.
  EXPECT_FALSE(logic_of("NaN? 7"));
  EXPECT_EQ(eval_error("zero? \"0\""), Err::script_expect_arg);
}

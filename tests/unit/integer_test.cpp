// integer!: arithmetic that overflows to float!, division, power, every
// rounding mode, conversions and text forms.
#include "runtime/datatypes/integer.h"

#include <climits>
#include <cmath>

#include "runtime/core/datatype.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using kiv::cells::make_integer;

namespace {

class IntegerTest : public kiv::testing::RuntimeTest {};

// Pushes a new string onto the stack, appends the text and returns a copy of the cell. The pushed
// string stays on the stack.
Cell make_string(const char* text) {
  Cell* s = string::push_new(16);
  string::append_c_string(s, text);
  return *s;
}

// Expected result: the type decides which field is checked. i is checked for integer!, f for
// float!, and neither for other types.
struct Expect {
  TypeId type;
  int32_t i;
  double f;
};

// A type mismatch returns from this helper only, so the calling loop goes on with the next case.
void expect_value(const Cell& r, const Expect& e, const std::string& what) {
  ASSERT_EQ(type_of(r), e.type) << what;
  if (e.type == T_integer) {
    EXPECT_EQ(integer::get(r), e.i) << what;
  }
  if (e.type == T_float_) {
    EXPECT_EQ(cell_float(r), e.f) << what;
  }
}

}  // namespace

// Results outside 32 bits become float!, for example 65536 x 65536 = 4294967296.0. Division gives
// float! when inexact (7 / 2 = 3.5) and integer! when exact. Remainder takes the dividend's sign:
// -7 by 2 is -1, 7 by -2 is 1. The bit actions on 1100 and 1010 give 1000, 1110 and 0110.
TEST_F(IntegerTest, ArithmeticOverflowsToFloat) {
  struct Case {
    int action;
    int32_t a, b;
    Expect r;
  } cases[] = {
      {A_add, 2147483647, 1, {T_float_, 0, 2147483648.0}},
      {A_subtract, INT32_MIN, 1, {T_float_, 0, -2147483649.0}},
      {A_multiply, 65536, 65536, {T_float_, 0, 4294967296.0}},
      {A_add, 40, 2, {T_integer, 42, 0}},
      {A_multiply, -6, 7, {T_integer, -42, 0}},
      {A_divide, 7, 2, {T_float_, 0, 3.5}},
      {A_divide, -6, 3, {T_integer, -2, 0}},
      {A_remainder, -7, 2, {T_integer, -1, 0}},
      {A_remainder, 7, -2, {T_integer, 1, 0}},
      {A_and_t, 12, 10, {T_integer, 8, 0}},
      {A_or_t, 12, 10, {T_integer, 14, 0}},
      {A_xor_t, 12, 10, {T_integer, 6, 0}},
  };
  for (const auto& c : cases)
    expect_value(run(c.action, make_integer(c.a), make_integer(c.b)), c.r,
                 std::string(datatype::action_name(c.action)) + " " + std::to_string(c.a));
}

// The char 'a' counts as its code point 97, so 1 + 'a' is 98.
TEST_F(IntegerTest, CharOperandUsesItsCodePoint) {
  Cell ch{T_char_, 0, 'a', 0};
  Cell r = run(A_add, make_integer(1), ch);
  EXPECT_EQ(integer::get(r), 98);
}

// INT32_MIN / -1, its remainder and its absolute value would be 2147483648. They raise overflow
// rather than turning float! as add does.
TEST_F(IntegerTest, ArithmeticErrors) {
  struct Case {
    int action;
    int32_t a, b;
    Err err;
  } cases[] = {
      {A_divide, 1, 0, Err::math_zero_divide},     {A_remainder, 7, 0, Err::math_zero_divide},
      {A_divide, INT32_MIN, -1, Err::math_overflow}, {A_remainder, INT32_MIN, -1, Err::math_overflow},
      {A_absolute, INT32_MIN, 0, Err::math_overflow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { run(c.action, make_integer(c.a), make_integer(c.b)); }), c.err)
        << datatype::action_name(c.action);
  Cell min = make_integer(INT32_MIN);
  EXPECT_EQ(error_of([&] { datatype::action<A_negate>(T_integer)(&min); }), Err::math_overflow);
  Cell text = make_string("x");
  EXPECT_EQ(error_of([&] { run(A_add, make_integer(1), text); }), Err::script_invalid_type);
}

// 2 ** 31 = 2147483648 does not fit and turns float!, while (-2) ** 31 = -2147483648 fits exactly.
// 3 ** 19 = 1162261467 fits, but 3 ** 20 = 3486784401 does not. A negative exponent gives float!,
// and 0 ** 0 is 1.
TEST_F(IntegerTest, Power) {
  struct Case {
    int32_t base, exponent;
    Expect r;
  } cases[] = {
      {2, 10, {T_integer, 1024, 0}},
      {2, 31, {T_float_, 0, 2147483648.0}},
      {2, -1, {T_float_, 0, 0.5}},
      {-2, 31, {T_integer, INT32_MIN, 0}},  // the last squaring overflows after the bits are used
      {0, 0, {T_integer, 1, 0}},
      {3, 19, {T_integer, 1162261467, 0}},
      {3, 20, {T_float_, 0, 3486784401.0}},
  };
  for (const auto& c : cases)
    expect_value(run(A_power, make_integer(c.base), make_integer(c.exponent)), c.r,
                 std::to_string(c.base) + " ** " + std::to_string(c.exponent));
}

// The default rounds half away from zero: -15 to 10 is -20, while half-down gives -10. Even sends
// 25 to 20 and 35 to 40. Floor and ceiling go toward minus and plus infinity. Down truncates, so
// -19 to 5 is -15. Half-ceiling sends both -15 and 15 upward. A negative scale uses its magnitude,
// so 7 to -5 is 5. INT32_MIN + 1 truncated to 10 is -2147483640, with no overflow.
TEST_F(IntegerTest, RoundModes) {
  enum Mode { kNone, kEven, kDown, kHalfDown, kFloor, kCeiling, kHalfCeiling };
  struct Case {
    int32_t value;
    int32_t scale;  // 0 means no /to
    Mode mode;
    int32_t expected;
  } cases[] = {
      {17, 5, kNone, 15},         {18, 5, kNone, 20},          {-15, 10, kNone, -20},
      {-15, 10, kHalfDown, -10},  {25, 10, kEven, 20},         {35, 10, kEven, 40},
      {-11, 5, kFloor, -15},      {-11, 5, kCeiling, -10},     {11, 5, kFloor, 10},
      {11, 5, kCeiling, 15},      {19, 5, kDown, 15},          {-19, 5, kDown, -15},
      {-15, 10, kHalfCeiling, -10}, {15, 10, kHalfCeiling, 20}, {7, -5, kNone, 5},
      {7, 0, kNone, 7},           {INT32_MIN, 0, kNone, INT32_MIN},
      {INT32_MIN, 2, kNone, INT32_MIN},  // already a multiple
      {INT32_MIN + 1, 10, kDown, -2147483640},
  };
  for (const auto& c : cases) {
    Cell v = make_integer(c.value);
    Cell s = make_integer(c.scale);
    Cell* r = integer::hooks.float_round ? nullptr : nullptr;
    (void)r;
    // The arguments are the value, then the scale or null for no /to, then one flag per mode in
    // the order even, down, half-down, floor, ceiling, half-ceiling. All false gives the default
    // mode.
    auto round = datatype::action<A_round>(T_integer);
    round(&v, c.scale ? &s : nullptr, c.mode == kEven, c.mode == kDown, c.mode == kHalfDown, c.mode == kFloor,
          c.mode == kCeiling, c.mode == kHalfCeiling);
    EXPECT_EQ(integer::get(v), c.expected) << c.value << " to " << c.scale << " mode " << c.mode;
  }
}

// 2147483647 rounds to 2147483650. INT32_MIN is 2 above -2147483649, the nearest multiple of 3,
// and below the range. A scale of INT32_MIN has no 32-bit magnitude.
TEST_F(IntegerTest, RoundOverflowIsReported) {
  auto round = datatype::action<A_round>(T_integer);
  struct Case {
    int32_t value, scale;
  } cases[] = {{2147483647, 10}, {INT32_MIN, 3}, {5, INT32_MIN}};
  for (const auto& c : cases) {
    Cell v = make_integer(c.value), s = make_integer(c.scale);
    EXPECT_EQ(error_of([&] { round(&v, &s, false, false, false, false, false, false); }), Err::math_overflow)
        << c.value << " to " << c.scale;
  }
}

// make accepts logic true as 1. to takes a char's code point and truncates floats toward zero, so
// -1.9 gives -1. Text may carry apostrophe separators and a leading +. Overflow, a leading blank,
// empty text, a lone sign and trailing letters are all rejected.
TEST_F(IntegerTest, Conversions) {
  struct Case {
    Cell spec;
    bool make;
    int32_t expected;
  } cases[] = {
      {make_integer(5), false, 5},
      {cells::true_value, true, 1},
      {Cell{T_char_, 0, 0x263A, 0}, false, 0x263A},
      {cells::make_float(2147483647.0), false, 2147483647},
      {cells::make_float(-1.9), false, -1},
      {cells::make_float(-2147483648.0), false, INT32_MIN},
  };
  for (const auto& c : cases) {
    Cell proto = cells::make_datatype(T_integer);
    Cell spec = c.spec;
    // Either action writes its result into proto in place.
    if (c.make) actions::make(&proto, &spec);
    else actions::to(&proto, &spec);
    EXPECT_EQ(integer::get(proto), c.expected);
  }
  struct Text {
    const char* text;
    int32_t expected;
    bool ok;
  } texts[] = {{"1'000", 1000, true},       {"-2147483648", INT32_MIN, true}, {"+42", 42, true},
               {"2147483648", 0, false},    {" 1", 0, false},                 {"", 0, false},
               {"-", 0, false},             {"12a", 0, false}};
  for (const auto& t : texts) {
    Cell proto = cells::make_datatype(T_integer);
    Cell spec = make_string(t.text);
    Err e = error_of([&] { actions::to(&proto, &spec); });
    if (t.ok) {
      // Err::count is what error_of gives when nothing was raised, as every accepted text here
      // expects.
      EXPECT_EQ(e, Err::count) << t.text;
      EXPECT_EQ(integer::get(proto), t.expected) << t.text;
    } else {
      EXPECT_EQ(e, Err::script_bad_to_arg) << t.text;
    }
  }
}

// to refuses logic values even though make accepts true. The range check is on the float itself,
// so 2147483647.5 fails although it would truncate to 2147483647. NaN and 1e20 fail the same way.
TEST_F(IntegerTest, ConversionErrors) {
  struct Case {
    Cell spec;
    Err err;
  } cases[] = {
      {cells::true_value, Err::script_bad_to_arg},
      {cells::make_float(2147483647.5), Err::script_type_limit},
      {cells::make_float(-2147483648.5), Err::script_type_limit},
      {cells::make_float(NAN), Err::script_type_limit},
      {cells::make_float(1e20), Err::script_type_limit},
      {Cell{T_time, 0, 0, 0}, Err::count},
  };
  for (auto c : cases) {
    // The time case is built with a zero payload. Its seconds, and the error it must raise, are
    // set here.
    if (has_type(c.spec, T_time)) {
      set_cell_float(c.spec, 1e300);  // a time far beyond the integer range
      c.err = Err::script_type_limit;
    }
    Cell proto = cells::make_datatype(T_integer);
    EXPECT_EQ(error_of([&] { actions::to(&proto, &c.spec); }), c.err);
  }
}

// The results match adding 0.5 and flooring: 1.5 gives 2, -1.5 gives -1, and 59.4 gives 59.
TEST_F(IntegerTest, TimeRoundsHalfAwayFromZeroTowardPositive) {
  struct Case {
    double seconds;
    int32_t expected;
  } cases[] = {{1.5, 2}, {-1.5, -1}, {59.4, 59}};
  for (const auto& c : cases) {
    Cell proto = cells::make_datatype(T_integer);
    Cell t{T_time, 0, 0, 0};
    set_cell_float(t, c.seconds);
    actions::to(&proto, &t);
    EXPECT_EQ(integer::get(proto), c.expected) << c.seconds;
  }
}

// form and mold agree for integers. mold's third argument limits the output length: 3 keeps "123",
// and 0 keeps nothing.
TEST_F(IntegerTest, TextForms) {
  struct Case {
    int32_t n;
    const char* text;
  } cases[] = {{0, "0"}, {-2147483648, "-2147483648"}, {2147483647, "2147483647"}, {-42, "-42"}};
  for (const auto& c : cases) {
    EXPECT_EQ(form(make_integer(c.n)), c.text);
    EXPECT_EQ(mold(make_integer(c.n)), c.text);
  }
  EXPECT_EQ(mold(make_integer(123456), false, 3), "123");
  EXPECT_EQ(mold(make_integer(123456), false, 0), "");
}

// Integer 1 equals the char with code 1 under plain equality, but not under strict or find
// equality. Ordering against none raises an invalid-compare error.
TEST_F(IntegerTest, Compare) {
  Cell one = make_integer(1), two = make_integer(2), ch1{T_char_, 0, 1, 0};
  EXPECT_EQ(actions::compare_values(&one, &two, kLesser), -1);
  EXPECT_EQ(actions::compare_values(&two, &one, kSort), 1);
  EXPECT_TRUE(actions::compare(&one, &ch1, kEqual));
  EXPECT_FALSE(actions::compare(&one, &ch1, kStrictEqual));
  EXPECT_FALSE(actions::compare(&one, &ch1, kFindEqual));
  Cell none = cells::none_value;
  EXPECT_EQ(error_of([&] { actions::compare(&one, &none, kLesser); }), Err::script_invalid_compare);
}

// Complement is bitwise, so 0 becomes -1.
TEST_F(IntegerTest, UnaryActions) {
  Cell zero = make_integer(0), five = make_integer(5), minus3 = make_integer(-3);
  EXPECT_EQ(integer::get(*datatype::action<A_complement>(T_integer)(&zero)), -1);
  EXPECT_EQ(integer::get(*datatype::action<A_negate>(T_integer)(&five)), -5);
  EXPECT_EQ(integer::get(run(A_absolute, make_integer(-5))), 5);
  EXPECT_TRUE(datatype::action<A_odd_q>(T_integer)(&minus3));
  EXPECT_FALSE(datatype::action<A_even_q>(T_integer)(&minus3));
}

// random of 0 stays 0. Positive n gives 1 to n, and negative n gives n to -1, with the third flag
// alternating. With the second flag set, the value becomes unset!.
TEST_F(IntegerTest, Random) {
  auto random = datatype::action<A_random>(T_integer);
  Cell zero = make_integer(0);
  random(&zero, false, false, false);
  EXPECT_EQ(integer::get(zero), 0);
  for (int i = 0; i < 200; ++i) {
    Cell v = make_integer(6), n = make_integer(-3);
    random(&v, false, false, false);
    random(&n, false, i % 2 == 0, false);
    EXPECT_TRUE(integer::get(v) >= 1 && integer::get(v) <= 6);
    EXPECT_TRUE(integer::get(n) >= -3 && integer::get(n) <= -1);
  }
  Cell s = make_integer(5);
  random(&s, true, false, false);
  EXPECT_TRUE(has_type(s, T_unset));
}

// The math natives: shifts, hexadecimal issues, trigonometry with its
// degree folding, logarithms, exponent and square root, and the pair and
// point constructors.
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

// Each helper evaluates one source and unpacks its payload. A type mismatch is recorded as a
// failure, but the payload is still returned.
class NativesMathTest : public kiv::testing::ValueNativesTest {
 protected:
  static double number(const std::string& source) {
    Cell r = *eval(source);
    EXPECT_EQ(type_of(r), T_float_) << source;
    return cell_float(r);
  }
  static int32_t integer(const std::string& source) {
    Cell r = *eval(source);
    EXPECT_EQ(type_of(r), T_integer) << source;
    return static_cast<int32_t>(r.data2);
  }
  // memcpy copies the 32 bits, so reading a stored single-precision field as a float breaks no
  // aliasing rule.
  static float f32(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
};

// The expected value of tangent at odd multiples of 90 degrees and of logarithms of zero.
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST_F(NativesMathTest, Shift) {
  // A positive count shifts right, and the arithmetic shift keeps the sign: -8 gives -4. Counts of
  // 32 or more give 0 or -1, and negative counts leave the value as it was. /logical fills with
  // zeros: -8 is 0xFFFFFFF8, and one step gives 0x7FFFFFFC = 2147483644. /left shifts left, and 1
  // by 31 reaches the sign bit (INT32_MIN).
  struct Case {
    const char* source;
    int32_t result;
  } cases[] = {
      {"shift/left 1 31", INT32_MIN},
      {"shift/left 1 32", 0},
      {"shift/left 3 2", 12},
      {"shift -8 1", -4},
      {"shift/logical -8 1", 2147483644},
      {"shift/logical -8 32", 0},
      {"shift -1 40", -1},
      {"shift 7 40", 0},
      {"shift 5 -3", 5},
      {"shift/left 5 -3", 5},
      {"shift/left/logical 1 4", 16},  // /left wins
      {"shift/logical/left 1 4", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(integer(c.source), c.result) << c.source;
}

// The default is eight hex digits. /size keeps the low digits: 4660 is 0x1234, so size 3 gives
// 234. A size above 8 still gives 8 digits, and sizes of 0 or below are invalid-arg.
TEST_F(NativesMathTest, ToHex) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"to-hex 255", "#000000FF"},
      {"to-hex -1", "#FFFFFFFF"},
      {"to-hex/size 255 2", "#FF"},
      {"to-hex/size 255 12", "#000000FF"},
      {"to-hex/size 4660 3", "#234"},
  };
  for (const auto& c : cases) {
    Cell* r = eval(c.source);
    EXPECT_EQ(type_of(*r), T_issue) << c.source;
    EXPECT_EQ(mold(*r), c.result) << c.source;
  }
  EXPECT_EQ(eval_error("to-hex/size 1 0"), Err::script_invalid_arg);
  EXPECT_EQ(eval_error("to-hex/size 1 -2"), Err::script_invalid_arg);
}

TEST_F(NativesMathTest, TrigonometryInDegrees) {
  struct Case {
    const char* source;
    double result;
  } cases[] = {
      {"sine 0", 0.0},        {"sine 90", 1.0},       {"sine 180", 0.0},      {"sine 360", 0.0},
      {"sine -180", 0.0},     {"cosine 90", 0.0},     {"cosine 270", 0.0},    {"cosine 0", 1.0},
      {"cosine 180", -1.0},   {"tangent 0", 0.0},     {"tangent 180", 0.0},
  };
  // Exact zeros and ones: the folding and the noise cut make them so.
  for (const auto& c : cases) EXPECT_EQ(number(c.source), c.result) << c.source;
  // Angles with no exact float result are checked only within one part in 10^15.
  EXPECT_NEAR(number("sine 30"), 0.5, 1e-15);
  EXPECT_NEAR(number("cosine 60"), 0.5, 1e-15);
  EXPECT_NEAR(number("tangent 45"), 1.0, 1e-15);
  // Angles fold into one turn: -190 lands where 170 does, and 750 less 720 is 30. tangent repeats
  // every 180, so 225 matches 45.
  EXPECT_EQ(number("sine -190"), number("sine 170"));
  EXPECT_EQ(number("sine 750"), number("sine 30"));
  EXPECT_EQ(number("tangent 225"), number("tangent 45"));
  // At odd multiples of 90 degrees tangent gives an exact infinity: positive at 90, negative at
  // -90 and 270.
  EXPECT_EQ(number("tangent 90"), kInf);
  EXPECT_EQ(number("tangent -90"), -kInf);
  EXPECT_EQ(number("tangent 270"), -kInf);
}

TEST_F(NativesMathTest, TrigonometryInRadians) {
  EXPECT_EQ(number("sine/radians 0"), 0.0);
  EXPECT_NEAR(number("sine/radians 1"), std::sin(1.0), 1e-15);
  EXPECT_NEAR(number("cosine/radians 2.5"), std::cos(2.5), 1e-15);
  // pi/2 as a double still gives infinity here, not the large finite value a plain tangent of it
  // would return.
  EXPECT_EQ(number("tangent/radians 1.5707963267948966"), kInf);
  EXPECT_NEAR(number("tangent/radians 1"), std::tan(1.0), 1e-15);
}

TEST_F(NativesMathTest, ArcFunctions) {
  // Results are in degrees unless /radians is given. Out-of-domain inputs give NaN, not an error.
  // arctangent2 takes y first, then x: (1, 0) is 90 and (0, -1) is 180.
  EXPECT_EQ(number("arcsine 1"), 90.0);
  EXPECT_EQ(number("arccosine 1"), 0.0);
  EXPECT_EQ(number("arctangent 1"), 45.0);
  EXPECT_EQ(number("arcsine/radians 1"), std::asin(1.0));
  EXPECT_EQ(number("arctangent/radians -1"), std::atan(-1.0));
  EXPECT_TRUE(std::isnan(number("arcsine 2")));
  EXPECT_TRUE(std::isnan(number("arccosine -1.5")));
  EXPECT_EQ(number("arctangent2 1 0"), 90.0);
  EXPECT_EQ(number("arctangent2 0 -1"), 180.0);
  EXPECT_EQ(number("arctangent2/radians 0 -1"), 3.141592653589793);
  EXPECT_EQ(number("arctangent2/radians 0.0 1"), 0.0);
}

// The logarithms of zero give negative infinity, and of negative numbers NaN. square-root -1 gives
// NaN as well.
TEST_F(NativesMathTest, LogarithmsExponentAndRoot) {
  struct Case {
    const char* source;
    double result;
  } cases[] = {
      {"log-2 8", 3.0},           {"log-2 1", 0.0},          {"log-10 1000", 3.0},
      {"log-e 1", 0.0},           {"log-e 0", -kInf},        {"exp 0", 1.0},
      {"exp 1", 2.718281828459045}, {"square-root 16", 4.0}, {"square-root 2.25", 1.5},
      {"log-10 0.0", -kInf},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.source), c.result) << c.source;
  EXPECT_TRUE(std::isnan(number("square-root -1")));
  EXPECT_TRUE(std::isnan(number("log-e -1")));
  // exp is a power of e, not a dedicated exponential.
  EXPECT_EQ(number("exp 2.5"), std::pow(2.718281828459045, 2.5));
}

// Floats are truncated toward zero (1.9 becomes 1, -1.9 becomes -1), and the whole int32 range is
// accepted. NaN and infinite coordinates are invalid-arg. Finite ones out of range are type-limit,
// and a string is refused by the argument types.
TEST_F(NativesMathTest, AsPair) {
  struct Case {
    const char* source;
    int32_t x, y;
  } cases[] = {
      {"as-pair 1 2", 1, 2},
      {"as-pair 1.9 -1.9", 1, -1},
      {"as-pair -2147483648 2147483647", INT32_MIN, INT32_MAX},
  };
  for (const auto& c : cases) {
    Cell r = *eval(c.source);
    ASSERT_EQ(type_of(r), T_pair) << c.source;
    EXPECT_EQ(static_cast<int32_t>(r.data2), c.x) << c.source;
    EXPECT_EQ(static_cast<int32_t>(r.data3), c.y) << c.source;
  }
  EXPECT_EQ(eval_error("as-pair square-root -1 1"), Err::script_invalid_arg);
  EXPECT_EQ(eval_error("as-pair 1 log-e 0"), Err::script_invalid_arg);
  // A finite float beyond 32 bits is refused rather than wrapped.
  EXPECT_EQ(eval_error("as-pair 1e10 1"), Err::script_type_limit);
  EXPECT_EQ(eval_error("as-pair \"1\" 1"), Err::script_expect_arg);
}

// Coordinates are stored as single-precision floats. 1e40 is beyond the float range and becomes
// infinity.
TEST_F(NativesMathTest, AsPoints) {
  Cell r = *eval("as-point2D 1 2");
  ASSERT_EQ(type_of(r), T_point2d);
  EXPECT_EQ(f32(r.data1), 1.0f);
  EXPECT_EQ(f32(r.data2), 2.0f);
  r = *eval("as-point3D 0.1 -2 1e40");
  ASSERT_EQ(type_of(r), T_point3d);
  EXPECT_EQ(f32(r.data1), 0.1f);  // rounded to single precision
  EXPECT_EQ(f32(r.data2), -2.0f);
  EXPECT_EQ(f32(r.data3), std::numeric_limits<float>::infinity());
}

// The currency word comes first, then $ and the amount with two decimals.
TEST_F(NativesMathTest, AsMoney) {
  EXPECT_EQ(eval_mold("as-money 'USD 1"), "USD$1.00");
  EXPECT_EQ(eval_mold("as-money 'EUR 2.5"), "EUR$2.50");
}

TEST_F(NativesMathTest, ArgumentTypes) {
  EXPECT_EQ(eval_error("sine \"1\""), Err::script_expect_arg);
  EXPECT_EQ(eval_error("shift 1.5 1"), Err::script_expect_arg);
  EXPECT_EQ(eval_error("log-2 none"), Err::script_expect_arg);
}

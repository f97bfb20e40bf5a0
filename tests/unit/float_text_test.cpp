// Float text conversion: layout of written floats, the digit cap and its
// rounding, special values, reading with its stop position and exponent
// limits, ties and halfway cases, and round trips checked against the C
// library as an oracle.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "runtime/base/float_bigint.h"
#include "runtime/base/float_text.h"

using namespace kiv::float_text;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }

std::string form(double x, int max_digits, bool keep_point_zero) {
  TextBuffer out;
  return std::string(form_float(x, max_digits, keep_point_zero, out));
}

// The C library's shortest round-trip digits of x, capped at [cap] digits
// and then correctly rounded, without trailing zeros; sets [point] as
// float_to_digits does.
std::string library_digits(double x, int cap, int& point) {
  char s[64];
  int p = 1;
  for (; p < 17; ++p) {
    std::snprintf(s, sizeof s, "%.*e", p - 1, x);
    if (std::strtod(s, nullptr) == x) break;
  }
  if (p > cap) p = cap;
  std::snprintf(s, sizeof s, "%.*e", p - 1, x);
  std::string digits;
  const char* c = s + (s[0] == '-');
  for (; *c != 'e'; ++c)
    if (*c != '.') digits += *c;
  point = std::atoi(c + 1) + 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

}  // namespace

TEST(FormFloat, ShortestWithPointZero) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e23, "1.0e23"},
      {5e-324, "5.0e-324"},
      {-2.5, "-2.5"},
      {1.0, "1.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.25, "123.25"},
      {12300.0, "12300.0"},
      {0.001, "0.001"},
      // The plain/exponent thresholds: point positions 17 and -6 stay plain.
      {1e16, "10000000000000000.0"},
      {1e17, "1.0e17"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-7, "0.0000001"},
      {9.9e-8, "9.9e-8"},
      {1.5e-8, "1.5e-8"},
      {DBL_MAX, "1.7976931348623157e308"},
      {-DBL_MAX, "-1.7976931348623157e308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {2.2250738585072009e-308, "2.225073858507201e-308"},  // largest subnormal
      {9007199254740994.0, "9007199254740994.0"},
      {1e22, "1.0e22"},
      // The decimal lies exactly halfway to a neighbour and still reads back,
      // the mantissa being even: above (1e23) or below (9.5e21, 1.9e22).
      {9.5e21, "9.5e21"},
      {1.9e22, "1.9e22"},
      {4.35, "4.35"},
      {5e-300, "5.0e-300"},
      {1.5e300, "1.5e300"},
  };
  for (const auto& c : cases) EXPECT_EQ(form(c.x, 0, true), c.text) << c.text;
}

TEST(FormFloat, DigitCapWithoutPointZero) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {5.0, "5"},
      {0.5, "0.5"},
      {1.2345678, "1.23457"},
      {2.5e-8, "2.5e-8"},
      {1e-8, "1e-8"},
      {12300.0, "12300"},
      {1e23, "1e23"},
      {-1.5, "-1.5"},
      {59.9999999, "60"},          // the carry moves the point
      {9.9999996, "10"},
      {9999995.0, "10000000"},     // the integral path carries too
      {0.3333333333333333, "0.333333"},
      // Exact ties round to an even digit, on both digit paths.
      {1234565.0, "1234560"},
      {1234575.0, "1234580"},
      // Decimal ties that are not ties in binary: the nearer digit wins.
      {0.1234565, "0.123456"},     // stored a hair below
      {1.000005, "1.00001"},       // stored a hair above
  };
  for (const auto& c : cases) EXPECT_EQ(form(c.x, 6, false), c.text) << c.text;

  struct CapCase {
    double x;
    int cap;
    const char* text;
  } caps[] = {
      {2.5, 1, "2"},  {3.5, 1, "4"},  {0.125, 2, "0.12"}, {0.375, 2, "0.38"},
      {9.5, 1, "10"}, {8.5, 1, "8"},  {1e23, 1, "1e23"},  {0.1 + 0.2, 16, "0.3"},
      {0.1 + 0.2, 17, "0.30000000000000004"},
      // The money caller's cap of 22 is in effect the shortest text.
      {0.1 + 0.2, 22, "0.30000000000000004"},
  };
  for (const auto& c : caps) EXPECT_EQ(form(c.x, c.cap, false), c.text) << c.text << " cap " << c.cap;
}

TEST(FormFloat, ZeroInfinityAndNaNWhateverTheArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double negative_nan = std::copysign(nan, -1.0);
  struct Case {
    double x;
    const char* with_point_zero;
    const char* without;
  } cases[] = {
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {kInf, "1.#INF", "1.#INF"},
      {-kInf, "-1.#INF", "-1.#INF"},
      {nan, "1.#NaN", "1.#NaN"},
      {negative_nan, "1.#NaN", "1.#NaN"},
  };
  for (const auto& c : cases) {
    for (int cap : {0, 1, 6, 22}) {
      EXPECT_EQ(form(c.x, cap, true), c.with_point_zero) << cap;
      EXPECT_EQ(form(c.x, cap, false), c.without) << cap;
    }
  }
}

TEST(FloatToDigits, DigitsPointAndMarkers) {
  struct Case {
    double x;
    int cap;
    const char* digits;
    int point;
    bool negative;
  } cases[] = {
      {0.1, 0, "1", 0, false},
      {-123.25, 0, "12325", 3, true},
      {1e23, 0, "1", 24, false},
      {5e-324, 0, "5", -323, false},
      {DBL_MAX, 0, "17976931348623157", 309, false},
      {9.5, 1, "1", 2, false},
      {100.0, 0, "1", 3, false},
      {kInf, 0, "1.#INF", kPointInfOrNan, false},
      {-kInf, 3, "-1.#INF", kPointInfOrNan, true},
      {std::numeric_limits<double>::quiet_NaN(), 0, "1.#NaN", kPointInfOrNan, false},
      {0.0, 0, "0.0", kPointZero, false},
      {-0.0, 0, "-0.0", kPointZero, true},
  };
  for (const auto& c : cases) {
    TextBuffer out;
    Digits d = float_to_digits(c.x, c.cap, true, out);
    EXPECT_EQ(d.digits, c.digits) << c.digits;
    EXPECT_EQ(d.point, c.point) << c.digits;
    EXPECT_EQ(d.negative, c.negative) << c.digits;
    EXPECT_EQ(d.digits.data()[d.digits.size()], '\0');
  }
}

TEST(TextToFloat, ValuesAndStopPosition) {
  const std::string sixty = "123456789012345678901234567890123456789012345678901234567890";
  struct Case {
    std::string text;
    int extra;
    double value;
    size_t unread;
  } cases[] = {
      {"0.1", 0, 0.1, 0},
      {"1e23", 0, 1e23, 0},
      {"2.2250738585072011e-308", 0, 2.2250738585072011e-308, 0},
      {sixty, 0, 1.2345678901234567e59, 0},
      {"0." + sixty + "e-300", 0, 1.2345678901234567e-301, 0},
      {"1e400", 0, kInf, 0},
      {"1e-400", 0, 0.0, 0},
      {"-1.5", 0, -1.5, 0},
      {"+2", 0, 2.0, 0},
      {".5", 0, 0.5, 0},
      {"5.", 0, 5.0, 0},
      {"000", 0, 0.0, 0},
      {"0.000e5", 0, 0.0, 0},
      {"1E-2", 0, 0.01, 0},
      {"9007199254740993", 0, 9007199254740992.0, 0},  // tie to the even neighbour
      {"9007199254740995", 0, 9007199254740996.0, 0},
      {"9007199254740993.0000000000000000000000000000000000000000001", 0, 9007199254740994.0, 0},
      {"1.7976931348623158e308", 0, DBL_MAX, 0},
      {"1.7976931348623159e308", 0, kInf, 0},
      {"4.9406564584124654e-324", 0, 5e-324, 0},
      {"2.4703282292062328e-324", 0, 5e-324, 0},
      {"2.4703282292062327e-324", 0, 0.0, 0},
      // Where reading stops.
      {"12x", 0, 12.0, 1},
      {"00x", 0, 0.0, 1},
      {"1e", 0, 1.0, 1},
      {"1e+", 0, 1.0, 2},
      {"1e-x", 0, 1.0, 3},
      {"1e5x", 0, 1e5, 1},
      {"1.#X", 0, 1.0, 2},
      {"1.5.5", 0, 1.5, 2},
      // Nothing that reads as a number consumes nothing.
      {"", 0, 0.0, 0},
      {"abc", 0, 0.0, 3},
      {"+", 0, 0.0, 1},
      {"-.e5", 0, 0.0, 4},
      // The extra exponent of the percent reader.
      {"50", -2, 0.5, 0},
      {"12.5", -2, 0.125, 0},
      {"1.5", 3, 1500.0, 0},
  };
  for (const auto& c : cases) {
    ReadResult r = text_to_float(c.text, c.extra);
    EXPECT_EQ(bits_of(r.value), bits_of(c.value)) << c.text << " gave " << r.value;
    EXPECT_EQ(r.unread, c.unread) << c.text;
  }
}

TEST(TextToFloat, SpecialFormsAndSigns) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.#INF", kInf},   {"-1.#INF", -kInf}, {"+1.#INF", kInf},  {"1.#inf", kInf},
      {"7.#Ixyz", kInf},  {"-1.#iNF", -kInf},
  };
  for (const auto& c : cases) {
    ReadResult r = text_to_float(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.unread, 0u) << c.text;
  }
  for (const char* text : {"1.#NaN", "1.#nan", "-1.#NaN"}) {
    ReadResult r = text_to_float(text);
    EXPECT_TRUE(std::isnan(r.value)) << text;
    EXPECT_EQ(r.unread, 0u) << text;
  }
  // Not the special form: two digits, a zero digit, digits after the point.
  for (const char* text : {"12.#INF", "0.#INF", "1.5#INF"}) EXPECT_TRUE(std::isfinite(text_to_float(text).value)) << text;

  // A minus sign never gives negative zero.
  for (const char* text : {"-0", "-0.0", "-0e10", "-1e-400", "-0.000"}) {
    ReadResult r = text_to_float(text);
    EXPECT_EQ(bits_of(r.value), 0u) << text;
  }
}

TEST(TextToFloat, ExponentSaturatesInsteadOfWrapping) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    int extra;
    double value;
  } cases[] = {
      {"1e99999999999999999999999999", 0, kInf},
      {"1e-99999999999999999999999999", 0, 0.0},
      {"1e2147483648", 0, kInf},          // one past int32
      {"1e4294967297", 0, kInf},          // 2^32 + 1 would wrap to 1 in 32 bits
      {"1e-4294967295", 0, 0.0},          // would wrap to 1
      {"1e2147483647", INT_MIN, 0.1},     // sums beyond int32 cancel
      {"1e-2147483648", INT_MAX, 0.1},
      {"0." + zeros + "1e401", 0, 1.0},   // leading fraction zeros offset the exponent
      {"1" + zeros + "e-400", 0, 1.0},    // trailing zeros likewise
      {"0." + zeros + "1e99999999999999999999", 0, kInf},
      {"5" + zeros + "e-99999999999999999999", 0, 0.0},
  };
  for (const auto& c : cases) {
    ReadResult r = text_to_float(c.text, c.extra);
    EXPECT_EQ(bits_of(r.value), bits_of(c.value)) << c.text.substr(0, 40);
    EXPECT_EQ(r.unread, 0u) << c.text.substr(0, 40);
  }
}

// Exact midpoints between neighbouring doubles, and texts a hair above and
// below them: the midpoint goes to the even neighbour, the others to the
// nearer one. The long texts also take the path that settles the last bit
// digit by digit.
TEST(TextToFloat, HalfwayCases) {
  static_assert(std::numeric_limits<long double>::digits >= 64, "midpoints need a wider mantissa");
  std::vector<double> lows = {5e-324,      0.0,        DBL_MIN,          2.2250738585072009e-308,
                              DBL_MAX,     1.0,        9007199254740992.0, 0.1,
                              1e23,        0.5,        std::ldexp(1.0, -1022) * 3, 123456.789};
  std::mt19937_64 rng(1113);
  for (int i = 0; i < 300; ++i) lows.push_back(std::bit_cast<double>(rng() & 0x7FEFFFFFFFFFFFFFull));
  for (double low : lows) {
    double high = std::nextafter(low, kInf);
    bool low_even = (bits_of(low) & 1) == 0;
    // Above the largest double the midpoint lies halfway to 2^1024.
    long double high_value = std::isinf(high) ? std::ldexp(1.0L, 1024) : static_cast<long double>(high);
    long double mid = (static_cast<long double>(low) + high_value) / 2;
    char buf[1300];
    std::snprintf(buf, sizeof buf, "%.1200Le", mid);
    std::string text = buf;
    size_t e = text.find('e');
    std::string mantissa = text.substr(0, e), exponent = text.substr(e);
    while (mantissa.back() == '0') mantissa.pop_back();

    EXPECT_EQ(bits_of(text_to_float(mantissa + exponent).value), bits_of(low_even ? low : high)) << low;
    EXPECT_EQ(bits_of(text_to_float(mantissa + "000000000000000000000000001" + exponent).value), bits_of(high)) << low;
    std::string below = mantissa;
    if (below.back() != '.') {
      --below.back();  // the last digit is not zero
      EXPECT_EQ(bits_of(text_to_float(below + "99999999999999999999" + exponent).value), bits_of(low)) << low;
    }
  }
}

// Every double written shortest reads back to itself, agrees with the C
// library in both directions, and is no longer than the shortest text the
// library finds; capped digits match the library's correctly rounded ones.
TEST(RoundTrip, RandomDoublesAgainstLibrary) {
  std::mt19937_64 rng(20240113);
  int failures = 0;
  for (int i = 0; i < 300000 && failures < 10; ++i) {
    double x;
    switch (i % 4) {
      case 0:
      case 1: x = std::bit_cast<double>(rng()); break;
      case 2: x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 160) - 80); break;
      default: x = static_cast<double>(rng() % 10000000) / std::pow(10.0, static_cast<double>(rng() % 10)); break;
    }
    if (!std::isfinite(x)) continue;
    TextBuffer out;
    std::string_view text = form_float(x, 0, true, out);
    double back = text_to_float(text).value;
    double library_back = std::strtod(out.data(), nullptr);
    char library_text[40];
    std::snprintf(library_text, sizeof library_text, "%.17g", x);
    double from_library_text = text_to_float(library_text).value;
    uint64_t expected = x == 0 ? 0 : bits_of(x);  // -0.0 reads back as +0.0
    if (bits_of(back) != expected || library_back != x || bits_of(from_library_text) != expected) {
      ++failures;
      ADD_FAILURE() << library_text << " wrote " << text << " read " << back;
    }
    if (i % 8 == 0 && x != 0) {
      int cap = 1 + static_cast<int>(rng() % 18);
      int point = 0;
      std::string want = library_digits(x, cap, point);
      Digits got = float_to_digits(x, cap, true, out);
      if (got.digits != want || got.point != point) {
        ++failures;
        ADD_FAILURE() << library_text << " cap " << cap << " gave " << got.digits << " @" << got.point << ", want "
                      << want << " @" << point;
      }
    }
  }
}

TEST(RoundTrip, RandomDecimalTextAgainstLibrary) {
  std::mt19937_64 rng(31337);
  int failures = 0;
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    std::string text;
    if (rng() % 2) text += '-';
    int digits = 1 + static_cast<int>(rng() % (i % 16 == 0 ? 150 : 24));
    for (int k = 0; k < digits; ++k) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 2) text.insert(text.size() - rng() % digits, ".");
    text += "e" + std::to_string(static_cast<int>(rng() % 720) - 360);
    ReadResult r = text_to_float(text);
    double want = std::strtod(text.c_str(), nullptr);
    if (want == 0) want = 0.0;  // the reader never answers negative zero
    if (bits_of(r.value) != bits_of(want) || r.unread != 0) {
      ++failures;
      ADD_FAILURE() << text << " gave " << r.value << " want " << want;
    }
  }
}

// The standard library's writing and reading, taken where they give the
// same answer, against the big-integer ways: digits, point and sign of
// random doubles (shortest and capped), and the values and stop positions
// of random decimal texts, near-halfway ones included.
TEST(FastAndExact, AgreeOnRandomDoublesAndTexts) {
  std::mt19937_64 rng(777);
  int failures = 0;
  for (int i = 0; i < 200000 && failures < 10; ++i) {
    double x;
    switch (i % 3) {
      case 0: x = std::bit_cast<double>(rng()); break;
      case 1: x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100); break;
      default: x = static_cast<double>(rng() % 100000) * 0.1; break;
    }
    int cap = i % 5 == 0 ? 1 + static_cast<int>(rng() % 17) : 0;
    TextBuffer fast_out, exact_out;
    Digits fast = float_to_digits(x, cap, true, fast_out);
    Digits exact = exact_float_to_digits(x, cap, true, exact_out);
    if (fast.digits != exact.digits || fast.point != exact.point || fast.negative != exact.negative) {
      ++failures;
      ADD_FAILURE() << x << " cap " << cap << ": " << fast.digits << " @" << fast.point << " against "
                    << exact.digits << " @" << exact.point;
    }
    // The digits of x, and of a neighbour of the midpoint to the next
    // double, with trailing text the reader stops at.
    std::string text = std::string(fast.negative ? "-" : "") + "0." + std::string(fast.digits) + "e" +
                       std::to_string(fast.point);
    if (i % 2) {
      char longer[48];
      std::snprintf(longer, sizeof longer, "%.*e", 17 + static_cast<int>(rng() % 8),
                    x + (std::nextafter(x, kInf) - x) / 2);
      text = longer;
    }
    text += i % 7 == 0 ? "x" : "";
    ReadResult a = text_to_float(text), b = exact_text_to_float(text);
    if (bits_of(a.value) != bits_of(b.value) || a.unread != b.unread) {
      ++failures;
      ADD_FAILURE() << text << " read " << a.value << " against " << b.value;
    }
  }
}

TEST(BigIntPool, RepeatedConversionsStayOffTheHeap) {
  TextBuffer out;
  auto convert = [&] {
    form_float(5e-324, 0, true, out);
    form_float(DBL_MAX, 0, true, out);
    text_to_float("2.4703282292062327208828439643411068618252990130716238221279284125033775363e-324");
    text_to_float("1.7976931348623158079372897140530341507993413271003782693617377898044e308");
  };
  convert();
  uint64_t before = pool_stats().heap_allocations;
  for (int i = 0; i < 100; ++i) convert();
  EXPECT_EQ(pool_stats().heap_allocations, before);
}

TEST(BigIntPool, LargeRecordsReturnToTheHeap) {
  { BigInt a(1), b(2); }  // two small records waiting in the pool
  PoolStats before = pool_stats();
  {
    BigInt small(12345);
    BigInt large(1);
    large.shift_left(200 * 32);  // 201 words: beyond the largest pooled class
    EXPECT_GT(large.size_class(), kLargestPooledClass);
  }
  PoolStats after = pool_stats();
  EXPECT_EQ(after.heap_releases, before.heap_releases + 1);
  int pooled_before = 0, pooled_after = 0;
  for (int k = 0; k <= kLargestPooledClass; ++k) {
    pooled_before += before.pooled[k];
    pooled_after += after.pooled[k];
  }
  // Both records came from the pool; the small one and the record the
  // large one grew out of went back, the large one itself did not.
  EXPECT_EQ(pooled_after, pooled_before);
}

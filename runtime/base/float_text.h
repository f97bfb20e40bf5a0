// Exact conversions between 64-bit doubles and decimal text.
//
// Writing gives the shortest digit string that reads back as the same
// double (optionally capped at a number of significant digits, rounded to
// nearest with ties to an even digit); reading gives the double nearest to
// the decimal value, ties to even. Both directions settle the hard cases on
// pooled big integers, so a float written and read again keeps its bits
// (negative zero excepted, which reads back as +0.0).
//
// Infinities and NaN are written as "1.#INF", "-1.#INF" and "1.#NaN", and
// the reader accepts those forms back. Nothing here reports an error:
// overflow reads as infinity and underflow as zero.
//
// The conversions share one process-wide big-integer pool and are not
// reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::float_text {

// Room for every text written here ("-" + "0." + six zeros + 17 digits is
// the longest), NUL included.
inline constexpr std::size_t kTextCapacity = 32;
using TextBuffer = std::array<char, kTextCapacity>;

// Decimal-point positions that mark a complete special text.
inline constexpr int kPointInfOrNan = 9999;
inline constexpr int kPointZero = 9998;

// Digits of a double: for a finite non-zero x, [digits] holds d1...dn (no
// leading or trailing zeros) with |x| ~ 0.d1...dn x 10^point. For
// infinity, NaN and zero [point] is one of the markers above and [digits]
// is the complete text ("1.#INF", "-1.#INF", "1.#NaN", "0.0", "-0.0", "0"
// or "-0"). [negative] is the sign bit (clear for NaN).
struct Digits {
  std::string_view digits;
  int point;
  bool negative;
};

// max_digits <= 0 asks for the shortest string that reads back to x; a
// positive max_digits caps it, rounding the last kept digit to nearest
// (ties to an even digit) when the shortest string is longer.
// keep_point_zero only selects the text of zero. The digits live in [out]
// (NUL-terminated).
Digits float_to_digits(double x, int max_digits, bool keep_point_zero, TextBuffer& out);

// The text of x laid out from its digits: plain notation for decimal-point
// positions -6 to 17 (|x| from 1.0e-7 below 1.0e17), otherwise d.ddd
// followed by "e" and the exponent (no "+", no leading zeros). A text that
// would end with its point gets ".0" with keep_point_zero and loses the
// point without it: 1.0 / 1, 1.0e23 / 1e23. Written into [out]
// (NUL-terminated).
std::string_view form_float(double x, int max_digits, bool keep_point_zero, TextBuffer& out);

struct ReadResult {
  double value;
  // Bytes between the point where reading stopped and the end of the text.
  std::size_t unread;
};

// Reads a decimal number from [text]: an optional sign, digits with an
// optional point, and an optional exponent ("e" or "E", an optional sign
// and at least one digit; otherwise the exponent is not read). The value is
// the number times 10^extra_exponent, correctly rounded. An exponent too
// long for any double saturates to infinity or zero. "1.#INF", "-1.#INF"
// and "1.#NaN" (any letter case after "#") read as the special values. A
// minus sign never gives negative zero. Text without any digit reads as
// 0.0 with nothing consumed.
ReadResult text_to_float(std::string_view text, int extra_exponent = 0);

// float_to_digits and text_to_float worked out on big integers alone. The
// two above take the standard library's shortest writing and correctly
// rounded reading where those give the same result, and these ways for
// the rest (a digit cap that rounds, an added exponent, values out of
// range); tests check the two against each other.
Digits exact_float_to_digits(double x, int max_digits, bool keep_point_zero, TextBuffer& out);
ReadResult exact_text_to_float(std::string_view text, int extra_exponent = 0);

// The state of the big-integer pool: heap blocks taken and returned over
// the process's life, and the records waiting on each size class's list.
struct PoolStats {
  uint64_t heap_allocations;
  uint64_t heap_releases;
  int pooled[8];
};
PoolStats pool_stats();

}  // namespace kiv::float_text

// Decimal text to double, correctly rounded (ties to even).
//
// A number read as it is written (no exponent added) is read by the
// standard library's correctly rounded reading, unless its value is out of
// the double range. The rest is read here.
// Short inputs whose digits and power of ten are both exact doubles finish
// with one floating-point operation. Every other input starts from a
// floating-point estimate that is then corrected on exact big integers:
// the decimal value is compared with the candidate double and its half-gaps
// until it lies between them. Inputs of more than 40 significant digits are
// first rounded from their leading 18 digits; the full digit string then
// only decides between that double and the next one up, by comparing it
// digit by digit with the decimal expansion of the midpoint between them.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/base/float_bigint.h"
#include "runtime/base/float_text.h"

namespace kiv::float_text {

namespace {

constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
constexpr uint64_t kMantissaMask = kHiddenBit - 1;
constexpr uint64_t kInfinityBits = 0x7FF0000000000000;
constexpr uint64_t kMaxFiniteBits = 0x7FEFFFFFFFFFFFFF;

// Exponent digits stop adding once the exponent passes this: far beyond
// the range of any double and of any digit string that could offset it.
constexpr int64_t kExponentLimit = 1'000'000'000'000'000;

// Significant digits kept for the exact comparison; above this the
// leading kLeadDigits give the estimate and the midpoint comparison
// settles the last bit.
constexpr size_t kExactDigits = 40;
constexpr size_t kLeadDigits = 18;

constexpr double kExactTens[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kBigTens[5] = {1e16, 1e32, 1e64, 1e128, 1e256};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The significant digits of the text, which the point may split in two.
struct DigitRun {
  const char* head;
  size_t head_len;
  const char* tail;
  size_t count;
  int digit(size_t i) const { return (i < head_len ? head[i] : tail[i - head_len]) - '0'; }
  uint64_t leading(size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<uint64_t>(digit(i));
    return v;
  }
  BigInt integer(size_t n) const {
    BigInt v(0);
    size_t i = 0;
    while (i < n) {
      uint32_t chunk = 0;
      uint32_t scale = 1;
      for (int j = 0; j < 9 && i < n; ++j, ++i) {
        chunk = chunk * 10 + static_cast<uint32_t>(digit(i));
        scale *= 10;
      }
      v.mul_add(scale, chunk);
    }
    return v;
  }
};

// lead * 10^e within a few units in the last place, never infinite: a
// value above the double range comes back as the largest double, for the
// exact step to settle.
double estimate(uint64_t lead, int e) {
  double v = static_cast<double>(lead);
  if (e > 0) {
    v *= kExactTens[e & 15];
    e >>= 4;
    for (int i = 0; i < 5 && e != 0; ++i, e >>= 1)
      if (e & 1) v *= kBigTens[i];
    if (e != 0 || std::isinf(v)) v = std::bit_cast<double>(kMaxFiniteBits);
  } else if (e < 0) {
    e = -e;
    // Scaled up by 2^200 while dividing so that nothing underflows on the
    // way; the last multiplication rounds once into the subnormals.
    v *= 0x1p200;
    v /= kExactTens[e & 15];
    e >>= 4;
    for (int i = 0; i < 5 && e != 0; ++i, e >>= 1)
      if (e & 1) v /= kBigTens[i];
    v = e != 0 ? 0.0 : v * 0x1p-200;
  }
  return v;
}

struct Parts {
  uint64_t mantissa;
  int exponent;
};

Parts split(uint64_t bits) {
  int biased = static_cast<int>(bits >> 52);
  uint64_t fraction = bits & kMantissaMask;
  return {biased == 0 ? fraction : (fraction | kHiddenBit), (biased == 0 ? 1 : biased) - 1075};
}

// The double nearest to d * 10^e, starting from the candidate x (finite,
// non-negative). With x = M * 2^E, the three quantities compared are
// scaled to integers by the same factor: the value d * 10^e, the candidate
// and the half-gap 2^(E-1) to its upper neighbour.
double correct(const BigInt& d, int e, double x) {
  BigInt value_base = d.copy();
  BigInt five_base(1);
  if (e > 0)
    value_base.mul_pow5(e);
  else
    five_base.mul_pow5(-e);
  int fives = e < 0 ? -e : 0;

  uint64_t bits = std::bit_cast<uint64_t>(x);
  for (int round = 0;; ++round) {
    Parts p = split(bits);
    int low = std::min(e, p.exponent - 1);
    BigInt value = value_base.copy();
    value.shift_left(e - low);
    BigInt candidate(p.mantissa);
    candidate.mul_pow5(fives);
    candidate.shift_left(p.exponent - low);
    BigInt half = five_base.copy();
    half.shift_left(p.exponent - 1 - low);

    int c = BigInt::compare(value, candidate);
    if (c == 0) break;
    BigInt gap = BigInt::difference(value, candidate);
    bool even = (p.mantissa & 1) == 0;
    if (c < 0 && (bits & kMantissaMask) == 0 && (bits >> 52) > 1) {
      // At a power of two the gap below is half the gap above.
      gap.shift_left(1);
    }
    int j = BigInt::compare(gap, half);
    if (j < 0) break;
    if (j == 0) {
      if (!even) bits = c > 0 ? bits + 1 : bits - 1;
      break;
    }
    // Off by more than half a gap: step by the estimated number of gaps,
    // one at a time once the estimate has had a few tries.
    double gaps = BigInt::ratio(gap, half) / 2;
    uint64_t step = 1;
    if (round < 8 && gaps >= 1.5) step = static_cast<uint64_t>(std::min(gaps, 0x1p52) + 0.5);
    if (c > 0) {
      if (bits == kMaxFiniteBits) return std::numeric_limits<double>::infinity();
      bits = (kMaxFiniteBits - bits < step) ? kMaxFiniteBits : bits + step;
    } else {
      bits = bits < step ? 0 : bits - step;
    }
  }
  return std::bit_cast<double>(bits);
}

// Settles a long digit string whose leading digits rounded to x: the value
// 0.d1d2... * 10^top lies above x less half a gap, so it rounds to x or to
// the next double up, as it lies below or above their midpoint.
double settle_long(const DigitRun& run, int top, double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  if (bits >= kInfinityBits) return x;
  Parts p = split(bits);
  double next = std::bit_cast<double>(bits + 1);
  bool even = (p.mantissa & 1) == 0;

  // b / s = midpoint / 10^top, whose decimal digits are compared with the
  // input's.
  BigInt b(2 * p.mantissa + 1);
  BigInt s(1);
  int b2 = p.exponent - 1, s2 = 0;
  if (top > 0) {
    s.mul_pow5(top);
    s2 += top;
  } else {
    b.mul_pow5(-top);
    b2 -= top;
  }
  int low = std::min(b2, s2);
  b.shift_left(b2 - low);
  s.shift_left(s2 - low);
  int norm = s.normalize_shift();
  b.shift_left(norm);
  s.shift_left(norm);
  if (BigInt::compare(b, s) >= 0) return x;

  for (size_t i = 0; i < run.count; ++i) {
    b.mul_add(10, 0);
    int q = static_cast<int>(b.divide_digit(s));
    int dig = run.digit(i);
    if (dig != q) return dig < q ? x : next;
    if (b.is_zero()) {
      if (i + 1 < run.count) return next;
      return even ? x : next;
    }
  }
  return x;
}

// The positive value of the run times 10^e (trailing zeros already gone).
double digits_value(const DigitRun& run, int64_t e) {
  int64_t top = static_cast<int64_t>(run.count) + e;
  if (top >= 310) return std::numeric_limits<double>::infinity();
  if (top <= -324) return 0.0;

  if (run.count <= 15) {
    double v = static_cast<double>(run.leading(run.count));
    int slack = 15 - static_cast<int>(run.count);
    if (e == 0) return v;
    if (e > 0 && e <= 22) return v * kExactTens[e];
    // Digits short enough to take some of the power exactly first.
    if (e > 22 && e <= 22 + slack) return v * kExactTens[e - 22] * kExactTens[22];
    if (e < 0 && e >= -22) return v / kExactTens[-e];
  }

  if (run.count <= kExactDigits) {
    size_t lead = std::min<size_t>(run.count, 19);
    int e10 = static_cast<int>(e);
    double x = estimate(run.leading(lead), e10 + static_cast<int>(run.count - lead));
    return correct(run.integer(run.count), e10, x);
  }
  int t = static_cast<int>(top);
  int lead_e = t - static_cast<int>(kLeadDigits);
  double x = correct(run.integer(kLeadDigits), lead_e, estimate(run.leading(kLeadDigits), lead_e));
  return settle_long(run, t, x);
}

ReadResult read_float(std::string_view text, int extra_exponent, bool exact) {
  const char* s = text.data();
  size_t n = text.size();
  size_t i = 0;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  size_t zeros_from = i;
  while (i < n && s[i] == '0') ++i;
  bool leading_zeros = i > zeros_from;
  if (leading_zeros && i == n) return {0.0, 0};

  size_t int_from = i;
  while (i < n && is_digit(s[i])) ++i;
  size_t int_len = i - int_from;

  // "1.#INF", "-1.#INF", "1.#NaN": one non-zero digit, ".", "#", a letter.
  if (int_len == 1 && i + 2 < n && s[i] == '.' && s[i + 1] == '#') {
    char c = s[i + 2];
    if (c == 'I' || c == 'i')
      return {negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(), 0};
    if (c == 'N' || c == 'n') return {std::numeric_limits<double>::quiet_NaN(), 0};
  }

  size_t frac_from = i;
  size_t frac_len = 0;
  if (i < n && s[i] == '.') {
    frac_from = ++i;
    while (i < n && is_digit(s[i])) ++i;
    frac_len = i - frac_from;
  }
  if (int_len == 0 && frac_len == 0 && !leading_zeros) return {0.0, n};

  int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    bool exponent_negative = false;
    if (j < n && (s[j] == '+' || s[j] == '-')) {
      exponent_negative = s[j] == '-';
      ++j;
    }
    if (j < n && is_digit(s[j])) {
      while (j < n && is_digit(s[j])) {
        if (exponent < kExponentLimit) exponent = exponent * 10 + (s[j] - '0');
        ++j;
      }
      if (exponent_negative) exponent = -exponent;
      i = j;
    }
  }
  size_t unread = n - i;

  // The number's own text, when no exponent is added, by the standard
  // library's correctly rounded reading (ties to even, as below); a value
  // out of its range is left to the big integers, which saturate it.
  if (!exact && extra_exponent == 0) {
    size_t from = s[0] == '+' || s[0] == '-' ? 1 : 0;
    double value;
    std::from_chars_result r = std::from_chars(s + from, s + i, value);
    if (r.ec == std::errc() && r.ptr == s + i) return {negative ? 0.0 - value : value, unread};
  }

  DigitRun run{};
  if (int_len > 0) {
    run = {s + int_from, int_len, s + frac_from, int_len + frac_len};
  } else {
    size_t skip = 0;
    while (skip < frac_len && s[frac_from + skip] == '0') ++skip;
    run = {s + frac_from + skip, frac_len - skip, nullptr, frac_len - skip};
  }
  int64_t e = exponent + extra_exponent - static_cast<int64_t>(frac_len);
  while (run.count > 0 && run.digit(run.count - 1) == 0) {
    --run.count;
    ++e;
  }
  if (run.count == 0) return {0.0, unread};

  double value = digits_value(run, e);
  // Subtracting from zero keeps "-0" and negative underflow at +0.0.
  return {negative ? 0.0 - value : value, unread};
}

}  // namespace

ReadResult text_to_float(std::string_view text, int extra_exponent) { return read_float(text, extra_exponent, false); }

ReadResult exact_text_to_float(std::string_view text, int extra_exponent) {
  return read_float(text, extra_exponent, true);
}

}  // namespace kiv::float_text

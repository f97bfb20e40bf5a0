// Double to decimal text: shortest round-trip digits and their layout.
// The shortest digits come from the standard library's shortest writing;
// a digit cap that cuts them short rounds the exact value, worked out on
// big integers (exact_digits).
#include "runtime/base/float_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/base/float_bigint.h"

namespace kiv::float_text {

namespace {

constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
constexpr uint64_t kMantissaMask = kHiddenBit - 1;
// Seventeen significant digits always read back to the same double, so no
// digit string written here is longer.
constexpr int kMaxDigits = 17;

Digits special_text(std::string_view text, int point, bool negative, TextBuffer& out) {
  std::memcpy(out.data(), text.data(), text.size());
  out[text.size()] = '\0';
  return {std::string_view(out.data(), text.size()), point, negative};
}

// Adds one unit in the last of the [n] digits, carrying through nines;
// trailing nines turn into dropped zeros, and an all-nines string becomes
// "1" one decimal place higher.
void round_up(char* d, int& n, int& point) {
  int i = n - 1;
  while (i >= 0 && d[i] == '9') --i;
  if (i < 0) {
    d[0] = '1';
    n = 1;
    ++point;
    return;
  }
  ++d[i];
  n = i + 1;
}

// Digits of an integral x below 2^53. Its exact decimal digits are then also
// the shortest that read back to it, since neighbouring doubles lie at most
// one apart; only a digit cap can make them shorter.
int integer_digits(uint64_t v, int limit, char* d, int& point) {
  char tmp[20];
  int len = 0;
  do {
    tmp[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < len; ++i) d[i] = tmp[len - 1 - i];
  point = len;
  int n = len;
  while (n > 1 && d[n - 1] == '0') --n;
  if (n > limit) {
    // Round at [limit] digits on the exact tail, ties to an even digit.
    char first = d[limit];
    bool up = first > '5';
    if (first == '5') {
      bool rest = false;
      for (int i = limit + 1; i < n; ++i) rest = rest || d[i] != '0';
      up = rest || ((d[limit - 1] - '0') & 1) != 0;
    }
    n = limit;
    if (up) round_up(d, n, point);
  }
  while (n > 1 && d[n - 1] == '0') --n;
  return n;
}

// Digit generation on exact big integers for x = M * 2^E. The value is
// r / s and a digit string ending at the current digit still reads back to
// x while it stays within mlo / s below or mhi / s above it (the half-gaps
// to the neighbouring doubles, the lower one halved at a power of two;
// their ends count when M is even, since reading ties to even).
int exact_digits(uint64_t mantissa, int exponent, int limit, char* d, int& point) {
  int bits = 64 - std::countl_zero(mantissa);
  int boundary = (mantissa == kHiddenBit && exponent > -1074) ? 1 : 0;
  // 10^(k-1) <= x < 10^k, give or take one, from the binary exponent.
  int k = static_cast<int>(std::floor((exponent + bits - 1) * 0.30102999566398120)) + 1;

  int r2 = exponent + 1 + boundary, s2 = 1 + boundary, m2 = exponent;
  int r5 = 0, s5 = 0, m5 = 0;
  if (k >= 0) {
    s2 += k;
    s5 = k;
  } else {
    r2 -= k;
    m2 -= k;
    r5 = m5 = -k;
  }
  int common = std::min(r2, std::min(s2, m2));
  r2 -= common;
  s2 -= common;
  m2 -= common;

  BigInt r(mantissa);
  r.mul_pow5(r5);
  r.shift_left(r2);
  BigInt s(1);
  s.mul_pow5(s5);
  s.shift_left(s2);
  BigInt mlo(1);
  mlo.mul_pow5(m5);
  mlo.shift_left(m2);

  if (BigInt::compare(r, s) >= 0) {
    s.mul_add(10, 0);
    ++k;
  } else {
    BigInt tenfold = r.copy();
    tenfold.mul_add(10, 0);
    if (BigInt::compare(tenfold, s) < 0) {
      r.assign(tenfold);
      mlo.mul_add(10, 0);
      --k;
    }
  }
  point = k;

  int norm = s.normalize_shift();
  r.shift_left(norm);
  s.shift_left(norm);
  mlo.shift_left(norm);
  BigInt mhi_own(0);
  if (boundary) {
    mhi_own.assign(mlo);
    mhi_own.shift_left(1);
  }
  BigInt& mhi = boundary ? mhi_own : mlo;

  bool even = (mantissa & 1) == 0;
  BigInt upper;
  int n = 0;
  for (;;) {
    r.mul_add(10, 0);
    mlo.mul_add(10, 0);
    if (boundary) mhi.mul_add(10, 0);
    uint32_t dig = r.divide_digit(s);
    int jl = BigInt::compare(r, mlo);
    BigInt::sum(upper, r, mhi);
    int jh = BigInt::compare(upper, s);
    bool low_ok = jl < 0 || (jl == 0 && even);
    bool high_ok = jh > 0 || (jh == 0 && even);
    if (low_ok || high_ok) {
      bool up = high_ok;
      if (low_ok && high_ok) {
        // Both neighbours read back: take the nearer, ties to an even digit.
        r.shift_left(1);
        int c = BigInt::compare(r, s);
        up = c > 0 || (c == 0 && (dig & 1) != 0);
      }
      d[n++] = static_cast<char>('0' + dig);
      if (up) round_up(d, n, point);
      break;
    }
    d[n++] = static_cast<char>('0' + dig);
    if (n == limit) {
      r.shift_left(1);
      int c = BigInt::compare(r, s);
      if (c > 0 || (c == 0 && (dig & 1) != 0)) round_up(d, n, point);
      break;
    }
  }
  while (n > 1 && d[n - 1] == '0') --n;
  return n;
}

// The shortest digits of a finite, non-zero, non-integral [magnitude] that
// read back to it, by the standard library's shortest round-trip writing
// (the nearest such string, ties to an even digit, as exact_digits
// chooses): "d.ddde-xx" taken apart into digits and point.
int shortest_digits(double magnitude, char* d, int& point) {
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
  const char* p = text;
  int n = 0;
  d[n++] = *p++;
  if (*p == '.')
    for (++p; *p != 'e'; ++p) d[n++] = *p;
  bool exponent_negative = p[1] == '-';
  int exponent = 0;
  for (p += 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  point = (exponent_negative ? -exponent : exponent) + 1;
  while (n > 1 && d[n - 1] == '0') --n;
  return n;
}

Digits digits_of(double x, int max_digits, bool keep_point_zero, TextBuffer& out, bool exact) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  bool negative = (bits >> 63) != 0;
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & kMantissaMask;
  if (biased == 0x7FF) {
    if (fraction != 0) return special_text("1.#NaN", kPointInfOrNan, false, out);
    return special_text(negative ? "-1.#INF" : "1.#INF", kPointInfOrNan, negative, out);
  }
  if (biased == 0 && fraction == 0) {
    std::string_view text = keep_point_zero ? (negative ? "-0.0" : "0.0") : (negative ? "-0" : "0");
    return special_text(text, kPointZero, negative, out);
  }

  int limit = (max_digits <= 0 || max_digits > kMaxDigits) ? kMaxDigits : max_digits;
  char* d = out.data() + 1;
  out[0] = '-';
  int point = 0;
  int n;
  double magnitude = std::fabs(x);
  if (magnitude < 9007199254740992.0 && magnitude == std::floor(magnitude)) {
    n = integer_digits(static_cast<uint64_t>(magnitude), limit, d, point);
  } else {
    // A digit cap below the shortest string's length rounds the exact
    // value, which only the big integers give.
    n = exact ? limit + 1 : shortest_digits(magnitude, d, point);
    if (n > limit) {
      uint64_t mantissa = biased == 0 ? fraction : (fraction | kHiddenBit);
      int exponent = (biased == 0 ? 1 : biased) - 1075;
      n = exact_digits(mantissa, exponent, limit, d, point);
    }
  }
  d[n] = '\0';
  return {std::string_view(d, static_cast<size_t>(n)), point, negative};
}

}  // namespace

Digits float_to_digits(double x, int max_digits, bool keep_point_zero, TextBuffer& out) {
  return digits_of(x, max_digits, keep_point_zero, out, false);
}

Digits exact_float_to_digits(double x, int max_digits, bool keep_point_zero, TextBuffer& out) {
  return digits_of(x, max_digits, keep_point_zero, out, true);
}

std::string_view form_float(double x, int max_digits, bool keep_point_zero, TextBuffer& out) {
  TextBuffer scratch;
  Digits dg = float_to_digits(x, max_digits, keep_point_zero, scratch);
  if (dg.point >= kPointZero) {
    std::memcpy(out.data(), dg.digits.data(), dg.digits.size());
    out[dg.digits.size()] = '\0';
    return std::string_view(out.data(), dg.digits.size());
  }
  const char* d = dg.digits.data();
  int count = static_cast<int>(dg.digits.size());
  int point = dg.point;
  char* o = out.data();
  int n = 0;
  if (dg.negative) o[n++] = '-';
  // A point with nothing after it becomes ".0" or goes away.
  auto close_point = [&] {
    if (keep_point_zero)
      o[n++] = '0';
    else
      --n;
  };
  if (point > 17 || point < -6) {
    o[n++] = d[0];
    o[n++] = '.';
    for (int i = 1; i < count; ++i) o[n++] = d[i];
    if (count == 1) close_point();
    o[n++] = 'e';
    int e = point - 1;
    if (e < 0) {
      o[n++] = '-';
      e = -e;
    }
    char tmp[8];
    int len = 0;
    do {
      tmp[len++] = static_cast<char>('0' + e % 10);
      e /= 10;
    } while (e != 0);
    while (len > 0) o[n++] = tmp[--len];
  } else if (point >= 1) {
    for (int i = 0; i < point; ++i) o[n++] = i < count ? d[i] : '0';
    o[n++] = '.';
    for (int i = point; i < count; ++i) o[n++] = d[i];
    if (count <= point) close_point();
  } else {
    o[n++] = '0';
    o[n++] = '.';
    for (int i = 0; i < -point; ++i) o[n++] = '0';
    for (int i = 0; i < count; ++i) o[n++] = d[i];
  }
  o[n] = '\0';
  return std::string_view(o, static_cast<size_t>(n));
}

}  // namespace kiv::float_text

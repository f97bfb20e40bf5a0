// Pooled multiple-precision integers for the float text conversions.
#include "runtime/base/float_bigint.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/base/float_text.h"
#include "runtime/base/kivsys.h"

namespace kiv::float_text {

namespace {

// One free list per pooled size class; records stay here until exit.
BigRecord* free_lists[kLargestPooledClass + 1] = {};
// Every malloc is counted, but only unpooled records are counted when freed, because pooled ones
// go back to their lists.
uint64_t heap_allocations = 0;
uint64_t heap_releases = 0;

// The smallest k with 2^k >= words. For example, 1 word gives 0, 3 words give 2, and 5 words give
// 3.
int class_for(int words) {
  int k = 0;
  while ((1 << k) < words) ++k;
  return k;
}

// Both paths reset sign and used, but neither clears the words themselves.
BigRecord* acquire(int k) {
  if (k <= kLargestPooledClass && free_lists[k] != nullptr) {
    BigRecord* r = free_lists[k];
    free_lists[k] = r->next;
    r->next = nullptr;
    r->sign = 0;
    r->used = 0;
    return r;
  }
  int capacity = 1 << k;
  // The capacity words follow the record header inside the same block.
  void* block = std::malloc(sizeof(BigRecord) + static_cast<size_t>(capacity) * sizeof(uint32_t));
  if (block == nullptr) kivsys::quit(kivsys::kOutOfMemory, 0);
  ++heap_allocations;
  auto* r = static_cast<BigRecord*>(block);
  r->next = nullptr;
  r->k = k;
  r->capacity = capacity;
  r->sign = 0;
  r->used = 0;
  return r;
}

void release(BigRecord* r) {
  if (r == nullptr) return;
  // Records of a pooled class return to their free list and are never given back to the heap.
  // Larger records are freed.
  if (r->k <= kLargestPooledClass) {
    r->next = free_lists[r->k];
    free_lists[r->k] = r;
  } else {
    ++heap_releases;
    std::free(r);
  }
}

}  // namespace

PoolStats pool_stats() {
  PoolStats stats{heap_allocations, heap_releases, {}};
  // Each count comes from walking that class's free list.
  for (int k = 0; k <= kLargestPooledClass; ++k)
    for (BigRecord* r = free_lists[k]; r != nullptr; r = r->next) ++stats.pooled[k];
  return stats;
}

// acquire(1) gives a 2-word record, enough for both halves. trim then lowers used, so 5 ends with
// used 1 and 0 ends with used 0.
BigInt::BigInt(uint64_t value) : rec_(acquire(1)) {
  rec_->words()[0] = static_cast<uint32_t>(value);
  rec_->words()[1] = static_cast<uint32_t>(value >> 32);
  rec_->used = 2;
  trim();
}

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  if (this != &other) {
    // The old record is released before the other's is taken over. The moved-from value is left
    // holding null, and release skips null.
    release(rec_);
    rec_ = other.rec_;
    other.rec_ = nullptr;
  }
  return *this;
}

BigInt::~BigInt() { release(rec_); }

BigInt BigInt::copy() const {
  BigInt out;
  out.assign(*this);
  return out;
}

void BigInt::assign(const BigInt& other) {
  if (this == &other) return;
  // reserve may swap in a larger record. The sign is copied along with the words.
  reserve(other.rec_->used);
  std::memcpy(rec_->words(), other.rec_->words(), static_cast<size_t>(other.rec_->used) * sizeof(uint32_t));
  rec_->used = other.rec_->used;
  rec_->sign = other.rec_->sign;
}

void BigInt::reserve(int words) {
  if (words <= rec_->capacity) return;
  // Growth moves to the record of the next power-of-two class, carrying over the used words and
  // the sign, and releases the old record.
  BigRecord* bigger = acquire(class_for(words));
  std::memcpy(bigger->words(), rec_->words(), static_cast<size_t>(rec_->used) * sizeof(uint32_t));
  bigger->used = rec_->used;
  bigger->sign = rec_->sign;
  release(rec_);
  rec_ = bigger;
}

// Keeps the rule that the top word is non-zero or used is 0. compare and bit_length depend on it.
void BigInt::trim() {
  while (rec_->used > 0 && rec_->words()[rec_->used - 1] == 0) --rec_->used;
}

int BigInt::bit_length() const {
  int n = rec_->used;
  if (n == 0) return 0;
  // For example, with used 2 and a top word of 1, the answer is 32 + 1 = 33.
  return (n - 1) * 32 + (32 - std::countl_zero(rec_->words()[n - 1]));
}

void BigInt::mul_add(uint32_t m, uint32_t a) {
  uint64_t carry = a;
  uint32_t* w = rec_->words();
  int n = rec_->used;
  for (int i = 0; i < n; ++i) {
    uint64_t t = static_cast<uint64_t>(w[i]) * m + carry;
    w[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) {
    // reserve may move the words, so they are fetched again before the carry is stored as the new
    // top word.
    reserve(n + 1);
    rec_->words()[n] = static_cast<uint32_t>(carry);
    rec_->used = n + 1;
  }
  trim();
}

void BigInt::mul_pow5(int n) {
  // 5^13 is the largest power of five that fits in one word.
  static constexpr uint32_t kPow5[14] = {1,       5,        25,        125,        625,
                                         3125,    15625,    78125,     390625,     1953125,
                                         9765625, 48828125, 244140625, 1220703125};
  // For example, n = 30 multiplies twice by 5^13 and then once by 5^4.
  while (n >= 13) {
    mul_add(kPow5[13], 0);
    n -= 13;
  }
  if (n > 0) mul_add(kPow5[n], 0);
}

void BigInt::shift_left(int bits) {
  if (bits <= 0 || rec_->used == 0) return;
  // For example, bits = 40 gives words = 1 and rest = 8.
  int words = bits / 32;
  int rest = bits % 32;
  int n = rec_->used;
  // The extra word holds the bits carried out of the top.
  reserve(n + words + 1);
  uint32_t* w = rec_->words();
  if (rest == 0) {
    // The copy runs from the top down, because each target index is higher than its source.
    for (int i = n - 1; i >= 0; --i) w[i + words] = w[i];
    rec_->used = n + words;
  } else {
    // The new top word receives the bits shifted out, and trim drops it when those bits are zero.
    w[n + words] = w[n - 1] >> (32 - rest);
    for (int i = n - 1; i > 0; --i) w[i + words] = (w[i] << rest) | (w[i - 1] >> (32 - rest));
    w[words] = w[0] << rest;
    rec_->used = n + words + 1;
  }
  // The vacated low words are zeroed.
  for (int i = 0; i < words; ++i) w[i] = 0;
  trim();
}

void BigInt::subtract(const BigInt& other) {
  // Callers pass an other that is not larger than this, as the compare in difference and in
  // divide_digit's loop ensures. Each borrow is bit 32 of the wrapped 64-bit difference.
  uint32_t* w = rec_->words();
  const uint32_t* o = other.rec_->words();
  int n = rec_->used;
  int m = other.rec_->used;
  uint64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t t = static_cast<uint64_t>(w[i]) - (i < m ? o[i] : 0) - borrow;
    w[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  trim();
}

uint32_t BigInt::divide_digit(const BigInt& divisor) {
  int n = divisor.rec_->used;
  // Answers the quotient digit and leaves the remainder in this. With fewer words than the
  // divisor, the digit is 0 and nothing changes.
  if (rec_->used < n) return 0;
  const uint32_t* s = divisor.rec_->words();
  uint32_t* b = rec_->words();
  // The estimate from the top words is never too large and, with the
  // divisor's top word at least 2^27, at most one below the true digit.
  uint32_t q = b[n - 1] / (s[n - 1] + 1);
  // With one extra word, the estimate divides the top two words by the divisor's top word plus
  // one. For example, (2^32)/(2^27+1) gives 31.
  if (rec_->used > n) q = static_cast<uint32_t>(((static_cast<uint64_t>(b[n]) << 32) | b[n - 1]) / (s[n - 1] + 1ull));
  if (q != 0) {
    uint64_t carry = 0;
    uint64_t borrow = 0;
    // One pass multiplies and subtracts together, carrying the product's high half and the
    // subtraction's borrow.
    for (int i = 0; i < rec_->used; ++i) {
      uint64_t p = (i < n ? static_cast<uint64_t>(s[i]) * q : 0) + carry;
      carry = p >> 32;
      uint64_t t = static_cast<uint64_t>(b[i]) - static_cast<uint32_t>(p) - borrow;
      b[i] = static_cast<uint32_t>(t);
      borrow = (t >> 32) & 1;
    }
    trim();
  }
  // Adds one to the digit and subtracts again while the remainder is still at least the divisor.
  while (compare(*this, divisor) >= 0) {
    subtract(divisor);
    ++q;
  }
  return q;
}

int BigInt::compare(const BigInt& a, const BigInt& b) {
  int n = a.rec_->used;
  int m = b.rec_->used;
  // Comparing word counts first works because trim keeps every top word non-zero.
  if (n != m) return n < m ? -1 : 1;
  const uint32_t* x = a.rec_->words();
  const uint32_t* y = b.rec_->words();
  for (int i = n - 1; i >= 0; --i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

BigInt BigInt::difference(const BigInt& a, const BigInt& b) {
  // Answers the magnitude of a−b, with sign 1 when b is larger. Equal values give a zero value.
  int c = compare(a, b);
  BigInt out;
  if (c == 0) return out;
  const BigInt& big = c > 0 ? a : b;
  const BigInt& small = c > 0 ? b : a;
  out.assign(big);
  out.subtract(small);
  out.rec_->sign = c < 0 ? 1 : 0;
  return out;
}

void BigInt::sum(BigInt& out, const BigInt& a, const BigInt& b) {
  // Adds the magnitudes and ignores both signs. The extra reserved word takes the final carry, and
  // the result's sign is 0.
  int n = a.rec_->used > b.rec_->used ? a.rec_->used : b.rec_->used;
  out.reserve(n + 1);
  const uint32_t* x = a.rec_->words();
  const uint32_t* y = b.rec_->words();
  uint32_t* w = out.rec_->words();
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t t = static_cast<uint64_t>(i < a.rec_->used ? x[i] : 0) + (i < b.rec_->used ? y[i] : 0) + carry;
    w[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  w[n] = static_cast<uint32_t>(carry);
  out.rec_->used = n + 1;
  out.rec_->sign = 0;
  out.trim();
}

namespace {

// The top 64 bits of a value (left-aligned) and the bit length they start at.
uint64_t top_bits(const BigRecord* r, int bit_length) {
  const uint32_t* w = r->words();
  int n = r->used;
  uint64_t top = static_cast<uint64_t>(w[n - 1]);
  if (n >= 2) top = (top << 32) | w[n - 2];
  uint64_t low = n >= 3 ? w[n - 3] : 0;
  // Counts the significant bits in the leading one or two words. shift then moves the leading bit
  // to bit 63, and the next word fills the bits below. For example, the value 1 has a shift of 63.
  int bits_in_top = bit_length - (n - (n >= 2 ? 2 : 1)) * 32;
  int shift = 64 - bits_in_top;
  if (shift > 0) top = (top << shift) | (shift > 32 ? low << (shift - 32) : low >> (32 - shift));
  return top;
}

}  // namespace

double BigInt::ratio(const BigInt& a, const BigInt& b) {
  // Divides the two left-aligned top parts and scales by 2^(la−lb). For example, 6/3 gives 1.0 ×
  // 2^1 = 2. A zero a answers 0.
  if (a.is_zero()) return 0.0;
  int la = a.bit_length();
  int lb = b.bit_length();
  double ta = static_cast<double>(top_bits(a.rec_, la));
  double tb = static_cast<double>(top_bits(b.rec_, lb));
  return std::ldexp(ta / tb, la - lb);
}

int BigInt::normalize_shift() const {
  // The left shift that puts the top word's highest set bit at bit 27, matching divide_digit's
  // bound. For example, a top word of 1 gives 27, and a top bit at 31 gives 28.
  int top = 31 - std::countl_zero(rec_->words()[rec_->used - 1]);
  return (27 - top + 32) % 32;
}

}  // namespace kiv::float_text

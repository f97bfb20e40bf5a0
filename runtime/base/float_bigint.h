// Unsigned multiple-precision integers for the exact float text
// conversions, kept in pooled records.
//
// A record holds a size class k, room for 2^k 32-bit words (least
// significant first), a count of used words and a sign flag that only
// differences set. Records of class 0 to kLargestPooledClass go back onto a
// per-class free list when released and are handed out again by the next
// request of that class; larger records go straight back to the heap. The
// pool is process-wide and unlocked: the conversions are not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::float_text {

inline constexpr int kLargestPooledClass = 7;

struct BigRecord {
  BigRecord* next;  // free-list link while the record sits in the pool
  int k;            // size class: capacity is 2^k words
  int capacity;     // words
  int sign;         // 1 for a negative difference, else 0
  int used;         // words in use; the top one is non-zero, 0 means zero
  uint32_t* words() { return reinterpret_cast<uint32_t*>(this + 1); }
  const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(this + 1); }
};

// An owning handle on one pooled record. Every operation keeps the value
// trimmed (no zero top word) and grows the record into a larger class when
// it runs out of room.
class BigInt {
 public:
  explicit BigInt(uint64_t value = 0);
  BigInt(BigInt&& other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
  BigInt& operator=(BigInt&& other) noexcept;
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;
  ~BigInt();

  BigInt copy() const;
  void assign(const BigInt& other);

  int used() const { return rec_->used; }
  bool is_zero() const { return rec_->used == 0; }
  bool negative() const { return rec_->sign != 0; }
  uint32_t word(int i) const { return rec_->words()[i]; }
  int size_class() const { return rec_->k; }
  // Position of the highest set bit plus one; 0 for zero.
  int bit_length() const;

  // *this = *this * m + a.
  void mul_add(uint32_t m, uint32_t a);
  // *this *= 5^n.
  void mul_pow5(int n);
  // *this <<= bits.
  void shift_left(int bits);
  // *this -= other; requires *this >= other.
  void subtract(const BigInt& other);
  // The digit q = floor(*this / divisor) for a quotient below 10, leaving the
  // remainder in *this. The divisor's top word must lie below 2^28, which
  // the callers arrange with normalize_shift().
  uint32_t divide_digit(const BigInt& divisor);

  // -1, 0 or 1 as a <, =, > b.
  static int compare(const BigInt& a, const BigInt& b);
  // |a - b|, its sign flag set when a < b.
  static BigInt difference(const BigInt& a, const BigInt& b);
  // out = a + b (out may not alias a or b).
  static void sum(BigInt& out, const BigInt& a, const BigInt& b);
  // An approximation of a / b as a double (b non-zero).
  static double ratio(const BigInt& a, const BigInt& b);

  // The left shift that brings the top set bit of this (non-zero) value to
  // bit 27 of its top word, so that ten times any smaller value still fits
  // in the same number of words.
  int normalize_shift() const;

 private:
  void reserve(int words);
  void trim();
  BigRecord* rec_;
};

}  // namespace kiv::float_text

/*
 * Implements MurmurHash3 x86-32 over raw bytes, over text units taken one code point per block,
 * and over symbol names lowered byte by byte, seeded from the process seed. mix_block and mix_tail
 * split the published round into full-block and tail mixing. Every path ends with mix32 of the
 * hash xored with a byte length. Text case folding goes through a replaceable function pointer
 * that starts as ASCII a-z to A-Z.
 */
#include "runtime/core/hash.h"

#include <cstring>

#include "runtime/core/hash_seed.h"

namespace kiv::hash {

namespace {

constexpr uint32_t kC1 = 0xCC9E2D51;
constexpr uint32_t kC2 = 0x1B873593;

// r must be 1 to 31, since a shift by 32 is undefined; callers pass only 13 and 15.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One 4-byte block mixed into the running hash.
inline uint32_t mix_block(uint32_t h, uint32_t k) {
  k *= kC1;
  k = rotl(k, 15);
  k *= kC2;
  h ^= k;
  h = rotl(h, 13);
  return h * 5 + 0xE6546B64;
}

// The 1 to 3 trailing bytes, already gathered little-endian into k.
inline uint32_t mix_tail(uint32_t h, uint32_t k) {
  k *= kC1;
  k = rotl(k, 15);
  k *= kC2;
  return h ^ k;
}

uint32_t ascii_upper(uint32_t cp) { return cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp; }

// Starts as ASCII folding until set_fold_function installs another mapping.
FoldFunction g_fold = ascii_upper;

// Reads the i-th unit of a text run of unit width [Unit].
template <unsigned Unit>
inline uint32_t unit_at(const uint8_t* p, size_t i) {
  if constexpr (Unit == 1) {
    return p[i];
  } else if constexpr (Unit == 2) {
    uint16_t u;
    std::memcpy(&u, p + 2 * i, 2);
    return u;
  } else {
    uint32_t u;
    std::memcpy(&u, p + 4 * i, 4);
    return u;
  }
}

template <unsigned Unit>
uint32_t hash_units_as(const uint8_t* p, size_t count, bool fold) {
  uint32_t h = seed();
  if (fold) {
    // The fold pointer is read once per call, not once per unit.
    FoldFunction f = g_fold;
    for (size_t i = 0; i < count; ++i) h = mix_block(h, f(unit_at<Unit>(p, i)));
  } else {
    for (size_t i = 0; i < count; ++i) h = mix_block(h, unit_at<Unit>(p, i));
  }
  // Mixes in 4*count, the UTF-32 byte size, so three one-byte units hash like their 12-byte
  // UTF-32LE form.
  return mix32(h ^ static_cast<uint32_t>(4 * count));
}

inline uint8_t lower_ascii_byte(uint8_t b) { return b >= 0x41 && b <= 0x5A ? b + 0x20 : b; }

}  // namespace

void set_seed(uint32_t s) { hash_seed::set(s); }

uint32_t murmur3_seeded(const void* data, size_t length, uint32_t s) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t h = s;
  size_t blocks = length / 4;
  for (size_t i = 0; i < blocks; ++i) h = mix_block(h, load_le32(p + 4 * i));
  const uint8_t* tail = p + 4 * blocks;
  uint32_t k = 0;
  // Gathers the 1 to 3 leftover bytes little-endian; for length 7 there is one block, and bytes 4
  // to 6 land at bits 0, 8 and 16. A length that is a multiple of 4 mixes no tail.
  switch (length & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      h = mix_tail(h, k);
  }
  // The published algorithm mixes in the length as a 32-bit value.
  return mix32(h ^ static_cast<uint32_t>(length));
}

uint32_t murmur3(const void* data, size_t length) { return murmur3_seeded(data, length, seed()); }

// Null restores the ASCII folding rather than leaving no fold function.
void set_fold_function(FoldFunction fold) { g_fold = fold ? fold : ascii_upper; }
uint32_t fold_upper(uint32_t code_point) { return g_fold(code_point); }

uint32_t hash_units(const void* units, size_t count, unsigned unit, int case_flag) {
  const auto* p = static_cast<const uint8_t*>(units);
  bool fold = case_flag != kCaseSensitive;
  switch (unit) {
    case 1:
      return hash_units_as<1>(p, count, fold);
    case 2:
      return hash_units_as<2>(p, count, fold);
    // Any unit width other than 1 or 2 is read as 4 bytes.
    default:
      return hash_units_as<4>(p, count, fold);
  }
}

uint32_t hash_symbol_name(const char* utf8, size_t length) {
  // The same steps as murmur3, with each byte lowered as it is read.
  const auto* p = reinterpret_cast<const uint8_t*>(utf8);
  uint32_t h = seed();
  size_t blocks = length / 4;
  for (size_t i = 0; i < blocks; ++i) {
    const uint8_t* b = p + 4 * i;
    uint32_t k = static_cast<uint32_t>(lower_ascii_byte(b[0])) |
                 (static_cast<uint32_t>(lower_ascii_byte(b[1])) << 8) |
                 (static_cast<uint32_t>(lower_ascii_byte(b[2])) << 16) |
                 (static_cast<uint32_t>(lower_ascii_byte(b[3])) << 24);
    h = mix_block(h, k);
  }
  size_t rest = length & 3;
  if (rest) {
    const uint8_t* tail = p + 4 * blocks;
    uint32_t k = 0;
    // Packs the lowered tail bytes as murmur3 does, so an already lowercase name hashes exactly as
    // murmur3 of its bytes.
    for (size_t i = 0; i < rest; ++i) k |= static_cast<uint32_t>(lower_ascii_byte(tail[i])) << (8 * i);
    h = mix_tail(h, k);
  }
  return mix32(h ^ static_cast<uint32_t>(length));
}

uint32_t hash_double(double value) {
  uint8_t bytes[8];
  // The float's native bytes are hashed, so 0.0 and -0.0 differ, as do NaNs with different bits.
  std::memcpy(bytes, &value, sizeof bytes);
  return murmur3(bytes, sizeof bytes);
}

uint32_t hash_words(const uint32_t* words, size_t count) {
  return murmur3(words, count * sizeof(uint32_t));
}

}  // namespace kiv::hash

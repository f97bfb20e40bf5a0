// Hashing: every hash the runtime computes is MurmurHash3 x86-32, or its
// 32-bit finaliser alone, with the one process-wide seed (hash_seed.h).
// Hashes are stable for the life of the process and never leave it, so
// nothing here needs to be portable across runs.
//
// This module hashes raw data: bytes, runs of text units of 1, 2 or 4
// bytes, symbol names, integers and floats. Hashing a value cell by its
// datatype builds on these routines.
//
// Nothing here allocates: text is hashed in place in its unit width, and
// symbol names are folded on the fly instead of through a copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/hash_seed.h"

namespace kiv::hash {

// The case flag passed down with a value to hash: only this value makes the
// hash case-sensitive; every other value folds code points to upper case.
inline constexpr int kCaseSensitive = 1;

// The fixed hashes of the two valueless types.
inline constexpr uint32_t kNoneHash = 0xFFFFFFFF;
inline constexpr uint32_t kUnsetHash = 0xFFFFFFFE;

// The process-wide seed; the runtime initialisation sets it once, before any
// table exists, and it never changes afterwards.
void set_seed(uint32_t seed);
inline uint32_t seed() { return hash_seed::get(); }

// The MurmurHash3 finaliser (fmix32). Takes no seed; mix32(0) is 0.
inline uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x85EBCA6B;
  x ^= x >> 13;
  x *= 0xC2B2AE35;
  x ^= x >> 16;
  return x;
}

// MurmurHash3_x86_32 of [length] bytes, exactly as published, with an
// explicit seed and with the process seed.
uint32_t murmur3_seeded(const void* data, size_t length, uint32_t seed);
uint32_t murmur3(const void* data, size_t length);

// Maps a code point to its upper-case form. Until full Unicode case folding
// is installed with set_fold_function, only ASCII a-z are mapped; passing
// null restores that ASCII folding.
using FoldFunction = uint32_t (*)(uint32_t code_point);
void set_fold_function(FoldFunction fold);
uint32_t fold_upper(uint32_t code_point);

// Hashes [count] code points stored in units of [unit] bytes (1, 2 or 4,
// native byte order), each taken as one 32-bit block, so the result equals
// murmur3 of the UTF-32LE form of the text and does not depend on the unit
// width. Unless [case_flag] is kCaseSensitive, each code point is folded to
// upper case first.
uint32_t hash_units(const void* units, size_t count, unsigned unit, int case_flag);

// Hashes a UTF-8 symbol name with the ASCII letters A-Z lowered and every
// other byte, non-ASCII ones included, kept: names that differ only in
// ASCII case hash alike.
uint32_t hash_symbol_name(const char* utf8, size_t length);

// The payload hashes that value hashing uses for data held in a cell.
inline uint32_t hash_int(int32_t value) { return mix32(static_cast<uint32_t>(value)); }
// murmur3 of the 8 bytes of a float64, as held in a float!, percent!, time!
// or pair! cell.
uint32_t hash_double(double value);
// murmur3 of [count] consecutive 32-bit payload words.
uint32_t hash_words(const uint32_t* words, size_t count);

}  // namespace kiv::hash

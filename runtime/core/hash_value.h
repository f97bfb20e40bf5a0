// Value hashing: the 32-bit hash of any cell that keys a hash!, map!,
// symbol or word table. Built on the raw hashes of hash.h (MurmurHash3
// x86-32 and its finaliser, with the one process seed).
//
// Equal keys hash alike: words by their canonical symbol (so spellings
// that differ in case hash alike), text by its code points from the head
// whatever the unit width, folded to upper case unless the case flag is
// kCaseSensitive. Series of the block family hash by identity (head
// position and node), not by contents. Nothing here allocates.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/cell.h"
#include "runtime/core/hash.h"

namespace kiv::hashing {

// The MurmurHash3 finaliser of the tables' probe paths.
inline uint32_t fmix32(uint32_t x) { return hash::mix32(x); }

// Any text value (string!, file!, url!, tag!, email!, ref!) from its head
// to its tail. A head past the tail hashes as empty text.
uint32_t hash_string(const Cell& str, int case_flag);

// hash_string with case flag 0 of [count] code points stored in units of
// [unit] bytes (1, 2 or 4) from [units], for a caller that has the text.
uint32_t hash_text(const uint8_t* units, uint32_t count, uint32_t unit);

namespace detail {

// MurmurHash3 x86-32's mixing of one 4-byte block [k] into the running
// hash [h], in two halves: the block's own scrambling, then its mixing in.
constexpr uint32_t scramble_block(uint32_t k) {
  k *= 0xCC9E2D51;
  k = (k << 15) | (k >> 17);
  return k * 0x1B873593;
}
inline uint32_t mix_scrambled(uint32_t h, uint32_t scrambled) {
  h ^= scrambled;
  h = (h << 13) | (h >> 19);
  return h * 5 + 0xE6546B64;
}

// The scrambled block of each ASCII code point raised to upper case (every
// case mapping the runtime installs maps a-z to A-Z and leaves the rest of
// ASCII alone): the usual key's characters cost a look-up each.
struct AsciiBlocks {
  uint32_t k[128]{};
  constexpr AsciiBlocks() {
    for (uint32_t c = 0; c < 128; ++c) k[c] = scramble_block(c - 'a' < 26 ? c - 0x20 : c);
  }
};
inline constexpr AsciiBlocks kAsciiBlocks;

// Mixes the bytes of [p] from the first into [h] while they are ASCII,
// four at a time; answers the index of the first byte left (count when
// all were ASCII).
inline uint32_t mix_ascii(const uint8_t* p, uint32_t count, uint32_t& h) {
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    if (w & 0x80808080u) return i;
    h = mix_scrambled(h, kAsciiBlocks.k[w & 0xFF]);
    h = mix_scrambled(h, kAsciiBlocks.k[(w >> 8) & 0xFF]);
    h = mix_scrambled(h, kAsciiBlocks.k[(w >> 16) & 0xFF]);
    h = mix_scrambled(h, kAsciiBlocks.k[w >> 24]);
  }
  for (; i < count && p[i] < 0x80; ++i) h = mix_scrambled(h, kAsciiBlocks.k[p[i]]);
  return i;
}

// The rest of hash_text_bytes from byte [i] on, [h] being the hash so far.
uint32_t finish_folded_bytes(const uint8_t* p, uint32_t count, uint32_t i, uint32_t h);

}  // namespace detail

// hash_text of one-byte text: inline while the bytes are ASCII, the bytes
// 0x80-0xFF through hash::fold_upper out of line.
inline uint32_t hash_text_bytes(const uint8_t* p, uint32_t count) {
  uint32_t h = hash::seed();
  uint32_t i = detail::mix_ascii(p, count, h);
  if (i < count) return detail::finish_folded_bytes(p, count, i, h);
  return hash::mix32(h ^ (4 * count));
}

// A symbol! cell: its UTF-8 name with ASCII A-Z lowered (other bytes kept).
uint32_t hash_symbol(const Cell& symbol);

// Any cell, by its type; the hash tables pass case flag 0.
uint32_t hash_value(const Cell& value, int case_flag);

// True for the types whose hash depends on a node (series identity, a
// context, an entry): a table holding such keys must be re-indexed once
// the collector has renumbered nodes.
bool identity_hashed(TypeId type);
inline bool identity_hashed(const Cell& value) { return identity_hashed(type_of(value)); }

}  // namespace kiv::hashing

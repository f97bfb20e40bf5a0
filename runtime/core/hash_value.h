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

// The integer-keyed hash table: 32-bit keys to 32-bit values, entirely on
// the C heap, outside the collector's frames, so that the collector itself
// can use it while it moves series and nodes (its moved-node table maps old
// node numbers to new ones).
//
// Same bucket scheme as the series hash tables: a power-of-two bucket
// count, 2 flag bits per bucket (empty, deleted, live), triangular probing
// from mix32(key), a load bound of 0.77, deleted buckets reused on
// insertion, and cleaning instead of growing when most occupied buckets are
// deleted. A heap failure ends the process with runtime error 94.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::int_table {

struct Pair {
  int32_t key;
  int32_t value;
};

// Invariants: buckets is a power of two, at least 4;
// size <= occupied <= upper < buckets.
struct Table {
  int32_t size;       // keys present
  uint32_t* flags;    // 2 bits per bucket
  Pair* pairs;        // one per bucket, only live ones meaningful
  int32_t occupied;   // buckets live or deleted
  int32_t buckets;
  int32_t upper;      // occupied count that makes the next insertion grow or clean
};

// A table sized for [hint] keys (at least 4): 8 buckets and an upper bound
// of 6 for a hint of 4.
Table* make(int32_t hint);
// Answers 1 when the key was present (its value replaced), 0 when added.
int put(Table* t, int32_t key, int32_t value);
// The address of the key's value in the pairs array (valid until the next
// put or resize), or null.
int32_t* get(Table* t, int32_t key);
// The 0-based bucket of the key, or -1.
int32_t find(Table* t, int32_t key);
// Marks the key's bucket deleted; nothing when absent.
void remove(Table* t, int32_t key);
// The next live pair in bucket order after [p] (the first for null), or
// null after the last.
Pair* next(Table* t, Pair* p);
inline int32_t size(const Table* t) { return t->size; }
// Forgets every key; the bucket count stays.
void clear(Table* t);
// Frees the table and its arrays; nothing for null.
void free(Table* t);
// Rehashes in place into round-up-pow2(m) buckets (at least 4). Does
// nothing when the keys present would reach the new upper bound.
int resize(Table* t, int32_t m);
// A heap block of [n] bytes filled with [byte].
void* alloc_filled(size_t n, uint8_t byte);

}  // namespace kiv::int_table

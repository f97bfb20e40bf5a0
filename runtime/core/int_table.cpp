/*
 * Maps 32-bit keys to 32-bit values in an open-addressing table whose 2-bit-per-bucket flag array
 * and parallel pairs array live on the C heap. find, get, put and remove all probe triangularly
 * from the mixed key, and next walks live buckets in index order. put counts live and deleted
 * buckets in occupied and, once that reaches upper, calls resize, which rehashes in place and
 * leaves no deleted buckets. Any allocation failure ends the process.
 */
#include "runtime/core/int_table.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/hash.h"
#include "runtime/core/hashtable.h"
#include "runtime/base/kivsys.h"

namespace kiv::int_table {

namespace flags = hashtable::bucket;

namespace {

[[noreturn]] void out_of_memory() { kivsys::quit(kivsys::kOutOfMemory, 0); }

void* heap_resize(void* block, size_t n) {
  // A zero-byte request asks for one byte, so a null result always means the heap refused.
  void* p = std::realloc(block, n ? n : 1);
  if (!p) out_of_memory();
  return p;
}

uint32_t* new_flags(int32_t buckets) {
  return static_cast<uint32_t*>(alloc_filled(flags::array_bytes(static_cast<uint32_t>(buckets)), 0xAA));
}

inline uint32_t start_of(int32_t key, uint32_t mask) { return hash::mix32(static_cast<uint32_t>(key)) & mask; }

}  // namespace

void* alloc_filled(size_t n, uint8_t byte) {
  void* p = std::malloc(n ? n : 1);
  if (!p) out_of_memory();
  std::memset(p, byte, n);
  return p;
}

Table* make(int32_t hint) {
  auto* t = static_cast<Table*>(alloc_filled(sizeof(Table), 0));
  if (hint < 4) hint = 4;
  // With a hint of 4 and kLoad 0.77, 4 / kLoad truncates to 5, which rounds up to 8 buckets, and
  // upper becomes 6.
  t->buckets = static_cast<int32_t>(hashtable::round_up_pow2(static_cast<uint32_t>(hint / hashtable::kLoad)));
  t->upper = static_cast<int32_t>(hashtable::kLoad * t->buckets);
  t->flags = new_flags(t->buckets);
  t->pairs = static_cast<Pair*>(heap_resize(nullptr, sizeof(Pair) * static_cast<size_t>(t->buckets)));
  return t;
}

int32_t find(Table* t, int32_t key) {
  uint32_t mask = static_cast<uint32_t>(t->buckets) - 1;
  uint32_t start = start_of(key, mask);
  uint32_t i = start;
  // The offsets 1, 3, 6, 10… are triangular, which with a power-of-two mask reach every bucket
  // before returning to start; coming back to start ends a search through a table with no empty
  // bucket.
  for (uint32_t step = 1;; ++step) {
    if (flags::is_empty(t->flags, i)) return -1;
    if (flags::is_live(t->flags, i) && t->pairs[i].key == key) return static_cast<int32_t>(i);
    i = (i + step) & mask;
    if (i == start) return -1;
  }
}

int32_t* get(Table* t, int32_t key) {
  int32_t i = find(t, key);
  return i < 0 ? nullptr : &t->pairs[i].value;
}

int put(Table* t, int32_t key, int32_t value) {
  // Fewer keys than half the buckets means cleaning, since buckets - 1 rounds back to the same
  // count; otherwise buckets + 1 doubles it. With 8 buckets, size 2 gives resize(7), which keeps
  // 8, and size 4 gives resize(9), which makes 16.
  if (t->occupied >= t->upper) resize(t, t->size * 2 < t->buckets ? t->buckets - 1 : t->buckets + 1);
  uint32_t mask = static_cast<uint32_t>(t->buckets) - 1;
  uint32_t start = start_of(key, mask);
  uint32_t i = start;
  // The probe goes on past deleted buckets, because the key may still sit further along; the last
  // deleted bucket seen is kept for reuse.
  int64_t deleted = -1;
  bool cycled = false;
  for (uint32_t step = 1; !flags::is_empty(t->flags, i); ++step) {
    if (flags::is_deleted(t->flags, i)) {
      deleted = i;
    } else if (t->pairs[i].key == key) {
      t->pairs[i].value = value;
      return 1;
    }
    i = (i + step) & mask;
    if (i == start) {
      cycled = true;
      break;
    }
  }
  uint32_t target;
  // A reused deleted bucket is already counted in occupied, so only an empty one raises it.
  if (deleted >= 0) {
    target = static_cast<uint32_t>(deleted);
  } else if (!cycled) {
    target = i;
    t->occupied++;
  } else {
    // No empty and no deleted bucket: cannot happen below the load bound.
    resize(t, t->buckets + 1);
    return put(t, key, value);
  }
  flags::set_live(t->flags, target);
  t->pairs[target] = Pair{key, value};
  t->size++;
  return 0;
}

void remove(Table* t, int32_t key) {
  int32_t i = find(t, key);
  if (i < 0) return;
  // The bucket stays occupied, so probe paths through it still reach later keys.
  flags::set_deleted(t->flags, static_cast<uint32_t>(i));
  t->size--;
}

Pair* next(Table* t, Pair* p) {
  // p must point into t->pairs, because its bucket index comes from the pointer difference.
  uint32_t i = p ? static_cast<uint32_t>(p - t->pairs) + 1 : 0;
  for (uint32_t n = static_cast<uint32_t>(t->buckets); i < n; ++i)
    if (flags::is_live(t->flags, i)) return &t->pairs[i];
  return nullptr;
}

void clear(Table* t) {
  std::memset(t->flags, 0xAA, flags::array_bytes(static_cast<uint32_t>(t->buckets)));
  t->size = 0;
  t->occupied = 0;
}

void free(Table* t) {
  if (!t) return;
  std::free(t->pairs);
  std::free(t->flags);
  std::free(t);
}

int resize(Table* t, int32_t m) {
  uint32_t n = hashtable::round_up_pow2(m < 4 ? 4u : static_cast<uint32_t>(m));
  if (n < 4) n = 4;
  auto upper = static_cast<int32_t>(hashtable::kLoad * n + 0.5);
  // The table is left unchanged, and 0 is answered in this case as well.
  if (t->size >= upper) return 0;
  uint32_t old_buckets = static_cast<uint32_t>(t->buckets);
  uint32_t* old_flags = t->flags;
  uint32_t* fresh = new_flags(static_cast<int32_t>(n));
  if (n > old_buckets) t->pairs = static_cast<Pair*>(heap_resize(t->pairs, sizeof(Pair) * n));
  uint32_t mask = n - 1;
  // Kick-out rehash: each live pair is carried to the first empty bucket of
  // its new probe sequence; a not yet carried pair found there is swapped
  // out and carried on in turn.
  for (uint32_t j = 0; j < old_buckets; ++j) {
    if (!flags::is_live(old_flags, j)) continue;
    Pair carried = t->pairs[j];
    // Marking the slot deleted keeps it from being carried twice and from being treated as pending
    // by the kick-out test.
    flags::set_deleted(old_flags, j);
    for (;;) {
      uint32_t i = start_of(carried.key, mask);
      for (uint32_t step = 1; !flags::is_empty(fresh, i); ++step) i = (i + step) & mask;
      flags::set_live(fresh, i);
      if (i < old_buckets && flags::is_live(old_flags, i)) {
        Pair displaced = t->pairs[i];
        t->pairs[i] = carried;
        carried = displaced;
        flags::set_deleted(old_flags, i);
        continue;
      }
      t->pairs[i] = carried;
      break;
    }
  }
  if (n < old_buckets) t->pairs = static_cast<Pair*>(heap_resize(t->pairs, sizeof(Pair) * n));
  std::free(old_flags);
  t->flags = fresh;
  t->buckets = static_cast<int32_t>(n);
  // The rehash leaves no deleted buckets, so every occupied bucket is live.
  t->occupied = t->size;
  t->upper = upper;
  return 0;
}

}  // namespace kiv::int_table

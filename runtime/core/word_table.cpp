#include "runtime/core/word_table.h"

#include "runtime/core/cells.h"
#include "runtime/core/hash.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/symbol.h"

namespace kiv::word_table {

namespace {

// Walks the probe sequence of the canonical id [canon]: calls [visit] with
// each live bucket's word-list position until it answers true (found), and
// answers the bucket where the walk stopped (found or first empty), or -1
// after a full cycle.
template <class Visit>
int64_t probe(hashtable::TableRecord* r, uint32_t canon, Visit&& visit) {
  uint32_t mask = static_cast<uint32_t>(r->buckets) - 1;
  uint32_t start = hash::mix32(canon) & mask;
  const uint32_t* flags = hashtable::flags_of(r);
  const int32_t* keys = hashtable::keys_of(r);
  uint32_t i = start;
  for (uint32_t step = 1;; ++step) {
    if (hashtable::bucket::is_empty(flags, i)) return i;
    if (hashtable::bucket::is_live(flags, i) && visit(keys[i])) return i;
    i = (i + step) & mask;
    if (i == start) return -1;
  }
}

}  // namespace

memory::Node make(uint32_t size) { return hashtable::make(static_cast<int32_t>(size), nullptr, hashtable::kWords, 1); }

memory::Node copy(memory::Node table) {
  memory::Node list = memory::copy_series(words(table));
  return hashtable::copy(table, list);
}

int32_t find(memory::Node table, uint32_t symbol, bool canonical) {
  hashtable::TableRecord* r = hashtable::record(table);
  uint32_t canon = symbol::resolve(symbol);
  const Cell* words = hashtable::value_at(r, 0);
  int32_t found = -1;
  probe(r, canon, [&](int32_t position) {
    uint32_t s = words[position].data2;
    if (s == symbol || (canonical && symbol::resolve(s) == canon)) {
      found = position;
      return true;
    }
    return false;
  });
  return found;
}

int32_t add(memory::Node table, uint32_t symbol, memory::Node ctx) {
  hashtable::grow_if_full(table);  // may allocate
  memory::Node list = words(table);
  int32_t index = static_cast<int32_t>(memory::buffer_of(list)->length());
  Cell* w = cells::alloc_tail_in_buffer(list);  // may allocate
  *w = Cell{T_word, ctx, symbol, static_cast<uint32_t>(index)};
  hashtable::TableRecord* r = hashtable::record(table);
  int64_t bucket = probe(r, symbol::resolve(symbol), [](int32_t) { return false; });
  if (bucket >= 0) hashtable::occupy(table, static_cast<uint32_t>(bucket), index);
  return index;
}

}  // namespace kiv::word_table

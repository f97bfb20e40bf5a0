// The word table of a context: a kind-2 hash table over the context's word
// list, probed from fmix32 of the canonical symbol id, so every spelling of
// a name walks the same sequence.
#pragma once

#include <cstdint>

#include "runtime/core/hashtable.h"
#include "runtime/core/memory.h"

namespace kiv::word_table {

// A table sized for [size] words, with an empty word list.
memory::Node make(uint32_t size);
// An independent copy of a table and its word list (the words still bound
// to the original context until rebound).
memory::Node copy(memory::Node table);
// The word list block: the table's values block. Inline, for the field
// look-ups that read a word's changed mark.
inline memory::Node words(memory::Node table) { return static_cast<memory::Node>(hashtable::record(table)->values); }
// The index of [symbol] (exact spelling, or canonical match), or -1.
int32_t find(memory::Node table, uint32_t symbol, bool canonical);
// Appends a word! bound to [ctx] at the next index; answers the index.
int32_t add(memory::Node table, uint32_t symbol, memory::Node ctx);

}  // namespace kiv::word_table

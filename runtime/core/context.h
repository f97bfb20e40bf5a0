// Contexts: the maps from words to values. Every word cell is bound to one
// context and carries the index of its value there, so reading or setting a
// bound word is an index with no lookup.
//
// A context is the node of a two-cell buffer: the context! cell and the
// owner cell (the object!, error! or port! that owns an object context).
// context! cell: header 14 with the kind in bits 11-12, bit 22 when the
// values live on the data stack, bit 24 when the context has `self`;
// data1 the node of the word table (a kind-2 hash table whose values block
// is the word list); data2 the node of the values block, or for a context
// whose values live on the data stack the stack position of the running
// call's first argument plus one (0 while no call runs).
//
// Invariant: the word list and the values block (when there is one) have
// one entry per index; words are only ever added.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/epoch.h"
#include "runtime/core/memory.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word_table.h"

namespace kiv::context {

enum Kind : uint32_t { kGlobal = 0, kFunction = 1, kObject = 2 };

inline constexpr uint32_t kKindShift = 11;
inline constexpr uint32_t kKindMask = 3u << kKindShift;
inline constexpr uint32_t kOwnerMark = 1u << 16;  // the object owns its fields' series
inline constexpr uint32_t kValuesOnStack = 1u << 22;
inline constexpr uint32_t kHasSelf = 1u << 24;
// On a word-list entry of an object context: the field has been assigned.
inline constexpr uint32_t kChangedMark = 1u << 13;

// The global context's node (made by init()).
memory::Node global();

// The count of changes to the callable values that words reach. Bumped by
// every store into a value slot of a context whose values live in a
// buffer (the global context and every object's, error's and port's: all
// but a function's, whose values live on the data stack while it runs)
// when the value stored or the value it replaces is a function!, native!,
// action!, routine! or op!; and when such a context's values block is
// replaced by a larger one (a word added to a full one).
// The fills of a context still being made (an object copied, constructed
// or made from another, a new error's fields) may leave it as it was: no
// word outside such a context is bound to it yet, and words keep the
// contexts they are bound to alive, so no code met before names it.
// Not counted either, being seen elsewhere:
// - a word rebound in place (bind, make object!'s body): that changes the
//   cells of its block, which drops the block's claim
//   (memory::cells_changed). Slot indexes never change otherwise, as words
//   are only ever added;
// - collections, which move buffers and renumber nodes (epoch::moves,
//   collector::stats.nodes_cycles) but change no value and no word's slot.
// Each change also bumps epoch::guards, the count that work relying on
// which words hold callables (a body's plan) compares.
extern uint32_t callables_changed;
inline void changed_callable() {
  ++callables_changed;
  ++epoch::guards;
}

// Whether [v] is a value a word calls rather than gives: function!,
// native!, action!, routine! or op!. One bit test: every type id is below
// 64, so the header's low six bits are its type.
static_assert(kTypeCapacity <= 64);
inline bool callable(const Cell& v) { return (type_class::kAnyFunction & (uint64_t{1} << (v.header & 63))) != 0; }
// Whether storing [v] over [old] changes a callable binding. A value with
// the header of the one it replaces is of its type, so the old value
// needs no test of its own then.
inline bool changes_callable(const Cell& old, const Cell& v) {
  return callable(v) || (old.header != v.header && callable(old));
}
// Writes [v] into [slot], a value slot of a context whose values live in
// a buffer, counting a change of a callable binding.
inline void store(Cell* slot, const Cell& v) {
  if (changes_callable(*slot, v)) changed_callable();
  *slot = v;
}

// The context! cell and the owner cell of a context node (in a movable
// buffer: re-read after allocating).
inline Cell* cell_of(memory::Node ctx) { return reinterpret_cast<Cell*>(memory::buffer_of(ctx)->head_ptr()); }
inline Cell* owner_of(memory::Node ctx) { return cell_of(ctx) + 1; }
inline Kind kind_of(const Cell& c) { return static_cast<Kind>((c.header & kKindMask) >> kKindShift); }

// Makes a context for [size] words (0 counts as 1). With a [source]
// context the word table and word list are copied from it.
memory::Node make(uint32_t size, bool values_on_stack, bool self, memory::Node source, Kind kind);
// A context holding every word!, get-word!, lit-word! and refinement! of
// the spec block from its head, in order.
memory::Node make_from_spec(const Cell* spec, bool values_on_stack, bool self, Kind kind);

// The word table, the word list and the values block.
inline memory::Node table_of(memory::Node ctx) { return cell_of(ctx)->data1; }
inline memory::Node words_node(memory::Node ctx) { return word_table::words(table_of(ctx)); }
memory::Node values_node(memory::Node ctx);
uint32_t word_count(memory::Node ctx);
// The word at [index] of the word list. Inline: a field store reads its
// changed mark there.
inline Cell* word_at(memory::Node ctx, int32_t index) {
  return reinterpret_cast<Cell*>(memory::buffer_of(words_node(ctx))->head_ptr()) + index;
}
// The value cell at [index]: through the values block, or on the data stack
// for a running function; null when the context's values are absent.
Cell* value_at(memory::Node ctx, int32_t index);

// Looks [symbol] up (by exact spelling, or by canonical symbol when
// [canonical]); answers its index or -1. With [add], an absent symbol is
// appended (its index stored in [*out]) and -1 answered.
int32_t find_or_add_word(memory::Node ctx, uint32_t symbol, bool canonical, bool add, int32_t* out);
int32_t find_word(memory::Node ctx, uint32_t symbol, bool canonical);
// The index of the word's symbol (canonical match), added when absent; a
// new word of a context that keeps values in a block gets an unset value.
int32_t add_word_slot(memory::Node ctx, uint32_t symbol);
// Sets the value of [symbol] (canonical match), adding it when absent;
// counts a changed callable binding (see callables_changed).
void put(memory::Node ctx, uint32_t symbol, const Cell& value);
// The value cell of [symbol] (canonical); the global context is searched
// for a function context.
Cell* value_by_symbol(uint32_t symbol, memory::Node ctx);

// The global word cell of [symbol]: canonical lookup, added when absent.
// With [copy], a word found under another spelling is answered as a copy
// showing the asked spelling. The answer is a value, not a reference.
Cell add_global(uint32_t symbol, bool canonical, bool copy);

// Rebinds [word] to [ctx] when its symbol is there (canonical match);
// answers the index or -1 (the word left as it was).
int32_t bind_word(memory::Node ctx, Cell* word);
// Binds the block deeply (through nested blocks, parens and paths). With
// [self], a word! `self` is bound with index -1 (it reads as the owner).
void bind(const Cell* block, memory::Node ctx, bool self);
// Adds every set-word! of the block; answers true when the word list grew.
bool collect_set_words(memory::Node ctx, const Cell* block);

// Points a function context at the running call's first argument cell, or
// at nothing ([first_arg] null); answers the previous setting.
uint32_t set_stack_values(memory::Node ctx, Cell* first_arg);
void restore_stack_values(memory::Node ctx, uint32_t saved);

void init();

}  // namespace kiv::context

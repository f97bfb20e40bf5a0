// Words: word!, set-word!, lit-word!, get-word! and refinement! share one
// cell layout: data1 the context node the word is bound to (0 when
// unbound), data2 its symbol id (its own spelling), data3 the index of its
// value in that context (-1 when not resolved). issue! uses the same
// layout. Header bit 13 marks an assigned field in an object's word list.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/type_classes.h"

namespace kiv::word {

inline constexpr uint32_t kUnresolved = 0xFFFFFFFFu;

// The types that use the word cell layout: the words and issue!.
inline bool any_word_type(int t) { return type_class::any_word_or_issue(t); }
inline uint32_t symbol_of(const Cell& w) { return w.data2; }
inline memory::Node context_of(const Cell& w) { return w.data1; }
inline int32_t index_of(const Cell& w) { return static_cast<int32_t>(w.data3); }

// The global word of the exact spelling of [name].
Cell load(std::string_view name);
// The global word of [symbol] showing that spelling.
Cell make_global(uint32_t symbol);
// Writes a global word! of [symbol] into [cell].
Cell* init_cell(Cell* cell, uint32_t symbol, TypeId type = T_word);
Cell* push_new(uint32_t symbol, TypeId type = T_word);
Cell* add_to_block(const Cell* block, uint32_t symbol, TypeId type = T_word);
// An unbound refinement of [name].
Cell refinement(std::string_view name);

// The word's value cell in its own context (or in [ctx]). A word with index
// -1 that is `self` reads as its context's owner; otherwise it raises
// script/no-value; a context without values raises script/not-in-context.
Cell* get(const Cell* word);
Cell* get_in(const Cell* word, memory::Node ctx);
// Sets the word's value (in [ctx]); with [notify], an object field's owner
// hears of the change. A context without values raises script/not-defined.
// A store into a context whose values live in a buffer counts a changed
// callable binding (context::callables_changed).
Cell* set(Cell* word, const Cell& value);
Cell* set_in(Cell* word, const Cell& value, memory::Node ctx, bool notify);
// The value cell that assigning field [index] of the object context [ctx]
// writes when a store is all the assignment takes: the field is marked
// changed already and no change handler can hear of it (its owner is no
// object with on-change handlers). Null when set_in must assign.
Cell* quiet_field(memory::Node ctx, int32_t index);
// Pushes a copy of the word's value; unset! raises script/no-value.
Cell* push_value(const Cell* word);

// Object field change notification, installed by the object machinery:
// called with the owner object, the word, the old and the new value.
using ChangeHook = void (*)(const Cell* owner, const Cell* word, const Cell* old_value, const Cell* new_value);
void set_change_hook(ChangeHook hook);

// Loads one value from text (installed by the lexer): answers false when
// the text is not exactly one value.
using ScanOneHook = bool (*)(const Cell* text, Cell* out);
void set_scan_one_hook(ScanOneHook hook);

// Caches the symbols words need; after the symbol table exists.
void init();

}  // namespace kiv::word

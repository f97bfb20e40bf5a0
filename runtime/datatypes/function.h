// function!: a value made from a spec block (arguments, refinements,
// locals, return type, documentation) and a body block; routine! shares
// the layout.
//
// Cell: header type 24 with the trace (0x400) and no-trace (0x200) flags
// of the spec's attribute block and the library flag (0x800); data1 the
// function context node; data2 the spec block's node (the spec is always
// that block from its first cell); data3 the node of the five-cell info block:
//   0 body        a private deep copy of the body (block!), or none!
//   1 arguments   unset! until the evaluator stores the argument
//                 descriptor block on the first call
//   2 entry       integer! compiled entry, unset! for interpreted bodies
//   3 op! source  unset! until an op! is made from the function: a copy of
//                 the function value
//   4 owner       integer! node of an object context given at creation,
//                 unset! when none was given
// The function context (kind function, values on the data stack while a
// call runs) has one word per word!, get-word!, lit-word! and refinement!
// of the spec, /local and the locals included; its owner cell holds the
// function value.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::function {

inline constexpr uint32_t kTraceFlag = 0x400;
inline constexpr uint32_t kNoTraceFlag = 0x200;
// Made while the library loads at start-up: its body counts as compiled
// code for tracing (no prolog or epilog, nothing reported from inside).
inline constexpr uint32_t kLibraryFlag = 0x800;

// Set while the library loads: every function made then gets kLibraryFlag.
extern bool making_library;

enum InfoCell : int { kBody = 0, kArgCache = 1, kEntry = 2, kOpSource = 3, kOwner = 4 };
inline constexpr uint32_t kInfoCells = 5;

// The info block cells of a function! or routine! (in a movable buffer:
// re-read after allocating).
inline Cell* info_of(const Cell& f) { return reinterpret_cast<Cell*>(memory::buffer_of(f.data3)->head_ptr()); }

// ---- Spec checks ----------------------------------------------------------

// The header flags of an attribute block (trace, no-trace; other words are
// ignored), or -1 when it holds anything but words.
int32_t spec_flags(const Cell& attributes);
// Each element must be a datatype!, a typeset!, or a word whose value is a
// datatype!, typeset! or word!; otherwise script/invalid-type-spec with the
// element. A word without value raises script/no-value.
void check_type_spec(const Cell& types);
// Raises script/dup-vars with the later entry when two word!, lit-word!,
// get-word! or refinement! entries share a canonical symbol.
void check_duplicates(const Cell& spec);
// Checks the whole spec dialect from the head; answers the attribute
// block's header flags (0 without one). Refusals raise
// script/bad-func-def with the spec.
uint32_t validate_spec(const Cell& spec);

// ---- Creation -------------------------------------------------------------

// Makes a function and pushes it on the data stack; answers its context
// node. A spec at a later index than 0 is copied from its head, one at 0 is
// shared with the caller. [body] (or null for none) is deep-copied from
// its head. With [ctx] 0 a context is made from the spec and the body copy
// is bound to it; a given context is used as it is. [entry] and [owner]
// (0 for none) fill info cells 2 and 4. May collect.
memory::Node push_new(const Cell* spec, const Cell* body, memory::Node ctx, int32_t entry, memory::Node owner,
                      uint32_t flags);
// The same with a context made from the spec and no compiled entry: the
// new function! on the data stack.
Cell* make(const Cell* spec, const Cell* body, uint32_t flags, memory::Node owner);

// The auto-locals of the `function` native, on a spec the caller already
// copied: collects the set-words of the body (deeply) and the words of
// foreach, remove-each and repeat, leaving out the spec's own words and
// the words after /extern; removes /extern and what follows it from the
// spec and appends the locals after /local. Answers the block of collected
// words, pushed on the data stack. A non-word entry in a spec with /extern
// raises script/bad-func-extern.
Cell* collect_locals(Cell* spec, const Cell* body);

// ---- Compiled-code support ---------------------------------------------------

// The local slots of a spec: 1 for /local plus one per word! after it; 0
// when there is no /local, or -1 then with [require].
int32_t count_locals(memory::Node spec, uint32_t start, bool require);
// Pushes logic false (the /local slot) and [count] - 1 none! values.
void push_locals(int32_t count);

// ---- Shared with routine! ----------------------------------------------------

// reflect 'spec, 'body and 'words of a function! or routine!; the result
// replaces [value], which is answered.
Cell* reflect(Cell* value, int field_symbol);
// Equality by identity of the info block, for the codes that allow it.
int32_t compare_identity(const Cell& value1, const Cell& value2, int op);

void init_type();

}  // namespace kiv::function

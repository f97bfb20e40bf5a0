// block!: the series of value cells that holds source code, data, function
// specs and bodies, and the evaluator's stacks; paren! is a block that
// molds with parentheses. This unit gives the routines every subsystem uses
// to build and walk blocks, the block! constructors, and the make, to,
// form, mold, compare and eval-path actions shared by the block-like types
// (block!, paren!, the four paths and hash!).
//
// A block cell: header (type, bit 30 the new-line marker of the cell's
// place in its parent), head index in cells, node of a buffer whose unit is
// 16, and a fourth word left alone (hash! keeps its table node there).
// Element cells carry their own new-line marker, which travels with them.
//
// Cell* answers point into movable buffers unless they are data-stack
// cells: use them before anything else can allocate.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::block {

// The root block: the static cell that add_block() writes into when given
// no parent. Its header stays unset! until the start-up makes it.
extern Cell root;

// ---- Reading ------------------------------------------------------------------

// Cells from the head index to the tail; negative when the head lies past
// the tail (no clamping).
int32_t length(const Cell& b);
// The cell at the head index; a head past the tail is first set to the
// tail (written back).
Cell* head_cell(Cell* b);
// Just past the last used cell.
Cell* tail_cell(const Cell& b);
bool at_tail(Cell* b);
// Moves the head forward one cell unless that passes the tail; answers true
// when the head is then exactly at the tail.
bool advance(Cell* b);
// The cell at a 0-based index from the buffer's head (the head index is
// ignored).
Cell* cell_at(const Cell& b, int32_t index);
// The cell after the first word!, set-word!, lit-word! or get-word! (from
// the head) naming [word] (by canonical symbol, or by exact spelling with
// [case_sensitive]); the shared none cell when there is none or the match
// is the last cell.
Cell* select_word(Cell* b, const Cell* word, bool case_sensitive);
// The cell after the first cell (from the head) that [value]'s compare
// finds equal under the find equality; none as above.
Cell* select_value(Cell* b, Cell* value);

// ---- Changing ------------------------------------------------------------------

// Sets the tail at the cell [index] from the buffer's head, or at the head.
void truncate_at(const Cell& b, int32_t index);
void truncate_at_head(const Cell& b);
// Appends a copy of [value] at the tail; answers the new cell.
Cell* append_copy(const Cell* b, const Cell& value);
// Appends copies of [source]'s cells from its head to its tail (as it was
// on entry); answers [target].
Cell* append_block(Cell* target, const Cell* source);
// Drops the last cell, clamping the head to the new tail.
void remove_last(Cell* b);
// Removes the first cell from the head (the buffer's head with
// [from_start]) equal to [value] under the find equality. Answers true when
// a cell at or before [b]'s head index was removed (so the head now
// addresses the next cell), false when it was after it or none matched.
bool remove_value(Cell* b, Cell* value, bool from_start);
// Inserts a copy of [value] at the head index (the buffer's head with
// [at_start]); with [advance] the head then moves past it.
Cell* insert_cell(Cell* b, const Cell& value, bool advance, bool at_start);
// Inserts copies of [source]'s cells at [target]'s head in order, leaving
// its head just past them.
Cell* insert_block(Cell* target, const Cell* source);
// Compiled-code helpers on the current frame: insert (advancing) or append
// the first argument cell into the block in the cell just below it; append
// the second argument cell to the block in the first and answer it.
Cell* insert_last();
Cell* append_last();
Cell* append_arg();

// ---- Constructors --------------------------------------------------------------------

// An empty block! with room for [capacity] cells (negative counts as 1);
// the header is unset! until the buffer exists.
Cell* init_cell(Cell* cell, int32_t capacity);
// The same; with [fixed] the buffer is never moved nor swept, otherwise
// every cell of it starts unset!.
Cell* init_cell_fixed(Cell* cell, int32_t capacity, bool fixed);
// A new empty block at the tail of [parent] (into root when null).
Cell* add_block(const Cell* parent, int32_t capacity);
Cell* add_block_fixed(const Cell* parent, int32_t capacity);
Cell* add_to_block(const Cell* parent, int32_t capacity);
// A copy of [value] on the data stack.
Cell* push(const Cell& value);
// An empty block! on the data stack (capacity 0 counts as 1), or in the
// current frame's result slot.
Cell* push_new(int32_t capacity);
Cell* set_result(int32_t capacity);
// A new block on the data stack holding the cells of [b] from its head.
// With [deep], nested blocks are cloned too, and with [nested_any] also
// parens and paths; the clones keep the replaced cells' headers. A block
// that contains itself raises internal/no-cycle under [deep].
Cell* clone(const Cell* b, bool deep, bool nested_any);

// ---- Actions --------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int type);
Cell* to(Cell* proto, Cell* spec, int type);
int32_t form(Cell* b, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* b, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
// The element loop of block! and paren! mold: new-line markers and
// indentation.
int32_t mold_each(Cell* b, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                  int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int op);
int32_t compare_each(Cell* value1, Cell* value2, int op);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check);

// Services of subsystems built on top of this one; each is null until
// installed, and a conversion that needs a missing one raises
// internal/not-done.
struct Hooks {
  // The type-name words of a typeset, and a vector's values from its head,
  // as a new block pushed on the data stack.
  Cell* (*typeset_to_block)(const Cell* typeset) = nullptr;
  Cell* (*vector_to_block)(const Cell* vector) = nullptr;
};
extern Hooks hooks;

void init_type();

}  // namespace kiv::block

namespace kiv::paren {

// Retypes [cell] as paren! (dropping its flags) and pushes a copy of it.
Cell* push(Cell* cell);
int32_t mold(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
void init_type();

}  // namespace kiv::paren

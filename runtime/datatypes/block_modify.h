// The block! actions that search, reorder and change blocks, and the set
// operations on blocks: find, select, put, sort, append and insert,
// change, take, swap, trim, copy, and unique, union, intersect, exclude and
// difference. paren!, the path types and hash! share these
// implementations through their registrations.
//
// Every action that changes a block in place reports to the ownership
// table before the change and, when that report reached an owner, after
// it. A hash! value (its table node in the cell's fourth word) has its
// table kept in step with every change made here.
//
// Arguments are data-stack cells (the action entry's frame), so Cell*
// arguments stay valid across allocations; cells inside blocks are always
// re-read through their block after anything that may allocate.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/type_classes.h"

namespace kiv::block {

// ---- Searching ---------------------------------------------------------------

// The series at the first match of [value] (a new data-stack cell), or
// none. A datatype! or typeset! value matches by type and an any-block
// value as the sequence of its cells, unless [only]. [any] and [with] are
// accepted and ignored.
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match);
// The value after the match (after the whole sequence for an any-block
// value without [only]) as a new data-stack cell, or none.
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
             Cell* skip, bool last, bool reverse);
// Sets the value after [key] to [value], appending key and value when the
// key is absent; answers [value].
Cell* put(Cell* series, Cell* key, Cell* value, bool case_sensitive);

// ---- Changing ------------------------------------------------------------------

// append ([at_end]) and insert: [part] cells of a block value ([part] -1:
// all) or the value itself, [dup] times, at the tail or at the head.
// append leaves the series at its head, insert just past what it added.
Cell* append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool at_end);
// append's commonest case, for the action entry: one cell (a value other
// than a block-like series, or any value with /only: the caller has told)
// at the tail of a block! (the caller has seen its type) nobody may hear
// of and has room for it. Its outcome is append's; false, with nothing
// done, for anything else.
inline bool append_cell_in_place(Cell* series, const Cell& value) {
  memory::Node node = series_node(*series);
  if (node == memory::kNullNode) return false;
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (!b) __builtin_unreachable();  // a node in use holds its buffer: the owner test needs no null test
  // The cell goes at the tail: the room past it is what counts.
  if (b->tail + sizeof(Cell) > b->size || ownership::may_report_buffer(b)) return false;
  *reinterpret_cast<Cell*>(b->tail_ptr()) = value;
  b->tail += sizeof(Cell);
  memory::cells_changed(b);
  series->data1 = 0;
  return true;
}
// append's case of a block-like value's items (no /only, /part or /dup)
// at the tail of a block! (the caller has seen its type) nobody may hear
// of, from another buffer, with room for them: the cells from the value's
// index on copied straight in. Its outcome is append's; false, with
// nothing done, for anything else (no items to add included).
inline bool append_items_in_place(Cell* series, const Cell& value) {
  memory::Node node = series_node(*series);
  memory::Node source = series_node(value);
  int32_t head = series_head(value);
  if (node == memory::kNullNode || source == node || source == memory::kNullNode || head < 0) return false;
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (!b) __builtin_unreachable();  // as above
  memory::SeriesBuffer* s = memory::buffer_of(source);
  uint64_t from = uint64_t{static_cast<uint32_t>(head)} * sizeof(Cell);
  uint32_t used = s->tail - s->head;
  if (from >= used) return false;
  uint32_t bytes = used - static_cast<uint32_t>(from);
  if (bytes > b->size - b->tail || ownership::may_report_buffer(b)) return false;
  const Cell* p = reinterpret_cast<const Cell*>(s->data() + s->head + from);
  Cell* to = reinterpret_cast<Cell*>(b->tail_ptr());
  b->tail += bytes;
  memory::cells_changed(b);
  series->data1 = 0;
  // A few cells, the usual, without a call.
  for (uint32_t i = 0; i < bytes / sizeof(Cell); ++i) to[i] = p[i];
  return true;
}
// Replaces [part] cells at the head (as many as are added when [part] is
// -1) by the value's cells repeated [dup] times; the series is left just
// past the new cells.
Cell* change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
// Removes cells at the head (or the tail with [last]): a block of them
// with [part], else the one cell itself; with [deep] the nested series of
// the taken cells are copied.
Cell* take(Cell* series, Cell* part, bool deep, bool last);
// Exchanges the head cells of two any-block series; answers [series1].
Cell* swap(Cell* series1, Cell* series2);
// Drops every none! cell from the head on; every refinement is ignored.
Cell* trim(Cell* series, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with);
// A new block of the cells from the head (or [part] of them) in [result];
// [deep] copies nested series (a cycle raises internal/no-cycle), [types]
// (a datatype! or typeset!) copies only nested values of those types.
Cell* copy(Cell* series, Cell* result, Cell* part, bool deep, Cell* types);
// The /types pass of copy over the cells [from, end) of [block] (a
// data-stack cell) by [step] cells: each nested series or object whose
// type is in [types] is replaced by its copy (deep with [deep], which also
// passes [types] down).
void copy_nested_of_types(Cell* block, int32_t from, int32_t end, int32_t step, bool deep, const Cell* types);
// Sorts the cells (or records of [skip] cells) from the head in place.
// [comparator] is an integer! (the compared cell of each record, with
// [skip]) or a function. The sorter asks it about a pair (a, b) by
// calling f(b, a) (f(a, b) with [reverse]); true, or a positive number,
// puts b first; false, none or a negative number puts a first: an
// integer or float answer is the order of (a, b) as any comparator
// answers it, the same meaning as for strings. An error raised by the
// function leaves the block as it was.
Cell* sort(Cell* series, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all, bool reverse,
           bool stable);

// ---- Set operations ------------------------------------------------------------

// The set operation [op] (string::SetOperation codes 8-12) on the
// any-block at the current frame's first argument and, but for unique, the
// one at the second. Records are [skip] cells long (1 when null) and are
// keyed by their first cell, compared case-insensitively unless
// [case_sensitive]. The first argument cell receives the result (a new
// buffer, head 0, its own type kept) and is answered.
Cell* set_operation(bool case_sensitive, Cell* skip, int op);

}  // namespace kiv::block

// series!: the abstract parent of every series type. Its row of the
// type-action table holds the actions that work on any series whatever its
// item width (16-byte cells, 1/2/4-byte characters, bytes, vector
// elements), and this unit provides the position routines that the other
// series types use to measure and move heads.
//
// Positions are item indexes from the buffer's head; a series value's head
// index may lie past the tail after the buffer was shortened through
// another value. Readers clamp it (writing the clamped index back) unless
// stated otherwise; index? and back use it as it is.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/type_classes.h"

namespace kiv::series {

// Type families sharing one storage layout (see type_classes.h).
using type_class::any_block;
using type_class::any_string;
// Any value that holds a series buffer (any-block, any-string, binary!,
// vector!, image!).
constexpr bool is_series(int type) { return type_class::any_series(type); }

// The buffer of a series value (re-read it after anything that allocates).
inline memory::SeriesBuffer* buffer(const Cell& s) { return memory::buffer_of(series_node(s)); }
// Bytes per item of the value's buffer.
inline uint32_t unit(const Cell& s) { return buffer(s)->unit(); }
// The address of item [index] counted from the buffer's head.
inline uint8_t* item(const Cell& s, int32_t index) {
  memory::SeriesBuffer* b = buffer(s);
  return b->head_ptr() + static_cast<int64_t>(index) * b->unit();
}

// True when the head position is at or past the tail.
bool at_tail(const Cell& s);
// Items from the buffer's head to its tail (the head index ignored).
int32_t buffer_length(const Cell& s);
// Items from the head index (from the buffer's head with [from_start]) to
// the tail. A negative head counts as 0; a head past the tail is moved to
// the tail (written back) and 0 is answered.
int32_t length_at(Cell* s, bool from_start = false);
// Moves the head by [n] items unless that passes the tail; answers true
// when the position (moved or not) is at or past the tail.
bool advance(Cell* s, int32_t n);
// The new head index of at ([at] true) or skip, from the frame's first
// argument (the series) and second (the integer!), clamped to the buffer.
int32_t at_index(bool at);

// The head index clamped into 0..tail, written back into the value.
int32_t clamp_head(Cell* s);

// The items of [s] from its head index (clamped into 0..tail, not written
// back) to the tail: their address, count and unit (a unit of 0 reads as
// 1). Valid until the next allocation.
struct Items {
  const uint8_t* p;
  uint32_t count;
  uint32_t unit;
};
inline Items items_from_head(const Cell& s) {
  memory::SeriesBuffer* b = buffer(s);
  uint32_t unit = b->unit() ? b->unit() : 1;
  // Units are powers of two, as SeriesBuffer::length counts them: a shift
  // rather than a division on the probe path of every text key.
  uint32_t total = b->used() >> __builtin_ctz(unit);
  int32_t head = series_head(s);
  uint32_t from = head < 0 ? 0 : static_cast<uint32_t>(head) < total ? static_cast<uint32_t>(head) : total;
  return Items{b->head_ptr() + size_t{from} * unit, total - from, unit};
}

// The count given by a /part argument of [s]: an integer!, or a series of
// the same type and buffer whose head index less [s]'s is taken. Any other
// value raises script/invalid-refine-arg naming /part.
int32_t part_count(const Cell& s, const Cell& part);

// Operations owned by datatypes built on top of this unit. Each is null
// until its type installs it; series! then does without (a hash! keeps no
// table, a vector! refuses the access).
//
// rehash_hook: rebuilds the hash table of a hash! over its whole buffer
// after its cells were reordered or removed in place, or makes one when the
// value's fourth word is 0; the table node goes into the fourth word.
using RehashHook = void (*)(Cell* hash);
extern RehashHook rehash_hook;

struct VectorHooks {
  // Pushes the element at [position] (from the buffer's head) as a value
  // of the vector's element type.
  Cell* (*push_value)(const Cell* vector, int32_t position) = nullptr;
  // Stores [value] (already checked against the element type).
  void (*set_value)(const Cell* vector, int32_t position, const Cell* value) = nullptr;
};
extern VectorHooks vector_hooks;

struct OwnerHooks {
  // The object that owns the buffer, or null when none does.
  const Cell* (*owner_of)(memory::Node node) = nullptr;
  void (*unbind)(const Cell* series) = nullptr;
  void (*bind_owner)(const Cell* series, const Cell* owner, const Cell* word) = nullptr;
};
extern OwnerHooks owner_hooks;

// Finds [value] in the block-like [series] from its head with a single-cell
// comparison under [op] (no sequence, datatype or typeset matching); the
// index of the matching cell from the buffer's head, or -1. The fallback of
// the actions that search through the type's find action when the type has
// none, and the search of the block! reading routines.
int32_t find_cell(const Cell& series, Cell* value, int op);

// The series! actions. Child types call them directly when they wrap one.
Cell* pick(Cell* series, int32_t index, Cell* index_cell);
// pick on a block-like series, inline for the loops that pick from
// blocks: the cell at [index] in place, or null where pick answers none.
inline const Cell* block_item(const Cell& s, int32_t index) {
  memory::SeriesBuffer* b = buffer(s);
  if (index > 0) {
    // The usual index, counted from 1: one unsigned compare bounds it (a
    // position below 0 wraps round to a large one).
    uint64_t at = static_cast<uint64_t>(int64_t{series_head(s)} + index - 1);
    if (at >= b->used() / sizeof(Cell)) return nullptr;
    return reinterpret_cast<const Cell*>(b->head_ptr()) + at;
  }
  int64_t position = int64_t{series_head(s)} + index;
  // A block's buffer holds cells: its length without reading its unit.
  if (index == 0 || position < 0 || position >= static_cast<int64_t>(b->used() / sizeof(Cell))) return nullptr;
  return reinterpret_cast<const Cell*>(b->head_ptr()) + position;
}
Cell* poke(Cell* series, int32_t index, Cell* value, Cell* index_cell);
Cell* random(Cell* series, bool seed, bool secure, bool only);
Cell* reflect(Cell* series, int field_symbol);
Cell* modify(Cell* series, Cell* field, Cell* value, bool case_sensitive);
Cell* clear(Cell* series);
Cell* remove(Cell* series, Cell* part, Cell* key);
// Runs of items to remove in one pass: each {index from the buffer's
// start, count}, in ascending order and apart.
struct Run {
  int64_t at;
  int64_t count;
};
// Removes the runs (cut at the tail) from the buffer of [series], moving
// each kept item once; a hash! is rehashed once. Answers the items
// removed. No ownership report: the caller makes the reports.
int64_t remove_runs(Cell* series, const Run* runs, size_t n);
Cell* reverse(Cell* series, Cell* part, Cell* skip);
Cell* take(Cell* series, Cell* part, bool deep, bool last);
Cell* copy(Cell* series, Cell* result, Cell* part, bool deep, Cell* types);
Cell* move(Cell* origin, Cell* target, Cell* part);
int32_t length_q(Cell* series);
Cell* at();
Cell* skip();
Cell* back();
Cell* next();
Cell* head();
Cell* tail();
Cell* head_q();
Cell* tail_q();
Cell* index_q();

void init_type();

}  // namespace kiv::series

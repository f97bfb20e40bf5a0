// Small services on cells that nearly every part of the runtime calls:
// appending to a buffer's tail, integer arguments, indentation and
// in-place replication.
//
// A Cell* answered by alloc_tail points into a movable buffer: write it at
// once, before anything else can allocate.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::cells {

// A new unset! cell at the block's tail, doubling the buffer when full.
inline Cell* alloc_tail_in_buffer(memory::Node node);
inline Cell* alloc_tail(const Cell* block);
// The same for a full buffer: doubles it first (may collect).
Cell* alloc_tail_grown(memory::Node node);
// Reserves [n] bytes at the tail (growing to 2n bytes when n exceeds the
// size, else doubling) and answers the byte offset of the old tail.
uint32_t alloc_tail_bytes(memory::Node node, uint32_t n);

// An integer! or float! argument as a 32-bit integer; a float is truncated
// toward zero, and one outside the range (or NaN) raises
// script/out-of-range.
int32_t get_int_arg(const Cell* value);

// Appends [n] times four spaces to the string; answers [budget] - 4n.
int32_t indent(Cell* string, int32_t n, int32_t budget);

// Replicates the [item_bytes] at [base] [count] times in place, by doubling
// copies; answers base + item_bytes * count.
uint8_t* repeat_fill(uint8_t* base, uint32_t item_bytes, uint32_t count);

// Static value cells, written once at start-up. Callers copy them.
extern const Cell unset_value;
extern const Cell none_value;
extern const Cell true_value;
extern const Cell false_value;

inline Cell make_integer(int32_t n) { return Cell{T_integer, 0, static_cast<uint32_t>(n), 0}; }
inline Cell make_logic(bool b) { return Cell{T_logic, b ? 1u : 0u, 0, 0}; }
inline Cell make_float(double d) {
  Cell c{T_float_, 0, 0, 0};
  set_cell_float(c, d);
  return c;
}
inline Cell make_datatype(int t) { return Cell{T_datatype, static_cast<uint32_t>(t), 0, 0}; }

// Sets the type byte, keeping the header flags.
inline void set_type(Cell& c, TypeId t) { c.header = (c.header & ~kTypeMask) | t; }

inline Cell* alloc_tail_in_buffer(memory::Node node) {
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (b->tail + sizeof(Cell) > b->size) [[unlikely]]
    return alloc_tail_grown(node);
  Cell* c = reinterpret_cast<Cell*>(b->tail_ptr());
  c->header = T_unset;
  b->tail += sizeof(Cell);
  memory::cells_changed(b);
  return c;
}

inline Cell* alloc_tail(const Cell* block) { return alloc_tail_in_buffer(series_node(*block)); }

}  // namespace kiv::cells

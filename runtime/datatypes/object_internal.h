// Helpers shared by the object! and error! units: small block builders that
// need nothing but series memory, and the copying of series values that
// objects perform when they are made or copied.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/cells.h"
#include "runtime/core/memory.h"
#include "runtime/core/stack.h"

namespace kiv::object::detail {

// A new empty block! with room for [capacity] cells on a new data-stack
// cell.
inline Cell* push_block(uint32_t capacity) {
  Cell* slot = stack::push(cells::none_value);
  memory::Node n = memory::alloc_cells(capacity ? capacity : 1);
  set_series(*slot, T_block, n, 0);
  return slot;
}

// Appends a copy of [value] at the block's tail.
inline void append(const Cell* block, const Cell value) { *cells::alloc_tail(block) = value; }

// The number of cells of a block from its (clamped) head, and its cells.
inline uint32_t block_length(const Cell& b) {
  uint32_t tail = memory::buffer_of(series_node(b))->length();
  int32_t head = series_head(b);
  if (head < 0) head = 0;
  return static_cast<uint32_t>(head) >= tail ? 0 : tail - static_cast<uint32_t>(head);
}
// The cell at [i] from the block's head; valid until the next allocation.
inline Cell* block_at(const Cell& b, uint32_t i) {
  int32_t head = series_head(b) < 0 ? 0 : series_head(b);
  return reinterpret_cast<Cell*>(memory::buffer_of(series_node(b))->head_ptr()) + head + i;
}

// A deep copy of the series value [v] from its head (the type's copy
// action when it is registered, else a copy of the buffer from the head,
// nested block-likes included). [v] must be reachable by other means.
Cell copy_series(const Cell& v, bool deep);

}  // namespace kiv::object::detail

namespace kiv::object {
// Installs the word change hook through which field assignments reach
// on-change*; called by the object! registration.
void install_change_hook();
}  // namespace kiv::object

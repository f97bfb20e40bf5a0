/*
 * Implements the small cell services: growing a buffer's tail by one cell or by raw bytes, reading
 * an integer argument, indenting a string and filling memory by doubling copies, plus the static
 * unset, none and logic cells.
 */
#include "runtime/core/cells.h"

#include <cmath>
#include <cstring>

#include "runtime/core/error.h"
#include "runtime/datatypes/string.h"

namespace kiv::cells {

const Cell unset_value{T_unset, 0, 0, 0};
const Cell none_value{T_none, 0, 0, 0};
const Cell true_value{T_logic, 1, 0, 0};
const Cell false_value{T_logic, 0, 0, 0};

// The new cell gets an unset! header before the tail moves past it, so it already reads as a typed
// cell once it joins the buffer.
Cell* alloc_tail_grown(memory::Node node) {
  memory::SeriesBuffer* b = memory::expand_series_copy(node, 0);
  Cell* c = reinterpret_cast<Cell*>(b->tail_ptr());
  c->header = T_unset;
  b->tail += sizeof(Cell);
  memory::cells_changed(b);
  return c;
}

uint32_t alloc_tail_bytes(memory::Node node, uint32_t n) {
  memory::SeriesBuffer* b = memory::buffer_of(node);
  // E.g. tail 100, size 128, n 40: 140 exceeds 128 and 40 is not above 128, so the buffer is
  // regrown to 256 bytes.
  if (static_cast<uint64_t>(b->tail) + n > b->size) {
    int64_t grown = n > b->size ? int64_t{2} * n : int64_t{2} * b->size;
    b = memory::expand_series_copy(node, grown);
  }
  uint32_t at = b->tail;
  b->tail += n;
  memory::cells_changed(b);
  return at;
}

int32_t get_int_arg(const Cell* value) {
  if (!has_type(*value, T_float_)) return static_cast<int32_t>(value->data2);
  double d = cell_float(*value);
  // The negated test also rejects NaN, for which both comparisons are false.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) fire(Err::script_out_of_range, *value);
  return static_cast<int32_t>(d);
}

int32_t indent(Cell* string, int32_t n, int32_t budget) {
  for (int32_t i = 0; i < n; ++i) string::append_c_string(string, "    ");
  return budget - 4 * n;
}

uint8_t* repeat_fill(uint8_t* base, uint32_t item_bytes, uint32_t count) {
  size_t total = size_t{item_bytes} * count;
  size_t filled = item_bytes;
  if (total == 0) return base;
  // For 4-byte items and count 5 (20 bytes): copies of 4 and 8 bytes reach 16, and the last memcpy
  // adds the remaining 4.
  while (total - filled >= filled) {
    std::memcpy(base + filled, base, filled);
    filled *= 2;
  }
  if (filled < total) std::memcpy(base + filled, base, total - filled);
  return base + total;
}

}  // namespace kiv::cells

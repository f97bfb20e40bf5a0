// The value cell: every value, block element, context value and stack slot
// is one 16-byte cell of four 32-bit words. The header holds the type id in
// bits 0-7 and the new-line marker in bit 30; the meaning of the other
// header bits and of the three payload words belongs to each datatype.
//
// Invariants:
// - A cell never holds a machine address. Series values hold a 32-bit node
//   index (see memory.h), which the collector keeps valid while it moves
//   buffers; other references are table indices.
// - Cells are plain data: copying one is a memcpy.
#pragma once

#include <cstdint>
#include <cstring>

namespace kiv {

// Type ids, from the one datatype table.
enum TypeId : uint8_t {
  kTypeNone = 0,  // no type: an empty slot
#define KIV_TYPE(ident, name, id, parent, marks) T_##ident = id,
#include "runtime/core/types.def"
#undef KIV_TYPE
};

inline constexpr int kTypeCapacity = 57;  // ids 0..56
inline constexpr int kTypeCount = 0
#define KIV_TYPE(ident, name, id, parent, marks) +1
#include "runtime/core/types.def"
#undef KIV_TYPE
    ;
static_assert(kTypeCount == 54, "the datatype table lists 54 types");

inline constexpr uint32_t kTypeMask = 0xFF;
inline constexpr uint32_t kNewLineFlag = 1u << 30;

struct Cell {
  uint32_t header;
  uint32_t data1;
  uint32_t data2;
  uint32_t data3;
};
static_assert(sizeof(Cell) == 16, "cells are four 32-bit words");

// Header bits of particular types that the collector reads (the other
// header bits are the datatypes' own).
// op!: the type of the callable it wraps, in bits 16-23.
inline constexpr uint32_t kOpWrappedShift = 16;
// event!: data2 holds a block's node.
inline constexpr uint32_t kEventHoldsBlock = 1u << 12;

inline TypeId type_of(const Cell& c) { return static_cast<TypeId>(c.header & kTypeMask); }
inline TypeId op_wrapped_type(const Cell& op) { return static_cast<TypeId>((op.header >> kOpWrappedShift) & 0xFF); }
inline bool has_type(const Cell& c, TypeId t) { return (c.header & kTypeMask) == t; }
inline bool new_line_before(const Cell& c) { return (c.header & kNewLineFlag) != 0; }
inline void set_new_line(Cell& c, bool on) {
  c.header = on ? (c.header | kNewLineFlag) : (c.header & ~kNewLineFlag);
}
inline void copy_cell(const Cell& from, Cell& to) { std::memcpy(&to, &from, sizeof(Cell)); }

// Series value layout shared by every series type: head index (signed,
// in items of the buffer's unit), node, and a fourth word that some types
// use (a string's conversion buffer, a vector's element type, a hash's
// table node).
inline int32_t series_head(const Cell& c) { return static_cast<int32_t>(c.data1); }
inline uint32_t series_node(const Cell& c) { return c.data2; }
inline void set_series(Cell& c, TypeId t, uint32_t node, int32_t head, uint32_t extra = 0) {
  c.header = t;
  c.data1 = static_cast<uint32_t>(head);
  c.data2 = node;
  c.data3 = extra;
}

// A float64 payload lives in words 3 and 4 (low word first).
inline double cell_float(const Cell& c) {
  uint64_t bits = (static_cast<uint64_t>(c.data3) << 32) | c.data2;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline void set_cell_float(Cell& c, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  c.data2 = static_cast<uint32_t>(bits);
  c.data3 = static_cast<uint32_t>(bits >> 32);
}

}  // namespace kiv

// vector!: a packed series of numbers of one element type, char!,
// integer!, float! or percent!, each element stored in a fixed number of
// bytes. It shares string!'s series machinery (positions, copy, find, pick
// and poke through the element accessors below) and adds construction from
// a type specification, element conversion, element-wise arithmetic and
// bitwise operations, comparison and the "make vector! [...]" text form.
//
// A vector cell: header, head index (in elements), node of the element
// buffer, and the element type id in the fourth word. The buffer's unit is
// the element size in bytes:
//   char!     1, 2 or 4 (default 4): code units, truncated to the size
//   integer!  1, 2 or 4 (default 4): two's complement, read back signed
//   float!    4 or 8 (default 8): IEEE single or double
//   percent!  8 only: the double of the percent (1.0 is 100%)
// Char elements are read back unsigned, so a stored code point below the
// element size's limit always comes back as itself.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::vector {

// True for the four element types.
bool element_type(int type);
// The size in bytes a plain spec gives an element type: 4 for char! and
// integer!, 8 for float! and percent!.
uint32_t default_size(int type);

// Writes an empty vector with room for [count] elements (at least 1) of
// [type] and [size] bytes into [cell] and answers it. A buffer too large
// for memory raises internal/no-memory.
Cell* init_cell(Cell* cell, int32_t count, int type, uint32_t size);
// Elements from the head (clamped) to the tail.
int32_t length(const Cell& vector);

// The element stored at [p] in [size] bytes, as a signed integer or as a
// double.
int32_t get_int(const uint8_t* p, uint32_t size);
double get_float(const uint8_t* p, uint32_t size);
// The element at absolute index [index] of [vector] as a value of its
// element type.
Cell element(const Cell& vector, int32_t index);
// Pushes the element at absolute index [index] as a value.
Cell* push_value(const Cell* vector, int32_t index);
// Stores [value] as the element at absolute index [index], truncated to
// the element size. A value whose type is not the element type raises
// script/invalid-arg, one that is no number or char script/invalid-type.
void set_value(const Cell& vector, int32_t index, const Cell& value);
// Appends one element after the same checks.
void append_value(Cell* vector, const Cell& value);

// A new block pushed on the data stack, one value per element from the
// head.
Cell* to_block(const Cell* vector);

// The draw engine's coordinate buffers: drops the elements from the head
// on, and appends one 4-byte element without checks.
void truncate_at_head(const Cell& vector);
void append_int32(Cell* vector, int32_t n);

// The 32-bit integer operation of an element-wise code (integer::MathOp);
// add, subtract and multiply wrap around, divide and remainder by zero
// raise math/zero-divide.
int32_t math_op(int32_t left, int32_t right, int op);
// [vector] combined in place with the scalar [scalar]; answers [vector].
Cell* do_math(int op, Cell* vector, Cell* scalar);
// The two vectors at the current frame's first argument cells combined
// element by element into a new vector, which replaces the first.
Cell* do_math_vectors(int op);

// The actions.
Cell* make(Cell* proto, Cell* spec, int type);
int32_t form(Cell* vector, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* vector, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int op);
Cell* add();
Cell* subtract();
Cell* multiply();
Cell* divide();
Cell* remainder();
Cell* and_t();
Cell* or_t();
Cell* xor_t();
Cell* append(Cell* vector, Cell* value, int32_t part, bool only, int32_t dup, bool at_end);
Cell* change(Cell* vector, Cell* value, int32_t part, bool only, int32_t dup);

void init_type();

}  // namespace kiv::vector

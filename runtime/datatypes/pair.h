// pair!, point2D! and point3D!: small coordinate values that share one
// design. None has a parent type.
//
// Cell layouts:
// - pair! (37): two signed 32-bit integers, x in the third word and y in
//   the fourth; the second word is unused (0).
// - point2D! (51): two IEEE-754 32-bit floats, x in the second word and y
//   in the third; the fourth word is 0.
// - point3D! (52): three 32-bit floats x, y, z in words two to four.
//
// pair! arithmetic stays in integers while every component is exact and
// falls over to point2D! as a whole when one is not (an overflowing add,
// subtract or multiply, a division that leaves a remainder, a float
// multiplier or divisor). Point arithmetic runs on doubles per component
// and stores each result as a 32-bit float.
//
// Components are reached by 1-based index or by the words x, y (and z),
// matched by canonical symbol.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/cell.h"

namespace kiv {

// The bits of a 32-bit float and back.
inline uint32_t float32_word(float f) {
  uint32_t w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}
inline float float32_of(uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

// [d] rounded to the nearest 32-bit float; magnitudes beyond the float
// range become infinities of the same sign (as the hardware conversion
// does, without relying on it).
float to_float32(double d);

}  // namespace kiv

namespace kiv::pair {

inline int32_t x(const Cell& c) { return static_cast<int32_t>(c.data2); }
inline int32_t y(const Cell& c) { return static_cast<int32_t>(c.data3); }
inline Cell make(int32_t x, int32_t y) { return Cell{T_pair, 0, static_cast<uint32_t>(x), static_cast<uint32_t>(y)}; }

// Constructors. init_cell replaces only the type byte of [cell] (its flags
// stay).
Cell* push(int32_t x, int32_t y);
Cell* set_result(int32_t x, int32_t y);
Cell* init_cell(Cell* cell, int32_t x, int32_t y);
Cell* add_to_block(const Cell* block, int32_t x, int32_t y);

// The arithmetic core on the current frame's two arguments, the first a
// pair!: operator codes of integer::MathOp (add ... xor). The second may be
// pair!, integer!, point2D! (the pair becomes a point2D! first), float! or
// percent!; any other type raises script/invalid-type. The result replaces
// the first argument, which is answered.
Cell* do_math(int op);

// 1 for x, 2 for y, 3 for z (when [dimensions] is 3), else 0.
int field_index(const Cell& word, int dimensions);

// Finite doubles truncated toward zero into 32 bits: NaN and infinities
// raise script/invalid-arg with [value], a finite value outside the 32-bit
// range raises script/type-limit naming pair!.
int32_t whole_component(double d, const Cell& value);

// The report of a component set through a path inside a series that an
// object owns: null until the ownership table installs it. [series] holds
// the value, [value] is the changed pair or point, [index] the component.
// A value held in an object's field fires the object's on-change* instead.
struct Hooks {
  void (*report_set_path)(const Cell* series, const Cell* value, int32_t index, int32_t part) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::pair

namespace kiv::point2d {

inline float x(const Cell& c) { return float32_of(c.data1); }
inline float y(const Cell& c) { return float32_of(c.data2); }
inline Cell make(float x, float y) { return Cell{T_point2d, float32_word(x), float32_word(y), 0}; }

Cell* push(float x, float y);
Cell* init_cell(Cell* cell, float x, float y);
Cell* add_to_block(const Cell* block, float x, float y);

// The arithmetic core on the frame's two arguments, the first a point2D!;
// the second may be point2D!, pair!, integer!, float! or percent!. The
// bitwise operators are refused with script/invalid-type. No NaN check:
// dividing by 0 gives infinities.
Cell* do_math(int op);

}  // namespace kiv::point2d

namespace kiv::point3d {

inline float x(const Cell& c) { return float32_of(c.data1); }
inline float y(const Cell& c) { return float32_of(c.data2); }
inline float z(const Cell& c) { return float32_of(c.data3); }
inline Cell make(float x, float y, float z) {
  return Cell{T_point3d, float32_word(x), float32_word(y), float32_word(z)};
}

Cell* push(float x, float y, float z);
Cell* init_cell(Cell* cell, float x, float y, float z);
Cell* add_to_block(const Cell* block, float x, float y, float z);

// As point2d::do_math over three components; the second operand may be
// point3D!, integer!, float! or percent! only.
Cell* do_math(int op);

}  // namespace kiv::point3d

// integer!: the 32-bit signed whole number, and the integer services the
// rest of the runtime shares: constructors, decimal text, and the one
// arithmetic core that switches to float! on overflow and inexact
// division.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::integer {

// Operation codes of the arithmetic core.
enum MathOp : int { kAdd = 0, kSubtract = 1, kMultiply = 2, kDivide = 3, kRemainder = 4, kOr = 5, kAnd = 6, kXor = 7 };

Cell* set_result(int32_t value);
Cell* push(int32_t value);
Cell* add_to_block(const Cell* block, int32_t value);
// Replaces only the type byte of [cell] (flags stay) and stores the value.
Cell* init_cell(Cell* cell, int32_t value);
inline int32_t get(const Cell& c) { return static_cast<int32_t>(c.data2); }
int32_t get_result();
int32_t get_result_or_zero();

inline int32_t sign(int32_t n) { return n > 0 ? 1 : n < 0 ? -1 : 0; }
// |n|; -2147483648 raises math/overflow.
int32_t abs(int32_t n);
// True when the float cell's value lies outside -2147483648.0 ..
// 2147483647.0, or is NaN.
bool float_out_of_range(const Cell& f);
bool double_out_of_range(double d);

// The decimal text of [n], valid until the next call.
const char* form_decimal(int32_t n);

// The arithmetic core. With a [result] cell, an overflowing or inexact
// result turns that cell into a float! and 0 is answered; otherwise the
// integer result is also stored in the cell's third word.
int32_t arithmetic(int32_t left, int32_t right, int op, Cell* result);
// The binary actions' shared body, on the current frame's two arguments.
Cell* do_math(int op);

// Scans decimal text (optional sign, digits, "'" separators skipped);
// answers false for anything else or a value beyond 32 bits.
bool scan_integer(const Cell& text, int32_t* out);

// Operations of types that integer! hands its operands to; each is null
// until its type is built, and a missing one refuses the operand type.
struct MathHooks {
  Cell* (*float_do_math)(int op) = nullptr;     // operands at the frame
  Cell* (*money_do_math)(int op) = nullptr;
  Cell* (*tuple_do_math)(int op) = nullptr;
  Cell* (*pair_do_math)(int type, int op) = nullptr;
  void (*pair_negate)(Cell* value) = nullptr;
  Cell* (*vector_do_math)(Cell* vector, Cell* integer, int op) = nullptr;
  Cell* (*date_do_math)(int op) = nullptr;
  Cell* (*float_power)() = nullptr;             // operands at the frame
  Cell* (*float_round)(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor,
                       bool ceiling, bool half_ceiling) = nullptr;
  int32_t (*float_compare)(Cell* value1, Cell* value2, int op) = nullptr;
  int32_t (*money_compare_integer)(int32_t value, Cell* money, int op) = nullptr;
  bool (*money_to_integer)(const Cell& money, int32_t* out) = nullptr;
  bool (*date_to_epoch)(const Cell& date, int32_t* out) = nullptr;
};
extern MathHooks hooks;

}  // namespace kiv::integer

// char!: one Unicode code point, 0 to U+10FFFF (surrogates included). A
// child of integer!: it shares integer!'s random, absolute, even? and odd?
// (which work on the code point and leave the header alone) and reuses the
// integer arithmetic core, but keeps every arithmetic result inside the
// code-point range.
//
// A char! cell: header, an unused second word, the code point in the third
// word, an unused fourth word.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::char_ {

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Constructors. They do not check the range: callers pass valid code
// points.
Cell* push(uint32_t code_point);
Cell* add_to_block(const Cell* block, uint32_t code_point);
Cell* init_cell(Cell* cell, uint32_t code_point);
inline Cell make(uint32_t code_point) { return Cell{T_char_, 0, code_point, 0}; }
inline uint32_t get(const Cell& c) { return c.data2; }

// The arithmetic actions' shared body on the current frame's two arguments
// (integer::MathOp codes); the char! in the first cell receives the result.
Cell* do_math(int op);

}  // namespace kiv::char_

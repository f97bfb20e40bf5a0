// native!, action! and op!: the values through which code reaches the
// built-in routines, and the infix operators made from two-argument
// callables.
//
// native! / action! cell: data1 the native's number in the natives table
// or the action's number (1..62), data2 the spec block's node, data3 the
// node of a two-cell block: a context! cell of the spec's function context
// and the argument cache (none! until the evaluator stores the argument
// descriptor there).
// op! cell: the wrapped type (native!, action!, function! or routine!) in
// header bits 16-23, data1-3 copied from the wrapped value. Making an op!
// from a function! or routine! also stores a copy of it in cell 3 (the
// op! source) of its info block.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::native {

// True for the action numbers that have an action! value: 1..62 but
// eval-path, set-path and compare.
bool action_has_entry(int number);

// Register native! and action!.
void init_type();
void init_action_type();

}  // namespace kiv::native

namespace kiv::op {

inline constexpr uint32_t kWrappedShift = kOpWrappedShift;
inline TypeId wrapped_type(const Cell& op) { return op_wrapped_type(op); }

// True when the spec (walked from its first cell) takes exactly two
// arguments, the first a plain word!, before any refinement other than
// /local and /extern, or return:.
bool check_spec(memory::Node spec);

void init_type();

}  // namespace kiv::op

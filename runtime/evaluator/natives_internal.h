// Helpers shared by the control, evaluation and function-making natives:
// truth tests, reading blocks, and the call-stack walks that decide where
// a break, continue, return or throw can land.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/natives.h"

namespace kiv::natives::detail {

// none! and logic false are false; every other value, unset! included, is
// true.
inline bool truthy(const Cell& v) {
  return !(has_type(v, T_none) || (has_type(v, T_logic) && v.data1 == 0));
}
// The strict test of either, while, until and case: unset! raises
// script/no-return.
inline bool strict_truthy(const Cell& v) {
  if (has_type(v, T_unset)) fire(Err::script_no_return);
  return truthy(v);
}

// Which block a conditional runs, from its arguments at [a] (the
// condition first): the argument's index, or 0 when it runs none and
// answers none; -1 when [native] is not if, unless or either. Shared by
// the natives and their run in place (control_inline).
inline int conditional_choice(int native, const Cell* a) {
  switch (native) {
    case n_if_: return truthy(a[0]) ? 1 : 0;
    case n_unless: return truthy(a[0]) ? 0 : 1;
    case n_either: return strict_truthy(a[0]) ? 1 : 2;
    default: return -1;
  }
}

// The symbol naming loop, catch and body frames.
uint32_t body_symbol();

// The cells of a block-like value from its head index (clamped to the
// tail) up to its tail. The answers point into the buffer: they stay
// valid while the buffer is not resized.
Cell* block_cells(const Cell& block, Cell** end);
// The number of cells from the head index (0 when past the tail).
int32_t block_count(const Cell& block);
// A copy of the cell at [offset] from the head index, none past the tail.
Cell block_item(const Cell& block, int32_t offset);

// The block-like types (block!, paren!, the paths, hash!).
inline bool block_like(int type) { return type_class::any_block(type); }
// The callable types.
inline bool callable(int t) { return type_class::any_function(t); }
// word!, set-word!, get-word! or lit-word!: the words a loop or set may
// assign.
inline bool assignable_word(int t) { return type_class::plain_word(t); }

// What an exit finds when it walks down the call stack from the frame
// below the running native's own frame.
enum class Landing { kFound, kTryAll, kNone };
// The nearest loop frame (break, continue).
Landing find_loop();
// The nearest function body (return, exit).
Landing find_function_body();
// The same strictly below [from], for a return made without a frame of
// its own. The function's own frame is mostly the first one there: it
// is told without the walk's call.
Landing walk_to_function_body(const stack::CallFrame* from);
inline Landing find_function_body(const stack::CallFrame* from) {
  if (from > stack::frames_bottom && (from[-1].flags & stack::kFunctionBody)) return Landing::kFound;
  return walk_to_function_body(from);
}
// The nearest catch frame strictly below [from] (throw, and a catch
// passing a throw on).
Landing find_catch(const stack::CallFrame* from);

// A float! loop count truncated toward zero; a value outside the 32-bit
// range (or NaN) raises script/type-limit.
int32_t loop_count(const Cell& count);

}  // namespace kiv::natives::detail

// What a body's plan (plan.cpp) takes from the call machinery (call.cpp):
// the lean call's shape, cells, frame and ending, and the body walk where
// the plan gives way.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/context.h"
#include "runtime/core/epoch.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/interpreter.h"

namespace kiv::interp::plan::calls {

// While a function's body runs, its context's values are the call's
// cells and the direct slots point at them; both go back on every way
// out, errors and exits included. The caller's slots are put back only
// while nothing has moved since they were read (otherwise the next read
// finds them afresh). The values saved are locals of run_function, put
// back on its way out and by a catch-all that rethrows: an object with a
// destructor would be kept in memory for the unwinder, its fields stored
// beside the locals at every call.
struct BodyValues {
  memory::Node ctx;
  Cell* context_cell;  // good while epoch::moves keeps stamp
  uint32_t saved;
  memory::Node outer_ctx;
  Cell* outer_values;
  uint32_t stamp;
};

[[gnu::always_inline]] inline BodyValues enter_values(memory::Node ctx, Cell* values) {
  Cell* context_cell = context::cell_of(ctx);
  BodyValues s{ctx, context_cell, context_cell->data2, direct.frame_ctx, direct.frame_values, epoch::moves};
  context_cell->data2 = stack::index_of(values) + 1;
  direct.frame_ctx = ctx;
  direct.frame_values = values;
  return s;
}

[[gnu::always_inline]] inline void put_back_values(const BodyValues& s) {
  if (s.stamp == epoch::moves) {
    s.context_cell->data2 = s.saved;
    direct.frame_ctx = s.outer_ctx;
    direct.frame_values = s.outer_values;
  } else {
    context::cell_of(s.ctx)->data2 = s.saved;
    direct.frame_ctx = kNoFrame;
  }
}


// The shape bits of [f] when a lean call through a word may be made now
// (as call_word would make it), else 0: the general call must run.
uint32_t lean_bits(const Cell& f);
// The shape bits of [f] for planning: 0 when no lean call can take it, or
// its descriptor is not built yet.
uint32_t planned_bits(const Cell& f);
int argument_count(uint32_t bits);
// Whether a call of that shape pushes refinement or local cells after
// its arguments.
bool extra_cells(uint32_t bits);
// The typesets of [f]'s arguments, or null when each takes the default.
const Cell* argument_types(const Cell& f, uint32_t bits);
// Runs [f] once its arguments are on its frame [frame], just above
// [slot], the result into [slot]. False when an exit is pending.
bool finish(const Cell& f, uint32_t bits, Cell* slot, stack::CallFrame* frame);
// Pushes the refinement and local cells a call of shape [bits] leaves
// after its arguments when none of its refinements is used.
void push_extra_cells(uint32_t bits);
// Enters the body of the function [f] (of shape [bits], [extra] when it
// has refinement or local cells), whose arguments are on [frame] from
// [values], as run_function does: those cells pushed, the function's
// context values switched to the call's cells (saved into [saved]), the
// frame marked as the body's. Answers the body's base, the top above the
// cells.
[[gnu::always_inline]] inline Cell* enter_body(const Cell& f, uint32_t bits, bool extra, stack::CallFrame* frame,
                                               Cell* values, BodyValues& saved) {
  if (__builtin_expect(extra, 0)) push_extra_cells(bits);
  saved = enter_values(f.data1, values);
  frame->flags = stack::kFunctionFrame | stack::kInterpreted | stack::kFunctionBody;
  return stack::top;
}
// The operators after a value at [start] (the top just above it), from
// [pos], each called the general way. Answers the position after them,
// or null when an exit is pending.
Cell* operators_after(Cell* pos, Cell* end, const Cell* code, Cell* start);
// The statements of a function body from [pos] (before [end]) under the
// walk [walk], above [base]: walk_body's loop. False when an exit is
// pending.
bool walk_statements(Walk& walk, Cell* pos, Cell* end, Cell* base);

}  // namespace kiv::interp::plan::calls

/*
 * Defines the data stack, allocated once as a fixed series with every cell set to unset, and a
 * separate call-frame array. push_native_frame saves the arguments base in a frame and makes the
 * current top the new base. Unwind and pop_frame restore that base, keeping one result cell or
 * none.
 */
#include "runtime/evaluator/stack.h"

#include "runtime/core/error.h"
#include "runtime/startup/kivsys.h"

namespace kiv::stack {

Cell* bottom = nullptr;
Cell* arguments = nullptr;
Cell* top = nullptr;
Cell* end = nullptr;
memory::Node data_node = memory::kNullNode;
CallFrame* frames_bottom = nullptr;
CallFrame* frames_top = nullptr;
CallFrame* frames_end = nullptr;

void init() {
  data_node = memory::alloc_fixed_series(kDataStackCells, sizeof(Cell), 0);
  memory::SeriesBuffer* b = memory::buffer_of(data_node);
  bottom = arguments = top = reinterpret_cast<Cell*>(b->data());
  end = bottom + kDataStackCells;
  for (Cell* c = bottom; c < end; ++c) *c = Cell{T_unset, 0, 0, 0};
  frames_bottom = frames_top = static_cast<CallFrame*>(kivsys::allocate(sizeof(CallFrame) * kCallStackFrames));
  frames_end = frames_bottom + kCallStackFrames;
}

Cell* push_cell() {
  if (top >= end) {
    top -= 5;
    fire(Err::internal_stack_overflow);
  }
  return top++;
}

// Unsigned count: with 3 cells pushed, pop(5) leaves top at bottom.
void pop(uint32_t n) { top = (static_cast<uint32_t>(top - bottom) < n) ? bottom : top - n; }

void push_native_frame(uint32_t name_symbol) {
  if (frames_top >= frames_end) fire(Err::internal_stack_overflow);
  *frames_top++ = CallFrame{arguments, name_symbol, 0};
  arguments = top;
}

void unwind() {
  CallFrame* f = --frames_top;
  Cell* result = arguments;
  // A frame that pushed nothing still leaves a result: its base cell becomes unset.
  if (top == arguments) *result = Cell{T_unset, 0, 0, 0};
  top = arguments + 1;
  arguments = f->previous_arguments;
  (void)result;
}

void pop_frame() {
  CallFrame* f = --frames_top;
  top = arguments;
  arguments = f->previous_arguments;
}

}  // namespace kiv::stack

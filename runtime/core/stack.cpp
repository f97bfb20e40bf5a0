/*
 * Holds the interpreter's three stacks. The data stack of cells is a fixed series, with bottom,
 * arguments, top and end pointing into it. The call frames and name records live in kivsys memory
 * outside the collector, so a mark callback roots the contexts they name. Unwinding a frame
 * restores the caller's arguments pointer from the frame. A Mark can later roll back all four
 * stack tops at once.
 */
#include "runtime/core/stack.h"

#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/cycle.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/platform/platform.h"
#include "runtime/base/kivsys.h"

namespace kiv::stack {

Cell* bottom = nullptr;
Cell* arguments = nullptr;
Cell* top = nullptr;
Cell* end = nullptr;
memory::Node data_node = memory::kNullNode;
CallFrame* frames_bottom = nullptr;
CallFrame* frames_top = nullptr;
CallFrame* frames_end = nullptr;
NameRecord* names_bottom = nullptr;
NameRecord* names_top = nullptr;
NameRecord* names_end = nullptr;
uintptr_t native_floor = 0;
uint32_t body_symbol = 0;
uint32_t anon_symbol = 0;

namespace {


// Drops up to five cells, clamped at bottom, and calls cycle::reset before raising the overflow
// error.
[[noreturn]] void overflow() {
  top = top - 5 < bottom ? bottom : top - 5;
  cycle::reset();
  fire(Err::internal_stack_overflow);
}

// The contexts that frames name are roots: a frame may name a function
// whose only reference is being called.
void mark_frames() {
  for (CallFrame* f = frames_bottom; f < frames_top; ++f) {
    if (f->name_context) collector::mark_context(&f->name_context);
    if (f->callee_context) collector::mark_context(&f->callee_context);
  }
  for (NameRecord* n = names_bottom; n < names_top; ++n)
    if (n->name_context) collector::mark_context(&n->name_context);
}

}  // namespace

void init() {
  data_node = memory::alloc_fixed_series(kDataStackCells, sizeof(Cell), 0);
  memory::SeriesBuffer* b = memory::buffer_of(data_node);
  bottom = arguments = top = reinterpret_cast<Cell*>(b->data());
  end = bottom + kDataStackCells;
  for (Cell* c = bottom; c < end; ++c) *c = Cell{T_unset, 0, 0, 0};
  // Frames and name records are allocated outside the collector, which is why mark_frames is
  // registered below to mark their contexts.
  frames_bottom = frames_top = static_cast<CallFrame*>(kivsys::allocate(sizeof(CallFrame) * kCallStackFrames));
  frames_end = frames_bottom + kCallStackFrames;
  names_bottom = names_top = static_cast<NameRecord*>(kivsys::allocate(sizeof(NameRecord) * kCallStackFrames));
  names_end = names_bottom + kCallStackFrames;
  collector::add_mark_callback(mark_frames);
  uintptr_t low, high;
  platform::stack_bounds(&low, &high);
  // The floor lies 256 KiB above the native stack's low bound.
  native_floor = low + 256 * 1024;
}

// Separate from init because the `body` and `anon` words must already exist, which happens in
// runtime_words::init; a word cell's data2 is its symbol id.
void init_names() {
  body_symbol = words::body.data2;
  anon_symbol = words::anon.data2;
}

bool anonymous(uint32_t s) { return s == body_symbol || s == anon_symbol; }

void cells_overflow() { overflow(); }
void frames_overflow() { overflow(); }

// Clamps at bottom: with 3 cells on the stack, pop(5) leaves top at bottom.
void pop(uint32_t n) { top = (static_cast<uint32_t>(top - bottom) < n) ? bottom : top - n; }



// Reads the frame's result (the cell at arguments, or unset! when nothing was pushed) before the
// pointers move. It then restores the caller's arguments pointer and writes the result there.
void unwind_last() {
  CallFrame* f = --frames_top;
  Cell result = top == arguments ? Cell{T_unset, 0, 0, 0} : *arguments;
  top = arguments + 1;
  arguments = f->saved_args.at;
  *arguments = result;
}

void unwind_drop() {
  CallFrame* f = --frames_top;
  top = arguments;
  arguments = f->saved_args.at;
}

void pop_frame() {
  // With no frame left, the stack is reset to empty; the same reset follows when the frame just
  // popped was the last one.
  if (frames_top == frames_bottom) {
    arguments = top = bottom;
    return;
  }
  unwind_drop();
  if (frames_top == frames_bottom) arguments = top = bottom;
}

// Name records whose depth exceeds the open frame count belong to frames already gone, and are
// skipped rather than removed. For example, at depth 3 with records at 2, 4 and 5, the answer
// points just past the record at 2.
NameRecord* live_names_top() {
  uint32_t open = frame_depth();
  NameRecord* n = names_top;
  while (n > names_bottom && n[-1].at > open) --n;
  return n;
}

uint32_t call_depth() { return frame_depth() + static_cast<uint32_t>(live_names_top() - names_bottom); }

uint32_t function_name() {
  uint32_t found = 0;
  for_each_named_frame_newest([&found](const CallFrame& f, uint32_t) {
    found = f.name_symbol;
    // Answering false stops the walk at the newest named frame; found stays 0 when there is none.
    return false;
  });
  return found;
}

// Only the four pointers move back; cells above the restored top keep their contents.
void restore(const Mark& m) {
  top = m.top;
  arguments = m.arguments;
  frames_top = m.frames_top;
  names_top = m.names_top;
}

}  // namespace kiv::stack

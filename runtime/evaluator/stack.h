// The data stack and the call frames over it.
//
// The data stack is one fixed series of cells (it never moves), so Cell*
// pointers into it stay valid across allocations and collections. Every
// native, action and function reads its arguments from the arguments base
// of the current frame and writes its result into the first argument cell,
// the result slot.
//
// Invariants: bottom <= arguments <= top <= end; top is the next free cell.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::stack {

inline constexpr uint32_t kDataStackCells = 20000;
inline constexpr uint32_t kCallStackFrames = 15000;

extern Cell* bottom;
extern Cell* arguments;  // first argument cell of the current frame
extern Cell* top;        // next free cell
extern Cell* end;
extern memory::Node data_node;

// A call frame: the saved arguments base and what names the frame.
struct CallFrame {
  Cell* previous_arguments;
  uint32_t name_symbol;  // symbol id of the frame's name word (0 when none)
  uint32_t kind;
};

extern CallFrame* frames_bottom;
extern CallFrame* frames_top;  // next free frame
extern CallFrame* frames_end;

// Sets up both stacks (after the first series frame exists).
void init();

// Reserves a new cell on top, its contents not initialised. At the end of
// the stack it drops 5 cells and raises internal/stack-overflow.
Cell* push_cell();
inline Cell* push(const Cell& c) {
  Cell* slot = push_cell();
  *slot = c;
  return slot;
}
// Drops [n] cells, never below the bottom.
void pop(uint32_t n);
// The last cell pushed, or the bottom cell when the stack is empty.
inline Cell* last() { return top > bottom ? top - 1 : bottom; }
inline Cell* result() { return arguments; }
inline Cell* arg(int i) { return arguments + i; }
inline Cell* set_result(const Cell& c) {
  *arguments = c;
  return arguments;
}
inline void reset_top() { top = arguments; }
inline void keep_first() { top = arguments + 1; }

// Opens a native frame: the cells pushed after it are its arguments.
void push_native_frame(uint32_t name_symbol);
// Closes the top frame, leaving its result cell on the caller's stack.
void unwind();
// Closes the top frame and drops all of its cells.
void pop_frame();
// Frames open now, for error reports.
inline uint32_t frame_depth() { return static_cast<uint32_t>(frames_top - frames_bottom); }

// Keeps a native frame open for a C++ scope: the cells pushed inside are
// its arguments, and closing it leaves the result on the caller's stack.
class NativeFrame {
 public:
  explicit NativeFrame(uint32_t name_symbol = 0) { push_native_frame(name_symbol); }
  ~NativeFrame() {
    if (open_) unwind();
  }
  void close() {
    unwind();
    open_ = false;
  }
  NativeFrame(const NativeFrame&) = delete;
  NativeFrame& operator=(const NativeFrame&) = delete;

 private:
  bool open_ = true;
};

}  // namespace kiv::stack

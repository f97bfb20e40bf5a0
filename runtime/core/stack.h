// The data stack and the call stack.
//
// The data stack is one fixed series of cells (it never moves), so Cell*
// pointers into it stay valid across allocations and collections. Every
// native, action and function reads its arguments from the arguments base
// of the current frame and writes its result into the first argument cell,
// the result slot. When the caller closes the frame, that cell becomes the
// newest cell of the caller's frame, so nested calls build the outer call's
// arguments in place.
//
// Invariants: bottom <= arguments <= top <= end; top is the next free cell.
// Every call frame records the arguments base of its caller.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::stack {

inline constexpr uint32_t kDataStackCells = 20000;
inline constexpr uint32_t kCallStackFrames = 12000;

extern Cell* bottom;
extern Cell* arguments;  // first argument cell of the current frame
extern Cell* top;        // next free cell
extern Cell* end;
extern memory::Node data_node;

// Frame kinds and flags.
enum FrameKind : uint32_t {
  kFunctionFrame = 1,  // a function! call
  kNativeFrame = 2,    // a native, action or routine call; a paren; one argument
  kTryFrame = 4,
  kTryAllFrame = 5,
  kCatchFrame = 6,
  kBlockFrame = 7,     // an evaluated block, named <body>
  kLoopFrame = 8,
};
inline constexpr uint32_t kKindMask = 0xF;
inline constexpr uint32_t kFunctionBody = 1u << 4;  // the target of return and exit
inline constexpr uint32_t kInterpreted = 1u << 5;   // pushed by the interpreter

// The caller's arguments base that a frame keeps, to be put back as it
// closes: its address, which the data stack (never moving) keeps good.
struct SavedBase {
  Cell* at;
  // Its index in cells from the bottom, as the calls listed show it.
  explicit operator int32_t() const { return static_cast<int32_t>(at - bottom); }
};

// The name's context and symbol are in a word's order (its data1 and
// data2), so that a frame's push copies them in one move.
struct CallFrame {
  uint32_t flags;           // kind and flags above
  memory::Node name_context;  // the context of the name word (0 when unbound)
  uint32_t name_symbol;     // symbol id of the frame's name (0 when none)
  memory::Node callee_context;
  SavedBase saved_args;     // the caller's arguments base
  uint32_t kind() const { return flags & kKindMask; }
};

extern CallFrame* frames_bottom;
extern CallFrame* frames_top;  // next free frame
extern CallFrame* frames_end;

// A set-word whose value is being evaluated names that evaluation as a
// frame of its own would (the where of an error raised in it, the stack
// names, the calls listed), without a frame: a record on a stack of its
// own noting how many frames were open when it began, so that it sorts
// just above them. The records are taken off as frames are: by the code
// that noted them, or by restore() after an error or an exit.
struct NameRecord {
  uint32_t at;  // frames open when noted
  memory::Node name_context;  // in a word's order, as a frame's
  uint32_t name_symbol;
  SavedBase saved_args;  // the arguments base then, as a frame's
};
extern NameRecord* names_bottom;
extern NameRecord* names_top;  // next free record
extern NameRecord* names_end;

// Sets up both stacks (after the first series frame exists).
void init();
// Caches the names the stacks skip (<body>, <anon>); after the runtime
// words exist.
void init_names();
// The frame names that name nothing: <body> and <anon>.
extern uint32_t body_symbol;
extern uint32_t anon_symbol;

// Reserves a new cell on top, its contents not initialised. At the end of
// the stack it drops 5 cells and raises internal/stack-overflow.
[[noreturn]] void cells_overflow();
inline Cell* push_cell() {
  if (top + 1 >= end) cells_overflow();
  return top++;
}
inline Cell* push(const Cell& c) {
  Cell v = c;  // [c] may live in a buffer that the overflow check cannot move
  Cell* slot = push_cell();
  *slot = v;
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
inline uint32_t index_of(const Cell* c) { return static_cast<uint32_t>(c - bottom); }

// The lowest native stack address the evaluator may reach: deep Kiv
// recursion raises internal/stack-overflow well before the thread's own
// stack runs out. Set by init() for the thread that runs the evaluator.
extern uintptr_t native_floor;
[[noreturn]] void frames_overflow();

// push_frame_at's work for a caller that has made sure of the room on the
// frame stack and of the native stack's margin (push_frame_at's checks).
inline void push_frame_unchecked(Cell* base, uint32_t flags, uint32_t name_symbol, memory::Node name_context,
                                 memory::Node callee_context) {
  *frames_top++ = CallFrame{flags, name_context, name_symbol, callee_context, SavedBase{arguments}};
  arguments = base;
}
// Opens a frame: the cells pushed after it are its arguments. A function
// call's frame names the function's context ([callee_context]).
// [base]: the top, for callers that hold it in hand (no reload of it
// after the frame's stores).
inline void push_frame_at(Cell* base, uint32_t flags, uint32_t name_symbol, memory::Node name_context,
                          memory::Node callee_context) {
  char here;
  if (frames_top >= frames_end || reinterpret_cast<uintptr_t>(&here) < native_floor) frames_overflow();
  push_frame_unchecked(base, flags, name_symbol, name_context, callee_context);
}
inline void push_frame(uint32_t flags, uint32_t name_symbol, memory::Node name_context = memory::kNullNode,
                       memory::Node callee_context = memory::kNullNode) {
  push_frame_at(top, flags, name_symbol, name_context, callee_context);
}
// Whether the native stack is well above its floor: short ways that leave
// out steps checking it (a frame's push, a walk's) are taken only there,
// beyond the depth those steps would reach, so that they skip no
// stack-overflow (sanitizer builds' larger frames included).
inline constexpr uintptr_t kNativeMargin = 4096;
[[gnu::always_inline]] inline bool well_above_native_floor() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - kNativeMargin >= native_floor;
}
// The same test measured at the stack pointer, which lies at or below the
// frame's address (a test a few bytes stricter), read without setting up a
// frame pointer as the frame's address would: for short ways that are
// otherwise leaf code.
[[gnu::always_inline]] inline bool sp_well_above_native_floor() {
#if defined(__x86_64__)
  uintptr_t sp;
  asm("mov %%rsp, %0" : "=r"(sp));
  return sp - kNativeMargin >= native_floor;
#else
  return well_above_native_floor();
#endif
}
// The same check for code that recurses without opening a frame.
inline void check_native_depth() {
  char here;
  if (reinterpret_cast<uintptr_t>(&here) < native_floor) frames_overflow();
}
// Notes the name of a set-word (see NameRecord); checked as a frame's push.
inline void push_name(uint32_t name_symbol, memory::Node name_context) {
  char here;
  if (names_top >= names_end || reinterpret_cast<uintptr_t>(&here) < native_floor) frames_overflow();
  *names_top++ = NameRecord{static_cast<uint32_t>(frames_top - frames_bottom), name_context, name_symbol,
                            SavedBase{arguments}};
}
inline void pop_name() { --names_top; }
inline void push_native_frame(uint32_t name_symbol) { push_frame(kNativeFrame, name_symbol); }
// Closes the top frame, leaving its first cell as the caller's newest.
inline void unwind() {
  CallFrame* f = --frames_top;
  if (top == arguments) *arguments = Cell{T_unset, 0, 0, 0};
  top = arguments + 1;
  arguments = f->saved_args.at;
}
// The same, with that cell moved into [out], the cell just below the
// frame's first (a call's slot for its callee), the top then above [out].
// [base]: the frame's arguments base (out + 1), which the caller knows.
inline void unwind_into(Cell* out, Cell* base) {
  CallFrame* f = --frames_top;
  *out = top == base ? Cell{T_unset, 0, 0, 0} : *base;
  top = base;  // out + 1
  arguments = f->saved_args.at;
}
// The same as unwind, and copies that cell into the caller's first cell.
void unwind_last();
// Closes the top frame and drops all of its cells.
void unwind_drop();
void pop_frame();

inline uint32_t frame_depth() { return static_cast<uint32_t>(frames_top - frames_bottom); }
inline CallFrame* top_frame() { return frames_top > frames_bottom ? frames_top - 1 : nullptr; }

// The frames and set-word names together, the positions that errors note
// and for_each_named_frame counts.
uint32_t call_depth();
// The symbol of the nearest frame (or set-word name) not named <body> or
// <anon>; 0 when none.
uint32_t function_name();
// The frames up to position [depth] (see call_depth), oldest first, that
// are not named <body> or <anon>; a set-word name comes as a native frame.
template <class F>
void for_each_named_frame(uint32_t depth, F&& f);
// The same, all of them, newest first, each with its position; [f]
// answers false to stop.
template <class F>
void for_each_named_frame_newest(F&& f);
bool anonymous(uint32_t symbol);

// Saves and restores the stack pointers around a section that may leave
// by an error (try, the console's evaluation).
struct Mark {
  Cell* top;
  Cell* arguments;
  CallFrame* frames_top;
  NameRecord* names_top;
};
inline Mark mark() { return Mark{top, arguments, frames_top, names_top}; }
void restore(const Mark& m);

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

// A set-word name as the frame it stands for.
inline CallFrame as_frame(const NameRecord& n) {
  return CallFrame{kNativeFrame | kInterpreted, n.name_context, n.name_symbol, memory::kNullNode, n.saved_args};
}
// The records that sort among the open frames: one noted above more
// frames than are open now was left by code that closed frames without
// restore() and counts for nothing.
NameRecord* live_names_top();
inline bool named(const CallFrame& f) { return f.name_symbol && !anonymous(f.name_symbol); }

template <class F>
void for_each_named_frame(uint32_t depth, F&& f) {
  const NameRecord* names_live = live_names_top();
  const NameRecord* n = names_bottom;
  uint32_t position = 0;
  for (CallFrame* fr = frames_bottom; position < depth; ++fr) {
    for (; n < names_live && n->at <= static_cast<uint32_t>(fr - frames_bottom) && position < depth; ++n, ++position) {
      CallFrame as = as_frame(*n);
      if (named(as)) f(as);
    }
    if (fr >= frames_top || position >= depth) break;
    if (named(*fr)) f(*fr);
    ++position;
  }
}

template <class F>
void for_each_named_frame_newest(F&& f) {
  const NameRecord* n = live_names_top();
  uint32_t position = call_depth();
  for (CallFrame* fr = frames_top;;) {
    uint32_t below = static_cast<uint32_t>(fr - frames_bottom);
    for (; n > names_bottom && n[-1].at >= below; --n) {
      CallFrame as = as_frame(n[-1]);
      --position;
      if (named(as) && !f(as, position)) return;
    }
    if (fr == frames_bottom) return;
    --fr;
    --position;
    if (named(*fr) && !f(*fr, position)) return;
  }
}

}  // namespace kiv::stack

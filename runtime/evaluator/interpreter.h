// The interpreter: walks blocks of code, evaluating one expression after
// another, calling functions, natives, actions and routines with the
// arguments taken from the code that follows them, and operators infix,
// strictly from left to right.
//
// Invariants:
// - Every expression evaluated as a sub-expression leaves exactly one new
//   cell, its result, at the data-stack top it started from.
// - Errors are C++ exceptions (KivError); the section that catches one
//   restores the stack pointers it saved (stack::Mark).
// - break, continue, return, exit and throw are cheap status returns: the
//   exit is recorded in `pending` (with its value in exit_value and, for
//   throw, its name in exit_name), every routine on the way returns at once
//   (evaluation routines answer null or false), and the catcher restores
//   the stack pointers it saved and clears `pending`. Code that changes
//   process state around an evaluation (a function context's values, the
//   direct slots, the tracing state) restores it on every path, exits and
//   errors included.
// - Addresses the interpreter keeps between evaluations are good only
//   while epoch::moves is unchanged since they were read: the direct
//   slots below are dropped at once whenever it is bumped (so a read
//   compares no stamp), other caches compare it. A walk's end of code is
//   good only while epoch::shrinks is unchanged (live_end).
// - Shortcuts that skip a step with events of its own (an operand or an
//   argument word taken as its value without evaluating it) run only while
//   tracing is off, and only where the general path gives the same result,
//   errors included.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/context.h"
#include "runtime/core/epoch.h"
#include "runtime/core/memory.h"
#include "runtime/core/stack.h"
#include "runtime/core/word.h"

namespace kiv::interp {

enum class Exit : uint8_t { kNone, kBreak, kContinue, kReturn, kExit, kThrow };

extern Exit pending;
extern Cell exit_value;  // break/return value, thrown value
extern Cell exit_name;   // the name of a throw, unset when none
// The walk of a block under way: the block, its first cell and the start
// of the expression being evaluated. Walks link themselves on the native
// stack, innermost first (an error unwinding one takes it off the chain),
// and note only a pointer per expression: the position of an error is
// worked out when it is raised. The pointers stay good for the walk's
// length, as the collector leaves in place a buffer the native stack
// points into.
struct Walk {
  Walk* outer;
  Cell code;
  const Cell* head;
  const Cell* pos;
};
extern Walk* walking;
// A walk entered on the chain for its scope.
struct WalkScope : Walk {
  WalkScope(const Cell& code, const Cell* head, const Cell* pos) : Walk{walking, code, head, pos} { walking = this; }
  ~WalkScope() { walking = outer; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;
};
// The block being evaluated, at the current expression of its innermost
// walk; unset when none is under way.
Cell code_position();

void init();

// Carries a pending exit (a throw or break raised in an on-change*
// handler) up through runtime code that cannot answer a status, such as
// an assignment firing the handler; the block walk above turns it back
// into a status return, with `pending` still set.
struct ExitUnwind {};

// Sets an exit in motion; answers false (so callers can `return raise_exit(...)`).
bool raise_exit(Exit e, const Cell* value = nullptr, const Cell* name = nullptr);
// Takes the pending exit, answering it; clears `pending`.
inline Exit take_exit() {
  Exit e = pending;
  pending = Exit::kNone;
  return e;
}

// How eval_expression, eval_code and eval_path evaluate, and where the
// result goes; combine with |.
enum class Eval : uint32_t {
  kToFrame = 0,                 // the result goes into the current frame's first cell
  kPush = 1u << 0,              // the result is pushed, as a sub-expression's
  kNoInfix = 1u << 1,           // an infix operator after the value is left alone
  kFunctionsAsValues = 1u << 2, // a function value met is the result, not called
  kInfix = 1u << 3,             // eval_code: called as an infix operator
  kSet = 1u << 4,               // eval_path: assigns the current frame's first cell
  kGet = 1u << 5,               // eval_path: reads without calling functions
  kCase = 1u << 6,              // eval_path: selects case-sensitively
};
constexpr Eval operator|(Eval a, Eval b) {
  return static_cast<Eval>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has(Eval flags, Eval flag) { return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(flag)) != 0; }
// The flag when [on], else none.
constexpr Eval when(bool on, Eval flag) { return on ? flag : Eval::kToFrame; }

// Evaluates a block (or paren) from its index to its tail under a <body>
// frame. The result is the newest cell of the caller's frame, or with
// [chain] is also copied into the caller's first cell. Answers false when
// an exit is pending.
bool eval_block(const Cell& block, bool chain);

// Evaluates a block (or paren) from its index to its tail and pushes its
// value, for the blocks the control natives choose or repeat and for
// parens. While tracing is off it opens no frame: a <body> frame is never
// the where of an error and no exit lands on it, so only the frame count
// an error notes (its stack depth) can tell. While tracing it runs as
// eval_block. Answers false when an exit is pending.
bool eval_in_place(const Cell& block);
// eval_in_place for a block found needing a walk (a loop's body): no
// plain value is looked for first, which would give the same value.
bool walk_in_place(const Cell& block);

// Evaluates a function body on the call's own frame, the function's
// arguments and locals being its cells: the expressions run above them
// and the result goes into [out] (the frame's first cell, or the caller's
// cell for it). stack::arguments and the top are left above the locals,
// for the caller to put back. Answers false when an exit is pending.
bool eval_body(const Cell& body, Cell* out);

// Evaluates one expression starting at [pos] (cells of [code], up to
// [end], which must be live: see live_end); its result is pushed (Eval::kPush) or written into the current
// frame's first cell. Reads kNoInfix and kFunctionsAsValues too. Answers
// the position after the expression, or null when an exit is pending.
Cell* eval_expression(Cell* pos, Cell* end, const Cell* code, Eval flags);
// An argument's expression, pushed: eval_expression's result, taken
// without its general walk when it is plain (a word or literal and number
// operators the infix loop computes: `n - 1`, `i < 10`). For arguments
// that value_as_it_stands did not take; [no_infix] as there.
Cell* eval_argument(Cell* pos, Cell* end, const Cell* code, bool no_infix);
// The code positions where a plain expression (see plain_value_on_top)
// was last looked for in vain, so that it is not tried there again and
// again (`n: n + f 1`). Only a hint: a position forgotten, or reused by
// other code, just tries once more, which answers the same either way.
struct NotPlain {
  static constexpr uint32_t kSize = 1024;
  const Cell* at[kSize] = {};
  static uint32_t slot(const Cell* pos) { return (reinterpret_cast<uintptr_t>(pos) >> 4) & (kSize - 1); }
  bool has(const Cell* pos) const { return at[slot(pos)] == pos; }
  void note(const Cell* pos) { at[slot(pos)] = pos; }
};
extern NotPlain not_plain;

// The value of the word or literal [c] when reading it raises nothing and
// it is pushed as it stands: a word's value at hand (word_slot), a
// literal that is its own result; null otherwise. The first step of a
// plain expression.
inline const Cell* plain_cell(const Cell& c);

// While tracing is off, writes the value of the plain expression at
// [pos] (as eval_argument takes it) onto the top of the data stack
// without pushing it and answers the position after it; null, with
// nothing done, when it is not plain, was last found not plain there, or
// the stack has no room. Nothing it evaluates can raise, report or
// allocate, so a caller may drop the value and evaluate [pos] again.
Cell* plain_value_on_top(Cell* pos, Cell* end);
// The cells of a block or paren from its index up to its tail, and its
// first cell. The addresses stay good until something may allocate.
struct BlockCells {
  Cell code;
  Cell* head;
  Cell* pos;
  Cell* end;
};
// The cells of a block from its index, its tail in [end] and its first
// cell in [head].
inline Cell* cells_from(const Cell& series, Cell** end, Cell** head_out) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(series));
  Cell* head = *head_out = reinterpret_cast<Cell*>(b->head_ptr());
  *end = reinterpret_cast<Cell*>(b->tail_ptr());
  int32_t i = series_head(series);
  Cell* p = head + (i < 0 ? 0 : i);
  return p > *end ? *end : p;
}
inline BlockCells block_cells_of(const Cell& block) {
  BlockCells b{block, nullptr, nullptr, nullptr};
  b.pos = cells_from(block, &b.end, &b.head);
  return b;
}
// The former form with bool arguments, kept until the code written against
// it is converted.
[[deprecated("pass Eval flags")]] inline Cell* eval_expression(Cell* pos, Cell* end, const Cell* code, bool no_infix,
                                                               bool sub, bool functions_as_values) {
  return eval_expression(pos, end, code,
                         when(no_infix, Eval::kNoInfix) | when(sub, Eval::kPush) |
                             when(functions_as_values, Eval::kFunctionsAsValues));
}

// Whether a value met in code is its own result, with no trace event but
// push: every type that eval_expression does not treat on its own.
inline bool self_evaluating(TypeId t) {
  switch (t) {
    case T_paren: case T_set_word: case T_set_path: case T_get_word: case T_lit_word: case T_word:
    case T_path: case T_get_path: case T_lit_path: case T_op: case T_native: case T_action:
    case T_function: case T_routine:
      return false;
    default:
      return true;
  }
}

// Whether a word's value is pushed as it stands when the word is
// evaluated: not unset (an error), a function to call or an operator.
inline bool pushed_as_value(TypeId t) {
  switch (t) {
    case T_unset: case T_native: case T_action: case T_function: case T_routine: case T_op:
      return false;
    default:
      return true;
  }
}

// The value of an argument at [pos] (before [end]) when it needs no
// expression of its own, else null: not followed by a word holding an
// operator ([no_infix]: none is taken), a value that is its own result
// (a literal block goes straight from the code into the argument cell) or
// a word whose evaluation would push its value (reading it raises the
// errors the expression would). Used while tracing is off: the
// expression would report its steps.
inline const Cell* value_as_it_stands(const Cell* pos, const Cell* end, bool no_infix);

// The end of the code still to walk from [pos]: code can shorten (or
// clear) its own block, so [end] is cut to the block's current tail
// whenever [pos] lies in the block's buffer. The cells past the tail are
// dead and may hold freed nodes. Read it again after every evaluation.
inline Cell* live_end(const Cell* code, const Cell* pos, Cell* end) {
  if (!code) return end;
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*code));
  if (pos < reinterpret_cast<Cell*>(b->data()) || pos > reinterpret_cast<Cell*>(b->end_ptr())) return end;
  Cell* tail = reinterpret_cast<Cell*>(b->tail_ptr());
  return tail < end ? tail : end;
}
// The same, cheaply: [seen] is the value epoch::shrinks had when [end]
// was last known live; while no block has shrunk since, [end] stands and
// no buffer is looked up. Updates [seen].
inline Cell* live_end(const Cell* code, const Cell* pos, Cell* end, uint32_t& seen) {
  if (__builtin_expect(seen == epoch::shrinks, 1)) return end;
  seen = epoch::shrinks;
  return live_end(code, pos, end);
}

// One expression, for any, all, case, reduce and do/next; the result is
// pushed ([sub]) or copied into the current frame's first cell. Answers the next position, or null when an exit is
// pending; [end] is cut to the code's current tail (see live_end).
Cell* eval_next(const Cell* code, Cell* pos, Cell*& end, bool sub);

// Calls a callable value found in code at [pos] - 1 (or named by [name]),
// taking its arguments from [pos]. [owner] is the object through which a
// method was reached (or null); [path] the path it was reached through.
// [flags]: kPush, kInfix.
Cell* eval_code(const Cell& fn, Cell* pos, Cell* end, const Cell* code, Eval flags, const Cell* path,
                const Cell* name, const Cell* owner, int apply_flags);
// The same for the commonest call: [fn] held by the word [name] (a
// word!), its result pushed.
Cell* call_word(const Cell& fn, Cell* pos, Cell* end, const Cell* code, const Cell& name);

// Evaluates a path value in code. [flags]: kSet assigns the current
// frame's first cell, kGet reads without calling functions; kPush, kCase.
Cell* eval_path(const Cell& path, Cell* pos, Cell* end, const Cell* code, Eval flags);
// Sets [path] to the value at [value], a cell of the data stack below the
// top; as eval_path with kSet ([flags]: kPush, kCase).
Cell* set_path(const Cell& path, Cell* value, Cell* pos, Cell* end, const Cell* code, Eval flags);
// The former form with bool arguments, as for eval_expression.
[[deprecated("pass Eval flags")]] inline Cell* eval_path(const Cell& path, Cell* pos, Cell* end, const Cell* code,
                                                         bool set, bool get, bool sub, bool case_sensitive) {
  return eval_path(path, pos, end, code,
                   when(set, Eval::kSet) | when(get, Eval::kGet) | when(sub, Eval::kPush) |
                       when(case_sensitive, Eval::kCase));
}

// Calls the operator [op] (its wrapped type in its header), reached
// through the word [name], whose two operands are already at [left] and
// above, checking the right one's type as a call through the code does.
void call_operator(const Cell& op, const Cell& name, Cell* left);

// Runs a native, action or routine whose arguments are in the current
// frame; the result is the frame's first cell. [refinements]: a native's
// or action's refinement positions (-1 when not used); routines take none.
void invoke(const Cell& f, const int32_t* refinements);

// Calls a function value whose arguments (and locals) are already on the
// data stack above a frame the caller pushed. Answers false on an exit.
bool call_function(const Cell& fn, memory::Node owner_context);

// Direct value slots: where a word read finds the values of the global
// context and of the running function without looking up any node. A
// context named here (global_ctx, frame_ctx) always has its values at
// the address beside it: whenever a buffer may move or a node be
// renumbered (epoch::moved), both names are set to kNoFrame, which no
// word's context matches, so a read takes the slow way, which reads them
// again. `stamp` is the epoch::moves of that last reading. frame_ctx
// always agrees with that context's own stack position (every writer of
// that position, call_function, keeps the pair in step).
struct DirectSlots {
  uint32_t stamp;
  memory::Node frame_ctx;
  Cell* frame_values;
  memory::Node global_ctx;
  Cell* global_values;
};
extern DirectSlots direct;
inline constexpr memory::Node kNoFrame = 0xFFFFFFFFu;  // never a node

// Reads the global context's values address again, and forgets the frame
// pair (its node may have been renumbered); stamps them with epoch::moves.
void refresh_direct();

// A slot's address, which the caller's test for none need not test again.
[[gnu::always_inline]] inline Cell* at_hand(Cell* slot) {
  if (!slot) __builtin_unreachable();
  return slot;
}
// The value cell of a word of the global context or of the running
// function when the direct slots name its context, else null. Such a cell is
// read and written as it stands (neither context reports changes).
inline Cell* direct_slot(const Cell& w) {
  int32_t index = static_cast<int32_t>(w.data3);
  if (index < 0) return nullptr;
  if (w.data1 == direct.frame_ctx) return at_hand(direct.frame_values + index);
  if (w.data1 == direct.global_ctx) return at_hand(direct.global_values + index);
  return nullptr;
}

// The value of a word, with the reading errors of contexts.
Cell* word_value_slow(const Cell& word);
inline Cell* word_value(const Cell& w) {
  int32_t index = static_cast<int32_t>(w.data3);
  if (index >= 0) {
    if (w.data1 == direct.frame_ctx) return direct.frame_values + index;
    if (w.data1 == direct.global_ctx) return direct.global_values + index;
  }
  return word_value_slow(w);
}

// The value cell [index] of the context [ctx] when its values are at hand
// (a running function's on the stack, any other's in their buffer), else
// null; [for_store] also answers null for an object's field unless a
// store is all its assignment takes (word::quiet_field).
inline Cell* held_slot(memory::Node ctx, int32_t index, bool for_store) {
  if (!ctx || index < 0) return nullptr;
  const Cell* cc = context::cell_of(ctx);
  if (cc->header & context::kValuesOnStack) return cc->data2 ? stack::bottom + (cc->data2 - 1) + index : nullptr;
  if (for_store && (!cc->data2 || context::kind_of(*cc) == context::kObject))
    return cc->data2 ? word::quiet_field(ctx, index) : nullptr;
  return reinterpret_cast<Cell*>(memory::buffer_of(cc->data2)->head_ptr()) + index;
}

// The value cell of a bound word when its context has its values at hand
// (not a function's context between calls); null otherwise, where a read
// would raise an error or go through its object. For looking ahead
// without raising.
inline const Cell* word_slot(const Cell& w) {
  if (Cell* v = direct_slot(w)) return v;
  return held_slot(w.data1, static_cast<int32_t>(w.data3), false);
}

// The value cell a set-word's assignment stores into when a store is all
// it takes: a bound word of the running function's context or of the
// global context, of a context whose values are at hand and that reports
// no changes (not an object's), or an object's field already marked
// changed that no change handler hears of. Null when the assignment must
// go through word::set.
inline Cell* assign_slot(const Cell& w) {
  if (Cell* v = direct_slot(w)) return v;
  return held_slot(w.data1, static_cast<int32_t>(w.data3), true);
}
// The value cell of a bound word of the running function's context when
// the direct slots name it, else null: its stores count no changed
// callable binding (context::callables_changed).
inline Cell* frame_slot(const Cell& w) {
  int32_t index = static_cast<int32_t>(w.data3);
  return index >= 0 && w.data1 == direct.frame_ctx ? direct.frame_values + index : nullptr;
}

// Counts a store into [slot], one that assign_slot answered, that
// changes a callable binding (context::callables_changed), unless the
// slot is a running function's, on the data stack. Inline: a call would
// make the hot stores' callers read their globals again after it.
inline void count_callable_store(const Cell* slot) {
  if (slot < stack::bottom || slot >= stack::end) context::changed_callable();
}
// Whether the header of [slot] differs from [header], compared where it
// lies in memory: written plainly, the compiler loads the header into a
// register to keep it for the rare test that follows, an instruction more
// on the hottest stores.
[[gnu::always_inline]] inline bool header_differs(const Cell* slot, uint32_t header) {
#if defined(__x86_64__)
  bool differs;
  asm("cmpl %2, %1" : "=@ccne"(differs) : "m"(slot->header), "ri"(header));
  return differs;
#else
  return slot->header != header;
#endif
}
// Whether the value a store replaces, one of another header than the
// value stored, is callable. A running function's locals start as none,
// so their first stores, which no count hears of, are told apart first.
[[gnu::always_inline]] inline bool replaces_callable(const Cell* slot) {
  return !has_type(*slot, T_none) && context::callable(*slot);
}
// The count of a store of [v] into [slot], one that assign_slot answered:
// a value with the header of the one it replaces is of its type, so only
// the value itself is tested then.
[[gnu::always_inline]] inline void note_store(const Cell* slot, const Cell& v) {
  if (__builtin_expect(context::callable(v), 0))
    count_callable_store(slot);
  else if (__builtin_expect(header_differs(slot, v.header), 0) && replaces_callable(slot))
    count_callable_store(slot);
}
// The same for a value with the header [header] that is never callable
// (a plain value of plain.h, a loop's counter): only a value of another
// type can be one to count, so an integer stored over an integer with
// the same header takes one comparison.
[[gnu::always_inline]] inline void note_plain_store(const Cell* slot, uint32_t header) {
  if (__builtin_expect(header_differs(slot, header), 0) && replaces_callable(slot)) count_callable_store(slot);
}

// Sets the bound word [w] to [v]: a plain store where assign_slot allows
// one, else through word::set (objects' change reports, special words).
inline void assign_word(const Cell& w, const Cell& v) {
  if (Cell* slot = assign_slot(w)) {
    note_store(slot, v);
    *slot = v;
    return;
  }
  Cell word = w;
  word::set(&word, v);
}
// assign_word for a value [v] that is never callable, whose header is
// [header].
inline void assign_plain(const Cell& w, const Cell& v, uint32_t header) {
  if (Cell* slot = assign_slot(w)) {
    note_plain_store(slot, header);
    *slot = v;
    return;
  }
  Cell word = w;
  word::set(&word, v);
}
// assign_word for a word most likely of the running function's own
// context, whose cells count no changed binding.
inline void assign_local(const Cell& w, const Cell& v) {
  if (Cell* slot = frame_slot(w)) *slot = v;
  else assign_word(w, v);
}

// Whether the word [w] after a value in code may make an infix call of
// it: true unless its value is at hand through the direct slots and is
// no operator (eval_expression's look-ahead then takes none).
inline bool operator_word(const Cell& w) {
  const Cell* slot = direct_slot(w);
  return !slot || has_type(*slot, T_op);
}

inline const Cell* plain_cell(const Cell& c) {
  if (has_type(c, T_word)) {
    const Cell* v = word_slot(c);
    return v && pushed_as_value(type_of(*v)) ? v : nullptr;
  }
  return self_evaluating(type_of(c)) && pushed_as_value(type_of(c)) ? &c : nullptr;
}

inline const Cell* value_as_it_stands(const Cell* pos, const Cell* end, bool no_infix) {
  if (!no_infix && pos + 1 < end && has_type(pos[1], T_word) && operator_word(pos[1])) return nullptr;
  if (has_type(*pos, T_block) || self_evaluating(type_of(*pos))) return pos;
  if (has_type(*pos, T_word)) {
    const Cell* v = word_value(*pos);
    if (pushed_as_value(type_of(*v))) return v;
  }
  return nullptr;
}

// Calls [fn] with the [count] argument values at [args] (in spec order,
// no refinements), leaving the result in *out. Used by runtime code that
// calls back into Kiv (sort comparators, change handlers).
bool call_with(const Cell& fn, const Cell* args, int count, Cell* out);

// Argument descriptor support: the cell layout of a function value.
namespace fn {
// function! / routine!: data1 context node, data2 spec node, data3 info
// block node (five cells: body, argument cache, compiled entry, op!
// source, owner context).
// native! / action!: data1 the native or action number, data2 spec node,
// data3 node of a two-cell block (context, argument cache).
// op!: header bits 16-23 the wrapped type, the rest copied from it.
inline TypeId wrapped_type(const Cell& op) { return op_wrapped_type(op); }
// The argument descriptor, built on first use.
Cell descriptor(const Cell& f);
// The word naming argument (or refinement) [i] of [f] in its spec, for
// error reports; none when there is none.
Cell argument_word(const Cell& f, int i);
// Argument kinds in the descriptor's typeset headers (bits 20-21).
enum ArgKind : uint32_t { kEvaluated = 0, kUnevaluated = 1, kQuoted = 2, kReturnSpec = 3 };
inline ArgKind arg_kind(const Cell& ts) { return static_cast<ArgKind>((ts.header >> 20) & 3); }
}  // namespace fn

// The natives table: the native! value holds its entry's number.
using NativeFn = void (*)(const int32_t* refinements);
inline constexpr int kMaxNatives = 120;
int register_native(NativeFn fn);  // answers its 1-based number
namespace detail {
extern NativeFn natives[kMaxNatives];
extern int native_count;
}  // namespace detail
// The native numbered [number], or null for a number none has; inline:
// every native call looks its entry up.
inline NativeFn native_at(int number) {
  return static_cast<unsigned>(number - 1) < static_cast<unsigned>(detail::native_count) ? detail::natives[number - 1]
                                                                                          : nullptr;
}
inline int native_count() { return detail::native_count; }

// The 62 action entry points: marshal the frame's arguments and the
// refinement integers for the type's implementation.
void call_action(int action, const int32_t* refinements);

}  // namespace kiv::interp

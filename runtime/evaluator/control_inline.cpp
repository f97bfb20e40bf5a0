#include "runtime/evaluator/control_inline.h"

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/word_table.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/arguments.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives_internal.h"
#include "runtime/evaluator/plain.h"
#include "runtime/core/stack.h"

namespace kiv::interp::inline_control {

namespace {

constexpr int kMaxArgs = 3;

// How a native is run here: its entry point (argument_count gives how
// many arguments it takes), whether the first is a quoted word (repeat and foreach) that must stand
// literally in the code, and the argument typesets copied from its
// descriptor on first use (a typeset cell is its bits alone).
struct Plan {
  NativeFn body;
  bool quoted_first;
  bool ready;
  // The types the first argument takes, a bit for each type id: one
  // test where a value's type is checked without a call.
  uint64_t first_types;
  Cell types[kMaxArgs];
};
static_assert(kTypeCapacity <= 64, "a type id is a bit of a 64-bit mask");
Plan g_plans[natives::kCount + 1];

// The arguments each control native run in place takes, as its spec
// gives them (case's block; /all is a path, never run here).
constexpr int argument_count(int n) {
  switch (n) {
    case natives::n_either: case natives::n_repeat: case natives::n_foreach: return 3;
    case natives::n_if_: case natives::n_unless: case natives::n_while_: case natives::n_loop: return 2;
    default: return 1;
  }
}

[[gnu::noinline]] void make_plan(const Cell& f, int n) {
  Plan& p = g_plans[n];
  switch (n) {
    case natives::n_if_: p = Plan{natives::if_, false, false, 0, {}}; break;
    case natives::n_unless: p = Plan{natives::unless, false, false, 0, {}}; break;
    case natives::n_either: p = Plan{natives::either, false, false, 0, {}}; break;
    case natives::n_while_: p = Plan{natives::while_, false, false, 0, {}}; break;
    case natives::n_loop: p = Plan{natives::loop, false, false, 0, {}}; break;
    case natives::n_repeat: p = Plan{natives::repeat, true, false, 0, {}}; break;
    case natives::n_foreach: p = Plan{natives::foreach, true, false, 0, {}}; break;
    case natives::n_return_: p = Plan{natives::return_, false, false, 0, {}}; break;
    default: p = Plan{natives::case_, false, false, 0, {}}; break;
  }
  if (!p.body) fire(Err::internal_not_done);
  Cell d = fn::descriptor(f);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(d));
  const Cell* e = reinterpret_cast<const Cell*>(b->head_ptr());
  int k = 0;
  for (uint32_t i = 0; i < b->length() && k < kMaxArgs; ++i)
    if (has_type(e[i], T_typeset)) p.types[k++] = e[i];
  p.first_types = 0;
  for (int t = 0; k > 0 && t < kTypeCapacity; ++t)
    if (typeset::has(p.types[0], t)) p.first_types |= uint64_t{1} << t;
  p.ready = true;
}

// Runs the native [n] ([f], reached through [name]) in place. [N] is the
// native's number when the caller knows it (the conditionals and return,
// the commonest by far: the compiler then folds their argument count,
// their choice and their body), 0 otherwise.
template <int N>
[[gnu::always_inline]] inline Cell* run_native(const Cell& f, int n, const Cell& name, Cell* pos, Cell* end,
                                               const Cell* code) {
  constexpr bool known = N != 0;
  const int index = known ? N : n;
  if (!g_plans[index].ready) make_plan(f, n);
  const Plan& plan = g_plans[index];
  const int count = argument_count(index);
  const bool quoted_first = !known && plan.quoted_first;
  // [end] is live on entry: it stands until some block shrinks.
  uint32_t seen = epoch::shrinks;
  // Room for the callee's slot and every argument is checked once, so
  // that each is written without a check of its own (an argument
  // evaluated by an expression leaves exactly one cell, checked there).
  // Near the end of the data stack the general call runs instead and
  // raises the overflow where it would.
  bool general = stack::top + count + 1 >= stack::end;
  if (quoted_first) {
    // Only a word (or, for foreach, a block of words) written in the code
    // is taken here; a paren, get-word or get-path there is evaluated by
    // the general call.
    Cell* e = live_end(code, pos, end);
    if (pos >= e || !(has_type(*pos, T_word) || (n == natives::n_foreach && has_type(*pos, T_block))))
      general = true;
  }
  if (general) return eval_code(f, pos, end, code, Eval::kPush, nullptr, &name, nullptr, 0);

  // The same cells and frame as a general call: the callee's slot, then
  // its frame with the arguments.
  Cell* slot = stack::top++;
  *slot = f;
  stack::push_frame(stack::kNativeFrame | stack::kInterpreted, name.data2, name.data1);
  int i = 0;
  if (quoted_first) {
    *stack::top++ = *pos++;
    i = 1;
  }
#pragma GCC unroll 3
  for (; i < count; ++i) {
    // The conditions of the conditionals (and return's value) are mostly
    // operator expressions.
    pos = arguments::fetch(pos, end, seen, code, f, name, i, &plan.types[i], known && i == 0);
    if (!pos) return nullptr;
  }
  if (trace::tracing && !trace::report(trace::kCall, code, pos, &f, &name)) return nullptr;

  // The conditionals choose here, as their natives would (0: none, -1:
  // the native runs itself), and evaluate the chosen block under their
  // frame.
  Cell* a = stack::arguments;
  int choice = natives::detail::conditional_choice(known ? N : n, a);
  Cell value;
  if (choice < 0) {
    int32_t refinements[1] = {-1};  // case/all is a path: never here
    if (N == natives::n_return_) natives::return_(refinements);
    else plan.body(refinements);
    if (pending != Exit::kNone) return nullptr;
    stack::unwind();
    value = stack::top[-1];
  } else {
    if (choice == 0) {
      value = cells::none_value;
    } else {
      if (!eval_in_place(a[choice])) return nullptr;
      value = stack::top[-1];
    }
    stack::unwind();
  }
  *slot = value;
  stack::top = slot + 1;
  if (trace::tracing && !trace::report(trace::kReturn, code, pos, stack::top - 1, &name)) return nullptr;
  return pos;
}

// Whether the conditional's call may be left out altogether: room on
// the stacks for what the call would push, and for a return at once from
// its chosen block (see quick_return), so that no overflow the general
// way would raise is skipped.
// [count]: the arguments its call takes.
inline bool room_for_call(int count) {
  return stack::top + count + 3 < stack::end && stack::frames_top + 1 < stack::frames_end &&
         stack::well_above_native_floor();
}

// run_native out of line, for the calls the short ways below decline:
// their own code stays small, and they leave by a jump here.
template <int N>
[[gnu::noinline]] Cell* run_native_apart(const Cell& f, int n, const Cell& name, Cell* pos, Cell* end,
                                         const Cell* code) {
  return run_native<N>(f, n, name, pos, end, code);
}

// The chosen block [chosen] of the conditional [N] walked under the
// frame and on the argument cells its call would have, the arguments as
// the fetch would leave them ([condition], then the blocks from [after]);
// its value pushed. Answers false when an exit is pending. room_for_call
// made sure of room for the frame, the cells and the walk's native stack,
// so none is checked again. Out of line: the conditional's own code stays
// as small as its commoner plain choices need.
template <int N>
[[gnu::noinline]] bool walk_chosen(const Cell& f, const Cell& name, const plain::Held& condition, const Cell* after,
                                   const BlockCells& chosen) {
  constexpr int count = argument_count(N);
  Cell* slot = stack::top;
  *slot = f;
  stack::push_frame_unchecked(slot + 1, stack::kNativeFrame | stack::kInterpreted, name.data2, name.data1,
                              memory::kNullNode);
  plain::store_whole(slot + 1, condition);
  for (int i = 0; i < count - 1; ++i) slot[2 + i] = after[i];
  stack::top = slot + 1 + count;
  // Tracing was off when the conditional began, and nothing that has run
  // since could turn it on.
  if (!plain::walk_cells<true>(chosen.code, chosen.head, chosen.pos, chosen.end)) return false;
  // The walk leaves its value on top, the frame as it found it.
  Cell value = stack::top[-1];
  stack::arguments = (--stack::frames_top)->saved_args.at;
  *slot = value;
  stack::top = slot + 1;
  return true;
}

// The conditional [N] (if, unless or either) whose condition is a plain
// expression (see plain.h) followed by its blocks written in the code:
// the condition is computed without a call and chooses here. When the
// chosen block is one plain expression too (`[n]`, `[x + 1]`), or none is
// chosen, no call is made at all: nothing in the condition or the block
// can raise, report or see the stack. Any other chosen block runs under
// the frame and on the argument cells the call would have. Anything else
// runs as the other natives.
template <int N>
[[gnu::noinline]] Cell* run_conditional(const Cell& f, const Cell& name, Cell* pos, Cell* end, const Cell* code) {
  constexpr int count = argument_count(N);
  plain::Held condition;
  Cell* after = room_for_call(count) && !trace::tracing ? plain::plain_value_in<true>(pos, end, condition) : nullptr;
  if (!after || after + (count - 1) > end) return run_native_apart<N>(f, N, name, pos, end, code);
  // Each block stands as it is: not an operator's left operand. Only the
  // last can be one, the cell after each other being a block.
  for (int i = 0; i < count - 1; ++i)
    if (!has_type(after[i], T_block)) return run_native_apart<N>(f, N, name, pos, end, code);
  Cell* next = after + (count - 1);
  if (next < end && has_type(*next, T_word) && operator_word(*next))
    return run_native_apart<N>(f, N, name, pos, end, code);
  // A plain value is never unset: either's strict test cannot raise.
  int choice = plain_choice(N, condition.truthy());
  if (choice == 0) {
    *stack::top++ = cells::none_value;
    return next;
  }
  // room_for_call made sure of room for the chosen block's plain value.
  Cell* chosen_end;
  Cell* chosen_head;
  Cell* chosen_pos = cells_from(after[choice - 1], &chosen_end, &chosen_head);
  if (chosen_pos < chosen_end && !not_plain.has(chosen_pos)) {
    if (plain::cells_value<true>(chosen_pos, chosen_end)) return next;
    if (pending != Exit::kNone) return nullptr;
  }
  BlockCells chosen{after[choice - 1], chosen_head, chosen_pos, chosen_end};
  if (!walk_chosen<N>(f, name, condition, after, chosen)) return nullptr;
  return next;
}

// Runs the conditional [N] by run_conditional unless its condition was
// found not plain there before, else as the other natives.
template <int N>
[[gnu::always_inline]] inline Cell* run_choice(const Cell& f, const Cell& name, Cell* pos, Cell* end,
                                               const Cell* code) {
  // With no cell for the condition, the general call raises the error.
  if (pos < end && !not_plain.has(pos)) return run_conditional<N>(f, name, pos, end, code);
  return run_native_apart<N>(f, N, name, pos, end, code);
}

// The plain value at [pos] (see plain_value_on_top) copied into [out];
// false, with nothing done, when there is none. Out of line: rarer than
// a word or literal.
[[gnu::noinline]] bool plain_value_into(Cell* pos, Cell* end, Cell* out) {
  if (!plain_value_on_top(pos, end)) return false;
  *out = *stack::top;  // written there, not pushed
  return true;
}

// `return` followed by a plain value (`return x`, `return none`, `return
// n * 2`: see plain_value_on_top): the exit is raised at once, without
// the callee's slot, the frame and the argument cell, which the exit's
// catcher would drop unseen. Taken only where the general call would
// raise no error and reach the same function body: the value is worked
// out without raising (anything else goes the general way), the type
// check passes, a function body lies below with no try/all frame first,
// and the stacks have room for what the general call pushes (it raises
// the overflow where it would). Answers false, with nothing done,
// otherwise.
[[gnu::always_inline]] inline bool quick_return(const Cell& f, Cell* pos, Cell* end) {
  if (pos >= end) return false;
  Cell value;
  if (const Cell* v = pos + 1 < end && has_type(pos[1], T_word) ? nullptr : plain_cell(*pos)) {
    // The commonest: a word or literal with no word after it.
    value = *v;
  } else if (!plain_value_into(pos, end, &value)) {
    return false;
  }
  // The plan's types are none until it is made: its test is made once
  // more after making it.
  const Plan& plan = g_plans[natives::n_return_];
  if (!((plan.first_types >> type_of(value)) & 1)) {
    if (plan.ready) return false;
    make_plan(f, natives::n_return_);
    if (!((plan.first_types >> type_of(value)) & 1)) return false;
  }
  if (stack::top + 2 >= stack::end || stack::frames_top >= stack::frames_end || !stack::sp_well_above_native_floor())
    return false;
  if (natives::detail::find_function_body(stack::frames_top) != natives::detail::Landing::kFound) return false;
  // raise_exit's work, written out: this is the whole of the call.
  // exit_name is read for a throw only, which always sets it: a return
  // leaves it as it is.
  pending = Exit::kReturn;
  exit_value = value;
  return true;
}

// `return`: quick_return, else the call as the other natives run.
[[gnu::noinline]] Cell* run_return(const Cell& f, const Cell& name, Cell* pos, Cell* end, const Cell* code) {
  if (quick_return(f, pos, end)) return nullptr;
  return run_native_apart<natives::n_return_>(f, natives::n_return_, name, pos, end, code);
}

}  // namespace

bool returns_at_once(Cell* pos, Cell* end) {
  if (!has_type(*pos, T_word)) return false;
  const Cell* f = word_slot(*pos);
  return f && has_type(*f, T_native) && f->data1 == natives::n_return_ && quick_return(*f, pos + 1, end);
}

Cell* run(const Cell& f, const Cell& name, Cell* pos, Cell* end, const Cell* code) {
  // Every case ends in a jump: no frame of its own.
  int n = static_cast<int>(f.data1);
  switch (n) {
    case natives::n_if_: return run_choice<natives::n_if_>(f, name, pos, end, code);
    case natives::n_unless: return run_choice<natives::n_unless>(f, name, pos, end, code);
    case natives::n_either: return run_choice<natives::n_either>(f, name, pos, end, code);
    case natives::n_return_: return run_return(f, name, pos, end, code);
    default: return run_native_apart<0>(f, n, name, pos, end, code);
  }
}

}  // namespace kiv::interp::inline_control

#include "runtime/evaluator/interpreter.h"

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/logic.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/control_inline.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/path_cache.h"
#include "runtime/evaluator/plain.h"
#include "runtime/evaluator/trace.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/integer.h"

#include <string_view>

namespace kiv::interp {

Exit pending = Exit::kNone;
Cell exit_value{T_unset, 0, 0, 0};
Cell exit_name{T_unset, 0, 0, 0};
Walk* walking = nullptr;
// Stamped one move behind, so that the first read refreshes it.
DirectSlots direct{~0u, kNoFrame, nullptr, kNoFrame, nullptr};
NotPlain not_plain;

namespace {

uint32_t g_set_path = 0;

inline bool callable(TypeId t) { return t == T_native || t == T_action || t == T_function || t == T_routine; }

void fill_error_context(KivError& e) {
  e.where_symbol = stack::function_name();
  e.near = code_position();
  e.depth = stack::call_depth();
  if (trace::active) trace::report_error(e);
}

}  // namespace

namespace plain {

// The value of [paren] when its cells are one plain expression without
// parens or paths of their own, written into [out]; false, with nothing
// done, otherwise (its first cell then noted as not plain). Out of line:
// rare in the walks that take plain expressions.
[[gnu::noinline]] bool plain_paren(const Cell& paren, Cell* out) {
  Cell* end;
  Cell* head;
  Cell* pos = cells_from(paren, &end, &head);
  if (pos == end || not_plain.has(pos)) return false;
  if (plain_expression<false, false>(pos, end, out) == end) return true;
  not_plain.note(pos);
  return false;
}

// plain_expression taking paths, for expressions the form without them
// did not take: the hot callers inline only that form. [out] is the top
// of the data stack, which must have room for two cells, as the general
// way takes two where a path is an operator's operand (the left operand
// pushed, the path's value above it).
[[gnu::noinline]] Cell* plain_with_paths(Cell* pos, Cell* end, Cell* out) {
  if (stack::top + 2 >= stack::end) return nullptr;
  return plain_expression<true>(pos, end, out);
}

// Cells that are one set-word and a plain value (`[a: a + 1]`), while
// tracing is off: the value is stored, where a store is all the
// assignment takes (see plain_set), and pushed, as the cells' walk would
// do it; nothing there could raise or report. Answers false otherwise,
// with nothing stored and [pos] noted as not plain. Out of line: rarer
// than a plain expression.
[[gnu::noinline]] bool plain_assignment(Cell* pos, Cell* end) {
  if (!trace::tracing && pos + 1 < end && !not_plain.has(pos + 1)) {
    Cell* slot = assign_slot(*pos);
    Held value;
    if (slot && plain_value_in(pos + 1, end, value) == end) {
      note_plain_store(slot, static_cast<uint32_t>(value.lo));
      store_whole(slot, value);
      store_whole(stack::top++, value);
      return true;
    }
  }
  not_plain.note(pos);
  return false;
}

// One plain expression reading paths (pushed: true), or cells not plain;
// [stops_early] when an expression in them ends before [end]. Cells
// returning at once were taken by cells_value already.
[[gnu::noinline]] bool other_cells(Cell* pos, Cell* end, bool stops_early) {
  if (!stops_early) {
    if (plain_with_paths(pos, end, stack::top) == end) {
      ++stack::top;
      return true;
    }
  }
  not_plain.note(pos);
  return false;
}

}  // namespace plain

namespace {

using namespace plain;

// The set-path [path] followed, from [pos], by a plain value (`obj/x: obj/x
// + 1`) that a store sets (path_cache::store_plain), while tracing is off:
// the value stored and written onto the top of the data stack (not
// pushed) without a nested expression or the set-path's name record
// (nothing in it can raise or look at the stack; store_plain declines
// where the record would not find room). Answers the position after the
// value; null, with nothing done, where the general way must evaluate it.
[[gnu::noinline]] Cell* plain_set_path(const Cell& path, Cell* pos, Cell* end) {
  if (trace::tracing || not_plain.has(pos)) return nullptr;
  // A set-path's value reads paths more often than not. The general way
  // takes two cells of the data stack (the value, then the path's result
  // placed above it), as plain_with_paths checks.
  Cell* next = plain_with_paths(pos, end, stack::top);
  if (!next || !path_cache::store_plain(path, stack::top)) {
    not_plain.note(pos);
    return nullptr;
  }
  return next;
}

}  // namespace

[[gnu::noinline]] Cell* plain::unnoted_statement(Cell* pos, Cell* end) {
  Cell* next = plain_set<true>(*pos, pos + 1, end);
  if (next) ++stack::top;
  return next;
}

[[gnu::noinline]] Cell* plain::plain_statement(Cell* pos, Cell* end) {
  if (pos + 1 >= end || not_plain.has(pos + 1)) return nullptr;
  return unnoted_statement(pos, end);
}

Cell* plain_value_on_top(Cell* pos, Cell* end) {
  if (trace::tracing || not_plain.has(pos)) return nullptr;
  return plain_on_top(pos, end);
}

namespace {

// eval_argument's plain step, out of line: an argument found not plain
// there before goes on to its expression by a jump, with no frame.
[[gnu::noinline]] Cell* plain_argument(Cell* pos, Cell* end, const Cell* code) {
  if (Cell* next = plain_on_top(pos, end)) {
    ++stack::top;
    return next;
  }
  return eval_expression(pos, end, code, Eval::kPush);
}

}  // namespace

Cell* eval_argument(Cell* pos, Cell* end, const Cell* code, bool no_infix) {
  if (!no_infix && !trace::tracing && !not_plain.has(pos)) return plain_argument(pos, end, code);
  return eval_expression(pos, end, code, when(no_infix, Eval::kNoInfix) | Eval::kPush);
}

namespace {

// The typeset of an operator's right operand (its second argument).
Cell right_operand_types(const Cell& op) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(fn::descriptor(op)));
  const Cell* e = reinterpret_cast<const Cell*>(b->head_ptr());
  int seen = 0;
  for (uint32_t i = 0; i < b->length(); ++i)
    if (has_type(e[i], T_typeset) && fn::arg_kind(e[i]) != fn::kReturnSpec && seen++ == 1) return e[i];
  return cells::none_value;
}

}  // namespace

void call_operator(const Cell& op, const Cell& name, Cell* left) {
  stack::top = left;
  stack::push_frame(stack::kNativeFrame | stack::kInterpreted, name.data2, name.data1);
  stack::top = left + 2;
  Cell types = right_operand_types(op);
  if (has_type(types, T_typeset) && !typeset::has(types, type_of(left[1])))
    fire(Err::script_expect_arg, name, cells::make_datatype(type_of(left[1])), fn::argument_word(op, 1));
  int32_t refs[1] = {-1};
  invoke(op, refs);
  stack::top = stack::arguments + 1;
  stack::unwind();
}

namespace {

// Evaluates the right operand of an operator at [pos], pushed: its
// expression without operators. A word holding a function, action,
// routine or native not run in place (`n + f 1`) is called straight
// away, as that expression would call it, and a path (`n + f/scale 2`,
// `s + obj/x`) read or called straight away too (while tracing is off:
// the expression reports its fetch).
[[gnu::noinline]] Cell* right_operand(Cell* pos, Cell* end, const Cell* code) {
  if (!trace::tracing && has_type(*pos, T_word)) {
    if (const Cell* slot = word_slot(*pos)) {
      TypeId t = type_of(*slot);
      if (t == T_function || t == T_action || t == T_routine || (t == T_native && !inline_control::takes(*slot))) {
        // Both stay put while the call runs: the code may change.
        Cell fn = *slot;
        Cell name = *pos;
        return call_word(fn, pos + 1, end, code, name);
      }
    }
  } else if (!trace::tracing && has_type(*pos, T_path)) {
    Cell path = *pos;  // stays put while a call through it runs
    return eval_path(path, pos + 1, end, code, Eval::kPush);
  }
  return eval_expression(pos, end, code, Eval::kNoInfix | Eval::kPush);
}

// Drops the direct slots' addresses when buffers may have moved.
void drop_direct() {
  direct.global_ctx = kNoFrame;
  direct.frame_ctx = kNoFrame;
}

}  // namespace

void init() {
  g_set_path = symbol::make("set-path");
  collector::add_root_cell(&exit_value);
  collector::add_root_cell(&exit_name);
  set_error_context_hook(fill_error_context);
  epoch::on_move = drop_direct;
}

bool raise_exit(Exit e, const Cell* value, const Cell* name) {
  pending = e;
  exit_value = value ? *value : cells::unset_value;
  exit_name = name ? *name : cells::unset_value;
  return false;
}

// ---- Words -----------------------------------------------------------------

void refresh_direct() {
  direct.global_ctx = context::global();
  memory::SeriesBuffer* values = memory::buffer_of(context::values_node(direct.global_ctx));
  direct.global_values = reinterpret_cast<Cell*>(values->head_ptr());
  direct.frame_ctx = kNoFrame;
  direct.frame_values = nullptr;
  direct.stamp = epoch::moves;
}

Cell* word_value_slow(const Cell& w) {
  memory::Node ctx = w.data1;
  if (!ctx) fire(Err::script_not_defined, w);
  int32_t index = static_cast<int32_t>(w.data3);
  if (index < 0) return word::get(&w);
  if (direct.stamp != epoch::moves) refresh_direct();
  Cell* cc = context::cell_of(ctx);
  if (cc->header & context::kValuesOnStack) {
    if (!cc->data2) fire(Err::script_not_in_context, w);
    // A running function's context: its values are the next words' too.
    direct.frame_ctx = ctx;
    direct.frame_values = stack::bottom + (cc->data2 - 1);
    return direct.frame_values + index;
  }
  return reinterpret_cast<Cell*>(memory::buffer_of(cc->data2)->head_ptr()) + index;
}

// ---- Blocks and expressions --------------------------------------------------

Cell code_position() {
  if (!walking) return cells::unset_value;
  Cell at = walking->code;
  at.data1 = static_cast<uint32_t>(walking->pos - walking->head);
  return at;
}

namespace {

// The block walk (plain::walk_cells), for the walks of this file: left to
// the compiler to inline or not, where walk_cells forced inline into each
// of them grows the in-place run (fib and mapselect 0.4% more
// instructions).
inline bool run_cells(const Cell& code, Cell* head, Cell* pos, Cell* end) {
  return walk_cells(code, head, pos, end);
}

}  // namespace

namespace {

// plain::cells_value out of line, for eval_in_place, whose own code then
// stays small.
[[gnu::noinline]] bool plain_cells_value(Cell* pos, Cell* end) { return plain::cells_value(pos, end); }

}  // namespace

bool eval_block(const Cell& block, bool chain) {
  Cell code = block;
  Cell* end;
  Cell* head;
  Cell* pos = cells_from(code, &end, &head);
  stack::push_frame(stack::kBlockFrame | stack::kInterpreted, stack::body_symbol);
  if (!run_cells(code, head, pos, end)) return false;
  if (chain) stack::unwind_last();
  else stack::unwind();
  return true;
}

namespace {

// A block run in place: eval_in_place's work, the plain value looked for
// first only when [TriesPlain].
template <bool TriesPlain>
[[gnu::always_inline]] inline bool run_in_place(const Cell& block) {
  if (trace::tracing) return eval_block(block, false);
  // No frame's push checks the native stack here: deeply nested parens
  // must still stop with stack-overflow.
  stack::check_native_depth();
  // [block] is read as it stands: the walk copies it (run_cells).
  Cell* end;
  Cell* head;
  Cell* pos = cells_from(block, &end, &head);
  // A block that is one plain expression (`[n]`, `[s * k]`, `(i + 1)`)
  // gives its value without a walk: nothing in it can raise or report.
  if (TriesPlain && pos < end && !not_plain.has(pos)) {
    if (plain_cells_value(pos, end)) return true;
    if (pending != Exit::kNone) return false;
  }
  return run_cells(block, head, pos, end);
}

}  // namespace

bool eval_in_place(const Cell& block) { return run_in_place<true>(block); }
bool walk_in_place(const Cell& block) { return run_in_place<false>(block); }

bool eval_body(const Cell& body, Cell* out) {
  Cell code = body;
  Cell* end;
  Cell* head;
  Cell* pos = cells_from(code, &end, &head);
  // The body's expressions start above the function's arguments and
  // locals.
  stack::arguments = stack::top;
  if (!run_cells(code, head, pos, end)) return false;
  // run_cells leaves exactly one cell: the last expression's value, or
  // unset for no cells. The caller puts back the stack pointers as it
  // closes the call.
  *out = *stack::arguments;
  return true;
}

Cell* eval_next(const Cell* code, Cell* pos, Cell*& end, bool sub) {
  // No frame: like a chosen block's, a <body> frame here would name nothing.
  stack::check_native_depth();
  Cell* base = stack::top;
  {
    WalkScope walk(*code, reinterpret_cast<Cell*>(memory::buffer_of(series_node(*code))->head_ptr()), pos);
    pos = eval_expression(pos, end, code, Eval::kPush);
  }
  if (!pos) return nullptr;
  end = live_end(code, pos, end);
  if (!sub) {
    *stack::arguments = *base;
    stack::top = stack::arguments + 1;
  }
  return pos;
}

Cell* eval_expression(Cell* pos, Cell* end, const Cell* code, Eval flags) {
  bool no_infix = has(flags, Eval::kNoInfix);
  bool sub = has(flags, Eval::kPush);
  bool functions_as_values = has(flags, Eval::kFunctionsAsValues);
  Cell* start = stack::top;
  uint32_t seen = epoch::shrinks;  // [end] is live on entry
  Cell v = *pos;
  if (trace::tracing && !trace::report(trace::kFetch, code, pos, pos, nullptr)) return nullptr;
  // The commonest values met here are told apart by tests of their own
  // before the switch: each test is a branch the processor predicts on
  // its own, where the switch's one jump through its table, taken for
  // every kind of value, is often mispredicted.
  if (has_type(v, T_word)) goto word;
  if (has_type(v, T_paren)) goto paren;
  if (has_type(v, T_set_word)) goto set_word;
  if (has_type(v, T_path)) goto path;
  if (has_type(v, T_set_path)) goto set_path;
  switch (type_of(v)) {
    case T_paren:
    paren:
      if (!eval_in_place(v)) return nullptr;
      ++pos;
      break;
    case T_set_word:
    set_word: {
      ++pos;
      if (pos >= end) fire(Err::script_need_value, v);
      if (Cell* next = plain_set(v, pos, end)) {
        // No operator follows the value, so the look-ahead below is done.
        stack::top = start + 1;
        pos = next;
        goto placed;
      }
      // The set-word names its value's evaluation (the where of an error
      // raised in it) by a record, not a frame; an exit leaves it for the
      // catcher's restore, as it leaves frames.
      stack::push_name(v.data2, v.data1);
      pos = eval_expression(pos, end, code, Eval::kPush);
      if (!pos) return nullptr;
      Cell value = *start;
      if (trace::tracing && !trace::report(trace::kSet, code, pos, &value, &v)) return nullptr;
      if (has_type(value, T_unset)) fire(Err::script_need_value, v);
      assign_word(v, value);
      *start = value;
      stack::top = start + 1;
      stack::pop_name();
      break;
    }
    case T_set_path:
    set_path: {
      ++pos;
      if (pos >= end) fire(Err::script_need_value, v);
      // Named set-path while its value is evaluated and assigned: by a
      // record as set-words are, or by a frame while tracing (the tracer
      // sees the frame's arguments base). The value lands at [start]
      // either way.
      if (Cell* next = plain_set_path(v, pos, end)) {
        stack::top = start + 1;
        pos = next;
        goto placed;
      }
      bool framed = trace::tracing;
      if (framed) stack::push_frame(stack::kNativeFrame | stack::kInterpreted, g_set_path);
      else stack::push_name(g_set_path, memory::kNullNode);
      pos = eval_expression(pos, end, code, Eval::kPush);
      if (!pos) return nullptr;
      if (trace::tracing && !trace::report(trace::kSet, code, pos, start, &v)) return nullptr;
      if (has_type(*start, T_unset)) fire(Err::script_need_value, v);
      if (!set_path(v, start, pos, end, code, Eval::kPush)) return nullptr;
      stack::top = start + 1;
      if (framed) stack::unwind();
      else stack::pop_name();
      break;
    }
    case T_get_word:
      stack::push(*word_value(v));
      if (trace::tracing && !trace::report(trace::kPush, code, pos, stack::top - 1, nullptr)) return nullptr;
      ++pos;
      break;
    case T_lit_word:
      v.header = (v.header & ~kTypeMask) | T_word;
      stack::push(v);
      if (trace::tracing && !trace::report(trace::kPush, code, pos, stack::top - 1, nullptr)) return nullptr;
      ++pos;
      break;
    case T_word:
    word: {
      Cell value = *word_value(v);
      ++pos;
      // Tests in a row rather than a switch, for the reason given above.
      if (has_type(value, T_function)) {
        pos = call_word(value, pos, end, code, v);
        if (!pos) return nullptr;
      } else if (has_type(value, T_native) && inline_control::takes(value)) {
        // -- control natives run in place (control_inline.h) --
        pos = inline_control::run(value, v, pos, end, code);
        if (!pos) return nullptr;
      } else if (has_type(value, T_native) || has_type(value, T_action) || has_type(value, T_routine)) {
        pos = call_word(value, pos, end, code, v);
        if (!pos) return nullptr;
      } else if (has_type(value, T_unset)) {
        fire(Err::script_no_value, v);
      } else if (has_type(value, T_op)) {
        fire(Err::script_no_op_arg, v);
      } else {
        stack::push(value);
        if (trace::tracing && !trace::report(trace::kPush, code, pos - 1, stack::top - 1, nullptr)) return nullptr;
      }
      break;
    }
    case T_path:
    path:
      pos = eval_path(v, pos + 1, end, code, Eval::kPush);
      if (!pos) return nullptr;
      break;
    case T_get_path:
      pos = eval_path(v, pos + 1, end, code, Eval::kGet | Eval::kPush);
      if (!pos) return nullptr;
      break;
    case T_lit_path:
      v.header = (v.header & ~kTypeMask) | T_path;
      stack::push(v);
      ++pos;
      break;
    case T_op:
      fire(Err::internal_not_done);
    case T_native:
    case T_action:
    case T_function:
    case T_routine:
      if (functions_as_values) {
        stack::push(v);
        ++pos;
      } else {
        pos = eval_code(v, pos + 1, end, code, Eval::kPush, nullptr, nullptr, nullptr, 0);
        if (!pos) return nullptr;
      }
      break;
    default:
      stack::push(v);
      if (trace::tracing && !trace::report(trace::kPush, code, pos, stack::top - 1, nullptr)) return nullptr;
      ++pos;
      break;
  }
  // Infix look-ahead: operators take the result so far as their left
  // operand, strictly from left to right.
  while (!no_infix && pos < (end = live_end(code, pos, end, seen)) && has_type(*pos, T_word)) {
    const Cell* slot = word_slot(*pos);
    if (!slot || !has_type(*slot, T_op)) break;
    Cell w = *pos;
    Cell op = *slot;
    if (trace::tracing && !trace::report(trace::kFetch, code, pos, pos, nullptr)) return nullptr;
    op.header = fn::wrapped_type(op);
    stack::top = start;
    FastOp kind = trace::tracing || pos + 1 >= end ? kNotFast : fast_kind(op);
    if (kind != kNotFast && integer_or_float(*start)) {
      // A number and a number needing no evaluation: computed here, as
      // the operator's own code would. Integers keep their overflow rule.
      const Cell* right = plain_number(pos[1]);
      if (right && apply_number_operator(kind, start, *right)) {
        stack::top = start + 1;
        pos += 2;
        continue;
      }
    }
    // The right operand must be there: at the end of the code the general
    // call below raises the missing-argument error.
    // While tracing, every operator call goes the general way: it reports
    // open, call and return.
    if (kind != kNotFast && has_type(*start, T_integer)) {
      // The common case of integer arithmetic and comparison: the right
      // operand is evaluated as usual, and when it is an integer too the
      // result is computed here without a call.
      // The operator names the right operand's evaluation, as its call's
      // frame would (the where of an error raised there); an exit leaves
      // the record for the catcher's restore.
      stack::top = start + 1;
      stack::push_name(w.data2, w.data1);
      Cell* next;
      if (has_type(pos[1], T_paren)) {
        // A paren operand is evaluated in place, as its expression would
        // evaluate it (no operator is taken after it here).
        Cell paren = pos[1];
        if (!eval_in_place(paren)) return nullptr;
        next = pos + 2;
      } else {
        next = right_operand(pos + 1, end, code);
        if (!next) return nullptr;
      }
      stack::pop_name();
      if (has_type(start[1], T_integer) && apply_integer_operator(kind, start, static_cast<int32_t>(start[1].data2))) {
        stack::top = start + 1;
        pos = next;
        continue;
      }
      // Another type, or integers that make the operator raise an error:
      // the operator's own code decides, with both operands already in
      // place.
      call_operator(op, w, start);
      pos = next;
      continue;
    }
    pos = eval_code(op, pos + 1, end, code, Eval::kPush | Eval::kInfix, nullptr, &w, nullptr, 0);
    if (!pos) return nullptr;
  }
placed:
  if (!sub && start != stack::arguments) {
    *stack::arguments = *start;
    stack::top = start;
  }
  return pos;
}

// ---- Natives table -------------------------------------------------------------

NativeFn detail::natives[kMaxNatives];
int detail::native_count = 0;

int register_native(NativeFn f) {
  if (detail::native_count == kMaxNatives) return 0;
  detail::natives[detail::native_count++] = f;
  return detail::native_count;
}

}  // namespace kiv::interp

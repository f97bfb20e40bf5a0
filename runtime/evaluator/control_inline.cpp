#include "runtime/evaluator/control_inline.h"

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/core/word_table.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/stack.h"

namespace kiv::interp::inline_control {

namespace {

constexpr int kMaxArgs = 3;

// What a native's arguments are: how many, and whether the first is a
// quoted word (repeat and foreach) that must stand literally in the code.
struct Shape {
  int count;
  bool quoted_first;
};

Shape shape_of(int n) {
  switch (n) {
    case natives::n_if_:
    case natives::n_unless:
    case natives::n_while_:
    case natives::n_loop:
      return {2, false};
    case natives::n_either:
      return {3, false};
    case natives::n_repeat:
    case natives::n_foreach:
      return {3, true};
    default:  // case
      return {1, false};
  }
}

// The argument typesets of each native, copied from its descriptor on
// first use (a typeset cell is its bits alone).
Cell g_types[64][kMaxArgs];
bool g_types_ready[64];

void load_types(const Cell& f, int n) {
  Cell d = fn::descriptor(f);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(d));
  const Cell* e = reinterpret_cast<const Cell*>(b->head_ptr());
  int k = 0;
  for (uint32_t i = 0; i < b->length() && k < kMaxArgs; ++i)
    if (has_type(e[i], T_typeset)) g_types[n][k++] = e[i];
  g_types_ready[n] = true;
}

// The word naming argument [i] of the native [f], for error reports.
Cell argument_word(const Cell& f, int i) {
  Cell ctx = function::info_of(f)[0];
  if (!has_type(ctx, T_context)) return cells::none_value;
  memory::SeriesBuffer* b = memory::buffer_of(word_table::words(ctx.data1));
  if (static_cast<uint32_t>(i) >= b->length()) return cells::none_value;
  return reinterpret_cast<Cell*>(b->head_ptr())[i];
}

[[noreturn, gnu::noinline, gnu::cold]] void missing(const Cell& f, const Cell& name, int i) {
  fire(Err::script_no_arg, name, argument_word(f, i));
}

[[noreturn, gnu::noinline, gnu::cold]] void wrong_type(const Cell& f, const Cell& name, int i, const Cell& value) {
  fire(Err::script_expect_arg, name, cells::make_datatype(type_of(value)), argument_word(f, i));
}

// Fetches evaluated argument [i] from [pos] (the code's end [end] cut to
// its live tail first, as earlier arguments may have shortened it),
// pushes it and checks its type. A value that is its own result and not
// followed by a word (which could be an operator) is taken as it stands:
// a literal block goes straight from the code into the argument cell.
inline Cell* fetch(Cell* pos, Cell* end, const Cell* code, const Cell& f, const Cell& name, int i, const Cell& ts) {
  Cell* e = live_end(code, pos, end);
  if (pos >= e) missing(f, name, i);
  if (self_evaluating(type_of(*pos)) && (pos + 1 >= e || !has_type(pos[1], T_word)) && !trace::tracing) {
    stack::push(*pos);
    ++pos;
  } else {
    pos = eval_expression(pos, e, code, Eval::kPush);
    if (!pos) return nullptr;
  }
  if (__builtin_expect(!typeset::has(ts, type_of(stack::top[-1])), 0)) wrong_type(f, name, i, stack::top[-1]);
  return pos;
}

}  // namespace

Cell* run(const Cell& fnv, const Cell& name, Cell* pos, Cell* end, const Cell* code) {
  Cell f = fnv;
  int n = static_cast<int>(f.data1);
  Shape shape = shape_of(n);
  if (shape.quoted_first) {
    // Only a word (or, for foreach, a block of words) written in the code
    // is taken here; a paren, get-word or get-path there is evaluated by
    // the general call.
    Cell* e = live_end(code, pos, end);
    if (pos >= e || !(has_type(*pos, T_word) || (n == natives::n_foreach && has_type(*pos, T_block))))
      return eval_code(f, pos, end, code, Eval::kPush, nullptr, &name, nullptr, 0);
  }
  if (!g_types_ready[n]) load_types(f, n);

  // The same cells and frame as a general call: the callee's slot, then
  // its frame with the arguments.
  Cell* slot = stack::push(f);
  stack::push_frame(stack::kNativeFrame | stack::kInterpreted, name.data2, name.data1);
  int i = 0;
  if (shape.quoted_first) {
    stack::push(*pos++);
    i = 1;
  }
  for (; i < shape.count; ++i) {
    pos = fetch(pos, end, code, f, name, i, g_types[n][i]);
    if (!pos) return nullptr;
  }
  if (trace::tracing && !trace::report(trace::kCall, code, pos, &f, &name)) return nullptr;

  int32_t refinements[1] = {-1};  // case/all is a path: never here
  switch (n) {
    case natives::n_if_: natives::if_(refinements); break;
    case natives::n_unless: natives::unless(refinements); break;
    case natives::n_either: natives::either(refinements); break;
    case natives::n_while_: natives::while_(refinements); break;
    case natives::n_loop: natives::loop(refinements); break;
    case natives::n_repeat: natives::repeat(refinements); break;
    case natives::n_foreach: natives::foreach(refinements); break;
    default: natives::case_(refinements); break;
  }
  if (pending != Exit::kNone) return nullptr;

  stack::unwind();
  *slot = stack::top[-1];
  stack::top = slot + 1;
  if (trace::tracing && !trace::report(trace::kReturn, code, pos, stack::top - 1, &name)) return nullptr;
  return pos;
}

}  // namespace kiv::interp::inline_control

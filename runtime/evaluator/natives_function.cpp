// The natives that make functions (func, function, does, has), the exits
// (break, continue, exit, return, throw) and the two catchers (catch for
// throws, try for errors).
//
// An exit first walks down the call stack for the frame that will receive
// it (a loop frame, a function body, a catch frame). When none lies before
// a try/all frame or the bottom, the exit is refused at once with its
// throw-category error, raised where the exit was attempted; otherwise it
// is set in motion (interp::raise_exit) and every routine on the way
// returns until its catcher takes it.
#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/series.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_internal.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"

namespace kiv::natives {

using namespace detail;

namespace {

// The name of the function that executed the throw in motion, kept for
// the where of a throw/throw error raised when no catch takes it. It names
// a symbol, never a frame, so it cannot point at frames that are gone; a
// catch that takes the throw clears it.
uint32_t g_throw_where = 0;

// Raises throw/throw for [value] with its where set to the function that
// executed the throw rather than to the native raising the error.
[[noreturn]] void fire_no_catch(const Cell& value) {
  uint32_t where = g_throw_where;
  g_throw_where = 0;
  try {
    fire(Err::throw_throw, value);
  } catch (KivError& e) {
    e.where_symbol = where;
    throw;
  }
}

// ---- Function making ------------------------------------------------------------

// A series position past the tail moves to the tail (in the argument cell).
void clamp_to_tail(Cell* block) { series::clamp_head(block); }

// func's last steps, shared by function, does and has: validates the spec
// at [spec] and makes the function from it and the body at [body].
void make_function(Cell* spec, Cell* body) {
  uint32_t flags = function::validate_spec(*spec);
  Cell* f = function::make(spec, body, flags, memory::kNullNode);
  *stack::arguments = *f;
  stack::top = stack::arguments + 1;
}

}  // namespace

void func(const int32_t*) {
  Cell* a = stack::arguments;
  clamp_to_tail(a);
  clamp_to_tail(a + 1);
  make_function(a, a + 1);
}

void function(const int32_t*) {
  Cell* a = stack::arguments;
  clamp_to_tail(a);
  clamp_to_tail(a + 1);
  // The locals are added to a copy: the caller's spec block stays as it was.
  Cell* copy = block::clone(a, false, false);
  copy->header = T_block;
  a[0] = *copy;
  function::collect_locals(a, a + 1);
  make_function(a, a + 1);
}

void does(const int32_t*) {
  Cell* a = stack::arguments;
  stack::top = a + 1;
  Cell* spec = block::push_new(1);  // a[1], beside the body in a[0]
  Cell body = a[0];
  a[0] = *spec;
  a[1] = body;
  clamp_to_tail(a + 1);
  make_function(a, a + 1);
}

void has(const int32_t*) {
  Cell* a = stack::arguments;
  clamp_to_tail(a);
  clamp_to_tail(a + 1);
  Cell* spec = block::clone(a, false, false);
  spec->header = T_block;
  block::insert_cell(spec, refs::local, false, true);
  a[0] = *spec;
  make_function(a, a + 1);
}

// ---- Exits --------------------------------------------------------------------------

void break_(const int32_t* refinements) {
  using R = native_refs::break_;
  if (find_loop() != Landing::kFound) fire(Err::throw_break);
  interp::raise_exit(interp::Exit::kBreak,
                     refinements[R::kReturn] >= 0 ? stack::arguments + refinements[R::kReturn] : nullptr);
}

void continue_(const int32_t*) {
  if (find_loop() != Landing::kFound) fire(Err::throw_continue);
  interp::raise_exit(interp::Exit::kContinue);
}

void exit_(const int32_t*) {
  if (find_function_body() != Landing::kFound) fire(Err::throw_return);
  interp::raise_exit(interp::Exit::kExit);
}

void return_(const int32_t*) {
  if (find_function_body() != Landing::kFound) fire(Err::throw_return);
  interp::raise_exit(interp::Exit::kReturn, stack::arguments);
}

void throw_(const int32_t* refinements) {
  using R = native_refs::throw_;
  Cell* a = stack::arguments;
  // The where of an uncaught throw names the function that called throw:
  // the nearest named frame below throw's own.
  --stack::frames_top;
  g_throw_where = stack::function_name();
  ++stack::frames_top;
  if (find_catch(stack::frames_top - 1) != Landing::kFound) fire_no_catch(a[0]);
  if (trace::tracing && !trace::report(trace::kThrow, nullptr, nullptr, a, nullptr)) return;
  interp::raise_exit(interp::Exit::kThrow, a, refinements[R::kName] >= 0 ? a + refinements[R::kName] : nullptr);
}

// ---- Catchers -----------------------------------------------------------------------

namespace {

// Whether a throw named [name] (unset for an unnamed throw) is for a catch
// given [wanted], a word or a block of words.
bool name_matches(const Cell& name, const Cell& wanted) {
  if (!has_type(name, T_word)) return false;
  uint32_t canon = symbol::resolve(name.data2);
  if (!has_type(wanted, T_block)) return symbol::resolve(wanted.data2) == canon;
  Cell* end;
  bool found = false;
  for (Cell* p = block_cells(wanted, &end); p < end; ++p) {
    if (!has_type(*p, T_word)) fire(Err::script_invalid_refine_arg, words::name, wanted);
    if (symbol::resolve(p->data2) == canon) found = true;
  }
  return found;
}

}  // namespace

void catch_(const int32_t* refinements) {
  using R = native_refs::catch_;
  Cell* a = stack::arguments;
  const Cell* wanted = refinements[R::kName] >= 0 ? a + refinements[R::kName] : nullptr;
  stack::push_frame(stack::kCatchFrame, body_symbol());
  stack::Mark m = stack::mark();
  if (interp::eval_block(a[0], false)) {
    stack::unwind_last();
    return;
  }
  if (interp::pending != interp::Exit::kThrow) return;
  interp::take_exit();
  if (wanted && !name_matches(interp::exit_name, *wanted)) {
    // Passed on, unless no catch lies further out.
    stack::restore(m);
    if (find_catch(m.frames_top - 1) != Landing::kFound) fire_no_catch(interp::exit_value);
    interp::pending = interp::Exit::kThrow;
    return;
  }
  g_throw_where = 0;
  stack::restore(m);
  *stack::arguments = interp::exit_value;
  stack::top = stack::arguments + 1;
  if (trace::tracing && !trace::report(trace::kCatch, nullptr, nullptr, stack::arguments, nullptr)) return;
  stack::unwind_last();
}

namespace {

// The throw-category error of an exit that reaches a try/all: code that
// sets an exit in motion without looking for its target first still
// cannot pass one.
[[noreturn]] void refuse_exit(interp::Exit e) {
  switch (e) {
    case interp::Exit::kBreak:
      fire(Err::throw_break);
    case interp::Exit::kContinue:
      fire(Err::throw_continue);
    case interp::Exit::kThrow:
      fire_no_catch(interp::exit_value);
    default:
      fire(Err::throw_return);
  }
}

}  // namespace

void try_(const int32_t* refinements) {
  using R = native_refs::try_;
  Cell* a = stack::arguments;
  bool all = refinements[R::kAll] >= 0;
  bool keep = refinements[R::kKeep] >= 0;
  stack::Mark m = stack::mark();
  try {
    stack::push_frame(all ? stack::kTryAllFrame : stack::kTryFrame, words::try_.data2);
    if (!interp::eval_block(a[0], false)) {
      // Without /all the exits pass through try.
      if (!all) return;
      refuse_exit(interp::take_exit());
    }
    stack::unwind_last();
  } catch (const KivError& raised) {
    // A copy on the native stack keeps the nodes its arguments name
    // reachable while the error! is built.
    KivError e = raised;
    cycle::reset();
    interp::take_exit();
    Cell* error = error::from_kiv_error(e);
    if (keep) error::capture_stack(error);
    Cell value = *error;
    stack::restore(m);
    *stack::arguments = value;
    stack::top = stack::arguments + 1;
  }
}

}  // namespace kiv::natives

// The control natives run in place: when a word met in code still holds
// the built-in if, unless, either, while, loop, repeat, foreach, case or return
// (the native! value itself, so a word redefined by the user calls the
// user's function), the interpreter fetches its arguments by the native's
// known shape, taking literal blocks straight from the code, and runs the
// native's body without the general call machinery.
//
// Everything observable stays as the general call leaves it: the frame
// named by the word (where of an error, the stack names and depth), the
// chosen block's own <body> frame, the loop frame that break and continue
// land on, the data-stack cells of the arguments, argument errors and type
// checks. While tracing, the general call runs instead, so every event
// is reported as usual.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::inline_control {

inline constexpr uint64_t bit(int n) { return uint64_t{1} << n; }
// The natives run in place, by number (all below 64).
inline constexpr uint64_t kTaken = bit(natives::n_if_) | bit(natives::n_unless) | bit(natives::n_either) |
                                   bit(natives::n_while_) | bit(natives::n_loop) | bit(natives::n_repeat) |
                                   bit(natives::n_foreach) | bit(natives::n_case_);
static_assert(natives::n_case_ < 64 && natives::n_foreach < 64, "the control natives keep low numbers");

// Whether [value], a native! met through a word, is run in place now.
inline bool takes(const Cell& value) {
  return ((value.data1 < 64 && ((kTaken >> value.data1) & 1)) || value.data1 == natives::n_return_) &&
         !trace::tracing;
}

// The block the conditional [native] (if, unless or either) runs for a
// plain condition whose truth is [truth]: 1 or 2, 0 for none, as
// natives::detail::conditional_choice answers it for the same value. A
// plain value is never unset, so either's strict test has nothing to
// raise.
inline int plain_choice(int native, bool truth) {
  if (native == natives::n_if_) return truth ? 1 : 0;
  if (native == natives::n_unless) return truth ? 0 : 1;
  return truth ? 1 : 2;
}

// Runs the control native [fn] reached through the word [name], its
// arguments taken from [pos]; the result is pushed. Answers the position
// after the call, or null when an exit is pending. [fn] and [name] must
// stay put while the call runs (copies, not the word's own value cell:
// the code may change the word).
Cell* run(const Cell& fn, const Cell& name, Cell* pos, Cell* end, const Cell* code);

// A block run in place whose cells from [pos] (before [end]) begin with
// `return` and a value that needs no evaluation (`[return x]`): the exit
// is raised at once, as the block's walk would raise it, and the answer
// is true. False, with nothing done, where the walk must run. While
// tracing is off.
bool returns_at_once(Cell* pos, Cell* end);

}  // namespace kiv::interp::inline_control

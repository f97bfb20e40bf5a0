// The argument fetch of the lean calls: a native, action or function
// called through a word (call.cpp) and the control natives run in place
// (control_inline.cpp). Both run only while tracing is off, check the
// data stack's room for the callee's slot and every argument once before
// they start, and raise the general call's errors.
#pragma once

#include "runtime/core/cell.h"
#include "runtime/core/stack.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::arguments {

// script/no-arg and script/expect-arg for argument [i] of [f] called
// through the word [name].
[[noreturn, gnu::noinline, gnu::cold]] void missing(const Cell& f, const Cell& name, int i);
[[noreturn, gnu::noinline, gnu::cold]] void wrong_type(const Cell& f, const Cell& name, int i, const Cell& value);

// Whether an argument without a type block takes a value of type [t]:
// every type but unset (typeset::default_set).
inline constexpr uint64_t kDefaultTypes = ((uint64_t{1} << kTypeCapacity) - 1) & ~uint64_t{1} & ~(uint64_t{1} << T_unset);
static_assert(kTypeCapacity < 64, "the default set fits one word");
inline bool default_takes(TypeId t) { return t < kTypeCapacity && ((kDefaultTypes >> t) & 1); }

// value_as_it_stands(pos, end, false), its tests in the order that tells
// the commonest arguments soonest: a word is tested for first, and a
// literal is told before the word after it is looked up. The same value
// either way, and the same errors: a word read raises them as the
// expression reading it would.
inline const Cell* standing_value(const Cell* pos, const Cell* end) {
  bool word_follows = pos + 1 < end && has_type(pos[1], T_word);
  if (has_type(*pos, T_word)) {
    if (word_follows && operator_word(pos[1])) return nullptr;
    const Cell* value = word_value(*pos);
    return pushed_as_value(type_of(*value)) ? value : nullptr;
  }
  if (!has_type(*pos, T_block) && !self_evaluating(type_of(*pos))) return nullptr;
  return word_follows && operator_word(pos[1]) ? nullptr : pos;
}

// Checks the type of argument [i] of [f], just pushed, against [ts] (null:
// the default set).
[[gnu::always_inline]] inline void check_pushed(const Cell& f, const Cell& name, int i, const Cell* ts) {
  TypeId t = type_of(stack::top[-1]);
  if (__builtin_expect(!(ts ? typeset::has(*ts, t) : default_takes(t)), 0)) wrong_type(f, name, i, stack::top[-1]);
}

// Pushes argument [i] at [pos] (before [e], live): [value] when it
// stands as it is, else its expression's value; then checks its type.
// Answers the position after it, or null when an exit is pending.
[[gnu::always_inline]] inline Cell* push_checked(Cell* pos, Cell* e, const Cell* value, const Cell* code,
                                                 const Cell& f, const Cell& name, int i, const Cell* ts) {
  if (value) {
    *stack::top++ = *value;
    ++pos;
  } else {
    pos = eval_argument(pos, e, code, false);
    if (!pos) return nullptr;
  }
  check_pushed(f, name, i, ts);
  return pos;
}

// Fetches evaluated argument [i] of [f] from [pos] (the code's end [end]
// cut to its live tail first when a block shrank since [seen], as earlier
// arguments may have shortened it), pushes it onto room the caller
// checked and checks its type against [ts] (null: the default set).
// [operand]: the argument is mostly an operator's left operand (a
// condition such as `x > 0`), so a word after it sends it to the
// expression without looking that word up. [untraced]: the caller found
// tracing off, and nothing has run since. Answers the position after it,
// or null when an exit is pending.
inline Cell* fetch(Cell* pos, Cell*& end, uint32_t& seen, const Cell* code, const Cell& f, const Cell& name, int i,
                   const Cell* ts, bool operand = false, bool untraced = false) {
  Cell* e = end = live_end(code, pos, end, seen);
  if (pos >= e) missing(f, name, i);
  const Cell* value = nullptr;
  if ((untraced || !trace::tracing) && !(operand && pos + 1 < e && has_type(pos[1], T_word)))
    value = standing_value(pos, e);
  return push_checked(pos, e, value, code, f, name, i, ts);
}

}  // namespace kiv::interp::arguments

// The plain step: a value worked out without a call, a frame or a walk,
// where nothing in it can raise an error, report a trace event, allocate
// or look at the stack. A plain expression is a literal, a word whose
// value is at hand, a path read by plain steps or a paren holding one
// plain expression, followed by operators whose number operands the infix
// loop computes itself (`i + 1`, `x * 2.5 - y`, `r/2 < n`). A caller that
// finds no plain value at a position notes it in not_plain and evaluates
// it the general way, which gives the same value (and raises the errors).
//
// Everything here is inline so that the walks that take plain values (the
// block walk, the conditionals run in place, loop rounds) keep the step in
// their own code; the rarer cases are out of line in interpreter.cpp.
// Only while tracing is off: the callers check.
#pragma once

#include <cstdint>
#include <type_traits>

#include "runtime/core/cell.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/stack.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/integer.h"
#include "runtime/evaluator/control_inline.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/path_cache.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::plain {

// The operators whose integer cases the infix loop computes itself: the
// arithmetic and bitwise actions, and the six comparison natives.
enum FastOp : int {
  kNotFast, kAdd, kSubtract, kMultiply, kDivide, kRemainder, kAnd, kOr, kXor, kEq, kNe, kLt, kGt, kLe, kGe
};

// Each action's and native's operator kind, by its number.
struct FastKinds {
  FastOp action[kActionCount + 1];
  FastOp native[kMaxNatives + 1];
};
constexpr FastKinds make_fast_kinds() {
  FastKinds k{};
  k.action[A_add] = kAdd;
  k.action[A_subtract] = kSubtract;
  k.action[A_multiply] = kMultiply;
  k.action[A_divide] = kDivide;
  k.action[A_remainder] = kRemainder;
  k.action[A_and_t] = kAnd;
  k.action[A_or_t] = kOr;
  k.action[A_xor_t] = kXor;
  k.native[natives::n_equal_q] = kEq;
  k.native[natives::n_not_equal_q] = kNe;
  k.native[natives::n_lesser_q] = kLt;
  k.native[natives::n_greater_q] = kGt;
  k.native[natives::n_lesser_or_equal_q] = kLe;
  k.native[natives::n_greater_or_equal_q] = kGe;
  return k;
}
inline constexpr FastKinds kFastKinds = make_fast_kinds();

// The kind of the operator [op], its wrapped type in its header: one load
// from its value type's table.
inline FastOp fast_kind(const Cell& op) {
  if (has_type(op, T_action)) return op.data1 <= kActionCount ? kFastKinds.action[op.data1] : kNotFast;
  if (has_type(op, T_native)) return op.data1 <= kMaxNatives ? kFastKinds.native[op.data1] : kNotFast;
  return kNotFast;
}

// Whether integer arithmetic with these operands raises an error: it is
// then left to the operator's own call, whose frame names the error.
inline bool raises(FastOp kind, int32_t a, int32_t b) {
  return (kind == kDivide || kind == kRemainder) && (b == 0 || (a == INT32_MIN && b == -1));
}

// A cell held in two 64-bit registers while the plain step works on it:
// the header and data1 in [lo], data2 and data3 in [hi] (an integer in
// its low half, a float's bits whole). It is loaded by two loads and
// written out by one store (store_whole), where a cell kept as four
// 32-bit words is spilled and put together again word by word.
struct Held {
  uint64_t lo, hi;

  static Held of(const Cell& c) {
    Held h;
    __builtin_memcpy(&h, &c, sizeof h);
    return h;
  }
  Cell cell() const {
    Cell c;
    __builtin_memcpy(&c, this, sizeof c);
    return c;
  }
  bool is(TypeId t) const { return (lo & kTypeMask) == t; }
  // Whether the value counts as true: all but none and false.
  bool truthy() const { return !(is(T_none) || (is(T_logic) && (lo >> 32) == 0)); }
  int32_t integer() const { return static_cast<int32_t>(hi); }
  double number() const {
    if (is(T_integer)) return integer();
    double d;
    __builtin_memcpy(&d, &hi, sizeof d);
    return d;
  }
  // The integer result [r]: data2 replaced, the rest kept, as the
  // arithmetic core writes it into its left operand.
  void set_integer(int32_t r) { hi = (hi & 0xFFFFFFFF00000000u) | static_cast<uint32_t>(r); }
  // A float! (make_float), its data1 [data1_of] when given.
  void set_float(double d, uint64_t data1_of = 0) {
    lo = (data1_of & 0xFFFFFFFF00000000u) | T_float_;
    __builtin_memcpy(&hi, &d, sizeof d);
  }
  // A logic! (make_logic).
  void set_logic(bool b) {
    lo = (static_cast<uint64_t>(b) << 32) | T_logic;
    hi = 0;
  }
};

// Writes [c] into [out] by one 16-byte store. A cell written in parts
// (an operator's result in its data word) and read whole soon after (the
// condition a conditional reads, an argument) makes the processor wait
// for the parts to reach the cache before the whole can be read: the
// plain step keeps its cell in registers and writes it out whole.
[[gnu::always_inline]] inline void store_whole(Cell* out, const Cell& c) {
  using Words = uint32_t __attribute__((vector_size(16)));
  Words whole = {c.header, c.data1, c.data2, c.data3};
  __builtin_memcpy(out, &whole, sizeof whole);
}
[[gnu::always_inline]] inline void store_whole(Cell* out, const Held& c) {
  using Words = uint64_t __attribute__((vector_size(16)));
  Words whole = {c.lo, c.hi};
  __builtin_memcpy(out, &whole, sizeof whole);
}

// An integer! or float! cell's number.
inline double number_value(const Cell& c) {
  return has_type(c, T_integer) ? static_cast<int32_t>(c.data2) : cell_float(c);
}

// A cell in memory worked on in place, with Held's operations: the
// infix loop's left operand on the data stack, where an integer result
// is one store of its data word.
struct InPlace {
  Cell* c;

  bool is(TypeId t) const { return has_type(*c, t); }
  int32_t integer() const { return static_cast<int32_t>(c->data2); }
  double number() const { return number_value(*c); }
  void set_integer(int32_t r) { c->data2 = static_cast<uint32_t>(r); }
  void set_float(double d) { *c = cells::make_float(d); }
  void set_logic(bool b) { *c = cells::make_logic(b); }
  void set_float_keeping_data1(double d) {
    uint32_t data1 = c->data1;
    *c = cells::make_float(d);
    c->data1 = data1;
  }
};

// An integer result that does not fit, or an inexact quotient, stored as
// the arithmetic core stores it: a float! in the same cell, its data1
// kept.
inline void store_as_float(Held& left, double d) { left.set_float(d, left.lo); }
inline void store_as_float(InPlace left, double d) { left.set_float_keeping_data1(d); }

// Applies [kind] to the integer [left] and [b], as the action or native
// would; answers false (nothing done) when it would raise. A sum,
// difference or product that overflows, and an inexact quotient, become a
// float! (store_as_float), as the arithmetic core makes them.
template <class Value>
inline bool apply_integer_operator(FastOp kind, Value& left, int32_t b) {
  int32_t a = left.integer();
  int32_t r;
  // Sums, differences and comparisons, the commonest, are told apart by
  // tests of their own and the comparisons answered without a branch:
  // a switch's one jump through its table, shared by every operator this
  // code meets, is often mispredicted.
  if (kind == kAdd) {
    if (__builtin_add_overflow(a, b, &r)) store_as_float(left, double(a) + double(b));
    else left.set_integer(r);
    return true;
  }
  if (kind == kSubtract) {
    if (__builtin_sub_overflow(a, b, &r)) store_as_float(left, double(a) - double(b));
    else left.set_integer(r);
    return true;
  }
  if (kind >= kEq) {
    // Bit 0: true when a < b; bit 1: when a = b; bit 2: when a > b.
    static constexpr uint8_t kTrueWhen[] = {0b010, 0b101, 0b001, 0b100, 0b011, 0b110};
    static_assert(kGe - kEq + 1 == sizeof kTrueWhen, "one entry per comparison");
    int order = (a > b) + (a >= b);
    left.set_logic((kTrueWhen[kind - kEq] >> order) & 1);
    return true;
  }
  switch (kind) {
    case kMultiply:
      if (__builtin_mul_overflow(a, b, &r)) store_as_float(left, double(a) * double(b));
      else left.set_integer(r);
      break;
    case kDivide:
      if (raises(kind, a, b)) return false;
      if (a % b != 0) store_as_float(left, double(a) / double(b));
      else left.set_integer(a / b);
      break;
    case kRemainder:
      // What the arithmetic core gives once raises() has ruled its errors out.
      if (raises(kind, a, b)) return false;
      left.set_integer(a % b);
      break;
    case kAnd: left.set_integer(a & b); break;
    case kOr: left.set_integer(a | b); break;
    case kXor: left.set_integer(a ^ b); break;
    default: return false;
  }
  return true;
}

// The same on a cell in memory, in place.
[[gnu::always_inline]] inline bool apply_integer_operator(FastOp kind, Cell* left, int32_t b) {
  InPlace v{left};
  return apply_integer_operator(kind, v, b);
}

// The float and mixed cases: a float! result as the actions give it (a
// float divides by zero without error), and the ordering tests, false
// with a NaN as theirs are. Equality compares floats with a tolerance and
// the bitwise actions refuse floats, so those answer false here (not done).
template <class Value>
inline bool apply_float_operator(FastOp kind, Value& left, const Cell& right) {
  double a = left.number(), b = number_value(right);
  // The commonest by tests of their own, as for integers.
  if (kind == kAdd) {
    left.set_float(a + b);
    return true;
  }
  if (kind == kMultiply) {
    left.set_float(a * b);
    return true;
  }
  if (kind == kSubtract) {
    left.set_float(a - b);
    return true;
  }
  switch (kind) {
    case kDivide: left.set_float(float_::apply_op(a, b, integer::kDivide)); return true;
    case kRemainder: left.set_float(float_::apply_op(a, b, integer::kRemainder)); return true;
    case kLt: left.set_logic(a < b); return true;
    case kGt: left.set_logic(a > b); return true;
    case kLe: left.set_logic(a <= b); return true;
    case kGe: left.set_logic(a >= b); return true;
    default: return false;
  }
}

inline bool integer_or_float(const Cell& c) { return has_type(c, T_integer) || has_type(c, T_float_); }
inline bool integer_or_float(const Held& h) { return h.is(T_integer) || h.is(T_float_); }

// A cell read into the plain step's form of a value.
template <class Value>
inline Value held_value(const Cell& c) {
  if constexpr (std::is_same_v<Value, Held>) return Held::of(c);
  else return c;
}

// Applies [kind] to two numbers, [left] and [right], as the operator's
// own code would: integers by their rule, any float by the float one.
// Answers false (nothing done) where that code would raise.
template <class Value>
inline bool apply_number_operator(FastOp kind, Value& left, const Cell& right) {
  if (left.is(T_integer) && has_type(right, T_integer))
    return apply_integer_operator(kind, left, static_cast<int32_t>(right.data2));
  return apply_float_operator(kind, left, right);
}
// The same on a cell in memory, in place, the choice written here: through
// the template the compiler leaves it out of line in the infix loop.
[[gnu::always_inline]] inline bool apply_number_operator(FastOp kind, Cell* left, const Cell& right) {
  InPlace v{left};
  if (v.is(T_integer) && has_type(right, T_integer))
    return apply_integer_operator(kind, v, static_cast<int32_t>(right.data2));
  return apply_float_operator(kind, v, right);
}
[[gnu::always_inline]] inline bool apply_number_operator(FastOp kind, Cell& left, const Cell& right) {
  return apply_number_operator(kind, &left, right);
}

// The right operand of an infix operator when it needs no evaluation: a
// literal integer or float, or a word whose value is one (a word is then
// its value, events apart: the caller checks that tracing is off). Null
// for anything else.
inline const Cell* plain_number(const Cell& c) {
  if (integer_or_float(c)) return &c;
  if (has_type(c, T_word)) {
    const Cell* v = word_slot(c);
    return v && integer_or_float(*v) ? v : nullptr;
  }
  return nullptr;
}

// The value of [paren] when its cells are one plain expression without
// parens or paths of their own, written into [out]; false, with nothing
// done, otherwise (its first cell then noted as not plain). Out of line:
// rare in the walks that take plain expressions.
bool plain_paren(const Cell& paren, Cell* out);

// Evaluates, while tracing is off, the plain expression at [pos]: a
// literal, a word's plain value or a paren holding one plain expression,
// then operators whose number operands the infix loop computes itself
// (`i + 1`, `x * 2.5 - y`, `(a + b) * c`), up to a cell that is no
// operator. Leaves the value in [result] and answers the position after
// it; null, with nothing done, for anything else, which the general way
// evaluates (errors included). [Paths]: a path read by plain steps (`r/2`,
// `obj/x`: path_cache::plain_value) is a value or an operand too.
// [Parens]: whether a paren is taken (one level only, so that the native
// stack stays flat). [pos] must be before [end]: every caller checks.
//
// [Value]: the form the value is worked on in: Held, or Cell (four words)
// where that makes less code: an argument's expression, whose Held the
// compiler keeps in memory, and while's test, which reads the type and
// data1 words alone.
template <bool Paths, bool Parens = true, class Value = Held>
[[gnu::always_inline]] inline Cell* plain_compute(Cell* pos, Cell* end, Value& result) {
  Value value;
  // plain_cell's test, written out: through the call the walks' inlined
  // code grows (loop and counted +0.7%).
  if (has_type(*pos, T_word)) {
    const Cell* v = word_slot(*pos);
    if (!v || !pushed_as_value(type_of(*v))) return nullptr;
    value = held_value<Value>(*v);
  } else if (self_evaluating(type_of(*pos)) && pushed_as_value(type_of(*pos))) {
    value = held_value<Value>(*pos);
  } else if (Parens && has_type(*pos, T_paren)) {
    Cell inner;  // not [value]: its address would keep it in memory
    if (!plain_paren(*pos, &inner)) return nullptr;
    value = held_value<Value>(inner);
  } else {
    const Cell* v = Paths && has_type(*pos, T_path) ? path_cache::plain_value(*pos) : nullptr;
    if (!v || !pushed_as_value(type_of(*v))) return nullptr;
    value = held_value<Value>(*v);
  }
  // [pos] steps by one or two cells (the operator and its operand, which
  // lies before [end]): a test of equality stops it, which the compiler
  // keeps as it stands, where it works out a bound before the loop for a
  // less-than test.
  while (++pos != end && has_type(*pos, T_word)) {
    const Cell* slot = word_slot(*pos);
    if (!slot || !has_type(*slot, T_op)) break;
    Cell op = *slot;
    op.header = fn::wrapped_type(op);
    FastOp kind = fast_kind(op);
    // pos < end, so pos + 1 != end says there is a right operand: as a
    // less-than test, the compiler works out a bound for the loop before
    // its first round, which most expressions (one operator) never use.
    const Cell* right = kind != kNotFast && pos + 1 != end ? plain_number(pos[1]) : nullptr;
    if (Paths && !right && kind != kNotFast && pos + 1 != end && has_type(pos[1], T_path)) {
      right = path_cache::plain_value(pos[1]);
      if (right && !integer_or_float(*right)) right = nullptr;
    }
    if (!right || !integer_or_float(value) || !apply_number_operator(kind, value, *right)) return nullptr;
    ++pos;
  }
  result = value;
  return pos;
}

// plain_compute's value written into [out].
template <bool Paths, bool Parens = true, class Value = Held>
[[gnu::always_inline]] inline Cell* plain_expression(Cell* pos, Cell* end, Cell* out) {
  Value value;
  Cell* next = plain_compute<Paths, Parens, Value>(pos, end, value);
  if (next) store_whole(out, value);
  return next;
}

// plain_expression taking paths, for expressions the form without them
// did not take: the hot callers inline only that form. [out] is the top
// of the data stack, which must have room for two cells, as the general
// way takes two where a path is an operator's operand (the left operand
// pushed, the path's value above it).
Cell* plain_with_paths(Cell* pos, Cell* end, Cell* out);

// plain_on_top's value left in [value], not written out, for a caller
// that only tests it (a conditional's condition): it is in registers.
// Only an expression reading paths is written on the stack top first.
// [Roomy]: the caller has made sure of room for two cells on the data
// stack.
template <bool Roomy = false>
[[gnu::always_inline]] inline Cell* plain_value_in(Cell* pos, Cell* end, Held& value) {
  if (!Roomy && stack::top + 1 >= stack::end) {
    not_plain.note(pos);
    return nullptr;
  }
  Cell* next = plain_compute<false>(pos, end, value);
  if (!next) {
    if (!(next = plain_with_paths(pos, end, stack::top))) {
      not_plain.note(pos);
      return nullptr;
    }
    value = Held::of(*stack::top);
  }
  return next;
}

// Writes the plain expression at [pos] (see plain_expression) onto the
// top of the data stack without pushing it. Answers the position after
// it; null when it is not plain or the stack has no room, [pos] then
// noted as not plain. The callers check that tracing is off.
[[gnu::always_inline]] inline Cell* plain_on_top(Cell* pos, Cell* end) {
  if (stack::top + 1 >= stack::end) {
    not_plain.note(pos);
    return nullptr;
  }
  Cell* next = plain_expression<false, true, Cell>(pos, end, stack::top);
  if (!next && !(next = plain_with_paths(pos, end, stack::top))) not_plain.note(pos);
  return next;
}

// The set-word [set_word] followed, from [pos] (before [end]), by a plain
// value (`i: i + 1`, `b: a`): the value stored without a nested
// expression, and also written onto the top of the data stack (not
// pushed). Answers the position after the value; null, with nothing done,
// where the general way must evaluate it.
// [Hinted]: the caller found [pos] not noted in not_plain.
template <bool Hinted = false>
[[gnu::always_inline]] inline Cell* plain_set(const Cell& set_word, Cell* pos, Cell* end) {
  if (trace::tracing || (!Hinted && not_plain.has(pos))) return nullptr;
  Cell* slot = assign_slot(set_word);
  if (!slot) {
    not_plain.note(pos);
    return nullptr;
  }
  Held value;
  Cell* next = plain_value_in(pos, end, value);
  if (next) {
    note_plain_store(slot, static_cast<uint32_t>(value.lo));
    store_whole(slot, value);
    store_whole(stack::top, value);
  }
  return next;
}

// A statement at [pos] that is a set-word and a plain value, its value
// stored and pushed (see plain_set); null where the general way must
// evaluate it. Out of line: the walks that take it keep their own code
// small. A statement whose value was noted not plain is answered before
// the work of a plain one begins (its registers saved).
Cell* plain_statement(Cell* pos, Cell* end);
// plain_statement for a caller that found a value after the set-word, not
// noted as not plain.
Cell* unnoted_statement(Cell* pos, Cell* end);

// The out-of-line cases of cells_value: a set-word and a plain value
// (stored and pushed), one plain expression reading paths, or cells not
// plain ([stops_early]: an expression in them
// ends before [end]). Answer as cells_value.
bool plain_assignment(Cell* pos, Cell* end);
bool other_cells(Cell* pos, Cell* end, bool stops_early);

// Pushes the value of the cells from [pos] to [end] when they are one
// plain expression (or a set-word and one); false otherwise, with nothing
// done and [pos] noted in not_plain, or with the exit of cells that
// return a plain value at once (`[return x]`) raised: the caller checks
// `pending`.
// [Roomy]: the caller has made sure of room for two cells on the data
// stack, so that it is not checked again.
template <bool Roomy = false>
[[gnu::always_inline]] inline bool cells_value(Cell* pos, Cell* end) {
  if (has_type(*pos, T_set_word)) return plain_assignment(pos, end);
  Cell* next = Roomy || stack::top + 1 < stack::end ? plain_expression<false>(pos, end, stack::top) : nullptr;
  // `[return x]`, the commonest cells that are not plain, raise their
  // exit here without other_cells' call.
  if (!next && has_type(*pos, T_word) && inline_control::returns_at_once(pos, end)) return false;
  if (next != end) return other_cells(pos, end, next != nullptr);
  ++stack::top;
  return true;
}

// The block walk: evaluates the cells of [code] from [pos] to [end]
// above the stack top: every expression starts there, so the last one's
// result is left in the cell the top was at (unset for no cells). Reports
// enter, expr and exit when tracing. Answers false when an exit is
// pending. Inline, so that a walk needing no checks of its own (a
// conditional's chosen block) takes no call. [Untraced]: the caller found
// tracing off and has run nothing since that could turn it on, so there
// is no enter event to report.
template <bool Untraced = false>
[[gnu::always_inline]] inline bool walk_cells(const Cell& code, Cell* head, Cell* pos, Cell* end) {
  if (!Untraced && trace::tracing && !trace::report(trace::kEnter, &code, pos, nullptr, nullptr)) return false;
  Cell* base = stack::top;
  if (pos == end) {
    stack::push(cells::unset_value);
    return !trace::tracing || trace::report(trace::kExit, &code, end, base, nullptr);
  }
  // The walk's copy of [code] is the one the expressions see: [code] may
  // be a cell of a block that they change.
  WalkScope walk(code, head, pos);
  const Cell* own = &walk.code;
  uint32_t seen = epoch::shrinks;
  do {
    stack::top = base;
    walk.pos = pos;
    Cell* next;
    if (has_type(*pos, T_set_word) && (next = plain_statement(pos, end))) {
      // A statement storing a plain value takes no expression call.
      pos = next;
      continue;
    }
    try {
      pos = eval_expression(pos, end, own, Eval::kPush);
    } catch (const ExitUnwind&) {
      pos = nullptr;
    }
    if (!pos || (trace::tracing && !trace::report(trace::kExpr, own, pos, stack::top - 1, nullptr))) return false;
  } while (pos < (end = live_end(own, pos, end, seen)));
  return !trace::tracing || trace::report(trace::kExit, own, end, base, nullptr);
}

}  // namespace kiv::interp::plain

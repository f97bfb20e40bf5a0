/*
 * Implements integer! and the integer services the runtime shares, with value kept as
 * two's-complement bits in a cell's data2. The checked arithmetic core detects 32-bit overflow
 * with compiler builtins and rewrites the result cell as float! instead of wrapping. do_math runs
 * on the frame's two arguments and switches on the right operand's type, handing float, money,
 * tuple, pair, vector and date operands to routines other types place in the shared hooks table.
 * init_type then binds these routines to the integer! actions.
 */
#include "runtime/datatypes/integer.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"

namespace kiv::integer {

// Other types' units fill these entries in; a null entry makes the integer action raise
// invalid-type for that operand, or for power fall back to std::pow.
MathHooks hooks;

Cell* init_cell(Cell* cell, int32_t value) {
  cell->header = (cell->header & ~kTypeMask) | T_integer;
  cell->data2 = static_cast<uint32_t>(value);
  return cell;
}

namespace {
// Unlike init_cell this overwrites the whole header, clearing any flags, so each constructor below
// yields a plain integer!.
inline Cell* fresh(Cell* cell, int32_t value) {
  cell->header = T_integer;
  cell->data2 = static_cast<uint32_t>(value);
  return cell;
}
}  // namespace

Cell* set_result(int32_t value) { return fresh(stack::result(), value); }
Cell* push(int32_t value) { return fresh(stack::push_cell(), value); }
Cell* add_to_block(const Cell* block, int32_t value) { return fresh(cells::alloc_tail(block), value); }
int32_t get_result() { return get(*stack::result()); }
// Reads data2 only when the result cell really holds an integer!, so a float! or other value there
// gives 0.
int32_t get_result_or_zero() {
  const Cell* r = stack::result();
  return has_type(*r, T_integer) ? get(*r) : 0;
}

int32_t abs(int32_t n) {
  // INT32_MIN has no positive counterpart in 32 bits, so -n would overflow.
  if (n == INT32_MIN) fire(Err::math_overflow);
  return n < 0 ? -n : n;
}

// The negated conjunction makes NaN, which fails both comparisons, count as out of range.
bool double_out_of_range(double d) { return !(d >= -2147483648.0 && d <= 2147483647.0); }
bool float_out_of_range(const Cell& f) { return double_out_of_range(cell_float(f)); }

// Digits are written right to left into a 12-byte static buffer (ten digits, a sign and the NUL):
// -305 writes '5', '0', '3', then '-', and answers a pointer to "-305".
const char* form_decimal(int32_t n) {
  static char buffer[12];
  // Answered as a literal because -n would overflow for this one value.
  if (n == INT32_MIN) return "-2147483648";
  char* p = buffer + sizeof buffer - 1;
  *p = '\0';
  uint32_t u = static_cast<uint32_t>(n < 0 ? -n : n);
  // A do-while so that 0 still writes one digit.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) *--p = '-';
  return p;
}

namespace {

// Stores an overflowed or inexact result as a float!.
int32_t as_float(Cell* result, double value) {
  // The whole header is replaced, so the cell becomes a plain float! and the 0 answered is only a
  // placeholder integer.
  result->header = T_float_;
  set_cell_float(*result, value);
  return 0;
}

}  // namespace

int32_t arithmetic(int32_t left, int32_t right, int op, Cell* result) {
  int32_t r = 0;
  switch (op) {
    case kAdd:
      // On overflow the sum is redone in double: 2147483647 + 1 gives the float! 2147483648.0.
      if (__builtin_add_overflow(left, right, &r)) return as_float(result, double(left) + double(right));
      break;
    case kSubtract:
      if (__builtin_sub_overflow(left, right, &r)) return as_float(result, double(left) - double(right));
      break;
    case kMultiply:
      if (__builtin_mul_overflow(left, right, &r)) return as_float(result, double(left) * double(right));
      break;
    case kDivide:
      // Both checks come before the division, since x/0 and INT32_MIN / -1 are undefined in C++.
      if (right == 0) fire(Err::math_zero_divide);
      if (left == INT32_MIN && right == -1) fire(Err::math_overflow);
      // With a result cell an inexact quotient becomes float! (7 / 2 gives 3.5); exact ones such
      // as 8 / 2 stay integer.
      if (result && left % right != 0) return as_float(result, double(left) / double(right));
      r = left / right;
      break;
    case kRemainder:
      if (right == 0) fire(Err::math_zero_divide);
      if (left == INT32_MIN && right == -1) fire(Err::math_overflow);
      // C++ remainder takes the sign of the dividend: -7 % 2 gives -1.
      r = left % right;
      break;
    case kOr: r = left | right; break;
    case kAnd: r = left & right; break;
    case kXor: r = left ^ right; break;
    // An unknown op code leaves r at 0.
    default: break;
  }
  // Only data2 is written; the cell's header, and so its type, is left as it was.
  if (result) result->data2 = static_cast<uint32_t>(r);
  return r;
}

namespace {

[[noreturn]] void not_related(const char* action_name) {
  fire(Err::script_not_related, word::load(action_name), cells::make_datatype(T_integer));
}

// The word of the function being called (the action's own name when it
// runs outside a call frame).
Cell function_word(const char* fallback) {
  // A zero name means no call frame is active.
  uint32_t name = stack::function_name();
  return name ? word::make_global(name) : word::load(fallback);
}

[[noreturn]] void invalid_type(const Cell& operand) {
  fire(Err::script_invalid_type, cells::make_datatype(type_of(operand)));
}

}  // namespace

Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  switch (type_of(*right)) {
    case T_integer:
    case T_char_:
      // A char! right operand is taken as its code point; the answer lands in the left argument
      // cell, which may become float!.
      arithmetic(get(*left), static_cast<int32_t>(right->data2), op, left);
      return left;
    case T_money:
      if (!hooks.money_do_math) invalid_type(*right);
      return hooks.money_do_math(op);
    case T_float_:
    case T_percent:
    case T_time:
      if (!hooks.float_do_math) invalid_type(*right);
      return hooks.float_do_math(op);
    case T_tuple:
      // Subtraction and division with the integer on the left are refused, since the operands are
      // swapped below.
      if (op == kSubtract) not_related("subtract");
      if (op == kDivide) not_related("divide");
      if (!hooks.tuple_do_math) invalid_type(*right);
      // The swap puts the tuple first so the tuple routine finds its own type as argument 0.
      std::swap(*left, *right);
      return hooks.tuple_do_math(op);
    case T_pair:
    case T_point2d:
    case T_point3d: {
      if (op == kDivide) not_related("divide");
      if (!hooks.pair_do_math) invalid_type(*right);
      std::swap(*left, *right);
      // Subtraction becomes negate-then-add after the swap: 3 - 1x2 turns into -1x-2 + 3, giving
      // 2x1.
      if (op == kSubtract) {
        hooks.pair_negate(left);
        op = kAdd;
      }
      return hooks.pair_do_math(type_of(*left), op);
    }
    case T_vector: {
      if (!hooks.vector_do_math) invalid_type(*right);
      // The vector routine takes both operands explicitly, unswapped; its answer is copied into
      // the result cell.
      Cell* answer = hooks.vector_do_math(right, left, op);
      return stack::set_result(*answer);
    }
    case T_date:
      // Only addition is passed on; every other op is refused under the name subtract.
      if (op != kAdd) not_related("subtract");
      if (!hooks.date_do_math) invalid_type(*right);
      std::swap(*left, *right);
      return hooks.date_do_math(op);
    default:
      invalid_type(*right);
  }
}

// The value accumulates in 64 bits so the bound at each digit stops the loop before it could
// overflow; 2147483648 is allowed there so that "-2147483648" scans.
bool scan_integer(const Cell& text, int32_t* out) {
  uint32_t n = string::length(text);
  uint32_t i = 0;
  bool negative = false;
  if (i < n && (string::char_at(text, i) == '+' || string::char_at(text, i) == '-')) {
    negative = string::char_at(text, i) == '-';
    ++i;
  }
  int64_t value = 0;
  bool digits = false;
  for (; i < n; ++i) {
    uint32_t c = string::char_at(text, i);
    // A "'" is skipped anywhere after the sign, so "1'000" gives 1000, while "'" alone has no
    // digits and fails.
    if (c == '\'') continue;
    if (c < '0' || c > '9') return false;
    digits = true;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return false;
  }
  if (!digits) return false;
  if (negative) value = -value;
  // Rejects "+2147483648", which passed the per-digit bound.
  if (value > INT32_MAX || value < INT32_MIN) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

namespace {

// Shared by make and to; only make accepts logic!, giving 1 for true and 0 for false.
Cell* convert(Cell* proto, Cell* spec, bool make) {
  int32_t value = 0;
  switch (type_of(*spec)) {
    case T_integer:
      // The integer spec cell itself is answered, not proto.
      return spec;
    case T_logic:
      if (!make) fire(Err::script_bad_to_arg, cells::make_datatype(T_integer), *spec);
      value = spec->data1 ? 1 : 0;
      break;
    case T_char_:
      value = static_cast<int32_t>(spec->data2);
      break;
    case T_float_:
    case T_percent:
      if (float_out_of_range(*spec)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
      // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
      value = static_cast<int32_t>(cell_float(*spec));
      break;
    case T_time: {
      // Adding 0.5 before truncating rounds to the nearest whole: 1.5 gives 2 and 1.4 gives 1.
      double t = cell_float(*spec) + 0.5;
      double whole = std::trunc(t);
      if (double_out_of_range(whole)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
      value = static_cast<int32_t>(whole);
      break;
    }
    case T_money:
      // A missing hook and a hook answering false raise the same type-limit error.
      if (!hooks.money_to_integer || !hooks.money_to_integer(*spec, &value))
        fire(Err::script_type_limit, cells::make_datatype(T_integer));
      break;
    case T_date:
      if (!hooks.date_to_epoch || !hooks.date_to_epoch(*spec, &value))
        fire(Err::script_type_limit, cells::make_datatype(T_integer));
      break;
    case T_binary: {
      memory::SeriesBuffer* b = memory::buffer_of(series_node(*spec));
      // A negative head is treated as 0, and avail is how many bytes remain past the head.
      int32_t head = series_head(*spec) < 0 ? 0 : series_head(*spec);
      uint32_t avail = b->used() > static_cast<uint32_t>(head) ? b->used() - head : 0;
      const uint8_t* p = b->head_ptr() + head;
      uint32_t u = 0;
      // Up to the first four bytes are read big-endian, fewer being right-aligned: #{0102} gives
      // 258.
      for (uint32_t i = 0; i < avail && i < 4; ++i) u = u << 8 | p[i];
      value = static_cast<int32_t>(u);
      break;
    }
    case T_issue: {
      // The name read as hexadecimal: 1 to 8 ASCII hex digits.
      std::string_view name = symbol::name_view(spec->data2);
      if (name.empty() || name.size() > 8) fire(Err::script_invalid_data, *spec);
      uint32_t u = 0;
      for (char c : name) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) fire(Err::script_invalid_data, *spec);
        u = u << 4 | static_cast<uint32_t>(d);
      }
      // Eight digits can set the sign bit: "FFFFFFFF" gives -1 and "ff" gives 255.
      value = static_cast<int32_t>(u);
      break;
    }
    default:
      // Text is scanned as an integer.
      if (!type_class::any_string(type_of(*spec)) || !scan_integer(*spec, &value))
        fire(Err::script_bad_to_arg, cells::make_datatype(T_integer), *spec);
  }
  return fresh(proto, value);
}

// The type argument is not used.
Cell* make(Cell* proto, Cell* spec, int) { return convert(proto, spec, true); }
Cell* to(Cell* proto, Cell* spec, int) { return convert(proto, spec, false); }

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  const char* text = form_decimal(get(*value));
  size_t n = std::strlen(text);
  string::append_bytes(buffer, text, n);
  // The space left: the limit less the characters written.
  return limit - static_cast<int32_t>(n);
}

// Molding ignores its flags and writes the same decimal text as form.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  TypeId t2 = type_of(*value2);
  // Strict and find equality accept only another integer!, answering the nonzero 1 for any other
  // type, so an integer and a char! never match there.
  if ((op == kStrictEqual || op == kFindEqual) && t2 != T_integer) return 1;
  switch (t2) {
    case T_integer:
    case T_char_: {
      // Answers -1, 0 or 1; a char! compares by its code point.
      int32_t a = get(*value1), b = static_cast<int32_t>(value2->data2);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    case T_money:
      if (!hooks.money_compare_integer) return kNotComparable;
      return hooks.money_compare_integer(get(*value1), value2, op);
    case T_float_:
    case T_percent:
    case T_time: {
      if (!hooks.float_compare) return kNotComparable;
      // The integer is widened into a temporary float cell so the float routine compares like with
      // like.
      Cell as_float = cells::make_float(static_cast<double>(get(*value1)));
      return hooks.float_compare(&as_float, value2, op);
    }
    default:
      return kNotComparable;
  }
}

Cell* absolute() {
  Cell* v = stack::arg(0);
  // Works in place on the argument cell and raises overflow for INT32_MIN through abs.
  v->data2 = static_cast<uint32_t>(abs(get(*v)));
  return v;
}

Cell* negate(Cell* v) {
  if (get(*v) == INT32_MIN) fire(Err::math_overflow);
  v->data2 = static_cast<uint32_t>(-get(*v));
  return v;
}

Cell* complement(Cell* v) {
  // Flips all 32 bits: 5 becomes -6.
  v->data2 = ~v->data2;
  return v;
}

template <bool odd>
bool parity(Cell* v) {
  // Bit 0 of the two's-complement bits decides, so -3 counts as odd.
  return ((v->data2 & 1) != 0) == odd;
}

template <int op>
Cell* math() {
  // The op is fixed at compile time so each action gets a plain function pointer.
  return do_math(op);
}

// Exact power by repeated squaring; answers false when the integer
// computation overflows and must be redone in floating point.
bool integer_power(int32_t base, int32_t exponent, int32_t* out) {
  // 3 to the 5th: exponent 101 binary multiplies result by 3, skips 9, multiplies by 81, giving
  // 243; exponent 0 gives 1, even for base 0.
  int32_t result = 1;
  while (exponent != 0) {
    if (exponent & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return false;
    }
    exponent >>= 1;
    // The square is needed only for later exponent bits, so its overflow after the last bit is
    // harmless.
    int32_t squared;
    bool overflow = __builtin_mul_overflow(base, base, &squared);
    if (overflow && exponent != 0) return false;  // counts only while bits remain
    base = squared;
  }
  *out = result;
  return true;
}

Cell* power() {
  Cell* base = stack::arg(0);
  Cell* exponent = stack::arg(1);
  // Only an integer! or float! exponent is accepted.
  if (!has_type(*exponent, T_integer) && !has_type(*exponent, T_float_))
    fire(Err::script_expect_arg, function_word("power"), cells::make_datatype(type_of(*exponent)),
         word::load("exponent"));
  // A negative integer exponent skips the exact path, since its results are fractions.
  if (has_type(*exponent, T_integer) && get(*exponent) >= 0) {
    int32_t r;
    if (integer_power(get(*base), get(*exponent), &r)) return fresh(base, r);
  }
  // The base argument becomes a float! in place, so either path answers a float!: 2 ** 31
  // overflows to 2147483648.0 and 2 ** -1 gives 0.5.
  double b = static_cast<double>(get(*base));
  *base = cells::make_float(b);
  if (hooks.float_power) return hooks.float_power();
  double e = has_type(*exponent, T_integer) ? static_cast<double>(get(*exponent)) : cell_float(*exponent);
  set_cell_float(*base, std::pow(b, e));
  return base;
}

Cell* round(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
            bool half_ceiling) {
  // A money! scale is refused outright.
  if (scale && has_type(*scale, T_money))
    fire(Err::script_not_related, function_word("round"), cells::make_datatype(T_money));
  int64_t n = get(*value);
  // Any other non-integer scale hands the value, now a float!, to the float rounding routine.
  if (scale && !has_type(*scale, T_integer)) {
    *value = cells::make_float(static_cast<double>(n));
    if (!hooks.float_round) fire(Err::script_invalid_type, cells::make_datatype(type_of(*scale)));
    return hooks.float_round(value, scale, even, down, half_down, floor, ceiling, half_ceiling);
  }
  // The scale's magnitude is used, 1 when absent; a zero scale leaves the value unchanged.
  int64_t s = scale ? abs(get(*scale)) : 1;
  if (s == 0) return value;
  // a is the magnitude, r how far it lies above a multiple of s, and d how far below the next; for
  // -17 with scale 5, a=17, r=2, d=3.
  int64_t a = n < 0 ? -n : n;
  int64_t r = a % s;
  if (r == 0) return value;
  int64_t d = s - r;
  int64_t sgn = n < 0 ? -1 : 1;
  bool away;
  // The default rounds half away from zero; with -17 and scale 5, r<d gives -15, while floor moves
  // away since n is negative, giving -20; with even, 15 and 25 at scale 10 both give 20.
  if (down) away = false;
  else if (floor) away = n < 0;
  else if (ceiling) away = n > 0;
  else if (r < d) away = false;
  else if (r > d) away = true;
  else if (even) away = ((a / s) & 1) != 0;
  else if (half_down) away = false;
  else if (half_ceiling) away = n > 0;
  else away = true;
  int64_t result = sgn * (away ? a + d : a - r);
  // The 64-bit result can pass 32 bits: 2147483647 at scale 10 rounds to 2147483650 and raises
  // overflow.
  if (result > INT32_MAX || result < INT32_MIN) fire(Err::math_overflow);
  value->data2 = static_cast<uint32_t>(static_cast<int32_t>(result));
  return value;
}

Cell* random_action(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    // The value's bits seed the generator and the answer becomes unset!.
    random::seed(value->data2);
    value->header = T_unset;
    return value;
  }
  int32_t n = get(*value);
  // Zero is answered unchanged without drawing a number.
  if (n != 0) value->data2 = static_cast<uint32_t>(random::below(secure, n));
  return value;
}

}  // namespace

void init_type() {
  // even? and odd? share the parity test, and all six binary math actions share do_math.
  datatype::register_type(datatype::Registration(T_integer, "integer!")
                              .own<A_make>(make)
                              .own<A_random>(random_action)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_absolute>(absolute)
                              .own<A_add>(math<kAdd>)
                              .own<A_divide>(math<kDivide>)
                              .own<A_multiply>(math<kMultiply>)
                              .own<A_negate>(negate)
                              .own<A_power>(power)
                              .own<A_remainder>(math<kRemainder>)
                              .own<A_round>(round)
                              .own<A_subtract>(math<kSubtract>)
                              .own<A_even_q>(parity<false>)
                              .own<A_odd_q>(parity<true>)
                              .own<A_and_t>(math<kAnd>)
                              .own<A_complement>(complement)
                              .own<A_or_t>(math<kOr>)
                              .own<A_xor_t>(math<kXor>));
}

}  // namespace kiv::integer

namespace kiv {
// This name is the one the datatype table generates, so type_init finds it.
void init_type_integer() { integer::init_type(); }
}  // namespace kiv

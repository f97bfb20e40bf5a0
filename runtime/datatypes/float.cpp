/*
 * Implements float! and percent!, both holding one double in a cell; percent! stores the fraction,
 * so 50% is 0.5. Helpers build cells on the stack, in a block or in place, and format renders the
 * double as text in a static buffer with optional pretty-printing fixes. do_math, make, compare,
 * round and random are registered as float! actions, and init_type also installs do_math, power,
 * round and compare into integer::hooks so integer! actions can hand float work back here.
 * percent! registers only form and mold of its own and inherits every other listed action from
 * float!.
 */
#include "runtime/datatypes/float.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/convert.h"
#include "runtime/lexer/lexer.h"
#include "runtime/base/float_text.h"

namespace kiv::float_ {

// When nonzero, format prints magnitudes below kEpsilon as zero and retries a shorter precision
// when the first text ends in a binary rounding run.
int pretty_print = 1;
int full_support = 0;
Hooks hooks;

namespace {

// 2^-52: magnitudes below it print as zero while pretty printing, and
// differences below it count as equal.
constexpr double kEpsilon = 2.220446049250313e-16;
// The largest double below 0.5.
constexpr double kBelowHalf = 0.49999999999999994;

// Copies the IEEE 754 bits into an integer through memcpy instead of a pointer cast.
inline uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Overwrites the whole header with [type], zeroes data1 and stores [d]; push64 shows the double's
// low word lives in data2 and its high word in data3.
inline Cell* fresh(Cell* cell, TypeId type, double d) {
  cell->header = type;
  cell->data1 = 0;
  set_cell_float(*cell, d);
  return cell;
}

// The word of the function being run, for error reports; [fallback] when
// the frame has no name.
Cell function_word(const char* fallback) {
  uint32_t name = stack::function_name();
  return name ? word::make_global(name) : word::load(fallback);
}

}  // namespace

// ---- Constructors and small services ------------------------------------------

Cell* push(double d) { return fresh(stack::push_cell(), T_float_, d); }
// Takes the double as its two raw 32-bit halves, so the bits are stored with no conversion.
Cell* push64(uint32_t low, uint32_t high) {
  Cell* c = stack::push_cell();
  c->header = T_float_;
  c->data1 = 0;
  c->data2 = low;
  c->data3 = high;
  return c;
}
Cell* set_result(double d) { return fresh(stack::result(), T_float_, d); }
// Unlike fresh, goes through cells::set_type and leaves data1 as it is.
Cell* init_cell(Cell* cell, double d) {
  cells::set_type(*cell, T_float_);
  set_cell_float(*cell, d);
  return cell;
}
Cell* add_to_block(const Cell* block, double d) { return fresh(cells::alloc_tail(block), T_float_, d); }

double abs(double d) { return std::fabs(d); }

// Fires script_type_limit naming integer! when integer::double_out_of_range refuses [d]; otherwise
// the cast drops the fraction toward zero.
int32_t to_int32(double d) {
  if (integer::double_out_of_range(d)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
  return static_cast<int32_t>(d);
}

// Adds the largest double below 0.5, not 0.5: 0.49999999999999994 + 0.5 would round to 1.0, while
// this sum stays below 1 and truncates to 0; 2.5 gives 2.9999... which rounds up to 3.0 and
// truncates to 3.
int32_t round_to_integer(double d) { return to_int32(std::trunc(d + kBelowHalf)); }

// NaN is an all-ones exponent with a nonzero mantissa; all-ones with a zero mantissa is an
// infinity.
bool nan_bits(double d) {
  uint64_t b = bits_of(d);
  return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0;
}
bool nan32(float f) { return f != f; }
bool nan_or_inf(double d) { return (bits_of(d) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

// ---- The formatter -------------------------------------------------------------

namespace {

// The formatter's one text buffer: room for "%.16g" of any double and the
// fix-ups added to it.
char g_text[64];

// Where the parts of a printed number lie.
struct Scan {
  // The position of "e" and of the first nonzero exponent digit let format rewrite the exponent
  // without scanning again.
  bool point;     // holds "."
  size_t e;       // the position of "e", or npos
  size_t digits;  // the first exponent digit above "0" after "e", or npos
};

// "1e+16" gives e=1 and digits=3; "1e+00" gives digits npos, because only "+", "-" and "0" follow
// the "e".
Scan scan_text(const char* t) {
  Scan s{false, std::string_view::npos, std::string_view::npos};
  for (size_t i = 0; t[i]; ++i) {
    if (t[i] == '.') s.point = true;
    if (t[i] == 'e') {
      s.e = i;
      size_t k = i + 1;
      while (t[k] == '+' || t[k] == '-' || t[k] == '0') ++k;
      if (t[k]) s.digits = k;
      break;
    }
  }
  return s;
}

// printf-style text; the decimal point is always "." whatever the locale.
void print(double x, int digits) {
  // %g may write the locale's decimal comma, so every "," is turned back into ".".
  std::snprintf(g_text, sizeof g_text, "%.*g", digits, x);
  for (char* p = g_text; *p; ++p)
    if (*p == ',') *p = '.';
}

// A first text that is too long for its value: a run of 0s or 9s left by
// binary rounding shows in its last two mantissa characters.
bool too_long(const char* t, const Scan& s) {
  // Without an exponent the text counts as too long beyond 16 characters, or beyond 17 when it
  // starts with "0"; a leading "-" counts toward n. With an exponent, the mantissa must reach past
  // position 16.
  size_t n = std::strlen(t);
  if (s.e == std::string_view::npos) {
    const char* first = t[0] == '-' ? t + 1 : t;
    return n > 16 && (first[0] != '0' || n > 17);
  }
  return s.e > 16;
}

// Only "01" and "99" as the last two mantissa characters count as a run; the "e" is excluded when
// present.
bool ends_in_rounding_run(const char* t, const Scan& s) {
  size_t end = s.e == std::string_view::npos ? std::strlen(t) : s.e;
  if (end < 2) return false;
  return (t[end - 2] == '0' && t[end - 1] == '1') || (t[end - 2] == '9' && t[end - 1] == '9');
}

}  // namespace

// Returns either a string literal or g_text, which the next call overwrites, so callers copy the
// text before formatting again.
const char* format(double x, int kind) {
  if (nan_or_inf(x)) {
    if (nan_bits(x)) return "1.#NaN";
    return std::signbit(x) ? "-1.#INF" : "1.#INF";
  }
  bool percent = kind == kPercent32 || kind == kPercent;
  // Percent kinds answer "0%", point components "0" and the others "0.0".
  if (pretty_print && std::fabs(x) < kEpsilon) {
    if (percent) return "0%";
    return kind == kPointComponent ? "0" : "0.0";
  }

  // 32-bit values and point components print 7 significant digits, percent 13 (the value is
  // already multiplied by 100), time seconds go through float_text, and anything else prints 16.
  switch (kind) {
    case kFloat32:
    case kPercent32:
    case kPointComponent: print(x, 7); break;
    case kPercent: print(x, 13); break;
    case kTimeSeconds: {
      float_text::TextBuffer digits;
      std::string_view t = float_text::form_float(x, 6, false, digits);
      std::memcpy(g_text, t.data(), t.size());
      g_text[t.size()] = '\0';
      break;
    }
    default: print(x, 16); break;
  }
  Scan s = scan_text(g_text);
  // Example: 0.7 + 0.1 prints as "0.7999999999999999", 18 characters ending in "99", so it is
  // printed again with 14 digits as "0.8".
  if (pretty_print && too_long(g_text, s) && ends_in_rounding_run(g_text, s)) {
    bool short_kind = kind == kFloat32 || kind == kTimeSeconds || kind == kPointComponent;
    print(x, short_kind ? 5 : 14);
    s = scan_text(g_text);
  }

  // The exponent keeps its "-" and loses its "+" and leading zeros.
  if (s.e != std::string_view::npos) {
    // out points just past "e"; a "-" is kept, then the digits from s.digits slide over any "+"
    // and leading zeros, so "1e+16" becomes "1e16", "1e-05" becomes "1e-5" and "1e+00" becomes
    // "1e0".
    char* out = g_text + s.e + 1;
    bool negative = *out == '-';
    if (negative) ++out;
    const char* from = s.digits == std::string_view::npos ? nullptr : g_text + s.digits;
    if (from) {
      std::memmove(out, from, std::strlen(from) + 1);
    } else {
      out[0] = '0';
      out[1] = '\0';
    }
  }

  size_t n = std::strlen(g_text);
  if (percent) {
    g_text[n++] = '%';
    g_text[n] = '\0';
  } else if ((kind == kFloat32 || kind == kFloat) && !s.point) {
    // 3 becomes 3.0, 1e16 becomes 1.0e16.
    size_t at = s.e == std::string_view::npos ? n : s.e;
    // s.e is still right here because the exponent rewrite only changed text after the "e"; the
    // ".0" goes before it, so "1e16" becomes "1.0e16" and "3" becomes "3.0".
    std::memmove(g_text + at + 2, g_text + at, n - at + 1);
    g_text[at] = '.';
    g_text[at + 1] = '0';
  }
  return g_text;
}

// ---- Text forms -------------------------------------------------------------------

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  // Goes through format with kFloat, so pretty_print applies; answers the remaining limit after
  // the characters appended.
  const char* text = format(get(*value), kFloat);
  size_t n = std::strlen(text);
  string::append_bytes(buffer, text, n);
  return limit - static_cast<int32_t>(n);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t limit, int32_t) {
  float_text::TextBuffer digits;
  // mold does not use format, so pretty_print has no effect on molded floats.
  std::string_view text = float_text::form_float(get(*value), 0, true, digits);
  string::append_text(buffer, text);
  return limit - static_cast<int32_t>(text.size());
}

// ---- Near-equality ---------------------------------------------------------------

bool near_equal(double a, double b) {
  // A NaN is never near-equal to anything, itself included.
  if (std::isnan(a) || std::isnan(b)) return false;
  if (a == b) return true;
  if (std::fabs(a - b) < kEpsilon) return true;
  // Doubles mapped onto one ordered scale of unsigned numbers: negative
  // values below positive ones, neighbours one apart.
  auto ordered = [](double d) {
    // Negative bit patterns become 2^63 minus the magnitude and positive ones 2^63 plus it; +0.0
    // and -0.0 both map to 2^63, and adjacent doubles differ by one.
    uint64_t b = bits_of(d);
    return (b >> 63) ? ~b + 1 : b | 0x8000000000000000ull;
  };
  uint64_t x = ordered(a), y = ordered(b);
  uint64_t distance = x > y ? x - y : y - x;
  // Up to 10 representable steps apart counts as equal, which matters for large values where
  // kEpsilon is far smaller than one step.
  return distance <= 10;
}

bool near_equal32(float a, float b) {
  if (a != a || b != b) return false;
  if (a == b) return true;
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  constexpr uint32_t kLargestBelowMax = 0x7F7FFFFE;
  uint32_t mx = x & 0x7FFFFFFF, my = y & 0x7FFFFFFF;
  // 0x7F7FFFFE is one step below FLT_MAX; only finite values under that bound use the step
  // distance.
  if (mx <= kLargestBelowMax && my <= kLargestBelowMax) {
    if (mx == 0 && my == 0) return true;
    // Sign-magnitude to two's complement, so that neighbours are one apart
    // across zero too.
    int64_t sx = (x >> 31) ? -static_cast<int64_t>(mx) : mx;
    int64_t sy = (y >> 31) ? -static_cast<int64_t>(my) : my;
    int64_t d = sx - sy;
    return (d < 0 ? -d : d) <= 10;
  }
  // For FLT_MAX or infinities, equal signs and magnitude bits within 0x100000 count as equal, so
  // FLT_MAX (0x7F7FFFFF) and +inf (0x7F800000) compare equal.
  if ((x >> 31) != (y >> 31)) return false;
  uint32_t d = mx > my ? mx - my : my - mx;
  return d < 0x100000;
}

// ---- Arithmetic --------------------------------------------------------------------

double apply_op(double x, double y, int op) {
  // Any op other than the four basic ones is treated as remainder.
  switch (op) {
    case integer::kAdd: return x + y;
    case integer::kSubtract: return x - y;
    case integer::kMultiply: return x * y;
    case integer::kDivide: return x / y;
    default:
      // y * 0 is NaN when y is infinite or NaN, so only a finite y reaches fmod. An infinite y
      // leaves a finite x as it is (5 remainder inf gives 5), and an infinite x gives NaN.
      if (y * 0 == 0) return std::fmod(x, y);  // y finite
      if (std::isnan(y)) return y;
      return std::isfinite(x) ? x : std::numeric_limits<double>::quiet_NaN();
  }
}

namespace {

[[noreturn]] void invalid_type(const Cell& operand) {
  fire(Err::script_invalid_type, cells::make_datatype(type_of(operand)));
}

// The operator's word for a refusal of subtract or divide.
Cell operator_word(int op) { return op == integer::kSubtract ? words::subtract : words::divide; }

double number_of(const Cell& c) {
  switch (type_of(c)) {
    case T_integer: return integer::get(c);
    case T_char_: return c.data2;
    default: return cell_float(c);
  }
}

}  // namespace

// The operands are the first two stack arguments and the result is written into the left slot. The
// left side may be integer! or char! too, as integer! actions reach this through integer::hooks.
Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  TypeId lt = type_of(*left);
  TypeId rt = type_of(*right);
  switch (rt) {
    case T_tuple:
      // Only commutative ops are allowed with a tuple on the right, because the operands are
      // swapped before the tuple hook runs.
      if (op == integer::kSubtract || op == integer::kDivide)
        fire(Err::script_not_related, operator_word(op), cells::make_datatype(lt));
      if (!integer::hooks.tuple_do_math) invalid_type(*right);
      // The tuple hook receives only op, so the operands are exchanged in their stack slots to put
      // the tuple first.
      std::swap(*left, *right);
      return integer::hooks.tuple_do_math(op);
    case T_money:
      if (!integer::hooks.money_do_math) invalid_type(*right);
      return integer::hooks.money_do_math(op);
    case T_vector: {
      if (!integer::hooks.vector_do_math) invalid_type(*right);
      // The vector hook takes the vector first; its answer is copied into the stack result.
      Cell* answer = integer::hooks.vector_do_math(right, left, op);
      return stack::set_result(*answer);
    }
    case T_pair:
    case T_point2d:
    case T_point3d:
      // A time! on the left cannot combine with a pair or point.
      if (lt == T_time) invalid_type(*right);
      if (op == integer::kSubtract || op == integer::kDivide)
        fire(Err::script_not_related, operator_word(op), cells::make_datatype(rt));
      if (!integer::hooks.pair_do_math) invalid_type(*right);
      std::swap(*left, *right);
      return integer::hooks.pair_do_math(type_of(*left), op);
    case T_char_:
      if (lt == T_time || lt == T_percent) invalid_type(*right);
      break;
    case T_integer:
    case T_float_:
    case T_percent:
    case T_time:
      break;
    default:
      invalid_type(*right);
  }
  // Example: 10% + 0.5 works on 0.1 and 0.5, and the left percent! keeps the type, giving 0.6,
  // which forms as 60%.
  double r = apply_op(number_of(*left), number_of(*right), op);
  // A time! operand makes the result a time! (two times included: their
  // sum and difference are times); else a percent! on the left keeps it.
  TypeId type = lt == T_time || rt == T_time ? T_time : lt == T_percent ? T_percent : T_float_;
  return fresh(left, type, r);
}

namespace {

// Gives each operator its own action function for registration.
template <int op>
Cell* math() {
  return do_math(op);
}

// ---- make and to ---------------------------------------------------------------------

[[noreturn]] void refuse(TypeId target, const Cell& spec) {
  fire(Err::script_bad_to_arg, cells::make_datatype(target), spec);
}

// The text of a string-family value as one loaded value, for percent!:
// 50% and 0.5 give 0.5, 50 gives 50.0.
double percent_of_text(Cell* spec) {
  // out starts as none so a failed load leaves a defined value.
  Cell out = cells::none_value;
  bool loaded = false;
  try {
    loaded = lexer::load_one(spec, &out);
  } catch (const KivError& e) {
    // Only syntax errors become the bad-to-arg refusal below; any other error is rethrown
    // unchanged.
    if (error_info(e.id).category != ErrorCategory::cat_syntax) throw;
  }
  if (loaded) {
    switch (type_of(out)) {
      case T_integer: return integer::get(out);
      case T_float_:
      case T_percent: return cell_float(out);
      default: break;
    }
  }
  refuse(T_percent, *spec);
}

// Up to eight bytes from the head, big-endian, right-aligned in the 64
// bits of the double.
double from_binary(const Cell& spec) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  // A negative head counts as 0.
  int32_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  uint32_t avail = b->used() > static_cast<uint32_t>(head) ? b->used() - head : 0;
  const uint8_t* p = b->head_ptr() + head;
  uint64_t bits = 0;
  // Fewer than eight bytes are right-aligned, so #{3FF0000000000000} gives 1.0 but #{3FF0} gives a
  // tiny subnormal.
  for (uint32_t i = 0; i < avail && i < 8; ++i) bits = bits << 8 | p[i];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// [mantissa exponent]: mantissa x 10^exponent, the exponent truncated
// toward zero.
double from_block(TypeId target, const Cell& spec) {
  // Example: [15 -1] gives 1.5, and [2 1.9] truncates the exponent to 1 and gives 20.0.
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  int64_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  int64_t n = static_cast<int64_t>(b->used() / sizeof(Cell)) - head;
  // Exactly two items are required.
  if (n != 2) refuse(target, spec);
  const Cell* items = reinterpret_cast<const Cell*>(b->head_ptr()) + head;
  for (int i = 0; i < 2; ++i)
    if (!has_type(items[i], T_integer) && !has_type(items[i], T_float_)) refuse(T_float_, items[i]);
  double mantissa = number_of(items[0]);
  int32_t exponent = has_type(items[1], T_integer) ? integer::get(items[1]) : to_int32(std::trunc(cell_float(items[1])));
  return mantissa * std::pow(10.0, exponent);
}

// Serves both make and to; the result is percent! only when [type] is percent!, and float!
// otherwise.
Cell* make(Cell* proto, Cell* spec, int type) {
  TypeId target = type == T_percent ? T_percent : T_float_;
  double d = 0;
  switch (type_of(*spec)) {
    case T_integer:
    case T_char_:
      d = number_of(*spec);
      break;
    case T_money:
      // money! conversion needs the hook; without it the spec is refused.
      if (!hooks.money_to_float) refuse(target, *spec);
      d = hooks.money_to_float(*spec);
      break;
    case T_time:
    case T_float_:
    case T_percent:
      d = cell_float(*spec);
      break;
    case T_string:
    case T_file:
    case T_url:
    case T_tag:
    case T_email:
    case T_ref: {
      // percent! parses through the lexer so that "50%" is understood; float! uses scan_float, and
      // any nonzero status is a refusal.
      if (target == T_percent) {
        d = percent_of_text(spec);
        break;
      }
      int status = 0;
      d = lexer::scan_float(*spec, &status);
      if (status != 0) refuse(target, *spec);
      break;
    }
    case T_binary:
      d = from_binary(*spec);
      break;
    case T_block:
    case T_paren:
    case T_hash:
      d = from_block(target, *spec);
      break;
    default:
      refuse(target, *spec);
  }
  return fresh(proto, target, d);
}

// ---- compare ------------------------------------------------------------------------------

int32_t compare(Cell* value1, Cell* value2, int op) {
  TypeId t2 = type_of(*value2);
  // For strict, same and find, different types never match, and the answer 1 means not equal.
  if ((op == kStrictEqual || op == kSame || op == kFindEqual) && type_of(*value1) != t2) return 1;
  double a = get(*value1);
  double b;
  switch (t2) {
    case T_integer: b = integer::get(*value2); break;
    case T_float_:
    case T_percent:
    case T_time: b = cell_float(*value2); break;
    case T_money:
      // money! comparison is left entirely to the hook, which gets the float as a double.
      if (!hooks.money_compare_float) return kNotComparable;
      return hooks.money_compare_float(a, value2, op);
    default: return kNotComparable;
  }
  switch (op) {
    case kEqual:
    case kNotEqual: return near_equal(a, b) ? 0 : 1;
    case kStrictEqual: return a == b ? 0 : 1;
    // Compares bit patterns, so 0.0 and -0.0 differ, while two NaNs with the same bits are the
    // same.
    case kSame: return bits_of(a) == bits_of(b) ? 0 : 1;
    default: break;
  }
  if (std::isnan(a) || std::isnan(b)) {
    // Every ordering test with NaN is false; sorting and lookup see a tie.
    switch (op) {
      // The answer is picked so the requested test fails: 1 makes "lesser" false and -1 makes
      // "greater" false.
      case kLesser:
      case kLesserOrEqual: return 1;
      case kGreater:
      case kGreaterOrEqual: return -1;
      default: return 0;
    }
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// ---- Unary actions ----------------------------------------------------------------------

Cell* absolute() {
  // Works in place on the first stack argument.
  Cell* v = stack::arg(0);
  set_cell_float(*v, std::fabs(get(*v)));
  return v;
}

// 0.0 minus the value: negating 0.0 gives 0.0, not -0.0.
Cell* negate(Cell* v) {
  // 0.0 - 0.0 and 0.0 - (-0.0) both give +0.0.
  set_cell_float(*v, 0.0 - get(*v));
  return v;
}

// The fraction is dropped first, so 2.7 counts as even; a value outside integer range fires the
// type-limit error.
bool even_q(Cell* v) { return (to_int32(get(*v)) & 1) == 0; }
bool odd_q(Cell* v) { return (to_int32(get(*v)) & 1) != 0; }

// ---- power ------------------------------------------------------------------------------------

Cell* power() {
  Cell* base = stack::arg(0);
  Cell* exponent = stack::arg(1);
  // The exponent must be integer! or float!; the error names the running function, or "power" when
  // the frame has no name.
  if (!has_type(*exponent, T_integer) && !has_type(*exponent, T_float_))
    fire(Err::script_expect_arg, function_word("power"), cells::make_datatype(type_of(*exponent)),
         word::load("exponent"));
  // A percent! base keeps the result percent!; otherwise the result is float!.
  TypeId type = has_type(*base, T_percent) ? T_percent : T_float_;
  return fresh(base, type, std::pow(get(*base), number_of(*exponent)));
}

// ---- round -------------------------------------------------------------------------------------

struct RoundMode {
  // Only the first applicable flag is honoured, in the order round_whole tests them.
  bool even, down, half_down, floor, ceiling, half_ceiling;
};

// [v] rounded to a whole number by the first mode that applies; ties go
// away from zero unless a tie mode says otherwise.
double round_whole(double v, const RoundMode& m) {
  // down, floor and ceiling decide alone; nearest rounding runs only without them, and the tie
  // flags act only on an exact .5.
  double a = std::fabs(v);
  if (m.down) return std::copysign(std::floor(a), v);
  if (m.floor) return std::floor(v);
  if (m.ceiling) return std::ceil(v);
  double half = std::floor(a) + 0.5;
  if (a > half) return std::copysign(std::ceil(a), v);
  if (a < half) return std::copysign(std::floor(a), v);
  // Even ties: -2.5 gives fmod(2.5, 2) = 0.5 < 1, so floor, giving -2; 3.5 gives fmod 1.5, so
  // ceil, giving 4.
  if (m.even) return std::copysign(std::fmod(a, 2.0) < 1.0 ? std::floor(a) : std::ceil(a), v);
  if (m.half_down) return std::copysign(std::floor(a), v);
  // Ties go up toward positive infinity: -2.5 gives -2.
  if (m.half_ceiling) return std::ceil(v);
  return std::copysign(std::ceil(a), v);
}

// [x] rounded to a multiple of the scale [s] (positive).
double round_to_scale(double x, double s, const RoundMode& m) {
  // A zero scale, or one below 2^-53 of |x|, leaves x unchanged because x is already a multiple at
  // that precision.
  if (s == 0 || s < std::fabs(x) * 0x1p-53) return x;
  if (s >= 1.0) {
    double result = round_whole(x / s, m) * s;
    // A result at DBL_MAX, or infinite from a finite x, fires math_overflow.
    if (std::fabs(result) == DBL_MAX || (std::isinf(result) && std::isfinite(x))) fire(Err::math_overflow);
    return result;
  }
  // Multiplying by the reciprocal and then dividing keeps decimal results exact: scale 0.1 turns
  // 1.25 into 12.5, rounds it to 13, and 13 / 10 is 1.3, where 13 * 0.1 would give
  // 1.3000000000000003.
  double reciprocal = 1.0 / s;
  if (std::isinf(reciprocal)) {
    // A scale this small has no finite reciprocal. Here |x| is at most
    // 2^53 scales, so x / s cannot overflow.
    return round_whole(x / s, m) * s;
  }
  return round_whole(x * reciprocal, m) / reciprocal;
}

Cell* round(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
            bool half_ceiling) {
  // A money! scale is refused here, before any arithmetic.
  if (scale && has_type(*scale, T_money))
    fire(Err::script_not_related, function_word("round"), cells::make_datatype(T_money));
  TypeId type = type_of(*value);
  bool percent = type == T_percent;
  // A percent! rounds to 1% (0.01) when no scale is given; an explicit scale has its sign dropped.
  double s = percent ? 0.01 : 1.0;
  if (scale) {
    switch (type_of(*scale)) {
      case T_integer: s = integer::get(*scale); break;
      case T_float_:
      case T_percent:
      case T_time: s = cell_float(*scale); break;
      default: invalid_type(*scale);
    }
    s = std::fabs(s);
    if (percent) s /= 100.0;
  }
  double x = get(*value);
  RoundMode mode{even, down, half_down, floor, ceiling, half_ceiling};
  double r = round_to_scale(x, s, mode);
  // Without a scale the value keeps its own type.
  if (!scale) return fresh(value, type, r);
  // An integer! scale makes the result an integer!: 7.5 with scale 2 gives 3.75, rounded away to
  // 4, times 2, which is integer 8.
  if (has_type(*scale, T_integer)) {
    int32_t n = to_int32(std::trunc(r));
    value->header = T_integer;
    value->data1 = 0;
    value->data2 = static_cast<uint32_t>(n);
    value->data3 = 0;
    return value;
  }
  // Any other scale type becomes the result type, e.g. a time! scale gives a time!.
  return fresh(value, type_of(*scale), r);
}

// ---- random ---------------------------------------------------------------------------------------

Cell* random_action(Cell* value, bool seed, bool secure, bool) {
  // Seeding mixes the two words of the double and answers unset.
  if (seed) {
    random::seed(value->data2 ^ value->data3);
    *value = cells::unset_value;
    return value;
  }
  set_cell_float(*value, random_value(get(*value), secure));
  return value;
}

}  // namespace

// The plain generator scales [limit] by next / (2^31 - 1). The secure path combines two draws, the
// second as the whole part and the first as a fraction of 2^31 - 1, then divides by 2^31.
double random_value(double limit, bool secure) {
  if (!secure) return limit * (static_cast<double>(random::next()) / 2147483647.0);
  double s1 = random::secure_next();
  double s2 = random::secure_next();
  return limit * (s2 + s1 / 2147483647.0) / 2147483648.0;
}

namespace {

// The same make function is registered for both make and to.
void init_type() {
  datatype::register_type(datatype::Registration(T_float_, "float!")
                              .own<A_make>(make)
                              .own<A_random>(random_action)
                              .own<A_to>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_absolute>(absolute)
                              .own<A_add>(math<integer::kAdd>)
                              .own<A_divide>(math<integer::kDivide>)
                              .own<A_multiply>(math<integer::kMultiply>)
                              .own<A_negate>(negate)
                              .own<A_power>(power)
                              .own<A_remainder>(math<integer::kRemainder>)
                              .own<A_round>(round)
                              .own<A_subtract>(math<integer::kSubtract>)
                              .own<A_even_q>(even_q)
                              .own<A_odd_q>(odd_q));
  // These hooks let integer! actions hand float operands and results back to this code.
  integer::hooks.float_do_math = do_math;
  integer::hooks.float_power = power;
  integer::hooks.float_round = round;
  integer::hooks.float_compare = compare;
}

}  // namespace

}  // namespace kiv::float_

// ---- percent! -------------------------------------------------------------------------------------------

namespace kiv::percent {

namespace {

// Sets the whole header to percent!, unlike init_cell, which goes through set_type.
inline Cell* fresh(Cell* cell, double d) {
  cell->header = T_percent;
  cell->data1 = 0;
  set_cell_float(*cell, d);
  return cell;
}

// A percent! molds exactly as it forms, so pretty_print shapes its molded text too.
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

// Besides form and mold, every action percent! has is inherited from float!.
void init_type() {
  datatype::register_type(datatype::Registration(T_percent, "percent!")
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .inherit({A_make, A_random, A_to, A_compare, A_absolute, A_add, A_divide, A_multiply,
                                        A_negate, A_power, A_remainder, A_round, A_subtract, A_even_q, A_odd_q}));
}

}  // namespace

Cell* push(double fraction) { return fresh(stack::push_cell(), fraction); }
Cell* set_result(double fraction) { return fresh(stack::result(), fraction); }
Cell* init_cell(Cell* cell, double fraction) {
  cells::set_type(*cell, T_percent);
  set_cell_float(*cell, fraction);
  return cell;
}
Cell* add_to_block(const Cell* block, double fraction) { return fresh(cells::alloc_tail(block), fraction); }

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  // Scales the stored fraction by 100 for printing: 0.125 becomes 12.5 and forms as "12.5%".
  const char* text = float_::format(get(*value) * 100.0, float_::kPercent);
  size_t n = std::strlen(text);
  string::append_bytes(buffer, text, n);
  return limit - static_cast<int32_t>(n);
}

}  // namespace kiv::percent

namespace kiv {
// Type initialisation entry points; each registers one datatype.
void init_type_float_() { float_::init_type(); }
void init_type_percent() { percent::init_type(); }
}  // namespace kiv

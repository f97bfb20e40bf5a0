/*
 * Implements time! on a float payload of seconds. make and to turn numbers, blocks of fields and
 * loaded text into seconds. The field helpers split those seconds into hour, minute and second,
 * and form_into writes them as [-]h:mm:ss text. Path steps and pick find a field by number or
 * word; a path set rebuilds the seconds and then tells the owner, through the object's on-change
 * or hooks.report_set_path. Arithmetic and round go to float!'s entries in integer::hooks when
 * those are installed, and are computed here otherwise.
 */
#include "runtime/datatypes/time.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/base/float_text.h"

namespace kiv::time {

// report_set_path starts null and is only called after a test, so path sets work before the
// ownership table installs it.
Hooks hooks;

namespace {

// Writes a whole new header, which drops any flags the cell had, and zeroes the unused second
// word. init_cell, by contrast, keeps the flags.
inline Cell* fresh(Cell* cell, double seconds) {
  cell->header = T_time;
  cell->data1 = 0;
  set_cell_float(*cell, seconds);
  return cell;
}

// The whole hours of t as a double, truncated toward zero. Taken from the
// remainder rather than from t / 3600, whose rounding can reach the next
// whole hour.
inline double hour_field(double t) { return std::round((t - std::fmod(t, 3600.0)) / 3600.0); }
// Taken from |t|, so the minute is 0 to 59 whatever the sign. For t = -3725: hour_field gives
// (-3725 + 125) / 3600 = -1, this gives floor(125 / 60) = 2, and second_field gives fmod(-3725,
// 60) = -5. That matches -1 x 3600 - 2 x 60 - 5.
inline double minute_field(double t) { return std::floor(std::fmod(std::fabs(t), 3600.0) / 60.0); }
inline double second_field(double t) { return std::fmod(t, 60.0); }

}  // namespace

Cell* push(double seconds) { return fresh(stack::push_cell(), seconds); }

Cell* init_cell(double seconds, Cell* cell) {
  cells::set_type(*cell, T_time);
  set_cell_float(*cell, seconds);
  return cell;
}

// Builds the float directly from its halves: the low half goes in data2 and the high half in
// data3, the third and fourth words of the float layout.
Cell* add_to_block(const Cell* block, uint32_t high, uint32_t low) {
  Cell* cell = cells::alloc_tail(block);
  cell->header = T_time;
  cell->data1 = 0;
  cell->data2 = low;
  cell->data3 = high;
  return cell;
}

int32_t hours(double seconds) {
  double h = hour_field(seconds);
  // Huge times give hour fields beyond int32_t, so they raise type-limit before the cast.
  if (integer::double_out_of_range(h)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
  return static_cast<int32_t>(h);
}

int32_t minutes(double seconds) {
  double m = minute_field(seconds);
  // Infinite or NaN seconds make fmod give NaN; such a time reads as minute 0 rather than casting
  // NaN.
  return std::isnan(m) ? 0 : static_cast<int32_t>(m);
}

// ---- Text form ------------------------------------------------------------

int32_t form_into(double seconds, Cell* buffer, int32_t limit) {
  // Infinities and NaN are written by the float form with no fields. A finite time writes its sign
  // first and then works on the magnitude, so every field below is non-negative.
  std::string text;
  float_text::TextBuffer digits;
  if (!std::isfinite(seconds)) {
    text = float_text::form_float(seconds, 0, false, digits);
  } else {
    if (seconds < 0) {
      text += '-';
      seconds = -seconds;
    }
    double h = (seconds - std::fmod(seconds, 3600.0)) / 3600.0;
    double m = std::floor(std::fmod(seconds, 3600.0) / 60.0);
    double s = std::fmod(seconds, 60.0);
    std::string sec = "00";
    // Seconds below a millionth print as "00", so 0.0000004 seconds forms as 0:00:00.
    if (s >= 0.000001) {
      sec = float_text::form_float(s, 6, false, digits);
      // For example, 3599.9999999 gives h 0, m 59 and seconds that form as "60". This becomes
      // "00", m reaches 60 and wraps to 0, h becomes 1, and the answer is "1:00:00".
      if (sec == "60") {
        // Seconds just below a minute round up to it: carry the minute.
        sec = "00";
        if (++m == 60) {
          m = 0;
          ++h;
        }
      } else if (sec.size() == 1 || sec[1] == '.') {
        sec = "0" + sec;
      }
    }
    // Hours below 1e15 fit an int64_t and print as plain digits; larger ones go through the float
    // form.
    if (h < 1e15) text += std::to_string(static_cast<int64_t>(h));
    else text += float_text::form_float(h, 0, false, digits);
    text += ':';
    text += static_cast<char>('0' + static_cast<int>(m) / 10);
    text += static_cast<char>('0' + static_cast<int>(m) % 10);
    text += ':';
    text += sec;
  }
  string::append_text(buffer, text);
  // The text is always appended whole; the limit is only reduced by its length and may go
  // negative.
  return limit - static_cast<int32_t>(text.size());
}

namespace {

// A time molds exactly as it forms.
int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) { return form_into(get(*value), buffer, limit); }

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell*, int32_t limit, int32_t) {
  return form_into(get(*value), buffer, limit);
}

// ---- make and to ------------------------------------------------------------

[[noreturn]] void refuse(const Cell& spec) { fire(Err::script_bad_to_arg, cells::make_datatype(T_time), spec); }

// [hours minutes seconds] from a block's head, any of them missing: whole
// numbers, except that the seconds may be a float; only the hours may be
// negative, and a negative hour negates the whole time.
double from_block(const Cell& spec) {
  // The cell count from the head is the buffer's used bytes over sizeof(Cell); a negative head
  // counts as 0. More than three items is refused.
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  int64_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  int64_t n = static_cast<int64_t>(b->used() / sizeof(Cell)) - head;
  if (n < 0) n = 0;
  if (n > 3) refuse(spec);
  const Cell* items = reinterpret_cast<const Cell*>(b->head_ptr()) + head;
  static constexpr double kScale[] = {3600.0, 60.0, 1.0};
  double total = 0;
  bool negative = false;
  for (int64_t i = 0; i < n; ++i) {
    double v;
    if (has_type(items[i], T_integer)) v = integer::get(items[i]);
    else if (i == 2 && has_type(items[i], T_float_)) v = cell_float(items[i]);
    else refuse(spec);
    // signbit also catches a -0.0 seconds float, which is then refused because it is not the first
    // item. For example, [-1 30] gives -(3600 + 1800) = -5400, while [1 -30] is refused.
    if (v < 0 || std::signbit(v)) {
      if (i > 0) refuse(spec);
      negative = true;
      v = -v;
    }
    total += v * kScale[i];
  }
  return negative ? -total : total;
}

// The text loaded as one value, which must be a time!.
double from_text(Cell* spec) {
  // Any failure to load one value, or a value that is not time!, becomes bad-to-arg for the
  // original spec.
  Cell out = cells::none_value;
  if (!lexer::load_one(spec, &out) || !has_type(out, T_time)) refuse(*spec);
  return get(out);
}

// Serves both make and to. Floats, percents and times are taken as seconds as they stand, and
// integers as whole seconds. fresh then overwrites proto's header, so nothing of proto survives.
Cell* make_action(Cell* proto, Cell* spec, int) {
  double seconds;
  switch (type_of(*spec)) {
    case T_time:
    case T_float_:
    case T_percent:
      seconds = cell_float(*spec);
      break;
    case T_integer:
      seconds = integer::get(*spec);
      break;
    case T_block:
    case T_paren:
    case T_hash:
      seconds = from_block(*spec);
      break;
    default:
      if (!type_class::any_string(type_of(*spec))) refuse(*spec);
      seconds = from_text(spec);
  }
  return fresh(proto, seconds);
}

// ---- Fields -------------------------------------------------------------------

enum Field : int { kNoField = 0, kHour = 1, kMinute = 2, kSecond = 3 };

// Compares resolved symbol ids, so each test is one integer compare; any other word gives
// kNoField.
Field field_of_word(const Cell& w) {
  uint32_t s = symbol::resolve(word::symbol_of(w));
  if (s == symbol::resolve(sym::hour)) return kHour;
  if (s == symbol::resolve(sym::minute)) return kMinute;
  if (s == symbol::resolve(sym::second)) return kSecond;
  return kNoField;
}

// Hour and minute come back as integer!; the second comes back as float! carrying t's sign.
Cell* push_field(double t, Field f) {
  switch (f) {
    case kHour: return integer::push(hours(t));
    case kMinute: return integer::push(minutes(t));
    default: return stack::push(cells::make_float(second_field(t)));
  }
}

// t with field [f] set to [value]: the other fields are kept as the
// readers see them. A new hour gives the time its own sign (a zero hour
// keeps t's); a new minute keeps t's sign.
double with_field(double t, Field f, const Cell& value) {
  double v;
  if (has_type(value, T_integer)) v = integer::get(value);
  else if (f == kSecond && has_type(value, T_float_)) v = cell_float(value);
  else fire(Err::script_invalid_arg, value);
  // A zero time counts as positive, so setting a field on 0:00:00 builds a positive time.
  double sign = t < 0 ? -1.0 : 1.0;
  double rest = std::fabs(second_field(t));
  switch (f) {
    case kHour: {
      double s = v < 0 ? -1.0 : v > 0 ? 1.0 : sign;
      return v * 3600.0 + s * (minute_field(t) * 60.0 + rest);
    }
    case kMinute:
      return hour_field(t) * 3600.0 + sign * (v * 60.0 + rest);
    default:
      return t - (second_field(t) - v);
  }
}

}  // namespace

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int,
                bool, bool, bool, bool owner_check) {
  // An integer must be 1 to 3 and a word must name hour, minute or second; anything else, other
  // types included, raises invalid-path.
  Field f = kNoField;
  if (has_type(*element, T_integer)) {
    int32_t i = integer::get(*element);
    if (i >= kHour && i <= kSecond) f = static_cast<Field>(i);
  } else if (has_type(*element, T_word)) {
    f = field_of_word(*element);
  }
  if (f == kNoField) fire(Err::script_invalid_path, path ? *path : cells::none_value, *element);
  double t = get(*parent);
  if (!value) return push_field(t, f);

  // The old value is kept for the object's on-change, which receives both old and new. The write
  // changes only the float words, so the header survives.
  Cell old = *parent;
  set_cell_float(*parent, with_field(t, f, *value));
  // Reports only when asked and when there is a holder. An object's on-change also needs the word
  // in [previous]. Other holders go through the hook, with the field number as the index and a
  // part of 1.
  if (owner_check && grand_parent) {
    if (has_type(*grand_parent, T_object)) {
      if (previous) object::fire_on_change(grand_parent, previous, &old, parent);
    } else if (hooks.report_set_path) {
      hooks.report_set_path(grand_parent, parent, f, 1);
    }
  }
  return value;
}

namespace {

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
  Field f = kNoField;
  // Any kind of word picks by name, and an unknown name is cannot-use. Otherwise the integer must
  // be 1 to 3, and out-of-range names the index cell when there is one.
  if (index_cell && word::any_word_type(type_of(*index_cell))) {
    f = field_of_word(*index_cell);
    if (f == kNoField) fire(Err::script_cannot_use, *index_cell, *value);
  } else {
    if (index < kHour || index > kSecond)
      fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
    f = static_cast<Field>(index);
  }
  return push_field(get(*value), f);
}

// ---- Arithmetic ----------------------------------------------------------------

// float!'s arithmetic core on the frame's operands, whose result is time!
// here whatever the second operand (the first is a time!). Until float! is
// built, the number operands are served here in the same way: no
// zero-divide error, infinities and NaN flow through.
Cell* float_math(int op) {
  // An installed float! hook does the whole operation. The fallback accepts integer, float,
  // percent and time operands. Any op other than the four named ones becomes fmod. Division by
  // zero follows IEEE rules, so 1:00:00 / 0 gives an infinite time rather than an error.
  if (integer::hooks.float_do_math) return integer::hooks.float_do_math(op);
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  double b;
  switch (type_of(*right)) {
    case T_integer: b = integer::get(*right); break;
    case T_float_:
    case T_percent:
    case T_time: b = cell_float(*right); break;
    default: fire(Err::script_invalid_type, cells::make_datatype(type_of(*right)));
  }
  double a = get(*left);
  double r = 0;
  switch (op) {
    case integer::kAdd: r = a + b; break;
    case integer::kSubtract: r = a - b; break;
    case integer::kMultiply: r = a * b; break;
    case integer::kDivide: r = a / b; break;
    default: r = std::fmod(a, b); break;
  }
  return fresh(left, r);
}

Cell* add() {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  // time + date is computed by date!'s math. The operands are swapped first so the date is the
  // first argument; without date!'s hook it is invalid-type.
  if (has_type(*right, T_date)) {
    if (!integer::hooks.date_do_math) fire(Err::script_invalid_type, cells::make_datatype(T_date));
    std::swap(*left, *right);
    return integer::hooks.date_do_math(integer::kAdd);
  }
  return float_math(integer::kAdd);
}

Cell* subtract() {
  if (has_type(*stack::arg(1), T_date)) fire(Err::script_not_related, words::subtract, cells::make_datatype(T_time));
  return float_math(integer::kSubtract);
}

Cell* multiply() {
  if (has_type(*stack::arg(1), T_time)) fire(Err::script_not_related, words::multiply, cells::make_datatype(T_time));
  return float_math(integer::kMultiply);
}

Cell* divide() {
  bool by_time = has_type(*stack::arg(1), T_time);
  Cell* r = float_math(integer::kDivide);
  // float_math always writes a time!, so time / time is retyped afterwards into a float! ratio:
  // 1:00:00 / 0:30:00 gives 2.0.
  if (by_time) cells::set_type(*r, T_float_);
  return r;
}

// ---- round, even?, odd? ----------------------------------------------------------

struct RoundMode {
  bool even, down, half_down, floor, ceiling, half_ceiling;
};

// float!'s rounding of [x] to a multiple of [scale]; used until float!
// installs its own.
double round_seconds(double x, double scale, const RoundMode& m) {
  double s = std::fabs(scale);
  // A zero scale, or one below |x| x 2^-53, cannot change x, so x is answered as it is.
  if (s == 0 || s < std::fabs(x) * 0x1p-53) return x;
  double v = s >= 1.0 ? x / s : x * (1.0 / s);
  double a = std::fabs(v);
  double r;
  if (m.down) {
    r = std::copysign(std::floor(a), v);
  } else if (m.floor) {
    r = std::floor(v);
  } else if (m.ceiling) {
    r = std::ceil(v);
  } else {
    // Values off the half round to the nearer multiple. Exact halves depend on the mode: with 7.5,
    // the default gives 8 (away from zero); even gives 8 because fmod(7.5, 2) = 1.5, but gives 6
    // for 6.5; half-down gives 7; half-ceiling gives ceil(v).
    double half = std::floor(a) + 0.5;
    if (a > half) r = std::copysign(std::ceil(a), v);
    else if (a < half) r = std::copysign(std::floor(a), v);
    else if (m.even) r = std::copysign(std::fmod(a, 2.0) < 1.0 ? std::floor(a) : std::ceil(a), v);
    else if (m.half_down) r = std::copysign(std::floor(a), v);
    else if (m.half_ceiling) r = std::ceil(v);
    else r = std::copysign(std::ceil(a), v);
  }
  // A scale below 1 was applied as a multiplication by its reciprocal, so it is undone by dividing
  // by that same reciprocal.
  if (s < 1.0) return r / (1.0 / s);
  double result = r * s;
  // Only a result of exactly DBL_MAX magnitude raises overflow.
  if (std::fabs(result) == DBL_MAX) fire(Err::math_overflow);
  return result;
}

Cell* round(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
            bool half_ceiling) {
  // money! is refused as a scale before either path is taken.
  if (scale && has_type(*scale, T_money))
    fire(Err::script_not_related, word::load("round"), cells::make_datatype(T_money));
  if (integer::hooks.float_round) {
    Cell* r = integer::hooks.float_round(value, scale, even, down, half_down, floor, ceiling, half_ceiling);
    // float!'s round may answer an integer! or a float!; either way it is turned back into seconds
    // in the time! cell.
    double seconds = has_type(*r, T_integer) ? integer::get(*r) : cell_float(*r);
    return fresh(value, seconds);
  }
  double s = 1.0;
  if (scale) {
    switch (type_of(*scale)) {
      case T_integer: s = integer::get(*scale); break;
      case T_float_:
      case T_percent:
      case T_time: s = cell_float(*scale); break;
      default: fire(Err::script_invalid_type, cells::make_datatype(type_of(*scale)));
    }
  }
  RoundMode mode{even, down, half_down, floor, ceiling, half_ceiling};
  return fresh(value, round_seconds(get(*value), s, mode));
}

// The whole seconds of the seconds field, nudged away from zero so that a
// value a hair below a whole second counts as it.
int64_t whole_seconds(const Cell* value) {
  double t = get(*value);
  // The nudge makes 4.9999999 count as 5, so it is odd. For negatives, -3 truncates to -3, whose
  // low bit in two's complement is 1, so it is odd too.
  t += t >= 0 ? 0.000001 : -0.000001;
  double s = std::trunc(std::fmod(t, 60.0));
  return std::isnan(s) ? 0 : static_cast<int64_t>(s);
}

bool even_q(Cell* value) { return (whole_seconds(value) & 1) == 0; }
bool odd_q(Cell* value) { return (whole_seconds(value) & 1) != 0; }

// make and to share one entry; random, compare, absolute, negate and remainder are float!'s.
void init_type() {
  datatype::register_type(datatype::Registration(T_time, "time!")
                              .own<A_make>(make_action)
                              .own<A_to>(make_action)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_add>(add)
                              .own<A_divide>(divide)
                              .own<A_multiply>(multiply)
                              .own<A_round>(round)
                              .own<A_subtract>(subtract)
                              .own<A_even_q>(even_q)
                              .own<A_odd_q>(odd_q)
                              .own<A_pick>(pick)
                              .inherit({A_random, A_compare, A_absolute, A_negate, A_remainder}));
}

}  // namespace

}  // namespace kiv::time

namespace kiv {
// The entry the type set-up calls to register time!.
void init_type_time() { time::init_type(); }
}  // namespace kiv

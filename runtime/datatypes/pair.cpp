#include "runtime/datatypes/pair.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/hash.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv {

float to_float32(double d) {
  // Halfway between the largest float and 2^128: from here on the nearest
  // float (ties to even) is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace kiv

namespace kiv::pair {

Hooks hooks;

namespace {

// ---- Services shared by the three types ------------------------------------------

inline Cell* store(Cell* cell, const Cell& value) {
  *cell = value;
  return cell;
}
inline Cell* store_keeping_flags(Cell* cell, const Cell& value) {
  uint32_t flags = cell->header & ~kTypeMask;
  *cell = value;
  cell->header |= flags;
  return cell;
}

// Component [i] (0-based) of a point.
inline float point_at(const Cell& c, int i) { return float32_of(i == 0 ? c.data1 : i == 1 ? c.data2 : c.data3); }
inline void set_point_at(Cell& c, int i, float f) {
  uint32_t w = float32_word(f);
  if (i == 0) c.data1 = w;
  else if (i == 1) c.data2 = w;
  else c.data3 = w;
}
// Component [i] (0-based) of a pair.
inline int32_t pair_at(const Cell& c, int i) { return i == 0 ? x(c) : y(c); }
inline void set_pair_at(Cell& c, int i, int32_t v) {
  if (i == 0) c.data2 = static_cast<uint32_t>(v);
  else c.data3 = static_cast<uint32_t>(v);
}

Cell pair_as_point(const Cell& p) { return point2d::make(static_cast<float>(x(p)), static_cast<float>(y(p))); }

[[noreturn]] void invalid_type(const Cell& operand) {
  fire(Err::script_invalid_type, cells::make_datatype(type_of(operand)));
}
[[noreturn]] void bad_to_arg(TypeId target, const Cell& spec) {
  fire(Err::script_bad_to_arg, cells::make_datatype(target), spec);
}

// The word of the function being run, for error reports; [fallback] when
// the frame has no name.
Cell function_word(const char* fallback) {
  uint32_t name = stack::function_name();
  return name ? word::make_global(name) : word::load(fallback);
}

// The first [n] elements of a block from its position, which must be
// integer! or float!: their values go to [out], the cells to [items].
// Answers false when the block is shorter or another type comes first.
bool numbers_of(const Cell& block, int n, double* out, Cell* items) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  int64_t head = series_head(block) < 0 ? 0 : series_head(block);
  int64_t available = static_cast<int64_t>(b->length()) - head;
  if (available < n) return false;
  const Cell* cells = reinterpret_cast<const Cell*>(b->head_ptr()) + head;
  for (int i = 0; i < n; ++i) {
    items[i] = cells[i];
    if (has_type(cells[i], T_integer)) out[i] = integer::get(cells[i]);
    else if (has_type(cells[i], T_float_)) out[i] = cell_float(cells[i]);
    else return false;
  }
  return true;
}

// The text of a string as one loaded value, which must be of type
// [target]; anything else (a syntax error included) raises bad-to-arg.
Cell load_text(Cell* spec, TypeId target) {
  Cell out = cells::none_value;
  bool loaded = false;
  try {
    loaded = lexer::load_one(spec, &out);
  } catch (const KivError& e) {
    if (error_info(e.id).category != ErrorCategory::cat_syntax) throw;
  }
  if (!loaded || !has_type(out, target)) bad_to_arg(target, *spec);
  return out;
}

int32_t append(Cell* buffer, const std::string& text, int32_t limit) {
  string::append_text(buffer, text);
  return limit - static_cast<int32_t>(text.size());
}

// The component named by a path or pick selector: an integer from 1 to
// [n] or one of the words x, y (z); 0 when it names none. [word_given]
// tells a word from an index.
int component_of(const Cell& selector, int n, bool* word_given) {
  *word_given = word::any_word_type(type_of(selector));
  if (*word_given) return field_index(selector, n);
  if (has_type(selector, T_integer)) {
    int32_t i = integer::get(selector);
    return i >= 1 && i <= n ? i : 0;
  }
  return 0;
}

// Tells the value's holder that a component changed through a path: an
// object's on-change* handler, or the owner of a series.
void notify_owner(Cell* parent, const Cell& old, Cell* grand_parent, Cell* previous, int index, bool owner_check) {
  if (!owner_check || !grand_parent) return;
  if (has_type(*grand_parent, T_object)) {
    if (previous) object::fire_on_change(grand_parent, previous, &old, parent);
  } else if (hooks.report_set_path) {
    hooks.report_set_path(grand_parent, parent, index, 1);
  }
}

// The selector of a path step that names no component: script/cannot-use
// when the path argument is itself a value of the parent's type (a pick
// by word), else script/invalid-path.
[[noreturn]] void bad_selector(const Cell* parent, const Cell* element, const Cell* path, bool word_given) {
  if (word_given && path && type_of(*path) == type_of(*parent)) fire(Err::script_cannot_use, *element, *parent);
  fire(Err::script_invalid_path, path ? *path : cells::none_value, *element);
}

// ---- Points: the parts that differ only by dimension ------------------------------

template <int N>
constexpr TypeId kPointType = N == 2 ? T_point2d : T_point3d;

template <int N>
Cell point_of(const float (&c)[N]) {
  Cell p{kPointType<N>, 0, 0, 0};
  for (int i = 0; i < N; ++i) set_point_at(p, i, c[i]);
  return p;
}

template <int N>
Cell point_filled(double d) {
  float c[N];
  for (int i = 0; i < N; ++i) c[i] = to_float32(d);
  return point_of<N>(c);
}

template <int N>
Cell* point_make(Cell* proto, Cell* spec, int) {
  constexpr TypeId type = kPointType<N>;
  float c[N] = {};
  switch (type_of(*spec)) {
    case T_integer: return store(proto, point_filled<N>(integer::get(*spec)));
    case T_float_: return store(proto, point_filled<N>(cell_float(*spec)));
    case T_pair:
      c[0] = static_cast<float>(x(*spec));
      c[1] = static_cast<float>(y(*spec));
      break;
    case T_point2d:
      c[0] = point_at(*spec, 0);
      c[1] = point_at(*spec, 1);
      break;
    case T_point3d:
      if (N == 2) bad_to_arg(type, *spec);
      return store(proto, *spec);
    case T_block: {
      double d[N];
      Cell items[N];
      if (!numbers_of(*spec, N, d, items)) fire(Err::syntax_malconstruct, *spec);
      for (int i = 0; i < N; ++i) c[i] = to_float32(d[i]);
      break;
    }
    case T_string: return store(proto, load_text(spec, type));
    default: bad_to_arg(type, *spec);
  }
  return store(proto, point_of<N>(c));
}

template <int N>
int32_t point_form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  std::string text = "(";
  for (int i = 0; i < N; ++i) {
    if (i) text += ", ";
    text += float_::format(point_at(*value, i), float_::kPointComponent);
  }
  text += ')';
  return append(buffer, text, limit);
}

template <int N>
int32_t point_mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return point_form<N>(value, buffer, part, limit);
}

// The second operand of point arithmetic as N doubles; false for a type
// the point cannot take.
template <int N>
bool point_operand(const Cell& right, double (&r)[N]) {
  switch (type_of(right)) {
    case T_integer:
      for (double& v : r) v = integer::get(right);
      return true;
    case T_float_:
    case T_percent:
      // The scalar is rounded to the point's precision first.
      for (double& v : r) v = to_float32(cell_float(right));
      return true;
    case T_pair:
      if (N != 2) return false;
      r[0] = static_cast<float>(x(right));
      r[1] = static_cast<float>(y(right));
      return true;
    default:
      if (!has_type(right, kPointType<N>)) return false;
      for (int i = 0; i < N; ++i) r[i] = point_at(right, i);
      return true;
  }
}

template <int N>
Cell* point_do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  double r[N];
  if (!point_operand<N>(*right, r)) invalid_type(*right);
  if (op >= integer::kOr) invalid_type(*left);
  for (int i = 0; i < N; ++i) set_point_at(*left, i, to_float32(float_::apply_op(point_at(*left, i), r[i], op)));
  return left;
}

template <int N, int op>
Cell* point_math() {
  return point_do_math<N>(op);
}

template <int N>
int32_t point_compare(Cell* value1, Cell* value2, int op) {
  Cell converted;
  if (N == 2 && has_type(*value2, T_pair)) {
    converted = pair_as_point(*value2);
    value2 = &converted;
  }
  if (!has_type(*value2, kPointType<N>)) return kNotComparable;
  switch (op) {
    case kEqual:
    case kNotEqual:
      for (int i = 0; i < N; ++i)
        if (!float_::near_equal32(point_at(*value1, i), point_at(*value2, i))) return 1;
      return 0;
    case kStrictEqual:
      for (int i = 0; i < N; ++i)
        if (point_at(*value1, i) != point_at(*value2, i)) return 1;
      return 0;
    case kSame:
      return value1->data1 == value2->data1 && value1->data2 == value2->data2 &&
                     (N == 2 || value1->data3 == value2->data3)
                 ? 0
                 : 1;
    default:
      break;
  }
  // Ordering: the first component whose difference is not near zero
  // decides; the last one decides in any case.
  float d = 0;
  for (int i = 0; i < N; ++i) {
    d = point_at(*value1, i) - point_at(*value2, i);
    if (!float_::near_equal32(d, 0.0f)) break;
  }
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

template <int N>
Cell* point_absolute() {
  Cell* v = stack::arg(0);
  for (int i = 0; i < N; ++i) set_point_at(*v, i, std::fabs(point_at(*v, i)));
  return v;
}

// 0.0 minus each component: a zero component stays 0.0, never -0.0.
template <int N>
Cell* point_negate(Cell* v) {
  for (int i = 0; i < N; ++i) set_point_at(*v, i, 0.0f - point_at(*v, i));
  return v;
}

// The scale of a point component: the matching component of a pair or
// point scale (0.0 past its end, which leaves the component unchanged),
// else the scale itself. Integer scales are given as float! so that the
// rounded component stays a float whatever its size.
template <int N>
Cell component_scale(const Cell& scale, int i) {
  switch (type_of(scale)) {
    case T_pair: return cells::make_float(i < 2 ? pair_at(scale, i) : 0.0);
    case T_point2d: return cells::make_float(i < 2 ? point_at(scale, i) : 0.0);
    case T_point3d:
      if (N == 3 || i < 2) return cells::make_float(point_at(scale, i));
      return scale;
    case T_integer: return cells::make_float(integer::get(scale));
    default: return scale;
  }
}

template <int N>
Cell* point_round(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
                  bool half_ceiling) {
  if (scale && has_type(*scale, T_money))
    fire(Err::script_not_related, function_word("round"), cells::make_datatype(T_money));
  if (scale && has_type(*scale, T_point3d) && N == 2) invalid_type(*scale);
  auto float_round = datatype::action<A_round>(T_float_);
  Cell* top = stack::top;
  Cell result = *value;
  for (int i = 0; i < N; ++i) {
    Cell* component = stack::push(cells::make_float(point_at(*value, i)));
    Cell* s = scale ? stack::push(component_scale<N>(*scale, i)) : nullptr;
    Cell* r = float_round(component, s, even, down, half_down, floor, ceiling, half_ceiling);
    double d = has_type(*r, T_integer) ? integer::get(*r) : cell_float(*r);
    set_point_at(result, i, to_float32(d));
    stack::top = top;
  }
  return store(value, result);
}

template <int N>
Cell* point_pick(Cell* value, int32_t index, Cell* index_cell) {
  int i = 0;
  if (index_cell && word::any_word_type(type_of(*index_cell))) i = field_index(*index_cell, N);
  else if (index >= 1 && index <= N) i = index;
  if (i == 0) fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
  return float_::push(point_at(*value, i - 1));
}

// x and y swap places; a point3D! swaps x and z.
template <int N>
Cell* point_reverse(Cell* value, Cell*, Cell*) {
  float first = point_at(*value, 0);
  set_point_at(*value, 0, point_at(*value, N - 1));
  set_point_at(*value, N - 1, first);
  return value;
}

template <int N>
Cell* point_eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int,
                      bool, bool, bool, bool owner_check) {
  bool word_given = false;
  int i = component_of(*element, N, &word_given);
  if (i == 0) bad_selector(parent, element, path, word_given);
  if (!value) return float_::push(point_at(*parent, i - 1));
  double d;
  if (has_type(*value, T_integer)) d = integer::get(*value);
  else if (has_type(*value, T_float_)) d = cell_float(*value);
  else invalid_type(*value);
  Cell old = *parent;
  set_point_at(*parent, i - 1, to_float32(d));
  notify_owner(parent, old, grand_parent, previous, i, owner_check);
  return value;
}

template <int N>
Cell* point_random(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    uint32_t words[3] = {value->data1, value->data2, value->data3};
    random::seed(hash::murmur3(words, N * sizeof(uint32_t)));
    *value = cells::unset_value;
    return value;
  }
  for (int i = 0; i < N; ++i) {
    float c = point_at(*value, i);
    if (c != 0) set_point_at(*value, i, to_float32(float_::random_value(c, secure)));
  }
  return value;
}

template <int N>
void register_point(const char* name) {
  datatype::Registration r(kPointType<N>, name);
  r.own<A_make>(point_make<N>);
  r.own<A_random>(point_random<N>);
  r.own<A_to>(point_make<N>);
  r.own<A_form>(point_form<N>);
  r.own<A_mold>(point_mold<N>);
  r.own<A_eval_path>(point_eval_path<N>);
  r.own<A_compare>(point_compare<N>);
  r.own<A_absolute>(point_absolute<N>);
  r.own<A_add>(point_math<N, integer::kAdd>);
  r.own<A_divide>(point_math<N, integer::kDivide>);
  r.own<A_multiply>(point_math<N, integer::kMultiply>);
  r.own<A_negate>(point_negate<N>);
  r.own<A_remainder>(point_math<N, integer::kRemainder>);
  r.own<A_round>(point_round<N>);
  r.own<A_subtract>(point_math<N, integer::kSubtract>);
  r.own<A_pick>(point_pick<N>);
  r.own<A_reverse>(point_reverse<N>);
  datatype::register_type(r);
}

// ---- pair! --------------------------------------------------------------------------

Cell* pair_make(Cell* proto, Cell* spec, int) {
  int32_t a, b;
  switch (type_of(*spec)) {
    case T_integer:
      a = b = integer::get(*spec);
      break;
    case T_float_:
      a = b = whole_component(cell_float(*spec), *spec);
      break;
    case T_pair:
      return store(proto, *spec);
    case T_point2d:
      a = whole_component(point_at(*spec, 0), *spec);
      b = whole_component(point_at(*spec, 1), *spec);
      break;
    case T_block: {
      double d[2];
      Cell items[2];
      if (!numbers_of(*spec, 2, d, items)) fire(Err::syntax_malconstruct, *spec);
      a = whole_component(d[0], items[0]);
      b = whole_component(d[1], items[1]);
      break;
    }
    case T_string:
      return store(proto, load_text(spec, T_pair));
    default:
      bad_to_arg(T_pair, *spec);
  }
  return store(proto, make(a, b));
}

int32_t pair_form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  std::string text = integer::form_decimal(x(*value));
  text += 'x';
  text += integer::form_decimal(y(*value));
  return append(buffer, text, limit);
}

int32_t pair_mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return pair_form(value, buffer, part, limit);
}

// The pair in the first argument and the operand (rx, ry) redone as
// point2D! arithmetic, for a result that is not a whole number.
Cell* as_point_math(int32_t rx, int32_t ry, int op) {
  Cell* left = stack::arg(0);
  *left = pair_as_point(*left);
  *stack::arg(1) = point2d::make(static_cast<float>(rx), static_cast<float>(ry));
  return point_do_math<2>(op);
}

// pair! divided or multiplied by a float: a point2D! computed on doubles.
Cell* scaled(Cell* left, double d, int op) {
  double a = x(*left), b = y(*left);
  if (op == integer::kMultiply) return store(left, point2d::make(to_float32(a * d), to_float32(b * d)));
  return store(left, point2d::make(to_float32(a / d), to_float32(b / d)));
}

template <int op>
Cell* pair_math() {
  return do_math(op);
}

int32_t pair_compare(Cell* value1, Cell* value2, int op) {
  if (has_type(*value2, T_point2d)) {
    Cell as_point = pair_as_point(*value1);
    return point_compare<2>(&as_point, value2, op);
  }
  if (!has_type(*value2, T_pair)) return kNotComparable;
  int32_t a = x(*value1), b = x(*value2);
  if (a == b) {
    a = y(*value1);
    b = y(*value2);
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

Cell* pair_absolute() {
  Cell* v = stack::arg(0);
  return store_keeping_flags(v, make(integer::abs(x(*v)), integer::abs(y(*v))));
}

// Negating -2147483648 has no 32-bit result: math/overflow, as for
// integer!.
Cell* pair_negate(Cell* v) {
  if (x(*v) == INT32_MIN || y(*v) == INT32_MIN) fire(Err::math_overflow);
  return store_keeping_flags(v, make(-x(*v), -y(*v)));
}

// The rounding of one pair component by integer!'s round; a float result
// (a float or percent scale) is truncated back to an integer.
int32_t round_component(int32_t n, const Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
                        bool half_ceiling) {
  auto integer_round = datatype::action<A_round>(T_integer);
  Cell* top = stack::top;
  Cell* v = stack::push(cells::make_integer(n));
  Cell* s = scale ? stack::push(*scale) : nullptr;
  Cell* r = integer_round(v, s, even, down, half_down, floor, ceiling, half_ceiling);
  Cell answer = *r;
  stack::top = top;
  if (has_type(answer, T_integer)) return integer::get(answer);
  return whole_component(cell_float(answer), answer);
}

Cell* pair_round(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
                 bool half_ceiling) {
  if (scale && has_type(*scale, T_money))
    fire(Err::script_not_related, function_word("round"), cells::make_datatype(T_money));
  int32_t c[2];
  for (int i = 0; i < 2; ++i) {
    Cell s = scale ? *scale : cells::none_value;
    if (scale && has_type(*scale, T_pair)) s = cells::make_integer(pair_at(*scale, i));
    c[i] = round_component(pair_at(*value, i), scale ? &s : nullptr, even, down, half_down, floor, ceiling,
                           half_ceiling);
  }
  return store_keeping_flags(value, make(c[0], c[1]));
}

Cell* pair_pick(Cell* value, int32_t index, Cell* index_cell) {
  int i = 0;
  if (index_cell && word::any_word_type(type_of(*index_cell))) i = field_index(*index_cell, 2);
  else if (index == 1 || index == 2) i = index;
  if (i == 0) fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
  return integer::push(pair_at(*value, i - 1));
}

Cell* pair_reverse(Cell* value, Cell*, Cell*) {
  std::swap(value->data2, value->data3);
  return value;
}

Cell* pair_eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int,
                     bool, bool, bool, bool owner_check) {
  bool word_given = false;
  int i = component_of(*element, 2, &word_given);
  if (i == 0) bad_selector(parent, element, path, word_given);
  if (!value) return integer::push(pair_at(*parent, i - 1));
  if (!has_type(*value, T_integer)) invalid_type(*value);
  Cell old = *parent;
  set_pair_at(*parent, i - 1, integer::get(*value));
  notify_owner(parent, old, grand_parent, previous, i, owner_check);
  return value;
}

Cell* pair_random(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    random::seed(value->data2 ^ value->data3);
    *value = cells::unset_value;
    return value;
  }
  for (int i = 0; i < 2; ++i)
    if (int32_t c = pair_at(*value, i)) set_pair_at(*value, i, random::below(secure, c));
  return value;
}

// ---- Entries of integer! and float! ------------------------------------------------

// The arithmetic of a pair or point in the first argument with a number in
// the second (integer! and float! hand their operands over swapped).
Cell* math_by_type(int type, int op) {
  switch (type) {
    case T_pair: return do_math(op);
    case T_point2d: return point_do_math<2>(op);
    default: return point_do_math<3>(op);
  }
}

// Negates the pair or point that a number is subtracted from, in place. A
// pair with a -2147483648 component has no pair negation and becomes the
// negated point2D!, so that the sum that follows is exact.
void negate_for_subtract(Cell* value) {
  switch (type_of(*value)) {
    case T_pair:
      if (x(*value) == INT32_MIN || y(*value) == INT32_MIN) {
        *value = pair_as_point(*value);
        point_negate<2>(value);
      } else {
        pair_negate(value);
      }
      break;
    case T_point2d: point_negate<2>(value); break;
    default: point_negate<3>(value); break;
  }
}

void init_pair() {
  datatype::register_type(datatype::Registration(T_pair, "pair!")
                              .own<A_make>(pair_make)
                              .own<A_random>(pair_random)
                              .own<A_to>(pair_make)
                              .own<A_form>(pair_form)
                              .own<A_mold>(pair_mold)
                              .own<A_eval_path>(pair_eval_path)
                              .own<A_compare>(pair_compare)
                              .own<A_absolute>(pair_absolute)
                              .own<A_add>(pair_math<integer::kAdd>)
                              .own<A_divide>(pair_math<integer::kDivide>)
                              .own<A_multiply>(pair_math<integer::kMultiply>)
                              .own<A_negate>(pair_negate)
                              .own<A_remainder>(pair_math<integer::kRemainder>)
                              .own<A_round>(pair_round)
                              .own<A_subtract>(pair_math<integer::kSubtract>)
                              .own<A_and_t>(pair_math<integer::kAnd>)
                              .own<A_or_t>(pair_math<integer::kOr>)
                              .own<A_xor_t>(pair_math<integer::kXor>)
                              .own<A_pick>(pair_pick)
                              .own<A_reverse>(pair_reverse));
  integer::hooks.pair_do_math = math_by_type;
  integer::hooks.pair_negate = negate_for_subtract;
}

}  // namespace

// ---- Public services ---------------------------------------------------------------

Cell* push(int32_t x, int32_t y) { return store(stack::push_cell(), make(x, y)); }
Cell* set_result(int32_t x, int32_t y) { return store(stack::result(), make(x, y)); }
Cell* init_cell(Cell* cell, int32_t x, int32_t y) { return store_keeping_flags(cell, make(x, y)); }
Cell* add_to_block(const Cell* block, int32_t x, int32_t y) { return store(cells::alloc_tail(block), make(x, y)); }

int field_index(const Cell& word, int dimensions) {
  uint32_t s = symbol::resolve(word::symbol_of(word));
  if (s == symbol::resolve(sym::x)) return 1;
  if (s == symbol::resolve(sym::y)) return 2;
  if (dimensions == 3 && s == symbol::resolve(sym::z)) return 3;
  return 0;
}

int32_t whole_component(double d, const Cell& value) {
  if (!std::isfinite(d)) fire(Err::script_invalid_arg, value);
  double whole = std::trunc(d);
  if (integer::double_out_of_range(whole)) fire(Err::script_type_limit, cells::make_datatype(T_pair));
  return static_cast<int32_t>(whole);
}

Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  int32_t rx, ry;
  switch (type_of(*right)) {
    case T_pair:
      rx = x(*right);
      ry = y(*right);
      break;
    case T_integer:
      rx = ry = integer::get(*right);
      break;
    case T_point2d:
      *left = pair_as_point(*left);
      return point_do_math<2>(op);
    case T_float_:
    case T_percent: {
      double d = cell_float(*right);
      if (op == integer::kDivide) {
        if (std::isnan(d)) fire(Err::script_invalid_arg, *right);
        return scaled(left, d, op);
      }
      if (!std::isfinite(d)) fire(Err::script_invalid_arg, *right);
      if (op == integer::kMultiply) return scaled(left, d, op);
      rx = ry = whole_component(d, *right);
      break;
    }
    default:
      invalid_type(*right);
  }
  // Both components first, so that a fall-over to point2D! starts from the
  // operands as they were.
  Cell status = cells::make_integer(0);
  int32_t nx = integer::arithmetic(x(*left), rx, op, &status);
  if (!has_type(status, T_integer)) return as_point_math(rx, ry, op);
  int32_t ny = integer::arithmetic(y(*left), ry, op, &status);
  if (!has_type(status, T_integer)) return as_point_math(rx, ry, op);
  set_pair_at(*left, 0, nx);
  set_pair_at(*left, 1, ny);
  return left;
}

}  // namespace kiv::pair

namespace kiv::point2d {

Cell* push(float x, float y) { return pair::store(stack::push_cell(), make(x, y)); }
Cell* init_cell(Cell* cell, float x, float y) { return pair::store_keeping_flags(cell, make(x, y)); }
Cell* add_to_block(const Cell* block, float x, float y) { return pair::store(cells::alloc_tail(block), make(x, y)); }
Cell* do_math(int op) { return pair::point_do_math<2>(op); }

}  // namespace kiv::point2d

namespace kiv::point3d {

Cell* push(float x, float y, float z) { return pair::store(stack::push_cell(), make(x, y, z)); }
Cell* init_cell(Cell* cell, float x, float y, float z) { return pair::store_keeping_flags(cell, make(x, y, z)); }
Cell* add_to_block(const Cell* block, float x, float y, float z) {
  return pair::store(cells::alloc_tail(block), make(x, y, z));
}
Cell* do_math(int op) { return pair::point_do_math<3>(op); }

}  // namespace kiv::point3d

namespace kiv {
void init_type_pair() { pair::init_pair(); }
void init_type_point2d() { pair::register_point<2>("point2D!"); }
void init_type_point3d() { pair::register_point<3>("point3D!"); }
}  // namespace kiv

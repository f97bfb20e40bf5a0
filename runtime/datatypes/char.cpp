#include "runtime/datatypes/char.h"

#include <cmath>
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::char_ {

Cell* init_cell(Cell* cell, uint32_t code_point) {
  *cell = make(code_point);
  return cell;
}

Cell* push(uint32_t code_point) { return init_cell(stack::push_cell(), code_point); }

Cell* add_to_block(const Cell* block, uint32_t code_point) { return init_cell(cells::alloc_tail(block), code_point); }

namespace {

[[noreturn]] void refuse(const Cell& spec) { fire(Err::script_bad_to_arg, cells::make_datatype(T_char_), spec); }

// The character that the UTF-8 sequence at a binary's head encodes. The
// sequence must lie whole before the tail: an empty binary, or one that
// ends inside the sequence its first byte announces, is malformed.
uint32_t decode_binary(const Cell& spec) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  int64_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  uint32_t avail = head < b->used() ? b->used() - static_cast<uint32_t>(head) : 0;
  if (avail == 0) fire(Err::access_invalid_utf8, spec);
  // A copy: raising the error allocates, which may move the binary.
  uint8_t bytes[4];
  uint32_t length = avail < 4 ? avail : 4;
  std::memcpy(bytes, b->head_ptr() + head, length);
  int32_t cp = unicode::decode_utf8_strict(bytes, length);
  if (cp < 0) fire(Err::access_invalid_utf8, spec);
  return static_cast<uint32_t>(cp);
}

// make and to, one function for both actions.
Cell* make_action(Cell* proto, Cell* spec, int) {
  uint32_t cp = 0;
  switch (type_of(*spec)) {
    case T_char_:
    case T_integer: {
      int32_t v = static_cast<int32_t>(spec->data2);
      if (v < 0 || static_cast<uint32_t>(v) > kMaxCodePoint) fire(Err::script_out_of_range, *spec);
      cp = static_cast<uint32_t>(v);
      break;
    }
    case T_float_:
    case T_percent: {
      double v = std::trunc(cell_float(*spec));
      if (!(v >= 0.0 && v <= kMaxCodePoint)) fire(Err::script_out_of_range, *spec);
      cp = static_cast<uint32_t>(v);
      break;
    }
    case T_binary:
      cp = decode_binary(*spec);
      break;
    default:
      // Text gives its first character.
      if (!type_class::any_string(type_of(*spec)) || string::length(*spec) == 0) refuse(*spec);
      cp = string::char_at(*spec, 0);
  }
  return init_cell(proto, cp);
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  string::append_char(buffer, get(*value));
  return limit - 1;
}

int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool, Cell*, int32_t limit, int32_t) {
  string::append_c_string(buffer, "#\"");
  string::append_escaped_char(buffer, get(*value), true, all);
  string::append_char(buffer, '"');
  return limit - 4;
}

// Exact comparison of code points: no case folding, so #"a" and #"A"
// differ under every code, while #"a" equals 97 except under the strict
// and lookup equalities.
int32_t compare(Cell* value1, Cell* value2, int op) {
  TypeId t2 = type_of(*value2);
  if ((op == kStrictEqual || op == kFindEqual) && t2 != T_char_) return 1;
  int64_t b;
  if (t2 == T_char_) b = get(*value2);
  else if (t2 == T_integer) b = integer::get(*value2);
  else return kNotComparable;
  int64_t a = get(*value1);
  return a < b ? -1 : a > b ? 1 : 0;
}

template <int op>
Cell* math() {
  return do_math(op);
}

}  // namespace

Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  int32_t n = 0;
  switch (type_of(*right)) {
    case T_char_:
    case T_integer:
      n = static_cast<int32_t>(right->data2);
      break;
    case T_float_: {
      // Truncated toward zero; a value no 32-bit integer holds (or NaN)
      // cannot give a code point.
      double d = std::trunc(cell_float(*right));
      if (integer::double_out_of_range(d)) fire(Err::math_overflow);
      n = static_cast<int32_t>(d);
      break;
    }
    case T_vector: {
      if (!integer::hooks.vector_do_math) fire(Err::script_invalid_type, cells::make_datatype(T_vector));
      Cell* answer = integer::hooks.vector_do_math(right, left, op);
      return stack::set_result(*answer);
    }
    default:
      fire(Err::script_invalid_type, cells::make_datatype(type_of(*right)));
  }
  // Division goes without a result cell, so it truncates toward zero
  // instead of turning into a float.
  Cell scratch = cells::make_integer(0);
  bool divide = op == integer::kDivide;
  int32_t r = integer::arithmetic(static_cast<int32_t>(get(*left)), n, op, divide ? nullptr : &scratch);
  if (has_type(scratch, T_float_) || r < 0 || static_cast<uint32_t>(r) > kMaxCodePoint) fire(Err::math_overflow);
  left->data2 = static_cast<uint32_t>(r);
  return left;
}

namespace {

void init_type() {
  using namespace integer;
  datatype::register_type(datatype::Registration(T_char_, "char!")
                              .own<A_make>(make_action)
                              .own<A_to>(make_action)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_add>(math<kAdd>)
                              .own<A_divide>(math<kDivide>)
                              .own<A_multiply>(math<kMultiply>)
                              .own<A_remainder>(math<kRemainder>)
                              .own<A_subtract>(math<kSubtract>)
                              .own<A_and_t>(math<kAnd>)
                              .own<A_or_t>(math<kOr>)
                              .own<A_xor_t>(math<kXor>)
                              .inherit({A_random, A_absolute, A_even_q, A_odd_q}));
}

}  // namespace

}  // namespace kiv::char_

namespace kiv {
void init_type_char_() { char_::init_type(); }
}  // namespace kiv

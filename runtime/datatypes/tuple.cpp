/*
 * Implements tuple!: up to kMaxLength bytes held in the cell itself, with their count in the
 * header. make and to build tuples from blocks, loaded text, hex issues, other tuples and
 * binaries; all of these go through make, which sets the length and copies the bytes. Arithmetic
 * runs do_math byte by byte through integer! or float! operations and clamps each result to
 * 0..255. Path get and set go through pick and poke_byte, and a set reports to the holder as time!
 * does. init_type also hands do_math to integer! through integer::hooks.
 */
#include "runtime/datatypes/tuple.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv::tuple {

// report_set_path starts null, and eval_path tests it before each call.
Hooks hooks;

namespace {

// Copies the whole cell, header flags included, over [cell].
inline Cell* store(Cell* cell, const Cell& value) {
  *cell = value;
  return cell;
}

[[noreturn]] void bad_to_arg(const Cell& spec) { fire(Err::script_bad_to_arg, cells::make_datatype(T_tuple), spec); }
[[noreturn]] void invalid_type(const Cell& operand) {
  fire(Err::script_invalid_type, cells::make_datatype(type_of(operand)));
}

// Saturates rather than wrapping: -5 gives 0 and 300 gives 255.
inline uint8_t clamp_byte(int32_t n) { return static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n); }
// A float result truncated toward zero and clamped; NaN gives 0.
inline uint8_t clamp_byte(double d) {
  // The negated test sends NaN, zero and negatives to 0.
  if (!(d > 0)) return 0;
  if (d >= 255) return 255;
  return static_cast<uint8_t>(d);
}

// ---- make and to ----------------------------------------------------------------

// [1 2 3]: at most 12 integers, chars or floats (truncated), each 0..255;
// missing bytes up to the third are 0.
Cell from_block(const Cell& spec) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(spec));
  int64_t head = series_head(spec) < 0 ? 0 : series_head(spec);
  int64_t n = static_cast<int64_t>(b->length()) - head;
  if (n < 0) n = 0;
  // Blocks longer than a tuple can hold are refused before any item is read.
  if (n > kMaxLength) bad_to_arg(spec);
  const Cell* items = reinterpret_cast<const Cell*>(b->head_ptr()) + head;
  uint8_t data[kMaxLength] = {};
  for (int64_t i = 0; i < n; ++i) {
    const Cell& item = items[i];
    double v;
    switch (type_of(item)) {
      case T_integer: v = integer::get(item); break;
      case T_char_: v = item.data2; break;
      case T_float_: v = std::trunc(cell_float(item)); break;
      default: bad_to_arg(spec);
    }
    // Floats are truncated before the range test, so 255.9 gives 255 and -0.5 gives 0. 256 is
    // refused.
    if (!(v >= 0 && v <= 255)) bad_to_arg(spec);
    data[i] = static_cast<uint8_t>(v);
  }
  // The zero-filled array supplies the missing bytes, so [1 2] becomes 1.2.0.
  return make(std::max<int>(static_cast<int>(n), kMinLength), data);
}

Cell from_text(Cell* spec) {
  Cell out = cells::none_value;
  bool loaded = false;
  try {
    // Syntax errors from the lexer become bad-to-arg like any other unusable text; errors of other
    // categories propagate.
    loaded = lexer::load_one(spec, &out);
  } catch (const KivError& e) {
    if (error_info(e.id).category != ErrorCategory::cat_syntax) throw;
  }
  if (!loaded || !has_type(out, T_tuple)) bad_to_arg(*spec);
  return out;
}

// An issue is read as hex digits, a binary's leading bytes are copied, and a tuple is taken as it
// is.
Cell* make_action(Cell* proto, Cell* spec, int) {
  switch (type_of(*spec)) {
    case T_block:
    case T_paren:
    case T_hash:
      return store(proto, from_block(*spec));
    case T_string:
    case T_file:
    case T_url:
    case T_tag:
    case T_email:
    case T_ref:
      return store(proto, from_text(spec));
    case T_issue:
      return parse(*spec, proto);
    case T_tuple:
      return store(proto, *spec);
    case T_binary:
      return from_binary(*spec, proto);
    default:
      bad_to_arg(*spec);
  }
}

// ---- Text ------------------------------------------------------------------------

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  // Each byte is written in decimal, joined by dots. The text is appended whole; limit is only
  // reduced.
  std::string text;
  const uint8_t* b = bytes(*value);
  for (int i = 0; i < length(*value); ++i) {
    if (i) text += '.';
    text += std::to_string(b[i]);
  }
  string::append_text(buffer, text);
  return limit - static_cast<int32_t>(text.size());
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

// ---- Arithmetic -------------------------------------------------------------------

// One byte through integer! arithmetic: a division truncates; a result
// with no 32-bit value saturates by its sign.
int32_t byte_op(int32_t a, int32_t b, int op) {
  // Division goes through with no status cell.
  if (op == integer::kDivide) return integer::arithmetic(a, b, op, nullptr);
  Cell status = cells::make_integer(0);
  int32_t r = integer::arithmetic(a, b, op, &status);
  // When the status no longer holds an integer!, the result did not fit, and the float it holds
  // decides: a positive result gives 255 and anything else gives 0.
  if (!has_type(status, T_integer)) return cell_float(status) > 0 ? 255 : 0;
  return r;
}

template <int op>
Cell* math() {
  // Binds the operation at compile time, so each action entry is a no-argument function over the
  // frame's operands.
  return do_math(op);
}

// ---- Other actions ---------------------------------------------------------------

int32_t compare(Cell* value1, Cell* value2, int) {
  // A non-tuple is not comparable. The shorter tuple is padded with zeros, so 1.2 equals 1.2.0,
  // and 1.2.3 is greater than 1.2.
  if (!has_type(*value2, T_tuple)) return kNotComparable;
  int n1 = length(*value1), n2 = length(*value2);
  const uint8_t* a = bytes(*value1);
  const uint8_t* b = bytes(*value2);
  for (int i = 0; i < std::max(n1, n2); ++i) {
    int x = i < n1 ? a[i] : 0;
    int y = i < n2 ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Cell* complement(Cell* value) {
  uint8_t* b = bytes(*value);
  // Works in place: 1.2.3 becomes 254.253.252.
  for (int i = 0; i < length(*value); ++i) b[i] = static_cast<uint8_t>(255 - b[i]);
  return value;
}

int32_t length_q(Cell* value) { return length(*value); }

Cell* pick(Cell* value, int32_t index, Cell* index_cell) {
  // The index is 1-based: index 1 answers the first byte as an integer!.
  if (index < 1 || index > length(*value))
    fire(Err::script_out_of_range, index_cell ? *index_cell : cells::make_integer(index));
  return integer::push(bytes(*value)[index - 1]);
}

// reverse/part/skip: the first [part] bytes reversed, as records of [skip]
// bytes that keep their inner order.
Cell* reverse(Cell* value, Cell* part, Cell* skip) {
  int32_t n = length(*value);
  if (part) {
    if (!has_type(*part, T_integer)) fire(Err::script_invalid_refine_arg, refs::part, *part);
    if (integer::get(*part) < 0) fire(Err::script_out_of_range, *part);
    // A negative part is refused, and a part longer than the tuple is cut to its length.
    n = std::min(n, integer::get(*part));
  }
  int32_t step = 1;
  if (skip) {
    if (!has_type(*skip, T_integer)) fire(Err::script_invalid_refine_arg, refs::skip, *skip);
    step = integer::get(*skip);
    if (step < 1) fire(Err::script_out_of_range, *skip);
  }
  // Nothing to do when there are no bytes or a single record holds them all.
  if (n == 0 || step == n) return value;
  // The part must be a whole number of records. Without /skip the step is 1, which always divides
  // n, so *skip is only read when /skip was given.
  if (n < step || n % step != 0) fire(Err::script_invalid_refine_arg, refs::skip, *skip);
  uint8_t* b = bytes(*value);
  // Swaps record i with record j, moving inward. For example, 1.2.3.4.5.6 with /skip 2 becomes
  // 5.6.3.4.1.2, and with /part 4 /skip 2 it becomes 3.4.1.2.5.6.
  for (int32_t i = 0, j = n / step - 1; i < j; ++i, --j)
    std::swap_ranges(b + i * step, b + (i + 1) * step, b + j * step);
  return value;
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell*, Cell* grand_parent, Cell* previous, int, bool,
                bool, bool, bool owner_check) {
  if (!has_type(*element, T_integer)) invalid_type(*element);
  int32_t index = integer::get(*element);
  if (!value) return pick(parent, index, element);
  // A none value truncates the tuple in poke_byte; any other non-integer is invalid-type.
  if (!has_type(*value, T_integer) && !has_type(*value, T_none)) invalid_type(*value);
  Cell old = *parent;
  poke_byte(parent, index, *value);
  // Reports as time! does, with the byte index as the index and a part of 1.
  if (owner_check && grand_parent) {
    if (has_type(*grand_parent, T_object)) {
      if (previous) object::fire_on_change(grand_parent, previous, &old, parent);
    } else if (hooks.report_set_path) {
      hooks.report_set_path(grand_parent, parent, index, 1);
    }
  }
  return value;
}

Cell* random_action(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    // All three payload words are folded into the seed by xor, and the action answers unset.
    random::seed(value->data1 ^ value->data2 ^ value->data3);
    *value = cells::unset_value;
    return value;
  }
  uint8_t* b = bytes(*value);
  // Each byte is drawn on its own, bounded by its current value plus one, and the draw less one is
  // written back.
  for (int i = 0; i < length(*value); ++i) b[i] = static_cast<uint8_t>(random::below(secure, b[i] + 1) - 1);
  return value;
}

void init_type() {
  datatype::register_type(datatype::Registration(T_tuple, "tuple!")
                              .own<A_make>(make_action)
                              .own<A_random>(random_action)
                              .own<A_to>(make_action)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_add>(math<integer::kAdd>)
                              .own<A_divide>(math<integer::kDivide>)
                              .own<A_multiply>(math<integer::kMultiply>)
                              .own<A_remainder>(math<integer::kRemainder>)
                              .own<A_subtract>(math<integer::kSubtract>)
                              .own<A_and_t>(math<integer::kAnd>)
                              .own<A_complement>(complement)
                              .own<A_or_t>(math<integer::kOr>)
                              .own<A_xor_t>(math<integer::kXor>)
                              .own<A_length_q>(length_q)
                              .own<A_pick>(pick)
                              .own<A_reverse>(reverse));
  // integer! reaches tuple arithmetic through this hook.
  integer::hooks.tuple_do_math = do_math;
}

// The value of a hexadecimal digit, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ---- Public services -------------------------------------------------------------------

Cell make(int n, const uint8_t* data) {
  // The header starts as the bare type, and set_length adds the count; n must not exceed
  // kMaxLength.
  Cell c{T_tuple, 0, 0, 0};
  set_length(c, n);
  std::memcpy(bytes(c), data, static_cast<size_t>(n));
  return c;
}

Cell* push(int n, uint32_t word1, uint32_t word2, uint32_t word3) {
  Cell* c = stack::push_cell();
  *c = Cell{T_tuple, word1, word2, word3};
  set_length(*c, n);
  return c;
}

Cell* push_from_integers(int count, const int32_t* integers) {
  uint8_t data[kMaxLength] = {};
  // Extra integers are dropped, each kept one is clamped to 0..255, and short lists are padded to
  // kMinLength.
  count = std::min(count, kMaxLength);
  for (int i = 0; i < count; ++i) data[i] = clamp_byte(integers[i]);
  return stack::push(make(std::max(count, kMinLength), data));
}

Cell* from_binary(const Cell& binary, Cell* result) {
  uint8_t data[kMaxLength] = {};
  // Bytes past kMaxLength are dropped, and a short or empty binary is zero-padded to kMinLength.
  uint32_t n = std::min<uint32_t>(binary::byte_length(binary), kMaxLength);
  if (n) std::memcpy(data, binary::head_pointer(binary), n);
  return store(result, make(std::max<int>(static_cast<int>(n), kMinLength), data));
}

Cell* parse(const Cell& issue, Cell* result) {
  std::string_view text = symbol::name_view(word::symbol_of(issue));
  size_t n = text.size();
  // Only 3, 6 or 8 hex digits are accepted. Three digits are doubled by x 17, so #F80 gives
  // 255.136.0. Otherwise digit pairs form bytes, so #FF8800 gives the same tuple.
  if (n != 3 && n != 6 && n != 8) fire(Err::script_invalid_data, issue);
  uint8_t data[kMaxLength] = {};
  int digits[8];
  for (size_t i = 0; i < n; ++i)
    if ((digits[i] = hex_digit(text[i])) < 0) fire(Err::script_invalid_data, issue);
  int count;
  if (n == 3) {
    for (int i = 0; i < 3; ++i) data[i] = static_cast<uint8_t>(digits[i] * 17);
    count = 3;
  } else {
    count = static_cast<int>(n / 2);
    for (int i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(digits[2 * i] << 4 | digits[2 * i + 1]);
  }
  return store(result, make(count, data));
}

bool all_zero(const Cell& tuple) {
  const uint8_t* b = bytes(tuple);
  // Only the bytes within the length are tested.
  for (int i = 0; i < length(tuple); ++i)
    if (b[i]) return false;
  return true;
}

Cell* do_math(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  int ln = length(*left);
  const uint8_t* a = bytes(*left);
  uint8_t out[kMaxLength] = {};
  int n = ln;
  switch (type_of(*right)) {
    case T_float_:
    case T_percent: {
      double d = cell_float(*right);
      // The arithmetic codes below integer::kOr use float! arithmetic, truncated and clamped:
      // 10.20.30 * 1.5 gives 15.30.45, and 200.0.0 + 100.0 gives 255.0.0.
      if (op < integer::kOr) {
        for (int i = 0; i < n; ++i) out[i] = clamp_byte(std::trunc(float_::apply_op(a[i], d, op)));
        break;
      }
      // The bit operators take the float's whole part, as integer! would.
      int32_t whole = float_::to_int32(std::trunc(d));
      for (int i = 0; i < n; ++i) out[i] = clamp_byte(byte_op(a[i], whole, op));
      break;
    }
    case T_integer: {
      int32_t v = integer::get(*right);
      for (int i = 0; i < n; ++i) out[i] = clamp_byte(byte_op(a[i], v, op));
      break;
    }
    case T_tuple: {
      int rn = length(*right);
      const uint8_t* b = bytes(*right);
      n = std::max(ln, rn);
      for (int i = 0; i < n; ++i) out[i] = clamp_byte(byte_op(i < ln ? a[i] : 0, i < rn ? b[i] : 0, op));
      break;
    }
    default:
      invalid_type(*right);
  }
  // Written only once every byte is known: a failing operation leaves the
  // tuple as it was.
  uint32_t flags = left->header & ~(kTypeMask | kLengthMask);
  *left = make(n, out);
  left->header |= flags;
  return left;
}

void poke_byte(Cell* tuple, int32_t index, const Cell& value) {
  int n = length(*tuple);
  if (index < 1 || index > n) fire(Err::script_out_of_range, cells::make_integer(index));
  uint8_t* b = bytes(*tuple);
  if (has_type(value, T_none)) {
    std::memset(b + index - 1, 0, static_cast<size_t>(kMaxLength - (index - 1)));
    set_length(*tuple, std::max(index - 1, kMinLength));
    return;
  }
  // Integers are clamped, so 300 stores 255.
  b[index - 1] = clamp_byte(integer::get(value));
}

}  // namespace kiv::tuple

namespace kiv {
// The entry the type set-up calls to register tuple!.
void init_type_tuple() { tuple::init_type(); }
}  // namespace kiv

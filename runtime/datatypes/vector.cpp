/*
 * Implements vector!, a series of fixed-size binary elements: chars or integers of 8, 16 or 32
 * bits, floats of 32 or 64 bits and percents of 64 bits, with the element type in the cell's data3
 * and the element size as the buffer's unit. make builds the buffer from a count or a spec block,
 * and every element read or write goes through get_int, get_float and store. Arithmetic with a
 * scalar changes the elements from the head in place, while two vectors give a new vector. append,
 * insert and change first check every incoming value, then move bytes with memmove around an
 * ownership Report, which may run code that changes the vector, so the head is pulled back into
 * range again afterwards. init_type registers the actions and installs the hooks that the series,
 * block and integer units call back into.
 */
#include "runtime/datatypes/vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/core/stack_scope.h"

namespace kiv::vector {

namespace {

using integer::MathOp;
using ownership::Event;
using ownership::Report;

// Byte limit for any vector buffer; init_cell and ensure_room raise internal/no-memory above it,
// so byte counts stay within both uint32 and int32.
constexpr uint64_t kMaxBytes = 0x7FFFFFF0u;

inline memory::SeriesBuffer* buffer_of(const Cell& v) { return memory::buffer_of(series_node(v)); }
inline uint32_t size_of(const Cell& v) { return buffer_of(v)->unit(); }
// The element type lives in data3 of the cell, not in the buffer.
inline int type_of_elements(const Cell& v) { return static_cast<int>(v.data3); }
inline int32_t total_of(const Cell& v) { return static_cast<int32_t>(buffer_of(v)->length()); }
// The index counts from the buffer's start, not from the series head, and is not checked against
// the tail.
inline uint8_t* address(const Cell& v, int64_t index) {
  memory::SeriesBuffer* b = buffer_of(v);
  return b->head_ptr() + index * b->unit();
}
// The tail is a byte offset: with n 3 and a unit of 4 it lands 12 bytes past the buffer head.
inline void set_total(const Cell& v, int64_t n) {
  memory::SeriesBuffer* b = buffer_of(v);
  b->tail = b->head + static_cast<uint32_t>(n * b->unit());
}
// A head of 7 on a 5-element vector gives 5, and a negative head gives 0.
inline int32_t first_index(const Cell& v) { return std::clamp(series_head(v), 0, total_of(v)); }

// Pulls a head that lies beyond the tail (or before the start) back into
// the buffer, writing it back; answers it.
int32_t pull_head(Cell* v) {
  int32_t head = first_index(*v);
  // data1 holds the series head, so the clamped value is what later reads see.
  v->data1 = static_cast<uint32_t>(head);
  return head;
}

// The action word of an element-wise operation code, for error reports.
Cell operation_word(int op) {
  static constexpr Action kActions[] = {A_add, A_subtract, A_multiply, A_divide, A_remainder, A_or_t, A_and_t, A_xor_t};
  // Codes outside 0..7 are reported as add.
  int action = op >= 0 && op < 8 ? kActions[op] : A_add;
  return word::load(datatype::action_name(action));
}

// The integer an element of a char or integer vector takes part in
// arithmetic and comparison with: chars unsigned, integers signed.
inline int32_t integral(const uint8_t* p, uint32_t size, int type) {
  // The same stored byte 0xFF reads as 255 in a char vector and as -1 in an 8-bit integer vector.
  return type == T_char_ ? static_cast<int32_t>(unicode::load_unit(p, size)) : get_int(p, size);
}

// The low [size] bytes (1, 2 or 4) of [bits], little-endian, at [p].
void write_low_bytes(uint8_t* p, uint32_t size, uint32_t bits) {
  // The copy is capped at 4 bytes so it never reads past [bits].
  std::memcpy(p, &bits, size < 4 ? size : 4);
}

// Writes [value] (already checked) into the element at [p]: a number or code
// point truncated to the size, a float as a single or a double.
void store(uint8_t* p, uint32_t size, int type, const Cell& value) {
  if (type_class::any_float(type)) {
    double d = cell_float(value);
    if (size == 8) {
      std::memcpy(p, &d, 8);
    } else {
      // Narrowing to single precision can round the value or turn a large one into infinity.
      auto f = static_cast<float>(d);
      std::memcpy(p, &f, 4);
    }
    return;
  }
  // data2 holds the integer or code point; storing 300 (0x12C) into an 8-bit integer vector keeps
  // 0x2C, which reads back as 44.
  write_low_bytes(p, size, value.data2);
}
void store_int(uint8_t* p, uint32_t size, int32_t n) { write_low_bytes(p, size, static_cast<uint32_t>(n)); }
void store_double(uint8_t* p, uint32_t size, double d) {
  // Wraps the double in a float cell so the float path of store does the single or double choice.
  Cell c = cells::make_float(d);
  store(p, size, T_float_, c);
}

// Refuses a value that cannot be an element of [v]: a type that is no
// element type at all, or another element type than the vector's.
void check(const Cell& v, const Cell& value) {
  // Only the element type is checked, not the size: a 32-bit integer still goes into an 8-bit
  // vector and is truncated. A string raises script/invalid-type, while 1.5 offered to an integer
  // vector raises script/invalid-arg.
  int t = type_of(value);
  if (!element_type(t)) fire(Err::script_invalid_type, cells::make_datatype(t));
  if (t != type_of_elements(v)) fire(Err::script_invalid_arg, value);
}

// Grows the buffer of [v] to hold [bytes] bytes: to exactly that when it is
// at least twice the present size, else by the allocator's doubling.
void ensure_room(const Cell& v, uint64_t bytes) {
  if (bytes > kMaxBytes) fire(Err::internal_no_memory);
  memory::SeriesBuffer* b = buffer_of(v);
  if (bytes <= b->size) return;
  // With a 16-byte buffer, a need of 40 bytes allocates exactly 40, while a need of 20 passes 0
  // and leaves the growth to the allocator.
  memory::expand_series_copy(series_node(v), bytes >= 2 * uint64_t{b->size} ? static_cast<int64_t>(bytes) : 0);
}

// ---- Text ------------------------------------------------------------------------

int32_t put(Cell* buffer, const char* text, int32_t limit) {
  // Answers the remaining limit, which can go below zero; callers stop only when a part is given
  // and the limit is at or below zero.
  string::append_c_string(buffer, text);
  return limit - static_cast<int32_t>(std::strlen(text));
}

// Writes one element: a char as itself (form) or as #"c" (mold), an integer
// in decimal, a float or percent through the float formatter.
int32_t put_element(Cell* v, Cell* buffer, int32_t index, bool molding, bool all, int32_t limit) {
  uint32_t size = size_of(*v);
  const uint8_t* p = address(*v, index);
  switch (type_of_elements(*v)) {
    case T_char_: {
      uint32_t cp = unicode::load_unit(p, size);
      // A formed char counts as one against the limit, whatever its encoded length.
      if (!molding) {
        string::append_char(buffer, cp);
        return limit - 1;
      }
      // A molded char is charged by the length actually appended, since escaping makes its width
      // vary.
      uint32_t before = string::length(*buffer);
      string::append_c_string(buffer, "#\"");
      string::append_escaped_char(buffer, cp, true, all);
      string::append_char(buffer, '"');
      return limit - static_cast<int32_t>(string::length(*buffer) - before);
    }
    case T_integer:
      return put(buffer, integer::form_decimal(get_int(p, size)), limit);
    case T_float_:
      return put(buffer, float_::format(get_float(p, size), size == 4 ? float_::kFloat32 : float_::kFloat), limit);
    default:
      // Percents are stored as fractions and formatted at a hundred times their value, so a stored
      // 0.25 is formatted from 25.
      return put(buffer, float_::format(get_float(p, size) * 100.0, size == 4 ? float_::kPercent32 : float_::kPercent),
                 limit);
  }
}

// The limit is tested before each element, so the output can run past it by up to one element and
// its separating space.
int32_t put_elements(Cell* v, Cell* buffer, Cell* part, bool molding, bool all, int32_t limit) {
  int32_t from = first_index(*v);
  for (int32_t i = from; i < total_of(*v); ++i) {
    if (part && limit <= 0) return limit;
    if (i > from) limit = put(buffer, " ", limit);
    limit = put_element(v, buffer, i, molding, all, limit);
  }
  return limit;
}

// Any element type other than char, integer or float is named percent!.
const char* type_word(int type) {
  switch (type) {
    case T_char_: return "char!";
    case T_integer: return "integer!";
    case T_float_: return "float!";
    default: return "percent!";
  }
}

// ---- make ---------------------------------------------------------------------------

// Fills the elements [from, to) of [v] with zeros and moves the tail to [to].
void zero_fill(const Cell& v, int32_t from, int32_t to) {
  // Assumes the buffer already has room for [to] elements; init_cell has allocated it, so no
  // growth happens here.
  if (to <= from) return;
  std::memset(address(v, from), 0, static_cast<size_t>(to - from) * size_of(v));
  set_total(v, to);
}

// The element type a type word names, or 0.
int named_type(const Cell& word) {
  // Both sides are resolved to canonical symbols before they are compared.
  uint32_t s = symbol::resolve(word::symbol_of(word));
  if (s == symbol::resolve(sym::integer_t)) return T_integer;
  if (s == symbol::resolve(sym::char_t)) return T_char_;
  if (s == symbol::resolve(sym::float_t)) return T_float_;
  if (s == symbol::resolve(sym::percent_t)) return T_percent;
  return 0;
}

// percent! allows only 64 bits, floats 32 or 64, and chars and integers 8, 16 or 32.
bool allowed_bits(int type, int32_t bits) {
  switch (type) {
    case T_char_:
    case T_integer:
      return bits == 8 || bits == 16 || bits == 32;
    case T_float_:
      return bits == 32 || bits == 64;
    default:
      return bits == 64;
  }
}

// make from [type bits count], [type bits [values]], [type bits count
// [values]] (percent! may leave out the bits).
Cell* make_typed(Cell* proto, Cell* spec, int32_t from, int32_t end) {
  // At least a type word and one more cell are needed; [integer! 16 3] gives three 16-bit zeros,
  // and [float! 32 [1.0 2.0]] gives two singles.
  if (end - from < 2) fire(Err::script_bad_make_arg, *proto, *spec);
  int type = named_type(*block::cell_at(*spec, from));
  if (!type) fire(Err::script_bad_make_arg, *proto, *spec);
  int32_t i = from + 1;
  // 64 is kept only for percent!, the one type that may omit the bits; any other type without an
  // integer here is refused.
  int32_t bits = 64;
  if (has_type(*block::cell_at(*spec, i), T_integer)) {
    bits = integer::get(*block::cell_at(*spec, i));
    ++i;
  } else if (type != T_percent) {
    fire(Err::script_bad_make_arg, *proto, *spec);
  }
  if (!allowed_bits(type, bits)) fire(Err::script_bad_make_arg, *proto, *spec);
  int32_t count = 0;
  Cell* values = nullptr;
  // After the bits comes either a count, optionally followed by a values block, or a values block
  // alone; cells after these are ignored.
  if (i < end && has_type(*block::cell_at(*spec, i), T_integer)) {
    count = integer::get(*block::cell_at(*spec, i));
    ++i;
    // The values block is pushed on the data stack and read from that copy.
    if (i < end && has_type(*block::cell_at(*spec, i), T_block)) values = stack::push(*block::cell_at(*spec, i));
  } else if (i < end && has_type(*block::cell_at(*spec, i), T_block)) {
    values = stack::push(*block::cell_at(*spec, i));
  } else {
    fire(Err::script_invalid_spec_field, *spec);
  }
  int32_t n = values ? std::max(block::length(*values), 0) : 0;
  // Room is the larger of count and the number of values, so [integer! 32 2 [1 2 3]] keeps all
  // three values and ignores the count.
  Cell* v = init_cell(stack::push(cells::none_value), std::max(count, n), type, static_cast<uint32_t>(bits / 8));
  if (values) {
    int32_t first = std::max(series_head(*values), 0);
    for (int32_t k = 0; k < n; ++k) append_value(v, *block::cell_at(*values, first + k));
  }
  // Pads with zeros from the last value up to count; this does nothing when count is at most the
  // number of values, which includes a negative count.
  zero_fill(*v, n, count);
  return v;
}

// make from a block of values, the first one giving the element type.
Cell* make_plain(Cell* spec, int32_t from, int32_t end) {
  // The first value's type fixes the element type, and every later value must have exactly that
  // type or append_value raises script/invalid-arg; [1 2 3] gives a 32-bit integer vector.
  int type = type_of(*block::cell_at(*spec, from));
  if (!element_type(type)) fire(Err::script_invalid_type, cells::make_datatype(type));
  Cell* v = init_cell(stack::push(cells::none_value), end - from, type, default_size(type));
  for (int32_t k = from; k < end; ++k) append_value(v, *block::cell_at(*spec, k));
  return v;
}

// ---- Scalar operand of arithmetic ------------------------------------------------

// integer! and char! hand "scalar op vector" here; only the operations whose
// operands may trade places are answered.
Cell* scalar_first(Cell* v, Cell* scalar, int op) {
  // do_math always computes element op scalar, so only operations whose operands can swap reuse
  // it; 2 - v would otherwise compute v - 2. The vector is changed in place.
  if (op == integer::kSubtract || op == integer::kDivide || op == integer::kRemainder)
    fire(Err::script_not_related, operation_word(op), cells::make_datatype(type_of(*scalar)));
  return do_math(op, v, scalar);
}

// series! accessors.
Cell* series_push_value(const Cell* v, int32_t position) { return push_value(v, position); }
void series_set_value(const Cell* v, int32_t position, const Cell* value) {
  store(address(*v, position), size_of(*v), type_of_elements(*v), *value);
}

Cell* arithmetic(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  // Vector with vector gives a new vector; any other right operand changes the left vector in
  // place.
  if (has_type(*right, T_vector)) return do_math_vectors(op);
  return do_math(op, left, right);
}

// The order of two elements: NaN equals NaN and sorts after every other
// number, so a NaN never ends a comparison early.
int32_t order_of(double a, double b) {
  bool na = std::isnan(a);
  bool nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : na ? 1 : -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// ---- Elements --------------------------------------------------------------------------

bool element_type(int type) { return type == T_char_ || type == T_integer || type == T_float_ || type == T_percent; }

// float! and percent! default to 8-byte elements, and chars and integers to 4-byte elements.
uint32_t default_size(int type) { return type_class::any_float(type) ? 8 : 4; }

Cell* init_cell(Cell* cell, int32_t count, int type, uint32_t size) {
  // Room is at least one element, so a count of 0 still allocates a buffer; the total starts at 0
  // either way.
  int64_t room = std::max(count, 1);
  if (static_cast<uint64_t>(room) * size > kMaxBytes) fire(Err::internal_no_memory);
  cell->header = T_unset;
  memory::Node node = memory::alloc_series(static_cast<uint32_t>(room), size, 0);
  // The head starts at 0, and the element type goes into data3.
  set_series(*cell, T_vector, node, 0, static_cast<uint32_t>(type));
  return cell;
}

// Counted from the head, and 0 when the head lies at or past the tail.
int32_t length(const Cell& vector) { return total_of(vector) - first_index(vector); }

// Sign-extends by size; any size other than 1 or 2 reads 4 bytes.
int32_t get_int(const uint8_t* p, uint32_t size) {
  switch (size) {
    case 1:
      return static_cast<int8_t>(*p);
    case 2: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// A size of 4 is widened from single precision; any other size is read as a double.
double get_float(const uint8_t* p, uint32_t size) {
  if (size == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

Cell element(const Cell& vector, int32_t index) {
  const uint8_t* p = address(vector, index);
  uint32_t size = size_of(vector);
  switch (type_of_elements(vector)) {
    case T_char_:
      // The code point is placed directly in data2 of a char cell.
      return Cell{T_char_, 0, unicode::load_unit(p, size), 0};
    case T_integer:
      return cells::make_integer(get_int(p, size));
    case T_float_:
      return cells::make_float(get_float(p, size));
    default: {
      // The stored fraction is kept as is; only the cell's type changes to percent!.
      Cell c = cells::make_float(get_float(p, size));
      cells::set_type(c, T_percent);
      return c;
    }
  }
}

Cell* push_value(const Cell* vector, int32_t index) { return stack::push(element(*vector, index)); }

// The type is checked but the index is not; the caller must pass an index within the buffer.
void set_value(const Cell& vector, int32_t index, const Cell& value) {
  check(vector, value);
  store(address(vector, index), size_of(vector), type_of_elements(vector), value);
}

void append_value(Cell* vector, const Cell& value) {
  check(*vector, value);
  Cell copy = value;
  int32_t n = total_of(*vector);
  // Computed in 64 bits, so the product cannot wrap before ensure_room compares it with kMaxBytes.
  ensure_room(*vector, (uint64_t{static_cast<uint32_t>(n)} + 1) * size_of(*vector));
  set_total(*vector, n + 1);
  store(address(*vector, n), size_of(*vector), type_of_elements(*vector), copy);
}

Cell* to_block(const Cell* vector) {
  // Works on a data-stack copy so the answer stays on the stack. The new block, pushed above it,
  // is copied down and popped, leaving the block in the vector's slot.
  Cell* v = stack::push(*vector);
  int32_t from = first_index(*v);
  int32_t n = total_of(*v) - from;
  // An empty vector still gets a block with room for one cell.
  Cell* b = block::push_new(std::max(n, 1));
  for (int32_t i = 0; i < n; ++i) block::append_copy(b, element(*v, from + i));
  *v = *b;
  stack::pop(1);
  return v;
}

// Drops every element from the head to the tail, while the head itself stays.
void truncate_at_head(const Cell& vector) { set_total(vector, first_index(vector)); }

// No type check: the room and the store use 4 bytes, while the address uses the vector's own unit,
// so this is meant for vectors with 4-byte elements.
void append_int32(Cell* vector, int32_t n) {
  int32_t count = total_of(*vector);
  ensure_room(*vector, (uint64_t{static_cast<uint32_t>(count)} + 1) * 4);
  set_total(*vector, count + 1);
  store_int(address(*vector, count), 4, n);
}

// ---- Arithmetic ----------------------------------------------------------------------

int32_t math_op(int32_t left, int32_t right, int op) {
  // add, subtract and multiply run on unsigned values, so they wrap modulo 2^32 without signed
  // overflow; INT32_MAX + 1 gives INT32_MIN.
  auto l = static_cast<uint32_t>(left);
  auto r = static_cast<uint32_t>(right);
  switch (op) {
    case integer::kAdd:
      return static_cast<int32_t>(l + r);
    case integer::kSubtract:
      return static_cast<int32_t>(l - r);
    case integer::kMultiply:
      return static_cast<int32_t>(l * r);
    case integer::kDivide:
    case integer::kRemainder:
      // Division truncates toward zero and the remainder takes the left sign: -7 / 2 is -3 and -7
      // % 2 is -1.
      if (right == 0) fire(Err::math_zero_divide);
      if (left == INT32_MIN && right == -1) fire(Err::math_overflow);
      return op == integer::kDivide ? left / right : left % right;
    case integer::kOr:
      return static_cast<int32_t>(l | r);
    case integer::kAnd:
      return static_cast<int32_t>(l & r);
    // xor, and also any code not matched above.
    default:
      return static_cast<int32_t>(l ^ r);
  }
}

// Changes the elements from the head to the tail in place and answers the same cell. Each result
// is truncated to the element size: in an 8-bit integer vector, 100 + 100 stores 0xC8, which reads
// back as -56.
Cell* do_math(int op, Cell* vector, Cell* scalar) {
  int type = type_of_elements(*vector);
  int st = type_of(*scalar);
  uint32_t size = size_of(*vector);
  int32_t from = first_index(*vector);
  int32_t end = total_of(*vector);
  if (type_class::any_float(type)) {
    // and, or and xor are refused on float and percent vectors.
    if (op >= integer::kOr) fire(Err::script_cannot_use, operation_word(op), cells::make_datatype(type));
    double s;
    if (st == T_integer) s = integer::get(*scalar);
    else if (type_class::any_float(st)) s = cell_float(*scalar);
    else fire(Err::internal_not_done);
    bool additive = op == integer::kAdd || op == integer::kSubtract;
    bool scaling = op == integer::kMultiply || op == integer::kDivide;
    // Adding or subtracting 0, or multiplying or dividing by 1, returns at once and leaves every
    // element untouched.
    if ((additive && s == 0.0) || (scaling && s == 1.0)) return vector;
    for (int32_t i = from; i < end; ++i) {
      uint8_t* p = address(*vector, i);
      store_double(p, size, float_::apply_op(get_float(p, size), s, op));
    }
    return vector;
  }
  int32_t s;
  if (st == T_integer) s = integer::get(*scalar);
  else if (type_class::any_float(st)) s = float_::to_int32(cell_float(*scalar));
  else fire(Err::internal_not_done);
  bool additive = op == integer::kAdd || op == integer::kSubtract;
  bool scaling = op == integer::kMultiply || op == integer::kDivide;
  if ((additive && s == 0) || (scaling && s == 1)) return vector;
  // A zero divisor raises on the first element, before anything is written. An overflowing
  // INT32_MIN / -1 raises partway through, with the earlier elements already changed.
  for (int32_t i = from; i < end; ++i) {
    uint8_t* p = address(*vector, i);
    store_int(p, size, math_op(integral(p, size, type), s, op));
  }
  return vector;
}

// Sizes may differ: the result takes the larger size and the shorter length from the heads, so a
// 3-element 8-bit vector plus a 5-element 16-bit one gives 3 16-bit elements.
Cell* do_math_vectors(int op) {
  Cell* left = stack::arg(0);
  Cell* right = stack::arg(1);
  int type = type_of_elements(*left);
  if (type != type_of_elements(*right)) fire(Err::script_not_same_type);
  if (type_class::any_float(type) && op >= integer::kOr)
    fire(Err::script_cannot_use, operation_word(op), cells::make_datatype(type));
  uint32_t size = std::max(size_of(*left), size_of(*right));
  int32_t n = std::min(length(*left), length(*right));
  StackScope scope;
  // The result is pushed inside the scope and then copied into the left argument slot, which is
  // the cell answered.
  Cell* result = init_cell(stack::push(cells::none_value), n, type, size);
  set_total(*result, n);
  uint32_t ls = size_of(*left);
  uint32_t rs = size_of(*right);
  int32_t lf = first_index(*left);
  int32_t rf = first_index(*right);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* a = address(*left, lf + i);
    const uint8_t* b = address(*right, rf + i);
    uint8_t* out = address(*result, i);
    if (type_class::any_float(type))
      store_double(out, size, float_::apply_op(get_float(a, ls), get_float(b, rs), op));
    else
      store_int(out, size, math_op(integral(a, ls, type), integral(b, rs, type), op));
  }
  *left = *result;
  return left;
}

// The eight operations share arithmetic, which picks scalar or element-wise work by the right
// operand's type.
Cell* add() { return arithmetic(integer::kAdd); }
Cell* subtract() { return arithmetic(integer::kSubtract); }
Cell* multiply() { return arithmetic(integer::kMultiply); }
Cell* divide() { return arithmetic(integer::kDivide); }
Cell* remainder() { return arithmetic(integer::kRemainder); }
Cell* and_t() { return arithmetic(integer::kAnd); }
Cell* or_t() { return arithmetic(integer::kOr); }
Cell* xor_t() { return arithmetic(integer::kXor); }

// ---- Actions ------------------------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int) {
  // A number gives that many 32-bit integer zeros, so make vector! 3 gives three zeros; an empty
  // block gives an empty 32-bit integer vector; any other spec type raises internal/not-done.
  switch (type_of(*spec)) {
    case T_integer:
    case T_float_: {
      int32_t n = cells::get_int_arg(spec);
      Cell* v = init_cell(stack::push(cells::none_value), n, T_integer, 4);
      zero_fill(*v, 0, n);
      return v;
    }
    case T_block: {
      int32_t from = std::max(series_head(*spec), 0);
      int32_t end = std::max(from + block::length(*spec), from);
      if (end == from) return init_cell(stack::push(cells::none_value), 0, T_integer, 4);
      // A leading word selects the typed spec; otherwise the block holds plain values.
      if (has_type(*block::cell_at(*spec, from), T_word)) return make_typed(proto, spec, from, end);
      return make_plain(spec, from, end);
    }
    default:
      fire(Err::internal_not_done);
  }
}

// Elements are separated by spaces, and chars appear as themselves.
int32_t form(Cell* vector, Cell* buffer, Cell* part, int32_t limit) {
  return put_elements(vector, buffer, part, false, false, limit);
}

// A 16-bit integer vector [1 2] molds as make vector! [integer! 16 [1 2]], while a 32-bit one
// gives make vector! [1 2]. An empty vector gives make vector! [integer! 32 []], and [only] leaves
// out the outer make vector! [ ].
int32_t mold(Cell* vector, Cell* buffer, bool only, bool all, bool, Cell* part, int32_t limit, int32_t) {
  int type = type_of_elements(*vector);
  uint32_t size = size_of(*vector);
  // The short form holds only the elements; it is kept for elements of the
  // default size, and an empty vector writes its type so it loads back.
  bool short_form = length(*vector) > 0 && size == default_size(type);
  if (!only) limit = put(buffer, "make vector! [", limit);
  if (!short_form) {
    // The part limit is tested before the type header is written.
    if (part && limit <= 0) return limit;
    limit = put(buffer, type_word(type), limit);
    limit = put(buffer, " ", limit);
    limit = put(buffer, integer::form_decimal(static_cast<int32_t>(size * 8)), limit);
    limit = put(buffer, " [", limit);
  }
  limit = put_elements(vector, buffer, part, true, all, limit);
  if (part && limit <= 0) return limit;
  if (!short_form) limit = put(buffer, "]", limit);
  if (!only) limit = put(buffer, "]", limit);
  return limit;
}

// A non-vector operand is not comparable, while vectors with different element types raise
// script/not-same-type.
int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_vector)) return kNotComparable;
  int type = type_of_elements(*value1);
  if (type != type_of_elements(*value2)) fire(Err::script_not_same_type);
  bool same = series_node(*value1) == series_node(*value2) && series_head(*value1) == series_head(*value2);
  // The kSame operation answers only 0 or -1, by buffer and head identity, without looking at the
  // elements.
  if (op == kSame) return same ? 0 : -1;
  if (same) return 0;
  int32_t n1 = length(*value1);
  int32_t n2 = length(*value2);
  // For an equality operation, different lengths answer "unequal" at once without reading the
  // elements.
  if (n1 != n2 && equality_op(op, true)) return 1;
  int32_t f1 = first_index(*value1);
  int32_t f2 = first_index(*value2);
  uint32_t s1 = size_of(*value1);
  uint32_t s2 = size_of(*value2);
  // Elements are compared from each head, in order, and the sizes may differ between the two
  // vectors.
  for (int32_t i = 0, n = std::min(n1, n2); i < n; ++i) {
    const uint8_t* a = address(*value1, f1 + i);
    const uint8_t* b = address(*value2, f2 + i);
    int32_t r;
    if (type_class::any_float(type)) {
      r = order_of(get_float(a, s1), get_float(b, s2));
    } else {
      int32_t x = integral(a, s1, type);
      int32_t y = integral(b, s2, type);
      r = x < y ? -1 : x > y ? 1 : 0;
    }
    if (r != 0) return r;
  }
  // When one vector is a prefix of the other, the shorter sorts first: [1 2] against [1 2 3] gives
  // -1.
  return n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
}

// Serves both append (at_end) and insert. The value is one element or a list of elements, [part]
// limits only a list, and [dup] repeats the group: [1 2] with dup 3 adds 1 2 1 2 1 2.
Cell* append(Cell* vector, Cell* value, int32_t part, bool, int32_t dup, bool at_end) {
  StackScope scope;
  bool block_value = type_class::any_list(type_of(*value));
  int64_t count = 1;
  if (block_value) {
    count = std::max(block::length(*value), 0);
    if (part >= 1 && part < count) count = part;
  }
  if (count == 0) return vector;
  int32_t from = block_value ? std::max(series_head(*value), 0) : 0;
  // Every incoming value is checked before anything changes, so a refused value leaves the vector
  // as it was.
  for (int32_t k = 0; k < count; ++k) check(*vector, block_value ? *block::cell_at(*value, from + k) : *value);
  if (dup < 1) dup = 1;
  int64_t added = count * dup;
  // The added count must fit in int32.
  if (added > INT32_MAX) fire(Err::internal_no_memory);

  int32_t head = pull_head(vector);
  int32_t index = at_end ? total_of(*vector) : head;
  Report report(vector, at_end ? Event::append : Event::insert, value, index, static_cast<int32_t>(added));
  // The report may have run code that changed the vector.
  head = pull_head(vector);
  int64_t n = total_of(*vector);
  // An insert at a head that equals the tail behaves like an append.
  int64_t at = at_end || head == n ? n : head;
  uint32_t size = size_of(*vector);
  ensure_room(*vector, static_cast<uint64_t>(n + added) * size);
  uint8_t* base = address(*vector, 0);
  // Moves the elements from [at] up by [added] to open the gap; nothing moves for an append.
  std::memmove(base + (at + added) * size, base + at * size, static_cast<size_t>(n - at) * size);
  set_total(*vector, n + added);
  int type = type_of_elements(*vector);
  for (int32_t k = 0; k < count; ++k)
    store(address(*vector, at + k), size, type, block_value ? *block::cell_at(*value, from + k) : *value);
  // Repeats the first count elements dup times over the opened gap.
  if (dup > 1) cells::repeat_fill(address(*vector, at), static_cast<uint32_t>(count * size), static_cast<uint32_t>(dup));
  report.done(at_end ? Event::appended : Event::inserted, value, index, static_cast<int32_t>(added));
  // After an insert the head moves past the new elements, while an append leaves the head
  // unchanged.
  if (!at_end) vector->data1 = static_cast<uint32_t>(at + added);
  return vector;
}

// [part] of -1 means no part was given, and a negative part counts as 0. Without a part, as many
// elements are replaced as are added. On [1 2 3 4 5] at head 1, [9 9] gives [1 9 9 4 5], and with
// part 1 it gives [1 9 9 3 4 5].
Cell* change(Cell* vector, Cell* value, int32_t part, bool, int32_t dup) {
  StackScope scope;
  int vt = type_of(*value);
  bool block_value = series::any_block(vt);
  bool vector_value = vt == T_vector;
  bool given = part != -1;
  if (given && part < 0) part = 0;
  if (dup < 1) dup = 1;
  int type = type_of_elements(*vector);
  uint32_t size = size_of(*vector);

  int64_t count = 1;
  int32_t from = 0;
  std::vector<uint8_t> raw;
  if (block_value) {
    count = std::max(block::length(*value), 0);
    from = std::max(series_head(*value), 0);
    for (int32_t k = 0; k < count; ++k) check(*vector, *block::cell_at(*value, from + k));
  } else if (vector_value) {
    // A vector value must match both the element type and the size, because its raw bytes are
    // copied without conversion.
    if (type_of_elements(*value) != type || size_of(*value) != size) fire(Err::script_not_same_type);
    count = length(*value);
    // Taken before anything moves: the source may be the vector itself.
    const uint8_t* p = address(*value, first_index(*value));
    raw.assign(p, p + static_cast<size_t>(count) * size);
  } else {
    check(*vector, *value);
  }
  int64_t added = count * dup;
  if (added > INT32_MAX) fire(Err::internal_no_memory);

  int32_t head = pull_head(vector);
  int64_t rest = total_of(*vector) - head;
  // An empty block with part 2 adds nothing and removes two elements, so change can also delete.
  int64_t removed = given ? std::min<int64_t>(part, rest) : std::min(added, rest);
  Report report(vector, Event::change, nullptr, head, static_cast<int32_t>(removed));
  head = pull_head(vector);
  int64_t n = total_of(*vector);
  // Recomputed against the vector as the report left it.
  removed = std::min<int64_t>(removed, n - head);
  int64_t new_total = n + added - removed;
  ensure_room(*vector, static_cast<uint64_t>(new_total) * size);
  uint8_t* base = address(*vector, 0);
  // Moves the kept tail to sit just after the new elements, up or down, before the total changes.
  std::memmove(base + (head + added) * size, base + (head + removed) * size,
               static_cast<size_t>(n - head - removed) * size);
  set_total(*vector, new_total);
  if (count > 0) {
    if (vector_value) {
      std::memcpy(address(*vector, head), raw.data(), raw.size());
    } else {
      for (int32_t k = 0; k < count; ++k)
        store(address(*vector, head + k), size, type, block_value ? *block::cell_at(*value, from + k) : *value);
    }
    if (dup > 1)
      cells::repeat_fill(address(*vector, head), static_cast<uint32_t>(count * size), static_cast<uint32_t>(dup));
  }
  report.done(Event::changed, nullptr, head, static_cast<int32_t>(added));
  // The head ends just past the new elements, capped at the new total.
  vector->data1 = static_cast<uint32_t>(std::min(head + added, new_total));
  return vector;
}

// ---- Registration --------------------------------------------------------------------

void init_type() {
  // insert is served by the same function as append; the other series actions listed are
  // inherited.
  datatype::register_type(datatype::Registration(T_vector, "vector!")
                              .inherit({A_random, A_reflect, A_eval_path, A_at, A_back})
                              .inherit_range(A_clear, A_index_q)
                              .inherit_range(A_length_q, A_poke)
                              .inherit_range(A_remove, A_skip)
                              .inherit_range(A_tail, A_take)
                              .inherit({A_modify})
                              .own<A_make>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_add>(add)
                              .own<A_divide>(divide)
                              .own<A_multiply>(multiply)
                              .own<A_remainder>(remainder)
                              .own<A_subtract>(subtract)
                              .own<A_and_t>(and_t)
                              .own<A_or_t>(or_t)
                              .own<A_xor_t>(xor_t)
                              .own<A_append>(append)
                              .own<A_change>(change)
                              .own<A_insert>(append));
  // These hooks let the series, block and integer units reach vector elements, convert a vector to
  // a block and run scalar-first arithmetic.
  series::vector_hooks.push_value = series_push_value;
  series::vector_hooks.set_value = series_set_value;
  block::hooks.vector_to_block = to_block;
  integer::hooks.vector_do_math = scalar_first;
}

}  // namespace kiv::vector

namespace kiv {
void init_type_vector() { vector::init_type(); }
}  // namespace kiv

// typeset!: construction from blocks of types, the set operations, find,
// comparison and the text forms.
#include "runtime/datatypes/typeset.h"

#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::typeset {

namespace {

// The value a word refers to; a word without value (unbound, or holding
// unset!) raises script/no-value.
Cell value_of_word(const Cell& w) {
  // Checking the context first means an unbound word raises script/no-value before its value is
  // read; a bound word holding unset! raises the same error.
  if (!word::context_of(w)) fire(Err::script_no_value, w);
  Cell v = *word::get(&w);
  if (has_type(v, T_unset)) fire(Err::script_no_value, w);
  return v;
}

// Union of two sets word by word: every bit set in [from] ends up set in [into]. The header of
// [into] is left alone.
inline void merge(Cell& into, const Cell& from) {
  into.data1 |= from.data1;
  into.data2 |= from.data2;
  into.data3 |= from.data3;
}

// The cells of a block from its head (clamped) to its tail: [first] and
// [count]. The pointer is valid until the next allocation.
Cell* cells_from_head(const Cell& b, uint32_t* count) {
  // A negative head counts as 0 and a head past the tail counts as the tail, so [count] never
  // wraps. For example, head 7 in a 5-cell buffer gives from 5 and count 0.
  memory::SeriesBuffer* buf = memory::buffer_of(series_node(b));
  uint32_t length = buf->length();
  int32_t head = series_head(b);
  uint32_t from = head < 0 ? 0 : static_cast<uint32_t>(head);
  if (from > length) from = length;
  *count = length - from;
  return reinterpret_cast<Cell*>(buf->head_ptr()) + from;
}

// The name word of a type, as a word! value.
Cell name_word(int type) {
  // Takes the name word cached in the type registry, or loads it from the type's name text when
  // that slot holds nothing. The whole header is then replaced by T_word, so the answer is a plain
  // word! whatever flags the cached cell carried.
  Cell w = datatype::type_names[type].word;
  if (type_of(w) == kTypeNone) w = word::load(datatype::type_name(type));
  w.header = T_word;
  return w;
}

}  // namespace

// Ids run from 1 to kTypeCapacity - 1 with unset! skipped, so bit 0 and unset!'s bit stay clear.
Cell default_set() {
  Cell ts = make_empty();
  for (int t = 1; t < kTypeCapacity; ++t)
    if (t != T_unset) add(ts, t);
  return ts;
}

void clear(Cell* ts) {
  ts->data1 = 0;
  ts->data2 = 0;
  ts->data3 = 0;
}

// Only ids up to highest_type are counted, so bits above it and bit 0 never add. The complement of
// the empty set counts highest_type, not 96.
int32_t count(const Cell& ts) {
  int32_t n = 0;
  for (int t = 1; t <= datatype::highest_type; ++t)
    if (has(ts, t)) ++n;
  return n;
}

// The header is set to typeset! and the three words are the set's bits in order, so the new tail
// cell is a complete value.
Cell* add_to_block(const Cell* block, uint32_t word2, uint32_t word3, uint32_t word4) {
  Cell* slot = cells::alloc_tail(block);
  *slot = Cell{T_typeset, word2, word3, word4};
  return slot;
}

Cell* add_default_to_block(const Cell* block) {
  Cell ts = default_set();
  return add_to_block(block, ts.data1, ts.data2, ts.data3);
}

// The count is taken once. The cell pointer is fetched again on each pass because it is only valid
// until the next allocation, and each item is copied before its word is looked up.
Cell* add_from_spec(const Cell* block, const Cell* types) {
  Cell ts = make_empty();
  uint32_t n;
  cells_from_head(*types, &n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t now;
    Cell item = cells_from_head(*types, &now)[i];
    if (has_type(item, T_word)) item = value_of_word(item);
    switch (type_of(item)) {
      case T_datatype:
        add(ts, datatype::denoted(item));
        break;
      case T_typeset:
        merge(ts, item);
        break;
      // Reached only when a word's value is itself a word; such an entry stands for object!.
      case T_word:
        add(ts, T_object);
        break;
      // A nested block in the spec adds no type.
      case T_block:
        break;
      default:
        fire(Err::script_invalid_type_spec, item);
    }
  }
  return add_to_block(block, ts.data1, ts.data2, ts.data3);
}

// For a word, the error reports the word itself, not its value.
void add_type(Cell* ts, const Cell& item) {
  Cell v = has_type(item, T_word) ? value_of_word(item) : item;
  if (has_type(v, T_typeset)) {
    merge(*ts, v);
  } else if (has_type(v, T_datatype)) {
    add(*ts, datatype::denoted(v));
  } else {
    fire(Err::script_invalid_arg, item);
  }
}

Cell* push(const Cell& ts) { return stack::push(ts); }

// The set is copied first because [ts_in] may lie in storage that allocating the result's cells
// can move.
void to_block(const Cell& ts_in, Cell* result) {
  Cell ts = ts_in;
  block::init_cell(result, 4);
  for (int t = 1; t <= datatype::highest_type; ++t) {
    if (!has(ts, t)) continue;
    Cell w = name_word(t);
    *cells::alloc_tail(result) = w;
  }
}

// The pushed none cell is made into the block in place and answered.
Cell* push_block(const Cell* ts) {
  Cell v = *ts;
  Cell* slot = stack::push(cells::none_value);
  to_block(v, slot);
  return slot;
}

int32_t mold_into(const Cell* ts_in, Cell* buffer, bool only, bool, bool, Cell* part, int32_t limit) {
  Cell ts = *ts_in;  // [ts_in] may live in a buffer that appending moves
  if (!only) {
    string::append_c_string(buffer, "make typeset! [");
    limit -= 15;
  }
  bool named = false;
  for (int t = 1; t <= datatype::highest_type; ++t) {
    if (!has(ts, t)) continue;
    // The limit is checked before each name, so a name is always written whole even when it
    // overruns the limit.
    if (part && limit <= 0) return limit;
    string::append_c_string(buffer, datatype::type_name(t));
    string::append_char(buffer, ' ');
    limit -= static_cast<int32_t>(datatype::type_names[t].length) + 2;
    named = true;
  }
  if (!only) {
    // With at least one name, the closing bracket overwrites the trailing space, so the limit
    // stays as counted. An empty set appends the bracket instead, giving "make typeset! []".
    if (named) {
      string::write_char(series_node(*buffer), string::total_length(*buffer) - 1, ']');
    } else {
      string::append_char(buffer, ']');
      limit -= 1;
    }
  } else if (named) {
    string::remove_char(buffer, string::total_length(*buffer) - 1);
    limit += 1;
  }
  return limit;
}

Cell* bitwise(int code) {
  Cell* first = stack::arg(0);
  // unique of a single set is that set, so the first argument is answered untouched and the second
  // is never read.
  if (code == kUnique) return first;
  Cell second = *stack::arg(1);
  // A datatype as second argument becomes a one-bit set before the word-wise operation.
  if (has_type(second, T_datatype)) {
    int t = datatype::denoted(second);
    second = make_empty();
    add(second, t);
  } else if (!has_type(second, T_typeset)) {
    fire(Err::script_invalid_arg, second);
  }
  Cell a = *first;
  Cell r = make_empty();
  switch (code) {
    case kOr:
    case kUnion:
      r.data1 = a.data1 | second.data1;
      r.data2 = a.data2 | second.data2;
      r.data3 = a.data3 | second.data3;
      break;
    case kAnd:
    case kIntersect:
      r.data1 = a.data1 & second.data1;
      r.data2 = a.data2 & second.data2;
      r.data3 = a.data3 & second.data3;
      break;
    case kXor:
    case kDifference:
      r.data1 = a.data1 ^ second.data1;
      r.data2 = a.data2 ^ second.data2;
      r.data3 = a.data3 ^ second.data3;
      break;
    // The result keeps the bits of the first set that are absent from the second: {integer!
    // float!} exclude float! gives {integer!}.
    case kExclude:
      r.data1 = a.data1 & ~second.data1;
      r.data2 = a.data2 & ~second.data2;
      r.data3 = a.data3 & ~second.data3;
      break;
    default:
      fire(Err::internal_not_done);
  }
  *first = r;
  return first;
}

namespace {

// make and to: a typeset is answered as it is, a block gives the set of
// its items.
Cell* make(Cell* proto, Cell* spec, int) {
  // A typeset spec is answered as the spec cell itself; [proto] is not written.
  if (has_type(*spec, T_typeset)) return spec;
  if (!has_type(*spec, T_block)) fire(Err::script_bad_to_arg, cells::make_datatype(T_typeset), *spec);
  Cell ts = make_empty();
  uint32_t n;
  cells_from_head(*spec, &n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t now;
    Cell item = cells_from_head(*spec, &now)[i];
    add_type(&ts, item);
  }
  *proto = ts;
  return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  return mold_into(value, buffer, false, false, false, part, limit);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t) {
  return mold_into(value, buffer, only, all, flat, part, limit);
}

// Equality looks at all 96 bits; the sort orders go by the number of
// types, so different sets of one size sort as equal.
int32_t compare(Cell* value1, Cell* value2, int op) {
  // Equality answers 0 or 1. Codes other than equality and the sort codes are not comparable.
  if (!has_type(*value2, T_typeset)) return kNotComparable;
  switch (op) {
    case kEqual:
    case kNotEqual:
    case kStrictEqual:
    case kSame:
    case kFindEqual:
      return value1->data1 == value2->data1 && value1->data2 == value2->data2 && value1->data3 == value2->data3
                 ? 0
                 : 1;
    case kSort:
    case kCaseSort: {
      // For example, {integer! float!} and {string! block!} both count 2 and so sort as equal (0).
      int32_t a = count(*value1);
      int32_t b = count(*value2);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    default:
      return kNotComparable;
  }
}

Cell* and_action() { return bitwise(kAnd); }
Cell* or_action() { return bitwise(kOr); }
Cell* xor_action() { return bitwise(kXor); }

// All 96 bits flip, including bit 0 and the ids past the highest registered type.
Cell* complement(Cell* value) {
  value->data1 = ~value->data1;
  value->data2 = ~value->data2;
  value->data3 = ~value->data3;
  return value;
}

// find answers a truth value for a datatype, not a position.
Cell* find(Cell* series, Cell* value, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool, bool, bool) {
  if (!has_type(*value, T_datatype)) fire(Err::script_invalid_arg, *value);
  int t = datatype::denoted(*value);
  // The t < kBits check keeps has within 0..95; a larger id answers false.
  bool in = t < kBits && has(*series, t);
  return const_cast<Cell*>(in ? &cells::true_value : &cells::false_value);
}

}  // namespace

void init_type() {
  datatype::register_type(datatype::Registration(T_typeset, "typeset!")
                              .own<A_make>(make)
                              .own<A_to>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_and_t>(and_action)
                              .own<A_complement>(complement)
                              .own<A_or_t>(or_action)
                              .own<A_xor_t>(xor_action)
                              .own<A_find>(find));
  // Lets block!'s conversion turn a typeset into a block of name words.
  block::hooks.typeset_to_block = push_block;
}

}  // namespace kiv::typeset

namespace kiv {
void init_type_typeset() { typeset::init_type(); }
}  // namespace kiv

#include "runtime/datatypes/bitset.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/core/stack.h"

namespace kiv::bitset {

using memory::Node;
using memory::SeriesBuffer;
using ownership::Event;
using ownership::Report;

namespace {

// The largest integer a specification may add: its byte must fit a buffer.
constexpr int64_t kMaxBit = int64_t{0x7FFFFFF0} * 8 - 1;

inline SeriesBuffer* buffer(const Cell& bitset) { return memory::buffer_of(series_node(bitset)); }
inline uint8_t fill_of(bool complement) { return complement ? 0xFF : 0x00; }

Cell make_cell(Node node) { return Cell{T_bitset, 0, node, 0}; }

// A new buffer of [bytes] bytes, all [fill], with the complement flag as
// given.
Node new_buffer(uint32_t bytes, bool complement) {
  Node node = memory::alloc_bytes_filled(bytes, fill_of(complement));
  SeriesBuffer* b = memory::buffer_of(node);
  b->tail = b->head + bytes;
  if (complement) b->flags |= memory::kFlagComplement;
  return node;
}

inline bool is_word(const Cell& c, uint32_t symbol) {
  return has_type(c, T_word) && symbol::resolve(c.data2) == symbol::resolve(symbol);
}

[[noreturn]] void refuse(const Cell& value, Caller caller) {
  switch (caller) {
    case Caller::kMake: fire(Err::script_bad_make_arg, cells::make_datatype(T_bitset), value);
    case Caller::kTo: fire(Err::script_bad_to_arg, cells::make_datatype(T_bitset), value);
    default: fire(Err::script_invalid_arg, value);
  }
}

// The integer a char!, integer! or float! stands for (a float truncated
// toward zero, NaN taken as -1); false for any other value.
bool number_of(const Cell& v, int64_t* n) {
  switch (type_of(v)) {
    case T_char_: *n = v.data2; return true;
    case T_integer: *n = static_cast<int32_t>(v.data2); return true;
    case T_float_: {
      double d = std::trunc(cell_float(v));
      *n = std::isnan(d) ? -1 : d > 1e15 ? int64_t{1} << 50 : d < -1e15 ? -1 : static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

inline void set_bit(uint8_t* p, int64_t n, bool on) {
  uint8_t mask = static_cast<uint8_t>(0x80u >> (n & 7));
  if (on) p[n >> 3] |= mask;
  else p[n >> 3] &= static_cast<uint8_t>(~mask);
}

// One walk of a specification with one operation. Integers past the
// stored bits already have the membership of the complement flag, so an
// add to a complemented bitset or a remove from a normal one skips them;
// the other way round the bitset grows to reach them. Each integer of a
// string or range is treated so on its own.
class Walker {
 public:
  Walker(const Cell* bitset, SpecOp op, Caller caller) : bitset_(bitset), op_(op), caller_(caller) {}

  int64_t highest() const { return highest_; }

  // False when a test found a non-member.
  bool walk(const Cell& v) {
    int64_t n;
    if (number_of(v, &n)) {
      check(v, n);
      return range(n, n);
    }
    switch (type_of(v)) {
      case T_string: return text(v);
      case T_block: return block(v);
      case T_binary: fire(Err::internal_not_done);
      default: refuse(v, caller_);
    }
  }

 private:
  const Cell* bitset_;
  SpecOp op_;
  Caller caller_;
  int64_t highest_ = -1;

  bool testing() const { return op_ == SpecOp::kTest; }

  void check(const Cell& v, int64_t n) const {
    if (testing()) return;
    if (n < 0 || n > kMaxBit) fire(Err::script_out_of_range, v);
  }

  // Grows the bitset to [high] when the operation must store bits past
  // the stored ones.
  void reach(int64_t high) {
    bool complement = complemented(*bitset_);
    if ((op_ == SpecOp::kAdd && !complement) || (op_ == SpecOp::kRemove && complement))
      grow_to_bit(*bitset_, static_cast<uint32_t>(high));
  }

  bool range(int64_t low, int64_t high) {
    switch (op_) {
      case SpecOp::kMeasure: highest_ = std::max(highest_, high); return true;
      case SpecOp::kTest: {
        // Negative integers and those past the stored bits have the
        // membership of the complement flag.
        bool complement = complemented(*bitset_);
        if (low < 0) {
          if (!complement) return false;
          low = 0;
        }
        int64_t stored = int64_t{byte_count(*bitset_)} * 8;
        for (int64_t n = low; n <= high && n < stored; ++n)
          if (!has_bit(*bitset_, n)) return false;
        return high < stored || complement;
      }
      default: {
        reach(high);
        int64_t stored = int64_t{byte_count(*bitset_)} * 8;
        uint8_t* p = data_pointer(*bitset_);
        for (int64_t n = low; n <= high && n < stored; ++n) set_bit(p, n, op_ == SpecOp::kAdd);
        return true;
      }
    }
  }

  bool text(const Cell& str) {
    uint32_t count = string::length(str);
    int64_t high = -1;
    for (uint32_t i = 0; i < count; ++i) high = std::max<int64_t>(high, string::char_at(str, i));
    if (high < 0) return true;
    if (op_ == SpecOp::kMeasure) {
      highest_ = std::max(highest_, high);
      return true;
    }
    if (!testing()) reach(high);
    for (uint32_t i = 0; i < count; ++i) {
      int64_t n = string::char_at(str, i);
      if (!range(n, n) && testing()) return false;
    }
    return true;
  }

  bool block(const Cell& spec) {
    Node node = series_node(spec);
    int32_t i = std::max(series_head(spec), 0);
    // The block is read through its node at every step: growing the
    // bitset may move it.
    auto cell_at = [node](int32_t k) { return reinterpret_cast<const Cell*>(memory::buffer_of(node)->head_ptr())[k]; };
    auto length = [node]() { return static_cast<int32_t>(memory::buffer_of(node)->length()); };
    while (i < length()) {
      Cell v = cell_at(i);
      bool ok;
      if ((has_type(v, T_char_) || has_type(v, T_integer)) && i + 1 < length() && is_word(cell_at(i + 1), sym::minus)) {
        if (i + 2 >= length()) fire(Err::script_past_end);
        Cell h = cell_at(i + 2);
        if (!has_type(h, T_char_) && !has_type(h, T_integer)) fire(Err::script_past_end);
        if (type_of(h) != type_of(v)) fire(Err::script_invalid_arg, h);
        int64_t low = 0;
        int64_t high = 0;
        number_of(v, &low);
        number_of(h, &high);
        check(v, low);
        check(h, high);
        if (high < low) fire(Err::script_past_end);
        ok = range(low, high);
        i += 3;
      } else {
        ok = walk(v);
        i += 1;
      }
      if (!ok && testing()) return false;
    }
    return true;
  }
};

// The values that make poke remove the index rather than add it: none,
// false, 0 and 0.0.
bool removes(const Cell& v) {
  switch (type_of(v)) {
    case T_none: return true;
    case T_logic: return v.data1 == 0;
    case T_integer: return v.data2 == 0;
    case T_float_: return cell_float(v) == 0.0;
    default: return false;
  }
}

Cell* logic_cell(bool b) { return const_cast<Cell*>(b ? &cells::true_value : &cells::false_value); }

}  // namespace

// ---- Storage -------------------------------------------------------------------

uint8_t* data_pointer(const Cell& bitset) { return buffer(bitset)->head_ptr(); }
uint32_t byte_count(const Cell& bitset) { return buffer(bitset)->used(); }
bool complemented(const Cell& bitset) { return (buffer(bitset)->flags & memory::kFlagComplement) != 0; }

void grow_to_bit(const Cell& bitset, uint32_t n) {
  uint32_t needed = n / 8 + 1;
  Node node = series_node(bitset);
  SeriesBuffer* b = memory::buffer_of(node);
  uint32_t used = b->used();
  if (needed <= used) return;
  if (needed > b->size - b->head) b = memory::expand_series_copy(node, needed);
  // Bytes past the old tail may hold anything: fill them.
  std::memset(b->head_ptr() + used, fill_of((b->flags & memory::kFlagComplement) != 0), needed - used);
  b->tail = b->head + needed;
}

bool beyond_stored(const Cell& bitset, int64_t n) { return n < 0 || (n >> 3) >= int64_t{byte_count(bitset)}; }

bool has_bit(const Cell& bitset, int64_t n) {
  if (beyond_stored(bitset, n)) return complemented(bitset);
  return (data_pointer(bitset)[n >> 3] & (0x80u >> (n & 7))) != 0;
}

int32_t process_spec(const Cell& spec, const Cell* bitset, SpecOp op, Caller caller) {
  Walker w(bitset, op, caller);
  bool ok = w.walk(spec);
  switch (op) {
    case SpecOp::kTest: return ok ? 1 : 0;
    case SpecOp::kMeasure: return static_cast<int32_t>(std::max<int64_t>(w.highest(), 0) / 8 + 1);
    default: return static_cast<int32_t>(byte_count(*bitset));
  }
}

// ---- make and to -------------------------------------------------------------------

Cell* make_from_spec(Cell* result, const Cell& spec, Caller caller) {
  Cell s = spec;
  bool negate = false;
  if (has_type(s, T_block)) {
    int32_t head = std::max(series_head(s), 0);
    SeriesBuffer* b = buffer(s);
    const Cell* cells = reinterpret_cast<const Cell*>(b->head_ptr());
    if (head < static_cast<int32_t>(b->length()) && is_word(cells[head], sym::not_)) {
      negate = true;
      s.data1 = static_cast<uint32_t>(head + 1);
      if (head + 1 < static_cast<int32_t>(b->length()) && has_type(cells[head + 1], T_binary)) s = cells[head + 1];
    }
  }

  switch (type_of(s)) {
    case T_integer:
    case T_float_: {
      if (caller == Caller::kTo) refuse(spec, caller);
      int32_t n = cells::get_int_arg(&s);
      if (n < 0) fire(Err::script_out_of_range, s);
      *result = make_cell(new_buffer(static_cast<uint32_t>((int64_t{n} + 7) / 8), false));
      return result;
    }
    case T_bitset:
      *result = make_cell(memory::copy_series(series_node(s)));
      return result;
    case T_binary: {
      uint32_t head = static_cast<uint32_t>(series::clamp_head(&s));
      uint32_t n = buffer(s)->used() - head;
      Node node = new_buffer(n, negate);
      const uint8_t* from = buffer(s)->head_ptr() + head;  // re-read after the allocation
      uint8_t* to = memory::buffer_of(node)->head_ptr();
      for (uint32_t i = 0; i < n; ++i) to[i] = negate ? static_cast<uint8_t>(~from[i]) : from[i];
      *result = make_cell(node);
      return result;
    }
    default: {
      int32_t bytes = process_spec(s, nullptr, SpecOp::kMeasure, caller);
      *result = make_cell(new_buffer(static_cast<uint32_t>(bytes), negate));
      process_spec(s, result, negate ? SpecOp::kRemove : SpecOp::kAdd, caller);
      return result;
    }
  }
}

Cell* make(Cell* proto, Cell* spec, int) { return make_from_spec(proto, *spec, Caller::kMake); }
Cell* to(Cell* proto, Cell* spec, int) { return make_from_spec(proto, *spec, Caller::kTo); }

// ---- Text ------------------------------------------------------------------------

// form and mold: "make bitset! #{...}", or "make bitset! [not #{...}]" with
// the bytes inverted (so showing the non-members) for a complemented one.
// A used-up /part limit stops the output.
int32_t form(Cell* value, Cell* buffer_cell, Cell* part, int32_t limit) {
  bool complement = complemented(*value);
  std::vector<uint8_t> bytes(data_pointer(*value), data_pointer(*value) + byte_count(*value));
  bool limited = part != nullptr;
  auto full = [&] { return limited && limit <= 0; };
  auto put = [&](const char* text, size_t n) {
    if (full()) return;
    string::append_bytes(buffer_cell, text, n);
    limit -= static_cast<int32_t>(n);
  };
  put("make bitset! ", 13);
  if (complement) put("[not ", 5);
  put("#{", 2);
  for (size_t i = 0; i < bytes.size() && !full(); ++i)
    put(string::byte_to_hex(complement ? static_cast<uint8_t>(~bytes[i]) : bytes[i]), 2);
  put("}", 1);
  if (complement) put("]", 1);
  return limit;
}

int32_t mold(Cell* value, Cell* buffer_cell, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer_cell, part, limit);
}

// ---- compare --------------------------------------------------------------------------

// Two bitsets are equal when they have the same members, whatever their
// stored sizes: the shorter one is read as extended with the bytes its
// complement flag stands for. A normal bitset orders before a complemented
// one; otherwise the bytes decide from the last to the first.
int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_bitset)) return kNotComparable;
  if (op == kSame) return series_node(*value1) == series_node(*value2) ? 0 : 1;
  bool c1 = complemented(*value1);
  bool c2 = complemented(*value2);
  if (c1 != c2) return c1 ? 1 : -1;
  uint32_t n1 = byte_count(*value1);
  uint32_t n2 = byte_count(*value2);
  const uint8_t* p1 = data_pointer(*value1);
  const uint8_t* p2 = data_pointer(*value2);
  uint8_t fill = fill_of(c1);
  for (uint32_t i = std::max(n1, n2); i-- > 0;) {
    uint8_t a = i < n1 ? p1[i] : fill;
    uint8_t b = i < n2 ? p2[i] : fill;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// ---- Membership ---------------------------------------------------------------------

Cell* pick(Cell* bitset, int32_t, Cell* index_cell) {
  return logic_cell(process_spec(*index_cell, bitset, SpecOp::kTest, Caller::kOther) >= 1);
}

Cell* poke(Cell* bitset, int32_t index, Cell* value, Cell* index_cell) {
  Report r(bitset, Event::poke, value, index, 1);
  process_spec(*index_cell, bitset, removes(*value) ? SpecOp::kRemove : SpecOp::kAdd, Caller::kOther);
  r.done(Event::poked);
  return value;
}

namespace {

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell*, Cell*, Cell*, int, bool, bool, bool, bool) {
  if (!has_type(*element, T_integer) && !has_type(*element, T_char_))
    fire(Err::script_invalid_type, cells::make_datatype(type_of(*element)));
  if (!value) return pick(parent, 0, element);
  return poke(parent, 0, value, element);
}

Cell* find(Cell* bitset, Cell* value, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool, bool, bool) {
  if (process_spec(*value, bitset, SpecOp::kTest, Caller::kOther) >= 1) return logic_cell(true);
  return const_cast<Cell*>(&cells::none_value);
}

Cell* append(Cell* bitset, Cell* value, int32_t, bool, int32_t, bool append) {
  Report r(bitset, append ? Event::append : Event::insert, value, 0, 1);
  process_spec(*value, bitset, SpecOp::kAdd, Caller::kOther);
  r.done(append ? Event::appended : Event::inserted);
  return bitset;
}

// remove/key: a complemented bitset shows its non-members, and removing a
// key from it takes the key off that list, so adds it as a member.
Cell* remove(Cell* bitset, Cell*, Cell* key) {
  if (!key) fire(Err::script_missing_arg);
  Report r(bitset, Event::remove, key, 0, 1);
  process_spec(*key, bitset, complemented(*bitset) ? SpecOp::kAdd : SpecOp::kRemove, Caller::kOther);
  r.done(Event::removed);
  return bitset;
}

// clear: a normal bitset loses every member; a complemented one loses
// every non-member it shows.
Cell* clear(Cell* bitset) {
  Report r(bitset, Event::clear, nullptr, 0, 1);
  std::memset(data_pointer(*bitset), fill_of(complemented(*bitset)), byte_count(*bitset));
  r.done(Event::cleared);
  return bitset;
}

int32_t length_q(Cell* bitset) { return static_cast<int32_t>(byte_count(*bitset) * 8); }

Cell* copy(Cell* bitset, Cell* result, Cell*, bool, Cell*) {
  Node node = memory::copy_series(series_node(*bitset));
  *result = make_cell(node);
  return result;
}

// complement and negate: a copy with every stored byte inverted and the
// complement flag flipped, so every integer changes membership.
Cell* complement(Cell* bitset) {
  Node node = memory::copy_series(series_node(*bitset));
  SeriesBuffer* b = memory::buffer_of(node);
  for (uint8_t* p = b->head_ptr(); p < b->tail_ptr(); ++p) *p = static_cast<uint8_t>(~*p);
  b->flags ^= memory::kFlagComplement;
  *bitset = make_cell(node);
  return bitset;
}

Cell* reflect(Cell* bitset, int field) { return series::reflect(bitset, field); }

Cell* modify(Cell* bitset, Cell* field, Cell* value, bool case_sensitive) {
  return series::modify(bitset, field, value, case_sensitive);
}

template <int Op>
Cell* bitwise() {
  return do_bitwise(Op);
}

}  // namespace

// ---- The bitwise and set operations ------------------------------------------------

Cell* do_bitwise(int op) {
  Cell* a = stack::arg(0);
  if (op == 8) return a;
  Cell* b = stack::arg(1);
  if (!has_type(*b, T_bitset)) fire(Err::script_invalid_type, cells::make_datatype(type_of(*b)));
  bool ca = complemented(*a);
  bool cb = complemented(*b);
  std::vector<uint8_t> x(data_pointer(*a), data_pointer(*a) + byte_count(*a));
  std::vector<uint8_t> y(data_pointer(*b), data_pointer(*b) + byte_count(*b));
  // Each operand is read past its stored bytes as its complement flag says,
  // and the flags combine as the bytes do, so membership is exact.
  auto combine = [op](uint8_t p, uint8_t q) -> uint8_t {
    switch (op) {
      case 5:
      case 9: return p | q;
      case 6:
      case 10: return p & q;
      case 7:
      case 12: return p ^ q;
      default: return static_cast<uint8_t>(p & ~q);  // 11 exclude
    }
  };
  size_t n = std::max(x.size(), y.size());
  // and~ keeps only the common length when the shorter operand is a normal
  // one: the bytes past it are zero and the result is not complemented.
  if (op == 6 && x.size() != y.size()) {
    bool shorter_complemented = x.size() < y.size() ? ca : cb;
    if (!shorter_complemented) n = std::min(x.size(), y.size());
  }
  bool flag = combine(fill_of(ca), fill_of(cb)) != 0;
  std::vector<uint8_t> r(n);
  for (size_t i = 0; i < n; ++i)
    r[i] = combine(i < x.size() ? x[i] : fill_of(ca), i < y.size() ? y[i] : fill_of(cb));
  Node node = new_buffer(static_cast<uint32_t>(n), flag);
  if (n) std::memcpy(memory::buffer_of(node)->head_ptr(), r.data(), n);
  *a = make_cell(node);
  return a;
}

// ---- Registration -----------------------------------------------------------------------

namespace {

void init_type() {
  datatype::register_type(datatype::Registration(T_bitset, "bitset!")
                              .own<A_make>(make)
                              .own<A_reflect>(reflect)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_negate>(complement)
                              .own<A_and_t>(bitwise<6>)
                              .own<A_complement>(complement)
                              .own<A_or_t>(bitwise<5>)
                              .own<A_xor_t>(bitwise<7>)
                              .own<A_append>(append)
                              .own<A_clear>(clear)
                              .own<A_copy>(copy)
                              .own<A_find>(find)
                              .own<A_insert>(append)
                              .own<A_length_q>(length_q)
                              .own<A_pick>(pick)
                              .own<A_poke>(poke)
                              .own<A_remove>(remove)
                              .own<A_modify>(modify));
  natives::type_hooks.bitset_operation = do_bitwise;
}

}  // namespace

}  // namespace kiv::bitset

namespace kiv {
void init_type_bitset() { bitset::init_type(); }
}  // namespace kiv

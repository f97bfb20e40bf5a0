/*
 * Implements the binary! datatype: making byte series, turning values into bytes, comparing,
 * forming and molding, and the modifying actions registered in init_type. Values become bytes
 * through from_value, which append, change and to share, and a binary's index is clamped into its
 * buffer before use. The modifying actions report to ownership::check before the edit and, if that
 * report went out, again after it. They measure the binary again in between, because the owner's
 * handler may change it. Growth goes through reserve, which caps requests at kMaxBytes.
 */
#include "runtime/datatypes/binary.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/datatypes/part_writer.h"
#include "runtime/datatypes/base_codecs.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::binary {

using memory::Node;
using memory::SeriesBuffer;
using ownership::Event;

// Filled in from outside; to uses image_argb and raises internal/not-done while it is null.
Hooks hooks;

namespace {

// The largest byte count a buffer may be asked to hold.
constexpr uint64_t kMaxBytes = 0x7FFFFFF0u;

// The binary's head as a byte offset, clamped into 0..tail (and written
// back, as the modifying actions require).
uint32_t clamp(Cell* binary) { return static_cast<uint32_t>(series::clamp_head(binary)); }

// The same without writing back, for readers of a const value.
uint32_t head_offset(const Cell& binary) {
  // Example: an index of 7 into a buffer with 5 used bytes reads as 5, and a negative index reads
  // as 0.
  int64_t head = series_head(binary);
  int64_t used = memory::buffer_of(series_node(binary))->used();
  return static_cast<uint32_t>(std::clamp<int64_t>(head, 0, used));
}

// A fresh binary holding [bytes], written into [cell] once it is made (so
// a collection never sees a half-made value).
Cell* store_new(Cell* cell, const std::vector<uint8_t>& bytes) {
  // The bytes are copied into the new node before the node is written into cell.
  Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes.size()));
  SeriesBuffer* b = memory::buffer_of(node);
  if (!bytes.empty()) std::memcpy(b->head_ptr(), bytes.data(), bytes.size());
  b->tail = b->head + static_cast<uint32_t>(bytes.size());
  set_series(*cell, T_binary, node, 0, 0);
  return cell;
}

// Makes room for a buffer of [needed] bytes from its head: exactly that
// when it is at least twice the capacity, else the allocator's doubling.
SeriesBuffer* reserve(Node node, uint64_t needed) {
  // A request above kMaxBytes raises internal/no-memory. Example with 100 bytes of capacity:
  // needing 150 takes the allocator's doubling, while needing 250 grows to exactly 250.
  if (needed > kMaxBytes) fire(Err::internal_no_memory);
  SeriesBuffer* b = memory::buffer_of(node);
  uint64_t capacity = b->size - b->head;
  if (needed <= capacity) return b;
  return memory::expand_series_copy(node, needed >= 2 * capacity ? static_cast<int64_t>(needed) : 0);
}

// tuple!: its length in header bits 19-22, its bytes from the cell's fifth
// byte on.
inline uint32_t tuple_length(const Cell& c) { return (c.header >> 19) & 0xF; }
// The tuple's bytes are read in place from the cell, starting at data1.
inline const uint8_t* tuple_bytes(const Cell& c) { return reinterpret_cast<const uint8_t*>(&c.data1); }

void append_utf8(std::vector<uint8_t>& out, uint32_t cp) {
  uint8_t buffer[4];
  // One code point becomes one to four UTF-8 bytes.
  int n = unicode::encode_utf8(cp, buffer);
  out.insert(out.end(), buffer, buffer + n);
}

void append_text(std::vector<uint8_t>& out, const Cell& text) {
  std::string utf8 = string::to_utf8(text);
  out.insert(out.end(), utf8.begin(), utf8.end());
}

void bytes_of_elements(std::vector<uint8_t>& out, const Cell& block, int32_t limit, bool only, Mode mode) {
  Node node = series_node(block);
  // A negative index counts as 0.
  int32_t head = std::max(series_head(block), 0);
  int32_t count = series::buffer_length(block) - head;
  // Without only, limit caps the number of elements; with only, it is a byte budget shared by all
  // the elements.
  if (!only && limit >= 0 && limit < count) count = limit;
  int32_t remaining = only ? limit : -1;
  for (int32_t i = 0; i < count; ++i) {
    if (only && remaining == 0) break;
    // The buffer is looked up on each pass, and the loop stops if the block has shrunk below the
    // next element.
    SeriesBuffer* b = memory::buffer_of(node);
    if (static_cast<uint32_t>(head + i) >= b->length()) break;
    // A copy on the data stack: forming an element may move the block.
    Cell* element = stack::push(reinterpret_cast<const Cell*>(b->head_ptr())[head + i]);
    uint32_t produced = from_value(out, *element, remaining, only, mode);
    stack::pop(1);
    // Example with only and limit 5 over "abc" and "def": the first gives 3 bytes and leaves 2,
    // the second is cut to "de", and any third element is not read.
    if (only && remaining > 0) remaining -= static_cast<int32_t>(std::min<uint32_t>(produced, remaining));
  }
}

}  // namespace

// ---- Constructors and readers ---------------------------------------------------

Cell* init_cell(Cell* cell, uint32_t capacity) {
  *cell = Cell{T_unset, 0, 0, 0};
  // cell was set to unset! just before, so it holds a plain value while this allocation runs.
  Node node = memory::alloc_bytes(capacity);
  set_series(*cell, T_binary, node, 0, 0);
  return cell;
}

Cell* load_in(const uint8_t* bytes, uint32_t length, const Cell* block) {
  Node node = memory::alloc_bytes(length);
  SeriesBuffer* b = memory::buffer_of(node);
  if (length) std::memcpy(b->head_ptr(), bytes, length);
  b->tail = b->head + length;
  Cell value;
  set_series(value, T_binary, node, 0, 0);
  if (!block) return stack::push(value);
  // The new node is only referred to from this local until it is stored:
  // keep it on the stack while the block grows.
  Cell* rooted = stack::push(value);
  Cell* slot = cells::alloc_tail(block);
  *slot = *rooted;
  stack::pop(1);
  return slot;
}

Cell* load(const uint8_t* bytes, uint32_t length) { return load_in(bytes, length, nullptr); }

Cell* push(const Cell& binary) { return stack::push(binary); }

uint32_t byte_length(const Cell& binary) {
  // The count from the clamped index to the end of the used bytes.
  return memory::buffer_of(series_node(binary))->used() - head_offset(binary);
}

uint8_t* head_pointer(const Cell& binary) {
  return memory::buffer_of(series_node(binary))->head_ptr() + head_offset(binary);
}

uint8_t byte_at(const Cell& binary, uint32_t offset) {
  // offset counts from the buffer's head, not from the binary's index; callers keep it below the
  // used bytes.
  return memory::buffer_of(series_node(binary))->head_ptr()[offset];
}

std::vector<uint8_t> bytes_of(const Cell& binary) {
  const uint8_t* p = head_pointer(binary);
  return std::vector<uint8_t>(p, p + byte_length(binary));
}

void append_bytes(const Cell* binary, const uint8_t* bytes, uint32_t length) {
  if (!length) return;
  Node node = series_node(*binary);
  // reserve may answer a different buffer, so the tail pointer is taken from the buffer it
  // answers.
  SeriesBuffer* b = reserve(node, uint64_t{memory::buffer_of(node)->used()} + length);
  std::memcpy(b->tail_ptr(), bytes, length);
  b->tail += length;
}

void insert_bytes(const Cell* binary, uint32_t offset, const uint8_t* bytes, uint32_t length) {
  if (!length) return;
  Node node = series_node(*binary);
  SeriesBuffer* b = memory::buffer_of(node);
  // offset is relative to the binary's index, and a position past the end inserts at the end.
  uint32_t at = std::min(head_offset(*binary) + offset, b->used());
  uint64_t needed = uint64_t{b->used()} + length;
  if (needed > kMaxBytes) fire(Err::internal_no_memory);
  // When room is short, the buffer grows to twice its size plus the length of the insertion.
  if (needed > b->size - b->head) b = memory::expand_series_copy(node, int64_t{b->size} * 2 + length);
  uint8_t* p = b->head_ptr() + at;
  // The bytes from the insertion point on are shifted right by length before the new bytes are
  // copied in.
  std::memmove(p + length, p, b->used() - at);
  std::memcpy(p, bytes, length);
  b->tail += length;
}

// ---- Bytes of values ------------------------------------------------------------

uint8_t value_to_byte(const Cell& value) {
  int64_t byte;
  // An integer is read as signed 32 bits, and a char! as its code point.
  if (has_type(value, T_integer)) byte = static_cast<int32_t>(value.data2);
  else if (has_type(value, T_char_)) byte = value.data2;
  else fire(Err::script_invalid_arg, value);
  // The accepted range is -128 through 255, and negative integers wrap, so -1 gives FFh.
  if (byte < -128 || byte > 255) fire(Err::script_invalid_arg, value);
  return static_cast<uint8_t>(byte);
}

uint32_t from_value(std::vector<uint8_t>& out, const Cell& value, int32_t limit, bool only, Mode mode) {
  size_t before = out.size();
  TypeId t = type_of(value);
  // Lists return early because their elements apply the limit themselves.
  if (type_class::any_list(t)) {
    bytes_of_elements(out, value, limit, only, mode);
    return static_cast<uint32_t>(out.size() - before);
  }
  switch (t) {
    // A char! gives its UTF-8 bytes, so U+00E9 gives C3h A9h.
    case T_char_: append_utf8(out, value.data2); break;
    case T_integer: {
      int32_t n = static_cast<int32_t>(value.data2);
      // An integer gives a single byte, from -128 through 255.
      if (n < -128 || n > 255) fire(Err::script_invalid_arg, value);
      out.push_back(static_cast<uint8_t>(n));
      break;
    }
    case T_binary: {
      std::vector<uint8_t> bytes = bytes_of(value);
      out.insert(out.end(), bytes.begin(), bytes.end());
      break;
    }
    case T_tuple: out.insert(out.end(), tuple_bytes(value), tuple_bytes(value) + tuple_length(value)); break;
    default:
      if (string::any_string(t)) {
        append_text(out, value);
      } else if (mode == Mode::kFormed) {
        Cell* slot = stack::push(value);
        Cell* text = actions::form_new(slot);
        append_text(out, *text);
        stack::pop(2);
      } else {
        fire(Err::script_bad_to_arg, cells::make_datatype(T_binary), value);
      }
  }
  // A positive limit cuts this value's bytes, while zero or a negative limit keeps all of them.
  if (limit > 0 && out.size() - before > static_cast<size_t>(limit)) out.resize(before + static_cast<size_t>(limit));
  return static_cast<uint32_t>(out.size() - before);
}

// ---- The parse engine's byte tests --------------------------------------------

int32_t compare_bytes(const Cell& binary, const Cell& value, int op, bool match) {
  TypeId t = type_of(value);
  // Binaries and strings compare, and a char! compares only in match mode.
  if (!(t == T_binary || string::any_string(t) || (match && t == T_char_))) return kNotComparable;
  // The same node at the same index is equal at once for kSame and for the equality ops.
  if (t == T_binary && series_node(value) == series_node(binary) && series_head(value) == series_head(binary)) {
    if (op == kSame || equality_op(op)) return 0;
  }
  // kSame holds only for that identical position, so anything else gives -1.
  if (op == kSame) return -1;

  uint32_t length = byte_length(binary);
  if (match && t == T_char_) {
    // A char! matches when the first byte equals its code point, so only code points below 256 can
    // match.
    return length > 0 && *head_pointer(binary) == value.data2 ? 0 : 1;
  }
  std::vector<uint8_t> pattern;
  if (t == T_binary) pattern = bytes_of(value);
  else append_text(pattern, value);
  const uint8_t* p = head_pointer(binary);
  uint32_t n = static_cast<uint32_t>(pattern.size());
  if (match) {
    // match tests whether the pattern is a prefix of the bytes from the index. An empty pattern
    // matches for kEqual, kStrictEqual and kFindEqual only.
    if (n == 0) return op == kEqual || op == kStrictEqual || op == kFindEqual ? 0 : 1;
    if (length < n) return 1;
    return std::memcmp(p, pattern.data(), n) == 0 ? 0 : 1;
  }
  // Equality ops reject different lengths at once. Ordering goes byte by byte, and the shorter
  // value sorts first on a tie, so #{0102} against #{010203} gives -1.
  if (length != n && equality_op(op)) return 1;
  uint32_t common = std::min(length, n);
  for (uint32_t i = 0; i < common; ++i)
    if (p[i] != pattern[i]) return p[i] < pattern[i] ? -1 : 1;
  return length < n ? -1 : length > n ? 1 : 0;
}

bool head_in_bitset(const Cell& binary, const Cell& bitset) {
  if (byte_length(binary) == 0) return false;
  uint32_t byte = *head_pointer(binary);
  SeriesBuffer* b = memory::buffer_of(series_node(bitset));
  // Bits run high bit first within each byte, so the byte value 10 tests bit 20h of the bitset's
  // byte 1. A value past the bitset's bytes is in the set only when the bitset is complemented.
  if (byte >= uint64_t{b->used()} * 8) return (b->flags & memory::kFlagComplement) != 0;
  return (b->head_ptr()[byte >> 3] & (0x80u >> (byte & 7))) != 0;
}

// ---- to ---------------------------------------------------------------------------

Cell* to(Cell* result, Cell* spec, int) {
  std::vector<uint8_t> bytes;
  TypeId t = type_of(*spec);
  switch (t) {
    case T_integer: {
      uint32_t v = spec->data2;
      // Four bytes, big-endian: 258 becomes #{00000102}.
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
      break;
    }
    case T_char_: append_utf8(bytes, spec->data2); break;
    case T_float_:
    case T_percent: {
      // The 64 bits with data3 as the high word, written big-endian.
      uint64_t v = (uint64_t{spec->data3} << 32) | spec->data2;
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
      break;
    }
    case T_image: {
      if (!hooks.image_argb) fire(Err::internal_not_done);
      *result = *hooks.image_argb(spec);
      stack::pop(1);
      return result;
    }
    case T_tuple: bytes.assign(tuple_bytes(*spec), tuple_bytes(*spec) + tuple_length(*spec)); break;
    case T_issue: {
      // The name's UTF-8 bytes: any byte above 7Fh is not a digit.
      std::string_view name = symbol::name_view(spec->data2);
      // The issue's name is read as hexadecimal at one byte per character, so an odd number of
      // digits or any character that is not a hex digit raises script/invalid-data.
      if (!base_codecs::decode_16(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()),
                                  1, bytes))
        fire(Err::script_invalid_data, *spec);
      break;
    }
    case T_block:
    case T_paren:
    // Strict mode: an element that is not a char!, integer, binary, tuple, list or string raises.
    case T_hash: from_value(bytes, *spec, -1, false, Mode::kStrict); break;
    case T_bitset: {
      SeriesBuffer* b = memory::buffer_of(series_node(*spec));
      // A bitset gives its bytes from the buffer head to the tail, whatever its index.
      bytes.assign(b->head_ptr(), b->tail_ptr());
      break;
    }
    case T_binary: bytes = bytes_of(*spec); break;
    default:
      if (!string::any_string(t)) fire(Err::script_bad_to_arg, cells::make_datatype(T_binary), *spec);
      append_text(bytes, *spec);
  }
  return store_new(result, bytes);
}

// ---- Text ---------------------------------------------------------------------------

namespace {

using Writer = string::PartWriter;

// The one text routine of form and mold: "#{", the bytes from the head in
// upper-case hexadecimal, "}". Data of more than 30 bytes starts on its own
// line and breaks after every 32 bytes (unless [flat]); [only] leaves out
// the braces.
int32_t mold_body(const Cell& value, Cell* buffer, bool only, bool flat, Cell* part, int32_t limit,
                  int32_t indent) {
  std::vector<uint8_t> bytes = bytes_of(value);
  // The writer gets whether part was given, and the limit; the byte loop stops once w.full() is
  // true.
  Writer w(buffer, part != nullptr, limit);
  if (!only) w.put("#{", 2);
  int32_t level = indent + 1;
  bool long_form = bytes.size() > 30 && !flat;
  if (long_form) w.line(level);
  for (size_t i = 0; i < bytes.size() && !w.full(); ++i) {
    w.put(string::byte_to_hex(bytes[i]), 2);
    if (!flat && (i + 1) % 32 == 0) w.line(level);
  }
  // Example: 40 bytes mold as a line break, 32 bytes, a break, 8 bytes, a break at the outer
  // indent, and then the closing brace. At 64 bytes, the break after the 64th byte already ends
  // the data.
  if (long_form && bytes.size() % 32 != 0) w.line(indent);
  if (!only) w.put("}", 1);
  return w.limit();
}

}  // namespace

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  // form is mold with braces and line breaks, at indent 0.
  return mold_body(*value, buffer, false, false, part, limit, 0);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return mold_body(*value, buffer, only, flat, part, limit, indent);
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  // Only another binary compares through this action.
  if (!has_type(*value2, T_binary)) return kNotComparable;
  return compare_bytes(*value1, *value2, op, false);
}

// ---- append, insert and change ------------------------------------------------------

namespace {

// Where append or insert writes: the tail, or the head when inserting
// before the tail. Also answers the size in [size].
uint32_t insertion_point(Cell* binary, bool append, uint32_t* size) {
  uint32_t head = clamp(binary);
  *size = memory::buffer_of(series_node(*binary))->used();
  // Example with 10 used bytes: an insert at index 4 writes at 4, while an insert at index 10 or
  // any append writes at 10.
  return append || head >= *size ? *size : head;
}

}  // namespace

Cell* append(Cell* binary, Cell* value, int32_t part, bool only, int32_t dup, bool append) {
  uint32_t size;
  uint32_t at = insertion_point(binary, append, &size);
  bool notified = ownership::check(binary, append ? Event::append : Event::insert, value,
                                   static_cast<int32_t>(at), part);
  std::vector<uint8_t> bytes;
  from_value(bytes, *value, part, only, Mode::kStrict);
  // With nothing to add, or a dup below 1, the binary is left unchanged.
  if (bytes.empty() || dup < 1) return binary;

  // The owner's handler may have changed the binary: measure it again.
  at = insertion_point(binary, append, &size);
  Node node = series_node(*binary);
  // dup copies of the bytes: 3 bytes with dup 2 add 6.
  uint64_t total = uint64_t{bytes.size()} * static_cast<uint32_t>(dup);
  SeriesBuffer* b = reserve(node, size + total);
  uint8_t* p = b->head_ptr() + at;
  if (at < size) std::memmove(p + total, p, size - at);
  std::memcpy(p, bytes.data(), bytes.size());
  // The bytes are copied once, and repeat_fill extends them to dup copies.
  cells::repeat_fill(p, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(dup));
  b->tail += static_cast<uint32_t>(total);

  // The after report goes out only if the before report did; it carries part, or 1 when part is
  // negative.
  if (notified)
    ownership::check(binary, append ? Event::appended : Event::inserted, value, static_cast<int32_t>(at),
                     part < 0 ? 1 : part);
  // data1 ends at 0 after an append, and just past the new bytes after an insert, so 6 bytes
  // inserted at 4 leave it at 10.
  binary->data1 = append ? 0 : static_cast<uint32_t>(at + total);
  return binary;
}

Cell* change(Cell* binary, Cell* value, int32_t part, bool, int32_t dup) {
  std::vector<uint8_t> bytes;
  // Formed mode: any value turns into bytes, by forming it when needed.
  from_value(bytes, *value, -1, false, Mode::kFormed);
  uint32_t copies = dup < 1 ? 0 : static_cast<uint32_t>(dup);
  uint64_t added = uint64_t{bytes.size()} * copies;
  uint32_t head = 0;
  uint32_t size = 0;
  uint64_t removed = 0;
  // Measured before the report and again after it, since the owner's
  // handler may change the binary.
  auto measure = [&] {
    head = clamp(binary);
    size = memory::buffer_of(series_node(*binary))->used();
    uint32_t rest = size - head;
    // The removed span is part when given, otherwise as long as the new bytes, and never runs past
    // the end. Example: with 10 used bytes, index 2 and value "abc", no part replaces 3 bytes and
    // the size stays 10, while part 5 makes the size 8.
    removed = std::min<uint64_t>(part >= 0 ? static_cast<uint64_t>(part) : added, rest);
  };
  measure();
  bool notified = ownership::check(binary, Event::change, value, static_cast<int32_t>(head),
                                   static_cast<int32_t>(removed));
  measure();

  Node node = series_node(*binary);
  uint64_t new_size = size + added - removed;
  // Reserves room for the larger of the old and new sizes, since the shift works inside one
  // buffer.
  SeriesBuffer* b = reserve(node, std::max<uint64_t>(new_size, size));
  uint8_t* p = b->head_ptr() + head;
  // The bytes after the removed span move to just after the new bytes, to the left or to the
  // right.
  std::memmove(p + added, p + removed, size - head - removed);
  if (!bytes.empty() && copies) {
    std::memcpy(p, bytes.data(), bytes.size());
    cells::repeat_fill(p, static_cast<uint32_t>(bytes.size()), copies);
  }
  b->tail = b->head + static_cast<uint32_t>(new_size);

  if (notified)
    ownership::check(binary, Event::changed, value, static_cast<int32_t>(head), static_cast<int32_t>(added));
  // data1 ends just past the new bytes and is never more than the new size.
  binary->data1 = static_cast<uint32_t>(std::min<uint64_t>(head + added, new_size));
  return binary;
}

// ---- trim, complement and the bitwise operations ---------------------------------

Cell* trim(Cell* binary, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with) {
  if (with || all) {
    // The removal of a set of units is string!'s; zero bytes are the
    // integer 0 to it.
    Cell zero = cells::make_integer(0);
    // /with and /all go to string::trim with all set; without /with, it removes zero bytes.
    return string::trim(binary, false, false, false, false, true, with ? with : &zero);
  }
  if (automatic || lines) fire(Err::internal_not_done);
  uint32_t at = clamp(binary);
  uint32_t size = memory::buffer_of(series_node(*binary))->used();
  bool notified = ownership::check(binary, Event::trim, nullptr, static_cast<int32_t>(at),
                                   static_cast<int32_t>(size - at));
  at = clamp(binary);
  size = memory::buffer_of(series_node(*binary))->used();
  SeriesBuffer* b = memory::buffer_of(series_node(*binary));
  uint8_t* p = b->head_ptr();
  uint32_t start = at;
  uint32_t end = size;
  // head alone trims leading zeros and tail alone trims trailing ones; neither, or both, trims
  // both ends. Example: #{000100} with head gives #{0100}.
  if (head || !tail)
    while (start < end && p[start] == 0) ++start;
  if (tail || !head)
    while (end > start && p[end - 1] == 0) --end;
  // The kept bytes move back to the index and the tail follows them; the bytes before the index
  // stay as they are.
  std::memmove(p + at, p + start, end - start);
  b->tail = b->head + at + (end - start);
  if (notified)
    ownership::check(binary, Event::trimmed, nullptr, static_cast<int32_t>(at), static_cast<int32_t>(size - at));
  return binary;
}

Cell* complement(Cell* binary) {
  uint8_t* p = head_pointer(*binary);
  // Works in place, from the index to the end.
  for (uint32_t i = 0, n = byte_length(*binary); i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
  return binary;
}

namespace {

enum BitOp { kOr = 5, kAnd = 6, kXor = 7 };

// and~, or~ and xor~: a new binary as long as the longer operand; the
// bytes past the shorter one are zero for and, copies for or and xor.
template <int Op>
Cell* bitwise() {
  Cell* a = stack::arg(0);
  Cell* b = stack::arg(1);
  if (!has_type(*b, T_binary)) fire(Err::script_invalid_arg, *b);
  std::vector<uint8_t> x = bytes_of(*a);
  std::vector<uint8_t> y = bytes_of(*b);
  if (x.size() < y.size()) std::swap(x, y);  // every operation here is symmetric
  for (size_t i = 0; i < x.size(); ++i) {
    if (i >= y.size()) {
      // Past the shorter operand, and gives zero while or and xor keep the longer one's bytes:
      // #{FF0F} and #{0F} gives #{0F00}, and or gives #{FF0F}.
      if (Op == kAnd) x[i] = 0;
      continue;
    }
    x[i] = Op == kAnd ? x[i] & y[i] : Op == kOr ? x[i] | y[i] : x[i] ^ y[i];
  }
  // The result replaces the first argument's cell.
  return store_new(a, x);
}

void init_type() {
  // The same append function is registered for both append and insert, and its append flag picks
  // between the tail and the index.
  datatype::register_type(datatype::Registration(T_binary, "binary!")
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare)
                              .own<A_and_t>(bitwise<kAnd>)
                              .own<A_complement>(complement)
                              .own<A_or_t>(bitwise<kOr>)
                              .own<A_xor_t>(bitwise<kXor>)
                              .own<A_append>(append)
                              .own<A_change>(change)
                              .own<A_insert>(append)
                              .own<A_trim>(trim)
                              .inherit({A_make, A_random, A_reflect, A_eval_path, A_at, A_back, A_modify})
                              .inherit_range(A_clear, A_index_q)
                              .inherit_range(A_length_q, A_poke)
                              .inherit_range(A_remove, A_take));
}

}  // namespace

}  // namespace kiv::binary

namespace kiv {
void init_type_binary() { binary::init_type(); }
}  // namespace kiv

// string! storage and the text buffer routines: constructors, reading,
// widening writes, concatenation, block rotation, hexadecimal text,
// loading and exporting. The text forms, comparison and the actions are in
// string_forms.cpp.
#include "runtime/datatypes/string.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/epoch.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/string_internal.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/core/stack.h"
#include "runtime/base/float_text.h"
#include "runtime/base/kivsys.h"

namespace kiv::string {

namespace detail {

void unit_fault() { kivsys::quit(kivsys::kNoSwitchMatch, reinterpret_cast<uintptr_t>(&unit_fault)); }

// Converts any value with a text buffer into a read view. A symbol keeps its text node in data2
// and is read from item 0; other values use their series node and head. The head is clamped into
// 0..length and not written back: a head of 7 over 5 items gives head 5 and length 0.
TextView view_of(const Cell& value) {
  TextView t{memory::kNullNode, 0, 0, 1};
  int32_t head = 0;
  if (has_type(value, T_symbol)) {
    t.node = value.data2;
  } else {
    t.node = series_node(value);
    head = series_head(value);
  }
  // With no node, the view stays empty with unit 1, so callers can loop over its length without
  // reaching a buffer.
  if (t.node == memory::kNullNode) return t;
  SeriesBuffer* b = memory::buffer_of(t.node);
  t.unit = checked_unit(b);
  uint32_t total = b->length();
  t.head = head < 0 ? 0 : std::min(static_cast<uint32_t>(head), total);
  t.length = total - t.head;
  return t;
}

// Scratch space shared by every rotate_blocks call and kept between calls; rotate_blocks trims it
// back to kSwapScratchSize after any call that grew it past that.
std::vector<uint8_t> swap_scratch;

}  // namespace detail

using detail::read_unit;
using detail::unit_for_append;
using detail::unit_for_write;
using detail::view_of;
using detail::write_unit;

namespace {

// The largest byte size a buffer reaches through the routines here. A larger request fires
// internal_no_memory, and doubling in grow_to_hold stops at this value.
constexpr uint64_t kMaxBufferBytes = 0x7FFFFFF0;

// Puts [fresh] in place of the node's current buffer [old], which becomes
// dead (or is freed when it lived on the heap).
void install_buffer(Node node, SeriesBuffer* old, SeriesBuffer* fresh, uint32_t unit) {
  // The new buffer takes the old one's flags except unit, big, fixed and head room, then gets
  // [unit] and keeps its own big flag. Its head restarts at 0 because its content begins at its
  // start.
  fresh->flags = (old->flags & ~(memory::kUnitMask | memory::kFlagBig | memory::kFlagFixed | memory::kFlagHeadRoom)) |
                 unit | (fresh->flags & memory::kFlagBig);
  fresh->node = node;
  fresh->head = 0;
  // The node's slot is repointed before epoch::moved is called and before the old buffer is
  // detached.
  memory::node_slot(node) = reinterpret_cast<uintptr_t>(fresh);
  epoch::moved();
  // The old buffer loses its node and its in-use flag. Only one marked kFlagFixed is freed here.
  old->node = memory::kNullNode;
  old->flags &= ~memory::kFlagInUse;
  if (old->flags & memory::kFlagFixed) kivsys::free(old);
}

// Makes the buffer hold at least [bytes] from its start, doubling from its
// current size until it does; the content is kept.
SeriesBuffer* grow_to_hold(Node node, uint64_t bytes) {
  // Callers must use the returned buffer, since expand_series_copy may replace it. [bytes] is
  // compared with the allocated size, not the tail. For example, a size of 64 and a request of 200
  // doubles to 128 and then 256.
  SeriesBuffer* b = memory::buffer_of(node);
  if (bytes <= b->size) return b;
  if (bytes > kMaxBufferBytes) fire(Err::internal_no_memory);
  uint64_t size = b->size ? b->size : memory::kMinGrowSize;
  while (size < bytes) size *= 2;
  return memory::expand_series_copy(node, static_cast<int64_t>(std::min(size, kMaxBufferBytes)));
}

// Head index in items, clamped into 0..length; unlike clamp_head it does not write the value back.
inline uint32_t clamped_head(const Cell& str, const SeriesBuffer* b) {
  int32_t head = series_head(str);
  uint32_t total = b->length();
  return head < 0 ? 0 : std::min(static_cast<uint32_t>(head), total);
}

// An index at or past the length, or an [n] of 0, changes nothing. [n] is cut to the items left,
// so with 10 items, index 7 and n 5, three items go and the tail drops by three units.
SeriesBuffer* remove_at(Node node, uint32_t index, uint32_t n) {
  SeriesBuffer* b = memory::buffer_of(node);
  uint32_t unit = detail::checked_unit(b);
  uint32_t count = b->length();
  if (index >= count || n == 0) return b;
  n = std::min(n, count - index);
  uint8_t* at = b->data() + index * unit;
  std::memmove(at, at + n * unit, (count - index - n) * unit);
  b->tail -= n * unit;
  return b;
}

}  // namespace

// ---- Constructors -----------------------------------------------------

Cell* init_cell(Cell* cell, uint32_t capacity, uint32_t unit, TypeId type) {
  // All four words are cleared before allocating, so the cell holds no stale series while
  // alloc_codepoints runs. A capacity of 0 is allocated as 1.
  cell->header = T_unset;
  cell->data1 = 0;
  cell->data2 = 0;
  cell->data3 = 0;
  Node node = memory::alloc_codepoints(capacity ? capacity : 1, unit);
  set_series(*cell, type, node, 0, 0);
  return cell;
}

Cell* push(const Cell& value) { return stack::push(value); }

// Builds the new string in the stack's result slot instead of pushing it.
Cell* set_result(uint32_t capacity, uint32_t unit) { return init_cell(stack::result(), capacity, unit); }

Cell* add_to_block(const Cell* block, uint32_t capacity, uint32_t unit) {
  // The string is rooted on the stack while the block's tail is made.
  Cell* held = push_new(capacity, unit);
  Cell* slot = cells::alloc_tail(block);
  *slot = *held;
  // The copy in the block's new tail slot now holds the string, so the stack entry is dropped.
  stack::pop(1);
  return slot;
}

Cell make(uint32_t capacity, uint32_t unit) {
  Cell c{};
  init_cell(&c, capacity, unit);
  return c;
}

// The fresh stack slot is set to none before init_cell allocates, so it never holds leftover
// content during the allocation.
Cell* push_new(uint32_t capacity, uint32_t unit) {
  Cell* slot = stack::push_cell();
  *slot = Cell{T_none, 0, 0, 0};
  return init_cell(slot, capacity, unit);
}

// ---- Reading ------------------------------------------------------------

uint32_t char_at_pointer(const uint8_t* p, uint32_t unit) { return read_unit(p, unit); }

// Items from the clamped head to the tail.
uint32_t length(const Cell& str) { return view_of(str).length; }

// Counts from the buffer's start; the head index plays no part.
uint32_t total_length(const Cell& str) { return memory::buffer_of(series_node(str))->length(); }

bool at_tail(const Cell& str) { return view_of(str).length == 0; }

// Writes the clamped head into data1, so later reads through this value see an in-range head.
int32_t clamp_head(Cell* str) {
  SeriesBuffer* b = memory::buffer_of(series_node(*str));
  int32_t head = static_cast<int32_t>(clamped_head(*str, b));
  str->data1 = static_cast<uint32_t>(head);
  return head;
}

// Clamps and stores the head first, so the address always lies within data through tail.
uint8_t* head_pointer(Cell* str) {
  int32_t head = clamp_head(str);
  SeriesBuffer* b = memory::buffer_of(series_node(*str));
  return b->data() + static_cast<uint32_t>(head) * b->unit();
}

uint8_t* tail_pointer(const Cell& str) { return memory::buffer_of(series_node(str))->tail_ptr(); }

// [i] counts from the head, and a negative head counts as 0. Nothing checks [i] against the
// length, so the caller keeps it in range.
uint32_t char_at(const Cell& str, uint32_t i) {
  int32_t head = series_head(str);
  return char_at_index(str, (head < 0 ? 0 : static_cast<uint32_t>(head)) + i);
}

// [i] counts from the buffer's start and is not bounds-checked.
uint32_t char_at_index(const Cell& str, uint32_t i) {
  SeriesBuffer* b = memory::buffer_of(series_node(str));
  uint32_t unit = b->unit();
  return read_unit(b->data() + i * unit, unit);
}

// Answers the position relative to the clamped head, not the buffer's start, or -1 when the
// character is absent.
int32_t find_char(const Cell& str, uint32_t cp) {
  detail::TextView t = view_of(str);
  const uint8_t* p = t.data();
  for (uint32_t i = 0; i < t.length; ++i)
    if (read_unit(p + i * t.unit, t.unit) == cp) return static_cast<int32_t>(i);
  return -1;
}

// Prefix test: each C byte is compared as a code point 0..255. An empty C string always matches.
bool match_c_string(const Cell& str, const char* bytes) {
  detail::TextView t = view_of(str);
  size_t n = std::strlen(bytes);
  if (n > t.length) return false;
  const uint8_t* p = t.data();
  for (size_t i = 0; i < n; ++i)
    if (read_unit(p + i * t.unit, t.unit) != static_cast<uint8_t>(bytes[i])) return false;
  return true;
}

// Tests positions 0, step, 2*step and so on from the head, so a step of 2 over 5 items checks 0, 2
// and 4. A step of 0 counts as 1. Without [case_sensitive], both sides go through to_upper.
bool contains_char(const Cell& str, uint32_t cp, uint32_t step, bool case_sensitive) {
  detail::TextView t = view_of(str);
  if (step == 0) step = 1;
  if (!case_sensitive) cp = unicode::to_upper(cp);
  const uint8_t* p = t.data();
  for (uint32_t i = 0; i < t.length; i += step) {
    uint32_t c = read_unit(p + i * t.unit, t.unit);
    if (!case_sensitive) c = unicode::to_upper(c);
    if (c == cp) return true;
  }
  return false;
}

std::string to_utf8(const Cell& str) {
  std::string out;
  detail::TextView t = view_of(str);
  const uint8_t* p = t.data();
  uint8_t bytes[4];
  for (uint32_t i = 0; i < t.length; ++i) {
    uint32_t cp = read_unit(p + i * t.unit, t.unit);
    // Code points beyond Unicode cannot be encoded; they stand as U+FFFD.
    int n = unicode::encode_utf8(cp <= unicode::kMaxCodePoint ? cp : 0xFFFD, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  }
  return out;
}

// ---- Writing --------------------------------------------------------------

SeriesBuffer* append_char(Node node, uint32_t cp) {
  // The buffer is widened when [cp] needs a wider unit. alloc_tail_bytes may move the buffer, so
  // it is fetched again before writing at the byte offset it answered.
  SeriesBuffer* b = memory::buffer_of(node);
  uint32_t unit = detail::checked_unit(b);
  uint32_t need = unit_for_append(cp);
  if (need > unit) {
    unicode::widen(node, need);
    unit = need;
  }
  uint32_t at = cells::alloc_tail_bytes(node, unit);
  b = memory::buffer_of(node);
  write_unit(b->data() + at, unit, cp);
  return b;
}


namespace {

// The buffer of [node], widened first when its unit cannot hold [cp]
// written in place; [unit] is set to the buffer's unit.
SeriesBuffer* widened_for_write(Node node, uint32_t cp, uint32_t& unit) {
  SeriesBuffer* b = memory::buffer_of(node);
  unit = detail::checked_unit(b);
  uint32_t need = unit_for_write(cp);
  if (need > unit) {
    b = unicode::widen(node, need);
    unit = need;
  }
  return b;
}

}  // namespace

// An index at or past the length goes to poke_char, which extends the text; otherwise the
// character is overwritten in place after any widening.
SeriesBuffer* write_char(Node node, uint32_t index, uint32_t cp) {
  if (index >= memory::buffer_of(node)->length()) return poke_char(node, index, cp);
  uint32_t unit;
  SeriesBuffer* b = widened_for_write(node, cp, unit);
  write_unit(b->data() + index * unit, unit, cp);
  return b;
}

// [end] is the byte just past the written item: unit 2 and index 4 give end 10. The buffer grows
// to hold it, and any gap between the old tail and the item is zero-filled.
SeriesBuffer* poke_char(Node node, uint32_t index, uint32_t cp) {
  uint32_t unit;
  SeriesBuffer* b = widened_for_write(node, cp, unit);
  uint64_t end = (uint64_t{index} + 1) * unit;
  b = grow_to_hold(node, end);
  if (end > b->tail) {
    // Characters skipped over by a write past the tail read as U+0000.
    std::memset(b->tail_ptr(), 0, static_cast<size_t>(end - b->tail));
    b->tail = static_cast<uint32_t>(end);
  }
  write_unit(b->data() + index * unit, unit, cp);
  return b;
}

// Grows through expand_series_copy only when one more unit would pass the size. An index past the
// length inserts at the tail. The items from [index] on move up one unit before [cp] is written.
SeriesBuffer* insert_char(Node node, uint32_t index, uint32_t cp) {
  uint32_t unit;
  SeriesBuffer* b = widened_for_write(node, cp, unit);
  if (b->tail + unit > b->size) b = memory::expand_series_copy(node, 0);
  uint32_t count = b->length();
  if (index > count) index = count;
  uint8_t* at = b->data() + index * unit;
  std::memmove(at + unit, at, (count - index) * unit);
  write_unit(at, unit, cp);
  b->tail += unit;
  return b;
}

SeriesBuffer* remove_chars(const Cell* str, uint32_t index, uint32_t n) {
  return remove_at(series_node(*str), index, n);
}

SeriesBuffer* remove_char(const Cell* str, uint32_t index) { return remove_at(series_node(*str), index, 1); }

// Keeps at most [n] items from the clamped head; the tail is only ever lowered. With head 2, n 3,
// unit 2 and a buffer head of 0, the tail becomes byte 10.
void truncate(const Cell& str, uint32_t n) {
  SeriesBuffer* b = memory::buffer_of(series_node(str));
  uint64_t at = (uint64_t{clamped_head(str, b)} + n) * b->unit() + b->head;
  if (at < b->tail) b->tail = static_cast<uint32_t>(at);
}

// Empties the buffer and drops its unit back to 1 without releasing its storage; the value's head
// goes to 0.
void reset(Cell* str) {
  SeriesBuffer* b = memory::buffer_of(series_node(*str));
  b->tail = b->head;
  b->flags = (b->flags & ~memory::kUnitMask) | 1;
  str->data1 = 0;
}

SeriesBuffer* widen(Node node, uint32_t unit) { return unicode::widen(node, unit); }

// After widening, makes room for [extra] more items at the new unit beyond the current tail.
void widen(Node node, uint32_t unit, uint32_t extra) {
  SeriesBuffer* b = unicode::widen(node, unit);
  grow_to_hold(node, uint64_t{b->tail} + uint64_t{extra} * b->unit());
}

// Copies the source items from [source_from] to [source_end] (0 means the length) into [target] at
// [target_at], converting them to [new_unit].
SeriesBuffer* convert_units(Node source, Node target, uint32_t size, uint32_t new_unit, uint32_t source_from,
                            uint32_t target_at, uint32_t source_end, bool keep) {
  SeriesBuffer* src = memory::buffer_of(source);
  uint32_t from_unit = detail::checked_unit(src);
  uint32_t end = source_end ? std::min(source_end, src->length()) : src->length();
  uint32_t n = end > source_from ? end - source_from : 0;
  uint64_t need = (uint64_t{target_at} + n) * new_unit;

  // A null target converts the source in place: its node takes the new buffer. [size] is a minimum
  // byte count, rounded up to whole items, so size 10, need 8 and unit 4 give 3 items. src is read
  // again because the allocation may move it.
  if (target == memory::kNullNode) {
    // A new buffer takes the node; the characters come out of the old one.
    if (need > kMaxBufferBytes || size > kMaxBufferBytes) fire(Err::internal_no_memory);
    uint64_t bytes = std::max<uint64_t>(size, need);
    SeriesBuffer* fresh =
        memory::alloc_series_buffer(static_cast<uint32_t>((bytes + new_unit - 1) / new_unit), new_unit, 0);
    src = memory::buffer_of(source);
    uint8_t* to = fresh->data() + target_at * new_unit;
    const uint8_t* from = src->data() + source_from * from_unit;
    for (uint32_t i = 0; i < n; ++i) write_unit(to + i * new_unit, new_unit, read_unit(from + i * from_unit, from_unit));
    install_buffer(source, src, fresh, new_unit);
    fresh->tail = static_cast<uint32_t>(need);
    return fresh;
  }

  // The source range is read before the target changes: they may share a
  // buffer, and growing the target may move the source.
  std::vector<uint32_t> cps(n);
  const uint8_t* from = src->data() + source_from * from_unit;
  for (uint32_t i = 0; i < n; ++i) cps[i] = read_unit(from + i * from_unit, from_unit);
  SeriesBuffer* t = grow_to_hold(target, need);
  uint8_t* to = t->data() + target_at * new_unit;
  for (uint32_t i = 0; i < n; ++i) write_unit(to + i * new_unit, new_unit, cps[i]);
  // With [keep], the target's unit and tail stay as they were and only the bytes are written.
  // Otherwise the unit becomes [new_unit] and the tail ends at the last written item, dropping
  // anything after it.
  if (!keep) {
    t->flags = (t->flags & ~memory::kUnitMask) | new_unit;
    t->tail = static_cast<uint32_t>(need);
  }
  return t;
}

namespace {

// append_bytes from [p] on, a character at a time.
[[gnu::noinline]] void append_decoded(Node node, const uint8_t* p, const uint8_t* end) {
  // Each byte that does not start a well-formed sequence becomes a character of its own byte
  // value, and decoding resumes at the next byte.
  while (p < end) {
    int32_t cp;
    const uint8_t* next = unicode::decode_utf8_char(p, end, cp);
    if (cp < 0) {
      // A byte that is not well-formed UTF-8 stands for itself.
      cp = *p;
      next = p + 1;
    }
    append_char(node, static_cast<uint32_t>(cp));
    p = next;
  }
}

// memcpy for the short texts of forms: up to 32 bytes without a call.
inline void copy_short(uint8_t* to, const uint8_t* from, uint32_t n) {
  // For 17 to 32 bytes, two overlapping 16-byte copies cover the range; for n 20 they are bytes
  // 0..15 and 4..19. Both halves are read before either is written.
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    uint8_t first[16], last[16];
    std::memcpy(first, from, 16);
    std::memcpy(last, from + n - 16, 16);
    std::memcpy(to, first, 16);
    std::memcpy(to + n - 16, last, 16);
  } else {
    detail::copy_text(to, from, n);
  }
}

}  // namespace

// UTF-8 text appended as characters. The fast path needs a unit of 1 and a non-empty ASCII prefix.
// Any remaining bytes go through append_decoded, so in "12.5é" four bytes are copied and é is
// decoded.
void append_bytes(const Cell* str, const char* text, size_t n) {
  Node node = series_node(*str);
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + n;
  // The ASCII bytes in front, mostly the whole text (a number's or a
  // word's form), go into one-byte text by one copy, as the characters
  // one by one would: in place when the buffer has room.
  const uint8_t* ascii = p;
  // Eight bytes at a time: any high bit set in the word ends the scan, and the byte loop below
  // finds the exact boundary.
  for (uint64_t w; end - ascii >= 8; ascii += 8) {
    std::memcpy(&w, ascii, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (ascii < end && *ascii < 0x80) ++ascii;
  SeriesBuffer* b = memory::buffer_of(node);
  if (ascii > p && ascii - p <= 0x7FFFFFF0 && b->unit() == 1) {
    auto count = static_cast<uint32_t>(ascii - p);
    uint32_t at = b->tail;
    // With room before the size, the tail just moves up. Otherwise alloc_tail_bytes extends it and
    // may move the buffer, so the buffer is fetched again.
    if (count <= b->size - at) {
      b->tail = at + count;
    } else {
      at = cells::alloc_tail_bytes(node, count);
      b = memory::buffer_of(node);
    }
    copy_short(b->data() + at, p, count);
    p = ascii;
  }
  if (p < end) append_decoded(node, p, end);
}

void append_c_string(const Cell* str, const char* text) { append_bytes(str, text, std::strlen(text)); }

// Each byte is appended as the code point of its value, with no UTF-8 decoding.
void append_c_chars(const Cell* str, const char* bytes, size_t n) {
  Node node = series_node(*str);
  for (size_t i = 0; i < n; ++i) append_char(node, static_cast<uint8_t>(bytes[i]));
}

// The narrower side is widened to match. A wider target with [keep] false also widens the source's
// own buffer, while with [keep] the items are converted one by one. A negative [limit] takes every
// item. The target grows to twice the need, capped at kMaxBufferBytes.
SeriesBuffer* concatenate(const Cell* target, const Cell* source, int32_t limit, int32_t offset, bool keep,
                          ConcatMode mode) {
  Node tnode = series_node(*target);
  detail::TextView src = view_of(*source);
  if (src.node == memory::kNullNode) return memory::buffer_of(tnode);
  uint32_t tunit = detail::checked_unit(memory::buffer_of(tnode));
  if (tunit < src.unit) {
    unicode::widen(tnode, src.unit);
    tunit = src.unit;
  } else if (tunit > src.unit && !keep) {
    unicode::widen(src.node, tunit);
    src.unit = tunit;
  }
  uint32_t n = src.length;
  if (limit >= 0 && static_cast<uint32_t>(limit) < n) n = static_cast<uint32_t>(limit);
  uint64_t bytes = uint64_t{n} * tunit;
  SeriesBuffer* tb = memory::buffer_of(tnode);
  if (bytes == 0) return tb;
  uint64_t need = uint64_t{tb->tail} + bytes;
  if (need > kMaxBufferBytes) fire(Err::internal_no_memory);
  if (need > tb->size) tb = memory::expand_series_copy(tnode, static_cast<int64_t>(std::min(need * 2, kMaxBufferBytes)));

  uint32_t old_tail = tb->tail;
  uint32_t write_at = old_tail;
  if (mode != ConcatMode::kAppend) {
    // Insert and overwrite start at the target's clamped head plus [offset] (negative counts as
    // 0), capped at the old tail.
    uint64_t at = (uint64_t{clamped_head(*target, tb)} + static_cast<uint32_t>(std::max(offset, 0))) * tunit;
    write_at = static_cast<uint32_t>(std::min<uint64_t>(at, old_tail));
  }
  // Inserting or overwriting a buffer with its own text: the text is taken
  // before the gap opens, so it is copied as it was.
  std::vector<uint8_t> own;
  bool same = src.node == tnode;
  if (same && mode != ConcatMode::kAppend) own.assign(src.data(), src.data() + bytes);
  if (mode == ConcatMode::kInsert) std::memmove(tb->data() + write_at + bytes, tb->data() + write_at, old_tail - write_at);

  const uint8_t* from = own.empty() ? src.data() : own.data();
  uint8_t* to = tb->data() + write_at;
  if (src.unit != tunit) {
    for (uint32_t i = 0; i < n; ++i) write_unit(to + i * tunit, tunit, read_unit(from + i * src.unit, src.unit));
  } else {
    std::memmove(to, from, bytes);
  }
  uint32_t end = write_at + static_cast<uint32_t>(bytes);
  // The tail per mode: overwriting with a write_at of 6 and 8 bytes over a 10-byte tail leaves the
  // tail at 14, while insert always adds the bytes.
  switch (mode) {
    case ConcatMode::kAppend: tb->tail = end; break;
    case ConcatMode::kInsert: tb->tail = old_tail + static_cast<uint32_t>(bytes); break;
    case ConcatMode::kOverwrite: tb->tail = std::max(end, old_tail); break;
  }
  return tb;
}

// Appends all of [from] from its head, keeping the source's unit.
void concatenate(const Cell* str, const Cell* from) { concatenate(str, from, -1, 0, true, ConcatMode::kAppend); }

// Moves bytes/unit characters, capped at the source's length, from the source's head to the
// target's clamped head. The characters are read before any insertion and then removed from the
// source.
void move_chars(const Cell* source, const Cell* target, uint32_t bytes) {
  detail::TextView s = view_of(*source);
  if (s.node == memory::kNullNode) return;
  uint32_t n = std::min(bytes / s.unit, s.length);
  std::vector<uint32_t> cps(n);
  const uint8_t* p = s.data();
  for (uint32_t i = 0; i < n; ++i) cps[i] = read_unit(p + i * s.unit, s.unit);
  Node tnode = series_node(*target);
  uint32_t thead = clamped_head(*target, memory::buffer_of(tnode));
  for (uint32_t i = 0; i < n; ++i) insert_char(tnode, thead + i, cps[i]);
  // In a shared buffer the source's characters moved up when the
  // insertion came before them.
  uint32_t shead = s.head;
  // For example, target head 0 and source head 4 with 2 characters: after the insertion the
  // source's characters sit at 6, and that is where they are removed.
  if (s.node == tnode && thead <= shead) shead += n;
  remove_at(s.node, shead, n);
}

// Exchanges the [len_a] bytes at [base] with the [len_b] bytes after them, saving the shorter
// block in scratch. The first block ends up len_b + gap bytes from base.
void rotate_blocks(uint8_t* base, uint32_t len_a, uint32_t len_b, uint32_t gap) {
  std::vector<uint8_t>& scratch = detail::swap_scratch;
  uint32_t shorter = std::min(len_a, len_b);
  if (scratch.size() < shorter) scratch.resize(shorter);
  if (len_a <= len_b) {
    std::memcpy(scratch.data(), base, len_a);
    std::memmove(base, base + len_a, len_b);
    std::memcpy(base + len_b + gap, scratch.data(), len_a);
  } else {
    std::memcpy(scratch.data(), base + len_a, len_b);
    std::memmove(base + len_b + gap, base, len_a);
    std::memcpy(base, scratch.data(), len_b);
  }
  if (scratch.size() > kSwapScratchSize) {
    scratch.resize(kSwapScratchSize);
    scratch.shrink_to_fit();
  }
}

// The head moves only when the result stays in 0..length; otherwise it is left as it was. With
// length 5, head 3 and n 4, the head stays 3 and false is answered.
bool skip(Cell* str, int32_t n) {
  uint32_t total = memory::buffer_of(series_node(*str))->length();
  int64_t moved = int64_t{series_head(*str)} + n;
  if (moved >= 0 && moved <= total) str->data1 = static_cast<uint32_t>(moved);
  return series_head(*str) >= static_cast<int32_t>(total);
}

// ---- Text routines --------------------------------------------------------

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
}

// Answers a static buffer that the next call overwrites.
const char* byte_to_hex(uint8_t byte) {
  static char text[3];
  text[0] = kHexDigits[byte >> 4];
  text[1] = kHexDigits[byte & 15];
  text[2] = 0;
  return text;
}

// Eight digits of the two's-complement value, so -1 gives FFFFFFFF, in a static buffer shared by
// all calls. [trim] drops the leading zeros, so 0x1F gives 1F and zero gives 00.
const char* int_to_hex(int32_t value, bool trim) {
  static char text[9];
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 7; i >= 0; --i, v >>= 4) text[i] = kHexDigits[v & 15];
  text[8] = 0;
  if (!trim) return text;
  if (value == 0) return text + 6;
  const char* p = text;
  while (*p == '0') ++p;
  return p;
}

// Parses the ASCII items up to the first one above 0x7F. With 5 items where the parse reads "1.5"
// and stops at é, [unread] becomes 2.
double scan_float(const uint8_t* p, uint32_t length, uint32_t unit, uint32_t* unread) {
  std::string text;
  text.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t c = read_unit(p + i * unit, unit);
    if (c > 0x7F) break;
    text.push_back(static_cast<char>(c));
  }
  float_text::ReadResult r = float_text::text_to_float(text);
  if (unread) *unread = length - static_cast<uint32_t>(text.size() - r.unread);
  return r.value;
}

// ---- Loading and exporting -----------------------------------------------

Cell* load_at(unicode::Bytes source, uint32_t size, Cell* target, int encoding) {
  if (encoding != kEncodingUtf8 && encoding != kEncodingUtf16le)
    fire(Err::script_invalid_arg, cells::make_integer(encoding));
  Cell* cell = target ? target : stack::push_cell();
  *cell = Cell{T_unset, 0, 0, 0};
  Node node = encoding == kEncodingUtf8 ? unicode::load_utf8_new(source, size)
                                        : unicode::load_utf16le(source, size / 2, nullptr, false);
  set_series(*cell, T_string, node, 0, 0);
  return cell;
}

Cell* load(unicode::Bytes source, uint32_t size, int encoding) { return load_at(source, size, nullptr, encoding); }

// The loaded string is copied into the block's new tail and its stack entry dropped.
Cell* load_in_block(unicode::Bytes source, uint32_t size, const Cell* block, int encoding) {
  Cell* held = load_at(source, size, nullptr, encoding);
  Cell* slot = cells::alloc_tail(block);
  *slot = *held;
  stack::pop(1);
  return slot;
}

// Bytes left undecoded fire access_invalid_utf8 with a binary! of at most four of them; without
// any, the pushed string is answered.
Cell* load_utf8_checked(unicode::Bytes source, uint32_t size) {
  Cell* cell = push_new(size);
  uint32_t remaining = 0;
  unicode::load_utf8_in(source, size, series_node(*cell), &remaining);
  if (remaining) {
    // At most the three bytes of a sequence cut short; copied before the
    // binary! is allocated, since they may lie in a movable series.
    uint8_t rest[4];
    uint32_t n = std::min<uint32_t>(remaining, 4);
    std::memcpy(rest, source.get() + (size - remaining), n);
    Node node = memory::alloc_bytes(n);
    SeriesBuffer* b = memory::buffer_of(node);
    std::memcpy(b->data(), rest, n);
    b->tail = n;
    Cell binary;
    set_series(binary, T_binary, node, 0, 0);
    fire(Err::access_invalid_utf8, binary);
  }
  return cell;
}

// Sets [length] through the reference. keep_conversion ties the converted text to [str] after it
// is made.
const char* utf8_of(Cell* str, int32_t& length) {
  unicode::TextRef text = unicode::text_of(*str);
  const char* p = unicode::to_utf8(text, length);
  unicode::keep_conversion(*str, text);
  return p;
}

const char16_t* utf16_of(Cell* str) {
  unicode::TextRef text = unicode::text_of(*str);
  const char16_t* p = unicode::to_utf16(text);
  unicode::keep_conversion(*str, text);
  return p;
}

}  // namespace kiv::string

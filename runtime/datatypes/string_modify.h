// string!'s searching and modifying actions (eval-path, find, select,
// append, insert, change, swap, take, trim, sort) and the set operations on
// strings. file!, url!, tag!, email! and ref! inherit them, binary! and
// vector! inherit find, select, sort and take (and binary! swap); a type
// that wraps one of them calls it here.
//
// Every action that changes a series in place reports to the ownership
// table (ownership::check) before the change with its action event and,
// only when that call answered true, after it with the completed event.
// An error raised by an action leaves the series as it was, apart from
// the report already made before the change.
//
// The series arguments are cells on the data stack (the action's frame):
// the answers are written into the first argument cell and that cell is
// answered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/type_classes.h"

namespace kiv::string {

// The set operations, by the codes the set natives pass.
enum SetOperation : int {
  kSetUnique = 8,
  kSetUnion = 9,
  kSetIntersect = 10,
  kSetExclude = 11,
  kSetDifference = 12,
};

// How sort calls a comparator function: with [count] argument values at
// [args], the result written to [out]; false when the function left by a
// non-local exit (break, return, throw), which is then pending. The
// interpreter's call_with; tests put a stand-in here.
struct Hooks {
  bool (*call_comparator)(const Cell& function, const Cell* args, int count, Cell* out);
};
extern Hooks hooks;

// ---- Searching (string_find.cpp) ---------------------------------------------

// One path step into a string: an integer picks or pokes a character, a
// word! is refused, any other value selects (get) or sets the character
// after its first occurrence. [value] is null for a get.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous,
                int index, bool case_sensitive, bool get, bool last, bool owner_check);

// The series at the first match of [value] (just past it with [tail]), or
// none. Case-insensitive for any-string series unless [case_sensitive] or
// [same]; [any] and [with] are not supported (internal/not-done).
Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match);

// The element that follows the first match of [value], or none.
Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
             Cell* skip, bool last, bool reverse);

// ---- Modifying (string_modify.cpp) -----------------------------------------

// Appends the value's text [dup] times at the tail (a char, the characters
// of a string-like value, the formed text of anything else) and answers
// the series at its head. [part] is -1 when not given; [report] makes the
// action report append/appended.
Cell* append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool report);

// The largest text buffer the modifying actions make, in bytes: the
// allocator's own bound on a buffer's data area, so that text written
// within a buffer's size never passes it.
constexpr uint64_t kMaxTextBytes = 0x7FFFFFF0;

// append's commonest case, inline for the action entry: an ASCII char! at
// the tail of one-byte text with room left, the text's buffer looked up
// once for the write and, when [report], the test that no owner can hear
// of it; the series' index goes to its head. Answers false, having
// changed nothing, for anything else (append with no /dup takes that).
// Text starts at its buffer's data area (its head offset is 0): the tail
// is its length in bytes.
inline bool append_char_in_place(Cell* series, const Cell& value, bool report) {
  if (!has_type(value, T_char_) || value.data2 >= 0x80) return false;
  memory::Node node = series_node(*series);
  if (node == memory::kNullNode) return false;
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (!b) __builtin_unreachable();  // a node in use holds its buffer: the owner test needs no null test
  if (report && ownership::may_report_buffer(b)) return false;
  uint32_t total = b->tail;
  if (b->unit() != 1 || total >= b->size) return false;
  b->data()[total] = static_cast<uint8_t>(value.data2);
  b->tail = total + 1;
  series->data1 = 0;
  return true;
}

namespace detail {

// Copies [n] bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two words
// that may overlap in the middle.
template <class Word>
inline void copy_two_words(uint8_t* to, const uint8_t* from, uint64_t n) {
  Word first, last;
  std::memcpy(&first, from, sizeof(Word));
  std::memcpy(&last, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
}

// memcpy for text in two different buffers; the short pieces usually
// appended are copied without a call.
inline void copy_text(uint8_t* to, const uint8_t* from, uint64_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copy_two_words<uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_two_words<uint32_t>(to, from, n);
  } else {
    for (uint64_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// The text of a one-byte string-like value other than a tag! held in
// another buffer (at most [part] characters of it when [part] is not
// negative) appended with no /dup at the tail of one-byte text with room
// for it, written straight into the buffer: append_direct's outcome
// without its set-up. Answers false, having written nothing, for anything
// else (nothing to add included).
inline bool text_in_room(const Cell& series, const Cell& value, int32_t part) {
  TypeId t = type_of(value);
  if (t == T_tag || !type_class::any_string(t)) return false;
  memory::Node node = series_node(series);
  memory::Node source = series_node(value);
  if (source == node || source == memory::kNullNode) return false;
  memory::SeriesBuffer* b = memory::buffer_of(node);
  memory::SeriesBuffer* s = memory::buffer_of(source);
  if (b->unit() != 1 || s->unit() != 1) return false;
  uint32_t total = b->tail - b->head;
  uint32_t length = s->tail - s->head;
  int32_t head = series_head(value);
  uint32_t from = head < 0 ? 0 : std::min(static_cast<uint32_t>(head), length);
  uint32_t n = length - from;
  if (part >= 0 && static_cast<uint32_t>(part) < n) n = static_cast<uint32_t>(part);
  uint64_t bytes = uint64_t{total} + n;
  if (n == 0 || bytes > b->size || bytes > kMaxTextBytes) return false;
  // The tail is set first: nothing stays live across a long copy's call.
  b->tail = static_cast<uint32_t>(bytes);
  copy_text(b->data() + total, s->data() + from, n);
  return true;
}

}  // namespace detail

// append with no /part or /dup, reported, for the action entry once the
// value is known to be no char!: one-byte text (not a tag!) from another
// buffer that fits the room left, to a series no owner may hear of, goes
// straight in, the series' buffer looked up and its header read once.
// Answers the count of bytes to copy, having moved the tail past them
// and the series' index to its head, with where they go in [to] and come
// from in [from]: the caller copies them (detail::copy_text) before
// anything can allocate, as its last act, so that a long copy's call
// needs no registers kept. Answers 0, having changed nothing, for
// anything else (nothing to add included), which append then takes.
inline uint32_t text_room_at_tail(Cell* series, const Cell& value, uint8_t** to, const uint8_t** from) {
  // A string!, the commonest value, by one compare.
  TypeId t = type_of(value);
  if (t != T_string && (t == T_tag || !type_class::any_string(t))) return 0;
  memory::Node node = series_node(*series);
  memory::Node source = series_node(value);
  if (node == memory::kNullNode || source == node || source == memory::kNullNode) return 0;
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (!b) __builtin_unreachable();  // a node in use holds its buffer: the owner test needs no null test
  memory::SeriesBuffer* s = memory::buffer_of(source);
  if (b->unit() != 1 || s->unit() != 1 || ownership::may_report_buffer(b)) return 0;
  uint32_t total = b->tail;
  uint32_t length = s->tail;
  // An index below the head wraps round to a large one: it, and one at or
  // past the tail (nothing to add), are left to append by one compare.
  uint32_t at = static_cast<uint32_t>(series_head(value));
  if (at >= length) return 0;
  uint32_t n = length - at;
  // The tail never passes the size: the room left is one subtraction.
  if (n > b->size - total) return 0;
  b->tail = total + n;
  series->data1 = 0;
  *to = b->data() + total;
  *from = s->data() + at;
  return n;
}

// Inserts the value's text [dup] times at the head and answers the series
// just past it.
Cell* insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool report);

// Replaces [part] characters at the head (as many as the new text holds
// when [part] is -1) by the value's text repeated [dup] times; answers the
// series just past the new text.
Cell* change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);

// Exchanges the first characters of the two series; answers series 1.
Cell* swap(Cell* series1, Cell* series2);

// Removes and answers characters from the head (or the tail with [last]):
// a new series with [part], else the one character as a char! (an
// integer! for binary!, the element value for vector!), or none.
Cell* take(Cell* series, Cell* part, bool deep, bool last);

// Removes whitespace (or the characters of [with]) from the text between
// the head and the tail; the head index is kept.
Cell* trim(Cell* series, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with);

// Sorts the characters (or records of [skip] characters) from the head.
Cell* sort(Cell* series, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all, bool reverse,
           bool stable);

// The set operation [op] on the string at the current frame's first
// argument cell and, but for unique, the one at the second. Records are
// [skip] characters long (1 when null); duplicates are dropped, comparing
// the records' first characters case-insensitively unless
// [case_sensitive]. The answer, a new string of the first set's type with
// head 0, replaces the first argument, which is answered.
Cell* set_operation(bool case_sensitive, Cell* skip, int op);

}  // namespace kiv::string

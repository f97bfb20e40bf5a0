// string!'s modifying actions: append, insert, change, swap, take, trim
// and sort, and the set operations on strings.
//
// append, insert and change first read the text they write into a list of
// code points (the characters of a string-like value, or the text of any
// other value formed into a scratch string), so a value that shares the
// series' buffer is read before anything moves; then one splice opens or
// closes the gap, widening and growing the buffer once for all the copies.
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/sort.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/char.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/string_internal.h"
#include "runtime/datatypes/string_items.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"

namespace kiv::string {

Hooks hooks{interp::call_with};

using detail::read_unit;
using detail::view_of;
using detail::write_unit;
using items::Kind;
using items::Report;
using ownership::Event;

namespace {

// ---- The text written by append, insert and change ----------------------------

// Code points to write and the unit the target needs to hold them.
struct Text {
  std::vector<uint32_t> cps;
  uint32_t unit = 1;
};

// How the /part count shapes the text: append counts block elements (or,
// with /only, characters), insert always counts characters, change writes
// the whole text.
enum class Measure { kAppend, kInsert, kChange };

// Adds the characters of [value] from its head, at most [limit] of them
// when it is not negative.
void add_text(Text& text, const Cell& value, int64_t limit = -1) {
  detail::TextView v = view_of(value);
  text.unit = std::max(text.unit, v.unit);
  uint32_t n = limit >= 0 && limit < v.length ? static_cast<uint32_t>(limit) : v.length;
  size_t from = text.cps.size();
  text.cps.resize(from + n);
  for (uint32_t i = 0; i < n; ++i) text.cps[from + i] = v.at(i);
}

// Forms [value] into a scratch string: a block, paren or hash element by
// element from its head, [elements] of them when not negative; the text
// cut to [limit] characters when not negative, each element being told
// the room left.
Text formed_text(Cell* value, int32_t elements, int32_t limit) {
  Cell* scratch = push_new(16);
  Cell room;
  auto form_one = [&](Cell* v) {
    if (limit < 0) {
      actions::form(v, scratch, nullptr, actions::kNoLimit);
      return true;
    }
    int32_t left = limit - static_cast<int32_t>(length(*scratch));
    if (left <= 0) return false;
    room = cells::make_integer(left);
    actions::form(v, scratch, &room, left);
    return true;
  };
  if (type_class::any_list(type_of(*value))) {
    uint32_t index = static_cast<uint32_t>(std::max(series_head(*value), 0));
    for (int32_t done = 0; elements < 0 || done < elements; ++done, ++index) {
      memory::SeriesBuffer* b = memory::buffer_of(series_node(*value));
      if (index >= b->used() / sizeof(Cell)) break;
      // A copy on the data stack: forming may move the block's buffer.
      Cell* element = stack::push(reinterpret_cast<const Cell*>(b->head_ptr())[index]);
      bool more = form_one(element);
      stack::pop(1);
      if (!more) break;
    }
  } else {
    form_one(value);
  }
  if (limit >= 0) truncate(*scratch, static_cast<uint32_t>(limit));
  Text text;
  add_text(text, *scratch);
  stack::pop(1);
  return text;
}

// The text [value] adds: a char!, the characters of a string-like value
// (a tag! with its angle brackets), or the formed text of anything else.
Text text_of_value(Cell* value, int32_t part, bool only, Measure how) {
  TypeId t = type_of(*value);
  Text text;
  if (t == T_char_) {
    uint32_t cp = char_::get(*value);
    text.cps.push_back(cp);
    text.unit = detail::unit_for_append(cp);
    return text;
  }
  bool tag = t == T_tag;
  if (type_class::any_string(t)) {
    // A /part count stops the reading: the rest of a long value is never
    // visited.
    int64_t limit = how != Measure::kChange && part >= 0 ? part : -1;
    if (tag) text.cps.push_back('<');
    add_text(text, *value, limit < 0 ? -1 : std::max<int64_t>(limit - static_cast<int64_t>(text.cps.size()), 0));
    if (tag) text.cps.push_back('>');
    if (how != Measure::kChange && part >= 0 && static_cast<uint32_t>(part) < text.cps.size()) text.cps.resize(part);
    return text;
  }
  int32_t elements = -1;
  int32_t limit = -1;
  if (how == Measure::kInsert || (how == Measure::kAppend && only)) {
    limit = part;
  } else if (how == Measure::kAppend && type_class::any_list(t)) {
    elements = part;
  }
  return formed_text(value, elements, limit);
}

// Widens the series' buffer to [need_unit] and grows it to hold [bytes]
// (at least doubling), updating [node] and [unit]; answers the buffer.
// Raises internal/no-memory beyond the largest text.
memory::SeriesBuffer* make_room(const Cell* series, memory::Node* node, uint32_t* unit, uint32_t need_unit,
                                uint64_t bytes) {
  if (bytes > kMaxTextBytes) fire(Err::internal_no_memory);
  if (need_unit > *unit) {
    widen(*node, need_unit);
    *unit = need_unit;
    *node = series_node(*series);
  }
  memory::SeriesBuffer* b = memory::buffer_of(*node);
  if (bytes > b->size) {
    uint64_t size = std::min(std::max(bytes, uint64_t{b->size} * 2), kMaxTextBytes);
    b = memory::expand_series_copy(*node, static_cast<int64_t>(size));
  }
  return b;
}

// Replaces [remove] characters at absolute index [at] by [dup] copies of
// [text], widening the buffer to the text's unit and growing it once.
// Answers the index just past the inserted copies.
uint32_t splice(const Cell* series, uint32_t at, uint32_t remove, const Text& text, int32_t dup) {
  memory::Node node = series_node(*series);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint32_t unit = detail::checked_unit(b);
  uint32_t total = b->length();
  uint64_t n = text.cps.size();
  uint64_t inserted = dup > 0 ? n * static_cast<uint64_t>(dup) : 0;
  uint32_t need_unit = inserted ? std::max(unit, text.unit) : unit;
  uint64_t new_length = uint64_t{total} - remove + inserted;
  uint64_t bytes = new_length * need_unit;
  b = make_room(series, &node, &unit, need_unit, bytes);
  uint8_t* base = b->data();
  uint64_t rest = uint64_t{total} - at - remove;
  std::memmove(base + (at + inserted) * unit, base + (uint64_t{at} + remove) * unit, rest * unit);
  uint8_t* to = base + uint64_t{at} * unit;
  if (inserted) {
    for (uint64_t i = 0; i < n; ++i) write_unit(to + i * unit, unit, text.cps[i]);
    cells::repeat_fill(to, static_cast<uint32_t>(n * unit), static_cast<uint32_t>(dup));
  }
  b->tail = static_cast<uint32_t>(bytes);
  return static_cast<uint32_t>(at + inserted);
}

// ---- trim -------------------------------------------------------------------

// Whitespace at the ends of the text and for /lines.
bool is_space(uint32_t c) {
  if (c >= 1 && c <= 32) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

// Whitespace at the ends of lines: space, tab and the Unicode spaces.
inline bool is_line_space(uint32_t c) { return c == ' ' || c == '\t' || (c >= 0x85 && is_space(c)); }

std::vector<uint32_t> trimmed_spaces(const std::vector<uint32_t>& v, bool head, bool tail) {
  size_t s = 0;
  size_t e = v.size();
  if (!tail || head) {
    while (s < e && is_space(v[s])) ++s;
  }
  bool line_feed_removed = false;
  if (!head || tail) {
    while (e > s && is_space(v[e - 1])) {
      if (v[e - 1] == '\n') line_feed_removed = true;
      --e;
    }
  }
  if (head || tail) return std::vector<uint32_t>(v.begin() + s, v.begin() + e);

  // Neither refinement: every line loses its outer spaces and tabs too.
  std::vector<uint32_t> out;
  out.reserve(e - s + 1);
  size_t line = s;
  while (line <= e) {
    size_t end = line;
    while (end < e && v[end] != '\n') ++end;
    size_t a = line;
    size_t z = end;
    while (a < z && is_line_space(v[a])) ++a;
    while (z > a && is_line_space(v[z - 1])) --z;
    out.insert(out.end(), v.begin() + a, v.begin() + z);
    if (end < e) out.push_back('\n');
    line = end + 1;
  }
  if (line_feed_removed) out.push_back('\n');
  return out;
}

std::vector<uint32_t> trimmed_lines(const std::vector<uint32_t>& v) {
  std::vector<uint32_t> out;
  bool gap = false;
  for (uint32_t c : v) {
    if (is_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

std::vector<uint32_t> trimmed_with(const std::vector<uint32_t>& v, const Cell* with) {
  std::vector<uint32_t> set;
  if (!with) {
    set = {'\t', '\n', '\r', ' '};
  } else if (has_type(*with, T_char_)) {
    set.push_back(char_::get(*with));
  } else if (has_type(*with, T_integer)) {
    set.push_back(with->data2);
  } else if (any_string(type_of(*with)) || has_type(*with, T_binary)) {
    detail::TextView t = view_of(*with);
    for (uint32_t i = 0; i < t.length; ++i) set.push_back(t.at(i));
  } else {
    fire(Err::script_invalid_arg, *with);
  }
  std::sort(set.begin(), set.end());
  std::vector<uint32_t> out;
  out.reserve(v.size());
  for (uint32_t c : v)
    if (!std::binary_search(set.begin(), set.end(), c)) out.push_back(c);
  return out;
}

// ---- sort --------------------------------------------------------------------

constexpr int32_t kSortReverse = 1;

// What the comparators of one sort compare. A comparator function may sort
// again, so each sort installs its own and restores the outer one.
struct SortSpec {
  uint32_t unit;
  uint32_t size;   // characters per record
  uint32_t field;  // the compared character of a record
  bool all;        // compare whole records
  bool fold;       // fold both sides to upper case
  Kind kind;
  TypeId type;
  const Cell* function;
};
const SortSpec* g_sort = nullptr;

class SortScope {
 public:
  explicit SortScope(const SortSpec* spec) : saved_(g_sort) { g_sort = spec; }
  ~SortScope() { g_sort = saved_; }
  SortScope(const SortScope&) = delete;
  SortScope& operator=(const SortScope&) = delete;

 private:
  const SortSpec* saved_;
};

int32_t compare_records(const void* pa, const void* pb, int32_t, int32_t flags) {
  const SortSpec& s = *g_sort;
  const auto* a = static_cast<const uint8_t*>(pa);
  const auto* b = static_cast<const uint8_t*>(pb);
  if (flags & kSortReverse) std::swap(a, b);
  uint32_t from = s.all ? 0 : s.field;
  uint32_t to = s.all ? s.size : s.field + 1;
  for (uint32_t i = from; i < to; ++i) {
    int32_t r;
    if (s.kind == Kind::kText || s.kind == Kind::kByte) {
      uint32_t x = items::code_at(a, s.unit, i);
      uint32_t y = items::code_at(b, s.unit, i);
      if (s.fold) {
        x = unicode::to_upper(x);
        y = unicode::to_upper(y);
      }
      r = x < y ? -1 : x > y ? 1 : 0;
    } else {
      r = items::compare_items(a + i * s.unit, b + i * s.unit, s.unit, s.kind);
    }
    if (r) return r;
  }
  return 0;
}

// Pushes what a comparator function receives for one record: a string of
// the whole record with /all and /skip, else its first item as a value.
void push_record(const uint8_t* record) {
  const SortSpec& s = *g_sort;
  if (!s.all) {
    // The record's first item, as a value of the series' item type.
    Kind kind = s.kind;
    if (kind == Kind::kByte) {
      stack::push(cells::make_integer(*record));
    } else if (kind == Kind::kText) {
      stack::push(char_::make(items::code_at(record, s.unit, 0)));
    } else {
      double v = items::number_at(record, s.unit, kind, 0);
      if (kind == Kind::kSigned && v >= INT32_MIN && v <= INT32_MAX)
        stack::push(cells::make_integer(static_cast<int32_t>(v)));
      else
        stack::push(cells::make_float(v));
    }
    return;
  }
  // The record is copied first: it does not live in series memory.
  std::vector<uint8_t> bytes(record, record + size_t{s.size} * s.unit);
  Cell* str = push_new(s.size, s.unit);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*str));
  std::memcpy(b->data(), bytes.data(), bytes.size());
  b->tail = static_cast<uint32_t>(bytes.size());
  cells::set_type(*str, s.type == T_binary || s.type == T_vector ? T_string : s.type);
}

// Thrown through the sort when a comparator function left by a non-local
// exit: the sort stops and the exit stays pending.
struct ComparatorExit {};

// The comparator's answer for (a, b), the function being called with b
// first (a first with /reverse) in a frame named <compare-callback>. An
// integer or float result keeps its sign: negative puts a first.
int32_t call_comparator(const void* pa, const void* pb, int32_t, int32_t flags) {
  const SortSpec& s = *g_sort;
  const auto* a = static_cast<const uint8_t*>(pa);
  const auto* b = static_cast<const uint8_t*>(pb);
  bool reverse = (flags & kSortReverse) != 0;
  stack::push_native_frame(word::symbol_of(words::compare_callback));
  Cell* args = stack::top;
  push_record(reverse ? a : b);
  push_record(reverse ? b : a);
  Cell result = cells::unset_value;
  bool done = hooks.call_comparator(*s.function, args, 2, &result);
  stack::unwind_drop();
  if (!done) throw ComparatorExit{};
  switch (type_of(result)) {
    case T_logic: return result.data1 ? 1 : -1;
    case T_integer: {
      int32_t n = static_cast<int32_t>(result.data2);
      return n < 0 ? -1 : n > 0 ? 1 : 0;
    }
    case T_float_: {
      double d = cell_float(result);
      return d > 0 ? 1 : d < 0 ? -1 : 0;
    }
    case T_none: return -1;
    default: return 1;
  }
}

// ---- Set operations ----------------------------------------------------------------

// The characters a set operation looks records up by: those at the
// multiples of [step] from a text's head, upper-cased unless
// [case_sensitive]; one lookup each instead of a walk over the text.
class RecordStarts {
 public:
  RecordStarts(uint32_t step, bool case_sensitive) : step_(step == 0 ? 1 : step), exact_(case_sensitive) {}
  // Adds the starts among [n] characters written at index [at] of the
  // text.
  void add(const detail::TextView& v, uint32_t from, uint32_t n, uint64_t at) {
    for (uint32_t i = 0; i < n; ++i)
      if ((at + i) % step_ == 0) set_.insert(key(v.at(from + i)));
  }
  bool has(uint32_t cp) const { return set_.count(key(cp)) != 0; }

 private:
  uint32_t key(uint32_t cp) const { return exact_ ? cp : unicode::to_upper(cp); }
  uint32_t step_;
  bool exact_;
  std::unordered_set<uint32_t> set_;
};

// Adds the records of [from] (at its head, [step] characters each) to the
// answer [out], whose record starts are [starts]: with [other], only those
// whose first character does ([present]) or does not start a record of
// [other]; and never one whose first character already starts a record of
// the answer.
void add_records(const Cell& out, RecordStarts& starts, const Cell& from, const Cell* other, bool present,
                 uint32_t step, bool case_sensitive) {
  RecordStarts others(step, case_sensitive);
  if (other) {
    detail::TextView o = view_of(*other);
    others.add(o, 0, o.length, 0);
  }
  detail::TextView v = view_of(from);
  for (uint32_t r = 0; r < v.length; r += step) {
    uint32_t first = v.at(r);
    if (other && others.has(first) != present) continue;
    if (starts.has(first)) continue;
    memory::SeriesBuffer* b = memory::buffer_of(series_node(out));
    uint32_t unit = b->unit();
    uint32_t n = std::min(step, v.length - r);
    starts.add(v, r, n, b->length());
    for (uint32_t i = 0; i < n; ++i) write_unit(b->tail_ptr() + i * unit, unit, v.at(r + i));
    b->tail += n * unit;
  }
}

// ---- Appending straight from the source -----------------------------------------

enum class Direct { kNotTaken, kNothing, kAppended };

// One char! at the tail with no /dup where append_in_room does not apply:
// append_direct's outcome for it, without its general setup.
void append_one_char(const Cell* series, uint32_t cp) {
  memory::Node node = series_node(*series);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint32_t total = b->length();
  uint32_t unit = detail::checked_unit(b);
  uint32_t need_unit = std::max(unit, detail::unit_for_append(cp));
  uint64_t bytes = (uint64_t{total} + 1) * need_unit;
  b = make_room(series, &node, &unit, need_unit, bytes);
  write_unit(b->data() + uint64_t{total} * unit, unit, cp);
  b->tail = static_cast<uint32_t>(bytes);
}

// Appends a char!, or the characters of a string-like value other than a
// tag! held in another buffer, with /part and /dup, copying from the
// source buffer into the series' tail: no list of code points is made.
// The outcome matches text_of_value followed by splice at the tail.
// kNotTaken leaves the value to that general path.
Direct append_direct(Cell* series, const Cell& value, int32_t part, int32_t dup) {
  TypeId t = type_of(value);
  if (t == T_char_ && dup == 1) {
    append_one_char(series, char_::get(value));
    return Direct::kAppended;
  }
  memory::Node node = series_node(*series);
  memory::Node source = memory::kNullNode;
  uint32_t cp = 0;
  uint32_t from = 0;
  uint32_t n = 1;
  uint32_t source_unit = 1;
  uint32_t text_unit;
  if (t == T_char_) {
    cp = char_::get(value);
    text_unit = detail::unit_for_append(cp);
  } else if (t != T_tag && type_class::any_string(t)) {
    detail::TextView v = view_of(value);
    // A value in the series' own buffer is read whole first, by the
    // general path.
    if (v.node == node) return Direct::kNotTaken;
    source = v.node;
    from = v.head;
    n = part >= 0 && static_cast<uint32_t>(part) < v.length ? static_cast<uint32_t>(part) : v.length;
    source_unit = v.unit;
    text_unit = v.unit;
  } else {
    return Direct::kNotTaken;
  }
  if (n == 0 || dup < 1) return Direct::kNothing;
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint32_t unit = detail::checked_unit(b);
  uint32_t total = b->length();
  uint64_t inserted = uint64_t{n} * static_cast<uint64_t>(dup);
  uint32_t need_unit = std::max(unit, text_unit);
  uint64_t bytes = (uint64_t{total} + inserted) * need_unit;
  b = make_room(series, &node, &unit, need_unit, bytes);
  uint8_t* to = b->data() + uint64_t{total} * unit;
  if (source == memory::kNullNode) {
    write_unit(to, unit, cp);
  } else {
    const uint8_t* p = memory::buffer_of(source)->data() + uint64_t{from} * source_unit;
    if (source_unit == unit) {
      detail::copy_text(to, p, uint64_t{n} * unit);
    } else {
      for (uint32_t i = 0; i < n; ++i) write_unit(to + uint64_t{i} * unit, unit, read_unit(p + uint64_t{i} * source_unit, source_unit));
    }
  }
  if (dup > 1) cells::repeat_fill(to, n * unit, static_cast<uint32_t>(dup));
  b->tail = static_cast<uint32_t>(bytes);
  return Direct::kAppended;
}

}  // namespace

// ---- append, insert, change ------------------------------------------------------------

namespace {

// add_at_tail for what append_in_room leaves: straight from the source
// when append_direct can, else through the value's list of code points.
[[gnu::noinline]] bool add_at_tail_general(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  switch (append_direct(series, *value, part, dup)) {
    case Direct::kNothing:
      return false;
    case Direct::kAppended:
      return true;
    case Direct::kNotTaken:
      break;
  }
  Text text = text_of_value(value, part, only, Measure::kAppend);
  if (text.cps.empty() || dup < 1) return false;
  splice(series, total_length(*series), 0, text, dup);
  return true;
}

// Adds the value at the tail; answers whether anything was added.
inline bool add_at_tail(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  if (dup == 1 && !has_type(*value, T_char_) && detail::text_in_room(*series, *value, part)) return true;
  return add_at_tail_general(series, value, part, only, dup);
}

// append to a series an owner may hear of, with the reports around it.
[[gnu::noinline]] Cell* append_reported(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  // Only an owner's report reads the length before the change.
  Report r(series, Event::append, value, static_cast<int32_t>(total_length(*series)), part);
  if (add_at_tail(series, value, part, only, dup)) {
    r.done(Event::appended);
    series->data1 = 0;
  }
  return series;
}

// append of anything but a char! that fits to a series nobody owns.
[[gnu::noinline]] Cell* append_unreported(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  if (add_at_tail(series, value, part, only, dup)) series->data1 = 0;
  return series;
}

}  // namespace

// A char! that fits is written here; everything else is left to calls
// made last, so that this way needs no saved registers.
Cell* append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool report) {
  if (dup == 1 && append_char_in_place(series, *value, report)) return series;
  memory::Node node = series_node(*series);
  if (report && ownership::may_report_buffer(node == memory::kNullNode ? nullptr : memory::buffer_of(node)))
    return append_reported(series, value, part, only, dup);
  return append_unreported(series, value, part, only, dup);
}

Cell* insert(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool) {
  uint32_t at = static_cast<uint32_t>(clamp_head(series));
  Report r(series, Event::insert, value, static_cast<int32_t>(at), part);
  uint32_t total = total_length(*series);
  if (at >= total) {
    Text text = text_of_value(value, part, only, Measure::kAppend);
    if (!text.cps.empty()) splice(series, total, 0, text, dup);
    r.done(Event::inserted);
    series->data1 = total_length(*series);
    return series;
  }
  Text text = text_of_value(value, part, only, Measure::kInsert);
  uint32_t end = text.cps.empty() ? at : splice(series, at, 0, text, dup);
  r.done(Event::inserted);
  series->data1 = std::min(end, total_length(*series));
  return series;
}

Cell* change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  uint32_t at = static_cast<uint32_t>(clamp_head(series));
  Report r(series, Event::change, value, static_cast<int32_t>(at), part);
  uint32_t total = total_length(*series);
  uint32_t end;
  if (at >= total) {
    // At the tail a change appends, and the head follows the new tail.
    Text text = text_of_value(value, -1, only, Measure::kAppend);
    if (!text.cps.empty()) splice(series, total, 0, text, dup);
    end = total_length(*series);
  } else {
    Text text = text_of_value(value, -1, only, Measure::kChange);
    uint64_t written = dup > 0 ? text.cps.size() * static_cast<uint64_t>(dup) : 0;
    uint64_t remaining = total - at;
    uint64_t replaced = std::min(part >= 0 ? static_cast<uint64_t>(part) : written, remaining);
    end = splice(series, at, static_cast<uint32_t>(replaced), text, dup);
  }
  r.done(Event::changed);
  series->data1 = std::min(end, total_length(*series));
  return series;
}

// ---- swap, take, trim --------------------------------------------------------------

Cell* swap(Cell* series1, Cell* series2) {
  TypeId t2 = type_of(*series2);
  if (!any_string(t2) && t2 != T_binary) fire(Err::script_invalid_arg, *series2);
  if (at_tail(*series1) || at_tail(*series2)) return series1;
  uint32_t h1 = static_cast<uint32_t>(clamp_head(series1));
  uint32_t h2 = static_cast<uint32_t>(clamp_head(series2));
  uint32_t c1 = char_at_index(*series1, h1);
  uint32_t c2 = char_at_index(*series2, h2);
  // A binary! holds bytes: a wider character is refused before anything
  // changes.
  if (has_type(*series1, T_binary) && c2 > 0xFF) fire(Err::script_invalid_arg, char_::make(c2));
  if (t2 == T_binary && c1 > 0xFF) fire(Err::script_invalid_arg, char_::make(c1));
  Report r1(series1, Event::swap, series2, static_cast<int32_t>(h1), 1);
  Report r2(series2, Event::swap, series1, static_cast<int32_t>(h2), 1);
  write_char(series_node(*series1), h1, c2);
  write_char(series_node(*series2), h2, c1);
  r1.done(Event::swaped);
  r2.done(Event::swaped);
  return series1;
}

Cell* take(Cell* series, Cell* part, bool deep, bool last) {
  auto take_items = reinterpret_cast<action_fn::Take>(actions::get_action(T_series, A_take));
  Cell* taken = take_items(series, part, deep, last);
  if (part || has_type(*taken, T_none)) return taken;
  if (memory::buffer_of(series_node(*taken))->length() == 1) *taken = items::item_value(*taken, 0);
  return taken;
}

Cell* trim(Cell* series, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with) {
  uint32_t at = static_cast<uint32_t>(clamp_head(series));
  uint32_t total = total_length(*series);
  Report r(series, Event::trim, nullptr, static_cast<int32_t>(at), static_cast<int32_t>(total - at));
  if (automatic && !all && !with) fire(Err::internal_not_done);

  std::vector<uint32_t> text(total - at);
  for (uint32_t i = 0; i < text.size(); ++i) text[i] = char_at_index(*series, at + i);
  std::vector<uint32_t> out;
  if (all || with) {
    out = trimmed_with(text, with);
  } else if (lines) {
    out = trimmed_lines(text);
  } else {
    out = trimmed_spaces(text, head, tail);
  }
  // The text only shrinks: it is written back in place, in the same unit.
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*series));
  uint32_t unit = b->unit();
  for (size_t i = 0; i < out.size(); ++i) write_unit(b->data() + (at + i) * unit, unit, out[i]);
  b->tail = static_cast<uint32_t>((at + out.size()) * unit);
  r.done(Event::trimmed);
  return series;
}

// ---- sort --------------------------------------------------------------------

Cell* sort(Cell* series, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all, bool reverse,
           bool stable) {
  int64_t head = clamp_head(series);
  int64_t length = int64_t{total_length(*series)} - head;
  if (part) {
    int32_t count = items::part_count(*series, *part);
    if (count < 0) {
      // A negative count sorts the characters before the head.
      head += count;
      if (head < 0) {
        series->data1 = 0;
        return series;
      }
      series->data1 = static_cast<uint32_t>(head);
      length = -int64_t{count};
    } else if (count < length) {
      length = count;
    }
  }
  if (length == 0) return series;

  int64_t size = 1;
  if (skip) {
    size = cells::get_int_arg(skip);
    if (size < 1 || size > length || length % size != 0) fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
  }
  if (all && !skip) fire(Err::script_bad_refines);

  TypeId type = type_of(*series);
  SortSpec spec{0, static_cast<uint32_t>(size), 0, all, any_string(type) && !case_sensitive, items::kind_of(*series),
                type, nullptr};
  if (comparator) {
    if (has_type(*comparator, T_integer)) {
      if (!skip || all) fire(Err::script_bad_refines);
      int32_t n = static_cast<int32_t>(comparator->data2);
      if (n < 1 || n > size) fire(Err::script_out_of_range, *comparator);
      spec.field = static_cast<uint32_t>(n - 1);
    } else if (has_type(*comparator, T_function)) {
      spec.function = comparator;
    } else {
      fire(Err::script_invalid_refine_arg, word::load("compare"), *comparator);
    }
  }

  Report r(series, Event::sort, nullptr, static_cast<int32_t>(head), static_cast<int32_t>(length));
  // Read after the report: its handler may have changed the buffer.
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*series));
  spec.unit = b->unit();
  if (uint64_t{b->length()} < static_cast<uint64_t>(head + length)) {
    r.done(Event::sorted);
    return series;
  }
  SortScope scope(&spec);
  size_t width = static_cast<size_t>(size) * spec.unit;
  size_t count = static_cast<size_t>(length / size);
  int32_t flags = reverse ? kSortReverse : 0;
  // The stable sort runs whenever /stable is given, /case or not.
  auto run = [&](void* base, sort::Comparator compare) {
    if (stable)
      sort::stable_sort(base, count, width, kSort, flags, compare);
    else
      sort::quicksort(base, count, width, kSort, flags, compare);
  };
  size_t offset = static_cast<size_t>(head) * spec.unit;
  if (!spec.function) {
    run(b->data() + offset, compare_records);
  } else {
    // A comparator function runs code that may allocate and move the
    // buffer: its sort works on a copy, written back when it ends. An
    // error leaves the text as it was.
    std::vector<uint8_t> copy(b->data() + offset, b->data() + offset + count * width);
    try {
      run(copy.data(), call_comparator);
    } catch (const ComparatorExit&) {
      return series;
    }
    b = memory::buffer_of(series_node(*series));
    if (b->unit() == spec.unit && offset + copy.size() <= b->tail)
      std::memcpy(b->data() + offset, copy.data(), copy.size());
  }
  r.done(Event::sorted);
  return series;
}

// ---- Set operations ----------------------------------------------------------------

Cell* set_operation(bool case_sensitive, Cell* skip, int op) {
  Cell* first = stack::arg(0);
  Cell* second = stack::arg(1);
  int32_t step = 1;
  if (skip) {
    step = cells::get_int_arg(skip);
    if (step < 1) fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
  }
  bool two = op != kSetUnique;
  if (two && !any_string(type_of(*second)) && !has_type(*second, T_binary)) fire(Err::script_invalid_arg, *second);
  // Binary sets hold bytes, which have no case.
  bool exact = case_sensitive || !any_string(type_of(*first));

  detail::TextView a = view_of(*first);
  uint32_t unit = a.unit;
  uint64_t capacity = a.length;
  if (two) {
    detail::TextView b = view_of(*second);
    unit = std::max(unit, b.unit);
    if (op == kSetUnion) capacity += b.length;
  }
  if (capacity * unit > kMaxTextBytes) fire(Err::internal_no_memory);
  Cell* out = push_new(static_cast<uint32_t>(capacity), unit);
  uint32_t s = static_cast<uint32_t>(step);
  RecordStarts starts(s, exact);
  switch (op) {
    case kSetUnique: add_records(*out, starts, *first, nullptr, false, s, exact); break;
    case kSetUnion:
      add_records(*out, starts, *first, nullptr, false, s, exact);
      add_records(*out, starts, *second, nullptr, false, s, exact);
      break;
    case kSetIntersect: add_records(*out, starts, *first, second, true, s, exact); break;
    case kSetExclude: add_records(*out, starts, *first, second, false, s, exact); break;
    case kSetDifference:
      add_records(*out, starts, *first, second, false, s, exact);
      add_records(*out, starts, *second, first, false, s, exact);
      break;
    default: fire(Err::script_invalid_arg, cells::make_integer(op));
  }
  set_series(*first, type_of(*first), series_node(*out), 0, 0);
  stack::pop(1);
  return first;
}

}  // namespace kiv::string

#include "runtime/datatypes/block_modify.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "runtime/core/epoch.h"
#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/sort.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/core/stack_scope.h"

namespace kiv::block {

namespace {

using ownership::Event;
using ownership::Report;
using series::any_block;

constexpr uint32_t kCell = sizeof(Cell);
// The largest buffer, in bytes, that a block may grow to.
constexpr uint64_t kMaxBytes = 0x7FFFFFF0u;

inline memory::SeriesBuffer* buffer_of(const Cell& b) { return memory::buffer_of(series_node(b)); }
inline Cell* cells_of(const Cell& b) { return reinterpret_cast<Cell*>(buffer_of(b)->head_ptr()); }
inline int32_t count_of(const Cell& b) { return static_cast<int32_t>(buffer_of(b)->used() / kCell); }
inline void set_count(const Cell& b, int64_t n) {
  memory::SeriesBuffer* buf = buffer_of(b);
  uint32_t tail = buf->head + static_cast<uint32_t>(n * kCell);
  if (tail < buf->tail) epoch::shrunk();
  buf->tail = tail;
  memory::cells_changed(buf);
}
inline void set_head(Cell& b, int64_t head) { b.data1 = static_cast<uint32_t>(head); }
inline int32_t first_index(const Cell& b) { return std::max(series_head(b), 0); }

// The hash table that a hash! value keeps in step with its cells, or 0.
inline memory::Node table_of(const Cell& b) { return has_type(b, T_hash) ? b.data3 : memory::kNullNode; }

// A copy of [value] made by its type's copy action, keeping the new-line
// marker of [value]'s place.
Cell copy_of(const Cell& value, bool deep, const Cell* types) {
  StackScope scope;
  Cell* source = stack::push(value);
  Cell* result = stack::push(cells::unset_value);
  auto copy = reinterpret_cast<action_fn::Copy>(actions::get_action(type_of(value), A_copy));
  Cell made = *copy(source, result, nullptr, deep, const_cast<Cell*>(types));
  made.header = (made.header & ~kNewLineFlag) | (value.header & kNewLineFlag);
  return made;
}

// Replaces the cell at [index] of [block] by its copy.
void replace_by_copy(Cell* block, int32_t index, bool deep, const Cell* types) {
  Cell copy = copy_of(cells_of(*block)[index], deep, types);
  cells_of(*block)[index] = copy;
  memory::cells_changed(buffer_of(*block));
}

// ---- The search shared by find, select, put and the set operations ----------------

enum class Mode : uint8_t { kCell, kType, kTypeset, kSequence };

struct Query {
  Cell* part = nullptr;
  Cell* skip = nullptr;
  bool only = false;
  bool case_sensitive = false;
  bool same = false;
  bool last = false;
  bool reverse = false;
  bool match = false;
};

struct Hit {
  int32_t at = -1;      // index of the match from the buffer's head, or -1
  int32_t length = 1;   // cells matched: the sequence length, else 1
  int32_t step = 1;     // the skip size
  bool backward = false;
};

bool matches_at(const Cell& s, int32_t i, Cell* value, Mode mode, int op, int32_t n) {
  Cell c = cells_of(s)[i];
  switch (mode) {
    case Mode::kType:
      return type_of(c) == datatype::denoted(*value);
    case Mode::kTypeset:
      return typeset::has(*value, type_of(c));
    case Mode::kCell:
      return actions::compare_values(value, &c, op) == 0;
    case Mode::kSequence: {
      int32_t from = first_index(*value);
      for (int32_t k = 0; k < n; ++k) {
        Cell want = cells_of(*value)[from + k];
        Cell have = cells_of(s)[i + k];
        if (actions::compare_values(&want, &have, op) != 0) return false;
      }
      return true;
    }
  }
  return false;
}

Hit search(Cell* series, Cell* value, const Query& q) {
  Hit hit;
  int32_t count = count_of(*series);
  int32_t head = std::min(first_index(*series), count);
  if (count == 0 || (!q.reverse && head >= count)) return hit;

  if (q.skip) {
    if (!has_type(*q.skip, T_integer)) fire(Err::script_invalid_refine_arg, word::load("skip"), *q.skip);
    hit.step = static_cast<int32_t>(q.skip->data2);
    if (hit.step <= 0) fire(Err::script_out_of_range, *q.skip);
  }
  const int64_t step = hit.step;

  // The last cell that may be examined.
  int64_t limit = count - 1;
  if (q.part) {
    if (has_type(*q.part, T_integer)) {
      int32_t n = static_cast<int32_t>(q.part->data2);
      if (n <= 0) return hit;
      limit = int64_t{head} + n - 1;
    } else if (type_of(*q.part) == type_of(*series) && series_node(*q.part) == series_node(*series)) {
      limit = series_head(*q.part);
    } else {
      fire(Err::script_invalid_refine_arg, word::load("part"), *q.part);
    }
    limit = std::min<int64_t>(limit, count - 1);
  }

  int t = type_of(*value);
  Mode mode = Mode::kCell;
  int32_t n = 1;
  if (!q.only && t == T_datatype) {
    mode = Mode::kType;
  } else if (!q.only && t == T_typeset) {
    mode = Mode::kTypeset;
  } else if (!q.only && any_block(t)) {
    mode = Mode::kSequence;
    n = std::max(length(*value), 0);
    // An empty sequence matches nowhere.
    if (n == 0) return hit;
  }
  hit.length = n;
  int op = q.same ? kSame : q.case_sensitive ? kStrictEqual : kFindEqual;
  hit.backward = q.last || q.reverse;

  // A backward search starts below the part limit, the tail (last) or the
  // head (reverse), far enough down for the sequence to fit, at a record
  // boundary: candidates lie a whole number of steps from the head.
  int64_t start = 0;
  if (hit.backward) {
    int64_t upper = q.part ? limit : (q.last ? count : head) - int64_t{n};
    int64_t steps = upper - head;
    start = head + (steps >= 0 ? steps / step : -((-steps + step - 1) / step)) * step;
  }

  // A hash! answers through its table, whose search windows are these
  // (a backward search bounded by /part excepted).
  memory::Node table = table_of(*series);
  bool by_table = table && !q.match && (!any_block(t) || (q.same && q.only)) && mode == Mode::kCell &&
                  !(t == T_object && !q.same) && !(hit.backward && q.part);
  if (by_table) {
    if (hit.backward && start < 0) return hit;
    Cell key = *value;
    int64_t from = hit.backward ? start + 1 : head;
    Cell* found =
        hashtable::find(table, &key, static_cast<int32_t>(from), hit.step, op, hit.backward, hit.backward);
    if (!found) return hit;
    int64_t at = found - hashtable::value_at(hashtable::record(table_of(*series)), 0);
    if (at > limit) return hit;
    hit.at = static_cast<int32_t>(at);
    return hit;
  }

  if (!hit.backward) {
    // A sequence that would run past the end does not match.
    for (int64_t i = head; i + n <= limit + 1; i += step) {
      if (matches_at(*series, static_cast<int32_t>(i), value, mode, op, n)) {
        hit.at = static_cast<int32_t>(i);
        return hit;
      }
      if (q.match) break;
    }
    return hit;
  }
  for (int64_t i = start; i >= 0; i -= step) {
    if (i + n <= count && matches_at(*series, static_cast<int32_t>(i), value, mode, op, n)) {
      hit.at = static_cast<int32_t>(i);
      return hit;
    }
    if (q.match) break;
  }
  return hit;
}

// The index of [value] as one cell in [series] from its head under the
// find equality, or -1.
int32_t index_of_cell(Cell* series, Cell* value, bool case_sensitive) {
  Query q;
  q.only = true;
  q.case_sensitive = case_sensitive;
  return search(series, value, q).at;
}

// The rebuild of a hash!'s table after its cells moved in place.
void rebuild_table(const Cell& b) {
  if (memory::Node table = table_of(b)) hashtable::rebuild(table, count_of(b));
}

}  // namespace

// ---- find, select, put -------------------------------------------------------------

Cell* find(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool, Cell*,
           Cell* skip, bool last, bool reverse, bool tail, bool match) {
  Cell* result = stack::push(*series);
  Query q{part, skip, only, case_sensitive, same, last, reverse, match};
  Hit hit = search(series, value, q);
  if (hit.at < 0) {
    *result = cells::none_value;
    return result;
  }
  int64_t at = hit.at;
  if (tail) {
    bool sequence = hit.length > 1 || (any_block(type_of(*value)) && !only);
    at += sequence ? hit.length : hit.backward ? 1 : hit.step;
    at = std::min<int64_t>(at, count_of(*series));
  }
  set_head(*result, at);
  return result;
}

Cell* select(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool, Cell*,
             Cell* skip, bool last, bool reverse) {
  Cell* result = stack::push(cells::none_value);
  Query q{part, skip, only, case_sensitive, same, last, reverse, false};
  Hit hit = search(series, value, q);
  if (hit.at < 0) return result;
  int64_t at = int64_t{hit.at} + (any_block(type_of(*value)) && !only ? hit.length : 1);
  if (at < count_of(*series)) *result = cells_of(*series)[at];
  return result;
}

Cell* put(Cell* series, Cell* key, Cell* value, bool case_sensitive) {
  // The key is appended as one cell, so it is looked for as one cell too:
  // a block key is not taken for a sequence of its cells.
  int32_t at = index_of_cell(series, key, case_sensitive);
  if (at < 0) {
    // An added key has no completed event.
    ownership::check(series, Event::put, value, std::max(length(*series), 0), 1);
    int32_t position = count_of(*series);
    append_copy(series, *key);
    append_copy(series, *value);
    if (memory::Node table = table_of(*series)) {
      if (hashtable::put_at(table, position) != 2) hashtable::put_at(table_of(*series), position + 1);
    }
    return value;
  }
  int32_t slot = at + 1;
  ownership::check(series, Event::put, value, slot, 1);
  if (slot >= count_of(*series)) {
    append_copy(series, *value);
    if (memory::Node table = table_of(*series)) hashtable::put_at(table, slot);
  } else {
    Cell old = cells_of(*series)[slot];
    if (actions::compare_values(&old, value, kFindEqual) != 0) {
      memory::Node table = table_of(*series);
      if (table) hashtable::erase_at(table, slot);
      cells_of(*series)[slot] = *value;
      memory::cells_changed(buffer_of(*series));
      if (table) hashtable::put_at(table_of(*series), slot);
    }
  }
  // put-ed follows whether or not an owner heard of the put.
  ownership::check(series, Event::put_ed, value, slot, 1);
  return value;
}

// ---- append, insert, change ------------------------------------------------------

namespace {

// Makes room for [need] bytes of cells in [series]'s buffer: twice that
// when few copies are added, so that repeated appends grow geometrically.
void ensure_room(const Cell& series, uint64_t need, int32_t dup) {
  if (need > kMaxBytes) fire(Err::internal_no_memory);
  if (need > buffer_of(series)->size) {
    uint64_t grown = dup <= 4 && 2 * need <= kMaxBytes ? 2 * need : need;
    memory::expand_series_copy(series_node(series), static_cast<int64_t>(grown));
  }
}

// One cell added at the tail of a block that no object owns and no table
// indexes: what the general append does then, without its reports and
// the head and /part arithmetic that cannot matter. [b] is the block's
// buffer.
Cell* append_cell(Cell* series, const Cell& value, memory::SeriesBuffer* b) {
  Cell copy = value;  // [value] may lie in the buffer that grows
  uint64_t need = uint64_t{b->used()} + kCell;
  if (need > b->size) {
    ensure_room(*series, need, 1);
    b = buffer_of(*series);
  }
  *reinterpret_cast<Cell*>(b->tail_ptr()) = copy;
  b->tail += kCell;
  memory::cells_changed(b);
  set_head(*series, 0);
  return series;
}

// append and insert with everything the short way leaves: a block's
// items, /part, /dup, an insert before the tail, an indexed or owned block.
[[gnu::noinline]] Cell* add_items(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool at_end) {
  bool block_value = any_block(type_of(*value)) && !only;
  StackScope scope;
  int64_t count = block_value ? std::max(length(*value), 0) : 1;
  if (count == 0) return series;
  if (part < 0 || part > count) part = static_cast<int32_t>(count);
  if (dup < 1) dup = 1;
  int64_t total = int64_t{part} * dup;
  if (total > INT32_MAX) fire(Err::internal_no_memory);

  int32_t head = series::clamp_head(series);
  bool at_tail = at_end || head == count_of(*series);
  int32_t index = at_end ? count_of(*series) : head;
  Report report(series, at_end ? Event::append : Event::insert, value, index, static_cast<int32_t>(total));

  // The report may have run code that changed either block.
  head = series::clamp_head(series);
  int64_t old_count = count_of(*series);
  at_tail = at_end || head == old_count;
  int64_t at = at_tail ? old_count : head;
  Cell* source = value;
  if (block_value) {
    // A block inserted into itself is read before the gap opens.
    if (series_node(*value) == series_node(*series)) source = clone(value, false, false);
    int64_t available = std::max(length(*source), 0);
    if (part > available) {
      part = static_cast<int32_t>(available);
      total = int64_t{part} * dup;
    }
  }

  ensure_room(*series, static_cast<uint64_t>(old_count + total) * kCell, dup);
  Cell* base = cells_of(*series);
  if (!at_tail) std::memmove(base + at + total, base + at, static_cast<size_t>(old_count - at) * kCell);
  set_count(*series, old_count + total);
  int shift_failed = 0;
  if (memory::Node table = table_of(*series); table && !at_tail)
    shift_failed = hashtable::shift_indexes(table, static_cast<int32_t>(total), static_cast<int32_t>(at),
                                            static_cast<int32_t>(old_count - at), true);

  base = cells_of(*series);
  if (block_value)
    std::memcpy(base + at, cells_of(*source) + first_index(*source), static_cast<size_t>(part) * kCell);
  else
    base[at] = *value;
  if (dup > 1) cells::repeat_fill(reinterpret_cast<uint8_t*>(base + at), part * kCell, static_cast<uint32_t>(dup));

  if (table_of(*series)) {
    if (shift_failed) {
      rebuild_table(*series);
    } else {
      for (int64_t i = 0; i < total; ++i)
        if (hashtable::put_at(table_of(*series), static_cast<int32_t>(at + i)) == 2) break;
    }
  }
  report.done(at_end ? Event::appended : Event::inserted, value, index, static_cast<int32_t>(total));
  set_head(*series, at_end ? 0 : std::min<int64_t>(at + total, count_of(*series)));
  return series;
}

}  // namespace

Cell* append(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool at_end) {
  bool block_value = any_block(type_of(*value)) && !only;
  if (at_end && !block_value && part != 0 && dup <= 1 && !table_of(*series)) {
    // The buffer is looked up once, for the ownership test and the write.
    memory::Node node = series_node(*series);
    memory::SeriesBuffer* b = node == memory::kNullNode ? nullptr : memory::buffer_of(node);
    if (b && !ownership::may_report_buffer(b)) return append_cell(series, *value, b);
  }
  return add_items(series, value, part, only, dup, at_end);
}

Cell* change(Cell* series, Cell* value, int32_t part, bool only, int32_t dup) {
  StackScope scope;
  bool block_value = any_block(type_of(*value)) && !only;
  bool given = part != -1;
  // A /part position before the head replaces nothing.
  if (given && part < 0) part = 0;
  if (dup < 1) dup = 1;

  // What the change replaces and adds, measured again after the report.
  int32_t head = 0;
  int64_t count = 0;
  int64_t added = 0;
  int64_t removed = 0;
  auto measure = [&](const Cell* source) {
    head = series::clamp_head(series);
    int64_t rest = count_of(*series) - head;
    if (given && part > rest) part = static_cast<int32_t>(rest);
    count = block_value ? std::max(length(*source), 0) : 1;
    added = count * dup;
    if (added > INT32_MAX) fire(Err::internal_no_memory);
    removed = given ? part : std::min(added, rest);
  };
  measure(value);
  Report report(series, Event::change, nullptr, head, static_cast<int32_t>(removed));

  Cell* source = value;
  // A block changed with its own cells is read before they move.
  if (block_value && series_node(*value) == series_node(*series)) source = clone(value, false, false);
  measure(source);

  int64_t old_count = count_of(*series);
  int64_t new_count = old_count + added - removed;
  uint64_t need = static_cast<uint64_t>(new_count) * kCell;
  if (need > kMaxBytes) fire(Err::internal_no_memory);
  if (need > buffer_of(*series)->size) memory::expand_series_copy(series_node(*series), static_cast<int64_t>(need));

  Cell* base = cells_of(*series);
  if (added != removed)
    std::memmove(base + head + added, base + head + removed,
                 static_cast<size_t>(old_count - head - removed) * kCell);
  set_count(*series, new_count);
  if (count > 0) {
    if (block_value)
      std::memcpy(base + head, cells_of(*source) + first_index(*source), static_cast<size_t>(count) * kCell);
    else
      base[head] = *value;
    if (dup > 1)
      cells::repeat_fill(reinterpret_cast<uint8_t*>(base + head), static_cast<uint32_t>(count * kCell),
                         static_cast<uint32_t>(dup));
  }
  rebuild_table(*series);
  report.done(Event::changed, nullptr, head, static_cast<int32_t>(added));
  set_head(*series, std::min<int64_t>(head + added, count_of(*series)));
  return series;
}

// ---- take, swap, trim -----------------------------------------------------------

Cell* take(Cell* series, Cell* part, bool deep, bool last) {
  Cell* taken = series::take(series, part, deep, last);
  if (has_type(*taken, T_none)) return taken;
  if (deep) {
    for (int32_t i = 0; i < count_of(*taken); ++i)
      if (series::is_series(type_of(cells_of(*taken)[i]))) replace_by_copy(taken, i, true, nullptr);
  }
  if (!part && count_of(*taken) == 1) *taken = cells_of(*taken)[0];
  return taken;
}

Cell* swap(Cell* series1, Cell* series2) {
  if (!any_block(type_of(*series2))) fire(Err::script_invalid_arg, *series2);
  int32_t h1 = series::clamp_head(series1);
  int32_t h2 = series::clamp_head(series2);
  if (h1 >= count_of(*series1) || h2 >= count_of(*series2)) return series1;
  Report report1(series1, Event::swap, nullptr, h1, 1);
  Report report2(series2, Event::swap, nullptr, h2, 1);

  h1 = series::clamp_head(series1);
  h2 = series::clamp_head(series2);
  if (h1 < count_of(*series1) && h2 < count_of(*series2)) {
    memory::Node t1 = table_of(*series1);
    memory::Node t2 = table_of(*series2);
    // One cell swapped with itself changes nothing, in the table either.
    bool itself = series_node(*series1) == series_node(*series2) && h1 == h2;
    if (!itself) {
      if (t1) hashtable::erase_at(t1, h1);
      if (t2) hashtable::erase_at(t2, h2);
      std::swap(cells_of(*series1)[h1], cells_of(*series2)[h2]);
      memory::cells_changed(buffer_of(*series1));
      memory::cells_changed(buffer_of(*series2));
      if (t1) hashtable::put_at(table_of(*series1), h1);
      if (t2) hashtable::put_at(table_of(*series2), h2);
    }
  }
  report1.done(Event::swaped, nullptr, h1, 1);
  report2.done(Event::swaped, nullptr, h2, 1);
  return series1;
}

Cell* trim(Cell* series, bool, bool, bool, bool, bool, Cell*) {
  int32_t head = series::clamp_head(series);
  Report report(series, Event::trim, nullptr, head, 0);
  head = series::clamp_head(series);
  Cell* base = cells_of(*series);
  int32_t count = count_of(*series);
  int32_t kept = head;
  for (int32_t i = head; i < count; ++i)
    if (!has_type(base[i], T_none)) base[kept++] = base[i];
  set_count(*series, kept);
  if (kept != count) rebuild_table(*series);
  report.done(Event::trimmed, nullptr, head, 0);
  return series;
}

// ---- copy ------------------------------------------------------------------------

namespace {

// The types whose values the /types pass of copy copies.
bool nested_copy_type(int t) {
  switch (t) {
    case T_bitset:
    case T_object:
    case T_error:
    case T_map:
      return true;
    default:
      return series::is_series(t);
  }
}

bool in_types(const Cell& types, int t) {
  if (has_type(types, T_datatype)) return datatype::denoted(types) == t;
  if (has_type(types, T_typeset)) return typeset::has(types, t);
  return false;
}

}  // namespace

void copy_nested_of_types(Cell* block, int32_t from, int32_t end, int32_t step, bool deep, const Cell* types) {
  if (step < 1) step = 1;
  for (int32_t i = from; i < end && i < count_of(*block); i += step) {
    int t = type_of(cells_of(*block)[i]);
    if (nested_copy_type(t) && in_types(*types, t)) replace_by_copy(block, i, deep, deep ? types : nullptr);
  }
}

Cell* copy(Cell* series, Cell* result, Cell* part, bool deep, Cell* types) {
  Cell* made = series::copy(series, result, part, deep, types);
  if (!deep && !types) return made;
  // A hash! source is copied as a block!: hash! indexes its own copies.
  if (has_type(*made, T_hash)) {
    cells::set_type(*made, T_block);
    made->data3 = 0;
  }
  std::optional<cycle::Scope> walk;
  if (deep) {
    if (cycle::find(series_node(*series))) {
      cycle::reset();
      fire(Err::internal_no_cycle);
    }
    walk.emplace(series_node(*series));
  }
  if (types) {
    copy_nested_of_types(made, 0, count_of(*made), 1, deep, types);
  } else {
    for (int32_t i = 0; i < count_of(*made); ++i)
      if (series::is_series(type_of(cells_of(*made)[i]))) replace_by_copy(made, i, true, nullptr);
  }
  return made;
}

// ---- sort ------------------------------------------------------------------------

namespace {

// Bits of the flags word handed to the comparators: /reverse, whole
// records; above them the record size (whole records) or the offset of
// the compared cell within a record.
constexpr int32_t kSortReverse = 1;
constexpr int32_t kSortWhole = 2;
constexpr int32_t kSortFieldShift = 2;

// What the comparators of the running sort work on. The sorters move
// record numbers (32-bit integers), never cells: the cells are read
// through the block at each comparison, so a compare function may
// allocate (moving the buffer) and an error or exit leaves the block as it
// was. A compare function may sort again, so each sort installs its own
// job and restores the outer one.
struct SortJob {
  Cell* series;    // a data-stack cell
  int64_t start;   // first sorted cell
  int32_t size;    // cells per record
  Cell* function;  // the compare function, or null
  Cell* record_a;  // with /all and a function: the blocks standing for
  Cell* record_b;  // the two records compared
};
const SortJob* g_job = nullptr;

class JobScope {
 public:
  explicit JobScope(const SortJob* job) : saved_(g_job) { g_job = job; }
  ~JobScope() { g_job = saved_; }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  const SortJob* saved_;
};

// Leaves the sort when a compare function set an exit (break, throw ...)
// in motion.
struct ExitDuringSort {};

// The first cell of record [r], or null when code run by a compare
// function has shortened the block under the sort.
const Cell* record_cells(const SortJob& job, int32_t r) {
  int64_t first = job.start + int64_t{r} * job.size;
  if (first + job.size > count_of(*job.series)) return nullptr;
  return cells_of(*job.series) + first;
}

int32_t compare_records(const void* pa, const void* pb, int32_t op, int32_t flags) {
  const SortJob& job = *g_job;
  int32_t a = *static_cast<const int32_t*>(pa);
  int32_t b = *static_cast<const int32_t*>(pb);
  if (flags & kSortReverse) std::swap(a, b);
  bool whole = (flags & kSortWhole) != 0;
  int32_t field = whole ? 0 : flags >> kSortFieldShift;
  int32_t n = whole ? flags >> kSortFieldShift : 1;
  for (int32_t k = 0; k < n; ++k) {
    const Cell* ra = record_cells(job, a);
    const Cell* rb = record_cells(job, b);
    if (!ra || !rb) return 0;
    Cell x = ra[field + k];
    Cell y = rb[field + k];
    int32_t r = actions::compare_values(&x, &y, op);
    if (r == kNotComparable) r = static_cast<int32_t>(type_of(x)) - static_cast<int32_t>(type_of(y));
    if (r != 0) return r;
  }
  return 0;
}

// Fills the block of [holder] with the cells of record [r].
void fill_record(Cell* holder, int32_t r) {
  const SortJob& job = *g_job;
  uint32_t bytes = static_cast<uint32_t>(job.size) * kCell;
  if (buffer_of(*holder)->size < bytes) memory::expand_series(series_node(*holder), bytes);
  const Cell* from = record_cells(job, r);
  memory::SeriesBuffer* b = buffer_of(*holder);
  if (from) std::memcpy(b->head_ptr(), from, bytes);
  b->tail = b->head + (from ? bytes : 0);
  memory::cells_changed(b);
  epoch::shrunk();
  holder->data1 = 0;
}

// The comparator's answer from a compare function's result.
int32_t order_of(const Cell& result) {
  switch (type_of(result)) {
    case T_logic:
      return result.data1 ? 1 : -1;
    case T_integer: {
      int32_t n = static_cast<int32_t>(result.data2);
      return n < 0 ? -1 : n > 0 ? 1 : 0;
    }
    case T_float_: {
      double d = cell_float(result);
      return d > 0.0 ? 1 : d < 0.0 ? -1 : 0;
    }
    case T_none:
      return -1;
    default:
      return 1;
  }
}

int32_t call_compare(const void* pa, const void* pb, int32_t, int32_t flags) {
  const SortJob& job = *g_job;
  int32_t a = *static_cast<const int32_t*>(pa);
  int32_t b = *static_cast<const int32_t*>(pb);
  // The function's first argument is b, unless /reverse.
  bool reverse = (flags & kSortReverse) != 0;
  int32_t first = reverse ? a : b;
  int32_t second = reverse ? b : a;
  if (!record_cells(job, first) || !record_cells(job, second)) return 0;

  stack::push_frame(stack::kNativeFrame, word::symbol_of(words::compare_callback));
  Cell* args = stack::push(cells::none_value);
  stack::push(cells::none_value);
  if (flags & kSortWhole) {
    fill_record(job.record_a, first);
    fill_record(job.record_b, second);
    args[0] = *job.record_a;
    args[1] = *job.record_b;
  } else {
    args[0] = *record_cells(job, first);
    args[1] = *record_cells(job, second);
  }
  Cell result;
  if (!interp::call_with(*job.function, args, 2, &result)) throw ExitDuringSort{};
  stack::unwind_drop();
  return order_of(result);
}

// The comparators sort calls: every callable type but routine!.
bool callable(int t) { return type_class::any_function(t) && t != T_routine; }

}  // namespace

Cell* sort(Cell* series, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all, bool reverse,
           bool stable) {
  StackScope scope;
  int64_t head = series::clamp_head(series);
  int64_t len = count_of(*series) - head;
  if (part) {
    int32_t n = series::part_count(*series, *part);
    if (n < 0) {
      // A negative count sorts the cells before the head.
      if (head + n < 0) {
        set_head(*series, 0);
        return series;
      }
      head += n;
      set_head(*series, head);
      len = -int64_t{n};
    } else if (n < len) {
      len = n;
    }
  }
  if (len == 0) return series;

  int32_t size = 1;
  if (skip) {
    if (!has_type(*skip, T_integer) && !has_type(*skip, T_float_))
      fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
    size = cells::get_int_arg(skip);
    if (size <= 0 || size > len || len % size != 0) fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
  }
  if (all && !skip) fire(Err::script_bad_refines);

  int op = case_sensitive ? kCaseSort : kSort;
  int32_t flags = reverse ? kSortReverse : 0;
  int32_t whole = kSortWhole | (size << kSortFieldShift);
  SortJob job{series, head, size, nullptr, nullptr, nullptr};
  kiv::sort::Comparator compare = compare_records;
  if (comparator) {
    int t = type_of(*comparator);
    if (callable(t)) {
      job.function = comparator;
      compare = call_compare;
      if (all) {
        flags |= whole;
        job.record_a = push_new(size);
        job.record_b = push_new(size);
      }
    } else if (t == T_integer) {
      if (!skip || all) fire(Err::script_bad_refines);
      int32_t k = static_cast<int32_t>(comparator->data2);
      if (k < 1 || k > size) fire(Err::script_out_of_range, *comparator);
      flags |= (k - 1) << kSortFieldShift;
    } else {
      fire(Err::script_invalid_refine_arg, word::load("compare"), *comparator);
    }
  } else if (all) {
    flags |= whole;
  }

  Report report(series, Event::sort, nullptr, static_cast<int32_t>(head), 0);
  size_t records = static_cast<size_t>(len / size);
  std::vector<int32_t> order(records);
  std::iota(order.begin(), order.end(), 0);
  {
    JobScope installed(&job);
    stack::Mark mark = stack::mark();
    try {
      if (stable)
        kiv::sort::stable_sort(order.data(), records, sizeof(int32_t), op, flags, compare);
      else
        kiv::sort::quicksort(order.data(), records, sizeof(int32_t), op, flags, compare);
    } catch (const ExitDuringSort&) {
      // The exit stays pending for the evaluator; the block is unchanged.
      stack::restore(mark);
      return series;
    }
  }

  // The records are put in their new order only when they are all still
  // there (a compare function may have changed the block).
  if (head + len <= count_of(*series)) {
    std::vector<Cell> sorted(static_cast<size_t>(len));
    const Cell* from = cells_of(*series) + head;
    for (size_t i = 0; i < records; ++i)
      std::memcpy(&sorted[i * size], from + static_cast<size_t>(order[i]) * size, size * kCell);
    std::memcpy(cells_of(*series) + head, sorted.data(), sorted.size() * kCell);
    // The comparator ran after the report: the claim is dropped at the write.
    memory::cells_changed(buffer_of(*series));
    rebuild_table(*series);
  }
  report.done(Event::sorted, nullptr, static_cast<int32_t>(head), 0);
  return series;
}

// ---- Set operations ----------------------------------------------------------------

Cell* set_operation(bool case_sensitive, Cell* skip, int op) {
  Cell* a = stack::arg(0);
  Cell* b = stack::arg(1);
  int32_t step = 1;
  if (skip) {
    step = has_type(*skip, T_integer) ? static_cast<int32_t>(skip->data2) : 0;
    if (step <= 0) fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
  }
  bool two = op != string::kSetUnique;
  bool both = op == string::kSetUnion || op == string::kSetDifference;
  bool check = op == string::kSetIntersect || op == string::kSetExclude || op == string::kSetDifference;
  bool invert = op == string::kSetExclude || op == string::kSetDifference;
  if (op < string::kSetUnique || op > string::kSetDifference) fire(Err::script_invalid_arg, cells::make_integer(op));
  if (!any_block(type_of(*a))) fire(Err::script_invalid_arg, *a);
  if (two && !any_block(type_of(*b))) fire(Err::script_invalid_arg, *b);

  series::clamp_head(a);
  if (two) series::clamp_head(b);
  int64_t capacity = length(*a) + (op == string::kSetUnion ? length(*b) : 0);
  if (capacity > INT32_MAX / static_cast<int64_t>(kCell)) fire(Err::internal_no_memory);
  if (capacity == 0) capacity = 1;
  bool keep_hash = has_type(*a, T_hash) || (two && has_type(*b, T_hash));
  int eq = case_sensitive ? kStrictEqual : kEqual;

  StackScope scope;
  // The result is held as a hash! while it is built, so that the collector
  // keeps its table.
  Cell* out = push_new(static_cast<int32_t>(capacity));
  memory::Node table = hashtable::make(static_cast<int32_t>(capacity), out, hashtable::kHash, 1);
  out->header = T_hash;
  out->data3 = table;

  Cell* from = a;
  Cell* other = b;
  for (int pass = 0; pass < (both ? 2 : 1); ++pass) {
    if (pass == 1) std::swap(from, other);
    // The membership table of the other series: its own for a hash!,
    // else a temporary one over it from its head.
    Cell* members = nullptr;
    if (check) {
      if (table_of(*other)) {
        members = other;
      } else {
        members = stack::push(*other);
        memory::Node t = hashtable::make(std::max(length(*other), 1), members, hashtable::kHash, 1);
        members->header = T_hash;
        members->data3 = t;
      }
    }
    for (int32_t i = first_index(*from); i < count_of(*from); i += step) {
      Cell* key = stack::push(cells_of(*from)[i]);
      bool block_key = any_block(type_of(*key));
      if (check) {
        bool present = block_key ? index_of_cell(other, key, false) >= 0
                                 : hashtable::find(members->data3, key, first_index(*other), step, eq, false,
                                                   false) != nullptr;
        if (present == invert) {
          stack::pop(1);
          continue;
        }
      }
      bool seen = block_key ? index_of_cell(out, key, false) >= 0
                            : hashtable::find(out->data3, key, 0, step, eq, false, false) != nullptr;
      if (!seen) {
        int32_t position = count_of(*out);
        append_copy(out, *key);
        hashtable::put_at(out->data3, position);
        for (int32_t k = 1; k < step && i + k < count_of(*from); ++k) {
          append_copy(out, cells_of(*from)[i + k]);
          if (keep_hash) hashtable::put_at(out->data3, position + k);
        }
      }
      stack::pop(1);
    }
    if (members && members != other) stack::top = members;
  }

  // The first argument takes the result's buffer and keeps its type; only
  // a hash! keeps the table.
  bool hashed = has_type(*a, T_hash);
  a->data1 = 0;
  a->data2 = series_node(*out);
  a->data3 = hashed ? out->data3 : 0;
  return a;
}

}  // namespace kiv::block

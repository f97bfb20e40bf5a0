#include "runtime/evaluator/path_cache.h"

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/series.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::path_cache {

namespace {

inline bool callable(TypeId t) { return t == T_native || t == T_action || t == T_function || t == T_routine; }

// One remembered field: the index of [symbol] (as spelled in the path) in
// the context [ctx], found while [ctx] had the word table [table], in the
// collector cycle [cycle].
struct Entry {
  memory::Node ctx;
  uint32_t symbol;
  memory::Node table;
  uint32_t cycle;
  int32_t index;
};

constexpr uint32_t kEntryBits = 8;
Entry g_entries[1u << kEntryBits];

inline Entry& entry_for(memory::Node ctx, uint32_t symbol) {
  uint32_t h = ctx * 0x9E3779B1u ^ symbol * 0x85EBCA77u;
  return g_entries[h >> (32 - kEntryBits)];
}

// The index of the field that the word [el] names in the object context
// [ctx] (its context cell [cc]), as the object's eval-path finds it: the
// word's own index when it is bound there, else its name looked up
// case-insensitively. -1 when the general walk must decide (absent, or
// self).
inline int32_t field_index(memory::Node ctx, const Cell* cc, const Cell& el) {
  if (el.data1 == ctx) return static_cast<int32_t>(el.data3);
  Entry& e = entry_for(ctx, el.data2);
  uint32_t cycle = collector::stats.cycles;
  if (e.ctx == ctx && e.symbol == el.data2 && e.table == cc->data1 && e.cycle == cycle) return e.index;
  int32_t index = context::find_word(ctx, el.data2, true);
  if (index >= 0) e = Entry{ctx, el.data2, cc->data1, cycle, index};
  return index;
}

// The value of the field [el] of [obj], or null when the general walk must
// run (no such field, unset, values not in a block).
inline const Cell* field_value(const Cell& obj, const Cell& el) {
  memory::Node ctx = obj.data1;
  const Cell* cc = context::cell_of(ctx);
  if ((cc->header & context::kValuesOnStack) || !cc->data2) return nullptr;
  int32_t index = field_index(ctx, cc, el);
  if (index < 0) return nullptr;
  memory::SeriesBuffer* values = memory::buffer_of(cc->data2);
  if (static_cast<uint32_t>(index) >= values->length()) return nullptr;
  const Cell* v = reinterpret_cast<const Cell*>(values->head_ptr()) + index;
  return has_type(*v, T_unset) ? nullptr : v;
}

// Item [index] of a block counted from its position as pick counts (1 the
// first, -1 the one before the position, 0 none), or none.
inline Cell block_item(const Cell& blk, int32_t index) {
  if (index == 0) return cells::none_value;
  int64_t at = int64_t{series_head(blk)} + index - (index > 0 ? 1 : 0);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(blk));
  if (at < 0 || at >= b->length()) return cells::none_value;
  return reinterpret_cast<const Cell*>(b->head_ptr())[at];
}

// The result goes where eval_path puts it.
inline void place(Cell* start, const Cell& result, bool sub) {
  stack::top = start;
  stack::push(result);
  if (!sub && start != stack::arguments) *stack::arguments = result;
}

// obj/field, blk/n and chains of them, read.
Outcome read(const Cell& path, bool get, bool sub) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(path));
  int32_t head = series_head(path) < 0 ? 0 : series_head(path);
  int32_t length = static_cast<int32_t>(b->length());
  if (head + 2 > length) return kNotTaken;
  // Nothing below allocates: the pointer stays good.
  const Cell* cells = reinterpret_cast<const Cell*>(b->head_ptr());
  if (!has_type(cells[head], T_word)) return kNotTaken;
  Cell v = *word_value(cells[head]);
  for (int32_t i = head + 1; i < length; ++i) {
    const Cell& el = cells[i];
    TypeId t = type_of(v);
    if (t == T_object && has_type(el, T_word)) {
      const Cell* field = field_value(v, el);
      if (!field) return kNotTaken;
      v = *field;
    } else if (t == T_block && has_type(el, T_integer)) {
      v = block_item(v, static_cast<int32_t>(el.data2));
    } else {
      return kNotTaken;
    }
    if (!get && callable(type_of(v))) return kNotTaken;
  }
  place(stack::top, v, sub);
  return kDone;
}

// obj/field: and blk/n: with the value in the current frame's first cell.
Outcome write(const Cell& path, bool case_sensitive, bool sub) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(path));
  int32_t head = series_head(path) < 0 ? 0 : series_head(path);
  if (static_cast<int32_t>(b->length()) != head + 2) return kNotTaken;
  const Cell* cells = reinterpret_cast<const Cell*>(b->head_ptr());
  Cell first = cells[head];
  Cell el = cells[head + 1];
  if (!has_type(first, T_word)) return kNotTaken;
  Cell* start = stack::top;
  Cell* stored = word_value(first);
  Cell v = *stored;
  Cell at = path;
  Cell* got;
  if (has_type(v, T_object) && has_type(el, T_word)) {
    memory::Node ctx = v.data1;
    const Cell* cc = context::cell_of(ctx);
    if ((cc->header & context::kValuesOnStack) || !cc->data2) return kNotTaken;
    int32_t index = field_index(ctx, cc, el);
    if (index < 0) return kNotTaken;
    if (!v.data3) {
      // An object without change handlers: the assignment is the field's
      // changed mark and its value, as word::set_in makes it.
      memory::SeriesBuffer* values = memory::buffer_of(cc->data2);
      if (static_cast<uint32_t>(index) >= values->length()) return kNotTaken;
      context::word_at(ctx, index)->header |= context::kChangedMark;
      Cell* field = reinterpret_cast<Cell*>(values->head_ptr()) + index;
      *field = *stack::arguments;
      got = field;
    } else {
      // The element bound to the field, as the object's eval-path binds
      // its copy; the assignment and its on-change* call are that
      // action's own.
      el.data1 = ctx;
      el.data3 = static_cast<uint32_t>(index);
      got = object::eval_path(&v, &el, stack::arguments, &at, nullptr, nullptr, 0, case_sensitive, false, true,
                              false);
    }
  } else if (has_type(v, T_block) && has_type(el, T_integer)) {
    auto step = reinterpret_cast<action_fn::EvalPath>(datatype::action_slot(T_block, A_eval_path));
    got = step(stored, &el, stack::arguments, &at, nullptr, &first, 0, case_sensitive, false, true, false);
  } else {
    return kNotTaken;
  }
  Cell result = *got;
  place(start, result, sub);
  // A change handler may have turned tracing on: the walk's exit event.
  if (trace::tracing) {
    const Cell* tail = reinterpret_cast<const Cell*>(memory::buffer_of(series_node(at))->head_ptr()) + head + 2;
    if (!trace::report(trace::kExit, &at, tail, &result, nullptr)) return kExitPending;
  }
  return kDone;
}

}  // namespace

Outcome eval(const Cell& path, Eval flags) {
  if (has(flags, Eval::kSet)) return write(path, has(flags, Eval::kCase), has(flags, Eval::kPush));
  return read(path, has(flags, Eval::kGet), has(flags, Eval::kPush));
}

}  // namespace kiv::interp::path_cache

#include "runtime/evaluator/path_cache.h"

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/epoch.h"
#include "runtime/core/ownership.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/series.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::path_cache {

namespace {

// One bit test: every type id is below 64 (kTypeCapacity).
static_assert(kTypeCapacity <= 64);
constexpr uint64_t kCallable =
    uint64_t{1} << T_native | uint64_t{1} << T_action | uint64_t{1} << T_function | uint64_t{1} << T_routine;
inline bool callable(TypeId t) { return (kCallable >> (t & 63)) & 1; }

// The cells of a buffer that holds cells (a path, a block, a values
// block): its length without reading its unit.
inline uint32_t cells_in(const memory::SeriesBuffer* b) { return b->used() / sizeof(Cell); }

// One remembered field: the index of the symbol (as spelled in the path)
// in an object context; [key] holds the context and the symbol. Beside
// it, in the entry of the same number in g_places, the context's values
// block and word list and the collector cycle it was found in. Only a
// collection frees or renumbers nodes, and a context that keeps its values
// in a block keeps that block, its word table and the table's word list
// for life (adding words grows them where they are).
// The field's value and word cells themselves are kept as well, good while
// epoch::moves keeps the value [moves] (no buffer has moved and no
// collection has run since they were read). The entries hold only what
// the short ways read, in 32 bytes, so that an entry's address is the
// hash shifted.
struct Entry {
  uint64_t key;
  uint32_t moves;
  int32_t index;
  Cell* value;
  Cell* word;
};
static_assert(sizeof(Entry) == 32);
struct Place {
  uint32_t cycle;
  memory::Node values;
  memory::Node words;
};

constexpr uint32_t kEntryBits = 8;
Entry g_entries[1u << kEntryBits];
Place g_places[1u << kEntryBits];

inline uint64_t key_of(memory::Node ctx, uint32_t symbol) { return uint64_t{symbol} << 32 | ctx; }

inline Entry& entry_for(memory::Node ctx, uint32_t symbol) {
  uint32_t h = ctx * 0x9E3779B1u ^ symbol * 0x85EBCA77u;
  return g_entries[h >> (32 - kEntryBits)];
}

inline Place& place_of(const Entry& e) { return g_places[&e - g_entries]; }

// A field found: its index and the nodes of its context's values and
// words.
struct Field {
  int32_t index;
  memory::Node values;
  memory::Node words;
};

// find_field when the table does not know the field: the word's own index
// when it is bound to [ctx] (not remembered), else its name looked up
// case-insensitively.
[[gnu::noinline]] bool find_field_slow(memory::Node ctx, const Cell& el, Field& f) {
  const Cell* cc = context::cell_of(ctx);
  if ((cc->header & context::kValuesOnStack) || !cc->data2) return false;
  memory::Node values = cc->data2;
  memory::Node words = context::words_node(ctx);
  if (el.data1 == ctx) {
    f = Field{static_cast<int32_t>(el.data3), values, words};
    return f.index >= 0;
  }
  int32_t index = context::find_word(ctx, el.data2, true);
  if (index < 0) return false;
  Entry& e = entry_for(ctx, el.data2);
  // The cells are read on first use (remembered_field).
  e = Entry{key_of(ctx, el.data2), epoch::moves - 1, index, nullptr, nullptr};
  place_of(e) = Place{collector::stats.cycles, values, words};
  f = Field{index, values, words};
  return true;
}

// The field that the word [el] names in the object context [ctx], as the
// object's eval-path finds it, into [f]. False when the general walk must
// decide (absent, self, values not in a block).
inline bool find_field(memory::Node ctx, const Cell& el, Field& f) {
  if (el.data1 != ctx) {
    const Entry& e = entry_for(ctx, el.data2);
    const Place& p = place_of(e);
    if (e.key == key_of(ctx, el.data2) && p.cycle == collector::stats.cycles) {
      f = Field{e.index, p.values, p.words};
      return true;
    }
  }
  return find_field_slow(ctx, el, f);
}

// The value cell of field [f], or null when the general walk must run
// (beyond the values, or unset).
inline Cell* field_cell(const Field& f) {
  memory::SeriesBuffer* values = memory::buffer_of(f.values);
  if (static_cast<uint32_t>(f.index) >= cells_in(values)) return nullptr;
  Cell* v = reinterpret_cast<Cell*>(values->head_ptr()) + f.index;
  return has_type(*v, T_unset) ? nullptr : v;
}

// The value of the field [el] of [obj], or null when the general walk must
// run (no such field, unset, values not in a block).
inline const Cell* field_value(const Cell& obj, const Cell& el) {
  Field f;
  return find_field(obj.data1, el, f) ? field_cell(f) : nullptr;
}

// The cell of item [index] of a block, whose buffer is [b], counted from
// its position as pick and poke count (1 the first, -1 the one before the
// position), or null when there is none (0, or past either end: a place
// before the first item, taken unsigned, lies past the last).
inline Cell* block_cell_in(memory::SeriesBuffer* b, const Cell& blk, int32_t index) {
  if (index == 0) return nullptr;
  uint64_t at = static_cast<uint64_t>(int64_t{series_head(blk)} + index - (index > 0 ? 1 : 0));
  if (at >= cells_in(b)) return nullptr;
  return reinterpret_cast<Cell*>(b->head_ptr()) + at;
}
// block_cell_in, the buffer looked up.
inline Cell* block_cell(const Cell& blk, int32_t index) {
  return block_cell_in(memory::buffer_of(series_node(blk)), blk, index);
}

// Item [index] of a block as pick reads it: the shared none cell when
// there is none.
inline const Cell* block_item(const Cell& blk, int32_t index) {
  const Cell* item = block_cell(blk, index);
  return item ? item : &cells::none_value;
}

// What a path element selects by: the element itself, or a get-word's
// value. Null when the general walk must take it (a value not at hand, or
// unset: the walk raises the error).
inline const Cell* selector_of(const Cell& el) {
  if (!has_type(el, T_get_word)) return &el;
  const Cell* v = word_slot(el);
  return v && !has_type(*v, T_unset) ? v : nullptr;
}

// The cell holding what [sel] selects from [v]: an object's field named by
// a word, or a block's item at an integer position (the shared none cell
// past either end). Null when the general walk must take the step.
inline const Cell* select(const Cell& v, const Cell& sel) {
  if (has_type(v, T_object) && has_type(sel, T_word)) return field_value(v, sel);
  if (has_type(v, T_block) && has_type(sel, T_integer)) return block_item(v, static_cast<int32_t>(sel.data2));
  return nullptr;
}

// What the path element [el] selects from [v] (see select).
inline const Cell* step(const Cell& v, const Cell& el) {
  const Cell* sel = selector_of(el);
  return sel ? select(v, *sel) : nullptr;
}

// step for what fast_step does not take: get-words, fields not
// remembered, other types.
[[gnu::noinline]] const Cell* slow_step(const Cell& v, const Cell& el) { return step(v, el); }

// The cells of the remembered field [e] read again after buffers moved:
// null when a collection has run since it was found, or it lies beyond
// the values.
[[gnu::noinline]] const Entry* reread(Entry& e) {
  const Place& p = place_of(e);
  if (p.cycle != collector::stats.cycles) return nullptr;
  memory::SeriesBuffer* values = memory::buffer_of(p.values);
  if (static_cast<uint32_t>(e.index) >= cells_in(values)) return nullptr;
  e.value = reinterpret_cast<Cell*>(values->head_ptr()) + e.index;
  e.word = reinterpret_cast<Cell*>(memory::buffer_of(p.words)->head_ptr()) + e.index;
  e.moves = epoch::moves;
  return &e;
}

// The remembered field that the word [el], not bound to [ctx], names in
// the object context [ctx], its cells at hand; null when the table does
// not know it.
inline const Entry* remembered_field(memory::Node ctx, const Cell& el) {
  Entry& e = entry_for(ctx, el.data2);
  if (e.key != key_of(ctx, el.data2) || el.data1 == ctx) return nullptr;
  return e.moves == epoch::moves ? &e : reread(e);
}

// The value cell of a remembered field, or null when it is unset.
inline Cell* remembered_cell(const Entry& f) { return has_type(*f.value, T_unset) ? nullptr : f.value; }

// step, with its commonest cases (a block's item at an integer, a
// remembered field) written out and the rest called.
[[gnu::always_inline]] inline const Cell* fast_step(const Cell& v, const Cell& el) {
  if (has_type(v, T_block) && has_type(el, T_integer)) return block_item(v, static_cast<int32_t>(el.data2));
  if (const Entry* f; has_type(v, T_object) && has_type(el, T_word) && (f = remembered_field(v.data1, el)))
    return remembered_cell(*f);
  return slow_step(v, el);
}

// Where [v] at [el] is a block's item at an integer, or a remembered
// field whose cells are at hand: the cell selected ([v] set to it, the
// shared none cell past a block's ends), true. False, with nothing read,
// for anything else. It calls nothing, so that the short ways built on it
// save no registers. An unset field is taken too: what follows declines
// it (a step after it takes only blocks and objects, plain_value's callers
// only values pushed as they stand, store_last only a block or object).
[[gnu::always_inline]] inline bool quick_step(const Cell*& v, const Cell& el) {
  if (has_type(*v, T_block) && has_type(el, T_integer)) {
    v = block_item(*v, static_cast<int32_t>(el.data2));
    return true;
  }
  if (has_type(*v, T_block) && has_type(el, T_get_word)) {
    const Cell* i = word_slot(el);
    if (!i || !has_type(*i, T_integer)) return false;
    v = block_item(*v, static_cast<int32_t>(i->data2));
    return true;
  }
  if (!has_type(*v, T_object) || !has_type(el, T_word)) return false;
  const Entry& e = entry_for(v->data1, el.data2);
  if (e.key != key_of(v->data1, el.data2) || el.data1 == v->data1 || e.moves != epoch::moves) return false;
  v = e.value;
  return true;
}

// The path's cells from its head position, and its length; false when it
// cannot be a plain case (fewer than two elements from the head, or a head
// that is not a word). A path whose position is before its first element
// is left to the general walk as well.
inline bool open(const Cell& path, const Cell*& cells, int32_t& head, int32_t& length) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(path));
  uint32_t at = path.data1;  // series_head, a negative one taken as past any end
  uint32_t count = cells_in(b);
  cells = reinterpret_cast<const Cell*>(b->head_ptr());
  head = static_cast<int32_t>(at);
  length = static_cast<int32_t>(count);
  return uint64_t{at} + 2 <= count && has_type(cells[at], T_word);
}

// The result of a short read goes where eval_path puts it.
inline void place(const Cell& result, bool sub) {
  Cell* start = stack::top;
  stack::push(result);
  if (!sub && start != stack::arguments) *stack::arguments = result;
}

enum Outcome : int { kNotTaken = 0, kDone = 1, kExitPending = -1 };

// obj/field:, blk/n:, blk/:i: and the same after a chain (obj/inner/x:,
// obj/items/2:), with the value at [value]: kNotTaken (having changed
// nothing) when the general walk must run, kExitPending when a tracer
// report left an exit pending. [quiet]: only where the store is all the
// assignment does (no change handler, no owner to report to), else
// kNotTaken.
// [cells], [head] and [length] are the path's, as open gives them.
[[gnu::always_inline]] inline Outcome write_opened(const Cell& path, const Cell* cells, int32_t head, int32_t length,
                                                   Cell* value, bool case_sensitive, bool sub, bool quiet) {
  Cell first = cells[head];
  // Where the target is stored, as the general walk keeps it: a word's
  // value, a field or an item. The pointer keeps its buffer in place
  // during collections.
  Cell* stored = word_value(first);
  for (int32_t i = head + 1; i < length - 1; ++i) {
    const Cell* got = fast_step(*stored, cells[i]);
    if (!got) return kNotTaken;
    stored = const_cast<Cell*>(got);  // a field or an item: the shared none cell is no target below
  }
  const Cell* last = selector_of(cells[length - 1]);
  if (!last) return kNotTaken;
  Cell sel = *last;
  Cell v = *stored;
  Cell at = path;
  Cell* start = stack::top;
  Cell* got;
  if (has_type(v, T_object) && has_type(sel, T_word)) {
    memory::Node ctx = v.data1;
    Field f;
    if (!find_field(ctx, sel, f)) return kNotTaken;
    if (!v.data3) {
      // An object without change handlers: the assignment is the field's
      // changed mark and its value, as word::set_in makes it.
      memory::SeriesBuffer* values = memory::buffer_of(f.values);
      if (static_cast<uint32_t>(f.index) >= cells_in(values)) return kNotTaken;
      reinterpret_cast<Cell*>(memory::buffer_of(f.words)->head_ptr())[f.index].header |= context::kChangedMark;
      Cell* field = reinterpret_cast<Cell*>(values->head_ptr()) + f.index;
      context::store(field, *value);
      got = field;
    } else if (quiet) {
      return kNotTaken;
    } else {
      // The selector bound to the field, as the object's eval-path binds
      // its copy; the assignment and its on-change* call are that
      // action's own.
      sel.data1 = ctx;
      sel.data3 = static_cast<uint32_t>(f.index);
      got = object::eval_path(&v, &sel, value, &at, nullptr, nullptr, 0, case_sensitive, false, true, false);
    }
  } else if (has_type(v, T_block) && has_type(sel, T_integer)) {
    // Out of range: the walk raises the block's error.
    Cell* item = block_cell(v, static_cast<int32_t>(sel.data2));
    if (!item) return kNotTaken;
    if (!ownership::may_report(v)) {
      // A block nobody owns: poke's change is the item's new value.
      *item = *value;
      memory::cells_changed(series_node(v));
      got = value;
    } else if (quiet) {
      return kNotTaken;
    } else {
      auto eval_path_of = reinterpret_cast<action_fn::EvalPath>(datatype::action_slot(T_block, A_eval_path));
      got = eval_path_of(stored, &sel, value, &at, nullptr, &first, 0, case_sensitive, false, true, false);
    }
  } else {
    return kNotTaken;
  }
  // A quiet store's value stays where it is, the result.
  if (quiet) return kDone;
  Cell result = *got;
  stack::top = start;
  place(result, sub);
  // A change handler may have turned tracing on: the walk's exit event.
  if (trace::tracing) {
    const Cell* tail = reinterpret_cast<const Cell*>(memory::buffer_of(series_node(at))->head_ptr()) + length;
    if (!trace::report(trace::kExit, &at, tail, &result, nullptr)) return kExitPending;
  }
  return kDone;
}

[[gnu::always_inline]] inline Outcome write(const Cell& path, Cell* value, bool case_sensitive, bool sub,
                                            bool quiet) {
  const Cell* cells;
  int32_t head, length;
  if (!open(path, cells, head, length)) return kNotTaken;
  return write_opened(path, cells, head, length, value, case_sensitive, sub, quiet);
}

// Whether the general way of an expression replaced by a plain one would
// find room for its steps: the native stack with a margin for the two
// expression calls it nests at most (sanitizer builds' frames included),
// and the two name records those note (a set-path's or set-word's, an
// operator's). Where not, the general way runs and raises stack-overflow
// just where it would.
// The native stack is measured at the stack pointer, with no frame pointer
// set up for the test.
inline bool room_for_general() {
  return stack::sp_well_above_native_floor() && stack::names_top + 2 < stack::names_end;
}

}  // namespace

namespace {

// store_plain of the set-paths its short way does not take.
[[gnu::noinline]] bool store_opened(const Cell& path, const Cell* cells, int32_t head, int32_t length, Cell* value) {
  return write_opened(path, cells, head, length, value, false, true, true) == kDone;
}

// store_plain of the remembered field [e] (the last element of [path]),
// whose cells are read again first; by store_opened when it is no longer
// remembered.
[[gnu::noinline]] bool store_reread(Entry& e, const Cell& path, const Cell* cells, int32_t head, int32_t length,
                                    Cell* value) {
  if (!reread(e)) return store_opened(path, cells, head, length, value);
  e.word->header |= context::kChangedMark;
  note_plain_store(e.value, value->header);
  *e.value = *value;
  return true;
}

// The value that the path elements [els] ([count] of them) select from
// [v], by plain steps; null where the general walk must read it.
[[gnu::noinline]] const Cell* plain_steps(const Cell* v, const Cell* els, int32_t count) {
  for (int32_t i = 0; v && i < count; ++i) v = fast_step(*v, els[i]);
  return v && !callable(type_of(*v)) ? v : nullptr;
}

// plain_steps taking the quick steps first, for paths of more than one
// step; what it reaches may be unset or a function (see plain_value).
// [count] is at least 2: the first round is taken untested.
[[gnu::noinline]] const Cell* plain_chain(const Cell* v, const Cell* els, int32_t count) {
  const Cell* el = els;
  const Cell* end = els + count;
  do {
    if (!quick_step(v, *el)) return plain_steps(v, el, static_cast<int32_t>(end - el));
  } while (++el != end);
  return v;
}

// The store of store_plain into what the path's last element [el]
// selects from [stored] (see write_opened: an object's field or a block's
// item), when it is a store and no more; the rest by store_opened.
// Every call in it is the last thing done, so that it saves no registers.
[[gnu::always_inline]] inline bool store_last(const Cell* stored, const Cell& el, const Cell& path, const Cell* cells,
                                              int32_t head, int32_t length, Cell* value) {
  if (has_type(*stored, T_object) && has_type(el, T_word)) {
    // With change handlers the general way assigns it.
    if (stored->data3) return false;
    Entry& e = entry_for(stored->data1, el.data2);
    if (e.key == key_of(stored->data1, el.data2) && el.data1 != stored->data1) {
      if (e.moves != epoch::moves) return store_reread(e, path, cells, head, length, value);
      e.word->header |= context::kChangedMark;
      note_plain_store(e.value, value->header);
      *e.value = *value;
      return true;
    }
  } else if (has_type(*stored, T_block) && has_type(el, T_integer)) {
    // may_report of a block, its buffer at hand.
    memory::SeriesBuffer* b = memory::buffer_of(series_node(*stored));
    Cell* item = block_cell_in(b, *stored, static_cast<int32_t>(el.data2));
    if (!item || ownership::may_report_buffer(b)) return false;
    *item = *value;
    memory::cells_changed(b);
    return true;
  }
  return store_opened(path, cells, head, length, value);
}

// store_plain of a path of more than one step before its last: the quick
// steps, else store_opened.
// The path has a step before its last: the first round is taken untested.
[[gnu::noinline]] bool store_chain(const Cell* stored, const Cell& path, const Cell* cells, int32_t head,
                                   int32_t length, Cell* value) {
  const Cell* el = cells + head + 1;
  const Cell* last = cells + length - 1;
  do {
    if (!quick_step(stored, *el)) return store_opened(path, cells, head, length, value);
  } while (++el != last);
  return store_last(stored, *last, path, cells, head, length, value);
}

}  // namespace

// The commonest paths, a word and one selector (`r/2`, `obj/x`), take
// their step written out here; longer ones go to plain_chain.
const Cell* plain_value(const Cell& path) {
  const Cell* cells;
  int32_t head, length;
  if (!open(path, cells, head, length) || !room_for_general()) return nullptr;
  const Cell* v = word_slot(cells[head]);
  if (!v) return nullptr;
  if (length - head != 2) return plain_chain(v, cells + head + 1, length - head - 1);
  if (!quick_step(v, cells[head + 1])) return plain_steps(v, cells + head + 1, 1);
  return v;
}

// `obj/x:` and `blk/2:` written out; longer set-paths by store_chain.
bool store_plain(const Cell& path, Cell* value) {
  const Cell* cells;
  int32_t head, length;
  if (!room_for_general() || !open(path, cells, head, length)) return false;
  const Cell* stored = word_slot(cells[head]);
  if (!stored) return store_opened(path, cells, head, length, value);
  if (length - head != 2) return store_chain(stored, path, cells, head, length, value);
  return store_last(stored, cells[head + 1], path, cells, head, length, value);
}

}  // namespace kiv::interp::path_cache

namespace kiv::interp {

// obj/field, blk/n, blk/:i and chains of them, read; a function met on the
// way is called unless the path is a get-path.
Cell* eval_path(const Cell& path, Cell* pos, Cell* end, const Cell* code, Eval flags) {
  using namespace path_cache;
  // A set-path assigns the current frame's first cell.
  if (has(flags, Eval::kSet)) return set_path(path, stack::arguments, pos, end, code, flags);
  const Cell* cells;
  int32_t head, length;
  if (trace::tracing || !open(path, cells, head, length)) return path_walk::walk(path, nullptr, pos, end, code, flags);
  // Nothing below allocates until a function is called: the pointers stay
  // good.
  const Cell* v = word_value(cells[head]);
  bool get = has(flags, Eval::kGet);
  bool sub = has(flags, Eval::kPush);
  if (!get && callable(type_of(*v))) {
    Cell fn = *v, name = cells[head];
    // open() leaves at least one element after the head: its refinements.
    return path_walk::call_at(path, static_cast<uint32_t>(head), static_cast<uint32_t>(length), fn, name, nullptr,
                              stack::top, pos, end, code, sub, true);
  }
  for (int32_t i = head + 1; i < length; ++i) {
    const Cell* got = fast_step(*v, cells[i]);
    if (!got) return path_walk::walk(path, nullptr, pos, end, code, flags);
    if (!get && callable(type_of(*got))) {
      Cell fn = *got, name = cells[i], owner = *v;
      return path_walk::call_at(path, static_cast<uint32_t>(i), static_cast<uint32_t>(length), fn, name, &owner,
                                stack::top, pos, end, code, sub, i + 1 < length);
    }
    v = got;
  }
  place(*v, sub);
  return pos;
}

Cell* set_path(const Cell& path, Cell* value, Cell* pos, Cell* end, const Cell* code, Eval flags) {
  if (!trace::tracing) {
    switch (path_cache::write(path, value, has(flags, Eval::kCase), has(flags, Eval::kPush), false)) {
      case path_cache::kDone:
        return pos;
      case path_cache::kExitPending:
        return nullptr;
      case path_cache::kNotTaken:
        break;
    }
  }
  return path_walk::walk(path, value, pos, end, code, flags);
}

}  // namespace kiv::interp

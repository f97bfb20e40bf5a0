#include "runtime/core/ownership_table.h"

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/cycle.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/type_classes.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/series.h"
#include "runtime/core/stack.h"

namespace kiv::ownership {

namespace {

// The table, held as a hash!-tagged root cell whose fourth word is the
// table node: the collector marks the table (its arrays, its records and
// what they hold) through it and rewrites the node when it is renumbered.
Cell g_root{T_none, 0, 0, 0};

inline memory::Node table_node() { return has_type(g_root, T_hash) ? g_root.data3 : memory::kNullNode; }

// The event words, in the order of the Event enum.
const Cell* const kEventWords[] = {
    &words::append,  &words::appended, &gw::insert,  &words::inserted, &words::change,     &words::changed,
    &words::poke,    &words::poked,    &words::put,  &words::put_ed,   &gw::remove,        &words::removed,
    &words::clear,   &words::cleared,  &words::reverse, &words::reversed, &words::random, &words::randomized,
    &words::sort,    &words::sorted,   &words::swap, &words::swaped,   &words::trim,       &words::trimmed,
    &words::take,    &words::taken,    &words::move, &words::moved,
};
static_assert(sizeof kEventWords / sizeof kEventWords[0] == static_cast<size_t>(Event::moved) + 1,
              "one word per event");

// The types whose buffer can be owned.
bool is_ownable(TypeId t) { return type_class::any_series(t) || t == T_bitset; }

inline bool valid_buffer(memory::Node n) { return n != memory::kNullNode && memory::buffer_of(n) != nullptr; }

// The cell at [i] of a block's buffer, counted from the buffer's start;
// valid until the next allocation.
inline Cell* block_cell(memory::Node n, uint32_t i) {
  return reinterpret_cast<Cell*>(memory::buffer_of(n)->head_ptr()) + i;
}

inline uint32_t start_of(const Cell& block) { return series_head(block) < 0 ? 0u : static_cast<uint32_t>(series_head(block)); }

void sweep() {
  memory::Node t = table_node();
  if (t) hashtable::sweep(t, collector::is_marked);
}

// series! entry points.
const Cell* hook_owner_of(memory::Node node) { return owner_of(node); }
void hook_unbind(const Cell* series) { unbind(series); }
void hook_bind_owner(const Cell* series, const Cell* owner, const Cell* word) { bind_owner(series, owner, word); }

void bind_value(const Cell value, const Cell owner, const Cell word);

// Binds the fields of an object to [owner], each through its own word.
void bind_object_fields(const Cell obj, const Cell owner) {
  memory::Node ctx = obj.data1;
  if (context::cell_of(ctx)->header & context::kOwnerMark) return;
  memory::Node values = context::values_node(ctx);
  if (!values || cycle::find(values)) return;
  cycle::Scope scope(values);
  memory::Node owner_ctx = owner.data1;
  for (uint32_t i = 0; i < context::word_count(ctx); ++i) {
    Cell v = *context::value_at(ctx, static_cast<int32_t>(i));
    Cell w = *context::word_at(ctx, static_cast<int32_t>(i));
    w.header = T_word;
    if (has_type(v, T_object) && v.data1 == owner_ctx) continue;
    bind_value(v, owner, w);
  }
}

void bind_value(const Cell value, const Cell owner, const Cell word) {
  TypeId t = type_of(value);
  if (t == T_object) {
    bind_object_fields(value, owner);
    return;
  }
  if (!is_ownable(t)) return;
  memory::Node n = series_node(value);
  if (!valid_buffer(n)) return;
  if (!(memory::buffer_of(n)->flags & memory::kFlagOwned)) {
    memory::buffer_of(n)->flags |= memory::kFlagOwned;
    Cell* rec = hashtable::put_record(table_node(), n);
    rec[0] = value;
    rec[1] = owner;
    rec[2] = word;
  }
  if (!type_class::any_block(t) || cycle::find(n)) return;
  cycle::Scope scope(n);
  for (uint32_t i = start_of(value); i < memory::buffer_of(n)->length(); ++i) bind_value(*block_cell(n, i), owner, word);
}

void unbind_value(const Cell value) {
  TypeId t = type_of(value);
  if (t == T_object) {
    memory::Node ctx = value.data1;
    if (cycle::find(ctx) || (context::cell_of(ctx)->header & context::kOwnerMark)) return;
    if (!context::values_node(ctx)) return;
    cycle::Scope scope(ctx);
    for (uint32_t i = 0; i < context::word_count(ctx); ++i) unbind_value(*context::value_at(ctx, static_cast<int32_t>(i)));
    return;
  }
  if (!is_ownable(t)) return;
  memory::Node n = series_node(value);
  if (!valid_buffer(n)) return;
  memory::buffer_of(n)->flags &= ~memory::kFlagOwned;
  memory::Node table = table_node();
  if (!table) return;
  Cell* rec = hashtable::get_record(table, n);
  if (!rec) return;
  // The record stops referring to the owner before it goes.
  rec[0].header = T_unset;
  rec[1].header = T_unset;
  rec[2].header = T_unset;
  hashtable::remove_record(table, n);
  if (!type_class::any_block(t)) return;
  for (uint32_t i = start_of(value); i < memory::buffer_of(n)->length(); ++i) unbind_value(*block_cell(n, i));
}

}  // namespace

void init() {
  if (table_node()) return;
  memory::Node t = hashtable::make(kTableSizeHint, nullptr, hashtable::kOwnerRecords, 3);
  g_root = Cell{T_hash, 0, 0, t};
  collector::add_root_cell(&g_root);
  collector::add_sweeper(sweep);
  set_check_hook(check_owner, true);
  // The series! actions (reflect and modify of 'owned) reach the table
  // through these.
  series::owner_hooks.owner_of = hook_owner_of;
  series::owner_hooks.unbind = hook_unbind;
  series::owner_hooks.bind_owner = hook_bind_owner;
}

bool ready() { return table_node() != memory::kNullNode; }

memory::Node table() { return table_node(); }

const Cell* event_word(Event event) { return kEventWords[static_cast<size_t>(event)]; }

void bind(const Cell* value, const Cell* owner, const Cell* word) {
  // Copies first: the cells may lie in buffers that making the table moves.
  Cell v = *value;
  Cell o = *owner;
  Cell w = word && !has_type(*word, T_none) ? *word : cells::none_value;
  init();
  bind_value(v, o, w);
}

void bind_owner(const Cell* value, const Cell* owner, const Cell* word) {
  Cell o = *owner;
  bind(value, &o, word);
  if (has_type(o, T_object)) context::cell_of(o.data1)->header |= context::kOwnerMark;
}

void unbind(const Cell* value) { unbind_value(*value); }

void unbind_range(const Cell* block, int32_t position, int32_t count) {
  memory::Node n = series_node(*block);
  for (int32_t i = position; i < position + count; ++i) {
    if (i < 0 || static_cast<uint32_t>(i) >= memory::buffer_of(n)->length()) break;
    unbind_value(*block_cell(n, static_cast<uint32_t>(i)));
  }
}

Cell* owner_of(memory::Node node) {
  memory::Node table = table_node();
  if (!table || !node) return nullptr;
  Cell* rec = hashtable::get_record(table, node);
  return rec ? rec + 1 : nullptr;
}

bool check_owner(const Cell* value, Event event, const Cell* new_value, int32_t index, int32_t part) {
  TypeId t = type_of(*value);
  memory::Node key;
  if (t == T_object)
    key = value->data1;
  else if (is_ownable(t))
    key = series_node(*value);
  else
    return false;
  // A series buffer in the table carries the owned flag: the flag answers
  // for the many changes of series nobody owns, without a lookup.
  if (t != T_object && (!valid_buffer(key) || !(memory::buffer_of(key)->flags & memory::kFlagOwned)))
    return false;
  Cell* owner = owner_of(key);
  if (!owner || !object::is_object_type(type_of(*owner)) || owner->data3 == 0) return false;
  // Copies on the data stack: the record may move while the handler runs.
  Cell* saved = stack::top;
  Cell* o = stack::push(owner[0]);
  Cell* w = stack::push(owner[1]);
  Cell* target = stack::push(*value);
  Cell* fresh = stack::push(new_value ? *new_value : cells::none_value);
  object::fire_on_deep_change(o, w, target, event_word(event), fresh, index, part);
  stack::top = saved;
  return true;
}

}  // namespace kiv::ownership

// object! machinery: class ids, events records and the firing of
// on-change* and on-deep-change*, copying, merging and filling objects,
// and molding their bodies. The object! actions are in object_actions.cpp.
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/function.h"

#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership_table.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/object_internal.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::object {

// Set elsewhere at startup. When call_handler is empty, on-change* and on-deep-change* are never
// called.
Hooks hooks;

namespace {

// Pre-incremented by new_class_id, so the first id it hands out is kFirstClassId + 1.
uint32_t g_class_counter = kFirstClassId;

// The raw compare is a fast path. Otherwise two symbols count as the same when they resolve to the
// same symbol.
inline bool same_symbol(uint32_t a, uint32_t b) { return a == b || symbol::resolve(a) == symbol::resolve(b); }

inline bool is_handler_symbol(uint32_t s) {
  return same_symbol(s, words::on_change_s.data2) || same_symbol(s, words::on_deep_change_s.data2);
}

// An events record holds two cells: [0] describes on-change* and [1] describes on-deep-change*.
inline Cell* record_cells(memory::Node events) {
  return reinterpret_cast<Cell*>(memory::buffer_of(events)->head_ptr());
}

// The field index goes in the high 16 bits and the local count in the low 16. For example, index 3
// and count 2 pack to 0x00030002; a count above 0xFFFF is truncated.
inline uint32_t pack_slot(int32_t index, int32_t count) {
  return (static_cast<uint32_t>(index) << 16) | (static_cast<uint32_t>(count) & 0xFFFFu);
}

// Recounts the handler's local slots when its spec is not the one the
// recorded count was made for.
void refresh_locals(memory::Node events, int which, const Cell& handler) {
  Cell* slot = record_cells(events) + which;
  // data2 holds the spec node the count was made for. An unchanged spec keeps the stored count.
  if (slot->data2 == handler.data2) return;
  int32_t index = static_cast<int32_t>(slot->data1) >> 16;
  int32_t count = (handler.data2 ? function::count_locals(handler.data2, 0, false) : 0);
  // The slot is taken again after count_locals, in case the record's buffer moved during the
  // count.
  slot = record_cells(events) + which;
  slot->data1 = pack_slot(index, count);
  slot->data2 = handler.data2;
}

// Pushes the local slots of a handler: false for /local, then none.
void push_locals(int32_t count) {
  // For example, a count of 3 pushes false, none, none. A count of zero or less pushes nothing.
  if (count <= 0) return;
  stack::push(cells::false_value);
  for (int32_t i = 1; i < count; ++i) stack::push(cells::none_value);
}

// The word change hook: an assignment through word::set_in of a field of
// an object that has an events record.
void on_word_change(const Cell* owner, const Cell* word, const Cell* old_value, const Cell* new_value) {
  fire_on_change(owner, word, old_value, new_value);
}

// A copy of the types filter's test: a datatype! names one type, a
// typeset! holds a bit per type from its second word on.
bool type_in(const Cell& types, TypeId t) {
  // With datatype! the test is an equality against the type it names.
  if (has_type(types, T_datatype)) return datatype::denoted(types) == t;
  if (has_type(types, T_typeset)) {
    const uint8_t* bits = reinterpret_cast<const uint8_t*>(&types.data1);
    if (t / 8 >= 12) return false;
    // Bits run most-significant first from data1: type 10 is in byte 1 under mask 0x80 >> 2 =
    // 0x20. Types from 96 on are never in a typeset, since the bits span only 12 bytes.
    return (bits[t / 8] & (0x80u >> (t % 8))) != 0;
  }
  return false;
}

// The series that a deep copy without types filter copies: the text types
// and the block-likes but hash!.
bool copied_by_deep_copy(TypeId t) {
  // hash! is excluded, so a plain deep copy leaves hash! fields shared with the source.
  return t != T_hash && (type_class::any_string(t) || type_class::any_block(t));
}

// Copies the series value in field [i] of [ctx] deeply, keeping the cell's
// flags.
void copy_field(memory::Node ctx, int32_t i, bool deep) {
  Cell v = *context::value_at(ctx, i);
  Cell c = detail::copy_series(v, deep);
  // The new cell keeps the old cell's flag bits but takes the type of the copy.
  c.header = (v.header & ~kTypeMask) | type_of(c);
  *context::value_at(ctx, i) = c;
}

// Clones the function! in field [i] of [ctx] into [ctx].
void clone_field(memory::Node ctx, int32_t i) {
  // The function is pushed so it stays reachable while clone_function allocates. The clone is then
  // written back into the field.
  Cell* slot = stack::push(*context::value_at(ctx, i));
  clone_function(slot, ctx);
  *context::value_at(ctx, i) = *slot;
  stack::pop(1);
}

// Copies a buffer from the value's head into a new buffer of the same unit
// (the fallback of copy_series while the type has no copy action).
Cell copy_buffer(const Cell& v, bool deep) {
  memory::Node src = series_node(v);
  uint32_t unit = memory::buffer_of(src)->unit();
  uint32_t tail = memory::buffer_of(src)->length();
  // The head is clamped into [0, tail], so a negative or past-tail head copies nothing.
  uint32_t head = series_head(v) < 0 ? 0u : static_cast<uint32_t>(series_head(v));
  if (head > tail) head = tail;
  uint32_t n = tail - head;
  // At least one unit is allocated, so an empty source still gets a real buffer with tail 0.
  memory::Node fresh = memory::alloc_series(n ? n : 1, unit, 0);
  {
    memory::SeriesBuffer* from = memory::buffer_of(src);
    memory::SeriesBuffer* to = memory::buffer_of(fresh);
    if (n) std::memcpy(to->data(), from->head_ptr() + size_t{head} * unit, size_t{n} * unit);
    to->tail = n * unit;
  }
  Cell out = v;
  out.data1 = 0;
  out.data2 = fresh;
  // Strings and hash! get data3 cleared in the copy; other types keep the source's data3.
  if (type_class::any_string(type_of(v)) || has_type(v, T_hash)) out.data3 = 0;
  // Recursion happens only for deep copies of cell-unit block types. Text copies and shallow
  // copies stop here.
  if (!deep || unit != sizeof(Cell) || !type_class::any_block(type_of(v))) return out;
  Cell* keep = stack::push(out);
  // If the source is already on the cycle stack, the block contains itself. The stack is reset
  // before the error so a later copy starts clean.
  if (cycle::find(src)) {
    cycle::reset();
    fire(Err::internal_no_cycle);
  }
  cycle::Scope scope(src);
  for (uint32_t i = 0; i < n; ++i) {
    // The fresh buffer is read again on each pass because the nested copy_buffer allocates. Only
    // block-like items are copied; other cells stay as the shallow copy left them.
    Cell item = reinterpret_cast<Cell*>(memory::buffer_of(fresh)->head_ptr())[i];
    if (!type_class::any_block(type_of(item))) continue;
    Cell c = copy_buffer(item, true);
    c.header = (item.header & ~kTypeMask) | type_of(c);
    reinterpret_cast<Cell*>(memory::buffer_of(fresh)->head_ptr())[i] = c;
  }
  // The cell is read back from its stack slot, which the collector can see, rather than from the
  // local.
  out = *keep;
  stack::pop(1);
  return out;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------

namespace detail {

Cell copy_series(const Cell& v, bool deep) {
  // The type's own copy action is used when it has one. copy_buffer serves only types without one.
  auto fn = datatype::action<A_copy>(type_of(v));
  if (!fn) return copy_buffer(v, deep);
  // The value and a result slot are pushed so both stay reachable during the copy. The stack is
  // cut back to its earlier top afterwards.
  Cell* saved = stack::top;
  Cell* value = stack::push(v);
  Cell* result = stack::push(cells::none_value);
  Cell out = *fn(value, result, nullptr, deep, nullptr);
  stack::top = saved;
  return out;
}

}  // namespace detail

// ---- Small accessors -----------------------------------------------------------

bool is_object_type(int type) { return type == T_object || type == T_error || type == T_port; }

// Each call gives a new id; set_class_counter can move the sequence.
uint32_t new_class_id() { return ++g_class_counter; }
void set_class_counter(uint32_t value) { g_class_counter = value; }

int32_t find_word(const Cell& obj, const Cell& word) { return context::find_word(obj.data1, word.data2, true); }

const Cell* select_word(const Cell& obj, const Cell& word) {
  int32_t i = find_word(obj, word);
  // A missing word answers the shared none constant, not a new cell.
  return i < 0 ? &cells::none_value : context::value_at(obj.data1, i);
}

Cell* word_at(memory::Node ctx, int32_t index) { return context::word_at(ctx, index); }
Cell* first_word(const Cell& obj) { return context::word_at(obj.data1, 0); }
Cell* values(const Cell& obj) { return context::value_at(obj.data1, 0); }
uint32_t word_count(const Cell& obj) { return context::word_count(obj.data1); }

void clear_new_lines(memory::Node node) {
  memory::SeriesBuffer* b = memory::buffer_of(node);
  Cell* c = reinterpret_cast<Cell*>(b->head_ptr());
  // Clears the new-line flag on every cell of the series, from its head to its tail.
  for (uint32_t i = 0, n = b->length(); i < n; ++i) c[i].header &= ~kNewLineFlag;
}

void clear_changed_marks(memory::Node ctx) {
  for (uint32_t i = 0, n = context::word_count(ctx); i < n; ++i)
    context::word_at(ctx, static_cast<int32_t>(i))->header &= ~context::kChangedMark;
}

bool word_of_class(const Cell& word, uint32_t id) {
  memory::Node ctx = word::context_of(word);
  // An unbound word, or one without an index, never matches.
  if (!ctx || word::index_of(word) < 0) return false;
  const Cell* v = context::value_at(ctx, word::index_of(word));
  // A class matches when the word's value is an object! whose data2, the class id, equals id.
  return v && has_type(*v, T_object) && v->data2 == id;
}

bool value_of_class(memory::Node ctx, int32_t index, uint32_t id) {
  const Cell* v = context::value_at(ctx, index);
  return v && has_type(*v, T_object) && v->data2 == id;
}

// handler_index and handler_locals undo pack_slot. The index comes from the signed top half, so
// kNoHandler survives the round trip only if it fits in 16 bits.
int32_t handler_index(memory::Node events, int which) {
  return static_cast<int32_t>(record_cells(events)[which].data1) >> 16;
}

int32_t handler_locals(memory::Node events, int which) {
  return static_cast<int32_t>(record_cells(events)[which].data1 & 0xFFFFu);
}

// True only when the object has an events record and that record names an on-deep-change* field.
bool has_deep_handler(const Cell& obj) { return obj.data3 && handler_index(obj.data3, 1) != kNoHandler; }

// ---- Construction and events -----------------------------------------------------

Cell* init_cell(Cell* cell, uint32_t size) {
  // The new object has class id 0 and no events record. The context's owner cell is set to it, so
  // on-change* calls by context reach this object.
  memory::Node ctx = context::make(size, false, true, memory::kNullNode, context::kObject);
  *cell = Cell{T_object, ctx, 0, 0};
  *context::owner_of(ctx) = *cell;
  return cell;
}

Cell* push_new(uint32_t size) { return init_cell(stack::push(cells::none_value), size); }

memory::Node make_events_record(memory::Node spec1, memory::Node spec2, int32_t index1, int32_t count1,
                                int32_t index2, int32_t count2) {
  // Each cell keeps the handler's spec node next to its packed index and count, so refresh_locals
  // can tell when the handler was replaced.
  memory::Node n = memory::alloc_cells(2);
  memory::SeriesBuffer* b = memory::buffer_of(n);
  Cell* c = reinterpret_cast<Cell*>(b->data());
  c[0] = Cell{T_pair, pack_slot(index1, count1), spec1, 0};
  c[1] = Cell{T_pair, pack_slot(index2, count2), spec2, 0};
  b->tail = 2 * sizeof(Cell);
  return n;
}

// Scans every field name. If a name occurs twice, the later field wins. When neither handler name
// occurs, no record is made and the null node is answered.
memory::Node find_event_handlers(memory::Node ctx) {
  int32_t found[2] = {kNoHandler, kNoHandler};
  uint32_t names[2] = {words::on_change_s.data2, words::on_deep_change_s.data2};
  uint32_t n = context::word_count(ctx);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = context::word_at(ctx, static_cast<int32_t>(i))->data2;
    for (int k = 0; k < 2; ++k)
      if (same_symbol(s, names[k])) found[k] = static_cast<int32_t>(i);
  }
  if (found[0] == kNoHandler && found[1] == kNoHandler) return memory::kNullNode;
  memory::Node specs[2] = {0, 0};
  int32_t counts[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    if (found[k] == kNoHandler) continue;
    Cell v = *context::value_at(ctx, found[k]);
    // A handler field must hold a function! or routine!. Otherwise the error names the field as a
    // plain word along with the offending type.
    if (!has_type(v, T_function) && !has_type(v, T_routine)) {
      Cell w = *context::word_at(ctx, found[k]);
      w.header = T_word;
      fire(Err::script_bad_field_set, w, cells::make_datatype(type_of(v)));
    }
    specs[k] = v.data2;
    counts[k] = v.data2 ? function::count_locals(v.data2, 0, false) : 0;
  }
  return make_events_record(specs[0], specs[1], found[0], counts[0], found[1], counts[1]);
}

// Replaces any earlier record, or clears it when no handler is found. The owner cell is stored
// again because the object cell changed. Only an on-deep-change* handler binds the object as its
// own owner.
void install_events(Cell* obj) {
  memory::Node ctx = obj->data1;
  memory::Node events = find_event_handlers(ctx);
  obj->data3 = events;
  *context::owner_of(ctx) = *obj;
  if (events && handler_index(events, 1) != kNoHandler) ownership::bind_owner(obj, obj, nullptr);
}

Cell* push_from_context(memory::Node ctx, uint32_t id) {
  memory::Node values = context::values_node(ctx);
  // A context whose values series is still empty gets one unset value per word, with its buffer
  // grown first when too small.
  if (values && memory::buffer_of(values)->length() == 0) {
    uint32_t n = context::word_count(ctx);
    uint32_t bytes = n * sizeof(Cell);
    if (memory::buffer_of(values)->size < bytes) memory::expand_series_copy(values, bytes);
    memory::SeriesBuffer* b = memory::buffer_of(values);
    Cell* c = reinterpret_cast<Cell*>(b->head_ptr());
    for (uint32_t i = 0; i < n; ++i) c[i] = cells::unset_value;
    b->tail = b->head + bytes;
  }
  // The context's owner cell is updated to the new object, with the given class id and no events.
  Cell* obj = stack::push(Cell{T_object, ctx, id, 0});
  *context::owner_of(ctx) = *obj;
  return obj;
}

Cell* push_with_events(memory::Node ctx, memory::Node events, uint32_t id) {
  Cell* obj = stack::push(Cell{T_object, ctx, id, events});
  *context::owner_of(ctx) = *obj;
  return obj;
}

memory::Node attach_events(memory::Node ctx, int32_t index1, int32_t count1, int32_t index2, int32_t count2) {
  // Works on the last pushed cell, which must be the object that ctx belongs to. The spec nodes
  // start at 0, so the first firing of a handler that has a spec recounts its locals.
  Cell* obj = stack::last();
  memory::Node events = make_events_record(0, 0, index1, count1, index2, count2);
  obj->data3 = events;
  if (index2 != kNoHandler) ownership::bind_owner(obj, obj, nullptr);
  *context::owner_of(ctx) = *obj;
  return events;
}

void fire_on_change(const Cell* obj, const Cell* word, const Cell* old_value, const Cell* new_value) {
  Cell o = *obj;
  memory::Node events = o.data3;
  // Nothing happens without an events record or an on-change* field.
  if (!events) return;
  int32_t index = handler_index(events, 0);
  if (index == kNoHandler) return;
  memory::Node ctx = o.data1;
  Cell* saved = stack::top;
  Cell* handler = stack::push(*context::value_at(ctx, index));
  // Only a function! is called here. Any other value in the field is an error, raised after the
  // stack is restored.
  if (!has_type(*handler, T_function)) {
    Cell h = *handler;
    stack::top = saved;
    fire(Err::script_invalid_obj_evt, h);
  }
  refresh_locals(events, 0, *handler);
  int32_t locals = handler_locals(events, 0);
  // The handler gets the object, the field word, the old value, the new value and its local slots,
  // in that order. The word is turned into a plain word! and bound to this object when it is bound
  // elsewhere.
  Cell* self = stack::push(o);
  Cell* first = stack::push(*word);
  first->header = T_word;
  if (word::context_of(*first) != ctx) context::bind_word(ctx, first);
  stack::push(*old_value);
  stack::push(*new_value);
  push_locals(locals);
  if (hooks.call_handler) hooks.call_handler(handler, self->data1, &words::on_change_s, kOnChangeCallback, first);
  // The stack is restored whatever the handler pushed.
  stack::top = saved;
}

void fire_on_change_top(const Cell* obj, const Cell* word) {
  // The caller must push the new value first and then the old value, so the old value is on top.
  Cell* old_value = stack::top - 1;
  Cell* new_value = stack::top - 2;
  fire_on_change(obj, word, old_value, new_value);
}

void fire_on_change_owner(memory::Node ctx, const Cell* word) {
  // Uses the context's recorded owner cell as the object.
  Cell owner = *context::owner_of(ctx);
  fire_on_change_top(&owner, word);
}

void fire_on_change_word(const Cell* object_word, const Cell* word) {
  Cell obj = *word::get(object_word);
  fire_on_change_top(&obj, word);
}

void fire_on_deep_change(const Cell* owner, const Cell* owner_word, const Cell* target, const Cell* action,
                         const Cell* new_value, int32_t index, int32_t part) {
  Cell o = *owner;
  // Unlike fire_on_change, a missing events record is an error here.
  if (!o.data3) fire(Err::script_invalid_obj_evt, o);
  memory::Node events = o.data3;
  int32_t at = handler_index(events, 1);
  if (at == kNoHandler) return;
  Cell* saved = stack::top;
  Cell* handler = stack::push(*context::value_at(o.data1, at));
  // A field that no longer holds a function! is skipped silently, not reported.
  if (!has_type(*handler, T_function)) {
    stack::top = saved;
    return;
  }
  refresh_locals(events, 1, *handler);
  int32_t locals = handler_locals(events, 1);
  // The arguments go owner, owner word, target, action, new value (none when none is given),
  // index, part, then the locals.
  Cell* first = stack::push(o);
  stack::push(*owner_word);
  stack::push(*target);
  stack::push(*action);
  stack::push(new_value ? *new_value : cells::none_value);
  stack::push(cells::make_integer(index));
  stack::push(cells::make_integer(part));
  push_locals(locals);
  if (hooks.call_handler)
    hooks.call_handler(handler, first->data1, &words::on_deep_change_s, kOnDeepChangeCallback, first);
  stack::top = saved;
}

// ---- Copying and filling -----------------------------------------------------------

void deep_copy(const Cell* src_in, Cell* dst, bool deep, const Cell* types_in, bool new_events) {
  Cell* saved = stack::top;
  // Source and filter are kept on the stack so they stay reachable while the copy allocates.
  Cell* src = stack::push(*src_in);
  Cell* types = types_in ? stack::push(*types_in) : nullptr;
  memory::Node sctx = src->data1;
  uint32_t n = context::word_count(sctx);
  memory::Node ctx = context::make(n, false, true, sctx, context::kObject);
  // The word cells are rebound to the new context, so the fields' words resolve in the copy.
  for (uint32_t i = 0; i < n; ++i) context::word_at(ctx, static_cast<int32_t>(i))->data1 = ctx;
  *dst = Cell{static_cast<uint32_t>(type_of(*src)), ctx, src->data2, new_events ? 0u : src->data3};
  *context::owner_of(ctx) = *dst;
  if (n == 0) {
    stack::top = saved;
    return;
  }
  // Every value is first copied shallowly. The loops below then replace series and function fields
  // with copies.
  std::memcpy(context::value_at(ctx, 0), context::value_at(sctx, 0), size_t{n} * sizeof(Cell));
  // A deep copy without a filter copies text and block-like fields deeply and clones functions.
  // With a filter, or when shallow, functions are always cloned and only series whose type passes
  // the filter are copied.
  if (deep && !types) {
    for (uint32_t i = 0; i < n; ++i) {
      TypeId t = type_of(*context::value_at(ctx, static_cast<int32_t>(i)));
      if (copied_by_deep_copy(t))
        copy_field(ctx, static_cast<int32_t>(i), true);
      else if (t == T_function)
        clone_field(ctx, static_cast<int32_t>(i));
    }
  } else {
    for (uint32_t i = 0; i < n; ++i)
      if (has_type(*context::value_at(ctx, static_cast<int32_t>(i)), T_function)) clone_field(ctx, static_cast<int32_t>(i));
    if (types) {
      if (deep) {
        // The source context is pushed by hand, not through a scope. An error raised between push
        // and pop leaves it on the cycle stack.
        if (cycle::find(sctx)) {
          cycle::reset();
          fire(Err::internal_no_cycle);
        }
        cycle::push(sctx);
      }
      for (uint32_t i = 0; i < n; ++i) {
        TypeId t = type_of(*context::value_at(ctx, static_cast<int32_t>(i)));
        if (type_class::any_series(t) && type_in(*types, t)) copy_field(ctx, static_cast<int32_t>(i), deep);
      }
      if (deep) cycle::pop();
    }
  }
  if (new_events) install_events(dst);
  stack::top = saved;
}

void copy_values(memory::Node src, memory::Node dst, bool copy_plain) {
  uint32_t n = context::word_count(src);
  uint32_t m = context::word_count(dst);
  // Only the first min(n, m) fields are copied, matched by position and not by name.
  if (m < n) n = m;
  for (uint32_t i = 0; i < n; ++i) {
    Cell v = *context::value_at(src, static_cast<int32_t>(i));
    TypeId t = type_of(v);
    if (type_class::any_series(t)) {
      Cell c = detail::copy_series(v, true);
      c.header = (v.header & ~kTypeMask) | type_of(c);
      *context::value_at(dst, static_cast<int32_t>(i)) = c;
      // Copied blocks are rebound to dst, so their words refer to the target object.
      if (type_class::any_block(t)) {
        Cell* keep = stack::push(c);
        context::bind(keep, dst, true);
        stack::pop(1);
      }
    } else if (copy_plain) {
      *context::value_at(dst, static_cast<int32_t>(i)) = v;
    }
  }
}

bool merge_values(memory::Node dst, memory::Node src) {
  uint32_t before = context::word_count(dst);
  // Each source field is put into dst by name; names dst lacks are added as new fields.
  for (uint32_t i = 0; i < context::word_count(src); ++i) {
    Cell v = *context::value_at(src, static_cast<int32_t>(i));
    uint32_t s = context::word_at(src, static_cast<int32_t>(i))->data2;
    Cell* keep = stack::push(v);
    context::put(dst, s, *keep);
    stack::pop(1);
  }
  // Every series and function field of dst is then copied or cloned, including fields dst already
  // had.
  for (uint32_t i = 0; i < context::word_count(dst); ++i) {
    TypeId t = type_of(*context::value_at(dst, static_cast<int32_t>(i)));
    if (type_class::any_series(t))
      copy_field(dst, static_cast<int32_t>(i), true);
    else if (t == T_function)
      clone_field(dst, static_cast<int32_t>(i));
  }
  // True only when new words were added.
  return context::word_count(dst) > before;
}

void transfer_values(memory::Node src, memory::Node dst) {
  for (uint32_t i = 0; i < context::word_count(src); ++i) {
    uint32_t s = context::word_at(src, static_cast<int32_t>(i))->data2;
    int32_t j = context::find_word(dst, s, true);
    // Source fields whose names dst lacks are skipped; dst never grows.
    if (j < 0) continue;
    Cell v = *context::value_at(src, static_cast<int32_t>(i));
    if (type_class::any_series(type_of(v))) {
      Cell c = detail::copy_series(v, true);
      c.header = (v.header & ~kTypeMask) | type_of(c);
      v = c;
    }
    context::store(context::value_at(dst, j), v);
  }
}

void clone_function(Cell* fn, memory::Node ctx) {
  Cell* saved = stack::top;
  Cell f = *fn;
  memory::Node info = f.data3;
  Cell body = info ? *reinterpret_cast<Cell*>(memory::buffer_of(info)->head_ptr()) : cells::none_value;
  // The function's info block must hold a block! body in its first cell.
  if (!has_type(body, T_block)) fire(Err::script_bad_func_def, f);
  // A copy of the function's context record; the word table is shared.
  memory::Node fctx = memory::alloc_cells(2);
  {
    memory::SeriesBuffer* b = memory::buffer_of(fctx);
    std::memcpy(b->data(), memory::buffer_of(f.data1)->head_ptr(), 2 * sizeof(Cell));
    b->tail = 2 * sizeof(Cell);
    Cell* c = reinterpret_cast<Cell*>(b->data());
    // A record whose values live on the stack has its values reference cleared in the copy.
    if (c->header & context::kValuesOnStack) c->data2 = 0;
  }
  stack::push(Cell{T_object, fctx, 0, 0});  // keeps the record reachable
  Cell* copy = stack::push(detail::copy_series(body, true));
  copy->header = T_block;
  // The body is bound first to the object and then to the function's own context, so argument and
  // local words win over same-named fields.
  context::bind(copy, ctx, true);
  context::bind(copy, fctx, false);
  // Only the body cell is filled in the new info block. The other four cells, the op! source among
  // them, start unset.
  memory::Node fresh_info = memory::alloc_cells(5);
  {
    memory::SeriesBuffer* b = memory::buffer_of(fresh_info);
    Cell* c = reinterpret_cast<Cell*>(b->data());
    c[0] = *copy;
    for (int i = 1; i < 5; ++i) c[i] = cells::unset_value;
    b->tail = 5 * sizeof(Cell);
  }
  // The clone keeps the header and spec, and the context's owner cell is set to it.
  Cell result{f.header, fctx, f.data2, fresh_info};
  *context::owner_of(fctx) = result;
  *fn = result;
  stack::top = saved;
}

void set_many(const Cell* obj_in, const Cell* value_in, bool any, bool only, bool some) {
  Cell* saved = stack::top;
  Cell* obj = stack::push(*obj_in);
  Cell* value = stack::push(*value_in);
  memory::Node ctx = obj->data1;
  uint32_t n = context::word_count(ctx);
  // /only assigns the value as is to every field. A block assigns by position; an object assigns
  // by field name.
  bool from_block = !only && has_type(*value, T_block);
  bool from_object = !only && has_type(*value, T_object);

  // The value field [i] receives, or null when it keeps its own.
  auto supplied = [&](uint32_t i, Cell* out) -> bool {
    if (from_block) {
      *out = i < detail::block_length(*value) ? *detail::block_at(*value, i) : cells::none_value;
      return true;
    }
    if (from_object) {
      int32_t j = context::find_word(value->data1, context::word_at(ctx, static_cast<int32_t>(i))->data2, true);
      if (j < 0) return false;
      *out = *context::value_at(value->data1, j);
      return true;
    }
    *out = *value;
    return true;
  };

  // Without /any or /some, an unset value is refused before any field is stored, so a failing set
  // changes nothing. For a block, only positions the block covers are checked.
  if ((from_block || from_object) && !some && !any) {
    uint32_t limit = from_block ? detail::block_length(*value) : n;
    for (uint32_t i = 0; i < n && i < limit; ++i) {
      Cell v;
      if (supplied(i, &v) && has_type(v, T_unset)) {
        Cell w = *context::word_at(ctx, static_cast<int32_t>(i));
        w.header = T_word;
        stack::top = saved;
        fire(Err::script_need_value, w);
      }
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    Cell v;
    if (!supplied(i, &v)) continue;
    // /some skips none values from a block or object and leaves those fields as they were.
    if ((from_block || from_object) && some && has_type(v, T_none)) continue;
    Cell* word = context::word_at(ctx, static_cast<int32_t>(i));
    word->header |= context::kChangedMark;
    // Handler fields are stored without firing. For other fields on-change* runs after the store,
    // with old and new values kept on the stack.
    if (obj->data3 && !is_handler_symbol(word->data2)) {
      Cell* top = stack::top;
      Cell* old_value = stack::push(*context::value_at(ctx, static_cast<int32_t>(i)));
      Cell* fresh = stack::push(v);
      context::store(context::value_at(ctx, static_cast<int32_t>(i)), v);
      Cell w = *context::word_at(ctx, static_cast<int32_t>(i));
      fire_on_change(obj, &w, old_value, fresh);
      stack::top = top;
    } else {
      context::store(context::value_at(ctx, static_cast<int32_t>(i)), v);
    }
  }
  stack::top = saved;
}

bool construct_values(memory::Node ctx, const Cell* spec_in, bool only) {
  Cell* saved = stack::top;
  Cell* spec = stack::push(*spec_in);
  uint32_t before = context::word_count(ctx);
  uint32_t n = detail::block_length(*spec);
  uint32_t i = 0;
  while (i < n) {
    // Non-set-word cells are skipped. A run of set-words shares the value after it: [a: b: 1 c: 2]
    // gives a = b = 1 and c = 2. A run at the end gets none.
    if (!has_type(*detail::block_at(*spec, i), T_set_word)) {
      ++i;
      continue;
    }
    uint32_t run_end = i;
    while (run_end < n && has_type(*detail::block_at(*spec, run_end), T_set_word)) ++run_end;
    Cell v = run_end < n ? *detail::block_at(*spec, run_end) : cells::none_value;
    // Without /only, the words true, yes and on become true; false, no and off become false; none
    // becomes none!. Other words stay words.
    if (!only && has_type(v, T_word)) {
      uint32_t s = symbol::resolve(v.data2);
      if (s == symbol::resolve(sym::true_) || s == symbol::resolve(sym::yes) || s == symbol::resolve(sym::on))
        v = cells::true_value;
      else if (s == symbol::resolve(sym::false_) || s == symbol::resolve(sym::no) || s == symbol::resolve(sym::off))
        v = cells::false_value;
      else if (s == symbol::resolve(sym::none))
        v = cells::none_value;
    }
    Cell* keep = stack::push(v);
    for (uint32_t k = i; k < run_end; ++k) {
      uint32_t s = detail::block_at(*spec, k)->data2;
      // add_word_slot gives the index of the word's slot in ctx. The stored value has its new-line
      // flag cleared.
      int32_t index = context::add_word_slot(ctx, s);
      Cell value = *keep;
      value.header &= ~kNewLineFlag;
      *context::value_at(ctx, index) = value;
    }
    stack::pop(1);
    // Skips past the value that the run consumed.
    i = run_end + 1;
  }
  stack::top = saved;
  return context::word_count(ctx) > before;
}

Cell* construct(const Cell* spec, const Cell* proto, bool only) {
  // The result is pushed below the restore point, so it stays on the stack for the caller.
  Cell* result = stack::push(cells::none_value);
  Cell* saved = stack::top;
  Cell* s = stack::push(*spec);
  if (proto && has_type(*proto, T_object)) {
    // A prototype is deep-copied and gets its own events record. Otherwise a new object with room
    // for 4 words gets a fresh class id.
    deep_copy(proto, result, true, nullptr, true);
  } else {
    init_cell(result, 4);
    result->data2 = new_class_id();
  }
  construct_values(result->data1, s, only);
  stack::top = saved;
  return result;
}

int32_t mold_body(const Cell* obj_in, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                  bool indent, int32_t level, bool mold) {
  Cell obj = *obj_in;
  memory::Node ctx = obj.data1;
  uint32_t n = context::word_count(ctx);
  // An object with no fields writes nothing, not even the leading newline.
  if (n == 0) return limit;
  char separator;
  if (flat) {
    separator = ' ';
    indent = false;
  } else {
    separator = '\n';
    if (mold && !only) {
      string::append_char(buffer, '\n');
      --limit;
    }
    if (only) indent = false;
  }
  // The separator goes between shown fields: a skipped handler field at
  // the end leaves no trailing one.
  uint32_t last_shown = n - 1;
  // Handler fields at the end are excluded from last_shown, so no separator trails. A handler at
  // index 0 still counts.
  if (!all)
    while (last_shown > 0 && is_handler_symbol(context::word_at(ctx, static_cast<int32_t>(last_shown))->data2))
      --last_shown;
  cycle::Scope scope(ctx);
  Cell* saved = stack::top;
  for (uint32_t i = 0; i < n; ++i) {
    // Molding stops as soon as the limit is spent, which can leave a field unfinished.
    if (limit <= 0) break;
    Cell w = *context::word_at(ctx, static_cast<int32_t>(i));
    if (!all && is_handler_symbol(w.data2)) continue;
    if (indent) limit = cells::indent(buffer, level, limit);
    uint32_t before = string::length(*buffer);
    std::string name(symbol::name_view(w.data2));
    string::append_text(buffer, name);
    string::append_c_string(buffer, ": ");
    limit -= static_cast<int32_t>(string::length(*buffer) - before);
    Cell* value = stack::push(*context::value_at(ctx, static_cast<int32_t>(i)));
    // A value of type kTypeNone molds as unset.
    if (type_of(*value) == kTypeNone) *value = cells::unset_value;
    // A word! value gets a leading quote, so it reads back as a lit-word.
    if (has_type(*value, T_word)) {
      string::append_char(buffer, '\'');
      --limit;
    }
    limit = actions::mold(value, buffer, false, all, flat, part, limit, level);
    stack::top = saved;
    // With indentation every field ends with a newline. Otherwise only the fields before the last
    // shown one get a separator.
    if (indent || i < last_shown) {
      string::append_char(buffer, static_cast<uint32_t>(separator));
      --limit;
    }
  }
  return limit;
}

// ---- Shared by object! and error! actions --------------------------------------

int32_t compare_objects(Cell* a, Cell* b, int op) {
  memory::Node ca = a->data1, cb = b->data1;
  // Objects that share a context are equal. For kSame, any other pair answers -1.
  if (ca == cb) return 0;
  if (op == kSame) return -1;
  // Inside a cycle the pair compares equal only when both contexts are already being compared.
  if (cycle::find(ca)) return cycle::find(cb) ? 0 : -1;
  uint32_t na = context::word_count(ca), nb = context::word_count(cb);
  // Objects with fewer fields order first.
  if (na != nb) return na < nb ? -1 : 1;
  if (na == 0) return 0;
  cycle::Scope scope_a(ca);
  cycle::Scope scope_b(cb);
  Cell* saved = stack::top;
  int32_t r = 0;
  for (uint32_t i = 0; i < na && r == 0; ++i) {
    uint32_t sa = symbol::resolve(context::word_at(ca, static_cast<int32_t>(i))->data2);
    uint32_t sb = symbol::resolve(context::word_at(cb, static_cast<int32_t>(i))->data2);
    // Fields are compared by position. Differing names order by resolved symbol id.
    if (sa != sb) {
      r = sa < sb ? -1 : 1;
      break;
    }
    Cell* va = stack::push(*context::value_at(ca, static_cast<int32_t>(i)));
    Cell* vb = stack::push(*context::value_at(cb, static_cast<int32_t>(i)));
    TypeId ta = type_of(*va), tb = type_of(*vb);
    // Differing types are compared only when both are word types or both are number types.
    // Otherwise the type ids decide the order.
    if (ta != tb) {
      bool comparable = (type_class::any_word(ta) && type_class::any_word(tb)) ||
                        (type_class::any_number(ta) && type_class::any_number(tb));
      if (!comparable) {
        r = ta < tb ? -1 : 1;
        break;
      }
    }
    r = actions::compare_values(va, vb, op);
    stack::top = saved;
  }
  stack::top = saved;
  return r;
}

int32_t mold_with_prefix(Cell* obj, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                         int32_t indent, const char* prefix) {
  int32_t prefix_length = static_cast<int32_t>(std::strlen(prefix));
  // An object already being molded is shown as its prefix followed by "...]", which avoids endless
  // recursion.
  if (cycle::find(obj->data1)) {
    string::append_c_string(buffer, prefix);
    string::append_c_string(buffer, "...]");
    return limit - prefix_length - 4;
  }
  // With /only, neither the prefix nor the closing bracket is written.
  if (!only) {
    string::append_c_string(buffer, prefix);
    limit -= prefix_length;
  }
  limit = mold_body(obj, buffer, only, all, flat, part, limit, true, indent + 1, true);
  // Indents the closing bracket to the object's own level when not flat.
  if (!flat && indent > 0) limit = cells::indent(buffer, indent, limit);
  if (!only) {
    string::append_char(buffer, ']');
    --limit;
  }
  return limit;
}

// After this call, assignments through word::set_in to fields of objects that have an events
// record fire on-change*.
void install_change_hook() { word::set_change_hook(on_word_change); }

}  // namespace kiv::object

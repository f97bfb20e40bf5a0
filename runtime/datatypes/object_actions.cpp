// The object! actions: make, reflect, form, mold, eval-path, compare, copy,
// select, put and modify, and the registration of object!.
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
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/object_internal.h"
#include "runtime/core/stack.h"

namespace kiv::object {

namespace {

// Two symbols match when their ids are equal or when both resolve to the same canonical symbol, so
// spelling variants of one word name the same field.
inline bool same_symbol(uint32_t a, uint32_t b) { return a == b || symbol::resolve(a) == symbol::resolve(b); }

// A copy of a word-list entry as a plain word!, without its changed mark.
inline Cell plain_word(memory::Node ctx, uint32_t i) {
  Cell w = *context::word_at(ctx, static_cast<int32_t>(i));
  // Overwriting the whole header makes the copy a word! and drops the changed mark along with any
  // other header bits of the entry.
  w.header = T_word;
  return w;
}

// The miss rule of eval-path for a field that is absent or unset.
Cell* path_miss(Cell* element, Cell* path, bool get, bool last) {
  // Reading the last element with get answers unset instead of raising. In any other case, a miss
  // at the last element raises script/invalid-path and one in the middle raises script/unset-path.
  if (get && last) return const_cast<Cell*>(&cells::unset_value);
  Cell p = path ? *path : cells::none_value;
  if (last) fire(Err::script_invalid_path, p, *element);
  fire(Err::script_unset_path, p, *element);
}

}  // namespace

Cell* make(Cell* proto, Cell* spec, int) {
  // The result is pushed before it is filled because init_cell and deep_copy need a reachable
  // cell.
  Cell* result = stack::push(cells::none_value);
  bool from_object = has_type(*proto, T_object);
  if (!has_type(*spec, T_object) && !has_type(*spec, T_block)) fire(Err::syntax_malconstruct, *spec);
  if (from_object)
    deep_copy(proto, result, true, nullptr, false);
  else
    init_cell(result, 4);
  memory::Node ctx = result->data1;
  bool grew;
  if (has_type(*spec, T_object)) {
    // An object spec is merged without evaluation, and its new fields make the word list grow.
    grew = merge_values(ctx, spec->data1);
  } else {
    grew = context::collect_set_words(ctx, spec);
    context::bind(spec, ctx, true);
    // Only series values are copied here (copy_plain false), so the new object does not share the
    // prototype's series; plain values are already in place from deep_copy.
    if (from_object) copy_values(proto->data1, ctx, false);
    if (detail::block_length(*spec) > 0) {
      if (!hooks.eval_block) fire(Err::internal_not_done);
      // Whatever the evaluator leaves on the data stack is dropped by restoring the saved top.
      Cell* saved = stack::top;
      hooks.eval_block(spec);
      stack::top = saved;
    }
    // Marks set while the spec ran are cleared, so that reflect changed reports only later
    // assignments.
    clear_changed_marks(ctx);
    clear_new_lines(context::values_node(ctx));
  }
  // The class id is kept only when both hold: the object came from a prototype and no field was
  // added. For example, proto with field a made with [a: 2] keeps proto's id, while [b: 2] draws a
  // new one.
  result->data2 = (grew || !from_object) ? new_class_id() : proto->data2;
  // Events are installed last, after the spec has set any handler fields.
  install_events(result);
  return result;
}

Cell* reflect(Cell* obj, int field_symbol) {
  uint32_t field = symbol::resolve(static_cast<uint32_t>(field_symbol));
  memory::Node ctx = obj->data1;
  uint32_t n = context::word_count(ctx);
  // class, owner and events? answer a scalar; the other fields build a block of the n words or
  // values.
  if (field == symbol::resolve(sym::class_)) return stack::push(cells::make_integer(static_cast<int32_t>(obj->data2)));
  if (field == symbol::resolve(sym::owner))
    return stack::push(cells::make_logic((context::cell_of(ctx)->header & context::kOwnerMark) != 0));
  if (field == symbol::resolve(sym::events_q)) return stack::push(cells::make_logic(obj->data3 != 0));
  Cell* block;
  if (field == symbol::resolve(words::changed_symbol)) {
    block = detail::push_block(n);
    for (uint32_t i = 0; i < n; ++i)
      if (context::word_at(ctx, static_cast<int32_t>(i))->header & context::kChangedMark)
        detail::append(block, plain_word(ctx, i));
  } else if (field == symbol::resolve(sym::words)) {
    block = detail::push_block(n);
    for (uint32_t i = 0; i < n; ++i) detail::append(block, plain_word(ctx, i));
  } else if (field == symbol::resolve(sym::values)) {
    block = detail::push_block(n);
    for (uint32_t i = 0; i < n; ++i) detail::append(block, *context::value_at(ctx, static_cast<int32_t>(i)));
  } else if (field == symbol::resolve(sym::body)) {
    // Each field takes two cells, a set-word and its value, hence the capacity n * 2.
    block = detail::push_block(n * 2);
    for (uint32_t i = 0; i < n; ++i) {
      Cell w = plain_word(ctx, i);
      // The new-line flag puts each set-word at the start of a line when the block is molded.
      w.header = T_set_word | kNewLineFlag;
      detail::append(block, w);
      Cell v = *context::value_at(ctx, static_cast<int32_t>(i));
      v.header &= ~kNewLineFlag;
      // Words become lit-words and paths lit-paths so that evaluating the body yields the stored
      // value, e.g. a: 'b rather than a: b.
      if (has_type(v, T_word))
        v.header = T_lit_word;
      else if (has_type(v, T_path))
        cells::set_type(v, T_lit_path);
      detail::append(block, v);
    }
  } else {
    fire(Err::internal_not_done);
  }
  return block;
}

int32_t form(Cell* obj, Cell* buffer, Cell* part, int32_t limit) {
  // When the object is already being molded higher up, the cycle marker writes instead of the body
  // and its limit is answered.
  if (cycle::mold_marker(obj, buffer, &limit, false)) return limit;
  return mold_body(obj, buffer, false, false, false, part, limit, false, 0, false);
}

int32_t mold(Cell* obj, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return mold_with_prefix(obj, buffer, only, all, flat, part, limit, indent, "make object! [");
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool, bool get, bool last,
                bool) {
  if (!type_class::plain_word(type_of(*element)))
    fire(Err::script_invalid_path, path ? *path : cells::none_value, *element);
  Cell obj = *parent;
  memory::Node ctx = obj.data1;
  bool self_word = same_symbol(element->data2, sym::self);
  // The element is rebound when it belongs to another context, or when it is unbound and is not
  // self. The binding found is written back into the caller's word.
  if (word::context_of(*element) != ctx || (word::index_of(*element) < 0 && !self_word)) {
    int32_t index = context::find_word(ctx, element->data2, true);
    if (index < 0) {
      if (!self_word) return path_miss(element, path, get, last);
      // An unfound self gets index -1, which reads as the object itself.
      index = -1;
    }
    element->data1 = ctx;
    element->data3 = static_cast<uint32_t>(index);
  }
  int32_t index = word::index_of(*element);
  if (value) {
    if (index < 0) fire(Err::script_invalid_path, path ? *path : cells::none_value, *element);
    Cell* saved = stack::top;
    Cell* fresh = stack::push(*value);
    // The old value is kept only when the object has an events record. Both cells sit on the data
    // stack so they stay reachable during the handler call.
    Cell* old_value = obj.data3 ? stack::push(*context::value_at(ctx, index)) : nullptr;
    word::set_in(element, *fresh, ctx, false);
    if (old_value) fire_on_change(&obj, element, old_value, fresh);
    stack::top = saved;
    return value;
  }
  // Index -1 stands for self: the context's owner cell, which holds the object.
  if (index < 0) return context::owner_of(ctx);
  Cell* v = context::value_at(ctx, index);
  if (has_type(*v, T_unset)) return path_miss(element, path, get, last);
  return v;
}

int32_t compare(Cell* a, Cell* b, int op) {
  // Any right operand other than object! is not comparable.
  if (!has_type(*b, T_object)) return kNotComparable;
  return compare_objects(a, b, op);
}

Cell* copy(Cell* obj, Cell* result, Cell* part, bool deep, Cell* types) {
  if (part) fire(Err::script_invalid_refine_arg, refs::part, *part);
  // A copy gets its own events record rather than sharing the source's.
  deep_copy(obj, result, deep, types, true);
  return result;
}

Cell* select(Cell* obj, Cell* value, Cell*, bool, bool, bool, bool, Cell*, Cell*, bool, bool) {
  if (!type_class::plain_word(type_of(*value))) fire(Err::script_invalid_type, cells::make_datatype(type_of(*value)));
  // An absent field answers the shared none cell.
  return const_cast<Cell*>(select_word(*obj, *value));
}

Cell* put(Cell* obj, Cell* key, Cell* value, bool case_sensitive) {
  if (!has_type(*key, T_word)) fire(Err::script_invalid_key_type, cells::make_datatype(type_of(*key)));
  // put goes through eval_path as the last element with a value, so it assigns and fires
  // on-change*. An absent key raises script/invalid-path.
  return eval_path(obj, key, value, nullptr, nullptr, nullptr, 0, case_sensitive, false, true, false);
}

Cell* modify(Cell* obj, Cell* field, Cell* value, bool) {
  // Only a word names a field: any other value's payload is not a symbol.
  if (!word::any_word_type(type_of(*field))) fire(Err::script_invalid_arg, *field);
  // Three fields are handled: changed accepts only none and clears the marks; owner makes the
  // object its own owner; owned unbinds with none, or binds to the owner and word in the first two
  // cells of a block. Any other value does nothing.
  uint32_t s = symbol::resolve(field->data2);
  if (s == symbol::resolve(words::changed_symbol)) {
    if (!has_type(*value, T_none)) fire(Err::script_invalid_arg, *value);
    clear_changed_marks(obj->data1);
  } else if (s == symbol::resolve(sym::owner)) {
    ownership::bind_owner(obj, obj, nullptr);
  } else if (s == symbol::resolve(sym::owned)) {
    if (has_type(*value, T_none)) {
      ownership::unbind(obj);
    } else if (has_type(*value, T_block) && detail::block_length(*value) >= 2) {
      // block_at cells are valid only until the next allocation, so both are copied onto the data
      // stack before bind_owner runs.
      Cell* owner = stack::push(*detail::block_at(*value, 0));
      Cell* word = stack::push(*detail::block_at(*value, 1));
      ownership::bind_owner(obj, owner, word);
      stack::pop(2);
    }
  }
  return value;
}

}  // namespace kiv::object

namespace kiv {

void init_type_object() {
  datatype::register_type(datatype::Registration(T_object, "object!")
                              .own<A_make>(object::make)
                              .own<A_reflect>(object::reflect)
                              .own<A_form>(object::form)
                              .own<A_mold>(object::mold)
                              .own<A_eval_path>(object::eval_path)
                              .own<A_compare>(object::compare)
                              .own<A_copy>(object::copy)
                              .own<A_put>(object::put)
                              .own<A_select>(object::select)
                              .own<A_modify>(object::modify));
  // Without this hook, field assignments would not reach on-change*.
  object::install_change_hook();
}

}  // namespace kiv

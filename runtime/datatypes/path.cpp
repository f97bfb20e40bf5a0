/*
 * Registers path! and its three prefixed kinds, and supplies the path! actions that differ from
 * block!'s. make sizes an empty path from a number or converts a block-like spec through
 * block::to. to wraps a map!, object! or typeset! as a one-element path. form and mold share one
 * element loop that writes "/" between elements. The lit, get and set molders wrap path mold and
 * charge their one extra character against the limit. The prefixed kinds own only mold, and the
 * remaining actions come through the registration's inherit lists.
 */
#include "runtime/datatypes/path.h"

#include <algorithm>

#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::path {

// The header is assigned after block::init_cell so the cell is typed path! only once its buffer
// exists.
Cell* init_cell(Cell* cell, int32_t capacity) {
  block::init_cell(cell, capacity);
  cell->header = T_path;
  return cell;
}

// The header is assigned whole, so any flag bits the cell carried are lost before the copy is
// pushed.
Cell* push(Cell* cell, TypeId type) {
  cell->header = type;
  return stack::push(*cell);
}

// A numeric spec only sizes the buffer. For example 3.7 gives capacity 3, and 0 or a negative
// number gives capacity 1. The header is then set to the requested type. A block-like spec is
// converted, and any other spec fires script_bad_make_arg.
Cell* make(Cell* proto, Cell* spec, int type) {
  int t = type_of(*spec);
  if (type_class::any_number(t)) {
    int32_t n;
    if (t == T_integer) {
      n = static_cast<int32_t>(spec->data2);
    } else {
      double d = cell_float(*spec);
      // The bounds sit just outside the int32 range, so every float that truncates into an int32
      // passes. NaN fails both comparisons and fires.
      if (!(d > -2147483649.0 && d < 2147483648.0)) fire(Err::script_out_of_range, *spec);
      n = static_cast<int32_t>(d);
    }
    init_cell(proto, n <= 0 ? 1 : n);
    proto->header = static_cast<uint32_t>(type);
    return proto;
  }
  if (series::any_block(t)) return block::to(proto, spec, type);
  fire(Err::script_bad_make_arg, cells::make_datatype(type), *spec);
}

// A map!, object! or typeset! is kept whole as the single element of a fresh stack cell rather
// than [proto]. The new cell has capacity 1 and is retyped to [type].
Cell* to(Cell* proto, Cell* spec, int type) {
  int t = type_of(*spec);
  if (t == T_map || t == T_object || t == T_typeset) {
    Cell* made = init_cell(stack::push(cells::unset_value), 1);
    block::append_copy(made, *spec);
    made->header = static_cast<uint32_t>(type);
    return made;
  }
  return block::to(proto, spec, type);
}

namespace {

// The element loop of form and mold: each element, "/" between them. The
// head is not clamped: a head past the tail gives nothing.
int32_t each_element(Cell* p, Cell* buffer, bool mold, bool only, bool all, bool flat, Cell* part, int32_t limit) {
  // When cycle::mold_marker answers true, the elements are not written and its adjusted limit is
  // answered.
  if (cycle::mold_marker(p, buffer, &limit, mold)) return limit;
  cycle::Scope scope(series_node(*p));
  // A negative head starts at element 0, and the buffer length is read again on each pass.
  for (int32_t i = std::max(series_head(*p), 0); i < series::buffer_length(*p); ++i) {
    Cell* element = stack::push(*block::cell_at(*p, i));
    limit = mold ? actions::mold(element, buffer, only, all, flat, part, limit, 0)
                 : actions::form(element, buffer, part, limit);
    stack::pop(1);
    // With /part, output stops as soon as the limit runs out, before any separator.
    if (part && limit <= 0) return limit;
    // The slash goes only between elements and costs one from the limit, so [a b c] writes a/b/c.
    if (i + 1 < series::buffer_length(*p)) {
      string::append_char(buffer, '/');
      --limit;
    }
  }
  return limit;
}

}  // namespace

int32_t form(Cell* p, Cell* buffer, Cell* part, int32_t limit) {
  return each_element(p, buffer, false, false, false, false, part, limit);
}

int32_t mold(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t) {
  return each_element(p, buffer, true, only, all, flat, part, limit);
}

int32_t mold_lit(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t) {
  string::append_char(buffer, '\'');
  return mold(p, buffer, only, all, flat, part, limit - 1, 0);
}

int32_t mold_get(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t) {
  string::append_char(buffer, ':');
  return mold(p, buffer, only, all, flat, part, limit - 1, 0);
}

// The suffix comes after the path, so its one character is charged after mold answers.
int32_t mold_set(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t) {
  limit = mold(p, buffer, only, all, flat, part, limit, 0);
  string::append_char(buffer, ':');
  return limit - 1;
}

// Delegates to the copy action registered for block!, fetched from the action table.
Cell* copy(Cell* p, Cell* result, Cell* part, bool deep, Cell* types) {
  auto block_copy = reinterpret_cast<action_fn::Copy>(actions::get_action(T_block, A_copy));
  return block_copy(p, result, part, deep, types);
}

namespace {

// The slots the three prefixed types inherit from path!.
datatype::Registration derived(TypeId id, const char* name, action_fn::Mold molder) {
  return datatype::Registration(id, name)
      .inherit({A_make})
      .inherit_range(A_reflect, A_form)
      .inherit({A_eval_path, A_compare})
      .inherit_range(A_append, A_poke)
      .inherit_range(A_put, A_select)
      .inherit_range(A_skip, A_take)
      .inherit({A_modify})
      .own<A_mold>(molder);
}

}  // namespace

}  // namespace kiv::path

namespace kiv {

void init_type_path() {
  using namespace path;
  datatype::register_type(datatype::Registration(T_path, "path!")
                              .inherit({A_reflect, A_eval_path, A_compare})
                              .inherit_range(A_append, A_clear)
                              .inherit_range(A_find, A_select)
                              .inherit_range(A_skip, A_take)
                              .inherit({A_modify})
                              .own<A_make>(make)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_copy>(path::copy));
}

// The three kinds differ only in the molder passed to derived.
void init_type_lit_path() { datatype::register_type(path::derived(T_lit_path, "lit-path!", path::mold_lit)); }
void init_type_set_path() { datatype::register_type(path::derived(T_set_path, "set-path!", path::mold_set)); }
void init_type_get_path() { datatype::register_type(path::derived(T_get_path, "get-path!", path::mold_get)); }

}  // namespace kiv

// The general walk of a path: the head word's value, then one eval-path
// action per selector, calling a function met along the way (the rest of
// the path being its refinements) unless the path is read or set. The
// entry points (eval_path, set_path) are in path_cache.cpp, which takes
// the plain cases itself and leaves the rest here.
#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/path_cache.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::path_walk {

namespace {

inline bool callable(TypeId t) { return t == T_native || t == T_action || t == T_function || t == T_routine; }

inline bool block_like(TypeId t) {
  return t == T_block || t == T_paren || t == T_hash || t == T_path || t == T_lit_path || t == T_set_path ||
         t == T_get_path;
}

Cell element_at(memory::Node node, uint32_t i) {
  return reinterpret_cast<Cell*>(memory::buffer_of(node)->head_ptr())[i];
}

// The enter and exit trace events of a path: its head or tail position.
bool report_path(uint32_t event, const Cell& path, uint32_t index, const Cell* result) {
  Cell* at = reinterpret_cast<Cell*>(memory::buffer_of(series_node(path))->head_ptr()) + index;
  return trace::report(event, &path, at, result, nullptr);
}

}  // namespace

bool report_exit(const Cell& path, uint32_t length, const Cell* result) {
  return report_path(trace::kExit, path, length, result);
}

Cell* walk(const Cell& path_value, Cell* value_at, Cell* pos, Cell* end, const Cell* code, Eval flags) {
  bool set = value_at != nullptr;
  bool get = has(flags, Eval::kGet);
  bool sub = has(flags, Eval::kPush);
  bool case_sensitive = has(flags, Eval::kCase);
  Cell* start = stack::top;
  // The path itself, its parent chain and selectors live in stack cells.
  Cell* path = stack::push(path_value);
  memory::Node node = series_node(*path);
  uint32_t head = series_head(*path) < 0 ? 0 : static_cast<uint32_t>(series_head(*path));
  uint32_t length = memory::buffer_of(node)->length();
  if (head >= length) fire(Err::script_empty_path);
  if (trace::tracing && !report_path(trace::kEnter, path_value, head, nullptr)) return nullptr;
  Cell first = element_at(node, head);
  if (!has_type(first, T_word)) fire(Err::script_word_first, *path);
  Cell value = *word_value(first);
  if (callable(type_of(value))) {
    if (set) fire(Err::script_invalid_path_set, *path);
    if (get) fire(Err::script_invalid_path_get, *path);
    // A tracer's report may have shortened the code.
    return call_at(path_value, head, length, value, first, nullptr, start, pos, live_end(code, pos, end), code, sub,
                   head + 1 < memory::buffer_of(node)->length());
  }
  if (has_type(value, T_unset)) fire(Err::script_unset_path, *path, first);

  Cell* parent = stack::push(value);
  // Where the parent value is stored (a context's value, a block's cell,
  // an object's field): each step works on the stored value, so that
  // setting a component of an immediate value (p/x: 5 on a pair, t/hour:
  // on a time) changes the value where it lives. The pointer keeps its
  // buffer in place during collections.
  Cell* parent_ref = word_value(first);
  Cell* grand = stack::push(cells::none_value);
  Cell* previous = stack::push(first);
  if (first.data1 && first.data1 != context::global()) {
    Cell owner = *context::owner_of(first.data1);
    if (!has_type(owner, T_object)) *grand = owner;
  }
  bool grand_given = !has_type(*grand, T_none);
  for (uint32_t i = head + 1; i < length; ++i) {
    Cell el = element_at(node, i);
    Cell* selector = stack::push(el);
    if (has_type(el, T_get_word)) {
      *selector = *word_value(el);
    } else if (has_type(el, T_paren)) {
      stack::top = selector;
      if (!eval_block(el, false)) return nullptr;
      selector = stack::top - 1;
    }
    if (has_type(*selector, T_unset)) fire(Err::script_unset_path, *path, el);
    bool last = i + 1 == length;
    Cell* store = set && last ? value_at : nullptr;
    bool notify = false;
    if (store && i - head >= 2) {
      TypeId g = type_of(*grand);
      notify = (g == T_object && grand->data3 != 0 && has_type(*previous, T_word)) || block_like(g);
    }
    auto step = reinterpret_cast<action_fn::EvalPath>(datatype::action_slot(type_of(*parent_ref), A_eval_path));
    if (!step) {
      if (i == head + 1) fire(Err::script_bad_path_type2, el, cells::make_datatype(type_of(*parent)));
      fire(Err::script_bad_path_type, *path, cells::make_datatype(type_of(*parent)), *path);
    }
    Cell* got = step(parent_ref, selector, store, path, grand_given || i > head + 1 ? grand : nullptr, previous,
                     static_cast<int>(i - head - 1), case_sensitive, get, last, notify);
    // A component store (b/1/x: on a pair, a time's or date's field...)
    // writes the parent in place, a cell of the block it was picked from.
    if (store && block_like(type_of(*grand))) memory::cells_changed(series_node(*grand));
    Cell selected = *got;
    if (!set && !get && callable(type_of(selected))) {
      Cell owner = *parent;
      // The path's parens may have shortened the code.
      return call_at(path_value, i, length, selected, el, &owner, start, pos, live_end(code, pos, end), code, sub,
                     i + 1 < memory::buffer_of(node)->length());
    }
    *grand = *parent;
    *parent = selected;
    parent_ref = got;
    *previous = el;
    stack::top = selector;
  }
  Cell result = *parent;
  stack::top = start;
  stack::push(result);
  if (!sub && start != stack::arguments) *stack::arguments = result;
  if (trace::tracing && !report_path(trace::kExit, path_value, length, &result)) return nullptr;
  return pos;
}

}  // namespace kiv::interp::path_walk

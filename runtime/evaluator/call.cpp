// Function calls: the argument descriptor, argument fetching with its type
// checks, refinements written in paths, infix calls, and the running of
// natives, actions and function bodies.
#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/core/word_table.h"
#include "library/routines.h"
#include "runtime/datatypes/logic.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/datatypes/function.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp {

namespace {

constexpr int kMaxRefinements = 32;
// The bit that marks a typeset cell as an argument descriptor entry kind.
constexpr uint32_t kKindShift = 20;

Cell name_word_of(const Cell* name) {
  if (name && word::any_word_type(type_of(*name))) return *name;
  return word::make_global(stack::anon_symbol);
}

inline bool is_words_entry(TypeId t) { return t == T_word || t == T_get_word || t == T_lit_word; }

// Appends the typeset of an argument's type block (or the default set)
// to the descriptor [out] and answers a copy of it.
Cell add_typeset(Cell* out, const Cell* types) {
  Cell* ts = types ? typeset::add_from_spec(out, types) : typeset::add_default_to_block(out);
  return *ts;
}

// Builds the argument descriptor of [f] from its spec block.
Cell build_descriptor(const Cell& f) {
  bool native = has_type(f, T_native) || has_type(f, T_action);
  Cell spec;
  set_series(spec, T_block, f.data2, 0);
  Cell* out = stack::push(Cell{T_none, 0, 0, 0});
  set_series(*out, T_block, memory::alloc_cells(8), 0);
  Cell* s = stack::push(spec);
  uint32_t length = memory::buffer_of(series_node(*s))->length();
  auto at = [&](uint32_t i) { return reinterpret_cast<Cell*>(memory::buffer_of(series_node(*s))->head_ptr())[i]; };
  int refinements = 0;
  bool locals = false;
  for (uint32_t i = 0; i < length; ++i) {
    Cell item = at(i);
    TypeId t = type_of(item);
    if (is_words_entry(t) && !locals) {
      const Cell* types = nullptr;
      Cell next;
      if (i + 1 < length && has_type(next = at(i + 1), T_block)) types = &next;
      add_typeset(out, types);
      uint32_t kind = t == T_word ? fn::kEvaluated : t == T_get_word ? fn::kUnevaluated : fn::kQuoted;
      Cell* last = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*out))->tail_ptr()) - 1;
      last->header |= kind << kKindShift;
    } else if (t == T_refinement) {
      if (symbol::resolve(item.data2) == symbol::resolve(refs::local.data2)) {
        locals = true;
        int32_t count = 1;
        for (uint32_t j = i + 1; j < length && !has_type(at(j), T_set_word); ++j)
          if (has_type(at(j), T_word)) ++count;
        *cells::alloc_tail(out) = cells::make_integer(count);
      } else if (!locals) {
        ++refinements;
        Cell r = item;
        r.data3 = native ? static_cast<uint32_t>(refinements) : 0xFFFFFFFFu;
        *cells::alloc_tail(out) = r;
      }
    } else if (t == T_set_word) {
      if (symbol::resolve(item.data2) != symbol::resolve(kiv::sym::return_)) fire(Err::script_bad_func_def, item);
      if (locals) continue;
      const Cell* types = nullptr;
      Cell next;
      if (i + 1 < length && has_type(next = at(i + 1), T_block)) types = &next;
      add_typeset(out, types);
      Cell* last = reinterpret_cast<Cell*>(memory::buffer_of(series_node(*out))->tail_ptr()) - 1;
      last->header |= fn::kReturnSpec << kKindShift;
    }
  }
  if (native && refinements > 0) *cells::alloc_tail(out) = cells::make_integer(refinements);
  Cell result = *out;
  stack::pop(2);
  return result;
}

}  // namespace

Cell fn::descriptor(const Cell& f) {
  Cell* cache = function::info_of(f) + function::kArgCache;
  if (has_type(*cache, T_block)) return *cache;
  Cell d = build_descriptor(f);
  function::info_of(f)[function::kArgCache] = d;  // re-read: building allocated
  return d;
}

namespace {

struct CallSite {
  const Cell* code;
  Cell* end;
  Cell* live;     // [end] cut to the code's tail ...
  uint32_t seen;  // ... as it stood when epoch::shrinks had this value
  const Cell* name;
  bool infix;
  int apply_flags;
};

// The word naming argument [i] of the callee, for error reports.
Cell argument_word(const Cell& f, int i) {
  memory::Node words;
  if (has_type(f, T_native) || has_type(f, T_action)) {
    Cell ctx = function::info_of(f)[0];  // a context! cell: data1 its word table
    if (!has_type(ctx, T_context)) return cells::none_value;
    words = word_table::words(ctx.data1);
  } else {
    words = context::words_node(f.data1);
  }
  memory::SeriesBuffer* b = memory::buffer_of(words);
  if (static_cast<uint32_t>(i) >= b->length()) return cells::none_value;
  return reinterpret_cast<Cell*>(b->head_ptr())[i];
}

// Fetches one argument of [kind] from the code and pushes it.
Cell* fetch_one(Cell* pos, CallSite& site, uint32_t kind, const Cell& ts, const Cell& f, int i) {
  // The arguments before this one may have shortened the code.
  if (site.seen != epoch::shrinks) {
    site.seen = epoch::shrinks;
    site.live = live_end(site.code, pos, site.end);
  }
  Cell* end = site.live;
  if (pos >= end) {
    if (kind == fn::kQuoted && typeset::has(ts, T_unset)) {
      stack::push(cells::unset_value);
      return pos;
    }
    if (site.apply_flags) {
      stack::push(cells::none_value);
      return pos;
    }
    fire(Err::script_no_arg, name_word_of(site.name), argument_word(f, i));
  }
  switch (kind) {
    case fn::kEvaluated:
      // A value that is its own result, not followed by a word that could
      // be an operator, is pushed as the expression's value at once.
      if (!trace::tracing && self_evaluating(type_of(*pos)) &&
          (site.infix || pos + 1 >= end || !has_type(pos[1], T_word))) {
        stack::push(*pos);
        return pos + 1;
      }
      if (site.apply_flags & 4) {
        stack::push(*pos);
        return pos + 1;
      }
      return eval_expression(pos, end, site.code, when(site.infix, Eval::kNoInfix) | Eval::kPush);
    case fn::kUnevaluated:
      stack::push(*pos);
      return pos + 1;
    default: {
      Cell v = *pos;
      if (has_type(v, T_paren)) {
        stack::push_frame(stack::kNativeFrame | stack::kInterpreted, stack::anon_symbol);
        if (!eval_block(v, true)) return nullptr;
        stack::unwind();
      } else if (has_type(v, T_get_word)) {
        stack::push(*word_value(v));
      } else if (has_type(v, T_get_path)) {
        Cell* after = eval_path(v, pos + 1, end, site.code, Eval::kGet | Eval::kPush);
        if (!after) return nullptr;
        return pos + 1;
      } else {
        stack::push(v);
      }
      return pos + 1;
    }
  }
}

[[noreturn, gnu::noinline, gnu::cold]] void type_error(const Cell& value, const CallSite& site, const Cell& f,
                                                     int i) {
  fire(Err::script_expect_arg, name_word_of(site.name), cells::make_datatype(type_of(value)), argument_word(f, i));
}

inline void check_type(const Cell& ts, const Cell& value, const CallSite& site, const Cell& f, int i) {
  if (__builtin_expect(!typeset::has(ts, type_of(value)), 0)) type_error(value, site, f, i);
}


// Fetches the arguments of [f] per its descriptor and, for natives and
// actions, calls it. The caller pushed the call's frame. [path] (or null)
// holds the refinements after its head position.
Cell* fetch_args(const Cell& f, Cell* pos, CallSite& site, const Cell* path) {
  bool native = has_type(f, T_native) || has_type(f, T_action);
  // In infix mode the left operand is already the first argument cell:
  // step over it before anything else is pushed.
  if (site.infix) stack::top = stack::arguments + 1;
  // The descriptor stays reachable through the function's own value, and
  // this pointer into it keeps its buffer in place during collections.
  const Cell& cached = function::info_of(f)[function::kArgCache];
  memory::Node dnode = series_node(has_type(cached, T_block) ? cached : fn::descriptor(f));
  memory::SeriesBuffer* dbuf = memory::buffer_of(dnode);
  const Cell* desc = reinterpret_cast<const Cell*>(dbuf->head_ptr());
  auto entry = [desc](uint32_t i) -> const Cell& { return desc[i]; };
  uint32_t count = dbuf->length();

  int32_t refs[kMaxRefinements];
  int refinement_count = 0;
  bool in_refinements = false;
  int32_t locals = 0;
  bool infix_first = site.infix;
  int cell_index = 0;  // the function's argument cells, in spec order
  for (uint32_t i = 0; i < count; ++i) {
    const Cell& e = desc[i];
    switch (type_of(e)) {
      case T_typeset: {
        uint32_t kind = fn::arg_kind(e);
        if (kind == fn::kReturnSpec) continue;
        if (in_refinements) {
          if (!native) stack::push(cells::none_value);
        } else if (infix_first) {
          infix_first = false;
          check_type(e, *stack::arguments, site, f, cell_index);
        } else {
          pos = fetch_one(pos, site, kind, e, f, cell_index);
          if (!pos) return nullptr;
          check_type(e, stack::top[-1], site, f, cell_index);
        }
        ++cell_index;
        break;
      }
      case T_refinement:
        in_refinements = true;
        if (native) {
          if (refinement_count < kMaxRefinements) refs[refinement_count++] = -1;
        } else {
          stack::push(cells::false_value);
        }
        ++cell_index;
        break;
      case T_integer:
        if (!native) locals = static_cast<int32_t>(e.data2);
        break;
      default:
        break;
    }
  }

  // Refinements written in the path, in path order.
  if (path) {
    memory::Node pnode = series_node(*path);
    uint32_t plen = memory::buffer_of(pnode)->length();
    for (uint32_t k = static_cast<uint32_t>(series_head(*path)) + 1; k < plen; ++k) {
      Cell el = reinterpret_cast<Cell*>(memory::buffer_of(pnode)->head_ptr())[k];
      bool used = true;
      if (has_type(el, T_get_word)) {
        Cell* v = word_value(el);
        if (has_type(*v, T_unset)) fire(Err::script_no_value, el);
        used = logic::truthy(v);
      } else if (!has_type(el, T_word)) {
        fire(Err::script_bad_refine, el);
      }
      // Find the refinement in the descriptor.
      uint32_t canon = symbol::resolve(el.data2);
      int found = -1;
      int cell = 0;
      int ordinal = 0;
      for (uint32_t i = 0; i < count; ++i) {
        Cell e = entry(i);
        if (has_type(e, T_refinement)) {
          ++ordinal;
          if (symbol::resolve(e.data2) == canon) {
            found = static_cast<int>(i);
            break;
          }
        }
        if (has_type(e, T_typeset) && fn::arg_kind(e) == fn::kReturnSpec) continue;
        if (!has_type(e, T_integer)) ++cell;
      }
      if (found < 0) fire(Err::script_no_refine, name_word_of(site.name), el);
      bool dup = native ? refs[ordinal - 1] != -1 : logic::truthy(stack::arguments + cell);
      if (dup) fire(Err::script_dup_refine, *path);
      Cell* keep_top = stack::top;
      if (native && used) refs[ordinal - 1] = static_cast<int32_t>(stack::top - stack::arguments);
      if (!native) stack::arguments[cell] = cells::make_logic(used);
      int arg_cell = cell + 1;
      for (uint32_t i = static_cast<uint32_t>(found) + 1; i < count; ++i, ++arg_cell) {
        Cell e = entry(i);
        if (!has_type(e, T_typeset) || fn::arg_kind(e) == fn::kReturnSpec) break;
        pos = fetch_one(pos, site, fn::arg_kind(e), e, f, arg_cell);
        if (!pos) return nullptr;
        check_type(e, stack::top[-1], site, f, arg_cell);
        if (!native) {
          if (used) stack::arguments[arg_cell] = stack::top[-1];
          --stack::top;
        }
      }
      if (!used) stack::top = keep_top;  // given but not used: evaluated, then dropped
    }
  }

  if (trace::tracing && !trace::report(trace::kCall, site.code, site.apply_flags ? nullptr : pos, &f, site.name))
    return nullptr;
  if (native) {
    invoke(f, refs);
    if (pending != Exit::kNone) return nullptr;
  } else if (locals > 0) {
    stack::push(cells::false_value);
    for (int32_t i = 1; i < locals; ++i) stack::push(cells::none_value);
  }
  return pos;
}

}  // namespace

void invoke(const Cell& f, const int32_t* refinements) {
  switch (type_of(f)) {
    case T_native: {
      NativeFn n = native_at(static_cast<int>(f.data1));
      if (!n) fire(Err::internal_not_done);
      n(refinements);
      break;
    }
    case T_action:
      call_action(static_cast<int>(f.data1), refinements);
      break;
    case T_routine: {
      Cell entry = function::info_of(f)[function::kEntry];
      routines::RoutineFn r = has_type(entry, T_integer) ? routines::at(static_cast<int32_t>(entry.data2)) : nullptr;
      if (!r) fire(Err::internal_routines);
      r();
      stack::top = stack::arguments + 1;
      break;
    }
    default:
      fire(Err::internal_not_done);
  }
}

bool call_function(const Cell& f, memory::Node owner_context) {
  (void)owner_context;
  memory::Node ctx = f.data1;
  Cell body = function::info_of(f)[function::kBody];
  if (!has_type(body, T_block)) {
    *stack::arguments = cells::unset_value;
    stack::top = stack::arguments + 1;
    return true;
  }
  if (direct.stamp != epoch::moves) refresh_direct();
  // The context's values are this call's cells (as set_stack_values does,
  // without the calls).
  Cell* context_cell = context::cell_of(ctx);
  uint32_t saved_values = context_cell->data2;
  context_cell->data2 = stack::index_of(stack::arguments) + 1;
  // The function's values pointer goes back on every way out, and with it
  // the caller's direct slots, unless something moved meanwhile (then the
  // next read finds them afresh).
  struct Restore {
    memory::Node ctx;
    uint32_t saved;
    DirectSlots direct_before;
    ~Restore() {
      context::cell_of(ctx)->data2 = saved;
      if (direct_before.stamp == epoch::moves) direct = direct_before;
      else direct.frame_ctx = kNoFrame;
    }
  } restore{ctx, saved_values, direct};
  direct.frame_ctx = ctx;
  direct.frame_values = stack::arguments;
  stack::CallFrame* frame = stack::top_frame();
  frame->flags |= stack::kFunctionBody;
  stack::Mark mark = stack::mark();
  trace::FunctionScope trace_scope(f);
  if (trace::tracing && !trace::report_body(trace::kProlog, f, body)) return false;
  bool ok = eval_body(body);
  if (!ok && (pending == Exit::kReturn || pending == Exit::kExit)) {
    Exit e = take_exit();
    stack::restore(mark);
    *stack::arguments = e == Exit::kReturn ? exit_value : cells::unset_value;
    ok = true;
  }
  if (ok) stack::top = stack::arguments + 1;
  if (trace::tracing && !trace::report_body(trace::kEpilog, f, body)) return false;
  if (ok) {
    stack::top = stack::arguments + 1;
    stack::top_frame()->flags &= ~stack::kFunctionBody;
  }
  return ok;
}

Cell* eval_code(const Cell& fnv, Cell* pos, Cell* end, const Cell* code, Eval flags, const Cell* path,
                const Cell* name, const Cell* owner, int apply_flags) {
  bool infix = has(flags, Eval::kInfix);
  Cell f = fnv;
  Cell* slot = infix ? nullptr : stack::push(f);
  uint32_t name_symbol = name && word::any_word_type(type_of(*name)) ? name->data2 : stack::anon_symbol;
  memory::Node name_context = name && word::any_word_type(type_of(*name)) ? name->data1 : memory::kNullNode;
  // A path's own evaluation (its parens) may have shortened the code.
  if (path) end = live_end(code, pos, end);
  CallSite site{code, end, end, epoch::shrinks, name, infix, apply_flags};
  if (trace::tracing) {
    // An infix call's left operand waits just above the top: the report
    // must not write over it.
    if (infix) ++stack::top;
    bool ok = trace::report(trace::kOpen, code, pos, name, nullptr);
    if (infix) --stack::top;
    if (!ok) return nullptr;
  }
  switch (type_of(f)) {
    case T_native:
    case T_action:
      stack::push_frame(stack::kNativeFrame | stack::kInterpreted, name_symbol, name_context);
      pos = fetch_args(f, pos, site, path);
      if (!pos) return nullptr;
      break;
    case T_routine: {
      stack::push_frame(stack::kNativeFrame | stack::kInterpreted, name_symbol, name_context);
      pos = fetch_args(f, pos, site, path);
      if (!pos) return nullptr;
      invoke(f, nullptr);
      if (pending != Exit::kNone) return nullptr;
      break;
    }
    case T_function: {
      memory::Node owner_ctx = owner && has_type(*owner, T_object) ? owner->data1 : memory::kNullNode;
      stack::push_frame(stack::kFunctionFrame | stack::kInterpreted, name_symbol, name_context);
      stack::top_frame()->callee_context = f.data1;
      pos = fetch_args(f, pos, site, path);
      if (!pos) return nullptr;
      if (!call_function(f, owner_ctx)) return nullptr;
      break;
    }
    default:
      fire(Err::internal_not_done);
  }
  // The result is the frame's first cell: it becomes the caller's newest
  // cell, moved down over the function's copy.
  stack::unwind();
  if (slot) {
    *slot = stack::top[-1];
    stack::top = slot + 1;
  }
  if (trace::tracing && !trace::report(trace::kReturn, code, pos, stack::top - 1, name)) return nullptr;
  return pos;
}

}  // namespace kiv::interp

namespace kiv::interp {

bool call_with(const Cell& fnv, const Cell* args, int count, Cell* out) {
  Cell f = fnv;
  if (has_type(f, T_op)) f.header = fn::wrapped_type(f);
  Cell* slot = stack::push(f);
  bool native = has_type(f, T_native) || has_type(f, T_action);
  stack::push_frame((native ? stack::kNativeFrame : stack::kFunctionFrame) | stack::kInterpreted,
                    stack::anon_symbol);
  memory::Node dnode = series_node(fn::descriptor(f));
  uint32_t n = memory::buffer_of(dnode)->length();
  int given = 0;
  bool in_refinements = false;
  int32_t locals = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Cell e = reinterpret_cast<Cell*>(memory::buffer_of(dnode)->head_ptr())[i];
    if (has_type(e, T_typeset)) {
      if (fn::arg_kind(e) == fn::kReturnSpec) continue;
      if (in_refinements) {
        if (!native) stack::push(cells::none_value);
      } else {
        stack::push(given < count ? args[given] : cells::none_value);
        ++given;
      }
    } else if (has_type(e, T_refinement)) {
      in_refinements = true;
      if (!native) stack::push(cells::false_value);
    } else if (has_type(e, T_integer) && !native) {
      locals = static_cast<int32_t>(e.data2);
    }
  }
  if (native) {
    int32_t refs[kMaxRefinements];
    for (int32_t& r : refs) r = -1;
    invoke(f, refs);
    if (pending != Exit::kNone) return false;
  } else {
    if (locals > 0) {
      stack::push(cells::false_value);
      for (int32_t i = 1; i < locals; ++i) stack::push(cells::none_value);
    }
    if (has_type(f, T_routine)) {
      invoke(f, nullptr);
      if (pending != Exit::kNone) return false;
    } else if (!call_function(f, memory::kNullNode)) {
      return false;
    }
  }
  stack::unwind();
  Cell result = stack::top[-1];
  stack::top = slot;
  if (out) *out = result;
  return true;
}

}  // namespace kiv::interp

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
#include "runtime/evaluator/arguments.h"
#include "runtime/evaluator/control_inline.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/path_cache.h"
#include "runtime/evaluator/plain.h"
#include "runtime/evaluator/plan.h"
#include "runtime/evaluator/plan_calls.h"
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

// A refinement's entry in a descriptor keeps in its fourth word where a
// call finds it: its ordinal (1 for the first; read for natives only,
// which have few) above its cell index among the call's cells (a
// function's logic cell; for a native, the number naming its word in
// errors), and above both the count of its arguments (the entries after
// it up to the next that is no argument), noted once the descriptor is
// built.
constexpr uint32_t refinement_place(int ordinal, uint32_t cell) {
  return static_cast<uint32_t>(ordinal & 0xFF) << 16 | cell;
}
inline int refinement_ordinal(const Cell& e) { return static_cast<int>((e.data3 >> 16) & 0xFF); }
inline int refinement_cell(const Cell& e) { return static_cast<int>(e.data3 & 0xFFFF); }
inline int refinement_arguments(const Cell& e) { return static_cast<int>(e.data3 >> 24); }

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
  uint32_t cells = 0;  // the call's cells so far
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
      ++cells;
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
        r.data3 = refinement_place(refinements, cells);
        *cells::alloc_tail(out) = r;
        ++cells;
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

// The set of an argument without a type block.
const Cell g_default_types = typeset::default_set();

// ---- Call shapes ---------------------------------------------------------------
//
// What a call needs of its callee's descriptor, worked out once when the
// descriptor is built and kept beside it, in the fourth word of the
// cached descriptor cell (a block value leaves that word unused and the
// collector does not read it). A call that names no refinement takes its
// arguments by the shape without walking the descriptor.
struct Shape {
  uint32_t bits;

  // Walk the descriptor: an argument taken unevaluated or quoted, a
  // return type among the arguments, or more cells than the fields hold.
  static constexpr uint32_t kWalk = 1u << 30;
  // Some argument takes fewer types than an argument without type block.
  static constexpr uint32_t kChecked = 1u << 29;
  // Set in every shape kept beside a descriptor, so that one test tells a
  // built descriptor (a shape is never 0) from the argument cache not yet
  // built (none or unset: its fourth word 0).
  static constexpr uint32_t kReady = 1u << 31;
  // Fields: the arguments before the refinements (bits 0-4); a native's
  // refinement count, or the number of cells of a function's refinements
  // with their arguments (5-9); which of those cells are refinements, one
  // bit each from bit 10 (10-20); a function's local cells (21-28).
  static constexpr int kMaxArgs = 31, kMaxSection = 11, kMaxLocals = 255;

  bool walk() const { return bits & kWalk; }
  bool checked() const { return bits & kChecked; }
  int args() const { return bits & 31; }
  int section() const { return (bits >> 5) & 31; }
  uint32_t refinement_cells() const { return (bits >> 10) & 0x7FF; }
  int locals() const { return (bits >> 21) & 0xFF; }
  // Whether a function's call has cells beyond its arguments: refinements
  // or locals.
  bool extra_cells() const { return bits & (31u << 5 | 0xFFu << 21); }
};

Shape make_shape(const Cell* desc, uint32_t count, bool native) {
  uint32_t args = 0, section = 0, refinement_cells = 0, locals = 0, flags = 0;
  bool in_refinements = false, returns_seen = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Cell& e = desc[i];
    if (has_type(e, T_typeset)) {
      fn::ArgKind kind = fn::arg_kind(e);
      if (kind == fn::kReturnSpec) {
        returns_seen = true;
      } else if (in_refinements) {
        if (!native) ++section;
      } else {
        // Argument k must be entry k, of the common kind.
        if (returns_seen || kind != fn::kEvaluated) flags |= Shape::kWalk;
        if (e.data1 != g_default_types.data1 || e.data2 != g_default_types.data2 ||
            e.data3 != g_default_types.data3)
          flags |= Shape::kChecked;
        ++args;
      }
    } else if (has_type(e, T_refinement)) {
      in_refinements = true;
      if (section < Shape::kMaxSection) refinement_cells |= 1u << section;
      ++section;
    } else if (has_type(e, T_integer) && !native) {
      locals = e.data2;
    }
  }
  if (args > Shape::kMaxArgs || section > static_cast<uint32_t>(native ? Shape::kMaxArgs : Shape::kMaxSection) ||
      locals > Shape::kMaxLocals)
    return Shape{flags | Shape::kWalk};
  return Shape{flags | args | section << 5 | refinement_cells << 10 | locals << 21};
}

// Notes in each refinement's entry of [desc] the count of its arguments;
// false when one has more than the entry holds.
bool note_refinement_arguments(Cell* desc, uint32_t count) {
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (!has_type(desc[i], T_refinement)) continue;
    uint32_t n = 0;
    for (uint32_t j = i + 1; j < count; ++j, ++n)
      if (!has_type(desc[j], T_typeset) || fn::arg_kind(desc[j]) == fn::kReturnSpec) break;
    if (n > 0xFF) {
      fits = false;
      n = 0;
    }
    desc[i].data3 = (desc[i].data3 & 0xFFFFFF) | n << 24;
  }
  return fits;
}

}  // namespace

Cell fn::descriptor(const Cell& f) {
  Cell* cache = function::info_of(f) + function::kArgCache;
  if (!has_type(*cache, T_block)) {
    Cell d = build_descriptor(f);
    memory::SeriesBuffer* b = memory::buffer_of(series_node(d));
    bool native = has_type(f, T_native) || has_type(f, T_action);
    Cell* entries = reinterpret_cast<Cell*>(b->head_ptr());
    // A refinement whose arguments cannot be counted sends every call the
    // general way, which walks them.
    d.data3 = make_shape(entries, b->length(), native).bits | Shape::kReady |
              (note_refinement_arguments(entries, b->length()) ? 0 : Shape::kWalk);
    cache = function::info_of(f) + function::kArgCache;  // re-read: building allocated
    *cache = d;
  }
  // Callers see a plain block: the shape and the refinement memo stay here.
  Cell d;
  set_series(d, T_block, series_node(*cache), 0);
  return d;
}

Cell fn::argument_word(const Cell& f, int i) {
  memory::Node words;
  if (has_type(f, T_native) || has_type(f, T_action)) {
    Cell ctx = function::info_of(f)[0];  // a context! cell: data1 its word table
    if (!has_type(ctx, T_context)) return cells::none_value;
    words = word_table::words(ctx.data1);
  } else {
    words = context::words_node(f.data1);
  }
  memory::SeriesBuffer* b = memory::buffer_of(words);
  if (i < 0 || static_cast<uint32_t>(i) >= b->length()) return cells::none_value;
  return reinterpret_cast<Cell*>(b->head_ptr())[i];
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


// The arguments before this one may have shortened the code: the code's
// live end, read again only when some block has shrunk since.
inline Cell* site_end(CallSite& site, const Cell* pos) {
  if (site.seen != epoch::shrinks) {
    site.seen = epoch::shrinks;
    site.live = live_end(site.code, pos, site.end);
  }
  return site.live;
}

// fetch_one's other cases: the end of the code, arguments taken
// unevaluated or quoted, and apply's.
[[gnu::noinline]] Cell* fetch_other(Cell* pos, CallSite& site, uint32_t kind, const Cell& ts, const Cell& f, int i) {
  Cell* end = site_end(site, pos);
  if (pos >= end) {
    if (kind == fn::kQuoted && typeset::has(ts, T_unset)) {
      stack::push(cells::unset_value);
      return pos;
    }
    if (site.apply_flags) {
      stack::push(cells::none_value);
      return pos;
    }
    fire(Err::script_no_arg, name_word_of(site.name), fn::argument_word(f, i));
  }
  switch (kind) {
    case fn::kEvaluated:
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

// Fetches one argument of [kind] from the code and pushes it: argument
// [i] of [f], its typeset [ts].
inline Cell* fetch_one(Cell* pos, CallSite& site, uint32_t kind, const Cell& ts, const Cell& f, int i,
                       bool infix) {
  Cell* end = site_end(site, pos);
  if (__builtin_expect(kind == fn::kEvaluated && pos < end && !(site.apply_flags & 4), 1)) {
    const Cell* value = trace::tracing ? nullptr : value_as_it_stands(pos, end, infix);
    if (value) {
      stack::push(*value);
      return pos + 1;
    }
    return eval_argument(pos, end, site.code, infix);
  }
  return fetch_other(pos, site, kind, ts, f, i);
}

[[noreturn, gnu::noinline, gnu::cold]] void type_error(const Cell& value, const CallSite& site, const Cell& f,
                                                     int i) {
  fire(Err::script_expect_arg, name_word_of(site.name), cells::make_datatype(type_of(value)), fn::argument_word(f, i));
}

inline void check_type(const Cell& ts, const Cell& value, const CallSite& site, const Cell& f, int i) {
  if (__builtin_expect(!typeset::has(ts, type_of(value)), 0)) type_error(value, site, f, i);
}


// The cached descriptor cell of [f], its descriptor built on first use.
inline Cell& descriptor_cell(const Cell& f) {
  Cell* cached = function::info_of(f) + function::kArgCache;
  if (__builtin_expect(!has_type(*cached, T_block), 0)) {
    fn::descriptor(f);
    cached = function::info_of(f) + function::kArgCache;
  }
  return *cached;
}

// The entries of a descriptor. The descriptor stays reachable through the
// function's own value and never grows, and a pointer into it held here
// keeps its buffer in place during collections.
inline const Cell* entries_of(const Cell& descriptor, uint32_t* count = nullptr) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(descriptor));
  if (count) *count = b->length();
  return reinterpret_cast<const Cell*>(b->head_ptr());
}

// Reserves [n] cells on the data stack for the caller to fill, with the
// overflow check of as many pushes.
inline Cell* push_cells(int n) {
  if (stack::top + n >= stack::end) stack::cells_overflow();
  Cell* cells = stack::top;
  stack::top += n;
  return cells;
}

// false and none as constants, which the compiler stores without reading
// the shared cells.
constexpr Cell kFalse{T_logic, 0, 0, 0};
constexpr Cell kNone{T_none, 0, 0, 0};

// Pushes a function's locals: /local's logic cell, then none for each local.
[[gnu::always_inline]] inline void push_locals(int32_t locals) {
  if (locals <= 0) return;
  Cell* cells = push_cells(locals);
  cells[0] = kFalse;
  for (int32_t i = 1; i < locals; ++i) cells[i] = kNone;
}

// Fetches the arguments before the refinements by [shape]. In infix mode
// the left operand is already the first.
inline Cell* fetch_shaped(const Cell& f, Shape shape, const Cell& descriptor, Cell* pos, CallSite& site, bool infix) {
  // Arguments without a type block all take the default set.
  const Cell* ts = shape.checked() ? entries_of(descriptor) : &g_default_types;
  int step = shape.checked() ? 1 : 0;
  int i = 0;
  if (infix && shape.args() > 0) {
    check_type(*ts, *stack::arguments, site, f, 0);
    i = 1;
    ts += step;
  }
  for (; i < shape.args(); ++i, ts += step) {
    pos = fetch_one(pos, site, fn::kEvaluated, *ts, f, i, infix);
    if (!pos) return nullptr;
    check_type(*ts, stack::top[-1], site, f, i);
  }
  return pos;
}

// The cells a call leaves for the refinements when none is used: each
// native refinement's position -1; false for each function refinement and
// none for each of its arguments.
[[gnu::always_inline]] inline void leave_refinements(Shape shape, bool native, int32_t* refs) {
  if (native) {
    for (int k = 0; k < shape.section(); ++k) refs[k] = -1;
    return;
  }
  if (shape.section() == 0) return;
  uint32_t refinement_cells = shape.refinement_cells();
  Cell* cells = push_cells(shape.section());
  for (int k = 0; k < shape.section(); ++k)
    cells[k] = (refinement_cells >> k) & 1 ? kFalse : kNone;
}

// Fetches the arguments of [f] by walking its descriptor; the refinements'
// cells as leave_refinements leaves them. Answers a function's local
// cells in [locals].
[[gnu::noinline]] Cell* fetch_walking(const Cell& f, const Cell& descriptor, Cell* pos, CallSite& site, int32_t* refs,
                                      int32_t* locals) {
  bool native = has_type(f, T_native) || has_type(f, T_action);
  uint32_t count;
  const Cell* desc = entries_of(descriptor, &count);
  int refinement_count = 0;
  bool in_refinements = false;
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
          pos = fetch_one(pos, site, kind, e, f, cell_index, site.infix);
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
        if (!native) *locals = static_cast<int32_t>(e.data2);
        break;
      default:
        break;
    }
  }
  return pos;
}

// The descriptor index of the refinement that the path element [el] names,
// or -1. The last one found is remembered in the first word of the cached
// descriptor cell (its symbol above the index plus one), so a path naming
// the same refinement as last time resolves no symbol.
int find_refinement(Cell& cached, const Cell* desc, uint32_t count, const Cell& el) {
  uint32_t memo = cached.data1;
  if (memo && memo >> 8 == el.data2) return static_cast<int>(memo & 0xFF) - 1;
  uint32_t canon = symbol::resolve(el.data2);
  for (uint32_t i = 0; i < count; ++i) {
    if (has_type(desc[i], T_refinement) && symbol::resolve(desc[i].data2) == canon) {
      if (el.data2 < (1u << 24) && i < 0xFF) cached.data1 = el.data2 << 8 | (i + 1);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Takes the refinements written in [path] after its head, in path order:
// each one's logic cell or position, and its arguments from the code.
[[gnu::noinline]] Cell* fetch_refinements(const Cell& f, Cell* pos, CallSite& site, const Cell* path, int32_t* refs) {
  bool native = has_type(f, T_native) || has_type(f, T_action);
  // The cached descriptor cell holds the refinement memo; like the
  // entries, it stays in place while pointed at from here.
  Cell& cached = descriptor_cell(f);
  uint32_t count;
  const Cell* desc = entries_of(cached, &count);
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
    int found = find_refinement(cached, desc, count, el);
    if (found < 0) fire(Err::script_no_refine, name_word_of(site.name), el);
    int ordinal = refinement_ordinal(desc[found]);
    int cell = refinement_cell(desc[found]);
    // A function's refinement cell holds the logic value this call wrote.
    bool dup = native ? refs[ordinal - 1] != -1 : stack::arguments[cell].data1 != 0;
    if (dup) fire(Err::script_dup_refine, *path);
    Cell* keep_top = stack::top;
    if (native && used) refs[ordinal - 1] = static_cast<int32_t>(stack::top - stack::arguments);
    if (!native) stack::arguments[cell] = cells::make_logic(used);
    int arg_cell = cell + 1;
    for (uint32_t i = static_cast<uint32_t>(found) + 1; i < count; ++i, ++arg_cell) {
      const Cell& e = desc[i];
      if (!has_type(e, T_typeset) || fn::arg_kind(e) == fn::kReturnSpec) break;
      pos = fetch_one(pos, site, fn::arg_kind(e), e, f, arg_cell, site.infix);
      if (!pos) return nullptr;
      check_type(e, stack::top[-1], site, f, arg_cell);
      if (!native) {
        if (used) stack::arguments[arg_cell] = stack::top[-1];
        --stack::top;
      }
    }
    if (!used) stack::top = keep_top;  // given but not used: evaluated, then dropped
  }
  return pos;
}

// Fetches the arguments of [f] and, for natives and actions, calls it. The
// caller pushed the call's frame. [path] (or null) holds the refinements
// after its head position. [infix] is site.infix, a constant where the
// caller knows it.
[[gnu::always_inline]] inline Cell* fetch_args(const Cell& f, Cell* pos, CallSite& site, const Cell* path,
                                               bool infix) {
  bool native = has_type(f, T_native) || has_type(f, T_action);
  // In infix mode the left operand is already the first argument cell:
  // step over it before anything else is pushed.
  if (infix) stack::top = stack::arguments + 1;
  Cell descriptor = descriptor_cell(f);
  Shape shape{descriptor.data3};
  int32_t refs[kMaxRefinements];
  int32_t locals = 0;
  if (__builtin_expect(!shape.walk(), 1)) {
    pos = fetch_shaped(f, shape, descriptor, pos, site, infix);
    if (!pos) return nullptr;
    leave_refinements(shape, native, refs);
    locals = shape.locals();
  } else {
    pos = fetch_walking(f, descriptor, pos, site, refs, &locals);
    if (!pos) return nullptr;
  }
  if (path) {
    pos = fetch_refinements(f, pos, site, path, refs);
    if (!pos) return nullptr;
  }
  if (trace::tracing && !trace::report(trace::kCall, site.code, site.apply_flags ? nullptr : pos, &f, site.name))
    return nullptr;
  if (native) {
    invoke(f, refs);
    if (pending != Exit::kNone) return nullptr;
  } else {
    push_locals(locals);
  }
  return pos;
}

using SavedValues = plan::calls::BodyValues;
using plan::calls::enter_values;
using plan::calls::put_back_values;

// Ends a body run: a return or exit aimed at this function is caught
// here (the stacks cut back to its frame [frame], whose first cell is
// [base]), its value written to [out]. Answers false while another exit
// is on its way out. A body that ran to its end left the stack top just
// above [base] (eval_body).
inline bool end_body(bool ok, stack::CallFrame* frame, Cell* base, Cell* out) {
  if (!ok) {
    if (pending != Exit::kReturn && pending != Exit::kExit) return false;
    Exit e = take_exit();
    stack::frames_top = frame + 1;
    stack::arguments = base;
    *out = e == Exit::kReturn ? exit_value : cells::unset_value;
    stack::top = base + 1;
  }
  return true;
}

// Runs a function body while a tracer is installed: the body mode of the
// function's header, its prolog and epilog. The result goes into the
// frame's first cell, where the epilog reads it, then into [out].
[[gnu::noinline, gnu::cold]] bool run_traced_body(const Cell& f, Cell body, stack::CallFrame* frame, Cell* base,
                                                  Cell* out) {
  trace::FunctionScope trace_scope(f);
  if (trace::tracing && !trace::report_body(trace::kProlog, f, body)) return false;
  bool ran = eval_body(body, base);
  if (ran) {
    // The epilog sees the stacks as they stand once the body is done.
    stack::arguments = base;
    stack::top = base + 1;
  }
  bool ok = end_body(ran, frame, base, base);
  if (trace::tracing && !trace::report_body(trace::kEpilog, f, body)) return false;
  if (!ok) return false;
  stack::top = base + 1;
  frame->flags &= ~stack::kFunctionBody;
  *out = *base;
  return true;
}

// Whether a word holding a value of type [t] calls it: a function, native,
// action or routine (an op! only follows a left operand). Tests in a row:
// cheaper here than the type class's mask.
inline bool called_by_word(TypeId t) { return t == T_function || t == T_native || t == T_action || t == T_routine; }

// The operators after a value that a statement's call left at [start]
// (the top just above it), from [pos] ([end] live while epoch::shrinks is
// [seen]): each called the general way, as the expression's infix loop
// calls an operator it computes nothing of itself. Answers the position
// after them, or null when an exit is pending.
[[gnu::noinline]] Cell* operators_after(Cell* pos, Cell* end, uint32_t seen, const Cell* code, Cell* start) {
  while (pos < (end = live_end(code, pos, end, seen)) && has_type(*pos, T_word)) {
    const Cell* slot = word_slot(*pos);
    if (!slot || !has_type(*slot, T_op)) break;
    Cell w = *pos;
    Cell op = *slot;
    op.header = fn::wrapped_type(op);
    stack::top = start;
    pos = eval_code(op, pos + 1, end, code, Eval::kPush | Eval::kInfix, nullptr, &w, nullptr, 0);
    if (!pos) return nullptr;
  }
  return pos;
}

// A statement of a function body walked while no tracer is installed
// that starts with a word holding a function, native, action or routine
// (`either n < 2 [n] [...]`, `append s x`): called as the expression would
// call it, without the expression's own step; an operator after the
// call's value goes to operators_after. A word whose value is pushed as
// it stands starts a plain expression, taken by the plain step when it is
// one. Answers [pos] itself, with nothing done, for any other statement.
[[gnu::always_inline]] inline Cell* call_statement(Cell* pos, Cell* end, uint32_t seen, const Cell* code) {
  if (!has_type(*pos, T_word)) return pos;
  const Cell* slot = word_slot(*pos);
  if (!slot) return pos;
  TypeId t = type_of(*slot);
  if (!called_by_word(t)) {
    // A word's value then mostly starts a plain expression (`t - a`), or
    // stands alone (`[n]`, its statement's last cell or followed by no
    // word), pushed as it is.
    if (!pushed_as_value(t)) return pos;
    if (!(pos + 1 < end && has_type(pos[1], T_word)) && stack::top + 1 < stack::end) {
      *stack::top++ = *slot;
      return pos + 1;
    }
    Cell* next = plain_value_on_top(pos, end);
    if (!next) return pos;
    ++stack::top;
    return next;
  }
  // Both stay put while the call runs: the code may change.
  Cell fn = *slot;
  Cell name = *pos;
  Cell* start = stack::top;
  Cell* next = t == T_native && inline_control::takes(fn) ? inline_control::run(fn, name, pos + 1, end, code)
                                                          : call_word(fn, pos + 1, end, code, name);
  if (!next) return nullptr;
  // The code's end is read again first when a block shrank meanwhile.
  if (__builtin_expect(seen != epoch::shrinks, 0)) return operators_after(next, end, seen, code, start);
  if (__builtin_expect(next < end && has_type(*next, T_word), 0)) {
    // Mostly the next statement's word, its value at hand at once.
    const Cell* after = direct_slot(*next);
    if (!after || has_type(*after, T_op)) return operators_after(next, end, seen, code, start);
  }
  return next;
}

// A statement of the same body that sets the word [pos] to the value of a
// call (`t: either scale [s * k] [s]`), found not plain before: the call
// made as call_statement makes it, then the word set as the expression
// sets it, its evaluation named by the set-word's record meanwhile.
[[gnu::noinline]] Cell* set_call(Cell* pos, Cell* end, uint32_t seen, const Cell* code) {
  Cell v = *pos;
  Cell* start = stack::top;
  // An exit leaves the record for the catcher's restore, as it leaves
  // frames.
  stack::push_name(v.data2, v.data1);
  Cell* next = call_statement(pos + 1, end, seen, code);
  if (!next) return nullptr;
  Cell value = *start;
  if (has_type(value, T_unset)) fire(Err::script_need_value, v);
  assign_local(v, value);
  *start = value;
  stack::top = start + 1;
  stack::pop_name();
  return next;
}

// Whether the set-word at [pos], of the running function's own context,
// is followed by a word whose value, at hand at once, is a function,
// native, action or routine.
[[gnu::always_inline]] inline bool sets_a_call(const Cell* pos, const Cell* end) {
  if (pos->data1 != direct.frame_ctx || !(pos + 1 < end && has_type(pos[1], T_word))) return false;
  const Cell* slot = direct_slot(pos[1]);
  return slot && called_by_word(type_of(*slot));
}

// Walks the body [body] of a function as eval_body does, in the frame of
// the call itself: a function's call is one native frame deep down to its
// body's expressions, not two. It runs only while no tracer is installed
// (trace::active), and a tracer installed by one of its statements is
// gone again when that statement ends (trace::Session), so none of the
// walk's events is ever due here. Statements that store a plain value
// take no expression call, as in eval_body's walk. An empty body goes to
// eval_body.
// [base]: the top, when the caller knows it (null: read it).
[[gnu::always_inline]] inline bool walk_statements(Walk& walk, Cell* pos, Cell* end, Cell* base);

[[gnu::always_inline]] inline bool walk_body(const Cell& body, Cell* out, Cell* base = nullptr) {
  // The body's expressions start above the function's arguments and
  // locals; the caller puts the stack pointers back as it closes the call.
  if (!base) base = stack::top;
  // A body met before runs by its plan.
  if (!plan::known_unplanned(series_node(body)))
    if (int ran = plan::run_body(body, out, base); ran >= 0) return ran;
  Cell* end;
  Cell* head;
  Cell* pos = cells_from(body, &end, &head);
  stack::arguments = base;
  if (__builtin_expect(pos == end, 0)) {
    Cell code = body;
    return eval_body(code, out);
  }
  WalkScope walk(body, head, pos);
  if (!walk_statements(walk, pos, end, base)) return false;
  *out = *base;
  return true;
}

// walk_body's statements from [pos], the walk [walk] at it and the top at
// [base]. False when an exit is pending.
[[gnu::always_inline]] inline bool walk_statements(Walk& walk, Cell* pos, Cell* end, Cell* base) {
  const Cell* code = &walk.code;
  uint32_t seen = epoch::shrinks;
  for (;;) {
    // A value noted as not plain takes no call to find it so again.
    bool set_call_taken = false;
    if (has_type(*pos, T_set_word)) {
      if (pos + 1 < end && !not_plain.has(pos + 1)) {
        if (Cell* next = plain::unnoted_statement(pos, end)) {
          pos = next;
          goto next_statement;
        }
      } else {
        set_call_taken = sets_a_call(pos, end);
      }
    }
    try {
      Cell* next = set_call_taken ? set_call(pos, end, seen, code) : call_statement(pos, end, seen, code);
      pos = next != pos ? next : eval_expression(pos, end, code, Eval::kPush);
    } catch (const ExitUnwind&) {
      pos = nullptr;
    }
    if (!pos) return false;
  next_statement:
    if (pos >= (end = live_end(code, pos, end, seen))) break;
    stack::top = base;
    walk.pos = pos;
  }
  return true;
}

// run_function's other cases: a body that is no block, and a body run
// while a tracer is installed.
[[gnu::noinline, gnu::cold]] bool run_function_other(const Cell& f, Cell* out, Cell* base) {
  Cell body = function::info_of(f)[function::kBody];
  if (!has_type(body, T_block)) {
    *out = cells::unset_value;
    stack::top = base + 1;
    return true;
  }
  SavedValues values = enter_values(f.data1, base);
  stack::CallFrame* frame = stack::frames_top - 1;
  frame->flags |= stack::kFunctionBody;
  bool ok;
  try {
    ok = run_traced_body(f, body, frame, base, out);
  } catch (...) {
    put_back_values(values);
    throw;
  }
  put_back_values(values);
  return ok;
}

// Runs the body of [f], whose call frame is the top frame with its
// arguments and locals pushed from [base] (stack::arguments), and writes
// its result into [out]: the frame's first cell, or the caller's slot
// just below the frame. [Closes]: the caller closes the frame at once,
// setting the frame top, the arguments base and the top itself, so that
// a return or exit caught here only leaves its value.
// [Untraced]: the caller found no tracer installed just before.
// [frame], [top]: the call's frame and the stack top, when the caller
// knows them (null: read them); a known frame is a lean call's, its flags
// written whole.
template <bool Closes = false, bool Untraced = false>
[[gnu::always_inline]] inline bool run_function(const Cell& f, Cell* out, Cell* base = stack::arguments,
                                                stack::CallFrame* known_frame = nullptr, Cell* top = nullptr) {
  const Cell* info = function::info_of(f);
  if (__builtin_expect(!has_type(info[function::kBody], T_block) || (!Untraced && trace::active), 0))
    return run_function_other(f, out, base);
  SavedValues values = enter_values(f.data1, base);
  stack::CallFrame* frame = known_frame ? known_frame : stack::frames_top - 1;
  if (known_frame)
    frame->flags = stack::kFunctionFrame | stack::kInterpreted | stack::kFunctionBody;
  else
    frame->flags |= stack::kFunctionBody;
  // The body's end is taken inside the try, so that no flag saying how
  // the body ended lives across it (one kept in memory, for the unwinder).
  try {
    // The body cell is read before anything may move the info buffer.
    if (walk_body(info[function::kBody], out, top)) {
      put_back_values(values);
      if (!Closes) frame->flags &= ~stack::kFunctionBody;
      return true;
    }
  } catch (...) {
    put_back_values(values);
    throw;
  }
  // An exit is on its way out.
  put_back_values(values);
  if (Closes) {
    if (pending != Exit::kReturn && pending != Exit::kExit) return false;
    *out = take_exit() == Exit::kReturn ? exit_value : cells::unset_value;
    return true;
  }
  if (!end_body(false, frame, base, out)) return false;
  frame->flags &= ~stack::kFunctionBody;
  return true;
}

// Closes a call's frame whose result is already in [out], the caller's
// newest cell.
inline void close_call(Cell* out) {
  stack::CallFrame* frame = --stack::frames_top;
  stack::arguments = frame->saved_args.at;
  stack::top = out + 1;
}

// ---- Lean calls through a word ------------------------------------------------
//
// The commonest call: a word holding a native, action or function whose
// arguments all come by its shape (every argument evaluated, no
// refinement given), made while tracing is off and with room on the data
// stack for the callee's slot and all of the call's cells, so that none
// of them is pushed with a check of its own. The cells, the frame, the
// errors and the result are those of the general call (call_value), which
// takes every other case: near the stack's end it raises the overflow
// where it would.

// The refinement positions of a native or action called without any.
struct NoRefinements {
  int32_t at[kMaxRefinements];
};
constexpr NoRefinements no_refinements() {
  NoRefinements n{};
  for (int32_t& r : n.at) r = -1;
  return n;
}
constexpr NoRefinements kNoRefinements = no_refinements();

// arguments::fetch with [operand] for a function's last argument: one
// followed by a word is mostly an operator's left operand (`fib n - 1`),
// and a plain expression there is worked out in the lean call's own code
// rather than through eval_argument's call. One found not plain (there
// or before) goes to eval_argument, which tries the plain step again and
// notes the position. For lean calls: no tracer is installed.
[[gnu::always_inline]] inline Cell* operand_argument(Cell* pos, Cell*& end, uint32_t& seen, const Cell* code,
                                                     const Cell& f, const Cell& name, int i, const Cell* ts) {
  Cell* e = end = live_end(code, pos, end, seen);
  if (pos >= e) arguments::missing(f, name, i);
  const Cell* value = nullptr;
  if (__builtin_expect(pos + 1 < e && has_type(pos[1], T_word), 1)) {
    if (!not_plain.has(pos)) {
      Cell computed;
      if (Cell* next = plain::plain_compute<false>(pos, e, computed)) {
        plain::store_whole(stack::top++, computed);
        arguments::check_pushed(f, name, i, ts);
        return next;
      }
    }
  } else {
    value = value_as_it_stands(pos, e, false);
  }
  return arguments::push_checked(pos, e, value, code, f, name, i, ts);
}

// Fetches the arguments of [f] (called through [name]) before its
// refinements by [shape] onto room the caller checked, while no tracer is
// installed: none is while they come either, as one installed while an
// argument runs is gone when that argument's statement ends. [N]: their count
// when the caller knows it, else -1. [operand]: as arguments::fetch takes
// it, for the last argument (a word after an earlier one is mostly the
// next argument).
template <int N>
[[gnu::always_inline]] inline Cell* fetch_lean(const Cell& f, Shape shape, const Cell& name, Cell* pos, Cell* end,
                                               const Cell* code, bool operand = false) {
  // Null when every argument takes the default set.
  const Cell* ts = shape.checked() ? entries_of(function::info_of(f)[function::kArgCache]) : nullptr;
  uint32_t seen = epoch::shrinks;  // [end] is live on entry
  if constexpr (N >= 0) {
#pragma GCC unroll 3
    for (int i = 0; i < N; ++i) {
      if (operand && i == N - 1)
        pos = operand_argument(pos, end, seen, code, f, name, i, ts ? ts + i : nullptr);
      else
        pos = arguments::fetch(pos, end, seen, code, f, name, i, ts ? ts + i : nullptr, false, true);
      if (!pos) return nullptr;
    }
  } else {
    for (int i = 0; i < shape.args(); ++i) {
      pos = arguments::fetch(pos, end, seen, code, f, name, i, ts ? ts + i : nullptr, false, true);
      if (!pos) return nullptr;
    }
  }
  return pos;
}

// The call's own cells: the callee's slot holding [f], then its frame.
inline Cell* open_lean(const Cell& f, uint32_t kind, const Cell& name, memory::Node callee_context) {
  Cell* slot = stack::top++;
  *slot = f;
  stack::push_frame_at(slot + 1, kind | stack::kInterpreted, name.data2, name.data1, callee_context);
  return slot;
}

// Runs a native or action as invoke does.
[[gnu::always_inline]] inline void run_native(const Cell& f, const int32_t* refinements) {
  if (has_type(f, T_action)) {
    call_action(static_cast<int>(f.data1), refinements);
    return;
  }
  NativeFn n = native_at(static_cast<int>(f.data1));
  if (!n) fire(Err::internal_not_done);
  n(refinements);
}

// Runs a native or action whose arguments are on its frame above the
// callee's [slot], then moves its result (the frame's first cell) down
// over the slot. False when an exit is pending.
[[gnu::always_inline]] inline bool run_native_into(const Cell& f, const int32_t* refinements, Cell* slot) {
  run_native(f, refinements);
  if (pending != Exit::kNone) return false;
  // The frame's base is just above the slot.
  stack::unwind_into(slot, slot + 1);
  return true;
}

// Runs the function [f] of [shape] whose arguments and refinements are on
// its frame: its locals pushed, the result straight into the callee's
// [slot], while no tracer is installed. False when an exit is pending.
[[gnu::always_inline]] inline bool run_function_into(const Cell& f, Shape shape, Cell* slot) {
  push_locals(shape.locals());
  if (!run_function<false, true>(f, slot, slot + 1)) return false;
  close_call(slot);
  return true;
}

// Closes a lean function call's frame [frame], opened just above the
// callee's [slot]: the frames an exit left above it go with it.
[[gnu::always_inline]] inline void close_lean(stack::CallFrame* frame, Cell* slot) {
  stack::frames_top = frame;
  stack::arguments = frame->saved_args.at;
  stack::top = slot + 1;
}

// Runs the function [f] of [shape] whose arguments are on the lean call's
// frame [frame] above the callee's [slot], the top at [top] just above
// them: its refinement and local cells pushed, its body run, the frame
// closed with the result in [slot]. False when an exit is pending.
[[gnu::always_inline]] inline bool finish_lean(const Cell& f, Shape shape, Cell* slot, stack::CallFrame* frame,
                                               Cell* top) {
  if (__builtin_expect(shape.extra_cells(), 0)) {
    leave_refinements(shape, false, nullptr);
    push_locals(shape.locals());
    top = stack::top;
  }
  if (!run_function<true, true>(f, slot, slot + 1, frame, top)) return false;
  close_lean(frame, slot);
  return true;
}

// [f] is the caller's own cell (eval_expression's), which stays put while
// the call runs. No tracer is installed (the caller made sure), nor is one
// when the arguments have come or the native has run (a tracer a
// statement installs is gone when the statement ends): no event is due.
template <int N>
[[gnu::noinline]] Cell* call_native_lean(const Cell& f, Shape shape, Cell* pos, Cell* end, const Cell* code,
                                         const Cell& name) {
  Cell* slot = open_lean(f, stack::kNativeFrame, name, memory::kNullNode);
  pos = fetch_lean<N>(f, shape, name, pos, end, code);
  if (!pos) return nullptr;
  if (!run_native_into(f, kNoRefinements.at, slot)) return nullptr;
  return pos;
}

// Every call in it that can be is inlined (the word reads of the plain
// step above all), whatever the compiler's budget for this file.
template <int N>
[[gnu::noinline, gnu::flatten]] Cell* call_function_lean(const Cell& f, Shape shape, Cell* pos, Cell* end,
                                                         const Cell* code, const Cell& name) {
  stack::CallFrame* frame = stack::frames_top;
  Cell* slot = open_lean(f, stack::kFunctionFrame, name, f.data1);
  // A function's last argument followed by a word is more often an
  // operator's left operand (`fib n - 1`) than a value as it stands: the
  // word is not looked up twice.
  pos = fetch_lean<N>(f, shape, name, pos, end, code, true);
  // With no argument the position given (never null) comes back.
  if (N != 0 && !pos) return nullptr;
  // No tracer is installed (the caller made sure): none is now, nor when
  // the body ends (a tracer a statement installs is gone when the
  // statement ends), so no event is due.
  // The refinements' and locals' cells are pushed with a check: the room
  // checked before covers the slot and the arguments only. Most functions
  // have neither.
  // Without them the top stands just above the arguments.
  if (!finish_lean(f, shape, slot, frame, slot + 1 + (N >= 0 ? N : shape.args()))) return nullptr;
  return pos;
}

}  // namespace

void arguments::missing(const Cell& f, const Cell& name, int i) {
  fire(Err::script_no_arg, name, fn::argument_word(f, i));
}

void arguments::wrong_type(const Cell& f, const Cell& name, int i, const Cell& value) {
  fire(Err::script_expect_arg, name, cells::make_datatype(type_of(value)), fn::argument_word(f, i));
}

void invoke(const Cell& f, const int32_t* refinements) {
  switch (type_of(f)) {
    case T_native:
    case T_action:
      run_native(f, refinements);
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
  Cell* base = stack::arguments;
  if (!run_function(f, base, base)) return false;
  // The frame's first cell holds the result, as a native leaves it.
  stack::arguments = base;
  stack::top = base + 1;
  return true;
}

namespace {

// Calls [fnv] found in code (see eval_code). [Plain]: a call through a
// word, not infix, with no path and no apply flags, as most calls are;
// the compiler then leaves out what the other cases need.
template <bool Plain>
[[gnu::always_inline]] inline Cell* call_value(const Cell& fnv, Cell* pos, Cell* end, const Cell* code, Eval flags,
                                               const Cell* path, const Cell* name, int apply_flags) {
  if (Plain) {
    path = nullptr;
    apply_flags = 0;
  }
  const bool infix = !Plain && has(flags, Eval::kInfix);
  Cell f = fnv;
  Cell* slot = infix ? nullptr : stack::push(f);
  bool named = Plain || (name && word::any_word_type(type_of(*name)));
  uint32_t name_symbol = named ? name->data2 : stack::anon_symbol;
  memory::Node name_context = named ? name->data1 : memory::kNullNode;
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
  TypeId type = type_of(f);
  if (type == T_function) {
    stack::push_frame(stack::kFunctionFrame | stack::kInterpreted, name_symbol, name_context, f.data1);
    pos = fetch_args(f, pos, site, path, infix);
    if (!pos) return nullptr;
    // The result goes straight into the caller's slot (for an infix call,
    // the left operand's cell, which is the frame's first).
    Cell* out = slot ? slot : stack::arguments;
    if (!run_function(f, out)) return nullptr;
    close_call(out);
  } else {
    if (type != T_native && type != T_action && type != T_routine) fire(Err::internal_not_done);
    stack::push_frame(stack::kNativeFrame | stack::kInterpreted, name_symbol, name_context);
    pos = fetch_args(f, pos, site, path, infix);
    if (!pos) return nullptr;
    if (type == T_routine) {
      invoke(f, nullptr);
      if (pending != Exit::kNone) return nullptr;
    }
    // The result is the frame's first cell: it becomes the caller's newest
    // cell, moved down over the callee's copy.
    stack::unwind();
    if (slot) {
      *slot = stack::top[-1];
      stack::top = slot + 1;
    }
  }
  if (trace::tracing && !trace::report(trace::kReturn, code, pos, stack::top - 1, name)) return nullptr;
  return pos;
}

}  // namespace

Cell* eval_code(const Cell& fnv, Cell* pos, Cell* end, const Cell* code, Eval flags, const Cell* path,
                const Cell* name, const Cell* owner, int apply_flags) {
  (void)owner;
  return call_value<false>(fnv, pos, end, code, flags, path, name, apply_flags);
}

namespace {
[[gnu::noinline]] Cell* call_word_general(const Cell& fn, Cell* pos, Cell* end, const Cell* code, const Cell& name) {
  return call_value<true>(fn, pos, end, code, Eval::kPush, nullptr, &name, 0);
}

// The shape of [fn] when a call through a word may take the lean way
// now: while no tracer is installed at all (tracing is never on without
// one, and one installed while the callee's arguments or body run is gone
// again when the statement that installed it ends, so the callee need not
// look), its descriptor built, all its arguments taken by the shape, and
// room on the data stack for the callee's slot and every argument.
// Otherwise (0) the general call runs. The room is checked for the most
// arguments a shape holds, one constant: only calls within that many
// cells of the stack's end go the general way for want of it.
inline uint32_t lean_shape(const Cell& fn) {
  Shape shape{function::info_of(fn)[function::kArgCache].data3};
  if ((shape.bits & (Shape::kReady | Shape::kWalk)) != Shape::kReady || trace::active ||
      stack::top + (1 + Shape::kMaxArgs) >= stack::end)
    return 0;
  return shape.bits;
}

[[gnu::noinline]] Cell* call_native_word(const Cell& fn, Cell* pos, Cell* end, const Cell* code, const Cell& name) {
  uint32_t bits = has_type(fn, T_routine) ? 0 : lean_shape(fn);
  if (!bits) return call_word_general(fn, pos, end, code, name);
  // Most natives and actions take one to three arguments: their fetch is
  // unrolled.
  Shape shape{bits};
  switch (shape.args()) {
    case 1: return call_native_lean<1>(fn, shape, pos, end, code, name);
    case 2: return call_native_lean<2>(fn, shape, pos, end, code, name);
    case 3: return call_native_lean<3>(fn, shape, pos, end, code, name);
    default: return call_native_lean<-1>(fn, shape, pos, end, code, name);
  }
}

// Inlined into call_word, which then jumps straight to the lean call.
[[gnu::always_inline]] inline Cell* call_function_word(const Cell& fn, Cell* pos, Cell* end, const Cell* code,
                                                       const Cell& name) {
  uint32_t bits = lean_shape(fn);
  if (!bits) return call_word_general(fn, pos, end, code, name);
  // Functions of none to two arguments get a fetch of their own (none: no
  // loop at all).
  Shape shape{bits};
  switch (shape.args()) {
    case 0: return call_function_lean<0>(fn, shape, pos, end, code, name);
    case 1: return call_function_lean<1>(fn, shape, pos, end, code, name);
    case 2: return call_function_lean<2>(fn, shape, pos, end, code, name);
    default: return call_function_lean<-1>(fn, shape, pos, end, code, name);
  }
}

}  // namespace

// Natives, actions and routines take one way, functions the other.
Cell* call_word(const Cell& fn, Cell* pos, Cell* end, const Cell* code, const Cell& name) {
  if (has_type(fn, T_function)) return call_function_word(fn, pos, end, code, name);
  return call_native_word(fn, pos, end, code, name);
}

// ---- Calls through a path with refinements ------------------------------------
//
// `f/scale 1 2 3`, `append/only b x`: a native, action or function named
// by the word [name] in a path with refinements after it, made as the
// lean call through a word makes it (same conditions), the refinements
// then taken by fetch_refinements as the general call takes them.

namespace {

// One argument of a refinement, of [kind] with the typeset [ts], taken as
// fetch_one takes it and checked as fetch_refinements checks it ([end] cut
// to the code's live tail first when a block shrank since [seen]); a
// value that stands as it is copied whole (no tracer is installed). The
// call site fetch_other and the errors want is made only on their ways.
[[gnu::always_inline]] inline Cell* refinement_argument(Cell* pos, Cell*& end, uint32_t& seen, const Cell* code,
                                                        const Cell& name, uint32_t kind, const Cell& ts, const Cell& f,
                                                        int i) {
  end = live_end(code, pos, end, seen);
  if (__builtin_expect(kind == fn::kEvaluated && pos < end, 1)) {
    const Cell* value = value_as_it_stands(pos, end, false);
    if (value && stack::top + 1 < stack::end) {
      __builtin_memcpy(stack::top++, value, sizeof(Cell));
      ++pos;
    } else {
      if (value) {
        stack::push(*value);  // raises the overflow
        ++pos;
      } else if (!(pos = eval_argument(pos, end, code, false))) {
        return nullptr;
      }
    }
  } else {
    CallSite site{code, end, end, seen, &name, false, 0};
    pos = fetch_other(pos, site, kind, ts, f, i);
    if (!pos) return nullptr;
  }
  if (__builtin_expect(!typeset::has(ts, type_of(stack::top[-1])), 0))
    arguments::wrong_type(f, name, i, stack::top[-1]);
  return pos;
}

// Whether the refinement given by the path element [el], not a word, is
// used: a get-word's value is true; errors as fetch_refinements raises
// them.
[[gnu::noinline]] bool refinement_used(const Cell& in) {
  Cell el = in;
  if (!has_type(el, T_get_word)) fire(Err::script_bad_refine, el);
  Cell* v = word_value(el);
  if (has_type(*v, T_unset)) fire(Err::script_no_value, el);
  return logic::truthy(v);
}

// find_refinement for [el] when the memo does not know it; no-refine
// when [f] (called through [name]) has no such refinement.
[[gnu::noinline]] int search_refinement(Cell& cached, const Cell* desc, uint32_t count, const Cell& in,
                                        const Cell& name) {
  Cell el = in;
  int found = find_refinement(cached, desc, count, el);
  if (found < 0) fire(Err::script_no_refine, name_word_of(&name), el);
  return found;
}

// fetch_refinements for a lean call, whose descriptor is built: the same
// refinements in path order, cells, argument fetch and errors, with the
// native-or-function choice made by the compiler.
template <bool Native>
[[gnu::always_inline]] inline Cell* take_refinements(const Cell& f, Cell* pos, Cell* end, uint32_t seen,
                                                     const Cell* code, const Cell& path, const Cell& name,
                                                     int32_t* refs) {
  // Like the entries, the cached descriptor cell (with the refinement
  // memo) stays in place while pointed at from here.
  Cell& cached = function::info_of(f)[function::kArgCache];
  memory::SeriesBuffer* d = memory::buffer_of(series_node(cached));
  uint32_t count = d->used() / sizeof(Cell);
  const Cell* desc = reinterpret_cast<const Cell*>(d->head_ptr());
  memory::Node pnode = series_node(path);
  uint32_t plen = memory::buffer_of(pnode)->used() / sizeof(Cell);
  for (uint32_t k = static_cast<uint32_t>(series_head(path)) + 1; k < plen; ++k) {
    const Cell* el = reinterpret_cast<const Cell*>(memory::buffer_of(pnode)->head_ptr()) + k;
    bool used = !has_type(*el, T_word) ? refinement_used(*el) : true;
    // find_refinement's memo, read here; the search when it misses.
    uint32_t memo = cached.data1;
    int found = memo && memo >> 8 == el->data2 ? static_cast<int>(memo & 0xFF) - 1
                                               : search_refinement(cached, desc, count, *el, name);
    int ordinal = refinement_ordinal(desc[found]);
    int cell = refinement_cell(desc[found]);
    // A function's refinement cell holds the logic value this call wrote.
    bool dup = Native ? refs[ordinal - 1] != -1 : stack::arguments[cell].data1 != 0;
    if (dup) fire(Err::script_dup_refine, path);
    Cell* keep_top = stack::top;
    if (Native && used) refs[ordinal - 1] = static_cast<int32_t>(stack::top - stack::arguments);
    if (!Native) stack::arguments[cell] = Cell{T_logic, used ? 1u : 0u, 0, 0};
    int arg_cell = cell + 1;
    const Cell* e = desc + found + 1;
    for (int n = refinement_arguments(desc[found]); n > 0; --n, ++e, ++arg_cell) {
      pos = refinement_argument(pos, end, seen, code, name, fn::arg_kind(*e), *e, f, arg_cell);
      if (!pos) return nullptr;
      if (!Native) {
        --stack::top;
        if (used) __builtin_memcpy(stack::arguments + arg_cell, stack::top, sizeof(Cell));
      }
    }
    if (!used) stack::top = keep_top;  // given but not used: evaluated, then dropped
  }
  return pos;
}

template <bool Native, int N>
[[gnu::noinline]] Cell* call_refined_lean(const Cell& f, Shape shape, Cell* pos, Cell* end, const Cell* code,
                                          const Cell& path, const Cell& name) {
  uint32_t seen = epoch::shrinks;  // [end] is live here
  Cell* slot = open_lean(f, Native ? stack::kNativeFrame : stack::kFunctionFrame, name,
                         Native ? memory::kNullNode : f.data1);
  pos = fetch_lean<N>(f, shape, name, pos, end, code);
  if (!pos) return nullptr;
  int32_t refs[kMaxRefinements];
  leave_refinements(shape, Native, refs);
  pos = take_refinements<Native>(f, pos, end, seen, code, path, name, refs);
  if (!pos) return nullptr;
  if (!(Native ? run_native_into(f, refs, slot) : run_function_into(f, shape, slot))) return nullptr;
  return pos;
}

}  // namespace

Cell* call_refined(const Cell& fn, Cell* pos, Cell* end, const Cell* code, const Cell& path, const Cell& name) {
  uint32_t bits = has_type(fn, T_routine) ? 0 : lean_shape(fn);
  if (!bits) return eval_code(fn, pos, end, code, Eval::kPush, &path, &name, nullptr, 0);
  Shape shape{bits};
  // The fetch is unrolled for the commonest counts, as for a call through
  // a word.
  if (!has_type(fn, T_function)) {
    switch (shape.args()) {
      case 1: return call_refined_lean<true, 1>(fn, shape, pos, end, code, path, name);
      case 2: return call_refined_lean<true, 2>(fn, shape, pos, end, code, path, name);
      default: return call_refined_lean<true, -1>(fn, shape, pos, end, code, path, name);
    }
  }
  switch (shape.args()) {
    case 1: return call_refined_lean<false, 1>(fn, shape, pos, end, code, path, name);
    case 2: return call_refined_lean<false, 2>(fn, shape, pos, end, code, path, name);
    default: return call_refined_lean<false, -1>(fn, shape, pos, end, code, path, name);
  }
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
  Cell descriptor = descriptor_cell(f);
  Shape shape{descriptor.data3};
  int32_t refs[kMaxRefinements];
  for (int32_t& r : refs) r = -1;
  int32_t locals = 0;
  if (!shape.walk()) {
    Cell* cells = push_cells(shape.args());
    for (int i = 0; i < shape.args(); ++i) cells[i] = i < count ? args[i] : cells::none_value;
    leave_refinements(shape, native, refs);
    locals = shape.locals();
  } else {
    uint32_t n;
    const Cell* desc = entries_of(descriptor, &n);
    int given = 0;
    bool in_refinements = false;
    for (uint32_t i = 0; i < n; ++i) {
      const Cell& e = desc[i];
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
  }
  if (native) {
    invoke(f, refs);
    if (pending != Exit::kNone) return false;
  } else {
    push_locals(locals);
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

// ---- What a body's plan takes from here --------------------------------------------

namespace plan::calls {

uint32_t lean_bits(const Cell& f) {
  // A control native run in place is called only as such.
  if (has_type(f, T_routine) || (has_type(f, T_native) && inline_control::takes(f))) return 0;
  return lean_shape(f);
}

uint32_t planned_bits(const Cell& f) {
  Shape shape{function::info_of(f)[function::kArgCache].data3};
  return (shape.bits & (Shape::kReady | Shape::kWalk)) == Shape::kReady ? shape.bits : 0;
}

int argument_count(uint32_t bits) { return Shape{bits}.args(); }

bool extra_cells(uint32_t bits) { return Shape{bits}.extra_cells(); }

const Cell* argument_types(const Cell& f, uint32_t bits) {
  return Shape{bits}.checked() ? entries_of(function::info_of(f)[function::kArgCache]) : nullptr;
}

bool finish(const Cell& f, uint32_t bits, Cell* slot, stack::CallFrame* frame) {
  if (!has_type(f, T_function)) return run_native_into(f, kNoRefinements.at, slot);
  return finish_lean(f, Shape{bits}, slot, frame, stack::top);
}

void push_extra_cells(uint32_t bits) {
  Shape shape{bits};
  leave_refinements(shape, false, nullptr);
  push_locals(shape.locals());
}

Cell* operators_after(Cell* pos, Cell* end, const Cell* code, Cell* start) {
  return kiv::interp::operators_after(pos, end, epoch::shrinks, code, start);
}

bool walk_statements(Walk& walk, Cell* pos, Cell* end, Cell* base) {
  return kiv::interp::walk_statements(walk, pos, end, base);
}

}  // namespace plan::calls

}  // namespace kiv::interp

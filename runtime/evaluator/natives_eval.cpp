// The natives that evaluate values (do, reduce, compose, apply), read and
// write words and paths (get, set, unset, value?), bind words and inspect
// contexts (bind, in, context?), build and extend objects and maps
// (construct, extend), and name types (type?).
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/epoch.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/core/word_table.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/series.h"
#include "runtime/evaluator/actions.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_internal.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"
#include "runtime/lexer/lexer.h"

namespace kiv::natives {

using namespace detail;

namespace {

inline bool path_type(int t) { return t == T_path || t == T_lit_path || t == T_set_path || t == T_get_path; }
inline bool word_type(int t) { return t == T_word || t == T_set_word || t == T_lit_word || t == T_get_word; }

void set_result(const Cell& v) {
  *stack::arguments = v;
  stack::top = stack::arguments + 1;
}

// The value of a global word that names a library function, which must be
// callable; otherwise script/no-value names the word.
Cell library_function(const char* name) {
  Cell w = word::load(name);
  Cell f = *interp::word_value(w);
  if (!callable(type_of(f))) fire(Err::script_no_value, w);
  return f;
}

// Raises an error! value again: its catalog entry is found from its type
// and id words, its arguments are kept, and its where, near and stack are
// taken anew from where it is raised.
[[noreturn]] void raise_error_value(const Cell& err) {
  uint32_t type = symbol::resolve(error::type_symbol(err));
  uint32_t id = symbol::resolve(error::id_symbol(err));
  for (int i = 0; i < static_cast<int>(Err::count); ++i) {
    Err e = static_cast<Err>(i);
    const ErrorInfo& info = error_info(e);
    if (symbol::resolve(symbol::make(info.name)) != id) continue;
    if (symbol::resolve(symbol::make(category_info(info.category).name)) != type) continue;
    Cell a1 = *error::field(err, error::kArg1);
    Cell a2 = *error::field(err, error::kArg2);
    Cell a3 = *error::field(err, error::kArg3);
    fire(e, a1, a2, a3);
  }
  fire(Err::script_invalid_arg, err);
}

// ---- Collecting values (reduce, compose) ------------------------------------------

// Where reduce and compose put their values: a new block, or the /into
// block, appended at its tail or inserted at its position.
class Target {
 public:
  // [out] (a data-stack cell) or null for a new block of [capacity] cells.
  Target(Cell* out, int32_t capacity) {
    if (out) {
      block_ = stack::push(*out);
      into_ = true;
      int32_t length = series::buffer_length(*block_);
      inserting_ = series_head(*block_) < length;
      start_ = length;
    } else {
      block_ = block::push_new(capacity);
    }
  }
  void add(const Cell& v) {
    if (inserting_) block::insert_cell(block_, v, true, false);
    else block::append_copy(block_, v);
    ++added_;
  }
  // Tells the owner of the /into block about an append, once for all the
  // values; answers the result: the new block, or the /into block after
  // the inserted values.
  Cell finish() {
    if (into_ && !inserting_ && added_ > 0) {
      if (has_type(*block_, T_hash) && series::rehash_hook) series::rehash_hook(block_);
      ownership::check(block_, ownership::Event::insert, nullptr, start_, added_);
    }
    return *block_;
  }
  Cell* block() { return block_; }

 private:
  Cell* block_ = nullptr;
  bool into_ = false;
  bool inserting_ = false;
  int32_t start_ = 0;
  int32_t added_ = 0;
};

// Composes [source] into [target]. [outer] holds the data-stack cells of
// the blocks being composed around this one, to refuse a block that
// contains itself. Answers false when an exit is pending.
bool compose_into(const Cell& source, Target& target, bool deep, bool only, std::vector<Cell*>& outer) {
  Cell* code = stack::push(source);
  for (Cell* c : outer)
    if (series_node(*c) == series_node(*code)) fire(Err::internal_no_cycle);
  outer.push_back(code);
  // A paren may shorten the block being composed: its length is read again
  // at each step.
  for (int32_t i = 0; i < block_count(*code); ++i) {
    Cell el = block_item(*code, i);
    switch (type_of(el)) {
      case T_block:
        if (deep) {
          Cell* saved = stack::top;
          Target inner(nullptr, block_count(el));
          if (!compose_into(el, inner, deep, only, outer)) return false;
          Cell made = inner.finish();
          set_new_line(made, new_line_before(el));
          target.add(made);
          stack::top = saved;
        } else {
          target.add(el);
        }
        break;
      case T_paren: {
        if (block_count(el) == 0) break;
        Cell* base = stack::top;
        if (!interp::eval_block(el, false)) return false;
        Cell* v = base;  // stays on the stack while its elements are added
        if (has_type(*v, T_unset)) {
        } else if (!only && has_type(*v, T_block)) {
          int32_t k = block_count(*v);
          for (int32_t j = 0; j < k; ++j) target.add(block_item(*v, j));
        } else {
          target.add(*v);
        }
        stack::top = base;
        break;
      }
      default:
        target.add(el);
        break;
    }
  }
  outer.pop_back();
  stack::top = code;
  return true;
}

// ---- Words and blocks of words ---------------------------------------------------

void assign(const Cell& w, const Cell& v) {
  Cell word = w;
  word::set(&word, v);
}

// Element [i] of the value that a block of words is set from.
Cell element_of(Cell* value, int32_t i) {
  if (!has_type(*value, T_map)) return block_item(*value, i);
  auto pick = reinterpret_cast<action_fn::Pick>(actions::get_action(T_map, A_pick));
  Cell* saved = stack::top;
  Cell* index = stack::push(cells::make_integer(i + 1));
  Cell v = *pick(value, i + 1, index);
  stack::top = saved;
  return v;
}

// Sets the words of the block [words] from [value]: from its elements
// when it is block-like (and not [only]), else each to the value itself.
void set_words(const Cell* words, Cell* value, bool any, bool only, bool some) {
  int t = type_of(*value);
  bool from_elements = (block_like(t) || t == T_map) && !only;
  int32_t n = block_count(*words);
  auto check = [&](const Cell& w, const Cell& v) {
    if (!assignable_word(type_of(w))) fire(Err::script_invalid_arg, w);
    if (!any && has_type(v, T_unset)) fire(Err::script_need_value, w);
  };
  if (from_elements)
    for (int32_t i = 0; i < n; ++i) check(block_item(*words, i), element_of(value, i));
  for (int32_t i = 0; i < n; ++i) {
    Cell w = block_item(*words, i);
    Cell v = from_elements ? element_of(value, i) : *value;
    if (some && has_type(v, T_none)) continue;
    check(w, v);
    assign(w, v);
  }
}

// ---- apply ---------------------------------------------------------------------------

// One value of the arguments block under /safer: a word gives its value
// (a function is not called), anything else is evaluated on its own.
Cell* eval_single(Cell* pos, const Cell* code) {
  Cell v = *pos;
  if (has_type(v, T_word)) {
    Cell x = *interp::word_value(v);
    if (has_type(x, T_unset)) fire(Err::script_no_value, v);
    stack::push(x);
    return pos + 1;
  }
  return interp::eval_expression(pos, pos + 1, code,
                                 interp::Eval::kNoInfix | interp::Eval::kPush | interp::Eval::kFunctionsAsValues);
}

// Calls a function value with its arguments taken from a block, as apply
// asks: every argument and refinement truth value in spec order (/all), or
// the mandatory arguments followed by refinement!/condition pairs. The
// refinements of [path] (after its head) are used first. Answers the
// result cell, or null when an exit is pending.
class Applier {
 public:
  Applier(const Cell& f, const Cell& name, const Cell& args, bool all, bool safer)
      : all_(all), safer_(safer) {
    f_ = stack::push(f);
    name_ = stack::push(name);
    code_ = stack::push(args);
    pos_ = block_cells(*code_, &end_);
    native_ = has_type(f, T_native) || has_type(f, T_action);
  }

  Cell* run(const Cell* path) {
    read_descriptor();
    uint32_t name_symbol = word::any_word_type(type_of(*name_)) ? name_->data2 : words::applied.data2;
    memory::Node name_context = word::any_word_type(type_of(*name_)) ? name_->data1 : memory::kNullNode;
    stack::push_frame((native_ ? stack::kNativeFrame : stack::kFunctionFrame) | stack::kInterpreted, name_symbol,
                      name_context);
    if (!native_) stack::top_frame()->callee_context = f_->data1;
    base_ = stack::arguments;
    for (int32_t& r : ref_index_) r = -1;

    for (const Entry& e : mandatory_)
      if (!fetch(e, true)) return nullptr;
    if (!native_)
      for (const Refinement& r : refinements_) {
        stack::push(cells::false_value);
        for (size_t i = 0; i < r.args.size(); ++i) stack::push(cells::none_value);
      }
    if (path && !path_refinements(*path)) return nullptr;
    if (!(all_ ? walk_all() : walk_pairs())) return nullptr;
    return call();
  }

 private:
  struct Entry {
    Cell types;
    int word;  // the argument's index among the spec's words
  };
  struct Refinement {
    uint32_t symbol;
    int word;
    int cell;  // for functions: the logic! cell, its arguments after it
    std::vector<Entry> args;
    bool given = false;
  };
  static constexpr size_t kMaxRefinements = 32;

  void read_descriptor() {
    Cell d = interp::fn::descriptor(*f_);
    memory::Node node = series_node(d);
    uint32_t count = memory::buffer_of(node)->length();
    int word_index = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Cell e = reinterpret_cast<Cell*>(memory::buffer_of(node)->head_ptr())[i];
      if (has_type(e, T_typeset)) {
        if (interp::fn::arg_kind(e) == interp::fn::kReturnSpec) continue;
        Entry entry{e, word_index++};
        if (refinements_.empty()) mandatory_.push_back(entry);
        else refinements_.back().args.push_back(entry);
      } else if (has_type(e, T_refinement)) {
        refinements_.push_back(Refinement{symbol::resolve(e.data2), word_index++, 0, {}});
      } else if (has_type(e, T_integer) && !native_) {
        locals_ = static_cast<int32_t>(e.data2);
      }
    }
    if (refinements_.size() > kMaxRefinements) fire(Err::internal_not_done);
    int cell = static_cast<int>(mandatory_.size());
    for (Refinement& r : refinements_) {
      r.cell = cell;
      cell += 1 + static_cast<int>(r.args.size());
    }
  }

  [[noreturn]] void refuse_type(const Cell& value, int word) {
    fire(Err::script_expect_arg, *name_, cells::make_datatype(type_of(value)), interp::fn::argument_word(*f_, word));
  }

  // Pushes one argument taken from the block (none once it is exhausted).
  bool fetch(const Entry& e, bool check) {
    end_ = interp::live_end(code_, pos_, end_);
    if (pos_ >= end_) {
      stack::push(cells::none_value);
      return true;
    }
    Cell* after;
    if (safer_) {
      after = eval_single(pos_, code_);
    } else {
      switch (interp::fn::arg_kind(e.types)) {
        case interp::fn::kUnevaluated:
          stack::push(*pos_);
          after = pos_ + 1;
          break;
        case interp::fn::kQuoted:
          after = fetch_quoted();
          break;
        default:
          after = interp::eval_expression(pos_, end_, code_, interp::Eval::kPush);
          break;
      }
    }
    if (!after) return false;
    pos_ = after;
    if (check && !typeset::has(e.types, type_of(stack::top[-1]))) refuse_type(stack::top[-1], e.word);
    return true;
  }

  // A quoted argument: the value itself, except that a paren is evaluated,
  // a get-word gives its value and a get-path is read.
  Cell* fetch_quoted() {
    Cell v = *pos_;
    if (has_type(v, T_paren)) {
      if (!interp::eval_block(v, false)) return nullptr;
    } else if (has_type(v, T_get_word)) {
      stack::push(*interp::word_value(v));
    } else if (has_type(v, T_get_path)) {
      if (!interp::eval_path(v, pos_ + 1, end_, code_, interp::Eval::kGet | interp::Eval::kPush)) return nullptr;
    } else {
      stack::push(v);
    }
    return pos_ + 1;
  }

  // The arguments of a refinement given but not used: evaluated and
  // dropped, or under /safer skipped unevaluated, one value each.
  bool drop(const Entry& e) {
    if (safer_) {
      if (pos_ < (end_ = interp::live_end(code_, pos_, end_))) ++pos_;
      return true;
    }
    Cell* saved = stack::top;
    if (!fetch(e, false)) return false;
    stack::top = saved;
    return true;
  }

  // A condition or truth value: one expression, or one value under /safer.
  bool condition(Cell* out) {
    end_ = interp::live_end(code_, pos_, end_);
    if (pos_ >= end_) {
      *out = cells::none_value;
      return true;
    }
    Cell* saved = stack::top;
    Cell* after = safer_ ? eval_single(pos_, code_) : interp::eval_expression(pos_, end_, code_, interp::Eval::kPush);
    if (!after) return false;
    pos_ = after;
    *out = *saved;
    stack::top = saved;
    return true;
  }

  bool use(size_t k, bool on) {
    Refinement& r = refinements_[k];
    r.given = true;
    if (!on) {
      for (const Entry& e : r.args)
        if (!drop(e)) return false;
      return true;
    }
    if (native_) {
      ref_index_[k] = static_cast<int32_t>(stack::top - base_);
      for (const Entry& e : r.args)
        if (!fetch(e, true)) return false;
      return true;
    }
    base_[r.cell] = cells::true_value;
    for (size_t i = 0; i < r.args.size(); ++i) {
      Cell* saved = stack::top;
      if (!fetch(r.args[i], true)) return false;
      base_[r.cell + 1 + static_cast<int>(i)] = *saved;
      stack::top = saved;
    }
    return true;
  }

  int find(const Cell& name) const {
    uint32_t canon = symbol::resolve(name.data2);
    for (size_t k = 0; k < refinements_.size(); ++k)
      if (refinements_[k].symbol == canon) return static_cast<int>(k);
    return -1;
  }

  bool path_refinements(const Cell& path) {
    int32_t n = block_count(path);
    for (int32_t i = 1; i < n; ++i) {
      Cell el = block_item(path, i);
      bool on = true;
      if (has_type(el, T_get_word)) {
        Cell v = *interp::word_value(el);
        if (has_type(v, T_unset)) fire(Err::script_no_value, el);
        on = truthy(v);
      } else if (!has_type(el, T_word)) {
        fire(Err::script_bad_refine, el);
      }
      int k = find(el);
      if (k < 0) fire(Err::script_no_refine, *name_, el);
      if (refinements_[static_cast<size_t>(k)].given) fire(Err::script_dup_refine, path);
      if (!use(static_cast<size_t>(k), on)) return false;
    }
    return true;
  }

  // /all: a logic! truth value for each refinement in spec order, each
  // followed by its arguments; an exhausted block leaves the rest unused.
  bool walk_all() {
    for (size_t k = 0; k < refinements_.size() && pos_ < end_; ++k) {
      if (refinements_[k].given) continue;
      Cell truth;
      if (!condition(&truth)) return false;
      if (!has_type(truth, T_logic)) refuse_type(truth, refinements_[k].word);
      if (!use(k, truth.data1 != 0)) return false;
    }
    return true;
  }

  // Without /all: refinement! values, each followed by a condition and
  // the refinement's arguments.
  bool walk_pairs() {
    while (pos_ < end_) {
      if (!has_type(*pos_, T_refinement)) {
        if (refinements_.empty()) break;
        fire(Err::script_bad_refine, *pos_);
      }
      Cell ref = *pos_++;
      int k = find(ref);
      if (k < 0) fire(Err::script_no_refine, *name_, ref);
      if (refinements_[static_cast<size_t>(k)].given) fire(Err::script_dup_refine, ref);
      Cell truth;
      if (!condition(&truth)) return false;
      if (!use(static_cast<size_t>(k), truthy(truth))) return false;
    }
    return true;
  }

  Cell* call() {
    if (native_) {
      interp::invoke(*f_, ref_index_);
      if (interp::pending != interp::Exit::kNone) return nullptr;
    } else {
      if (locals_ > 0) {
        stack::push(cells::false_value);
        for (int32_t i = 1; i < locals_; ++i) stack::push(cells::none_value);
      }
      if (!interp::call_function(*f_, memory::kNullNode)) return nullptr;
    }
    stack::unwind();
    *f_ = stack::top[-1];
    stack::top = f_ + 1;
    return f_;
  }

  bool all_;
  bool safer_;
  bool native_ = false;
  Cell* f_;
  Cell* name_;
  Cell* code_;
  Cell* pos_;
  Cell* end_;
  Cell* base_ = nullptr;
  int32_t locals_ = 0;
  int32_t ref_index_[kMaxRefinements];
  std::vector<Entry> mandatory_;
  std::vector<Refinement> refinements_;
};

// ---- do ---------------------------------------------------------------------------

// do/expand: the preprocessor rewrites the block in place first.
bool expand(const Cell& code) {
  Cell pre_word = word::load("preprocessor");
  Cell pre = *interp::word_value(pre_word);
  if (!has_type(pre, T_object)) fire(Err::script_no_value, pre_word);
  Cell expand_word = word::load("expand");
  Cell f = *object::select_word(pre, expand_word);
  if (!callable(type_of(f))) fire(Err::script_no_value, expand_word);
  Cell args[2] = {code, cells::none_value};
  return interp::call_with(f, args, 2, nullptr);
}

// do/next: one expression of [code]; the position word receives the block
// positioned after it (at the tail: unset, the position kept).
void do_next(Cell* code, Cell* position) {
  Cell* end;
  Cell* pos = block_cells(*code, &end);
  Cell after_block = *code;
  if (pos == end) {
    set_result(cells::unset_value);
  } else {
    Cell* after = interp::eval_next(code, pos, end, false);
    if (!after) return;
    after_block.data1 = static_cast<uint32_t>(std::max(series_head(*code), 0) + (after - pos));
  }
  Cell result = *stack::arguments;
  assign(*position, after_block);
  set_result(result);
}

}  // namespace

// ---- Evaluation --------------------------------------------------------------------

void do_(const int32_t* refinements) {
  using R = native_refs::do_;
  Cell* a = stack::arguments;
  trace::Session trace_session(refinements[R::kTrace] >= 0 ? a + refinements[R::kTrace] : nullptr);
  if (!trace_session.ok()) return;
  Cell* position = refinements[R::kNext] >= 0 ? a + refinements[R::kNext] : nullptr;
  Cell* value = stack::push(a[0]);
  switch (type_of(*value)) {
    case T_string: {
      Cell* loaded = stack::push(cells::none_value);
      lexer::load_block(loaded, *value);
      *value = *loaded;
      stack::top = value + 1;
      [[fallthrough]];
    }
    case T_block:
    case T_paren:
    case T_hash:
      series::clamp_head(value);
      if (refinements[R::kExpand] >= 0 && !expand(*value)) return;
      if (position) do_next(value, position);
      else interp::eval_block(*value, true);
      return;
    case T_file:
    case T_url: {
      Cell f = library_function("do-file");
      Cell args[3] = {*value, cells::none_value,
                      refinements[R::kArgs] >= 0 ? a[refinements[R::kArgs]] : cells::none_value};
      Cell* out = stack::push(cells::none_value);
      if (!interp::call_with(f, args, 3, out)) return;
      set_result(*out);
      return;
    }
    case T_error:
      raise_error_value(*value);
    default:
      interp::eval_expression(value, value + 1, nullptr, interp::Eval::kNoInfix | interp::Eval::kFunctionsAsValues);
      return;
  }
}

namespace {

// The cells of a block from its index (clamped to its tail) to its tail,
// as block_cells finds them, in line.
inline Cell* code_cells(const Cell& block, Cell** end) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  Cell* head = reinterpret_cast<Cell*>(b->head_ptr());
  *end = reinterpret_cast<Cell*>(b->tail_ptr());
  int32_t i = series_head(block);
  Cell* p = head + (i < 0 ? 0 : i);
  return p > *end ? *end : p;
}

// reduce of the block [code] into a new block: Target's work for a new
// block, each value written at the tail in line. A plain expression (a
// literal, a word's value, number operators the infix loop computes) is
// taken as an argument's is, without eval_next's walk, where the native
// stack is well above its floor (so that no stack-overflow is skipped):
// nothing in it can raise, report or allocate, so a run of them is
// written straight into the block's buffer, whose address holds for the
// run, its tail set once at the run's end.
void reduce_new(const Cell* code) {
  Cell* end;
  Cell* pos = code_cells(*code, &end);
  uint32_t moves = epoch::moves;
  Cell* block = block::push_new(static_cast<int32_t>(end - pos));
  // The new block's allocation may have moved the code.
  if (epoch::moves != moves) pos = code_cells(*code, &end);
  bool plain = stack::well_above_native_floor();
  Cell* base = stack::top;
  while (pos < end) {
    if (plain) {
      memory::SeriesBuffer* b = memory::buffer_of(series_node(*block));
      Cell* out = reinterpret_cast<Cell*>(b->tail_ptr());
      Cell* room = reinterpret_cast<Cell*>(b->end_ptr());
      while (out < room) {
        Cell* next = interp::plain_value_on_top(pos, end);
        if (!next) break;
        pos = next;
        set_new_line(*base, false);
        *out++ = *base;
        if (pos >= end) break;
      }
      b->tail = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(out) - b->data());
      if (pos >= end) break;
    }
    // One value the general way; it stays on the stack while the block
    // grows.
    pos = interp::eval_next(code, pos, end, true);
    if (!pos) return;
    set_new_line(*base, false);
    *cells::alloc_tail(block) = *base;
    stack::top = base;
  }
  // The new block was made for one value per item of the code, and most
  // code has fewer expressions than items: the room left over goes back.
  memory::trim_series(series_node(*block));
  set_result(*block);
}

}  // namespace

void reduce(const int32_t* refinements) {
  using R = native_refs::reduce;
  Cell* a = stack::arguments;
  Cell* out = refinements[R::kInto] >= 0 ? a + refinements[R::kInto] : nullptr;
  if (!has_type(a[0], T_block)) {
    Cell* v = stack::push(a[0]);
    if (!callable(type_of(*v))) {
      Cell* base = stack::top;
      if (!interp::eval_expression(v, v + 1, nullptr, interp::Eval::kNoInfix | interp::Eval::kPush)) return;
      *v = *base;
      stack::top = v + 1;
    }
    if (!out) {
      set_result(*v);
      return;
    }
    Target target(out, 0);
    target.add(*v);
    set_result(target.finish());
    return;
  }
  Cell* code = stack::push(a[0]);
  if (!out) return reduce_new(code);
  Target target(out, 0);
  Cell* end;
  Cell* pos = block_cells(*code, &end);
  while (pos < end) {
    Cell* base = stack::top;
    pos = interp::eval_next(code, pos, end, true);
    if (!pos) return;
    // The value stays on the stack while the target grows.
    set_new_line(*base, false);
    target.add(*base);
    stack::top = base;
  }
  set_result(target.finish());
}

void compose(const int32_t* refinements) {
  using R = native_refs::compose;
  Cell* a = stack::arguments;
  bool deep = refinements[R::kDeep] >= 0;
  bool only = refinements[R::kOnly] >= 0;
  Cell* out = refinements[R::kInto] >= 0 ? a + refinements[R::kInto] : nullptr;
  if (!has_type(a[0], T_block))
    fire(Err::script_expect_val, cells::make_datatype(T_block), cells::make_datatype(type_of(a[0])));
  Target target(out, block_count(a[0]));
  std::vector<Cell*> outer;
  if (!compose_into(a[0], target, deep, only, outer)) return;
  set_result(target.finish());
}

// ---- Words and paths ---------------------------------------------------------------

void get(const int32_t* refinements) {
  using R = native_refs::get;
  Cell* a = stack::arguments;
  bool any = refinements[R::kAny] >= 0;
  Cell w = a[0];
  int t = type_of(w);
  if (path_type(t)) {
    Cell* base = stack::top;
    // No code follows the path: its end is where it starts.
    if (!interp::eval_path(
            w, base, base, nullptr,
            interp::Eval::kGet | interp::Eval::kPush | interp::when(refinements[R::kCase] >= 0, interp::Eval::kCase)))
      return;
    set_result(*base);
  } else if (t == T_object) {
    auto reflect = reinterpret_cast<action_fn::Reflect>(actions::get_action(t, A_reflect));
    Cell* values = reflect(a, static_cast<int>(sym::values));
    set_result(*values);
  } else {
    Cell v = *interp::word_value(w);
    if (!any && has_type(v, T_unset)) fire(Err::script_no_value, w);
    set_result(v);
  }
}

void set(const int32_t* refinements) {
  using R = native_refs::set;
  Cell* a = stack::arguments;
  bool any = refinements[R::kAny] >= 0;
  bool case_sensitive = refinements[R::kCase] >= 0;
  bool only = refinements[R::kOnly] >= 0;
  bool some = refinements[R::kSome] >= 0;
  if (!any && has_type(a[1], T_unset)) fire(Err::script_need_value, a[0]);
  int t = type_of(a[0]);
  if (word_type(t)) {
    assign(a[0], a[1]);
  } else if (path_type(t)) {
    // A set-path assigns the first cell of its frame.
    stack::push_frame(stack::kNativeFrame, words::anon.data2);
    Cell* code_end = stack::push(a[1]) + 1;
    if (!interp::eval_path(
            a[0], code_end, code_end, nullptr,
            interp::Eval::kSet | interp::Eval::kPush | interp::when(case_sensitive, interp::Eval::kCase)))
      return;
    stack::unwind_drop();
  } else if (t == T_object) {
    object::set_many(a, a + 1, any, only, some);
  } else {
    set_words(a, a + 1, any, only, some);
  }
  set_result(a[1]);
}

void unset(const int32_t*) {
  Cell* a = stack::arguments;
  if (has_type(a[0], T_word)) {
    assign(a[0], cells::unset_value);
  } else {
    int32_t n = block_count(a[0]);
    for (int32_t i = 0; i < n; ++i) {
      Cell w = block_item(a[0], i);
      if (has_type(w, T_word)) assign(w, cells::unset_value);
    }
  }
  set_result(cells::unset_value);
}

void value_q(const int32_t*) {
  Cell* a = stack::arguments;
  Cell v = a[0];
  bool has_value = !has_type(v, T_unset);
  if (word::any_word_type(type_of(v))) {
    // A word that cannot be read (unbound, or a function's word outside a
    // call) has no value either.
    has_value = false;
    memory::Node ctx = v.data1;
    int32_t index = static_cast<int32_t>(v.data3);
    if (ctx && index < 0) index = context::find_word(ctx, v.data2, true);
    if (ctx && index >= 0) {
      Cell* slot = context::value_at(ctx, index);
      has_value = slot && !has_type(*slot, T_unset);
    }
  }
  set_result(cells::make_logic(has_value));
}

// ---- Contexts ---------------------------------------------------------------------

void bind(const int32_t* refinements) {
  using R = native_refs::bind;
  Cell* a = stack::arguments;
  Cell target = a[1];
  memory::Node ctx = target.data1;
  bool self = has_type(target, T_object);
  if (word::any_word_type(type_of(target)) && !ctx) fire(Err::script_not_defined, target);
  if (has_type(a[0], T_block)) {
    Cell* block = a;
    if (refinements[R::kCopy] >= 0) {
      block = block::clone(a, true, true);
      block->header = T_block;
    }
    context::bind(block, ctx, self);
    set_result(*block);
    return;
  }
  Cell w = a[0];
  context::bind_word(ctx, &w);
  set_result(w);
}

void in(const int32_t*) {
  Cell* a = stack::arguments;
  Cell source = a[0];
  memory::Node ctx = source.data1;
  if (has_type(source, T_native) || has_type(source, T_action) || has_type(source, T_op)) {
    // The words of a native's spec, in a context of their own.
    Cell* spec = stack::push(cells::none_value);
    set_series(*spec, T_block, source.data2, 0);
    ctx = context::make_from_spec(spec, true, false, context::kFunction);
  }
  Cell w = a[1];
  if (has_type(w, T_refinement)) cells::set_type(w, T_word);
  if (context::bind_word(ctx, &w) < 0) set_result(cells::none_value);
  else set_result(w);
}

void context_q(const int32_t*) {
  Cell* a = stack::arguments;
  memory::Node ctx = a[0].data1;
  Cell owner = ctx ? *context::owner_of(ctx) : cells::none_value;
  if (has_type(owner, T_unset)) owner = cells::none_value;
  set_result(owner);
}

void construct(const int32_t* refinements) {
  using R = native_refs::construct;
  Cell* a = stack::arguments;
  const Cell* proto = refinements[R::kWith] >= 0 ? a + refinements[R::kWith] : nullptr;
  Cell* made = object::construct(a, proto, refinements[R::kOnly] >= 0);
  set_result(*made);
}

void extend(const int32_t* refinements) {
  using R = native_refs::extend;
  Cell* a = stack::arguments;
  if (has_type(a[0], T_object)) fire(Err::internal_not_done);
  Cell* spec = stack::push(a[1]);
  if (has_type(*spec, T_map)) *spec = *map::reflect(spec, static_cast<int>(sym::body));
  map::extend(a, spec, refinements[R::kCase] >= 0);
  set_result(a[0]);
}

void type_q(const int32_t* refinements) {
  using R = native_refs::type_q;
  Cell* a = stack::arguments;
  int t = type_of(a[0]);
  if (refinements[R::kWord] < 0) {
    set_result(cells::make_datatype(t));
    return;
  }
  Cell w = datatype::type_names[t].word;
  set_result(w.header ? w : cells::none_value);
}

void apply(const int32_t* refinements) {
  using R = native_refs::apply;
  Cell* a = stack::arguments;
  bool all = refinements[R::kAll] >= 0;
  bool safer = refinements[R::kSafer] >= 0;
  Cell f = a[0];
  Cell name = words::applied;
  const Cell* path = nullptr;
  if (has_type(a[0], T_word)) {
    f = *interp::word_value(a[0]);
    name = a[0];
  } else if (has_type(a[0], T_path)) {
    Cell first = block_item(a[0], 0);
    if (!has_type(first, T_word)) fire(Err::script_invalid_arg, a[0]);
    f = *interp::word_value(first);
    name = first;
    path = a;
  }
  if (!callable(type_of(f))) fire(Err::script_invalid_arg, a[0]);
  // An operator takes its two arguments from the block like a prefix call.
  if (has_type(f, T_op)) f.header = interp::fn::wrapped_type(f);
  if (has_type(f, T_routine)) fire(Err::internal_not_done);
  stack::top_frame()->flags |= stack::kInterpreted;
  Applier applier(f, name, a[1], all, safer);
  Cell* result = applier.run(path);
  if (!result) return;
  set_result(*result);
}

}  // namespace kiv::natives

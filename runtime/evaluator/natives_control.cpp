// The conditionals (if, unless, either, any, all, switch, case) and the
// loops (while, until, loop, repeat, forever, foreach, forall,
// remove-each).
//
// Every loop runs its body under a loop frame named <body>, whose first
// cell is the loop's result cell: each round leaves the body's value there,
// break leaves its value (or unset), continue leaves unset. The state a
// loop walks with (the series copy, the loop words, the counter) lives in
// cells pushed once below that frame, so a round allocates nothing of its
// own.
#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/series.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_internal.h"
#include "runtime/evaluator/plain.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/evaluator/trace.h"
#include "runtime/core/stack.h"

namespace kiv::natives::detail {

uint32_t body_symbol() { return stack::body_symbol; }

Cell* block_cells(const Cell& block, Cell** end) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(block));
  Cell* head = reinterpret_cast<Cell*>(b->head_ptr());
  *end = reinterpret_cast<Cell*>(b->tail_ptr());
  int32_t i = series_head(block);
  Cell* p = head + (i < 0 ? 0 : i);
  return p > *end ? *end : p;
}

int32_t block_count(const Cell& block) {
  Cell* end;
  Cell* p = block_cells(block, &end);
  return static_cast<int32_t>(end - p);
}

Cell block_item(const Cell& block, int32_t offset) {
  Cell* end;
  Cell* p = block_cells(block, &end);
  return offset >= 0 && offset < end - p ? p[offset] : cells::none_value;
}

namespace {

// Walks down from the frame below [from] for the first frame that [is_target]
// accepts; a try/all frame met first stops the walk.
template <class F>
Landing walk_frames(const stack::CallFrame* from, F&& is_target) {
  for (const stack::CallFrame* f = from; f > stack::frames_bottom;) {
    --f;
    if (is_target(*f)) return Landing::kFound;
    if (f->kind() == stack::kTryAllFrame) return Landing::kTryAll;
  }
  return Landing::kNone;
}

// The running native's own frame is the top frame: exits start below it.
const stack::CallFrame* below_native() { return stack::frames_top - 1; }

}  // namespace

Landing find_loop() {
  return walk_frames(below_native(), [](const stack::CallFrame& f) { return f.kind() == stack::kLoopFrame; });
}

Landing find_function_body() { return find_function_body(below_native()); }

Landing walk_to_function_body(const stack::CallFrame* from) {
  return walk_frames(from, [](const stack::CallFrame& f) { return (f.flags & stack::kFunctionBody) != 0; });
}

Landing find_catch(const stack::CallFrame* from) {
  return walk_frames(from, [](const stack::CallFrame& f) { return f.kind() == stack::kCatchFrame; });
}

int32_t loop_count(const Cell& count) {
  if (has_type(count, T_integer)) return static_cast<int32_t>(count.data2);
  double whole = std::trunc(cell_float(count));
  if (integer::double_out_of_range(whole)) fire(Err::script_type_limit, cells::make_datatype(T_integer));
  return static_cast<int32_t>(whole);
}

}  // namespace kiv::natives::detail

namespace kiv::natives {

using namespace detail;

namespace {

// ---- The loop frame -----------------------------------------------------------

enum class Round { kDone, kBreak, kContinue, kPass };

// Opens the loop frame; the mark taken just after it is where every round
// starts and where a caught break or continue puts the stacks back.
stack::Mark open_loop() {
  stack::push_frame(stack::kLoopFrame, body_symbol());
  return stack::mark();
}

// A block a loop evaluates at every round (its body, or while's
// condition), its value pushed as interp::eval_in_place pushes it. While
// it is empty or one plain expression, it gives its value without that
// call and its native-stack check, where the stack is well above its
// floor so that no stack-overflow is skipped. Once found needing a walk,
// it is walked at every round (walk_in_place), no plain value looked for.
// Once found one plain expression, it no longer reads the hint table
// (not_plain): a try where that would have said no answers the same. Its
// steps are inline in each loop native (out of line, the call costs more
// than they do).
struct LoopBlock {
  const Cell& block;
  bool walks = false;
  bool plain = false;

  // Whether the block's first cell at [pos] is worth a try as one plain
  // expression.
  bool may_be_plain(const Cell* pos) const { return plain || !interp::not_plain.has(pos); }

  // The round's value the short way, or the walk once found needed.
  [[gnu::always_inline]] bool probe() {
    if (trace::tracing || !stack::well_above_native_floor()) return interp::eval_in_place(block);
    interp::BlockCells b = interp::block_cells_of(block);
    if (b.pos < b.end && may_be_plain(b.pos) && interp::plain::cells_value(b.pos, b.end)) {
      plain = true;
      return true;
    }
    if (interp::pending != interp::Exit::kNone) return false;
    if (b.pos == b.end) {
      stack::push(cells::unset_value);
      return true;
    }
    // The walk through the general entry: cells held in registers only
    // keep the loop natives' frames small, so that a recursion through
    // them meets the native stack's floor no sooner.
    walks = true;
    return interp::walk_in_place(block);
  }
  [[gnu::always_inline]] bool run() { return walks ? interp::walk_in_place(block) : probe(); }
};

// One evaluation of [body] inside the loop frame opened at [m]: kDone with
// the body's value in the loop's result cell, kBreak or kContinue after
// catching that exit (the break value, or unset, in the result cell), or
// kPass when another exit is on its way out. [Walks]: the body is known
// to need a walk.
template <bool Walks = false>
[[gnu::always_inline]] inline Round run_round(LoopBlock& body, const stack::Mark& m) {
  stack::top = stack::arguments;
  if (Walks ? interp::walk_in_place(body.block) : body.run()) return Round::kDone;
  interp::Exit e = interp::pending;
  if (e != interp::Exit::kBreak && e != interp::Exit::kContinue) return Round::kPass;
  interp::take_exit();
  stack::restore(m);
  *stack::arguments = e == interp::Exit::kBreak ? interp::exit_value : cells::unset_value;
  stack::top = stack::arguments + 1;
  return e == interp::Exit::kBreak ? Round::kBreak : Round::kContinue;
}

// Rounds of [body] while [next]() answers true (then kDone), up to a
// round answering kBreak or kPass. Without [Walks], they stop, answering
// kContinue, once the body is found needing a walk: the rounds after it
// go to the walk straight away (as one loop testing the body's state, the
// rounds cost 2-3 instructions more).
template <bool Walks, class Next>
[[gnu::always_inline]] inline Round rounds(LoopBlock& body, const stack::Mark& m, Next& next) {
  while (next()) {
    Round r = run_round<Walks>(body, m);
    if (r == Round::kPass || r == Round::kBreak) return r;
    if (!Walks && body.walks) return Round::kContinue;
  }
  return Round::kDone;
}

// while's and until's strict test of their condition's value, mostly a
// comparison's logic! value.
inline bool loop_test(const Cell& v) { return has_type(v, T_logic) ? v.data1 != 0 : strict_truthy(v); }

// while's test of its condition block [c]: 1 or 0, or -1 when an exit is
// pending. A condition that is one plain expression (`[i < n]`) is
// tested in registers, its value never written: the round's body
// overwrites the cell it would take, and a false test leaves unset
// there. Anything else runs as the block, its value tested on the stack.
inline int condition_test(LoopBlock& c) {
  if (!c.walks && !trace::tracing && stack::top + 1 < stack::end && stack::well_above_native_floor()) {
    interp::BlockCells b = interp::block_cells_of(c.block);
    Cell v{T_unset, 0, 0, 0};  // written by a plain expression, read only then
    if (b.pos < b.end && c.may_be_plain(b.pos) && !has_type(*b.pos, T_set_word) &&
        interp::plain::plain_compute<false, true, Cell>(b.pos, b.end, v) == b.end) {
      c.plain = true;
      return loop_test(v);
    }
  }
  if (!c.run()) return -1;
  return loop_test(*stack::arguments);
}

// The loop's result cell becomes the native's result.
void close_loop() {
  if (stack::top == stack::arguments) stack::push(cells::unset_value);
  stack::unwind_last();
}

void set_none_result() {
  *stack::arguments = cells::none_value;
  stack::top = stack::arguments + 1;
}

// Evaluates the block a conditional chose; its value becomes the native's
// result.
void run_chosen(const Cell& block) {
  if (!interp::eval_in_place(block)) return;
  *stack::arguments = stack::top[-1];
  stack::top = stack::arguments + 1;
}

// Runs rounds of [body] in the loop frame opened at [m] while [next]()
// answers true, then closes the loop. An exit other than break or continue
// leaves at once, still pending.
template <class Next>
void run_loop(const Cell& block, const stack::Mark& m, Next&& next) {
  LoopBlock body{block};
  Round r = rounds<false>(body, m, next);
  if (r == Round::kContinue) r = rounds<true>(body, m, next);
  if (r != Round::kPass) close_loop();
}

// loop and repeat: [n] rounds of [body] (none, and no round, for a
// count of 0 or less), each started by [start_round] with its number from
// 1 up.
template <class Start>
void counted_loop(int32_t n, const Cell& body, Start&& start_round) {
  if (n <= 0) {
    set_none_result();
    return;
  }
  int32_t done = 0;
  run_loop(body, open_loop(), [&] {
    if (done == n) return false;
    start_round(++done);
    return true;
  });
}

// ---- Series stepping (foreach, remove-each) --------------------------------------

// Whether a loop over [s] has an element at its position.
bool has_more(const Cell& s) {
  int32_t head = series_head(s);
  if (head < 0) head = 0;
  return head < series::buffer_length(s);
}

// The value of `pick s index` (1-based from the position) for a series
// that is not block-like.
Cell pick_value(Cell* s, int32_t index) {
  auto pick = reinterpret_cast<action_fn::Pick>(actions::get_action(type_of(*s), A_pick));
  Cell* saved = stack::top;
  Cell* index_cell = stack::push(cells::make_integer(index));
  Cell v = *pick(s, index, index_cell);
  stack::top = saved;
  return v;
}

void check_loop_word(const Cell& w) {
  if (!assignable_word(type_of(w))) fire(Err::script_invalid_arg, w);
}

// One step of a loop with the one word [word] over the series copy [s]
// of a block-like type: its length and item read from one look-up of its
// buffer. Answers false at the end.
[[gnu::always_inline]] inline bool step_block(Cell* s, const Cell& word) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*s));
  int32_t head = std::max(series_head(*s), 0);
  if (head >= static_cast<int32_t>(b->length())) return false;
  Cell v = reinterpret_cast<const Cell*>(b->head_ptr())[head];
  interp::assign_word(word, v);
  s->data1 = static_cast<uint32_t>(head + 1);
  return true;
}

// One step of foreach or remove-each over the series copy [s]: sets the
// loop word (or each word of the block [words], [n] of them) and moves the
// copy's position past the elements taken. Answers false at the end.
bool step(Cell* s, const Cell* words, int32_t n, bool multi) {
  int t = type_of(*s);
  // A map walks its key/value cells itself, passing over removed pairs.
  if (t == T_map) return map::foreach_set_words(words, s, n);
  if (!multi && block_like(t)) return step_block(s, *words);
  if (!has_more(*s)) return false;
  if (!multi) {
    Cell v = pick_value(s, 1);
    interp::assign_word(*words, v);
  } else if (block_like(t)) {
    for (int32_t i = 0; i < n; ++i) check_loop_word(block_item(*words, i));
    for (int32_t i = 0; i < n; ++i) interp::assign_word(block_item(*words, i), block_item(*s, i));
  } else {
    for (int32_t i = 0; i < n; ++i) {
      Cell w = block_item(*words, i);
      check_loop_word(w);
      interp::assign_word(w, pick_value(s, i + 1));
    }
  }
  s->data1 = static_cast<uint32_t>(std::max(series_head(*s), 0) + n);
  return true;
}

// The number of loop words: the length of a word block, or 1.
int32_t loop_words(const Cell& words) {
  if (!has_type(words, T_block)) return 1;
  int32_t n = block_count(words);
  if (n <= 0) fire(Err::script_invalid_arg, words);
  return n;
}

}  // namespace

// ---- Conditionals ------------------------------------------------------------------

namespace {

void run_conditional(int native) {
  Cell* a = stack::arguments;
  if (int choice = conditional_choice(native, a)) run_chosen(a[choice]);
  else set_none_result();
}

}  // namespace

void if_(const int32_t*) { run_conditional(n_if_); }
void unless(const int32_t*) { run_conditional(n_unless); }
void either(const int32_t*) { run_conditional(n_either); }

namespace {

// any and all: expression after expression into the result cell, stopping
// at the first truthy (any) or falsy (all) value.
void any_all(bool any) {
  Cell* a = stack::arguments;
  Cell* code = stack::push(a[0]);
  Cell* end;
  Cell* pos = block_cells(*code, &end);
  if (pos == end) {
    set_none_result();
    return;
  }
  Cell* base = stack::top;
  while (pos < end) {
    pos = interp::eval_next(code, pos, end, false);
    if (!pos) return;
    stack::top = base;
    bool t = truthy(*a);
    if (any && t) {
      stack::top = a + 1;
      return;
    }
    if (!any && !t) {
      set_none_result();
      return;
    }
  }
  if (any) set_none_result();
  else stack::top = a + 1;
}

}  // namespace

void any(const int32_t*) { any_all(true); }
void all(const int32_t*) { any_all(false); }

void switch_(const int32_t* refinements) {
  using R = native_refs::switch_;
  Cell* a = stack::arguments;
  Cell value = a[0];
  Cell selected = cells::none_value;
  if (!has_type(value, T_block)) {
    Cell* end;
    Cell* p = block_cells(a[1], &end);
    for (; p < end; ++p) {
      if (type_of(*p) != type_of(value)) continue;
      Cell* left = stack::push(value);
      Cell* right = stack::push(*p);
      bool equal = actions::compare_values(left, right, kEqual) == 0;
      stack::pop(2);
      if (!equal) continue;
      for (++p; p < end; ++p)
        if (has_type(*p, T_block)) {
          selected = *p;
          break;
        }
      break;
    }
  }
  if (has_type(selected, T_none) && refinements[R::kDefault] >= 0) selected = a[refinements[R::kDefault]];
  if (has_type(selected, T_none)) {
    set_none_result();
    return;
  }
  Cell* keep = stack::push(selected);
  interp::eval_block(*keep, true);
}

void case_(const int32_t* refinements) {
  using R = native_refs::case_;
  Cell* a = stack::arguments;
  bool all = refinements[R::kAll] >= 0;
  Cell* code = stack::push(a[0]);
  Cell* end;
  Cell* pos = block_cells(*code, &end);
  if (pos == end) {
    set_none_result();
    return;
  }
  stack::push_frame(stack::kNativeFrame, words::anon.data2);
  Cell* frame = stack::arguments;
  bool found = false;
  while (pos < (end = interp::live_end(code, pos, end))) {
    if (all) found = false;
    stack::top = frame;
    pos = interp::eval_next(code, pos, end, false);
    if (!pos) return;
    if (pos >= end) fire(Err::script_need_value, gw::case_);
    if (!strict_truthy(*frame)) {
      ++pos;  // the branch
      continue;
    }
    stack::top = frame;
    if (has_type(*pos, T_block)) {
      Cell branch = *pos++;
      if (!interp::eval_block(branch, true)) return;
    } else {
      pos = interp::eval_next(code, pos, end, false);
      if (!pos) return;
    }
    stack::top = frame + 1;
    if (!all) {
      stack::unwind_last();
      return;
    }
    found = true;
  }
  if (!found) *frame = cells::none_value;
  stack::top = frame + 1;
  stack::unwind_last();
}

// ---- Loops ---------------------------------------------------------------------------

void while_(const int32_t*) {
  Cell* a = stack::arguments;
  LoopBlock condition{a[0]}, body{a[1]};
  stack::Mark m = open_loop();
  for (;;) {
    stack::top = stack::arguments;
    int test = condition_test(condition);
    if (test < 0) {
      interp::Exit e = interp::pending;
      if (e != interp::Exit::kBreak && e != interp::Exit::kContinue) return;
      interp::take_exit();
      stack::restore(m);
      fire(Err::throw_while_cond);
    }
    if (!test) break;
    Round r = run_round(body, m);
    if (r == Round::kPass) return;
    if (r == Round::kBreak) break;
  }
  // while answers unset, whatever ended it.
  stack::unwind_drop();
  *stack::arguments = cells::unset_value;
  stack::top = stack::arguments + 1;
}

void until(const int32_t*) {
  Cell* a = stack::arguments;
  LoopBlock body{a[0]};
  stack::Mark m = open_loop();
  for (;;) {
    Round r = run_round(body, m);
    if (r == Round::kPass) return;
    if (r == Round::kBreak) break;
    if (r == Round::kContinue) continue;
    if (loop_test(*stack::arguments)) break;
  }
  close_loop();
}

void loop(const int32_t*) {
  Cell* a = stack::arguments;
  counted_loop(loop_count(a[0]), a[1], [](int32_t) {});
}

void repeat(const int32_t*) {
  Cell* a = stack::arguments;
  int32_t n = loop_count(a[1]);
  // The count lives in the value's own cell, so the body cannot change it
  // by assigning to the word: the word is set from it at every round. No
  // code sees that cell, so a round writes only its number.
  Cell* counter = a + 1;
  *counter = cells::make_integer(0);
  counted_loop(n, a[2], [a, counter](int32_t i) {
    counter->data2 = static_cast<uint32_t>(i);
    interp::assign_plain(a[0], *counter, T_integer);
  });
}

void forever(const int32_t*) {
  Cell* a = stack::arguments;
  run_loop(a[0], open_loop(), [] { return true; });
}

void foreach(const int32_t*) {
  Cell* a = stack::arguments;
  bool multi = has_type(a[0], T_block);
  int32_t n = loop_words(a[0]);
  if (!multi && has_type(a[1], T_map)) fire(Err::script_invalid_arg, a[1]);
  if (multi && has_type(a[1], T_map) && n != 2) fire(Err::script_invalid_arg, a[0]);
  Cell* series = stack::push(a[1]);
  Cell* words = stack::push(a[0]);
  stack::Mark m = open_loop();
  stack::push(cells::unset_value);
  // The commonest loop, one word over a block, takes its own step: the
  // copy's type cannot change (no code sees that cell).
  if (!multi && block_like(type_of(*series))) run_loop(a[2], m, [&] { return step_block(series, *words); });
  else run_loop(a[2], m, [&] { return step(series, words, n, multi); });
}

void forall(const int32_t*) {
  Cell* a = stack::arguments;
  Cell start = *interp::word_value(a[0]);
  int t = type_of(start);
  if (!series::is_series(t)) {
    uint32_t name = stack::function_name();
    fire(Err::script_expect_arg, word::make_global(name ? name : symbol::make("forall")), cells::make_datatype(t),
         word::load("word"));
  }
  Cell* first = stack::push(start);
  Cell* word = stack::push(a[0]);
  stack::Mark m = open_loop();
  stack::push(cells::unset_value);
  bool broke = false;
  LoopBlock body{a[1]};
  if (has_more(*first)) {
    for (;;) {
      Round r = run_round(body, m);
      if (r == Round::kPass) return;
      if (r == Round::kBreak) {
        broke = true;
        break;
      }
      // The body may move the word's position but not replace its series.
      Cell* current = interp::word_value(*word);
      if (!series::is_series(type_of(*current)) || series_node(*current) != series_node(*first))
        fire(Err::script_bad_loop_series, *current);
      current->data1 = static_cast<uint32_t>(std::max(series_head(*current), 0) + 1);
      if (!has_more(*current)) break;
    }
  }
  close_loop();
  Cell result = *stack::arguments;
  if (!broke) interp::assign_word(*word, *first);
  *stack::arguments = result;
  stack::top = stack::arguments + 1;
}

namespace {

// remove-each over a series whose remove is the plain series one: the
// rounds only note which items go, and the series is compacted once when
// the loop ends (also by break, a return or an error), so that the work is
// linear in its length. The body sees the series whole until then.
void remove_each_in_one_pass(Cell* series, const Cell* words, int32_t n, bool multi) {
  Cell* a = stack::arguments;
  std::vector<series::Run> runs;
  // One report pair covers the whole removal, should the body have given
  // the series an owner.
  auto compact = [&] {
    if (runs.empty()) return;
    Cell* saved = stack::top;
    Cell* target = stack::push(*series);
    int64_t len = series::buffer_length(*target);
    int64_t count = 0;
    for (const series::Run& run : runs) count += std::clamp<int64_t>(run.at + run.count, 0, len) - std::clamp<int64_t>(run.at, 0, len);
    auto first = static_cast<int32_t>(runs.front().at);
    ownership::Report report(target, ownership::Event::remove, nullptr, first, static_cast<int32_t>(count));
    series::remove_runs(target, runs.data(), runs.size());
    runs.clear();
    report.done(ownership::Event::removed);
    stack::top = saved;
  };
  try {
    stack::Mark m = open_loop();
    LoopBlock body{a[2]};
    while (step(series, words, n, multi)) {
      Round r = run_round(body, m);
      if (r == Round::kPass) {
        compact();
        return;
      }
      if (r == Round::kBreak) break;
      if (r == Round::kContinue || !truthy(*stack::arguments)) continue;
      int64_t at = std::max(series_head(*series) - n, 0);
      if (!runs.empty() && runs.back().at + runs.back().count == at) {
        runs.back().count += n;
      } else {
        runs.push_back(series::Run{at, n});
      }
    }
  } catch (...) {
    compact();
    throw;
  }
  stack::unwind_drop();
  compact();
  *stack::arguments = stack::arguments[1];
  stack::top = stack::arguments + 1;
}

}  // namespace

void remove_each(const int32_t*) {
  Cell* a = stack::arguments;
  bool multi = has_type(a[0], T_block);
  int32_t n = loop_words(a[0]);
  stack::push(cells::make_integer(n));
  Cell* series = stack::push(a[1]);
  Cell* words = stack::push(a[0]);
  auto remove = reinterpret_cast<action_fn::Remove>(actions::get_action(type_of(*series), A_remove));
  // A series that an object owns reports each round's removal as it
  // happens.
  if (remove == &series::remove && series_node(*series) != memory::kNullNode &&
      !(memory::buffer_of(series_node(*series))->flags & memory::kFlagOwned)) {
    remove_each_in_one_pass(series, words, n, multi);
    return;
  }
  stack::Mark m = open_loop();
  LoopBlock body{a[2]};
  while (step(series, words, n, multi)) {
    Round r = run_round(body, m);
    if (r == Round::kPass) return;
    if (r == Round::kBreak) break;
    if (r == Round::kContinue || !truthy(*stack::arguments)) continue;
    // Remove the elements this round took; the next round starts at the
    // element after them, now at the same position.
    series->data1 = static_cast<uint32_t>(std::max(series_head(*series) - n, 0));
    Cell* part = stack::push(cells::make_integer(n));
    Cell* answer = remove(series, n != 1 ? part : nullptr, nullptr);
    if (answer != series && !has_type(*answer, T_none)) *series = *answer;
  }
  stack::unwind_drop();
  *stack::arguments = stack::arguments[1];
  stack::top = stack::arguments + 1;
}

}  // namespace kiv::natives

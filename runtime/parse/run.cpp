// The rule machine: one loop over explicit states that walks the rules
// with the rule stack, so that blocks, repetition, `into` and alternatives
// never recurse in C++.

#include <algorithm>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/core/stack_scope.h"
#include "runtime/evaluator/trace.h"
#include "runtime/parse/engine.h"
#include "runtime/parse/parse.h"

namespace kiv::parse {

// Walks a block of rules over an input with one state loop: Machine::run steps through the St
// states, and entering a block or starting a keyword that waits on its argument pushes a
// three-cell frame on rule_stack instead of recursing. A block frame holds none, a triple (block
// position in the outer rules, input index at entry, items remaining) and the outer rules; a
// pending frame holds the keyword's argument, the same triple for the keyword, and a pair carrying
// the keyword code and option flag. `into` swaps inputs through input_stack. run() roots the
// shared Run cells on the data stack, and StackHold restores both parse stacks however the loop
// ends.
Cell input_stack{T_none, 0, 0, 0};
Cell rule_stack{T_none, 0, 0, 0};

namespace {

// Keyword codes kept in the byte tables below; 0 means no keyword, and every code must stay below
// kNotKeyword so that the cache can tell the two apart.
enum Keyword : uint8_t {
  kNoKeyword = 0,
  kwBar, kwSkip, kwAny, kwSome, kwOpt, kwWhile, kwCopy, kwSet, kwTo, kwThru, kwRemove, kwBreak, kwReject,
  kwFail, kwKeep, kwAhead, kwInto, kwInsert, kwChange, kwEnd, kwIf, kwNot, kwQuote, kwCollect, kwCase, kwNone,
};

// Keyword by canonical symbol id.
std::vector<uint8_t> g_keywords;
// Canonical ids of the option words that are not keywords.
uint32_t g_pick = 0;
uint32_t g_only = 0;
uint32_t g_after = 0;

// The keyword of each symbol id met so far, spelling aliases included
// (0: not looked up yet, kNotKeyword: none), so that a rule word costs no
// symbol-table read after its first use.
std::vector<uint8_t> g_by_id;
constexpr uint8_t kNotKeyword = 0xFF;

// Looks a word up first by its raw symbol id in g_by_id and, on a miss, through its canonical id
// in g_keywords, then caches the answer under the raw id, growing the cache with zeros. A symbol
// id of 40 met first grows the cache to 41 entries and stores at 40 either the keyword or
// kNotKeyword.
Keyword keyword_of(const Cell& w) {
  uint32_t id = word::symbol_of(w);
  if (id < g_by_id.size() && g_by_id[id]) return g_by_id[id] == kNotKeyword ? kNoKeyword : static_cast<Keyword>(g_by_id[id]);
  uint32_t c = symbol::resolve(id);
  Keyword kw = c < g_keywords.size() ? static_cast<Keyword>(g_keywords[c]) : kNoKeyword;
  if (id >= g_by_id.size()) g_by_id.resize(id + 1, 0);
  g_by_id[id] = kw == kNoKeyword ? kNotKeyword : static_cast<uint8_t>(kw);
  return kw;
}
bool is_word(const Cell& c) { return has_type(c, T_word); }
bool word_is(const Cell& c, uint32_t canonical) {
  return is_word(c) && symbol::resolve(word::symbol_of(c)) == canonical;
}

// Packs three signed numbers into a triple cell; t1, t2 and t3 read them back as signed, so the -1
// used for an unbounded maximum survives the round trip through uint32_t.
Cell triple(int32_t a, int32_t b, int32_t c) {
  return Cell{T_triple, static_cast<uint32_t>(a), static_cast<uint32_t>(b), static_cast<uint32_t>(c)};
}
int32_t t1(const Cell& c) { return static_cast<int32_t>(c.data1); }
int32_t t2(const Cell& c) { return static_cast<int32_t>(c.data2); }
int32_t t3(const Cell& c) { return static_cast<int32_t>(c.data3); }

// ---- The stacks -------------------------------------------------------------

Cell* stack_cells(const Cell& s) {
  // Cells of a stack block indexed from the start of its buffer; frame positions use these
  // absolute indices, not offsets from the head.
  return reinterpret_cast<Cell*>(memory::buffer_of(series_node(s))->head_ptr());
}
void truncate_stack(Cell& s, int32_t items) {
  // Cells past [items] stay in the buffer but no longer count as part of the stack.
  memory::buffer_of(series_node(s))->tail = static_cast<uint32_t>(items) * sizeof(Cell);
}
void check_stack(const Cell& s) {
  // Counts only the cells above the head, so a nested run gets the full limit for itself; callers
  // check before each push.
  if (buffer_items(s) - series_head(s) >= kStackLimit) fire(Err::script_parse_stack);
}
Cell* top_frame() { return stack_cells(rule_stack) + buffer_items(rule_stack) - 3; }
// The buffer pointer is read only after alloc_tail_bytes, so a buffer moved by the allocation is
// not written through an old pointer.
void push_cells(Cell a, Cell b, Cell c) {
  check_stack(rule_stack);
  memory::Node n = series_node(rule_stack);
  uint32_t at = cells::alloc_tail_bytes(n, 3 * sizeof(Cell));
  Cell* f = reinterpret_cast<Cell*>(memory::buffer_of(n)->data() + at);
  f[0] = a;
  f[1] = b;
  f[2] = c;
}

// A run's hold on the stacks: a run that starts while another holds
// frames appends a nesting marker and moves both heads past the outer
// contents. Whatever way the run ends, both stacks are cleared from the
// heads and the outer run's heads are restored.
class StackHold {
 public:
  // A run is nested when either stack holds cells past its head. Example: an outer run whose rule
  // stack holds 9 cells from head 0 appends the marker triple(0, input head, 0) as cell 9 and
  // moves the rule head to 10, so this run's frames start at 10.
  StackHold() : rule_head_(series_head(rule_stack)), input_head_(series_head(input_stack)) {
    nested_ = buffer_items(rule_stack) > rule_head_ || buffer_items(input_stack) > input_head_;
    if (nested_) {
      check_stack(rule_stack);
      *cells::alloc_tail(&rule_stack) = triple(rule_head_, input_head_, 0);
      rule_stack.data1 = static_cast<uint32_t>(buffer_items(rule_stack));
      input_stack.data1 = static_cast<uint32_t>(buffer_items(input_stack));
    }
  }
  // Truncates both stacks to their heads, one cell lower on the rule stack when nested so that the
  // marker goes too, then restores the saved heads; as a local of run() it does this on StopRun
  // and ExitRun alike.
  ~StackHold() {
    int32_t rh = series_head(rule_stack);
    truncate_stack(rule_stack, nested_ ? rh - 1 : rh);
    truncate_stack(input_stack, series_head(input_stack));
    rule_stack.data1 = static_cast<uint32_t>(rule_head_);
    input_stack.data1 = static_cast<uint32_t>(input_head_);
  }
  StackHold(const StackHold&) = delete;
  StackHold& operator=(const StackHold&) = delete;

 private:
  int32_t rule_head_;
  int32_t input_head_;
  bool nested_ = false;
};

// ---- Rules ------------------------------------------------------------------

Cell rule_at(const Run& r, int32_t i) { return stack_cells(*r.rules)[i]; }

// After Kiv code ran: the rules may have changed (a position past the tail
// moves to the last element) and the input may have shrunk.
void resync(Run& r, bool clamp_to_last) {
  // Example: the rules shrink from 6 to 4 elements while rpos is 5; with clamp_to_last, rpos
  // becomes 3, so the next fetch reaches the tail; without it, rpos becomes 4, the tail itself. An
  // emptied block gives its head minus one, the position before its first element.
  r.rtail = buffer_items(*r.rules);
  int32_t last = clamp_to_last ? r.rtail - 1 : r.rtail;
  if (r.rpos > last) r.rpos = std::max(last, series_head(*r.rules) - 1);
  input_index(r);
}

// The value of a rule word; false when it is unbound or unset.
bool rule_word_value(const Cell& w, Cell* out) {
  if (!word::context_of(w)) return false;
  Cell* v = interp::word_value(w);
  if (has_type(*v, T_unset)) return false;
  *out = *v;
  return true;
}

// Counts to the end of the whole input buffer, not to the /part limit; frames record it so that a
// later pass can tell whether anything was consumed or removed.
int32_t remaining(const Run& r, int32_t index) { return buffer_items(*r.input) - index; }

// ---- Events and parens -----------------------------------------------------

// Reports [event] to the /trace callback: a false answer ends the run
// (StopRun), an exit raised there leaves it (ExitRun).
void fire_event(Run& r, const Cell& event) {
  HideInputs hide;
  Cell* saved_top = stack::top;
  // rpos is -1 before the first fetch of a block, so the position handed to the callback is at
  // least 0.
  Cell rules = *r.rules;
  rules.data1 = static_cast<uint32_t>(std::max(r.rpos, 0));
  Cell fn = *r.callback;
  stack::push_native_frame(word::symbol_of(words::parse_callback));
  stack::push(event);
  stack::push(cells::make_logic(r.match));
  stack::push(rules);
  stack::push(*r.input);
  stack::push(rule_stack);
  // The callback gets five arguments: the event word, the match flag as logic!, the rules at the
  // current position, the input and the rule stack itself; the answer is read from the first
  // argument slot before the frame is dropped and the saved top restored.
  bool ok = trace::call_callback(trace::kParseCallback, words::parse_callback, fn, 5);
  Cell answer = *stack::arguments;
  stack::unwind_drop();
  stack::top = saved_top;
  if (!ok) throw ExitRun{};
  // Only none and false stop the run, with the match flag as it stands as the answer; any other
  // answer goes on after the rules and input are re-read, because the callback may have changed
  // them.
  if (has_type(answer, T_none) || (has_type(answer, T_logic) && answer.data1 == 0)) throw StopRun{};
  resync(r, false);
}

inline void event(Run& r, const Cell& word) {
  if (r.tracing) fire_event(r, word);
}

// Evaluates a paren of the rules; its value goes into the scratch cell.
void eval_paren(Run& r, const Cell& paren) {
  {
    HideInputs hide;
    Cell p = paren;
    Cell* top = stack::top;
    // A false eval_block means an exit is pending; the paren's value is the last cell it left
    // above the saved top, or unset when it left none.
    if (!interp::eval_block(p, false)) throw ExitRun{};
    *r.scratch = stack::top > top ? stack::top[-1] : cells::unset_value;
    stack::top = top;
  }
  // Clamped, so that rpos, which points at the paren, stays on a real element, or before the first
  // one if the rules were emptied.
  resync(r, true);
  event(r, words::paren);
}

// The value element of insert and change at [p]: a paren's value, a
// word's value or the element itself.
Cell value_element(Run& r, int32_t p) {
  Cell el = rule_at(r, p);
  switch (type_of(el)) {
    case T_path:
    case T_set_path:
    case T_get_path:
      fail_rule(el);
    case T_paren:
      // rpos moves onto the paren before it runs, so that resync and the paren event see it as the
      // current element.
      r.rpos = p;
      eval_paren(r, el);
      return *r.scratch;
    case T_word: {
      Cell v;
      if (!rule_word_value(el, &v)) fire(Err::script_no_value, el);
      return v;
    }
    default:
      return el;
  }
}

// A word or get-word at [p] whose value is the input series: its
// position, else -1.
int32_t position_word(const Run& r, int32_t p) {
  // Gives remove, insert and change their explicit position form; -1 means the element is not such
  // a word, and the caller falls back to its other form.
  if (p >= r.rtail) return -1;
  Cell w = rule_at(r, p);
  if (!has_type(w, T_word) && !has_type(w, T_get_word)) return -1;
  Cell v;
  if (!rule_word_value(w, &v) || !same_series(r, v)) return -1;
  return std::clamp(series_head(v), 0, buffer_items(v));
}

// kFetch advances to the next element, kDispatch acts on it by type, kAfter routes a result,
// kResolve completes the top pending keyword, kBacktrack seeks the next alternative, and kPopBlock
// and kFinish leave a block or the run.
enum class St : uint8_t { kFetch, kDispatch, kKeyword, kArgument, kAfter, kBacktrack, kPopBlock, kResolve, kFinish };

// Holds only the current step and the element in hand; what must outlive a paren or callback lives
// in Run and on rule_stack.
class Machine {
 public:
  explicit Machine(Run& r) : r_(r) {}
  void run(const Cell& rules);

 private:
  Run& r_;
  Cell el_{T_none, 0, 0, 0};  // the element being dispatched
  // Named in the error when a keyword runs out of arguments; a repetition count sets it too.
  Cell keyword_{T_none, 0, 0, 0};  // the last keyword word met
  St st_ = St::kFetch;

  void enter_block(const Cell& block);
  void push_pending(int32_t code, const Cell& arg, int32_t extra = 0);
  void dispatch();
  void keyword();
  void argument();
  void resolve();
  void pop_block();
  void backtrack();
  void count();
  void collect();
  bool quick_repeat(int32_t min, int32_t max, const Cell* known = nullptr);
  bool quick_search(bool thru);
  bool quick_literal(Cell* arg, const Cell* known = nullptr);
  // Routes through kAfter, which hands the result to a pending keyword on top, or else fetches on
  // success and backtracks on failure.
  void matched(bool m) {
    r_.match = m;
    event(r_, words::match);
    st_ = St::kAfter;
  }
  // Drops a pending frame without its resolve step, once the keyword's whole work is already done.
  void finish_pending() {
    event(r_, words::pop);
    drop_frame();
    st_ = St::kAfter;
  }
  void set_index(int32_t i) { r_.input->data1 = static_cast<uint32_t>(i); }

  // The kinds of this run's frames (true: pending rule), mirroring the
  // rule stack so that the hot steps need not read it.
  // The stack limit bounds a run's frames to kStackLimit / 3.
  static constexpr uint32_t kMaxFrames = kStackLimit / 3 + 1;
  // One bit per frame, in word i >> 6 at bit i & 63: frame 70 is bit 6 of word 1. With kMaxFrames
  // at 10001 / 3 + 1 = 3334, that takes 53 words.
  uint64_t pending_[(kMaxFrames + 63) / 64];
  uint32_t frames_ = 0;
  bool top_pending() const {
    // frames_ is at least 1 whenever this is read: run() pushes the outermost block frame first,
    // and pop_block finishes instead of dropping it.
    uint32_t i = frames_ - 1;
    return (pending_[i >> 6] >> (i & 63)) & 1;
  }
  void push_frame(Cell a, Cell b, Cell c) {
    push_cells(a, b, c);
    uint32_t i = frames_++;
    uint64_t bit = uint64_t{1} << (i & 63);
    // A T_pair third cell marks a pending keyword; block frames hold the outer rules block there.
    if (has_type(c, T_pair)) pending_[i >> 6] |= bit;
    else pending_[i >> 6] &= ~bit;
  }
  void drop_frame() {
    memory::buffer_of(series_node(rule_stack))->tail -= 3 * sizeof(Cell);
    --frames_;
  }
};

// The frame keeps the outer rules and position, with the entry index and remaining count that
// backtrack and the repeat progress test read. rpos starts one before the block's head so that the
// first fetch lands on it, and match starts true so that an empty block succeeds.
void Machine::enter_block(const Cell& block) {
  Cell b = block;
  int32_t idx = input_index(r_);
  push_frame(cells::none_value, triple(r_.rpos, idx, remaining(r_, idx)), *r_.rules);
  *r_.rules = b;
  r_.rtail = buffer_items(b);
  r_.rpos = std::clamp(series_head(b), 0, r_.rtail) - 1;
  r_.match = true;
  event(r_, words::push);
  st_ = St::kFetch;
}

void Machine::push_pending(int32_t code, const Cell& arg, int32_t extra) {
  int32_t idx = input_index(r_);
  // The triple records the keyword's own rule position, to which resolve returns for the next pass
  // or search step, plus the input index and remaining count where it began; rpos then moves to
  // the argument, which kArgument reads without a fetch.
  push_frame(arg, triple(r_.rpos, idx, remaining(r_, idx)), Cell{T_pair, 0, static_cast<uint32_t>(code), static_cast<uint32_t>(extra)});
  ++r_.rpos;
  event(r_, words::push);
  st_ = St::kArgument;
}

void Machine::run(const Cell& rules) {
  *cells::alloc_tail(&input_stack) = *r_.input;
  enter_block(rules);
  for (;;) {
    switch (st_) {
      case St::kFetch:
        if (++r_.rpos < r_.rtail) {
          // The fetch event runs the callback, which may shorten the rules, so the tail is tested
          // again after it.
          if (r_.tracing) event(r_, words::fetch);
          if (r_.rpos >= r_.rtail) {
            st_ = top_pending() ? St::kResolve : St::kPopBlock;
            break;
          }
          el_ = rule_at(r_, r_.rpos);
          st_ = St::kDispatch;
        } else {
          r_.rpos = r_.rtail;
          st_ = top_pending() ? St::kResolve : St::kPopBlock;
        }
        break;
      case St::kDispatch: dispatch(); break;
      case St::kKeyword: keyword(); break;
      case St::kArgument: argument(); break;
      case St::kAfter:
        // A pending keyword on top sees every result of its argument; otherwise success moves on
        // and failure tries the next alternative.
        st_ = top_pending() ? St::kResolve : r_.match ? St::kFetch : St::kBacktrack;
        break;
      case St::kBacktrack: backtrack(); break;
      case St::kPopBlock: pop_block(); break;
      case St::kResolve: resolve(); break;
      case St::kFinish: {
        // A match also needs the rules walked to their tail and, at the outermost input, the input
        // consumed up to its end or the /part limit.
        if (r_.match) r_.match = r_.rpos >= r_.rtail;
        if (buffer_items(input_stack) - series_head(input_stack) == 1 && input_index(r_) < input_end(r_))
          r_.match = false;
        event(r_, gw::end);
        return;
      }
    }
  }
}

void Machine::dispatch() {
  switch (type_of(el_)) {
    case T_word: st_ = St::kKeyword; return;
    case T_block: enter_block(el_); return;
    case T_datatype:
    case T_typeset: matched(match_type(r_, el_)); return;
    case T_set_word: {
      // Sets the word to the input series at the current index, clamped first by input_index;
      // nothing is matched, and the match flag stays as it was.
      Cell w = el_;
      Cell here = *r_.input;
      input_index(r_);
      here.data1 = r_.input->data1;
      word::set(&w, here);
      st_ = St::kFetch;
      return;
    }
    case T_get_word: {
      Cell v;
      // The word must refer to the same series as the input; the input then moves to that word's
      // index, clamped to the input's length.
      if (!rule_word_value(el_, &v) || !same_series(r_, v)) fire(Err::script_parse_invalid_ref, el_);
      set_index(std::clamp(series_head(v), 0, buffer_items(*r_.input)));
      r_.match = true;
      st_ = St::kAfter;
      return;
    }
    case T_integer: count(); return;
    case T_paren:
      // A paren matches nothing and leaves the match flag as it was.
      eval_paren(r_, el_);
      st_ = St::kAfter;
      return;
    case T_path:
    case T_set_path:
    case T_get_path: fail_rule(el_);
    default: matched(match_literal(r_, el_)); return;
  }
}

// A repetition count n at the current element, maybe followed by a
// second count m (a literal or a word's value).
void Machine::count() {
  // Example: `2 4 skip` gives n 2 and m 4; in `3 x` a word x holding an integer supplies m, while
  // x holding any other value becomes the repeated argument itself, handed on as [v].
  Cell n_cell = el_;
  int32_t n = static_cast<int32_t>(n_cell.data2);
  if (n < 0) fire(Err::script_out_of_range, n_cell);
  if (r_.rpos + 1 >= r_.rtail) fail_rule(n_cell);
  int32_t m = n;
  Cell next = rule_at(r_, r_.rpos + 1);
  Cell m_cell = next;
  bool range = has_type(next, T_integer);
  Cell v;
  bool valued = false;  // [v] holds the value of the word after n
  if (!range && is_word(next) && !keyword_of(next) && rule_word_value(next, &v)) {
    valued = true;
    if (has_type(v, T_integer)) {
      range = true;
      valued = false;
      m_cell = v;
    }
  }
  if (range) {
    ++r_.rpos;
    m = static_cast<int32_t>(m_cell.data2);
    if (m < 0) fire(Err::script_out_of_range, m_cell);
    // The range needs a rule after the second count, and m of at least n, so `4 2 skip` is a rule
    // error.
    if (r_.rpos + 1 >= r_.rtail || m < n) fail_rule(m_cell);
  }
  // A count of 0, or `0 0`, skips the one element after the counts and matches without touching
  // the input.
  if (m == 0) {
    ++r_.rpos;  // skips the rule without matching it
    r_.match = true;
    st_ = St::kAfter;
    return;
  }
  keyword_ = n_cell;
  if (quick_repeat(n, m, valued ? &v : nullptr)) return;
  // The third field k starts at 1, the number of the pass being tried.
  push_pending(kRepeat, triple(n, m, 1));
}

// The argument after the keyword when it is (or a word's value is) a
// literal value that a fast path matches.
bool Machine::quick_literal(Cell* arg, const Cell* known) {
  int32_t p = r_.rpos + 1;
  // Fast paths do not run while tracing, since the callback must see frames and events; a word
  // that is a keyword, or has no value, goes the slow way too.
  if (r_.tracing || p >= r_.rtail) return false;
  if (known) {
    *arg = *known;
  } else {
    *arg = rule_at(r_, p);
    if (is_word(*arg) && (keyword_of(*arg) || !rule_word_value(*arg, arg))) return false;
  }
  // These types need the machine (blocks, rule words, counts, parens, type tests, positions), so
  // they are never treated as literals.
  switch (type_of(*arg)) {
    case T_block: case T_word: case T_integer: case T_paren: case T_typeset: case T_datatype: case T_set_word:
    case T_get_word: case T_path: case T_set_path: case T_get_path:
      return false;
    default:
      return true;
  }
}

// to and thru with a literal argument: one search, no frame.
bool Machine::quick_search(bool thru) {
  Cell arg;
  if (!quick_literal(&arg)) return false;
  int32_t start = 0;
  // rpos moves onto the argument, so the next fetch goes past it.
  ++r_.rpos;
  r_.match = search(r_, arg, thru, &start);
  st_ = St::kAfter;
  return true;
}

// A repetition whose argument is a literal value (maybe a word's) runs as
// one counting loop, without a frame of its own, when no callback watches
// the frames.
bool Machine::quick_repeat(int32_t min, int32_t max, const Cell* known) {
  Cell arg;
  if (!quick_literal(&arg, known)) return false;
  int32_t p = r_.rpos + 1;
  bool ok = false;
  // When repeat_fast declines, rpos has not moved and the caller pushes a pending frame instead.
  if (!repeat_fast(r_, arg, min, max, &ok)) return false;
  r_.rpos = p;
  r_.match = ok;
  st_ = St::kAfter;
  return true;
}

void Machine::keyword() {
  Keyword kw = keyword_of(el_);
  // A plain word stands for its value, dispatched as if written in place; here a value that is
  // itself a word is a rule error, while as a keyword's argument it is matched literally.
  if (kw == kNoKeyword) {
    Cell v;
    if (!rule_word_value(el_, &v) || has_type(v, T_word)) fail_rule(el_);
    el_ = v;
    st_ = St::kDispatch;
    return;
  }
  keyword_ = el_;
  int32_t p = r_.rpos + 1;
  switch (kw) {
    case kwBar:
      // Reaching `|` means the alternative before it succeeded, so the rest of the block is
      // skipped.
      r_.rpos = r_.rtail;
      st_ = top_pending() ? St::kResolve : St::kPopBlock;
      return;
    case kwSkip: {
      int32_t idx = input_index(r_);
      // skip respects the /part limit through input_end.
      bool ok = idx < input_end(r_);
      if (ok) set_index(idx + 1);
      matched(ok);
      return;
    }
    case kwAny:
      if (!quick_repeat(0, -1)) push_pending(kRepeat, triple(0, -1, 1));
      return;
    case kwSome:
      if (!quick_repeat(1, -1)) push_pending(kRepeat, triple(1, -1, 1));
      return;
    case kwOpt:
      if (!quick_repeat(0, 1)) push_pending(kRepeat, triple(0, 1, 1));
      return;
    case kwWhile:
      if (!quick_repeat(0, -1)) push_pending(kWhile, triple(0, -1, 1));
      return;
    case kwCopy:
    case kwSet: {
      // copy and set need a word and then a rule after it; the target word becomes the frame's
      // argument.
      if (p + 1 >= r_.rtail || !is_word(rule_at(r_, p))) fail_end(el_);
      Cell target = rule_at(r_, p);
      r_.rpos = p;
      push_pending(kw == kwCopy ? kCopy : kSet, target);
      return;
    }
    case kwTo:
    case kwThru:
      // `to end` and `thru end` both jump straight to input_end, the /part limit included.
      if (p < r_.rtail && is_word(rule_at(r_, p)) && keyword_of(rule_at(r_, p)) == kwEnd) {
        r_.rpos = p;
        set_index(input_end(r_));
        matched(true);
        return;
      }
      if (!quick_search(kw == kwThru)) push_pending(kw == kwTo ? kTo : kThru, triple(0, -1, 1));
      return;
    case kwRemove: {
      if (p < r_.rtail) {
        Cell next = rule_at(r_, p);
        if (has_type(next, T_path)) fail_rule(next);
        int32_t pos = position_word(r_, p);
        // With a position word, the items between that position and the current index go, in
        // either order: index 5 with a word at 2 removes from 2 up to 5 and leaves the index at 2.
        if (pos >= 0) {
          int32_t idx = input_index(r_);
          int32_t from = std::min(pos, idx);
          remove_range(r_, from, std::max(pos, idx));
          set_index(from);
          r_.rpos = p;
          r_.match = true;
          st_ = St::kAfter;
          return;
        }
      }
      push_pending(kRemove, triple(0, -1, 1));
      return;
    }
    case kwBreak:
    case kwReject:
      r_.match = kw == kwBreak;
      // break ends the enclosing loop with success, reject with failure; pop_now makes the
      // enclosing block stop at once, without backtracking.
      r_.brk = r_.pop_now = true;
      st_ = St::kResolve;
      return;
    case kwFail:
      r_.match = false;
      st_ = St::kAfter;
      return;
    case kwKeep: {
      // keep outside a collect is an error; `keep pick` sets the option flag and moves rpos onto
      // pick, so the frame's position plus one is still the argument.
      if (r_.collect_depth == 0) fire(Err::script_parse_keep);
      int32_t extra = 0;
      if (p < r_.rtail && word_is(rule_at(r_, p), g_pick)) {
        extra = 1;
        r_.rpos = p++;
      }
      if (p >= r_.rtail) fail_end(el_);
      push_pending(has_type(rule_at(r_, p), T_paren) ? kKeepParen : kKeep, triple(0, -1, 1), extra);
      return;
    }
    case kwAhead: push_pending(kAhead, triple(0, -1, 1)); return;
    case kwNot: push_pending(kNot, triple(0, -1, 1)); return;
    case kwInto: {
      if (!type_class::any_block(type_of(*r_.input))) fire(Err::script_parse_block, *r_.input);
      if (p >= r_.rtail) fail_end(el_);
      Cell arg = rule_at(r_, p);
      if (is_word(arg)) {
        Cell v;
        if (!rule_word_value(arg, &v)) fail_end(el_);
        arg = v;
      }
      if (!has_type(arg, T_block)) fail_end(el_);
      int32_t idx = input_index(r_);
      Cell sub = idx < input_end(r_) ? item_at(*r_.input, idx) : cells::none_value;
      TypeId st = type_of(sub);
      // Only a series item can be entered; at the end, or on any other item, the rule fails and
      // rpos skips the argument.
      if (!(type_class::any_block(st) || type_class::any_string(st) || st == T_binary)) {
        r_.rpos = p;
        matched(false);
        return;
      }
      check_stack(input_stack);
      // The current input goes back into its own slot with its index, so the outer position is
      // found again when the sub-input is left.
      stack_cells(input_stack)[buffer_items(input_stack) - 1] = *r_.input;
      *cells::alloc_tail(&input_stack) = sub;
      *r_.input = sub;
      push_pending(kInto, triple(0, -1, 1));
      return;
    }
    case kwInsert: {
      int32_t before = input_index(r_);
      bool only = false;
      if (p < r_.rtail && word_is(rule_at(r_, p), g_only)) {
        only = true;
        ++p;
      }
      int32_t at = position_word(r_, p);
      bool positioned = at >= 0;
      if (positioned) {
        set_index(at);
        ++p;
      } else {
        at = before;
      }
      if (p >= r_.rtail) {
        if (positioned) fail_rule(rule_at(r_, p - 1));
        fail_end(el_);
      }
      Cell value = value_element(r_, p);
      // Pushing the value keeps it on the rooted data stack while insert_at edits the input; the
      // top drops back right after.
      Cell* held = stack::push(value);
      r_.rpos = p;
      int32_t n = insert_at(r_, at, *held, only);
      stack::top = held;
      // Example: at index 3, inserting two items at a position word worth 1 gives at 1 and leaves
      // the index at 3, after the new items; with no position, at is 3 and the index becomes 5. A
      // position after the index leaves the index at that position.
      int32_t idx = positioned ? at : before;
      if (at <= before) idx += n;
      set_index(std::min(idx, buffer_items(*r_.input)));
      r_.match = true;
      st_ = St::kAfter;
      return;
    }
    case kwChange: {
      bool only = false;
      if (p < r_.rtail && word_is(rule_at(r_, p), g_only)) {
        only = true;
        ++p;
      }
      int32_t pos = position_word(r_, p);
      // The position form replaces the items between the position and the index with the value,
      // and leaves the index at the lower end.
      if (pos >= 0) {
        ++p;
        if (p >= r_.rtail) fail_rule(rule_at(r_, p - 1));
        Cell value = value_element(r_, p);
        Cell* held = stack::push(value);
        r_.rpos = p;
        int32_t idx = input_index(r_);
        int32_t from = std::min(pos, idx);
        change_range(r_, from, std::max(pos, idx), *held, only);
        stack::top = held;
        set_index(std::min(from, buffer_items(*r_.input)));
        r_.match = true;
        st_ = St::kAfter;
        return;
      }
      // Otherwise rpos stays just before the argument, which is matched first; resolve reads the
      // value element that follows it.
      r_.rpos = p - 1;
      push_pending(only ? kChangeOnly : kChange, triple(0, -1, 1));
      return;
    }
    case kwEnd: matched(input_index(r_) >= input_end(r_)); return;
    case kwIf: {
      if (p >= r_.rtail || !has_type(rule_at(r_, p), T_paren)) fail_end(el_);
      r_.rpos = p;
      eval_paren(r_, rule_at(r_, p));
      const Cell& v = *r_.scratch;
      // Only none and false count as failure.
      matched(!(has_type(v, T_none) || (has_type(v, T_logic) && v.data1 == 0)));
      return;
    }
    case kwQuote:
      if (p >= r_.rtail) fail_end(el_);
      r_.rpos = p;
      matched(match_literal(r_, rule_at(r_, p)));
      return;
    case kwCollect: collect(); return;
    case kwCase: {
      if (p >= r_.rtail || !is_word(rule_at(r_, p))) fail_end(el_);
      Cell v;
      // An unbound word counts as none; the old mode is kept in the frame's argument triple and
      // restored when the argument finishes.
      if (!rule_word_value(rule_at(r_, p), &v)) v = cells::none_value;
      int32_t saved = r_.case_mode;
      r_.case_mode = (has_type(v, T_none) || (has_type(v, T_logic) && v.data1 == 0)) ? 0 : 2;
      r_.rpos = p;
      push_pending(kCase, triple(0, saved, 1));
      return;
    }
    case kwNone:
      // none matches without consuming input.
      r_.match = true;
      st_ = St::kAfter;
      return;
    case kNoKeyword: return;
  }
}

// The options into, set and after each take a word. into and after check that the target's value
// can take the values and save its index. The data stack then holds what this collect fills: a new
// block; the word followed by a new block for set; or the word retyped as a get-word (into) or a
// refinement (after) as a marker. collect_depth lets keep check that it runs inside a collect.
void Machine::collect() {
  int32_t p = r_.rpos + 1;
  Cell target_word = cells::none_value;
  enum { kPlain, kInto, kAfter, kSet } kind = kPlain;
  if (p < r_.rtail && is_word(rule_at(r_, p))) {
    Cell opt = rule_at(r_, p);
    uint32_t c = symbol::resolve(word::symbol_of(opt));
    Keyword kw = keyword_of(opt);
    if (kw == kwInto) kind = kInto;
    else if (kw == kwSet) kind = kSet;
    else if (c == g_after) kind = kAfter;
    if (kind != kPlain) {
      ++p;
      if (p >= r_.rtail || !is_word(rule_at(r_, p))) fail_end(el_);
      target_word = rule_at(r_, p);
      ++p;
    }
  }
  int32_t saved_index = -1;
  if (kind == kInto || kind == kAfter) {
    Cell v;
    if (!rule_word_value(target_word, &v)) fire(Err::script_parse_into_type);
    check_into_target(r_, v);
    saved_index = series_head(v);
  }
  switch (kind) {
    case kPlain: block::push_new(8); break;
    case kSet:
      stack::push(target_word);
      block::push_new(8);
      break;
    case kInto:
    case kAfter: {
      Cell marker = target_word;
      cells::set_type(marker, kind == kInto ? T_get_word : T_refinement);
      stack::push(marker);
      break;
    }
  }
  ++r_.collect_depth;
  // rpos stays before the argument, so that kArgument reads it next.
  r_.rpos = p - 1;
  push_pending(kCollect, triple(0, saved_index, 1));
}

void Machine::argument() {
  // With no argument left, keywords that need one fail; the others match without doing anything.
  if (r_.rpos >= r_.rtail) {
    int32_t code = t2(top_frame()[2]);
    switch (code) {
      case kRepeat: case kWhile: case kTo: case kThru: case kNot: case kRemove: case kCollect: case kKeep:
      case kKeepParen: case kAhead:
        fail_end(keyword_);
      default:
        r_.match = true;
        st_ = St::kAfter;
        return;
    }
  }
  el_ = rule_at(r_, r_.rpos);
  for (;;) {
    switch (type_of(el_)) {
      case T_block: enter_block(el_); return;
      case T_word: {
        if (keyword_of(el_)) {
          st_ = St::kKeyword;
          return;
        }
        Cell v;
        if (!rule_word_value(el_, &v)) fail_rule(el_);
        int32_t code = t2(top_frame()[2]);
        // collect and keep dispatch a word's value as a rule in place; other keywords match a word
        // value literally, and re-examine any other value by its type.
        if (code == kCollect || code == kKeep || code == kKeepParen) {
          el_ = v;
          st_ = St::kDispatch;
          return;
        }
        if (has_type(v, T_word)) {
          matched(match_literal(r_, v));
          return;
        }
        el_ = v;
        continue;
      }
      case T_integer: case T_paren: case T_typeset: case T_datatype: case T_set_word: case T_get_word:
      case T_path: case T_set_path: case T_get_path:
        st_ = St::kDispatch;
        return;
      default: {
        Cell* f = top_frame();
        int32_t code = t2(f[2]);
        // A literal argument of a repetition or a search is done here in one call, and the frame
        // is dropped without a resolve step.
        if (code == kRepeat || code == kWhile) {
          bool ok = false;
          if (!repeat_fast(r_, el_, t1(f[0]), t2(f[0]), &ok)) break;
          r_.match = ok;
          event(r_, words::match);
          finish_pending();
          return;
        }
        if (code == kTo || code == kThru) {
          int32_t start = 0;
          r_.match = search(r_, el_, code == kThru, &start);
          if (r_.match) top_frame()[1].data2 = static_cast<uint32_t>(start);
          event(r_, words::match);
          finish_pending();
          return;
        }
        break;
      }
    }
    st_ = St::kDispatch;
    return;
  }
}

void Machine::resolve() {
  if (!top_pending()) {
    // break, reject or fail met with a block frame on top.
    if (r_.pop_now) {
      r_.pop_now = false;
      st_ = St::kPopBlock;
    } else {
      st_ = r_.match ? St::kFetch : St::kBacktrack;
    }
    return;
  }
  r_.pop_now = false;  // a break given as the argument itself
  // The triple gives kw_index, where a loop or search restarts; start, the input index where this
  // pass or search step began; and start_rem, the items remaining then.
  Cell* f = top_frame();
  int32_t code = t2(f[2]);
  bool pick = t3(f[2]) != 0;
  Cell arg = f[0];
  int32_t kw_index = t1(f[1]);
  int32_t start = t2(f[1]);
  int32_t start_rem = t3(f[1]);
  int32_t idx = input_index(r_);
  switch (code) {
    case kRepeat:
    case kWhile: {
      int32_t min = t1(arg), max = t2(arg), k = t3(arg);
      bool more = r_.match && (max < 0 || k < max);
      // A repeat pass that neither moved the index nor shrank the input ends the loop, so `any
      // [opt x]` cannot spin; while has no such check.
      if (code == kRepeat && idx == start && remaining(r_, idx) >= start_rem) {
        more = false;
        r_.brk = false;
      }
      bool broke = r_.brk;
      if (broke) {
        more = false;
        r_.brk = false;
      }
      if (more) {
        f[1].data2 = static_cast<uint32_t>(idx);
        f[1].data3 = static_cast<uint32_t>(remaining(r_, idx));
        f[0].data3 = static_cast<uint32_t>(k + 1);
        r_.rpos = kw_index;
        event(r_, words::iterate);
        st_ = St::kFetch;
        return;
      }
      // Example: `2 4 skip` over 3 items: passes 1 to 3 match, and pass 4 fails at the end, so the
      // index goes back to where pass 4 began and the rule matches, as 3 passes reach the minimum
      // of 2. A reject puts the index back to the start of the last pass and fails.
      if (r_.match) {
        r_.match = k >= min;
      } else if (broke) {
        set_index(start);  // reject
      } else {
        r_.match = k - 1 >= min || min == 0;
        set_index(std::min(start, buffer_items(*r_.input)));
      }
      break;
    }
    case kTo:
    case kThru:
      // A failed attempt restarts the argument one item further on, up to input_end; a match
      // leaves to at the start of the match and thru after it.
      if (!r_.match) {
        if (start < input_end(r_)) {
          f[1].data2 = static_cast<uint32_t>(start + 1);
          f[1].data3 = static_cast<uint32_t>(remaining(r_, start + 1));
          set_index(start + 1);
          r_.rpos = kw_index;
          r_.match = true;
          event(r_, words::pop);
          event(r_, words::iterate);
          st_ = St::kFetch;
          return;
        }
        set_index(std::min(start, buffer_items(*r_.input)));
      } else if (code == kTo) {
        set_index(start);
      }
      break;
    case kCopy:
      if (r_.match) {
        // copy_range leaves the copy on the data stack; the top drops back once the word holds it.
        Cell* c = copy_range(*r_.input, start, idx);
        Cell w = arg;
        word::set(&w, *c);
        stack::top = c;
      }
      break;
    case kSet:
      if (r_.match) {
        Cell w = arg;
        // set takes the first matched item, or none when nothing was consumed.
        word::set(&w, idx > start ? item_at(*r_.input, start) : cells::none_value);
      }
      break;
    case kNot: r_.match = !r_.match; break;
    case kInto: {
      // into succeeds only when the inner rules matched, consumed the whole sub-input and reached
      // their tail; the outer input then steps past the sub-series.
      bool ok = r_.match && idx >= buffer_items(*r_.input) && r_.at_rules_end;
      truncate_stack(input_stack, buffer_items(input_stack) - 1);
      *r_.input = stack_cells(input_stack)[buffer_items(input_stack) - 1];
      if (ok) set_index(input_index(r_) + 1);
      r_.match = ok;
      break;
    }
    case kRemove:
      if (r_.match) {
        remove_range(r_, start, idx);
        set_index(start);
      }
      break;
    case kCollect: {
      // A marker's word gets its series back at the saved index. A finished block is assigned to a
      // set word below it, appended to an outer collect's block, or handed to add_to for an outer
      // into or after marker; with only this run's cells beneath it (scratch is the last), it
      // becomes the run's answer.
      --r_.collect_depth;
      Cell* top = stack::top - 1;
      if (has_type(*top, T_get_word) || has_type(*top, T_refinement)) {
        Cell w = *top;
        cells::set_type(w, T_word);
        Cell v;
        if (rule_word_value(w, &v) && type_class::any_series(type_of(v))) {
          v.data1 = static_cast<uint32_t>(t2(arg));
          word::set(&w, v);
        }
        stack::top = top;
        break;
      }
      Cell* below = top - 1;
      if (below > r_.scratch) {
        if (has_type(*below, T_word)) {
          Cell w = *below;
          word::set(&w, *top);
          stack::top = below;
        } else if (has_type(*below, T_block)) {
          block::append_copy(below, *top);
          stack::top = top;
        } else {
          add_to(r_, below, top);
          stack::top = top;
        }
      } else {
        *r_.result = *top;
        stack::top = top;
      }
      break;
    }
    case kKeep:
      if (r_.match) {
        // kw_index is pick's position when pick was given, so kw_index + 1 is the argument; `keep
        // copy x` keeps x's value, and anything else keeps the matched range.
        Cell first = rule_at(r_, kw_index + 1);
        if (is_word(first) && keyword_of(first) == kwCopy) {
          Cell v;
          if (rule_word_value(rule_at(r_, kw_index + 2), &v)) keep_value(r_, v, pick);
        } else {
          keep_range(r_, start, idx, pick);
        }
      }
      break;
    case kKeepParen:
      if (r_.match) keep_value(r_, *r_.scratch, pick);
      break;
    case kAhead: set_index(start); break;
    case kChange:
    case kChangeOnly: {
      // rpos ends on the argument's last element, so the value element follows it; the value is
      // skipped even when the argument failed, and on success the index moves past the n new
      // items.
      int32_t p = r_.rpos + 1;
      if (p >= r_.rtail) fail_end(words::change);
      if (r_.match) {
        Cell value = value_element(r_, p);
        Cell* held = stack::push(value);
        int32_t n = change_range(r_, start, idx, *held, code == kChangeOnly);
        stack::top = held;
        set_index(std::min(start + n, buffer_items(*r_.input)));
      }
      r_.rpos = p;
      break;
    }
    // Restores the case mode saved when case began.
    case kCase: r_.case_mode = t2(arg); break;
    default: break;
  }
  finish_pending();
}

// Frame count 1 is the outermost block, so the run finishes. Otherwise at_rules_end records
// whether this block reached its tail, which into checks, and the outer rules and the block's own
// position come back from the frame.
void Machine::pop_block() {
  if (frames_ == 1) {
    event(r_, words::pop);
    st_ = St::kFinish;
    return;
  }
  r_.at_rules_end = r_.rpos >= r_.rtail;
  event(r_, words::pop);
  Cell* f = top_frame();
  *r_.rules = f[2];
  r_.rpos = t1(f[1]);
  r_.rtail = buffer_items(*r_.rules);
  drop_frame();
  st_ = top_pending() ? St::kResolve : r_.match ? St::kFetch : St::kBacktrack;
}

void Machine::backtrack() {
  // The top frame is always a block frame here, so its triple holds the entry index: the input
  // goes back there, and the next `|` after rpos starts the next alternative; with none left, the
  // block fails.
  Cell* f = top_frame();
  set_index(std::min(t2(f[1]), buffer_items(*r_.input)));
  Cell* c = stack_cells(*r_.rules);
  for (int32_t i = std::max(r_.rpos + 1, series_head(*r_.rules)); i < r_.rtail; ++i) {
    if (is_word(c[i]) && keyword_of(c[i]) == kwBar) {
      r_.rpos = i;
      r_.match = true;
      st_ = St::kFetch;
      return;
    }
  }
  st_ = St::kPopBlock;
}

}  // namespace

int32_t input_end(const Run& r) {
  int32_t end = buffer_items(*r.input);
  // /part limits only the outermost input; inside into, a sub-series ends at its own tail.
  if (r.limit > 0 && r.limit < end && buffer_items(input_stack) - series_head(input_stack) == 1) end = r.limit;
  return end;
}

int32_t input_index(Run& r) {
  int32_t i = series_head(*r.input);
  int32_t n = buffer_items(*r.input);
  // An index past either end, say after Kiv code shortened the input, is clamped into 0..items and
  // written back.
  if (i < 0 || i > n) {
    i = i < 0 ? 0 : n;
    r.input->data1 = static_cast<uint32_t>(i);
  }
  return i;
}

void fail_rule(const Cell& arg) { fire(Err::script_parse_rule, arg); }
void fail_end(const Cell& keyword) { fire(Err::script_parse_end, keyword); }

void init() {
  block::init_cell(&input_stack, 8);
  block::init_cell(&rule_stack, 100);
  // Both stacks are collector roots because their frames hold rules and inputs; the keyword table
  // is keyed by canonical id, so every alias of a keyword word finds it.
  collector::add_root_cell(&input_stack);
  collector::add_root_cell(&rule_stack);
  struct Entry {
    uint32_t symbol;
    Keyword kw;
  };
  const Entry entries[] = {
      {sym::bar, kwBar},         {sym::skip, kwSkip},     {sym::any, kwAny},
      {sym::some, kwSome},       {sym::opt, kwOpt},       {sym::while_, kwWhile},
      {sym::copy, kwCopy},       {sym::set, kwSet},       {sym::to, kwTo},
      {sym::thru, kwThru},       {sym::remove, kwRemove}, {sym::break_, kwBreak},
      {sym::reject, kwReject},   {sym::fail, kwFail},     {sym::keep, kwKeep},
      {sym::ahead, kwAhead},     {sym::into, kwInto},     {sym::insert, kwInsert},
      {word::symbol_of(words::change), kwChange},         {sym::end, kwEnd},
      {sym::if_, kwIf},          {sym::not_, kwNot},      {sym::quote, kwQuote},
      {sym::collect, kwCollect}, {sym::case_, kwCase},    {sym::none, kwNone},
  };
  for (const Entry& e : entries) {
    uint32_t c = symbol::resolve(e.symbol);
    if (c >= g_keywords.size()) g_keywords.resize(c + 1, kNoKeyword);
    g_keywords[c] = e.kw;
  }
  g_pick = symbol::resolve(sym::pick);
  g_only = symbol::resolve(sym::only);
  g_after = symbol::resolve(sym::after);
}

bool run(const Cell& input, const Cell& rules, int case_mode, int32_t limit, const Cell* callback, Cell* result) {
  StackScope scope;
  Run r;
  // The five rooted cells are pushed before StackHold, so the hold covers only the parse stacks
  // while StackScope restores the data stack; scratch, pushed last, is what collect's resolve uses
  // to tell this run's cells from an outer collect's. StopRun answers the match flag at the stop;
  // ExitRun returns false with [result] untouched.
  r.input = stack::push(input);
  set_new_line(*r.input, false);
  r.rules = stack::push(rules);
  r.callback = stack::push(callback ? *callback : cells::none_value);
  r.result = stack::push(cells::none_value);
  r.scratch = stack::push(cells::none_value);
  r.case_mode = case_mode;
  r.limit = limit;
  r.tracing = callback != nullptr;
  StackHold hold;
  Machine m(r);
  try {
    m.run(*r.rules);
  } catch (const StopRun&) {
    *result = cells::make_logic(r.match);
    return true;
  } catch (const ExitRun&) {
    return false;
  }
  *result = has_type(*r.result, T_block) ? *r.result : cells::make_logic(r.match);
  return true;
}

}  // namespace kiv::parse

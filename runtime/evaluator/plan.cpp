#include "runtime/evaluator/plan.h"

#include <memory>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/epoch.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/stack.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/arguments.h"
#include "runtime/evaluator/control_inline.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/plain.h"
#include "runtime/evaluator/plan_calls.h"
#include "runtime/evaluator/trace.h"

namespace kiv::interp::plan {

namespace {

using plain::FastOp;
using plain::Held;

// ---- What a plan holds -------------------------------------------------------------
//
// One array of operations for a body and the parens and chosen blocks in
// it, run by one loop. Offsets (`at`, `next`) count cells from the head
// of the block the operation lies in.

enum Code : uint8_t {
  kStmt,         // a statement starts at `at`
  kSet,          // the set-word at `at` names the value that follows
  kSetDone,      // the set-word's value is in: stored
  kLit,          // the literal at `at`, its own value
  kWord,         // the word at `at`, its value pushed as it stands
  kPlain,        // the plain expression from `at` to `next` (plain.h), its value
  kParen,        // the paren at `at` (block `x`) entered
  kBlockEnd,     // a paren's or chosen block's last statement done
  kCall,         // the word at `at` calls a function, native or action of `a` arguments
  kArg,          // argument `a` of the innermost call done
  kCallRun,      // the innermost call's arguments are in: it runs
  kCond,         // the conditional (native `b`) at `at`: condition plain up to its blocks; `x`, `y`: blocks
  kCondEnd,      // the chosen block done: the conditional ends (`next`: its end, `x`: the operation after)
  kOp,           // the operator at `at`, of fast kind `a`; `x`: the operation after its operand's
  kOperandDone,  // the innermost operator's right operand is in: applied
  kExprEnd,      // an expression planned to end at `next`
  kWalkRest,     // the statements from `at` on are walked
  kBodyEnd,
  kLocalOpInt,   // `word op integer` from `at`: a word's integer, the operator (`y`, `z`: its first words) and `x`;
                 // `b`: the condition of the conditional just before `at`
  kCondition,    // a conditional's plain condition from `at` to `next`
};

struct Plan;

struct Met {
  Cell value;             // null header: none met yet
  uint32_t cycles;
  uint32_t bits;          // a callee's shape
  bool extra;             // it pushes refinement or local cells
  bool checked_types;     // some argument takes fewer types than the default
  // epoch::guards when the step's word (of a counted context) was last
  // found holding what the step planned, with no tracer installed: while
  // it stands, the word holds it still.
  uint32_t guards = ~0u;
};

// The callee's plan, good while the same function (its context's node
// `context`) is called and epoch::guards is `guards` (no plan and no
// claim was dropped, and no collection has run since).
struct CalleePlan {
  const Plan* plan;
  memory::Node context;
  uint32_t guards;
};

struct Op {
  Code code;
  uint8_t a;
  uint16_t b;
  uint32_t at;
  uint32_t next;
  uint32_t x;
  uint32_t y;
  uint32_t z;
  // What the step met last time (kCall: the callee; kOp: the operator),
  // good while no collection has run since (`cycles`, as
  // collector::stats.cycles counts them: only a collection frees or
  // renumbers the nodes that tell one function from another). kCond keeps
  // the native its word holds; kLocalOpInt uses `guards` alone.
  mutable Met met;
  // kCallRun: the plan of the callee's body met last time.
  mutable CalleePlan callee;
  // The word the step tests is bound to a context whose values live in a
  // buffer, so that context::callables_changed (and so epoch::guards)
  // counts its changes.
  bool counted;
};

// A block planned: the claim its cells had, the index of the block value
// it was planned from, its length, and its first operation.
struct BlockPlan {
  uint32_t claim;
  uint32_t index;
  uint32_t cells;
  uint32_t first;
  bool plain;  // one statement, one plain expression
  uint8_t single;  // one word (1) or one literal (2) alone, else 0
  memory::Node node;
  // The block's first cell and tail as last read, good while
  // epoch::moves is `stamp`.
  mutable Cell* head;
  mutable Cell* end;
  mutable uint32_t stamp;
};

struct Plan {
  std::vector<Op> ops;
  std::vector<BlockPlan> blocks;  // the body's first
  uint32_t depth = 0;             // the most levels open at once
  uint32_t cells = 0;             // the most data-stack cells the plan's own steps take above the body's base
  uint32_t frames = 0;            // the most frames and name records it opens at once
  // epoch::guards when every block of the plan was last found as
  // planned: while it stands, all still are (a dropped claim counts). The
  // count of node renumberings then: after one the nodes kept here are
  // stale.
  mutable uint32_t checked_guards = ~0u;
  mutable uint32_t checked_cycles = ~0u;
  // The runs under way that read this plan (a body entered by a call or
  // by the loop), and whether it was dropped meanwhile: it is freed when
  // the last of them ends.
  mutable uint32_t running = 0;
  mutable bool dropped = false;
};

// Whether every block of [plan] is as planned; notes it when so. The
// body's is checked first, so that the blocks named by its cells are alive.
[[gnu::noinline]] bool check_blocks(const Plan& plan) {
  if (plan.checked_cycles != ~0u && plan.checked_cycles != collector::stats.nodes_cycles) return false;
  for (const BlockPlan& b : plan.blocks)
    if (memory::buffer_of(b.node)->claim != b.claim) return false;
  plan.checked_guards = epoch::guards;
  plan.checked_cycles = collector::stats.nodes_cycles;
  return true;
}
inline bool blocks_hold(const Plan& plan) {
  return plan.checked_guards == epoch::guards || check_blocks(plan);
}

// The first cell and tail of the planned block [b], whose cell is [code].
inline Cell* block_head(const BlockPlan& b, const Cell& code, Cell** end) {
  if (b.stamp != epoch::moves) {
    Cell* head;
    cells_from(code, &b.end, &head);
    b.head = head;
    b.stamp = epoch::moves;
  }
  *end = b.end;
  return b.head;
}

constexpr uint32_t kMaxLevels = 24;

// The bodies planned or seen, by their buffer's node. A plan replaced
// while runs still read it is freed when the last of them ends.
struct Entry {
  memory::Node node;
  uint32_t state;  // kSeen, kUnplanned, kPlanned
  std::unique_ptr<Plan> plan;
};
constexpr uint32_t kSeen = 0, kUnplanned = 1, kPlanned = 2;
constexpr uint32_t kEntries = 1u << 16;
Entry g_entries[kEntries];
std::vector<std::unique_ptr<Plan>> g_retired;  // dropped while running
inline Entry& entry_of(memory::Node node) { return g_entries[node & (kEntries - 1)]; }

void retire(Entry& e) {
  ++epoch::guards;  // a callee's plan noted by a step is gone
  if (!e.plan) return;
  if (e.plan->running) {
    e.plan->dropped = true;
    g_retired.push_back(std::move(e.plan));
  }
  e.plan.reset();
}

// A run of [plan] begins or ends.
inline void hold(const Plan* plan) { ++plan->running; }
[[gnu::noinline]] void free_dropped(const Plan* plan) {
  for (auto it = g_retired.begin(); it != g_retired.end(); ++it)
    if (it->get() == plan) {
      g_retired.erase(it);
      return;
    }
}
inline void release(const Plan* plan) {
  if (--plan->running == 0 && plan->dropped) free_dropped(plan);
}

// ---- Planning ---------------------------------------------------------------------
//
// Takes the cells apart as the walk would with the values their words
// hold now. A statement it cannot take is walked, with the rest of its
// block.

struct NotPlanned {};

struct Planner {
  Plan& plan;
  uint32_t depth = 0, cells = 0, frames = 0;

  uint32_t pc() const { return static_cast<uint32_t>(plan.ops.size()); }
  void emit(Code code, uint32_t at = 0, uint8_t a = 0, uint16_t b = 0, uint32_t next = 0, uint32_t x = 0,
            uint32_t y = 0, uint32_t z = 0) {
    plan.ops.push_back(Op{code, a, b, at, next, x, y, z, Met{}, CalleePlan{}, false});
  }
  [[noreturn]] static void no() { throw NotPlanned{}; }
  void open(uint32_t levels, uint32_t c, uint32_t f) {
    depth += levels;
    cells += c;
    frames += f;
    if (depth > plan.depth) plan.depth = depth;
    if (cells > plan.cells) plan.cells = cells;
    if (frames > plan.frames) plan.frames = frames;
    if (depth > kMaxLevels - 2) no();
  }
  void close(uint32_t levels, uint32_t c, uint32_t f) {
    depth -= levels;
    cells -= c;
    frames -= f;
  }

  // The operator held in [slot], its wrapped type in its header.
  static Cell operator_value(const Cell& slot) {
    Cell op = slot;
    op.header = fn::wrapped_type(op);
    return op;
  }

  // Whether the word [w] is bound to a context whose values live in a
  // buffer (the global context, an object), whose changes of callables
  // context::callables_changed counts.
  static bool counted(const Cell& w) {
    return w.data1 && !(context::cell_of(w.data1)->header & context::kValuesOnStack);
  }

  // The end of the plain expression at [p], one the plain step takes
  // whole (words and literals, number operators), or null.
  static Cell* plain_shape(Cell* p, Cell* end) {
    if (p >= end || !plain_cell(*p)) return nullptr;
    Cell* q = p + 1;
    while (q < end && has_type(*q, T_word)) {
      const Cell* slot = word_slot(*q);
      if (!slot) return nullptr;
      if (!has_type(*slot, T_op)) break;
      if (plain::fast_kind(operator_value(*slot)) == plain::kNotFast || q + 1 >= end || !plain_cell(q[1]))
        return nullptr;
      q += 2;
    }
    return q;
  }

  // Notes the block [code] (its first cell [head], its tail [end]), its
  // first operation [first], and claims its cells.
  void add_block(const Cell& code, Cell* head, Cell* end, uint32_t first) {
    memory::Node node = series_node(code);
    plan.blocks.push_back(BlockPlan{memory::claim_cells(memory::buffer_of(node)),
                                    static_cast<uint32_t>(series_head(code)), static_cast<uint32_t>(end - head), first,
                                    false, 0, node, nullptr, nullptr, ~0u});
  }

  // A block (a paren or a chosen block): its statements' operations,
  // then `last`. Answers its BlockPlan's index.
  uint32_t block(const Cell& code, Code last) {
    Cell* end;
    Cell* head;
    Cell* pos = cells_from(code, &end, &head);
    if (pos == end) no();
    uint32_t index = static_cast<uint32_t>(plan.blocks.size());
    add_block(code, head, end, pc());
    bool plain = pos < end && !has_type(*pos, T_set_word) && plain_shape(pos, end) == end;
    statements(head, pos, end);
    plan.blocks[index].plain = plain;
    if (plain && pos + 1 == end) plan.blocks[index].single = has_type(*pos, T_word) ? 1 : 2;
    emit(last);
    return index;
  }

  void statements(Cell* head, Cell* pos, Cell* end) {
    for (bool first = true; pos < end; first = false) {
      size_t ops = plan.ops.size(), blocks = plan.blocks.size();
      uint32_t d = depth, c = cells, f = frames;
      try {
        pos = statement(head, pos, end, first);
      } catch (const NotPlanned&) {
        plan.ops.resize(ops);
        plan.blocks.resize(blocks);
        depth = d, cells = c, frames = f;
        emit(kWalkRest, static_cast<uint32_t>(pos - head));
        return;
      }
    }
  }

  Cell* statement(Cell* head, Cell* pos, Cell* end, bool first) {
    // The block's entry places the first statement's walk position and top.
    if (!first) emit(kStmt, static_cast<uint32_t>(pos - head));
    if (has_type(*pos, T_set_word)) {
      if (pos + 1 >= end) no();
      emit(kSet, static_cast<uint32_t>(pos - head));
      open(1, 0, 1);
      Cell* q = expression(head, pos + 1, end);
      close(1, 0, 1);
      emit(kSetDone);
      return q;
    }
    return expression(head, pos, end);
  }

  // A plain expression from [p] to [q]: `word op integer` as one step
  // (kLocalOpInt), any other by the plain step ([code]: kPlain, or
  // kCondition for a conditional's).
  void plain(Cell* head, Cell* p, Cell* q, Code code) {
    if (q == p + 3 && has_type(p[0], T_word) && has_type(p[2], T_integer)) {
      const Cell* slot = word_slot(p[1]);
      emit(kLocalOpInt, static_cast<uint32_t>(p - head), static_cast<uint8_t>(plain::fast_kind(operator_value(*slot))),
           static_cast<uint16_t>(code == kCondition), static_cast<uint32_t>(q - head), p[2].data2, slot->header,
           slot->data1);
      plan.ops.back().counted = counted(p[1]);
      plan.ops.back().met.guards = epoch::guards;
      return;
    }
    emit(code, static_cast<uint32_t>(p - head), 0, 0, static_cast<uint32_t>(q - head));
  }

  Cell* expression(Cell* head, Cell* p, Cell* end) {
    Cell* q = plain_shape(p, end);
    if (q) {
      open(0, 1, 0);
      plain(head, p, q, kPlain);
    } else {
      q = term(head, p, end);
      open(0, 1, 0);
      while (q < end && has_type(*q, T_word)) {
        const Cell* slot = word_slot(*q);
        if (!slot) no();
        if (!has_type(*slot, T_op)) break;
        Cell op = operator_value(*slot);
        FastOp kind = plain::fast_kind(op);
        if (kind == plain::kNotFast || q + 1 >= end) no();
        uint32_t at = pc();
        emit(kOp, static_cast<uint32_t>(q - head), static_cast<uint8_t>(kind));
        plan.ops.back().counted = counted(*q);
        plan.ops.back().met = Met{op, collector::stats.cycles, 0, false, false, epoch::guards};
        open(1, 1, 1);
        q = term(head, q + 1, end);
        close(1, 1, 1);
        emit(kOperandDone);
        plan.ops[at].x = pc();
        plan.ops[at].next = static_cast<uint32_t>(q - head);
      }
    }
    close(0, 1, 0);
    // The expression ends there unless the word after it holds an
    // operator by then; a step of it that may have run code checked the
    // claims itself, so where no word follows there is nothing to check.
    if (q < end && has_type(*q, T_word)) emit(kExprEnd, 0, 0, 0, static_cast<uint32_t>(q - head));
    return q;
  }

  // One term, its value pushed (a call's arguments with it).
  Cell* term(Cell* head, Cell* p, Cell* end) {
    if (p >= end) no();
    uint32_t at = static_cast<uint32_t>(p - head);
    const Cell& c = *p;
    if (has_type(c, T_paren)) {
      uint32_t index = static_cast<uint32_t>(plan.blocks.size());
      emit(kParen, at, 0, 0, 0, index);
      open(1, 1, 0);
      block(c, kBlockEnd);
      close(1, 1, 0);
      return p + 1;
    }
    if (!has_type(c, T_word)) {
      if (!(self_evaluating(type_of(c)) && pushed_as_value(type_of(c)))) no();
      emit(kLit, at);
      return p + 1;
    }
    const Cell* v = word_slot(c);
    if (!v) no();
    TypeId type = type_of(*v);
    if (type == T_native && inline_control::takes(*v)) {
      int n = static_cast<int>(v->data1);
      if (n != natives::n_if_ && n != natives::n_unless && n != natives::n_either) no();
      Cell* blocks = plain_shape(p + 1, end);
      int count = n == natives::n_either ? 2 : 1;
      if (!blocks || blocks + count > end) no();
      for (int i = 0; i < count; ++i)
        if (!has_type(blocks[i], T_block)) no();
      // The condition first: nothing in it can raise or run code, so
      // working it out before the conditional's word is read again shows
      // nowhere.
      plain(head, p + 1, blocks, kCondition);
      open(0, 1, 0);
      uint32_t cond = pc();
      emit(kCond, at, static_cast<uint8_t>(count), static_cast<uint16_t>(n),
           static_cast<uint32_t>(blocks + count - head));
      // The chosen blocks' operations follow, each ending the conditional.
      open(2, static_cast<uint32_t>(count) + 2, 1);
      uint32_t b1 = block(blocks[0], kBlockEnd);
      uint32_t end1 = pc();
      emit(kCondEnd, 0, 0, 0, static_cast<uint32_t>(blocks + count - head));
      uint32_t b2 = b1;
      uint32_t end2 = 0;
      if (count == 2) {
        b2 = block(blocks[1], kBlockEnd);
        end2 = pc();
        emit(kCondEnd, 0, 0, 0, static_cast<uint32_t>(blocks + count - head));
      }
      close(2, static_cast<uint32_t>(count) + 2, 1);
      close(0, 1, 0);
      plan.ops[cond].x = b1;
      plan.ops[cond].counted = counted(*p);
      plan.ops[cond].met.value = *v;
      plan.ops[cond].met.guards = epoch::guards;
      plan.ops[cond].z = pc();
      plan.ops[cond].y = b2;
      // Each kCondEnd goes on after the last of them.
      plan.ops[end1].x = pc();
      if (count == 2) plan.ops[end2].x = pc();
      return blocks + count;
    }
    if (type == T_function || type == T_native || type == T_action) {
      uint32_t bits = calls::planned_bits(*v);
      if (!bits || (type == T_native && inline_control::takes(*v))) no();
      int count = calls::argument_count(bits);
      emit(kCall, at, static_cast<uint8_t>(count));
      plan.ops.back().counted = counted(c);
      open(1, 1, 1);
      Cell* q = p + 1;
      for (int i = 0; i < count; ++i) {
        q = expression(head, q, end);
        emit(kArg, 0, static_cast<uint8_t>(i));
        open(0, 1, 0);
      }
      close(0, static_cast<uint32_t>(count), 0);
      close(1, 1, 1);
      emit(kCallRun, 0, 0, 0, static_cast<uint32_t>(q - head));
      return q;
    }
    if (!pushed_as_value(type)) no();
    emit(kWord, at);
    return p + 1;
  }
};

// Plans the body [body]; null when its first statement cannot be taken.
std::unique_ptr<Plan> make_plan(const Cell& body) {
  auto plan = std::make_unique<Plan>();
  Planner planner{*plan};
  Cell* end;
  Cell* head;
  Cell* pos = cells_from(body, &end, &head);
  if (pos == end) return nullptr;
  planner.add_block(body, head, end, 0);
  planner.depth = 1;
  plan->depth = 1;
  planner.statements(head, pos, end);
  planner.emit(kBodyEnd);
  if (plan->ops[0].code == kWalkRest) return nullptr;
  // A body that calls no function, native or action is left to the walk,
  // whose plain steps take such bodies as cheaply: the loop pays where it
  // makes calls itself.
  bool calls = false;
  for (const Op& op : plan->ops) calls |= op.code == kCall;
  if (!calls) return nullptr;
  plan->checked_guards = epoch::guards;
  plan->checked_cycles = collector::stats.nodes_cycles;
  return plan;
}

// ---- Running ----------------------------------------------------------------------

enum LevelKind : uint8_t { kBlockLevel, kCallLevel, kCondLevel, kSetLevel, kOperandLevel, kFrameLevel };

// What the loop has open: the bodies, parens and chosen blocks (their
// walk records on the chain, so errors find their positions), calls
// gathering arguments, conditionals running a block, set-words and
// operators waiting for a value, and the calls of functions whose bodies
// the loop runs itself. Where the plan gives way, each is finished by the
// walk, innermost first, down to the innermost body.
struct Level {
  LevelKind kind;
  uint8_t arg;     // a call's argument under way
  uint8_t fast;    // an operator's kind
  bool extra;      // a call's: it pushes refinement or local cells
  bool body;       // a block: a function's body
  uint32_t bits;   // a call's shape
  Level* up;       // a block's: the enclosing block's level; a frame's: its caller's block
  Cell* start;     // a block's base; a call's, conditional's or frame's slot; a set-word's or operator's value cell
  Cell* end;       // a block's
  Cell* after;     // a paren's or conditional's end
  stack::CallFrame* frame;  // a call's
  const Cell* types;        // a call's argument typesets (null: the default set)
  const Op* ret;            // a frame's: where its caller goes on
  const Plan* plan;         // a frame's: its caller's plan
  uint32_t body_at;         // a frame's: its caller's body level
  calls::BodyValues saved;  // a frame's
  Cell f;                   // a call's callee, an operator
  Cell name;                // a call's, set-word's or operator's word
  Walk walk;                // a block's record
};

// The levels of every loop under way, innermost last: outside the native
// stack, so that a call the loop makes itself takes none of it. The
// collector scans the levels in use as it scans the native stack (their
// walk records hold addresses into blocks, which stay put).
constexpr uint32_t kLevelCap = 1u << 16;
Level g_levels[kLevelCap];
const void* g_levels_end = g_levels;  // past the levels reserved by the loops under way

inline uint32_t level_top() { return static_cast<uint32_t>(static_cast<const Level*>(g_levels_end) - g_levels); }
inline void reserve_levels(uint32_t top) {
  g_levels_end = g_levels + top;
}

// The walk's ways, where a plan gives way: a term from its start (its
// value pushed, no operator taken after it), and the operators after a
// value at [start], from [p].
[[gnu::noinline]] Cell* walk_term(Cell* p, const Level& b) {
  Cell* end = live_end(&b.walk.code, p, b.end);
  return eval_expression(p, end, &b.walk.code, Eval::kNoInfix | Eval::kPush);
}
[[gnu::noinline]] Cell* walk_operators(Cell* p, Cell* start, const Level& b) {
  stack::top = start + 1;
  Cell* end = live_end(&b.walk.code, p, b.end);
  return calls::operators_after(p, end, &b.walk.code, start);
}

// The first cell of the block level [b]'s block, which its walk record
// holds.
inline Cell* head_of(const Level& b) { return const_cast<Cell*>(b.walk.head); }

// The statements of the block level [b] from [pos] on, walked: true when
// they ended, the last one's value at the level's base.
bool walk_block_from(Level& b, Cell* pos) {
  Cell* end = live_end(&b.walk.code, pos, b.end);
  if (pos >= end) return true;
  stack::top = b.start;
  b.walk.pos = pos;
  // A paren's or chosen block's rest takes the block walk's own loop,
  // under a walk record of its own for the same block.
  return b.body ? calls::walk_statements(b.walk, pos, end, b.start)
                : plain::walk_cells<true>(b.walk.code, head_of(b), pos, end);
}

// Whether the word at [p] (before [end]) holds an operator: the walk
// would take it after the value before it.
inline bool operator_at(const Cell* p, const Cell* end) {
  return p < end && has_type(*p, T_word) && operator_word(*p);
}

// Opens the level [lv] of [kind] (a set-word's or an operator's operand)
// waiting for a value at [start], whose evaluation the word [name] names
// as it does in the walk: a name record.
inline void open_named(Level& lv, LevelKind kind, const Cell& name, Cell* start) {
  lv.kind = kind;
  lv.name = name;
  lv.start = start;
  stack::push_name(name.data2, name.data1);
}

// Stores the value of the set-word level [lv], as the expression's
// set-word does: its need-value error, the store, the name record taken
// off.
inline void finish_set(const Level& lv) {
  Cell* start = lv.start;
  Cell value = *start;
  if (has_type(value, T_unset)) fire(Err::script_need_value, lv.name);
  assign_word(lv.name, value);
  *start = value;
  stack::top = start + 1;
  stack::pop_name();
}

// Applies the operator of the operand level [lv] to its two operands,
// the right one just in: computed when both are integers the number step
// takes, else by the operator's call; its name record is taken off first.
inline void apply_operand(const Level& lv) {
  stack::pop_name();
  Cell* start = lv.start;
  if (has_type(start[1], T_integer) &&
      plain::apply_integer_operator(static_cast<FastOp>(lv.fast), start, static_cast<int32_t>(start[1].data2)))
    stack::top = start + 1;
  else
    call_operator(lv.f, lv.name, start);
}

// Closes the conditional level [cl] whose chosen block's value is on top:
// its frame, the value moved into the conditional's slot.
inline void close_conditional(const Level& cl) {
  Cell value = stack::top[-1];
  stack::arguments = (--stack::frames_top)->saved_args.at;
  *cl.start = value;
  stack::top = cl.start + 1;
}

// Where the plan gave way: what is open in the innermost body is
// finished by the walk, innermost first. [state]: a term to walk from [q]
// (kTerm), a value just pushed at [q] for the innermost level's
// expression (kValue: its operators come next), or an expression ended
// at [q] (kExprDone). Answers the count of levels left open, the body's
// last, when the body ended (its value at its base), 0 when an exit is
// pending.
enum GiveWay { kTerm, kValue, kExprDone };

[[gnu::noinline]] uint32_t give_way(uint32_t nl, GiveWay state, Cell* q) {
  Level* levels = g_levels;
  for (;;) {
    Level& lv = levels[nl - 1];
    // The innermost block, whose cells the positions are in.
    uint32_t bi = nl - 1;
    while (levels[bi].kind != kBlockLevel) --bi;
    Level& blk = levels[bi];
    if (state == kTerm) {
      if (!(q = walk_term(q, blk))) return 0;
      state = kValue;
      continue;
    }
    if (state == kValue) {
      Cell* start = stack::top - 1;
      if (lv.kind == kOperandLevel) {
        // The operand's value is in: the operator applies to it.
        apply_operand(lv);
        start = lv.start;
        --nl;
      }
      // The value is the first of an expression: a statement's, a
      // set-word's or an argument's; its operators come next.
      if (!(q = walk_operators(q, start, blk))) return 0;
      state = kExprDone;
      continue;
    }
    // An expression ended at [q].
    switch (lv.kind) {
      case kCallLevel: {
        Cell f = lv.f;
        Cell name = lv.name;
        const Cell* types = lv.types;
        int count = calls::argument_count(lv.bits);
        int i = lv.arg;
        arguments::check_pushed(f, name, i, types ? types + i : nullptr);
        Cell* end = blk.end;
        uint32_t seen = ~epoch::shrinks;  // read the live end at once
        for (++i; i < count; ++i) {
          q = arguments::fetch(q, end, seen, &blk.walk.code, f, name, i, types ? types + i : nullptr);
          if (!q) return 0;
        }
        if (!calls::finish(f, lv.bits, lv.start, lv.frame)) return 0;
        --nl;
        state = kValue;
        continue;
      }
      case kSetLevel:
        finish_set(lv);
        --nl;
        continue;  // the statement's expression ended at [q]
      case kBlockLevel: {
        if (!walk_block_from(lv, q)) return 0;
        if (lv.body) return nl;
        // A paren's or chosen block's value, at its base.
        stack::top = lv.start + 1;
        walking = lv.walk.outer;
        q = lv.after;
        --nl;
        Level& up = levels[nl - 1];
        if (up.kind == kCondLevel) {
          close_conditional(up);
          --nl;
        }
        state = kValue;
        continue;
      }
      default:
        fire(Err::internal_not_done);
    }
  }
}

// The plan of the body [body] when it has one that holds, else null.
inline const Plan* plan_of(const Cell& body) {
  memory::Node node = series_node(body);
  const Entry& entry = entry_of(node);
  if (entry.node != node || entry.state != kPlanned) return nullptr;
  const Plan& plan = *entry.plan;
  if (static_cast<uint32_t>(series_head(body)) != plan.blocks[0].index || !blocks_hold(plan)) return nullptr;
  return &plan;
}

// Room on every stack for all that a plan's own steps push, so that none
// of them raises an overflow the walk would raise elsewhere: near the
// ends the walk runs.
inline bool room_for(const Plan& plan) {
  return stack::top + plan.cells + 64 < stack::end && stack::frames_top + plan.frames + 4 < stack::frames_end &&
         stack::names_top + plan.frames + 4 < stack::names_end;
}

// Opens the level [lv] of a paren or chosen block [code] (its first cell
// [head], its tail [end], walked from [pos]) inside the block level [up],
// its value to land at the top, the code around it going on at [after].
// Answers it.
inline Level* open_block(Level& lv, Level* up, const Cell& code, Cell* head, Cell* end, Cell* pos, Cell* after) {
  lv.kind = kBlockLevel;
  lv.body = false;
  lv.up = up;
  lv.start = stack::top;
  lv.end = end;
  lv.after = after;
  lv.walk = Walk{walking, code, head, pos};
  walking = &lv.walk;
  return &lv;
}

// Opens the body level [b] for [body] above [base].
inline void open_body(Level& b, const Cell& body, const Plan& plan, Cell* base) {
  Cell* end;
  Cell* head = block_head(plan.blocks[0], body, &end);
  stack::top = base;
  open_block(b, nullptr, body, head, end, head + plan.blocks[0].index, nullptr);
  b.body = true;
  stack::arguments = base;
}

// Runs the plan [plan] of the body [body] from the top [base]: 1 when it
// ended (its value in [out]), 0 when an exit is pending. Calls of
// functions whose bodies have plans are made by the loop itself.
int execute(const Plan& outer_plan, const Cell& body, Cell* out, Cell* base) {
  Level* const levels = g_levels;
  const uint32_t first = level_top();
  Walk* const outer_walk = walking;
  uint32_t nl = first + 1;
  reserve_levels(first + outer_plan.depth + 2);
  Level* blk = &levels[first];
  open_body(*blk, body, outer_plan, base);
  uint32_t body_at = first;  // the innermost body's level
  const Plan* plan = &outer_plan;
  hold(plan);
  const Op* ops = plan->ops.data();
  const Op* op = ops;
  Cell* H = head_of(*blk);
  // Whether the blocks open in the innermost body are as planned, after
  // a step that may have run other code.
#define HOLDS() blocks_hold(*plan)
#define NEXT goto* kLabels[op->code]
#define GIVE_WAY(state, at)                        \
  do {                                             \
    uint32_t left = give_way(nl, state, at);       \
    if (!left) {                                   \
      /* the levels above the body were left */    \
      nl = body_at + 1;                            \
      goto exit_pending;                           \
    }                                              \
    nl = left;                                     \
    goto body_done;                                \
  } while (0)
  // The steps' entry points, in the order of Code.
  static void* const kLabels[] = {
      &&L_kStmt, &&L_kSet, &&L_kSetDone, &&L_kLit, &&L_kWord, &&L_kPlain, &&L_kParen, &&L_kBlockEnd, &&L_kCall,
      &&L_kArg, &&L_kCallRun, &&L_kCond, &&L_kCondEnd, &&L_kOp, &&L_kOperandDone, &&L_kExprEnd, &&L_kWalkRest,
      &&L_kBodyEnd, &&L_kLocalOpInt, &&L_kCondition
  };
  // Leaves the body the loop entered for the call whose frame level is
  // [fi] (the body's level just above it): the body's walk record, plan
  // and function context values go, the caller's plan and block are the
  // loop's again. Answers the frame level.
  auto leave_body = [&](uint32_t fi) -> Level& {
    Level& fr = levels[fi];
    walking = levels[fi + 1].walk.outer;
    calls::put_back_values(fr.saved);
    nl = fi;
    reserve_levels(fr.body_at + fr.plan->depth + 2);
    release(plan);
    plan = fr.plan;
    ops = plan->ops.data();
    blk = fr.up;
    H = head_of(*blk);
    body_at = fr.body_at;
    return fr;
  };
  // The call of the frame level [fr] gives [value]: it lands in the call's
  // slot, the frame closed, and the caller goes on after the call.
  auto return_to = [&](const Level& fr, const Cell& value) {
    Cell* slot = fr.start;
    *slot = value;
    stack::frames_top = fr.frame;
    stack::arguments = fr.frame->saved_args.at;
    stack::top = slot + 1;
    op = fr.ret;
  };
  bool unwound = false;  // an ExitUnwind was caught
  for (;;) {
    try {
      if (unwound) {
        unwound = false;
        goto exit_pending;
      }
      for (;;) {
        NEXT;
        {
          L_kStmt:
            stack::top = blk->start;
            blk->walk.pos = H + op->at;
            // A statement before may have run code (a change handler of a
            // word it set) that changed the cells.
            if (!HOLDS()) GIVE_WAY(kExprDone, H + op->at);
            ++op;
            NEXT;
          L_kSet:
            open_named(levels[nl++], kSetLevel, H[op->at], stack::top);
            ++op;
            NEXT;
          L_kSetDone: {
            finish_set(levels[--nl]);
            ++op;
            NEXT;
          }
          L_kLit:
            *stack::top++ = H[op->at];
            ++op;
            NEXT;
          L_kWord: {
            const Cell* v = word_slot(H[op->at]);
            if (!v || !pushed_as_value(type_of(*v))) GIVE_WAY(kTerm, H + op->at);
            *stack::top++ = *v;
            ++op;
            NEXT;
          }
          L_kLocalOpInt: {
            const Cell* v = word_slot(H[op->at]);
            // The operator's word holds what it held when last found so
            // while nothing it relies on has changed since.
            bool op_holds = op->counted && op->met.guards == epoch::guards;
            if (!op_holds) {
              const Cell* o = word_slot(H[op->at + 1]);
              op_holds = o && o->header == op->y && o->data1 == op->z;
              if (op_holds && op->counted) op->met.guards = epoch::guards;
            }
            if (v && op_holds && has_type(*v, T_integer)) {
              Cell* l = stack::top;
              *l = *v;
              if (plain::apply_integer_operator(static_cast<FastOp>(op->a), l, static_cast<int32_t>(op->x))) {
                ++stack::top;
                ++op;
                NEXT;
              }
            }
            // Anything else is walked: the expression as a term, or the
            // conditional it is the condition of.
            GIVE_WAY(kTerm, H + op->at - op->b);
          }
          L_kCondition: {
            Held v{};
            Cell* next = plain::plain_compute<false>(H + op->at, blk->end, v);
            if (next != H + op->next) GIVE_WAY(kTerm, H + op->at - 1);
            plain::store_whole(stack::top++, v);
            ++op;
            NEXT;
          }
          L_kPlain: {
            Held v{};
            Cell* next = plain::plain_compute<false>(H + op->at, blk->end, v);
            if (!next) GIVE_WAY(kTerm, H + op->at);
            plain::store_whole(stack::top++, v);
            if (next != H + op->next) GIVE_WAY(kValue, next);
            ++op;
            NEXT;
          }
          L_kParen: {
            const BlockPlan& bp = plan->blocks[op->x];
            if (!HOLDS()) GIVE_WAY(kTerm, H + op->at);
            Cell paren = H[op->at];
            Cell* end;
            Cell* head = block_head(bp, paren, &end);
            blk = open_block(levels[nl++], blk, paren, head, end, head + bp.index, H + op->at + 1);
            H = head;
            op = ops + bp.first;
            NEXT;
          }
          L_kBlockEnd: {
            // The value is at the block's base.
            Level& lv = levels[--nl];
            walking = lv.walk.outer;
            stack::top = lv.start + 1;
            blk = lv.up;
            H = head_of(*blk);
            ++op;
            if (!HOLDS()) {
              // kCondEnd closes the conditional first.
              if (levels[nl - 1].kind == kCondLevel) NEXT;
              GIVE_WAY(kValue, lv.after);
            }
            NEXT;
          }
          L_kCall: {
            // The callee met last time is taken as it was, by its shape
            // then, while nothing the step relies on has changed since it
            // was last found (a word of the global context or an object),
            // or the word holds it still (a function is told by its
            // context's node), no collection has run since (which may free
            // or renumber that node), and no tracer is installed.
            const Cell* s;
            if (op->counted && op->met.guards == epoch::guards) {
              s = &op->met.value;
            } else if (!((s = word_slot(H[op->at])) && s->header == op->met.value.header &&
                         s->data1 == op->met.value.data1 && op->met.cycles == collector::stats.cycles &&
                         !trace::active)) {
              TypeId t = s ? type_of(*s) : T_unset;
              uint32_t bits = t == T_function || t == T_native || t == T_action ? calls::lean_bits(*s) : 0;
              if (!bits || calls::argument_count(bits) != op->a) GIVE_WAY(kTerm, H + op->at);
              op->met = Met{*s, collector::stats.cycles, bits, calls::extra_cells(bits),
                            calls::argument_types(*s, bits) != nullptr};
              if (op->counted && !trace::active) op->met.guards = epoch::guards;
            } else if (op->counted && op->met.value.header) {
              op->met.guards = epoch::guards;
            }
            Level& lv = levels[nl++];
            lv.kind = kCallLevel;
            Cell f = *s;
            lv.f = f;
            Cell name = H[op->at];
            lv.name = name;
            lv.bits = op->met.bits;
            lv.extra = op->met.extra;
            lv.arg = 0;
            lv.frame = stack::frames_top;
            lv.types = op->met.checked_types ? calls::argument_types(f, lv.bits) : nullptr;
            // The callee's slot, then its frame, as the lean call opens them.
            Cell* slot = stack::top++;
            *slot = f;
            bool function = has_type(f, T_function);
            stack::push_frame_unchecked(slot + 1,
                                        (function ? stack::kFunctionFrame : stack::kNativeFrame) | stack::kInterpreted,
                                        name.data2, name.data1, function ? f.data1 : memory::kNullNode);
            lv.start = slot;
            ++op;
            NEXT;
          }
          L_kArg: {
            Level& lv = levels[nl - 1];
            arguments::check_pushed(lv.f, lv.name, op->a, lv.types ? lv.types + op->a : nullptr);
            lv.arg = static_cast<uint8_t>(op->a + 1);
            ++op;
            NEXT;
          }
          L_kCallRun: {
            Level& lv = levels[nl - 1];
            const Cell* callee_body = nullptr;
            const Plan* callee = nullptr;
            if (has_type(lv.f, T_function) && !trace::active) {
              callee_body = &function::info_of(lv.f)[function::kBody];
              // The plan found last time for the same callee, while no
              // plan and no claim was dropped and no collection ran since
              // (epoch::guards).
              const CalleePlan& known = op->callee;
              if (lv.f.data1 == known.context && known.guards == epoch::guards) {
                callee = known.plan;
              } else if (has_type(*callee_body, T_block) && (callee = plan_of(*callee_body))) {
                op->callee = CalleePlan{callee, lv.f.data1, epoch::guards};
              }
            }
            if (callee && nl + callee->depth + 4 < kLevelCap && room_for(*callee)) {
              // The loop runs the callee's body itself: the call level
              // becomes its frame, the body's level is opened above it.
              Cell f = lv.f;
              Level& fr = lv;
              fr.kind = kFrameLevel;
              fr.ret = op + 1;
              fr.plan = plan;
              fr.up = blk;
              fr.body_at = body_at;
              Cell* callee_base = calls::enter_body(f, fr.bits, fr.extra, fr.frame, fr.start + 1, fr.saved);
              body_at = nl;
              blk = &levels[nl++];
              open_body(*blk, *callee_body, *callee, callee_base);
              reserve_levels(body_at + callee->depth + 2);
              plan = callee;
              hold(plan);
              ops = plan->ops.data();
              op = ops;
              H = head_of(*blk);
              NEXT;
            }
            --nl;
            if (!calls::finish(lv.f, lv.bits, lv.start, lv.frame)) goto exit_pending;
            ++op;
            if (!HOLDS()) GIVE_WAY(kValue, H + op[-1].next);
            NEXT;
          }
          L_kCond: {
            // The condition, worked out by the step before, is dropped
            // from the stack: the chosen block runs on the cells the call
            // would have.
            Held condition = Held::of(*--stack::top);
            Cell* p = H + op->at;
            int count = op->a;
            // The room the walk makes sure of here was made sure of as the
            // body began. The conditional's word holds its native while
            // nothing it relies on has changed since it was last found so.
            if (!(op->counted && op->met.guards == epoch::guards)) {
              const Cell* s = word_slot(*p);
              if (!s || !has_type(*s, T_native) || s->data1 != op->b) GIVE_WAY(kTerm, p);
              op->met.value = *s;
              if (op->counted) op->met.guards = epoch::guards;
            }
            Cell* next = H + op->next;
            Cell* after = next - count;
            if (operator_at(next, blk->end)) GIVE_WAY(kTerm, p);
            int choice = inline_control::plain_choice(op->b, condition.truthy());
            if (choice == 0) {
              *stack::top++ = cells::none_value;
              op = ops + op->z;
              NEXT;
            }
            const BlockPlan& bp = plan->blocks[choice == 1 ? op->x : op->y];
            if (!HOLDS()) GIVE_WAY(kTerm, p);
            Cell chosen = after[choice - 1];
            Cell* cend;
            Cell* chead = block_head(bp, chosen, &cend);
            Cell* cpos = chead + bp.index;
            // The chosen block's value: one plain expression gives it
            // without a frame, as in the walk.
            if (bp.single) {
              const Cell* v = bp.single == 2 ? cpos : word_slot(*cpos);
              if (v && pushed_as_value(type_of(*v))) {
                *stack::top++ = *v;
                op = ops + op->z;
                NEXT;
              }
            } else if (bp.plain) {
              Held v{};
              if (plain::plain_compute<false>(cpos, cend, v) == cend) {
                plain::store_whole(stack::top++, v);
                op = ops + op->z;
                NEXT;
              }
            }
            // Else it runs under the frame and on the argument cells the
            // call would have: the callee's slot (the native the word was
            // last found holding, which it holds still), the condition,
            // the blocks.
            Cell* slot = stack::top;
            *slot = op->met.value;
            stack::push_frame_unchecked(slot + 1, stack::kNativeFrame | stack::kInterpreted, p->data2, p->data1,
                                        memory::kNullNode);
            plain::store_whole(slot + 1, condition);
            for (int i = 0; i < count; ++i) slot[2 + i] = after[i];
            stack::top = slot + 2 + count;
            Level& cl = levels[nl++];
            cl.kind = kCondLevel;
            cl.start = slot;
            cl.after = next;
            blk = open_block(levels[nl++], blk, chosen, chead, cend, cpos, next);
            H = chead;
            op = ops + bp.first;
            NEXT;
          }
          L_kCondEnd: {
            Level& cl = levels[--nl];
            close_conditional(cl);
            if (!HOLDS()) GIVE_WAY(kValue, cl.after);
            op = ops + op->x;
            NEXT;
          }
          L_kOp: {
            Cell* q = H + op->at;
            Cell o;
            FastOp kind = static_cast<FastOp>(op->a);
            if (op->counted && op->met.guards == epoch::guards) {
              // The operator last found, as nothing it relies on has
              // changed since (no callable binding, no collection).
              o = op->met.value;
            } else {
              const Cell* s = word_slot(*q);
              if (!s || !has_type(*s, T_op)) GIVE_WAY(kValue, q);
              o = *s;
              o.header = fn::wrapped_type(o);
              if (plain::fast_kind(o) != kind) GIVE_WAY(kValue, q);
              if (op->counted) {
                op->met.value = o;
                op->met.guards = epoch::guards;
              }
            }
            Cell* start = stack::top - 1;
            if (plain::integer_or_float(*start)) {
              const Cell* right = plain::plain_number(q[1]);
              if (right && plain::apply_number_operator(kind, start, *right)) {
                // A word planned as a call may hold a number now: the
                // expression goes on after it, not after the call.
                if (q + 2 != H + op->next) GIVE_WAY(kValue, q + 2);
                op = ops + op->x;
                NEXT;
              }
            }
            if (!has_type(*start, T_integer)) GIVE_WAY(kValue, q);
            // The operator names its right operand's evaluation, as in the
            // walk.
            Level& lv = levels[nl++];
            lv.fast = op->a;
            lv.f = o;
            open_named(lv, kOperandLevel, *q, start);
            ++op;
            NEXT;
          }
          L_kOperandDone: {
            apply_operand(levels[--nl]);
            ++op;
            NEXT;
          }
          L_kExprEnd: {
            Cell* next = H + op->next;
            if (!HOLDS() || operator_at(next, blk->end)) GIVE_WAY(kValue, next);
            ++op;
            NEXT;
          }
          L_kWalkRest:
            if (!walk_block_from(*blk, H + op->at)) goto exit_pending;
            stack::top = blk->start + 1;
            ++op;
            NEXT;
          L_kBodyEnd:
            goto body_done;
        }
        continue;

      body_done : {
        // The innermost body ended, its value at its base (levels[nl - 1]).
        Level& b = levels[nl - 1];
        if (nl - 1 == first) {
          walking = outer_walk;
          reserve_levels(first);
          release(plan);
          *out = *base;
          return 1;
        }
        // A call the loop made itself returns to its caller.
        Cell value = *b.start;
        return_to(leave_body(nl - 2), value);
        if (!HOLDS()) GIVE_WAY(kValue, H + op[-1].next);
        continue;
      }

      exit_pending : {
        // An exit is on its way out: a return or exit aimed at a body the
        // loop entered itself ends that call; any other leaves it too.
        uint32_t fi = nl - 1;
        while (fi > first && levels[fi].kind != kFrameLevel) --fi;
        if (fi == first) {
          walking = outer_walk;
          reserve_levels(first);
          release(plan);
          return 0;
        }
        Level& fr = leave_body(fi);
        if (pending != Exit::kReturn && pending != Exit::kExit) goto exit_pending;
        return_to(fr, take_exit() == Exit::kReturn ? exit_value : cells::unset_value);
        if (!HOLDS()) GIVE_WAY(kValue, H + op[-1].next);
        continue;
      }
      }
    } catch (const ExitUnwind&) {
      // A change handler's exit: as a statement of the walk turns it into
      // an exit on its way out.
      unwound = true;
    } catch (...) {
      // The function contexts the loop entered get their values back,
      // innermost first.
      // The plans of the bodies left go with them.
      release(plan);
      for (uint32_t i = nl; i-- > first;)
        if (levels[i].kind == kFrameLevel) {
          calls::put_back_values(levels[i].saved);
          release(levels[i].plan);
        }
      walking = outer_walk;
      reserve_levels(first);
      throw;
    }
  }
#undef HOLDS
#undef NEXT
#undef GIVE_WAY
}

}  // namespace

memory::Node unplanned[kUnplannedSlots];

int run_body(const Cell& body, Cell* out, Cell* base) {
  if (trace::active) return -1;
  memory::Node node = series_node(body);
  Entry& entry = entry_of(node);
  if (entry.node != node) {
    if (unplanned[entry.node & (kUnplannedSlots - 1)] == entry.node) unplanned[entry.node & (kUnplannedSlots - 1)] = 0;
    retire(entry);
    entry.node = node;
    entry.state = kSeen;
    return -1;
  }
  if (entry.state == kPlanned) {
    const Plan& p = *entry.plan;
    if (static_cast<uint32_t>(series_head(body)) != p.blocks[0].index || !blocks_hold(p)) {
      retire(entry);
      entry.state = kSeen;
      return -1;
    }
  } else if (entry.state == kSeen) {
    std::unique_ptr<Plan> plan = make_plan(body);
    // A statement whose callee was not called yet is planned on a later
    // visit.
    if (!plan) {
      entry.state = kUnplanned;
      unplanned[node & (kUnplannedSlots - 1)] = node;
      return -1;
    }
    entry.plan = std::move(plan);
    entry.state = kPlanned;
    static const bool scanned = (collector::add_native_region(g_levels, &g_levels_end), true);
    (void)scanned;
  } else {
    return -1;
  }
  const Plan& plan = *entry.plan;
  if (!room_for(plan) || !stack::well_above_native_floor() || level_top() + plan.depth + 4 >= kLevelCap) return -1;
  return execute(plan, body, out, base);
}

}  // namespace kiv::interp::plan

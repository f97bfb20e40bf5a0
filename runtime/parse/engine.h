// The parse engine's internal state and the services the rule machine
// (run.cpp) shares with the matching code (match.cpp).
//
// Rule-stack frames are three cells, pushed and popped together:
//
//   cell  block frame                 pending-rule frame
//   1     none                        triple min, max, iteration (or the
//                                     target word of copy and set)
//   2     triple rule index, input    triple keyword index, input index,
//         index, remaining length     remaining length at the start of the
//                                     current round
//   3     the enclosing rules block   pair code, extra (1 for keep pick)
//
// The maximum of a pending frame holds -1 for no limit; `case` keeps the
// previous case mode there and `collect into`/`after` the target's index.
// The keyword index is the element just before the argument rule.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::parse {

// The two stacks (block! cells whose head index is the current run's
// base).
extern Cell input_stack;
extern Cell rule_stack;

// Codes of pending-rule frames.
enum Code : int32_t {
  kRepeat = -1,
  kTo = -2,
  kThru = -3,
  kCopy = -4,
  kSet = -5,
  kNot = -6,
  kInto = -7,
  kRemove = -9,
  kWhile = -11,
  kCollect = -12,
  kKeep = -13,
  kKeepParen = -14,
  kAhead = -16,
  kChange = -17,
  kChangeOnly = -18,
  kCase = -19,
};

// One run's state. The cells it points to live on the data stack, which
// never moves.
struct Run {
  Cell* input;     // the current input; its index moves
  Cell* rules;     // the current rules block
  Cell* scratch;   // the last paren's value; collect targets lie above it
  Cell* callback;  // the /trace function, or none
  Cell* result;    // the block a top-level collect made, or none
  int32_t rpos = 0;   // absolute index of the current element
  int32_t rtail = 0;  // the rules' tail
  int32_t limit = 0;  // /part: absolute index in the outermost input, 0 = none
  int case_mode = 0;  // 0 or 2 (a comparison code)
  int collect_depth = 0;
  bool match = true;
  bool at_rules_end = false;
  bool brk = false;
  bool pop_now = false;
  bool tracing = false;
};

// Leaves the run at once: the callback answered false (the result is the
// match flag) or an exit is pending.
struct StopRun {};
struct ExitRun {};

// ---- Input ---------------------------------------------------------------

// Items of the input's buffer.
inline int32_t buffer_items(const Cell& s) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(s));
  return static_cast<int32_t>(b->used() / b->unit());
}
// Where the input ends: its tail, or the /part limit of the outermost
// input.
int32_t input_end(const Run& r);
// The input index clamped into 0..tail (written back).
int32_t input_index(Run& r);

// While Kiv code runs from inside a run (a paren, a callback, an action
// on the input), the input stack's head lies past its entries, so that a
// parse started there begins with an empty input stack.
class HideInputs {
 public:
  HideInputs() : saved_(series_head(input_stack)) {
    input_stack.data1 = static_cast<uint32_t>(buffer_items(input_stack));
  }
  ~HideInputs() { input_stack.data1 = static_cast<uint32_t>(saved_); }
  HideInputs(const HideInputs&) = delete;
  HideInputs& operator=(const HideInputs&) = delete;

 private:
  int32_t saved_;
};

// ---- Matching (match.cpp) ---------------------------------------------------

// Matches [rule] as a literal at the input's position; a match advances
// the input.
bool match_literal(Run& r, const Cell& rule);
// Matches a datatype! or typeset! at the input's position, advancing it
// past the matched value.
bool match_type(Run& r, const Cell& rule);
// The to/thru search for a literal; leaves the input after the found item
// (thru) or at its start (to). [*start] receives the found item's index.
bool search(Run& r, const Cell& rule, bool thru, int32_t* start);
// The repetition fast path: counts matches of [rule] from the input's
// position, at most [max] (-1 = no limit), and advances past them. Answers
// false when [rule] has no fast path (nothing moved, *ok untouched).
bool repeat_fast(Run& r, const Cell& rule, int32_t min, int32_t max, bool* ok);
// Whether [v] is the input series itself (same type and buffer).
bool same_series(const Run& r, const Cell& v);
// The value of the element or word at the current input position: a byte
// as integer!, a char!, a block's value.
Cell item_at(const Cell& series, int32_t index);

// ---- Input changes and collecting (match.cpp) -------------------------------

// Removes the input items [from, to) (absolute indexes).
void remove_range(Run& r, int32_t from, int32_t to);
// Inserts [value] at absolute index [at]; answers the items inserted.
int32_t insert_at(Run& r, int32_t at, const Cell& value, bool only);
// Replaces the items [from, to) by [value]; answers the items written.
int32_t change_range(Run& r, int32_t from, int32_t to, const Cell& value, bool only);
// A copy of the input items [from, to) as a series of the input's type,
// pushed on the data stack.
Cell* copy_range(const Cell& input, int32_t from, int32_t to);
// Keeps the input items [from, to) (code -13; [pick]: one value each).
void keep_range(Run& r, int32_t from, int32_t to, bool pick);
// Keeps one value (a paren's, a copy's).
void keep_value(Run& r, const Cell& value, bool pick);
// The target of `collect into`/`after`: checks that [target] suits the
// input (script/parse-into-type, script/parse-into-bad).
void check_into_target(const Run& r, const Cell& target);
// Adds [value] (a rooted cell) to the collect target [target]: a block
// (appended as one value), or the marker of `collect into` (inserted at the
// target's position, which moves past it) or of `collect after`
// (appended at the target's tail).
void add_to(Run& r, Cell* target, const Cell* value);

// ---- Errors ----------------------------------------------------------------

[[noreturn]] void fail_rule(const Cell& arg);
[[noreturn]] void fail_end(const Cell& keyword);

}  // namespace kiv::parse

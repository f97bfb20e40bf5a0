// The parse dialect: matches a series (any block, any string, binary)
// against a block of rules and answers whether the rules matched all of
// it, or the block that `collect` built.
//
// The engine is one iterative machine: nested blocks, repetition, `into`
// and alternatives never recurse in C++. It walks the rules with two
// process-wide stacks that are real blocks (the trace callback receives
// the rule stack itself):
// - the input stack: one series cell per input being parsed, outermost
//   first; an entry that `into` left keeps in its index where to resume;
// - the rule stack: frames of exactly three cells (see engine.h).
// A parse started from inside another (a paren or a callback) shares both
// stacks: it appends a nesting marker and moves both heads past what the
// outer run holds, and puts everything back when it ends, by any path.
//
// Invariants: every run leaves both stacks as it found them, errors and
// exits included; no buffer pointer is held across anything that can
// evaluate or allocate (re-read through the stack cells and the nodes).
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::parse {

// Makes the two stacks and the keyword table; at start-up, once the
// runtime words exist.
void init();

// Runs the rules over the input. [case_mode] is 0 (case-insensitive) or 2
// (strict); [limit] an absolute index of the input that ends it (0 for
// none); [callback] a function value or null. The answer goes into
// [*result] (a rooted cell): logic!, or the block a top-level collect made.
// Answers false when an exit raised in a paren or callback is pending.
// May collect.
bool run(const Cell& input, const Cell& rules, int case_mode, int32_t limit, const Cell* callback, Cell* result);

// The most cells either stack may hold from its head before a push.
inline constexpr int32_t kStackLimit = 10001;

}  // namespace kiv::parse

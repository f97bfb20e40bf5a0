// Plans: a function body that makes calls, compiled once into one array
// of operations that one loop runs, so that later calls run it without
// telling its cells apart again, and calls between planned bodies are
// made by the loop itself rather than by native recursion.
//
// The operations: a statement, a set-word, a literal, a word, a plain
// expression, `word op integer`, a paren, a call of a function, native or
// action with its argument count, a conditional (if, unless, either) with
// a plain condition and literal blocks, an operator with its right
// operand, and an expression's end where a word follows it. A plan keeps
// offsets, kinds and counts, and caches of what its steps met; the cells
// and the values of their words are read as the walk reads them.
//
// A plan only ever does what the walk does:
// - It runs while its blocks' claims (memory::claim_cells) are the ones it
//   took: every writer of a block's cells or of a word's binding in them
//   drops the claim, and counts it (epoch::guards), so a run compares one
//   number after every step that may have run other code.
// - Every word is read where the walk reads it, and the plan goes on only
//   when its value is of the kind planned (a call of as many arguments, the
//   same conditional native, an operator of the same kind). A word of the
//   global context or an object that a step last found as planned is
//   taken so while nothing that could change it has happened since
//   (epoch::guards: no callable binding changed, no collection ran, no
//   tracer was installed). Anywhere else
//   the walk finishes what the loop has open in the innermost body,
//   innermost first, from that very cell, so errors, their near and where,
//   the frames and names on the stacks and the order of everything are
//   the walk's.
// - The loop writes the records the walk writes, on the same stacks: a
//   walk record per block (on the chain errors read), the frames of calls
//   and conditionals with their argument cells, the name records of
//   set-words and operator operands, a function context's values switched
//   and put back. Its own levels live outside the native stack; the
//   collector scans them as it scans the native stack.
// - A body runs by its plan only with room on every stack for all that
//   the plan's own steps push, so that every overflow is raised by the
//   step of the walk that raises it.
// - Plans run only while no tracer is installed, as the lean calls do.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::interp::plan {

// Runs the body [body] of the running function as walk_body would, its
// result into [out], the statements starting at [base] (the top above the
// arguments and locals): by its plan when it has one. Answers 1 when it
// ran (the body ended), 0 when an exit is pending, -1 when the body has
// no plan yet (nothing was done: the caller walks it).
int run_body(const Cell& body, Cell* out, Cell* base);

// The bodies found to have no plan, by their node, so that a call of one
// learns it with one comparison (a node reused by another body may be
// taken for one: it is then walked, which answers the same).
inline constexpr uint32_t kUnplannedSlots = 1u << 16;
extern memory::Node unplanned[kUnplannedSlots];
inline bool known_unplanned(memory::Node body) { return unplanned[body & (kUnplannedSlots - 1)] == body; }

}  // namespace kiv::interp::plan

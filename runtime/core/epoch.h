// Counters that let caches of buffer addresses and of block ends be
// checked with one compare instead of a node lookup.
//
// - moves: bumped whenever a buffer may change its address or a node its
//   number: every buffer replacement (expansion) and every collection. An
//   address read through a node stays good for as long as moves keeps the
//   value it had when the address was read.
// - shrinks: bumped whenever the tail of a cells buffer (a block, paren,
//   path, hash values ...) moves back, so the cells past it are dead. An
//   end of code read from a block's tail stays good for as long as
//   shrinks keeps its value.
// - guards: bumped whenever work made once from code and the values its
//   words held (a body's plan) may no longer hold: a callable binding of
//   a context whose values live in a buffer changed
//   (context::callables_changed), a claim on cells was dropped
//   (memory::cells_changed), a collection ran (it frees and renumbers
//   the nodes that tell one function from another), a tracer was
//   installed, or a plan was dropped. Such work notes the count when it
//   finds what it relies on as it was, and tells that nothing of it
//   changed since with one compare.
// All wrap around harmlessly: a cache compares for equality only.
// A cache read on every step of the evaluator can instead drop its
// addresses when moves is bumped (on_move), and skip the compare.
#pragma once

#include <cstdint>

namespace kiv::epoch {

extern uint32_t moves;
extern uint32_t shrinks;
extern uint32_t guards;

// Called after every bump of moves; null when nothing is to be dropped.
using MoveHook = void (*)();
extern MoveHook on_move;

inline void moved() {
  ++moves;
  if (on_move) on_move();
}
inline void shrunk() { ++shrinks; }

}  // namespace kiv::epoch

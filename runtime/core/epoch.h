// Two counters that let caches of buffer addresses and of block ends be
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
// Both wrap around harmlessly: a cache compares for equality only.
// A cache read on every step of the evaluator can instead drop its
// addresses when moves is bumped (on_move), and skip the compare.
#pragma once

#include <cstdint>

namespace kiv::epoch {

extern uint32_t moves;
extern uint32_t shrinks;

// Called after every bump of moves; null when nothing is to be dropped.
using MoveHook = void (*)();
extern MoveHook on_move;

inline void moved() {
  ++moves;
  if (on_move) on_move();
}
inline void shrunk() { ++shrinks; }

}  // namespace kiv::epoch

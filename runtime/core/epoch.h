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
#pragma once

#include <cstdint>

namespace kiv::epoch {

extern uint32_t moves;
extern uint32_t shrinks;

inline void moved() { ++moves; }
inline void shrunk() { ++shrinks; }

}  // namespace kiv::epoch

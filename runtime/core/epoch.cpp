/*
 * Storage for the epoch counters, all starting at zero, and the unset move hook.
 */
#include "runtime/core/epoch.h"

namespace kiv::epoch {

uint32_t moves = 0;
uint32_t shrinks = 0;
uint32_t guards = 0;
MoveHook on_move = nullptr;

}  // namespace kiv::epoch

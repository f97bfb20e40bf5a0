// Memory statistics: how much memory the series allocator holds, walked
// over its node frames, series frames and big frames, and the heap blocks
// of the low-level layer.
#pragma once

#include "runtime/core/cell.h"

namespace kiv::memory_stats {

// Answers the bytes in use: the used node slots, the used bytes of every
// series frame and the size of every big frame. With [block] (a block!
// cell that stays reachable) it also appends, in this order: a block of
// [free used total] node counts per node frame, a block of [free used
// total] byte counts per series frame, a block of the size of each big
// frame (every entry on a new line), the grand total of the frames with
// their headers plus the heap, and the heap (each an integer! while it
// fits, else a float!). Allocation-triggered collections are held off
// for the duration.
double memory(Cell* block);

// An integer! for a count that fits 32 bits, else a float!.
Cell count_value(double count);

}  // namespace kiv::memory_stats

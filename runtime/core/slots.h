// The slot table: values kept alive for code that the OS calls back and
// that can hold only an integer (a window keeps its face's handle). A
// stored value is a root of the collector until its slot is released.
// Handles are 1-based; 0 is never a handle.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::slots {

inline constexpr uint32_t kInitialCapacity = 100;

void init();
// Copies the value into the first free slot (may collect); answers its
// handle.
uint32_t store(const Cell& value);
// The slot's cell; valid until the next allocation.
Cell* get(uint32_t handle);
void release(uint32_t handle);
uint32_t capacity();

}  // namespace kiv::slots

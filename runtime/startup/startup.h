// The start-up sequence: the entry's low-level set-up, the runtime
// initialisation that builds every module in a fixed order, and the
// process-wide flags that frame it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::startup {

// Set from the start of the runtime initialisation until the boot words
// are made: every word made meanwhile is also kept in the root block.
extern uint32_t boot_flag;

// The size of the interpreter's native stack.
inline constexpr size_t kMainStackSize = 8u * 1024 * 1024;

// Builds the language runtime from nothing, once. Returns with boot_flag
// still set.
void init_runtime();
// Releases every frame of the allocator and every tracked block.
void free_runtime();

// The top-level sequence: low-level set-up, init_runtime, the boot
// environment and the console. [argc]/[argv] are the process arguments.
// Answers the process exit status.
int entry(int argc, char** argv);

}  // namespace kiv::startup

// The one process-wide hash seed. Hashes never leave the process.
#pragma once

#include <cstdint>

namespace kiv::hash_seed {

inline constexpr uint32_t kProcessSeed = 0x59460C;

namespace detail {
extern uint32_t seed;
}

// Read on every hash: inline.
inline uint32_t get() { return detail::seed; }
void set(uint32_t seed);

}  // namespace kiv::hash_seed

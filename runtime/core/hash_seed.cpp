/*
 * Holds the process hash seed, which starts as kProcessSeed until set replaces it.
 */
#include "runtime/core/hash_seed.h"

namespace kiv::hash_seed {

namespace detail {
uint32_t seed = kProcessSeed;
}

void set(uint32_t seed) { detail::seed = seed; }

}  // namespace kiv::hash_seed

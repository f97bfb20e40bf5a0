#include "runtime/core/hash_seed.h"

namespace kiv::hash_seed {

namespace {
uint32_t g_seed = kProcessSeed;
}

uint32_t get() { return g_seed; }
void set(uint32_t seed) { g_seed = seed; }

}  // namespace kiv::hash_seed

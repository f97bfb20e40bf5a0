#include "runtime/evaluator/random.h"

#include "runtime/core/hash_seed.h"
#include "runtime/platform/platform.h"

namespace kiv::random {

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
uint32_t g_state[kN];
int g_index = kN + 1;

void twist() {
  for (int i = 0; i < kN; ++i) {
    uint32_t y = (g_state[i] & 0x80000000u) | (g_state[(i + 1) % kN] & 0x7FFFFFFFu);
    g_state[i] = g_state[(i + kM) % kN] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
  }
  g_index = 0;
}

uint32_t next32() {
  if (g_index >= kN) twist();
  uint32_t y = g_state[g_index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

// Rejection sampling keeps the draw uniform over 0..range-1.
uint32_t uniform(bool secure, uint32_t range) {
  uint32_t limit = 0x80000000u - (0x80000000u % range);
  for (;;) {
    uint32_t r = static_cast<uint32_t>(secure ? secure_next() : next());
    if (r < limit) return r % range;
  }
}

}  // namespace

void init() {
  seed(kInitialSeed);
  hash_seed::set(hash_seed::kProcessSeed);
}

void seed(uint32_t s) {
  g_state[0] = s;
  for (int i = 1; i < kN; ++i) g_state[i] = 1812433253u * (g_state[i - 1] ^ (g_state[i - 1] >> 30)) + i;
  g_index = kN;
}

int32_t next() { return static_cast<int32_t>(next32() >> 1); }

int32_t secure_next() { return static_cast<int32_t>(platform::secure_random32() & 0x7FFFFFFFu); }

int32_t below(bool secure, int32_t n) {
  if (n == 0) return 0;
  if (n > 0) return static_cast<int32_t>(uniform(secure, static_cast<uint32_t>(n))) + 1;
  uint32_t range = n == INT32_MIN ? 0x80000000u : static_cast<uint32_t>(-n);
  if (range == 0x80000000u) return -static_cast<int32_t>((secure ? secure_next() : next())) - 1;
  return -static_cast<int32_t>(uniform(secure, range)) - 1;
}

}  // namespace kiv::random

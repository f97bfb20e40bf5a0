/*
 * Keeps one 624-word state shared by seed, next and below. Seed fills the state and resets the
 * position. Next tempers one word per call and regenerates the whole state once the position
 * reaches 624. Below maps draws into a range by rejection. Secure draws come from the platform
 * instead.
 */
#include "runtime/evaluator/random.h"

#include "runtime/core/hash_seed.h"
#include "runtime/platform/platform.h"

namespace kiv::random {

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
uint32_t g_state[kN];
int g_position = 0;

// The shift right that copies the sign bit of the word taken as signed.
inline uint32_t sar(uint32_t y, int n) { return static_cast<uint32_t>(static_cast<int32_t>(y) >> n); }

void regenerate() {
  for (int k = 0; k < kN; ++k) {
    uint32_t y = (g_state[k] & 0x80000000u) | (g_state[(k + 1) % kN] & 0x7FFFFFFFu);
    // Works in place: for k of 227 and up, (k + 397) % 624 wraps to a word already regenerated in
    // this pass, so the loop order matters.
    uint32_t w = g_state[(k + kM) % kN] ^ sar(y, 1);
    if (y & 1u) w ^= 0x9908B0DFu;
    g_state[k] = w;
  }
  g_position = 0;
}

int32_t draw(bool secure) { return secure ? secure_next() : next(); }

}  // namespace

void init() {
  seed(kInitialSeed);
  hash_seed::set(hash_seed::kProcessSeed);
}

void seed(uint32_t s) {
  g_state[0] = s;
  for (int i = 1; i < kN; ++i) g_state[i] = 1812433253u * (g_state[i - 1] ^ sar(g_state[i - 1], 30)) + i;
  g_position = 0;
}

int32_t next() {
  if (g_position == kN) regenerate();
  uint32_t y = g_state[g_position++];
  y ^= sar(y, 11);
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  // y XOR (y sar 18) always clears the sign bit.
  y ^= sar(y, 18);
  return static_cast<int32_t>(y);
}

int32_t secure_next() { return static_cast<int32_t>(platform::secure_random32() & 0x7FFFFFFFu); }

int32_t below(bool secure, int32_t n) {
  if (n == 0) return 0;
  // -n would overflow here; -1 - r for r from 0 to 2147483647 spans -1 down to INT32_MIN.
  if (n == INT32_MIN) return -1 - draw(secure);
  bool negative = n < 0;
  int32_t m = negative ? -n : n;
  // For m = 10, limit is 2147483640: draws from there up are redrawn, so each remainder 0 to 9 is
  // equally likely.
  int32_t limit = (INT32_MAX / m) * m;
  int32_t r;
  do r = draw(secure);
  while (r >= limit);
  int32_t answer = r % m + 1;
  return negative ? -answer : answer;
}

}  // namespace kiv::random

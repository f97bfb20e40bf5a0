// The random generator: a Mersenne Twister over 624 words, and the
// platform's cryptographic source for /secure.
#pragma once

#include <cstdint>

namespace kiv::random {

inline constexpr uint32_t kInitialSeed = 19650218;

void init();
void seed(uint32_t s);
// A number from 0 to 2147483647.
int32_t next();
int32_t secure_next();
// A uniform number from 1 to n (from n to -1 for negative n; 0 for 0).
int32_t below(bool secure, int32_t n);

}  // namespace kiv::random

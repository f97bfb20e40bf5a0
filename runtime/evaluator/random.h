// The random generator: one process-wide Mersenne Twister (the MT19937
// state, recurrence and tempering constants) serving the random action of
// every datatype, and the operating system's cryptographic source for
// /secure.
//
// The generator's right shifts are arithmetic (the word taken as signed),
// which makes every output a non-negative 31-bit integer. Seeding leaves
// the position at 0, so the first 624 outputs after a seed are the
// tempered seed words themselves, before the state is first regenerated.
// The sequence is the same in every run for the same seeds and calls;
// secure draws never touch the state.
#pragma once

#include <cstdint>

namespace kiv::random {

inline constexpr uint32_t kInitialSeed = 19650218;

// Seeds the generator with kInitialSeed and sets the hash tables' fixed
// seed (start-up, before memory is set up).
void init();
// Re-seeds the generator.
void seed(uint32_t s);
// The next number, 0 to 2147483647.
int32_t next();
// Four bytes of the OS's cryptographic source with the top bit cleared.
int32_t secure_next();
// A uniform number by rejection: 1 to n for n > 0, n to -1 for n < 0, 0
// (without drawing) for 0.
int32_t below(bool secure, int32_t n);

}  // namespace kiv::random

// The random generator: the Mersenne Twister with arithmetic right shifts
// (outputs start with the tempered seed words and are never negative),
// its regeneration after 624 outputs, and the bounded draws by rejection.
// The expected numbers come from an independent implementation of the
// same recurrence.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/evaluator/random.h"

using namespace kiv;

namespace {

std::vector<int32_t> draws(uint32_t seed, int n) {
  random::seed(seed);
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(random::next());
  return out;
}

}  // namespace

TEST(RandomTest, KnownSequences) {
  struct Case {
    uint32_t seed;
    int from;
    std::vector<int32_t> values;
  } cases[] = {
      // The first output is the tempered seed itself.
      {1, 0, {4194449, 1284266036, 226251983}},
      {random::kInitialSeed, 0, {1573102752, 2054623780, 1026451266}},
      {42, 0, {168040107, 2058374225, 1181955946}},
      // Across the first regeneration of the state.
      {42, 623, {1712155520, 144502293, 1426667971, 9715587}},
      // A seed with the sign bit set: the shifts copy it.
      {0x80000000u, 624, {1861257172, 224907078, 857831109}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> all = draws(c.seed, c.from + static_cast<int>(c.values.size()));
    std::vector<int32_t> got(all.begin() + c.from, all.end());
    EXPECT_EQ(got, c.values) << c.seed << " from " << c.from;
  }
}

TEST(RandomTest, OutputsAreNeverNegative) {
  for (uint32_t seed : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 123456789u}) {
    for (int32_t v : draws(seed, 2000)) ASSERT_GE(v, 0) << seed;
  }
}

TEST(RandomTest, BoundedDraws) {
  // Rejection sampling over the seeded sequence.
  random::seed(7);
  std::vector<int32_t> hundred;
  for (int i = 0; i < 8; ++i) hundred.push_back(random::below(false, 100));
  EXPECT_EQ(hundred, (std::vector<int32_t>{20, 8, 59, 26, 69, 11, 20, 91}));
  random::seed(7);
  std::vector<int32_t> negative;
  for (int i = 0; i < 8; ++i) negative.push_back(random::below(false, -6));
  EXPECT_EQ(negative, (std::vector<int32_t>{-6, -4, -1, -6, -1, -3, -4, -5}));

  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(random::below(false, 1), 1);
    EXPECT_EQ(random::below(false, -1), -1);
    int32_t m = random::below(false, INT32_MIN);
    EXPECT_TRUE(m < 0) << m;
    int32_t big = random::below(false, INT32_MAX);
    EXPECT_TRUE(big >= 1) << big;
  }
}

TEST(RandomTest, ZeroAndSecureDrawsLeaveTheSequence) {
  std::vector<int32_t> expected = draws(99, 3);
  random::seed(99);
  std::vector<int32_t> got;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(random::below(false, 0), 0);
    int32_t die = random::below(true, 6);
    EXPECT_TRUE(die >= 1 && die <= 6) << die;
    EXPECT_GE(random::secure_next(), 0);
    got.push_back(random::next());
  }
  EXPECT_EQ(got, expected);
}

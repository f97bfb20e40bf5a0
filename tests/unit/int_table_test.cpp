// The integer-keyed hash table: sizing, replacement, reuse of deleted
// buckets, clearing, iteration, growth and cleaning, checked against a
// model under random churn.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "runtime/core/int_table.h"

using namespace kiv;

namespace {

// Frees the table at the end of each test.
class IntTableTest : public ::testing::Test {
 protected:
  // Only tables made through make() are kept in t_ and freed here. Tables made with
  // int_table::make directly are freed by their own test.
  void TearDown() override { int_table::free(t_); }
  int_table::Table* make(int32_t hint) { return t_ = int_table::make(hint); }
  // Stays null when a test never calls make(), so TearDown then passes null to free;
  // SizingFromTheHint checks that this is accepted.
  int_table::Table* t_ = nullptr;
};

}  // namespace

// Every case fits the upper bound being trunc(0.77 x buckets + 0.5): 8 gives 6, 16 gives 12, 256
// gives 197, 32768 gives 25231. Hint 5 fits under 6, so it gets 8 buckets. Hint 7 does not, so it
// gets 16. Hint 100 exceeds 128's bound of 99, so it gets 256.
TEST_F(IntTableTest, SizingFromTheHint) {
  struct Case {
    int32_t hint;
    int32_t buckets;
    int32_t upper;
  };
  for (Case c : {Case{0, 8, 6}, Case{4, 8, 6}, Case{5, 8, 6}, Case{7, 16, 12}, Case{100, 256, 197},
                 Case{20000, 32768, 25231}}) {
    int_table::Table* t = int_table::make(c.hint);
    EXPECT_EQ(t->buckets, c.buckets) << c.hint;
    EXPECT_EQ(t->upper, c.upper) << c.hint;
    EXPECT_EQ(t->size, 0);
    EXPECT_EQ(int_table::next(t, nullptr), nullptr);
    int_table::free(t);
  }
  int_table::free(nullptr);
}

// put answers 0 for a new key and 1 for a replacement. remove leaves a deleted marker, so size
// falls to 0 while occupied, which counts live and deleted buckets, stays at 1. Putting the key
// back reuses that same bucket without raising occupied.
TEST_F(IntTableTest, PutReplacesAndDeletedBucketIsReused) {
  int_table::Table* t = make(4);
  EXPECT_EQ(int_table::put(t, 42, 1), 0);
  int32_t bucket = int_table::find(t, 42);
  ASSERT_GE(bucket, 0);
  EXPECT_EQ(int_table::put(t, 42, 2), 1);
  EXPECT_EQ(*int_table::get(t, 42), 2);
  EXPECT_EQ(t->size, 1);

  int_table::remove(t, 42);
  EXPECT_EQ(int_table::get(t, 42), nullptr);
  EXPECT_EQ(int_table::find(t, 42), -1);
  EXPECT_EQ(t->size, 0);
  EXPECT_EQ(t->occupied, 1);
  int_table::remove(t, 42);  // absent: nothing
  EXPECT_EQ(t->size, 0);

  EXPECT_EQ(int_table::put(t, 42, 3), 0);
  EXPECT_EQ(int_table::find(t, 42), bucket);
  EXPECT_EQ(t->occupied, 1);
  EXPECT_EQ(*int_table::get(t, 42), 3);
}

// Twenty puts from hint 4 have grown the table. Clear empties live and deleted buckets alike but
// keeps the grown bucket count.
TEST_F(IntTableTest, ClearKeepsTheBucketCount) {
  int_table::Table* t = make(4);
  for (int32_t k = 0; k < 20; ++k) int_table::put(t, k * 7, k);
  int32_t buckets = t->buckets;
  int_table::clear(t);
  EXPECT_EQ(t->buckets, buckets);
  EXPECT_EQ(int_table::size(t), 0);
  EXPECT_EQ(t->occupied, 0);
  for (int32_t k = 0; k < 20; ++k) EXPECT_EQ(int_table::get(t, k * 7), nullptr);
  EXPECT_EQ(int_table::next(t, nullptr), nullptr);
}

// next takes the previous pair pointer and returns the next live pair at a higher address. It
// skips the removed key 5, so 11 of the 12 keys are visited.
TEST_F(IntTableTest, NextVisitsEachLivePairOnceInBucketOrder) {
  int_table::Table* t = make(16);
  for (int32_t k = 1; k <= 12; ++k) int_table::put(t, k, -k);
  int_table::remove(t, 5);
  std::set<int32_t> seen;
  int_table::Pair* previous = nullptr;
  for (int_table::Pair* p = int_table::next(t, nullptr); p; p = int_table::next(t, p)) {
    EXPECT_EQ(p->value, -p->key);
    EXPECT_TRUE(seen.insert(p->key).second);
    if (previous) {
      EXPECT_GT(p, previous);
    }
    previous = p;
  }
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen.count(5), 0u);
}

// Hint 4 gives 8 buckets with upper 6. Six puts reach the bound without growing. The seventh sees
// occupied equal to upper and doubles the table to 16 before inserting, carrying the earlier keys
// across.
TEST_F(IntTableTest, GrowsAtTheUpperBoundAndCleansUnderChurn) {
  int_table::Table* t = make(4);
  for (int32_t k = 0; k < 6; ++k) int_table::put(t, 1000 + k, k);
  EXPECT_EQ(t->buckets, 8);
  EXPECT_EQ(t->occupied, 6);
  int_table::put(t, 2000, 99);  // finds 6 occupied: grows first
  EXPECT_EQ(t->buckets, 16);
  EXPECT_EQ(t->occupied, 7);
  for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(*int_table::get(t, 1000 + k), k);
  EXPECT_EQ(*int_table::get(t, 2000), 99);

  // Mostly deleted buckets: the table is cleaned at the same size.
  int_table::Table* churn = int_table::make(4);
  // Each put and remove pair leaves one more deleted bucket. Two hundred of them in 8 buckets
  // would pass upper, so the table must clean them out at the same size rather than grow.
  for (int32_t k = 0; k < 200; ++k) {
    int_table::put(churn, k, k);
    int_table::remove(churn, k);
  }
  EXPECT_EQ(churn->buckets, 8);
  EXPECT_LE(churn->occupied, churn->upper);
  int_table::free(churn);
}

// make(64) starts with more than 64 buckets, as the shrink below shows. Resizing to 16 cannot hold
// the 40 keys and is ignored.
TEST_F(IntTableTest, ResizeBelowTheKeysPresentDoesNothing) {
  int_table::Table* t = make(64);
  for (int32_t k = 0; k < 40; ++k) int_table::put(t, k, k);
  int32_t buckets = t->buckets;
  int_table::resize(t, 16);
  EXPECT_EQ(t->buckets, buckets);
  int_table::resize(t, 64);  // shrinks: 40 < trunc(0.77 x 64 + 0.5)
  EXPECT_EQ(t->buckets, 64);
  for (int32_t k = 0; k < 40; ++k) EXPECT_EQ(*int_table::get(t, k), k);
}

// Key range 50 forces constant replacement and removal of present keys. Range 5000 mixes both.
// Range 1 << 30 gives mostly new keys and so drives growth. About one operation in three is a
// remove.
TEST_F(IntTableTest, RandomChurnMatchesAModel) {
  struct Case {
    uint32_t seed;
    int32_t key_range;
    int ops;
  };
  for (Case c : {Case{1, 50, 5000}, Case{2, 5000, 20000}, Case{3, 1 << 30, 20000}}) {
    int_table::Table* t = int_table::make(4);
    std::map<int32_t, int32_t> model;
    std::mt19937 rng(c.seed);
    for (int i = 0; i < c.ops; ++i) {
      // The key is shifted down by half the range so negative keys are covered: range 50 gives
      // keys -25 to 24.
      int32_t key = static_cast<int32_t>(rng() % static_cast<uint32_t>(c.key_range)) - c.key_range / 2;
      if (rng() % 3 == 0) {
        int_table::remove(t, key);
        model.erase(key);
      } else {
        int32_t value = static_cast<int32_t>(rng());
        // put must report a replacement exactly when the model already holds the key.
        EXPECT_EQ(int_table::put(t, key, value), model.count(key) ? 1 : 0);
        model[key] = value;
      }
    }
    ASSERT_EQ(int_table::size(t), static_cast<int32_t>(model.size())) << c.seed;
    for (auto [key, value] : model) {
      int32_t* v = int_table::get(t, key);
      ASSERT_NE(v, nullptr) << key;
      EXPECT_EQ(*v, value);
    }
    size_t visited = 0;
    for (int_table::Pair* p = int_table::next(t, nullptr); p; p = int_table::next(t, p)) {
      ++visited;
      EXPECT_EQ(model.at(p->key), p->value);
    }
    EXPECT_EQ(visited, model.size());
    // After any churn, live plus deleted buckets stay within the upper bound.
    EXPECT_LE(t->occupied, t->upper);
    int_table::free(t);
  }
}

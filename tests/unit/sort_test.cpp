// The stable merge sort and the quicksort: results against std::stable_sort
// over many input shapes and element widths, the comparison counts the
// adaptive paths promise, scratch-size errors, and comparators that throw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/error.h"
#include "runtime/core/sort.h"

using namespace kiv;

namespace {

using Bytes = std::vector<uint8_t>;

// Elements are records of w bytes; the first [op] bytes are the key, read
// as a little-endian unsigned number, and the rest is a serial number that
// makes each record distinct. flags = 1 reverses the order.
struct Probe {
  long calls = 0;
  long throw_at = -1;  // the call that throws, or -1
  bool all_adjacent = true;
  const uint8_t* base = nullptr;
  size_t width = 0;
};
Probe g_probe;

uint64_t key_of(const void* p, int32_t key_bytes) {
  uint64_t k = 0;
  std::memcpy(&k, p, static_cast<size_t>(key_bytes));
  return k;
}

int32_t compare_keys(const void* a, const void* b, int32_t op, int32_t flags) {
  long call = g_probe.calls++;
  if (call == g_probe.throw_at) fire(Err::script_invalid_arg);
  if (g_probe.base) {
    auto pa = static_cast<const uint8_t*>(a);
    auto pb = static_cast<const uint8_t*>(b);
    auto gap = pa > pb ? pa - pb : pb - pa;
    if (static_cast<size_t>(gap) != g_probe.width) g_probe.all_adjacent = false;
  }
  uint64_t ka = key_of(a, op), kb = key_of(b, op);
  int32_t c = ka < kb ? -1 : ka > kb ? 1 : 0;
  return flags == 1 ? -c : c;
}

int32_t compare_nothing(const void*, const void*, int32_t, int32_t) {
  ++g_probe.calls;
  return 0;
}

void reset_probe() { g_probe = Probe{}; }

// n records of width w with the given keys and serial numbers 0, 1, 2 ...
Bytes make_records(const std::vector<uint64_t>& keys, size_t w, size_t key_bytes) {
  Bytes out(keys.size() * w, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    std::memcpy(&out[i * w], &keys[i], key_bytes);
    uint64_t serial = i;
    std::memcpy(&out[i * w + key_bytes], &serial, std::min<size_t>(8, w - key_bytes));
  }
  return out;
}

// The expected result: the records in std::stable_sort order.
Bytes reference_sort(const Bytes& records, size_t w, int32_t key_bytes, int32_t flags) {
  size_t n = records.size() / w;
  std::vector<Bytes> items(n);
  for (size_t i = 0; i < n; ++i) items[i].assign(records.begin() + i * w, records.begin() + (i + 1) * w);
  std::stable_sort(items.begin(), items.end(), [&](const Bytes& a, const Bytes& b) {
    return compare_keys(a.data(), b.data(), key_bytes, flags) < 0;
  });
  Bytes out;
  for (auto& it : items) out.insert(out.end(), it.begin(), it.end());
  return out;
}

// The records as a sorted list, to compare contents regardless of order.
std::vector<Bytes> as_multiset(const Bytes& records, size_t w) {
  std::vector<Bytes> items;
  for (size_t i = 0; i < records.size(); i += w) items.emplace_back(records.begin() + i, records.begin() + i + w);
  std::sort(items.begin(), items.end());
  return items;
}

bool keys_in_order(const Bytes& records, size_t w, int32_t key_bytes, int32_t flags) {
  for (size_t i = w; i < records.size(); i += w)
    if (compare_keys(&records[i - w], &records[i], key_bytes, flags) > 0) return false;
  return true;
}

using KeyMaker = std::function<std::vector<uint64_t>(size_t n, std::mt19937& rng)>;

struct Shape {
  const char* name;
  KeyMaker keys;
};

const Shape kShapes[] = {
    {"random", [](size_t n, std::mt19937& rng) { std::vector<uint64_t> k(n); for (auto& x : k) x = rng() % 1000000; return k; }},
    {"few keys", [](size_t n, std::mt19937& rng) { std::vector<uint64_t> k(n); for (auto& x : k) x = rng() % 5; return k; }},
    {"ascending", [](size_t n, std::mt19937&) { std::vector<uint64_t> k(n); for (size_t i = 0; i < n; ++i) k[i] = i; return k; }},
    {"descending", [](size_t n, std::mt19937&) { std::vector<uint64_t> k(n); for (size_t i = 0; i < n; ++i) k[i] = n - i; return k; }},
    {"all equal", [](size_t n, std::mt19937&) { return std::vector<uint64_t>(n, 42); }},
    {"ascending, equal pairs", [](size_t n, std::mt19937&) { std::vector<uint64_t> k(n); for (size_t i = 0; i < n; ++i) k[i] = i / 2; return k; }},
    {"descending, equal pairs", [](size_t n, std::mt19937&) { std::vector<uint64_t> k(n); for (size_t i = 0; i < n; ++i) k[i] = (n - i) / 2; return k; }},
    {"sawtooth 50", [](size_t n, std::mt19937&) { std::vector<uint64_t> k(n); for (size_t i = 0; i < n; ++i) k[i] = (i % 50) / 3; return k; }},
    {"organ pipe", [](size_t n, std::mt19937&) { std::vector<uint64_t> k(n); for (size_t i = 0; i < n; ++i) k[i] = std::min(i, n - i); return k; }},
    {"nearly ascending", [](size_t n, std::mt19937& rng) {
       std::vector<uint64_t> k(n);
       for (size_t i = 0; i < n; ++i) k[i] = i * 4;
       for (size_t i = 0; n > 0 && i < n / 50 + 1; ++i) k[rng() % n] = rng() % (4 * n);
       return k; }},
    {"nearly descending", [](size_t n, std::mt19937& rng) {
       std::vector<uint64_t> k(n);
       for (size_t i = 0; i < n; ++i) k[i] = (n - i) * 4;
       for (size_t i = 0; n > 0 && i < n / 50 + 1; ++i) k[rng() % n] = rng() % (4 * n);
       return k; }},
    {"short descent, then ascending", [](size_t n, std::mt19937& rng) {
       std::vector<uint64_t> k(n);
       for (size_t i = 0; i < n; ++i) k[i] = i < 6 ? 1000000 - i : i * 3 + rng() % 2;
       return k; }},
    {"ascending, random tail", [](size_t n, std::mt19937& rng) {
       std::vector<uint64_t> k(n);
       for (size_t i = 0; i < n; ++i) k[i] = i < n * 9 / 10 ? i : rng() % (n + 1);
       return k; }},
    {"flat start, then nearly descending", [](size_t n, std::mt19937& rng) {
       std::vector<uint64_t> k(n);
       for (size_t i = 0; i < n; ++i) k[i] = i < 11 ? 5 : i == 11 ? 6 : i == 12 ? 0 : (n - i) * 8 + rng() % 16;
       return k; }},
    {"random, sorted tail", [](size_t n, std::mt19937& rng) {
       std::vector<uint64_t> k(n);
       for (size_t i = 0; i < n; ++i) k[i] = i < n / 2 ? rng() % (n + 1) : i;
       return k; }},
};

const size_t kSizes[] = {0, 1, 2, 3, 7, 8, 9, 23, 24, 25, 48, 100, 511, 512, 1000, 5000, 70000};

// (width, key bytes): widths below 4 swap byte by byte.
const std::pair<size_t, size_t> kLayouts[] = {{1, 1}, {2, 1}, {3, 1}, {6, 2}, {8, 4}, {12, 4}, {16, 8}};

// Runs `check(shape, records, width, key_bytes, flags)` over every shape,
// layout, size and flag set, stopping at the first fatal failure.
template <typename Check>
void for_each_case(uint32_t seed, Check check) {
  std::mt19937 rng(seed);
  for (const auto& shape : kShapes) {
    for (auto [w, key_bytes] : kLayouts) {
      for (size_t n : kSizes) {
        // A 1-byte key cannot hold larger keys; the serial needs room too.
        if (w < 4 && n > 5000) continue;
        auto keys = shape.keys(n, rng);
        uint64_t mask = key_bytes >= 8 ? ~0ull : (1ull << (8 * key_bytes)) - 1;
        for (auto& k : keys) k &= mask;
        Bytes records = make_records(keys, w, key_bytes);
        for (int32_t flags : {0, 1}) {
          reset_probe();
          check(shape, records, w, static_cast<int32_t>(key_bytes), flags);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

}  // namespace

TEST(StableSort, MatchesStdStableSort) {
  for_each_case(20240501, [](const Shape& shape, const Bytes& records, size_t w, int32_t key_bytes, int32_t flags) {
    size_t n = records.size() / w;
    Bytes expected = reference_sort(records, w, key_bytes, flags);
    Bytes got = records;
    reset_probe();
    sort::stable_sort(got.data(), n, w, key_bytes, flags, compare_keys);
    ASSERT_TRUE(got == expected) << shape.name << " n=" << n << " w=" << w << " flags=" << flags;
  });
}

TEST(Quicksort, SortsEveryShapeAndKeepsTheElements) {
  for_each_case(977, [](const Shape& shape, const Bytes& records, size_t w, int32_t key_bytes, int32_t flags) {
    size_t n = records.size() / w;
    Bytes got = records;
    sort::quicksort(got.data(), n, w, key_bytes, flags, compare_keys);
    ASSERT_TRUE(keys_in_order(got, w, key_bytes, flags))
        << shape.name << " n=" << n << " w=" << w << " flags=" << flags;
    ASSERT_TRUE(as_multiset(got, w) == as_multiset(records, w)) << shape.name << " n=" << n << " w=" << w;
  });
}

// Comparison counts and moves of the adaptive paths, on 8-byte records.
TEST(SortCosts, PresortedInputsCostOnePass) {
  const size_t n = 1000;
  struct Case {
    const char* name;
    bool stable;
    std::function<uint64_t(size_t)> key;
    long comparisons;
    bool reversed;  // the result is the input reversed; otherwise unchanged
  } cases[] = {
      {"quicksort ascending", false, [](size_t i) { return i; }, n - 1, false},
      {"quicksort descending", false, [](size_t i) { return n - i; }, n - 1, true},
      {"quicksort all equal", false, [](size_t) { return 5; }, n - 1, false},
      {"stable ascending", true, [](size_t i) { return i; }, n - 1, false},
      {"stable descending", true, [](size_t i) { return n - i; }, n - 1, true},
      {"stable all equal", true, [](size_t) { return 5; }, n - 1, false},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = c.key(i);
    Bytes records = make_records(keys, 8, 4);
    Bytes got = records;
    reset_probe();
    if (c.stable) sort::stable_sort(got.data(), n, 8, 4, 0, compare_keys);
    else sort::quicksort(got.data(), n, 8, 4, 0, compare_keys);
    EXPECT_EQ(g_probe.calls, c.comparisons) << c.name;
    Bytes expected;
    for (size_t i = 0; i < n; ++i) {
      size_t from = c.reversed ? n - 1 - i : i;
      expected.insert(expected.end(), records.begin() + from * 8, records.begin() + from * 8 + 8);
    }
    EXPECT_TRUE(got == expected) << c.name;
  }
}

TEST(SortCosts, TinyArraysAreLeftAlone) {
  uint8_t one[4] = {9, 8, 7, 6};
  for (size_t n : {0, 1}) {
    reset_probe();
    sort::quicksort(one, n, 4, 4, 0, compare_keys);
    sort::stable_sort(one, n, 4, 4, 0, compare_keys);
    EXPECT_EQ(g_probe.calls, 0);
  }
  EXPECT_EQ(one[0], 9);
}

TEST(SortCosts, ComparatorAnsweringEqualLeavesQuicksortInputAlone) {
  Bytes records = make_records({5, 3, 9, 1, 7, 2, 8, 0, 4, 6}, 8, 4);
  Bytes got = records;
  reset_probe();
  sort::quicksort(got.data(), 10, 8, 4, 0, compare_nothing);
  EXPECT_EQ(g_probe.calls, 9);
  EXPECT_TRUE(got == records);
}

// Up to 7 unsorted elements go to insertion sort, which only compares
// neighbours; from 8 on the quicksort partitions against a pivot.
TEST(SortCosts, InsertionSortBelowEightElements) {
  struct Case {
    std::vector<uint64_t> keys;
    bool only_neighbours;
  } cases[] = {
      {{5, 6, 1, 7, 3, 2, 4}, true},
      {{5, 6, 1, 7, 3, 8, 2, 4}, false},
  };
  for (const auto& c : cases) {
    Bytes records = make_records(c.keys, 8, 4);
    reset_probe();
    g_probe.base = records.data();
    g_probe.width = 8;
    sort::quicksort(records.data(), c.keys.size(), 8, 4, 0, compare_keys);
    EXPECT_EQ(g_probe.all_adjacent, c.only_neighbours) << c.keys.size();
    EXPECT_TRUE(keys_in_order(records, 8, 4, 0));
  }
}

TEST(StableSort, ScratchSizeBeyond32BitsIsTooLong) {
  uint8_t dummy[16] = {};
  struct Case {
    size_t n;
    size_t w;
  } cases[] = {{size_t{1} << 33, 1}, {4, size_t{1} << 31}, {~size_t{0}, ~size_t{0}}};
  for (const auto& c : cases) {
    reset_probe();
    try {
      sort::stable_sort(dummy, c.n, c.w, 1, 0, compare_keys);
      ADD_FAILURE() << "no error for n=" << c.n << " w=" << c.w;
    } catch (const KivError& e) {
      EXPECT_EQ(e.id, Err::script_too_long);
    }
    EXPECT_EQ(g_probe.calls, 0);
  }
}

// A comparator error at any point of a sort leaves the array holding each
// of its elements exactly once, also when the error strikes in the middle
// of a merge while some elements sit in the scratch area.
TEST(SortErrors, ComparatorErrorLeavesAPermutation) {
  std::mt19937 rng(5);
  for (bool stable : {true, false}) {
    for (size_t n : {9, 60, 700}) {
      std::vector<uint64_t> keys(n);
      for (auto& k : keys) k = rng() % 50;
      Bytes records = make_records(keys, 8, 4);
      auto run = [&](Bytes& a) {
        if (stable) sort::stable_sort(a.data(), n, 8, 4, 0, compare_keys);
        else sort::quicksort(a.data(), n, 8, 4, 0, compare_keys);
      };
      Bytes full = records;
      reset_probe();
      run(full);
      long total = g_probe.calls;
      auto expected = as_multiset(records, 8);
      // Every comparison for the small arrays, a spread of them for the large.
      long step = total > 3000 ? 7 : 1;
      for (long at = 0; at < total; at += step) {
        Bytes got = records;
        reset_probe();
        g_probe.throw_at = at;
        EXPECT_THROW(run(got), KivError);
        ASSERT_TRUE(as_multiset(got, 8) == expected)
            << (stable ? "stable" : "quicksort") << " n=" << n << " error at comparison " << at;
      }
    }
  }
}

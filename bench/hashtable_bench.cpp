// Hash table timings: one million integer keys and one million short string
// keys inserted and then all looked up, in this runtime's tables and in
// std::unordered_map, in the same run. Every table starts empty and grows.
//
//   integers: a hash! index (kind 0) over a block of integer! cells, the
//             integer-keyed heap table, and unordered_map<int32_t, int32_t>;
//   strings:  a map! index (kind 1: key/value cells, strict keys) beside
//             unordered_map<std::string, int32_t>, and a hash! index
//             (kind 0) over string! cells, whose equality ignores case,
//             beside an unordered_map that folds case in its hash and
//             equality.
// Lookups use separate key values with the same contents, so that every
// hit runs a real comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/int_table.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/startup/startup.h"

using namespace kiv;

namespace {

constexpr int kKeys = 1000000;
// Each measurement is repeated and the best time kept, so that other load
// on the machine disturbs the figures less.
constexpr int kRounds = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timing {
  const char* what;
  double insert;
  double lookup;
};

template <class F>
Timing best_of(F&& run) {
  Timing best = run();
  for (int i = 1; i < kRounds; ++i) {
    Timing t = run();
    best.insert = std::min(best.insert, t.insert);
    best.lookup = std::min(best.lookup, t.lookup);
  }
  return best;
}

void report(const char* title, const std::vector<Timing>& rows) {
  std::printf("%s (%d keys, best of %d rounds)\n", title, kKeys, kRounds);
  std::printf("  %-44s %10s %10s\n", "table", "insert ms", "lookup ms");
  for (const Timing& t : rows) std::printf("  %-44s %10.1f %10.1f\n", t.what, t.insert * 1e3, t.lookup * 1e3);
}

// Fails loudly when a lookup misses: the timings mean nothing then.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lookup failed: %s\n", what);
    std::exit(1);
  }
}

std::vector<int32_t> distinct_random_ints(uint32_t seed) {
  std::mt19937 rng(seed);
  std::unordered_set<int32_t> seen;
  std::vector<int32_t> keys;
  keys.reserve(kKeys);
  while (static_cast<int>(keys.size()) < kKeys) {
    auto k = static_cast<int32_t>(rng());
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

// Short distinct keys of 5 to 8 characters: a letter prefix and a number.
std::vector<std::string> short_strings(uint32_t seed) {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) keys.push_back("k" + std::to_string(i * 7 + 100000));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
  return keys;
}

Timing bench_hash_ints(const std::vector<int32_t>& keys, const std::vector<int32_t>& order) {
  Cell* block = stack::push(Cell{T_block, 0, memory::alloc_cells(4), 0});
  memory::Node t = hashtable::make(4, block, hashtable::kHash, 1);
  block->data3 = t;
  block->header = T_hash;
  auto start = std::chrono::steady_clock::now();
  for (int32_t k : keys) hashtable::put(t, integer::add_to_block(block, k));
  double insert = seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (int32_t i : order) {
    Cell key = cells::make_integer(keys[i]);
    Cell* found = hashtable::find(t, &key, kEqual);
    check(found && integer::get(*found) == keys[i], "hash! integer");
  }
  return Timing{"hash! index (kind 0) over integer! cells", insert, seconds_since(start)};
}

Timing bench_int_table(const std::vector<int32_t>& keys, const std::vector<int32_t>& order) {
  int_table::Table* t = int_table::make(4);
  auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < kKeys; ++i) int_table::put(t, keys[i], i);
  double insert = seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (int32_t i : order) {
    int32_t* v = int_table::get(t, keys[i]);
    check(v && *v == i, "integer-keyed table");
  }
  double lookup = seconds_since(start);
  int_table::free(t);
  return Timing{"integer-keyed table", insert, lookup};
}

// The peer: inserts kKeys keys into [Map] and looks [probes] up in
// [order] (the same keys and order as the table under test).
template <class Map, class Key>
Timing bench_std(const char* name, const std::vector<Key>& keys, const std::vector<Key>& probes,
                 const std::vector<int32_t>& order) {
  Map m;
  auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < kKeys; ++i) m.emplace(keys[i], i);
  double insert = seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (int32_t i : order) {
    auto it = m.find(probes[i]);
    check(it != m.end() && it->second == i, name);
  }
  return Timing{name, insert, seconds_since(start)};
}

// string! values of the given texts, in a block on the data stack.
Cell* string_block(const std::vector<std::string>& texts) {
  Cell* block = stack::push(Cell{T_block, 0, memory::alloc_cells(static_cast<uint32_t>(texts.size())), 0});
  for (const std::string& s : texts) {
    Cell* cell = cells::alloc_tail(block);
    *cell = string::make(static_cast<uint32_t>(s.size()));
    string::append_bytes(cell, s.data(), s.size());
  }
  return block;
}
inline Cell* cell_at(const Cell* block, int32_t i) {
  return reinterpret_cast<Cell*>(memory::buffer_of(series_node(*block))->head_ptr()) + i;
}

Timing bench_strings(const Cell* probes, const Cell* sources, const std::vector<int32_t>& order, bool map) {
  Cell* block = stack::push(Cell{T_block, 0, memory::alloc_cells(4), 0});
  memory::Node t = hashtable::make(4, block, map ? hashtable::kMap : hashtable::kHash, 1);
  block->data3 = t;
  auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < kKeys; ++i) {
    Cell* key = cells::alloc_tail(block);
    *key = *cell_at(sources, i);
    if (map) integer::add_to_block(block, i);
    hashtable::put(t, key);
  }
  double insert = seconds_since(start);
  int op = map ? kStrictEqual : kEqual;
  start = std::chrono::steady_clock::now();
  for (int32_t i : order) {
    Cell* found = hashtable::find(t, cell_at(probes, i), op);
    check(found != nullptr, map ? "map! string" : "hash! string");
    if (map) check(integer::get(found[1]) == i, "map! value");
  }
  double lookup = seconds_since(start);
  return Timing{map ? "map! index (kind 1) over string! keys" : "hash! index (kind 0) over string! cells", insert,
                lookup};
}


// The peer of a hash! index under its equality, which ignores the case of
// letters: an unordered_map whose hash and equality fold ASCII letters (the
// keys are ASCII), as a C++ program wanting the same rule would write it.
struct FoldedHash {
  size_t operator()(const std::string& s) const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
      if (c - 'a' < 26u) c -= 0x20;
      h = (h ^ c) * 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};
struct FoldedEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      unsigned char x = a[i];
      unsigned char y = b[i];
      if (x == y) continue;
      if (x - 'a' < 26u) x -= 0x20;
      if (y - 'a' < 26u) y -= 0x20;
      if (x != y) return false;
    }
    return true;
  }
};


}  // namespace

int main() {
  startup::init_runtime();
  if (!datatype::action_slot(T_string, A_compare)) {
    std::fprintf(stderr, "string! has no compare action in this build\n");
    return 1;
  }
  std::vector<int32_t> order(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::vector<int32_t> ints = distinct_random_ints(1);
  std::vector<Timing> rows;
  using IntMap = std::unordered_map<int32_t, int32_t>;
  rows.push_back(best_of([&] { return bench_std<IntMap>("std::unordered_map<int32_t, int32_t>", ints, ints, order); }));
  rows.push_back(best_of([&] { return bench_hash_ints(ints, order); }));
  rows.push_back(best_of([&] { return bench_int_table(ints, order); }));
  report("Random distinct 32-bit integer keys", rows);

  std::vector<std::string> texts = short_strings(2);
  std::vector<std::string> probe_texts = texts;  // separate copies of the same texts
  Cell* sources = string_block(texts);
  Cell* probes = string_block(probe_texts);
  rows.clear();
  using TextMap = std::unordered_map<std::string, int32_t>;
  rows.push_back(best_of([&] {
    return bench_std<TextMap>("std::unordered_map<std::string, int32_t>", texts, probe_texts, order);
  }));
  rows.push_back(best_of([&] { return bench_strings(probes, sources, order, true); }));
  using FoldedMap = std::unordered_map<std::string, int32_t, FoldedHash, FoldedEqual>;
  rows.push_back(best_of([&] {
    return bench_std<FoldedMap>("std::unordered_map, case-folding hash/equal", texts, probe_texts, order);
  }));
  rows.push_back(best_of([&] { return bench_strings(probes, sources, order, false); }));
  report("Short string keys (\"k\" and 6 or 7 digits)", rows);
  return 0;
}

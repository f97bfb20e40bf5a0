// Hash tables: sizing, growth and cleaning, deletion and reuse, kind-0
// groups and chains with find's skip/reverse/last, index maintenance under
// block edits (against a model), copies, map! tables, record tables with
// refresh and the collector hooks, and the typed arrays under the chains.
#include "runtime/core/hashtable.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/hash.h"
#include "runtime/core/symbol.h"
#include "runtime/core/typed_array.h"
#include "runtime/datatypes/integer.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using hashtable::Node;
using hashtable::TableRecord;

namespace {

// Bitwise equality, standing in for the compare action of types whose
// datatype is not built yet.
int32_t same_bits(Cell* a, Cell* b, int op) {
  // Compares only the type bits of the header and the three data words, so header flags are
  // ignored; op is unused. Returns 0 for equal and 1 otherwise.
  bool same = (a->header & kTypeMask) == (b->header & kTypeMask) && a->data1 == b->data1 && a->data2 == b->data2 &&
              a->data3 == b->data3;
  return same ? 0 : 1;
}
void ensure_compare(TypeId t) {
  // Installs only where the type has no compare action, so an existing action is never replaced.
  // The action table is indexed from A_compare - 1.
  if (!datatype::action_slot(t, A_compare)) datatype::type_actions[t][A_compare - 1] = reinterpret_cast<void*>(same_bits);
}

class HashtableTest : public kiv::testing::RuntimeTest {
 protected:
  // A block of integers on the data stack.
  static Cell* block_of(const std::vector<int32_t>& values) {
    // Room for one more cell than the values; each value is then appended through
    // integer::add_to_block, which returns the new cell.
    Node n = memory::alloc_cells(static_cast<uint32_t>(values.size() + 1));
    Cell* b = stack::push(Cell{T_block, 0, n, 0});
    for (int32_t v : values) integer::add_to_block(b, v);
    return b;
  }
  static Cell* cells(const Cell* block) {
    // Points at the cell at the head. The pointer goes stale once the buffer grows, so callers
    // fetch it again after each edit that may extend the block.
    return reinterpret_cast<Cell*>(memory::buffer_of(series_node(*block))->head_ptr());
  }
  static int32_t length(const Cell* block) {
    // Counts cells from the head: used bytes divided by the cell size.
    return static_cast<int32_t>(memory::buffer_of(series_node(*block))->used() / sizeof(Cell));
  }
  // A table over [block], kept reachable beside it.
  static Node table_over(const Cell* block, int32_t hint, int32_t kind) {
    // make indexes whatever the block already holds, so a table built over {1, 1, 1} starts with
    // one key.
    Node t = hashtable::make(hint, block, kind, 1);
    // The hash! cell carries the block node in data2 and the table node in data3, which keeps both
    // reachable on the data stack.
    stack::push(Cell{T_hash, 0, series_node(*block), t});
    return t;
  }
  // A record table, and series to key it with, kept reachable on the data
  // stack.
  static Node record_table(int32_t kind, int32_t value_cells) {
    // A record table has no block; value_cells is the number of value cells in each record.
    Node t = hashtable::make(4, nullptr, kind, value_cells);
    stack::push(Cell{T_hash, 0, 0, t});
    return t;
  }
  static Node kept_bytes() {
    Node n = memory::alloc_bytes(16);
    stack::push(Cell{T_binary, 0, n, 0});
    return n;
  }
  static Node kept_cells() {
    Node n = memory::alloc_cells(2);
    stack::push(Cell{T_block, 0, n, 0});
    return n;
  }
  static int32_t position(Node t, const Cell* found) {
    if (!found) return -1;
    // Offset in cells from the first value of the table, which for a table over a block is the
    // block position; a null result gives -1.
    return static_cast<int32_t>(found - hashtable::value_at(hashtable::record(t), 0));
  }
  static int32_t find_int(Node t, int32_t v, int32_t head = 0, int32_t skip = 1, bool reverse = false,
                          bool last = false, int op = kEqual) {
    Cell key = cells::make_integer(v);
    return position(t, hashtable::find(t, &key, head, skip, op, reverse, last));
  }
  // Returns a copy, so a snapshot taken before a call stays unchanged after it.
  static TableRecord rec(Node t) { return *hashtable::record(t); }
};

}  // namespace

TEST_F(HashtableTest, RoundUpPow2) {
  struct Case {
    uint32_t n;
    uint32_t expected;
  };
  // Exact powers stay as they are; anything above one rounds up, e.g. 10389 to 16384 and
  // 0x40000001 to 0x80000000.
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{8, 8}, Case{9, 16}, Case{10389, 16384},
                 Case{0x40000000, 0x40000000}, Case{0x40000001, 0x80000000}})
    EXPECT_EQ(hashtable::round_up_pow2(c.n), c.expected) << c.n;
}

TEST_F(HashtableTest, SizingByKindAndHint) {
  struct Case {
    int32_t hint;
    int32_t kind;
    int32_t buckets;
    int32_t upper;
  };
  // Every hint up to 5 gives the minimum of 8 buckets. In each case upper comes to about 77% of
  // the buckets, for example 256 buckets give 197 and 8192 give 6307. At kind 2, a hint of 3999
  // still gives 8192 buckets while 4000 gives 16384.
  for (Case c : {Case{0, 0, 8, 6}, Case{4, 0, 8, 6}, Case{4, 1, 8, 6}, Case{4, 3, 8, 6}, Case{5, 4, 8, 6},
                 Case{100, 1, 256, 197}, Case{4000, 0, 8192, 6307}, Case{3999, 2, 8192, 6307},
                 Case{4000, 2, 16384, 12615}}) {
    Node t = hashtable::make(c.hint, nullptr, c.kind, 1);
    TableRecord r = rec(t);
    EXPECT_EQ(r.buckets, c.buckets) << c.hint << " kind " << c.kind;
    EXPECT_EQ(r.upper, c.upper) << c.hint << " kind " << c.kind;
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.occupied, 0);
    // Record kinds start stamped with node_epoch + 1; the other kinds keep stamp 0.
    EXPECT_EQ(r.stamp, c.kind >= hashtable::kRecords ? static_cast<int32_t>(hashtable::node_epoch + 1) : 0);
    if (c.kind >= hashtable::kRecords) {
      EXPECT_EQ(r.indexes, 32);
    }
  }
}

TEST_F(HashtableTest, GrowsBeforeTheInsertionThatFindsUpperOccupied) {
  Cell* block = block_of({});
  Node t = table_over(block, 4, hashtable::kHash);
  // Hint 4 gives 8 buckets with upper 6, so these six puts fill the table to upper without growing
  // it.
  for (int32_t v = 0; v < 6; ++v) {
    int rebuilt = -1;
    hashtable::put_value(t, integer::add_to_block(block, v * 10), rebuilt);
    EXPECT_EQ(rebuilt, 0);
  }
  EXPECT_EQ(rec(t).buckets, 8);
  EXPECT_EQ(rec(t).occupied, 6);
  // Growth rehashes the buckets; the block is not re-indexed.
  int rebuilt = -1;
  // The seventh put finds occupied equal to upper and doubles to 16 buckets, with upper 12, before
  // inserting. It returns the indexed cell, and rebuilt stays 0 because only the buckets are
  // rehashed.
  Cell* seventh = hashtable::put_value(t, integer::add_to_block(block, 60), rebuilt);
  EXPECT_EQ(rebuilt, 0);
  EXPECT_EQ(integer::get(*seventh), 60);
  EXPECT_EQ(rec(t).buckets, 16);
  EXPECT_EQ(rec(t).upper, 12);
  EXPECT_EQ(rec(t).size, 7);
  EXPECT_EQ(rec(t).occupied, 7);
  // Every key is still found at its block position after the growth.
  for (int32_t v = 0; v <= 6; ++v) EXPECT_EQ(find_int(t, v * 10), v);
}

TEST_F(HashtableTest, RepeatedKeysShareOneBucketThroughAChain) {
  Cell* block = block_of({1, 1, 1});
  Node t = table_over(block, 4, hashtable::kHash);
  EXPECT_EQ(rec(t).size, 1);
  EXPECT_EQ(rec(t).occupied, 1);
  EXPECT_EQ(find_int(t, 1, 1), 1);
  // The three equal keys share one bucket; the chains array holds one 4-byte item for their group.
  EXPECT_EQ(typed_array::length(static_cast<Node>(rec(t).chains)), 4u);

  hashtable::erase(t, cells(block) + 0);
  hashtable::erase(t, cells(block) + 2);
  // Erasing two of the three cells keeps the group alive, so the size stays 1 and the cell at 1 is
  // still found.
  EXPECT_EQ(rec(t).size, 1);
  EXPECT_EQ(find_int(t, 1), 1);
  hashtable::erase(t, cells(block) + 1);
  EXPECT_EQ(rec(t).size, 0);
  // With no cell left the key is gone, but its deleted bucket still counts as occupied.
  EXPECT_EQ(rec(t).occupied, 1);
  EXPECT_EQ(find_int(t, 1), -1);
  // Erasing a cell twice changes nothing.
  hashtable::erase(t, cells(block) + 1);
  EXPECT_EQ(rec(t).size, 0);
  // The deleted bucket is taken again.
  hashtable::put(t, cells(block) + 1);
  EXPECT_EQ(rec(t).size, 1);
  // The put takes the deleted bucket back, so occupied stays 1 rather than rising to 2.
  EXPECT_EQ(rec(t).occupied, 1);
  EXPECT_EQ(find_int(t, 1), 1);
}

TEST_F(HashtableTest, EqualValuesOfDifferentTypesNeverShareAGroup) {
  Cell* block = block_of({1});
  Cell* f = cells::alloc_tail(block);
  *f = cells::make_float(1.0);
  Node t = table_over(block, 4, hashtable::kHash);
  // Integer 1 and float 1.0 form two groups, and the integer key finds only the integer at 0.
  EXPECT_EQ(rec(t).size, 2);
  EXPECT_EQ(find_int(t, 1), 0);
}

TEST_F(HashtableTest, FindWithSkipReverseAndLast) {
  // 1 sits at positions 0, 2, 4 and 6.
  Cell* block = block_of({1, 2, 1, 3, 1, 4, 1});
  Node t = table_over(block, 4, hashtable::kHash);
  struct Case {
    int32_t head;
    int32_t skip;
    bool reverse;
    bool last;
    int32_t expected;
  };
  // Forward search takes the first match at or after head whose distance from head is a multiple
  // of skip. For example, head 1 with skip 2 checks positions 1, 3 and 5 and misses 2, 4 and 6.
  // With last, the search runs backward from head - 1, so head 6 with skip 3 reaches 2 (distance
  // 3). Reverse with head 3 picks the highest match, 6. Skip 0 acts as 1.
  for (Case c : {Case{0, 1, false, false, 0}, Case{1, 1, false, false, 2}, Case{1, 2, false, false, -1},
                 Case{2, 4, false, false, 2}, Case{3, 4, false, false, -1}, Case{7, 1, false, false, -1},
                 Case{3, 1, true, false, 6}, Case{5, 1, false, true, 4}, Case{6, 3, false, true, 2},
                 Case{6, 4, false, true, -1}, Case{0, 1, false, true, -1}, Case{1, 0, false, false, 2}}) {
    EXPECT_EQ(find_int(t, 1, c.head, c.skip, c.reverse, c.last), c.expected)
        << "head " << c.head << " skip " << c.skip << " reverse " << c.reverse << " last " << c.last;
  }
  EXPECT_EQ(find_int(t, 3, 0), 3);
  EXPECT_EQ(find_int(t, 3, 4), -1);
  EXPECT_EQ(find_int(t, 9), -1);
}

TEST_F(HashtableTest, RemoveRangeAndShiftLimit) {
  Cell* block = block_of({5, 6, 5, 7});
  Node t = table_over(block, 4, hashtable::kHash);
  // Only index entries are dropped; the block keeps its cells. A count past the tail is cut at the
  // tail, so 6 and the second 5 leave the index while the 5 at 0 stays.
  hashtable::remove_range(t, 1, 99);  // cut to the tail
  EXPECT_EQ(rec(t).size, 1);
  EXPECT_EQ(find_int(t, 5), 0);
  EXPECT_EQ(find_int(t, 6), -1);
  // Removing the whole block resets the index: no occupied buckets and an empty chains array.
  hashtable::remove_range(t, 0, 4);  // the whole block: everything is reset
  EXPECT_EQ(rec(t).size, 0);
  EXPECT_EQ(rec(t).occupied, 0);
  EXPECT_EQ(typed_array::length(static_cast<Node>(rec(t).chains)), 0u);

  Node fresh = table_over(block_of({1, 2, 3}), 4, hashtable::kHash);
  TableRecord before = rec(fresh);
  // A count above kShiftLimit is refused: the call returns 1 and the record stays byte-for-byte
  // the same, so lookups still give the old positions.
  EXPECT_EQ(hashtable::shift_indexes(fresh, 1, 0, hashtable::kShiftLimit + 1, true), 1);
  TableRecord after = rec(fresh);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(find_int(fresh, 2), 1);
}

// Every edit a series action makes to a hash! block, mirrored in the table
// as the actions do, against a model: after each step every value is found
// at the model's position, for random heads, skips and directions too.
TEST_F(HashtableTest, IndexFollowsBlockEditsAgainstAModel) {
  struct Case {
    uint32_t seed;
    int32_t values;  // a small range makes long chains
    int steps;
  };
  // Seed 11 with four values builds long chains; seed 13 with 300 values keeps most keys alone in
  // their groups.
  for (Case c : {Case{11, 4, 600}, Case{12, 12, 800}, Case{13, 300, 800}}) {
    std::mt19937 rng(c.seed);
    // Returns 0 for n <= 0, so rand(0) is allowed when a range is empty.
    auto rand = [&](int32_t n) { return n <= 0 ? 0 : static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    Cell* block = block_of({});
    Node t = table_over(block, 4, hashtable::kHash);
    std::vector<int32_t> model;
    auto insert_cell = [&](int32_t at, int32_t v) {
      // alloc_tail has already added the new cell, so length(block) - 1 - at cells shift up by one
      // from at; cells(block) is fetched after the call because the buffer may have moved.
      cells::alloc_tail(block);
      Cell* base = cells(block);
      std::memmove(base + at + 1, base + at, sizeof(Cell) * static_cast<size_t>(length(block) - 1 - at));
      base[at] = cells::make_integer(v);
    };
    auto remove_cells = [&](int32_t at, int32_t n) {
      Cell* base = cells(block);
      std::memmove(base + at, base + at + n, sizeof(Cell) * static_cast<size_t>(length(block) - at - n));
      // Shrinks the tail by n cells after shifting the rest down.
      memory::buffer_of(series_node(*block))->tail -= static_cast<uint32_t>(n * sizeof(Cell));
    };
    for (int step = 0; step < c.steps; ++step) {
      auto len = static_cast<int32_t>(model.size());
      int32_t v = rand(c.values);
      // Until there are three values every step appends, so the positions drawn for the other
      // edits stay in range.
      switch (len < 3 ? 0 : rand(5)) {
        case 0: {  // append
          hashtable::put(t, integer::add_to_block(block, v));
          model.push_back(v);
          break;
        }
        case 1: {  // insert before [at]
          int32_t at = rand(len);
          // The index is shifted before the cells move: entries from at to len - 1 move up by one,
          // then the new cell is put at at.
          ASSERT_EQ(hashtable::shift_indexes(t, 1, at, len - at, true), 0);
          insert_cell(at, v);
          hashtable::put(t, cells(block) + at);
          model.insert(model.begin() + at, v);
          break;
        }
        case 2: {  // remove n at [at]
          int32_t at = rand(len);
          int32_t n = 1 + rand(std::min(3, len - at));
          // Entries after the cut move down by n before the cells are removed.
          ASSERT_EQ(hashtable::shift_indexes(t, -n, at + n, len - at - n, true), 0);
          remove_cells(at, n);
          model.erase(model.begin() + at, model.begin() + at + n);
          break;
        }
        case 3: {  // move a range forward or backward
          int32_t count = 1 + rand(std::min(4, len - 1));
          int32_t source = rand(len - count + 1);
          int32_t destination = rand(len);
          // A destination inside the moved range is a no-op and is skipped.
          if (destination >= source && destination < source + count) break;
          hashtable::move_range(t, destination, source, count);
          std::vector<Cell> moved(cells(block) + source, cells(block) + source + count);
          std::vector<int32_t> moved_model(model.begin() + source, model.begin() + source + count);
          remove_cells(source, count);
          model.erase(model.begin() + source, model.begin() + source + count);
          // A forward move lands after the cell that was at destination. For example, with source
          // 1, count 2 and destination 4, the cell from 4 drops to 2 and the range goes in at 3. A
          // backward move lands before destination.
          int32_t at = destination > source ? destination - count + 1 : destination;
          for (int32_t k = 0; k < count; ++k) insert_cell(at + k, integer::get(moved[k]));
          model.insert(model.begin() + at, moved_model.begin(), moved_model.end());
          break;
        }
        case 4: {  // change one cell
          int32_t at = rand(len);
          // The old entry is erased while the cell still holds the old value; then the new value
          // is put.
          hashtable::erase(t, cells(block) + at);
          cells(block)[at] = cells::make_integer(v);
          hashtable::put(t, cells(block) + at);
          model[at] = v;
          break;
        }
      }
      ASSERT_EQ(length(block), static_cast<int32_t>(model.size()));
      std::set<int32_t> distinct(model.begin(), model.end());
      // Each distinct value forms one group, so the table size must equal the number of distinct
      // values in the model.
      ASSERT_EQ(rec(t).size, static_cast<int32_t>(distinct.size())) << "step " << step;
      for (int32_t x = 0; x < c.values; ++x) {
        auto it = std::find(model.begin(), model.end(), x);
        int32_t expected = it == model.end() ? -1 : static_cast<int32_t>(it - model.begin());
        ASSERT_EQ(find_int(t, x), expected) << "seed " << c.seed << " step " << step << " value " << x;
      }
      // Random heads, skips and directions against the rule applied to the model.
      for (int q = 0; q < 4; ++q) {
        int32_t x = rand(c.values);
        int32_t head = rand(static_cast<int32_t>(model.size()) + 1);
        int32_t skip = 1 + rand(3);
        bool last = rand(2) == 1;
        // last always searches backward, so reverse is forced on whenever last is set.
        bool reverse = last || rand(2) == 1;
        int32_t best = -1;
        for (int32_t p = 0; p < static_cast<int32_t>(model.size()); ++p) {
          // Reference rule: last looks only before head, otherwise at or after head. Distance is
          // counted from head forward, or from head - 1 backward, and must be a multiple of skip.
          // A forward search keeps the lowest position and a backward one the highest.
          if (model[p] != x || (last ? p >= head : p < head)) continue;
          int32_t offset = reverse ? head - 1 - p : p - head;
          if (offset % skip != 0) continue;
          if (best < 0 || (reverse ? p > best : p < best)) best = p;
        }
        ASSERT_EQ(find_int(t, x, head, skip, reverse, last), best)
            << "seed " << c.seed << " step " << step << " value " << x << " head " << head;
      }
    }
  }
}

// Removed cells leave deleted buckets: later cells reuse them, lookups walk
// past them, and emptying the index forgets every bucket.
TEST_F(HashtableTest, DeletedBucketsAreReusedAndWalkedPast) {
  Cell* block = block_of({});
  Node t = table_over(block, 4, hashtable::kHash);
  for (int32_t v = 0; v < 6; ++v) hashtable::put(t, integer::add_to_block(block, v));
  for (int32_t round = 0; round < 60; ++round) {
    // Each round replaces one of six cells with a new value, so erased entries keep leaving
    // deleted buckets behind.
    int32_t at = round % 6;
    int32_t old = integer::get(cells(block)[at]);
    hashtable::erase(t, cells(block) + at);
    cells(block)[at] = cells::make_integer(100 + round);
    hashtable::put(t, cells(block) + at);
    ASSERT_EQ(find_int(t, old), -1) << "round " << round;
    for (int32_t p = 0; p < 6; ++p) ASSERT_EQ(find_int(t, integer::get(cells(block)[p])), p) << "round " << round;
    // Deleted buckets are reused or cleaned, so occupied never reaches the bucket count, even
    // after 60 replacements in 8 buckets.
    ASSERT_LT(rec(t).occupied, rec(t).buckets) << "round " << round;
  }
  EXPECT_EQ(rec(t).size, 6);

  // Removing every position forgets all buckets, so occupied returns to 0 and nothing is found
  // until the cells are put again.
  hashtable::remove_range(t, 0, 6);
  EXPECT_EQ(rec(t).occupied, 0);
  for (int32_t p = 0; p < 6; ++p) EXPECT_EQ(find_int(t, integer::get(cells(block)[p])), -1);
  for (int32_t p = 0; p < 6; ++p) hashtable::put(t, cells(block) + p);
  for (int32_t p = 0; p < 6; ++p) EXPECT_EQ(find_int(t, integer::get(cells(block)[p])), p);
}

// Every key stays findable while the buckets grow under the insertions,
// for both index kinds.
TEST_F(HashtableTest, KeysSurviveEachGrowth) {
  for (int32_t kind : {hashtable::kHash, hashtable::kMap}) {
    Cell* block = block_of({});
    Node t = table_over(block, 4, kind);
    // A kMap block alternates key and value, so key w sits at position 2w; multiplying by 7919
    // spreads the keys.
    int32_t step = kind == hashtable::kMap ? 2 : 1;
    int32_t growths = 0;
    for (int32_t v = 0; v < 400; ++v) {
      int32_t before = rec(t).buckets;
      Cell* key = integer::add_to_block(block, v * 7919);
      if (kind == hashtable::kMap) integer::add_to_block(block, v);
      hashtable::put(t, cells(block) + v * step);
      (void)key;
      if (rec(t).buckets != before) {
        ++growths;
        // After each growth every earlier key is checked; map keys are looked up strictly.
        for (int32_t w = 0; w <= v; ++w)
          ASSERT_EQ(find_int(t, w * 7919, 0, 1, false, false, kind == hashtable::kMap ? kStrictEqual : kEqual),
                    w * step)
              << "kind " << kind << " after " << v;
      }
    }
    // Starting from 8 buckets, 400 keys force at least five doublings.
    EXPECT_GE(growths, 5) << kind;
    EXPECT_EQ(rec(t).size, 400);
  }
}

TEST_F(HashtableTest, CopiesShareNothingWithTheSource) {
  Cell* block = block_of({3, 4, 3, 3});
  Node t = table_over(block, 4, hashtable::kHash);
  Node copied_block = memory::copy_series(series_node(*block));
  Cell* copy_cell = stack::push(Cell{T_block, 0, copied_block, 0});
  // The copy indexes the copied block; the edits below go only to the copy.
  Node c = hashtable::copy(t, copied_block);
  stack::push(Cell{T_hash, 0, copied_block, c});
  EXPECT_EQ(find_int(c, 3), 0);
  hashtable::erase(c, cells(copy_cell) + 0);
  hashtable::erase(c, cells(copy_cell) + 2);
  hashtable::put(c, integer::add_to_block(copy_cell, 3));
  // In the copy, 3 now sits at 3 and at the new cell 4, while the source still finds 3 at 0 and at
  // 2.
  EXPECT_EQ(find_int(c, 3), 3);
  EXPECT_EQ(find_int(t, 3), 0);
  EXPECT_EQ(find_int(t, 3, 1), 2);
  EXPECT_NE(rec(c).chains, rec(t).chains);
  // Each table has its own chains array and its own chain in item 1.
  EXPECT_NE(typed_array::pick_int(static_cast<Node>(rec(c).chains), 1),
            typed_array::pick_int(static_cast<Node>(rec(t).chains), 1));
}

TEST_F(HashtableTest, IdentityKeysAreReindexedAfterNodeRenumbering) {
  ensure_compare(T_block);
  Cell* block = block_of({});
  std::vector<Cell> keys;
  for (int i = 0; i < 5; ++i) {
    // Distinct contents: blocks compare by contents though they hash by
    // identity.
    Cell* inner = block_of({i});
    Cell* key = cells::alloc_tail(block);
    *key = *inner;
    keys.push_back(*key);
  }
  Node t = table_over(block, 4, hashtable::kHash);
  // A table over identity-hashed keys is stamped with node_epoch + 1 when built.
  EXPECT_EQ(static_cast<uint32_t>(rec(t).stamp), hashtable::node_epoch + 1);
  // The collector compacted node frames: the next lookup rebuilds first.
  hashtable::node_epoch++;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(position(t, hashtable::find(t, &keys[i], kEqual)), i);
  EXPECT_EQ(static_cast<uint32_t>(rec(t).stamp), hashtable::node_epoch + 1);
}

TEST_F(HashtableTest, MapKeepsTheFirstKeyWithTheLastValue) {
  int normalized = 0;
  // The hook is given a lambda with no captures, so the counter is reached through a static.
  static int* counter;
  counter = &normalized;
  // The hook is cleared right after the build so later tests are not affected.
  hashtable::normalize_key = [](Node, int32_t) { ++*counter; };
  Cell* block = block_of({1, 10, 2, 20, 1, 30, 3, 40, 2, 50});
  Node t = table_over(block, 4, hashtable::kMap);
  hashtable::normalize_key = nullptr;
  // Of the five pairs, the second 1 and the second 2 are dropped. Each kept key holds its first
  // position and takes the last value, giving 1 30 2 50 3 40; the hook ran three times.
  EXPECT_EQ(normalized, 3);
  ASSERT_EQ(length(block), 6);
  std::vector<int32_t> contents;
  for (int32_t p = 0; p < 6; ++p) contents.push_back(integer::get(cells(block)[p]));
  EXPECT_EQ(contents, (std::vector<int32_t>{1, 30, 2, 50, 3, 40}));
  EXPECT_EQ(rec(t).size, 3);
  EXPECT_EQ(find_int(t, 2, 0, 1, false, false, kStrictEqual), 2);

  // Deleting a key keeps it in the block with a value header of 0.
  hashtable::erase(t, cells(block) + 2);
  EXPECT_EQ(rec(t).size, 2);
  // The erased key stays in the block and is still found at 2; its value cell gets header 0 and
  // the size drops to 2. A second erase changes nothing.
  EXPECT_EQ(cells(block)[3].header, 0u);
  EXPECT_EQ(find_int(t, 2, 0, 1, false, false, kStrictEqual), 2);
  hashtable::erase(t, cells(block) + 2);
  EXPECT_EQ(rec(t).size, 2);
}

TEST_F(HashtableTest, MapKeysAreStrictButHashIgnoringCase) {
  Cell* block = block_of({});
  for (const char* text : {"abc", "ABC"}) {
    Cell* key = string::push_new(4);
    string::append_c_string(key, text);
    *cells::alloc_tail(block) = *key;
    integer::add_to_block(block, 1);
  }
  Node t = table_over(block, 4, hashtable::kMap);
  // Strict keys keep 'abc' and 'ABC' apart, so both pairs stay in the block.
  EXPECT_EQ(rec(t).size, 2);
  EXPECT_EQ(length(block), 4);
  Cell upper = cells(block)[2];
  EXPECT_EQ(position(t, hashtable::find(t, &upper, kStrictEqual)), 2);
  // Text hashes alike under case folding, so both keys share a probe sequence: kEqual stops at the
  // first key, 'abc' at 0, while kStrictEqual reaches 'ABC' at 2.
  EXPECT_EQ(position(t, hashtable::find(t, &upper, kEqual)), 0);

  // next-equal walks every key equal to ABC along its probe sequence.
  int32_t bucket = -1;
  int32_t start = 0;
  int32_t step = 0;
  std::set<int32_t> found;
  while (Cell* c = hashtable::next_equal(t, &upper, bucket, start, step)) found.insert(position(t, c));
  EXPECT_EQ(found, (std::set<int32_t>{0, 2}));
}

// A string! key looked up by its text, then rewritten in place (same
// buffer, same length) or shortened, is looked up by its new text: the
// hash noted for a key's buffer never answers for other bytes. Lengths
// span the short keys whose hash is noted and those around them.
TEST_F(HashtableTest, StringKeyRewrittenInPlaceIsFoundByItsNewText) {
  struct Case {
    const char* first;
    const char* second;  // the same length as first, or shorter
  };
  const std::vector<Case> cases = {
      {"abc", "abd"},                               // too short to be noted
      {"abcd", "abce"},                             // 4 bytes: the last differs
      {"abcd", "xbcd"},                             // 4 bytes: the first differs
      {"alpha12", "alpha21"},                       // 7: inside the overlap of two words
      {"abcdefgh", "abcdefgX"},                     // 8
      {"0123456789abcdef", "0123456789abcdeF"},     // 16, differing only in case
      {"0123456789abcdef", "0123456789xbcdef"},     // 16, in the middle
      {"0123456789abcdefg", "0123456789abcdefh"},   // 17: never noted
      {"abcdefgh", "abcd"},                         // shortened
  };
  for (const Case& c : cases) {
    Cell* block = block_of({});
    for (const char* text : {c.first, c.second}) {
      Cell* key = string::push_new(20);
      string::append_c_string(key, text);
      *cells::alloc_tail(block) = *key;
      integer::add_to_block(block, 1);
    }
    Node t = table_over(block, 4, hashtable::kMap);
    // The probe: one buffer, rewritten between look-ups.
    Cell* probe = string::push_new(20);
    string::append_c_string(probe, c.first);
    // The probe is looked up twice under its first text, so anything noted for its buffer is in
    // place before the rewrite.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(position(t, hashtable::find_text(t, probe, kStrictEqual)), 0) << c.first;
    memory::SeriesBuffer* b = memory::buffer_of(series_node(*probe));
    size_t n = std::strlen(c.second);
    std::memcpy(b->head_ptr(), c.second, n);
    // The bytes are rewritten in the same buffer and the tail is set to head + n, so only the text
    // changes; both later lookups must find the key at 2.
    b->tail = b->head + static_cast<uint32_t>(n);
    EXPECT_EQ(position(t, hashtable::find_text(t, probe, kStrictEqual)), 2) << c.first << " -> " << c.second;
    EXPECT_EQ(position(t, hashtable::find_text(t, probe, kStrictEqual)), 2) << c.first << " -> " << c.second;
  }
}

TEST_F(HashtableTest, MapFindsAWordKeyAsASetWord) {
  ensure_compare(T_set_word);
  uint32_t sym = symbol::make("mapkey");
  Cell* block = block_of({});
  *cells::alloc_tail(block) = Cell{T_set_word, 0, sym, 0};
  integer::add_to_block(block, 7);
  Node t = table_over(block, 4, hashtable::kMap);
  // Word, lit-word, get-word and set-word keys all find the set-word key at 0, and the caller's
  // key keeps its own type.
  for (TypeId type : {T_word, T_lit_word, T_get_word, T_set_word}) {
    Cell key{type, 0, sym, 0};
    EXPECT_EQ(position(t, hashtable::find(t, &key, kStrictEqual)), 0) << type;
    EXPECT_EQ(type_of(key), type);
  }
  Cell refinement{T_refinement, 0, sym, 0};
  // A refinement with the same symbol is not found.
  EXPECT_EQ(hashtable::find(t, &refinement, kStrictEqual), nullptr);
}

TEST_F(HashtableTest, ResizeBelowTheEntriesDoesNothing) {
  Cell* block = block_of({1, 0, 2, 0, 3, 0, 4, 0, 5, 0});
  Node t = table_over(block, 8, hashtable::kMap);
  TableRecord before = rec(t);
  // A size below the five entries leaves the bucket count as it is.
  hashtable::resize(t, 4);
  EXPECT_EQ(rec(t).buckets, before.buckets);
  hashtable::resize(t, 64);
  // 64 buckets give upper 49, and every key keeps its position 2(v - 1).
  EXPECT_EQ(rec(t).buckets, 64);
  EXPECT_EQ(rec(t).upper, 49);
  for (int32_t v = 1; v <= 5; ++v) EXPECT_EQ(find_int(t, v, 0, 1, false, false, kStrictEqual), 2 * (v - 1));
}

TEST_F(HashtableTest, RecordTablesPutGetRemoveAndReuse) {
  Node t = record_table(hashtable::kRecords, 2);
  std::vector<Node> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(kept_bytes());
  for (size_t i = 0; i < keys.size(); ++i) {
    // put_record returns the first value cell of the record; here each record has two.
    Cell* v = hashtable::put_record(t, keys[i]);
    v[0] = cells::make_integer(static_cast<int32_t>(i));
    v[1] = cells::make_integer(static_cast<int32_t>(i * 10));
  }
  EXPECT_EQ(rec(t).size, 5);
  for (size_t i = 0; i < keys.size(); ++i) {
    Cell* v = hashtable::get_record(t, keys[i]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(integer::get(v[1]), static_cast<int32_t>(i * 10));
    // The cell before the values is the record header: kLiveRecord, with the key node in data1.
    EXPECT_EQ(v[-1].header, hashtable::kLiveRecord);
    EXPECT_EQ(v[-1].data1, keys[i]);
  }
  // Putting a present key resets its record for the caller to fill.
  Cell* again = hashtable::put_record(t, keys[1]);
  // Putting a present key resets its values to unset for the caller to fill, and the size stays 5.
  EXPECT_EQ(type_of(again[0]), T_unset);
  EXPECT_EQ(rec(t).size, 5);

  Cell* removed = hashtable::remove_record(t, keys[2]);
  ASSERT_NE(removed, nullptr);
  // A removed record is marked kRemovedRecord and is no longer found; removing it again returns
  // null.
  EXPECT_EQ(removed[-1].header, hashtable::kRemovedRecord);
  EXPECT_EQ(hashtable::get_record(t, keys[2]), nullptr);
  EXPECT_EQ(hashtable::remove_record(t, keys[2]), nullptr);
  EXPECT_EQ(rec(t).size, 4);
  // The same key again takes the deleted bucket and its record slot.
  int32_t occupied = rec(t).occupied;
  uint32_t used = memory::buffer_of(static_cast<Node>(rec(t).values))->used();
  hashtable::put_record(t, keys[2]);
  EXPECT_EQ(rec(t).occupied, occupied);
  // Putting the key back reuses the deleted bucket and its record slot, so neither occupied nor
  // the used bytes of the values buffer grow.
  EXPECT_EQ(memory::buffer_of(static_cast<Node>(rec(t).values))->used(), used);
  EXPECT_EQ(rec(t).size, 5);
}

TEST_F(HashtableTest, RecordTablesGrowAndCleanUnderChurn) {
  Node t = record_table(hashtable::kRecords, 1);
  std::vector<Node> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(kept_bytes());
  // Put and remove: deleted buckets pile up and are cleaned at the same size.
  for (Node k : keys) {
    hashtable::put_record(t, k);
    hashtable::remove_record(t, k);
  }
  // Deleted buckets from the put-and-remove churn are cleaned without growing, so the table stays
  // at 8 buckets.
  EXPECT_EQ(rec(t).buckets, 8);
  EXPECT_EQ(rec(t).size, 0);
  // Live keys make it grow; every record survives with its value.
  for (size_t i = 0; i < keys.size(); ++i) hashtable::put_record(t, keys[i])[0] = cells::make_integer(static_cast<int32_t>(i));
  EXPECT_EQ(rec(t).size, 40);
  // Forty live keys need 64 buckets: upper is 24 at 32 buckets and 49 at 64.
  EXPECT_EQ(rec(t).buckets, 64);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(integer::get(*hashtable::get_record(t, keys[i])), static_cast<int32_t>(i));

  // After node renumbering the records are rehashed in place on next use.
  hashtable::remove_record(t, keys[0]);
  hashtable::node_epoch++;
  // After node_epoch changes, the next use rehashes the records in place. The deleted bucket left
  // by the removal is dropped, so occupied equals the size of 39.
  EXPECT_EQ(hashtable::get_record(t, keys[0]), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(rec(t).stamp), hashtable::node_epoch + 1);
  EXPECT_EQ(rec(t).size, 39);
  EXPECT_EQ(rec(t).occupied, 39);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_NE(hashtable::get_record(t, keys[i]), nullptr);
}

namespace {
// Collector hooks are plain functions, so the marked set and the move map are kept in globals.
std::set<Node> g_marked;
std::map<Node, Node> g_moved;
// Records the node as marked and returns it unchanged.
Node mark_one(Node n) {
  g_marked.insert(n);
  return n;
}
Node relocate(Node n) {
  auto it = g_moved.find(n);
  // Returns the new node for a moved one and any other node as it is.
  return it == g_moved.end() ? n : it->second;
}
bool is_marked(Node n) { return g_marked.count(n) != 0; }
}  // namespace

TEST_F(HashtableTest, MarkVisitsEverythingAndSweepDropsDeadRecords) {
  g_marked.clear();
  g_moved.clear();
  Node t = record_table(hashtable::kOwnerRecords, 3);
  Node alive = kept_bytes();
  Node old_key = kept_cells();
  Node new_key = kept_cells();
  Node dead = kept_bytes();
  Node context = kept_cells();
  Node dead_context = kept_cells();
  // Value cell 1 holds an object whose data1 is the owner context.
  hashtable::put_record(t, alive)[1] = Cell{T_object, context, 0, 0};
  hashtable::put_record(t, old_key)[1] = Cell{T_object, context, 0, 0};
  hashtable::put_record(t, dead)[1] = Cell{T_object, context, 0, 0};
  Node orphan = kept_bytes();
  hashtable::put_record(t, orphan)[1] = Cell{T_object, dead_context, 0, 0};
  g_moved[old_key] = new_key;

  Node ref = t;
  // mark takes the table by reference and leaves it unmoved here. Keys go through relocate, so
  // old_key is replaced by new_key and only new_key is marked.
  hashtable::mark(ref, hashtable::MarkOps{mark_one, mark_one, relocate});
  EXPECT_EQ(ref, t);
  TableRecord r = rec(t);
  for (int32_t n : {r.flags, r.keys, r.values}) EXPECT_TRUE(is_marked(static_cast<Node>(n)));
  EXPECT_TRUE(is_marked(t));
  EXPECT_TRUE(is_marked(alive));
  EXPECT_TRUE(is_marked(new_key));
  EXPECT_FALSE(is_marked(old_key));

  // Mark as a collection would: the dead key and the orphan's owner are
  // not reachable.
  g_marked = {alive, new_key, orphan, context};
  hashtable::node_epoch++;
  // sweep drops both the record with an unmarked key and the record whose owner is unmarked; the
  // two others stay.
  hashtable::sweep(t, is_marked);
  EXPECT_EQ(rec(t).size, 2);
  EXPECT_NE(hashtable::get_record(t, alive), nullptr);
  EXPECT_NE(hashtable::get_record(t, new_key), nullptr);
  EXPECT_EQ(hashtable::get_record(t, dead), nullptr);
  EXPECT_EQ(hashtable::get_record(t, orphan), nullptr);

  std::string dump = hashtable::dump_text(t);
  // The dump lists deleted and alive keys under separate headings.
  EXPECT_NE(dump.find("\n== Deleted keys ==\n"), std::string::npos);
  EXPECT_NE(dump.find("== Alive keys =="), std::string::npos);
}

TEST_F(HashtableTest, KindZeroMarkRewritesChains) {
  g_marked.clear();
  g_moved.clear();
  Node t = table_over(block_of({8, 8, 9}), 4, hashtable::kHash);
  Node ref = t;
  // relocate may be null; every array of a kind-0 table is marked, along with the chain held in
  // item 1 of the chains array.
  hashtable::mark(ref, hashtable::MarkOps{mark_one, mark_one, nullptr});
  TableRecord r = rec(t);
  for (int32_t n : {r.indexes, r.chains, r.flags, r.keys, r.hashes, r.values})
    EXPECT_TRUE(is_marked(static_cast<Node>(n)));
  EXPECT_TRUE(is_marked(static_cast<Node>(typed_array::pick_int(static_cast<Node>(r.chains), 1))));
}

TEST_F(HashtableTest, WordTableCopyIsIndependent) {
  Node words = memory::alloc_cells(4);
  Cell* list = stack::push(Cell{T_block, 0, words, 0});
  Node t = hashtable::make(8, list, hashtable::kWords, 1);
  stack::push(Cell{T_hash, 0, words, t});
  uint32_t sym = symbol::make("wtcopy");
  *cells::alloc_tail(list) = Cell{T_word, 0, sym, 0};
  auto r0 = hashtable::record(t);
  // The bucket is worked out the way word keys hash, mix32 of the canonical symbol, masked to the
  // bucket count; occupy then ties it to the word at position 0.
  uint32_t bkt = hash::mix32(symbol::resolve(sym)) & static_cast<uint32_t>(r0->buckets - 1);
  hashtable::occupy(t, bkt, 0);

  Cell context{T_context, t, 0, 0};
  // Built from a context cell whose data1 is t, the new table copies t's entries into arrays of
  // its own.
  Node c = hashtable::make(8, &context, hashtable::kWords, 2);
  stack::push(Cell{T_hash, 0, 0, c});
  TableRecord a = rec(t);
  TableRecord b = rec(c);
  EXPECT_EQ(b.size, 1);
  EXPECT_EQ(b.buckets, a.buckets);
  EXPECT_NE(b.values, a.values);
  EXPECT_NE(b.keys, a.keys);
  EXPECT_NE(b.flags, a.flags);
  Cell key{T_word, 0, sym, 0};
  ensure_compare(T_word);
  EXPECT_EQ(position(c, hashtable::find(c, &key, kEqual)), 0);
  hashtable::clear(t);
  EXPECT_EQ(rec(t).size, 0);
  // Clearing the source leaves the copy's entry in place.
  EXPECT_EQ(position(c, hashtable::find(c, &key, kEqual)), 0);
}

TEST_F(HashtableTest, SymbolNameHelpers) {
  // Only A-Z are lowered; '@', '[' and the non-ASCII bytes pass through unchanged.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hashtable::lower_ascii("AbZ@[\xC3\x89", 7)), 7),
            "abz@[\xC3\x89");
  struct Case {
    const char* a;
    const char* b;
    bool exact;
    bool equal;
  };
  for (Case c : {Case{"abc", "abc", true, true}, Case{"abc", "ABC", true, false}, Case{"abc", "ABC", false, true},
                 Case{"a@c", "a`c", false, false}, Case{"\xC3\xA9", "\xC3\x89", false, false}})
    EXPECT_EQ(hashtable::compare_names(c.a, c.b, std::strlen(c.a), c.exact) == 0, c.equal) << c.a << " " << c.b;
}

TEST_F(HashtableTest, TypedArrays) {
  Node a = typed_array::make(4, 1);
  stack::push(Cell{T_binary, 0, a, 0});
  for (int32_t v : {7, 8, 9}) typed_array::append_int(a, v);
  // Lengths are in bytes: three 4-byte items give 12, and find_int returns a byte offset, so 8 is
  // found at 4.
  EXPECT_EQ(typed_array::length(a), 12u);
  EXPECT_EQ(typed_array::find_int(a, 8), 4);
  EXPECT_EQ(typed_array::find_int(a, 5), -1);
  typed_array::remove_at(a, 4, 4);
  EXPECT_EQ(typed_array::length(a), 8u);
  // pick_int is 1-based by item: after the bytes at 4 are removed, item 1 is 7 and item 2 is 9.
  EXPECT_EQ(typed_array::pick_int(a, 1), 7);
  EXPECT_EQ(typed_array::pick_int(a, 2), 9);
  typed_array::poke_int(a, 2, 10);
  typed_array::insert_int(a, 1, 4);
  // After the poke the items are 7 10; the insert puts 4 between them, giving 7 4 10.
  EXPECT_EQ(typed_array::pick_int(a, 2), 4);
  EXPECT_EQ(typed_array::pick_int(a, 3), 10);
  typed_array::truncate(a, 2, 4);
  EXPECT_EQ(typed_array::length(a), 4u);

  // Appending past a full buffer moves it but keeps the node and the items.
  uint32_t room = memory::buffer_of(a)->size;
  for (int32_t v = 0; v < 100; ++v) typed_array::append_int(a, v);
  EXPECT_GT(memory::buffer_of(a)->size, room);
  EXPECT_EQ(typed_array::pick_int(a, 1), 7);
  // Growth moves the buffer but keeps the node, so the items that were already there and the 100
  // new ones are all in place.
  EXPECT_EQ(typed_array::pick_int(a, 101), 99);
  Node d = typed_array::duplicate(a);
  typed_array::clear(a);
  EXPECT_EQ(typed_array::length(a), 0u);
  // The duplicate keeps its 101 items, 404 bytes, after the source is cleared.
  EXPECT_EQ(typed_array::length(d), 404u);

  int x = 0;
  int y = 0;
  Node p = typed_array::make(2, 1);
  typed_array::append_ptr(p, &x);
  typed_array::append_ptr(p, &y);
  EXPECT_EQ(typed_array::pick_ptr(p, 2), &y);
  // find_ptr also returns a byte offset: the second pointer starts at sizeof(void*).
  EXPECT_EQ(typed_array::find_ptr(p, &y), static_cast<int32_t>(sizeof(void*)));
  typed_array::remove_ptr(p, &x);
  EXPECT_EQ(typed_array::pick_ptr(p, 1), &y);
  typed_array::append_bytes(p, "ab", 2);
  // pick_byte is 1-based: after the remaining pointer, 'a' and 'b' are bytes sizeof(void*) + 1 and
  // + 2.
  EXPECT_EQ(typed_array::pick_byte(p, sizeof(void*) + 2), 'b');
}

// hash!: construction and conversion, the text form, copying, and the
// table kept in step with the cells through every action that changes
// them, so that find answers what a linear search would.
#include "runtime/core/hashtable.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/block_modify.h"
#include "runtime/datatypes/series.h"
#include "runtime/evaluator/random.h"
#include "tests/unit/collection_fixture.h"

using namespace kiv;

namespace {

class HashTest : public kiv::testing::CollectionTest {
 protected:
  // Every cell of the hash! [h] (from its buffer's head) must be found by
  // the table where a linear search of the same cells finds it, and the
  // [absent] values must not be found at all.
  static void expect_indexed(Cell h, const char* absent, const std::string& context) {
    ASSERT_TRUE(has_type(h, T_hash)) << context;
    ASSERT_NE(h.data3, 0u) << context;
    Cell* hash = stack::push(h);
    hash->data1 = 0;
    Cell* linear = stack::push(*hash);
    linear->header = T_block;
    linear->data3 = 0;
    for (uint32_t i = 0; i < buffer_items(*hash); ++i) {
      Cell* key = stack::push(*block::cell_at(*hash, static_cast<int32_t>(i)));
      Cell by_table = *block::find(hash, key, nullptr, true, false, false, false, nullptr, nullptr, false, false,
                                   false, false);
      Cell by_scan = *block::find(linear, key, nullptr, true, false, false, false, nullptr, nullptr, false, false,
                                  false, false);
      ASSERT_EQ(has_type(by_table, T_none), has_type(by_scan, T_none)) << context << " cell " << i;
      if (!has_type(by_scan, T_none)) {
        EXPECT_EQ(series_head(by_table), series_head(by_scan)) << context << " " << i;
      }
    }
    Cell* missing = stack::push(*eval(absent));
    for (int32_t i = 0; i < block::length(*missing); ++i) {
      Cell* key = stack::push(*block::cell_at(*missing, i));
      Cell found = *block::find(hash, key, nullptr, true, false, false, false, nullptr, nullptr, false, false, false,
                                false);
      EXPECT_TRUE(has_type(found, T_none)) << context << " finds " << mold(*key);
    }
  }
};

// Every action of block! but random, which hash! does not take over.
TEST_F(HashTest, ActionTable) {
  EXPECT_EQ(supported_actions(T_hash), joined({{1, 3, 4, 5, 6, 7, 9}, range(25, 51), {55}}));
}

TEST_F(HashTest, MakeAndTo) {
  struct Case {
    const char* source;
    const char* molded;
  } cases[] = {
      {"make hash! [1 2 3]", "make hash! [1 2 3]"},
      {"make hash! []", "make hash! []"},
      {"make hash! 0", "make hash! []"},
      {"make hash! -5", "make hash! []"},
      {"make hash! 10", "make hash! []"},
      {"make hash! next [a b c]", "make hash! [b c]"},
      {"make hash! make hash! [a b]", "make hash! [a b]"},
      // Any other value is made a block by block!'s to first.
      {"make hash! \"x y\"", "make hash! [x y]"},
      {"make hash! 'w", "make hash! [w]"},
      {"make hash! pick [(p q)] 1", "make hash! [p q]"},
      {"to hash! [k v]", "make hash! [k v]"},
      {"to hash! make hash! [k v]", "make hash! [k v]"},
  };
  for (const Case& c : cases) {
    Cell* made = eval(c.source);
    EXPECT_EQ(mold(*made), c.molded) << c.source;
    expect_indexed(*made, "[zz]", c.source);
  }
  // An empty hash made from a count grows as values come.
  Cell* h = eval("h: make hash! 0 append h [a b c] h");
  EXPECT_EQ(mold(*h), "make hash! [a b c]");
  expect_indexed(*h, "[d]", "grown");
}

TEST_F(HashTest, TextForms) {
  eval("h: make hash! [1 [2] 3]");
  EXPECT_EQ(eval_mold("h"), "make hash! [1 [2] 3]");
  EXPECT_EQ(eval_form("h"), "1 2 3");
  EXPECT_EQ(eval_mold("mold/only h"), "\"1 [2] 3\"");
  EXPECT_EQ(eval_mold("mold/part h 13"), "\"make hash! [1\"");
  EXPECT_EQ(eval_mold("mold/part h 6"), "\"make h\"");
  EXPECT_EQ(eval_mold("mold next h"), "\"make hash! [[2] 3]\"");
}

TEST_F(HashTest, Copies) {
  eval("src: make hash! [a b c a d]");
  // A copy at a position holds the rest only, and its own table finds
  // only its own cells.
  Cell* part = eval("part: copy skip src 2");
  EXPECT_EQ(mold(*part), "make hash! [c a d]");
  expect_indexed(*part, "[b]", "copy at a position");
  EXPECT_EQ(eval_mold("index? find part 'a"), "2");
  struct Case {
    const char* source;
    const char* molded;
    const char* absent;
  } cases[] = {
      {"copy src", "make hash! [a b c a d]", "[e]"},
      {"copy/part src 2", "make hash! [a b]", "[c d]"},
      {"copy/deep make hash! [a [b]]", "make hash! [a [b]]", "[b]"},
      {"copy/types make hash! [a [b]] block!", "make hash! [a [b]]", "[b]"},
  };
  for (const Case& c : cases) {
    Cell* made = eval(c.source);
    EXPECT_EQ(mold(*made), c.molded) << c.source;
    expect_indexed(*made, c.absent, c.source);
  }
  // Changing a copy leaves the source's table alone.
  eval("dup: copy src remove/part dup 3 append dup 'z");
  expect_indexed(*eval("src"), "[z]", "source after the copy changed");
  EXPECT_EQ(eval_mold("index? find src 'c"), "3");
  expect_indexed(*eval("dup"), "[b c]", "changed copy");
}

// Every action that changes the cells in place leaves a table that finds
// what a linear search finds.
TEST_F(HashTest, FindAfterChanges) {
  struct Case {
    const char* source;
    const char* result;
    const char* absent;
  } cases[] = {
      {"h: make hash! [a b c a] insert next h 'x h", "make hash! [a x b c a]", "[y]"},
      {"h: make hash! [a b c a] insert/dup h 'k 3 head h", "make hash! [k k k a b c a]", "[y]"},
      {"h: make hash! [a b] append h [c d] h", "make hash! [a b c d]", "[e]"},
      {"h: make hash! [a b c d] remove next h h", "make hash! [a c d]", "[b]"},
      {"h: make hash! [a b c d] remove/part h 3 h", "make hash! [d]", "[a b c]"},
      {"h: make hash! [a b c] remove/key h 'b h", "make hash! [a]", "[b c]"},
      {"h: make hash! [3 1 2 1] sort h", "make hash! [1 1 2 3]", "[4]"},
      {"h: make hash! [3 1 2 1] sort/reverse next h head h", "make hash! [3 2 1 1]", "[4]"},
      {"h: make hash! 5 append h 1 append h none append h 2 append h none trim h", "make hash! [1 2]", "[x]"},
      {"h: make hash! [a b c] change next h 'z head h", "make hash! [a z c]", "[b]"},
      {"h: make hash! [a b c] change/part h [x y z w] 1 head h", "make hash! [x y z w b c]", "[a]"},
      {"h: make hash! [a b c] take h h", "make hash! [b c]", "[a]"},
      {"h: make hash! [a b c] take/last h h", "make hash! [a b]", "[c]"},
      {"h: make hash! [a b c] poke h 2 'q h", "make hash! [a q c]", "[b]"},
      {"h: make hash! [a b c] reverse h", "make hash! [c b a]", "[d]"},
      {"h: make hash! [a b c d] move h skip h 2 h", "make hash! [b c a d]", "[e]"},
      {"h: make hash! [a b c d] clear next h head h", "make hash! [a]", "[b c d]"},
      {"h: make hash! [a b c] swap h next h h", "make hash! [b a c]", "[d]"},
      {"h: make hash! [a 1 b 2] put h 'b 9 put h 'c 3 h", "make hash! [a 1 b 9 c 3]", "[2]"},
      {"h: make hash! [a b] g: make hash! [c d] move/part g h 2 h", "make hash! [c d a b]", "[e]"},
  };
  for (const Case& c : cases) {
    Cell* h = eval(c.source);
    Cell* at_head = stack::push(*h);
    at_head->data1 = 0;
    EXPECT_EQ(mold(*at_head), c.result) << c.source;
    expect_indexed(*eval("h"), c.absent, c.source);
  }
  // take answers a hash! with a table of its own.
  Cell* taken = eval("h: make hash! [a b c d] take/part next h 2");
  EXPECT_EQ(mold(*taken), "make hash! [b c]");
  expect_indexed(*taken, "[a d]", "taken part");
  expect_indexed(*eval("h"), "[b c]", "after take/part");
}

TEST_F(HashTest, ShuffledCellsAreIndexedAgain) {
  // random is not one of hash!'s actions ...
  EXPECT_EQ(eval_error("random make hash! [a b c]"), Err::script_expect_arg);
  // ... but the series! shuffle that reaches a hash! re-indexes it.
  Cell* h = stack::push(*eval("make hash! [a b c d e f g h i j k l m n o p]"));
  for (int round = 0; round < 5; ++round) {
    series::random(h, false, false, false);
    expect_indexed(*h, "[z]", "shuffle " + std::to_string(round));
  }
}

TEST_F(HashTest, RepeatedAndMixedKeys) {
  Cell* h = eval("h: make hash! [1 1.0 \"a\" \"A\" 1 a A]");
  expect_indexed(*h, "[2 \"b\"]", "mixed");
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"index? find h 1.0", "2"},
      {"index? find skip h 2 1", "5"},
      {"index? find/case h \"A\"", "4"},
      {"index? find h \"A\"", "3"},
      {"index? find/case h 'A", "7"},
      {"index? find/last h 1", "5"},
      {"select h \"a\"", "\"A\""},
      {"find h 'zz", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
}

}  // namespace

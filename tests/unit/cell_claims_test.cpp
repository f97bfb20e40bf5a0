// A claim taken on a block's cells is dropped by every way script code has
// of changing those cells or the binding of a word among them, and kept by
// what only reads them (and by collections, which move the cells whole).
// Work made once from a function body's cells trusts the claim alone, so a
// writer that forgets to drop it leaves such work stale without any other
// sign: the claim is only visible from here.
#include <string>

#include "runtime/core/memory.h"
#include "runtime/datatypes/block.h"
#include "runtime/evaluator/interpreter.h"
#include "tests/unit/library_fixture.h"

using namespace kiv;

namespace {

class CellClaims : public kiv::testing::LibraryTest {
 protected:
  static memory::SeriesBuffer* buffer(const Cell* block) { return memory::buffer_of(series_node(*block)); }
};

// The target is the block a [setup] answers; [write] is run once it holds
// a claim.
struct Case {
  const char* setup;
  const char* write;
};

// A function's body, run twice; and the same with room past its tail, so
// that an append takes the short way that writes in place.
#define BODY "f: func [] [1 + 2 * 3] f f b: body-of :f "
#define ROOMY BODY "append b 0 take/last b b"
#define NUMBERS "f: func [] [3 1 2] f f b: body-of :f "

TEST_F(CellClaims, EveryWriterDropsTheClaim) {
  const Case cases[] = {
      // appending and inserting, in place and by the general way
      {ROOMY, "append b 5"},
      {ROOMY, "append b [5 6]"},
      {ROOMY, "append/only b [5]"},
      {ROOMY, "append/dup b 0 2"},
      {ROOMY, "insert b 5"},
      {ROOMY, "insert next b [5 6]"},
      {ROOMY, "insert b b"},
      {BODY, "append b 5"},
      // changing, poking, reordering
      {BODY, "change b 5"},
      {BODY, "change/part next b [- 4] 2"},
      {BODY, "poke b 1 5"},
      {BODY, "put b 1 5"},
      {ROOMY, "put b 9 5"},
      {BODY, "reverse b"},
      {BODY, "reverse/part next b 2"},
      {NUMBERS, "sort b"},
      {NUMBERS, "sort/compare b func [x y] [f x > y]"},
      {BODY, "swap b next b"},
      {BODY, "swap c: [9] b"},
      {BODY, "random b"},
      {BODY, "move b tail b"},
      {BODY, "move/part b tail c: copy [] 2"},
      {"c: copy [1 2] " BODY, "move c b"},
      // removing
      {BODY, "remove b"},
      {BODY, "remove/part next b 2"},
      {BODY, "clear next b"},
      {BODY, "take b"},
      {BODY, "take/last/part b 2"},
      {BODY, "trim b"},
      {BODY, "remove-each x b [x = 2]"},
      // path stores: an item, and a component of an item
      {BODY, "b/1: 5"},
      {BODY, "x: b/1: 5"},
      {BODY, "o: make object! [blk: b] o/blk/1: 5"},
      {"f: func [] [1x2] b: body-of :f", "b/1/x: 5"},
      {"f: func [] [1x2] b: body-of :f", "x: b/1/y: 5"},
      {"f: func [] [1:00] b: body-of :f", "b/1/hour: 3"},
      {"f: func [] [1.2.3] b: body-of :f", "b/1/2: 9"},
      {"f: func [] [1-Jan-2000] b: body-of :f", "b/1/year: 2001"},
      {"f: func [] [either true [1x2] [0]] b: body-of :f b/3", "b/3/1/x: 5"},
      {"f: func [] [either true [1 2] [0]] b: body-of :f b/3", "b/3/1: 5"},
      // binding
      {"v: 1 f: func [] [v] b: body-of :f", "bind b context [v: 2]"},
      {"v: 1 f: func [] [either true [v] [0]] b: body-of :f b/3", "bind b context [v: 2]"},
      {"f: func [] [make object! [w: 1]] f b: body-of :f b/3", "f"},
      {"f: func [] [context [w: 1]] f b: body-of :f b/2", "f"},
      // loading, evaluating into, collecting
      {BODY, "transcode/into \" * 10\" b"},
      {BODY, "reduce/into [2 + 3] tail b"},
      {BODY, "reduce/into [2 + 3] next b"},
      {BODY, "compose/into [+ (2 + 3)] tail b"},
      {BODY, "compose/into [(2 + 3) *] b"},
      {BODY, "collect-calls b"},
      {BODY, "parse [7 8] [collect into b [some keep integer!]]"},
      {BODY, "parse [7 8] [collect after b [some keep integer!]]"},
      // markers and the quiet store
      {BODY, "new-line next b true"},
      {BODY, "new-line/all b false"},
      {BODY, "set-slot-quiet next b 5"},
      // parse's changing rules on the body
      {BODY, "parse b [change integer! 10 to end]"},
      {BODY, "parse b [remove integer! to end]"},
      {BODY, "parse b [skip insert 5 to end]"},
      // the other block-like types
      {"b: first [(1 + 2)]", "append b 5"},
      {"b: to path! [o a]", "append b 'c"},
      {"b: to path! [o a]", "poke b 2 'c"},
      {"b: make hash! [a 1 c 2]", "put b 'a 5"},
      {"b: make hash! [a 1 c 2]", "append b [d 3]"},
      {"b: make hash! [a 1 c 2]", "b/2: 9"},
      {"b: make hash! [a 1 c 2]", "remove b"},
  };
  for (const Case& c : cases) {
    stack::Mark mark = stack::mark();
    Cell* target = evaluate(c.setup);
    ASSERT_TRUE(series_node(*target) != memory::kNullNode) << c.setup;
    EXPECT_NE(memory::claim_cells(buffer(target)), 0u);
    std::optional<KivError> e = caught([&] { evaluate(c.write); });
    EXPECT_FALSE(e) << c.write << ": " << (e ? error_info(e->id).name : "");
    EXPECT_EQ(buffer(target)->claim, 0u) << c.setup << " | " << c.write;
    stack::restore(mark);
  }
}

TEST_F(CellClaims, ReadersAndCollectionsKeepTheClaim) {
  const char* reads[] = {
      "f",
      "pick b 2",
      "b/2",
      "copy b",
      "mold b",
      "find b 2",
      "length? b",
      "append copy b 1",
      "bind copy b context [v: 2]",
      "parse b [some skip]",
      "recycle",
  };
  for (const char* read : reads) {
    stack::Mark mark = stack::mark();
    Cell* target = evaluate(BODY "b");
    uint32_t claim = memory::claim_cells(buffer(target));
    evaluate(read);
    EXPECT_EQ(buffer(target)->claim, claim) << read;
    stack::restore(mark);
  }
}

}  // namespace

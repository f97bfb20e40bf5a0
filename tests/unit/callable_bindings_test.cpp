// The count of callable bindings changed (context::callables_changed)
// moves whenever script code puts a function, native, action, routine or
// op into a word of the global context or of an object, or replaces one
// there, whichever way it assigns the word; and it stays as it is when a
// number replaces a number, the commonest store of all. Work that trusts
// the count to know which words still hold what they held goes stale
// without any other sign when a writer forgets it.
#include <string>

#include "runtime/core/context.h"
#include "runtime/datatypes/block.h"
#include "runtime/evaluator/interpreter.h"
#include "tests/unit/library_fixture.h"

using namespace kiv;

namespace {

class CallableBindings : public kiv::testing::LibraryTest {
 protected:
  // Evaluates [source] at the top level; false when it raised an error.
  static bool run(const std::string& source) {
    stack::Mark mark = stack::mark();
    Cell* code = stack::push(cells::none_value);
    library::load_text(source, code);
    bool ok = false;
    std::optional<KivError> e = caught([&] {
      stack::NativeFrame frame;
      ok = interp::eval_block(*code, false);
      frame.close();
    });
    if (!ok) interp::take_exit();
    stack::restore(mark);
    return ok && !e;
  }
};

// [write] is run after [setup]; [moves] whether the count must move.
struct Case {
  const char* setup;
  const char* write;
  bool moves;
};

TEST_F(CallableBindings, EveryWriterCountsCallablesPutOrReplaced) {
  const Case cases[] = {
      // set-words: a plain value, a call's value, a function's value
      {"x: 1", "x: 2", false},
      {"x: 1", "x: 2.5", false},
      {"x: 1", "x: 1 + length? [a]", false},
      {"x: 1", "x: :print", true},
      {"x: :print", "x: 1", true},
      {"x: :print", "x: length? [a]", true},
      {"x: :print", "x: :probe", true},
      {"x: 1", "x: :+", true},
      {"x: 1", "x: does [1]", true},
      // set-words in function bodies: their own words are not counted,
      // other contexts' are
      {"g: func [/local h] [h: :print h: 1 h: either true [2] [3]]", "g", false},
      {"x: 1 g: func [] [x: x + 1]", "g", false},
      {"x: :print", "loop 1 [x: 1]", true},
      {"x: 1", "loop 1 [x: 2]", false},
      {"x: 1 g: func [] [x: :print]", "g", true},
      {"x: :print g: func [] [x: 1]", "g", true},
      {"x: :print g: func [] [x: either true [1] [2]]", "g", true},
      // an object's fields set by its own code
      {"o: make object! [a: 1 f: func [] [a: a + 1]]", "o/f", false},
      {"o: make object! [a: 1 f: func [] [a: :print]]", "o/f", true},
      {"o: make object! [a: :print f: func [] [a: 1]]", "o/f", true},
      {"o: make object! [a: 1 f: func [] [a: 1 + length? [b]]]", "o/f", false},
      // set-paths into objects: plain, remembered, chained, with handlers
      {"o: make object! [a: 1]", "o/a: 2", false},
      {"o: make object! [a: 1]", "o/a: :print", true},
      {"o: make object! [a: :print]", "o/a: 2", true},
      {"o: make object! [a: 1] o/a: 2 o/a: 3 set in o 'a :print", "o/a: 4", true},
      {"o: make object! [a: 1] o/a: 2 o/a: 3 set in o 'a :print append/dup copy [] 0 100", "o/a: 4", true},
      {"o: make object! [a: 1] o/a: 2 o/a: 3", "o/a: o/a + 1", false},
      {"o: make object! [i: make object! [a: 1]]", "o/i/a: :print", true},
      {"o: make object! [i: make object! [a: :print]]", "o/i/a: 5", true},
      {"o: make object! [a: 1 on-change*: func [w old new] []]", "o/a: :print", true},
      {"o: make object! [a: 1 on-change*: func [w old new] []]", "o/a: 2", false},
      {"o: make object! [a: 1 b: 2 on-change*: func [w old new] [if w = 'a [b: :print]]]", "o/a: 5", true},
      {"e: make error! \"x\"", "e/arg1: :print", true},
      {"o: make object! [a: 1]", "put o 'a :print", true},
      // set, set/any, unset
      {"x: 1", "set 'x 2", false},
      {"x: 1", "set 'x :print", true},
      {"x: :print", "set 'x 2", true},
      {"x: :print", "set/any 'x ()", true},
      {"x: 1 y: 2", "set [x y] [3 4]", false},
      {"x: 1 y: 2", "set [x y] reduce [3 :print]", true},
      {"o: make object! [a: 1]", "set in o 'a :print", true},
      {"o: make object! [a: 1]", "set to path! [o a] :print", true},
      {"o: make object! [a: 1 b: 2]", "set o [3 4]", false},
      {"o: make object! [a: 1 b: 2]", "set o reduce [:print 4]", true},
      {"o: make object! [a: 1 b: 2 on-change*: func [w old new] []]", "set/some o reduce [:print 4]", true},
      {"o: make object! [a: 1 b: 2 on-change*: func [w old new] []]", "set/some o [3 4]", false},
      {"x: 1", "set-quiet 'x :print", true},
      {"x: :print", "unset 'x", true},
      {"x: :print", "unset [x]", true},
      {"x: 1", "unset 'x", false},
      // loops that set words
      {"x: 0", "foreach x [1 2 3] []", false},
      {"x: 0", "foreach x reduce [:print :probe] []", true},
      {"x: :print", "foreach x [1 2] []", true},
      {"x: 0 y: 0", "foreach [x y] [1 2 3 4] []", false},
      {"x: 0 y: 0", "foreach [x y] reduce [1 :print] []", true},
      {"k: 0 v: 0", "foreach [k v] make map! [a 1] []", false},
      {"k: 0 v: 0", "foreach [k v] make map! reduce ['a :print] []", true},
      {"x: 0", "repeat x 3 []", false},
      {"x: :print", "repeat x 3 []", true},
      {"x: 0", "remove-each x [1 2] [false]", false},
      {"x: 0", "remove-each x reduce [:print] [false]", true},
      {"s: [1 2]", "forall s []", false},
      // parse's word setting rules
      {"x: 0", "parse [1 2] [set x integer! skip]", false},
      {"x: 0", "parse reduce [:print] [set x skip]", true},
      {"x: :print", "parse [1] [copy x skip]", true},
      {"x: :print", "parse [1] [x: skip]", true},
      // do/next's position word
      {"x: :print", "do/next [1 2] 'x", true},
      // objects made: their spec's set-words store into the new context
      {"", "make object! [a: 1]", false},
      {"", "context [f: does [1]]", true},
      // words added to a full global context move its values
      {"", "repeat i 5000 [to word! append copy \"unheard-of-\" i]", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run(c.setup)) << c.setup;
    uint32_t before = context::callables_changed;
    EXPECT_TRUE(run(c.write)) << c.write;
    EXPECT_EQ(context::callables_changed != before, c.moves) << c.setup << " | " << c.write;
  }
}

}  // namespace

// The conditionals and loops: the plain and strict truth tests, switch and
// case selection, and every loop with break, break/return, continue and
// the exits it passes on.
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

using ControlTest = kiv::testing::EvalTest;

}  // namespace

TEST_F(ControlTest, Conditionals) {
  // either refuses an unset test with no-return, although if accepts one; an if whose block is
  // empty gives unset, a failed test gives none, and a value written after the if replaces its
  // result.
  check({
      {"if true [1]", "1"},
      {"if false [1]", "none"},
      {"if () [1]", "1"},  // unset passes the plain test
      {"if 0 []", "unset"},
      {"unless none [2]", "2"},
      {"unless 1 [2]", "none"},
      {"either 0 [1] [2]", "1"},
      {"either none [1] [2]", "2"},
      {"either () [1] [2]", "!no-return"},
      {"if true [1 + 1] 5", "5"},
  });
}

TEST_F(ControlTest, AnyAndAll) {
  // Empty blocks give none for both; any returns the first truthy value and all returns the last
  // value, and any also stops as soon as its answer is known, so n keeps 0.
  check({
      {"any []", "none"},
      {"all []", "none"},
      {"any [none false 3 4]", "3"},
      {"any [false none]", "none"},
      {"all [1 2 3]", "3"},
      {"all [1 none 3]", "none"},
      {"all [1 + 1 2 * 3]", "6"},
      {"n: 0 all [false n: 1] n", "0"},  // stops at the first falsy value
      {"n: 0 any [1 n: 1] n", "0"},
  });
}

TEST_F(ControlTest, Switch) {
  // Values listed before a block share that block, so 2 in [1 2 [7]] runs [7]; string matches
  // ignore case, a block value matches nothing, 1 does not match 1.0, and an unset value finds no
  // case.
  check({
      {"switch 2 [1 2 [7]]", "7"},
      {"switch 1 [1 2 [7] 3 [8]]", "7"},
      {"switch \"ABC\" [\"abc\" [1]]", "1"},
      {"switch 1 [1.0 [1]]", "none"},
      {"switch [1] [[1] [2]]", "none"},
      {"switch 'a ['a [1] a [2]]", "2"},  // a lit-word never matches a word
      {"switch 9 [1 [2]]", "none"},
      {"switch/default 9 [1 [2]] [3]", "3"},
      {"switch/default 1 [1] [3]", "3"},  // a match with no block after it
      {"switch () [1 [2]]", "none"},
  });
}

TEST_F(ControlTest, Case) {
  // The body after a condition may be a plain expression; case/all runs every true block, but its
  // result follows the last pair, so a false final condition gives none; a condition with no body
  // raises need-value and an unset condition raises no-return.
  check({
      {"case [false [1] true [2]]", "2"},
      {"case [false [1]]", "none"},
      {"case []", "none"},
      {"case [true 1 + 1]", "2"},
      {"case [1 > 2 [1] 2 > 1 [2] true [3]]", "2"},
      {"case/all [true [1] false [2]]", "none"},
      {"case/all [true [1] true [2]]", "2"},
      {"n: 0 case/all [true [n: n + 1] true [n: n + 10]] n", "11"},
      {"case [true]", "!need-value"},
      {"case [false [1] true]", "!need-value"},
      {"case [() [1]]", "!no-return"},
  });
}

TEST_F(ControlTest, WhileAndUntil) {
  // while gives unset even when break/return carries a value, whereas until gives the value of its
  // body's last pass; break or continue inside the while condition raises while-cond, and continue
  // in an until body skips to the next pass, so n reaches 3 before the loop ends.
  check({
      {"x: 0 while [x < 3] [x: x + 1] x", "3"},
      {"x: 0 while [x < 3] [x: x + 1]", "unset"},
      {"while [true] [break/return 5]", "unset"},
      {"x: 0 while [x < 5] [x: x + 1 if x > 2 [continue] x: x + 0] x", "5"},
      {"while [break] []", "!while-cond"},
      {"while [continue] []", "!while-cond"},
      {"while [()] []", "!no-return"},
      {"until [true]", "true"},
      {"n: 0 until [n: n + 1 n = 3] n", "3"},
      {"until [break/return 4]", "4"},
      {"n: 0 until [n: n + 1 if n < 3 [continue] n]", "3"},
      {"until [()]", "!no-return"},
  });
}

TEST_F(ControlTest, LoopRepeatForever) {
  // A count of zero or less gives none without running the body, and a float count is truncated,
  // so 2.9 runs twice; repeat's word keeps whatever the body last set, while a zero count leaves i
  // at 7.
  check({
      {"loop 3 [break/return 5]", "5"},
      {"loop 2 [break]", "unset"},
      {"loop 3 [1]", "1"},
      {"loop 0 [1]", "none"},
      {"loop -1 [1]", "none"},
      {"n: 0 loop 2.9 [n: n + 1] n", "2"},
      {"n: 0 loop 3 [n: n + 1 continue n: n + 10] n", "3"},
      {"loop 2 [continue]", "unset"},
      {"repeat i 3 [i: 10]", "10"},
      {"repeat i 3 [i: 10] i", "10"},
      {"n: 0 repeat i 3 [n: n + i] n", "6"},
      {"i: 7 repeat i 0 [1] i", "7"},
      {"repeat i 0 [1]", "none"},
      {"repeat i 3 [if i = 2 [break/return i * 100]]", "200"},
      {"n: 0 forever [n: n + 1 if n = 4 [break/return n]]", "4"},
      {"forever [break]", "unset"},
  });
}

TEST_F(ControlTest, FloatCountsOutOfRangeAreRefused) {
  // A float count must fit a 32-bit integer once truncated: 2147483647.5 becomes 2147483647 and is
  // accepted, while 1e10 and -3e9 are refused.
  check({
      {"loop 1e10 [1]", "!type-limit"},
      {"loop -3e9 [1]", "!type-limit"},
      {"repeat i 1e12 [1]", "!type-limit"},
      {"loop 2147483647.5 [break/return 1]", "1"},
  });
}

TEST_F(ControlTest, Foreach) {
  // With several words, values that run out are none, so [a b] over three values runs twice with b
  // none on the second pass; the walk starts at the series index, a set-word is taken as an
  // ordinary value, and an empty word block or a non-word in it raises invalid-arg.
  check({
      {"foreach x [1 2 3] [x]", "3"},
      {"foreach x [] [1]", "unset"},
      {"foreach [a b] [1 2 3] [b]", "none"},
      {"c: 0 foreach [a b] [1 2 3] [c: c + 1] c", "2"},
      {"s: 0 foreach x [1 2 3] [if x = 2 [continue] s: s + x] s", "4"},
      {"foreach x [1 2 3] [if x = 2 [break/return 20]]", "20"},
      {"n: 0 foreach x next [1 2 3] [n: n + x] n", "5"},
      {"foreach c \"abc\" [c]", "#\"c\""},
      {"foreach [a b] \"abc\" [b]", "none"},
      {"foreach x [a: 1] [x]", "1"},
      {"foreach [] [1] []", "!invalid-arg"},
      {"foreach [a 1] [1 2] []", "!invalid-arg"},
      {"foreach [a 1] \"ab\" []", "!invalid-arg"},
  });
}

TEST_F(ControlTest, ForeachOverMaps) {
  // A map needs exactly two words, for key and value, and is walked in insertion order, so the
  // last key is b; a removed key is skipped, giving 1 + 3 = 4.
  outcome("m-fe: make map! [a 1 b 2]");
  check({
      {"n: 0 foreach [k v] m-fe [n: n + v] n", "3"},
      {"foreach [k v] m-fe [k]", "b"},
      {"foreach k m-fe []", "!invalid-arg"},
      {"foreach [k v w] m-fe []", "!invalid-arg"},
      {"m: make map! [a 1 b 2 c 3] remove/key m 'b n: 0 foreach [k v] m [n: n + v] n", "4"},
  });
}

TEST_F(ControlTest, Forall) {
  // forall moves the word itself and puts it back at its first index afterward, but a break leaves
  // it where it stopped; advancing the word in the body skips elements, and binding it to another
  // series or to a non-series raises bad-loop-series.
  check({
      {"b: [1 2 3] n: 0 forall b [n: n + b/1] n", "6"},
      {"b: [1 2 3] forall b [b/1]", "3"},
      {"b: [1 2 3] forall b [] index? b", "1"},
      {"b: [1 2 3] forall b [if b/1 = 2 [break]] index? b", "2"},
      {"b: [1 2 3 4] n: 0 forall b [n: n + 1 b: next b] n", "2"},
      {"b: tail [1 2] forall b [1]", "unset"},
      {"s: \"ab\" n: 0 forall s [n: n + 1] n", "2"},
      {"x: 1 forall x []", "!expect-arg"},
      {"b: [1 2] forall b [b: [3 4]]", "!bad-loop-series"},
      {"b: [1 2] forall b [b: 5]", "!bad-loop-series"},
  });
}

TEST_F(ControlTest, RemoveEach) {
  // Elements are removed where the body ends with true, and values that run out are none; continue
  // keeps the current element, and break keeps it and all that follow; the result is the series
  // from the position given, so next b gives [] while b still holds [1].
  check({
      {"b: [1 2 3 4] remove-each x b [x = 2] b", "[1 3 4]"},
      {"b: [1 2 3 4 5 6] remove-each [x y] b [x = 3] b", "[1 2 5 6]"},
      {"b: [1 2 3] remove-each [x y] b [y = none] b", "[1 2]"},
      {"remove-each x [1 2] [true]", "[]"},
      {"b: [1 2 3] remove-each x b [if x = 2 [continue] true] b", "[2]"},
      {"b: [1 2 3] remove-each x b [if x = 2 [break] true] b", "[2 3]"},
      {"b: [1 2 3] remove-each x next b [true] b", "[1]"},
      {"b: [1 2 3] remove-each x next b [true]", "[]"},
      {"s: \"a1b1\" remove-each c s [c = #\"1\"] s", "\"ab\""},
  });
}

TEST_F(ControlTest, ExitsOutsideTheirTargets) {
  // break and continue outside any loop raise errors; try/all turns a break into an error value
  // with id break, while plain try and catch let it reach the loop, and a break inside a called
  // function ends the caller's loop.
  check({
      {"break", "!break"},
      {"continue", "!continue"},
      {"if true [break]", "!break"},
      {"e: loop 1 [try/all [break]] e/id", "break"},
      {"loop 2 [try [break/return 3] 4]", "3"},  // try without /all lets exits pass
      {"f: func [] [break/return 9] loop 3 [f]", "9"},
      {"loop 2 [catch [break/return 6]]", "6"},
  });
}

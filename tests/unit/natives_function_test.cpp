// The function-making natives, return and exit, catch and throw with
// names, and try with and without /all.
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

using FunctionNativesTest = kiv::testing::EvalTest;

}  // namespace

TEST_F(FunctionNativesTest, FuncReturnExit) {
  // return ends the innermost function, even from inside loop or foreach. In the recursion, f 3
  // calls f 2, f 1 and f 0, which returns 0 back up the chain. exit gives unset. A spec entry that
  // is not a word, such as 1, is bad-func-def. A block in the body that holds the argument word
  // does not disturb the call. return or exit with no function running raises a return error.
  check({
      {"f: func [a] [a * 2] f 3", "6"},
      {"f: func [] [return 1 2] f", "1"},
      {"f: func [] [exit 2] f", "unset"},
      {"f: func [] [loop 3 [return 7] 8] f", "7"},
      {"f: func [] [foreach x [1 2] [if x = 2 [return x * 10]]] f", "20"},
      {"f: func [n] [if n > 0 [return f n - 1] n] f 3", "0"},
      {"f: func [] [g: func [] [return 1] g 5] f", "5"},  // return ends only the innermost function
      {"f: func [a /b c] [reduce [a b c]] f/b 1 2", "[1 true 2]"},
      {"f: func [1] []", "!bad-func-def"},
      {"f: func [a] [a] b: [a] f 1", "1"},
      {"return 1", "!return"},
      {"exit", "!return"},
  });
}

TEST_F(FunctionNativesTest, FunctionCollectsLocals) {
  // function gathers set-words and the words of foreach and repeat from the body, including those
  // in parens and nested blocks. It appends them as /local after the spec's own locals. /extern
  // words are left out and the /extern section is dropped. Locals hide globals, so x-loc stays 5.
  // has makes a spec of only /local, and does makes an empty one. The spec block passed in keeps
  // its contents.
  check({
      {"reflect function [a] [b: 1 foreach [c d] x [] repeat e 3 []] 'spec", "[a /local b c d e]"},
      {"reflect function [/local x] [x: 1 y: 2] 'spec", "[/local x y]"},
      {"reflect function [a /extern b] [b: 1 c: 2] 'spec", "[a /local c]"},
      {"reflect function [a /extern b /local d] [c: 2] 'spec", "[a /local d c]"},
      {"reflect function [a] [(b: 1) [c: 2]] 'spec", "[a /local b c]"},
      {"reflect has [x] [x: 1] 'spec", "[/local x]"},
      {"reflect does [1] 'spec", "[]"},
      {"x-loc: 5 f: function [] [x-loc: 1] f x-loc", "5"},
      {"f: function [a /extern 1] []", "!bad-func-extern"},
      {"s: [a] f: function s [b: 1] s", "[a]"},  // the caller's spec stays as it was
      {"f: does [1 + 1] f", "2"},
      {"f: has [x] [x: 4 x * x] f", "16"},
  });
}

TEST_F(FunctionNativesTest, CatchAndThrow) {
  // catch gives the thrown value, or the block's last value if nothing is thrown. A throw stops
  // the block, so 2 is never reached. A named catch accepts one word or any word of a block,
  // whatever the case ('A matches [x a]). A non-word in the name block is invalid-refine-arg. A
  // throw that finds no matching catch becomes a throw error.
  check({
      {"catch [throw 1]", "1"},
      {"catch [1]", "1"},
      {"catch [throw 1 2]", "1"},
      {"f: func [] [throw 2] catch [f]", "2"},
      {"catch/name [throw/name 1 'a] 'a", "1"},
      {"catch/name [catch/name [throw/name 1 'a] 'b] 'a", "1"},
      {"catch/name [throw/name 1 'A] [x a]", "1"},
      {"catch [catch/name [throw 1] 'a]", "1"},  // an unnamed throw passes a named catch
      {"catch/name [throw/name 1 'a] 'b", "!throw"},
      {"catch/name [throw 1] 'a", "!throw"},
      {"catch/name [throw/name 1 'a] [x 1]", "!invalid-refine-arg"},
      {"throw 1", "!throw"},
      {"loop 3 [catch [break/return 4]]", "4"},  // break passes catch
      {"catch [loop 3 [throw 5]]", "5"},
  });
}

TEST_F(FunctionNativesTest, ThrowWithoutCatchNamesTheCaller) {
  // An uncaught throw becomes an error whose arg1 is the thrown value. Its where is the running
  // function (f), or catch when a named catch let an unmatched throw through. Top level gives try.
  check({
      {"f: func [] [throw 1] e: try [f] e/id", "throw"},
      {"f: func [] [throw 1] e: try [f] e/arg1", "1"},
      {"f: func [] [throw 1] e: try [f] e/where", "f"},
      {"h: func [] [catch/name [throw/name 1 'x] 'y] e: try [h] e/where", "catch"},
      // The name of a caught throw does not leak into a later error.
      {"g: func [] [catch [throw 1]] g e: try [throw 2] e/where", "try"},
  });
}

TEST_F(FunctionNativesTest, Try) {
  // try returns the error instead of raising it, and evaluation goes on after it. Plain try lets
  // return out of f, and lets throw reach an enclosing catch. Without such a catch, a throw
  // becomes a throw error. try/all captures break, continue, return and throw as errors, even
  // inside catch. The error's stack field is an integer, or a block with /keep.
  check({
      {"e: try [1 / 0] e/id", "zero-divide"},
      {"try [1]", "1"},
      {"try []", "unset"},
      {"try [1 / 0] 5", "5"},
      {"n: 0 loop 3 [try [n: n + 1 1 / 0]] n", "3"},
      {"e: try [throw 1] e/id", "throw"},
      {"e: try/all [break] e/id", "break"},
      {"e: try/all [continue] e/id", "continue"},
      {"e: loop 1 [try/all [continue]] e/id", "continue"},
      {"f: func [] [try [return 3] 4] f", "3"},
      {"f: func [] [e: try/all [return 3] e/id] f", "return"},
      {"e: catch [try/all [throw 1]] e/id", "throw"},
      {"catch [try [throw 1]]", "1"},
      {"e: try [try [1 / 0] 2 / 0] e/id", "zero-divide"},
      {"try [try [1 / 0] 7]", "7"},
      {"type? try [x-undefined-word]", "error!"},
      {"f: func [] [1 / 0] e: try [f] type? get in e 'stack", "integer!"},
      {"f: func [] [1 / 0] e: try/keep [f] type? get in e 'stack", "block!"},
  });
}

// The evaluation, word and context natives: do with its value kinds and
// /next, reduce and compose with /into, get and set on words, paths,
// objects and blocks, bind, in, context?, construct, type? and apply with
// its argument modes.
#include "tests/unit/control_natives_fixture.h"

using namespace kiv;

namespace {

using EvalNativesTest = kiv::testing::ControlNativesTest;

}  // namespace

TEST_F(EvalNativesTest, Do) {
  // do evaluates a block, and also a string as source text. Any other value comes back unchanged.
  // do 'x-do looks the word up and gives 4. An empty block or one at its tail gives unset, and so
  // does skip b 5 on a two-value block, which stops at the tail. do/next sets the word to the
  // position after the first expression: 1 + 2 takes three values of [1 + 2 3], so p is [3] at
  // index 4. Passing an error value to do raises it again, and break and return inside do reach
  // the enclosing loop or function.
  check({
      {"do [1 + 2]", "3"},
      {"do \"1 + 2\"", "3"},
      {"do 5", "5"},
      {"x-do: 4 do 'x-do", "4"},
      {"do []", "unset"},
      {"do tail [1 2]", "unset"},
      {"b: [1 2] do skip b 5", "unset"},
      {"do pick [(1 + 1)] 1", "2"},
      {"type? do :add", "action!"},  // a function value on its own is not called
      {"do/next [1 + 2 3] 'p", "3"},
      {"do/next [1 + 2 3] 'p p", "[3]"},
      {"do/next [1 + 2 3] 'p index? p", "4"},
      {"p: tail [1 2] do/next p 'q", "unset"},
      {"p: tail [1 2] do/next p 'q index? q", "3"},
      {"e: try [1 / 0] do e", "!zero-divide"},
      {"loop 2 [do [break/return 1]]", "1"},
      {"f: func [] [do [return 5] 6] f", "5"},
      {"do [1 / 0]", "!zero-divide"},
      {"do/trace [1] func [] []", "1"},  // a tracer that takes no arguments
  });
}

TEST_F(EvalNativesTest, Reduce) {
  // reduce/into inserts the results at the given position and returns the position just past them.
  // For b: [a b] and next b (index 2), two inserted values give [a 1 2 b] and index 4. A non-block
  // argument reduces to itself, and a function value is returned without being called. An empty
  // paren leaves unset in the result. For a hash! the inserted keys can be found with select, at
  // the tail or at the head.
  check({
      {"reduce [1 + 1 2 * 3]", "[2 6]"},
      {"reduce []", "[]"},
      {"reduce 5", "5"},
      {"reduce pick [(1 + 2)] 1", "3"},
      {"type? reduce :add", "action!"},
      {"b: [] reduce/into [1 + 1 3] b b", "[2 3]"},
      {"b: [x] reduce/into [1 + 1] tail b", "[2]"},  // the position it had
      {"b: [x] reduce/into [1 + 1] tail b b", "[x 2]"},
      {"b: [x] reduce/into [1 + 1] b", "[x]"},  // inserted before the position
      {"b: [x] reduce/into [1 + 1] b b", "[2 x]"},
      {"b: [a b] reduce/into [1 2] next b b", "[a 1 2 b]"},
      {"b: [a b] index? reduce/into [1 2] next b", "4"},
      {"b: [x] reduce/into 3 tail b b", "[x 3]"},
      {"reduce [1 ()]", "[1 unset]"},
      {"x-red: 1 reduce ['x-red x-red]", "[x-red 1]"},
      {"h: make hash! [a 1] reduce/into ['b 2] tail h select h 'b", "2"},  // the index follows
      {"h: make hash! [a 1] reduce/into ['b 2] h select h 'b", "2"},
  });
}

TEST_F(EvalNativesTest, Compose) {
  // Each paren is evaluated. A block result is spliced, so ([]) adds nothing, unless /only keeps
  // it whole. () drops out, while none stays. Without /deep, nested blocks are not copied, which
  // is why same? is true. /deep copies them and composes inside. /into inserts before the given
  // position. A non-block argument fails with expect-val. A block poked into itself fails under
  // /deep with no-cycle.
  check({
      {"compose [() (1 + 1) ([]) ([a b])]", "[2 a b]"},
      {"compose/only [([]) ([a b])]", "[[] [a b]]"},
      {"compose [a [(1 + 1)] b]", "[a [(1 + 1)] b]"},
      {"compose/deep [a [(1 + 1)] b]", "[a [2] b]"},
      {"compose/deep [[[(1)]]]", "[[[1]]]"},
      {"compose [(none) x]", "[none x]"},
      {"compose [(next [a b c])]", "[b c]"},
      {"b: [x] compose/into [(1) y] tail b b", "[x 1 y]"},
      {"b: [x z] compose/into [(1) y] next b b", "[x 1 y z]"},
      {"b: [[(1)]] c: compose b same? pick b 1 pick c 1", "true"},  // not /deep: the same block
      {"b: [[(1)]] c: compose/deep b same? pick b 1 pick c 1", "false"},
      {"h: make hash! [a 1] compose/into [c (1 + 2)] tail h select h 'c", "3"},
      {"compose 1", "!expect-val"},
      {"b: [x] poke b 1 b compose/deep b", "!no-cycle"},
  });
}

TEST_F(EvalNativesTest, GetSetUnset) {
  // get of a word with no value fails, while get/any yields unset. set returns the value, and
  // storing unset needs /any. A word block with a single value sets every word to it. A shorter
  // value block fills the rest with none. /some skips none values, so b-gs keeps 7. /only gives
  // each word the whole block. A non-word in the word block is invalid-arg. get on an object
  // returns its values in order, and set on an object stores into every field. unset clears only
  // plain words, so 'b-gs keeps its value.
  check({
      {"x-gs: 3 get 'x-gs", "3"},
      {"get 'never-assigned-gs", "!no-value"},
      {"get/any 'never-assigned-gs", "unset"},
      {"set 'x-gs 5 x-gs", "5"},
      {"set 'x-gs 6", "6"},
      {"set 'x-gs ()", "!need-value"},
      {"set/any 'x-gs () value? 'x-gs", "false"},
      {"set [a-gs b-gs] 5 reduce [a-gs b-gs]", "[5 5]"},
      {"set [a-gs b-gs] [1] reduce [a-gs b-gs]", "[1 none]"},
      {"b-gs: 7 set/some [a-gs b-gs] reduce [1 none] reduce [a-gs b-gs]", "[1 7]"},
      {"set/only [a-gs b-gs] [1 2] a-gs", "[1 2]"},
      {"set [a-gs 1] [1 2]", "!invalid-arg"},
      {"set [a-gs b-gs] reduce [1 ()]", "!need-value"},
      {"set/any [a-gs b-gs] reduce [1 ()] value? 'b-gs", "false"},
      {"b: [1 2] get 'b/2", "2"},
      {"b: [1 2] set 'b/2 9 b", "[1 9]"},
      {"o: make object! [a: 1 b: 2] get o", "[1 2]"},
      {"o: make object! [a: 1 b: 2] set o 5 o/b", "5"},
      {"x-gs: 1 unset 'x-gs value? 'x-gs", "false"},
      {"a-gs: 1 b-gs: 2 unset [a-gs 'b-gs] reduce [value? 'a-gs value? 'b-gs]", "[false true]"},
      {"value? 'never-assigned-gs", "false"},
      {"value? 1", "true"},
      {"f: func [x] [x] value? pick reflect :f 'words 1", "false"},  // no call running
  });
}

TEST_F(EvalNativesTest, BindInContext) {
  // bind changes the block in place, so do b sees the object's x-b of 10. bind/copy leaves c bound
  // as before, giving [1 10]. Binding to a word uses that word's context, so inside f the argument
  // 5 wins. in returns the object's word, or none if the word is missing. A refinement key still
  // gives a word!. On a function value, in names its refinements. context? returns the object, or
  // the function for an argument word.
  check({
      {"x-b: 1 o: make object! [x-b: 10] b: [x-b] bind b o do b", "10"},
      {"x-b: 1 o: make object! [x-b: 10] get bind 'x-b o", "10"},
      {"x-b: 1 o: make object! [x-b: 10] c: [x-b] d: bind/copy c o reduce [do c do d]", "[1 10]"},
      {"o: make object! [v: 7] do bind [self/v] o", "7"},
      {"x-b: 1 f: func [x-b] [b: [x-b] bind b 'x-b do b] f 5", "5"},
      {"o: make object! [x-b: 10] get in o 'x-b", "10"},
      {"o: make object! [x-b: 10] in o 'zz", "none"},
      {"o: make object! [x-b: 10] type? in o /x-b", "word!"},
      {"in :mold 'only", "only"},
      {"in :mold 'nothing", "none"},
      {"o: make object! [a: 1] same? o context? in o 'a", "true"},
      {"f: func [a] [context? 'a] type? f 1", "function!"},
  });
}

TEST_F(EvalNativesTest, ConstructExtendType) {
  // construct does not evaluate: a: 1 + 2 keeps 1, and yes becomes true unless /only keeps it as a
  // word!. /with copies the prototype's fields first, so o has both a and b. extend is not done
  // for objects. On a map, later keys overwrite earlier ones (a becomes 3), another map can be the
  // source, and an odd key/value block is invalid-arg. type?/word gives a word, not a datatype.
  check({
      {"o: construct [a: 1 b: yes] o/b", "true"},
      {"o: construct [a: 1 + 2] o/a", "1"},  // nothing is evaluated
      {"o: construct/only [b: yes] type? o/b", "word!"},
      {"p: construct [a: 1] o: construct/with [b: 2] p reduce [o/a o/b]", "[1 2]"},
      {"extend make object! [] [a 1]", "!not-done"},
      {"m: make map! [a 1] extend m [b 2 a 3] reduce [m/a m/b]", "[3 2]"},
      {"m: make map! [a 1] extend m make map! [c 4] m/c", "4"},
      {"extend make map! [] [a 1 b]", "!invalid-arg"},
      {"type? 1", "integer!"},
      {"type? type? 1", "datatype!"},
      {"type? type?/word 1", "word!"},
      {"type? ()", "unset!"},
  });
}

TEST_F(EvalNativesTest, ApplyModes) {
  // A spy: the arguments and refinement cells as the function sees them.
  outcome("spy: func [a /b c /d e] [reduce [a b c d e]] one: func [a] [a]");
  // Without /all, a refinement is written by name, then its flag expression, then its arguments.
  // In [1 /b 1 + 1 2 * 3], the flag 1 + 1 is truthy and c is 6. Missing arguments are none and
  // missing flags are false. A value where a refinement name is due is bad-refine for spy, while
  // one only drops the extra 2. /all takes every argument and flag by position, and a false flag
  // leaves its argument none even if 7 is given. A path such as spy/d sets that refinement.
  // Argument types are still checked.
  check({
      {"apply 'add [1 2]", "3"},
      {"apply :add [1 2]", "3"},
      {"apply :+ [1 2]", "3"},
      {"apply :spy [1 /d true 5]", "[1 false none true 5]"},
      {"apply :spy [1 /b 1 > 2 (1 / 0) /d yes 5]", "!zero-divide"},  // unused args are evaluated
      {"apply :spy [1 /b 1 + 1 2 * 3]", "[1 true 6 false none]"},
      {"apply :spy []", "[none false none false none]"},
      {"apply :spy [1 2]", "!bad-refine"},
      {"apply :spy [1 /z true]", "!no-refine"},
      {"apply :spy [1 /b true 2 /b true 3]", "!dup-refine"},
      {"apply :one [1 2]", "1"},
      {"apply/all :spy [1 false 7 true 5]", "[1 false none true 5]"},
      {"apply/all :spy [1 true]", "[1 true none false none]"},
      {"apply/all :spy [1 2]", "!expect-arg"},
      {"apply 'mold [[1 2] /only true]", "\"1 2\""},
      {"apply 'mold [[1 2] /only false]", "\"[1 2]\""},
      {"apply/all 'mold [[1 2] true false false]", "\"1 2\""},
      {"apply 'mold/only [[1 2]]", "\"1 2\""},
      {"apply 'spy/d [1 5]", "[1 false none true 5]"},
      {"apply 'no-such-fn-ap [1]", "!invalid-arg"},
      {"x-ap: 1 apply 'x-ap [1]", "!invalid-arg"},
      {"apply :spy [\"a\"]", "[\"a\" false none false none]"},
      {"t: func [a [integer!]] [a] apply :t [\"a\"]", "!expect-arg"},
      {"f: func [] [apply :return [4] 5] f", "4"},
  });
}

TEST_F(EvalNativesTest, ApplySaferSkipsUnusedArguments) {
  // Under /safer a word argument is still looked up, so x-sf gives 3, and a paren is still
  // evaluated, so (1 + 1) gives 2. Only the argument boundaries are fixed at one value each.
  outcome("spy: func [a /b c /d e] [reduce [a b c d e]] x-sf: 3");
  check({
      // Each argument is one value; an unused refinement's arguments are
      // skipped unevaluated, so the later ones keep their places.
      {"apply/safer :spy [1 /b false (1 / 0) /d true 5]", "[1 false none true 5]"},
      {"apply/all/safer :spy [1 false (1 / 0) true 5]", "[1 false none true 5]"},
      {"apply/all/safer :spy [1 false 7 true 5]", "[1 false none true 5]"},
      {"apply/safer :spy [x-sf /d true x-sf]", "[3 false none true 3]"},
      {"apply/safer :spy [(1 + 1)]", "[2 false none false none]"},
  });
}

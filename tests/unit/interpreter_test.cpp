// The interpreter: expressions, operators left to right, set-words, paths,
// function calls with refinements, and the non-local exits.
#include "runtime/evaluator/interpreter.h"

#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

using InterpreterTest = kiv::testing::EvalTest;

}  // namespace

// Each source is evaluated and its mold compared. Operators apply strictly left to right, so "1 +
// 2 * 3" is (1 + 2) * 3 = 9. An infix operator takes the value just before it before a function
// does, so "add 1 2 * 10" becomes add 1 20 = 21. Empty source gives unset.
TEST_F(InterpreterTest, LiteralsAndOperators) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"1", "1"},
      {"1 2 3", "3"},
      {"1 + 2 * 3", "9"},
      {"2 * 3 + 1", "7"},
      {"(1 + 2) * 3", "9"},
      {"1 + (2 * 3)", "7"},
      {"add 1 2", "3"},
      {"add 1 2 * 10", "21"},
      {"[a b]", "[a b]"},
      {"'a", "a"},
      {"", "unset"},
  };
  // The source is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
}

// ":x-t1" reads the 10 set on the first line, so these steps depend on their order. Chained
// set-words each take the 5. A set-word with nothing after it, or one whose value comes from an
// empty paren, raises need_value.
TEST_F(InterpreterTest, SetWordsAndWords) {
  EXPECT_EQ(eval_mold("x-t1: 10 x-t1 + 1"), "11");
  EXPECT_EQ(eval_mold("a-t1: b-t1: 5 a-t1 + b-t1"), "10");
  EXPECT_EQ(eval_mold(":x-t1"), "10");
  EXPECT_EQ(eval_error("never-set-word"), Err::script_no_value);
  EXPECT_EQ(eval_error("x-t2:"), Err::script_need_value);
  EXPECT_EQ(eval_error("x-t2: ()"), Err::script_need_value);
  EXPECT_EQ(eval_error("+ 1"), Err::script_no_op_arg);
}

// /part 2 cuts the mold "12345" to its first two characters. Repeating a refinement, naming an
// unknown one, or passing too few arguments each raise a distinct error.
TEST_F(InterpreterTest, ActionsWithRefinements) {
  EXPECT_EQ(eval_mold("mold/all #(true)"), "\"#(true)\"");
  EXPECT_EQ(eval_mold("form 12"), "\"12\"");
  EXPECT_EQ(eval_mold("mold/part 12345 2"), "\"12\"");
  EXPECT_EQ(eval_error("mold/all/all 1"), Err::script_dup_refine);
  EXPECT_EQ(eval_error("mold/nothing 1"), Err::script_no_refine);
  EXPECT_EQ(eval_error("add 1"), Err::script_no_arg);
}

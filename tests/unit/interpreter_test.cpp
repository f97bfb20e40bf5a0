// The interpreter: expressions, operators left to right, set-words, paths,
// function calls with refinements, and the non-local exits.
#include "runtime/evaluator/interpreter.h"

#include "runtime/core/context.h"
#include "runtime/core/word.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

class InterpreterTest : public kiv::testing::RuntimeTest {
 protected:
  // Loads and evaluates [source]; answers the molded result.
  static std::string eval(const char* source) {
    Cell* text = string::push_new(64);
    string::append_c_string(text, source);
    Cell* code = stack::push(cells::none_value);
    lexer::load_block(code, *text);
    stack::NativeFrame frame;
    bool ok = interp::eval_block(*code, false);
    EXPECT_TRUE(ok) << source;
    if (!ok) interp::take_exit();
    Cell result = stack::top[-1];
    frame.close();
    stack::pop(3);
    return mold(result);
  }
  static Err eval_error(const char* source) {
    stack::Mark m = stack::mark();
    Err e = error_of([&] { eval(source); });
    stack::restore(m);
    return e;
  }
  // Makes the operators the library would define.
  static void define_operators() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* ops[][2] = {{"+", "add"}, {"-", "subtract"}, {"*", "multiply"}, {"/", "divide"}};
    for (auto& o : ops) {
      Cell action = *interp::word_value(word::load(o[1]));
      action.header = T_op | (type_of(action) << 16);
      Cell w = word::load(o[0]);
      word::set(&w, action);
    }
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    define_operators();
  }
};

}  // namespace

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
  for (const auto& c : cases) EXPECT_EQ(eval(c.source), c.result) << c.source;
}

TEST_F(InterpreterTest, SetWordsAndWords) {
  EXPECT_EQ(eval("x-t1: 10 x-t1 + 1"), "11");
  EXPECT_EQ(eval("a-t1: b-t1: 5 a-t1 + b-t1"), "10");
  EXPECT_EQ(eval(":x-t1"), "10");
  EXPECT_EQ(eval_error("never-set-word"), Err::script_no_value);
  EXPECT_EQ(eval_error("x-t2:"), Err::script_need_value);
  EXPECT_EQ(eval_error("x-t2: ()"), Err::script_need_value);
  EXPECT_EQ(eval_error("+ 1"), Err::script_no_op_arg);
}

TEST_F(InterpreterTest, ActionsWithRefinements) {
  EXPECT_EQ(eval("mold/all #(true)"), "\"#(true)\"");
  EXPECT_EQ(eval("form 12"), "\"12\"");
  EXPECT_EQ(eval("mold/part 12345 2"), "\"12\"");
  EXPECT_EQ(eval_error("mold/all/all 1"), Err::script_dup_refine);
  EXPECT_EQ(eval_error("mold/nothing 1"), Err::script_no_refine);
  EXPECT_EQ(eval_error("add 1"), Err::script_no_arg);
}

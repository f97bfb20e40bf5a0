// Shared set-up for the tests of the control, evaluation and function
// natives: source text is evaluated as a script's top level would be, and
// the outcome is compared as text, so that tables of cases read like Kiv.
#pragma once

#include <string>

#include "runtime/core/cycle.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

struct EvalCase {
  const char* source;
  const char* expected;  // the molded result, or "!" and the id of the error raised
};

class ControlNativesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    static bool done = false;
    if (done) return;
    done = true;
    // The base values and operators the library defines first.
    outcome(
        "none: make none! 0 true: make logic! 1 false: make logic! 0 "
        "+: make op! :add -: make op! :subtract *: make op! :multiply /: make op! :divide "
        "set to word! \"=\" make op! :equal? set to word! \"<\" make op! :lesser? "
        "set to word! \">\" make op! :greater?");
  }

  // Evaluates [source] at the top level: the molded result, "!" and the
  // error's id when an error escapes, or "!exit" when an exit is left
  // pending. The stacks are as they were afterwards.
  static std::string outcome(const char* source) {
    stack::Mark m = stack::mark();
    std::string out;
    try {
      Cell* text = string::push_new(64);
      string::append_c_string(text, source);
      Cell* code = stack::push(cells::none_value);
      lexer::load_block(code, *text);
      stack::NativeFrame frame;
      if (interp::eval_block(*code, false)) {
        Cell result = stack::top[-1];
        frame.close();
        out = mold(result);
      } else {
        interp::take_exit();
        out = "!exit";
      }
    } catch (const KivError& e) {
      cycle::reset();
      interp::take_exit();
      out = std::string("!") + error_info(e.id).name;
    }
    stack::restore(m);
    return out;
  }

  template <size_t N>
  static void check(const EvalCase (&cases)[N]) {
    for (const EvalCase& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
  }
};

}  // namespace kiv::testing

// Shared set-up for the binary! and bitset! tests: source text is loaded
// and evaluated at the top level (with the base values and operators the
// library would define), and the changes reported to owners are recorded.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/ownership.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class EvalTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    static bool done = false;
    if (!done) {
      done = true;
      eval(
          "none: make none! 0 true: make logic! 1 false: make logic! 0 "
          "set to word! \"=\" make op! :equal? set to word! \"<\" make op! :lesser? "
          "set to word! \">\" make op! :greater?");
    }
  }
  void TearDown() override {
    ownership::set_check_hook(nullptr);
    RuntimeTest::TearDown();
  }

  // Loads and evaluates [source]; answers its result, left on the data
  // stack until the test ends.
  static Cell* eval(const std::string& source) {
    Cell* text = string::push_new(64);
    string::append_c_string(text, source.c_str());
    Cell* code = stack::push(cells::none_value);
    lexer::load_block(code, *text);
    Cell* result = stack::push(cells::unset_value);
    {
      stack::NativeFrame frame;
      if (interp::eval_block(*code, false)) *result = stack::top[-1];
      else interp::take_exit();
    }
    stack::top = result + 1;
    return result;
  }
  static std::string eval_mold(const std::string& source) { return mold(*eval(source)); }
  static Err eval_error(const std::string& source) {
    stack::Mark m = stack::mark();
    Err e = error_of([&] { eval(source); });
    stack::restore(m);
    return e;
  }

  // Every owner report from now on, as "event index part".
  static std::vector<std::string>& reports() {
    static std::vector<std::string> list;
    return list;
  }
  static void record_reports() {
    reports().clear();
    ownership::set_check_hook([](const Cell*, ownership::Event e, const Cell*, int32_t index, int32_t part) {
      reports().push_back(std::string(ownership::event_name(e)) + " " + std::to_string(index) + " " +
                          std::to_string(part));
      return true;
    });
  }
};

}  // namespace kiv::testing

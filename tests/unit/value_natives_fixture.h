// Shared by the tests of the comparison, math, set, text and system
// natives: source evaluated at the top level as EvalTest does, and the
// text that print and prin hand to the value hooks.
#pragma once

#include <string>
#include <vector>

#include "runtime/datatypes/block.h"
#include "runtime/core/console_out.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class ValueNativesTest : public EvalTest {
 protected:
  void SetUp() override {
    EvalTest::SetUp();
    static bool hooked = false;
    if (!hooked) {
      hooked = true;
      console_out::add_print_hooks(capture, nullptr);
    }
    printed().clear();
  }

  // Every text handed to the value hooks since the test began, each
  // followed by "\n" when a line feed was asked for.
  static std::vector<std::string>& printed() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void capture(const Cell* text, int new_line) {
    printed().push_back(string::to_utf8(*text) + (new_line ? "\n" : ""));
  }
};

}  // namespace kiv::testing

// Shared set-up for tests that need the whole library: the runtime built
// and every library source evaluated but the last, the console's launch,
// which would read commands.
#pragma once

#include <string>

#include "library/boot.h"
#include "runtime/startup/startup.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class LibraryTest : public RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    boot_runtime();
    startup::boot_flag = 0;
    library::load_all(library::Launch::kNone);
  }

 public:
  // Evaluates [source] at the top level; answers its result in a
  // data-stack cell, where the collector keeps its node number up to date.
  static Cell* evaluate(const std::string& source) {
    Cell* result = stack::push(cells::none_value);
    Cell* code = stack::push(cells::none_value);
    library::load_text(source, code);
    stack::NativeFrame frame;
    bool ok = interp::eval_block(*code, false);
    EXPECT_TRUE(ok) << source;
    if (!ok) interp::take_exit();
    Cell got = stack::top[-1];
    frame.close();
    stack::top = code;
    *result = got;
    return result;
  }
};

}  // namespace kiv::testing

// Shared set-up for tests that make values: the runtime is built once per
// test program, and each test runs inside its own native frame.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/core/cell.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/stack.h"
#include "runtime/startup/startup.h"
#include "runtime/datatypes/string.h"

namespace kiv::testing {

inline void boot_runtime() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  startup::init_runtime();
  collector::active = true;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_runtime();
    saved_top_ = stack::top;
    saved_args_ = stack::arguments;
  }
  void TearDown() override {
    stack::top = saved_top_;
    stack::arguments = saved_args_;
  }

  // Molds or forms a value into UTF-8 text.
  static std::string mold(Cell v, bool all = false, int32_t part = -1) {
    Cell* slot = stack::push(v);
    std::string s = string::to_utf8(*actions::mold_new(slot, false, all, false, part));
    stack::pop(2);
    return s;
  }
  static std::string form(Cell v, int32_t part = -1) {
    Cell* slot = stack::push(v);
    std::string s = string::to_utf8(*actions::form_new(slot, part));
    stack::pop(2);
    return s;
  }

  // Runs an action whose operands are the frame's arguments; answers the
  // result cell's copy.
  static Cell run(int action, Cell a, Cell b = cells::unset_value) {
    stack::NativeFrame frame;
    stack::push(a);
    stack::push(b);
    actions::on_frame(action);
    frame.close();
    Cell r = *stack::last();
    stack::pop(1);
    return r;
  }

  // The id of the error that [f] raises, or Err::count when none.
  template <class F>
  static Err error_of(F&& f) {
    Cell* top = stack::top;
    Cell* args = stack::arguments;
    uint32_t depth = stack::frame_depth();
    try {
      f();
    } catch (const KivError& e) {
      stack::top = top;
      stack::arguments = args;
      stack::frames_top = stack::frames_bottom + depth;
      return e.id;
    }
    return Err::count;
  }

 private:
  Cell* saved_top_ = nullptr;
  Cell* saved_args_ = nullptr;
};

}  // namespace kiv::testing

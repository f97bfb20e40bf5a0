// Shared set-up of the map!, hash! and vector! tests: source text is loaded
// and evaluated at the top level, with the few base values and operators
// that the library would define made once.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class CollectionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    static bool done = false;
    if (done) return;
    done = true;
    eval(
        "none: make none! 0 true: make logic! 1 false: make logic! 0 "
        "+: make op! :add -: make op! :subtract *: make op! :multiply /: make op! :divide "
        "%: make op! :remainder "
        "set to word! \"=\" make op! :equal? set to word! \"==\" make op! :strict-equal? "
        "set to word! \"<\" make op! :lesser? set to word! \">\" make op! :greater?");
  }

  // Loads and evaluates [source] at the top level; answers its result,
  // which stays on the data stack until the test ends.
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
  static std::string eval_form(const std::string& source) { return form(*eval(source)); }
  static std::string eval_flat(const std::string& source) {
    Cell* slot = stack::push(*eval(source));
    std::string s = string::to_utf8(*actions::mold_new(slot, false, false, true));
    stack::pop(2);
    return s;
  }
  static Err eval_error(const std::string& source) {
    return error_of([&] { eval(source); });
  }

  // The numbers of the actions that values of type [t] support.
  static std::vector<int> supported_actions(TypeId t) {
    std::vector<int> out;
    for (int a = 1; a <= kActionCount; ++a)
      if (datatype::action_slot(t, a)) out.push_back(a);
    return out;
  }
  // The numbers from..to, for writing the expected lists.
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int a = from; a <= to; ++a) out.push_back(a);
    return out;
  }
  static std::vector<int> joined(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Cells in the buffer of a series, map or vector value.
  static uint32_t buffer_items(const Cell& v) { return memory::buffer_of(series_node(v))->length(); }
};

}  // namespace kiv::testing

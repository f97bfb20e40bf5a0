// Shared set-up of the tests of the comparison, math, set and text
// natives: code evaluated from text with the base values (none, true,
// false) and the arithmetic operators defined as the library defines them,
// results kept on the data stack, the error a piece of code raises, and
// the text that print and prin hand to the value hooks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/lexer/lexer.h"
#include "runtime/startup/console_out.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class ValueNativesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    define_base_words();
    printed().clear();
  }

  // Loads and evaluates [source]; answers its result, kept on the data
  // stack until the test ends.
  static Cell* eval(std::string_view source) {
    Cell* text = string::push_new(static_cast<uint32_t>(source.size()) + 1);
    string::append_bytes(text, source.data(), source.size());
    Cell* code = stack::push(cells::none_value);
    lexer::load_block(code, *text);
    Cell* out = stack::push(cells::unset_value);
    stack::NativeFrame frame;
    bool ok = interp::eval_block(*code, false);
    EXPECT_TRUE(ok) << source;
    if (!ok) interp::take_exit();
    Cell result = stack::top[-1];
    frame.close();
    *out = result;
    stack::top = out + 1;
    return out;
  }
  static std::string eval_mold(std::string_view source) { return mold(*eval(source)); }

  // The error [source] raises, or Err::count.
  static Err eval_error(std::string_view source) {
    stack::Mark m = stack::mark();
    Cell saved_code = interp::current_code;
    Err e = error_of([&] { eval(source); });
    stack::restore(m);
    interp::current_code = saved_code;
    return e;
  }

  static void set_global(std::string_view name, const Cell& value) {
    Cell w = word::load(name);
    word::set(&w, value);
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

  static void define_base_words() {
    static bool done = false;
    if (done) return;
    done = true;
    set_global("none", cells::none_value);
    set_global("true", cells::true_value);
    set_global("false", cells::false_value);
    const char* ops[][2] = {{"+", "add"}, {"-", "subtract"}, {"*", "multiply"}, {"/", "divide"}};
    for (auto& o : ops) {
      Cell action = *interp::word_value(word::load(o[1]));
      action.header = T_op | (type_of(action) << 16);
      set_global(o[0], action);
    }
    console_out::add_print_hooks(capture, nullptr);
  }
};

}  // namespace kiv::testing

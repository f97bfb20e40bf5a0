// Shared set-up of the tests of function values and typesets: blocks
// loaded from text, global values by name, functions made from text, and
// the argument of a raised error.
#pragma once

#include <string>
#include <string_view>

#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/string.h"
#include "runtime/lexer/lexer.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class CallableTest : public RuntimeTest {
 protected:
  // The block of values the text loads as, pushed on the data stack.
  static Cell* block_of(std::string_view text) {
    Cell* s = string::push_new(static_cast<uint32_t>(text.size()) + 1);
    string::append_bytes(s, text.data(), text.size());
    Cell* b = stack::push(cells::none_value);
    lexer::load_block(b, *s);
    return b;
  }

  // The first value the text loads as, pushed on the data stack.
  static Cell* value_of(std::string_view text) {
    Cell* b = block_of(text);
    return stack::push(*reinterpret_cast<Cell*>(memory::buffer_of(series_node(*b))->head_ptr()));
  }

  // The value of a global word.
  static Cell global(std::string_view name) {
    Cell w = word::load(name);
    return *word::get(&w);
  }
  static void set_global(std::string_view name, const Cell& value) {
    Cell w = word::load(name);
    word::set(&w, value);
  }

  // A function made from spec and body text (validated first, as the func
  // native does), pushed on the data stack.
  static Cell* func(std::string_view spec, std::string_view body) {
    Cell* s = value_of(spec);
    Cell* b = value_of(body);
    uint32_t flags = function::validate_spec(*s);
    return function::make(s, b, flags, memory::kNullNode);
  }

  // The spelling of the word given as first argument of the error that
  // [f] raises ("" when it raises none, or its argument is no word).
  template <class F>
  static std::string error_word(F&& f) {
    Cell* top = stack::top;
    Cell* args = stack::arguments;
    uint32_t depth = stack::frame_depth();
    try {
      f();
    } catch (const KivError& e) {
      stack::top = top;
      stack::arguments = args;
      stack::frames_top = stack::frames_bottom + depth;
      if (e.argc == 0 || !word::any_word_type(type_of(e.args[0]))) return "";
      return std::string(symbol::name_view(e.args[0].data2));
    }
    return "";
  }

  // The text of a block-like value's elements, molded without brackets.
  static std::string mold_only(const Cell& v) {
    Cell* slot = stack::push(v);
    std::string s = string::to_utf8(*actions::mold_new(slot, true));
    stack::pop(2);
    return s;
  }
};

}  // namespace kiv::testing

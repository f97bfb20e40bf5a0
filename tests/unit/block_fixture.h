// Helpers for tests that build series values: blocks of given cells,
// strings, words and binaries, all kept on the data stack until the test
// ends.
#pragma once

#include <initializer_list>
#include <string>

#include "runtime/core/memory.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/string.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class BlockTest : public RuntimeTest {
 protected:
  static Cell block_of(std::initializer_list<Cell> items, TypeId type = T_block) { return make_block(items, type); }
  static Cell text(const char* t) { return make_text(t); }
  static Cell bytes(std::initializer_list<uint8_t> items) { return *push_binary(items); }
  static Cell word(const char* name) { return word::load(name); }
  static Cell int_(int32_t n) { return cells::make_integer(n); }
  static int32_t integer_of(const Cell& c) { return static_cast<int32_t>(c.data2); }
  static Cell chr(uint32_t cp) { return Cell{T_char_, 0, cp, 0}; }
  // The same value with the new-line marker set.
  static Cell nl(Cell c) {
    set_new_line(c, true);
    return c;
  }
  static Cell at(Cell s, int32_t head) {
    s.data1 = static_cast<uint32_t>(head);
    return s;
  }
  static std::string text_of(const Cell& s) { return string::to_utf8(s); }
  // make (to with [to]) [type] of [spec]: the answer's copy.
  static Cell make_as(int type, Cell spec, bool to = false) { return converted(static_cast<TypeId>(type), spec, !to); }
};

}  // namespace kiv::testing

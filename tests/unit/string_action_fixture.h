// Shared set-up for the tests of string!'s searching and modifying
// actions: strings made from UTF-32 literals on the data stack, their
// characters read back, and small blocks of integers.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/core/case_folding.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/char.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/string_modify.h"
#include "tests/unit/runtime_fixture.h"

namespace kiv::testing {

class StringActionTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    unicode::init_case_folding();
  }

  // A new string on the data stack holding [text], each code point appended
  // at the tail (so the unit follows the append rule), of type [type], its
  // head at [head].
  static Cell* str(std::u32string_view text, int32_t head = 0, TypeId type = T_string) {
    Cell* s = string::push_new(16);
    for (char32_t c : text) string::append_char(s, c);
    cells::set_type(*s, type);
    s->data1 = static_cast<uint32_t>(head);
    return s;
  }

  // The characters from the head to the tail.
  static std::u32string chars(const Cell& s) {
    std::u32string out;
    for (uint32_t i = 0, n = string::length(s); i < n; ++i) out += static_cast<char32_t>(string::char_at(s, i));
    return out;
  }

  // The characters of the whole buffer.
  static std::u32string all_chars(const Cell& s) {
    std::u32string out;
    for (uint32_t i = 0, n = string::total_length(s); i < n; ++i)
      out += static_cast<char32_t>(string::char_at_index(s, i));
    return out;
  }

  static uint32_t unit_of(const Cell& s) { return memory::buffer_of(series_node(s))->unit(); }

  // A block of integers on the data stack.
  static Cell* ints(std::initializer_list<int32_t> values) {
    Cell* b = block::push_new(static_cast<int32_t>(values.size()));
    for (int32_t v : values) block::append_copy(b, cells::make_integer(v));
    return b;
  }

  // A vector! of [n] elements of [width] bytes and element type [element]
  // on the data stack, its data copied from [data].
  static Cell* vector(const void* data, uint32_t n, uint32_t width, TypeId element) {
    Cell* v = stack::push(cells::none_value);
    memory::Node node = memory::alloc_series(n, width, 0);
    memory::SeriesBuffer* buf = memory::buffer_of(node);
    std::memcpy(buf->data(), data, size_t{n} * width);
    buf->tail = n * width;
    set_series(*v, T_vector, node, 0, element);
    return v;
  }

  // A binary! of [bytes] on the data stack.
  static Cell* binary(std::initializer_list<uint8_t> bytes) { return push_binary(bytes); }
};

}  // namespace kiv::testing

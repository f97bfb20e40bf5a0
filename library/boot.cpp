#include "library/boot.h"

#include "library/sources.h"
#include "runtime/core/cells.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv::library {

void load_text(std::string_view text, Cell* out) {
  Cell* s = string::push_new(static_cast<uint32_t>(text.size() + 1));
  string::append_bytes(s, text.data(), text.size());
  lexer::load_block(out, *s);
  stack::pop(1);
}

int32_t find_header(const Cell& code, Cell* header) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(code));
  Cell* cells = reinterpret_cast<Cell*>(b->head_ptr());
  uint32_t n = b->length();
  static uint32_t kiv_symbol = symbol::make("Kiv");
  for (uint32_t i = static_cast<uint32_t>(series_head(code)); i + 1 < n; ++i) {
    if (has_type(cells[i], T_word) && symbol::resolve(cells[i].data2) == symbol::resolve(kiv_symbol) &&
        has_type(cells[i + 1], T_block)) {
      if (header) *header = cells[i + 1];
      return static_cast<int32_t>(i + 2);
    }
  }
  if (header) *header = cells::none_value;
  return -1;
}

void load_all() {
  for (int i = 0; i < kSourceCount; ++i) {
    Cell* code = stack::push(cells::none_value);
    load_text(std::string_view(kSources[i].text, kSources[i].size), code);
    int32_t start = find_header(*code, nullptr);
    if (start > 0) code->data1 = static_cast<uint32_t>(start);
    stack::NativeFrame frame;
    if (!interp::eval_block(*code, false)) interp::take_exit();
    frame.close();
    stack::pop(2);
  }
}

}  // namespace kiv::library

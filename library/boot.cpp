/*
 * Loads the library at start-up and runs it. load_all gathers one block per library source into a
 * rooted block: either lexed from the folder named by KIV_BOOT_SRC through lex_sources, which
 * follows load-order.txt, or read from the linked boot payload. It then evaluates the blocks in
 * order, each starting just past its `Kiv [...]` header as found by find_header. Raised errors
 * pass through to the caller.
 */
#include "library/boot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/kivbin.h"
#include "runtime/lexer/lexer.h"
#include "runtime/platform/platform.h"

namespace kiv::library {

void load_text(std::string_view text, Cell* out) {
  // The text goes into a string on the data stack so the lexer reads it from there; the pop drops
  // it once the block is in [out].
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
  // Stopping at i + 1 < n keeps cells[i + 1] inside the buffer. For `Kiv [title: "x"] print 1` at
  // head 0, the answer is 2.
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

namespace {

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

[[noreturn]] void cannot_open(const std::string& path) {
  Cell* name = string::push_new(static_cast<uint32_t>(path.size() + 1));
  string::append_bytes(name, path.data(), path.size());
  fire(Err::access_cannot_open, *name);
}

}  // namespace

void lex_sources(const std::string& folder, Cell* out, std::string* failed) {
  std::string list;
  if (!read_file(folder + "/load-order.txt", &list)) cannot_open(folder + "/load-order.txt");
  std::istringstream lines(list);
  std::string name;
  while (std::getline(lines, name)) {
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.empty() || name[0] == '#') continue;
    std::string text;
    if (!read_file(folder + "/" + name, &text)) cannot_open(folder + "/" + name);
    // Set before lexing, so a syntax error leaves [failed] naming this file; it is cleared only
    // after every file loads.
    if (failed) *failed = name;
    Cell* code = stack::push(cells::none_value);
    load_text(text, code);
    block::append_copy(out, *code);
    stack::pop(1);
  }
  if (failed) failed->clear();
}

void load_all(Launch launch) {
  collector::Root sources;
  Cell* list = sources.get();
  block::init_cell(list, 8);
  if (const char* folder = std::getenv("KIV_BOOT_SRC"); folder && *folder) {
    lex_sources(folder, list, nullptr);
  } else {
    size_t size = 0;
    // boot_payload is weak, so it is null when the payload unit is not linked; the process then
    // exits with status 1.
    const uint8_t* payload = boot_payload ? boot_payload(&size) : nullptr;
    if (!payload) {
      static const char kMessage[] = "Error: this program holds no boot payload\n";
      platform::write_stderr(kMessage, sizeof kMessage - 1);
      platform::exit_process(1);
    }
    kivbin::boot_load(payload, size, list);
  }
  // Functions made by the library count as compiled code for tracing,
  // until the last step (the console) says the library is loaded.
  function::making_library = true;
  int32_t n = block::length(*list);
  // With Launch::kNone the last source, the console's launch, is left unrun.
  if (launch == Launch::kNone && n > 0) --n;
  for (int32_t i = 0; i < n; ++i) {
    Cell* code = stack::push(*block::cell_at(*list, i));
    int32_t start = find_header(*code, nullptr);
    // Moves the block's position past the header; with no header (-1) the block is evaluated from
    // where it stands.
    if (start > 0) code->data1 = static_cast<uint32_t>(start);
    stack::NativeFrame frame;
    if (!interp::eval_block(*code, false)) interp::take_exit();
    frame.close();
    stack::pop(2);
  }
  function::making_library = false;
}

}  // namespace kiv::library

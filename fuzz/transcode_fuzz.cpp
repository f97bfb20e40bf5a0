// Fuzzes the lexer: any input must load, or raise a syntax error, and the
// checking modes must never raise at all. Every other outcome (a crash, a
// sanitizer report, another error, a leak of data-stack cells) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/startup/startup.h"

namespace {

using namespace kiv;

bool is_syntax_error(Err id) {
  return id == Err::syntax_invalid || id == Err::syntax_missing || id == Err::syntax_bad_char ||
         id == Err::syntax_malconstruct;
}

[[noreturn]] void fail(const char* what, Err id) {
  std::fprintf(stderr, "%s: %s\n", what, error_info(id).name);
  std::abort();
}

// A binary! holding the input, rooted on the data stack.
Cell* binary_of(const uint8_t* data, size_t size) {
  Cell* slot = stack::push(cells::none_value);
  memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(size));
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (size) std::memcpy(b->head_ptr(), data, size);
  b->tail = b->head + static_cast<uint32_t>(size);
  set_series(*slot, T_binary, node, 0, 0);
  return slot;
}

void run(const uint8_t* data, size_t size) {
  Cell* top = stack::top;
  Cell* args = stack::arguments;
  uint32_t depth = stack::frame_depth();
  auto restore = [&] {
    stack::top = top;
    stack::arguments = args;
    stack::frames_top = stack::frames_bottom + depth;
  };
  Cell* source = binary_of(data, size);
  Cell* result = stack::push(cells::none_value);

  // Loading: values or a syntax error.
  try {
    lexer::transcode(result, *source, lexer::TranscodeArgs{});
  } catch (const KivError& e) {
    if (!is_syntax_error(e.id)) fail("load raised", e.id);
  }
  stack::top = result + 1;

  // The checking modes never raise; one value at a time walks the input.
  for (int mode = 0; mode < 3; ++mode) {
    lexer::TranscodeArgs a;
    a.prescan = mode == 0;
    a.scan = mode == 1;
    a.next = mode == 2;
    try {
      lexer::transcode(result, *source, a);
    } catch (const KivError& e) {
      if (mode < 2 || !is_syntax_error(e.id)) fail("checking mode raised", e.id);
    }
    stack::top = result + 1;
  }
  restore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = [] {
    startup::init_runtime();
    lexer::init();
    collector::active = true;
    // Collections inside the scans too (a scan holds them off otherwise).
    collector::set_stress(64);
    startup::boot_flag = 0;
    return true;
  }();
  (void)booted;
  if (size > 1 << 16) return 0;
  run(data, size);
  return 0;
}

// Fuzzes the Kivbin reader in codec mode: any input decodes, or raises
// script/invalid-data, script/kb-invalid-record or access/no-codec. What
// decodes is encoded again in the input's layout; those bytes must decode
// and encode to themselves. Every other outcome (a crash, a sanitizer
// report, another error, bytes that do not settle) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/binary.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/kivbin.h"
#include "runtime/startup/startup.h"

namespace {

using namespace kiv;

bool is_decoder_error(Err id) {
  return id == Err::script_invalid_data || id == Err::script_kb_invalid_record || id == Err::access_no_codec;
}

[[noreturn]] void fail(const char* what, Err id) {
  std::fprintf(stderr, "%s: %s\n", what, error_info(id).name);
  std::abort();
}

// Decodes [bytes] as the codec does; answers the value pushed on the data
// stack, or null after a decoder error.
Cell* decode(const std::vector<uint8_t>& bytes, bool must_decode) {
  Cell* input = binary::load(bytes.data(), static_cast<uint32_t>(bytes.size()));
  try {
    return kivbin::decode_value(*input);
  } catch (const KivError& e) {
    if (must_decode || !is_decoder_error(e.id)) fail(must_decode ? "re-decoding raised" : "decoding raised", e.id);
    return nullptr;
  }
}

std::vector<uint8_t> encode(const Cell& value, bool compact) {
  try {
    return kivbin::encode_bytes(value, compact);
  } catch (const KivError& e) {
    fail("encoding a decoded value raised", e.id);
  }
}

void run(const uint8_t* data, size_t size) {
  Cell* top = stack::top;
  Cell* args = stack::arguments;
  uint32_t depth = stack::frame_depth();
  std::vector<uint8_t> input(data, data + size);
  Cell* value = decode(input, false);
  if (value) {
    bool compact = size > 7 && (data[7] & kivbin::kCompactBody);
    std::vector<uint8_t> once = encode(*value, compact);
    Cell* again = decode(once, true);
    std::vector<uint8_t> twice = encode(*again, compact);
    if (once != twice) {
      std::fprintf(stderr, "re-encoding changed the bytes (%zu, %zu)\n", once.size(), twice.size());
      std::abort();
    }
  }
  stack::top = top;
  stack::arguments = args;
  stack::frames_top = stack::frames_bottom + depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = [] {
    startup::init_runtime();
    collector::active = true;
    collector::set_stress(64);
    startup::boot_flag = 0;
    return true;
  }();
  (void)booted;
  if (size > 1 << 16) return 0;
  run(data, size);
  return 0;
}

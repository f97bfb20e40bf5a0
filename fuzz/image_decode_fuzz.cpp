// Fuzzes the image decoders from memory: any input must decode to an
// image, decode to nothing (an unknown signature) or raise
// access/bad-media; a decoded image must survive a BMP round trip with
// the same pixels. Every other outcome (a crash, a sanitizer report,
// another error) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/image.h"
#include "runtime/datatypes/image_backend.h"
#include "runtime/core/stack.h"
#include "runtime/startup/startup.h"

namespace {

using namespace kiv;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void run(const uint8_t* data, size_t size) {
  stack::Mark mark = stack::mark();
  Cell* source = binary::load(data, static_cast<uint32_t>(size));
  try {
    Cell* img = image::decode_binary(*source);
    if (has_type(*img, T_image) && image::pixel_count(*img) <= 4096) {
      Cell* encoded = image::encode(img, nullptr, image_backend::kBmp);
      Cell* again = image::decode_binary(*encoded);
      if (!has_type(*again, T_image) || again->data3 != img->data3) fail("BMP round trip changed the size");
      const uint32_t* a = image_backend::lock(*img, false);
      const uint32_t* b = image_backend::lock(*again, false);
      if (std::memcmp(a, b, static_cast<size_t>(image::pixel_count(*img)) * 4) != 0)
        fail("BMP round trip changed the pixels");
    }
  } catch (const KivError& e) {
    if (e.id != Err::access_bad_media) {
      std::fprintf(stderr, "decode raised %s\n", error_info(e.id).name);
      std::abort();
    }
  }
  stack::restore(mark);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool booted = [] {
    startup::init_runtime();
    collector::active = true;
    collector::set_stress(64);
    startup::boot_flag = 0;
    // Hostile headers may claim any size: keep decoded images small.
    image_backend::set_decode_limit(1u << 22);
    return true;
  }();
  (void)booted;
  if (size > 1 << 20) return 0;
  run(data, size);
  return 0;
}

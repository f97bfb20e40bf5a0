// Image records of Kivbin: the codec's image hooks filled in from image!.
// The record body is the size and the pixels in B, G, R, A order from the
// first pixel; the head is the codec's to write and read.
#include <cstring>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/image.h"
#include "runtime/io/kivbin/kivbin.h"

namespace kiv::kivbin {

namespace {

void write_image(const Cell& img, uint32_t* width, uint32_t* height, std::vector<uint8_t>* pixels) {
  // The plain payload is one word of size and then the pixels: keep the
  // pixels only, the codec writes the size in its own layout.
  std::vector<uint8_t> payload;
  image::write_payload(img, payload, false);
  *width = image::width(img);
  *height = image::height(img);
  pixels->insert(pixels->end(), payload.begin() + 4, payload.end());
}

void read_image(Cell* out, uint32_t width, uint32_t height, const uint8_t* pixels, int32_t head) {
  uint64_t bytes = uint64_t{width} * height * 4;
  std::vector<uint8_t> payload(4 + bytes);
  uint32_t word = width | height << 16;
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<uint8_t>(word >> (8 * i));
  if (bytes) std::memcpy(payload.data() + 4, pixels, bytes);
  if (!image::read_payload(payload.data(), payload.size(), false, out)) fire(Err::access_no_codec, cells::make_datatype(T_image));
  out->data1 = static_cast<uint32_t>(head);
}

}  // namespace

void install_image_records() {
  image_hooks.write = write_image;
  image_hooks.read = read_image;
}

}  // namespace kiv::kivbin

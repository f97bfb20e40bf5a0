// BMP files, read and written by our own code: 1, 4 and 8-bit palettes,
// 16, 24 and 32-bit pixels with or without bit fields, RLE4 and RLE8,
// rows bottom-up or top-down; core, info and the later header sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/datatypes/image_codecs.h"

namespace kiv::image_bmp {

// A status of image_codecs.h; on success [out] owns malloc'd pixels.
int decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out);
// Opaque images as 24-bit rows, the others as 32-bit rows with an alpha
// bit field.
void encode(const uint32_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace kiv::image_bmp

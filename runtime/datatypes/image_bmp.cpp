#include "runtime/datatypes/image_bmp.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace kiv::image_bmp {

namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// One channel of a bit-field pixel, scaled to 8 bits (0 for an empty
// mask). Masks need not be contiguous at the top: the bits are counted
// from the lowest set bit.
struct Field {
  uint32_t mask = 0, shift = 0, max = 0;
  explicit Field(uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = static_cast<uint32_t>(std::countr_zero(m));
    max = m >> shift;
  }
  uint32_t operator()(uint32_t pixel) const {
    if (!max) return 0;
    return static_cast<uint32_t>(uint64_t{(pixel & mask) >> shift} * 255 / max);
  }
};

struct Header {
  uint32_t offset;       // of the pixel data
  uint32_t header_size;  // of the DIB header
  int64_t width, height;
  uint32_t bits, compression, colours_used;
  uint32_t masks[4];  // red, green, blue, alpha
  bool has_masks;
};

bool read_header(const uint8_t* d, size_t size, Header& h) {
  if (size < 26 || d[0] != 'B' || d[1] != 'M') return false;
  h = Header{};
  h.offset = u32(d + 10);
  h.header_size = u32(d + 14);
  const uint8_t* x = d + 14;
  if (h.header_size == 12) {
    h.width = u16(x + 4);
    h.height = static_cast<int16_t>(u16(x + 6));
    h.bits = u16(x + 10);
    h.compression = kRgb;
    return true;
  }
  if (h.header_size < 40 || h.header_size > size - 14) return false;
  h.width = static_cast<int32_t>(u32(x + 4));
  h.height = static_cast<int32_t>(u32(x + 8));
  h.bits = u16(x + 14);
  h.compression = u32(x + 16);
  h.colours_used = u32(x + 32);
  if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
    // Masks follow an info header, or lie inside a larger one.
    size_t count = h.compression == kAlphaBitFields ? 4 : 3;
    const uint8_t* m = x + 40;
    if (h.header_size < 52 && 14 + 40 + count * 4 > size) return false;
    for (size_t i = 0; i < count; ++i) h.masks[i] = u32(m + 4 * i);
    if (h.header_size >= 56) h.masks[3] = u32(m + 12);
    h.has_masks = true;
  }
  return true;
}

// Where the palette starts: after the header, and after the masks that
// follow an info header.
size_t palette_offset(const Header& h) {
  size_t at = 14 + size_t{h.header_size};
  if (h.header_size == 40 && h.has_masks) at += h.compression == kAlphaBitFields ? 16 : 12;
  return at;
}

// Decodes RLE8 or RLE4 data into palette indexes, bottom-up rows. Data
// that ends early leaves the rest at index 0; runs past the right edge
// or the top are dropped.
void decode_rle(const uint8_t* p, const uint8_t* end, bool four, uint32_t width, uint32_t height, uint8_t* indexes) {
  uint32_t x = 0, y = 0;  // y counts from the bottom row
  auto put = [&](uint8_t v) {
    if (x < width && y < height) indexes[size_t{y} * width + x] = v;
    ++x;
  };
  while (p + 2 <= end && y < height) {
    uint8_t n = p[0], v = p[1];
    p += 2;
    if (n) {
      for (uint32_t i = 0; i < n; ++i) put(four ? (i & 1 ? v & 0x0F : v >> 4) : v);
      continue;
    }
    if (v == 0) {  // end of line
      x = 0;
      ++y;
    } else if (v == 1) {  // end of bitmap
      return;
    } else if (v == 2) {  // delta
      if (p + 2 > end) return;
      x += p[0];
      y += p[1];
      p += 2;
    } else {  // a run of v literal indexes, padded to 16 bits
      size_t bytes = four ? (v + 1u) / 2 : v;
      if (static_cast<size_t>(end - p) < bytes) return;
      for (uint32_t i = 0; i < v; ++i) put(four ? (i & 1 ? p[i / 2] & 0x0F : p[i / 2] >> 4) : p[i]);
      p += bytes + (bytes & 1);
    }
  }
}

}  // namespace

int decode(const uint8_t* d, size_t size, uint64_t max_pixels, kiv_img* out) {
  Header h;
  if (!read_header(d, size, h)) return KIV_IMG_BAD;
  bool top_down = h.height < 0;
  int64_t height = top_down ? -h.height : h.height;
  int64_t width = h.width;
  if (width <= 0 || height <= 0 || width > KIV_IMG_MAX_SIDE || height > KIV_IMG_MAX_SIDE ||
      static_cast<uint64_t>(width * height) > max_pixels)
    return KIV_IMG_BAD;
  uint32_t w = static_cast<uint32_t>(width), hh = static_cast<uint32_t>(height);
  bool rle = h.compression == kRle8 || h.compression == kRle4;
  switch (h.bits) {
    case 1:
    case 4:
    case 8:
      if (h.compression != kRgb && !(h.compression == kRle8 && h.bits == 8) &&
          !(h.compression == kRle4 && h.bits == 4))
        return KIV_IMG_BAD;
      break;
    case 16:
    case 32:
      if (h.compression != kRgb && !h.has_masks) return KIV_IMG_BAD;
      break;
    case 24:
      if (h.compression != kRgb) return KIV_IMG_BAD;
      break;
    default:
      return KIV_IMG_BAD;
  }
  if (rle && top_down) return KIV_IMG_BAD;
  if (h.offset >= size) return KIV_IMG_BAD;

  // The palette, as opaque pixel words; missing entries are black.
  uint32_t palette[256];
  for (uint32_t& c : palette) c = 0xFF000000u;
  if (h.bits <= 8) {
    uint32_t count = h.colours_used && h.colours_used < (1u << h.bits) ? h.colours_used : 1u << h.bits;
    size_t entry = h.header_size == 12 ? 3 : 4;
    size_t at = palette_offset(h);
    for (uint32_t i = 0; i < count && at + entry <= size && at + entry <= h.offset; ++i, at += entry)
      palette[i] = 0xFF000000u | d[at + 2] << 16 | d[at + 1] << 8 | d[at];
  }

  auto* pixels = static_cast<uint32_t*>(std::malloc(size_t{w} * hh * 4));
  if (!pixels) return KIV_IMG_NOMEM;
  // Row r of the file is image row [target_row(r)].
  auto target = [&](uint32_t r) { return pixels + size_t{top_down ? r : hh - 1 - r} * w; };

  if (rle) {
    auto* indexes = static_cast<uint8_t*>(std::calloc(size_t{w} * hh, 1));
    if (!indexes) {
      std::free(pixels);
      return KIV_IMG_NOMEM;
    }
    decode_rle(d + h.offset, d + size, h.compression == kRle4, w, hh, indexes);
    for (uint32_t r = 0; r < hh; ++r) {
      uint32_t* row = target(r);
      for (uint32_t x = 0; x < w; ++x) row[x] = palette[indexes[size_t{r} * w + x]];
    }
    std::free(indexes);
  } else {
    uint64_t stride = (uint64_t{w} * h.bits + 31) / 32 * 4;
    if (stride * hh > size - h.offset) {
      std::free(pixels);
      return KIV_IMG_BAD;
    }
    uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
    if (!h.has_masks && h.bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    if (!h.has_masks && h.bits == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    Field red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    // Plain 32-bit rows may carry alpha in their fourth byte; when every
    // one of those bytes is 0 they carry nothing and the image is opaque.
    bool plain32 = h.bits == 32 && !h.has_masks;
    bool plain32_alpha = false;
    for (uint32_t r = 0; r < hh; ++r) {
      const uint8_t* s = d + h.offset + stride * r;
      uint32_t* row = target(r);
      for (uint32_t x = 0; x < w; ++x) {
        switch (h.bits) {
          case 1: row[x] = palette[(s[x / 8] >> (7 - x % 8)) & 1]; break;
          case 4: row[x] = palette[(s[x / 2] >> (x & 1 ? 0 : 4)) & 0x0F]; break;
          case 8: row[x] = palette[s[x]]; break;
          case 24: row[x] = 0xFF000000u | s[3 * x + 2] << 16 | s[3 * x + 1] << 8 | s[3 * x]; break;
          default: {
            uint32_t v = h.bits == 16 ? u16(s + 2 * x) : u32(s + 4 * x);
            uint32_t a = masks[3] ? alpha(v) : 255;
            if (plain32) {
              a = v >> 24;
              if (a) plain32_alpha = true;
            }
            row[x] = a << 24 | red(v) << 16 | green(v) << 8 | blue(v);
          }
        }
      }
    }
    if (plain32 && !plain32_alpha)
      for (size_t i = 0, n = size_t{w} * hh; i < n; ++i) pixels[i] |= 0xFF000000u;
  }
  out->width = w;
  out->height = hh;
  out->pixels = pixels;
  return KIV_IMG_OK;
}

void encode(const uint32_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  size_t n = size_t{width} * height;
  bool opaque = true;
  for (size_t i = 0; i < n && opaque; ++i)
    if ((pixels[i] >> 24) != 0xFF) opaque = false;
  uint32_t bits = opaque ? 24 : 32;
  uint32_t header = opaque ? 40 : 108;
  uint64_t stride = (uint64_t{width} * bits + 31) / 32 * 4;
  uint64_t data = stride * height;
  uint32_t offset = 14 + header;
  out.assign(offset + data, 0);
  uint8_t* p = out.data();
  auto put16 = [](uint8_t* at, uint32_t v) { at[0] = static_cast<uint8_t>(v), at[1] = static_cast<uint8_t>(v >> 8); };
  auto put32 = [](uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  p[0] = 'B';
  p[1] = 'M';
  put32(p + 2, static_cast<uint32_t>(out.size()));
  put32(p + 10, offset);
  uint8_t* x = p + 14;
  put32(x, header);
  put32(x + 4, width);
  put32(x + 8, height);  // positive: rows bottom-up
  put16(x + 12, 1);
  put16(x + 14, bits);
  put32(x + 16, opaque ? kRgb : kBitFields);
  put32(x + 20, static_cast<uint32_t>(data));
  put32(x + 24, 2835);  // 72 dots per inch
  put32(x + 28, 2835);
  if (!opaque) {
    put32(x + 40, 0x00FF0000);
    put32(x + 44, 0x0000FF00);
    put32(x + 48, 0x000000FF);
    put32(x + 52, 0xFF000000);
    put32(x + 56, 0x73524742);  // colour space "sRGB"
  }
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t* row = pixels + size_t{height - 1 - r} * width;
    uint8_t* s = p + offset + stride * r;
    if (opaque) {
      for (uint32_t i = 0; i < width; ++i) {
        s[3 * i] = static_cast<uint8_t>(row[i]);
        s[3 * i + 1] = static_cast<uint8_t>(row[i] >> 8);
        s[3 * i + 2] = static_cast<uint8_t>(row[i] >> 16);
      }
    } else {
      std::memcpy(s, row, size_t{width} * 4);
    }
  }
}

}  // namespace kiv::image_bmp

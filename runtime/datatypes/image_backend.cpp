/*
 * Keeps the pixels of image values in malloc'd Stores that live outside the series heap; each
 * record buffer holds only its Store's address, and the Store is registered as an external
 * resource, so the collector's check keeps it while the record is reached and the sweep finalizes
 * it otherwise. init must run first, since it registers the resource type that make_record files
 * every Store under. Each Store holds a straight buffer and a converted buffer (straight or
 * premultiplied), and its flags say which one is current, so converted_of and straight_of rebuild
 * a buffer lazily from the other when asked. Decoding sniffs the signature and hands the bytes to
 * the matching codec; encoding reads the straight layout. A renderer bitmap cached per Store is
 * released whenever the pixels change, and also when a collection finds it was not fetched since
 * the previous one.
 */
#include "runtime/datatypes/image_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/image_bmp.h"
#include "runtime/datatypes/image_codecs.h"
#include "runtime/datatypes/libraries.h"
#include "runtime/datatypes/tuple.h"
#include "runtime/platform/platform.h"
#include "runtime/core/console_out.h"
#include "runtime/base/externals.h"

namespace kiv::image_backend {

namespace {

using memory::Node;

// Set by init; make_record registers every Store under this type.
int g_resource_type = 0;
// Files claim their own size: a few bytes may ask for 65535 x 65535
// pixels (16 GiB). Decoding refuses more than 2^28 pixels (1 GiB) as
// damage rather than letting such a file take all memory.
uint64_t g_decode_limit = uint64_t{1} << 28;
// While null, drop_device still forgets a device bitmap but has nothing to call to free it.
DeviceRelease g_device_release = nullptr;

// ---- Pixel buffers ---------------------------------------------------------

// A new buffer of [count] words; a failed allocation raises
// internal/no-memory.
uint32_t* new_pixels(size_t count) {
  // At least one word is allocated, so a null answer always means failure: a count of 0 still asks
  // for 4 bytes.
  auto* p = static_cast<uint32_t*>(std::malloc(std::max<size_t>(count, 1) * 4));
  if (!p) fire(Err::internal_no_memory);
  return p;
}

uint32_t* copy_pixels(const uint32_t* from, size_t count) {
  uint32_t* p = new_pixels(count);
  std::memcpy(p, from, count * 4);
  return p;
}

// a x b / 255, rounded.
inline uint32_t mul255(uint32_t a, uint32_t b) {
  // Exact rounded division by 255 without a divide: for 255 x 255, t is 65153, and (254 + 65153)
  // >> 8 gives 255; for 128 x 255 it gives 128.
  uint32_t t = a * b + 128;
  return ((t >> 8) + t) >> 8;
}

inline uint32_t premultiply(uint32_t w) {
  uint32_t a = w >> 24;
  // Opaque words are the same in both layouts, so the arithmetic is skipped.
  if (a == 255) return w;
  return a << 24 | mul255(w >> 16 & 0xFF, a) << 16 | mul255(w >> 8 & 0xFF, a) << 8 | mul255(w & 0xFF, a);
}

inline uint32_t unpremultiply(uint32_t w) {
  uint32_t a = w >> 24;
  if (a == 255) return w;
  // A fully transparent word carries no recoverable colour and becomes 0.
  if (a == 0) return 0;
  // Rounded inverse of premultiply, clamped for colour values above alpha: c 64 with a 128 gives
  // (16320 + 64) / 128 = 128.
  auto channel = [a](uint32_t c) { return std::min<uint32_t>((c * 255 + a / 2) / a, 255); };
  return a << 24 | channel(w >> 16 & 0xFF) << 16 | channel(w >> 8 & 0xFF) << 8 | channel(w & 0xFF);
}

// A copy of [from] in the layout asked for.
uint32_t* convert(const uint32_t* from, size_t count, bool from_premultiplied, bool to_premultiplied) {
  uint32_t* p = new_pixels(count);
  if (from_premultiplied == to_premultiplied) std::memcpy(p, from, count * 4);
  else if (to_premultiplied) std::transform(from, from + count, p, premultiply);
  else std::transform(from, from + count, p, unpremultiply);
  return p;
}

inline size_t pixel_count(const Store* s) { return size_t{s->width} * s->height; }

void drop_device(Store* s) {
  // The callback runs only when both a bitmap and a release function exist; the pointer is cleared
  // either way.
  if (s->device && g_device_release) g_device_release(s->device);
  s->device = nullptr;
}

void free_buffers(Store* s) {
  // The Store stays allocated with its flags; with both buffers null, converted_of and straight_of
  // raise access/bad-media afterwards.
  std::free(s->straight);
  std::free(s->converted);
  s->straight = s->converted = nullptr;
  drop_device(s);
}

// ---- The registry and the collector ------------------------------------------

void finalize(externals::Handle handle) {
  auto* s = reinterpret_cast<Store*>(handle);
  free_buffers(s);
  std::free(s);
}

// Runs in every collection after marking: a Store whose record buffer was
// reached (by a cell, a root or the native stack) is kept; the sweep
// finalizes the others. A device bitmap not fetched since the previous
// collection is dropped.
void check_store(externals::Handle handle) {
  auto* s = reinterpret_cast<Store*>(handle);
  // The collector may have moved the record; s->node is refreshed so the Store keeps pointing at
  // its record.
  Node n = collector::moved(s->node);
  if (!collector::is_marked(n)) return;
  s->node = n;
  // Marking the registry entry is what keeps the Store from the sweep; the device ageing below
  // runs only when that succeeds.
  if (!externals::mark(s->resource, 0)) return;
  // One collection clears the used flag and the next one drops the bitmap, so a cached bitmap
  // lasts until a whole collection passes without a fetch.
  if (s->flags & kDeviceUsed) s->flags &= ~kDeviceUsed;
  else drop_device(s);
}

void check_stores() { externals::for_each_of_type(g_resource_type, check_store); }

// ---- Layouts ----------------------------------------------------------------------

Store* store_of_cell(const Cell& image) { return image.data2 ? store_of(image.data2) : nullptr; }

// The converted buffer of [s] in the asked layout (see get_bitmap).
const uint32_t* converted_of(Store* s, bool premultiplied) {
  bool is_premultiplied = (s->flags & kPremultiplied) != 0;
  // The current buffer is returned without copying when nothing was written into the straight one
  // since and its layout already matches.
  if (s->converted && !(s->flags & kConvertedStale) && is_premultiplied == premultiplied) return s->converted;
  uint32_t* fresh;
  // The straight buffer is the preferred source because it is never premultiplied; otherwise the
  // converted buffer is translated from its own layout.
  if (s->straight) fresh = convert(s->straight, pixel_count(s), false, premultiplied);
  else if (s->converted) fresh = convert(s->converted, pixel_count(s), is_premultiplied, premultiplied);
  else fire(Err::access_bad_media);
  std::free(s->converted);
  s->converted = fresh;
  // The device bitmap was made from the old converted pixels, which are freed here.
  drop_device(s);
  // Clearing kRealised records that the drawing target handed out earlier no longer exists.
  s->flags &= ~(kConvertedStale | kRealised);
  s->flags = premultiplied ? s->flags | kPremultiplied : s->flags & ~kPremultiplied;
  return s->converted;
}

uint32_t* straight_of(Store* s) {
  // A draw into the converted buffer invalidates the straight one, forcing the rebuild below.
  if (s->flags & kStraightStale) s->flags &= ~(kStraightStale | kStraightValid);
  if ((s->flags & kStraightValid) && s->straight) return s->straight;
  if (!s->converted) fire(Err::access_bad_media);
  uint32_t* fresh = convert(s->converted, pixel_count(s), (s->flags & kPremultiplied) != 0, false);
  std::free(s->straight);
  s->straight = fresh;
  // kConvertedStale is left as it is, because the converted buffer still shows the same picture.
  s->flags |= kStraightValid;
  return s->straight;
}

// load_file keeps the decoded pixels as a valid straight buffer, load_memory as a converted buffer
// in straight layout (flags 0).
Node record_of(kiv_img& img, bool straight) {
  return straight ? make_record(nullptr, img.pixels, kStraightValid, img.width, img.height)
                  : make_record(img.pixels, nullptr, 0, img.width, img.height);
}

// Binds the library of [format] (BMP has none).
void need_codec(int format) {
  using libraries::LibraryGroup;
  switch (format) {
    case kPng: libraries::need(LibraryGroup::png); break;
    case kGif: libraries::need(LibraryGroup::gif); break;
    case kJpeg: libraries::need(LibraryGroup::jpeg); break;
    case kTiff: libraries::need(LibraryGroup::tiff); break;
    default: break;
  }
}

// Decodes [bytes] into [img]; answers false for data that is not an image
// of a known format or cannot be decoded.
bool decode(const uint8_t* bytes, size_t length, kiv_img* img) {
  int status;
  // An unknown signature (-1) binds no library and reaches the default case.
  int format = sniff(bytes, length);
  need_codec(format);
  switch (format) {
    case kBmp: status = image_bmp::decode(bytes, length, g_decode_limit, img); break;
    case kPng: status = kiv_png_decode(bytes, length, g_decode_limit, img); break;
    case kGif: status = kiv_gif_decode(bytes, length, g_decode_limit, img); break;
    case kJpeg: status = kiv_jpeg_decode(bytes, length, g_decode_limit, img); break;
    case kTiff: status = kiv_tiff_decode(bytes, length, g_decode_limit, img); break;
    default: return false;
  }
  // Running out of memory raises, instead of being reported as undecodable data.
  if (status == KIV_IMG_NOMEM) fire(Err::internal_no_memory);
  return status == KIV_IMG_OK;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

void init() {
  g_resource_type = externals::register_type("image", finalize);
  collector::add_resource_check(check_stores);
}

// The buffers belong to the record from the call onwards; every failure path frees them.
Node make_record(uint32_t* converted, uint32_t* straight, uint32_t flags, uint32_t width, uint32_t height) {
  auto* s = static_cast<Store*>(std::malloc(sizeof(Store)));
  if (!s) {
    std::free(converted);
    std::free(straight);
    fire(Err::internal_no_memory);
  }
  *s = Store{flags, width, height, 0, -1, straight, converted, nullptr};
  Node node;
  try {
    // The allocation may collect while the Store is not yet registered, so a failure has to
    // finalize it here.
    node = memory::alloc_bytes(sizeof(Store*));
  } catch (...) {
    finalize(reinterpret_cast<externals::Handle>(s));
    throw;
  }
  memory::SeriesBuffer* b = memory::buffer_of(node);
  // The Store address is the whole record content; store_of reads it back with the same memcpy.
  std::memcpy(b->head_ptr(), &s, sizeof s);
  b->tail = b->head + sizeof s;
  s->node = node;
  // Registration happens after s->node is set, because check_store reads that node.
  s->resource = externals::store(reinterpret_cast<externals::Handle>(s), g_resource_type);
  return node;
}

Store* store_of(Node node) {
  if (!node) return nullptr;
  Store* s;
  std::memcpy(&s, memory::buffer_of(node)->head_ptr(), sizeof s);
  return s;
}

uint32_t width(Node node) { return store_of(node)->width; }
uint32_t height(Node node) { return store_of(node)->height; }

// ---- Layouts ----------------------------------------------------------------------

const uint32_t* get_bitmap(const Cell& image, bool premultiplied) {
  Store* s = store_of_cell(image);
  return s ? converted_of(s, premultiplied) : nullptr;
}

uint32_t* get_premultiplied_bitmap(const Cell& image) {
  Store* s = store_of_cell(image);
  if (!s) return nullptr;
  // Makes the converted buffer premultiplied before the straight buffer is dropped.
  converted_of(s, true);
  if (!(s->flags & kRealised)) s->flags |= kRealised;
  if (s->straight) {
    std::free(s->straight);
    s->straight = nullptr;
    // With the flags set to exactly these two, kStraightValid is gone, so straight_of later
    // rebuilds from the drawing target.
    s->flags = kRealised | kPremultiplied;
  }
  return s->converted;
}

uint32_t* get_straight_bitmap(Node node) {
  Store* s = store_of(node);
  if (!s) fire(Err::access_bad_media);
  return straight_of(s);
}

void mark_drawn(const Cell& image) {
  if (Store* s = store_of_cell(image)) {
    // The next straight_of rebuilds the straight pixels from the drawn buffer.
    s->flags |= kStraightStale;
    drop_device(s);
  }
}

// ---- Pixel access -------------------------------------------------------------------

uint32_t* lock(const Cell& image, bool write) {
  Store* s = store_of_cell(image);
  if (!s) fire(Err::access_bad_media);
  uint32_t* p = straight_of(s);
  if (write) {
    // Writing through the straight pointer makes the next converted_of rebuild from it.
    s->flags |= kConvertedStale;
    drop_device(s);
  }
  return p;
}

uint32_t get_pixel(Node node, uint32_t index) { return get_straight_bitmap(node)[index]; }

void set_pixel(Node node, uint32_t index, uint32_t word) {
  Store* s = store_of(node);
  if (!s) fire(Err::access_bad_media);
  straight_of(s)[index] = word;
  // Same rule as lock: the converted buffer and the device bitmap no longer match.
  s->flags |= kConvertedStale;
  drop_device(s);
}

// ---- Decoding ------------------------------------------------------------------------

int sniff(const uint8_t* b, size_t n) {
  // Each test checks the length before reading, so short input never reads past its end; the first
  // match wins.
  if (n >= 4 && b[0] == 137 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return kPng;
  if (n >= 3 && b[0] == 255 && b[1] == 216 && b[2] == 255) return kJpeg;
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return kBmp;
  if (n >= 6 && std::memcmp(b, "GIF8", 4) == 0 && (b[4] == '7' || b[4] == '9') && b[5] == 'a') return kGif;
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == '*' && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == '*')))
    return kTiff;
  return -1;
}

void set_decode_limit(uint64_t pixels) { g_decode_limit = pixels; }

Node load_memory(const uint8_t* bytes, size_t length) {
  kiv_img img{};
  if (!decode(bytes, length, &img)) return 0;
  return record_of(img, false);
}

Node load_file(const char* os_path) {
  std::vector<uint8_t> bytes;
  if (!platform::read_whole_file(os_path, bytes)) return 0;
  kiv_img img{};
  if (!decode(bytes.data(), bytes.size(), &img)) return 0;
  return record_of(img, true);
}

// ---- Making --------------------------------------------------------------------------

Node make_from_memory(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* pixels) {
  // A stride of 0 means tightly packed rows: width 10 gives 40 bytes.
  if (!stride) stride = width * 4;
  uint32_t* p = new_pixels(size_t{width} * height);
  // Copying row by row drops any padding at the end of the caller's rows.
  for (uint32_t y = 0; y < height; ++y) std::memcpy(p + size_t{y} * width, pixels + size_t{y} * stride, size_t{width} * 4);
  return make_record(p, nullptr, 0, width, height);
}

Node make_from_channels(uint32_t width, uint32_t height, const uint8_t* rgb, size_t rgb_length, const uint8_t* alpha,
                        size_t alpha_length, const Cell* colour) {
  // A zero side gives no record at all, not an empty one.
  if (!width || !height) return 0;
  size_t n = size_t{width} * height;
  uint32_t* p = new_pixels(n);
  if (colour) {
    const uint8_t* t = tuple::bytes(*colour);
    // A tuple's transparency is turned into opacity: T 0 gives alpha 255, T 255 gives 0, and a
    // 3-tuple is opaque.
    uint32_t a = tuple::length(*colour) == 3 ? 255 : 255u - t[3];
    uint32_t word = a << 24 | uint32_t{t[0]} << 16 | uint32_t{t[1]} << 8 | t[2];
    std::fill(p, p + n, word);
  } else {
    // Only whole triples count: 7 colour bytes give 2 pixels, and the rest turn white.
    size_t triples = rgb ? rgb_length / 3 : 0;
    if (!alpha) alpha_length = 0;
    for (size_t i = 0; i < n; ++i) {
      // Pixels past the alpha bytes are opaque; alpha byte 55 gives an opacity of 200.
      uint32_t a = i < alpha_length ? 255u - alpha[i] : 255u;
      uint32_t c = i < triples ? uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2]
                               : 0xFFFFFFu;
      p[i] = a << 24 | c;
    }
  }
  // No converted buffer exists yet; converted_of builds one from the straight pixels when first
  // asked.
  return make_record(nullptr, p, kStraightValid | kConvertedStale, width, height);
}

Node make_flipped(Node node) {
  Store* s = store_of(node);
  const uint32_t* from = converted_of(s, false);
  uint32_t w = s->width, h = s->height;
  uint32_t* p = new_pixels(size_t{w} * h);
  // Vertical flip: for a height of 3, target row 0 takes source row 2.
  for (uint32_t y = 0; y < h; ++y) std::memcpy(p + size_t{y} * w, from + size_t{h - 1 - y} * w, size_t{w} * 4);
  return make_record(p, nullptr, 0, w, h);
}

Node resize(const Cell& image, uint32_t width, uint32_t height) {
  Store* s = store_of_cell(image);
  if (!s || !width || !height) return 0;
  const uint32_t* from = converted_of(s, false);
  uint32_t sw = s->width, sh = s->height;
  uint32_t* p = new_pixels(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    // Samples the source at the centre of each target pixel, floor((2y + 1) x sh / (2 x height)),
    // in 64 bits because 65535 x 2 x 65535 overflows 32. Halving 4 rows picks rows 1 and 3;
    // doubling 2 rows gives 0, 0, 1, 1.
    uint32_t sy = static_cast<uint32_t>((uint64_t{y} * 2 + 1) * sh / (uint64_t{height} * 2));
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t sx = static_cast<uint32_t>((uint64_t{x} * 2 + 1) * sw / (uint64_t{width} * 2));
      p[size_t{y} * width + x] = from[size_t{sy} * sw + sx];
    }
  }
  return make_record(p, nullptr, 0, width, height);
}

namespace {

Cell* set_image(Cell* target, Node node, uint32_t width, uint32_t height) {
  *target = Cell{T_image, 0, node, width | height << 16};
  return target;
}

}  // namespace

Cell* copy(const Cell* image, Cell* target) {
  Store* s = store_of_cell(*image);
  if (!s) fire(Err::access_bad_media);
  uint32_t w = s->width, h = s->height;
  // The copy gets its own straight pixels, so writes to either image never reach the other.
  uint32_t* p = copy_pixels(converted_of(s, false), size_t{w} * h);
  Node node = make_record(nullptr, p, kStraightValid | kConvertedStale, w, h);
  return set_image(target, node, w, h);
}

Cell* copy_rect(const Cell* image, Cell* target, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  Store* s = store_of_cell(*image);
  if (!s) fire(Err::access_bad_media);
  const uint32_t* from = converted_of(s, false);
  uint32_t* p = new_pixels(size_t{width} * height);
  for (uint32_t r = 0; r < height; ++r)
    std::memcpy(p + size_t{r} * width, from + size_t{y + r} * s->width + x, size_t{width} * 4);
  Node node = make_record(nullptr, p, kStraightValid | kConvertedStale, width, height);
  return set_image(target, node, width, height);
}

// ---- Encoding ----------------------------------------------------------------------------

Cell* encode(const Cell* image, Cell* result, int format) {
  // Checked before anything else, so an unknown format leaves [result] untouched.
  if (format < kBmp || format > kTiff) {
    console_out::print_line({"Cannot find image encoder"});
    return nullptr;
  }
  Store* s = store_of_cell(*image);
  uint32_t w = image->data3 & 0xFFFF, h = image->data3 >> 16;
  // An image without a record or with a zero side gives an empty binary rather than an error.
  if (!s || !w || !h) {
    binary::init_cell(result, 1);
    return result;
  }
  const uint32_t* pixels = converted_of(s, false);
  std::vector<uint8_t> bmp;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  int status = KIV_IMG_OK;
  need_codec(format);
  switch (format) {
    case kBmp:
      image_bmp::encode(pixels, s->width, s->height, bmp);
      break;
    case kPng: status = kiv_png_encode(pixels, s->width, s->height, &bytes, &size); break;
    case kGif: status = kiv_gif_encode(pixels, s->width, s->height, &bytes, &size); break;
    case kJpeg: status = kiv_jpeg_encode(pixels, s->width, s->height, 90, &bytes, &size); break;
    // Only TIFF remains here, after the range check above.
    default: status = kiv_tiff_encode(pixels, s->width, s->height, &bytes, &size); break;
  }
  if (status == KIV_IMG_NOMEM) fire(Err::internal_no_memory);
  if (status != KIV_IMG_OK) fire(Err::access_bad_media);
  const uint8_t* data = format == kBmp ? bmp.data() : bytes;
  if (format == kBmp) size = bmp.size();
  // Larger outputs raise no-memory instead of being cut down to the 32-bit size that
  // binary::init_cell takes.
  if (size > 0x7FFFFFF0u) {
    std::free(bytes);
    fire(Err::internal_no_memory);
  }
  try {
    // At least one byte is allocated even for empty output; the catch frees the codec's bytes
    // before rethrowing.
    binary::init_cell(result, static_cast<uint32_t>(std::max<size_t>(size, 1)));
  } catch (...) {
    std::free(bytes);
    throw;
  }
  // The buffer is looked up only after the allocation that may have collected.
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*result));
  std::memcpy(b->head_ptr(), data, size);
  b->tail = b->head + static_cast<uint32_t>(size);
  std::free(bytes);
  return result;
}

// ---- The renderer's cache ------------------------------------------------------------------

void set_device_release(DeviceRelease release) { g_device_release = release; }

void* get_device_bitmap(const Cell& image) {
  Store* s = store_of_cell(image);
  if (!s) return nullptr;
  // Marks the bitmap as fetched, so the next collection keeps it.
  s->flags |= kDeviceUsed;
  return s->device;
}

void set_device_bitmap(const Cell& image, void* bitmap) {
  Store* s = store_of_cell(image);
  // Setting the same bitmap again is a no-op, so it is not released while still in use.
  if (!s || s->device == bitmap) return;
  drop_device(s);
  s->device = bitmap;
}

void release_device_bitmap(Node node) {
  if (Store* s = store_of(node)) drop_device(s);
}

void release(Node node) {
  // Only the pixels go; the Store stays until the collector finalizes it, and pixel operations on
  // the value raise access/bad-media.
  if (Store* s = store_of(node)) free_buffers(s);
}

}  // namespace kiv::image_backend

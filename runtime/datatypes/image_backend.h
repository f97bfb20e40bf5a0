// The image backend: the pixels of every image! value, outside the series
// heap, and the operations on them (making, copying, cropping, flipping,
// resizing, pixel access, decoding and encoding the five file formats).
//
// Each image! cell holds the node of a small record buffer whose only
// content is the address of the image's Store. The Store is an external
// resource (runtime/base/externals.h, type "image"): it lives while the
// record buffer is reachable, and the collector's sweep finalizes it (frees
// its pixels) once the record is gone.
//
// A Store keeps up to two pixel buffers for the same picture, both 32-bit
// words with the bytes B, G, R, A (alpha is opacity), rows top-down,
// stride width x 4:
// - the straight buffer, colour not multiplied by alpha: what pixel access
//   reads and writes, and the layout of every pixel word the language sees;
// - the converted buffer, either straight or premultiplied (kPremultiplied);
//   the premultiplied form is laid out as the drawing library's ARGB32
//   surfaces, so drawing goes into it without a copy.
// The flags say which buffer is current; each operation asks for the form
// it needs and the Store rebuilds it from the other.
//
// Pixel buffers never move; the record buffer does, so hold a Node (or the
// image cell), never a record address, across anything that allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::image_backend {

// Store flags.
inline constexpr uint32_t kStraightValid = 0x01;
inline constexpr uint32_t kConvertedStale = 0x02;  // the straight buffer was written since
inline constexpr uint32_t kRealised = 0x08;        // converted is the drawing target
inline constexpr uint32_t kPremultiplied = 0x10;   // converted is premultiplied
inline constexpr uint32_t kStraightStale = 0x20;   // converted was drawn into since
inline constexpr uint32_t kDeviceUsed = 0x40;      // the device bitmap was fetched since the last collection

inline constexpr uint32_t kMaxSide = 65535;

// Container formats, the numbers that encode takes.
enum Format : int { kBmp = 0, kPng = 1, kGif = 2, kJpeg = 3, kTiff = 4 };

struct Store {
  uint32_t flags;
  uint32_t width, height;
  memory::Node node;  // the record's node, kept current across collections
  int32_t resource;   // the entry in the external-resource registry
  uint32_t* straight;
  uint32_t* converted;
  void* device;  // the renderer's bitmap of this image, or null
};

// Registers the "image" resource type and the collector's check.
void init();

// A new record owning the given buffers (either may be null; both are
// freed if the record cannot be made). May collect.
memory::Node make_record(uint32_t* converted, uint32_t* straight, uint32_t flags, uint32_t width, uint32_t height);
// The Store of a record node, or null for 0.
Store* store_of(memory::Node node);
uint32_t width(memory::Node node);
uint32_t height(memory::Node node);

// The converted buffer in the asked layout, rebuilt when needed; null for
// an image without a record.
const uint32_t* get_bitmap(const Cell& image, bool premultiplied);
// The premultiplied buffer to draw into; the straight one is dropped.
uint32_t* get_premultiplied_bitmap(const Cell& image);
// The straight buffer, rebuilt when needed. An image whose pixels were
// released raises access/bad-media.
uint32_t* get_straight_bitmap(memory::Node node);
// Records that the premultiplied buffer was drawn into.
void mark_drawn(const Cell& image);

// The straight pixels of the whole image; [write] marks the converted
// buffer stale. Raises access/bad-media when the image has no pixels.
uint32_t* lock(const Cell& image, bool write);
// One straight pixel word by 0-based index (within width x height).
uint32_t get_pixel(memory::Node node, uint32_t index);
void set_pixel(memory::Node node, uint32_t index, uint32_t word);

// Decoding. The loaders answer 0 when the data cannot be decoded (unknown
// or damaged, a side beyond kMaxSide); a failed pixel allocation raises
// internal/no-memory. May collect.
memory::Node load_memory(const uint8_t* bytes, size_t length);
memory::Node load_file(const char* os_path);
// The format whose signature starts [bytes], or -1.
int sniff(const uint8_t* bytes, size_t length);
// The most pixels a decoded image may have (width x height); lowered by
// tests and fuzzers to keep hostile sizes small.
void set_decode_limit(uint64_t pixels);

// Making images. May collect.
// A copy of the caller's straight BGRA rows ([stride] 0: width x 4).
memory::Node make_from_memory(uint32_t width, uint32_t height, uint32_t stride, const uint8_t* pixels);
// From colour and alpha bytes (transparency), or one colour tuple; 0 when
// a side is 0. Missing colour bytes give white, missing alpha opaque.
memory::Node make_from_channels(uint32_t width, uint32_t height, const uint8_t* rgb, size_t rgb_length,
                                const uint8_t* alpha, size_t alpha_length, const Cell* colour);
memory::Node make_flipped(memory::Node node);
// A nearest-neighbour resized copy.
memory::Node resize(const Cell& image, uint32_t width, uint32_t height);
// [target] becomes a copy of the whole image, or of a rectangle of it (the
// caller keeps the rectangle inside the image), with head 0.
Cell* copy(const Cell* image, Cell* target);
Cell* copy_rect(const Cell* image, Cell* target, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Encodes into a new binary! in [result]. An empty image gives an empty
// binary; an unknown format prints "Cannot find image encoder" and
// answers null, [result] untouched. May collect.
Cell* encode(const Cell* image, Cell* result, int format);

// The renderer's cache.
using DeviceRelease = void (*)(void* bitmap);
void set_device_release(DeviceRelease release);
void* get_device_bitmap(const Cell& image);
void set_device_bitmap(const Cell& image, void* bitmap);
void release_device_bitmap(memory::Node node);

// Frees the pixels of a record at once (the value stays, without pixels).
void release(memory::Node node);

}  // namespace kiv::image_backend

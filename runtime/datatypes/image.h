// image!: a two-dimensional series of pixels, kept by the image backend
// (image_backend.h). Pixels read and written by the language are tuples
// R.G.B.T, T the transparency (0 opaque; a 3-byte tuple written gives an
// opaque pixel).
//
// Cell layout: header (type id 53; bit 16 marks an image owned by an
// object), head (a 0-based pixel index, counted row by row from the
// top-left corner), the node of the image's record or 0 for an image
// without pixels, and the size (width in bits 0-15, height in bits 16-31).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::image {

// Channels of the accessors and of extract_channel / set_channel.
enum Channel : int { kAlpha = 0, kRgb = 1, kArgb = 2 };

inline uint32_t width(const Cell& image) { return image.data3 & 0xFFFF; }
inline uint32_t height(const Cell& image) { return image.data3 >> 16; }
inline int64_t pixel_count(const Cell& image) { return int64_t{width(image)} * height(image); }

// An image of the record [node] (0 for none: an empty image of [width] x
// [height]), head 0.
Cell* init_cell(Cell* cell, memory::Node node);
Cell* init_empty(Cell* cell, uint32_t width, uint32_t height);
Cell* push(memory::Node node);

// A new image pushed holding a nearest-neighbour resized copy.
Cell* resize(const Cell* image, uint32_t width, uint32_t height);
// The straight pixel words of the whole image, for writing; unlock
// reports a change to the owner of an owned image.
uint32_t* lock_pixels(const Cell* image);
void unlock_pixels(const Cell* image, bool changed);
// The 0-based pixel position an index (integer! or pair!) designates from
// the head, with [base] 1 (pick, at) or 0 (skip); [out_of_range], when
// given, tells whether the index fell outside the image.
int64_t pixel_address(const Cell& image, const Cell& index, int base, bool* out_of_range);
// The pixel at a 0-based position as a pushed 4-tuple, or none past the
// last pixel.
Cell* get_pixel_tuple(const Cell& image, int64_t position);

// True when the binary starts with the signature of a known format.
bool known_format(const Cell& binary);
// A new image pushed, decoded from the binary; none for an unknown format,
// access/bad-media for data that cannot be decoded.
Cell* decode_binary(const Cell& binary);
// Loads a file (a file! or a text taken as its path) into [result];
// access/cannot-open when that fails.
Cell* load_file(Cell* result, const Cell& file);
// decode_binary for a binary!, load_file into a new cell otherwise.
Cell* decode(const Cell& data);
// Encodes into [where] (a new cell when null) in a container format
// (0 BMP, 1 PNG, 2 GIF, 3 JPEG, 4 TIFF); an empty image raises
// access/bad-media.
Cell* encode(const Cell* image, Cell* where, int format);
// A new binary pushed holding one channel of every pixel from pixel 0.
Cell* extract_channel(const Cell& image, int channel);
// Sets one channel of every pixel from a binary!, tuple! or integer!;
// answers [value].
Cell* set_channel(Cell* image, Cell* value, int channel);
// Frees the image's pixels at once.
void delete_(const Cell* image);

// Kivbin image records: the width, the height and the argb bytes of every
// pixel. [compact] writes both sides as unsigned LEB128 varints, else one
// little-endian 32-bit word (width | height << 16). The head is the
// caller's to write.
void write_payload(const Cell& image, std::vector<uint8_t>& out, bool compact);
// Reads a payload written so from [data] ([size] bytes left) into
// [result], head 0, and answers the bytes used; 0 for an invalid record (a
// side above 65535, or fewer pixel bytes left than the size needs). May
// collect.
size_t read_payload(const uint8_t* data, size_t size, bool compact, Cell* result);

}  // namespace kiv::image

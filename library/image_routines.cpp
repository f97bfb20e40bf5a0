// The routines of the image codecs in system/codecs.
#include "library/routines.h"
#include "runtime/datatypes/image.h"
#include "runtime/datatypes/image_backend.h"
#include "runtime/core/stack.h"

namespace kiv::routines {

namespace {

namespace backend = image_backend;

// The codec's encode: the image in the frame's first cell, `where` in the
// second, whose cell only receives the result.
void encode_as(int format) {
  Cell* a = stack::arguments;
  a[0] = *image::encode(&a[0], &a[1], format);
}

void decode_any() {
  Cell* a = stack::arguments;
  a[0] = *image::decode(a[0]);
}

}  // namespace

void png_encode() { encode_as(backend::kPng); }
void jpeg_encode() { encode_as(backend::kJpeg); }
void bmp_encode() { encode_as(backend::kBmp); }
void gif_encode() { encode_as(backend::kGif); }
void tiff_encode() { encode_as(backend::kTiff); }

void png_decode() { decode_any(); }
void jpeg_decode() { decode_any(); }
void bmp_decode() { decode_any(); }
void gif_decode() { decode_any(); }
void tiff_decode() { decode_any(); }

}  // namespace kiv::routines

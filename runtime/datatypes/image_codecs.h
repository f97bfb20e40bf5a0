/* The image file formats, as plain C functions over memory.
 *
 * Each format's library reports errors its own way (libpng and libjpeg
 * by longjmp); the functions below keep every library call inside their
 * own C frame, catch those jumps there and answer a status, so no jump
 * and no C++ exception ever crosses a C++ frame.
 *
 * Pixels are 32-bit words in memory order B, G, R, A (alpha is opacity,
 * colour not multiplied by it), rows top-down, stride width x 4. Decoded
 * pixels and encoded bytes are malloc'd; the caller frees them. */
#ifndef KIV_IMAGE_CODECS_H
#define KIV_IMAGE_CODECS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KIV_IMG_OK = 0,
  KIV_IMG_BAD = 1,   /* not decodable: damaged data or a size beyond the limits */
  KIV_IMG_NOMEM = 2  /* a pixel or output buffer could not be allocated */
};

/* The largest width or height of an image. */
#define KIV_IMG_MAX_SIDE 65535u

typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t* pixels; /* width x height words */
} kiv_img;

/* Decoders: the first frame of [data], refused (KIV_IMG_BAD) when either
 * side is 0 or above KIV_IMG_MAX_SIDE, or when width x height exceeds
 * [max_pixels]. On success [out] owns its pixels. */
int kiv_png_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out);
int kiv_jpeg_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out);
int kiv_gif_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out);
int kiv_tiff_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out);

/* Encoders: [pixels] of width x height (both at least 1) into a new
 * buffer [*out] of [*out_size] bytes. */
int kiv_png_encode(const uint32_t* pixels, uint32_t width, uint32_t height, uint8_t** out, size_t* out_size);
int kiv_jpeg_encode(const uint32_t* pixels, uint32_t width, uint32_t height, int quality, uint8_t** out,
                    size_t* out_size);
int kiv_gif_encode(const uint32_t* pixels, uint32_t width, uint32_t height, uint8_t** out, size_t* out_size);
int kiv_tiff_encode(const uint32_t* pixels, uint32_t width, uint32_t height, uint8_t** out, size_t* out_size);

/* A growable output buffer shared by the encoders. */
typedef struct {
  uint8_t* data;
  size_t size;
  size_t capacity;
  int failed; /* an allocation failed: the content is incomplete */
} kiv_img_out;

int kiv_img_out_write(kiv_img_out* o, const void* bytes, size_t n);

#ifdef __cplusplus
}
#endif

#endif

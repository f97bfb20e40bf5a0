/* PNG through libpng. libpng reports errors by longjmp to the jump buffer
 * of its read or write structure; every libpng call below runs inside the
 * function that set that buffer. */
#include <png.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/datatypes/image_codecs.h"

typedef struct {
  const uint8_t* data;
  size_t size;
  size_t pos;
} png_source;

/* A read past the data raises png_error, which reaches on_error and jumps to the decoder's setjmp,
   so a truncated file is BAD. */
static void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  png_source* s = (png_source*)png_get_io_ptr(png);
  if (n > s->size - s->pos) png_error(png, "truncated");
  memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

/* A failed append raises png_error. The buffer's failed flag then lets the encoder's setjmp branch
   answer NOMEM. */
static void write_bytes(png_structp png, png_bytep bytes, png_size_t n) {
  kiv_img_out* o = (kiv_img_out*)png_get_io_ptr(png);
  if (!kiv_img_out_write(o, bytes, n)) png_error(png, "no memory");
}

static void flush_nothing(png_structp png) { (void)png; }

/* libpng's error handler must not return, so it jumps to the setjmp of the function that made png. */
static void on_error(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}

static void on_warning(png_structp png, png_const_charp message) {
  (void)png;
  (void)message;
}

int kiv_png_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out) {
  png_source source = {data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
  if (!png) return KIV_IMG_NOMEM;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, NULL, NULL);
    return KIV_IMG_NOMEM;
  }
  /* Changed after setjmp and freed in its branch, hence volatile. */
  uint32_t* volatile pixels = NULL;
  png_bytep* volatile rows = NULL;
  volatile int status = KIV_IMG_BAD;
  if (setjmp(png_jmpbuf(png))) {
    free(pixels);
    free(rows);
    png_destroy_read_struct(&png, &info, NULL);
    return status;
  }
  png_set_read_fn(png, &source, read_bytes);
  /* libpng itself refuses larger sides while reading the header. */
  png_set_user_limits(png, KIV_IMG_MAX_SIDE, KIV_IMG_MAX_SIDE);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  int color_type = png_get_color_type(png, info);
  if (width == 0 || height == 0 || width > KIV_IMG_MAX_SIDE || height > KIV_IMG_MAX_SIDE ||
      (uint64_t)width * height > max_pixels)
    png_longjmp(png, 1);
  /* Alpha is decided before the transforms, from an alpha channel or a tRNS chunk; png_set_expand
     turns tRNS into alpha. */
  int has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  /* Together these give 8-bit B, G, R, A for every colour type. Palette and low-bit grey are
     expanded and 16-bit is cut to 8. Grey is copied to three channels, red and blue are swapped,
     and 0xFF alpha is appended when there is none. */
  png_set_expand(png);
  png_set_strip_16(png);
  if (!(color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!has_alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  /* Lets png_read_image read every pass of an interlaced image into the full rows. */
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  /* rows point straight into pixels, so each decoded row must be exactly width words. */
  if (png_get_rowbytes(png, info) != (size_t)width * 4) png_longjmp(png, 1);
  status = KIV_IMG_NOMEM;
  pixels = (uint32_t*)malloc((size_t)width * height * 4);
  rows = (png_bytep*)malloc(sizeof(png_bytep) * height);
  if (!pixels || !rows) png_longjmp(png, 1);
  status = KIV_IMG_BAD;
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = (png_bytep)(pixels + (size_t)y * width);
  png_read_image(png, rows);
  free(rows);
  png_destroy_read_struct(&png, &info, NULL);
  out->width = width;
  out->height = height;
  out->pixels = pixels;
  return KIV_IMG_OK;
}

int kiv_png_encode(const uint32_t* pixels, uint32_t width, uint32_t height, uint8_t** out, size_t* out_size) {
  kiv_img_out o = {NULL, 0, 0, 0};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, on_error, on_warning);
  if (!png) return KIV_IMG_NOMEM;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, NULL);
    return KIV_IMG_NOMEM;
  }
  png_bytep* volatile rows = NULL;
  if (setjmp(png_jmpbuf(png))) {
    free(rows);
    free(o.data);
    png_destroy_write_struct(&png, &info);
    /* failed is set only by a failed append in write_bytes or a failed rows allocation below. */
    return o.failed ? KIV_IMG_NOMEM : KIV_IMG_BAD;
  }
  /* Opaque images are written without an alpha channel. */
  int opaque = 1;
  for (size_t i = 0, n = (size_t)width * height; i < n && opaque; ++i)
    if ((pixels[i] >> 24) != 0xFF) opaque = 0;
  png_set_write_fn(png, &o, write_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  /* The words hold B, G, R, A bytes. For opaque images the filler call drops the fourth byte, so
     four-byte rows are written as RGB. */
  png_set_bgr(png);
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  rows = (png_bytep*)malloc(sizeof(png_bytep) * height);
  if (!rows) {
    /* Marked as an allocation failure so the setjmp branch answers NOMEM. */
    o.failed = 1;
    png_longjmp(png, 1);
  }
  for (uint32_t y = 0; y < height; ++y) rows[y] = (png_bytep)(pixels + (size_t)y * width);
  png_write_image(png, rows);
  png_write_end(png, NULL);
  free(rows);
  png_destroy_write_struct(&png, &info);
  if (o.failed) {
    free(o.data);
    return KIV_IMG_NOMEM;
  }
  *out = o.data;
  *out_size = o.size;
  return KIV_IMG_OK;
}

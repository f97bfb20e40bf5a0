/* JPEG through libjpeg. libjpeg's error handler must not return: ours
 * jumps back to the setjmp of the function that made the structure. */
/* jpeglib.h needs size_t and FILE declared first. */
#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/datatypes/image_codecs.h"

/* Progressive files may hold any number of scans; past this many the file
 * is taken as damaged rather than decoded for ever. */
#define KIV_JPEG_MAX_SCANS 1000

/* base must come first: c->err points at base and is cast back to the whole structure to reach
   jump. */
typedef struct {
  struct jpeg_error_mgr base;
  jmp_buf jump;
} jump_error;

/* Replaces libjpeg's exit on a fatal error by a jump to the setjmp of whichever function filled
   jump. */
static void error_exit(j_common_ptr c) { longjmp(((jump_error*)c->err)->jump, 1); }
static void no_message(j_common_ptr c) { (void)c; }

/* libjpeg calls this as decoding advances; once the scan being read passes KIV_JPEG_MAX_SCANS, it
   aborts like a fatal error. */
static void count_scans(j_common_ptr c) {
  if (c->is_decompressor && ((j_decompress_ptr)c)->input_scan_number > KIV_JPEG_MAX_SCANS)
    longjmp(((jump_error*)c->err)->jump, 1);
}

/* a x b / 255, rounded. */
static inline uint32_t mul255(uint32_t a, uint32_t b) {
  /* Adding t >> 8 approximates division by 255 with shifts. Example: 255 x 255 gives 255, and 128
     x 255 gives 128. */
  uint32_t t = a * b + 128;
  return ((t >> 8) + t) >> 8;
}

int kiv_jpeg_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out) {
  struct jpeg_decompress_struct cinfo;
  struct jpeg_progress_mgr progress;
  jump_error err;
  /* volatile because these change after setjmp and are read in its cleanup branch. */
  uint32_t* volatile pixels = NULL;
  uint8_t* volatile row = NULL;
  /* status is what a longjmp returns: BAD, except NOMEM around the allocations. */
  volatile int status = KIV_IMG_BAD;
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = error_exit;
  err.base.output_message = no_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    free(pixels);
    free(row);
    return status;
  }
  jpeg_create_decompress(&cinfo);
  memset(&progress, 0, sizeof progress);
  progress.progress_monitor = count_scans;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, data, (unsigned long)size);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) longjmp(err.jump, 1);
  if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > KIV_IMG_MAX_SIDE ||
      cinfo.image_height > KIV_IMG_MAX_SIDE || (uint64_t)cinfo.image_width * cinfo.image_height > max_pixels)
    longjmp(err.jump, 1);
  /* CMYK and YCCK sources are decoded to CMYK and converted by hand below. Every other space
     decodes straight into the pixel words as B, G, R, A. */
  int cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  uint32_t width = cinfo.output_width, height = cinfo.output_height;
  /* pixels is sized from output_width x output_height at four bytes each, so anything else is
     refused. */
  if (width != cinfo.image_width || height != cinfo.image_height || cinfo.output_components != 4)
    longjmp(err.jump, 1);
  status = KIV_IMG_NOMEM;
  pixels = (uint32_t*)malloc((size_t)width * height * 4);
  if (cmyk) row = (uint8_t*)malloc((size_t)width * 4);
  if (!pixels || (cmyk && !row)) longjmp(err.jump, 1);
  status = KIV_IMG_BAD;
  while (cinfo.output_scanline < height) {
    uint32_t y = cinfo.output_scanline;
    uint32_t* target = pixels + (size_t)y * width;
    /* CMYK rows go to the scratch row for conversion; all others land in their pixel row directly. */
    JSAMPROW r = cmyk ? (JSAMPROW)row : (JSAMPROW)target;
    if (jpeg_read_scanlines(&cinfo, &r, 1) != 1) longjmp(err.jump, 1);
    if (!cmyk) continue;
    /* Files with the Adobe marker store the inks inverted. */
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + (size_t)x * 4;
      uint32_t c = p[0], m = p[1], ye = p[2], k = p[3];
      if (cinfo.saw_Adobe_marker) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
      /* Each channel is (255 - ink) x (255 - k) / 255. Example: ink 0 with k 0 gives 255, while k
         255 gives 0 whatever the ink. */
      uint32_t nk = 255 - k;
      uint32_t red = nk - mul255(c, nk), green = nk - mul255(m, nk), blue = nk - mul255(ye, nk);
      target[x] = 0xFF000000u | red << 16 | green << 8 | blue;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  free(row);
  out->width = width;
  out->height = height;
  out->pixels = pixels;
  return KIV_IMG_OK;
}

int kiv_jpeg_encode(const uint32_t* pixels, uint32_t width, uint32_t height, int quality, uint8_t** out,
                    size_t* out_size) {
  struct jpeg_compress_struct cinfo;
  jump_error err;
  unsigned char* volatile buffer = NULL;
  unsigned long length = 0;
  memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = error_exit;
  err.base.output_message = no_message;
  /* Any libjpeg failure while encoding is answered as NOMEM. */
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return KIV_IMG_NOMEM;
  }
  jpeg_create_compress(&cinfo);
  /* libjpeg allocates and grows buffer and sets length; on success buffer becomes *out. */
  jpeg_mem_dest(&cinfo, (unsigned char**)&buffer, &length);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  /* The fourth byte of each word, alpha, is skipped, so the result is opaque. */
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  /* Full-resolution colour: small images lose too much to subsampling. */
  cinfo.comp_info[0].h_samp_factor = 1;
  cinfo.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    JSAMPROW r = (JSAMPROW)(pixels + (size_t)cinfo.next_scanline * width);
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  *out = buffer;
  *out_size = length;
  return KIV_IMG_OK;
}

/* TIFF through libtiff, over memory. Plain 8-bit RGB and grey images,
 * with or without alpha, are read row by row as they are stored; every
 * other kind goes through libtiff's RGBA reader, whose premultiplied
 * result is turned back into straight colour. Images are written as
 * 8-bit RGB or RGBA with LZW compression. */
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>

#include "runtime/datatypes/image_codecs.h"

/* One handle serves both directions. Reading sets data and size; writing leaves data NULL and
   appends to out, with size following out's length. */
typedef struct {
  const uint8_t* data; /* reading */
  kiv_img_out* out;    /* writing */
  size_t size;
  size_t pos;
} tiff_io;

/* Copies at most what is left after pos; answers 0 at the end and while writing. */
static tmsize_t io_read(thandle_t h, void* buffer, tmsize_t n) {
  tiff_io* io = (tiff_io*)h;
  if (!io->data || n <= 0 || io->pos >= io->size) return 0;
  size_t left = io->size - io->pos;
  size_t k = (size_t)n < left ? (size_t)n : left;
  memcpy(buffer, io->data + io->pos, k);
  io->pos += k;
  return (tmsize_t)k;
}

/* Writes n bytes at pos, which may lie inside, at or past the end of the output. Example: with 100
   bytes written, pos 90 and n 20, 10 zero bytes are appended and then bytes 90 to 109 are
   overwritten. Answers 0 when growth fails. */
static tmsize_t io_write(thandle_t h, void* buffer, tmsize_t n) {
  tiff_io* io = (tiff_io*)h;
  kiv_img_out* o = io->out;
  if (!o || n < 0) return 0;
  size_t end = io->pos + (size_t)n;
  if (end > o->size) {
    /* Grow through the appending writer, then overwrite in place. */
    size_t grow = end - o->size;
    uint8_t zeros[256];
    memset(zeros, 0, sizeof zeros);
    while (grow) {
      size_t k = grow < sizeof zeros ? grow : sizeof zeros;
      if (!kiv_img_out_write(o, zeros, k)) return 0;
      grow -= k;
    }
  }
  memcpy(o->data + io->pos, buffer, (size_t)n);
  io->pos = end;
  /* Keeps io_size and SEEK_END in step with the buffer. */
  io->size = o->size;
  return n;
}

static toff_t io_seek(thandle_t h, toff_t offset, int whence) {
  tiff_io* io = (tiff_io*)h;
  size_t base = whence == SEEK_CUR ? io->pos : whence == SEEK_END ? io->size : 0;
  uint64_t target = (uint64_t)base + offset;
  /* Relative seeks read the offset as signed, so a toff_t holding a negative value moves
     backwards. */
  if (whence == SEEK_CUR || whence == SEEK_END) target = (uint64_t)((int64_t)base + (int64_t)offset);
  /* Targets above half the size_t range are refused with -1, and a negative result cast to
     uint64_t always lands there. */
  if (target > ((size_t)-1) / 2) return (toff_t)-1;
  io->pos = (size_t)target;
  return (toff_t)target;
}

static int io_close(thandle_t h) {
  (void)h;
  return 0;
}

static toff_t io_size(thandle_t h) { return (toff_t)((tiff_io*)h)->size; }

/* Answering 0 offers no mapping, so libtiff reads through io_read. */
static int io_map(thandle_t h, void** base, toff_t* size) {
  (void)h;
  (void)base;
  (void)size;
  return 0;
}

static void io_unmap(thandle_t h, void* base, toff_t size) {
  (void)h;
  (void)base;
  (void)size;
}

/* With NULL handlers libtiff prints no errors or warnings; the setting is process-wide. */
static void quiet(void) {
  TIFFSetErrorHandler(NULL);
  TIFFSetWarningHandler(NULL);
}

/* Straight colour from premultiplied, in place. */
static void unpremultiply(uint32_t* p, size_t n) {
  /* Each channel becomes c x 255 / a, rounded and capped at 255. Example: a 128 with r 64 gives
     128, and r 200 gives 255. Alpha 0 carries no colour, so the word becomes 0. */
  for (size_t i = 0; i < n; ++i) {
    uint32_t w = p[i], a = w >> 24;
    if (a == 255) continue;
    if (a == 0) {
      p[i] = 0;
      continue;
    }
    uint32_t r = ((w >> 16 & 0xFF) * 255 + a / 2) / a, g = ((w >> 8 & 0xFF) * 255 + a / 2) / a,
             b = ((w & 0xFF) * 255 + a / 2) / a;
    if (r > 255) r = 255;
    if (g > 255) g = 255;
    if (b > 255) b = 255;
    p[i] = a << 24 | r << 16 | g << 8 | b;
  }
}

/* Rows of 8-bit RGB(A) or grey(+alpha) pixels as stored; answers -1 when
 * the file is not of that kind, else a status. */
static int read_plain(TIFF* tif, uint32_t width, uint32_t height, uint32_t* pixels) {
  uint16_t bits = 0, spp = 0, photometric = 0, planar = 0;
  uint16_t extra_count = 0;
  uint16_t* extra = NULL;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  /* ExtraSamples yields a count and a pointer into libtiff's own array. */
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return -1;
  /* Only 8-bit, contiguous, stripped images are read here; anything else falls back to the RGBA
     reader. */
  if (bits != 8 || planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif)) return -1;
  int grey = photometric == PHOTOMETRIC_MINISBLACK;
  if (!grey && photometric != PHOTOMETRIC_RGB) return -1;
  int colour = grey ? 1 : 3;
  /* Grey with 2 samples or RGB with 4 has alpha; any other sample count falls back. */
  if (spp != colour && spp != colour + 1) return -1;
  int alpha = spp == colour + 1;
  /* Only associated alpha needs unpremultiplying, since unassociated alpha is stored with straight
     colour. */
  int associated = alpha && extra_count >= 1 && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  /* The row buffer holds exactly width x spp bytes, so a stored row of any other size falls back. */
  if (TIFFScanlineSize(tif) != (tmsize_t)width * spp) return -1;
  uint8_t* row = (uint8_t*)malloc((size_t)width * spp);
  if (!row) return KIV_IMG_NOMEM;
  for (uint32_t y = 0; y < height; ++y) {
    /* A read failure here is final BAD; it does not fall back. */
    if (TIFFReadScanline(tif, row, y, 0) < 0) {
      free(row);
      return KIV_IMG_BAD;
    }
    uint32_t* target = pixels + (size_t)y * width;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + (size_t)x * spp;
      uint32_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
      /* Alpha is the byte after the colour: index 1 for grey, 3 for RGB. */
      uint32_t a = alpha ? p[colour] : 255;
      target[x] = a << 24 | r << 16 | g << 8 | b;
    }
  }
  free(row);
  if (associated) unpremultiply(pixels, (size_t)width * height);
  return KIV_IMG_OK;
}

static int read_rgba(TIFF* tif, uint32_t width, uint32_t height, uint32_t* pixels) {
  char message[1024];
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 0, message)) return KIV_IMG_BAD;
  /* Asks for top-down rows whatever the file's orientation. */
  img.req_orientation = ORIENTATION_TOPLEFT;
  int ok = TIFFRGBAImageGet(&img, pixels, width, height);
  /* Read before TIFFRGBAImageEnd releases img. */
  int alpha = img.alpha;
  TIFFRGBAImageEnd(&img);
  if (!ok) return KIV_IMG_BAD;
  size_t n = (size_t)width * height;
  /* libtiff packs R in the low byte: swap R and B. */
  for (size_t i = 0; i < n; ++i) {
    uint32_t w = pixels[i];
    /* Example: 0xFF0000FF, opaque red, becomes 0xFFFF0000. */
    pixels[i] = (w & 0xFF00FF00u) | (w & 0xFF) << 16 | (w >> 16 & 0xFF);
  }
  if (alpha) unpremultiply(pixels, n);
  return KIV_IMG_OK;
}

int kiv_tiff_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out) {
  quiet();
  tiff_io io = {data, NULL, size, 0};
  /* Mode "rm": read, without memory mapping. */
  TIFF* tif = TIFFClientOpen("memory", "rm", (thandle_t)&io, io_read, io_write, io_seek, io_close, io_size, io_map,
                             io_unmap);
  if (!tif) return KIV_IMG_BAD;
  uint32_t width = 0, height = 0;
  /* A missing tag leaves 0, which is refused below. */
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  if (width == 0 || height == 0 || width > KIV_IMG_MAX_SIDE || height > KIV_IMG_MAX_SIDE ||
      (uint64_t)width * height > max_pixels) {
    TIFFClose(tif);
    return KIV_IMG_BAD;
  }
  uint32_t* pixels = (uint32_t*)malloc((size_t)width * height * 4);
  if (!pixels) {
    TIFFClose(tif);
    return KIV_IMG_NOMEM;
  }
  int status = read_plain(tif, width, height, pixels);
  /* Only -1 falls back, and the RGBA reader overwrites the same pixel buffer. */
  if (status < 0) status = read_rgba(tif, width, height, pixels);
  TIFFClose(tif);
  if (status != KIV_IMG_OK) {
    free(pixels);
    return status;
  }
  out->width = width;
  out->height = height;
  out->pixels = pixels;
  return KIV_IMG_OK;
}

int kiv_tiff_encode(const uint32_t* pixels, uint32_t width, uint32_t height, uint8_t** out, size_t* out_size) {
  quiet();
  kiv_img_out o = {NULL, 0, 0, 0};
  tiff_io io = {NULL, &o, 0, 0};
  TIFF* tif = TIFFClientOpen("memory", "wm", (thandle_t)&io, io_read, io_write, io_seek, io_close, io_size, io_map,
                             io_unmap);
  if (!tif) return KIV_IMG_NOMEM;
  size_t n = (size_t)width * height;
  int opaque = 1;
  for (size_t i = 0; i < n && opaque; ++i)
    if ((pixels[i] >> 24) != 0xFF) opaque = 0;
  /* Three samples for opaque images, four when alpha is kept. */
  uint16_t spp = opaque ? 3 : 4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (!opaque) {
    /* Marks the alpha as unassociated, matching the straight colour of the pixel words. */
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  uint8_t* row = (uint8_t*)malloc((size_t)width * spp);
  int nomem = row == NULL;
  int ok = !nomem;
  for (uint32_t y = 0; ok && y < height; ++y) {
    const uint32_t* source = pixels + (size_t)y * width;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t w = source[x];
      uint8_t* p = row + (size_t)x * spp;
      /* B, G, R, A words become R, G, B bytes, plus A when alpha is kept. */
      p[0] = (uint8_t)(w >> 16);
      p[1] = (uint8_t)(w >> 8);
      p[2] = (uint8_t)w;
      if (!opaque) p[3] = (uint8_t)(w >> 24);
    }
    ok = TIFFWriteScanline(tif, row, y, 0) >= 0;
  }
  free(row);
  /* Closing writes the directory through io_write, so o.failed is only final after this call. */
  TIFFClose(tif);
  if (!ok || o.failed) {
    free(o.data);
    /* An allocation failure, in the row or in the output, is NOMEM; a libtiff write failure is
       BAD. */
    return o.failed || nomem ? KIV_IMG_NOMEM : KIV_IMG_BAD;
  }
  *out = o.data;
  *out_size = o.size;
  return KIV_IMG_OK;
}

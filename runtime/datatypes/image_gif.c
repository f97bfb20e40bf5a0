/* GIF through giflib: the first frame is decoded; images are written as
 * one frame with a palette, exact up to 256 colours (counting one entry
 * for transparent pixels), else reduced to a fixed colour cube. */
#include <gif_lib.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/datatypes/image_codecs.h"

typedef struct {
  const uint8_t* data;
  size_t size;
  size_t pos;
} gif_source;

/* Input callback for giflib. It copies at most n bytes and answers how many it copied. Near the
   end of the data it answers fewer than n, and 0 once the data is used up, so giflib's read fails
   rather than running past the buffer. */
static int read_bytes(GifFileType* gif, GifByteType* out, int n) {
  gif_source* s = (gif_source*)gif->UserData;
  size_t left = s->size - s->pos;
  if (n <= 0) return 0;
  if ((size_t)n > left) n = (int)left;
  memcpy(out, s->data + s->pos, (size_t)n);
  s->pos += (size_t)n;
  return n;
}

/* Output callback: answers n when every byte was appended, else 0. On an allocation failure the
   buffer's failed flag lets kiv_gif_encode report NOMEM rather than BAD. */
static int write_bytes(GifFileType* gif, const GifByteType* bytes, int n) {
  kiv_img_out* o = (kiv_img_out*)gif->UserData;
  return n > 0 && kiv_img_out_write(o, bytes, (size_t)n) ? n : 0;
}

/* Frees the decoder and passes the status through, so each error exit in kiv_gif_decode is a
   single return; the close error code is ignored. */
static int close_bad(GifFileType* gif, int status) {
  int error;
  DGifCloseFile(gif, &error);
  return status;
}

/* Reads the rows of the frame [desc] into the canvas; answers a status. */
static int read_frame(GifFileType* gif, uint32_t* canvas, uint32_t width, uint32_t height, int transparent) {
  const GifImageDesc* d = &gif->Image;
  /* The frame's local colour map wins over the global one; with neither there is nothing to look
     indices up in, so the file is refused. */
  const ColorMapObject* map = d->ColorMap ? d->ColorMap : gif->SColorMap;
  if (!map || d->Width <= 0 || d->Height <= 0 || d->Left < 0 || d->Top < 0) return KIV_IMG_BAD;
  uint32_t fw = (uint32_t)d->Width, fh = (uint32_t)d->Height;
  GifByteType* line = (GifByteType*)malloc(fw);
  if (!line) return KIV_IMG_NOMEM;
  /* Interlaced rows arrive in four passes: rows 0, 8, 16… then 4, 12… then 2, 6… then 1, 3, 5…. A
     frame of 10 rows is read in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. */
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  int passes = d->Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    uint32_t start = d->Interlace ? (uint32_t)kStart[pass] : 0, step = d->Interlace ? (uint32_t)kStep[pass] : 1;
    for (uint32_t fy = start; fy < fh; fy += step) {
      /* Every frame row is read, even one outside the canvas, because giflib hands out the rows
         strictly in sequence. */
      if (DGifGetLine(gif, line, (int)fw) != GIF_OK) {
        free(line);
        return KIV_IMG_BAD;
      }
      uint32_t y = (uint32_t)d->Top + fy;
      /* Rows and columns of the frame beyond the canvas are clipped, and the canvas keeps its
         zeroed pixels there. */
      if (y >= height) continue;
      for (uint32_t fx = 0; fx < fw; ++fx) {
        uint32_t x = (uint32_t)d->Left + fx;
        if (x >= width) break;
        int index = line[fx];
        uint32_t word = 0xFF000000u;
        /* An index past the map's ColorCount stays opaque black instead of reading beyond Colors. */
        if (index < map->ColorCount) {
          const GifColorType* c = &map->Colors[index];
          word |= (uint32_t)c->Red << 16 | (uint32_t)c->Green << 8 | c->Blue;
        }
        /* The transparent index clears only the alpha byte; the map's colour stays in the low 24
           bits. */
        if (index == transparent) word &= 0x00FFFFFFu;
        canvas[(size_t)y * width + x] = word;
      }
    }
  }
  free(line);
  return KIV_IMG_OK;
}

int kiv_gif_decode(const uint8_t* data, size_t size, uint64_t max_pixels, kiv_img* out) {
  gif_source source = {data, size, 0};
  int error;
  GifFileType* gif = DGifOpen(&source, read_bytes, &error);
  if (!gif) return KIV_IMG_BAD;
  /* -1 means no transparent index, and no byte index can equal it. A graphics control extension
     seen before the image replaces it, the last one winning. */
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return close_bad(gif, KIV_IMG_BAD);
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return close_bad(gif, KIV_IMG_BAD);
      /* ext[0] is the sub-block length, and a graphics control block needs four bytes. */
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      /* The remaining sub-blocks must be consumed before the next record type can be read; ext
         becomes NULL after the last one. */
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return close_bad(gif, KIV_IMG_BAD);
      }
      continue;
    }
    /* Only extensions may come before the first image, so the terminator or any other record there
       means the file has no frame. */
    if (type != IMAGE_DESC_RECORD_TYPE) return close_bad(gif, KIV_IMG_BAD);
    if (DGifGetImageDesc(gif) != GIF_OK) return close_bad(gif, KIV_IMG_BAD);
    /* The canvas is the logical screen; a file without one takes the
     * frame's extent. */
    uint32_t width = (uint32_t)gif->SWidth, height = (uint32_t)gif->SHeight;
    if (width == 0 || height == 0) {
      /* Example: a 0 x 0 screen with a frame at Left 10 of Width 20 gives a canvas 30 wide. */
      width = (uint32_t)gif->Image.Left + (uint32_t)gif->Image.Width;
      height = (uint32_t)gif->Image.Top + (uint32_t)gif->Image.Height;
    }
    if (width == 0 || height == 0 || width > KIV_IMG_MAX_SIDE || height > KIV_IMG_MAX_SIDE ||
        (uint64_t)width * height > max_pixels)
      return close_bad(gif, KIV_IMG_BAD);
    /* calloc zeroes the canvas, so pixels the frame does not cover are transparent black. */
    uint32_t* canvas = (uint32_t*)calloc((size_t)width * height, 4);
    if (!canvas) return close_bad(gif, KIV_IMG_NOMEM);
    int status = read_frame(gif, canvas, width, height, transparent);
    DGifCloseFile(gif, &error);
    if (status != KIV_IMG_OK) {
      free(canvas);
      return status;
    }
    out->width = width;
    out->height = height;
    out->pixels = canvas;
    return KIV_IMG_OK;
  }
}

/* ---- Writing ------------------------------------------------------------- */

#define TABLE_SIZE 1024u

/* The palette of the image's colours when there are few enough: [colours]
 * receives them, [count] their number; answers 0 when there are too many. */
static int exact_palette(const uint32_t* pixels, size_t n, int limit, uint32_t* colours, int* count) {
  /* Hash set of 1024 slots with linear probing. kiv_gif_encode passes a limit of at most 256, so
     the table is at most a quarter full and the probe loop always finds a slot. */
  uint32_t table[TABLE_SIZE];
  uint8_t used[TABLE_SIZE];
  memset(used, 0, sizeof used);
  *count = 0;
  for (size_t i = 0; i < n; ++i) {
    /* Pixels under half opacity become the transparent entry when written, so their colours take
       no palette slot. */
    if ((pixels[i] >> 24) < 128) continue;
    uint32_t c = pixels[i] & 0xFFFFFFu;
    /* The top 10 bits of the 32-bit product pick the slot, 0 to 1023, matching TABLE_SIZE. */
    uint32_t h = (c * 2654435761u) >> 22;
    while (used[h] && table[h] != c) h = (h + 1) & (TABLE_SIZE - 1);
    if (used[h]) continue;
    /* A new colour arriving once limit colours are held means the image must use the colour cube. */
    if (*count == limit) return 0;
    used[h] = 1;
    table[h] = c;
    colours[(*count)++] = c;
  }
  return 1;
}

/* Binary search over colours, which kiv_gif_encode has sorted ascending. The colours it looks up
   are those exact_palette collected, under the same opacity test. */
static int find_colour(const uint32_t* colours, int count, uint32_t c) {
  int lo = 0, hi = count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (colours[mid] == c) return mid;
    if (colours[mid] < c) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

/* Three-way comparison without subtraction, so words above INT_MAX still order correctly. */
static int compare_words(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

/* The colour cube used past 256 colours: 6 levels of red, 7 of green, 6
 * of blue. */
static uint8_t cube_index(uint32_t c) {
  /* Each channel is rounded to its nearest level, red and blue 0..5 and green 0..6, giving r x 42
     + g x 6 + b in 0..251. Example: 0xFF8000 gives levels 5, 3, 0 and index 228. */
  uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
  return (uint8_t)(((r * 5 + 127) / 255) * 42 + ((g * 6 + 127) / 255) * 6 + (b * 5 + 127) / 255);
}

int kiv_gif_encode(const uint32_t* pixels, uint32_t width, uint32_t height, uint8_t** out, size_t* out_size) {
  size_t n = (size_t)width * height;
  /* One pixel under half opacity anywhere reserves a single palette entry for transparency. */
  int transparent = 0;
  for (size_t i = 0; i < n && !transparent; ++i)
    if ((pixels[i] >> 24) < 128) transparent = 1;
  uint32_t colours[256];
  int count;
  /* The limit leaves room for that entry, so colours plus transparency never exceed 256. */
  int exact = exact_palette(pixels, n, 256 - transparent, colours, &count);
  GifColorType entries[256];
  memset(entries, 0, sizeof entries);
  int entry_count;
  if (exact) {
    qsort(colours, (size_t)count, 4, compare_words);
    for (int i = 0; i < count; ++i) {
      entries[i].Red = (GifByteType)(colours[i] >> 16);
      entries[i].Green = (GifByteType)(colours[i] >> 8);
      entries[i].Blue = (GifByteType)colours[i];
    }
    entry_count = count;
  } else {
    /* The palette side of cube_index: entry i has levels i / 42, (i / 6) % 7 and i % 6, scaled
       back to 0..255. Entry 228 is 255, 127, 0. */
    for (int i = 0; i < 252; ++i) {
      entries[i].Red = (GifByteType)((i / 42) * 255 / 5);
      entries[i].Green = (GifByteType)(((i / 6) % 7) * 255 / 6);
      entries[i].Blue = (GifByteType)((i % 6) * 255 / 5);
    }
    entry_count = 252;
  }
  /* The transparent entry follows the last colour; with the cube it is index 252. */
  int transparent_index = transparent ? entry_count++ : -1;
  /* A GIF map holds a power of two entries. Example: 253 entries need 8 bits and a map of 256,
     with the unused entries black from the zeroed array. A single colour still gets a two-entry
     map. */
  int bits = GifBitSize(entry_count < 2 ? 2 : entry_count);
  ColorMapObject* map = GifMakeMapObject(1 << bits, entries);
  GifByteType* line = (GifByteType*)malloc(width);
  kiv_img_out o = {NULL, 0, 0, 0};
  int error;
  /* The encoder opens only when map and line were allocated; otherwise status stays NOMEM. */
  GifFileType* gif = map && line ? EGifOpen(&o, write_bytes, &error) : NULL;
  int status = KIV_IMG_NOMEM;
  if (gif) {
    status = KIV_IMG_BAD;
    /* Selects the GIF89 version when a graphics control extension will follow. */
    EGifSetGifVersion(gif, transparent != 0);
    int ok = EGifPutScreenDesc(gif, (int)width, (int)height, bits, 0, map) == GIF_OK;
    if (ok && transparent) {
      /* No disposal, no user input and no delay, carrying only the transparent index. */
      GraphicsControlBlock gcb = {DISPOSAL_UNSPECIFIED, false, 0, transparent_index};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, (int)width, (int)height, false, NULL) == GIF_OK;
    for (uint32_t y = 0; ok && y < height; ++y) {
      const uint32_t* row = pixels + (size_t)y * width;
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t c = row[x];
        if ((c >> 24) < 128) line[x] = (GifByteType)transparent_index;
        else line[x] = exact ? (GifByteType)find_colour(colours, count, c & 0xFFFFFFu) : cube_index(c);
      }
      ok = EGifPutLine(gif, line, (int)width) == GIF_OK;
    }
    /* Closing writes the trailer and frees gif, so it runs after a failed step too; a failed close
       alone still makes the result BAD. */
    if (EGifCloseFile(gif, &error) != GIF_OK) ok = 0;
    if (ok && !o.failed) status = KIV_IMG_OK;
    else if (o.failed) status = KIV_IMG_NOMEM;
  }
  GifFreeMapObject(map);
  free(line);
  if (status != KIV_IMG_OK) {
    free(o.data);
    return status;
  }
  *out = o.data;
  *out_size = o.size;
  return KIV_IMG_OK;
}

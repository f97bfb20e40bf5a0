/* The growable output buffer of the encoders. */
#include <stdlib.h>
#include <string.h>

#include "runtime/datatypes/image_codecs.h"

/* Appends n bytes, doubling the capacity from 4096 until they fit. Example: 10000 bytes into an
   empty buffer grow it to 4096, 8192, then 16384. Once failed is set, every later call answers 0. */
int kiv_img_out_write(kiv_img_out* o, const void* bytes, size_t n) {
  if (o->failed) return 0;
  if (n > o->capacity - o->size) {
    size_t want = o->capacity ? o->capacity : 4096;
    while (want - o->size < n) {
      if (want > ((size_t)-1) / 2) {
        o->failed = 1;
        return 0;
      }
      want *= 2;
    }
    uint8_t* grown = (uint8_t*)realloc(o->data, want);
    if (!grown) {
      o->failed = 1;
      return 0;
    }
    o->data = grown;
    o->capacity = want;
  }
  if (n) memcpy(o->data + o->size, bytes, n);
  o->size += n;
  return 1;
}

/*
 * Keeps growable arrays of 32-bit integers, machine pointers or bytes in a series buffer named by
 * a node, and looks the buffer up again in each call because appending can move it. Each append
 * goes through reserve, and each read goes through load. Picks and pokes count items from 1, and
 * finds answer byte offsets, which remove_ptr passes straight to remove_at.
 */
#include "runtime/core/typed_array.h"

#include <cstring>

#include "runtime/core/cells.h"

namespace kiv::typed_array {

using memory::buffer_of;
using memory::SeriesBuffer;

namespace {

// Reserves [n] bytes at the tail (doubling, or to twice the request when it
// exceeds the size) and answers their address.
uint8_t* reserve(Node a, uint32_t n) {
  // The allocation may move the buffer, so the address is taken from a fresh buffer_of after it
  // and not before.
  uint32_t at = cells::alloc_tail_bytes(a, n);
  return buffer_of(a)->data() + at;
}

template <class T>
T load(const uint8_t* p) {
  // Copying through memcpy reads a value stored at any byte offset without depending on its
  // alignment.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// A request for 0 items still gets room for one.
Node make(uint32_t n, uint32_t unit) { return memory::alloc_series(n ? n : 1, unit, 0); }

uint32_t length(Node a) { return buffer_of(a)->length(); }

void clear(Node a) {
  SeriesBuffer* b = buffer_of(a);
  b->tail = b->head;
}

void truncate(Node a, uint32_t n, uint32_t unit) {
  SeriesBuffer* b = buffer_of(a);
  // Item n and after are dropped: n = 3 with unit 4 keeps 8 bytes, and n = 0 keeps none; the
  // 64-bit product cannot overflow, and a shorter array is left as it is.
  uint64_t keep = n ? uint64_t{n - 1} * unit : 0;
  if (keep < b->used()) b->tail = b->head + static_cast<uint32_t>(keep);
}

Node duplicate(Node a) { return memory::copy_series(a); }

uint8_t* first(Node a) { return buffer_of(a)->head_ptr(); }

void append_int(Node a, int32_t value) { std::memcpy(reserve(a, 4), &value, 4); }

int32_t pick_int(Node a, uint32_t n) { return load<int32_t>(buffer_of(a)->head_ptr() + 4 * (n - 1)); }

void poke_int(Node a, uint32_t n, int32_t value) { std::memcpy(buffer_of(a)->head_ptr() + 4 * (n - 1), &value, 4); }

int32_t find_int(Node a, int32_t value) {
  SeriesBuffer* b = buffer_of(a);
  const uint8_t* p = b->head_ptr();
  // A trailing partial item is ignored; a match in the third item answers 8.
  uint32_t bytes = b->used() & ~3u;
  for (uint32_t off = 0; off < bytes; off += 4)
    if (load<int32_t>(p + off) == value) return static_cast<int32_t>(off);
  return -1;
}

void insert_int(Node a, uint32_t pos, int32_t value) {
  SeriesBuffer* b = buffer_of(a);
  // Grows only when fewer than 4 bytes are free past the tail, then moves the bytes from [pos]
  // onward up by one item.
  if (b->size - b->tail < 4) b = memory::expand_series_copy(a, 0);
  uint8_t* at = b->head_ptr() + 4 * pos;
  std::memmove(at + 4, at, b->tail_ptr() - at);
  std::memcpy(at, &value, 4);
  b->tail += 4;
}

void append_ptr(Node a, const void* p) { std::memcpy(reserve(a, sizeof p), &p, sizeof p); }

void* pick_ptr(Node a, uint32_t n) { return load<void*>(buffer_of(a)->head_ptr() + sizeof(void*) * (n - 1)); }

int32_t find_ptr(Node a, const void* value) {
  SeriesBuffer* b = buffer_of(a);
  const uint8_t* p = b->head_ptr();
  uint32_t bytes = b->used() - b->used() % sizeof(void*);
  for (uint32_t off = 0; off < bytes; off += sizeof(void*))
    if (load<const void*>(p + off) == value) return static_cast<int32_t>(off);
  return -1;
}

void remove_ptr(Node a, const void* p) {
  int32_t off = find_ptr(a, p);
  if (off >= 0) remove_at(a, static_cast<uint32_t>(off), sizeof p);
}

void append_byte(Node a, uint8_t b) { *reserve(a, 1) = b; }

uint8_t* append_bytes(Node a, const void* bytes, uint32_t n) {
  uint8_t* at = reserve(a, n);
  if (n) std::memcpy(at, bytes, n);
  return at;
}

uint8_t pick_byte(Node a, uint32_t n) { return buffer_of(a)->head_ptr()[n - 1]; }

void remove_at(Node a, uint32_t offset, uint32_t count) {
  SeriesBuffer* b = buffer_of(a);
  uint8_t* at = b->head_ptr() + offset;
  std::memmove(at, at + count, b->tail_ptr() - (at + count));
  b->tail -= count;
}

}  // namespace kiv::typed_array

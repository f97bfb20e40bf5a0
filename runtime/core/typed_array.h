// Typed arrays: growable arrays of raw bytes or 32-bit items kept in a
// series buffer, for runtime code that needs a list the collector can
// move (the chains of the hash tables, the backend's pointer lists). They
// are never values of the language.
//
// An array is named by its node; every operation re-reads the buffer
// through it, so the node stays valid while appending moves the buffer.
// Items are stored from the buffer's head to its tail. The buffer's unit
// only decides how length() counts: arrays made with unit 1 count bytes,
// so a caller holding 32-bit items divides by 4.
//
// Positions of pick and poke are 1-based item numbers; find answers byte
// offsets from the head. No operation checks a position against the tail:
// callers pass positions of existing items.
#pragma once

#include <cstdint>

#include "runtime/core/memory.h"

namespace kiv::typed_array {

using memory::Node;

// A new empty array with room for [n] items of [unit] bytes.
Node make(uint32_t n, uint32_t unit);

// (tail - head) divided by the unit width.
uint32_t length(Node a);
// Empties the array: tail = head.
void clear(Node a);
// Keeps only the first n - 1 items of [unit] bytes (nothing when shorter).
void truncate(Node a, uint32_t n, uint32_t unit);
// An independent copy of the array.
Node duplicate(Node a);
// The address of the first item; valid until the next allocation.
uint8_t* first(Node a);

// 32-bit items.
void append_int(Node a, int32_t value);
int32_t pick_int(Node a, uint32_t n);
void poke_int(Node a, uint32_t n, int32_t value);
// The byte offset from the head of the first item equal to [value], or -1.
int32_t find_int(Node a, int32_t value);
// Inserts [value] before the 0-based item position [pos].
void insert_int(Node a, uint32_t pos, int32_t value);

// Machine pointers, one per pointer-sized item (8 bytes on a 64-bit
// build): pick and find count in those items and bytes.
void append_ptr(Node a, const void* p);
void* pick_ptr(Node a, uint32_t n);
int32_t find_ptr(Node a, const void* p);
// Removes the first item equal to [p]; nothing when absent.
void remove_ptr(Node a, const void* p);

// Bytes.
void append_byte(Node a, uint8_t b);
// Appends [n] bytes, which must not lie in series memory (the append may
// move it), and answers their address (valid until the next allocation).
uint8_t* append_bytes(Node a, const void* bytes, uint32_t n);
uint8_t pick_byte(Node a, uint32_t n);

// Removes [count] bytes at [offset] from the head: the bytes after them
// move down and the tail moves back by the count.
void remove_at(Node a, uint32_t offset, uint32_t count);

}  // namespace kiv::typed_array

// binary!: a series of bytes. It shares string!'s series machinery (the
// navigation, find, select, sort, take, pick and poke) and adds its own
// conversion of values into bytes, insertion and change of byte runs, the
// hexadecimal text form, byte-wise comparison, zero-byte trimming and the
// bitwise operations. The helpers below let codecs, files and the parse
// engine make binaries from memory and read them.
//
// A binary cell: header (type id 41), head index (bytes from the buffer's
// start, signed; it may lie past the tail after the buffer was shortened
// through another value), node of a unit-1 buffer, fourth word 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::binary {

// ---- Constructors and readers ---------------------------------------------

// Writes an empty binary with room for [capacity] bytes into [cell].
Cell* init_cell(Cell* cell, uint32_t capacity);
// A new binary on the data stack holding a copy of [length] bytes.
Cell* load(const uint8_t* bytes, uint32_t length);
// The same in a new cell at [block]'s tail, or pushed when [block] is null.
Cell* load_in(const uint8_t* bytes, uint32_t length, const Cell* block);
// A copy of the cell pushed on the data stack.
Cell* push(const Cell& binary);

// Bytes from the head (clamped) to the tail.
uint32_t byte_length(const Cell& binary);
// The address of the byte at the head (clamped); valid until the next
// allocation.
uint8_t* head_pointer(const Cell& binary);
// The byte at [offset] from the buffer's start.
uint8_t byte_at(const Cell& binary, uint32_t offset);
// The bytes from the head to the tail, copied out.
std::vector<uint8_t> bytes_of(const Cell& binary);

// Appends [length] raw bytes at the tail, growing the buffer.
void append_bytes(const Cell* binary, const uint8_t* bytes, uint32_t length);
// Opens a gap of [length] bytes at head + [offset] and copies [bytes] in.
// [bytes] must not point into a series buffer (it would move when the
// buffer grows).
void insert_bytes(const Cell* binary, uint32_t offset, const uint8_t* bytes, uint32_t length);

// ---- Bytes of values ------------------------------------------------------

// How values that have no byte form are treated: refused with
// script/bad-to-arg (append, insert, to from a block), or formed and taken
// as their UTF-8 text (change).
enum class Mode : uint8_t { kStrict, kFormed };

// The byte of an integer! (-128..255, negatives as their two's complement)
// or char! (up to U+00FF); anything else, or a number out of that range,
// raises script/invalid-arg with the value. Used when poking a binary.
uint8_t value_to_byte(const Cell& value);

// Appends the bytes that [value] contributes to [out]: a char!'s UTF-8, an
// integer!'s one byte, a binary!'s bytes from its head, a tuple!'s bytes,
// an any-string's UTF-8 text, the elements of a block!, paren! or hash!
// from its head (recursively). A positive [limit] below the natural size
// cuts the bytes; for a block without [only] it counts elements instead,
// with [only] it counts bytes across the elements. Other values follow
// [mode]. Answers the number of bytes added.
uint32_t from_value(std::vector<uint8_t>& out, const Cell& value, int32_t limit, bool only, Mode mode);

// ---- The parse engine's byte tests ----------------------------------------

// Compares the bytes of [binary] from its head with those of [value] (a
// binary! or any-string, taken as UTF-8) under a CompareOp code; -2 for a
// value of another type. With [match], answers 0 when the binary begins
// with the value's bytes (a char! pattern: the byte at the head equals its
// code), else 1; an empty pattern matches only under the equality codes.
int32_t compare_bytes(const Cell& binary, const Cell& value, int op, bool match);
inline bool match(const Cell& binary, const Cell& value, int op) { return compare_bytes(binary, value, op, true) == 0; }
// True when the byte at the head is in [bitset]; a byte past the bitset's
// stored bits is a member only of a complemented bitset. False at the tail.
bool head_in_bitset(const Cell& binary, const Cell& bitset);

// ---- Actions ----------------------------------------------------------------

Cell* to(Cell* result, Cell* spec, int type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int op);
Cell* append(Cell* binary, Cell* value, int32_t part, bool only, int32_t dup, bool append);
Cell* change(Cell* binary, Cell* value, int32_t part, bool only, int32_t dup);
// Strips zero bytes from both ends (or one with [head] or [tail]); with
// [all] removes every zero byte, with [with] every byte of that value.
Cell* trim(Cell* binary, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with);
// Inverts every byte from the head to the tail in place.
Cell* complement(Cell* binary);

// Services of datatypes built separately, installed when they register.
struct Hooks {
  // A new binary pushed on the data stack holding an image's pixels in
  // the argb channel (4 bytes per pixel, B, G, R, A from pixel 0).
  Cell* (*image_argb)(const Cell* image) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::binary

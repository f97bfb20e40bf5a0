// bitset!: a set of non-negative integers (character codes, usually) kept
// as a bit array, with a complemented flag for the integers beyond the
// stored bits. The parse engine tests characters against bitsets, the set
// natives combine them, and the Kivbin codec reads and writes their bytes.
//
// A bitset cell: header (type id 30), node of a unit-1 byte buffer in the
// second word; the other words are unused (a bitset has no position).
//
// Invariants: integer n is bit n of the buffer, byte n >> 3, mask
// 0x80 >> (n & 7). The stored bits are the membership of 0 .. 8 x bytes - 1
// as they are, complemented or not; the buffer's kFlagComplement says
// whether the integers past them are members. Growing fills the new bytes
// with 0xFF when complemented and 0 otherwise, so growing never changes
// membership.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::bitset {

// What process_spec does with each integer of a specification.
enum class SpecOp : uint8_t { kMeasure = 0, kAdd = 1, kTest = 2, kRemove = 3 };
// Who asks: it decides the error for a value that cannot be part of a
// specification (script/bad-make-arg, script/bad-to-arg, script/invalid-arg).
enum class Caller : uint8_t { kMake = 0, kTo = 1, kOther = 2 };

// The address of byte 0; valid until the next allocation.
uint8_t* data_pointer(const Cell& bitset);
// The stored bytes.
uint32_t byte_count(const Cell& bitset);
bool complemented(const Cell& bitset);

// Makes bit [n] stored (the new bytes filled as above) and moves the tail
// past its byte.
void grow_to_bit(const Cell& bitset, uint32_t n);
// True when [n] is negative or lies beyond the stored bytes.
bool beyond_stored(const Cell& bitset, int64_t n);
// Membership of one integer.
bool has_bit(const Cell& bitset, int64_t n);

// Walks a specification: a char!, integer! or float! (truncated), a
// string's characters from its head, a block of those with "low - high"
// ranges of char! or integer!, recursively. Measuring answers the bytes
// needed to store the highest integer mentioned (at least 1); adding and
// removing change [bitset] (growing it when needed) and answer the same;
// testing answers 1 when every integer is a member, else 0.
int32_t process_spec(const Cell& spec, const Cell* bitset, SpecOp op, Caller caller);

// make and to: a new bitset from [spec] written into [result].
Cell* make_from_spec(Cell* result, const Cell& spec, Caller caller);

// The bitwise and set operations on the bitsets at the current frame's
// first two argument cells, by code: 5 or~, 6 and~, 7 xor~, 8 unique (the
// first unchanged), 9 union, 10 intersect, 11 exclude, 12 difference. The
// result replaces the first cell, which is answered.
Cell* do_bitwise(int op);

// The action implementations.
Cell* make(Cell* proto, Cell* spec, int type);
Cell* to(Cell* proto, Cell* spec, int type);
int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t compare(Cell* value1, Cell* value2, int op);
Cell* pick(Cell* bitset, int32_t index, Cell* index_cell);
Cell* poke(Cell* bitset, int32_t index, Cell* value, Cell* index_cell);

}  // namespace kiv::bitset

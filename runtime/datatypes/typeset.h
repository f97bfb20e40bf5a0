// typeset!: a set of datatypes, such as number! or the accepted types of a
// function argument.
//
// Cell: the second, third and fourth words form a 96-bit set read byte by
// byte in memory order from the second word's first byte: type id n is bit
// (0x80 >> n % 8) of byte n / 8. Only the ids from 1 up to the highest
// registered type are meaningful; the other bits are carried along (a
// complement sets them) but never show in counts or text forms.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::typeset {

inline constexpr int kBits = 96;

// Bit access on the 96-bit set; [type] must lie in 0..95.
inline bool has(const Cell& ts, int type) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&ts.data1);
  return (bytes[type >> 3] & (0x80 >> (type & 7))) != 0;
}
inline void add(Cell& ts, int type) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ts.data1);
  bytes[type >> 3] |= static_cast<uint8_t>(0x80 >> (type & 7));
}
inline void remove(Cell& ts, int type) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ts.data1);
  bytes[type >> 3] &= static_cast<uint8_t>(~(0x80 >> (type & 7)));
}

// An empty typeset! value.
inline Cell make_empty() { return Cell{T_typeset, 0, 0, 0}; }
// The set of arguments without a type block: every type but unset!.
Cell default_set();

// Zeroes the three words of the set (the header stays).
void clear(Cell* ts);
// The number of ids from 1 to the highest registered type in the set.
int32_t count(const Cell& ts);

// Appends a typeset! with the given words at the block's tail.
Cell* add_to_block(const Cell* block, uint32_t word2, uint32_t word3, uint32_t word4);
Cell* add_default_to_block(const Cell* block);
// Appends the typeset built from a function spec's type block: a word
// stands for its value; datatypes set their bit, typesets are merged, a
// word referring to a word adds object!, nested blocks are skipped, and
// anything else raises script/invalid-type-spec. A word without value
// raises script/no-value.
Cell* add_from_spec(const Cell* block, const Cell* types);
// Adds one item to [ts]: a datatype!, a typeset! (merged), or a word
// referring to either. Anything else raises script/invalid-arg with the
// item as given.
void add_type(Cell* ts, const Cell& item);

// A copy of the typeset pushed on the data stack.
Cell* push(const Cell& ts);
// Makes [result] a new block holding the name word of every type in the
// set (integer!, not the datatype), in type-id order.
void to_block(const Cell& ts, Cell* result);
// The same, pushed on the data stack (block!'s to action uses it).
Cell* push_block(const Cell* ts);

// The text of the set: "make typeset! [integer! float!]", or without the
// frame under [only]. Answers the limit less the characters written; with
// [part] it stops as soon as the limit has run out.
int32_t mold_into(const Cell* ts, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit);

// The set operations and the logic actions on the current frame's two
// arguments (a typeset and a typeset or datatype): 5 or~, 6 and~, 7 xor~,
// 8 unique, 9 union, 10 intersect, 11 exclude, 12 difference. The result
// goes into the first argument cell, which is answered.
enum SetOp : int {
  kOr = 5,
  kAnd = 6,
  kXor = 7,
  kUnique = 8,
  kUnion = 9,
  kIntersect = 10,
  kExclude = 11,
  kDifference = 12,
};
Cell* bitwise(int code);

// Registers typeset! and installs block!'s typeset conversion.
void init_type();

}  // namespace kiv::typeset

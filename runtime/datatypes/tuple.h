// tuple!: a short sequence of 3 to 12 unsigned bytes written with dots
// (1.2.3, 255.0.0.128): colours, version numbers, network addresses. It
// has no parent type.
//
// Cell layout: the header holds the type id (39) and the length in bits
// 19-22; the bytes are cell bytes 4 to 15 (the three payload words), byte
// 1 first. Bytes beyond the length are zero in every tuple built here.
//
// Arithmetic saturates every byte to 0..255; a colour's optional fourth
// byte is its transparency (0 opaque, 255 invisible).
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::tuple {

inline constexpr int kMinLength = 3;
inline constexpr int kMaxLength = 12;
inline constexpr int kLengthShift = 19;
inline constexpr uint32_t kLengthMask = 0xFu << kLengthShift;

inline int length(const Cell& c) { return static_cast<int>((c.header & kLengthMask) >> kLengthShift); }
inline void set_length(Cell& c, int n) {
  c.header = (c.header & ~kLengthMask) | (static_cast<uint32_t>(n) << kLengthShift & kLengthMask);
}
inline uint8_t* bytes(Cell& c) { return reinterpret_cast<uint8_t*>(&c) + 4; }
inline const uint8_t* bytes(const Cell& c) { return reinterpret_cast<const uint8_t*>(&c) + 4; }

// A tuple of [n] bytes (3..12) copied from [data].
Cell make(int n, const uint8_t* data);

// Pushes a tuple of [n] bytes held in the three payload words.
Cell* push(int n, uint32_t word1, uint32_t word2, uint32_t word3);
// Pushes a tuple of [count] bytes (at most 12) taken from integers, each
// clamped to 0..255, padded with zeros to 3 bytes.
Cell* push_from_integers(int count, const int32_t* integers);
// Writes into [result] the tuple of the binary's bytes from its head: at
// most 12, padded with zeros to 3. Answers [result].
Cell* from_binary(const Cell& binary, Cell* result);
// Writes into [result] the colour that the issue's hexadecimal text
// denotes: 3 digits (each d giving d x 17), or 6 or 8 digits (two per
// byte). Other texts raise script/invalid-data. Answers [result].
Cell* parse(const Cell& issue, Cell* result);
// True when every byte up to the length is 0.
bool all_zero(const Cell& tuple);

// The arithmetic core on the current frame's two arguments, the first a
// tuple! (integer! and float! hand theirs over swapped): operator codes of
// integer::MathOp. The second may be integer!, float!, percent! or tuple!.
Cell* do_math(int op);

// Writes the byte at [index] (1-based, within the length): an integer!
// clamped to 0..255, or none! to cut the tuple before the index (never
// below 3 bytes). script/out-of-range for a bad index.
void poke_byte(Cell* tuple, int32_t index, const Cell& value);

// The report of a byte set through a path inside a series that an object
// owns: null until the ownership table installs it. A tuple held in an
// object's field fires the object's on-change* instead.
struct Hooks {
  void (*report_set_path)(const Cell* series, const Cell* value, int32_t index, int32_t part) = nullptr;
};
extern Hooks hooks;

}  // namespace kiv::tuple

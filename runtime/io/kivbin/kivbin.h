// Kivbin: the binary form of language values. One byte string holds an
// 8-byte header ("KIVBIN", a version byte, a flags byte) and a body in one
// of two layouts: compact (bytes and LEB128 numbers) or plain (32-bit
// little-endian words). The same format carries the library's boot payload
// and the data of the kivbin codec.
//
// The encoder writes one value with everything it contains; a series or a
// context met a second time is written as a reference path to the place
// where it was first written, so shared series, cycles and words bound to
// one object survive a round trip. The decoder appends the values it reads
// to a target block. It runs in codec mode (bad data raises
// script/invalid-data or script/kb-invalid-record) or in boot mode (the
// library payload: bad data ends the process, and two extra record forms
// exist: C4h definitions and words bound to a context by literal index).
//
// Invariants:
// - Encoding allocates no series memory until the result binary is made,
//   so no collection can run while the reference table (keyed by node)
//   is in use.
// - Decoding reads from a private copy of the data, never from a series
//   buffer, and every value it makes is reachable from the target block
//   (or the data stack) before the next allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/cell.h"

namespace kiv::kivbin {

inline constexpr uint8_t kMagic[6] = {'K', 'I', 'V', 'B', 'I', 'N'};
inline constexpr size_t kHeaderSize = 8;
inline constexpr uint8_t kWriterVersion = 2;
inline constexpr uint8_t kBootVersion = 1;

// Header flags.
inline constexpr uint8_t kCompactBody = 1;
inline constexpr uint8_t kCompressed = 2;
inline constexpr uint8_t kSymbolTable = 4;

// Compact tags and prefixes.
inline constexpr uint8_t kTagSmallInt = 0x80;  // 80h-BFh: integers 0-63
inline constexpr uint8_t kPrefixNewLine = 0xC0;
inline constexpr uint8_t kPrefixReference = 0xC1;
inline constexpr uint8_t kTagTrue = 0xC2;
inline constexpr uint8_t kTagFalse = 0xC3;
inline constexpr uint8_t kPrefixDefine = 0xC4;
inline constexpr uint8_t kTagReference = 0xFF;
inline constexpr uint8_t kFlagA = 0x40;
inline constexpr uint8_t kTypeEscape = 0x3F;

// Plain header-word bits.
inline constexpr uint32_t kPlainNewLine = 1u << 31;
inline constexpr uint32_t kPlainReference = 1u << 19;
inline constexpr uint32_t kPlainNegative = 1u << 22;
inline constexpr uint32_t kPlainComplement = 1u << 23;
inline constexpr uint32_t kPlainEvents = 1u << 24;
inline constexpr uint32_t kPlainGlobal = 1u << 25;  // boot data: the word's value follows
inline constexpr uint32_t kPlainReferenceRecord = 255;

// Reference paths hold 1 to 65,536 steps.
inline constexpr uint32_t kMaxPathSteps = 65536;

// ---- Encoder -------------------------------------------------------------------

// The Kivbin bytes of [value]: compact or plain layout, version 2. Values
// that cannot be stored (routine!, triple!, handle!, port!, event!, an op!
// over a routine!) raise access/no-codec after the encoder state is reset.
std::vector<uint8_t> encode_bytes(const Cell& value, bool compact);
// The same as a new binary! pushed on the data stack. May collect.
Cell* encode(const Cell& value, bool compact);
// The boot payload: every cell of [block] from its head as one top-level
// record, compact, with the given version byte.
std::vector<uint8_t> encode_records(const Cell& block, uint8_t version);
// Empties the reference table, the path stack and the path store.
void reset();

// ---- Decoder -------------------------------------------------------------------

// The mode of the decoder: true for codec data, false for boot data.
extern bool codec_mode;

// Appends the values of the Kivbin data [data] of [length] bytes to the
// block [target] (a rooted cell). [input] is the value named by
// script/invalid-data (the caller's binary). Errors are raised in codec
// mode; in boot mode they end the process with a message. May collect.
void decode(const uint8_t* data, size_t length, Cell* target, const Cell& input);

// The kivbin codec's decode: refuses data of 10 bytes or fewer, decodes
// [binary] in codec mode into a new block and answers (pushed on the data
// stack) the block, or its only value when it holds one. May collect.
Cell* decode_value(const Cell& binary);

// Start-up: decodes the payload in boot mode into [target] with the
// collector off. A bad payload prints its message on stderr and ends the
// process with status 1.
void boot_load(const uint8_t* payload, size_t length, Cell* target);

// ---- image! ----------------------------------------------------------------------

// The image! datatype's side of image records. Until it fills these in,
// an image record raises access/no-codec in both directions. An image cell
// has the series layout (head index in data1, pixel buffer node in data2),
// which is what references share.
struct ImageHooks {
  // The size of [image] and its pixels, 4 bytes per pixel in B, G, R, A
  // order, row by row (width x height x 4 bytes appended to [pixels]).
  // Must not allocate series memory.
  void (*write)(const Cell& image, uint32_t* width, uint32_t* height, std::vector<uint8_t>* pixels) = nullptr;
  // Writes into [out] (a rooted cell) a new image of [width] x [height]
  // holding [pixels] (same order) with head index [head]. May collect.
  void (*read)(Cell* out, uint32_t width, uint32_t height, const uint8_t* pixels, int32_t head) = nullptr;
};
extern ImageHooks image_hooks;
// Fills image_hooks from image! (runtime/io/kivbin/image_records.cpp).
void install_image_records();

}  // namespace kiv::kivbin
